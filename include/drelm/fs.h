// The central records of the file layer: open files, inodes with their
// page-cache record, superblocks, filesystem types and the operation tables
// that filesystems and drivers fill.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/errno.h>
#include <drelm/list.h>
#include <drelm/list_bl.h>
#include <drelm/spinlock.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/wait.h>
#include <drelm/seqlock.h>
#include <drelm/rcupdate.h>
#include <drelm/radix-tree.h>
#include <drelm/rbtree.h>
#include <drelm/time.h>
#include <drelm/kdev_t.h>
#include <drelm/path.h>
#include <drelm/dcache.h>
#include <drelm/stat.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/percpu.h>
#include <drelm/percpu_counter.h>
#include <drelm/shrinker.h>
#include <drelm/errseq.h>
#include <drelm/kept_errors.h>
#include <asm/atomic.h>

extern "C" {
struct file;
struct inode;
struct super_block;
struct vfsmount;
struct page;
struct kiocb;
struct iovec;
struct poll_table_struct;
struct vm_area_struct;
struct writeback_control;
struct backing_dev_info;
struct block_device;
struct cdev;
struct pipe_inode_info;
struct file_lock;
struct fiemap_extent_info;
struct nameidata;
struct pid;
struct cred;
struct module;
struct mtd_info;
struct seq_file;
struct kstatfs;
struct export_operations;
struct xattr_handler;
struct iattr;
struct statfs_result;
struct file_system_type;
struct read_descriptor_t;
struct fasync_struct;
struct ctl_table;
struct kobject;
struct filename;

typedef struct poll_table_struct poll_table;

// The fill callback of directory readers: (context, name, length,
// position, inode number, type); a negative result means the caller's
// buffer is full.
typedef int (*filldir_t)(void* ctx, const char* name, int namlen, loff_t offset, u64 ino,
                         unsigned int d_type);

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12

// Limits.
#define MAX_NON_LFS ((1UL << 31) - 1)
#define MAX_LFS_FILESIZE ((loff_t)0x7fffffffffffffffLL)
#define MAX_RW_COUNT 0x7ffff000
#define NAME_MAX 255
#define PATH_MAX 4096
#define MAXSYMLINKS 40

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

// Access-mode bits of an open file (f_mode).
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_LSEEK 0x4
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10
#define FMODE_EXEC 0x20
#define FMODE_NDELAY 0x40
#define FMODE_EXCL 0x80
#define FMODE_WRITE_IOCTL 0x100
#define FMODE_UNSIGNED_OFFSET 0x2000
#define FMODE_PATH 0x4000
#define FMODE_NONOTIFY 0x1000000

// The read and write mode bits of an open: access mode 0 reads, 1 writes,
// 2 does both and 3 neither (it is checked for both).
#define OPEN_FMODE(flag) ((fmode_t)(((flag) + 1) & O_ACCMODE) | ((flag) & __FMODE_NONOTIFY))

// Access masks of permission checks.
#define MAY_EXEC 0x1
#define MAY_WRITE 0x2
#define MAY_READ 0x4
#define MAY_APPEND 0x8
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20
#define MAY_CHDIR 0x40
#define MAY_NOT_BLOCK 0x80

// Superblock and mount(2) flags.
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_KERNMOUNT 0x400000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
#define MS_NOSEC 0x10000000
#define MS_BORN 0x20000000
#define MS_ACTIVE 0x40000000
#define MS_NOUSER 0x80000000
#define MS_RMT_MASK (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION)
#define MS_MGC_VAL 0xC0ED0000
#define MS_MGC_MSK 0xffff0000

// Inode states (i_state).
#define I_DIRTY_SYNC 0x1
#define I_DIRTY_DATASYNC 0x2
#define I_DIRTY_PAGES 0x4
#define __I_NEW 3
#define I_NEW (1 << __I_NEW)
#define I_WILL_FREE 0x10
#define I_FREEING 0x20
#define I_CLEAR 0x40
#define __I_SYNC 7
#define I_SYNC (1 << __I_SYNC)
#define I_REFERENCED 0x100
#define __I_DIO_WAKEUP 9
#define I_DIO_WAKEUP (1 << __I_DIO_WAKEUP)
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)

// Inode flags (i_flags).
#define S_SYNC 0x1
#define S_NOATIME 0x2
#define S_APPEND 0x4
#define S_IMMUTABLE 0x8
#define S_DEAD 0x10
#define S_NOQUOTA 0x20
#define S_DIRSYNC 0x40
#define S_NOCMTIME 0x80
#define S_SWAPFILE 0x100
#define S_PRIVATE 0x200
#define S_AUTOMOUNT 0x800
#define S_NOSEC 0x1000

// Facts about i_op cached by the path walk (i_opflags).
#define IOP_FASTPERM 0x1
#define IOP_LOOKUP 0x2
#define IOP_NOFOLLOW 0x4

// Attribute-change request bits (ia_valid).
#define ATTR_MODE 0x1
#define ATTR_UID 0x2
#define ATTR_GID 0x4
#define ATTR_SIZE 0x8
#define ATTR_ATIME 0x10
#define ATTR_MTIME 0x20
#define ATTR_CTIME 0x40
#define ATTR_ATIME_SET 0x80
#define ATTR_MTIME_SET 0x100
#define ATTR_FORCE 0x200
#define ATTR_KILL_SUID 0x800
#define ATTR_KILL_SGID 0x1000
#define ATTR_FILE 0x2000
#define ATTR_KILL_PRIV 0x4000
#define ATTR_OPEN 0x8000
#define ATTR_TIMES_SET 0x10000

// Filesystem type flags.
#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_USERNS_DEV_MOUNT 0x10
#define FS_RENAME_DOES_D_MOVE 0x8000

// Freeze levels.
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1
#define SB_FREEZE_PAGEFAULT 2
#define SB_FREEZE_FS 3
#define SB_FREEZE_COMPLETE 4
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

// The open state of an open by path.
#define FILE_CREATED 0x1
#define FILE_OPENED 0x2

// Flags of write_begin.
#define AOP_FLAG_UNINTERRUPTIBLE 0x1
#define AOP_FLAG_CONT_EXPAND 0x2
#define AOP_FLAG_NOFS 0x4

