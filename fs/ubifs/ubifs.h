// Internal header of the flash filesystem on UBI volumes: the per-mount
// record, the in-memory index, LEB properties, journal, budgeting and
// the routines every file of the filesystem shares.
#pragma once

#include <asm/atomic.h>
#include <drelm/backing-dev.h>
#include <drelm/bitops.h>
#include <drelm/fs.h>
#include <drelm/hrtimer.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/mm_types.h>
#include <drelm/mtd/ubi.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/rbtree.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <drelm/crc32.h>
#include <drelm/ctype.h>
#include <drelm/log2.h>
#include <drelm/math64.h>
#include <drelm/vmalloc.h>
#include <asm/traps.h>

#include "media.h"

#define UBIFS_SUPER_MAGIC 0x24051905
// With one block per page, page index and block number are the same. UBIFS_BLOCKS_PER_PAGE_SHIFT
// is the base-2 logarithm of this and has to change with it.
#define UBIFS_BLOCKS_PER_PAGE 1
#define UBIFS_MIN_LEB_SZ (15 * 1024)
// The log, LPT, orphan and main minimums below add up to 2 + 2 + 1 + 9 = 14, which leaves three
// LEBs. Raising one of them means raising this too.
#define UBIFS_MIN_LEB_CNT 17
#define UBIFS_MIN_LOG_LEBS 2
#define UBIFS_MIN_LPT_LEBS 2
#define UBIFS_MIN_ORPH_LEBS 1
#define UBIFS_MIN_MAIN_LEBS 9
#define UBIFS_MIN_BUD_LEBS 3
// Equals the log minimum plus the bud minimum, 2 + 3.
#define UBIFS_MIN_JNL_LEBS 5
#define UBIFS_DEFAULT_JNL_PERCENT 5
#define UBIFS_MAX_JNL_SZ (32 * 1024 * 1024)
#define UBIFS_DEFAULT_FANOUT 8
#define UBIFS_DEFAULT_LSAVE_CNT 256
#define UBIFS_DEFAULT_RP_PERCENT 5
#define UBIFS_MAX_RP_SZ (5 * 1024 * 1024)
// One second in nanoseconds. ubifs_current_time() compares s_time_gran with the same number and at
// this value returns whole seconds.
#define UBIFS_DEFAULT_TIME_GRAN 1000000000
#define DEFAULT_MAX_RP_SIZE UBIFS_MAX_RP_SZ
// Limits both the nodes and the blocks of one bulk read, holes included, and sizes
// bu_info::zbranch. Raising it enlarges every bu_info, the one inside ubifs_info among them.
#define UBIFS_MAX_BULK_READ 32
// Room for 32 data nodes of maximum size, the most that one run can hold.
#define UBIFS_BU_BUF_LEN (UBIFS_MAX_BULK_READ * UBIFS_MAX_DATA_NODE_SZ)
#define UBIFS_KMALLOC_OK (128 * 1024)
#define UBIFS_MAX_INUM 0xFFFFFF00
// Lies 0xFFF00 = 1048320 inode numbers below INUM_WATERMARK, which equals UBIFS_MAX_INUM.
#define INUM_WARN_WATERMARK 0xFFF00000
#define INUM_WATERMARK 0xFFFFFF00
// Lies 0xFF000000 = 4278190080 sequence numbers below SQNUM_WATERMARK.
#define SQNUM_WARN_WATERMARK 0xFFFFFFFF00000000ULL
#define SQNUM_WATERMARK 0xFFFFFFFFFF000000ULL
#define MIN_INDEX_LEBS 2
#define WORST_COMPR_FACTOR 2
#define UBIFS_MAX_LPT_SZ 0x7FFFFFFF
#define BOTTOM_UP_HEIGHT 64
#define DEFAULT_BUFF_LEN 256
#define SOFT_LEBS_LIMIT 4
#define HARD_LEBS_LIMIT 32
#define MAX_DATA_NODE_SZ UBIFS_MAX_DATA_NODE_SZ
#define UBIFS_CSUM_NONE 0
#define WBUF_TIMEOUT_SOFTLIMIT 3
#define WBUF_TIMEOUT_HARDLIMIT 5
// Has the same value as the enumerator NOT_ON_MEDIA_ further down. The enumerator needs its
// trailing underscore, as the preprocessor would replace a name equal to this macro by 3 and the
// enum would not compile.
#define NOT_ON_MEDIA 3
#define OLD_ZNODE_AGE 20
#define YOUNG_ZNODE_AGE 5
#define LPT_HEAP_SZ 256
#define NONDATA_JHEADS_CNT 2
#define UBIFS_BLOCKS_PER_PAGE_SHIFT 0
#define XATTR_LIST_MAX 65536
#define DBG_KEY_BUF_LEN 48
#define ENOTSUPP 524

