# The video-capture core's nodes, priorities, events and controls, the
# ioctl log lines of its dispatcher, the shared routines and sub-device
# nodes.
drelm_test(NAME ktest-video KTEST CLEAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_test.cpp ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp)
