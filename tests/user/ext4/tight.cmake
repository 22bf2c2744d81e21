# Nearly full volumes with metadata checksums (1 KiB and 4 KiB blocks, and
# both in clusters) in each data mode, while ordinary users change one file
# and its table-block neighbours from both CPUs (tightcheck.py): no call
# may fail but for want of room, no kernel report (a checksum that fails,
# an aborted journal) may appear, every file must read whole mounted again,
# and e2fsck -fn must find every volume clean.  The short form runs one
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
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-tight.elf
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
                   --seeds 1:2 --rounds 3 --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-tight-journal-clusters-long)
  set_tests_properties(ext4-tight-journal-clusters-long PROPERTIES COST 60 TIMEOUT 1200 SKIP_RETURN_CODE 77)
  add_test(NAME ext4-tight-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tightcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-tight.elf --seeds 1:4 --ms 10000 --rounds 3
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-tight-long)
  set_tests_properties(ext4-tight-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()