// Either the mount or the inode can ask for synchronous directory changes, and full synchronous
// mode implies it, so four flags in two places are tested.
static inline bool IS_DIRSYNC(const inode* i)
{
    return (i->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (i->i_flags & (S_SYNC | S_DIRSYNC));
}
// The cast comes before the shift: with 4 KiB pages and a 32-bit index, page 0x100000 starts at 4
// GiB, which would be cut to 0 if shifted in 32 bits.
static inline loff_t page_offset(const page* pg) { return (loff_t)pg->index << PAGE_SHIFT; }
// A compressor may make its input larger, so the buffer has room for the node header plus twice a
// block.
#define COMPRESSED_DATA_NODE_BUF_SZ (UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * WORST_COMPR_FACTOR)
// Taken from the inode node but used for other keyed nodes as well: validate_data_node() reads a
// data node's key here. All keyed node layouts must keep the key at this offset.
#define UBIFS_KEY_OFFSET offsetof(ubifs_ino_node, key)
#define MIN_WRITE_SZ (UBIFS_DATA_NODE_SZ + 8)
#define MAX_MKFS_LEB_CNT 429496729

// Name-compare results of the index.
enum { NAME_LESS = 0, NAME_MATCHES = 1, NAME_GREATER = 2, NOT_ON_MEDIA_ = 3 };

// The named results are zero or below, so none can be mistaken for a positive one. A new code has
// to stay out of the positive range.
enum { SCANNED_EMPTY_SPACE = -1, SCANNED_A_NODE = -2, SCANNED_A_CORRUPT_NODE = -3,
       SCANNED_A_BAD_PAD_NODE = -4, SCANNED_GARBAGE = 0 };

// Bit numbers for test_bit() on ubifs_znode::flags, not masks, and a znode can carry several at
// once. The LPT counterparts below number the copy-on-write and obsolete bits the other way round,
// so the two sets cannot be mixed.
enum { DIRTY_ZNODE = 0, COW_ZNODE = 1, OBSOLETE_ZNODE = 2 };

enum { COMMIT_RESTING = 0, COMMIT_BACKGROUND, COMMIT_REQUIRED, COMMIT_RUNNING_BACKGROUND,
       COMMIT_RUNNING_REQUIRED, COMMIT_BROKEN };

// Indexes into ubifs_info::jheads. The two heads before DATAHD are the ones NONDATA_JHEADS_CNT
// counts, so a head added in front of it changes that constant as well.
enum { GC_HEAD, BASEHD, DATAHD };

// The low four bits of lprops flags hold one category number, and the values from 16 up are
// independent flags: 33 is 32 + 1, an index LEB in LPROPS_DIRTY. Categories 1 to 3 are kept in
// heaps, so an index into the three-element lpt_heap has to be the category minus 1. Categories 4
// to 6 are kept in lists.
enum { LPROPS_UNCAT = 0, LPROPS_DIRTY = 1, LPROPS_DIRTY_IDX = 2, LPROPS_FREE = 3, LPROPS_HEAP_CNT = 3,
       LPROPS_EMPTY = 4, LPROPS_FREEABLE = 5, LPROPS_FRDI_IDX = 6, LPROPS_CAT_MASK = 15,
       LPROPS_TAKEN = 16, LPROPS_INDEX = 32 };

// Bits that a scan callback may combine: 3 asks both to add the entry and to stop, while 0 just
// moves on.
enum { LPT_SCAN_CONTINUE = 0, LPT_SCAN_ADD = 1, LPT_SCAN_STOP = 2 };

// Bit numbers again, with obsolete at 1 and copy-on-write at 2, the reverse of the znode flags.
enum { DIRTY_CNODE = 0, OBSOLETE_CNODE = 1, COW_CNODE = 2 };
// These two are masks for lpt_drty_flgs, so both can be set together as 3.
enum { LTAB_DIRTY = 1, LSAVE_DIRTY = 2 };

#define LPROPS_NC 0x80000001

// Starting at 1 leaves 0 in the two-bit unmount_mode for a mount that named no mode.
enum { UBIFS_MOUNT_NORM_UNMOUNT = 1, UBIFS_MOUNT_FAST_UNMOUNT = 2 };

// A key: inode number in word 0, type and hash or block in word 1.
union ubifs_key {
    u8 u8[8];
    u32 u32[2];
    // Good for copying or testing equality in one step. Its numeric order is not the key order on
    // a little-endian machine, where word 1 with the type lands in the high half and would
    // outweigh the inode number.
    u64 u64_;
};

struct ubifs_info;
struct ubifs_znode;

// One entry of an index node: the first key it covers, where the target lies on flash, and a
// pointer to the target when that is in memory.
struct ubifs_zbranch {
    ubifs_key key;
    // The level of the znode holding the branch tells which member applies: at level 0 the target
    // is a leaf node, above that a child znode. A null pointer means the target has not been
    // loaded.
    union {
        ubifs_znode* znode;
        void* leaf;
    };
    int lnum;
    int offs;
    // The length without padding. Code that steps from node to node in a LEB rounds it up to 8
    // first, as the bulk read does.
    int len;
};

// An index node in memory. Level 0 is the bottom, whose branches point at leaf nodes, and each
// parent is one level higher. The tree is reached from ubifs_info::zroot and walked under
// tnc_mutex.
struct ubifs_znode {
    // Null for the root, which hangs from ubifs_info::zroot instead of a branch in another znode.
    ubifs_znode* parent;
    ubifs_znode* cnext;
    unsigned long flags;
    unsigned long time;
    int level;
    int child_cnt;
    // The slot this znode takes in its parent's zbranch array, 0 for the root. It has to follow
    // when branches are inserted or removed, or going up and sideways ends at the wrong branch.
    int iip;
    int alt;
    int lnum;
    int offs;
    int len;
    // A flexible array, so sizeof leaves it out and the allocation must add room for the branches.
    // child_cnt of them are in use, sorted by key.
    ubifs_zbranch zbranch[];
};

// The state of one bulk read. The caller sets key, buf and buf_len; ubifs_tnc_get_bu_keys() fills
// in the rest, and ubifs_tnc_bulk_read() takes it as it stands.
struct bu_info {
    ubifs_key key;
    ubifs_zbranch zbranch[UBIFS_MAX_BULK_READ];
    void* buf;
    int buf_len;
    int gc_seq;
    int cnt;
    // Blocks covered, holes included, and so at least cnt. After a long hole the count can pass
    // the limit and is cut to UBIFS_MAX_BULK_READ: 3 blocks and a hole of 40 give 43, reported as
    // 32.
    int blk_cnt;
    // Set when the index has no further data node for the inode. The run collected up to that
    // point is still valid.
    int eof;
};

struct ubifs_old_idx {
    rb_node rb;
    int lnum;
    int offs;
};

// A LEB that belongs to the journal. It is linked twice, in a list of its journal head and in the
// tree ubifs_info::buds that finds it by LEB number, so it must leave both before it is freed.
struct ubifs_bud {
    int lnum;
    int start;
    int jhead;
    list_head list;
    rb_node rb;
};

// Gathers small writes to one LEB. The bytes from offs to offs + used are in buf and may be absent
// from flash, while everything below offs has been written, which is what lets read_wbuf() split a
// read at offs.
struct ubifs_wbuf {
    ubifs_info* c;
    void* buf;
    int lnum;
    int offs;
    int avail;
    int used;
    int size;
    int jhead;
    int (*sync_callback)(ubifs_info* c, int lnum, int free, int pad);
    // Serialises writers and may be held across flash writes. Functions ending in _nolock expect
    // the caller to hold it.
    mutex io_mutex;
    // Protects the position and the contents of buf against readers that do not take io_mutex. It
    // is a spinlock, so nothing that sleeps may run under it.
    spinlock_t lock;
    ktime_t softlimit;
    unsigned long long delta;
    hrtimer timer;
    unsigned int no_timer : 1;
    unsigned int need_sync : 1;
    // The next free slot in inodes, and thereby the number of entries in use.
    int next_ino;
    ino_t* inodes;
};

struct ubifs_jhead {
    ubifs_wbuf wbuf;
    list_head buds_list;
    unsigned int grouped : 1;
};

struct ubifs_scan_node {
    list_head list;
    ubifs_key key;
    unsigned long long sqnum;
    int type;
    int offs;
    int len;
    void* node;
};

// The result of scanning a LEB: a list of ubifs_scan_node records. Their node pointers refer to
// the scan buffer, so the buffer must not be reused while the records are needed.
struct ubifs_scan_leb {
    int lnum;
    int nodes_cnt;
    list_head nodes;
    int endpt;
    int ecc;
    void* buf;
};

struct ubifs_gced_idx_leb {
    list_head list;
    int lnum;
    int unmap;
};

// The in-memory inode: the generic inode first.
struct ubifs_inode {
    // Embedded, not pointed to, so both inodes share one allocation and one lifetime.
    // ubifs_inode_of() gets from this member to the whole by subtracting its offset.
    inode vfs_inode;
    unsigned long long creat_sqnum;
    unsigned long long del_cmtno;
    unsigned int xattr_size;
    unsigned int xattr_cnt;
    unsigned int xattr_names;
    unsigned int dirty : 1;
    unsigned int xattr : 1;
    unsigned int bulk_read : 1;
    // Two bits hold types 0 to 3. A fifth type would need wider fields here, in ubifs_mount_opts
    // and in ubifs_info::default_compr.
    unsigned int compr_type : 2;
    mutex ui_mutex;
    spinlock_t ui_lock;
    loff_t synced_i_size;
    loff_t ui_size;
    int flags;
    unsigned long last_page_read;
    unsigned long read_in_a_row;
    int data_len;
    void* data;
    // Bit 0: a node older than the inode was reported (once per inode).
    unsigned long older_node_reported;
};

struct ubifs_lprops {
    int free;
    int dirty;
    int flags;
    int lnum;
    // The category in flags tells which member is valid: hpos in a heap category, list in a list
    // category. An entry must therefore leave its old category before flags or this union change,
    // or the removal would read a heap position as list links.
    union {
        list_head list;
        int hpos;
    };
};

// Space accounting for a LEB of the LPT area itself, as opposed to ubifs_lprops, which describes
// LEBs of the main area.
struct ubifs_lpt_lprops {
    int free;
    int dirty;
    unsigned tgc : 1;
    unsigned cmt : 1;
};

struct ubifs_lp_stats {
    int empty_lebs;
    int taken_empty_lebs;
    int idx_lebs;
    long long total_free;
    long long total_dirty;
    long long total_used;
    long long total_dead;
    long long total_dark;
};

struct ubifs_nnode;

// The common head of LPT nodes.
struct ubifs_cnode {
    // These six members are repeated in the same order at the start of ubifs_pnode and
    // ubifs_nnode, which lets code handle either through a ubifs_cnode pointer. A change here must
    // be made in all three.
    ubifs_nnode* parent;
    ubifs_cnode* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
};

struct ubifs_pnode {
    ubifs_nnode* parent;
    ubifs_cnode* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    // Each pnode describes UBIFS_LPT_FANOUT consecutive main-area LEBs. The LEB number less
    // main_first, divided by the fanout, picks the pnode, and the remainder picks the slot.
    ubifs_lprops lprops[UBIFS_LPT_FANOUT];
};

struct ubifs_nbranch {
    int lnum;
    int offs;
    // Nnodes at the bottom level point at pnodes and higher ones at nnodes. The cnode view serves
    // code that needs just the common head; null means the child is not in memory.
    union {
        ubifs_nnode* nnode;
        ubifs_pnode* pnode;
        ubifs_cnode* cnode;
    };
};

struct ubifs_nnode {
    ubifs_nnode* parent;
    ubifs_cnode* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    ubifs_nbranch nbranch[UBIFS_LPT_FANOUT];
};

// An array heap with cnt entries in use out of max_cnt. Each entry keeps its own index in
// ubifs_lprops::hpos, which must be updated whenever entries swap places.
struct ubifs_lpt_heap {
    ubifs_lprops** arr;
    int cnt;
    int max_cnt;
};

enum { LPROPS_DIRTY_IDX_HEAP = LPROPS_DIRTY_IDX };

// Describes what an operation is going to add or dirty. Start from a zeroed request, because a bit
// left over would reserve space that is not needed.
struct ubifs_budget_req {
    unsigned int fast : 1;
    // The caller holds a page lock: making room does not wait for the
    // superblock's s_umount, which an unmount holds while it locks every
    // page of the files it evicts.
    unsigned int page_locked : 1;
    unsigned int recalculate : 1;
    unsigned int new_page : 1;
    unsigned int dirtied_page : 1;
    unsigned int new_dent : 1;
    unsigned int mod_dent : 1;
    unsigned int new_ino : 1;
    unsigned int new_ino_d : 13;
    // The widths limit what one request can express: 15 inodes here, 8191 bytes in new_ino_d and
    // 32767 in dirtied_ino_d. A larger value is cut silently, so 16 inodes would read as 0.
    unsigned int dirtied_ino : 4;
    unsigned int dirtied_ino_d : 15;
    // The amounts reserved for this request, in bytes. The same request goes to
    // ubifs_budget_space() and later to ubifs_release_budget(), so that what is given back matches
    // what was taken.
    int idx_growth;
    int data_growth;
    int dd_growth;
};

struct ubifs_orphan {
    rb_node rb;
    list_head list;
    list_head new_list;
    ubifs_orphan* cnext;
    ubifs_orphan* dnext;
    ino_t inum;
    unsigned new_ : 1;
    unsigned cmt : 1;
    unsigned del : 1;
};

struct ubifs_mount_opts {
    unsigned int unmount_mode : 2;
    unsigned int bulk_read : 2;
    unsigned int chk_data_crc : 2;
    // Says whether compr_type below counts. A zero there is itself a valid type and cannot stand
    // for a missing option.
    unsigned int override_compr : 1;
    unsigned int compr_type : 2;
};

struct ubifs_budg_info {
    // The running sums of the same-named fields of all requests not yet released.
    long long idx_growth;
    long long data_growth;
    long long dd_growth;
    long long uncommitted_idx;
    unsigned long long old_idx_sz;
    int min_idx_lebs;
    unsigned int nospace : 1;
    unsigned int nospace_rp : 1;
    int page_budget;
    int inode_budget;
    int dent_budget;
};

// Diagnostics state kept per mount.
struct ubifs_debug_info {
    ubifs_zbranch old_zroot;
    int old_zroot_level;
    unsigned long long old_zroot_sqnum;
    int new_ihead_lnum;
    int new_ihead_offs;
    ubifs_lp_stats saved_lst;
    ubifs_budg_info saved_budg;
    int saved_idx_gc_cnt;
    long long saved_free;
    u8 chk_switches;
};

struct ubifs_compressor {
    int compr_type;
    struct crypto_comp* cc;
    // Pointers, so that both directions can share one mutex when a compressor has a single working
    // state.
    mutex* comp_mutex;
    mutex* decomp_mutex;
    const char* name;
    // Null marks a type that is known but not available: ubifs_compr_present() then returns 0,
    // while name can still be used in messages.
    const char* capi_name;
};

// One record per mounted volume, passed as c almost everywhere. A journal writer takes commit_sem
// for reading first and then the io_mutex of a journal head; keeping that order avoids deadlock
// between writers and a commit.
struct ubifs_info {
    super_block* vfs_sb;
    backing_dev_info bdi;

    ino_t highest_inum;
    // Node headers carry numbers taken from this counter. Replay tells newer nodes from older ones
    // by them, so the counter must not go back.
    unsigned long long max_sqnum;
    unsigned long long cmt_no;
    spinlock_t cnt_lock;
    int fmt_version;
    int ro_compat_version;
    unsigned char uuid[16];

    // The log is used as a ring: the head moves on with ubifs_next_log_lnum(), which wraps after
    // log_last, and the tail follows as commits make old entries unnecessary.
    int lhead_lnum;
    int lhead_offs;
    int ltail_lnum;
    mutex log_mutex;
    int min_log_bytes;
    long long cmt_bud_bytes;

    rb_root buds;
    long long bud_bytes;
    spinlock_t buds_lock;
    int jhead_cnt;
    ubifs_jhead* jheads;
    long long max_bud_bytes;
    long long bg_bud_bytes;
    list_head old_buds;
    int max_bud_cnt;

    // Read-held by every journal reservation and write-held to start a commit, so a commit cannot
    // begin between writing a node group and pointing the index at it.
    rw_semaphore commit_sem;
    int cmt_state;
    spinlock_t cs_lock;
    wait_queue_head cmt_wq;

    // Neighbouring bit-fields share storage, so changing one rewrites the others. Two of them must
    // not be changed at the same time under different locks.
    unsigned int big_lpt : 1;
    unsigned int space_fixup : 1;
    unsigned int no_chk_data_crc : 1;
    unsigned int bulk_read : 1;
    unsigned int default_compr : 2;
    unsigned int rw_incompat : 1;

    // Guards zroot and all znodes below it. Query helpers such as lookup_znode() rely on the
    // caller holding it.
    mutex tnc_mutex;
    // A branch without a parent: the flash position of the root index node and its znode, which
    // stays null until a lookup loads it.
    ubifs_zbranch zroot;
    ubifs_znode* cnext;
    ubifs_znode* enext;
    int* gap_lebs;
    void* cbuf;
    void* ileb_buf;
    int ileb_len;
    int ihead_lnum;
    int ihead_offs;
    int* ilebs;
    int ileb_cnt;
    int ileb_nxt;
    rb_root old_idx;
    int* bottom_up_buf;

    ubifs_mst_node* mst_node;
    int mst_offs;
    mutex mst_mutex;

    int max_bu_buf_len;
    mutex bu_mutex;
    // A shared bulk-read record used under bu_mutex, which saves a reader from allocating a large
    // buffer of its own.
    bu_info bu;

    mutex write_reserve_mutex;
    void* write_reserve_buf;

    int log_lebs;
    long long log_bytes;
    int log_last;
    int lpt_lebs;
    // First and last are both part of the area, so a loop over it runs while the number is at most
    // lpt_last. The log and orphan areas follow the same rule.
    int lpt_first;
    int lpt_last;
    int orph_lebs;
    int orph_first;
    int orph_last;
    int main_lebs;
    int main_first;
    long long main_bytes;

    u8 key_hash_type;
    // Turns a name into the hash part of its key. It has to match the hash the volume was written
    // with, or existing names would not be found.
    u32 (*key_hash)(const char* str, int len);
    int key_fmt;
    int key_len;
    int fanout;

    int min_io_size;
    int min_io_shift;
    int max_write_size;
    int max_write_shift;
    int leb_size;
    int leb_start;
    int half_leb_size;
    int idx_leb_size;
    int leb_cnt;
    int max_leb_cnt;
    int old_leb_cnt;
    // Three separate reasons to refuse writes: the medium, the mount and an earlier error. Any one
    // is enough, so clearing one does not make the volume writable while another is set.
    unsigned int ro_media : 1;
    unsigned int ro_mount : 1;
    unsigned int ro_error : 1;

    atomic_long_t dirty_pg_cnt;
    atomic_long_t dirty_zn_cnt;
    atomic_long_t clean_zn_cnt;

    // Protects the space statistics in lst and the budgeting state in bi, which have to be read
    // together to give a consistent amount of free space.
    spinlock_t space_lock;
    ubifs_lp_stats lst;
    ubifs_budg_info bi;
    unsigned long long calc_idx_sz;

    int ref_node_alsz;
    int mst_node_alsz;
    int min_idx_node_sz;
    int max_idx_node_sz;
    long long max_inode_sz;
    int max_znode_sz;

    int leb_overhead;
    int dead_wm;
    int dark_wm;
    int block_cnt;

    int ranges[UBIFS_NODE_TYPES_CNT][2];

    ubi_volume_desc* ubi;
    ubi_device_info di;
    ubi_volume_info vi;

    rb_root orph_tree;
    list_head orph_list;
    list_head orph_new;
    ubifs_orphan* orph_cnext;
    ubifs_orphan* orph_dnext;
    spinlock_t orphan_lock;
    void* orph_buf;
    int new_orphans;
    int cmt_orphans;
    int tot_orphans;
    int max_orphans;
    int ohead_lnum;
    int ohead_offs;
    int no_orphs;
    // The orphan area names inodes that were not deleted: the next commit
    // writes it anew from the orphan set.
    int rewrite_orphs;

    task_struct* bgt;
    char bgt_name[sizeof("ubifs_bgt") + 9 + 1 + 9 + 2];
    int need_bgt;
    int need_wbuf_sync;

    int gc_lnum;
    void* sbuf;
    list_head idx_gc;
    int idx_gc_cnt;
    // Changes when garbage collection moves nodes. A reader copies it under tnc_mutex, reads flash
    // without the mutex and then compares through ubifs_tnc_locate_gc_ok().
    int gc_seq;
    int gc_moved_lnum;

    list_head infos_list;
    mutex umount_mutex;
    unsigned int shrinker_run_no;

    // The widths in bits of the fields in packed LPT nodes. They follow from the volume geometry,
    // and packing and unpacking must use the same ones.
    int space_bits;
    int lpt_lnum_bits;
    int lpt_offs_bits;
    int lpt_spc_bits;
    int pcnt_bits;
    int lnum_bits;
    int nnode_sz;
    int pnode_sz;
    int ltab_sz;
    int lsave_sz;
    int pnode_cnt;
    int nnode_cnt;
    int lpt_hght;
    int pnodes_have;

    // Guards the LPT, the category heaps and lists and the LEB properties found through them.
    mutex lp_mutex;
    int lpt_lnum;
    int lpt_offs;
    int nhead_lnum;
    int nhead_offs;
    int lpt_drty_flgs;
    int dirty_nn_cnt;
    int dirty_pn_cnt;
    int check_lpt_free;
    long long lpt_sz;
    void* lpt_nod_buf;
    void* lpt_buf;
    ubifs_nnode* nroot;
    ubifs_cnode* lpt_cnext;
    ubifs_lpt_heap lpt_heap[LPROPS_HEAP_CNT];
    ubifs_lpt_heap dirty_idx;
    list_head uncat_list;
    list_head empty_list;
    list_head freeable_list;
    list_head frdi_idx_list;
    int freeable_cnt;
    int in_a_category_cnt;

    int ltab_lnum;
    int ltab_offs;
    ubifs_lpt_lprops* ltab;
    // The commit's own copy of ltab, so that ltab can go on changing while the copy is written.
    ubifs_lpt_lprops* ltab_cmt;
    int lsave_cnt;
    int lsave_lnum;
    int lsave_offs;
    int* lsave;
    int lscan_lnum;

    long long rp_size;
    long long report_rp_size;
    uid_t rp_uid;
    gid_t rp_gid;

    unsigned int empty : 1;
    unsigned int need_recovery : 1;
    unsigned int replaying : 1;
    unsigned int mounting : 1;
    unsigned int remounting_rw : 1;
    list_head replay_list;
    list_head replay_buds;
    unsigned long long cs_sqnum;
    // The highest commit number of a commit start node the replay met.
    unsigned long long cs_cmt_no;
    unsigned long long replay_sqnum;
    // Holds ubifs_unclean_leb records. A read-only mount cannot repair a LEB on flash, so it notes
    // the LEB and its end point here for ubifs_clean_lebs().
    list_head unclean_leb_list;
    ubifs_mst_node* rcvrd_mst_node;
    rb_root size_tree;
    ubifs_mount_opts mount_opts;

    ubifs_debug_info* dbg;
};

// The record of an unclean LEB kept by a read-only mount.
struct ubifs_unclean_leb {
    list_head list;
    int lnum;
    int endpt;
};

extern list_head ubifs_infos;
extern spinlock_t ubifs_infos_lock;
// Counts clean znodes over all mounts, while ubifs_info::clean_zn_cnt counts those of one. Both
// have to be updated together or the totals drift apart.
extern atomic_long_t ubifs_clean_zn_cnt;
extern kmem_cache* ubifs_inode_slab;
extern const super_operations ubifs_super_operations;
extern const address_space_operations ubifs_file_address_operations;
extern const file_operations ubifs_file_operations;
extern const inode_operations ubifs_file_inode_operations;
extern const file_operations ubifs_dir_operations;
extern const inode_operations ubifs_dir_inode_operations;
extern const inode_operations ubifs_symlink_inode_operations;
extern ubifs_compressor* ubifs_compressors[UBIFS_COMPR_TYPES_CNT];

// Messages and assertions.
#define ubifs_msg(fmt, ...) printk(KERN_NOTICE "UBIFS: " fmt "\n", ##__VA_ARGS__)
// The format must be a string literal, because it is joined to the prefix at compile time. The
// newline is added here and does not belong in the caller's text.
#define ubifs_err(fmt, ...) \
    printk(KERN_ERR "UBIFS error (pid %d): %s: " fmt "\n", current->tid, __func__, ##__VA_ARGS__)
#define ubifs_warn(fmt, ...) \
    printk(KERN_WARNING "UBIFS warning (pid %d): %s: " fmt "\n", current->tid, __func__, ##__VA_ARGS__)
// What a user's own call meets (no room for its data), told only at the
// debug level: any user could fill the log with it.
#define ubifs_dbg(fmt, ...) \
    printk(KERN_DEBUG "UBIFS (pid %d): %s: " fmt "\n", current->tid, __func__, ##__VA_ARGS__)
// Logs and goes on: the caller keeps running after a failed assertion, so it cannot replace a
// bounds or error check.
#define ubifs_assert(expr)                                                                            \
    do {                                                                                              \
        if (unlikely(!(expr))) {                                                                      \
            printk(KERN_CRIT "UBIFS assert failed in %s at %u (pid %d)\n", __func__, __LINE__,        \
                   current->tid);                                                                     \
            dump_stack();                                                                             \
        }                                                                                             \
    } while (0)
// A write trylock succeeds when nobody holds the semaphore, which is the failure looked for; it is
// then released again. The test cannot tell who holds the lock or whether it is held for reading
// or writing.
#define ubifs_assert_cmt_locked(c)                                                                    \
    do {                                                                                              \
        if (unlikely(down_write_trylock(&(c)->commit_sem))) {                                         \
            up_write(&(c)->commit_sem);                                                               \
            printk(KERN_CRIT "commit lock is not locked!\n");                                         \
            ubifs_assert(0);                                                                          \
        }                                                                                             \
    } while (0)

static inline ubifs_inode* ubifs_inode_of(const inode* i)
{
    return container_of(const_cast<inode*>(i), ubifs_inode, vfs_inode);
}
#define ubifs_inode(i) ubifs_inode_of(i)

static inline int ubifs_zn_dirty(const ubifs_znode* z) { return !!test_bit(DIRTY_ZNODE, &z->flags); }
static inline int ubifs_zn_obsolete(const ubifs_znode* z) { return !!test_bit(OBSOLETE_ZNODE, &z->flags); }
static inline int ubifs_zn_cow(const ubifs_znode* z) { return !!test_bit(COW_ZNODE, &z->flags); }

// The size without padding: the header plus one branch and key per child. With 8 children and an
// 8-byte key that is UBIFS_IDX_NODE_SZ + 8 * (UBIFS_BRANCH_SZ + 8).
static inline int ubifs_idx_node_sz(const ubifs_info* c, int child_cnt)
{
    return UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len) * child_cnt;
}
// The key length is known at run time only, so branches cannot be indexed as a C array and the
// step is worked out here. bnum is not checked and must be below the node's child count.
static inline ubifs_branch* ubifs_idx_branch(const ubifs_info* c, const ubifs_idx_node* idx, int bnum)
{
    return reinterpret_cast<ubifs_branch*>(const_cast<u8*>(idx->branches) +
                                           (UBIFS_BRANCH_SZ + c->key_len) * bnum);
}
// Gives the key of branch 0, which lies right behind its fixed part. As branches are sorted, this
// is the lowest key in the node.
static inline void* ubifs_idx_key(const ubifs_info*, const ubifs_idx_node* idx)
{
    return const_cast<u8*>(idx->branches) + UBIFS_BRANCH_SZ;
}
// Returns the write buffer of journal head j, which is not checked and must be below jhead_cnt.
static inline ubifs_wbuf* ubifs_get_lprops_wbuf_(ubifs_info* c, int j) { return &c->jheads[j].wbuf; }
// Wraps to the start of the log: with log_last 6, LEB 5 is followed by 6, and 6 by UBIFS_LOG_LNUM.
static inline int ubifs_next_log_lnum(const ubifs_info* c, int lnum)
{
    lnum += 1;
    if (lnum > c->log_last)
        lnum = UBIFS_LOG_LNUM;
    return lnum;
}
static inline void* ubifs_kzalloc(size_t n, gfp_t g) { return kzalloc(n, g); }
// n is a size in bytes, not a number of objects. The memory is zero-filled but no constructor
// runs, so locks and lists inside must still be initialised.
template <typename T>
static inline T* ubifs_alloc(size_t n, gfp_t g)
{
    return static_cast<T*>(kzalloc(n, g));
}
static inline int ubifs_wbuf_sync(ubifs_wbuf* wbuf);
static inline ubifs_lprops* ubifs_lpt_lookup_ret(ubifs_lprops* lp) { return lp; }
// A heap with max_cnt 0 also counts as full, so nothing is put into one whose array was not
// allocated.
static inline int ubifs_lpt_heap_full(const ubifs_lpt_heap* h) { return h->cnt >= h->max_cnt; }

// io.cpp
void ubifs_ro_mode(ubifs_info* c, int err);
// May return -EBADMSG although buf was filled; ubifs_tnc_bulk_read() relies on that and lets the
// node checks decide.
int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg);
int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len);
int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len);
int ubifs_leb_unmap(ubifs_info* c, int lnum);
int ubifs_leb_map(ubifs_info* c, int lnum);
int ubifs_is_mapped(const ubifs_info* c, int lnum);
int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, void* buf, int len);
int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs);
int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf);
int ubifs_read_node(const ubifs_info* c, void* buf, int buf_len, int type, int len, int lnum, int offs);
int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int buf_len, int type, int len, int lnum, int offs);
int ubifs_write_node(ubifs_info* c, void* node, int len, int lnum, int offs);
int ubifs_check_node(const ubifs_info* c, const void* buf, int buf_len, int lnum, int offs, int quiet,
                     int must_chk_crc);
