# FAT's date and time words, short-name checksums and error reactions; and
# volumes on a RAM disk whose writes a test refuses, with the steps another
# CPU could take run between two of the kernel's own (and renames undone
# with a directory block refused: what the replaced entry may do meanwhile);
# and every entry point in each pair of the failure states a volume can
# hold at once.
drelm_test(NAME ktest-fat KTEST CLEAN
  SOURCES fat/fat_test.cpp block/ramdisk.cpp fat/volume_test.cpp fat/state_pairs_test.cpp
  EXPECT "FAT-fs (ktfat0): error, first continue"
         "FAT-fs (ktfat0): Filesystem has been set read-only"
         "FAT-fs (ktfat0): error, second 2"
         "FAT-fs (ktfat0): bogus number of reserved sectors")
