# The SoC NAND driver on the emulated chip: its tables and helpers, its
# operations with injected bit flips, failures and bad blocks, the
# maintenance actions and the reboot hand-over.  The same image runs on the
# Hamming chip and on the chip strapped for BCH-4, with flips sized to each
# code (one over its strength is uncorrectable; BCH-4 reports corrections
# from three bits on).
# The read time-outs poll for 3 s of emulated time four times over: a
# slower emulated core makes those seconds cheap.
set(nand_faults --nand-fault erase-fail,block=1001 --nand-fault program-fail,page=64128
                --script ${CMAKE_CURRENT_LIST_DIR}/stuck.script --cpu-hz 54000000)
drelm_test(NAME ktest-nand CLEAN KTEST
  SOURCES nand/tables_test.cpp nand/flash_test.cpp nand/maint_test.cpp
  CMDLINE "console=ttyS0,115200 qrnlnand.cmd=showcet"
  EXPECT "Quarnell STB NAND controller (QrnlNand Controller)"
         "EBI CS0: setting up NAND flash (primary)"
         "QrnlNAND mfg ec f1 Samsung K9F1G08U0A 128MB on CS0"
         "Found NAND on CS0: ACC=b4ff1010, cfg=15142200, flashId=ecf10095, tim1=4232222d, tim2=00000d94"
         "qrnlnand_oob_64"
         "Bad block table Bbt0 not found for chip on CS0"
         "Scanning device for bad blocks"
         "Creating 8 MTD partitions on \"qrnlnand\":"
         "0x000007e00000-0x000007f00000 : \"nvm\""
         "qrnlnand_ctrl_posted_read_cache: Uncorrectable error at offset 7d00800"
         "qrnlnand_erase: Failed erase, block 1001, flash status=00000001"
         "Mark SLC flash as bad at offset 7d20000, badblockpos=0"
         "Turn on WR_PREEMPT_EN"
         "Found bad block at offset 7ea0000"
         "Skipping Bad Block at 3c0000"
         "----- Contents of BBT -----" "Bad block at 7d20000" "----- END Contents of BBT -----"
         "Invalid qrnlnand argument in qrnlnand_postprocessKernelArg"
  SIMARGS --nand-fault flip,page=64000,bits=1 --nand-fault flip,page=64001,bits=2 ${nand_faults})
drelm_test(NAME ktest-nand-bch4 CLEAN IMAGE ktest-nand KTEST
  EXPECT "QrnlNAND mfg ec f1 Samsung K9F1G08U0A 128MB on CS0"
         "Found NAND on CS0: ACC=b4441010"
         "CORR ERR threshold set to 3 bits"
         "qrnlnand_oob_bch4_2k"
         "Uncorrectable error at offset 7d00800"
  SIMARGS --nand-chip k9f1g08-bch4 --nand-fault flip,page=64000,bits=3
          --nand-fault flip,page=64001,bits=5 ${nand_faults})

# A second chip select forced to NAND: the same chip gives a partition of
# its own, another chip is refused.  An unknown maintenance command is only
# reported.
drelm_test(NAME ktest-nand-cs1 CLEAN KTEST SOURCES nand/options_test.cpp
  CMDLINE "console=ttyS0,115200 nandcs=1 qrnlnand.cmd=bogus"
  EXPECT "qrnlnanddrv_init: unknown command 'bogus'"
         "EBI CS0: setting up NAND flash (primary)" "EBI CS1: setting up NAND flash"
         "QrnlNAND mfg ec f1 Samsung K9F1G08U0A 128MB on CS1"
         "Creating 1 MTD partitions on \"qrnlnand\":" ": \"entire_device01\""
  SIMARGS --nand-chip cs1:k9f1g08)
# (The configuration register is shared: chip select 1 reads as 128 MB
# unless "qrnlnand.nandcfg" describes it.)
drelm_test(NAME ktest-nand-cs1-mismatch CLEAN IMAGE ktest-nand-cs1 KTEST
  EXPECT "QrnlNAND mfg 20 76 ST ST_NAND512W3A 128MB on CS1"
         "Device ID for CS[1] = 20760000, Device ID for CS[0] = ecf10095"
  SIMARGS --nand-chip cs1:nand512w3a)
drelm_test(NAME ktest-nand-noflash CLEAN KTEST SOURCES nand/options_test.cpp
  CMDLINE "console=ttyS0,115200 noflash")
