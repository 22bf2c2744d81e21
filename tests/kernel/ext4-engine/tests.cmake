# ext4's block engine in the kernel: the extent status cache, the
# allocator's buddy data of a group in memory, its request windows,
# directory-name hashes against the host tools' values, and the flex-group
# counters and group-descriptor array grown by online resize while the
# other CPU uses them; a mapping's flags copied into a buffer while the
# other CPU changes its journal bit.
drelm_test(NAME ktest-ext4-engine CLEAN KTEST
  SOURCES ext4-engine/hash_test.cpp ext4-engine/es_test.cpp ext4-engine/buddy_test.cpp
          ext4-engine/normalize_test.cpp ext4-engine/flex_counters_test.cpp ext4-engine/group_desc_test.cpp
          ext4-engine/bh_state_test.cpp)
# The two races of online resize alone, in many more rounds.
drelm_test(NAME ktest-ext4-resize-race-long CLEAN KTEST LONG
  SOURCES ext4-engine/flex_counters_test.cpp ext4-engine/group_desc_test.cpp
  CMDLINE "console=ttyS0,115200 ktext4flex.rounds=4000 ktext4desc.rounds=20000"
  BUDGET 2000000000000 TIMEOUT 1200)
# A dirty page whose buffers were stripped, without delayed allocation, on
# a volume mke2fs made (on a RAM disk): fsync writes it or fails, in each
# data mode that writes pages one at a time, and the blocks of a hole the
# transfer put nothing into get no disk blocks.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/stripped.img
    COMMAND mkdir -p ${CMAKE_CURRENT_BINARY_DIR}/ext4-images
    COMMAND env PATH=$ENV{PATH}:/usr/sbin:/sbin mke2fs -q -F -t ext4 -b 1024
            -U 6b6b6b6b-2222-3333-4444-555555555555 -E hash_seed=6b6b6b6b-2222-3333-4444-666666666666,root_owner=0:0
            ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/stripped.img 4096
    COMMENT "Making the stripped-page test's ext4 volume with mke2fs")
  add_custom_target(ext4-stripped-image DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/stripped.img)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4-stripped.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/stripped.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/stripped.img 0644 0 0
")
endif()
drelm_test(NAME ktest-ext4-stripped-page CLEAN KTEST
  SOURCES block/ramdisk.cpp ext4-engine/stripped_page_test.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4-stripped.list DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/stripped.img)
# One inode's record updated on both CPUs at once through handles of their
# own, one changing its times and the other its size, CPU 0 interrupted
# part way through every other round, on a metadata-checksum volume mke2fs
# made with 256-byte records: the record's sum matches its bytes after
# every round and when the volume is mounted again.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/csum.img
    COMMAND mkdir -p ${CMAKE_CURRENT_BINARY_DIR}/ext4-images
    COMMAND env PATH=$ENV{PATH}:/usr/sbin:/sbin mke2fs -q -F -t ext4 -b 1024 -I 256 -O metadata_csum
            -U 6b6b6b6b-2222-3333-4444-777777777777 -E hash_seed=6b6b6b6b-2222-3333-4444-888888888888,root_owner=0:0
            ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/csum.img 4096
    COMMENT "Making the record-checksum test's ext4 volume with mke2fs")
  add_custom_target(ext4-csum-image DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/csum.img)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4-csum.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/csum.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/csum.img 0644 0 0
")
endif()
drelm_test(NAME ktest-ext4-record-csum CLEAN KTEST
  SOURCES block/ramdisk.cpp ext4-engine/record_csum_test.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4-csum.list DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/csum.img)
# Single blocks written over a preallocation (past the end of file, or
# inside the size) on volumes mke2fs made with no reserve for root, full
# when the writes come or only when they go out, on RAM disks: 1 KiB and
# 4 KiB blocks in each data mode, and 1 KiB without a journal.  A write is
# refused, or its bytes read back once mounted again; fsync says 0.  A write
# refused past the end keeps a preallocation whose size was kept.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  set(pfull_images)
  # 4 KiB blocks need 8 MiB: mke2fs gives a smaller volume no journal.
  foreach(v "1k;1024;4096K;" "4k;4096;8192K;" "1k-nj;1024;4096K;-O;^has_journal")
    list(GET v 0 name)
    list(GET v 1 bsize)
    list(GET v 2 size)
    list(SUBLIST v 3 -1 extra)
    list(FILTER extra EXCLUDE REGEX "^$")
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/pfull${name}.img
      COMMAND mkdir -p ${CMAKE_CURRENT_BINARY_DIR}/ext4-images
      COMMAND rm -f ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/pfull${name}.img
      COMMAND env PATH=$ENV{PATH}:/usr/sbin:/sbin mke2fs -q -F -t ext4 -b ${bsize} -m 0 ${extra}
              -U 6b6b6b6b-2222-3333-4444-999999999999 -E hash_seed=6b6b6b6b-2222-3333-4444-aaaaaaaaaaaa,root_owner=0:0
              ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/pfull${name}.img ${size}
      COMMENT "Making the preallocation test's ext4 volume ${name} with mke2fs")
    list(APPEND pfull_images ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/pfull${name}.img)
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4-pfull.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/pfull1k.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/pfull1k.img 0644 0 0
file /images/pfull4k.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/pfull4k.img 0644 0 0
file /images/pfull1k-nj.img ${CMAKE_CURRENT_BINARY_DIR}/ext4-images/pfull1k-nj.img 0644 0 0
")
endif()
drelm_test(NAME ktest-ext4-prealloc-full CLEAN KTEST
  SOURCES block/ramdisk.cpp ext4-engine/prealloc_full_test.cpp
  CMDLINE "console=ttyS0,115200 qmem=128M"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4-pfull.list DEPENDS ${pfull_images})
