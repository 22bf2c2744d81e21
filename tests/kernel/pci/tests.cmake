# The PCI bus: the emulator's test functions on the external bus (slot 13,
# and a multi-function device in slot 4) driven by a test driver, and
# hierarchies kept in memory for bridges, windows and the edge cases that
# the emulated bus does not have.
drelm_test(NAME ktest-pci KTEST
  SOURCES pci/testdrv.cpp pci/device_test.cpp pci/fakebus.cpp pci/fake_test.cpp pci/slot_test.cpp
          pci/rom_test.cpp
  EXPECT "PCI2.3->SDRAM window: 512 MB"
         "PCI host bridge to bus 0000:00"
         "pci_bus 0000:00: root bus resource [mem 0xd0000000-0xefffffff]"
         "pci_bus 0000:00: root bus resource [io  0x0400-0x83ff]"
         "pci_bus 0000:00: No busn resource found for root bus, will use [bus 00-ff]"
         "PCI: found device 1e9b:7e57 on PCI2.3 bus, slot 4 (irq 35)"
         "PCI: found device 1e9b:7e58 on PCI2.3 bus, slot 4 (irq 35)"
         "PCI: found device 1e9b:7e57 on PCI2.3 bus, slot 13 (irq 33)"
         "pci 0000:00:0d.0: BAR 0: assigned [mem 0xd004a000-0xd004afff]"
         "pci 0000:00:0d.0: BAR 1: assigned [io  0x0c00-0x0cff]"
         "WARNING: at drivers/base/dma-mapping.cpp:104"
         "pci 0001:00:04.0: ignoring class 0x060400 (doesn't match header type 00)"
         "pci 0001:00:05.0: unknown header type 7f, ignoring device"
         "pci 0001:00:07.0: reg 10: can't handle 64-bit BAR"
         "pci 0001:00:09.0: not responding"
         "bridge configuration invalid ([bus 05-03]), reconfiguring"
         "Potentially misrouted IRQ (Bridge pci0005:00 0000:0000)"
         "transaction is not cleared; proceeding with reset anyway"
         "PCI: Unknown option `bogus'"
         "Rounding up size of resource #0 to 0x10000."
         "Some PCI device resources are unassigned, try booting with pci=realloc"
         "Invalid ROM contents"
  SIMARGS --pci-test-device --pci-test-device=4:multi)

# Functions with faulty configuration spaces, and a bridge window to SDRAM
# smaller than the memory: the product image starts up all the same.
drelm_test(NAME boot-pci-faults IMAGE drelm ENDING panic
  EXPECT "WARNING: PCI2.3 window size is smaller than system memory"
         "PCI: found device 1e9b:7e57 on PCI2.3 bus, slot 4 (irq 35)"
         "pci 0000:00:07.0: reg 10: can't handle 64-bit BAR"
         "pci 0000:00:0e.0: unknown header type 7f, ignoring device"
         "pci 0000:00:0f.0: ignoring class 0x060400 (doesn't match header type 00)"
         "pci 0000:00:07.0: BAR 2: can't assign mem (size 0x40000000)"
         "Kernel panic - not syncing:"
  SIMARGS --stop-at-panic --pci-window-mb 256 --pci-test-device=4:caploop --pci-test-device=7:badbar
          --pci-test-device=14:badhdr --pci-test-device=15:bridgeclass)

drelm_test(NAME ktest-pci-off CLEAN KTEST SOURCES pci/off_test.cpp
  CMDLINE "console=ttyS0,115200 pci=off"
  SIMARGS --pci-test-device)

# SATA on (straps bit 14 clear): the internal bridge's bus with its one
# function, whose configuration space the platform code emulates, and its
# registers placed at the start of the bridge's window.
drelm_test(NAME boot-pci-sata IMAGE drelm ENDING panic
  EXPECT "Options: sata=1 enet=1 emac_1=0 no_mdio=0 docsis=0 pci=1"
         "PCI host bridge to bus 0000:01"
         "pci_bus 0000:01: root bus resource [mem 0x10510000-0x1051ffff]"
         "pci_bus 0000:01: root bus resource [io  0x8400-0x87ff]"
         "PCI: found device 1e9b:7c3e on SATA bus, slot 0 (irq 42)"
         "pci 0000:01:00.0: BAR 5: assigned [mem 0x10510000-0x10510fff]"
         "Kernel panic - not syncing:"
  SIMARGS --stop-at-panic --straps 0x4)

# Both host bridges on: the SATA function's configuration space kept in
# memory, the interrupt map, port placement, enabling refused on colliding
# resources, and host controllers registered after start-up.
drelm_test(NAME ktest-pci-board CLEAN KTEST
  SOURCES pci/platform_test.cpp pci/fakebus.cpp
  EXPECT "PCI: found device 1e9b:7e57 on PCI2.3 bus, slot 13 (irq 33)"
         "PCI: found device 1e9b:7c3e on SATA bus, slot 0 (irq 42)"
         "PCI: Device 0000:00:0d.0 not available because of resource collisions"
         "PCI: Enabling device 0000:00:0d.0 (0000 -> 0003)"
         "Skipping PCI bus scan due to resource conflict"
         "Skipping PCI bus scan due to resource conflict"
         "PCI host bridge to bus 000c:00"
  SIMARGS --straps 0x4 --pci-test-device)

# The PCI serial driver: a card it refuses, on a bus kept in memory, and
# the error recovery of the emulator's card, which it binds.
drelm_test(NAME ktest-pci-serial CLEAN KTEST SOURCES pci/fakebus.cpp pci/serial_test.cpp pci/serial_recovery_test.cpp
  EXPECT "ttyS3 at MMIO 0xd0000000 (irq = 34) is a QuickManage"
  SIMARGS --pci-serial)

# Fixups for other makers' chipsets: a table of them on functions kept in
# memory, and on the emulator's test functions presenting other ids.
drelm_test(NAME ktest-pci-quirks KTEST
  SOURCES pci/fakebus.cpp pci/quirk_hooks_test.cpp pci/quirk_boot_test.cpp
  EXPECT "pci 0000:00:05.0: Netmos 9845 (1 parallel, 2 serial); changing class SERIAL to OTHER (use parport_serial)"
         "pci 0000:00:07.0: Enabling SiS 96x SMBus"
         "pci 0000:00:09.0: Enabled onboard AC97/MC97 devices"
         "pci 0000:00:06.0: Limiting direct PCI/PCI transfers"
         "pci 0000:00:0a.0: igfx quirk: Can't iomap PCI device"
  SIMARGS --pci-test-device=5:basic,id=9710:9845,class=070002,subsys=1000:0012
          --pci-test-device=6:basic,id=8086:7100
          --pci-test-device=7:basic,id=1039:0961,cfg=77:13
          --pci-test-device=9:basic,id=1106:3227,subsys=1043:8888,cfg=50:c1
          --pci-test-device=10:basic,id=8086:0102,class=030000)
