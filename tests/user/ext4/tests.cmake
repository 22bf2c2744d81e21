# ext4 from user space: images made by mke2fs (mkimages.sh) on loop
# devices, mounted, read and refused when damaged.  Needs the filesystem
# and its block engine linked into the kernel.
if(DEFINED TOP)
  set(_ext4_top ${TOP})
else()
  set(_ext4_top ${CMAKE_SOURCE_DIR})
endif()
file(STRINGS ${_ext4_top}/fs/ext4/engine.cmake _ext4_complete REGEX "^set\\(EXT4_ENGINE_COMPLETE ON\\)")
if(NOT _ext4_complete)
  return()
endif()

set(ext4_images ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/plain.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/badmagic.img
                ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/badgdt.img)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_test)
  add_custom_command(OUTPUT ${ext4_images}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mkimages.sh ${CMAKE_CURRENT_BINARY_DIR}/ext4-images
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkimages.sh
    COMMENT "Making ext4 images with mke2fs")
  add_custom_target(ext4-images DEPENDS ${ext4_images})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/plain.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/plain.img 0644 0 0
file /images/badmagic.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/badmagic.img 0644 0 0
file /images/badgdt.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/badgdt.img 0644 0 0
file /init $<TARGET_FILE:ext4_test> 0755 0 0
")
endif()
drelm_test(NAME user-ext4 SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_test.list
  DEPENDS ext4_test ext4-images ENDING panic
  EXPECT "ext4 tests: start"
         "EXT4-fs (loop0): mounted filesystem with ordered data mode. Opts: "
         "EXT4-fs (loop2): VFS: Can't find ext4 filesystem"
         "ext4 tests: 3 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
include(${CMAKE_CURRENT_LIST_DIR}/xattr.cmake)
