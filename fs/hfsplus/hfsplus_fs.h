// HFS+ in memory: the per-mount record, the open B-trees with their cached
// nodes and search contexts, and the HFS+ part of every inode, with the
// routines the files of this directory share.
#pragma once

#include <drelm/fs.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <drelm/bitops.h>
#include <drelm/buffer_head.h>
#include <drelm/nls.h>
#include <drelm/page_set.h>
#include <drelm/printk.h>
#include <drelm/timekeeping.h>
#include <drelm/err.h>
#include <drelm/string.h>
#include <drelm/writeback.h>
#include <drelm/list.h>
#include <drelm/sched.h>
#include <drelm/cpp.h>
#include <asm/atomic.h>
#include "hfsplus_raw.h"

struct page;
struct seq_file;
struct kiocb;
struct iovec;
struct xattr_handler;

// ---------------------------------------------------------------------------
// The per-mount record.

struct hfsplus_btree;

struct hfsplus_volume {
    void* header_buf;
    hfsplus_vh* header;
    void* backup_header_buf;
    hfsplus_vh* backup_header;
    // The header as last written: a commit writes it only when it differs,
    // and writes it again when a flush after it was refused.
    hfsplus_vh durable_header;

    hfsplus_btree* ext_tree;
    hfsplus_btree* cat_tree;
    hfsplus_btree* attr_tree;
    inode* alloc_file;
    inode* private_dir;
    nls_table* nls;

    u32 block_offset;
    u64 part_start;
    u64 part_sectors;
    int alloc_dev_shift;
    u32 alloc_block_size;
    int alloc_block_shift;

    u32 total_blocks;
    u32 data_clump_blocks;
    u32 rsrc_clump_blocks;

    u32 free_blocks;  // under alloc_mutex
    mutex alloc_mutex;
    // Runs freed since the last commit, under alloc_mutex: the disk's trees
    // may still name them, so they are neither reused nor cleared in the
    // bitmap before a commit has made the trees that dropped them durable.
    hfsplus_extent* pending_frees;
    u32 pending_count;
    u32 pending_room;
    u32 pending_blocks;  // in all, counted free by statfs
    // One commit at a time (commit.cpp).
    mutex commit_mutex;

    u32 next_cnid;  // these three under vh_mutex
    u32 file_count;
    u32 folder_count;
    mutex vh_mutex;

    u32 creator;
    u32 type;

    umode_t umask;
    uid_t uid;
    gid_t gid;
    int part;
    int session;
    unsigned long flags;

    int sync_queued;
    delayed_work sync_work;
    spinlock_t sync_lock;
    super_block* sb;
};

// Bits of hfsplus_volume::flags, changed with atomic bit operations.
enum : int {
    HFSPLUS_SB_WRITEBACKUP = 0,
    HFSPLUS_SB_NODECOMPOSE = 1,
    HFSPLUS_SB_FORCE = 2,
    HFSPLUS_SB_HFSX = 3,
    HFSPLUS_SB_CASEFOLD = 4,
    HFSPLUS_SB_NOBARRIER = 5,
    // The allocation file was found shorter than the volume (said once).
    HFSPLUS_SB_SHORT_BITMAP = 6,
    // A header was written and no flush has worked since: the disk may
    // hold it or the one before (commit.cpp).
    HFSPLUS_SB_UNSETTLED = 7,
};

static inline hfsplus_volume* HFSPLUS_SB(const super_block* sb)
{
    return static_cast<hfsplus_volume*>(sb->s_fs_info);
}

// ---------------------------------------------------------------------------
// B-trees.

typedef int (*btree_keycmp)(const hfsplus_btree_key*, const hfsplus_btree_key*);

constexpr int NODE_HASH_SIZE = 256;

struct hfsplus_bnode;

struct hfsplus_btree {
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
    hfsplus_bnode* node_hash[NODE_HASH_SIZE];
    int node_hash_cnt;
    // Set while a commit writes the tree file: at any other time its
    // pages stay dirty in the cache, since no node may reach the disk
    // outside a commit.
    bool committing;
    // The spare copy of the tree file (commit.cpp): blocks the volume
    // header lists past the tree's size, kept by the tree's fork, which
    // the next commit brings up to date and switches to.  stale holds the
    // pages the spare lacks (every page past stale.pages too); with
    // stale_all it lacks them all.  Under commit_mutex.
    hfsplus_extent_rec spare_ext;
    u32 spare_blocks;
    page_set stale;
    bool stale_all;
};

