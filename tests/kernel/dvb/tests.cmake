# The digital-TV core: rings, adapters and nodes, the software
# demultiplexer with section filters, and the frontend core.
drelm_test(NAME ktest-dvb KTEST CLEAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/dvb_test.cpp ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp)
