# FUSE end to end: a daemon of the test program's own serves a small tree
# through /dev/fuse; the cases work on the mount, on the fusectl control
# files, and against daemons that lie or answer at random.  The exit
# status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(fuse_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fuse_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/fuse 0666 0 0 c 10 229
nod /dev/loop0 0600 0 0 b 7 0
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /mnt 0755 0 0
dir /tmp 0755 0 0
file /init $<TARGET_FILE:fuse_test> 0755 0 0
")
endif()
drelm_test(NAME user-fuse SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fuse_test.list
  DEPENDS fuse_test ENDING panic CLEAN
  EXPECT "fuse init (API version 7.21)" "fuse tests: start" "fuse tests: 20 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
