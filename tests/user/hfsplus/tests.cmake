# HFS+ from user space: volumes made by tools/mkhfsplus.py and xorriso
# (mkimages.py) on loop devices, read, refused and written by
# hfsplus_test.
set(hfsplus_img ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-images)
set(hfsplus_image_names tree.img blank.img blank2.img blank3.img blank4.img opts.img small.img full.img nospare.img load.img trees.img hfsx.img unclean.img
    journaled.img version6.img wrapper.img badbackup.img setid.img xorriso.iso)
list(TRANSFORM hfsplus_image_names PREPEND ${hfsplus_img}/ OUTPUT_VARIABLE hfsplus_images)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(hfsplus_test progs/hfsplus_test.cpp rt/thread.S)
  add_custom_command(OUTPUT ${hfsplus_images}
    COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/mkimages.py ${hfsplus_img}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkimages.py ${TOP}/tools/mkhfsplus.py ${TOP}/tools/hfsplus-tables.py
    COMMENT "Making HFS+ images")
  add_custom_target(hfsplus-images DEPENDS ${hfsplus_images})
  set(hfsplus_list "dir /dev 0755 0 0\nnod /dev/console 0600 0 0 c 5 1\ndir /proc 0755 0 0\ndir /images 0755 0 0\n")
  foreach(name IN LISTS hfsplus_image_names)
    string(APPEND hfsplus_list "file /images/${name} ${hfsplus_img}/${name} 0644 0 0\n")
  endforeach()
  string(APPEND hfsplus_list "dir /bin 0755 0 0\nfile /bin/id_probe $<TARGET_FILE:id_probe> 0755 0 0\n")
  string(APPEND hfsplus_list "file /init $<TARGET_FILE:hfsplus_test> 0755 0 0\n")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_test.list CONTENT "${hfsplus_list}")
