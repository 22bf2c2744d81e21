// The ext4 filesystem's shared records: the on-disk superblock, group
// descriptor, inode and directory entry; the per-mount record and the
// in-memory inode; feature, option and state bits; and the functions one
// part of ext4 offers the others.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/byteorder.h>
#include <drelm/fs.h>
#include <drelm/buffer_head.h>
#include <drelm/timekeeping.h>
#include <drelm/list.h>
#include <drelm/rbtree.h>
#include <drelm/spinlock.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/percpu_counter.h>
#include <drelm/atomic64.h>
#include <drelm/timer.h>
#include <drelm/kobject.h>
#include <drelm/completion.h>
#include <drelm/workqueue.h>
#include <drelm/shrinker.h>
#include <drelm/wait.h>
#include <drelm/sched.h>
#include <drelm/rcupdate.h>
#include <crypto/hash.h>
#include <asm/atomic.h>

extern "C" {

struct jbd2_journal;
struct jbd2_journal_handle;
struct jbd2_inode;
struct jbd2_transaction_s;
struct ext4_groupinfo;
struct ext4_locality_group;
struct extent_status;
struct ext4_li_request;
struct mb_cache;
struct proc_dir_entry;
struct kstatfs;
struct kiocb;

typedef jbd2_journal_handle handle_t;

typedef unsigned int ext4_group_t;  // block group number
typedef u64 ext4_fsblk_t;           // physical block number
typedef u32 ext4_lblk_t;            // logical block number within a file
typedef int ext4_grpblk_t;          // cluster offset within a group

// ---------------------------------------------------------------------------
// Constants of the format.

#define EXT4_SUPER_MAGIC 0xEF53
#define EXT4_MIN_BLOCK_SIZE 1024
#define EXT4_MAX_BLOCK_SIZE 65536
#define EXT4_MIN_BLOCK_LOG_SIZE 10
#define EXT4_MAX_BLOCK_LOG_SIZE 16
#define EXT4_MIN_DESC_SIZE 32
#define EXT4_MIN_DESC_SIZE_64BIT 64
#define EXT4_MAX_DESC_SIZE EXT4_MIN_BLOCK_SIZE

// Reserved inode numbers.
#define EXT4_BAD_INO 1
#define EXT4_ROOT_INO 2
#define EXT4_USR_QUOTA_INO 3
#define EXT4_GRP_QUOTA_INO 4
#define EXT4_BOOT_LOADER_INO 5
#define EXT4_UNDEL_DIR_INO 6
#define EXT4_RESIZE_INO 7
#define EXT4_JOURNAL_INO 8
#define EXT4_GOOD_OLD_FIRST_INO 11
#define EXT4_GOOD_OLD_INODE_SIZE 128
#define EXT4_GOOD_OLD_REV 0
#define EXT4_DYNAMIC_REV 1
#define EXT4_MAX_SUPP_REV EXT4_DYNAMIC_REV

// The block map of an inode: 12 direct words and three indirect ones.
#define EXT4_NDIR_BLOCKS 12
#define EXT4_IND_BLOCK EXT4_NDIR_BLOCKS
#define EXT4_DIND_BLOCK (EXT4_IND_BLOCK + 1)
#define EXT4_TIND_BLOCK (EXT4_DIND_BLOCK + 1)
#define EXT4_N_BLOCKS (EXT4_TIND_BLOCK + 1)

#define EXT4_LINK_MAX 65000
// Blocks a block-mapped file can address, and the largest file size the
// page cache can index.
#define EXT4_MAX_BLOCK_FILE_PHYS 0xFFFFFFFF
#define EXT4_MAX_LFS_FILESIZE 0x7FFFFFFFFFFLL
#define EXT4_NAME_LEN 255

// The superblock's state word (and the in-memory mount state).
#define EXT4_VALID_FS 0x0001
#define EXT4_ERROR_FS 0x0002
#define EXT4_ORPHAN_FS 0x0004

// Error behaviour stored in the superblock.
#define EXT4_ERRORS_CONTINUE 1
#define EXT4_ERRORS_RO 2
#define EXT4_ERRORS_PANIC 3

// The creator operating system; 0 is the one whose checksums are kept.
#define EXT4_OS_OWN 0
#define EXT4_OS_HURD 1

// Superblock flags (0x160).
#define EXT2_FLAGS_SIGNED_HASH 0x0001
#define EXT2_FLAGS_UNSIGNED_HASH 0x0002

// Metadata checksum type.
#define EXT4_CRC32C_CHKSUM 1

// Directory-index hash versions.
#define DX_HASH_LEGACY 0
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5

// ---------------------------------------------------------------------------
// Feature bits.

#define EXT4_FEATURE_COMPAT_DIR_PREALLOC 0x0001
#define EXT4_FEATURE_COMPAT_IMAGIC_INODES 0x0002
#define EXT4_FEATURE_COMPAT_HAS_JOURNAL 0x0004
#define EXT4_FEATURE_COMPAT_EXT_ATTR 0x0008
#define EXT4_FEATURE_COMPAT_RESIZE_INODE 0x0010
#define EXT4_FEATURE_COMPAT_DIR_INDEX 0x0020
#define EXT4_FEATURE_COMPAT_SPARSE_SUPER2 0x0200

#define EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT4_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT4_FEATURE_RO_COMPAT_BTREE_DIR 0x0004
#define EXT4_FEATURE_RO_COMPAT_HUGE_FILE 0x0008
#define EXT4_FEATURE_RO_COMPAT_GDT_CSUM 0x0010
#define EXT4_FEATURE_RO_COMPAT_DIR_NLINK 0x0020
#define EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE 0x0040
#define EXT4_FEATURE_RO_COMPAT_QUOTA 0x0100
#define EXT4_FEATURE_RO_COMPAT_BIGALLOC 0x0200
#define EXT4_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400

#define EXT4_FEATURE_INCOMPAT_COMPRESSION 0x0001
#define EXT4_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT4_FEATURE_INCOMPAT_RECOVER 0x0004
#define EXT4_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008
#define EXT4_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT4_FEATURE_INCOMPAT_EXTENTS 0x0040
#define EXT4_FEATURE_INCOMPAT_64BIT 0x0080
#define EXT4_FEATURE_INCOMPAT_MMP 0x0100
#define EXT4_FEATURE_INCOMPAT_FLEX_BG 0x0200
#define EXT4_FEATURE_INCOMPAT_INLINE_DATA 0x8000

#define EXT4_FEATURE_COMPAT_SUPP EXT4_FEATURE_COMPAT_EXT_ATTR
#define EXT4_FEATURE_INCOMPAT_SUPP 0x83D6
#define EXT4_FEATURE_RO_COMPAT_SUPP 0x077F

// Default mount options stored in the superblock (0x100).
#define EXT4_DEFM_DEBUG 0x0001
#define EXT4_DEFM_BSDGROUPS 0x0002
#define EXT4_DEFM_XATTR_USER 0x0004
#define EXT4_DEFM_ACL 0x0008
#define EXT4_DEFM_UID16 0x0010
#define EXT4_DEFM_JMODE 0x0060
#define EXT4_DEFM_JMODE_DATA 0x0020
#define EXT4_DEFM_JMODE_ORDERED 0x0040
#define EXT4_DEFM_JMODE_WBACK 0x0060
#define EXT4_DEFM_NOBARRIER 0x0100
#define EXT4_DEFM_BLOCK_VALIDITY 0x0200
#define EXT4_DEFM_DISCARD 0x0400
#define EXT4_DEFM_NODELALLOC 0x0800

// ---------------------------------------------------------------------------
// The on-disk superblock: 1,024 bytes at byte 1,024 of the volume.

struct ext4_disk_super {
    __le32 s_inodes_count;
    __le32 s_blocks_count_lo;
    __le32 s_r_blocks_count_lo;
    __le32 s_free_blocks_count_lo;
    __le32 s_free_inodes_count;  // 0x10
    __le32 s_first_data_block;
    __le32 s_log_block_size;
    __le32 s_log_cluster_size;
    __le32 s_blocks_per_group;  // 0x20
    __le32 s_clusters_per_group;
    __le32 s_inodes_per_group;
    __le32 s_mtime;
    __le32 s_wtime;  // 0x30
    __le16 s_mnt_count;
    __le16 s_max_mnt_count;
    __le16 s_magic;
    __le16 s_state;
    __le16 s_errors;
    __le16 s_minor_rev_level;
    __le32 s_lastcheck;  // 0x40
    __le32 s_checkinterval;
    __le32 s_creator_os;
    __le32 s_rev_level;
    __le16 s_def_resuid;  // 0x50
    __le16 s_def_resgid;
    __le32 s_first_ino;
    __le16 s_inode_size;
    __le16 s_block_group_nr;
    __le32 s_feature_compat;
    __le32 s_feature_incompat;  // 0x60
    __le32 s_feature_ro_compat;
    u8 s_uuid[16];  // 0x68
    char s_volume_name[16];  // 0x78
    char s_last_mounted[64];  // 0x88
    __le32 s_algorithm_usage_bitmap;  // 0xC8
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    __le16 s_reserved_gdt_blocks;
    u8 s_journal_uuid[16];  // 0xD0
    __le32 s_journal_inum;  // 0xE0
    __le32 s_journal_dev;
    __le32 s_last_orphan;
    __le32 s_hash_seed[4];  // 0xEC
    u8 s_def_hash_version;  // 0xFC
    u8 s_jnl_backup_type;
    __le16 s_desc_size;
    __le32 s_default_mount_opts;  // 0x100
    __le32 s_first_meta_bg;
    __le32 s_mkfs_time;
    __le32 s_jnl_blocks[17];  // 0x10C
    __le32 s_blocks_count_hi;  // 0x150
    __le32 s_r_blocks_count_hi;
    __le32 s_free_blocks_count_hi;
    __le16 s_min_extra_isize;
    __le16 s_want_extra_isize;
    __le32 s_flags;  // 0x160
    __le16 s_raid_stride;
    __le16 s_mmp_update_interval;
    __le64 s_mmp_block;  // 0x168
    __le32 s_raid_stripe_width;  // 0x170
    u8 s_log_groups_per_flex;
    u8 s_checksum_type;
    __le16 s_reserved_pad;
    __le64 s_kbytes_written;  // 0x178
    __le32 s_snapshot_inum;  // 0x180
    __le32 s_snapshot_id;
    __le64 s_snapshot_r_blocks_count;  // 0x188
    __le32 s_snapshot_list;  // 0x190
    __le32 s_error_count;  // 0x194
    __le32 s_first_error_time;
    __le32 s_first_error_ino;
    __le64 s_first_error_block;  // 0x1A0
    u8 s_first_error_func[32];  // 0x1A8
    __le32 s_first_error_line;  // 0x1C8
    __le32 s_last_error_time;
    __le32 s_last_error_ino;
    __le32 s_last_error_line;
    __le64 s_last_error_block;  // 0x1D8
    u8 s_last_error_func[32];  // 0x1E0
    u8 s_mount_opts[64];  // 0x200
    __le32 s_usr_quota_inum;  // 0x240
    __le32 s_grp_quota_inum;
    __le32 s_overhead_clusters;  // 0x248
    __le32 s_backup_bgs[2];  // 0x24C: the groups holding backups under SPARSE_SUPER2
    __le32 s_reserved[106];
    __le32 s_checksum;  // 0x3FC
};
static_assert(sizeof(ext4_disk_super) == 1024);
static_assert(__builtin_offsetof(ext4_disk_super, s_magic) == 0x38);
static_assert(__builtin_offsetof(ext4_disk_super, s_uuid) == 0x68);
static_assert(__builtin_offsetof(ext4_disk_super, s_journal_uuid) == 0xD0);
static_assert(__builtin_offsetof(ext4_disk_super, s_default_mount_opts) == 0x100);
static_assert(__builtin_offsetof(ext4_disk_super, s_blocks_count_hi) == 0x150);
static_assert(__builtin_offsetof(ext4_disk_super, s_mmp_block) == 0x168);
static_assert(__builtin_offsetof(ext4_disk_super, s_kbytes_written) == 0x178);
static_assert(__builtin_offsetof(ext4_disk_super, s_error_count) == 0x194);
static_assert(__builtin_offsetof(ext4_disk_super, s_last_error_block) == 0x1D8);
static_assert(__builtin_offsetof(ext4_disk_super, s_mount_opts) == 0x200);
static_assert(__builtin_offsetof(ext4_disk_super, s_overhead_clusters) == 0x248);
static_assert(__builtin_offsetof(ext4_disk_super, s_backup_bgs) == 0x24C);
static_assert(__builtin_offsetof(ext4_disk_super, s_checksum) == 0x3FC);

// The bytes of the error-information area that journal replay must keep.
#define EXT4_S_ERR_START __builtin_offsetof(ext4_disk_super, s_error_count)
#define EXT4_S_ERR_END __builtin_offsetof(ext4_disk_super, s_mount_opts)

// ---------------------------------------------------------------------------
// Group descriptors: 32 bytes, or the superblock's size with 64-bit blocks.

#define EXT4_BG_INODE_UNINIT 0x0001
#define EXT4_BG_BLOCK_UNINIT 0x0002
#define EXT4_BG_INODE_ZEROED 0x0004

struct ext4_group_desc {
    __le32 bg_block_bitmap_lo;
    __le32 bg_inode_bitmap_lo;
    __le32 bg_inode_table_lo;
    __le16 bg_free_blocks_count_lo;
    __le16 bg_free_inodes_count_lo;
    __le16 bg_used_dirs_count_lo;
    __le16 bg_flags;
    __le32 bg_exclude_bitmap_lo;
    __le16 bg_block_bitmap_csum_lo;
    __le16 bg_inode_bitmap_csum_lo;
    __le16 bg_itable_unused_lo;
    __le16 bg_checksum;
    __le32 bg_block_bitmap_hi;
    __le32 bg_inode_bitmap_hi;
    __le32 bg_inode_table_hi;
    __le16 bg_free_blocks_count_hi;
    __le16 bg_free_inodes_count_hi;
    __le16 bg_used_dirs_count_hi;
    __le16 bg_itable_unused_hi;
    __le32 bg_exclude_bitmap_hi;
    __le16 bg_block_bitmap_csum_hi;
    __le16 bg_inode_bitmap_csum_hi;
    __le32 bg_reserved;
};
static_assert(sizeof(ext4_group_desc) == 64);
static_assert(__builtin_offsetof(ext4_group_desc, bg_checksum) == 0x1E);
static_assert(__builtin_offsetof(ext4_group_desc, bg_block_bitmap_csum_hi) == 0x38);

// The descriptor fields that exist only in descriptors of this size or more.
#define EXT4_BG_BLOCK_BITMAP_CSUM_HI_END 0x3A
#define EXT4_BG_INODE_BITMAP_CSUM_HI_END 0x3C

// Per flex group counters, kept in memory only.
struct ext4_flex_group {
    atomic64_t free_clusters;
    atomic_t free_inodes;
    atomic_t used_dirs;
};

// ---------------------------------------------------------------------------
// The on-disk inode.

struct ext4_disk_inode {
    __le16 i_mode;
    __le16 i_uid;
    __le32 i_size_lo;
    __le32 i_atime;
    __le32 i_ctime;
    __le32 i_mtime;
    __le32 i_dtime;
    __le16 i_gid;
    __le16 i_links_count;
    __le32 i_blocks_lo;
    __le32 i_flags;
    __le32 i_version_lo;
    __le32 i_block[EXT4_N_BLOCKS];
    __le32 i_generation;
    __le32 i_file_acl_lo;
    __le32 i_size_high;
    __le32 i_obso_faddr;
    __le16 i_blocks_high;
    __le16 i_file_acl_high;
    __le16 i_uid_high;
    __le16 i_gid_high;
    __le16 i_checksum_lo;
    __le16 i_reserved;
    __le16 i_extra_isize;
    __le16 i_checksum_hi;
    __le32 i_ctime_extra;
    __le32 i_mtime_extra;
    __le32 i_atime_extra;
    __le32 i_crtime;
    __le32 i_crtime_extra;
    __le32 i_version_hi;
};
static_assert(sizeof(ext4_disk_inode) == 156);
static_assert(__builtin_offsetof(ext4_disk_inode, i_block) == 0x28);
static_assert(__builtin_offsetof(ext4_disk_inode, i_generation) == 0x64);
static_assert(__builtin_offsetof(ext4_disk_inode, i_checksum_lo) == 0x7C);
static_assert(__builtin_offsetof(ext4_disk_inode, i_extra_isize) == 0x80);
static_assert(__builtin_offsetof(ext4_disk_inode, i_version_hi) == 0x98);

// The extra area's fields end here, so its largest defined size is 28.
#define EXT4_INODE_EXTRA_END 156
#define EXT4_MAX_EXTRA_ISIZE (EXT4_INODE_EXTRA_END - EXT4_GOOD_OLD_INODE_SIZE)
// Magic word of the in-inode extended-attribute area.
#define EXT4_XATTR_MAGIC 0xEA020000

// Whether a field of the extra area is present in an inode with this extra size.
#define EXT4_FITS_IN_INODE(raw, einode, field)                                              \
    ((__builtin_offsetof(ext4_disk_inode, field) + sizeof((raw)->field)) <=                 \
     (EXT4_GOOD_OLD_INODE_SIZE + (einode)->i_extra_isize))

// Inode flags (the flags word at 0x20).
#define EXT4_SECRM_FL 0x00000001
#define EXT4_UNRM_FL 0x00000002
#define EXT4_COMPR_FL 0x00000004
#define EXT4_SYNC_FL 0x00000008
#define EXT4_IMMUTABLE_FL 0x00000010
#define EXT4_APPEND_FL 0x00000020
#define EXT4_NODUMP_FL 0x00000040
#define EXT4_NOATIME_FL 0x00000080
#define EXT4_NOCOMPR_FL 0x00000400
#define EXT4_INDEX_FL 0x00001000
#define EXT4_JOURNAL_DATA_FL 0x00004000
#define EXT4_NOTAIL_FL 0x00008000
#define EXT4_DIRSYNC_FL 0x00010000
#define EXT4_TOPDIR_FL 0x00020000
#define EXT4_HUGE_FILE_FL 0x00040000
#define EXT4_EXTENTS_FL 0x00080000
#define EXT4_EA_INODE_FL 0x00200000
#define EXT4_EOFBLOCKS_FL 0x00400000
#define EXT4_INLINE_DATA_FL 0x10000000

#define EXT4_FL_USER_VISIBLE 0x004BDFFF
#define EXT4_FL_USER_MODIFIABLE 0x004B80FF
// Flags a new inode takes from its parent directory.
#define EXT4_FL_INHERITED_DIR 0x0001C4CF
#define EXT4_FL_INHERITED_REG 0x0000C4CF
#define EXT4_FL_INHERITED_OTHER 0x000000C0

// Bit numbers of the same flags, for the atomic bit operations.
enum {
    EXT4_INODE_SECRM = 0,
    EXT4_INODE_UNRM = 1,
    EXT4_INODE_COMPR = 2,
    EXT4_INODE_SYNC = 3,
    EXT4_INODE_IMMUTABLE = 4,
    EXT4_INODE_APPEND = 5,
    EXT4_INODE_NODUMP = 6,
    EXT4_INODE_NOATIME = 7,
    EXT4_INODE_NOCOMPR = 10,
    EXT4_INODE_INDEX = 12,
    EXT4_INODE_JOURNAL_DATA = 14,
    EXT4_INODE_NOTAIL = 15,
    EXT4_INODE_DIRSYNC = 16,
    EXT4_INODE_TOPDIR = 17,
    EXT4_INODE_HUGE_FILE = 18,
    EXT4_INODE_EXTENTS = 19,
    EXT4_INODE_EA_INODE = 21,
    EXT4_INODE_EOFBLOCKS = 22,
    EXT4_INODE_INLINE_DATA = 28,
};

// Dynamic state bits of an in-memory inode.
enum {
    EXT4_STATE_JDATA = 0,           // journalled data pending
    EXT4_STATE_NEW = 1,             // record zeroed before the first write
    EXT4_STATE_XATTR = 2,           // in-inode extended attributes present
    EXT4_STATE_NO_EXPAND = 3,       // no room to grow the extra area
    EXT4_STATE_DA_ALLOC_CLOSE = 4,  // allocate delayed blocks on close
    EXT4_STATE_EXT_MIGRATE = 5,     // being migrated to extents
    EXT4_STATE_DIO_UNWRITTEN = 6,   // a direct write left unwritten extents
    EXT4_STATE_DELALLOC_RESERVED = 8,
    EXT4_STATE_DIOREAD_LOCK = 9,    // direct reads must take the lock
    EXT4_STATE_MAY_INLINE_DATA = 10,
    EXT4_STATE_DA_DATA_LOST = 11,   // writeback dropped delayed data: said once
};

// ---------------------------------------------------------------------------
// Directory entries, the leaf checksum tail and the index records.

#define EXT4_FT_UNKNOWN 0
#define EXT4_FT_REG_FILE 1
#define EXT4_FT_DIR 2
#define EXT4_FT_CHRDEV 3
#define EXT4_FT_BLKDEV 4
#define EXT4_FT_FIFO 5
#define EXT4_FT_SOCK 6
#define EXT4_FT_SYMLINK 7
#define EXT4_FT_MAX 8
#define EXT4_FT_DIR_CSUM 0xDE

struct ext4_dir_entry_2 {
    __le32 inode;
    __le16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT4_NAME_LEN];
};
static_assert(__builtin_offsetof(ext4_dir_entry_2, name) == 8);

