# The jbd2 journal on RAM test disks: superblock checks, commits replayed
# after a cut, hand-made logs (committed, uncommitted, revoked, escaped and
# damaged transactions, every checksum flavour), handles, log wrap-around,
# abort and the statistics file; the commit's walks over the ordered inodes
# when the inode after the current one is released meanwhile (on the test
# filesystem of fs/ktestfs.cpp); and journals that debugfs wrote into an
# ext4 image made by mke2fs (jbd2/mkjournals.sh), replayed by the kernel.
set(jbd2_images ${CMAKE_CURRENT_BINARY_DIR}/journals/jfs.img ${CMAKE_CURRENT_BINARY_DIR}/journals/journal.img
                ${CMAKE_CURRENT_BINARY_DIR}/journals/journal-v3.img ${CMAKE_CURRENT_BINARY_DIR}/journals/data.bin)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  add_custom_command(OUTPUT ${jbd2_images}
    COMMAND ${CMAKE_COMMAND} -E env PYTHON=${DRELM_PYTHON} sh ${CMAKE_CURRENT_LIST_DIR}/mkjournals.sh ${CMAKE_CURRENT_BINARY_DIR}/journals
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkjournals.sh
    COMMENT "Writing journals with debugfs")
  add_custom_target(jbd2-images DEPENDS ${jbd2_images})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/jbd2.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/jfs.img ${CMAKE_CURRENT_BINARY_DIR}/journals/jfs.img 0644 0 0
file /images/journal.img ${CMAKE_CURRENT_BINARY_DIR}/journals/journal.img 0644 0 0
file /images/journal-v3.img ${CMAKE_CURRENT_BINARY_DIR}/journals/journal-v3.img 0644 0 0
file /images/data.bin ${CMAKE_CURRENT_BINARY_DIR}/journals/data.bin 0644 0 0
")
endif()
drelm_test(NAME ktest-jbd2 CLEAN KTEST
  SOURCES block/ramdisk.cpp jbd2/jbd2_test.cpp jbd2/host_journal_test.cpp jbd2/ordered_walk_test.cpp
          fs/ktestfs.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/jbd2.list DEPENDS ${jbd2_images}
  EXPECT "JBD2: no valid journal superblock found"
         "JBD2: Unrecognised features on journal"
         "JBD: Can't enable checksumming v1 and v2 at the same time!"
         "JBD2: Journal too short (blocks 1-1023)."
         "JBD2: recovery failed"
         "JBD2: journal transaction 6 on ktjj4 is corrupt."
         "JBD: Invalid checksum recovering block 20 in log"
         "JBD2 unexpected failure: jbd2_journal_revoke: !buffer_revoked(bh);"
         "Aborting journal on device ktjj6."
         "Aborting journal on device ktjj10."
         "Aborting journal on device ktjj12.")
# The commit thread's requests: the commit timer, repeated, stale and
# early requests (the early one warns once) and nested forced commits;
# and a nested handle whose metadata change fails (the change warns).
drelm_test(NAME ktest-jbd2-commits KTEST
  SOURCES block/ramdisk.cpp jbd2/commit_requests_test.cpp jbd2/ext4_handle_test.cpp
  EXPECT "WARNING: at fs/jbd2/thread.cpp"
         "JBD2: bad log_start_commit: "
         "Aborting journal on device ktjc2."
         "WARNING: at fs/jbd2/transaction.cpp"
         "aborting transaction: error 135 in __ext4_handle_dirty_metadata")