void ubifs_prepare_node(ubifs_info* c, void* buf, int len, int pad);
void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last);
int ubifs_io_init(ubifs_info* c);
void ubifs_pad(const ubifs_info* c, void* buf, int pad);
int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf);
int ubifs_bg_wbufs_sync(ubifs_info* c);
void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, ino_t inum);
int ubifs_sync_wbufs_by_inode(ubifs_info* c, inode* i);
unsigned long long ubifs_next_sqnum(ubifs_info* c);
// Takes io_mutex itself. Code that already holds it, such as the owner of a ubifs_reservation,
// must call ubifs_wbuf_sync_nolock() or it would block on its own lock.
static inline int ubifs_wbuf_sync(ubifs_wbuf* wbuf)
{
    mutex_guard guard(&wbuf->io_mutex);
    return ubifs_wbuf_sync_nolock(wbuf);
}

// scan.cpp
ubifs_scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet);
void ubifs_scan_destroy(ubifs_scan_leb* sleb);
int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet);
ubifs_scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf);
void ubifs_end_scan(const ubifs_info* c, ubifs_scan_leb* sleb, int lnum, int offs);
int ubifs_add_snod(const ubifs_info* c, ubifs_scan_leb* sleb, void* buf, int offs);
void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, void* buf);

// log.cpp
void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud);
int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs);
int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum);
int ubifs_log_end_commit(ubifs_info* c, int new_ltail_lnum);
int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum);
int ubifs_consolidate_log(ubifs_info* c);
ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum);
// Returns null when no write buffer is open on the LEB, in which case the flash can be read
// directly.
ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum);