struct ext4_dir_entry_tail {
    __le32 det_reserved_zero1;
    __le16 det_rec_len;
    u8 det_reserved_zero2;
    u8 det_reserved_ft;
    __le32 det_checksum;
};
static_assert(sizeof(ext4_dir_entry_tail) == 12);

#define EXT4_DIR_PAD 4
#define EXT4_DIR_ROUND (EXT4_DIR_PAD - 1)
// The space an entry with a name of this length needs.
#define EXT4_DIR_REC_LEN(name_len) (((name_len) + 8 + EXT4_DIR_ROUND) & ~EXT4_DIR_ROUND)
#define EXT4_MAX_REC_LEN ((1 << 16) - 1)

// The tail of a directory block at the end of its data.
#define EXT4_DIRENT_TAIL(block, blocksize) \
    ((ext4_dir_entry_tail*)(((char*)(block)) + ((blocksize) - sizeof(ext4_dir_entry_tail))))

// The internal result for a structurally damaged directory index; it
// makes callers fall back to the unindexed algorithms.
#define ERR_BAD_DX_DIR (-75000)

// Hash information of a directory-index operation.
struct dx_hash_info {
    u32 hash;
    u32 minor_hash;
    int hash_version;
    u32* seed;
};

// The hash that ends a hash-order directory read.
#define EXT4_HTREE_EOF_32BIT ((1UL << (32 - 1)) - 1)
#define EXT4_HTREE_EOF_64BIT ((1ULL << (64 - 1)) - 1)

