# The PCI bus from user space: the emulator's test functions and the
# kernel test driver (tests/kernel/pci/testdrv.cpp, built into the image).
# The exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(pci_test)
  drelm_user_program(pci_sys_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pci_sys_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:pci_sys_test> 0755 0 0
")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pci_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:pci_test> 0755 0 0
")
endif()
set(pci_lines)
if(DRELM_HAVE_TTY)
  set(pci_lines "pci tests: start" "pci tests: 8 passed, 0 failed")
endif()
drelm_test(NAME user-pci CLEAN SOURCES image.cpp ../kernel/pci/testdrv.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/pci_test.list
  DEPENDS pci_test ENDING panic
  EXPECT ${pci_lines} "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --pci-test-device --pci-test-device=4:multi)

# The product kernel, nothing added but the program: the board's two
# functions in sysfs, the SATA function bound to its driver.
set(pci_sys_lines)
if(DRELM_HAVE_TTY)
  set(pci_sys_lines "pci sysfs tests: start" "pci sysfs tests: 4 passed, 0 failed")
endif()
drelm_test(NAME user-pci-product CLEAN SOURCES image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/pci_sys_test.list
  DEPENDS pci_sys_test ENDING panic
  EXPECT ${pci_sys_lines} "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --straps 0x4 --pci-test-device)
