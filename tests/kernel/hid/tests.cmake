# HID report descriptors parsed, mapped and fed reports on a test
# transport, with malformed descriptors refused.
drelm_test(NAME ktest-hid KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_test.cpp)