// ---------------------------------------------------------------------------
// Mount options (the option word of the per-mount record).

#define EXT4_MOUNT_GRPID 0x00000004
#define EXT4_MOUNT_DEBUG 0x00000008
#define EXT4_MOUNT_ERRORS_CONT 0x00000010
#define EXT4_MOUNT_ERRORS_RO 0x00000020
#define EXT4_MOUNT_ERRORS_PANIC 0x00000040
#define EXT4_MOUNT_ERRORS_MASK 0x00000070
#define EXT4_MOUNT_MINIX_DF 0x00000080
#define EXT4_MOUNT_NOLOAD 0x00000100
#define EXT4_MOUNT_DATA_FLAGS 0x00000C00
#define EXT4_MOUNT_JOURNAL_DATA 0x00000400
#define EXT4_MOUNT_ORDERED_DATA 0x00000800
#define EXT4_MOUNT_WRITEBACK_DATA 0x00000C00
#define EXT4_MOUNT_NO_UID32 0x00002000
#define EXT4_MOUNT_XATTR_USER 0x00004000
#define EXT4_MOUNT_POSIX_ACL 0x00008000
#define EXT4_MOUNT_NO_AUTO_DA_ALLOC 0x00010000
#define EXT4_MOUNT_BARRIER 0x00020000
#define EXT4_MOUNT_QUOTA 0x00080000
#define EXT4_MOUNT_USRQUOTA 0x00100000
#define EXT4_MOUNT_GRPQUOTA 0x00200000
#define EXT4_MOUNT_DIOREAD_NOLOCK 0x00400000
#define EXT4_MOUNT_JOURNAL_CHECKSUM 0x00800000
#define EXT4_MOUNT_JOURNAL_ASYNC_COMMIT 0x01000000
#define EXT4_MOUNT_DELALLOC 0x08000000
#define EXT4_MOUNT_DATA_ERR_ABORT 0x10000000
#define EXT4_MOUNT_BLOCK_VALIDITY 0x20000000
#define EXT4_MOUNT_DISCARD 0x40000000
#define EXT4_MOUNT_INIT_INODE_TABLE 0x80000000

// Second option word.
#define EXT4_MOUNT2_EXPLICIT_DELALLOC 0x00000001

// Mount flags.
#define EXT4_MF_MNTDIR_SAMPLED 0x0001
#define EXT4_MF_FS_ABORTED 0x0002
#define EXT4_MF_JOURNAL_GOING 0x0004  // errors no longer go through the journal

#define EXT4_DEF_RESUID 0
#define EXT4_DEF_RESGID 0
#define EXT4_DEF_INODE_READAHEAD_BLKS 32
#define EXT4_DEF_LI_WAIT_MULT 10
#define EXT4_DEF_MIN_BATCH_TIME 0
#define EXT4_DEF_MAX_BATCH_TIME 15000
#define EXT4_DEF_COMMIT_INTERVAL_MS 5000
#define EXT4_MAX_TRANS_DATA 64U

// ---------------------------------------------------------------------------
// Block mapping requests (ext4_map_blocks and the extent and indirect maps).

struct ext4_map_request {
    ext4_fsblk_t m_pblk;
    ext4_lblk_t m_lblk;
    unsigned int m_len;
    unsigned int m_flags;
};

// Request flags.
#define EXT4_GET_BLOCKS_CREATE 0x0001
#define EXT4_GET_BLOCKS_UNINIT_EXT 0x0002
#define EXT4_GET_BLOCKS_CREATE_UNINIT_EXT (EXT4_GET_BLOCKS_UNINIT_EXT | EXT4_GET_BLOCKS_CREATE)
#define EXT4_GET_BLOCKS_DELALLOC_RESERVE 0x0004
#define EXT4_GET_BLOCKS_PRE_IO 0x0008
#define EXT4_GET_BLOCKS_CONVERT 0x0010
#define EXT4_GET_BLOCKS_IO_CREATE_EXT (EXT4_GET_BLOCKS_PRE_IO | EXT4_GET_BLOCKS_CREATE_UNINIT_EXT)
#define EXT4_GET_BLOCKS_IO_CONVERT_EXT (EXT4_GET_BLOCKS_CONVERT | EXT4_GET_BLOCKS_CREATE_UNINIT_EXT)
#define EXT4_GET_BLOCKS_METADATA_NOFAIL 0x0020
#define EXT4_GET_BLOCKS_NO_NORMALIZE 0x0040
#define EXT4_GET_BLOCKS_KEEP_SIZE 0x0080
#define EXT4_GET_BLOCKS_NO_LOCK 0x0100
#define EXT4_GET_BLOCKS_NO_PUT_HOLE 0x0200

// Buffer state bits of ext4, above the journal's.
enum {
    BH_Uninit = 24,    // the block lies in an uninitialised extent
    BH_Da_Mapped = 25, // allocated from a cluster that already had blocks
    BH_Kept = 27,      // on a page's first buffer: the write-out keeps the page back for room
};

// Further buffer states: the in-memory bitmap is valid (even if the block
// was never written), and the journal's "verified" bit (the block passed
// its checks once), bit 23.
enum {
    BH_BITMAP_UPTODATE = 26,
    EXT4_BH_VERIFIED = 23,
};
static inline int bitmap_uptodate(buffer_head* bh)
{
    return buffer_uptodate(bh) && test_bit(BH_BITMAP_UPTODATE, &bh->b_state);
}
static inline void set_bitmap_uptodate(buffer_head* bh) { set_bit(BH_BITMAP_UPTODATE, &bh->b_state); }
static inline int ext4_buffer_verified(buffer_head* bh) { return test_bit(EXT4_BH_VERIFIED, &bh->b_state); }
static inline void ext4_set_buffer_verified(buffer_head* bh) { set_bit(EXT4_BH_VERIFIED, &bh->b_state); }
static inline void ext4_clear_buffer_verified(buffer_head* bh) { clear_bit(EXT4_BH_VERIFIED, &bh->b_state); }
static inline int buffer_uninit(buffer_head* bh) { return test_bit(BH_Uninit, &bh->b_state); }
static inline void set_buffer_uninit(buffer_head* bh) { set_bit(BH_Uninit, &bh->b_state); }
static inline void clear_buffer_uninit(buffer_head* bh) { clear_bit(BH_Uninit, &bh->b_state); }
static inline int buffer_da_mapped(buffer_head* bh) { return test_bit(BH_Da_Mapped, &bh->b_state); }

