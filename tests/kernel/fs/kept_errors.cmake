# A write error nobody heard outlives its file's inode, on ext4 (the
# stripped-page test's blank volume), HFS+, HFS and FAT over RAM test
# disks.
set(kept_img ${CMAKE_CURRENT_BINARY_DIR}/kept-images)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  add_custom_command(OUTPUT ${kept_img}/hfsplus.img ${kept_img}/hfs.img
    COMMAND mkdir -p ${kept_img}
    COMMAND rm -f ${kept_img}/hfsplus.img ${kept_img}/hfs.img
    COMMAND ${DRELM_PYTHON} ${DRELM_TOP}/tools/mkhfsplus.py --name kept ${kept_img}/hfsplus.img 4194304
    COMMAND truncate -s 4M ${kept_img}/hfs.img
    COMMAND env HOME=${kept_img} hformat -l kept ${kept_img}/hfs.img > /dev/null
    DEPENDS ${DRELM_TOP}/tools/mkhfsplus.py
    COMMENT "Making the kept-errors test's HFS+ and HFS volumes")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kept-errors.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/ext4.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/stripped.img 0644 0 0
file /images/hfsplus.img ${kept_img}/hfsplus.img 0644 0 0
file /images/hfs.img ${kept_img}/hfs.img 0644 0 0
")
endif()
drelm_test(NAME ktest-kept-errors KTEST
  SOURCES block/ramdisk.cpp fs/kept_errors_test.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/kept-errors.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/stripped.img ${kept_img}/hfsplus.img ${kept_img}/hfs.img)
