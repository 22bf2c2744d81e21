# The ext4 write-path campaigns (resvcheck.py), on five fresh volumes made
# by mke2fs on two SATA disks (1 KiB and 4 KiB blocks, 1 KiB blocks without
# extents, 1 KiB blocks in 16 KiB clusters and 4 KiB blocks in 64 KiB
# clusters), each also nearly full:
# - ext4-resv: delayed-allocation space accounting, a table of call
#   sequences and a seeded random mix of buffered writes, mapped stores,
#   direct reads and writes, fallocate, punch, truncate and writes by
#   ordinary users (one, or two at once), some streams ending in a power cut
#   right after their fsyncs;
# - ext4-pair-mix: two ordinary users pinned to the two CPUs on two shared
#   files (mapped stores, writes whose source faults, direct I/O over
#   buffered pages and into mappings, every fallocate mode, truncations,
#   renames over open files, FIEMAP after every fsync), each checking its
#   halves after every call, some streams ending in a power cut;
# - ext4-resv-inline-cut: on volumes made with inline data, power cuts
#   right after a commit while a file's inline bytes move to a block, and
#   growths refused on a full volume that must leave the inline bytes;
# - ext4-four-mix: four ordinary users making random calls on six shared
#   files, with no kernel report, no hang and the counts right once the
#   files are deleted;
# no kernel report may appear, the free counts must match what the files
# hold, the kept files must survive the cuts, and e2fsck must find the
# volumes clean.  The long forms run with DRELM_LONG_TESTS=1 and are
# skipped otherwise.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_resv_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_resv_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_resv_test> 0755 0 0
")
  drelm_image(NAME user-ext4-resv
              CMDLINE "console=ttyS0,115200 qmem=128M resv_streams=20 resv_seed=1 resv_cut_every=50 resv_pair_loops=4 resv_unclustered_rounds=10 resv_clustered_rounds=50 resv_holecache_rounds=300"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_resv_test.list DEPENDS ext4_resv_test)
  drelm_image(NAME user-ext4-resv-long
              CMDLINE "console=ttyS0,115200 qmem=128M resv_streams=2000 resv_seed=2 resv_cut_every=400 resv_pair_loops=64"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_resv_test.list DEPENDS ext4_resv_test)
  drelm_image(NAME user-ext4-resv-fault-cut
              CMDLINE "console=ttyS0,115200 qmem=128M resv_fault_cuts=1"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_resv_test.list DEPENDS ext4_resv_test)
  foreach(prog ext4_pair_mix ext4_four_mix ext4_inline_cut)
    drelm_user_program(${prog})
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${prog}.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:${prog}> 0755 0 0
")
  endforeach()
  drelm_image(NAME user-ext4-pair-mix
              CMDLINE "console=ttyS0,115200 qmem=128M pair_streams=12 pair_seed=1 pair_calls=16 pair_cut_every=40"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_pair_mix.list DEPENDS ext4_pair_mix)
  drelm_image(NAME user-ext4-pair-mix-mid
              CMDLINE "console=ttyS0,115200 qmem=128M pair_streams=80 pair_seed=2 pair_calls=24 pair_cut_every=40"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_pair_mix.list DEPENDS ext4_pair_mix)
  drelm_image(NAME user-ext4-pair-mix-long
              CMDLINE "console=ttyS0,115200 qmem=128M pair_streams=200 pair_seed=2 pair_calls=24 pair_cut_every=80"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_pair_mix.list DEPENDS ext4_pair_mix)
  drelm_image(NAME user-ext4-four-mix
              CMDLINE "console=ttyS0,115200 qmem=128M four_streams=1 four_seed=1 four_calls=1000"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_four_mix.list DEPENDS ext4_four_mix)
  drelm_image(NAME user-ext4-four-mix-long
              CMDLINE "console=ttyS0,115200 qmem=128M four_streams=50 four_seed=2 four_calls=2000"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_four_mix.list DEPENDS ext4_four_mix)
  drelm_image(NAME user-ext4-resv-inline-cut
              CMDLINE "console=ttyS0,115200 qmem=128M inline_steps=3"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_inline_cut.list DEPENDS ext4_inline_cut)
  drelm_image(NAME user-ext4-resv-inline-cut-long
              CMDLINE "console=ttyS0,115200 qmem=128M inline_steps=12"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_inline_cut.list DEPENDS ext4_inline_cut)