// Bitmaps on disk are little-endian bit strings, as the processor's own.
static inline void ext4_set_bit(unsigned long nr, void* addr) { __set_bit(nr, (unsigned long*)addr); }
static inline void ext4_clear_bit(unsigned long nr, void* addr) { __clear_bit(nr, (unsigned long*)addr); }
static inline int ext4_test_bit(unsigned long nr, const void* addr) { return test_bit(nr, (const unsigned long*)addr); }
static inline int ext4_test_and_set_bit(unsigned long nr, void* addr)
{
    return __test_and_set_bit(nr, (unsigned long*)addr);
}
static inline int ext4_test_and_clear_bit(unsigned long nr, void* addr)
{
    return __test_and_clear_bit(nr, (unsigned long*)addr);
}
static inline unsigned long ext4_find_next_zero_bit(const void* addr, unsigned long size, unsigned long offset)
{
    return find_next_zero_bit((const unsigned long*)addr, size, offset);
}
static inline unsigned long ext4_find_next_bit(const void* addr, unsigned long size, unsigned long offset)
{
    return find_next_bit((const unsigned long*)addr, size, offset);
}

// Result flags, in buffer-state positions so that they copy into a buffer.
#define EXT4_MAP_NEW (1 << BH_New)
#define EXT4_MAP_MAPPED (1 << BH_Mapped)
#define EXT4_MAP_UNWRITTEN (1 << BH_Unwritten)
#define EXT4_MAP_BOUNDARY (1 << BH_Boundary)
#define EXT4_MAP_UNINIT (1 << BH_Uninit)
#define EXT4_MAP_FROM_CLUSTER (1 << BH_Da_Mapped)
#define EXT4_MAP_FLAGS \
    (EXT4_MAP_NEW | EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN | EXT4_MAP_BOUNDARY | EXT4_MAP_UNINIT | \
     EXT4_MAP_FROM_CLUSTER)

// Copies a mapping's flags into a buffer of a page: the journal drops its
// head (clearing the journal bit) and I/O completion changes other bits on
// another CPU meanwhile, and a plain store would bring a cleared bit back.
static inline void ext4_update_bh_state(buffer_head* bh, unsigned long flags)
{
    flags &= EXT4_MAP_FLAGS;
    unsigned long old = READ_ONCE(bh->b_state);
    for (;;) {
        unsigned long want = (old & ~EXT4_MAP_FLAGS) | flags;
        if (want == old)
            return;
        unsigned long seen = cmpxchg(&bh->b_state, old, want);
        if (seen == old)
            return;
        old = seen;
    }
}

// The block number a delayed buffer is mapped to until it is allocated.
#define EXT4_DELAYED_FAKE_BLOCK 0xFFFFFFFFFFFF0000ULL

// ---------------------------------------------------------------------------
// Write completion records (page I/O).

#define EXT4_IO_END_UNWRITTEN 0x0001
#define EXT4_IO_END_ERROR 0x0002
#define EXT4_IO_END_DIRECT 0x0004
#define MAX_IO_PAGES 128

struct ext4_io_page {
    page* p_page;
    atomic_t p_count;
};

struct ext4_io_end {
    list_head list;
    inode* inode;
    unsigned int flag;
    loff_t offset;
    ssize_t size;
    kiocb* iocb;
    int result;
    int num_io_pages;
    ext4_io_page* pages[MAX_IO_PAGES];
};

struct ext4_io_submit {
    int io_op;
    bio* io_bio;
    ext4_io_end* io_end;
    sector_t io_next_block;
};

// Work run after a transaction commits (embedded in the owner's record).
struct ext4_journal_cb_entry {
    list_head jce_list;
    void (*jce_func)(super_block* sb, ext4_journal_cb_entry* jce, int error);
};

// The group locks of a mount: group g uses lock g & 7, each on its own
// cache line.
#define EXT4_NR_GROUP_LOCKS 8
struct ext4_group_lock_slot {
    spinlock_t lock;
} __attribute__((aligned(32)));
struct ext4_group_locks {
    ext4_group_lock_slot locks[EXT4_NR_GROUP_LOCKS];
};

// ---------------------------------------------------------------------------
// The per-mount record.

// Where an error was reported: what the superblock's first and last error
// fields record.
struct ext4_error_site {
    u32 time;  // 0: none
    u32 line;
    u32 ino;
    u64 block;
    const char* func;
};

struct ext4_error_record {
    u32 count;  // not yet in the superblock's count
    ext4_error_site first, last;
};

struct ext4_incore_super {
    // Geometry.
    unsigned long s_desc_size;
    unsigned long s_inodes_per_block;
    unsigned long s_blocks_per_group;
    unsigned long s_clusters_per_group;
    unsigned long s_inodes_per_group;
    unsigned long s_itb_per_group;
    unsigned long s_gdb_count;
    unsigned long s_desc_per_block;
    ext4_group_t s_groups_count;
    ext4_group_t s_blockfile_groups;
    unsigned long s_overhead;  // clusters
    unsigned int s_cluster_ratio;
    unsigned int s_cluster_bits;
    int s_addr_per_block_bits;
    int s_desc_per_block_bits;
    int s_inode_size;
    int s_first_ino;
    loff_t s_bitmap_maxbytes;

    // The superblock and the descriptor blocks.
    buffer_head* s_sbh;
    ext4_disk_super* s_es;
    ext4_fsblk_t s_sb_block;  // in 1 KiB units
    // Published with rcu_assign_pointer before s_gdb_count grows, read
    // through ext4_get_group_desc.
    buffer_head** s_group_desc;

    // Options.
    unsigned int s_mount_opt;
    unsigned int s_mount_opt2;
    unsigned int s_def_mount_opt;
    unsigned int s_mount_flags;
    unsigned int s_journal_devnum;  // given by "journal_dev="
    uid_t s_resuid;
    gid_t s_resgid;
    unsigned long s_commit_interval;  // jiffies
    u32 s_min_batch_time;
    u32 s_max_batch_time;
    unsigned int s_inode_readahead_blks;
    unsigned int s_inode_goal;
    unsigned long s_stripe;
    unsigned int s_li_wait_mult;
    unsigned int s_max_writeback_mb_bump;
    unsigned int s_extent_max_zeroout_kb;
    unsigned int s_max_dir_size_kb;
    unsigned int s_want_extra_isize;
    unsigned short s_mount_state;
    unsigned long s_resize_flags;

    // Counters.
    percpu_counter s_freeclusters_counter;
    percpu_counter s_freeinodes_counter;
    percpu_counter s_dirs_counter;
    percpu_counter s_dirtyclusters_counter;
    percpu_counter s_extent_cache_cnt;
    u64 s_sectors_written_start;
    u64 s_kbytes_written;

    // Flex groups.
    unsigned int s_log_groups_per_flex;
    // Published with rcu_assign_pointer, read with ext4_flex_counters.
    struct ext4_flex_group* s_flex_groups;
    ext4_group_t s_flex_groups_allocated;
    // Arrays that online resize replaced: other CPUs may still be reading
    // them, so they are freed at unmount.
    struct ext4_retired_array* s_retired_arrays;

    // The 8 group locks and their contention counter.
    ext4_group_locks* s_blockgroup_lock;
    atomic_t s_lock_busy;

    // Directory hashing.
    u32 s_hash_seed[4];
    int s_def_hash_version;
    int s_hash_unsigned;  // 3 when names hash as unsigned characters

    // Journal and orphans.
    jbd2_journal* s_journal;
    block_device* journal_bdev;
    list_head s_orphan;
    mutex s_orphan_lock;
    spinlock_t s_md_lock;  // callback lists and the allocator's stream goal
    u32 s_next_generation;
    spinlock_t s_next_gen_lock;

    // Services around the mount.
    proc_dir_entry* s_proc;
    kobject s_kobj;
    completion s_kobj_unregister;
    workqueue_struct* dio_unwritten_wq;
    timer_list s_err_report;
    // Errors reported since the superblock last took them, under
    // s_error_lock; s_error_work writes them through a running journal.
    spinlock_t s_error_lock;
    ext4_error_record s_error;
    work_struct s_error_work;
    ext4_li_request* s_li_request;
    task_struct* s_mmp_tsk;
    crypto_shash* s_chksum_driver;
    u32 s_csum_seed;
    super_block* s_sb;

    // Block validity: the system-zone tree.
    rb_root system_blks;

    // The block allocator.
    ext4_groupinfo*** s_group_info;
    unsigned int s_group_info_size;
    inode* s_buddy_cache;
    spinlock_t s_bal_lock;
    unsigned short* s_mb_offsets;
    unsigned int* s_mb_maxs;
    unsigned int s_mb_max_to_scan;
    unsigned int s_mb_min_to_scan;
    unsigned int s_mb_stats;
    unsigned int s_mb_order2_reqs;
    unsigned int s_mb_group_prealloc;
    unsigned int s_mb_stream_request;
    unsigned long s_mb_last_group;
    unsigned long s_mb_last_start;
    atomic_t s_bal_reqs;
    atomic_t s_bal_success;
    atomic_t s_bal_allocated;
    atomic_t s_bal_ex_scanned;
    atomic_t s_bal_goals;
    atomic_t s_bal_breaks;
    atomic_t s_bal_2orders;
    unsigned long s_mb_buddies_generated;
    unsigned long long s_mb_generation_time;
    atomic_t s_mb_lost_chunks;
    atomic64_t s_mb_corrupt_clusters;  // free clusters of groups nothing is allocated from
    atomic_t s_mb_free_pending;        // clusters freed in transactions not yet committed
    atomic_t s_mb_preallocated;
    atomic_t s_mb_discarded;
    atomic_t s_last_trim_minblks;
    ext4_locality_group* s_locality_groups;  // one per CPU

    // The extent-status cache's reclaim list.
    shrinker s_es_shrinker;
    list_head s_es_lru;
    spinlock_t s_es_lru_lock;

    // The extended-attribute block cache.
    mb_cache* s_mb_cache;
};

