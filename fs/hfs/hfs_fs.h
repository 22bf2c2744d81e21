// HFS in memory: the per-mount record with the volume bitmap, the B-tree
// engine's trees, cached nodes and search cursors, and the HFS part of
// every inode, with the routines the files of this directory share.
#pragma once

#include <drelm/fs.h>
#include <drelm/page_set.h>
#include <drelm/buffer_head.h>
#include <drelm/bitops.h>
#include <drelm/cpp.h>
#include <drelm/err.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/nls.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <drelm/writeback.h>
#include <asm/atomic.h>
#include "hfs.h"

struct page;
struct seq_file;

// ---------------------------------------------------------------------------
// B-trees.

struct hfs_btree;
struct hfs_bnode;

typedef int (*btree_keycmp)(const hfs_btree_key*, const hfs_btree_key*);

constexpr int HFS_NODE_HASH_SIZE = 256;

struct hfs_btree {
    super_block* sb;
    inode* tree_inode;
    btree_keycmp keycmp;
    u32 cnid;
    u32 root;
    u32 leaf_count;
    u32 leaf_head;
    u32 leaf_tail;
    u32 node_count;
    u32 free_nodes;
    u32 attributes;
    unsigned int node_size;
    unsigned int node_size_shift;
    unsigned int max_key_len;
    unsigned int depth;
    mutex tree_lock;
    unsigned int pages_per_bnode;
    spinlock_t hash_lock;
    hfs_bnode* node_hash[HFS_NODE_HASH_SIZE];
    int node_hash_cnt;
    // Set while a commit writes the tree file: at any other time its
    // pages stay dirty in the cache (commit.cpp).
    bool committing;
    // The copy the last commit switched away from, kept for the next one
    // to bring up to date and switch to; the disk names it nowhere, so a
    // power cut leaves its blocks marked used.  stale holds the pages it
    // lacks (every page past stale.pages too); with stale_all it lacks
    // them all.  Under commit_mutex.
    hfs_extent_rec spare_ext;
    u16 spare_blocks;
    page_set stale;
    bool stale_all;
};

struct hfs_bnode {
    hfs_btree* tree;
    u32 prev;
    u32 this_node;
    u32 next;
    u32 parent;
    u16 num_recs;
    u8 type;
    u8 height;
    hfs_bnode* next_hash;
    unsigned long flags;
    wait_queue_head lock_wq;
    atomic_t refcnt;
    unsigned int page_offset;
    page* page[0];
};

enum : int {
    HFS_BNODE_ERROR = 0,
    HFS_BNODE_NEW = 1,
    HFS_BNODE_DELETED = 2,
};

struct hfs_find_data {
    hfs_btree_key* key;
    hfs_btree_key* search_key;
    hfs_btree* tree;
    hfs_bnode* bnode;
    int record;
    int keyoffset, keylength;
    int entryoffset, entrylength;
};

// ---------------------------------------------------------------------------
// The per-mount record.

struct hfs_volume_info {
    buffer_head* mdb_bh;
    hfs_mdb* mdb;
    buffer_head* alt_mdb_bh;
    hfs_mdb* alt_mdb;
    __be32* bitmap;
    hfs_btree* ext_tree;
    hfs_btree* cat_tree;
    u32 file_count;
    u32 folder_count;
    u32 next_id;
    u32 clumpablks;
    u32 fs_start;
    u32 part_start;
    u16 root_files;
    u16 root_dirs;
    u16 fs_ablocks;
    u16 free_ablocks;
    u32 alloc_blksz;
    int s_quiet;
    __be32 s_type;
    __be32 s_creator;
    umode_t s_file_umask;
    umode_t s_dir_umask;
    uid_t s_uid;
    gid_t s_gid;
    int session;
    int part;
    nls_table* nls_io;
    nls_table* nls_disk;
    mutex bitmap_lock;
    unsigned long flags;
    int fs_div;
    super_block* sb;
    int work_queued;
    delayed_work mdb_work;
    spinlock_t work_lock;
    // Guards the volume's counters and next_id against namespace changes
    // running at once in different directories.
    spinlock_t counter_lock;
    // Runs freed since the last commit, under bitmap_lock: the disk's
    // trees may still name them, so they are neither reused nor cleared
    // in the bitmap before a commit has made the trees that dropped them
    // durable.
    hfs_extent* pending_frees;
    u32 pending_count;
    u32 pending_room;
    u32 pending_blocks;  // in all, counted free by statfs
    // One commit at a time (commit.cpp).
    mutex commit_mutex;
};

