# HFS+ and HFS names, the HFS bitmap allocator and the HFS+ deferred frees inside the kernel.
drelm_test(NAME ktest-hfs-names KTEST CLEAN
  SOURCES hfs/hfsplus_names_test.cpp hfs/hfs_names_test.cpp hfs/hfsplus_bitmap_test.cpp)