static inline ext4_incore_super* EXT4_SB(super_block* sb) { return (ext4_incore_super*)sb->s_fs_info; }

// ---------------------------------------------------------------------------
// The in-memory inode.

struct ext4_es_tree {
    rb_root root;
    extent_status* cache_es;
};

struct ext4_incore_inode {
    __le32 i_data[EXT4_N_BLOCKS];  // in disk byte order
    u32 i_dtime;                   // also the next orphan's number
    ext4_fsblk_t i_file_acl;
    ext4_group_t i_block_group;
    ext4_lblk_t i_dir_start_lookup;
    unsigned long i_state_flags;
    unsigned long i_flags;
    rw_semaphore xattr_sem;
    list_head i_orphan;
    loff_t i_disksize;
    rw_semaphore i_data_sem;
    inode vfs_inode;
    jbd2_inode* jinode;
    timespec i_crtime;

    // Block preallocations of the allocator.
    list_head i_prealloc_list;
    spinlock_t i_prealloc_lock;

    // Extent-status cache.
    ext4_es_tree i_es_tree;
    rwlock_t i_es_lock;
    list_head i_es_lru;
    unsigned int i_es_lru_nr;

    ext4_group_t i_last_alloc_group;

    // Delayed-allocation reservations, in clusters.
    unsigned int i_reserved_data_blocks;
    unsigned int i_reserved_meta_blocks;
    unsigned int i_allocated_meta_blocks;
    ext4_lblk_t i_da_metadata_calc_last_lblock;
    int i_da_metadata_calc_len;
    spinlock_t i_block_reservation_lock;

    u16 i_extra_isize;
    u16 i_inline_off;
    u16 i_inline_size;

    // Completed writes awaiting unwritten-extent conversion.
    list_head i_completed_io_list;
    spinlock_t i_completed_io_lock;
    atomic_t i_ioend_count;
    atomic_t i_unwritten;
    work_struct i_unwritten_work;
    ext4_io_end* cur_aio_dio;

    // Transactions fsync and fdatasync wait for.
    u32 i_sync_tid;
    u32 i_datasync_tid;
    // Pages writepage kept for want of room, ever: an fsync that sees it
    // move during its write-out fails, however many run at once.
    atomic_t i_room_keeps;

    u32 i_csum_seed;
    // Held while the record in the table block is filled and summed.
    spinlock_t i_raw_lock;
};

static inline ext4_incore_inode* EXT4_I(inode* i)
{
    return (ext4_incore_inode*)((char*)i - __builtin_offsetof(ext4_incore_inode, vfs_inode));
}

// Inode location in its inode-table block.
struct ext4_iloc {
    buffer_head* bh;
    unsigned long offset;
    ext4_group_t block_group;
};

static inline ext4_disk_inode* ext4_raw_inode(ext4_iloc* iloc)
{
    return (ext4_disk_inode*)(iloc->bh->b_data + iloc->offset);
}

// ---------------------------------------------------------------------------
// Small accessors.

#define EXT4_BLOCK_SIZE(s) ((s)->s_blocksize)
#define EXT4_BLOCK_SIZE_BITS(s) ((s)->s_blocksize_bits)
#define EXT4_ADDR_PER_BLOCK(s) (EXT4_BLOCK_SIZE(s) / sizeof(u32))
#define EXT4_CLUSTER_SIZE(s) (EXT4_BLOCK_SIZE(s) << EXT4_SB(s)->s_cluster_bits)
#define EXT4_INODE_SIZE(s) (EXT4_SB(s)->s_inode_size)
#define EXT4_FIRST_INO(s) (EXT4_SB(s)->s_first_ino)
#define EXT4_BLOCKS_PER_GROUP(s) (EXT4_SB(s)->s_blocks_per_group)
#define EXT4_CLUSTERS_PER_GROUP(s) (EXT4_SB(s)->s_clusters_per_group)
#define EXT4_INODES_PER_GROUP(s) (EXT4_SB(s)->s_inodes_per_group)
#define EXT4_INODES_PER_BLOCK(s) (EXT4_SB(s)->s_inodes_per_block)
#define EXT4_DESC_PER_BLOCK(s) (EXT4_SB(s)->s_desc_per_block)
#define EXT4_DESC_SIZE(s) (EXT4_SB(s)->s_desc_size)
#define EXT4_DESC_PER_BLOCK_BITS(s) (EXT4_SB(s)->s_desc_per_block_bits)
#define EXT4_ADDR_PER_BLOCK_BITS(s) (EXT4_SB(s)->s_addr_per_block_bits)

// Block and cluster conversions.
#define EXT4_C2B(sbi, cluster) ((ext4_fsblk_t)(cluster) << (sbi)->s_cluster_bits)
#define EXT4_B2C(sbi, blk) ((blk) >> (sbi)->s_cluster_bits)
#define EXT4_NUM_B2C(sbi, blks) (((blks) + (sbi)->s_cluster_ratio - 1) >> (sbi)->s_cluster_bits)
#define EXT4_PBLK_CMASK(s, pblk) ((pblk) & ~((ext4_fsblk_t)(s)->s_cluster_ratio - 1))
#define EXT4_LBLK_CMASK(s, lblk) ((lblk) & ~((ext4_lblk_t)(s)->s_cluster_ratio - 1))

// Features.
#define EXT4_HAS_COMPAT_FEATURE(sb, mask) ((EXT4_SB(sb)->s_es->s_feature_compat & cpu_to_le32(mask)) != 0)
#define EXT4_HAS_RO_COMPAT_FEATURE(sb, mask) \
    ((EXT4_SB(sb)->s_es->s_feature_ro_compat & cpu_to_le32(mask)) != 0)
#define EXT4_HAS_INCOMPAT_FEATURE(sb, mask) \
    ((EXT4_SB(sb)->s_es->s_feature_incompat & cpu_to_le32(mask)) != 0)
#define EXT4_SET_COMPAT_FEATURE(sb, mask) (EXT4_SB(sb)->s_es->s_feature_compat |= cpu_to_le32(mask))
#define EXT4_SET_RO_COMPAT_FEATURE(sb, mask) (EXT4_SB(sb)->s_es->s_feature_ro_compat |= cpu_to_le32(mask))
#define EXT4_SET_INCOMPAT_FEATURE(sb, mask) (EXT4_SB(sb)->s_es->s_feature_incompat |= cpu_to_le32(mask))
#define EXT4_CLEAR_COMPAT_FEATURE(sb, mask) (EXT4_SB(sb)->s_es->s_feature_compat &= ~cpu_to_le32(mask))
#define EXT4_CLEAR_RO_COMPAT_FEATURE(sb, mask) (EXT4_SB(sb)->s_es->s_feature_ro_compat &= ~cpu_to_le32(mask))
#define EXT4_CLEAR_INCOMPAT_FEATURE(sb, mask) (EXT4_SB(sb)->s_es->s_feature_incompat &= ~cpu_to_le32(mask))

static inline int ext4_has_metadata_csum(super_block* sb)
{
    return EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
}
static inline int ext4_has_group_desc_csum(super_block* sb)
{
    return EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM |
                                              EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
}
// The flags that say a group's bitmaps were never written (EXT4_BG_*_UNINIT)
// mean something only where group checksums vouch for the descriptor.
static inline bool ext4_bg_flag_trusted(super_block* sb, const ext4_group_desc* gdp, u16 flag)
{
    return ext4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(flag));
}

// Options.
#define clear_opt(sb, opt) (EXT4_SB(sb)->s_mount_opt &= ~EXT4_MOUNT_##opt)
#define set_opt(sb, opt) (EXT4_SB(sb)->s_mount_opt |= EXT4_MOUNT_##opt)
#define test_opt(sb, opt) (EXT4_SB(sb)->s_mount_opt & EXT4_MOUNT_##opt)
#define clear_opt2(sb, opt) (EXT4_SB(sb)->s_mount_opt2 &= ~EXT4_MOUNT2_##opt)
#define set_opt2(sb, opt) (EXT4_SB(sb)->s_mount_opt2 |= EXT4_MOUNT2_##opt)
#define test_opt2(sb, opt) (EXT4_SB(sb)->s_mount_opt2 & EXT4_MOUNT2_##opt)

static inline void ext4_set_mount_flag(super_block* sb, unsigned int bit)
{
    __atomic_fetch_or(&EXT4_SB(sb)->s_mount_flags, bit, __ATOMIC_SEQ_CST);
}
static inline int ext4_test_mount_flag(super_block* sb, unsigned int bit)
{
    return (__atomic_load_n(&EXT4_SB(sb)->s_mount_flags, __ATOMIC_RELAXED) & bit) != 0;
}
// An aborted volume takes no more writes: syncfs reports that, as fsync
// does, also once the abort has made it read-only.  Raised before the
// abort flag, which comes before the read-only flag.
static inline void ext4_mark_fs_aborted(super_block* sb)
{
    __atomic_store_n(&sb->s_rdonly_error, -EROFS, __ATOMIC_RELAXED);
    ext4_set_mount_flag(sb, EXT4_MF_FS_ABORTED);
}

// Inode flag and state bits.
static inline int ext4_test_inode_flag(inode* i, int bit) { return test_bit(bit, &EXT4_I(i)->i_flags); }
static inline void ext4_set_inode_flag(inode* i, int bit) { set_bit(bit, &EXT4_I(i)->i_flags); }
static inline void ext4_clear_inode_flag(inode* i, int bit) { clear_bit(bit, &EXT4_I(i)->i_flags); }
static inline int ext4_test_inode_state(inode* i, int bit) { return test_bit(bit, &EXT4_I(i)->i_state_flags); }
static inline void ext4_set_inode_state(inode* i, int bit) { set_bit(bit, &EXT4_I(i)->i_state_flags); }
static inline void ext4_clear_inode_state(inode* i, int bit) { clear_bit(bit, &EXT4_I(i)->i_state_flags); }