// Mapping flag bits above the allocation mask.  AS_METADATA: the cache
// holds metadata shared by every file of its filesystem (a tree, a table),
// so that its write errors reach each file's fsync that writes it.
#define AS_METADATA 25
// AS_OWNS_FAILED_BLOCKS: a failed write of a block on this mapping's list
// is this file's to report at its next fsync, even when a later write of
// the block works (FAT's directories and table); elsewhere the failure
// reaches its owner by other roads, and handing it on again would report
// it twice.
#define AS_OWNS_FAILED_BLOCKS 26
#define AS_MM_ALL_LOCKS 27
#define AS_UNEVICTABLE 28
#define __GFP_BITS_SHIFT 25
#define __GFP_BITS_MASK ((gfp_t)((1 << __GFP_BITS_SHIFT) - 1))

// Operations of a page cache; the page-cache code owns their meaning.
struct address_space_operations {
    int (*writepage)(page* p, writeback_control* wbc);
    int (*readpage)(file* f, page* p);
    int (*writepages)(struct address_space* mapping, writeback_control* wbc);
    int (*set_page_dirty)(page* p);
    int (*readpages)(file* f, struct address_space* mapping, list_head* pages,
                     unsigned nr_pages);
    int (*write_begin)(file* f, struct address_space* mapping, loff_t pos, unsigned len,
                       unsigned flags, page** pagep, void** fsdata);
    int (*write_end)(file* f, struct address_space* mapping, loff_t pos, unsigned len,
                     unsigned copied, page* p, void* fsdata);
    sector_t (*bmap)(struct address_space* mapping, sector_t block);
    void (*invalidatepage)(page* p, unsigned long offset);
    int (*releasepage)(page* p, gfp_t gfp);
    void (*freepage)(page* p);
    ssize_t (*direct_IO)(int rw, kiocb* iocb, const iovec* iov, loff_t offset,
                         unsigned long nr_segs);
    int (*direct_mem)(struct address_space* mapping, pgoff_t pgoff, int create, void** kmem,
                      unsigned long* pfn);
    int (*migratepage)(struct address_space* mapping, page* newpage, page* p, int mode);
    int (*launder_page)(page* p);
    int (*is_partially_uptodate)(page* p, read_descriptor_t* desc, unsigned long from);
    int (*error_remove_page)(struct address_space* mapping, page* p);
    int (*swap_activate)(void* sis, file* f, sector_t* span);
    void (*swap_deactivate)(file* f);
};
static_assert(sizeof(address_space_operations) == 19 * 4);

// The page cache of one inode or block device.
struct address_space {
    inode* a_host;
    radix_tree_root a_page_tree;
    spinlock_t a_tree_lock;
    unsigned int i_mmap_writable;
    rb_root i_mmap;
    list_head i_mmap_nonlinear;
    mutex i_mmap_mutex;
    unsigned long a_nrpages;
    unsigned long a_writeback_index;
    const address_space_operations* a_ops;
    unsigned long a_flags;
    backing_dev_info* a_bdi;
    spinlock_t a_private_lock;
    list_head a_private_list;
    struct address_space* a_assoc_mapping;
    // Counts the times the file gained set-id bits or a capability
    // attribute (mapping_protect_setid); write faults look at it.
    atomic_t a_setid_seq;
    // Holds off whatever brings pages of the file into the cache or maps
    // blocks to them (page faults and their read-around, write faults,
    // buffered reads, readahead) while a filesystem drops pages and then
    // frees their blocks (a punch, a truncation): those take it shared,
    // the filesystem alone around the drop and the removal.  See
    // include/drelm/pagemap.h for its order against the other locks.
    rw_semaphore a_invalidate_lock;
    // The write errors of the cache's pages and of the buffers associated
    // with it (include/drelm/errseq.h); each open file keeps its cursor.
    errseq_record wb_err;
};
static_assert(sizeof(address_space) == 104 + sizeof(rw_semaphore));

// Readahead window of an open file.
struct file_ra_state {
    pgoff_t start;
    unsigned int size;
    unsigned int async_size;
    unsigned int ra_pages;
    unsigned int mmap_miss;
    loff_t prev_pos;
};

// Who receives SIGIO and SIGURG for a file.
struct fown_struct {
    rwlock_t fo_lock;
    struct pid* fo_pid;
    int fo_pid_type;
    uid_t fo_uid;
    uid_t fo_euid;
    int fo_signum;
};

// One file's entry on a driver's SIGIO list; the list is walked under RCU.
struct fasync_struct {
    spinlock_t fa_lock;
    int fa_magic;
    int fa_fd;
    fasync_struct* fa_next;
    file* fa_file;
    rcu_head fa_rcu;
};
#define FASYNC_MAGIC 0x4601

// Signal-driven I/O: the owner of a file and the SIGIO lists of drivers.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp);
fasync_struct* fasync_alloc(void);
void fasync_free(fasync_struct* nw);
fasync_struct* fasync_insert_entry(int fd, file* filp, fasync_struct** fapp, fasync_struct* nw);
int fasync_remove_entry(file* filp, fasync_struct** fapp);
void kill_fasync(fasync_struct** fp, int sig, int band);
int __f_setown(file* filp, struct pid* p, int type, int force);
int f_setown(file* filp, unsigned long arg, int force);
void f_delown(file* filp);
pid_t f_getown(file* filp);
void send_sigio(fown_struct* fown, int fd, int band);
int send_sigurg(fown_struct* fown);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);

// One open file description.
struct file {
    // While open: the link on the superblock's list.  After the last
    // reference the same words carry the deferred release and then the
    // deferred free.
    union {
        list_head f_sb_link;
        callback_head f_u_work;
        rcu_head f_u_rcu;
    };
    path f_path;
    inode* f_inode;
    const struct file_operations* f_op;
    spinlock_t f_lock;
    int f_sb_list_cpu;
    atomic_t f_count;
    unsigned int f_flags;
    fmode_t f_mode;
    loff_t f_pos;
    fown_struct f_owner;
    const cred* f_cred;
    file_ra_state f_readahead;
    u64 f_version;
    void* f_private;
    list_head f_epoll_links;
    list_head f_epoll_tfile_link;
    struct address_space* f_mapping;
    // Cursors into the write errors of f_mapping, of the filesystem (for
    // syncfs) and of its metadata (for the fsync of a filesystem whose
    // fsync writes metadata shared by every file): each error is heard by
    // each descriptor once; and into the refused flushes of its sync(2)
    // and syncfs.
    errseq_t f_wb_err;
    errseq_t f_sb_err;
    errseq_t f_md_err;
    errseq_t f_flush_err;
};

