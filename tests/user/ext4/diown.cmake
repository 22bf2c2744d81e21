# Direct reads of a file into its own shared mapping on ext4 without
# delayed allocation (diowncheck.py): a hole read into a page the read's
# own write-back cleaned keeps its zeroes, and a failed write-back reaches
# fsync; on volumes of 1 KiB and 4 KiB blocks made by mke2fs, checked by
# e2fsck afterwards.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_dio_own_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_dio_own_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_dio_own_test> 0755 0 0
")
  drelm_image(NAME user-ext4-dio-own CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_dio_own_test.list DEPENDS ext4_dio_own_test)
else()
  add_test(NAME ext4-dio-own
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/diowncheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-dio-own.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-dio-own)
  set_tests_properties(ext4-dio-own PROPERTIES TIMEOUT 600)
endif()