// Whether an inode number names an inode that may exist.
static inline int ext4_valid_inum(super_block* sb, unsigned long ino)
{
    return ino == EXT4_ROOT_INO || ino == EXT4_USR_QUOTA_INO || ino == EXT4_GRP_QUOTA_INO ||
           ino == EXT4_RESIZE_INO || ino == EXT4_JOURNAL_INO ||
           (ino >= (unsigned long)EXT4_FIRST_INO(sb) &&
            ino <= le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count));
}

// Superblock block counts.
static inline ext4_fsblk_t ext4_blocks_count(ext4_disk_super* es)
{
    return ((ext4_fsblk_t)le32_to_cpu(es->s_blocks_count_hi) << 32) | le32_to_cpu(es->s_blocks_count_lo);
}
static inline ext4_fsblk_t ext4_r_blocks_count(ext4_disk_super* es)
{
    return ((ext4_fsblk_t)le32_to_cpu(es->s_r_blocks_count_hi) << 32) | le32_to_cpu(es->s_r_blocks_count_lo);
}
static inline ext4_fsblk_t ext4_free_blocks_count(ext4_disk_super* es)
{
    return ((ext4_fsblk_t)le32_to_cpu(es->s_free_blocks_count_hi) << 32) |
           le32_to_cpu(es->s_free_blocks_count_lo);
}
static inline void ext4_blocks_count_set(ext4_disk_super* es, ext4_fsblk_t blk)
{
    es->s_blocks_count_lo = cpu_to_le32((u32)blk);
    es->s_blocks_count_hi = cpu_to_le32(blk >> 32);
}
static inline void ext4_free_blocks_count_set(ext4_disk_super* es, ext4_fsblk_t blk)
{
    es->s_free_blocks_count_lo = cpu_to_le32((u32)blk);
    es->s_free_blocks_count_hi = cpu_to_le32(blk >> 32);
}
static inline void ext4_r_blocks_count_set(ext4_disk_super* es, ext4_fsblk_t blk)
{
    es->s_r_blocks_count_lo = cpu_to_le32((u32)blk);
    es->s_r_blocks_count_hi = cpu_to_le32(blk >> 32);
}

// Group geometry.
static inline ext4_fsblk_t ext4_group_first_block_no(super_block* sb, ext4_group_t group_no)
{
    return (ext4_fsblk_t)group_no * EXT4_BLOCKS_PER_GROUP(sb) +
           le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block);
}

// The group lock of a group: one of the 8 locks of the mount.
static inline spinlock_t* ext4_group_lock_ptr(super_block* sb, ext4_group_t group)
{
    return &EXT4_SB(sb)->s_blockgroup_lock->locks[group & (EXT4_NR_GROUP_LOCKS - 1)].lock;
}
void ext4_lock_group(super_block* sb, ext4_group_t group);
static inline void ext4_unlock_group(super_block* sb, ext4_group_t group)
{
    spin_unlock(ext4_group_lock_ptr(sb, group));
}

// Flex group of a group.
static inline ext4_group_t ext4_flex_group(ext4_incore_super* sbi, ext4_group_t block_group)
{
    return block_group >> sbi->s_log_groups_per_flex;
}
static inline unsigned int ext4_flex_bg_size(ext4_incore_super* sbi) { return 1 << sbi->s_log_groups_per_flex; }

// The counters of flex group `flex`. Online resize moves them to a bigger
// array; whoever changes them holds an RCU read section from this call to
// the last change, so that resize can wait for changes still landing in the
// old array and fold them into the new one.
static inline struct ext4_flex_group* ext4_flex_counters(ext4_incore_super* sbi, ext4_group_t flex)
{
    return &rcu_dereference(sbi->s_flex_groups)[flex];
}

// The raw CRC32C register continued over a buffer through the mount's
// checksum transform.
u32 ext4_chksum(ext4_incore_super* sbi, u32 crc, const void* address, unsigned int length);

// ---------------------------------------------------------------------------
// Data modes of an inode.

#define EXT4_INODE_JOURNAL_DATA_MODE 0x01
#define EXT4_INODE_ORDERED_DATA_MODE 0x02
#define EXT4_INODE_WRITEBACK_DATA_MODE 0x04

int ext4_inode_journal_mode(inode* i);
static inline int ext4_should_journal_data(inode* i)
{
    return ext4_inode_journal_mode(i) & EXT4_INODE_JOURNAL_DATA_MODE;
}
static inline int ext4_should_order_data(inode* i)
{
    return ext4_inode_journal_mode(i) & EXT4_INODE_ORDERED_DATA_MODE;
}
static inline int ext4_should_writeback_data(inode* i)
{
    return ext4_inode_journal_mode(i) & EXT4_INODE_WRITEBACK_DATA_MODE;
}
// Whether direct reads of the inode may run without the inode lock.
static inline int ext4_should_dioread_nolock(inode* i)
{
    if (!test_opt(i->i_sb, DIOREAD_NOLOCK))
        return 0;
    if (!S_ISREG(i->i_mode))
        return 0;
    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return 0;
    if (ext4_should_journal_data(i))
        return 0;
    return 1;
}

// A symbolic link whose target is kept in the inode's block map: it has
// no blocks beyond its extended-attribute block.
static inline int ext4_inode_is_fast_symlink(inode* i)
{
    int ea_blocks = EXT4_I(i)->i_file_acl ? (i->i_sb->s_blocksize >> 9) : 0;
    return S_ISLNK(i->i_mode) && i->i_blocks - ea_blocks == 0;
}

// Journal credits of one data-block change with its attribute block
// (the room an inode update asks for to grow its extra area).
static inline int ext4_data_trans_credits(super_block* sb)
{
    return EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 31 : 12;
}