// journal.cpp
int ubifs_jnl_update(ubifs_info* c, const inode* dir, const qstr* nm, const inode* i, int deletion, int xent);
int ubifs_jnl_write_data(ubifs_info* c, const inode* i, const ubifs_key* key, const void* buf, int len);
int ubifs_jnl_write_inode(ubifs_info* c, const inode* i);
int ubifs_jnl_delete_inode(ubifs_info* c, const inode* i);
int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const dentry* old_dentry, const inode* new_dir,
                     const dentry* new_dentry, int sync);
int ubifs_jnl_truncate(ubifs_info* c, const inode* i, loff_t old_size, loff_t new_size);
int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* i, const qstr* nm);
int ubifs_jnl_change_xattr(ubifs_info* c, const inode* i, const inode* host);

// A journal reservation: room for one node group in a journal head, held as
// commit_sem read-held (no commit starts meanwhile) and the head's io_mutex.
// The head goes back once the group is written (release_head()), the
// semaphore once the index points at the group (finish()); whatever is still
// held at the end of the scope goes back then, so a writer returns directly.
class [[nodiscard]] ubifs_reservation {
public:
    // Reserves len bytes in head jhead, committing when the journal is full.
    ubifs_reservation(ubifs_info* c, int jhead, int len);
    ubifs_reservation(ubifs_reservation&&) = default;
    // Assignment would have to give back locks already held in the target, so a reservation can be
    // moved into a new object but not over an existing one.
    ubifs_reservation& operator=(ubifs_reservation&&) = delete;