struct hfsplus_bnode {
    hfsplus_btree* tree;
    u32 prev;
    u32 this_node;
    u32 next;
    u32 parent;
    u16 num_recs;
    u8 type;
    u8 height;
    hfsplus_bnode* next_hash;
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

struct hfsplus_find_data {
    hfsplus_btree_key* search_key;
    hfsplus_btree_key* key;
    hfsplus_btree* tree;
    hfsplus_bnode* bnode;
    int record;
    int keyoffset, keylength;
    int entryoffset, entrylength;
};

typedef int (*search_strategy_t)(hfsplus_bnode*, hfsplus_find_data*, int*, int*, int*);

// ---------------------------------------------------------------------------
// Inodes.

struct hfsplus_inode {
    atomic_t opencnt;

    u32 first_blocks;
    u32 clump_blocks;
    u32 alloc_blocks;
    u32 cached_start;
    u32 cached_blocks;
    hfsplus_extent_rec first_extents;
    hfsplus_extent_rec cached_extents;
    unsigned int extent_state;
    mutex extents_lock;

    inode* rsrc_inode;
    __be32 create_date;
    u32 linkid;
    unsigned long flags;
    u8 userflags;
    list_head open_dir_list;
    loff_t mapped_size;
    u64 dev_blocks;

    inode vfs_inode;
};

// extent_state bits.
constexpr unsigned int HFSPLUS_EXT_DIRTY = 0x0001;
constexpr unsigned int HFSPLUS_EXT_NEW = 0x0002;

// hfsplus_inode::flags bits.
enum : int {
    HFSPLUS_I_RSRC = 0,
    HFSPLUS_I_CAT_DIRTY = 1,
    HFSPLUS_I_EXT_DIRTY = 2,
    HFSPLUS_I_ALLOC_DIRTY = 3,
    HFSPLUS_I_ATTR_DIRTY = 4,
};

static inline hfsplus_inode* HFSPLUS_I(const inode* i)
{
    return const_cast<hfsplus_inode*>(reinterpret_cast<const hfsplus_inode*>(
        reinterpret_cast<const char*>(i) - __builtin_offsetof(hfsplus_inode, vfs_inode)));
}

static inline bool HFSPLUS_IS_RSRC(const inode* i) { return test_bit(HFSPLUS_I_RSRC, &HFSPLUS_I(i)->flags); }

// Records that the inode's change reached a B-tree or the bitmap.
static inline void hfsplus_mark_inode_dirty(inode* i, int flag)
{
    set_bit(flag, &HFSPLUS_I(i)->flags);
    mark_inode_dirty(i);
}

// The open directory's place, kept so that deletions behind it move it.
struct hfsplus_readdir_data {
    list_head list;
    file* filp;
    hfsplus_cat_key key;
};

// The dentry's word: the CNID of the catalog record it was found through.
static inline u32 hfsplus_dentry_cnid(const dentry* d) { return (u32)(unsigned long)d->d_private; }
static inline void hfsplus_set_dentry_cnid(dentry* d, u32 cnid) { d->d_private = (void*)(unsigned long)cnid; }

// ---------------------------------------------------------------------------
// Dates.

static inline __be32 hfsp_now2mt() { return cpu_to_be32((u32)get_seconds() + HFSPLUS_EPOCH_DELTA); }
// Times of inode changes are whole seconds.
static inline timespec hfsplus_now_sec()
{
    timespec t;
    t.tv_sec = (time_t)get_seconds();
    t.tv_nsec = 0;
    return t;
}

static inline u32 hfsp_mt2ut(__be32 t) { return be32_to_cpu(t) - HFSPLUS_EPOCH_DELTA; }
static inline __be32 hfsp_ut2mt(u32 t) { return cpu_to_be32(t + HFSPLUS_EPOCH_DELTA); }

// ---------------------------------------------------------------------------
// Ioctl requests.

constexpr unsigned int HFSPLUS_IOC_EXT2_GETFLAGS = 0x40046601;
constexpr unsigned int HFSPLUS_IOC_EXT2_SETFLAGS = 0x80046602;
constexpr unsigned int HFSPLUS_IOC_BLESS = 0x20006880;
constexpr unsigned int FS_IMMUTABLE_FL = 0x10;
constexpr unsigned int FS_APPEND_FL = 0x20;
constexpr unsigned int FS_NODUMP_FL = 0x40;

// The volume-header sector in a buffer read by hfsplus_submit_bio.
constexpr int HFSPLUS_RW_READ = 0;
constexpr int HFSPLUS_RW_WRITE = 1;

extern "C" {

// Volumes (super.cpp, wrapper.cpp, options.cpp).
extern const super_operations hfsplus_sops;
int hfsplus_fill_super(super_block* sb, void* data, int silent);
int hfsplus_read_wrapper(super_block* sb);
int hfsplus_part_find(super_block* sb, sector_t* part_start, sector_t* part_size);
int hfsplus_submit_bio(super_block* sb, sector_t sector, void* buf, void** data, int rw);
inode* hfsplus_iget(super_block* sb, unsigned long ino);
void hfsplus_mark_mdb_dirty(super_block* sb);
int hfsplus_sync_fs(super_block* sb, int wait);
int hfsplus_parse_options(char* input, hfsplus_volume* sbi);
int hfsplus_parse_options_remount(char* input, int* force);
void hfsplus_fill_defaults(hfsplus_volume* opts);
int hfsplus_show_options(seq_file* seq, dentry* root);
inode* hfsplus_alloc_inode(super_block* sb);
void hfsplus_destroy_inode(inode* i);
int hfsplus_write_inode(inode* i, writeback_control* wbc);
void hfsplus_evict_inode(inode* i);
void hfsplus_init_once(void* p);
int hfsplus_system_write_inode(inode* i);

// B-trees (btree.cpp, bnode.cpp, brec.cpp, bfind.cpp).
hfsplus_btree* hfsplus_btree_open(super_block* sb, u32 id);
void hfsplus_btree_close(hfsplus_btree* tree);
int hfsplus_btree_write(hfsplus_btree* tree);
int hfsplus_btree_reserve(hfsplus_btree* tree, u32 count);
hfsplus_bnode* hfsplus_bmap_alloc(hfsplus_btree* tree);
void hfsplus_bmap_free(hfsplus_bnode* node);
int hfsplus_releasepage(page* pg, gfp_t mask);
int hfsplus_btree_writepage(page* pg, writeback_control* wbc);

// Commits (commit.cpp).
int hfsplus_commit(super_block* sb);
void hfsplus_spare_from_fork(hfsplus_btree* tree);
u32 hfsplus_pending_frees(super_block* sb);

int hfsplus_btree_used_pages(hfsplus_btree* tree, page_set* used);

void hfsplus_bnode_read(hfsplus_bnode* node, void* buf, int off, int len);
u16 hfsplus_bnode_read_u16(hfsplus_bnode* node, int off);
u8 hfsplus_bnode_read_u8(hfsplus_bnode* node, int off);
void hfsplus_bnode_read_key(hfsplus_bnode* node, void* key, int off);
void hfsplus_bnode_write(hfsplus_bnode* node, const void* buf, int off, int len);
void hfsplus_bnode_write_u16(hfsplus_bnode* node, int off, u16 data);
void hfsplus_bnode_clear(hfsplus_bnode* node, int off, int len);
void hfsplus_bnode_copy(hfsplus_bnode* dst_node, int dst, hfsplus_bnode* src_node, int src, int len);
void hfsplus_bnode_move(hfsplus_bnode* node, int dst, int src, int len);
void hfsplus_bnode_dump(hfsplus_bnode* node);
void hfsplus_bnode_unlink(hfsplus_bnode* node);
hfsplus_bnode* hfsplus_bnode_findhash(hfsplus_btree* tree, u32 cnid);
void hfsplus_bnode_unhash(hfsplus_bnode* node);
void hfsplus_bnode_free(hfsplus_bnode* node);
hfsplus_bnode* hfsplus_bnode_find(hfsplus_btree* tree, u32 num);
hfsplus_bnode* hfsplus_bnode_create(hfsplus_btree* tree, u32 num);
void hfsplus_bnode_get(hfsplus_bnode* node);
void hfsplus_bnode_put(hfsplus_bnode* node);

u16 hfsplus_brec_lenoff(hfsplus_bnode* node, u16 rec, u16* off);
u16 hfsplus_brec_keylen(hfsplus_bnode* node, u16 rec);
int hfsplus_brec_insert(hfsplus_find_data* fd, void* entry, int entry_len);
int hfsplus_brec_remove(hfsplus_find_data* fd);
int hfsplus_brec_insert_here(hfsplus_find_data* fd, const void* entry, int entry_len);
int hfsplus_brec_update_parent(hfsplus_find_data* fd);

int hfsplus_find_init(hfsplus_btree* tree, hfsplus_find_data* fd);
void hfsplus_find_exit(hfsplus_find_data* fd);
int hfs_find_1st_rec_by_cnid(hfsplus_bnode* bnode, hfsplus_find_data* fd, int* begin, int* end, int* cur_rec);
int hfs_find_rec_by_key(hfsplus_bnode* bnode, hfsplus_find_data* fd, int* begin, int* end, int* cur_rec);
int __hfsplus_brec_find(hfsplus_bnode* bnode, hfsplus_find_data* fd, search_strategy_t rec_found);
int hfsplus_brec_find(hfsplus_find_data* fd, search_strategy_t do_key_compare);
int hfsplus_brec_read(hfsplus_find_data* fd, void* rec, int rec_len);
int hfsplus_brec_goto(hfsplus_find_data* fd, int cnt);

int hfsplus_ext_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);
int hfsplus_cat_case_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);
int hfsplus_cat_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);