// Whether changes of a directory's names are synchronous.
static inline int ext4_is_dirsync(inode* i)
{
    return (i->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (i->i_flags & (S_SYNC | S_DIRSYNC));
}

// Allocation flag (shared by every allocator caller): the superuser's
// reserved blocks may be used.
#define EXT4_ALLOC_USE_ROOT_BLOCKS 0x1000

// ioctl.cpp
long ext4_ioctl(file* f, unsigned int cmd, unsigned long arg);

// migrate.cpp: converts an indirect-mapped inode to extents in place; the
// caller holds the inode's mutex.
int ext4_ext_migrate(inode* i);

// mmp.cpp: multiple-mount protection.  The mount check is 0 when the
// volume may be mounted read-write (its updater thread then runs), 1 when
// the mount must fail.
int ext4_multi_mount_protect(super_block* sb, ext4_fsblk_t mmp_block);
void ext4_stop_mmpd(super_block* sb);
int kmmpd(void* data);
int read_mmp_block(super_block* sb, buffer_head** bh, ext4_fsblk_t mmp_block);
int write_mmp_block(super_block* sb, buffer_head* bh);
void ext4_mmp_csum_set(super_block* sb, void* mmp);
int ext4_mmp_csum_verify(super_block* sb, const void* mmp);
void __dump_mmp_msg(super_block* sb, const void* mmp, const char* function, unsigned int line, const char* msg);
#define dump_mmp_msg(sb, mmp, msg) __dump_mmp_msg((sb), (mmp), __func__, __LINE__, (msg))

// "Now" in ext4 timestamps.
static inline timespec ext4_current_time(inode* i)
{
    if (i->i_sb->s_time_gran < 1000000000)
        return current_fs_time(i->i_sb);
    timespec now = {(time_t)get_seconds(), 0};
    return now;
}

// The hashed tables of wait queues and mutexes (page-io.cpp defines them,
// the start-up code initialises them).
#define EXT4_WQ_HASH_SZ 37
extern wait_queue_head ext4__ioend_wq[EXT4_WQ_HASH_SZ];
extern mutex ext4__aio_mutex[EXT4_WQ_HASH_SZ];
#define ext4_ioend_wq(v) (&ext4__ioend_wq[((unsigned long)(v)) % EXT4_WQ_HASH_SZ])
#define ext4_aio_mutex(v) (&ext4__aio_mutex[((unsigned long)(v)) % EXT4_WQ_HASH_SZ])

// ---------------------------------------------------------------------------
// Global objects.  The start-up code (ext4_init_fs) creates the caches and
// directories and defines them; the other Parts define the rest, as noted.

struct kmem_cache;
struct kset;
struct ext4_lazy_init;

extern kset* ext4_kset;                 // start-up: /sys/fs/ext4
extern proc_dir_entry* ext4_proc_root;  // start-up: /proc/fs/ext4 (may be null)
extern kmem_cache* ext4_inode_cachep;   // start-up: "ext4_inode_cache"
struct ext4_features {
    kobject f_kobj;
    completion f_kobj_unregister;
};
extern ext4_features* ext4_feat;  // start-up: /sys/fs/ext4/features
extern kobj_type ext4_feat_ktype; // sysfs.cpp: the feature files
void ext4_inode_init_once(void* obj);  // super.cpp: constructor of "ext4_inode_cache"
extern ext4_lazy_init* ext4_li_info;   // lazyinit.cpp
extern mutex ext4_li_mtx;              // lazyinit.cpp
extern task_struct* ext4_lazyinit_task;  // lazyinit.cpp
int ext4_init_fs(void);
void ext4_exit_fs(void);

// ---------------------------------------------------------------------------
// Messages (the printers themselves live with the journal wrappers).

void ext4_msg(super_block* sb, const char* prefix, const char* fmt, ...) __printf(3, 4);
void __ext4_error(super_block* sb, const char* function, unsigned int line, const char* fmt, ...)
    __printf(4, 5);
void __ext4_warning(super_block* sb, const char* function, unsigned int line, const char* fmt, ...)
    __printf(4, 5);
void ext4_error_inode(inode* i, const char* function, unsigned int line, ext4_fsblk_t block,
                      const char* fmt, ...) __printf(5, 6);
void ext4_error_file(file* f, const char* function, unsigned int line, ext4_fsblk_t block,
                     const char* fmt, ...) __printf(5, 6);
void __ext4_std_error(super_block* sb, const char* function, unsigned int line, int errno_);
void __ext4_abort(super_block* sb, const char* function, unsigned int line, const char* fmt, ...)
    __printf(4, 5);
void __ext4_grp_locked_error(const char* function, unsigned int line, super_block* sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char* fmt, ...) __printf(7, 8);
const char* ext4_decode_error(super_block* sb, int errno_, char nbuf[16]);
void __save_error_info(super_block* sb, const char* func, unsigned int line, unsigned long ino = 0,
                       ext4_fsblk_t block = 0);
void ext4_write_errors(super_block* sb);
void ext4_init_error_record(ext4_incore_super* sbi);
void ext4_flush_errors(super_block* sb);
void ext4_errors_without_journal(super_block* sb);
void ext4_handle_error(super_block* sb);

#define ext4_error(sb, ...) __ext4_error((sb), __func__, __LINE__, __VA_ARGS__)
#define ext4_warning(sb, ...) __ext4_warning((sb), __func__, __LINE__, __VA_ARGS__)
#define ext4_abort(sb, ...) __ext4_abort((sb), __func__, __LINE__, __VA_ARGS__)
#define EXT4_ERROR_INODE(inode, ...) ext4_error_inode((inode), __func__, __LINE__, 0, __VA_ARGS__)
#define EXT4_ERROR_INODE_BLOCK(inode, block, ...) \
    ext4_error_inode((inode), __func__, __LINE__, (block), __VA_ARGS__)
#define EXT4_ERROR_FILE(file, block, ...) ext4_error_file((file), __func__, __LINE__, (block), __VA_ARGS__)
#define ext4_std_error(sb, errno_)                                  \
    do {                                                            \
        if ((errno_))                                               \
            __ext4_std_error((sb), __func__, __LINE__, (errno_));   \
    } while (0)
#define ext4_grp_locked_error(sb, grp, ino, block, ...) \
    __ext4_grp_locked_error(__func__, __LINE__, (sb), (grp), (ino), (block), __VA_ARGS__)

// ---------------------------------------------------------------------------
// super.cpp: mount, unmount, superblock and errors.

extern file_system_type ext4_fs_type;
int ext4_calculate_overhead(super_block* sb);
int ext4_setup_super(super_block* sb, ext4_disk_super* es, int read_only);
int ext4_force_commit(super_block* sb);
int ext4_alloc_flex_bg_array(super_block* sb, ext4_group_t ngroup);
int ext4_commit_super(super_block* sb);
void ext4_update_dynamic_rev(super_block* sb);
loff_t ext4_map_max_size(super_block* sb, bool extents);
int ext4_feature_set_ok(super_block* sb, int readonly);
int ext4_superblock_csum_verify(super_block* sb, ext4_disk_super* es);
void ext4_superblock_csum_set(super_block* sb);
void ext4_kvfree(void* ptr);
void ext4_retire_array(super_block* sb, void* ptr);
void ext4_free_retired_arrays(ext4_incore_super* sbi);
void* ext4_kvmalloc(size_t size, gfp_t flags);
void* ext4_kvzalloc(size_t size, gfp_t flags);
void ext4_clear_inode(inode* i);
int ext4_register_li_request(super_block* sb, ext4_group_t first_not_zeroed);
void ext4_unregister_li_request(super_block* sb);
int ext4_register_sysfs(super_block* sb);
void ext4_unregister_sysfs(super_block* sb);
void ext4_init_journal_params(super_block* sb, jbd2_journal* journal);
void ext4_journal_commit_callback(jbd2_journal* journal, jbd2_transaction_s* txn);

// balloc.cpp: group descriptors, block bitmaps and free space.
ext4_group_desc* ext4_get_group_desc(super_block* sb, ext4_group_t block_group, buffer_head** bh);
ext4_fsblk_t ext4_block_bitmap(super_block* sb, ext4_group_desc* bg);
ext4_fsblk_t ext4_inode_bitmap(super_block* sb, ext4_group_desc* bg);
ext4_fsblk_t ext4_inode_table(super_block* sb, ext4_group_desc* bg);
u32 ext4_free_group_clusters(super_block* sb, ext4_group_desc* bg);
u32 ext4_free_inodes_count(super_block* sb, ext4_group_desc* bg);
u32 ext4_used_dirs_count(super_block* sb, ext4_group_desc* bg);
u32 ext4_itable_unused_count(super_block* sb, ext4_group_desc* bg);
void ext4_block_bitmap_set(super_block* sb, ext4_group_desc* bg, ext4_fsblk_t blk);
void ext4_inode_bitmap_set(super_block* sb, ext4_group_desc* bg, ext4_fsblk_t blk);
void ext4_inode_table_set(super_block* sb, ext4_group_desc* bg, ext4_fsblk_t blk);
void ext4_free_group_clusters_set(super_block* sb, ext4_group_desc* bg, u32 count);
void ext4_free_inodes_set(super_block* sb, ext4_group_desc* bg, u32 count);
void ext4_used_dirs_set(super_block* sb, ext4_group_desc* bg, u32 count);
void ext4_itable_unused_set(super_block* sb, ext4_group_desc* bg, u32 count);
u16 ext4_group_desc_csum(super_block* sb, u32 block_group, ext4_group_desc* gdp);
int ext4_group_desc_csum_verify(super_block* sb, u32 block_group, ext4_group_desc* gdp);
void ext4_group_desc_csum_set(super_block* sb, u32 block_group, ext4_group_desc* gdp);
void ext4_get_group_no_and_offset(super_block* sb, ext4_fsblk_t blocknr, ext4_group_t* blockgrpp,
                                  ext4_grpblk_t* offsetp);
int ext4_bg_has_super(super_block* sb, ext4_group_t group);
unsigned long ext4_bg_num_gdb(super_block* sb, ext4_group_t group);
unsigned ext4_free_clusters_after_init(super_block* sb, ext4_group_t block_group, ext4_group_desc* gdp);
ext4_fsblk_t ext4_count_free_clusters(super_block* sb);
bool ext4_block_bitmap_unused(super_block* sb, ext4_group_t group, ext4_group_desc* gdp);
ext4_group_t ext4_get_group_number(super_block* sb, ext4_fsblk_t block);
unsigned int ext4_num_base_meta_clusters(super_block* sb, ext4_group_t block_group);
unsigned int ext4_count_free(char* bitmap, unsigned int numchars);
buffer_head* ext4_read_block_bitmap_nowait(super_block* sb, ext4_group_t block_group);
int ext4_wait_block_bitmap(super_block* sb, ext4_group_t block_group, buffer_head* bh);
buffer_head* ext4_read_block_bitmap(super_block* sb, ext4_group_t block_group);
// Builds the bitmap of a never-initialised group (buffer locked, group
// lock held); 1 when the descriptor's checksum was bad and the group was
// made unusable, which the caller reports once the group lock is released.
int ext4_init_block_bitmap(super_block* sb, buffer_head* bh, ext4_group_t group, ext4_group_desc* gdp);
int ext4_block_bitmap_csum_verify(super_block* sb, ext4_group_t group, ext4_group_desc* gdp,
                                  buffer_head* bh);
void ext4_block_bitmap_csum_set(super_block* sb, ext4_group_t group, ext4_group_desc* gdp, buffer_head* bh);
int ext4_inode_bitmap_csum_verify(super_block* sb, ext4_group_t group, ext4_group_desc* gdp,
                                  buffer_head* bh, int sz);
void ext4_inode_bitmap_csum_set(super_block* sb, ext4_group_t group, ext4_group_desc* gdp,
                                buffer_head* bh, int sz);
int ext4_has_free_clusters(ext4_incore_super* sbi, s64 nclusters, unsigned int flags);
int ext4_claim_free_clusters(ext4_incore_super* sbi, s64 nclusters, unsigned int flags);
int ext4_should_retry_alloc(super_block* sb, int* retries);
// Whether transactions not yet committed freed clusters: their commit
// would give them back to the allocator.
bool ext4_free_pending(super_block* sb);
void ext4_unclaim_meta_blocks(inode* i, unsigned long count);
ext4_fsblk_t ext4_new_meta_blocks(handle_t* handle, inode* i, ext4_fsblk_t goal, unsigned int flags,
                                  unsigned long* count, int* errp);
ext4_fsblk_t ext4_inode_to_goal_block(inode* i);

// ialloc.cpp: inode bitmaps, allocation and freeing.
buffer_head* ext4_read_inode_bitmap(super_block* sb, ext4_group_t block_group);
bool ext4_inode_bitmap_unused(super_block* sb, ext4_group_t group, ext4_group_desc* gdp);
bool ext4_inode_group_refused(super_block* sb, ext4_group_t group, ext4_group_desc* gdp);
void ext4_report_used_uninit_group(super_block* sb, ext4_group_t group, ext4_group_desc* gdp,
                                   const char* func = __builtin_FUNCTION(), unsigned int line = __builtin_LINE());
void ext4_end_bitmap_read(buffer_head* bh, int uptodate);
void ext4_mark_bitmap_end(int start_bit, int end_bit, char* bitmap);
inode* __ext4_new_inode(handle_t* handle, inode* dir, umode_t mode, const qstr* qstr, u32 goal,
                        uid_t* owner, int handle_type, unsigned int line_no, int nblocks);
#define ext4_new_inode(handle, dir, mode, qstr, goal, owner) \
    __ext4_new_inode((handle), (dir), (mode), (qstr), (goal), (owner), 0, 0, 0)
#define ext4_new_inode_start_handle(dir, mode, qstr, goal, owner, type, nblocks) \
    __ext4_new_inode(nullptr, (dir), (mode), (qstr), (goal), (owner), (type), __LINE__, (nblocks))
void ext4_free_inode(handle_t* handle, inode* i);
inode* ext4_orphan_get(super_block* sb, unsigned long ino);
unsigned long ext4_count_free_inodes(super_block* sb);
unsigned long ext4_count_dirs(super_block* sb);
int ext4_init_inode_table(super_block* sb, ext4_group_t group, int barrier);

// inode.cpp: inodes, block mapping and the page cache.
int ext4_map_blocks(handle_t* handle, inode* i, ext4_map_request* map, int flags);
int ext4_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create);
int ext4_get_block_write(inode* i, sector_t iblock, buffer_head* bh_result, int create);
int ext4_get_block_overwrite(inode* i, sector_t iblock, buffer_head* bh_result, int create);
int ext4_get_block_into_prealloc(inode* i, sector_t iblock, buffer_head* bh, int create);
int ext4_da_get_block_prep(inode* i, sector_t iblock, buffer_head* bh, int create);
bool ext4_write_needs_conversion_room(inode* i, ext4_lblk_t first, ext4_lblk_t last, ext4_lblk_t end_block);
void ext4_da_update_reserve_space(inode* i, int used, int quota_claim);
// Gives back the reservation of a delayed block whose buffer is dropped
// from its page.
void ext4_da_release_block(inode* i, ext4_lblk_t lblk);
// Frees a block of the inode's map (extent tree or indirect block; flags
// EXT4_FREE_FORGET or 0); while the inode has delayed blocks it stays in
// their metadata reservation instead of becoming free.
void ext4_free_map_block(handle_t* handle, inode* i, ext4_fsblk_t block, int flags);
buffer_head* ext4_getblk(handle_t* handle, inode* i, ext4_lblk_t block, int create, int* err);
buffer_head* ext4_bread(handle_t* handle, inode* i, ext4_lblk_t block, int create, int* err);
int ext4_alloc_da_blocks(inode* i);
sector_t ext4_bmap(address_space* mapping, sector_t block);
int ext4_writepage(page* pg, writeback_control* wbc);
int ext4_da_writepages(address_space* mapping, writeback_control* wbc);
// Whether the file's pages reach the disk through the delayed-allocation
// write-out, which also reserves the blocks nothing reserved yet.
bool ext4_writes_delayed(const inode* i);
// Whether dirty blocks inside the size that have neither a disk block nor
// a reservation stay dirty for a writer that gives them space.
bool ext4_keeps_unreserved(inode* i);
// The page, kept back by the delayed write-out until room comes, is not
// any more (it is written or leaves the cache).
void ext4_page_unkept(page* pg);
int ext4_meta_trans_blocks(inode* i, int nrblocks, int chunk);
int ext4_chunk_trans_blocks(inode* i, int nrblocks);
int ext4_writepage_trans_blocks(inode* i);
inode* ext4_iget(super_block* sb, unsigned long ino);
int __ext4_get_inode_loc(inode* i, ext4_iloc* iloc, int in_mem);
int ext4_get_inode_loc(inode* i, ext4_iloc* iloc);
u32 ext4_inode_csum(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei);
int ext4_reserve_inode_write(handle_t* handle, inode* i, ext4_iloc* iloc);
int ext4_mark_iloc_dirty(handle_t* handle, inode* i, ext4_iloc* iloc);
int ext4_mark_inode_dirty(handle_t* handle, inode* i);
void ext4_dirty_inode(inode* i, int flags);
int ext4_write_inode(inode* i, writeback_control* wbc);
void ext4_set_inode_flags(inode* i);
void ext4_get_inode_flags(ext4_incore_inode* ei);
int ext4_getattr(vfsmount* mnt, dentry* d, stat_result* stat);
void ext4_set_aops(inode* i);
int ext4_can_truncate(inode* i);
void ext4_truncate(inode* i);
// Cuts back what a write that failed past the end of file instantiated
// there; a preallocation kept past the size stays.
void ext4_truncate_failed_write(inode* i);
int ext4_truncate_restart_trans(handle_t* handle, inode* i, int nblocks);
int ext4_punch_hole(file* f, loff_t offset, loff_t length);
int ext4_discard_partial_page_buffers(handle_t* handle, address_space* mapping, loff_t from, loff_t length,
                                      int flags);