enum : int {
    HFS_FLG_BITMAP_DIRTY = 0,
    HFS_FLG_MDB_DIRTY = 1,
    HFS_FLG_ALT_MDB_DIRTY = 2,
    // The master directory block that names the trees was written and the
    // flush after it refused: the disk may hold it or the one before.
    HFS_FLG_MDB_UNSETTLED = 3,
};

constexpr int HFS_BITMAP_SIZE = 8192;

static inline hfs_volume_info* HFS_SB(const super_block* sb)
{
    return static_cast<hfs_volume_info*>(sb->s_fs_info);
}

// ---------------------------------------------------------------------------
// Inodes.

struct hfs_inode_data {
    atomic_t opencnt;
    unsigned int flags;
    int tz_secondswest;
    hfs_cat_key cat_key;
    list_head open_dir_list;
    inode* rsrc_inode;
    mutex extents_lock;
    u16 alloc_blocks;
    u16 clump_blocks;
    sector_t fs_blocks;
    hfs_extent_rec first_extents;
    u16 first_blocks;
    hfs_extent_rec cached_extents;
    u16 cached_start;
    u16 cached_blocks;
    loff_t phys_size;
    inode vfs_inode;
};

constexpr unsigned int HFS_FLG_RSRC = 0x0001;
constexpr unsigned int HFS_FLG_EXT_DIRTY = 0x0002;
constexpr unsigned int HFS_FLG_EXT_NEW = 0x0004;

static inline hfs_inode_data* HFS_I(const inode* i)
{
    return const_cast<hfs_inode_data*>(reinterpret_cast<const hfs_inode_data*>(
        reinterpret_cast<const char*>(i) - __builtin_offsetof(hfs_inode_data, vfs_inode)));
}

static inline bool HFS_IS_RSRC(const inode* i) { return HFS_I(i)->flags & HFS_FLG_RSRC; }

// An open directory's place, kept so that deletions behind it move it.
struct hfs_readdir_data {
    list_head list;
    file* filp;
    hfs_cat_key key;
};

// ---------------------------------------------------------------------------
// Dates: seconds since 1904 in local time on disk.

constexpr u32 HFS_EPOCH_DELTA = 2082844800U;

static inline __be32 hfs_u_to_mtime(long t)
{
    return cpu_to_be32((u32)(t + HFS_EPOCH_DELTA - sys_tz.tz_minuteswest * 60));
}
static inline long hfs_m_to_utime(__be32 t)
{
    return (long)(be32_to_cpu(t) - HFS_EPOCH_DELTA + sys_tz.tz_minuteswest * 60);
}
static inline __be32 hfs_mtime() { return hfs_u_to_mtime((long)get_seconds()); }

static inline timespec hfs_now_sec()
{
    timespec t;
    t.tv_sec = (time_t)get_seconds();
    t.tv_nsec = 0;
    return t;
}

