# The wireless core's utilities, radiotap walk and BSS table on a software
# wiphy.
drelm_test(NAME ktest-wireless KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/wireless_test.cpp)
