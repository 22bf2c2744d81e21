# Log readers from user space: the syslog call's actions and permissions,
# short consuming reads, and /proc/kmsg sharing the one read position.
# The exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(kmsg_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kmsg_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/kmsg 0644 0 0 c 1 11
dir /proc 0755 0 0
file /init $<TARGET_FILE:kmsg_test> 0755 0 0
")
endif()
drelm_test(NAME user-kmsg CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/kmsg_test.list
  DEPENDS kmsg_test ENDING panic
  EXPECT "kmsg tests: start" "kmsg tests: 3 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# A process killed while it prints older records queued behind its own on
# a console set to 134 baud is gone within a second.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(console_kill_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/console_kill_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/kmsg 0644 0 0 c 1 11
file /init $<TARGET_FILE:console_kill_test> 0755 0 0
")
endif()
drelm_test(NAME user-console-kill CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/console_kill_test.list
  DEPENDS console_kill_test ENDING panic
  EXPECT "console kill tests: start" "console kill tests: 1 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