# The table rebuilt from the factory markers; the clearbbt scenario boots
# the same image on an image file with an earlier table.
drelm_test(NAME ktest-nand-clearbbt CLEAN KTEST SOURCES nand/options_test.cpp
  CMDLINE "console=ttyS0,115200 qrnlnand.cmd=clearbbt"
  EXPECT "gClearBBT=clearbbt" "Bad eraseblock 77 at 0x009a0000"
  SIMARGS --nand-fault bad,block=77)

# Chips of other kinds on the product image: identification, geometry from
# the ID bytes, layouts, and the straps the scan refuses.
foreach(chip_case
    "small-page|nand512w3a|QrnlNAND mfg 20 76 ST ST_NAND512W3A 64MB on CS0|qrnlnand_oob_16|Adjust partition rootfs size from 7200000 to 3f00000 to avoid overlap with BBT reserved space"
    "id-decoded|hy27u4g8f2d|NAND Config: Reg=17152300, chipSize=512 MB, blockSize=128K|QrnlNAND mfg ad dc Hynix HY27U4G8F2D 512MB on CS0|Creating 8 MTD partitions"
    "mlc|k9gag08u0d|QrnlNAND mfg ec d5 Samsung K9GAG08U0D 2048MB on CS0|Architecture cannot support ECC level 8|Corrected for NOP=1: ACC_CONTROL = a0881b1b|qrnlnand_oob_bch8_27_4k|Creating 8 MTD partitions"
    "id-bit18|mt29f8g08aba|QrnlNAND mfg 2c 38 MICRON MT29F8G08ABA 1024MB on CS0|qrnlnand_oob_bch8_27_4k|Creating 8 MTD partitions"
    "spansion|s30ml512p|NAND Config: Reg=34142200, chipSize=64 MB, blockSize=512K|QrnlNAND mfg 1 76 SPANSION S30ML512P_08 64MB on CS0"
    "unknown-id|unlisted|DevId ecd79400 may not be supported.  Will use config info|Spare Area Size = 16B/512B|ECC level changed to 15|QrnlNAND mfg ec d7 UNSUPPORTED NAND CHIP 128MB on CS0|Creating 8 MTD partitions"
    "bad-page-code|k9f1g08,config=0x15342200|Un-supported page size"
    "bch12-short-spare|k9f1g08,acc=0xb4cc1010|BCH-12 requires >=27 OOB bytes per ECC step.|Please fix your board straps. Aborting to avoid file system damage"
    "bad-ecc-level|k9f1g08,acc=0xb4551010|Unsupported ECC level 5")
  string(REPLACE "|" ";" fields "${chip_case}")
  list(POP_FRONT fields name chip)
  drelm_test(NAME boot-nand-${name} IMAGE drelm ENDING panic EXPECT ${fields}
    SIMARGS --stop-at-panic --nand-chip ${chip})
endforeach()

# Every block of the table reserve bad from the factory: no room for the
# tables, so the chip select gets no device.
drelm_test(NAME boot-nand-no-table-space IMAGE drelm ENDING panic
  EXPECT "Bad eraseblock 1016 at 0x07f00000" "Bad eraseblock 1023 at 0x07fe0000"
         "No space left to write bad block table Bbt0" "NAND registers snapshot"
  SIMARGS --stop-at-panic --nand-fault bad,block=1016 --nand-fault bad,block=1017 --nand-fault bad,block=1018
          --nand-fault bad,block=1019 --nand-fault bad,block=1020 --nand-fault bad,block=1021
          --nand-fault bad,block=1022 --nand-fault bad,block=1023)

if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  # A small tree through mkfs.ubifs, ubinize and nandimg.
  drelm_nand_image(NAME nand-test-rootfs OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/nand-test-rootfs.img
                   ROOT ${CMAKE_CURRENT_LIST_DIR}/tree)
  foreach(scenario bbt_blank factory_bad bbt_bch4 clearbbt power_cut_bbt power_cut_ubi ubi_image)
    string(REPLACE "_" "-" name ${scenario})
    add_test(NAME nand-${name}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/scenarios.py --qsim $<TARGET_FILE:qsim>
                     --nandimg $<TARGET_FILE:nandimg> --images ${KERNEL_BUILD_DIR}/images
                     --work ${CMAKE_CURRENT_BINARY_DIR}/nand-scenarios
                     --ubi-image ${CMAKE_CURRENT_BINARY_DIR}/nand-test-rootfs.img ${scenario})
    set_tests_properties(nand-${name} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