// Catalog and directories (catalog.cpp, dir.cpp).
extern const inode_operations hfsplus_dir_inode_operations;
extern const file_operations hfsplus_dir_operations;
int hfsplus_cat_build_key(super_block* sb, hfsplus_btree_key* key, u32 parent, const qstr* str);
void hfsplus_cat_build_key_uni(hfsplus_btree_key* key, u32 parent, const hfsplus_unistr* name);
int hfsplus_find_cat(super_block* sb, u32 cnid, hfsplus_find_data* fd);
int hfsplus_fill_cat_thread(super_block* sb, hfsplus_cat_entry* entry, int type, u32 parentid, const qstr* str);
int hfsplus_create_cat(u32 cnid, inode* dir, const qstr* str, inode* i);
// The record's resource fork is freed with it unless free_rsrc is false
// (the fork's inode is in memory and frees it: hfsplus_loaded_rsrc).
int hfsplus_delete_cat(u32 cnid, inode* dir, const qstr* str, bool free_rsrc = true);
int hfsplus_rename_cat(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name);
void hfsplus_cat_set_perms(inode* i, hfsplus_perm* perms);

// Forks, extents and the bitmap (extents.cpp, bitmap.cpp).
int hfsplus_ext_write_extent(inode* i);
int hfsplus_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create);
int hfsplus_free_fork(super_block* sb, u32 cnid, hfsplus_fork_raw* fork, int type);
int hfsplus_file_extend(inode* i);
// The fork cut or grown to the size; a growth that cannot get its blocks
// gives the error.
int hfsplus_file_truncate(inode* i);
u32 hfsplus_block_allocate(super_block* sb, u32 size, u32 offset, u32* max);
u32 hfsplus_block_allocate_run(super_block* sb, u32 count);
int hfsplus_block_free(super_block* sb, u32 offset, u32 count);
int hfsplus_block_free_now(super_block* sb, u32 offset, u32 count);
int hfsplus_apply_pending_frees(super_block* sb, u32 count);

