# Serial ports from user space: ports in loop-back with the line discipline
# fed at once from the interrupt (low latency) or through the worker.  A
# hang shows as the instruction budget running out.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(serial_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/serial_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ttyS1 0600 0 0 c 4 65
file /init $<TARGET_FILE:serial_test> 0755 0 0
")
endif()
drelm_test(NAME user-serial SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/serial_test.list
  DEPENDS serial_test ENDING panic CLEAN BUDGET 4000000000
  EXPECT "serial tests: start" "serial tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# A PCI serial card as a second serial line: the board's PCI path binds the
# emulator's card to the 8250 driver as ttyS3, and a program talks to the
# host across it (the line echoes what it receives).  Both card kinds: the remote-
# management function's memory BAR and a one-port card's I/O BAR (whose
# table entry only repeats what the guess from its BARs finds).  The line
# echoes the host's bytes as they come, so the echo may fall in the middle
# of the greeting: only the program's own lines are expected in order.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(pci_serial_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pci_serial_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
file /init $<TARGET_FILE:pci_serial_test> 0755 0 0
")
endif()
drelm_test(NAME user-pci-serial SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/pci_serial_test.list
  DEPENDS pci_serial_test ENDING panic CLEAN SIDE_OPTION --pci-serial-out
  EXPECT "ttyS3 at MMIO 0xd0000000 (irq = 34) is a QuickManage"
         "pci serial test: received ping over the card" "pci serial test: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  EXPECT_UART2 "pci serial: hello from ttyS3" "pci serial: got ping over the card"
  SIMARGS --stop-at-panic --pci-serial --pci-serial-in ${CMAKE_CURRENT_LIST_DIR}/pci_serial_input.txt)
drelm_test(NAME user-pci-serial-io IMAGE user-pci-serial CLEAN SIDE_OPTION --pci-serial-out
  ENDING panic
  EXPECT "Redundant entry in serial pci_table." "ttyS3 at I/O 0x400 (irq = 34) is a 16550A"
         "pci serial test: received ping over the card" "pci serial test: done"
  EXPECT_UART2 "pci serial: hello from ttyS3" "pci serial: got ping over the card"
  SIMARGS --stop-at-panic --pci-serial=oxsemi --pci-serial-in ${CMAKE_CURRENT_LIST_DIR}/pci_serial_input.txt)
# A modem card known only by its class: the guess from its one 64-byte I/O
# BAR makes eight ports, the first takes the last free line and the second
# finds none, which ends the card's ports without undoing the first.
drelm_test(NAME user-pci-serial-modem IMAGE user-pci-serial CLEAN SIDE_OPTION --pci-serial-out
  ENDING panic
  EXPECT "ttyS3 at I/O 0x400 (irq = 34) is a 16550A" "Couldn't register serial port 0000:00:0e.0: -28"
         "pci serial test: received ping over the card" "pci serial test: done"
  EXPECT_UART2 "pci serial: hello from ttyS3" "pci serial: got ping over the card"
  SIMARGS --stop-at-panic --pci-serial=modem --pci-serial-in ${CMAKE_CURRENT_LIST_DIR}/pci_serial_input.txt)
# A PCI Express card that reports its own port count (one, where its table
# entry says two): the one port, in its memory BAR at 0x1000.
drelm_test(NAME user-pci-serial-tornado IMAGE user-pci-serial CLEAN SIDE_OPTION --pci-serial-out
  ENDING panic
  EXPECT "ttyS3 at MMIO 0xd0001000 (irq = 34) is a 16550A"
         "pci serial test: received ping over the card" "pci serial test: done"
  EXPECT_UART2 "pci serial: hello from ttyS3" "pci serial: got ping over the card"
  SIMARGS --stop-at-panic --pci-serial=tornado --pci-serial-in ${CMAKE_CURRENT_LIST_DIR}/pci_serial_input.txt)
# A class-matched card whose port count is ambiguous is refused: ttyS3
# stays without a UART.
drelm_test(NAME user-pci-serial-netmos IMAGE user-pci-serial ENDING panic
  EXPECT "NetMos/Mostech serial driver ignoring port on ambiguous config."
         "pci serial test: cannot write to ttyS3: -5"
  SIMARGS --stop-at-panic --pci-serial=netmos)
