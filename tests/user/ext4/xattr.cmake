# Extended attributes, inline data and inline directories from user space,
# on an image with inline data whose attributes debugfs set; the image the
# kernel wrote is then checked on the host.
set(ext4_xattr_image ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/xattr.img)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_xattr_test)
  add_custom_command(OUTPUT ${ext4_xattr_image}
    COMMAND ${CMAKE_COMMAND} -E env PYTHON=${DRELM_PYTHON} sh ${CMAKE_CURRENT_LIST_DIR}/mkxattrimg.sh ${ext4_xattr_image}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkxattrimg.sh
    COMMENT "Making the ext4 attribute image with mke2fs and debugfs")
  add_custom_target(ext4-xattr-image DEPENDS ${ext4_xattr_image})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_xattr_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0555 0 0
dir /images 0755 0 0
file /images/xattr.img ${ext4_xattr_image} 0644 0 0
file /init $<TARGET_FILE:ext4_xattr_test> 0755 0 0
")
endif()
drelm_test(NAME user-ext4-xattr CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_xattr_test.list
  DEPENDS ext4_xattr_test ext4-xattr-image ENDING panic
  EXPECT "ext4 xattr tests: start"
         "ext4 xattr tests: 12 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
# The same run with a NOR image file: the program leaves the image it
# wrote in the bank, and e2fsck and debugfs check it on the host.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  add_test(NAME ext4-xattr-image-clean
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/xattr_check.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-xattr.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-xattr-check --size 4194304)
  set_tests_properties(ext4-xattr-image-clean PROPERTIES TIMEOUT 300)
endif()
