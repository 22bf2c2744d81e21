# Online resize and moving extents (resizecheck.py): two SATA disks made
# by mke2fs, grown while mounted by the test program; the host runs e2fsck
# and debugfs on them afterwards; the power-cut run cuts the disk's power
# during a resize and has e2fsck repair what is left.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_resize_test)
  # Volumes that refuse resizing: one with clusters, one marked with errors,
  # one whose reserved descriptor block (block 3) lost its list of copies.
  set(refusing ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/bigalloc.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/errors.img
      ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/lostcopies.img)
  add_custom_command(OUTPUT ${refusing}
    COMMAND mke2fs -q -F -t ext4 -O bigalloc,^has_journal -C 4096 -b 1024 ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/bigalloc.img 4M
    COMMAND mke2fs -q -F -t ext4 -b 1024 ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/errors.img 2M
    COMMAND debugfs -w -R "ssv state 2" ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/errors.img
    COMMAND truncate -s 2M ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/lostcopies.img
    COMMAND mke2fs -q -F -t ext4 -O ^has_journal -b 1024 -g 256 -E resize=8192 ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/lostcopies.img 769
    COMMAND dd if=/dev/zero of=${CMAKE_CURRENT_BINARY_DIR}/ext4-images/lostcopies.img bs=1024 seek=3 count=1 conv=notrunc status=none
    COMMENT "Making ext4 volumes that refuse resizing" VERBATIM)
  add_custom_target(ext4-refusing-images DEPENDS ${refusing})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_resize_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/bigalloc.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/bigalloc.img 0644 0 0
file /images/errors.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/errors.img 0644 0 0
file /images/lostcopies.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/lostcopies.img 0644 0 0
file /init $<TARGET_FILE:ext4_resize_test> 0755 0 0
")
  drelm_image(NAME user-ext4-resize CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_resize_test.list DEPENDS ext4_resize_test ext4-refusing-images)
  drelm_user_program(ext4_resize_cut)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_resize_cut.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_resize_cut> 0755 0 0
")
  drelm_image(NAME user-ext4-resize-cut CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_resize_cut.list DEPENDS ext4_resize_cut)
else()
  add_test(NAME ext4-resize
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resizecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resize.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resize)
  set_tests_properties(ext4-resize PROPERTIES TIMEOUT 300)
  add_test(NAME ext4-resize-power-cut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resizecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resize-cut.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resize-cut
                   --cuts)
  set_tests_properties(ext4-resize-power-cut PROPERTIES COST 7 TIMEOUT 300)
endif()
