# Nearly full volumes with metadata checksums (1 KiB and 4 KiB blocks, and
# both in clusters) in each data mode, while ordinary users change one file
# and its table-block neighbours from both CPUs (tightcheck.py): no call
# may fail but for want of room, no kernel report (a checksum that fails,
# an aborted journal) may appear, every file must read whole mounted again,
# and e2fsck -fn must find every volume clean.  Before each round's load,
# the user, left no room, writes into a preallocation whose split at the
# write-out needs a tree block while the other CPU commits: the fsync
# must return 0 within 2 s (before, the write-out waited for commit after
# commit as long as they came, and then said ENOSPC).  No call of the load
# may take half a second (a sync pass once came back for ever to a page
# past the end of file, holding back its own I/O, which a truncation of
# the file waited for; and retries forced a commit each without blocks
# to give back, holding up every writer of the volume).  The short form runs one
# round of seed 1 in every mode; the long form runs 10 s rounds on several
# seeds with DRELM_LONG_TESTS=1.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_tight_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_tight_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_tight_test> 0755 0 0
")
  drelm_image(NAME user-ext4-tight CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_tight_test.list DEPENDS ext4_tight_test SLAB_DEBUG)
else()
  add_test(NAME ext4-tight
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tightcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-tight.elf --wait-ms 500
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-tight)
  set_tests_properties(ext4-tight PROPERTIES COST 85 TIMEOUT 1200)
  # Journalled data in 16 KiB clusters, three rounds on seeds 1 and 2: a write
  # mapping a page's blocks while the journal commits them from before, and
  # stores past the end that a growth takes inside the size, whose blocks
  # wait for a commit's room.  Long: about a minute.
  add_test(NAME ext4-tight-journal-clusters-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tightcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-tight.elf --modes journal --volumes 1k-clusters
                   --seeds 1:2 --rounds 3 --wait-ms 500 --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-tight-journal-clusters-long)
  set_tests_properties(ext4-tight-journal-clusters-long PROPERTIES COST 60 TIMEOUT 1200 SKIP_RETURN_CODE 77)
  # One user's mix on a volume of 4 KiB blocks in 64 KiB clusters (64 MiB,
  # 256 inodes) that leaves the user a cluster of room, each round ended
  # by SIGKILL to every worker in the middle of its calls: each must be
  # gone within a second, and no call of the load may have waited half a
  # second.  Before, a write-out of preallocated blocks whose split found
  # no tree block for the user waited for commit after commit, holding the
  # file's lock, and refused calls forced a commit each while nothing was
  # freed, so that every writer of the volume waited on their I/O for
  # seconds.  The long form: both modes with delayed allocation, seeds 1
  # to 16, 10 s rounds.
  add_test(NAME ext4-tight-kill
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tightcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-tight.elf --modes ordered --volumes 4k-clusters-full
                   --seeds 3:3 --ms 3000 --kill-ms 1000 --wait-ms 500
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-tight-kill)
  set_tests_properties(ext4-tight-kill PROPERTIES COST 8 TIMEOUT 600)
  add_test(NAME ext4-tight-kill-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tightcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-tight.elf --modes ordered,writeback
                   --volumes 4k-clusters-full --seeds 1:16 --ms 10000 --kill-ms 1000 --wait-ms 500
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-tight-kill-long)
  set_tests_properties(ext4-tight-kill-long PROPERTIES TIMEOUT 3600 SKIP_RETURN_CODE 77)
  add_test(NAME ext4-tight-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tightcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-tight.elf --seeds 1:4 --ms 10000 --rounds 3
                   --wait-ms 500 --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-tight-long)
  set_tests_properties(ext4-tight-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()