// Inodes and files (inode.cpp, ioctl.cpp).
extern const address_space_operations hfsplus_aops;
extern const address_space_operations hfsplus_btree_aops;
extern const dentry_operations hfsplus_dentry_operations;
extern const file_operations hfsplus_file_operations;
extern const inode_operations hfsplus_file_inode_operations;
inode* hfsplus_new_inode(super_block* sb, umode_t mode);
void hfsplus_delete_inode(inode* i);

// The resource fork's inode of a file whose catalog record goes, held while
// it is in memory: its pages are mapped to the fork's blocks and its
// extents may be newer than the record's, so the fork is freed through it
// (free_fork) rather than from the record.  Made under the file's i_mutex;
// a null file holds nothing.
class hfsplus_loaded_rsrc {
public:
    explicit hfsplus_loaded_rsrc(inode* i);
    ~hfsplus_loaded_rsrc();
    hfsplus_loaded_rsrc(const hfsplus_loaded_rsrc&) = delete;
    hfsplus_loaded_rsrc& operator=(const hfsplus_loaded_rsrc&) = delete;
    explicit operator bool() const { return rsrc_ != nullptr; }
    void free_fork();

private:
    inode* rsrc_;
};
void hfsplus_inode_read_fork(inode* i, hfsplus_fork_raw* fork);
void hfsplus_inode_write_fork(inode* i, hfsplus_fork_raw* fork);
int hfsplus_cat_read_inode(inode* i, hfsplus_find_data* fd);
int hfsplus_cat_write_inode(inode* i);
int hfsplus_file_fsync(file* f, loff_t start, loff_t end, int datasync);
long hfsplus_ioctl(file* f, unsigned int cmd, unsigned long arg);

