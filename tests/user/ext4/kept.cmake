# Pages ext4's delayed write-out keeps back for room on a full volume, and
# a writer of another partition of the same disk (keptcheck.py): the writer
# must not wait for the room, the kept pages must reach the disk once it
# comes, and e2fsck -fn must find both volumes clean.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_kept_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_kept_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_kept_test> 0755 0 0
")
  drelm_image(NAME user-ext4-kept CMDLINE "console=ttyS0,115200 qmem=64M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_kept_test.list DEPENDS ext4_kept_test SLAB_DEBUG)
else()
  add_test(NAME ext4-kept-throttle
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/keptcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-kept.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-kept-throttle)
  set_tests_properties(ext4-kept-throttle PROPERTIES TIMEOUT 600)
endif()
