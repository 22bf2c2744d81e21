# The USB core on a software host controller: descriptor parsing with
# malformed sets, strings, URB checks and anchors, matching, the root hub,
# a device enumerated through the hub thread and unplugged again,
# scatter-gather requests, settings and deferred configuration changes,
# and the controller framework (bus numbers, authorisation, dying and
# removed controllers).
drelm_test(NAME ktest-usb-core CLEAN KTEST
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/softhcd.cpp ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/hcd_framework_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../irq/irq_fixture.cpp
  EXPECT "usbcore: registered new interface driver hub"
         "new USB bus registered, assigned bus number"
         "USB hub found")

# Two interfaces, the second of which cannot be added (a name clash, which
# the device core warns about).
drelm_test(NAME ktest-usb-intf-add KTEST
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/softhcd.cpp ${CMAKE_CURRENT_LIST_DIR}/intf_add_test.cpp
  EXPECT "kobject_add_internal failed for" "device_add(")

# usb-storage's id table, unusual-device rows, quirks parameter and quirk
# names.
drelm_test(NAME ktest-usb-storage KTEST CLEAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_test.cpp)

# usb-storage on the emulator's stick: an absent LUN and a foreign abort.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(usbstor_live_image ${CMAKE_CURRENT_BINARY_DIR}/usbstor-live.img)
  execute_process(COMMAND truncate -s 2M ${usbstor_live_image})
endif()
drelm_test(NAME ktest-usb-storage-live KTEST CLEAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_live_test.cpp
  CMDLINE "console=ttyS0,115200 usb_storage.delay_use=0"
  SIMARGS --snapshot --usb-storage ${usbstor_live_image},port=1)
