# Event descriptors from user space: epoll sets over pipes, event counters,
# terminals and sockets, with select and poll beside them.  The exit status
# of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(fdevents_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fdevents_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ptmx 0666 0 0 c 5 2
dir /dev/pts 0755 0 0
dir /proc 0755 0 0
dir /tmp 01777 0 0
file /init $<TARGET_FILE:fdevents_test> 0755 0 0
")
endif()
drelm_test(NAME user-fdevents CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fdevents_test.list
  DEPENDS fdevents_test ENDING panic
  EXPECT "fdevents tests: start" "fdevents tests: 17 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
