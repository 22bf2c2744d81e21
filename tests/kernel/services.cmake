# In-kernel suites of the inode, memory, device and block services, each on
# an image of its own.

# Bad inodes and cache dropping on a disk-like test filesystem.
drelm_test(NAME ktest-fs-caches KTEST
  SOURCES fs/ktestfs.cpp fs/caches_test.cpp)

# Credentials for creating files as an inode's owner, file capabilities
# and the helper capability masks; an invalid capability number warns once.
drelm_test(NAME ktest-kernel-services KTEST
  SOURCES services/creds_test.cpp
  EXPECT "WARNING: at " "file_ns_capable+")

# Dirty limits and their sysctl files.
drelm_test(NAME ktest-writeback KTEST
  SOURCES mm/dirty_sysctl_test.cpp
  EXPECT "nr_pdflush_threads exported in /proc is scheduled for removal")
