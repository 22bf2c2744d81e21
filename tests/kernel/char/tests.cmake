# The hardware random-number core's registration rules and the 93Cx6
# EEPROM helper against a model of the part.
drelm_test(NAME ktest-chardev KTEST CLEAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hwrng_test.cpp ${CMAKE_CURRENT_LIST_DIR}/eeprom_93cx6_test.cpp)
# The 93Cx6 helper against the EEPROM behind the emulator's PCI test function.
drelm_test(NAME ktest-eeprom-pci KTEST CLEAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/eeprom_pci_test.cpp
  SIMARGS --pci-test-device)