    // 0 when the reservation is held, else why it could not be made.
    [[nodiscard]] int error() const { return err_; }
    // Use it for writing only while the head is held: after release_head() another writer may fill
    // the same buffer.
    ubifs_wbuf* wbuf() const { return &c_->jheads[jhead_].wbuf; }
    // Writes the node group at the end of the held head and says where.
    int write(void* buf, int len, int* lnum, int* offs, int sync);
    // Records a dying inode as an orphan; fail() takes the record back.
    int add_orphan(ino_t inum);
    void release_head() { head_.unlock(); }
    // Gives up a change written only in part: the head goes back, the
    // volume turns read-only and the orphan record goes.  Returns err.
    int fail(int err);
    // Ends a complete change: the commit may start.
    void finish()
    {
        // May follow release_head(), so unlocking a guard that has already let go must do nothing.
        // The head goes back before the semaphore, the reverse of the order in which they were
        // taken.
        head_.unlock();
        sem_.unlock();
    }

private:
    int reserve(int len);

    ubifs_info* c_;
    int jhead_;
    int err_;
    // Zero means that no orphan was recorded, so fail() has nothing to take back.
    ino_t orphan_ = 0;
    rwsem_read_relock_guard sem_;
    mutex_relock_guard head_;  // after sem_: given back first
};
static_assert(is_scope_holder_v<ubifs_reservation> && std::is_move_constructible_v<ubifs_reservation>);

