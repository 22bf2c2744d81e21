# HFS from user space: volumes made by hfsutils and genisoimage
# (mkimages.py) on loop devices, read, refused and written by hfs_test; and
# whole SATA and USB disks written by the kernel and read back by hfsutils
# (diskcheck.py), with a power cut after fsync.
set(hfs_img ${CMAKE_CURRENT_BINARY_DIR}/hfs-images)
set(hfs_image_names filled.img blank.img opts.img load.img unclean.img noalt.img small.img full.img oldmap.img
    catalog.img genisoimage.iso)
list(TRANSFORM hfs_image_names PREPEND ${hfs_img}/ OUTPUT_VARIABLE hfs_images)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(hfs_test progs/hfs_test.cpp rt/thread.S)
  add_custom_command(OUTPUT ${hfs_images}
    COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/mkimages.py ${hfs_img}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkimages.py
    COMMENT "Making HFS images")
  add_custom_target(hfs-images DEPENDS ${hfs_images})
  set(hfs_list "dir /dev 0755 0 0\nnod /dev/console 0600 0 0 c 5 1\ndir /proc 0755 0 0\ndir /images 0755 0 0\n")
  foreach(name IN LISTS hfs_image_names)
    string(APPEND hfs_list "file /images/${name} ${hfs_img}/${name} 0644 0 0\n")
  endforeach()
  string(APPEND hfs_list "file /init $<TARGET_FILE:hfs_test> 0755 0 0\n")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hfs_test.list CONTENT "${hfs_list}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hfs_disk.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:hfs_test> 0755 0 0
")
  foreach(mode disk disk-cut disk-after-cut)
    drelm_image(NAME user-hfs-${mode} CMDLINE "console=ttyS0,115200 qmem=128M ${mode}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfs_disk.list DEPENDS hfs_test)
  endforeach()
else()
  set(hfs_disk_args ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/diskcheck.py --qsim $<TARGET_FILE:qsim>
      --images ${KERNEL_BUILD_DIR}/images)
  add_test(NAME hfs-sata-load COMMAND ${hfs_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfs-sata load)
  add_test(NAME hfs-usb-load COMMAND ${hfs_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfs-usb --usb load)
  # Torn at every third of the first 30 writes, the whole cache lost at 40
  # and 160.
  add_test(NAME hfs-sata-power-cut
           COMMAND ${hfs_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfs-cut power-cut --torn 1-30:3)
  set_tests_properties(hfs-sata-load hfs-usb-load hfs-sata-power-cut PROPERTIES TIMEOUT 900)
  set_tests_properties(hfs-sata-power-cut PROPERTIES COST 13)
  # Every write of the load's first 300, two torn cuts and one losing the
  # whole cache at each, with DRELM_LONG_TESTS=1.
  add_test(NAME hfs-sata-power-cut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${hfs_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfs-cut-long power-cut
                   --torn 1-300 --seeds 2 --seed 7 --lose 1-300)
  set_tests_properties(hfs-sata-power-cut-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()
drelm_test(NAME user-hfs CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfs_test.list
  DEPENDS hfs_test hfs-images ENDING panic
  EXPECT "hfs tests: start"
         "hfs: filesystem is marked locked, mounting read-only."
         "hfs: filesystem was not cleanly unmounted, running fsck.hfs is recommended.  mounting read-only."
         "hfs: filesystem was not cleanly unmounted, running fsck.hfs is recommended.  leaving read-only."
         "hfs: unable to locate alternate MDB"
         "hfs: continuing without an alternate MDB"
         "hfs: type requires a 4 character value"
         "hfs: unable to parse mount options."
         "hfs: unable to change codepage"
         "hfs tests: 11 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# The genisoimage disc of user-hfs on the emulated CD-ROM drive, mounted by
# its session.
drelm_test(NAME user-hfs-cdrom CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M cdrom"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfs_disk.list
  DEPENDS hfs_test hfs-images ENDING panic
  EXPECT "hfs: invalid session number or type of track"
         "hfs-cdrom: ok"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --sata1-cdrom ${KERNEL_BUILD_DIR}/tests/user/hfs-images/genisoimage.iso)
