# Request queues around the scheduler on the RAM test disk: tags, I/O
# contexts, the request pool, scatter lists, flush sequencing and the
# queue's files.
drelm_test(NAME ktest-blkq KTEST
  SOURCES block/ramdisk.cpp block/queue_test.cpp
  EXPECT "init_tag_map: adjusted depth to 256"
         "blk_queue_end_tag: attempt to clear non-busy tag (0)"
         "end_request: I/O error, dev ktram0, sector 32")
# The CFQ scheduler driven by hand on the RAM test disk.
drelm_test(NAME ktest-cfq KTEST SOURCES block/ramdisk.cpp block/cfq_test.cpp)
