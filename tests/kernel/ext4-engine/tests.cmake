# ext4's block engine in the kernel: the extent status cache, and
# directory-name hashes against the host tools' values.
drelm_test(NAME ktest-ext4-engine KTEST
  SOURCES ext4-engine/hash_test.cpp ext4-engine/es_test.cpp)
