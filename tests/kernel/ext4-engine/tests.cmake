# ext4's block engine in the kernel: the extent status cache, the
# allocator's buddy data of a group in memory, its request windows,
# directory-name hashes against the host tools' values, and the flex-group
# counters and group-descriptor array grown by online resize while the
# other CPU uses them.
drelm_test(NAME ktest-ext4-engine CLEAN KTEST
  SOURCES ext4-engine/hash_test.cpp ext4-engine/es_test.cpp ext4-engine/buddy_test.cpp
          ext4-engine/normalize_test.cpp ext4-engine/flex_counters_test.cpp ext4-engine/group_desc_test.cpp)
# The two races of online resize alone, in many more rounds.
drelm_test(NAME ktest-ext4-resize-race-long CLEAN KTEST LONG
  SOURCES ext4-engine/flex_counters_test.cpp ext4-engine/group_desc_test.cpp
  CMDLINE "console=ttyS0,115200 ktext4flex.rounds=4000 ktext4desc.rounds=20000"
  BUDGET 2000000000000 TIMEOUT 1200)
