# Descriptor control from user space: mandatory locking on a filesystem
# mounted for it, the waiting request in /proc/locks, what a path-only
# descriptor refuses, and SIGIO when a queued signal cannot be.  The exit
# status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(fcntl_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fcntl_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:fcntl_test> 0755 0 0
")
endif()
drelm_test(NAME user-fcntl CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fcntl_test.list
  DEPENDS fcntl_test ENDING panic
  EXPECT "fcntl tests: start" "fcntl tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
