# The framebuffer device from user space: the program loads the test
# framebuffer driver as a module, its mode chosen on the command line.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_module(fbtest ${CMAKE_CURRENT_LIST_DIR}/fbtest_dev.cpp)
  drelm_user_program(fb_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fb_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /fb3 0600 0 0 c 29 3
nod /fb40 0600 0 0 c 29 40
dir /sys 0755 0 0
dir /proc 0755 0 0
dir /lib 0755 0 0
dir /lib/modules 0755 0 0
file /lib/modules/fbtest.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/fbtest.ko 0644 0 0
file /init $<TARGET_FILE:fb_test> 0755 0 0
")
endif()
drelm_test(NAME user-fb SOURCES image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fb_test.list
  CMDLINE "console=ttyS0,115200 video=fbtest:160x120-8@60 video=fboff:off"
  DEPENDS fb_test fbtest_ko ENDING panic CLEAN
  EXPECT "fbtest: driver fboff off 1" "fbtest: mode option 160x120-8@60 found 1" "fbtest: registered fb0: 0"
         "fb tests: start" "fb tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