endif()
drelm_test(NAME user-hfsplus CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_test.list
  DEPENDS hfsplus_test id_probe hfsplus-images ENDING panic
  EXPECT "hfsplus tests: start"
         "hfs: Filesystem is marked locked, mounting read-only."
         "hfs: wrong filesystem version"
         "hfs: invalid secondary volume header"
         "hfs: creator requires a 4 character value"
         "hfs: unable to change nls mapping"
         "hfs: Filesystem was not cleanly unmounted, running fsck.hfsplus is recommended.  mounting read-only."
         "hfs: filesystem was not cleanly unmounted, running fsck.hfsplus is recommended.  leaving read-only."
         "hfs: write access to a journaled filesystem is not supported, use the force option at your own risk, mounting read-only."
         "hfsplus tests: 16 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# HFS+ on a whole SATA disk and USB stick (diskcheck.py): the kernel's
# writes are read back by 7-Zip and checked by hfsplus_check.py; a power
# cut after fsync loses no synced file.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_disk.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:hfsplus_test> 0755 0 0
")
  foreach(mode disk disk-cut disk-after-cut disk-race disk-race-cut disk-race-after-cut disk-truncate-race)
    drelm_image(NAME user-hfsplus-${mode} CMDLINE "console=ttyS0,115200 qmem=128M ${mode}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_disk.list DEPENDS hfsplus_test)
  endforeach()
  # The fsync benchmark's image: the product kernel, no slab checks.
  drelm_user_program(hfsplus_bench progs/hfsplus_bench.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_bench.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:hfsplus_bench> 0755 0 0
")
  drelm_image(NAME bench-hfsplus-fsync CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_bench.list DEPENDS hfsplus_bench)
else()
  set(hfsplus_disk_args ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/diskcheck.py --qsim $<TARGET_FILE:qsim>
      --images ${KERNEL_BUILD_DIR}/images)
  add_test(NAME hfsplus-sata-load COMMAND ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-sata load)
  add_test(NAME hfsplus-usb-load
           COMMAND ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-usb --usb load)
  add_test(NAME hfsplus-sata-power-cut
           COMMAND ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-cut power-cut)
  set_tests_properties(hfsplus-sata-load hfsplus-usb-load hfsplus-sata-power-cut PROPERTIES TIMEOUT 900)
  set_tests_properties(hfsplus-sata-power-cut PROPERTIES COST 25)
  # Every write of the load's first thirteen rounds, two torn cuts and one
  # losing the whole cache at each.
  add_test(NAME hfsplus-sata-power-cut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-cut-long power-cut
                   --torn 1-300 --seeds 2 --seed 7 --lose 1-300)
  set_tests_properties(hfsplus-sata-power-cut-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
  # Three ordinary users on the two CPUs race the commits; the same load cut
  # at some of its writes (torn and losing the whole cache), and at many
  # with DRELM_LONG_TESTS=1.
  add_test(NAME hfsplus-sata-race COMMAND ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-race race)
  add_test(NAME hfsplus-sata-race-cut
           COMMAND ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-race-cut race-cut
                   --torn 30,100,300,600,1000 --lose 200,700)
  set_tests_properties(hfsplus-sata-race hfsplus-sata-race-cut PROPERTIES TIMEOUT 900)
  set_tests_properties(hfsplus-sata-race-cut PROPERTIES COST 10)
  add_test(NAME hfsplus-sata-race-cut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-race-cut-long race-cut
                   --torn 1-1600 --seed 11 --lose 1-1600:13)
  set_tests_properties(hfsplus-sata-race-cut-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
  # fsync after one file's write on a 2 GiB volume of 20,000 files (`make
  # bench`), and the same load on a volume of 64 MiB holding the 5,000 files
  # it rewrites as a test that it runs (the volume's size is the host's
  # making and checking of it, not the board's).
  set(hfsplus_bench_args --qsim $<TARGET_FILE:qsim> --image ${KERNEL_BUILD_DIR}/images/bench-hfsplus-fsync.elf)
  if(TARGET bench)
    add_custom_target(bench-hfsplus-fsync
      COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/benchcheck.py ${hfsplus_bench_args}
              --work ${CMAKE_CURRENT_BINARY_DIR}/bench-hfsplus-fsync
      DEPENDS qsim kernel
      USES_TERMINAL
      VERBATIM
      COMMENT "fsync after one file's write on a 2 GiB HFS+ volume of 20,000 files")
    add_dependencies(bench bench-hfsplus-fsync)
  endif()
  add_test(NAME hfsplus-fsync-bench
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/benchcheck.py ${hfsplus_bench_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-fsync-bench --size 64M --files 5000)
  set_tests_properties(hfsplus-fsync-bench PROPERTIES TIMEOUT 600)
  # Files cut back on CPU 1 while CPU 0 fsyncs, cut losing the whole cache
  # at writes 450 and 2050, and at 312, 644, 726 and 1412: a commit of a fork
  # from two states shows only in windows of 34 to 43 writes (309-342,
  # 613-647, 705-747, 1394-1430 and 2461-2497 of 100-3100), and these four,
  # at different depths of four of them, still meet one if the writes before
  # them move by up to 30 either way. The long form cuts at each write of
  # 100-400, 1000-1300 and 2000-2300, every fifth of the other windows, and
  # the short form's and the ones it ran before.
  add_test(NAME hfsplus-sata-truncate-race-cut
           COMMAND ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-truncate-race truncate-race-cut
                   --lose 312,450,644,726,1412,2050)
  set_tests_properties(hfsplus-sata-truncate-race-cut PROPERTIES TIMEOUT 900 COST 12)
  add_test(NAME hfsplus-sata-truncate-race-cut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${hfsplus_disk_args} --work ${CMAKE_CURRENT_BINARY_DIR}/hfsplus-truncate-race-long truncate-race-cut
                   --lose 100-400,450,600-760/5,644,726,1000-1300,1350,1380-1440/5,1412,1650,1950,2000-2300,2450-2510/5,2550,2850)
  set_tests_properties(hfsplus-sata-truncate-race-cut-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()

# HFS+ and HFS on a disk that refuses to flush its cache (flushcheck.py):
# every descriptor hears of the refusal, and a power cut after it, losing
# the whole cache or keeping a seeded part of it, leaves the volume whole
# with what the last successful fsync made durable.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(hfs_flush_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hfs_flush_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:hfs_flush_test> 0755 0 0
")
  drelm_image(NAME user-hfs-flush CMDLINE "console=ttyS0,115200 qmem=64M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfs_flush_test.list DEPENDS hfs_flush_test)
else()
  foreach(volume hfsplus hfs)
    add_test(NAME ${volume}-flush-refused
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/flushcheck.py --qsim $<TARGET_FILE:qsim>
                     --images ${KERNEL_BUILD_DIR}/images --volume ${volume}
                     --work ${CMAKE_CURRENT_BINARY_DIR}/${volume}-flush-refused)
    set_tests_properties(${volume}-flush-refused PROPERTIES TIMEOUT 600)
  endforeach()
endif()

# Damaged HFS+ and HFS volumes (fuzzcheck.py): a short seeded run in every
# suite, hundreds of images with DRELM_LONG_TESTS=1.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(hfs_fuzz_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hfs_fuzz_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:hfs_fuzz_test> 0755 0 0
")
  foreach(type hfsplus hfs)
    drelm_image(NAME user-${type}-fuzz CMDLINE "console=ttyS0,115200 qmem=64M ${type}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfs_fuzz_test.list DEPENDS hfs_fuzz_test)
  endforeach()
else()
  set(hfs_fuzz_args --qsim $<TARGET_FILE:qsim> --image ${KERNEL_BUILD_DIR}/images/user-hfsplus-fuzz.elf)
  add_test(NAME hfs-fuzz
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${hfs_fuzz_args}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/hfs-fuzz --count 12 --seed 1)
  set_tests_properties(hfs-fuzz PROPERTIES COST 13 TIMEOUT 900)
  # The seeds after the short form's, then 400 more.
  add_test(NAME hfs-fuzz-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/hfs-fuzz-long-13 --count 12 --seed 13 && exec \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/hfs-fuzz-long --count 400 --seed 1000" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.py ${hfs_fuzz_args})
  set_tests_properties(hfs-fuzz-long PROPERTIES TIMEOUT 14400 SKIP_RETURN_CODE 77)
endif()

# The partition-mapped ISO image of user-hfsplus on the emulated CD-ROM
# drive, mounted by its session.
drelm_test(NAME user-hfsplus-cdrom CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M cdrom"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_disk.list
  DEPENDS hfsplus_test hfsplus-images ENDING panic
  EXPECT "hfs: invalid session number or type of track"
         "hfsplus-cdrom: ok"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --sata1-cdrom ${KERNEL_BUILD_DIR}/tests/user/hfsplus-images/xorriso.iso)

# A volume in a file on an ext4 disk (made by mke2fs), through a loop
# device: written, then read back after both were mounted again.
set(hfsplus_ext4_disk ${hfsplus_img}/ext4-disk.img)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  add_custom_command(OUTPUT ${hfsplus_ext4_disk}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${hfsplus_img}
    COMMAND mke2fs -q -F -t ext4 -E root_owner=0:0 ${hfsplus_ext4_disk} 16M
    COMMENT "Making the ext4 disk of user-hfsplus-ext4-loop")
  add_custom_target(hfsplus-ext4-disk DEPENDS ${hfsplus_ext4_disk})
endif()
drelm_test(NAME user-hfsplus-ext4-loop CLEAN SOURCES image.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M ext4-loop"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hfsplus_test.list
  DEPENDS hfsplus_test hfsplus-images hfsplus-ext4-disk ENDING panic
  EXPECT "hfsplus-ext4-loop: ok"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --sata0 ${KERNEL_BUILD_DIR}/tests/user/hfsplus-images/ext4-disk.img)
