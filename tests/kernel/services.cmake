# In-kernel suites of the inode, memory, device and block services, each on
# an image of its own.

# Bad inodes, cache dropping and stacked attribute copies on a disk-like
# test filesystem.
drelm_test(NAME ktest-fs-caches CLEAN KTEST
  SOURCES fs/ktestfs.cpp fs/caches_test.cpp)

# Credentials for creating files as an inode's owner, file capabilities,
# the helper capability masks and kernel.random; an invalid capability
# number warns once.
drelm_test(NAME ktest-kernel-services KTEST
  SOURCES services/creds_test.cpp
  EXPECT "WARNING: at " "file_ns_capable+")

# Dirty limits and their sysctl files; backing devices in class "bdi" and
# inode writeback by the flusher threads on the disk-like test filesystem.
drelm_test(NAME ktest-writeback CLEAN KTEST
  SOURCES mm/dirty_sysctl_test.cpp mm/writeback_test.cpp fs/ktestfs.cpp
  EXPECT "nr_pdflush_threads exported in /proc is scheduled for removal")

# Kernel ranges with bare page tables, the stack test of a mapping, the zone
# list rebuilt under stop_machine and the swap lines of the memory report.
drelm_test(NAME ktest-vm-areas CLEAN KTEST CMDLINE "console=ttyS0,115200 qmem=232M"
  SOURCES mm/vm_areas_test.cpp
  EXPECT "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: "
         "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: "
         "total pagecache pages" "pages in swap cache" "Swap cache stats: add 0, delete 0, find "
         "Free swap  = 0kB" "Total swap = 0kB")

# The kernel-maintained device directory, the dictionaries of device
# messages and the event socket.
drelm_test(NAME ktest-devices CLEAN KTEST
  SOURCES devmodel/devices_test.cpp
  EXPECT "devtmpfs: initialized" "devtmpfs: mounted")
drelm_test(NAME ktest-devtmpfs-nomount CLEAN KTEST
  SOURCES devmodel/devtmpfs_nomount_test.cpp
  CMDLINE "console=ttyS0,115200 devtmpfs.mount=0")

# Disks on the RAM test disk: entropy from completions, the "bdi" link,
# block devices by partition, request clones, block superblocks; and the
# mount policy of user namespaces.
drelm_test(NAME ktest-block-disks CLEAN KTEST
  SOURCES block/ramdisk.cpp block/disk_services_test.cpp)

# Range arrays, a balloon's page list, power-management requests of the
# kernel's own and shared buffers; misused requests and null buffers warn.
drelm_test(NAME ktest-ranges-qos KTEST
  SOURCES services/ranges_qos_test.cpp services/dma_buf_test.cpp services/mbcache_test.cpp
  EXPECT "run of slot in ranges"
         "pm_qos_update_request() called for unknown object"
         "pm_qos_remove_request() called for unknown object"
         "pm_qos_add_request() called for already added request"
         "cache ktest_mb: 1 orphaned entries")
