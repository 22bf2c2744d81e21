# UBI on a NAND image made by the flash tools: ubinize lays out an
# auto-resize dynamic volume "rootfs" and a static volume "data", nandimg
# programs it into a NAND image, and the boot attaches it ("ubi.mtd=0")
# with a bit flip in the static volume's first PEB that the background
# thread scrubs; /init checks the class attributes, the nodes and the
# static volume's data. The exit status of /init names the first failed
# case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ubi_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ubi_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ubi_test> 0755 0 0
")
else()
  set(ubi_img ${CMAKE_CURRENT_BINARY_DIR}/ubi-images)
  string(REPEAT "static volume data\n" 3000 ubi_static_data)
  # Written only when they change: a new file would have every configure
  # make the image again, and so the next make run too.
  file(CONFIGURE OUTPUT ${ubi_img}/data.bin CONTENT "${ubi_static_data}" @ONLY)
  file(CONFIGURE OUTPUT ${ubi_img}/ubinize.ini @ONLY CONTENT
"[rootfs]
mode=ubi
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_size=8MiB
vol_flags=autoresize
[data]
mode=ubi
image=${ubi_img}/data.bin
vol_id=1
vol_type=static
vol_name=data
")
  add_custom_command(
    OUTPUT ${ubi_img}/ubinized.nand ${ubi_img}/ubinized.nand.chip
    COMMAND ubinize -o ${ubi_img}/ubinized.ubi -p 128KiB -m 2048 -s 2048 ${ubi_img}/ubinize.ini
    COMMAND ${CMAKE_COMMAND} -E rm -f ${ubi_img}/ubinized.nand ${ubi_img}/ubinized.nand.chip
    COMMAND $<TARGET_FILE:nandimg> import ${ubi_img}/ubinized.nand ${ubi_img}/ubinized.ubi --chip k9f1g08
    DEPENDS nandimg ${ubi_img}/ubinize.ini ${ubi_img}/data.bin
    VERBATIM)
  add_custom_target(ubi_test_images ALL DEPENDS ${ubi_img}/ubinized.nand)
endif()
# PEB 2 holds LEB 0 of "data": its VID header is in page 2 * 64 + 1.
drelm_test(NAME user-ubi CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 ubi.mtd=0"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubi_test.list
  DEPENDS ubi_test ENDING panic
  EXPECT "UBI: fixable bit-flip detected at PEB 2"
         "UBI: volume 0 (\"rootfs\") re-sized from 67 to 907 LEBs"
         "UBI: user volume: 2, internal volumes: 1, max. volumes count: 128"
         "UBI: scrubbed PEB 2 (LEB 1:0), data moved to PEB"
         "ubi tests: start" "ubi tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --snapshot --nand ${CMAKE_CURRENT_BINARY_DIR}/ubi-images/ubinized.nand
          --nand-fault flip,page=129)

# Volumes managed from user space on a NAND image file kept across boots,
# and the first boot of a product-like image from a blank flash.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ubivol_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ubivol_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ubivol_test> 0755 0 0
")
  drelm_image(NAME user-ubivol CMDLINE "console=ttyS0,115200 ubi.mtd=0"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubivol_test.list DEPENDS ubivol_test)
  drelm_image(NAME ubivol-install CMDLINE "console=ttyS0,115200 ubi.mtd=0 install"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubivol_test.list DEPENDS ubivol_test)
else()
  foreach(scenario manage first-boot)
    add_test(NAME ubi-volumes-${scenario}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/volumes.py --qsim $<TARGET_FILE:qsim>
                     --nandimg $<TARGET_FILE:nandimg> --work ${CMAKE_CURRENT_BINARY_DIR}/ubi-volumes
                     --manage ${KERNEL_BUILD_DIR}/images/user-ubivol.elf
                     --install ${KERNEL_BUILD_DIR}/images/ubivol-install.elf
                     --root ${KERNEL_BUILD_DIR}/images/ubifs-root.elf ${scenario})
    set_tests_properties(ubi-volumes-${scenario} PROPERTIES TIMEOUT 600)
  endforeach()
endif()
# Whole-volume updates cut by power failures at chosen programs and erases
# (updatecut.py): every following boot finds the volume whole in its old
# or new contents, or marked damaged, never a mix.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ubiupd_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ubiupd_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ubiupd_test> 0755 0 0
")
  drelm_image(NAME user-ubiupd CMDLINE "console=ttyS0,115200 ubi.mtd=0"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubiupd_test.list DEPENDS ubiupd_test)
else()
  add_test(NAME ubi-update-power-cut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/updatecut.py --qsim $<TARGET_FILE:qsim>
                   --nandimg $<TARGET_FILE:nandimg> --image ${KERNEL_BUILD_DIR}/images/user-ubiupd.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ubi-update-cut)
  set_tests_properties(ubi-update-power-cut PROPERTIES COST 13 TIMEOUT 900)
endif()
