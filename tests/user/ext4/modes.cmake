# ext4 in every data mode (modescheck.py, one boot a mode: ordered, journal,
# writeback and nodelalloc) on fresh volumes made by mke2fs (1 KiB and
# 4 KiB blocks with metadata checksums, 1 KiB in 16 KiB clusters, 1 KiB
# without extents or checksums): processes of an ordinary user store into
# a file's pages through a shared mapping, punch or cut ranges of it and
# fill them again, and fsync, on the two CPUs; and one process punches a
# file it keeps open while another's writes make the journal commit and
# checkpoint.  No kernel report may appear, no task may stay stuck, the
# cache must match the disk and a remount, and e2fsck -fn must find the
# volumes clean.  A sweep cuts the power at each write after a punch with
# journalled data.  The long form (more time a row, more rounds, several
# seeds) runs with DRELM_LONG_TESTS=1.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_modes_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_modes_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_modes_test> 0755 0 0
")
  drelm_image(NAME user-ext4-modes CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_modes_test.list DEPENDS ext4_modes_test SLAB_DEBUG)
else()
  add_test(NAME ext4-modes
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/modescheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-modes.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-modes
                   --ms 200)
  set_tests_properties(ext4-modes PROPERTIES COST 36 TIMEOUT 900)
  # A punch of partial pages with journalled data, then writes into the
  # punched range, the power cut at each write after the punch begins; the
  # next cut's boot recovers each cut volume on its second disk.
  add_test(NAME ext4-modes-punch-cut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/modescheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-modes.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-modes-punch-cut --cut-sweep)
  set_tests_properties(ext4-modes-punch-cut PROPERTIES COST 29 TIMEOUT 900)
  add_test(NAME ext4-modes-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/modescheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-modes.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-modes-long
                   --seeds 1:4 --ms 10000 --rounds 1)
  set_tests_properties(ext4-modes-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()
