# ext4's page cache against hole punching on the other CPU (racecheck.py):
# processes of an ordinary user pinned to the two CPUs store through shared
# mappings, write directly, read directly into mappings of another file,
# read and write a file from and into its own mapping, punch holes, fill
# them again, cut files and fsync, looped, on fresh volumes made by
# mke2fs on SATA disks (1 KiB and 4 KiB blocks, a small volume the user
# fills first, and one of 1 KiB blocks without extents, where cuts and
# punches race the other CPU's write-out into holes beside them), and direct overwrites from a mapping of the same file, or
# beside direct writes into its preallocated blocks, on a volume mounted
# with dioread_nolock, and attribute blocks set and removed while the other
# CPU writes a file out; no kernel report may appear, no block may stay
# delayed after fsync, the free count must come back once the file is
# deleted, no task
# may stay stuck, the cache must match the disk and e2fsck must find the
# volumes clean.
# The pair and indirect-hole rows run 20 rounds; the long run (30 s a
# looping row, 1,000 rounds) runs with DRELM_LONG_TESTS=1.
# The trunc images cut the power while scattered files are cut on the volume
# without extents, and boot again after the cut.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_race_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_race_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_race_test> 0755 0 0
")
  drelm_image(NAME user-ext4-race CMDLINE "console=ttyS0,115200 qmem=128M race_ms=1000 race_xattr_ms=250 race_rounds=20"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_race_test.list DEPENDS ext4_race_test SLAB_DEBUG)
  drelm_image(NAME user-ext4-race-long CMDLINE "console=ttyS0,115200 qmem=128M race_ms=30000 race_rounds=1000"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_race_test.list DEPENDS ext4_race_test SLAB_DEBUG)
  # The indirect-hole rows alone, with more rounds on seeds that catch them:
  # 150 in the short form, 1000 in the long one.
  foreach(form "" -long)
    if(form)
      set(rounds 1000)
    else()
      set(rounds 150)
    endif()
    drelm_image(NAME user-ext4-race-hole-cut${form} CMDLINE "console=ttyS0,115200 qmem=128M race_ms=3000 race_rounds=${rounds} race_seed=1 race_only=10"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_race_test.list DEPENDS ext4_race_test SLAB_DEBUG)
    drelm_image(NAME user-ext4-race-hole-punch${form} CMDLINE "console=ttyS0,115200 qmem=128M race_ms=3000 race_rounds=${rounds} race_seed=2 race_only=11"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_race_test.list DEPENDS ext4_race_test SLAB_DEBUG)
  endforeach()
  drelm_image(NAME user-ext4-race-trunc1 CMDLINE "console=ttyS0,115200 qmem=128M trunc_cut=1"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_race_test.list DEPENDS ext4_race_test SLAB_DEBUG)
  drelm_image(NAME user-ext4-race-trunc2 CMDLINE "console=ttyS0,115200 qmem=128M trunc_cut=2"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_race_test.list DEPENDS ext4_race_test SLAB_DEBUG)
else()
  add_test(NAME ext4-race
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/racecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-race.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-race)
  set_tests_properties(ext4-race PROPERTIES COST 42 TIMEOUT 600)
  add_test(NAME ext4-race-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/racecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-race-long.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-race-long)
  set_tests_properties(ext4-race-long PROPERTIES TIMEOUT 7200 SKIP_RETURN_CODE 77)
  foreach(row hole-cut hole-punch)
    add_test(NAME ext4-race-${row}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/racecheck.py --qsim $<TARGET_FILE:qsim> --rows 2
                     --image ${KERNEL_BUILD_DIR}/images/user-ext4-race-${row}.elf
                     --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-race-${row})
    set_tests_properties(ext4-race-${row} PROPERTIES TIMEOUT 900)
    add_test(NAME ext4-race-${row}-long
             COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                     ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/racecheck.py --qsim $<TARGET_FILE:qsim> --rows 2
                     --image ${KERNEL_BUILD_DIR}/images/user-ext4-race-${row}-long.elf
                     --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-race-${row}-long)
    set_tests_properties(ext4-race-${row}-long PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
  endforeach()
  set_tests_properties(ext4-race-hole-cut PROPERTIES COST 7)
  set_tests_properties(ext4-race-hole-punch PROPERTIES COST 4)
  # Power cuts while scattered files mapped by indirect blocks are cut, each
  # cut over several transactions, and the boots after them.
  add_test(NAME ext4-race-trunc-cut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/racecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-race-trunc1.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-race-trunc-cut)
  set_tests_properties(ext4-race-trunc-cut PROPERTIES COST 16 TIMEOUT 900)
endif()
