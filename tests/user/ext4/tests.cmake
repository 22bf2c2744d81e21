# ext4 from user space: images made by mke2fs (mkimages.sh) on loop
# devices.  user-ext4 mounts them read-only, reads them and sees damaged
# ones refused; user-ext4-rw writes blank volumes of each kind, and the
# host checks what the kernel wrote with e2fsck and debugfs.
set(ext4_img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images)
set(ext4_images ${ext4_img}/plain.img ${ext4_img}/badmagic.img ${ext4_img}/badgdt.img ${ext4_img}/rev2.img
                ${ext4_img}/extleaf.img
                ${ext4_img}/rw4k.img ${ext4_img}/rw1k-nojournal.img ${ext4_img}/rw1k-indirect.img
                ${ext4_img}/rw4k-writeback.img)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_test)
  drelm_user_program(ext4_rw_test progs/ext4_rw_test.cpp rt/thread.S)
  add_custom_command(OUTPUT ${ext4_images}
    COMMAND ${CMAKE_COMMAND} -E env PYTHON=${DRELM_PYTHON} sh ${CMAKE_CURRENT_LIST_DIR}/mkimages.sh ${ext4_img}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkimages.sh ${CMAKE_CURRENT_LIST_DIR}/extleaf.py
    COMMENT "Making ext4 images with mke2fs")
  add_custom_target(ext4-images DEPENDS ${ext4_images})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/plain.img ${ext4_img}/plain.img 0644 0 0
file /images/badmagic.img ${ext4_img}/badmagic.img 0644 0 0
file /images/badgdt.img ${ext4_img}/badgdt.img 0644 0 0
file /images/rev2.img ${ext4_img}/rev2.img 0644 0 0
file /images/extleaf.img ${ext4_img}/extleaf.img 0644 0 0
file /init $<TARGET_FILE:ext4_test> 0755 0 0
")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_rw_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/rw4k.img ${ext4_img}/rw4k.img 0644 0 0
file /images/rw1k-nojournal.img ${ext4_img}/rw1k-nojournal.img 0644 0 0
file /images/rw1k-indirect.img ${ext4_img}/rw1k-indirect.img 0644 0 0
file /images/rw4k-writeback.img ${ext4_img}/rw4k-writeback.img 0644 0 0
dir /bin 0755 0 0
file /bin/id_probe $<TARGET_FILE:id_probe> 0755 0 0
file /bin/suid_print $<TARGET_FILE:suid_print> 04755 0 0
file /init $<TARGET_FILE:ext4_rw_test> 0755 0 0
")
  drelm_image(NAME user-ext4-rw CMDLINE "console=ttyS0,115200 qmem=192M"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_rw_test.list DEPENDS ext4_rw_test id_probe suid_print ext4-images)
else()
  add_test(NAME user-ext4-rw
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/rwcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-rw.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-rw)
  set_tests_properties(user-ext4-rw PROPERTIES COST 8 TIMEOUT 600)
endif()
drelm_test(NAME user-ext4 CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_test.list
  DEPENDS ext4_test ext4-images ENDING panic
  EXPECT "ext4 tests: start"
         "EXT4-fs (loop0): mounted filesystem with ordered data mode. Opts: "
         "EXT4-fs (loop2): VFS: Can't find ext4 filesystem"
         "EXT4-fs (loop4): revision level too high, forcing read-only mode"
         "entry maps a block of its own tree"
         "ext4 tests: 6 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
include(${CMAKE_CURRENT_LIST_DIR}/xattr.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sata.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/admin.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/online.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/resize.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/resv.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/diown.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pin.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/commitfail.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/race.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/jdata.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/failwrite.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/modes.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/kept.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/meta.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tight.cmake)
