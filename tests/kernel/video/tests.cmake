# The video-capture core's nodes, priorities, events and controls.
drelm_test(NAME ktest-video KTEST CLEAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_test.cpp)
