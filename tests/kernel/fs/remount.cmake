# Remounting superblocks of block devices, and root device names, over RAM
# test disks.
drelm_test(NAME ktest-remount KTEST
  SOURCES block/ramdisk.cpp fs/remount_test.cpp
          boot/root_dev_test.cpp)
