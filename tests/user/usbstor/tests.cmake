# USB sticks from user space once usb-storage binds them, booted with
# images that sfdisk partitions: the pattern written over the whole disk is
# compared with the image file, faults the emulator injects when a case
# announces them drive the transport's recovery, the stick is pulled out in
# the middle of synced writes, and ext4 made by mke2fs is loaded through
# the stick and checked by e2fsck.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(usbstor_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/usbstor_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
dir /proc 0755 0 0
file /init $<TARGET_FILE:usbstor_test> 0755 0 0
")
  drelm_image(NAME user-usbstor CMDLINE "console=ttyS0,115200"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/usbstor_test.list DEPENDS usbstor_test)
  foreach(mode faults cbi-faults replug unusual)
    drelm_image(NAME user-usbstor-${mode} CMDLINE "console=ttyS0,115200 ${mode}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/usbstor_test.list DEPENDS usbstor_test)
  endforeach()
  # A bad entry that is skipped, then this stick's: no write-protect probe,
  # full-size sense; the scan starts at once.
  drelm_image(NAME user-usbstor-quirks
              CMDLINE "console=ttyS0,115200 usb_storage.quirks=zz3f:0201:s,3f1a:0201:Wa usb_storage.delay_use=0 quirks"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/usbstor_test.list DEPENDS usbstor_test)
  return()
endif()

foreach(scenario integrity full-speed cb cbi cbi-ufi cbi-faults cbi-one-byte-status faults quirks replug unusual)
  add_test(NAME usbstor-${scenario}
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/scenarios.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/usbstor-scenarios
                   ${scenario})
  set_tests_properties(usbstor-${scenario} PROPERTIES TIMEOUT 600)
endforeach()
add_test(NAME ext4-usb-load
         COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../ext4/satacheck.py --qsim $<TARGET_FILE:qsim>
                 --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-usb --usb load)
set_tests_properties(ext4-usb-load PROPERTIES TIMEOUT 900)
