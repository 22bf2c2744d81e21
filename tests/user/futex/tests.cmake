# Futexes from user space: threads of the test runtime wait, wake, requeue
# and lock plain and priority-inheritance futexes on both CPUs, and die
# holding robust ones.  A longer contention run is on demand with
# DRELM_LONG_TESTS=1 in the environment of ctest.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(futex_test futex/futex_test.cpp rt/thread.S)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/futex_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:futex_test> 0755 0 0
")
endif()

set(futex_lines "futex tests: start" "futex tests: 15 passed, 0 failed"
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
drelm_test(NAME user-futex CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/futex_test.list
  DEPENDS futex_test ENDING panic EXPECT ${futex_lines} SIMARGS --stop-at-panic)

if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_test(NAME user-futex-long SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/futex_test.list
    CMDLINE "console=ttyS0,115200 long" DEPENDS futex_test)
else()
  set(args)
  foreach(line IN LISTS futex_lines)
    list(APPEND args --expect "${line}")
  endforeach()
  add_test(NAME user-futex-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-futex-long.elf --ending panic ${args} -- --stop-at-panic)
  set_tests_properties(user-futex-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600)
endif()
