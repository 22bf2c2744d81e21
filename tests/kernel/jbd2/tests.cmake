# The jbd2 journal on RAM test disks: superblock checks, commits replayed
# after a cut, hand-made logs (committed, uncommitted, revoked, escaped and
# damaged transactions, every checksum flavour), handles, log wrap-around,
# abort and the statistics file.
drelm_test(NAME ktest-jbd2 KTEST
  SOURCES block/ramdisk.cpp jbd2/jbd2_test.cpp
  EXPECT "JBD2: no valid journal superblock found"
         "JBD2: Unrecognised features on journal"
         "JBD: Can't enable checksumming v1 and v2 at the same time!"
         "JBD2: Journal too short (blocks 1-1023)."
         "JBD2: recovery failed"
         "JBD2: journal transaction 6 on ktjj4 is corrupt."
         "JBD: Invalid checksum recovering block 20 in log"
         "JBD2 unexpected failure: jbd2_journal_revoke: !buffer_revoked(bh);"
         "Aborting journal on device ktjj6.")
