# Pseudo-terminals from user space: devpts with its options,
# pairs through /dev/ptmx, data, packet mode, signals and hang-up, and the
# commands every terminal shares.  The exit
# status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(pty_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pty_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ptmx 0666 0 0 c 5 2
dir /dev/pts 0755 0 0
dir /proc 0755 0 0
file /init $<TARGET_FILE:pty_test> 0755 0 0
")
endif()
drelm_test(NAME user-pty CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/pty_test.list
  DEPENDS pty_test ENDING panic
  EXPECT "pty tests: start" "pty tests: 9 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
