# Remote control from user space: raw timings of every protocol fed to a
# test receiver built into the image (rc/ir_source.cpp), keys read back
# through the event devices, the "protocols" attribute and the keymap.
# The exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(rc_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/rc_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /dev/input 0755 0 0
nod /dev/input/event0 0600 0 0 c 13 64
nod /dev/input/event1 0600 0 0 c 13 65
nod /dev/input/event2 0600 0 0 c 13 66
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:rc_test> 0755 0 0
")
endif()
drelm_test(NAME user-rc SOURCES image.cpp rc/ir_source.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/rc_test.list
  DEPENDS rc_test ENDING panic CLEAN
  EXPECT "rc0: IR test source as /devices/"
         "rc tests: start" "rc tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