#define EXT4_DISCARD_PARTIAL_PG_ZERO_UNMAPPED 0x0001
void ext4_wait_for_tail_page_commit(inode* i);
int ext4_setattr(dentry* d, iattr* attr);
void ext4_evict_inode(inode* i);
int ext4_change_inode_journal_flag(inode* i, int val);
int ext4_walk_page_buffers(handle_t* handle, buffer_head* head, unsigned from, unsigned to, int* partial,
                           int (*fn)(handle_t* handle, buffer_head* bh));
int do_journal_get_write_access(handle_t* handle, buffer_head* bh);
int ext4_get_block_journalled(inode* i, sector_t iblock, buffer_head* bh, int create);
int write_end_fn(handle_t* handle, buffer_head* bh);
int __ext4_journalled_invalidatepage(page* pg, unsigned long offset);
int ext4_page_mkwrite(vm_area_struct* vma, vm_fault* vmf);
int ext4_nonda_switch(super_block* sb);
static inline int ext4_getblk_hole_is_fake(ext4_fsblk_t b) { return b == EXT4_DELAYED_FAKE_BLOCK; }

// page-io.cpp: bios of file pages and their completion.
// A write into unwritten extents: the io_end converts them once done.
static inline void ext4_set_io_unwritten_flag(inode* i, ext4_io_end* io_end)
{
    if (!(io_end->flag & EXT4_IO_END_UNWRITTEN)) {
        io_end->flag |= EXT4_IO_END_UNWRITTEN;
        atomic_inc(&EXT4_I(i)->i_unwritten);
    }
}
ext4_io_end* ext4_init_io_end(inode* i, gfp_t flags);
void ext4_free_io_end(ext4_io_end* io);
void ext4_add_complete_io(ext4_io_end* io_end);
void ext4_end_io_work(work_struct* work);
int ext4_flush_unwritten_io(inode* i);
void ext4_ioend_shutdown(inode* i);
int ext4_bio_write_page(struct ext4_io_submit* io, page* pg, int len, writeback_control* wbc);
void ext4_io_submit(struct ext4_io_submit* io);
int ext4_init_pageio(void);
void ext4_exit_pageio(void);

// fsync.cpp
int ext4_sync_file(file* f, loff_t start, loff_t end, int datasync);

// dir.cpp and namei.cpp: directories.
extern const file_operations ext4_dir_operations;
extern const inode_operations ext4_dir_inode_operations;
extern const inode_operations ext4_special_inode_operations;
extern const unsigned char ext4_filetype_table[];
int __ext4_check_dir_entry(const char* function, unsigned int line, inode* dir, file* filp,
                           ext4_dir_entry_2* de, buffer_head* bh, char* buf, int size, unsigned int offset);
#define ext4_check_dir_entry(dir, filp, de, bh, buf, size, offset) \
    __ext4_check_dir_entry(__func__, __LINE__, (dir), (filp), (de), (bh), (buf), (size), (offset))
int ext4_htree_store_dirent(file* dir_file, u32 hash, u32 minor_hash, ext4_dir_entry_2* dirent);
void ext4_htree_free_dir_info(struct dir_private_info* p);
int ext4_htree_fill_tree(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash);
int ext4_find_dest_de(inode* dir, inode* i, buffer_head* bh, void* buf, int buf_size, const char* name,
                      int namelen, ext4_dir_entry_2** dest_de);
void ext4_insert_dentry(inode* i, ext4_dir_entry_2* de, int buf_size, const char* name, int namelen);
int search_dir(buffer_head* bh, char* search_buf, int buf_size, inode* dir, const qstr* d_name,
               unsigned int offset, ext4_dir_entry_2** res_dir);
int ext4_generic_delete_entry(handle_t* handle, inode* dir, ext4_dir_entry_2* de_del, buffer_head* bh,
                              void* entry_buf, int buf_size, int csum_size);
ext4_dir_entry_2* ext4_init_dot_dotdot(inode* i, ext4_dir_entry_2* de, int blocksize, int csum_size,
                                       unsigned int parent_ino, int dotdot_real_len);
void initialize_dirent_tail(ext4_dir_entry_tail* t, unsigned int blocksize);
int ext4_handle_dirty_dirent_node(handle_t* handle, inode* i, buffer_head* bh);
int ext4_dirent_csum_verify(inode* i, ext4_dir_entry_2* dirent);
int empty_dir(inode* i);
int ext4_add_entry(handle_t* handle, dentry* d, inode* i);
void ext4_inc_count(handle_t* handle, inode* i);
dentry* ext4_get_parent(dentry* child);
int ext4_orphan_add(handle_t* handle, inode* i);
int ext4_orphan_del(handle_t* handle, inode* i);

// Record lengths of directory entries: a plain count of bytes (blocks
// are at most the 4 KiB page here).
static inline unsigned int ext4_rec_len_from_disk(__le16 dlen, unsigned) { return le16_to_cpu(dlen); }
__le16 ext4_rec_len_to_disk(unsigned len, unsigned blocksize);

static inline ext4_dir_entry_2* ext4_next_entry(ext4_dir_entry_2* p, unsigned long blocksize)
{
    return (ext4_dir_entry_2*)((char*)p + ext4_rec_len_from_disk(p->rec_len, blocksize));
}

// file.cpp: regular files.
extern const file_operations ext4_file_operations;
extern const inode_operations ext4_file_inode_operations;
void ext4_unwritten_wait(inode* i);
loff_t ext4_llseek(file* f, loff_t offset, int origin);

// symlink.cpp
extern const inode_operations ext4_symlink_inode_operations;
extern const inode_operations ext4_fast_symlink_inode_operations;

// The directory reader's state on an open directory.
struct dir_private_info {
    rb_root root;
    rb_node* curr_node;
    struct fname* extra_fname;
    loff_t last_pos;
    u32 curr_hash;
    u32 curr_minor_hash;
    u32 next_hash;
};

// The hash of a directory name (versions 0-5) and the index lookup
// position of a hash in a 32- or 64-bit directory position.
int ext4fs_dirhash(const char* name, int len, dx_hash_info* hinfo);

}  // extern "C"