else()
  add_test(NAME ext4-resv
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resv.elf --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resv
                   --stall 180)
  set_tests_properties(ext4-resv PROPERTIES TIMEOUT 900 COST 53)
  # A stream of the campaign on the nearly full volume of 16 KiB clusters:
  # a writev whose copy stops short inside a page not up to date, then
  # meets ENOSPC, must leave no bytes past the count it returns.
  add_test(NAME ext4-resv-short-copy-full
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resv.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resv-short-copy-full --seed 12 --only 7:108
                   --stall 180)
  set_tests_properties(ext4-resv-short-copy-full PROPERTIES TIMEOUT 300)
  # Two passes of the pair mix on the volume of 64 KiB clusters made with
  # inline data, as made and nearly full: write-outs into clusters that
  # other delayed blocks still keep reserved grow the extent tree, whose
  # blocks must count against the metadata reserved for them.  The mix's
  # draws have changed since seed 406's 80 streams a pass showed that
  # fault: the short form runs 12 streams a pass, the long form the 80.
  add_test(NAME ext4-pair-mix-inline-cluster-meta
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-pair-mix.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-pair-mix-inline-cluster-meta --seed 406 --inline-data
                   --passes 8:9 --stall 180)
  set_tests_properties(ext4-pair-mix-inline-cluster-meta PROPERTIES TIMEOUT 300 COST 6)
  add_test(NAME ext4-pair-mix-inline-cluster-meta-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-pair-mix-mid.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-pair-mix-inline-cluster-meta-long --seed 406
                   --inline-data --passes 8:9 --stall 180)
  set_tests_properties(ext4-pair-mix-inline-cluster-meta-long PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
  # Power cuts right after a commit that another call forced, while a
  # write fault's blocks (allocated at once: the volume nearly full, or
  # mounted nodelalloc) still hold a deleted file's bytes on the disk:
  # after recovery the file holds its stores and zeroes.
  add_test(NAME ext4-resv-fault-cut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resv-fault-cut.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resv-fault-cut --stall 180)
  set_tests_properties(ext4-resv-fault-cut PROPERTIES TIMEOUT 900 COST 11)
  # Power cuts right after a commit that another call forced, while the
  # block a file's inline bytes moved to (growing past the inode) still
  # holds a deleted file's bytes on the disk; on a full volume a write, a
  # store and fallocate are refused and the inline bytes stay: on 1 KiB
  # and 4 KiB blocks made with inline data.  A row beside the other CPU's
  # commit runs its fsync at 3 moments, the long form at 12; the refused
  # rows that follow one another share a boot (each remounts before the cut).
  add_test(NAME ext4-resv-inline-cut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resv-inline-cut.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resv-inline-cut --inline-data --passes 0:2 --stall 180)
  set_tests_properties(ext4-resv-inline-cut PROPERTIES TIMEOUT 900 COST 43)
  add_test(NAME ext4-resv-inline-cut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resv-inline-cut-long.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resv-inline-cut-long --inline-data --passes 0:2 --stall 180)
  set_tests_properties(ext4-resv-inline-cut-long PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
  add_test(NAME ext4-resv-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-resv-long.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-resv-long)
  set_tests_properties(ext4-resv-long PROPERTIES TIMEOUT 28800 SKIP_RETURN_CODE 77)
  foreach(mix pair four)
    add_test(NAME ext4-${mix}-mix
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/user-ext4-${mix}-mix.elf
                     --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-${mix}-mix --stall 180)
    set_tests_properties(ext4-${mix}-mix PROPERTIES TIMEOUT 900)
    add_test(NAME ext4-${mix}-mix-long
             COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                     ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/resvcheck.py --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/user-ext4-${mix}-mix-long.elf
                     --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-${mix}-mix-long)
    set_tests_properties(ext4-${mix}-mix-long PROPERTIES TIMEOUT 28800 SKIP_RETURN_CODE 77)
  endforeach()
  set_tests_properties(ext4-pair-mix PROPERTIES COST 23)
  set_tests_properties(ext4-four-mix PROPERTIES COST 7)
endif()
