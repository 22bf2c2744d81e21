# usbfs and the devices listing from user space on the emulator's stick,
# which the script pulls out and puts back while the program watches.  The
# exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(usbfs_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/usbfs_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /dev/bus 0755 0 0
dir /dev/bus/usb 0755 0 0
dir /dev/bus/usb/001 0755 0 0
nod /dev/bus/usb/001/002 0600 0 0 c 189 1
nod /dev/bus/usb/001/003 0600 0 0 c 189 2
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:usbfs_test> 0755 0 0
")
else()
  set(usbfs_stick_image ${CMAKE_CURRENT_BINARY_DIR}/usbfs-stick.img)
  execute_process(COMMAND truncate -s 2M ${usbfs_stick_image})
endif()
# usb-storage is told to leave the stick to usbfs.
drelm_test(NAME user-usbfs SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/usbfs_test.list
  CMDLINE "console=ttyS0,115200 usb_storage.quirks=3f1a:0201:i"
  DEPENDS usbfs_test ENDING panic CLEAN
  EXPECT "new high-speed USB device number 2 using ehci-qrnl" "usbfs tests: start"
         "usb 1-1: opened by process "
         "usb 1-1: control urb: bRequestType=80 bRequest=06 wValue=0100 wIndex=0000 wLength=0012"
         "USB disconnect, device number 2"
         "new high-speed USB device number 3 using ehci-qrnl"
         "usbfs tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --snapshot --usb-storage ${usbfs_stick_image},port=1
          --script ${CMAKE_CURRENT_LIST_DIR}/replug.script)

# The emulator's keyboard as an input device: key presses through the USB
# HID transport reach /dev/input/event0 and /dev/hidraw0, and the keyboard is pulled out and
# put back while the event device is open.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(usbkbd_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/usbkbd_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /dev/input 0755 0 0
nod /dev/input/event0 0600 0 0 c 13 64
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:usbkbd_test> 0755 0 0
")
endif()
drelm_test(NAME user-usb-keyboard SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/usbkbd_test.list
  DEPENDS usbkbd_test ENDING panic CLEAN
  EXPECT "usbhid: USB HID core driver"
         "new low-speed USB device number 2 using ohci-qrnl"
         "input: QSIM USB Keyboard as "
         "clear-halt done"
         "usb keyboard tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-keyboard=port=2
          --script ${CMAKE_CURRENT_LIST_DIR}/keyboard.script)
