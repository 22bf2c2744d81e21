# The file mix (tests/user/progs/fs_mix.cpp, run by mixcheck.py): one
# model-checked mix of file calls on every writable filesystem the kernel
# mounts, each volume made by its own host tool (mke2fs, mkfs.fat,
# tools/mkhfsplus.py, hformat, mkfs.ubifs and ubinize) and judged by its
# checker afterwards (e2fsck -fn, fsck.fat -n, hfsplus_check.py and 7-Zip,
# hfsutils), with power cuts right after fsync.  The short form runs a few
# seeds per filesystem family in parallel tests; the long forms
# (DRELM_LONG_TESTS=1) many seeds on every filesystem and mode.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(fs_mix)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fs_mix.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:fs_mix> 0755 0 0
")
  drelm_image(NAME user-fs-mix CMDLINE "console=ttyS0,115200 qmem=128M mix_steps=30 mix_cut_every=5"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fs_mix.list DEPENDS fs_mix)
  drelm_image(NAME user-fs-mix-nand CMDLINE "console=ttyS0,115200 qmem=128M ubi.mtd=0 mix_steps=30 mix_cut_every=5"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fs_mix.list DEPENDS fs_mix)
else()
  set(mix_args ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/mixcheck.py --qsim $<TARGET_FILE:qsim>
      --nandimg $<TARGET_FILE:nandimg> --images ${KERNEL_BUILD_DIR}/images)
  # Short forms: a family a test, 6 streams of one seed a mode, each mode
  # of a family with a seed of its own (--spread: seeds 1, 2, ...).
  set(mix_families
      "ext4-ordered|ext4-1k,ext4-4k,ext4-nocsum-4k,ext4-nodelalloc-1k,ext4-writeback-4k|17"
      "ext4-journal|ext4-journal-1k,ext4-journal-4k|8"
      "ext4-bigalloc|ext4-bigalloc-1k,ext4-bigalloc-4k|6"
      "ext4-nojournal|ext4-nojournal-1k,ext4-nojournal-4k|6"
      "fat|fat12,fat16-512,fat16-4k,fat32-512,fat32-4k|26"
      "hfs|hfsplus,hfs-512,hfs-1k|9"
      "flash-memory|ubifs,tmpfs,fuse|16")
  foreach(family IN LISTS mix_families)
    string(REPLACE "|" ";" parts "${family}")
    list(GET parts 0 name)
    list(GET parts 1 modes)
    list(GET parts 2 cost)
    add_test(NAME mix-${name}
             COMMAND ${mix_args} --work ${CMAKE_CURRENT_BINARY_DIR}/mix-${name} --modes ${modes}
                     --seeds 1:1 --spread --streams 6 --stall 120)
    set_tests_properties(mix-${name} PROPERTIES TIMEOUT 1200 COST ${cost})
    add_test(NAME mix-${name}-long
             COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                     ${mix_args} --work ${CMAKE_CURRENT_BINARY_DIR}/mix-${name}-long --modes ${modes}
                     --seeds 1:12 --streams 60)
    set_tests_properties(mix-${name}-long PROPERTIES TIMEOUT 36000 SKIP_RETURN_CODE 77)
  endforeach()
endif()
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  # A direct read inside a file while the other CPU cuts the file short
  # below it and grows it again: never a count below zero (the mix's users
  # met -1107 on ext4 of 64 KiB clusters), on every filesystem with direct
  # I/O: 2000 rounds on each, the long form 10 000.
  set(race_modes ext4-1k,ext4-4k,ext4-bigalloc-4k,ext4-journal-4k,fat16-512,fat32-4k,hfsplus,hfs-512,fuse)
  add_test(NAME mix-direct-read-truncate
           COMMAND ${mix_args} --work ${CMAKE_CURRENT_BINARY_DIR}/mix-direct-read-truncate --race 2000
                   --modes ${race_modes})
  set_tests_properties(mix-direct-read-truncate PROPERTIES TIMEOUT 900 COST 14)
  add_test(NAME mix-direct-read-truncate-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${mix_args} --work ${CMAKE_CURRENT_BINARY_DIR}/mix-direct-read-truncate-long --race 10000
                   --modes ${race_modes})
  set_tests_properties(mix-direct-read-truncate-long PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
endif()