extern "C" {

// Volume (super.cpp, mdb.cpp).
int hfs_mdb_get(super_block* sb);
// Commits (commit.cpp): the volume's metadata made durable as a whole;
// with release, the trees' spare copies are given back too, and with last
// (at an unmount or a remount to read-only) the volume is also marked
// unmounted cleanly.
int hfs_commit(super_block* sb, bool release = false, bool last = false);
int hfs_btree_writepage(page* pg, writeback_control* wbc);
// The tree whose index reaches a damaged node ("catalog" or "extents"), or
// nullptr: a volume holding one is not written, as a change could meet the
// node half-way through.
const char* hfs_damaged_tree(super_block* sb);
// Marks the volume in use (or cleanly unmounted) in the MDB in memory; the
// next commit writes it.
void hfs_mdb_set_in_use(super_block* sb, bool in_use);
void hfs_mdb_put(super_block* sb);
int hfs_part_find(super_block* sb, sector_t* part_start, sector_t* part_size);
void hfs_mark_mdb_dirty(super_block* sb);

// B-trees (btree.cpp, bnode.cpp, brec.cpp, bfind.cpp).
hfs_btree* hfs_btree_open(super_block* sb, u32 id, btree_keycmp keycmp);
void hfs_btree_close(hfs_btree* tree);
int hfs_btree_write(hfs_btree* tree);
int hfs_btree_reserve(hfs_btree* tree, u32 count);
hfs_bnode* hfs_bmap_alloc(hfs_btree* tree);
void hfs_bmap_free(hfs_bnode* node);
int hfs_releasepage(page* pg, gfp_t mask);

void hfs_bnode_read(hfs_bnode* node, void* buf, int off, int len);
u16 hfs_bnode_read_u16(hfs_bnode* node, int off);
u8 hfs_bnode_read_u8(hfs_bnode* node, int off);
void hfs_bnode_read_key(hfs_bnode* node, void* key, int off);
void hfs_bnode_write(hfs_bnode* node, const void* buf, int off, int len);
void hfs_bnode_write_u16(hfs_bnode* node, int off, u16 data);
void hfs_bnode_write_u8(hfs_bnode* node, int off, u8 data);
void hfs_bnode_clear(hfs_bnode* node, int off, int len);
void hfs_bnode_copy(hfs_bnode* dst_node, int dst, hfs_bnode* src_node, int src, int len);
void hfs_bnode_move(hfs_bnode* node, int dst, int src, int len);
void hfs_bnode_dump(hfs_bnode* node);
void hfs_bnode_unlink(hfs_bnode* node);
hfs_bnode* hfs_bnode_findhash(hfs_btree* tree, u32 cnid);
void hfs_bnode_unhash(hfs_bnode* node);
void hfs_bnode_free(hfs_bnode* node);
hfs_bnode* hfs_bnode_find(hfs_btree* tree, u32 num);
hfs_bnode* hfs_bnode_create(hfs_btree* tree, u32 num);
void hfs_bnode_get(hfs_bnode* node);
void hfs_bnode_put(hfs_bnode* node);

u16 hfs_brec_lenoff(hfs_bnode* node, u16 rec, u16* off);
u16 hfs_brec_keylen(hfs_bnode* node, u16 rec);
int hfs_brec_insert(hfs_find_data* fd, void* entry, int entry_len);
int hfs_brec_remove(hfs_find_data* fd);
int hfs_brec_insert_here(hfs_find_data* fd, const void* entry, int entry_len);
int hfs_brec_update_parent(hfs_find_data* fd);

int hfs_find_init(hfs_btree* tree, hfs_find_data* fd);
void hfs_find_exit(hfs_find_data* fd);
int __hfs_brec_find(hfs_bnode* bnode, hfs_find_data* fd);
int hfs_brec_find(hfs_find_data* fd);
int hfs_brec_read(hfs_find_data* fd, void* rec, int rec_len);
int hfs_brec_goto(hfs_find_data* fd, int cnt);
// Whether every node the tree's index reaches is sound (a line names the
// first that is not).
bool hfs_btree_sound(hfs_btree* tree);

// Catalog and bitmap (catalog.cpp, bitmap.cpp).
int hfs_cat_keycmp(const hfs_btree_key* key1, const hfs_btree_key* key2);
void hfs_cat_build_key(super_block* sb, hfs_btree_key* key, u32 parent, const qstr* name);
int hfs_cat_find_brec(super_block* sb, u32 cnid, hfs_find_data* fd);
int hfs_cat_create(u32 cnid, inode* dir, const qstr* str, inode* i);
// The record's resource fork is freed with it unless free_rsrc is false
// (the fork's inode is in memory and frees it when it goes).
int hfs_cat_delete(u32 cnid, inode* dir, const qstr* str, bool free_rsrc);
int hfs_cat_move(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name,
                 hfs_cat_key* moved_key);
u32 hfs_vbm_search_free(super_block* sb, u32 goal, u32* num_bits);
int hfs_clear_vbm_bits(super_block* sb, u16 start, u16 count);
void hfs_clear_vbm_bits_now(super_block* sb, u16 start, u16 count);
u32 hfs_pending_frees(super_block* sb);
void hfs_apply_pending_frees(super_block* sb, u32 count);

// Extents (extent.cpp).
int hfs_ext_keycmp(const hfs_btree_key* key1, const hfs_btree_key* key2);
int hfs_free_fork(super_block* sb, hfs_cat_file* file, int type);
int hfs_ext_write_extent(inode* i);
int hfs_extend_file(inode* i);
// The fork cut or grown to the size; a growth that cannot get its blocks
// gives the error.
int hfs_file_truncate(inode* i);
int hfs_get_block(inode* i, sector_t block, buffer_head* bh_result, int create);

// Inodes and files (inode.cpp, attr.cpp).
extern const address_space_operations hfs_aops;
extern const address_space_operations hfs_btree_aops;
extern const file_operations hfs_file_operations;
extern const inode_operations hfs_file_inode_operations;
inode* hfs_new_inode(inode* dir, const qstr* name, umode_t mode);
// Stores the fork: sizes go to big-endian words that may be unaligned.
void hfs_inode_write_fork(inode* i, hfs_extent* ext, void* log_size, void* phys_size);
int hfs_write_inode(inode* i, writeback_control* wbc);
// A file's or a directory's fsync: a commit of the whole volume's
// metadata, after the file's pages.
int hfs_file_fsync(file* f, loff_t start, loff_t end, int datasync);
int hfs_inode_setattr(dentry* d, iattr* attr);
void hfs_inode_read_fork(inode* i, hfs_extent* ext, __be32 log_size, __be32 phys_size, u32 clump_size);
inode* hfs_iget(super_block* sb, hfs_cat_key* key, hfs_cat_rec* rec);
void hfs_evict_inode(inode* i);
void hfs_delete_inode(inode* i);
// A removed file's forks give back their blocks: at the unlink when it is
// not open, else at its last close (its pages are mapped to them until
// then); the resource fork through its inode when that is in memory.  The
// caller holds the file's i_mutex.
void hfs_drop_removed_forks(inode* i);
int hfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t hfs_getxattr(dentry* d, const char* name, void* value, size_t size);
ssize_t hfs_listxattr(dentry* d, char* buffer, size_t size);

// Directories and names (dir.cpp, string.cpp, trans.cpp).
extern const file_operations hfs_dir_operations;
extern const inode_operations hfs_dir_inode_operations;
extern const dentry_operations hfs_dentry_operations;
int hfs_hash_dentry(const dentry* d, const inode* i, qstr* str);
int hfs_strcmp(const unsigned char* s1, unsigned int len1, const unsigned char* s2, unsigned int len2);
int hfs_compare_dentry(const dentry* parent, const inode* pinode, const dentry* d, const inode* i, unsigned int len,
                       const char* str, const qstr* name);
int hfs_mac2asc(super_block* sb, char* out, const hfs_name* in);
void hfs_asc2mac(super_block* sb, hfs_name* out, const qstr* in);
}

