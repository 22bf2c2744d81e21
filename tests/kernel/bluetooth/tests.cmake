# Links of a controller whose transport records the commands it is given.
drelm_test(NAME ktest-hci-conn KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/hci_conn_test.cpp)
