# The digital-TV core: rings, adapters and nodes, the software
# demultiplexer with section filters, the frontend core, the PES
# packetiser and the fixed-point logarithms.
drelm_test(NAME ktest-dvb KTEST CLEAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dvb_test.cpp ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/filter_test.cpp
  EXPECT "TS packet counter mismatch. PID=0x123 expected 0x1 got 0x5" "TEI detected. PID=0x123 data1=0x81")
