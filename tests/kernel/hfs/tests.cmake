# HFS+ and HFS names and the HFS bitmap allocator inside the kernel.
drelm_test(NAME ktest-hfs-names KTEST CLEAN
  SOURCES hfs/hfsplus_names_test.cpp hfs/hfs_names_test.cpp)
