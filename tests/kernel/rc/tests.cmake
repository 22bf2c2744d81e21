# The remote-control core's keymaps, key timing and raw-event layer.
drelm_test(NAME ktest-rc KTEST CLEAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/rc_test.cpp)
