# Group and superblock metadata written beside the files (metacheck.py):
# the inode-table zeroing thread on volumes whose descriptors contradict
# their own counts, and its progress on a legitimately lazy one; an
# allocation whose goal group's bitmap the disk cannot read; and the
# superblock's writes beside a running journal and across a power cut.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_meta_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_meta_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_meta_test> 0755 0 0
")
  drelm_image(NAME user-ext4-meta CMDLINE "console=ttyS0,115200 qmem=64M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_meta_test.list DEPENDS ext4_meta_test)
else()
  foreach(table lazy unreadable super)
    add_test(NAME ext4-meta-${table}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/metacheck.py --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/user-ext4-meta.elf
                     --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-meta-${table} --only ${table})
    set_tests_properties(ext4-meta-${table} PROPERTIES TIMEOUT 900)
  endforeach()
  set_tests_properties(ext4-meta-lazy PROPERTIES COST 50)
  set_tests_properties(ext4-meta-unreadable PROPERTIES COST 11)
  set_tests_properties(ext4-meta-super PROPERTIES COST 33)
  # The lazy volume mounted 200 s, and every power-cut sweep: both volumes
  # of the zeroing, both refused-group boots, the cut after sync at each
  # write (the short form: every other) and its seed 5 (about 4 minutes of
  # CPU).
  add_test(NAME ext4-meta-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/metacheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-meta.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-meta-long --long)
  set_tests_properties(ext4-meta-long PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
endif()
