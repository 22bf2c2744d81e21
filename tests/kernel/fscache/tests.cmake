# The filesystem cache layer driven by a test back end and a test netfs.
drelm_test(NAME ktest-fscache KTEST CLEAN
  SOURCES fscache/fscache_test.cpp fs/ktestfs.cpp
  EXPECT "FS-Cache: Loaded"
         "FS-Cache: Netfs 'ktnfs' registered for caching"
         "FS-Cache: Cache tag 'kttag' already in use"
         "FS-Cache: Withdrawing cache \"kttag\""
         "FS-Cache: Cookie 'kt.file' still has 1 outstanding reads (1,1)"
         "Wait finished"
         "FS-Cache: Cache 'ktcache' stopped due to I/O error"
         "fscache_wait_for_retrieval_activation() = -ENOBUFS [obj dead 3]")