// Names (unicode.cpp).
int hfsplus_strcasecmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2);
int hfsplus_strcmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2);
u16 hfsplus_compose_lookup(u16 n, u16 c);
int hfsplus_uni2asc(super_block* sb, const hfsplus_unistr* ustr, char* astr, int* len_p);
int hfsplus_asc2uni(super_block* sb, hfsplus_unistr* ustr, int max_unistr_len, const char* astr, int len);
int hfsplus_hash_dentry(const dentry* d, const inode* i, qstr* str);
int hfsplus_compare_dentry(const dentry* parent, const inode* pinode, const dentry* d, const inode* i,
                           unsigned int len, const char* str, const qstr* name);

// Extended attributes (attributes.cpp, xattr.cpp).
extern const xattr_handler* hfsplus_xattr_handlers[];
int hfsplus_create_attr_tree_cache(void);
void hfsplus_destroy_attr_tree_cache(void);
void* hfsplus_alloc_attr_entry(void);
void hfsplus_destroy_attr_entry(void* entry);
int hfsplus_attr_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);
int hfsplus_attr_build_key(super_block* sb, hfsplus_btree_key* key, u32 cnid, const char* name);
void hfsplus_attr_build_key_uni(hfsplus_btree_key* key, u32 cnid, const hfsplus_attr_unistr* name);
int hfsplus_find_attr(super_block* sb, u32 cnid, const char* name, hfsplus_find_data* fd);
// 1 when the file has the attribute (with a null name: any), 0 when it has
// not, or the error of a search that could not tell.
int hfsplus_attr_exists(inode* i, const char* name);
int hfsplus_create_attr(inode* i, const char* name, const void* value, size_t size);
int hfsplus_delete_attr(inode* i, const char* name);
int hfsplus_delete_all_attrs(inode* dir, u32 cnid);
int __hfsplus_setxattr(inode* i, const char* name, const void* value, size_t size, int flags);
ssize_t hfsplus_getxattr(dentry* d, const char* name, void* value, size_t size);
ssize_t hfsplus_listxattr(dentry* d, char* buffer, size_t size);
int hfsplus_removexattr(dentry* d, const char* name);
int hfsplus_init_security(inode* i, inode* dir, const qstr* qstr);
}

// A search context held for a scope: the tree lock is taken at creation
// and given back, with the node and the key buffer, when the scope ends.
class [[nodiscard]] hfsplus_find_guard {
public:
    explicit hfsplus_find_guard(hfsplus_btree* tree) : err_(hfsplus_find_init(tree, &fd_)) {}
    ~hfsplus_find_guard()
    {
        if (!err_)
            hfsplus_find_exit(&fd_);
    }
    hfsplus_find_guard(const hfsplus_find_guard&) = delete;
    hfsplus_find_guard& operator=(const hfsplus_find_guard&) = delete;
    int error() const { return err_; }
    hfsplus_find_data* operator->() { return &fd_; }
    hfsplus_find_data* get() { return &fd_; }

private:
    hfsplus_find_data fd_;
    int err_;
};

// Blocks freed since the last commit come back only with the next: an
// operation that ran out of room while some wait commits and is tried once
// more.  The caller holds none of the volume's locks (the commit takes
// vh_mutex and the trees' locks).
template <typename Op>
int hfsplus_retry_for_space(super_block* sb, Op op)
{
    int res = op();
    if (res == -ENOSPC && hfsplus_pending_frees(sb)) {
        // A commit that fails has told the volume's descriptors; the
        // answer here is the operation's.
        (void)hfsplus_commit(sb);
        res = op();
    }
    return res;
}

static inline u32 hfsplus_ext_block_sum(const hfsplus_extent* ext)
{
    u32 count = 0;
    for (int i = 0; i < 8; i++)
        count += be32_to_cpu(ext[i].block_count);
    return count;
}
