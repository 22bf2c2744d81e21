# Input devices made through /dev/uinput and read through the event
# devices.  The exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(input_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/input_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/uinput 0600 0 0 c 10 223
dir /dev/input 0755 0 0
nod /dev/input/event0 0600 0 0 c 13 64
nod /dev/input/event1 0600 0 0 c 13 65
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:input_test> 0755 0 0
")
endif()
drelm_test(NAME user-input SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/input_test.list
  DEPENDS input_test ENDING panic CLEAN
  EXPECT "input tests: start" "input: Test Keyboard as /devices/virtual/input/input0"
         " passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