// The open-file operations; an empty slot has the one generic meaning of
// its row for every caller.
struct file_operations {
    module* owner;
    loff_t (*llseek)(file* f, loff_t offset, int whence);
    ssize_t (*read)(file* f, char* buf, size_t count, loff_t* ppos);
    ssize_t (*write)(file* f, const char* buf, size_t count, loff_t* ppos);
    ssize_t (*aio_read)(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
    ssize_t (*aio_write)(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
    int (*readdir)(file* f, void* ctx, filldir_t filldir);
    unsigned int (*poll)(file* f, poll_table* wait);
    long (*unlocked_ioctl)(file* f, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(file* f, unsigned int cmd, unsigned long arg);
    int (*mmap)(file* f, vm_area_struct* vma);
    int (*open)(inode* i, file* f);
    int (*flush)(file* f, void* owner_id);
    int (*release)(inode* i, file* f);
    int (*fsync)(file* f, loff_t start, loff_t end, int datasync);
    int (*aio_fsync)(kiocb* iocb, int datasync);
    int (*fasync)(int fd, file* f, int on);
    int (*lock)(file* f, int cmd, file_lock* fl);
    ssize_t (*sendpage)(file* f, page* p, int offset, size_t size, loff_t* pos, int more);
    unsigned long (*get_unmapped_area)(file* f, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    int (*check_flags)(int flags);
    int (*flock)(file* f, int cmd, file_lock* fl);
    ssize_t (*splice_write)(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len,
                            unsigned int flags);
    ssize_t (*splice_read)(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len,
                           unsigned int flags);
    int (*setlease)(file* f, long arg, file_lock** lease);
    long (*fallocate)(file* f, int mode, loff_t offset, loff_t len);
    int (*show_fdinfo)(seq_file* m, file* f);
};
static_assert(sizeof(file_operations) == 27 * 4);

// The per-inode namespace operations.
struct inode_operations {
    dentry* (*lookup)(inode* dir, dentry* d, unsigned int flags);
    void* (*follow_link)(dentry* d, nameidata* nd);
    int (*permission)(inode* i, int mask);
    void* (*get_acl)(inode* i, int type);
    int (*readlink)(dentry* d, char* buf, int buflen);
    void (*put_link)(dentry* d, nameidata* nd, void* cookie);
    int (*create)(inode* dir, dentry* d, umode_t mode, bool excl);
    int (*link)(dentry* old_dentry, inode* dir, dentry* new_dentry);
    int (*unlink)(inode* dir, dentry* d);
    int (*symlink)(inode* dir, dentry* d, const char* symname);
    int (*mkdir)(inode* dir, dentry* d, umode_t mode);
    int (*rmdir)(inode* dir, dentry* d);
    int (*mknod)(inode* dir, dentry* d, umode_t mode, dev_t dev);
    int (*rename)(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
    int (*setattr)(dentry* d, iattr* attr);
    int (*getattr)(vfsmount* mnt, dentry* d, stat_result* st);
    int (*setxattr)(dentry* d, const char* name, const void* value, size_t size, int flags);
    ssize_t (*getxattr)(dentry* d, const char* name, void* value, size_t size);
    ssize_t (*listxattr)(dentry* d, char* list, size_t size);
    int (*removexattr)(dentry* d, const char* name);
    int (*fiemap)(inode* i, fiemap_extent_info* fieinfo, u64 start, u64 len);
    int (*update_time)(inode* i, timespec* now, int flags);
    int (*atomic_open)(inode* dir, dentry* d, file* f, unsigned open_flag, umode_t create_mode,
                       int* opened);
};
static_assert(sizeof(inode_operations) == 23 * 4);

// Which times update_time is asked to change.
#define S_ATIME 0x1
#define S_MTIME 0x2
#define S_CTIME 0x4
#define S_VERSION 0x8

// The in-memory file object.
struct inode {
    umode_t i_mode;
    unsigned short i_opflags;
    uid_t i_uid;
    gid_t i_gid;
    unsigned int i_flags;
    const inode_operations* i_op;
    super_block* i_sb;
    struct address_space* i_mapping;
    unsigned long i_ino;
    unsigned int i_nlink;
    dev_t i_rdev;
    loff_t i_size;
    timespec i_atime;
    timespec i_mtime;
    timespec i_ctime;
    spinlock_t i_lock;
    unsigned short i_bytes;
    unsigned int i_blkbits;
    blkcnt_t i_blocks;
    seqcount_t i_size_seqcount;
    unsigned long i_state;
    mutex i_mutex;
    unsigned long i_dirtied_when;
    hlist_node i_hash;
    list_head i_wb_list;
    list_head i_lru;
    list_head i_sb_list;
    // Once the inode is being freed, the alias list's storage carries the
    // deferred free.
    union {
        hlist_head i_aliases;
        rcu_head i_rcu;
    };
    u64 i_version;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    const file_operations* i_fop;
    file_lock* i_flock;
    struct address_space i_data;
    list_head i_devices;
    union {
        pipe_inode_info* i_pipe;
        block_device* i_bdev;
        cdev* i_cdev;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    hlist_head i_fsnotify_marks;
    void* i_private;
};

// An attribute-change request.
struct iattr {
    unsigned int ia_valid;
    umode_t ia_mode;
    uid_t ia_uid;
    gid_t ia_gid;
    loff_t ia_size;
    timespec ia_atime;
    timespec ia_mtime;
    timespec ia_ctime;
    file* ia_file;
};

// The per-superblock operations.
struct super_operations {
    inode* (*alloc_inode)(super_block* sb);
    void (*destroy_inode)(inode* i);
    void (*dirty_inode)(inode* i, int flags);
    int (*write_inode)(inode* i, writeback_control* wbc);
    int (*drop_inode)(inode* i);
    void (*evict_inode)(inode* i);
    void (*put_super)(super_block* sb);
    int (*sync_fs)(super_block* sb, int wait);
    int (*freeze_fs)(super_block* sb);
    int (*unfreeze_fs)(super_block* sb);
    int (*statfs)(dentry* d, statfs_result* buf);
    int (*remount_fs)(super_block* sb, int* flags, char* data);
    void (*umount_begin)(super_block* sb);
    int (*show_options)(seq_file* m, dentry* root);
    int (*show_devname)(seq_file* m, dentry* root);
    int (*show_path)(seq_file* m, dentry* root);
    int (*show_stats)(seq_file* m, dentry* root);
    int (*bdev_try_to_free_page)(super_block* sb, page* p, gfp_t wait);
    int (*nr_cached_objects)(super_block* sb);
    void (*free_cached_objects)(super_block* sb, int nr);
    // The inode's name across its stays in memory, under which a write
    // error nobody heard waits for it while it is out (include/drelm/
    // kept_errors.h); false, or no slot: the error goes with the inode.
    bool (*error_key)(inode* i, u64* key);
};
static_assert(sizeof(super_operations) == 21 * 4);

struct quota_info {
    mutex dqio_mutex;
    mutex dqonoff_mutex;
    rw_semaphore dqptr_sem;
};

// Freeze bookkeeping: writers inside each level, and the queues where the
// freezer and frozen-out writers wait.
struct sb_writers {
    percpu_counter counter[SB_FREEZE_LEVELS];
    wait_queue_head wait;
    int frozen;
    wait_queue_head wait_unfrozen;
};

// One mounted filesystem instance.
struct super_block {
    list_head s_list;
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    file_system_type* s_type;
    const super_operations* s_op;
    const export_operations* s_export_op;
    unsigned long s_flags;
    unsigned long s_magic;
    dentry* s_root;
    rw_semaphore s_umount;
    int s_count;
    atomic_t s_active;
    const xattr_handler** s_xattr;
    list_head s_inodes;
    hlist_bl_head s_anon;
    list_head __percpu* s_files;
    list_head s_mounts;
    list_head s_dentry_lru;
    int s_nr_dentry_unused;
    spinlock_t s_inode_lru_lock;
    list_head s_inode_lru;
    int s_nr_inodes_unused;
    block_device* s_bdev;
    backing_dev_info* s_bdi;
    mtd_info* s_mtd;
    hlist_node s_instances;
    quota_info s_dquot;
    sb_writers s_writers;
    char s_id[32];
    u8 s_uuid[16];
    void* s_fs_info;
    unsigned int s_max_links;
    fmode_t s_mode;
    u32 s_time_gran;
    mutex s_vfs_rename_mutex;
    char* s_subtype;
    char* s_options;
    const dentry_operations* s_d_op;
    shrinker s_shrink;
    atomic_t s_remove_count;
    int s_readonly_remount;
    // What syncfs reports once the filesystem itself made the superblock
    // read-only after an error; 0 for one mounted read-only.
    int s_rdonly_error;
    // Every write error of the filesystem, its files' data and its
    // metadata (syncfs); and those of its metadata alone: blocks of its
    // device and caches marked AS_METADATA.
    errseq_record s_wb_err;
    errseq_record s_md_err;
    // The flushes of its device's write cache that sync(2) or syncfs
    // asked for, after writing back every file, and the disk refused: what
    // any file wrote before is unsure.
    errseq_record s_flush_err;
    // The unheard write errors of inodes out of memory.
    kept_errors s_kept_errors;
    // The superblock is freed after a grace period (mapping_set_error).
    rcu_head s_rcu;
};

// A filesystem registry entry.
struct file_system_type {
    const char* name;
    int fs_flags;
    dentry* (*mount)(file_system_type* type, int flags, const char* dev_name, void* data);
    void (*kill_sb)(super_block* sb);
    module* owner;
    file_system_type* next;
    hlist_head fs_supers;
};
static_assert(sizeof(file_system_type) == 7 * 4);

// A filesystem's private superblock pointer has the usual name in code.
#define s_private s_fs_info

// Start-up data and state shared by the VFS files.
extern struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files;
    unsigned long max_files;
} files_stat;

extern const file_operations empty_fops;
extern const inode_operations empty_iops;
extern const address_space_operations empty_aops;
extern const file_operations def_chr_fops;
extern const file_operations def_blk_fops;
extern const file_operations def_fifo_fops;
extern const file_operations bad_sock_fops;
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const dentry_operations simple_dentry_operations;
extern const super_operations simple_super_operations;
extern const inode_operations page_symlink_inode_operations;
extern kobject* fs_kobj;
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_nr_open;
extern struct inodes_stat_t {
    int nr_inodes;
    int nr_unused;
    int dummy[5];
} inodes_stat;

// Open files (file_table).
file* get_empty_filp(void);
file* alloc_file(path* p, fmode_t mode, const file_operations* fop);
void __fput_sync(file* f);
void put_filp(file* f);
void flush_delayed_fput(void);
void file_sb_list_add(file* f, super_block* sb);
void file_sb_list_del(file* f);
void mark_files_ro(super_block* sb);
unsigned long get_max_files(void);
void files_init(unsigned long mempages);
int proc_nr_files(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// Opening and closing.
int do_dentry_open(file* f, int (*open)(inode*, file*));
int finish_open(file* f, dentry* d, int (*open)(inode*, file*), int* opened);
int finish_no_open(file* f, dentry* d);
int open_check_o_direct(file* f);
long do_sys_open(int dfd, const char* filename, int flags, umode_t mode);
file* file_open_name(filename* name, int flags, umode_t mode);
file* filp_open(const char* filename, int flags, umode_t mode);
file* file_open_root(dentry* d, vfsmount* mnt, const char* filename, int flags);
file* dentry_open(const path* p, int flags, const cred* c);
int filp_close(file* f, void* owner_id);
int generic_file_open(inode* i, file* f);
int nonseekable_open(inode* i, file* f);
long sys_open(const char* filename, int flags, umode_t mode);
long sys_openat(int dfd, const char* filename, int flags, umode_t mode);
long sys_creat(const char* pathname, umode_t mode);
long sys_close(unsigned int fd);
long sys_vhangup(void);

// Read, write and seek.
ssize_t vfs_read(file* f, char* buf, size_t count, loff_t* pos);
ssize_t vfs_write(file* f, const char* buf, size_t count, loff_t* pos);
ssize_t __kernel_write(file* f, const char* buf, size_t count, loff_t* pos);
int rw_verify_area(int read_write, file* f, const loff_t* ppos, size_t count);
ssize_t do_sync_read(file* f, char* buf, size_t len, loff_t* ppos);
ssize_t do_sync_write(file* f, const char* buf, size_t len, loff_t* ppos);
ssize_t vfs_readv(file* f, const iovec* vec, unsigned long vlen, loff_t* pos);
ssize_t vfs_writev(file* f, const iovec* vec, unsigned long vlen, loff_t* pos);
loff_t vfs_llseek(file* f, loff_t offset, int whence);
loff_t generic_file_llseek_size(file* f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(file* f, loff_t offset, int whence);
loff_t default_llseek(file* f, loff_t offset, int whence);
loff_t noop_llseek(file* f, loff_t offset, int whence);
loff_t no_llseek(file* f, loff_t offset, int whence);
long sys_read(unsigned int fd, char* buf, size_t count);
long sys_write(unsigned int fd, const char* buf, size_t count);
long sys_pread64(unsigned int fd, char* buf, size_t count, u32 pad, u32 pos_lo, u32 pos_hi);
long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32 pad, u32 pos_lo,
                  u32 pos_hi);
long sys_readv(unsigned long fd, const iovec* vec, unsigned long vlen);
long sys_writev(unsigned long fd, const iovec* vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const iovec* vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h);
long sys_pwritev(unsigned long fd, const iovec* vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h);
long sys_lseek(unsigned int fd, off_t offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                loff_t* result, unsigned int whence);
long sys_sendfile(int out_fd, int in_fd, off_t* offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t* offset, size_t count);

// Attribute changes, access checks and directory changes.
int notify_change(dentry* d, iattr* attr);
int inode_change_ok(const inode* i, iattr* attr);
int inode_newsize_ok(const inode* i, loff_t offset);
void setattr_copy(inode* i, const iattr* attr);
int do_truncate(dentry* d, loff_t length, unsigned int time_attrs, file* filp);
long vfs_truncate(path* p, loff_t length);
int do_fallocate(file* f, int mode, loff_t offset, loff_t len);
// The ioctls every file answers, then the file's own (fs/ioctl.cpp).
int do_vfs_ioctl(file* filp, unsigned int fd, unsigned int cmd, unsigned long arg);
long do_utimes(int dfd, const char* filename, timespec* times, int flags);
long sys_truncate(const char* path, long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_truncate64(const char* path, u32 pad, u32 len_lo, u32 len_hi);
long sys_ftruncate64(unsigned int fd, u32 pad, u32 len_lo, u32 len_hi);
long sys_access(const char* filename, int mode);
long sys_faccessat(int dfd, const char* filename, int mode);
long sys_fchmod(unsigned int fd, umode_t mode);
long sys_fchmodat(int dfd, const char* filename, umode_t mode);
long sys_chmod(const char* filename, umode_t mode);
long sys_fchownat(int dfd, const char* filename, uid_t user, gid_t group, int flag);
long sys_chown(const char* filename, uid_t user, gid_t group);
long sys_lchown(const char* filename, uid_t user, gid_t group);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long sys_utimes(const char* filename, timeval* utimes);

// Directory operations.
long sys_mknodat(int dfd, const char* filename, umode_t mode, unsigned dev);
long sys_mknod(const char* filename, umode_t mode, unsigned dev);
long sys_mkdirat(int dfd, const char* pathname, umode_t mode);
long sys_mkdir(const char* pathname, umode_t mode);
long sys_rmdir(const char* pathname);
long sys_unlinkat(int dfd, const char* pathname, int flag);
long sys_unlink(const char* pathname);
long sys_symlinkat(const char* oldname, int newdfd, const char* newname);
long sys_symlink(const char* oldname, const char* newname);
long sys_linkat(int olddfd, const char* oldname, int newdfd, const char* newname, int flags);
long sys_link(const char* oldname, const char* newname);
long sys_renameat(int olddfd, const char* oldname, int newdfd, const char* newname);
long sys_rename(const char* oldname, const char* newname);

// Inode cache.
void inode_init_once(inode* i);
void address_space_init_once(struct address_space* mapping);
int inode_init_always(super_block* sb, inode* i);
inode* new_inode_pseudo(super_block* sb);
inode* new_inode(super_block* sb);
void inode_sb_list_add(inode* i);
unsigned int get_next_ino(void);
ino_t iunique(super_block* sb, ino_t max_reserved);
void __insert_inode_hash(inode* i, unsigned long hashval);
void __remove_inode_hash(inode* i);
inode* iget_locked(super_block* sb, unsigned long ino);
inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(inode*, void*),
                    int (*set)(inode*, void*), void* data);
inode* ilookup(super_block* sb, unsigned long ino);
inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
inode* ilookup5_nowait(super_block* sb, unsigned long hashval, int (*test)(inode*, void*),
                       void* data);
int insert_inode_locked(inode* i);
int insert_inode_locked4(inode* i, unsigned long hashval, int (*test)(inode*, void*),
                         void* data);
void unlock_new_inode(inode* i);
inode* igrab(inode* i);
void __iget(inode* i);
void ihold(inode* i);
void iput(inode* i);
// Bad inodes: every operation on one fails with -EIO.
void make_bad_inode(inode* i);
int is_bad_inode(inode* i);
void iget_failed(inode* i);
int generic_delete_inode(inode* i);
void clear_inode(inode* i);
void evict_inodes(super_block* sb);
int invalidate_inodes(super_block* sb, bool kill_dirty);
long prune_icache_sb(super_block* sb, int nr_to_scan);
void free_inode_nonrcu(inode* i);
void inc_nlink(inode* i);
void drop_nlink(inode* i);
void clear_nlink(inode* i);
void set_nlink(inode* i, unsigned int nlink);
void touch_atime(path* p);
int file_update_time(file* f);
int file_remove_suid(file* f);
int should_remove_suid(dentry* d, const file* f = nullptr);
void inode_dio_wait(inode* i);
void inode_dio_done(inode* i);
void init_special_inode(inode* i, umode_t mode, dev_t rdev);
void inode_init_owner(inode* i, const inode* dir, umode_t mode);
umode_t inode_sgid_mode(const inode* dir, umode_t mode, gid_t gid);
bool inode_owner_or_capable(const inode* i);
int inode_needs_sync(inode* i);
sector_t bmap(inode* i, sector_t block);
int get_nr_inodes(void);
int get_nr_dirty_inodes(void);
int proc_nr_inodes(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
void inode_init_early(void);
void inode_init(void);
void inode_add_lru(inode* i);

// Names and permissions.
int generic_permission(inode* i, int mask);
int __inode_permission(inode* i, int mask);
int inode_permission(inode* i, int mask);
unsigned int full_name_hash(const unsigned char* name, unsigned int len);
// A PATH_MAX buffer from the names cache, for filesystems that build long
// names; NULL when memory is short.
char* __getname(void);
void __putname(const void* name);

// Directory operations.
int vfs_create(inode* dir, dentry* d, umode_t mode, bool want_excl);
int vfs_mkdir(inode* dir, dentry* d, umode_t mode);
int vfs_mknod(inode* dir, dentry* d, umode_t mode, dev_t dev);
int vfs_symlink(inode* dir, dentry* d, const char* oldname);
int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry);
int vfs_unlink(inode* dir, dentry* d);
int vfs_rmdir(inode* dir, dentry* d);
int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
dentry* lock_rename(dentry* p1, dentry* p2);
void unlock_rename(dentry* p1, dentry* p2);
void dentry_unhash(dentry* d);
void* page_follow_link_light(dentry* d, nameidata* nd);
void page_put_link(dentry* d, nameidata* nd, void* cookie);
int page_readlink(dentry* d, char* buffer, int buflen);
int generic_readlink(dentry* d, char* buffer, int buflen);
int vfs_readlink(dentry* d, char* buffer, int buflen, const char* link);
int __page_symlink(inode* i, const char* symname, int len, int nofs);
int page_symlink(inode* i, const char* symname, int len);

// Simple filesystem helpers.
struct simple_file_desc {
    const char* name;
    const file_operations* ops;
    int mode;
};
dentry* simple_lookup(inode* dir, dentry* d, unsigned int flags);
int simple_delete_dentry(const dentry* d);
int dcache_dir_open(inode* i, file* f);
int dcache_dir_close(inode* i, file* f);
loff_t dcache_dir_lseek(file* f, loff_t offset, int whence);
int dcache_readdir(file* f, void* ctx, filldir_t filldir);
// Runs the directory's readdir under its i_mutex and updates its access time.
int vfs_readdir(file* f, filldir_t filler, void* buf);
ssize_t generic_read_dir(file* f, char* buf, size_t siz, loff_t* ppos);
int noop_fsync(file* f, loff_t start, loff_t end, int datasync);
int simple_empty(dentry* d);
int simple_link(dentry* old_dentry, inode* dir, dentry* d);
int simple_unlink(inode* dir, dentry* d);
int simple_rmdir(inode* dir, dentry* d);
int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int simple_getattr(vfsmount* mnt, dentry* d, stat_result* st);
int simple_setattr(dentry* d, iattr* attr);
int simple_statfs(dentry* d, statfs_result* buf);
int simple_open(inode* i, file* f);
int generic_file_fsync(file* f, loff_t start, loff_t end, int datasync);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
int simple_readpage(file* f, page* p);
int simple_write_begin(file* f, struct address_space* mapping, loff_t pos, unsigned len,
                       unsigned flags, page** pagep, void** fsdata);
int simple_write_end(file* f, struct address_space* mapping, loff_t pos, unsigned len,
                     unsigned copied, page* p, void* fsdata);
int simple_fill_super(super_block* s, unsigned long magic, const simple_file_desc* files);
dentry* mount_pseudo(file_system_type* type, const char* name, const super_operations* ops,
                     const dentry_operations* dops, unsigned long magic);
int simple_pin_fs(file_system_type* type, vfsmount** mount, int* count);
void simple_release_fs(vfsmount** mount, int* count);
ssize_t simple_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from,
                                size_t available);
ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos, const void* from,
                               size_t count);
ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from,
                                size_t available);
#define SIMPLE_TRANSACTION_LIMIT (4096 - sizeof(u32))
char* simple_transaction_get(file* f, const char* buf, size_t size);
void simple_transaction_set(file* f, size_t n);
ssize_t simple_transaction_read(file* f, char* buf, size_t size, loff_t* pos);
int simple_transaction_release(inode* i, file* f);
int simple_attr_open(inode* i, file* f, int (*get)(void*, u64*), int (*set)(void*, u64),
                     const char* fmt);
int simple_attr_release(inode* i, file* f);
ssize_t simple_attr_read(file* f, char* buf, size_t len, loff_t* ppos);
ssize_t simple_attr_write(file* f, const char* buf, size_t len, loff_t* ppos);

// Filesystem types.
int register_filesystem(file_system_type* fs);
int unregister_filesystem(file_system_type* fs);
file_system_type* get_fs_type(const char* name);
void get_filesystem(file_system_type* fs);
void put_filesystem(file_system_type* fs);
int get_filesystem_list(char* buf);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

// Superblocks.
super_block* sget(file_system_type* type, int (*test)(super_block*, void*),
                  int (*set)(super_block*, void*), int flags, void* data);
int set_anon_super(super_block* s, void* data);
int get_anon_bdev(dev_t* p);
void free_anon_bdev(dev_t dev);
int test_bdev_super(super_block* s, void* data);
int set_bdev_super(super_block* s, void* data);
int ns_test_super(super_block* sb, void* data);
int ns_set_super(super_block* sb, void* data);
dentry* mount_fs(file_system_type* type, int flags, const char* name, void* data);
dentry* mount_bdev(file_system_type* type, int flags, const char* dev_name, void* data,
                   int (*fill_super)(super_block*, void*, int));
dentry* mount_nodev(file_system_type* type, int flags, void* data,
                    int (*fill_super)(super_block*, void*, int));
dentry* mount_single(file_system_type* type, int flags, void* data,
                     int (*fill_super)(super_block*, void*, int));
dentry* mount_ns(file_system_type* type, int flags, void* ns,
                 int (*fill_super)(super_block*, void*, int));
void put_super(super_block* sb);
void deactivate_locked_super(super_block* sb);
void deactivate_super(super_block* sb);
bool grab_super_passive(super_block* sb);
void drop_super(super_block* sb);
super_block* get_super(block_device* bdev);
super_block* get_super_thawed(block_device* bdev);
super_block* get_active_super(block_device* bdev);
super_block* user_get_super(dev_t dev);
void iterate_supers(void (*f)(super_block*, void*), void* arg);
void iterate_supers_type(file_system_type* type, void (*f)(super_block*, void*), void* arg);
void generic_shutdown_super(super_block* sb);
void kill_anon_super(super_block* sb);
void kill_litter_super(super_block* sb);
void kill_block_super(super_block* sb);
int do_remount_sb(super_block* sb, int flags, void* data, int force);
void emergency_remount(void);
int freeze_super(super_block* sb);
int thaw_super(super_block* sb);
int __sb_start_write(super_block* sb, int level, bool wait);
void __sb_end_write(super_block* sb, int level);
extern int sysctl_vfs_cache_pressure;

// Mount options.
int generic_show_options(seq_file* m, dentry* root);
void save_mount_options(super_block* sb, char* options);
void replace_mount_options(super_block* sb, char* options);

// File locks: POSIX byte-range locks, flock locks and leases share one
// record and one list per inode.
#define FL_POSIX 0x01
#define FL_FLOCK 0x02
#define FL_ACCESS 0x08
#define FL_EXISTS 0x10
#define FL_LEASE 0x20
#define FL_CLOSE 0x40
#define FL_SLEEP 0x80
#define FL_DOWNGRADE_PENDING 0x100
#define FL_UNLOCK_PENDING 0x200
#define OFFSET_MAX 0x7fffffffffffffffLL

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define F_GETLK 14
#define F_SETLK 6
#define F_SETLKW 7
#define F_GETLK64 33
#define F_SETLK64 34
#define F_SETLKW64 35
#define F_CANCELLK 1029

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 0x20
#define LOCK_READ 0x40
#define LOCK_WRITE 0x80

typedef void* fl_owner_t;

struct file_lock_operations {
    void (*fl_copy_lock)(file_lock* nw, file_lock* old);
    void (*fl_release_private)(file_lock* fl);
};

struct lock_manager_operations {
    int (*lm_compare_owner)(file_lock* a, file_lock* b);
    void (*lm_notify)(file_lock* waiter);
    int (*lm_grant)(file_lock* fl, file_lock* conf, int result);
    void (*lm_break)(file_lock* lease);
    int (*lm_change)(file_lock** position, int type);
};

struct file_lock {
    file_lock* fl_next;
    list_head fl_link;
    list_head fl_block;
    fl_owner_t fl_owner;
    unsigned int fl_flags;
    unsigned char fl_type;
    unsigned int fl_pid;
    struct pid* fl_nspid;
    wait_queue_head fl_wait;
    file* fl_file;
    loff_t fl_start;
    loff_t fl_end;
    fasync_struct* fl_fasync;
    unsigned long fl_break_time;
    unsigned long fl_downgrade_time;
    const file_lock_operations* fl_ops;
    const lock_manager_operations* fl_lmops;
    unsigned long fl_u[5];
};

// The user records of fcntl's lock commands.
struct flock {
    short l_type;
    short l_whence;
    int l_start;
    int l_len;
    int l_sysid;
    int l_pid;
    int l_pad[4];
};
static_assert(sizeof(flock) == 36);

struct flock64 {
    short l_type;
    short l_whence;
    loff_t l_start;
    loff_t l_len;
    int l_pid;
};
static_assert(sizeof(flock64) == 32 && __builtin_offsetof(flock64, l_start) == 8 &&
              __builtin_offsetof(flock64, l_pid) == 24);

file_lock* locks_alloc_lock(void);
void locks_init_lock(file_lock* fl);
void locks_free_lock(file_lock* fl);
void locks_release_private(file_lock* fl);
void locks_copy_lock(file_lock* nw, file_lock* fl);
void __locks_copy_lock(file_lock* nw, const file_lock* fl);
void locks_delete_block(file_lock* waiter);
int posix_unblock_lock(file* filp, file_lock* waiter);
void posix_test_lock(file* filp, file_lock* fl);
int posix_lock_file(file* filp, file_lock* fl, file_lock* conflock);
int posix_lock_file_wait(file* filp, file_lock* fl);
int vfs_test_lock(file* filp, file_lock* fl);
int vfs_lock_file(file* filp, unsigned int cmd, file_lock* fl, file_lock* conf);
int vfs_cancel_lock(file* filp, file_lock* fl);
int flock_lock_file_wait(file* filp, file_lock* fl);
int fcntl_getlk(file* filp, flock* l);
int fcntl_setlk(unsigned int fd, file* filp, unsigned int cmd, flock* l);
int fcntl_getlk64(file* filp, flock64* l);
int fcntl_setlk64(unsigned int fd, file* filp, unsigned int cmd, flock64* l);
int lock_may_read(inode* i, loff_t start, unsigned long count);
int lock_may_write(inode* i, loff_t start, unsigned long count);
void lock_flocks(void);
void unlock_flocks(void);
long sys_flock(unsigned int fd, unsigned int cmd);

// File locks and leases seen from open, close and read/write.
void locks_remove_posix(file* f, void* owner);
void locks_remove_flock(file* f);
int locks_mandatory_locked(inode* i);
int locks_mandatory_area(int read_write, inode* i, file* f, loff_t offset, size_t count);
int __break_lease(inode* i, unsigned int mode);
int generic_setlease(file* filp, long arg, file_lock** flp);
int vfs_setlease(file* filp, long arg, file_lock** lease);
int fcntl_setlease(unsigned int fd, file* filp, long arg);
int fcntl_getlease(file* filp);
extern int leases_enable;
extern int lease_break_time;
void dnotify_flush(file* f, void* id);
void eventpoll_release_file(file* f);

// Buffers a filesystem tied to an inode (its indirect blocks and the like).
int inode_has_buffers(inode* i);
int sync_mapping_buffers(address_space* mapping);
void invalidate_inode_buffers(inode* i);
int remove_inode_buffers(inode* i);

// Program loading reads files through this.
int kernel_read(file* f, loff_t offset, char* addr, unsigned long count);
file* open_exec(const char* name);
}

// Size reads and writes pair with the size sequence count, so that a
// reader never sees half of a 64-bit update.
static inline loff_t i_size_read(const inode* i)
{
    loff_t size;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&i->i_size_seqcount);
        size = i->i_size;
    } while (read_seqcount_retry(&i->i_size_seqcount, seq));
    return size;
}

