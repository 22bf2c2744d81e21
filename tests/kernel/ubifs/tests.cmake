# The flash filesystem's format, geometry, budgeting and compression pieces
# in the kernel (the filesystem is built when UBI is in the tree).
if(DRELM_HAVE_FLASH)
  drelm_test(NAME ktest-ubifs KTEST SOURCES ubifs/format_test.cpp)
endif()
# The filesystem on a UBI volume of a RAM-backed test flash, mounted as a
# user mounts it: names, options, geometry, versions, recovery, remounts,
# freezing, write-buffer timers and the index shrinker.
if(DRELM_HAVE_FLASH)
  drelm_test(NAME ktest-ubifs-volume KTEST
    SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubifs/ubifs_fixture.cpp ubifs/mount_test.cpp
            ubifs/state_test.cpp ubifs/recovery_test.cpp)
endif()
