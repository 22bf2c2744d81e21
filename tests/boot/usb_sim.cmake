# The emulated USB block under the product image: the platform start-up
# programs the control block, and devices on the command line (a stick, a
# hub with a keyboard behind it) and script actions on them leave the boot
# as it was.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(usb_stick ${CMAKE_CURRENT_BINARY_DIR}/usb-stick.img)
  string(REPEAT "drelm usb stick " 4096 usb_stick_data)
  file(WRITE ${usb_stick} "${usb_stick_data}")
endif()
drelm_test(NAME boot-usb-block IMAGE drelm ENDING panic CLEAN
  EXPECT "USB0: power enable is active low; overcurrent is active low"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic ${DRELM_PRODUCT_SIMARGS} --snapshot --usb-storage ${CMAKE_CURRENT_BINARY_DIR}/usb-stick.img
          --usb-hub --usb-keyboard=port=1.3 --script ${CMAKE_CURRENT_LIST_DIR}/usb_actions.script)
drelm_test(NAME boot-usb-no-ioc IMAGE drelm ENDING panic
  EXPECT "USB0: IOC was not set by the bootloader; forcing default settings"
         "USB0: power enable is active low; overcurrent is active low"
  SIMARGS --stop-at-panic ${DRELM_PRODUCT_SIMARGS} --usb-ioc 0)
# "nousb": the USB core stays off though a stick is plugged in, and the
# start-up goes on past the USB drivers to the root mount.  The stick is
# boot-usb-block's too: both only read it.
drelm_test(NAME boot-nousb ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 nousb"
  EXPECT "usbcore: USB support disabled" "Initializing USB Mass Storage driver..."
         "Kernel panic - not syncing: VFS: Unable to mount root fs"
  SIMARGS --stop-at-panic --snapshot --usb-storage ${CMAKE_CURRENT_BINARY_DIR}/usb-stick.img)
