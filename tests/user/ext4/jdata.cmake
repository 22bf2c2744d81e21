# Writes cut short by a fault in their source on ext4 with data=journal
# (jdatacheck.py): on fresh volumes made by mke2fs (1 KiB and 4 KiB blocks,
# and 1 KiB without extents) the files must hold what the calls left, in the
# cache, mounted again and after a power cut, with no kernel report, and
# e2fsck -fn must find the volumes clean.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_jdata_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_jdata_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_jdata_test> 0755 0 0
")
  drelm_image(NAME user-ext4-jdata CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_jdata_test.list DEPENDS ext4_jdata_test SLAB_DEBUG)
else()
  add_test(NAME ext4-jdata-short-copy
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/jdatacheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-jdata.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-jdata-short-copy)
  set_tests_properties(ext4-jdata-short-copy PROPERTIES TIMEOUT 300)
endif()