// The caller serialises writers (normally with i_mutex).
static inline void i_size_write(inode* i, loff_t size)
{
    write_seqcount_begin(&i->i_size_seqcount);
    i->i_size = size;
    write_seqcount_end(&i->i_size_seqcount);
}

static inline unsigned int iminor(const inode* i) { return MINOR(i->i_rdev); }
static inline unsigned int imajor(const inode* i) { return MAJOR(i->i_rdev); }

static inline inode* file_inode(const file* f) { return f->f_inode; }

static inline file* get_file(file* f)
{
    atomic_inc(&f->f_count);
    return f;
}
#define file_count(x) atomic_read(&(x)->f_count)

static inline bool IS_RDONLY(const inode* i) { return i->i_sb->s_flags & MS_RDONLY; }
static inline bool IS_SYNC(const inode* i)
{
    return (i->i_sb->s_flags & MS_SYNCHRONOUS) || (i->i_flags & S_SYNC);
}
static inline bool IS_APPEND(const inode* i) { return i->i_flags & S_APPEND; }
static inline bool IS_IMMUTABLE(const inode* i) { return i->i_flags & S_IMMUTABLE; }
static inline bool IS_DEADDIR(const inode* i) { return i->i_flags & S_DEAD; }
static inline bool IS_NOCMTIME(const inode* i) { return i->i_flags & S_NOCMTIME; }
static inline bool IS_SWAPFILE(const inode* i) { return i->i_flags & S_SWAPFILE; }
static inline bool IS_AUTOMOUNT(const inode* i) { return i->i_flags & S_AUTOMOUNT; }
static inline bool IS_NOSEC(const inode* i) { return i->i_flags & S_NOSEC; }
// Set-user-ID, or set-group-ID with group execute: bits a program runs
// with (set-group-ID alone marks mandatory locking).
static inline bool is_setid_mode(umode_t mode)
{
    return (mode & S_ISUID) || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}
