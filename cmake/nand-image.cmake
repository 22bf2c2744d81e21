# NAND images for the emulator made from a directory tree by the real flash
# tools: mkfs.ubifs makes the filesystem, ubinize wraps it as the only volume
# "rootfs" of a UBI image for the board's flash (2 KiB pages, 128 KiB
# blocks), and nandimg programs that into a NAND image with its OOB areas.
#
# drelm_nand_image(NAME <target> OUTPUT <image file> ROOT <directory>
#                  [MAX_LEBS <n>] [CHIP <chip kind>] [DEPENDS <files or targets>...]
#                  [BUILT])
#
# The target builds OUTPUT (and OUTPUT.chip, its description); boot it with
# qsim --nand OUTPUT (add --snapshot to keep the file as it is).  MAX_LEBS is
# the most eraseblocks the filesystem may grow to (888: the "rootfs"
# partition's 912 less what UBI keeps for itself).  List in DEPENDS whatever
# fills ROOT at build time; files already in ROOT are tracked by themselves,
# unless BUILT says that the build puts ROOT together and DEPENDS changes
# whenever any of it does (a tree made at build time would otherwise have
# the next build configured again once it is there).
find_program(MKFS_UBIFS mkfs.ubifs PATHS /usr/sbin /sbin)
find_program(UBINIZE ubinize PATHS /usr/sbin /sbin)

function(drelm_nand_image)
  cmake_parse_arguments(N "BUILT" "NAME;OUTPUT;ROOT;MAX_LEBS;CHIP" "DEPENDS" ${ARGN})
  if(NOT N_NAME OR NOT N_OUTPUT OR NOT N_ROOT)
    message(FATAL_ERROR "drelm_nand_image needs NAME, OUTPUT and ROOT")
  endif()
  if(NOT MKFS_UBIFS OR NOT UBINIZE)
    message(FATAL_ERROR "drelm_nand_image needs mkfs.ubifs and ubinize (Debian's mtd-utils; make setup)")
  endif()
  if(NOT N_MAX_LEBS)
    set(N_MAX_LEBS 888)
  endif()
  if(NOT N_CHIP)
    set(N_CHIP k9f1g08)
  endif()
  set(work ${N_OUTPUT}.d)
  file(MAKE_DIRECTORY ${work})
  file(WRITE ${work}/ubinize.cfg.in
       "[rootfs]\nmode=ubi\nimage=${work}/rootfs.ubifs\nvol_id=0\nvol_type=dynamic\n"
       "vol_name=rootfs\nvol_flags=autoresize\n")
  configure_file(${work}/ubinize.cfg.in ${work}/ubinize.cfg COPYONLY)
  # A fixed image sequence number per image keeps builds reproducible.
  string(MD5 hash "${N_NAME}")
  string(SUBSTRING "${hash}" 0 7 hash)
  math(EXPR sequence "0x${hash}")
  set(tree "")
  if(NOT N_BUILT)
    file(GLOB_RECURSE tree CONFIGURE_DEPENDS ${N_ROOT}/*)
  endif()

  add_custom_command(
    OUTPUT ${N_OUTPUT} ${N_OUTPUT}.chip
    COMMAND ${CMAKE_COMMAND} -E rm -f ${work}/rootfs.ubifs ${work}/rootfs.ubi
    COMMAND ${MKFS_UBIFS} --squash-uids -r ${N_ROOT} -m 2048 -e 126976 -c ${N_MAX_LEBS}
            -o ${work}/rootfs.ubifs
    COMMAND ${UBINIZE} -o ${work}/rootfs.ubi -m 2048 -p 128KiB -Q ${sequence} ${work}/ubinize.cfg
    COMMAND $<TARGET_FILE:nandimg> import --chip ${N_CHIP} ${N_OUTPUT} ${work}/rootfs.ubi
    DEPENDS nandimg ${tree} ${N_DEPENDS} ${work}/ubinize.cfg
    COMMENT "NAND image ${N_OUTPUT}"
    VERBATIM)
  add_custom_target(${N_NAME} ALL DEPENDS ${N_OUTPUT})
endfunction()