// budget.cpp
int ubifs_budget_space(ubifs_info* c, ubifs_budget_req* req);
void ubifs_release_budget(ubifs_info* c, ubifs_budget_req* req);
void ubifs_release_dirty_inode_budget(ubifs_info* c, ubifs_inode* ui);
int ubifs_budget_inode_op(ubifs_info* c, inode* i, ubifs_budget_req* req);
void ubifs_release_ino_dirty(ubifs_info* c, inode* i, ubifs_budget_req* req);
void ubifs_cancel_ino_op(ubifs_info* c, inode* i, ubifs_budget_req* req);
long long ubifs_get_free_space(ubifs_info* c);
long long ubifs_get_free_space_nolock(ubifs_info* c);
int ubifs_calc_min_idx_lebs(ubifs_info* c);
void ubifs_convert_page_budget(ubifs_info* c);
long long ubifs_reported_space(const ubifs_info* c, long long free);
long long ubifs_calc_available(const ubifs_info* c, int min_idx_lebs);

// find.cpp
int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze);
int ubifs_find_free_leb_for_idx(ubifs_info* c);
int ubifs_find_dirty_leb(ubifs_info* c, ubifs_lprops* ret_lp, int min_space, int pick_free);
int ubifs_find_dirty_idx_leb(ubifs_info* c);
int ubifs_save_dirty_idx_lnums(ubifs_info* c);

// tnc.cpp
int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n);
int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const qstr* nm);
int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs);
int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len);
int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs, int len);
int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len, const qstr* nm);
int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key);
int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const qstr* nm);
int ubifs_tnc_remove_range(ubifs_info* c, ubifs_key* from_key, ubifs_key* to_key);
int ubifs_tnc_remove_ino(ubifs_info* c, ino_t inum);
ubifs_dent_node* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const qstr* nm);
void ubifs_tnc_close(ubifs_info* c);
int ubifs_tnc_has_node(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs, int is_idx);
int ubifs_dirty_idx_node(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs);
int ubifs_tnc_get_bu_keys(ubifs_info* c, bu_info* bu);
int ubifs_tnc_bulk_read(ubifs_info* c, bu_info* bu);
int is_idx_node_in_tnc(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs);
int ubifs_validate_entry(ubifs_info* c, const ubifs_dent_node* dent);
// Moves zn and n to the next leaf entry, crossing into the next znode when needed, and returns
// -ENOENT after the last one. Both are overwritten, so a caller that wants to return to its start
// saves them first, as is_leaf_node_in_tnc() does.
int tnc_next(ubifs_info* c, ubifs_znode** zn, int* n);
int tnc_prev(ubifs_info* c, ubifs_znode** zn, int* n);
// Returns null at the left edge of the tree and an ERR_PTR when loading fails, so callers need
// both tests.
ubifs_znode* left_znode(ubifs_info* c, ubifs_znode* znode);
ubifs_znode* right_znode(ubifs_info* c, ubifs_znode* znode);
ubifs_znode* ubifs_load_or_get(ubifs_info* c, ubifs_znode* znode, int n);
int tnc_read_node_nm(ubifs_info* c, ubifs_zbranch* zbr, void* node, int buf_len);
int lnc_add_directly(ubifs_info* c, ubifs_zbranch* zbr, void* node);
void lnc_free(ubifs_zbranch* zbr);
int resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const qstr* nm);
int fallible_resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const qstr* nm,
                               int adding);
// Zero means the data read may come from a LEB whose nodes were moved meanwhile, and the lookup
// has to be repeated.
int ubifs_tnc_locate_gc_ok(ubifs_info* c, int gc_seq1, int lnum);
static inline int ubifs_tnc_lookup(ubifs_info* c, const ubifs_key* key, void* node)
{
    return ubifs_tnc_locate(c, key, node, nullptr, nullptr);
}

