# Video capture from user space: a test capture driver built into the
# image (video/vtest_dev.cpp) answers the framework's requests on
# /dev/video0.  The exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(video_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/video_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/video0 0600 0 0 c 81 0
nod /dev/video1 0600 0 0 c 81 1
nod /dev/video2 0600 0 0 c 81 2
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:video_test> 0755 0 0
")
endif()
drelm_test(NAME user-video SOURCES image.cpp video/vtest_dev.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/video_test.list
  DEPENDS video_test ENDING panic CLEAN
  EXPECT "Drelm video capture interface: v2.00"
         "video tests: start" "video tests: 10 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
