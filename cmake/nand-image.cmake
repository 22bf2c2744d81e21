# NAND images for the emulator made from a directory tree by the real flash
# tools: mkfs.ubifs makes the filesystem, ubinize wraps it as the only volume
# "rootfs" of a UBI image for the board's flash (2 KiB pages, 128 KiB
# blocks), and nandimg programs that into a NAND image with its OOB areas.
#
# drelm_nand_image(NAME <target> OUTPUT <image file> ROOT <directory>
#                  [MAX_LEBS <n>] [CHIP <chip kind>] [DEPENDS <files or targets>...]
#                  [BUILT])
#
# The target builds OUTPUT (and OUTPUT.chip, its description), marked as the
# build's own (tools/builtimage.py): boot a copy of it with qsim --nand, or
# OUTPUT itself with --snapshot, which keeps the file as it is.  MAX_LEBS is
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
  # A fixed image sequence number per image keeps builds reproducible.
  string(MD5 hash "${N_NAME}")
  string(SUBSTRING "${hash}" 0 7 hash)
  math(EXPR sequence "0x${hash}")
  set(tree "")
  if(NOT N_BUILT)
    file(GLOB_RECURSE tree CONFIGURE_DEPENDS ${N_ROOT}/*)
  endif()

  # The tools' own reports are shown only when one of them fails; the UBI
  # image and the filesystem stay in OUTPUT.d.
  add_custom_command(
    OUTPUT ${N_OUTPUT} ${N_OUTPUT}.chip
    COMMAND ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/nand-root.py --built --root ${N_ROOT} --out ${N_OUTPUT}
            --nandimg $<TARGET_FILE:nandimg> --max-lebs ${N_MAX_LEBS} --chip ${N_CHIP} --sequence ${sequence}
    DEPENDS nandimg ${tree} ${N_DEPENDS} ${CMAKE_SOURCE_DIR}/tools/nand-root.py
            ${CMAKE_SOURCE_DIR}/tools/builtimage.py
    COMMENT "NAND image ${N_OUTPUT}"
    VERBATIM)
  add_custom_target(${N_NAME} ALL DEPENDS ${N_OUTPUT})
endfunction()