static inline bool IS_POSIXACL(const inode* i) { return i->i_sb->s_flags & MS_POSIXACL; }
static inline bool IS_I_VERSION(const inode* i) { return i->i_sb->s_flags & MS_I_VERSION; }
static inline bool IS_MANDLOCK(const inode* i) { return i->i_sb->s_flags & MS_MANDLOCK; }

// Mandatory locking applies to a file whose set-group-id bit is set without
// group execute, on a filesystem mounted with mandatory locks.
static inline bool __mandatory_lock(const inode* i)
{
    return (i->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}
static inline bool mandatory_lock(const inode* i) { return IS_MANDLOCK(i) && __mandatory_lock(i); }

static inline bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Writer counts: i_writecount above 0 counts opens for writing, below 0
// denies writing (a running program).  Both changes are one atomic step.
static inline int get_write_access(inode* i)
{
    int c = atomic_read(&i->i_writecount);
    for (;;) {
        if (c < 0)
            return -ETXTBSY;
        int old = atomic_cmpxchg(&i->i_writecount, c, c + 1);
        if (old == c)
            return 0;
        c = old;
    }
}
static inline void put_write_access(inode* i) { atomic_dec(&i->i_writecount); }
static inline int deny_write_access(file* f)
{
    inode* i = file_inode(f);
    int c = atomic_read(&i->i_writecount);
    for (;;) {
        if (c > 0)
            return -ETXTBSY;
        int old = atomic_cmpxchg(&i->i_writecount, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }
}
static inline void allow_write_access(file* f)
{
    if (f)
        atomic_inc(&file_inode(f)->i_writecount);
}

extern "C" void __mark_inode_dirty(inode* i, int flags);
static inline void mark_inode_dirty(inode* i) { __mark_inode_dirty(i, I_DIRTY); }
static inline void mark_inode_dirty_sync(inode* i) { __mark_inode_dirty(i, I_DIRTY_SYNC); }

static inline void inode_inc_link_count(inode* i)
{
    inc_nlink(i);
    mark_inode_dirty(i);
}
static inline void inode_dec_link_count(inode* i)
{
    drop_nlink(i);
    mark_inode_dirty(i);
}

static inline int break_lease(inode* i, unsigned int mode)
{
    if (i->i_flock)
        return __break_lease(i, mode);
    return 0;
}

static inline void sb_start_write(super_block* sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline int sb_start_write_trylock(super_block* sb)
{
    return __sb_start_write(sb, SB_FREEZE_WRITE, false);
}
static inline void sb_end_write(super_block* sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }

// The mapping's allocation mask lives in the low bits of its flags word.
static inline gfp_t mapping_gfp_mask(const struct address_space* mapping)
{
    return (gfp_t)mapping->a_flags & __GFP_BITS_MASK;
}
static inline void mapping_set_gfp_mask(struct address_space* m, gfp_t mask)
{
    m->a_flags = (m->a_flags & ~(unsigned long)__GFP_BITS_MASK) | mask;
}
static inline void mapping_set_unevictable(struct address_space* m)
{
    m->a_flags |= 1UL << AS_UNEVICTABLE;
}
