# Multiple-mount protection (onlinecheck.py): volumes made by mke2fs -O mmp,
# one clean and one a checker holds; the test program plays the other node
# through the raw device, and the host reads the blocks and runs e2fsck.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_online_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_online_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_online_test> 0755 0 0
")
  drelm_image(NAME user-ext4-online CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_online_test.list DEPENDS ext4_online_test)
else()
  add_test(NAME ext4-online
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/onlinecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-online.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-online)
  set_tests_properties(ext4-online PROPERTIES COST 12 TIMEOUT 300)
endif()
