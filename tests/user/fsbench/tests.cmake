# File system path costs (a benchmark, not a test of speed): `make bench`
# boots an image without the test images' slab checks over an ext4 volume
# that mke2fs makes; its /init times write faults and overwrites in
# emulated cycles.  The test below only checks that every case runs.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(fs_bench fsbench/fs_bench.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fs_bench.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:fs_bench> 0755 0 0
")
  drelm_image(NAME bench-fs CMDLINE "console=ttyS0,115200" ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fs_bench.list
              DEPENDS fs_bench)
else()
  set(fsbench_args --qsim $<TARGET_FILE:qsim> --image ${KERNEL_BUILD_DIR}/images/bench-fs.elf)
  if(TARGET bench)
    add_custom_target(bench-fs
      COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fsbench.py ${fsbench_args}
              --work ${CMAKE_CURRENT_BINARY_DIR}/bench-fs
      DEPENDS qsim kernel
      USES_TERMINAL
      VERBATIM
      COMMENT "File system path costs in emulated cycles")
    add_dependencies(bench bench-fs)
  endif()
  add_test(NAME user-fs-bench
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fsbench.py ${fsbench_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/user-fs-bench)
  set_tests_properties(user-fs-bench PROPERTIES TIMEOUT 300
                       PASS_REGULAR_EXPRESSION "fsbench: write fault, page not mapped: [0-9]+ cycles")
endif()
