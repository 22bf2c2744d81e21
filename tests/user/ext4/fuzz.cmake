# Damaged ext4 volumes (fuzzcheck.py): the host makes a small populated
# volume with mke2fs, e2fsck and debugfs and damages its metadata, both
# from a seed (a seed always makes the same image), and boots the kernel
# on each damaged disk; every boot must end in
# a refused mount, reported errors or success, never a fault of the
# kernel.  A short seeded run in every suite, hundreds of images with
# DRELM_LONG_TESTS=1.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_fuzz_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_fuzz_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_fuzz_test> 0755 0 0
")
  drelm_image(NAME user-ext4-fuzz CMDLINE "console=ttyS0,115200 qmem=64M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_fuzz_test.list DEPENDS ext4_fuzz_test)
  drelm_user_program(ext4_bitmap_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_bitmap_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_bitmap_test> 0755 0 0
")
  drelm_image(NAME user-ext4-bitmap CMDLINE "console=ttyS0,115200 qmem=64M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_bitmap_test.list DEPENDS ext4_bitmap_test)
else()
  set(fuzz_args --qsim $<TARGET_FILE:qsim> --image ${KERNEL_BUILD_DIR}/images/user-ext4-fuzz.elf)
  # The short form boots 24 images from seed 25 (seed 29 gives a record of
  # an empty name to a walk once the damaged-directory checks are gone).
  add_test(NAME ext4-fuzz
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${fuzz_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-fuzz --count 24 --seed 25)
  set_tests_properties(ext4-fuzz PROPERTIES COST 21 TIMEOUT 900)
  # Seeds that once found faults: 30010 frees, as data, a block of the
  # extent tree being truncated on unlink.
  add_test(NAME ext4-fuzz-seeds
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${fuzz_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-fuzz-seeds --seeds 30010)
  set_tests_properties(ext4-fuzz-seeds PROPERTIES TIMEOUT 600)
  # The 24 seeds before the short form's, then 400 more.
  add_test(NAME ext4-fuzz-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-fuzz-long-1 --count 24 --seed 1 && exec \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-fuzz-long --count 400 --seed 1000" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${fuzz_args})
  set_tests_properties(ext4-fuzz-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
  # An indexed directory damaged in set ways: records, names, index keys;
  # and a file's inode given a size no file can have (dircheck.py).
  add_test(NAME ext4-damaged-dirs
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/dircheck.py ${fuzz_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-damaged-dirs)
  set_tests_properties(ext4-damaged-dirs PROPERTIES COST 15 TIMEOUT 600)
  # Block bitmaps that show a live file's blocks free, writeback that
  # meets such a group, group flags that say a used group was never used,
  # and volumes whose unused groups say so rightly (bitmapcheck.py).
  add_test(NAME ext4-damaged-bitmaps
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/bitmapcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-bitmap.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-damaged-bitmaps)
  set_tests_properties(ext4-damaged-bitmaps PROPERTIES COST 45 TIMEOUT 900)
  # The long form adds the no-journal syncfs and sync at other CPU turns
  # and clocks, and cuts the fsync that waits for a commit's room at each
  # write, not every other.
  add_test(NAME ext4-damaged-bitmaps-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/bitmapcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-bitmap.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-damaged-bitmaps-long --long)
  set_tests_properties(ext4-damaged-bitmaps-long PROPERTIES TIMEOUT 1200 SKIP_RETURN_CODE 77)
  # A write-out that cannot read the inode's record once its extent is in
  # the root (recordcheck.py).
  add_test(NAME ext4-unreadable-record
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/recordcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-bitmap.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-unreadable-record)
  set_tests_properties(ext4-unreadable-record PROPERTIES TIMEOUT 300)
  # Directories only: damaged records, names and index blocks, mostly on
  # volumes without checksums; every listing of the walk must end.
  # Short: 12 images from seed 1 (seed 2 makes a directory its own child
  # once the check for a loop is gone); long: the 12 after them, then 300.
  add_test(NAME ext4-dir-fuzz
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${fuzz_args} --dirs
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-dir-fuzz --count 12 --seed 1)
  set_tests_properties(ext4-dir-fuzz PROPERTIES COST 12 TIMEOUT 900)
  add_test(NAME ext4-dir-fuzz-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-dir-fuzz-long-13 --count 12 --seed 13 && exec \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-dir-fuzz-long --count 300 --seed 1000" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${fuzz_args} --dirs)
  set_tests_properties(ext4-dir-fuzz-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()
