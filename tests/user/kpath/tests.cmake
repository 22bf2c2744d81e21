# The kernel's own path costs (a benchmark, not a test of speed): `make bench`
# boots an image without the test images' slab checks, whose /init times
# system calls, signals, pipes, switches, processes, faults, mappings and
# loopback sockets in emulated cycles and prints a table.  The test below
# only checks that every case runs.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(kpath_bench kpath/kpath_bench.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kpath_bench.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
nod /dev/zero 0666 0 0 c 1 5
file /init $<TARGET_FILE:kpath_bench> 0755 0 0
")
  drelm_image(NAME bench-kpath CMDLINE "console=ttyS0,115200" ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/kpath_bench.list
              DEPENDS kpath_bench)
elseif(TARGET bench)
  set(kpath_log ${CMAKE_CURRENT_BINARY_DIR}/bench-kpath.log)
  add_custom_target(bench-kpath
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../block/run-bench.sh $<TARGET_FILE:qsim>
            ${KERNEL_BUILD_DIR}/images/bench-kpath.elf ${kpath_log} "kpath:"
    DEPENDS qsim kernel
    USES_TERMINAL
    VERBATIM
    COMMENT "Kernel path costs in emulated cycles")
  add_dependencies(bench bench-kpath)
endif()

drelm_test(NAME user-kpath-bench IMAGE bench-kpath CLEAN
  EXPECT "kpath: null system call" "kpath: UDP round trip, loopback" "kpath: done")
