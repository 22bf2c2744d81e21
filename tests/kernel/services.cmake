# In-kernel suites of the inode, memory, device and block services, each on
# an image of its own.

# Bad inodes and cache dropping on a disk-like test filesystem.
drelm_test(NAME ktest-fs-caches KTEST
  SOURCES fs/ktestfs.cpp fs/caches_test.cpp)
