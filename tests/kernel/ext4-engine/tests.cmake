# ext4's block engine in the kernel: the extent status cache, the
# allocator's buddy data of a group in memory, its request windows,
# directory-name hashes against the host tools' values, and the flex-group
# counters moved by online resize while the other CPU changes them.
drelm_test(NAME ktest-ext4-engine CLEAN KTEST
  SOURCES ext4-engine/hash_test.cpp ext4-engine/es_test.cpp ext4-engine/buddy_test.cpp
          ext4-engine/normalize_test.cpp ext4-engine/flex_counters_test.cpp)
