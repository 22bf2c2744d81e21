# FAT from user space (fat_test).  user-fat: small images made by
# mkimages.py on loop devices (names, aliases, options, attributes, error
# reactions).  The fat-* tests: fatcheck.py makes FAT12/16/32 volumes
# with mkfs.fat and mcopy in a partition of a SATA disk or USB stick,
# boots the load, and checks the volume with fsck.fat and mtools
# (fat-entries and fat-long-cut: where new entries go on the disk, a
# rename hit by a failed write, a long name cut by a power failure, a
# name made behind the slots such a cut leaves, one made in a directory
# with a block the disk cannot read, and a look-up two levels down while
# a block of the root cannot be read; fat-refused: renames, a
# create and removals hit by refused writes and flushes;
# fat-refused-blocks: table and directory blocks whose writes are refused;
# fat-refused-unseen: failed writes no call makes (a read-only volume,
# FSINFO, the unmount, of a volume found dirty too) and renames whose undo
# is refused as well (cut off, given up at the unmount, on a volume
# remounted read-only, or its write of the replaced entry refused before
# that file's fsync and a cut); fat-sync-race: renames
# over a live file while the other CPU syncs, one cut off by a power
# failure; fat-sync-evict: files removed while sync(2) runs in a loop,
# which must end; fat-rename-cut: a rename over a live file, or to a new
# name in another block, and a directory moved into another parent, cut
# off by a power failure at each of its writes).
# fat-fuzz: fuzzcheck.py boots on seeded damaged volumes.
# fat-damage: damagecheck.py boots fat_damage on crafted damaged FAT16
# and FAT32 volumes, read-only (not a byte may change) and read-write,
# removes directories whose chains run into another file's or directory's
# cluster on FAT12, FAT16 and FAT32, and directories whose chains or entries
# another directory shares, removes a directory damaged one way each from
# one base (the shape rows; all widths in fat-damage-long), cuts the power
# at each write of a truncation beside another file's fsync, and grows a
# file whose entry's block holds an odd entry.
set(fat_img ${CMAKE_CURRENT_BINARY_DIR}/fat-images)
set(fat_root_images root-fat32 root-fat32-last root-fat12-last root-fat12-entries0 root-fat16-entries0 root-fat32-cluster0
                    root-fat32-cluster1 root-fat32-past root-fat32-fat-ffffffff root-fat32-fat-80000000)
set(fat_images ${fat_img}/fat12.img ${fat_img}/fat16.img ${fat_img}/fat-bad.img ${fat_img}/fat-badsec.img
               ${fat_img}/fat-names.img ${fat_img}/fat32-fsinfo.img)
set(fat_root_list "")
foreach(name ${fat_root_images})
  list(APPEND fat_images ${fat_img}/${name}.img)
  string(APPEND fat_root_list "file /images/${name}.img ${fat_img}/${name}.img 0644 0 0\n")
endforeach()
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(fat_test progs/fat_test.cpp rt/thread.S)
  add_custom_command(OUTPUT ${fat_images}
    COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/mkimages.py ${fat_img}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkimages.py
    COMMENT "Making FAT images with mkfs.fat and mcopy")
  add_custom_target(fat-images DEPENDS ${fat_images})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fat_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/fat12.img ${fat_img}/fat12.img 0644 0 0
