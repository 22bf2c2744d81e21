# Event counters from user space: counting, semaphore mode, the ceiling,
# blocking and poll, and their name in /proc.  The exit status of /init
# names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(eventfd_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/eventfd_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:eventfd_test> 0755 0 0
")
endif()
drelm_test(NAME user-eventfd CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/eventfd_test.list
  DEPENDS eventfd_test ENDING panic
  EXPECT "eventfd tests: start" "eventfd tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
