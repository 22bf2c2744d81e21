# The buffer cache, bios and block-device files over RAM test disks, with a
# block-stored test file (bufcache/blockfs.cpp) for page, multi-page and
# direct I/O.
drelm_test(NAME ktest-buffers KTEST
  SOURCES block/ramdisk.cpp bufcache/blockfs.cpp bufcache/bio_test.cpp bufcache/buffer_test.cpp
          bufcache/pageio_test.cpp)
drelm_test(NAME ktest-bdev CLEAN KTEST
  SOURCES block/ramdisk.cpp bufcache/blockfs.cpp bufcache/bdev_test.cpp bufcache/mpage_dio_test.cpp
  EXPECT "ktbd3: detected capacity change from 32768 to 65536"
         "Emergency Thaw on ktbd5" "Emergency Thaw on ktbd5" "Emergency Thaw complete")