file /images/fat16.img ${fat_img}/fat16.img 0644 0 0
file /images/fat-bad.img ${fat_img}/fat-bad.img 0644 0 0
file /images/fat-badsec.img ${fat_img}/fat-badsec.img 0644 0 0
file /images/fat-names.img ${fat_img}/fat-names.img 0644 0 0
file /images/fat32-fsinfo.img ${fat_img}/fat32-fsinfo.img 0644 0 0
${fat_root_list}file /init $<TARGET_FILE:fat_test> 0755 0 0
")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fat_disk_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:fat_test> 0755 0 0
")
  foreach(mode fat-rw fat-msdos fat-cut fat-fuzz fat-entries fat-long-cut fat-refused fat-sync-race fat-sync-evict)
    drelm_image(NAME user-${mode} CMDLINE "console=ttyS0,115200 qmem=128M ${mode}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fat_disk_test.list DEPENDS fat_test)
  endforeach()
  drelm_user_program(fat_damage progs/fat_damage.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fat_damage.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:fat_damage> 0755 0 0
")
  foreach(mode fat-damage-ro fat-damage-rw fat-damage-rm fat-damage-entry fat-damage-entry-continue fat-damage-share
               fat-damage-shapes fat-damage-shapes-walk fat-damage-shapes-sub1-walk fat-damage-shapes-ro fat-damage-shapes-rewrite fat-damage-cut-size
               fat-damage-cut-append fat-damage-cut-append-rm)
    drelm_image(NAME user-${mode} CMDLINE "console=ttyS0,115200 qmem=128M ${mode}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fat_damage.list DEPENDS fat_damage)
  endforeach()
  # The rm -rf benchmark's image: the product kernel, no slab checks.
  drelm_user_program(fat_bench progs/fat_bench.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fat_bench.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:fat_bench> 0755 0 0
")
  drelm_image(NAME bench-fat-rmtree CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fat_bench.list DEPENDS fat_bench)
else()
  foreach(scenario rw12 rw16 rw32 rw-usb msdos power-cut entries long-cut refused refused-blocks refused-unseen
                   sync-race sync-evict rename-cut)
    add_test(NAME fat-${scenario}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fatcheck.py --qsim $<TARGET_FILE:qsim>
                     --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/fat-${scenario}
                     ${scenario})
    set_tests_properties(fat-${scenario} PROPERTIES TIMEOUT 900)
  endforeach()
  set_tests_properties(fat-power-cut PROPERTIES COST 15)
  set_tests_properties(fat-rw32 PROPERTIES COST 10)
  set_tests_properties(fat-sync-race PROPERTIES COST 11)
  set_tests_properties(fat-refused PROPERTIES COST 6)
  set_tests_properties(fat-refused-blocks PROPERTIES COST 10)
  set_tests_properties(fat-refused-unseen PROPERTIES COST 12)
  set_tests_properties(fat-long-cut PROPERTIES COST 11)
  set_tests_properties(fat-rename-cut PROPERTIES COST 11)
  # The power-cut campaign from a seed over FAT12, FAT16 and FAT32, with
  # DRELM_LONG_TESTS=1 (CI runs fat-power-cut's table).
  add_test(NAME fat-power-cut-long
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fatcheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/fat-power-cut-long
                   --cuts 60 --seed 2 --long power-cut)
  set_tests_properties(fat-power-cut-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
  add_test(NAME fat-damage
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/damagecheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/fat-damage)
  set_tests_properties(fat-damage PROPERTIES TIMEOUT 900 COST 82)
  # Every shape row on all three widths and the cut-append rows at every
  # write, with DRELM_LONG_TESTS=1.
  add_test(NAME fat-damage-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/damagecheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/fat-damage-long --all --jobs 4)
  set_tests_properties(fat-damage-long PROPERTIES TIMEOUT 3600 SKIP_RETURN_CODE 77)
  # The first removals and truncations after a mount on FAT32 volumes of 4,
  # 32 and 128 GiB (`make bench`; BASELINE_FAT_IMAGE=another
  # bench-fat-rmtree.elf runs its figures beside), and the same load on a
  # small volume as a test that it runs.
  set(fat_bench_args --qsim $<TARGET_FILE:qsim> --image now=${KERNEL_BUILD_DIR}/images/bench-fat-rmtree.elf)
  set(fat_bench_baseline "")
  if(DEFINED ENV{BASELINE_FAT_IMAGE})
    set(fat_bench_baseline --image "before=$ENV{BASELINE_FAT_IMAGE}")
  endif()
  if(TARGET bench)
    add_custom_target(bench-fat-rmtree
      COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/benchcheck.py ${fat_bench_args} ${fat_bench_baseline}
              --work ${CMAKE_CURRENT_BINARY_DIR}/bench-fat-rmtree
      DEPENDS qsim kernel
      USES_TERMINAL
      VERBATIM
      COMMENT "The first removals after a mount on FAT32 volumes of 4, 32 and 128 GiB")
    add_dependencies(bench bench-fat-rmtree)
  endif()
  add_test(NAME fat-rmtree-bench
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/benchcheck.py ${fat_bench_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/fat-rmtree-bench --volumes 1:default:50)
  set_tests_properties(fat-rmtree-bench PROPERTIES TIMEOUT 600)
  set(fuzz_args --qsim $<TARGET_FILE:qsim> --image ${KERNEL_BUILD_DIR}/images/user-fat-fuzz.elf)
  add_test(NAME fat-fuzz
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${fuzz_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/fat-fuzz --count 20 --seed 1)
  set_tests_properties(fat-fuzz PROPERTIES COST 16 TIMEOUT 900)
  # The seeds after the short form's, then 400 more.
  add_test(NAME fat-fuzz-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/fat-fuzz-long-21 --count 20 --seed 21 && exec \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/fat-fuzz-long --count 400 --seed 1000" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${fuzz_args})
  set_tests_properties(fat-fuzz-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()
drelm_test(NAME user-fat CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fat_test.list
  DEPENDS fat_test fat-images ENDING panic
  EXPECT "fat tests: start"
         "FAT-fs (loop1): Unrecognized mount option \"no_such_option\" or missing value"
         "FAT-fs (loop1): IO charset no-such-set not found"
         "FAT-fs (loop1): utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!"
         "FAT-fs (loop2): Volume was not properly unmounted. Some data may be corrupt. Please run fsck."
         "FAT-fs (loop2): error, fat_get_cluster: invalid cluster chain (i_pos "
         "FAT-fs (loop2): Filesystem has been set read-only"
         "FAT-fs (loop3): bogus number of reserved sectors"
         "FAT-fs (loop3): Can't find a valid FAT filesystem"
         "FAT-fs (loop6): bogus number of root directory entries (0)"
         "FAT-fs (loop6): bogus number of root directory entries (0)"
         "FAT-fs (loop6): bogus root directory cluster (0)"
         "FAT-fs (loop6): bogus root directory cluster (1)"
         "FAT-fs (loop6): bogus root directory cluster ("
         "FAT-fs (loop6): 2 FATs of 4294967295 sectors from sector 32 do not fit the volume's 2048 sectors"
         "FAT-fs (loop6): 2 FATs of 2147483648 sectors from sector 32 do not fit the volume's 2048 sectors"
         "FAT-fs (loop6): Can't find a valid FAT filesystem"
         "FAT-fs (loop7): Invalid FSINFO sector: 66 (reserved sectors = 32)"
         "fat tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
