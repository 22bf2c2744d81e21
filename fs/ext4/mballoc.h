// The multi-block allocator: per-group allocation records with their
// buddy data in the page cache of an internal inode, allocation requests
// with normalisation and group search, per-inode and per-CPU
// preallocations, freeing with after-commit release, trim, and the
// system-zone check of block references.
#pragma once

#include "ext4.h"
#include <drelm/jbd2.h>
#include <drelm/rcupdate.h>

struct seq_file;
struct file_operations;

extern "C" {

// The FITRIM range, all in bytes; on return len holds the bytes trimmed.
struct fstrim_range {
    u64 start;
    u64 len;
    u64 minlen;
};
static_assert(sizeof(fstrim_range) == 24);

// Allocation request flags.
#define EXT4_ALLOC_MERGE 0x0001
#define EXT4_ALLOC_RESERVED 0x0002
#define EXT4_ALLOC_METADATA 0x0004
#define EXT4_ALLOC_FIRST 0x0008
#define EXT4_ALLOC_BEST 0x0010
#define EXT4_ALLOC_DATA 0x0020
#define EXT4_ALLOC_NO_PREALLOC 0x0040
#define EXT4_ALLOC_GROUP 0x0080
#define EXT4_ALLOC_GOAL_ONLY 0x0100
#define EXT4_ALLOC_TRY_GOAL 0x0200
#define EXT4_ALLOC_DELALLOC_RESERVED 0x0400
#define EXT4_ALLOC_STREAM 0x0800
// EXT4_ALLOC_USE_ROOT_BLOCKS (0x1000) is in ext4.h.

// Free flags of ext4_free_blocks.
#define EXT4_FREE_METADATA 0x01
#define EXT4_FREE_FORGET 0x02
#define EXT4_FREE_VALIDATED 0x04
#define EXT4_FREE_NO_QUOTA_UPDATE 0x08
#define EXT4_FREE_KEEP_FIRST_CLUSTER 0x10
#define EXT4_FREE_KEEP_LAST_CLUSTER 0x20

// A request for blocks, filled by the caller.
struct ext4_alloc_request {
    inode* inode;
    unsigned int len;      // clusters wanted; on return clusters allocated
    ext4_lblk_t logical;
    ext4_lblk_t lleft;
    ext4_lblk_t lright;
    ext4_fsblk_t goal;
    ext4_fsblk_t pleft;    // 0: no left neighbour
    ext4_fsblk_t pright;   // 0: no right neighbour
    unsigned int flags;
};

// A run of clusters inside one group.
struct ext4_group_extent {
    ext4_lblk_t fe_logical;
    ext4_grpblk_t fe_start;
    ext4_group_t fe_group;
    ext4_grpblk_t fe_len;
};

// The state bits of a group record.
#define EXT4_GROUP_INFO_NEED_INIT_BIT 0
#define EXT4_GROUP_INFO_WAS_TRIMMED_BIT 1
// The block bitmap disagreed with the descriptor or failed its checks:
// nothing is allocated from the group until the volume is checked.
#define EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT 2

// The allocation record of one group; bb_counters has block-size bits + 2
// entries.
struct ext4_groupinfo {
    unsigned long bb_state;
    rb_root bb_free_root;
    ext4_grpblk_t bb_first_free;
    ext4_grpblk_t bb_free;
    ext4_grpblk_t bb_fragments;
    ext4_grpblk_t bb_largest_free_order;
    list_head bb_prealloc_list;
    rw_semaphore alloc_sem;
    ext4_grpblk_t bb_counters[];
};

// A buddy loaded for use: both page-cache pages pinned.
struct ext4_loaded_buddy {
    page* bd_buddy_page;
    void* bd_buddy;
    page* bd_bitmap_page;
    void* bd_bitmap;
    ext4_groupinfo* bd_info;
    super_block* bd_sb;
    u16 bd_blkbits;
    ext4_group_t bd_group;
};

// A preallocation: reserved in the in-core bitmap, still free on disk.
enum { MB_INODE_PA = 0, MB_GROUP_PA = 1 };

struct ext4_prealloc_space {
    list_head pa_inode_list;
    list_head pa_group_list;
    union {
        list_head pa_tmp_list;
        rcu_head pa_rcu;
    } u;
    spinlock_t pa_lock;
    atomic_t pa_count;
    unsigned pa_deleted;
    ext4_fsblk_t pa_pstart;
    ext4_lblk_t pa_lstart;
    ext4_grpblk_t pa_len;
    ext4_grpblk_t pa_free;
    unsigned short pa_type;
    spinlock_t* pa_obj_lock;
    inode* pa_inode;
};

// The per-CPU locality group of small-file allocations.
#define PREALLOC_TB_SIZE 10
struct ext4_locality_group {
    mutex lg_mutex;
    list_head lg_prealloc_list[PREALLOC_TB_SIZE];
    spinlock_t lg_prealloc_lock;
};

// A freed extent held back until its transaction commits.
struct ext4_free_data {
    ext4_journal_cb_entry efd_jce;
    rb_node efd_node;
    ext4_group_t efd_group;
    ext4_grpblk_t efd_start_cluster;
    ext4_grpblk_t efd_count;
    tid_t efd_tid;
};

// Status and criterion values of an allocation.
#define AC_STATUS_CONTINUE 1
#define AC_STATUS_FOUND 2
#define AC_STATUS_BREAK 3

// One allocation call.
struct ext4_allocation_context {
    inode* ac_inode;
    super_block* ac_sb;
    ext4_group_extent ac_o_ex;
    ext4_group_extent ac_g_ex;
    ext4_group_extent ac_b_ex;
    ext4_group_extent ac_f_ex;
    u16 ac_groups_scanned;
    u16 ac_found;
    u16 ac_tail;
    u16 ac_buddy;
    u16 ac_flags;
    u8 ac_status;
    u8 ac_criteria;
    u8 ac_2order;
    u8 ac_op;
    page* ac_bitmap_page;
    page* ac_buddy_page;
    ext4_prealloc_space* ac_pa;
    ext4_locality_group* ac_lg;
};

#define AC_OP_ALLOCATE 1
#define AC_OP_PREALLOC 2

// Allocation.
ext4_fsblk_t ext4_mb_new_blocks(handle_t* handle, ext4_alloc_request* ar, int* errp);
void ext4_discard_preallocations(inode* i);

// Freeing.
void ext4_free_blocks(handle_t* handle, inode* i, buffer_head* bh, ext4_fsblk_t block, unsigned long count,
                      int flags);
int ext4_group_add_blocks(handle_t* handle, super_block* sb, ext4_fsblk_t block, unsigned long count);

// Set-up, teardown, trim and the group records (also used by resize).
int ext4_init_mballoc(void);
void ext4_exit_mballoc(void);
int ext4_mb_init(super_block* sb);
int ext4_mb_release(super_block* sb);
int ext4_trim_fs(super_block* sb, fstrim_range* range);
int ext4_mb_alloc_groupinfo(super_block* sb, ext4_group_t ngroups);
int ext4_mb_add_groupinfo(super_block* sb, ext4_group_t group, ext4_group_desc* desc);
int ext4_mb_init_group(super_block* sb, ext4_group_t group);
int ext4_mb_load_buddy(super_block* sb, ext4_group_t group, ext4_loaded_buddy* e4b);
void ext4_mb_unload_buddy(ext4_loaded_buddy* e4b);
bool ext4_mb_mark_bitmap_corrupt(super_block* sb, ext4_group_t group);
bool ext4_mb_group_refused(super_block* sb, ext4_group_t group);
void ext4_set_bits(void* bm, int cur, int len);
void mb_clear_bits(void* bm, int cur, int len);
extern const file_operations ext4_mb_seq_groups_fops;

// System zone: the metadata runs block references must not touch.
int ext4_init_system_zone(void);
void ext4_exit_system_zone(void);
int ext4_setup_system_zone(super_block* sb);
void ext4_release_system_zone(super_block* sb);
int ext4_data_block_valid(ext4_incore_super* sbi, ext4_fsblk_t start_blk, unsigned int count);
int ext4_check_blockref(const char* function, unsigned int line, inode* i, __le32* p, unsigned int max);

}  // extern "C"

static inline ext4_groupinfo* ext4_get_group_info(super_block* sb, ext4_group_t group)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    // Online resize publishes a bigger array with rcu_assign_pointer.
    ext4_groupinfo** grp_info = rcu_dereference(sbi->s_group_info)[group >> EXT4_DESC_PER_BLOCK_BITS(sb)];
    return grp_info[group & (EXT4_DESC_PER_BLOCK(sb) - 1)];
}

static inline int EXT4_MB_GRP_NEED_INIT(ext4_groupinfo* grp)
{
    return test_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
}

static inline int EXT4_MB_GRP_BBITMAP_CORRUPT(ext4_groupinfo* grp)
{
    return test_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state);
}

#define ext4_check_indirect_blockref(inode, bh)                                                   \
    ext4_check_blockref(__func__, __LINE__, (inode), (__le32*)(bh)->b_data,                       \
                        EXT4_ADDR_PER_BLOCK((inode)->i_sb))
#define ext4_check_inode_blockref(inode) \
    ext4_check_blockref(__func__, __LINE__, (inode), EXT4_I(inode)->i_data, EXT4_NDIR_BLOCKS)
