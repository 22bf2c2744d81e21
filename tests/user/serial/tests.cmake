# Serial ports from user space: ports in loop-back with the line discipline
# fed at once from the interrupt (low latency) or through the worker.  A
# hang shows as the instruction budget running out.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(serial_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/serial_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ttyS1 0600 0 0 c 4 65
file /init $<TARGET_FILE:serial_test> 0755 0 0
")
endif()
drelm_test(NAME user-serial SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/serial_test.list
  DEPENDS serial_test ENDING panic CLEAN BUDGET 4000000000
  EXPECT "serial tests: start" "serial tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
