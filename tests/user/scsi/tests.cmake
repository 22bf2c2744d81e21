# SCSI disks and CD-ROM drives from user space, on the RAM test host that
# tests/kernel/scsi/boot_host.cpp registers at start-up.  The exit status
# of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(scsi_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/scsi_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/sda 0600 0 0 b 8 0
nod /dev/sr0 0600 0 0 b 11 0
file /init $<TARGET_FILE:scsi_test> 0755 0 0
")
endif()
set(scsi_lines)
if(DRELM_HAVE_TTY)
  set(scsi_lines "scsi tests: start" "scsi tests: 9 passed, 0 failed")
endif()
drelm_test(NAME user-scsi CLEAN SOURCES image.cpp ../kernel/scsi/ramhost.cpp ../kernel/scsi/boot_host.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/scsi_test.list
  DEPENDS scsi_test ENDING panic
  EXPECT "[sda] Attached SCSI disk" ${scsi_lines}
         "program init is using a deprecated SCSI ioctl, please convert it to SG_IO"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# The SCSI generic devices of the same RAM test host: the requests of an
# inquiry, a capacity and a unit-ready tool, the legacy interface, the
# control ioctls and /proc/scsi/sg, and hostile headers.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sg_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sg_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
file /init $<TARGET_FILE:sg_test> 0755 0 0
")
endif()
drelm_test(NAME user-sg CLEAN SOURCES image.cpp ../kernel/scsi/ramhost.cpp ../kernel/scsi/boot_host.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sg_test.list
  DEPENDS sg_test ENDING panic
  EXPECT "sd 0:0:0:0: Attached scsi generic sg0 type 0" "sr 0:0:1:0: Attached scsi generic sg1 type 5"
         "sg tests: 9 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
