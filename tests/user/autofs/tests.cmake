# The automounter driven by a daemon of our own (a child of /init speaking
# the daemon protocol): mounts on demand, failed and shared requests, the
# root's ioctls, expiry, the control device and a daemon that dies.  The
# exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(autofs_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/autofs_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/autofs 0600 0 0 c 10 235
dir /proc 0755 0 0
file /init $<TARGET_FILE:autofs_test> 0755 0 0
")
endif()
drelm_test(NAME user-autofs CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/autofs_test.list
  DEPENDS autofs_test ENDING panic
  EXPECT "autofs tests: start"
         "autofs: called with bogus options"
         "autofs: kernel does not match daemon version daemon (3, 2) kernel (3, 5)"
         "autofs: could not open pipe file descriptor"
         "autofs: pipe file descriptor does not contain proper ops"
         "check_dev_ioctl_version: ioctl control interface version mismatch: kernel(1.0), user(1.1), cmd(-1072131215)"
         "validate_dev_ioctl: invalid device control module version supplied for cmd(0xc0189371)"
         "unknown command 0xc0189380"
         "validate_dev_ioctl: invalid path supplied for cmd(0xc0189371)"
         "autofs tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