// tnc_misc.cpp
ubifs_znode* ubifs_tnc_levelorder_next(ubifs_znode* zr, ubifs_znode* znode);
// Sets n to the last branch whose key is not above the given one, or to -1 when the key lies below
// them all; lookup_znode() then turns to the left neighbour.
int ubifs_search_zbranch(const ubifs_info* c, const ubifs_znode* znode, const ubifs_key* key, int* n);
ubifs_znode* ubifs_tnc_postorder_first(ubifs_znode* znode);
ubifs_znode* ubifs_tnc_postorder_next(ubifs_znode* znode);
long ubifs_destroy_tnc_subtree(ubifs_znode* zr);
ubifs_znode* ubifs_load_znode(ubifs_info* c, ubifs_zbranch* zbr, ubifs_znode* parent, int iip);
int ubifs_tnc_read_node(ubifs_info* c, ubifs_zbranch* zbr, void* node, int buf_len);
int ubifs_shrinker_fn(shrinker* s, shrink_args* args);

// tnc_modify.cpp
int insert_old_idx(ubifs_info* c, int lnum, int offs);
int insert_old_idx_znode(ubifs_info* c, ubifs_znode* znode);
void destroy_old_idx(ubifs_info* c);
ubifs_znode* dirty_cow_znode(ubifs_info* c, ubifs_zbranch* zbr);
// Copy-on-write can put a new znode in place of the old one, so the caller goes on with the
// returned pointer, which may be an ERR_PTR.
ubifs_znode* dirty_cow_bottom_up(ubifs_info* c, ubifs_znode* znode);
int lookup_level0_dirty(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n);
int tnc_delete(ubifs_info* c, ubifs_znode* znode, int n);

// tnc_commit.cpp
int ubifs_tnc_start_commit(ubifs_info* c, ubifs_zbranch* zroot);
int ubifs_tnc_end_commit(ubifs_info* c);

// shrinker
extern shrinker ubifs_shrinker_info;

// commit.cpp
int ubifs_bg_thread(void* info);
void ubifs_commit_required(ubifs_info* c);
void ubifs_request_bg_commit(ubifs_info* c);
int ubifs_run_commit(ubifs_info* c);
void ubifs_recovery_commit(ubifs_info* c);
int ubifs_gc_should_commit(ubifs_info* c);
void ubifs_wait_for_commit(ubifs_info* c);
int dbg_old_index_check_init(ubifs_info* c, ubifs_zbranch* zroot);

// master.cpp
int ubifs_read_master(ubifs_info* c);
int ubifs_write_master(ubifs_info* c);

// sb.cpp
int ubifs_read_superblock(ubifs_info* c);
ubifs_sb_node* ubifs_read_sb_node(ubifs_info* c);
int ubifs_write_sb_node(ubifs_info* c, ubifs_sb_node* sup);
int ubifs_fixup_free_space(ubifs_info* c);

// replay.cpp
int ubifs_replay_journal(ubifs_info* c);

// gc.cpp
int ubifs_garbage_collect(ubifs_info* c, int anyway);
int ubifs_gc_start_commit(ubifs_info* c);
int ubifs_gc_end_commit(ubifs_info* c);
void ubifs_destroy_idx_gc(ubifs_info* c);
int ubifs_get_idx_gc_leb(ubifs_info* c);
int ubifs_garbage_collect_leb(ubifs_info* c, ubifs_lprops* lp);

// orphan.cpp
int ubifs_add_orphan(ubifs_info* c, ino_t inum);
void ubifs_delete_orphan(ubifs_info* c, ino_t inum);
int ubifs_orphan_start_commit(ubifs_info* c);
int ubifs_orphan_end_commit(ubifs_info* c);
int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only);
int ubifs_clear_orphans(ubifs_info* c);

// lpt.cpp and lpt_format.cpp
int ubifs_calc_lpt_geom(ubifs_info* c);
int ubifs_lpt_node_len(const ubifs_info* c, int node_type);
void do_calc_lpt_geom(ubifs_info* c);
int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt);
int ubifs_lpt_init(ubifs_info* c, int rd, int wr);
int ubifs_lpt_start_commit(ubifs_info* c);
int ubifs_lpt_end_commit(ubifs_info* c);
int ubifs_lpt_post_commit(ubifs_info* c);
void ubifs_lpt_free(ubifs_info* c, int wr_only);
// The callback returns LPT_SCAN_* bits, or a negative error to end the scan.
typedef int (*ubifs_lpt_scan_callback)(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data);
int ubifs_lpt_scan_nolock(ubifs_info* c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
                          void* data);
void ubifs_pack_lsave(ubifs_info* c, void* buf, int* lsave);
void ubifs_pack_ltab(ubifs_info* c, void* buf, ubifs_lpt_lprops* ltab);
void ubifs_pack_pnode(ubifs_info* c, void* buf, ubifs_pnode* pnode);
void ubifs_pack_nnode(ubifs_info* c, void* buf, ubifs_nnode* nnode);
ubifs_pnode* ubifs_get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip);
ubifs_nnode* ubifs_get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip);
int ubifs_read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip);
void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty);
void ubifs_add_nnode_dirt(ubifs_info* c, ubifs_nnode* nnode);
uint32_t ubifs_unpack_bits(uint8_t** addr, int* pos, int nrbits);
// addr and pos form a cursor that moves on by nrbits with each call. ubifs_unpack_bits() must be
// called with the same widths in the same order to read the values back.
void ubifs_pack_bits(uint8_t** addr, int* pos, uint32_t val, int nrbits);
ubifs_nnode* ubifs_first_nnode(ubifs_info* c, int* hght);
int ubifs_unpack_nnode(const ubifs_info* c, void* buf, ubifs_nnode* nnode);
int ubifs_unpack_pnode(const ubifs_info* c, void* buf, ubifs_pnode* pnode);
int ubifs_unpack_ltab(const ubifs_info* c, void* buf);
int ubifs_unpack_lsave(const ubifs_info* c, void* buf);
int ubifs_validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip);
int ubifs_validate_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip);
int ubifs_calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
int ubifs_calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
int ubifs_lpt_is_a_node(const ubifs_info* c, u8* buf, int len);
int ubifs_lpt_node_type(const ubifs_info* c, u8* buf, int* node_num);
void ubifs_set_ltab(ubifs_info* c, int lnum, int free, int dirty);
void ubifs_dump_lpt_lebs(const ubifs_info* c);
ubifs_nnode* dirty_cow_nnode(ubifs_info* c, ubifs_nnode* nnode);
ubifs_pnode* dirty_cow_pnode(ubifs_info* c, ubifs_pnode* pnode);

// lprops.cpp
void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst);
void ubifs_add_to_cat(ubifs_info* c, ubifs_lprops* lprops, int cat);
void ubifs_replace_cat(ubifs_info* c, ubifs_lprops* old_lprops, ubifs_lprops* new_lprops);
void ubifs_ensure_cat(ubifs_info* c, ubifs_lprops* lprops);
void ubifs_remove_from_cat(ubifs_info* c, ubifs_lprops* lprops, int cat);
int ubifs_categorize_lprops(const ubifs_info* c, const ubifs_lprops* lprops);
// Opens a section that ubifs_release_lprops() must close on every path, error returns included.
// Pointers from lookups and from ubifs_change_lp() are meant for use inside it.
void ubifs_get_lprops(ubifs_info* c);
const ubifs_lprops* ubifs_change_lp(ubifs_info* c, const ubifs_lprops* lp, int free, int dirty, int flags,
                                    int idx_gc_cnt);
