# Writes that fail for room on ext4 (failwritecheck.py), on fresh volumes
# made by mke2fs (1 KiB and 2 KiB blocks, with and without a journal), as
# an ordinary user: in every data mode a failed write at each block of a
# page leaves the page's other bytes as they were, in the cache, after
# fsync and mounted again; with journalled data, failed writes past the
# end cut back by each path while the other CPU commits leave no warning
# and no buffer on a freed block.  No kernel report may appear and
# e2fsck -fn must find the volumes clean.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_failed_write_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_failed_write_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_failed_write_test> 0755 0 0
")
  drelm_image(NAME user-ext4-failed-write CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_failed_write_test.list DEPENDS ext4_failed_write_test SLAB_DEBUG)
else()
  add_test(NAME ext4-failed-write
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/failwritecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-failed-write.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-failed-write)
  set_tests_properties(ext4-failed-write PROPERTIES COST 5 TIMEOUT 600)
  add_test(NAME ext4-failed-write-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/failwritecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-failed-write.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-failed-write-long --factor 20)
  set_tests_properties(ext4-failed-write-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
endif()
