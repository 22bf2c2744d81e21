# Request queues around the scheduler on the RAM test disk: tags, I/O
# contexts, the request pool, scatter lists, flush sequencing and the
# queue's files.
drelm_test(NAME ktest-blkq CLEAN KTEST
  SOURCES block/ramdisk.cpp block/queue_test.cpp block/iopoll_test.cpp block/blk_lib_test.cpp
  EXPECT "init_tag_map: adjusted depth to 256"
         "blk_queue_end_tag: attempt to clear non-busy tag (0)"
         "end_request: I/O error, dev ktram0, sector 32"
         "ktram0: WRITE SAME failed. Manually zeroing.")
# The CFQ scheduler driven by hand on the RAM test disk.
drelm_test(NAME ktest-cfq CLEAN KTEST SOURCES block/ramdisk.cpp block/cfq_test.cpp)

# Partition tables made by sfdisk, sgdisk and parted, read from the RAM
# test disk with damaged copies and tables written by the tests; a second
# image runs them with the "gpt" option.
set(part_images ${CMAKE_CURRENT_BINARY_DIR}/parts/msdos.img ${CMAKE_CURRENT_BINARY_DIR}/parts/gpt.img
                ${CMAKE_CURRENT_BINARY_DIR}/parts/mac.img)
# The user tests of the block layer use the same images.
set(DRELM_PART_IMAGES_DIR ${CMAKE_CURRENT_BINARY_DIR}/parts CACHE INTERNAL "")
if(PROJECT_NAME STREQUAL "drelm_kernel")
  add_custom_command(OUTPUT ${part_images}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mkparts.sh ${CMAKE_CURRENT_BINARY_DIR}/parts
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mkparts.sh
    COMMENT "Partitioning test disk images")
  add_custom_target(part-images DEPENDS ${part_images})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/parts.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /images 0755 0 0
file /images/msdos.img ${CMAKE_CURRENT_BINARY_DIR}/parts/msdos.img 0644 0 0
file /images/gpt.img ${CMAKE_CURRENT_BINARY_DIR}/parts/gpt.img 0644 0 0
file /images/mac.img ${CMAKE_CURRENT_BINARY_DIR}/parts/mac.img 0644 0 0
")
endif()
drelm_test(NAME ktest-parts CLEAN KTEST
  SOURCES block/ramdisk.cpp block/partition_test.cpp block/ioctl_test.cpp block/views_test.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/parts.list DEPENDS ${part_images}
  EXPECT " ktpart0: p1 p2 < p5 p6 p7 > p3"
         "ktpart0: p3 size 8192 extends beyond EOD, truncated"
         "ktpart0: partition table beyond EOD, truncated"
         "ktpart0: partition table beyond EOD, enabling native capacity")
drelm_test(NAME ktest-parts-gpt CLEAN KTEST SOURCES block/ramdisk.cpp block/partition_test.cpp
  CMDLINE "console=ttyS0,115200 gpt"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/parts.list DEPENDS ${part_images}
  EXPECT "Primary GPT is invalid, using alternate GPT.")
