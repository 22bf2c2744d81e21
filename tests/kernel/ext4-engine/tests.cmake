# ext4's block engine in the kernel: directory-name hashes against the
# host tools' values.
drelm_test(NAME ktest-ext4-engine KTEST
  SOURCES ext4-engine/hash_test.cpp)
