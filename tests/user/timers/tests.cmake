# The clock calls and POSIX timers seen from user space.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(timer_test timers/timer_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/timer_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:timer_test> 0755 0 0
")
endif()
drelm_test(NAME user-timers CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/timer_test.list
  DEPENDS timer_test ENDING panic
  EXPECT "timer tests: start" "timer tests: 14 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
