# Kill switches through /dev/rfkill, sysfs and radio keys made through
# uinput; the image's kernel registers the switches the program expects.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(rfkill_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/rfkill_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
file /init $<TARGET_FILE:rfkill_test> 0755 0 0
")
endif()
drelm_test(NAME user-rfkill SOURCES ${CMAKE_CURRENT_LIST_DIR}/switches.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/rfkill_test.list
  DEPENDS rfkill_test ENDING panic CLEAN
  EXPECT "rfkill tests: start" "rfkill-test: ktest-wlan set_block 0" " passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
