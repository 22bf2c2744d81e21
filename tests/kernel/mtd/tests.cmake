# The flash core over RAM-backed test devices: the registry, partitions and
# concatenation; mounting by flash device; the software Hamming ECC of raw
# NAND.
drelm_test(NAME ktest-mtd CLEAN KTEST
  SOURCES mtd/ramflash.cpp mtd/core_test.cpp mtd/part_test.cpp mtd/concat_test.cpp mtd/mtdblock_test.cpp
          mtd/nand_ecc_test.cpp mtd/mtdsuper_test.cpp
  EXPECT "__nand_correct_data: uncorrectable ECC error"
         "Creating 8 MTD partitions on \"kt-master\":"
         "0x000000000000-0x000000012345 : \"kt-a\""
         "Moving partition 1: 0x000000012345 -> 0x000000020000"
         "mtd: partition \"kt-d\" is out of reach -- disabled"
         "mtd: partition \"kt-f\" extends beyond the end of device \"kt-master\" -- size truncated to 0x100000"
         "mtd: partition \"kt-g\" doesn't start on an erase block boundary -- force read-only"
         "mtd partition \"kt-keep\" doesn't have enough space: 0x80000 < 0x100000, disabled"
         "2 kt-parser partitions found on MTD device kt-master"
         "MTD: MTD device with name \"kt-nowhere\" not found."
         "MTD: Attempt to mount non-MTD device \"/kt-disk\"")