// A search cursor held for a scope.
class [[nodiscard]] hfs_find_guard {
public:
    explicit hfs_find_guard(hfs_btree* tree) : err_(hfs_find_init(tree, &fd_)) {}
    ~hfs_find_guard()
    {
        if (!err_)
            hfs_find_exit(&fd_);
    }
    hfs_find_guard(const hfs_find_guard&) = delete;
    hfs_find_guard& operator=(const hfs_find_guard&) = delete;
    int error() const { return err_; }
    hfs_find_data* operator->() { return &fd_; }
    hfs_find_data* get() { return &fd_; }

private:
    hfs_find_data fd_;
    int err_;
};

static inline void hfs_counters_add(super_block* sb, u32* counter, int delta)
{
    spin_lock_guard g(&HFS_SB(sb)->counter_lock);
    *counter += delta;
}
static inline void hfs_counters_add16(super_block* sb, u16* counter, int delta)
{
    spin_lock_guard g(&HFS_SB(sb)->counter_lock);
    *counter = (u16)(*counter + delta);
}

// The blocks the trees' spare copies hold: free space the commits borrow.
static inline u32 hfs_spare_blocks(super_block* sb)
{
    return (u32)READ_ONCE(HFS_SB(sb)->cat_tree->spare_blocks) + READ_ONCE(HFS_SB(sb)->ext_tree->spare_blocks);
}

// Blocks freed since the last commit come back only with the next, and
// those of the spares when the commit gives them back: an operation that
// ran out of room while there are such commits so and is tried once more.
// The caller holds none of the volume's locks (the commit takes the trees'
// locks).
template <typename Op>
int hfs_retry_for_space(super_block* sb, Op op)
{
    int res = op();
    if (res == -ENOSPC && (hfs_pending_frees(sb) || hfs_spare_blocks(sb))) {
        // A commit that fails has told the volume's descriptors; the
        // answer here is the operation's.
        (void)hfs_commit(sb, true);
        res = op();
    }
    return res;
}
