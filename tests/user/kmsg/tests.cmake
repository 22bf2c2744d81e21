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

# Kernel messages on a console slowed to 134 baud: writes to /dev/kmsg
# return within a second, a writer killed while printing is gone within a
# second, and every record still comes out.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(console_slow_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/console_slow_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/kmsg 0644 0 0 c 1 11
file /init $<TARGET_FILE:console_slow_test> 0755 0 0
")
endif()
drelm_test(NAME user-console-slow CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/console_slow_test.list
  DEPENDS console_slow_test ENDING panic
  EXPECT "console slow tests: start" "console slow: record 1" "console slow: record 8"
         "console slow: the killed writer's record" "console slow tests: 1 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
