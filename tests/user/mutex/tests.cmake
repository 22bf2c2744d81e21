# Contended kernel mutexes (a benchmark, not a test): `make bench` boots an
# image without the test images' slab checks whose /init has takers on both
# CPUs write to one file, each write under the file's i_mutex, and prints
# the acquisitions per emulated second and the longest call a taker saw.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(mutex_bench mutex/mutex_bench.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/mutex_bench.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:mutex_bench> 0755 0 0
")
  drelm_image(NAME bench-mutex CMDLINE "console=ttyS0,115200" ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/mutex_bench.list
              DEPENDS mutex_bench)
elseif(TARGET bench)
  set(mutex_log ${CMAKE_CURRENT_BINARY_DIR}/bench-mutex.log)
  add_custom_target(bench-mutex
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../block/run-bench.sh $<TARGET_FILE:qsim>
            ${KERNEL_BUILD_DIR}/images/bench-mutex.elf ${mutex_log} "mutex:"
    DEPENDS qsim kernel
    USES_TERMINAL
    VERBATIM
    COMMENT "Contended kernel mutexes")
  add_dependencies(bench bench-mutex)
endif()
