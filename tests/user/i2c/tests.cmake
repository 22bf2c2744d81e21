# /dev/i2c-0 from user space on a test adapter that the image's kernel
# registers, and an adapter numbered past the node minors.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(i2cdev_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/i2cdev_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/i2c-0 0600 0 0 c 89 0
nod /dev/i2c-1 0600 0 0 c 89 1
dir /sys 0755 0 0
file /init $<TARGET_FILE:i2cdev_test> 0755 0 0
")
endif()
drelm_test(NAME user-i2cdev SOURCES ${CMAKE_CURRENT_LIST_DIR}/adapter.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/i2cdev_test.list
  DEPENDS i2cdev_test ENDING panic CLEAN
  EXPECT "i2c /dev entries driver" "i2c-dev: Out of device minors (256)"
         "i2c-dev tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# The emulator's I2C chips behind its test bus: the gyroscope with its
# data-ready line and the infra-red receiver answering the script's keys.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(i2cchips_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/i2cchips_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/i2c-0 0600 0 0 c 89 0
dir /dev/input 0755 0 0
nod /dev/input/event0 0600 0 0 c 13 64
nod /dev/input/event1 0600 0 0 c 13 65
dir /sys 0755 0 0
file /init $<TARGET_FILE:i2cchips_test> 0755 0 0
")
endif()
drelm_test(NAME user-i2c-chips SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/i2cchips_test.list
  DEPENDS i2cchips_test ENDING panic CLEAN
  EXPECT "input: MPU3050 as " "ir-kbd-i2c: i2c IR (Hauppauge) detected at i2c-0/0-0018/ir0 [qsim i2c bridge]"
         "i2c chips tests: 3 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --i2c-chip mpu3050 --i2c-chip ir --script ${CMAKE_CURRENT_LIST_DIR}/chips.script)
