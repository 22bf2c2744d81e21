# The EHCI and OHCI drivers on controllers whose registers are memory:
# qTD and TD chains, periodic placement and budgets, root-hub requests,
# done-list completion codes.
drelm_test(NAME ktest-usb-hcd KTEST CLEAN
  SOURCES usb/hcd_test.cpp)

# The booted system's controllers: both EHCI controllers start before the
# OHCI companions, the root hubs carry one port each, and the EHCI sysfs
# files refuse what they must.
drelm_test(NAME ktest-usb-boot KTEST CLEAN
  SOURCES usb/boot_test.cpp
  EXPECT "ehci_hcd: USB 2.0 'Enhanced' Host Controller (EHCI) Driver"
         "ehci-qrnl ehci-qrnl.0: USB 2.0 started, EHCI 1.00"
         "ehci-qrnl ehci-qrnl.1: USB 2.0 started, EHCI 1.00"
         "ohci_hcd: USB 1.1 'Open' Host Controller (OHCI) Driver"
         "ohci-qrnl ohci-qrnl.0: Quarnell STB OHCI"
         "ohci-qrnl ohci-qrnl.1: Quarnell STB OHCI"
         "rejecting invalid request for uframe_periodic_max=99"
         "setting max periodic bandwidth to 88% (== 110 usec/uframe)"
         "max periodic bandwidth set is non-standard"
         "platform_get_resource error."
         "platform_get_irq error.")

# A blank stick image: the tests write it only through --snapshot.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(usb_stick_image ${CMAKE_CURRENT_BINARY_DIR}/usb-stick.img)
  execute_process(COMMAND truncate -s 4M ${usb_stick_image})
endif()

# Transfers with correct data: control and bulk to a high-speed stick on
# the EHCI controller, control and interrupt to a low-speed keyboard that
# the EHCI root hub hands to its OHCI companion.
# usb-storage is told to leave the stick to the test.
drelm_test(NAME ktest-usb-transfer KTEST CLEAN
  SOURCES usb/transfer_test.cpp usb/find_devices.cpp CMDLINE "console=ttyS0,115200 usb_storage.quirks=3f1a:0201:i"
  EXPECT "usb 1-1: new high-speed USB device number 2 using"
  SIMARGS --snapshot --usb-storage ${usb_stick_image},port=1 --usb-keyboard=port=2
          --script ${CMAKE_CURRENT_LIST_DIR}/keyboard.script)

# The same with a full-speed stick, which goes to the OHCI companion.
drelm_test(NAME usb-transfer-full-speed IMAGE ktest-usb-transfer KTEST CLEAN
  EXPECT "usb 3-1: new full-speed USB device number 2 using"
  SIMARGS --snapshot --usb-storage ${usb_stick_image},port=1,speed=full --usb-keyboard=port=2
          --script ${CMAKE_CURRENT_LIST_DIR}/keyboard.script)

# The stick pulled out while a transfer waits on it.
drelm_test(NAME ktest-usb-unplug KTEST CLEAN
  SOURCES usb/unplug_test.cpp usb/find_devices.cpp CMDLINE "console=ttyS0,115200 usb_storage.quirks=3f1a:0201:i"
  SIMARGS --snapshot --usb-storage ${usb_stick_image},port=1
          --script ${CMAKE_CURRENT_LIST_DIR}/unplug.script)

# A host system error and an unrecoverable error kill one controller each.
drelm_test(NAME ktest-usb-faults KTEST CLEAN
  SOURCES usb/faults_test.cpp
  EXPECT "ehci-qrnl ehci-qrnl.0: fatal error"
         "OHCI Unrecoverable Error, disabled"
  SIMARGS --script ${CMAKE_CURRENT_LIST_DIR}/faults.script)

# Firmware that never gives up the first OHCI controller: its probe fails
# after the takeover wait and the second one starts all the same.
drelm_test(NAME boot-usb-ohci-firmware IMAGE drelm ENDING panic
  EXPECT "USB HC takeover failed!  (BIOS/SMM bug)"
         "Failed to add hcd"
         "ohci-qrnl ohci-qrnl.1: irq 64, io mem 0x10480600"
         "Kernel panic - not syncing:"
  SIMARGS --stop-at-panic --usb-fault firmware-stuck,ctrl=ohci0 --usb-fault firmware,ctrl=ohci1)

# Firmware hand-off of USB controllers found on PCI, and the PCI glue's
# probe failures, on an in-memory PCI hierarchy.
drelm_test(NAME ktest-usb-pci CLEAN KTEST
  SOURCES usb/pci_quirks_test.cpp pci/fakebus.cpp
  EXPECT "EHCI: BIOS handoff failed (BIOS bug?) 01010001"
         "OHCI: BIOS handoff failed (BIOS bug?) 00000100"
         "xHCI controller failing to respond"
         "Found HC with no IRQ. Check BIOS/PCI 000a:00:04.0 setup!"
         "init 000a:00:04.0 fail, -19"
         "can't setup"
         "init 000a:00:04.0 fail, -5")

# Isochronous transfers to the emulator's loopback devices: high speed
# behind a hub (EHCI iTDs), full speed behind the same hub (EHCI siTDs) and
# full speed on the second root port (OHCI).
drelm_test(NAME ktest-usb-iso KTEST CLEAN
  SOURCES usb/iso_test.cpp usb/find_devices.cpp
  SIMARGS --usb-hub=port=1 --usb-iso-test=port=1.1 --usb-iso-test=port=1.2,speed=full
          --usb-iso-test=port=2,speed=full)
