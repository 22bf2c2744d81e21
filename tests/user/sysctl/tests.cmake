# The /proc/sys tree from user space: listing, values through their
# handlers, permissions, poll, tunables that steer the kernel, and the
# handlers with rules of their own (taint, ctrl-alt-del target, core dumps).
# The exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sysctl_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sysctl_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ptmx 0666 0 0 c 5 2
dir /dev/pts 0755 0 0
dir /proc 0755 0 0
file /init $<TARGET_FILE:sysctl_test> 0755 0 0
")
endif()
drelm_test(NAME user-sysctl CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sysctl_test.list
  DEPENDS sysctl_test ENDING panic
  EXPECT "sysctl tests: start" "used the deprecated sysctl system call with 1.1."
         "sysctl tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
