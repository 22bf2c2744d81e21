# The flash devices from user space on the emulated NAND: /proc/mtd,
# /sys/class/mtd, the device directory's nodes, the character and block
# devices of the "nvm" partition, with bit flips in two of its pages
# (pages 4 and 5 of its block 4). The exit status of /init names the first
# failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(mtd_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/mtd_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:mtd_test> 0755 0 0
")
endif()
drelm_test(NAME user-mtd CLEAN SOURCES image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/mtd_test.list
  DEPENDS mtd_test ENDING panic
  EXPECT "mtd tests: start" "mtd tests: 9 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --nand-fault flip,page=64772,bits=1 --nand-fault flip,page=64773,bits=2)
# block2mtd (block2mtdcheck.py): MTD devices on two SATA disks, made and
# removed through the module parameter, read, written and erased through
# the MTD node, and carrying UBI; the host reads the first disk back.  Of
# the two values on the command line only the last counts.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(block2mtd_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/block2mtd_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:block2mtd_test> 0755 0 0
")
  drelm_image(NAME user-block2mtd
              CMDLINE "console=ttyS0,115200 noflash block2mtd.block2mtd=/dev/early block2mtd.block2mtd=/dev/late,64KiB"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/block2mtd_test.list DEPENDS block2mtd_test)
else()
  add_test(NAME block2mtd
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/block2mtdcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-block2mtd.elf --work ${CMAKE_CURRENT_BINARY_DIR}/block2mtd)
  set_tests_properties(block2mtd PROPERTIES TIMEOUT 300)
endif()
# The raw NAND chip on latches (--raw-nand) through the generic NAND layer,
# from user space as mtd0 (the SoC's NAND left out): block 5 bad from the
# factory, one bit flipped in page 768 and two in page 769 once programmed.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(rawnand_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/rawnand_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/mtd0 0600 0 0 c 90 0
file /init $<TARGET_FILE:rawnand_test> 0755 0 0
")
endif()
drelm_test(NAME user-rawnand CLEAN SOURCES image.cpp ../kernel/rawnand/rawnand_board.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/rawnand_test.list
  CMDLINE "console=ttyS0,115200 noflash"
  DEPENDS rawnand_test ENDING panic
  EXPECT "rawnand tests: start" "rawnand tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --raw-nand - --raw-nand-fault bad,block=5 --raw-nand-fault flip,page=768
          --raw-nand-fault flip,page=769,bits=2)
