# A failed write-out reaches every descriptor open at the failure, once,
# whichever sync call met it (syncerrorscheck.py): one table of calls per
# volume, each row a boot whose disk fails every write from a console line
# on, the disk read back by the host's tools; and the data ext4's
# write-out drops for a group it refuses (ext4-refused).
set(syncerr_volumes ext4-ordered ext4-journal ext4-writeback ext4-nodelalloc ext4-nojournal fat16 fat32 hfsplus
    hfs raw loop ubifs ext4-refused
    # Only the data's write fails: the volume goes on and every cell is exact.
    ext4-ordered-data ext4-writeback-data ext4-nodelalloc-data ext4-abort-data fat16-data fat32-data
    fat16-sync-data hfsplus-data)
# CPU seconds each, measured: two rows a boot (six boots), the data
# volumes' rows in one; UBIFS's twelve boots fail a thousand blocks'
# programs one by one.
set(syncerr_costs ext4-ordered 5 ext4-journal 5 ext4-writeback 5 ext4-nodelalloc 6 ext4-nojournal 7 fat16 7 fat32 7
    hfsplus 6 hfs 10 raw 5 loop 8 ubifs 11 ext4-refused 3.5 ext4-ordered-data 2 ext4-writeback-data 2
    ext4-nodelalloc-data 4 ext4-abort-data 2 fat16-data 2 fat32-data 2 fat16-sync-data 1 hfsplus-data 2.5)
while(syncerr_costs)
  list(POP_FRONT syncerr_costs volume cost)
  set(syncerr_cost_${volume} ${cost})
endwhile()
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sync_errors_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sync_errors_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:sync_errors_test> 0755 0 0
")
  # FUA writes only where a disk announces them (the cache's table).
  drelm_image(NAME user-sync-errors CMDLINE "console=ttyS0,115200 qmem=64M libata.fua=1"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sync_errors_test.list DEPENDS sync_errors_test)
  drelm_image(NAME user-sync-errors-ubi CMDLINE "console=ttyS0,115200 qmem=64M ubi.mtd=0"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sync_errors_test.list DEPENDS sync_errors_test)
else()
  foreach(volume IN LISTS syncerr_volumes)
    add_test(NAME sync-errors-${volume}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/syncerrorscheck.py --qsim $<TARGET_FILE:qsim>
                     --nandimg $<TARGET_FILE:nandimg>
                     --images ${KERNEL_BUILD_DIR}/images --volume ${volume}
                     --work ${CMAKE_CURRENT_BINARY_DIR}/sync-errors-${volume})
    set_tests_properties(sync-errors-${volume} PROPERTIES TIMEOUT 600 COST ${syncerr_cost_${volume}})
  endforeach()
  # The disks' caches (--flush): flushes working, then refused, then a
  # power cut and every volume read back; one boot a volume (two where a
  # journal's checkpoint needs a boot of its own), 1-4 s of CPU each.  The
  # long form runs every volume with unmounting and fsync working too.
  set(syncflush_args ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/syncerrorscheck.py --qsim $<TARGET_FILE:qsim>
      --nandimg $<TARGET_FILE:nandimg> --images ${KERNEL_BUILD_DIR}/images --flush)
  foreach(volume ext4-ordered ext4-journal ext4-writeback ext4-async ext4-nojournal fat16 fat32 hfsplus hfs raw
                 loop mtdblock)
    add_test(NAME sync-flush-${volume}
             COMMAND ${syncflush_args} --volume ${volume} --work ${CMAKE_CURRENT_BINARY_DIR}/sync-flush-${volume})
    set_tests_properties(sync-flush-${volume} PROPERTIES TIMEOUT 600 COST 3)
  endforeach()
  # A torn power cut after the refusals (a seeded half of the cache
  # written back): what an fsync confirmed before stays readable.  FAT
  # grows an entry only once its chain and data are flushed.
  add_test(NAME sync-flush-fat16-torn
           COMMAND ${syncflush_args} --volume fat16 --cuts 11-12 --torn 91
                   --work ${CMAKE_CURRENT_BINARY_DIR}/sync-flush-fat16-torn)
  add_test(NAME sync-flush-fat32-torn
           COMMAND ${syncflush_args} --volume fat32 --cuts 12-13 --torn 472
                   --work ${CMAKE_CURRENT_BINARY_DIR}/sync-flush-fat32-torn)
  set_tests_properties(sync-flush-fat16-torn sync-flush-fat32-torn PROPERTIES TIMEOUT 600 COST 6)
  # Forty seeds of torn cuts at each of the writes after the refusals.
  foreach(volume fat16 fat32)
    add_test(NAME sync-flush-${volume}-torn-long
             COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                     ${syncflush_args} --volume ${volume} --cuts 5-18 --torn 1:40
                     --work ${CMAKE_CURRENT_BINARY_DIR}/sync-flush-${volume}-torn-long)
    set_tests_properties(sync-flush-${volume}-torn-long PROPERTIES TIMEOUT 7200 SKIP_RETURN_CODE 77)
  endforeach()
  add_test(NAME sync-flush-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${syncflush_args} --volume all --long --work ${CMAKE_CURRENT_BINARY_DIR}/sync-flush-long)
  set_tests_properties(sync-flush-long PROPERTIES TIMEOUT 3600 SKIP_RETURN_CODE 77)
endif()
