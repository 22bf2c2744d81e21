# Administering ext4 on SATA disks (admincheck.py): replay of a journal the
# host's debugfs wrote, mount options, remount (also of the stripe against
# allocations on the other CPU), /sys/fs/ext4, the journal's
# /proc file, lazy inode-table zeroing and the errors= behaviours, with the
# host's e2fsck and dumpe2fs reading the disk images afterwards.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_admin_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_admin_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_admin_test> 0755 0 0
")
  drelm_image(NAME user-ext4-admin CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_admin_test.list DEPENDS ext4_admin_test)
  drelm_image(NAME user-ext4-admin-long CMDLINE "console=ttyS0,115200 qmem=128M stripe_remounts=10000"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_admin_test.list DEPENDS ext4_admin_test)
else()
  add_test(NAME ext4-admin
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/admincheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-admin.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-admin)
  set_tests_properties(ext4-admin PROPERTIES TIMEOUT 600 COST 14)
  # The stripe remounts against allocations on the other CPU, ten times as many.
  add_test(NAME ext4-admin-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/admincheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-admin-long.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-admin-long)
  set_tests_properties(ext4-admin-long PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
endif()
