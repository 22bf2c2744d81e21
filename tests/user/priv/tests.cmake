# Writes a set-uid-root program makes into objects an ordinary user opened
# (route and generic netlink, a raw HCI socket, a SCSI generic node, the
# out-of-memory adjustments in /proc, FUSE control files) are judged by the
# user's rights too; a loop device's writes and discards drop the set-id
# bits of the file a user bound; a SCSI generic node takes no pointer into
# kernel memory and hands out no stale pages (tests/user/priv/opener_test.cpp).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(opener_test priv/opener_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/opener_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /mnt 0755 0 0
dir /bin 0755 0 0
file /bin/suid_print $<TARGET_FILE:suid_print> 04755 0 0
file /bin/id_probe $<TARGET_FILE:id_probe> 0755 0 0
file /init $<TARGET_FILE:opener_test> 0755 0 0
")
endif()
drelm_test(NAME user-priv-opener CLEAN SOURCES image.cpp ../kernel/scsi/ramhost.cpp ../kernel/scsi/boot_host.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/opener_test.list
  DEPENDS opener_test suid_print id_probe ENDING panic
  EXPECT "opener tests: start"
         "(suid_print) does not hold the opener's rights: its request is refused"
         "(init) went through a kernel copy: its request is refused"
         "opener tests: 12 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2)
