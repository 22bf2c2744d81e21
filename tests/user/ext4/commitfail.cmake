# A journal commit that fails on the disk while nothing waits for it
# (commitfailcheck.py): the fsync and syncfs that come after it must not
# report success for what the journal never took; nor syncfs on a volume
# an abort made read-only; on volumes made by mke2fs.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_commit_fail_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_commit_fail_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_commit_fail_test> 0755 0 0
")
  drelm_image(NAME user-ext4-commit-fail CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_commit_fail_test.list DEPENDS ext4_commit_fail_test)
else()
  add_test(NAME ext4-commit-fail
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/commitfailcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-commit-fail.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-commit-fail)
  set_tests_properties(ext4-commit-fail PROPERTIES TIMEOUT 300)
endif()