void ubifs_release_lprops(ubifs_info* c);
int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt);
int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean);
int ubifs_read_one_lp(ubifs_info* c, int lnum, ubifs_lprops* lp);
const ubifs_lprops* ubifs_fast_find_free(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_empty(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_freeable(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_frdi_idx(ubifs_info* c);
int ubifs_calc_dark(const ubifs_info* c, int spc);
ubifs_lprops* ubifs_lpt_lookup(ubifs_info* c, int lnum);
ubifs_lprops* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum);
void ubifs_calc_lp_stats(ubifs_info* c, ubifs_lp_stats* lst);

// dir.cpp / file.cpp / super_ops.cpp
inode* ubifs_new_inode(ubifs_info* c, const inode* dir, umode_t mode);
int ubifs_getattr(vfsmount* mnt, dentry* d, stat_result* st);
int ubifs_setattr(dentry* d, iattr* attr);
int ubifs_fsync(file* f, loff_t start, loff_t end, int datasync);
int ubifs_read_block_for(ubifs_info* c);
inode* ubifs_iget(super_block* sb, unsigned long inum);
void ubifs_check_node_age(const inode* i, const ubifs_ch* ch);
int ubifs_write_inode(inode* i, writeback_control* wbc);
int ubifs_bulk_read_init(ubifs_info* c);
void ubifs_set_inode_flags(inode* i);
long ubifs_ioctl(file* f, unsigned int cmd, unsigned long arg);

// xattr.cpp
int ubifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t ubifs_getxattr(dentry* d, const char* name, void* buf, size_t size);
ssize_t ubifs_listxattr(dentry* d, char* buffer, size_t size);
int ubifs_removexattr(dentry* d, const char* name);

// "Now" in the granularity the volume keeps.
static inline timespec ubifs_current_time(inode* i)
{
    // A granularity below one second keeps the fraction; at 1000000000 the nanoseconds are set to
    // 0, so that a time in memory equals what is read back later.
    return (i->i_sb->s_time_gran < 1000000000) ? current_fs_time(i->i_sb) : timespec{(time_t)get_seconds(), 0};
}

// super.cpp
int ubifs_remount_fs(super_block* sb, int* flags, char* data);
void ubifs_put_super(super_block* sb);
int ubifs_init_mount_geometry_for_test(ubifs_info* c);

// recovery.cpp
int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf);
int ubifs_clean_lebs(ubifs_info* c, void* sbuf);
int ubifs_rcvry_gc_commit(ubifs_info* c);
int ubifs_recover_size_accum(ubifs_info* c, ubifs_key* key, int deletion, loff_t new_size);
int ubifs_recover_size(ubifs_info* c);
void ubifs_destroy_size_tree(ubifs_info* c);
int ubifs_recover_master_node(ubifs_info* c);
int ubifs_write_rcvrd_mst_node(ubifs_info* c);
ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead);
ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf);

// compress.cpp
int ubifs_compressors_init(void);
// Registers the filesystem type with its caches; run once at start-up.
int ubifs_init(void);
void ubifs_compressors_exit(void);
// compr_type and out_len go in and come out: incompressible data can be stored as it is, so the
// node must record the type that comes back, not the one asked for.
void ubifs_compress(const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type);
int ubifs_decompress(const void* buf, int len, void* out, int* out_len, int compr_type);
// compr_type indexes the table unchecked and must be below UBIFS_COMPR_TYPES_CNT. An empty slot
// and one without capi_name both count as absent.
static inline int ubifs_compr_present(int compr_type)
{
    return ubifs_compressors[compr_type] && !!ubifs_compressors[compr_type]->capi_name;
}
// Reads the slot without a null test, so the type must have an entry in the table.
static inline const char* ubifs_compr_name(int compr_type) { return ubifs_compressors[compr_type]->name; }

// debug.cpp
const char* dbg_ntype(int type);
const char* dbg_cstate(int cmt_state);
const char* dbg_jhead(int jhead);
const char* dbg_get_key_dump(const ubifs_info* c, const ubifs_key* key);
const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* key, char* buffer, int len);
void ubifs_dump_inode(ubifs_info* c, const inode* i);
void ubifs_dump_node(const ubifs_info* c, const void* node, int len);
void ubifs_dump_budget_req(const ubifs_budget_req* req);
void ubifs_dump_lstats(const ubifs_lp_stats* lst);
void ubifs_dump_budg(ubifs_info* c, const ubifs_budg_info* bi);
void ubifs_dump_lprop(const ubifs_info* c, const ubifs_lprops* lp);
void ubifs_dump_lprops(ubifs_info* c);
void ubifs_dump_lpt_info(ubifs_info* c);
void ubifs_dump_leb(const ubifs_info* c, int lnum);
void ubifs_dump_sleb(const ubifs_info* c, const ubifs_scan_leb* sleb, int offs);
void ubifs_dump_znode(const ubifs_info* c, const ubifs_znode* znode);
void ubifs_dump_heap(ubifs_info* c, ubifs_lpt_heap* heap, int cat);
void ubifs_dump_pnode(ubifs_info* c, ubifs_pnode* pnode, ubifs_nnode* parent, int iip);
int ubifs_debugging_init(ubifs_info* c);
void ubifs_debugging_exit(ubifs_info* c);
// Keeps a copy of the space counters in the saved_* fields of dbg, which dbg_check_space_info()
// compares with later, so the two are called as a pair.
int dbg_save_space_info(ubifs_info* c);
int dbg_check_space_info(ubifs_info* c);
// From here on the checks are empty inline functions that return 0. Callers compile and carry on
// without cost, and a zero says nothing about the state of the volume.
static inline int dbg_check_lprops(ubifs_info*) { return 0; }
static inline int dbg_check_filesystem(ubifs_info*) { return 0; }
static inline int dbg_check_idx_size(ubifs_info*, long long) { return 0; }
static inline int dbg_check_synced_i_size(const ubifs_info*, inode*) { return 0; }
static inline int dbg_check_dir(ubifs_info*, const inode*) { return 0; }
static inline int dbg_check_tnc(ubifs_info*, int) { return 0; }
static inline int dbg_check_old_index(ubifs_info*, ubifs_zbranch*) { return 0; }
static inline int dbg_check_orphans(ubifs_info*) { return 0; }
static inline int dbg_check_lpt_nodes(ubifs_info*, ubifs_cnode*, int, int) { return 0; }
static inline int dbg_check_cats(ubifs_info*) { return 0; }
static inline int dbg_check_bud_bytes(ubifs_info*) { return 0; }
static inline int dbg_check_data_nodes_order(ubifs_info*, list_head*) { return 0; }
static inline int dbg_check_nondata_nodes_order(ubifs_info*, list_head*) { return 0; }
static inline int dbg_debugfs_init_fs(ubifs_info*) { return 0; }
static inline void dbg_debugfs_exit_fs(ubifs_info*) {}

#include "key.h"
#include "misc.h"
