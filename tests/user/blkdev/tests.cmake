# Block-device files and loop devices from user space: a test /init mounts
# devtmpfs, sysfs and tmpfs and drives loop devices over files in tmpfs.
# The exit status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(blkdev_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/blkdev_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
dir /tmp 0755 0 0
file /init $<TARGET_FILE:blkdev_test> 0755 0 0
")
endif()
drelm_test(NAME user-blkdev CLEAN SOURCES image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/blkdev_test.list
  DEPENDS blkdev_test ENDING panic
  EXPECT "loop: module loaded" "blkdev tests: start"
         "warning: process `init' used the obsolete bdflush system call" "Fix your initscripts?"
         "blkdev tests: 13 passed, 0 failed" "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# The loop driver's parameters: four devices of 16 minors each, and a
# partition count that the driver refuses.
drelm_test(NAME user-loop-params CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 loop.max_part=8 max_loop=4 loopparams"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/blkdev_test.list
  DEPENDS blkdev_test ENDING panic
  EXPECT "loop: module loaded" "loop parameters tests: 1 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
drelm_test(NAME user-loop-refused CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 loop.max_part=512 loopfail"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/blkdev_test.list
  DEPENDS blkdev_test ENDING panic
  EXPECT "loop refused tests: 1 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Loop devices bound, loaded and detached by many workers at once, root's
# and an ordinary user's, beside chmods of their files; every worker must
# end when killed (tests/user/progs/loop_load.cpp).  A campaign run on
# demand (DRELM_LONG_TESTS=1 ctest -R user-loop-load): the hang it found,
# submitters that waited on a congested device while it was detached,
# shows only in some timings.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(loop_load)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/loop_load.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /tmp 0755 0 0
file /init $<TARGET_FILE:loop_load> 0755 0 0
")
endif()
drelm_test(NAME user-loop-load CLEAN SOURCES image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/loop_load.list
  DEPENDS loop_load ENDING panic LONG BUDGET 60000000000 TIMEOUT 900
  EXPECT "loop load tests: 12 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# What a loop device's owner changes while it does I/O (the backing file,
# the transfer and its key, the window), by root and by an ordinary user on
# a node open to all, with readers and writers on the other CPU; and the
# write errors one binding leaves to the next (tests/user/progs/loop_change_test.cpp).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(loop_change_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/loop_change_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /tmp 0755 0 0
file /init $<TARGET_FILE:loop_change_test> 0755 0 0
")
endif()
drelm_test(NAME user-loop-changes CLEAN SOURCES image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/loop_change_test.list
  DEPENDS loop_change_test ENDING panic
  EXPECT "loop change tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
# The same refusal of the device's own partition when partitions take
# numbers of the loop major.
drelm_test(NAME user-loop-changes-parts CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 loop.max_part=8 parts"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/loop_change_test.list
  DEPENDS loop_change_test ENDING panic
  EXPECT "loop partition tests: 1 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
