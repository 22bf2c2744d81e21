# The generic NAND layer on the emulator's raw NAND chip (--raw-nand): a
# blank chip gets its bad-block tables at the first scan; the cases write,
# read, damage and mark blocks and scan the chip again.  Chips of software
# check the command cycles and identification from ID bytes.
drelm_test(NAME ktest-rawnand CLEAN KTEST
  SOURCES rawnand/rawnand_board.cpp rawnand/ident_test.cpp rawnand/flash_test.cpp
  EXPECT "NAND bus width 8 instead 16 bit" "Trying ONFI probe in 16 bits mode, aborting !"
         "2 NAND chips detected"
         "NAND device: Manufacturer ID: 0xec, Chip ID: 0xf1 (Samsung NAND 128MiB 3,3V 8-bit), 128MiB, page size: 2048, OOB size: 64"
         "Bad block table not found for chip 0"
         "Scanning device for bad blocks"
         "Bad eraseblock 5 at 0x0000000a0000"
         "Bad block table written to 0x000007fe0000, version 0x01"
         "Bad block table written to 0x000007fc0000, version 0x01"
         "__nand_correct_data: uncorrectable ECC error"
         "nand_erase_nand: attempt to erase a bad block at page 0x00000140"
         "Bad block table written to 0x000007fe0000, version 0x02"
         "Bad block table written to 0x000007fc0000, version 0x02"
         "Bad block table found at page 65472, version 0x02"
         "Bad block table found at page 65408, version 0x02"
         "nand_read_bbt: bad block at 0x0000000a0000"
         "nand_read_bbt: bad block at 0x000000280000"
         "Bad block table not found for chip 0"
         "Bad block table written to 0x000007fe0000, version 0x02"
         "nand_resume called for a chip which is not in suspended state"
         "NAND_ECC_NONE selected by board driver. This is not recommended!"
         "Bad block table written to 0x000007fe0000, version 0x01"
         "Bad block table found at page 65472, version 0x01"
  SIMARGS --raw-nand - --raw-nand-fault bad,block=5 --raw-nand-fault flip,page=768
          --raw-nand-fault flip,page=769,bits=2 --raw-nand-fault erase-fail,block=20
          --raw-nand-fault program-fail,page=2000)

# Chips of other kinds and chips answering nonsense, on one image that
# reports what the scan found: NAME|raw NAND option|expected lines.
foreach(probe_case
    "onfi|-,id=2c:48:00:26:89,onfi=1|ONFI param page 0 valid;ONFI flash detected;NAND device: Manufacturer ID: 0x2c, Chip ID: 0x48 (Micron Samsung K9F1G08U0A), 128MiB, page size: 2048, OOB size: 64;rawnand: page 2048 oob 64 block 131072 size 128MiB onfi 20 bad 0"
    "onfi-second-copy|-,id=2c:48:00:26:89,onfi=1,onfi-bad=1|ONFI param page 1 valid;ONFI flash detected;rawnand: page 2048 oob 64 block 131072 size 128MiB onfi 20"
    "onfi-corrupt|-,id=2c:48:00:26:89,onfi=1,onfi-bad=3|No NAND device found;rawnand: no chip registered (-19);rawnand: no chip"
    "onfi-version|-,id=2c:48:00:26:89,onfi=1,onfi-rev=0x40|nand_flash_detect_onfi: unsupported ONFI version: 64;No NAND device found;rawnand: no chip"
    "onfi-oob-224|-,chip=mt29f8g08aba,id=2c:48:00:26:89,onfi=1|ONFI flash detected;No oob scheme defined for oobsize 224;rawnand: no chip registered (-22);rawnand: no chip"
    "garbage-id|-,id=ff:ff:ff:ff|No NAND device found;rawnand: no chip registered (-19);rawnand: no chip"
    "unstable-id|-,unstable-id=1|nand_get_flash_type: second ID read did not match ec,f1 against ec,ab;No NAND device found;rawnand: no chip"
    "small-page|-,chip=nand512w3a|NAND device: Manufacturer ID: 0x20, Chip ID: 0x76 (ST Micro NAND 64MiB 3,3V 8-bit), 64MiB, page size: 512, OOB size: 16;Bad eraseblock 7 at 0x00000001c000;Bad block table written to 0x000003ffc000, version 0x01;Bad block table written to 0x000003ff8000, version 0x01;rawnand: page 512 oob 16 block 16384 size 64MiB onfi 0 bad 1")
  string(REPLACE "|" ";" fields "${probe_case}")
  list(GET fields 0 name)
  list(GET fields 1 option)
  list(SUBLIST fields 2 -1 lines)
  if(name STREQUAL "onfi")
    set(image SOURCES rawnand/rawnand_board.cpp rawnand/probe_test.cpp)
  else()
    set(image IMAGE ktest-rawnand-onfi)
  endif()
  set(faults)
  if(name STREQUAL "small-page")
    set(faults --raw-nand-fault bad,block=7)
  endif()
  drelm_test(NAME ktest-rawnand-${name} CLEAN KTEST ${image} EXPECT ${lines}
    SIMARGS --raw-nand ${option} ${faults})
endforeach()

# UBI on the raw NAND device, and its image file across boots (the SoC's
# own NAND left out, so that every flash message is the raw chip's).
drelm_test(NAME boot-rawnand-ubi SOURCES rawnand/rawnand_board.cpp ENDING panic
  CMDLINE "console=ttyS0,115200 noflash ubi.mtd=rawnand"
  EXPECT "UBI: attaching mtd" "UBI: empty MTD device detected" "(name \"rawnand\", size 128 MiB) to ubi0"
  SIMARGS --stop-at-panic --raw-nand -)
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  add_test(NAME rawnand-image-persists
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/persist.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/boot-rawnand-ubi.elf --work ${CMAKE_CURRENT_BINARY_DIR}/rawnand-persist)
  set_tests_properties(rawnand-image-persists PROPERTIES TIMEOUT 300)
endif()
