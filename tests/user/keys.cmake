# The key service and the capability rules from user space.  The key tests'
# image carries the "/sbin/request-key" that answers their requests.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(keys_test)
  drelm_user_program(request_key_helper)
  drelm_user_program(caps_test)
  drelm_user_program(suid_probe)
  drelm_user_program(id_probe)
  drelm_user_program(suid_print)

  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/keys_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /tmp 1777 0 0
dir /sbin 0755 0 0
file /sbin/request-key $<TARGET_FILE:request_key_helper> 0755 0 0
file /init $<TARGET_FILE:keys_test> 0755 0 0
")

  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/caps_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/mem 0666 0 0 c 1 1
dir /proc 0755 0 0
dir /mnt 0755 0 0
dir /bin 0755 0 0
file /bin/suid_probe $<TARGET_FILE:suid_probe> 04755 0 0
file /bin/id_probe $<TARGET_FILE:id_probe> 0755 0 0
file /bin/suid_print $<TARGET_FILE:suid_print> 04755 0 0
file /init $<TARGET_FILE:caps_test> 0755 0 0
")
endif()

drelm_test(NAME user-keys CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/keys_test.list
  DEPENDS keys_test request_key_helper ENDING panic
  EXPECT "keys tests: start" "keys tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
drelm_test(NAME user-caps CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/caps_test.list
  DEPENDS caps_test suid_probe id_probe suid_print ENDING panic
  EXPECT "caps tests: start" "caps tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
