# L2CAP fed frames through a test link: signalling, reassembly,
# configuration, the enhanced retransmission and streaming modes.
drelm_test(NAME ktest-l2cap KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/l2cap_test.cpp)
