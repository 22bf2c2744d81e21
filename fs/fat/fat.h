// FAT12/16/32 volumes: the on-disk records, the per-volume and per-inode
// state, and the routines the FAT files share.  "vfat" (long names) and
// "msdos" (8.3 names) are two flavours of the same code; they differ only
// in their name operations.
#pragma once

#include <drelm/buffer_head.h>
#include <drelm/disk_fs.h>
#include <drelm/byteorder.h>
#include <drelm/kernel.h>
#include <drelm/fs.h>
#include <drelm/nls.h>
#include <drelm/ratelimit.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/workqueue.h>
#include <drelm/types.h>

struct kstatfs;

// Sizes and limits.
constexpr int SECTOR_SIZE = 512;
constexpr int SECTOR_BITS = 9;
constexpr int MSDOS_DPB = 16;                     // directory entries per 512-byte block
constexpr int MSDOS_DPB_BITS = 4;
constexpr unsigned MSDOS_SUPER_MAGIC = 0x4d44;
constexpr int MSDOS_ROOT_INO = 1;
constexpr int MSDOS_FSINFO_INO = 2;
constexpr int MSDOS_DIR_BITS = 5;                 // log2 of the entry size
constexpr unsigned FAT_MAX_DIR_SIZE = 1u << 21;   // 2 MiB of entries at most
constexpr int FAT_MAX_DIR_ENTRIES = 65536;
constexpr int MSDOS_NAME = 11;                    // stored short name: 8 + 3
constexpr int MSDOS_SLOTS = 21;                   // 20 long-name slots and the short entry
constexpr int FAT_MAX_UNI_CHARS = (MSDOS_SLOTS - 1) * 13 + 1;
constexpr int FAT_MAX_UNI_SIZE = FAT_MAX_UNI_CHARS * 2;
constexpr int FAT_MAX_SHORT_SIZE = (8 + 3 + 1) * 6 + 1;   // 12 characters of up to 6 bytes
constexpr int FAT_MAX_NAME_LEN = 255;

// Attribute bits of a directory entry.
constexpr u8 ATTR_NONE = 0;
constexpr u8 ATTR_RO = 1;
constexpr u8 ATTR_HIDDEN = 2;
constexpr u8 ATTR_SYS = 4;
constexpr u8 ATTR_VOLUME = 8;
constexpr u8 ATTR_DIR = 16;
constexpr u8 ATTR_ARCH = 32;
constexpr u8 ATTR_UNUSED = ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN;
constexpr u8 ATTR_EXT = ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME;

// Case flags of a short entry.
constexpr u8 CASE_LOWER_BASE = 8;
constexpr u8 CASE_LOWER_EXT = 16;

constexpr u8 DELETED_FLAG = 0xe5;   // first name byte of a deleted entry
constexpr u8 IS_FREE_FIRST = 0;     // first name byte of a never-used entry
constexpr u8 ESC_E5 = 0x05;         // stored for a real first byte 0xE5

constexpr char MSDOS_DOT[] = ".          ";
constexpr char MSDOS_DOTDOT[] = "..         ";

// FAT entry values as this code sees them, whatever the width.
constexpr int FAT_ENT_FREE = 0;
constexpr int FAT_ENT_BAD = 0x0ffffff7;
constexpr int FAT_ENT_EOF = 0x0fffffff;
constexpr int FAT_START_ENT = 2;
constexpr unsigned BAD_FAT12 = 0xff7, BAD_FAT16 = 0xfff7, BAD_FAT32 = 0x0ffffff7;
constexpr unsigned EOF_FAT12 = 0xfff, EOF_FAT16 = 0xffff, EOF_FAT32 = 0x0fffffff;
constexpr unsigned MAX_FAT12 = 0xff4, MAX_FAT16 = 0xfff4, MAX_FAT32 = 0x0ffffff6;

// Boot-sector state byte: the volume was not cleanly unmounted.
constexpr u8 FAT_STATE_DIRTY = 0x01;

// FSINFO signatures.
constexpr u32 FAT_FSINFO_SIG1 = 0x41615252;
constexpr u32 FAT_FSINFO_SIG2 = 0x61417272;

// Directory and attribute ioctls (group 'r', MIPS direction bits).
constexpr unsigned VFAT_IOCTL_READDIR_BOTH = 0x42187201;
constexpr unsigned VFAT_IOCTL_READDIR_SHORT = 0x42187202;
constexpr unsigned FAT_IOCTL_GET_ATTRIBUTES = 0x40047210;
constexpr unsigned FAT_IOCTL_SET_ATTRIBUTES = 0x80047211;

// Values of the shortname option.
constexpr u16 VFAT_SFN_DISPLAY_LOWER = 0x0001;
constexpr u16 VFAT_SFN_DISPLAY_WIN95 = 0x0002;
constexpr u16 VFAT_SFN_DISPLAY_WINNT = 0x0004;
constexpr u16 VFAT_SFN_CREATE_WIN95 = 0x0100;
constexpr u16 VFAT_SFN_CREATE_WINNT = 0x0200;

// Reactions to errors (errors=).
constexpr u8 FAT_ERRORS_CONT = 1;
constexpr u8 FAT_ERRORS_PANIC = 2;
constexpr u8 FAT_ERRORS_RO = 3;

extern "C" {

// Boot sector (sector 0 of the volume).
struct fat_boot_record {
    u8 ignored[3];
    u8 system_id[8];
    u8 sector_size[2];   // unaligned
    u8 sec_per_clus;
    __le16 reserved;
    u8 fats;
    u8 dir_entries[2];   // unaligned
    u8 sectors[2];       // unaligned
    u8 media;
    __le16 fat_length;
    __le16 secs_track;
    __le16 heads;
    __le32 hidden;
    __le32 total_sect;
    union {
        struct {
            u8 drive_number;
            u8 state;
            u8 signature;
            u8 vol_id[4];
            u8 vol_label[11];
            u8 fs_type[8];
        } fat16;
        struct {
            __le32 length;
            __le16 flags;
            u8 version[2];
            __le32 root_cluster;
            __le16 info_sector;
            __le16 backup_boot;
            __le16 reserved2[6];
            u8 drive_number;
            u8 state;
            u8 signature;
            u8 vol_id[4];
            u8 vol_label[11];
            u8 fs_type[8];
        } fat32;
    };
} __attribute__((packed));
static_assert(__builtin_offsetof(fat_boot_record, sector_size) == 11 &&
              __builtin_offsetof(fat_boot_record, total_sect) == 32 &&
              __builtin_offsetof(fat_boot_record, fat16.state) == 37 &&
              __builtin_offsetof(fat_boot_record, fat32.length) == 36 &&
              __builtin_offsetof(fat_boot_record, fat32.root_cluster) == 44 &&
              __builtin_offsetof(fat_boot_record, fat32.info_sector) == 48 &&
              __builtin_offsetof(fat_boot_record, fat32.state) == 65);

// FSINFO sector of FAT32.
struct fat_fsinfo {
    __le32 signature1;
    __le32 reserved1[120];
    __le32 signature2;
    __le32 free_clusters;
    __le32 next_cluster;
    __le32 reserved2[4];
};
static_assert(__builtin_offsetof(fat_fsinfo, signature2) == 484 &&
              __builtin_offsetof(fat_fsinfo, free_clusters) == 488 && sizeof(fat_fsinfo) == 512);

// A 32-byte directory entry.
struct fat_dir_entry {
    u8 name[MSDOS_NAME];
    u8 attr;
    u8 lcase;
    u8 ctime_cs;
    __le16 ctime;
    __le16 cdate;
    __le16 adate;
    __le16 starthi;
    __le16 time;
    __le16 date;
    __le16 start;
    __le32 size;
};
static_assert(sizeof(fat_dir_entry) == 32 && __builtin_offsetof(fat_dir_entry, starthi) == 20 &&
              __builtin_offsetof(fat_dir_entry, start) == 26);

// A long-name slot.
struct fat_lfn_slot {
    u8 id;
    u8 name0_4[10];
    u8 attr;
    u8 reserved;
    u8 alias_checksum;
    u8 name5_10[12];
    __le16 start;
    u8 name11_12[4];
};
static_assert(sizeof(fat_lfn_slot) == 32 && __builtin_offsetof(fat_lfn_slot, alias_checksum) == 13 &&
              __builtin_offsetof(fat_lfn_slot, name11_12) == 28);

// The record of the two directory-reading ioctls.
struct fat_ioctl_dirent {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;
    char d_name[256];
};
static_assert(sizeof(fat_ioctl_dirent) == 268 && __builtin_offsetof(fat_ioctl_dirent, d_name) == 10);

struct fat_options {
    uid_t uid;
    gid_t gid;
    u16 fmask;
    u16 dmask;
    u16 codepage;
    int time_offset;        // minutes
    char* iocharset;        // fat_default_iocharset or an owned copy
    u16 shortname;
    u8 check;               // 'r' relaxed, 'n' normal, 's' strict
    u8 errors;
    u16 allow_utime;
    u16 quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, isvfat : 1, utf8 : 1, uni_xlate : 1,
        numtail : 1, flush : 1, nocase : 1, usefree : 1, tz_fixed : 1, rodir : 1, discard : 1, nfs : 1;
};

constexpr int FAT_HASH_BITS = 8;
constexpr int FAT_HASH_SIZE = 1 << FAT_HASH_BITS;

struct fat_entry_ops;

struct fat_slot_location;

// A rename between finding its entries and finishing (fat_rename_move).
struct fat_rename {
    inode* old_dir;
    inode* new_dir;
    inode* old_inode;
    inode* new_inode;                // the replaced target, if any
    fat_slot_location* old_sinfo;    // the old entry
    fat_slot_location* sinfo;        // the new entry when one was added
    buffer_head* dotdot_bh;          // a moved directory's ".." entry
    fat_dir_entry* dotdot_de;
    loff_t new_i_pos;
    bool is_dir;
    bool update_dotdot;
    timespec ts;
    int old_attrs;                   // extra attributes before and after
    int new_attrs;
};

// The bucket of an i_pos or a first cluster in the volume's tables.
static inline unsigned long fat_hash(loff_t key) { return ((u32)key * 0x9E370001u) >> (32 - FAT_HASH_BITS); }

struct fat_table_link;

// The first clusters that a directory's entries name, sorted, with the
// entries' places (shared.cpp).
struct fat_starts_cache {
    int start;   // the directory's first cluster, 0 for the root, -1 for none
    int added;   // entries_added when it was read
    void* starts;
    int nr;
    unsigned long used;
};


struct fat_sb_info {
    u16 sectors_per_cluster;
    u16 cluster_bits;
    u32 cluster_size;
    u8 fat_count;
    u8 fat_bits;
    u16 fat_start;
    u32 fat_length;
    u32 root_dir_start;
    u16 root_dir_entries;
    u32 data_start;
    u32 max_cluster;
    u32 root_cluster;
    u32 fsinfo_sector;   // 0: the volume's FSINFO is not used
    mutex fat_lock;
    mutex s_lock;
    u32 alloc_hint;
    u32 free_clusters;
    u32 free_count_valid;
    fat_options options;
    nls_table* disk_codepage;
    nls_table* io_charset;
    const inode_operations* dir_inode_ops;
    int dir_per_block;
    int dir_per_block_bits;
    int entry_shift;
    const fat_entry_ops* entry_ops;
    inode* fat_inode;
    // FAT_TABLE_EIO while a failed write of a table block (or of the
    // information sector) no caller was told of waits for the next fsync:
    // the block is kept, and that fsync writes it again.  table_err_seen
    // follows the failures the FAT inode's mapping recorded in write-back,
    // under table_err_lock.
    unsigned long table_error;
    errseq_t table_err_seen;
    spinlock_t table_err_lock;
    inode* fsinfo_inode;
    ratelimit_state ratelimit;
    spinlock_t pos_hash_lock;
    // Inodes given a first cluster (fat_chain_add) that their entries do
    // not name yet, under pos_hash_lock: a removal's look for another
    // entry naming a cluster counts them.
    list_head unwritten_heads;
    hlist_head pos_hashtable[FAT_HASH_SIZE];
    spinlock_t dir_hash_lock;
    hlist_head dir_hashtable[FAT_HASH_SIZE];
    u32 dirty;
    spinlock_t waiting_lock;
    list_head waiting_frees;   // chains freed once blocks are on the disk
    int waiting_count;
    mutex undo_lock;
    list_head undo_waits;      // undone renames whose old entry the disk may lack
    bool undos_dropped;        // the unmount gave up on some: no chain is freed after it
    bool was_writable;         // writable at some time since the mount: the disk's cache may hold its writes
    // Clusters that two entries of the table lead to, sorted: a table of
    // at most FAT_RECORD_MAX_BYTES is read for them once, when a removal
    // first needs them (shared.cpp); a larger one is not read, and then
    // none are known.  nr_joined is -1 until then, and FAT_JOINED_MAX + 1
    // when there were too many to keep.
    u32* joined;
    int nr_joined;
    // The table's links to a cluster other than the next one, sorted by the
    // cluster they lead to, read with the joined clusters: -1 when there
    // were too many to keep.  joined_lock makes one reader of the table.
    fat_table_link* links;
    int nr_links;
    // With them, the first clusters its entries name and the entries'
    // places (read when a chain first asks, -1 before; 0 when too many).
    void* heads;
    int nr_heads;
    mutex joined_lock;
    // The entries written naming a first cluster since that read began
    // (fat_note_head, under heads_added_lock; only added to while
    // joined_lock is held), and whether more were written than are kept.
    spinlock_t heads_added_lock;
    void* heads_added;
    int nr_heads_added;
    bool heads_added_full;
    bool heads_recording;
    // A removal or truncation was checked: from then on a look-up reads
    // the first clusters too.
    bool removal_asked;
    // They were read once this mount: a look that reads them only then
    // reads them again once they were dropped (too many noted since, or
    // a failed read), rather than taking them for unknown.
    bool heads_were_read;
    // The mount's read of them in the background (fat_start_joined).
    work_struct joined_work;
    super_block* joined_sb;
    // Entries made on the volume (fat_add_entries), and the first clusters
    // the entries of the last directories read for them name, sorted, at
    // that count (starts_lock).
    atomic_t entries_added;
    mutex starts_lock;
    fat_starts_cache starts_cache[8];
    unsigned long starts_clock;
    // Inodes holding FAT_ENTRY_EIO: syncfs fails while there are any.
    atomic_t refused_entries;
};

struct fat_inode_info {
    spinlock_t cluster_cache_lock;
    list_head cluster_cache_list;
    int cache_count;
    u32 cache_generation;
    loff_t alloc_size;      // bytes allocated and initialised on disk
    int start_cluster;
    int logical_start;      // as stored in the directory entry
    int extra_attrs;
    loff_t i_pos;           // position of the directory entry, 0 for none
    hlist_node pos_hash_link;
    hlist_node dir_hash_link;
    rw_semaphore truncate_lock;
    buffer_head* removal_bh;  // held from the unlink: the block without the entry
    // A directory's: FAT_DIR_EIO once a write of a block on its list failed
    // and no caller was told, for its next fsync (which keeps the block and
    // writes it again).
    // Any inode's: FAT_ENTRY_EIO while its entry's block refuses the
    // entry's update (fat_entry_update_refused); FAT_ENTRY_STAGED from an
    // update write-back put in the entry's block until one written and
    // waited for goes in: write-back of the device may fail the block
    // with nobody told, and the next fsync writes the entry again.
    unsigned long write_error;
    // Un-waited updates put in the entry's block, under pos_hash_lock: a
    // waited write clears FAT_ENTRY_STAGED only when none came after its
    // copy.
    unsigned int entry_stagings;
    // The kinds of chain fault (fat_fault) reported for this inode since
    // its chain last changed (fat_cache_inval_inode).
    unsigned long faults_said;
    // A replaced file whose rename was undone while the disk may lack the
    // moved file's old entry: its own entry still names the moved file's
    // clusters, in memory and on the disk, until the old entry is there
    // (fat_finish_undos).  Its write-back and the name operations on it wait.
    bool entry_waits;
    // A directory's: the i_pos at which its first block was last found to
    // name it in "." and in ".." the directory its entry is in
    // (fat_dir_holds), 0 for none.  Only a rename, which moves the entry,
    // changes either.  held_without_heads: found so on a small volume
    // before the first clusters of its entries were read (a look-up does
    // not read them): a removal looks again, reading them.
    loff_t first_block_held_at;
    bool held_without_heads;
    // A directory's: how many clusters at the start of its chain, beginning
    // at chain_held_start, were found its own and full of entries
    // (fat_dir_holds), and how many its removal may free, up to the last
    // one that holds an entry (fat_dir_empty; -1 before).
    int chain_held, chain_held_start;
    int own_clusters;
    // The first cluster was free when this mount gave it to the inode: no
    // other entry or chain can name it but by damage of its own.
    bool start_taken_here;
    // On unwritten_heads while the entry lacks the first cluster.
    list_head unwritten_head;
    // Under pos_hash_lock: the first cluster and size whose chain and data
    // a flush put on the disk (fat_order_growth), for an entry that grows
    // to them; a truncation changes the generation and may lower the size.
    int ordered_start;
    loff_t ordered_size;
    unsigned int ordered_gen;
    // Another entry names the first cluster too (fat_head_named_elsewhere):
    // none of the chain is freed.
    bool head_named_twice;
    inode vfs_inode;
};

constexpr int FAT_DIR_EIO = 0;     // bits of fat_inode_info::write_error
constexpr int FAT_ENTRY_EIO = 1;
constexpr int FAT_ENTRY_STAGED = 2;
constexpr int FAT_TABLE_EIO = 0;   // bit of fat_sb_info::table_error

// Where a name's entries are in its directory.
struct fat_slot_location {
    loff_t first_slot_pos;  // the first long-name slot, or the short entry
    int slot_count;         // slots including the short entry
    loff_t i_pos;
    fat_dir_entry* de;
    buffer_head* bh;
};

// An entry's slots and short entry as they were before a rename removed
// them, in blocks held until the rename is done, so that a failed rename
// can bring the entry back (fat_keep_entry, fat_restore_entry).
constexpr int FAT_KEPT_BHS = 3;   // 21 entries span at most three 512-byte blocks
struct [[nodiscard]] fat_kept_entry {
    buffer_head* bhs[FAT_KEPT_BHS] = {};
    fat_dir_entry* de[MSDOS_SLOTS] = {};
    u8 first[MSDOS_SLOTS] = {};
    int nr_bhs = 0;
    int count = 0;

    fat_kept_entry() = default;
    ~fat_kept_entry()
    {
        for (int k = 0; k < nr_bhs; k++)
            brelse(bhs[k]);
    }
    fat_kept_entry(const fat_kept_entry&) = delete;
    fat_kept_entry& operator=(const fat_kept_entry&) = delete;
};
static_assert(is_scope_holder_v<fat_kept_entry>);

// A cursor on one FAT entry, with the buffers that hold it.
struct fat_entry_cursor {
    int entry;
    union {
        u8* ent12_p[2];
        __le16* ent16_p;
        __le32* ent32_p;
    } u;
    int buffer_count;
    buffer_head* buffers[2];
    inode* owner_inode;
};

struct fat_entry_ops {
    void (*ent_blocknr)(super_block* sb, int entry, int* offset, sector_t* blocknr);
    void (*ent_set_ptr)(fat_entry_cursor* fatent, int offset);
    int (*ent_bread)(super_block* sb, fat_entry_cursor* fatent, int offset, sector_t blocknr);
    int (*ent_get)(fat_entry_cursor* fatent);
    void (*ent_put)(fat_entry_cursor* fatent, int new_value);
    int (*ent_next)(fat_entry_cursor* fatent);
};

extern const char fat_default_iocharset[];
extern const file_operations fat_dir_operations;
extern const file_operations fat_file_operations;
extern const inode_operations fat_file_inode_operations;
extern const export_operations fat_export_ops;

// Error reporting and messages.
void __fat_fs_error(super_block* sb, int report, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void fat_msg(super_block* sb, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Start-up and tear-down (the type registrations are in <drelm/disk_fs.h>).
int fat_cache_init(void);
void fat_cache_destroy(void);
int fat_init_inodecache(void);
void fat_destroy_inodecache(void);

// Superblock and inodes.
int fat_fill_super(super_block* sb, void* data, int silent, int isvfat, void (*setup)(super_block*));
inode* fat_build_inode(super_block* sb, fat_dir_entry* de, loff_t i_pos);
inode* fat_iget(super_block* sb, loff_t i_pos);
loff_t fat_i_pos_read(fat_sb_info* sbi, inode* i);
void fat_attach(inode* i, loff_t i_pos);
void fat_detach(inode* i);
int fat_sync_inode(inode* i);
// Before an entry may name more of a file than the disk's entry does (a
// new first cluster, a larger size), the chain and data it will name go
// to the disk and out of its cache; a refusal leaves the entry as it is
// and is the error of each of the file's descriptors.
int fat_order_growth(inode* i);
// A whole-file write-out that began at `size` from `start` and was
// flushed (an fsync's): the entry may grow to it without another flush.
void fat_note_ordered(inode* i, int start, loff_t size, unsigned int gen);
// After a truncation to `size`.
void fat_forget_ordered(inode* i, loff_t size);
// -EIO when an update of the inode's entry was refused and none went in
// since, or one pending would be refused now (its block unread, or one of
// no entries): the disk keeps the entry's old size, clusters and times.
int fat_entry_update_refused(inode* i);
// An inode's entry brought up to date in its block, which is dirtied on
// dir's list (the block's own without dir); fat_stage_entry hands the
// block over held, fat_write_entry writes it at once when asked
// (fat_write_block).  A growth goes as fat_order_growth says, unless not
// `ordering` (an undo's entry put back).
int fat_write_entry(inode* i, inode* dir, bool now);
int fat_stage_entry(inode* i, buffer_head** bh, inode* dir = nullptr, bool ordering = true);
// The same for the target of an undone rename that settles its wait: its
// entry_waits stays set until the entry is on the disk.
int fat_stage_waiting_entry(inode* i, buffer_head** bh, inode* dir);
// The "flush" option's early write-out of the inodes and the volume's
// blocks: it only starts writes, whose failures reach the mappings (and so
// fsync and syncfs) as any write-back's; a caller may go on without it.
int fat_flush_inodes(super_block* sb, inode* i1, inode* i2);
int fat_clusters_flush(super_block* sb);
int fat_add_cluster(inode* i);

// The allocation table and cluster chains.
void fat_ent_access_init(super_block* sb);
// The entry's next cluster; FAT_ENT_EOF at a chain's end, the bad-cluster
// mark included (a walk of a chain stops there).
int fat_ent_read(inode* i, fat_entry_cursor* fatent, int entry);
// The same with the bad-cluster mark as FAT_ENT_BAD: a chain that ends on
// it holds a cluster its removal must not free.
int fat_ent_read_marked(inode* i, fat_entry_cursor* fatent, int entry);
int fat_ent_write(inode* i, fat_entry_cursor* fatent, int new_value, int wait);
int fat_alloc_clusters(inode* i, int* cluster, int nr_cluster);
int fat_free_clusters(inode* i, int cluster);
// The same for no more than `count` clusters of the chain.
int fat_free_chain(inode* i, int cluster, int count);
int fat_count_free_clusters(super_block* sb);
// Hands the values of every entry of the table (2 to max_cluster - 1), in
// order and in batches, to visit, reading the table ahead; the caller
// holds fat_lock.  Values are as stored (0 for a free cluster), but for the
// top bits of FAT32's; end-of-chain and bad-cluster marks are at
// max_cluster and above.
int fat_walk_table(super_block* sb, void (*visit)(void* ctx, const u32* values, int n), void* ctx);
// A table block whose write failed stays as memory holds it, up to date
// and dirty on the FAT inode's list, for a later write; a failure no
// caller got goes to the next fsync (fat_keep_failed_block).
// fat_sync_table writes the blocks listed on the FAT inode and waits,
// keeping those that fail, and writes again those that write-back failed
// on.  A failure goes to the caller, `reported`, or else to the next
// fsync; fat_keep_failed_table finds the failed table
// blocks (both FATs) that other writers left.
int fat_sync_table(super_block* sb, bool reported);
void fat_keep_failed_table(super_block* sb);

// Freeing in the order the disk needs (freeing.cpp).
constexpr int FAT_FREE_AFTER = 3;   // an entry's block and a chain end's two
// A refusal is recorded as a failed write of the volume's device, for its
// syncfs; each fsync's own flush says whether its file is on the disk.
int fat_flush_disk_cache(super_block* sb);
void fat_init_frees(fat_sb_info* sbi);
// The chain from cluster on, or its first `count` clusters, freed once the
// disk holds the blocks `after`.
int fat_free_after(inode* i, int cluster, int count, buffer_head* const* after, bool now);
// Frees the waiting chains: -errno, or how many.  An fsync's call, its last
// step after what entries name is on the disk, flushes the disk's cache
// even with none waiting.
int fat_commit_frees(super_block* sb, bool in_fsync);
void fat_drop_frees(super_block* sb);
int fat_get_cluster(inode* i, int cluster, int* fclus, int* dclus);
int fat_bmap(inode* i, sector_t sector, sector_t* phys, unsigned long* mapped_blocks, int create);
int fat_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create);
int fat_chain_add(inode* i, int new_dclus, int nr_cluster);
void fat_cache_inval_inode(inode* i);
int fat_sync_bhs(buffer_head** bhs, int nr_bhs);
// Writes a block of dir's now if it is dirty, and waits.  A failed write
// leaves the block up to date and dirty on dir's list (with no dir, on the
// list it is on), as memory holds it, for the next fsync or write-back to
// try again; the caller reports it, or, not `reported`, the next fsync of
// the list's owner does.  An earlier failed write of the block is kept
// first (fat_keep_failed_block).
int fat_write_block(inode* dir, buffer_head* bh, bool reported = true);
// A block whose write failed (write-back, sync(2), an fsync) stays as
// memory holds it: up to date again and dirty, on owner's list unless it
// is on one already (with no owner, on the list it is on, if any), for the
// next fsync, write-back, sync(2) or unmount.  A failure no caller got
// (reported false, the block still on a list) goes to the next fsync of
// the list's owner: a directory's, or any for the FAT inode's list.
// Whether the block was kept.  fat_bread and fat_breadahead read a block,
// or read it ahead, unless memory holds it after a failed write, which is
// kept (on a read-only volume, which gets no writes, it is read as it is
// and left failed); fat_keep_failed_range keeps the failed blocks in
// [first, end), given no owner only those on a linked directory's list.
bool fat_keep_failed_block(buffer_head* bh, inode* owner, bool reported);
buffer_head* fat_bread(super_block* sb, sector_t blocknr, inode* owner);
// The block held, its read started unless memory holds it (as fat_bread
// takes it): the caller waits for it and checks it is up to date.
buffer_head* fat_bread_start(super_block* sb, sector_t blocknr, inode* owner);
void fat_breadahead(super_block* sb, sector_t blocknr, inode* owner);
// The same for a look at a block's bytes alone (the checks of what the
// volume's entries name): a failed block is read as memory holds it and
// left failed, on the list it is on, for its directory's fsync or read to
// keep.  Kept with no owner, a block that an fsync took off its
// directory's list would be dirty on none, and the directory's next fsync
// would say 0 without writing it.
buffer_head* fat_bread_look(super_block* sb, sector_t blocknr);
void fat_breadahead_look(super_block* sb, sector_t blocknr);
void fat_keep_failed_range(super_block* sb, sector_t first, sector_t end, inode* owner);
// Whether a cached block in [first, end) holds a failed write that was not
// done again.
bool fat_failed_writes(super_block* sb, sector_t first, sector_t end);

// Directories.
// Whether a directory block holds what directory entries hold: the entry
// `changed`, if given, that the caller is about to change, and most of the
// live short entries in front of the block's first never-used one (labels
// aside) have no byte below 0x20 in their names (but a first byte 0x05,
// which stands for 0xE5); most of them have no reserved attribute bits
// either.  One that does not is another file's data that
// a damaged chain leads to: it is reported as the volume's error, and
// -EIO; nothing is written into it.
int fat_check_dir_block(super_block* sb, buffer_head* bh, const fat_dir_entry* changed = nullptr);
// The same judgement of a block of nr entries, unreported: the first odd
// entry of a block of no entries, else -1.
int fat_dir_block_odd(const buffer_head* bh, int nr);
int fat_get_dotdot_entry(inode* dir, buffer_head** bh, fat_dir_entry** de);
// 0 for a directory with no entries but "." and "..", which it may free:
// -ENOTEMPTY, or -EIO for one whose chain holds a block of no entries,
// runs into another directory's or is not its own (fat_dir_holds).
int fat_dir_empty(inode* dir);

// Chains that are not one directory's or file's alone (shared.cpp).
// Whether dir holds alone the clusters of its entries in front of byte
// position `end`: its first block names it in "." and names in ".." the
// directory its entry is in, no other directory inode in memory starts
// where it does, nor does another entry of that directory or of one above
// it, and its chain past the first cluster, up to the one of end's
// last entry, runs into no other's (link_taken: the FAT32 root's, a
// cluster the table reaches from the cluster below it where the chain
// jumps, or one two links of a small table reach), starts with no ".",
// holds directory entries and none past a never-used one in an earlier
// cluster.  Anything else is damage, reported as the volume's error (-EIO;
// printed once for each directory, its repeats within the volume's rate
// limit): no deletion mark goes into such a block, nor is such a chain
// freed.  A block the check cannot read refuses the same way, with the
// read's error and no error of the volume.  Checked up to its end, it also sets how many clusters its
// removal frees (own_clusters): those up to the last holding an entry.
int fat_dir_holds(inode* dir, loff_t end);
// The same for dir's entry at i_pos.
int fat_dir_holds_entry(inode* dir, loff_t i_pos);
// Whether a subdirectory may be reached through dir: not when dir's entry
// is a copy of another's (its first cluster's "." and ".." name it where
// fat_dir_holds requires): the subdirectory is the original's, and the
// copy's removal would remove its files.  -EIO, reported, when not; a
// block the check cannot read refuses nothing.
int fat_dir_reached_through(inode* dir);
// The same for every directory above d, as the dentries hold them: a
// subdirectory looked up through a copy before the copy could be told
// (its original's inode not yet in memory) stays in the dentry cache, and
// a removal there must not go on.
int fat_parents_reached_through(dentry* d);
// The offset in dir of the entry at i_pos, found along dir's chain;
// negative when the chain does not hold it.
loff_t fat_entry_offset(inode* dir, loff_t i_pos);
// Whether dir's chain, jumping from cluster prev to cluster, runs into
// another chain there: the table leads to it from the cluster below it too.
// A cheap test of one entry where a chain jumps; it sees a directory's
// chain joining another allocated in one run, not all joins.
bool fat_joined_from_below(inode* dir, int prev, int cluster);
void fat_init_joined(fat_sb_info* sbi);
void fat_drop_joined(fat_sb_info* sbi);
// An entry at i_pos was made or given first cluster `start`: noted for
// the removals' record of the first clusters a small volume's entries
// name, once that is being read.
void fat_note_head(super_block* sb, int start, loff_t i_pos, bool dir);
// Starts the read of a small table's links in the background, after a
// writable mount: a removal then rarely waits for it.  fat_stop_joined
// waits for it to end, before the unmount takes the volume apart.
void fat_start_joined(super_block* sb);
void fat_stop_joined(super_block* sb);
// What a removal may free of a file's chain (fat_chain_own), and what it met.
struct fat_chain_verdict {
    int freed;         // the clusters from the walk's first that are the file's to free
    const char* why;   // damage (another's clusters, a broken chain): the volume's error
    const char* past;  // the chain runs on past its size, nothing of another's seen: a warning
    int kept;          // of such, -1 when some of it stays allocated
    int head;          // the chain's first cluster, which the messages name
};
// How many clusters of i's chain from `cluster` (of chain index `index`,
// reached from prev when index is not 0) are the file's alone to free, of
// the `own` its size or entries hold: none when its first one is another's
// (the table leads to a first cluster from another chain, or it is a
// directory's), none when the chain ends before `own`, else those in front
// of the first cluster that is another's (link_taken, or a directory's
// first where the chain jumps).  A chain that runs on past `own` (as a
// power cut between the table's write and the entry's leaves it) is the
// file's whole on a small volume whose every link and entry shows nothing
// of another's in it; elsewhere only the clusters in front of its first
// jump are.  Nothing is reported: fat_chain_say does, once the free is
// queued.
int fat_chain_own(inode* i, int prev, int cluster, int index, int own, fat_chain_verdict* v);
void fat_chain_say(inode* i, const fat_chain_verdict* v);
// Whether a file's chain may be freed at its removal: -EIO, reported as the
// volume's error, when fat_chain_own finds damage (another's clusters, or a
// chain shorter than the size): then the file keeps its name.
int fat_chain_removable(inode* i);
// Commits the frees waiting before a refusal's report turns the volume
// read-only (errors=remount-ro): the files removed before it get their
// clusters back.
void fat_commit_before_refusal(super_block* sb);
// Whether the first `kept` clusters of i's chain, which a cut keeps, are
// the file's alone: 0, or -EIO reported as the volume's error when its
// first cluster is another's or a later kept one is (as fat_chain_own
// judges).  Then the cut's end mark would end another chain too.
int fat_chain_kept_alone(inode* i, int kept);
// Whether another entry of dir, the directory holding i's entry (at
// i_pos), or of a directory above it names i's first cluster (a copy of a
// file's entry): then it is reported and 1, and none of i's chain may be
// freed or cut.
int fat_head_named_elsewhere(inode* dir, inode* i, loff_t i_pos);
// Subdirectory entries other than "." and "..": a directory's link count
// is this plus its own two, which a damaged "." and ".." may not show.
int fat_subdirs(inode* dir);
int fat_scan(inode* dir, const unsigned char* name, fat_slot_location* sinfo);
// The inode of the entry that a lookup of d found, sinfo's buffer released.
// A subdirectory starting at the first cluster of the directory it is in or
// of one of that directory's ancestors would make the tree endless, and a
// directory already known under another parent is reached through another
// directory's chain run into its parent's: either is damage, reported and
// refused with -EIO.
inode* fat_build_found(dentry* d, fat_slot_location* sinfo);
int fat_search_long(inode* dir, const unsigned char* name, int name_len, fat_slot_location* sinfo);
int fat_add_entries(inode* dir, void* slots, int nr_slots, fat_slot_location* sinfo);
int fat_remove_entries(inode* dir, fat_slot_location* sinfo);
int fat_keep_entry(inode* dir, const fat_slot_location* sinfo, fat_kept_entry* kept);
void fat_restore_entry(inode* dir, fat_kept_entry* kept);
int fat_remove_name(inode* dir, fat_slot_location* sinfo, inode* i);
int fat_alloc_new_dir(inode* dir, timespec* ts);
// The directory blocks whose write failed and that nothing has read since
// (fat_keep_failed_block): fat_keep_failed_dir keeps those of dir, on its
// list; fat_keep_failed_dirs those of the volume still on a linked
// directory's list.
void fat_keep_failed_dir(inode* dir);
void fat_keep_failed_dirs(super_block* sb);
u8 fat_checksum(const u8* name);
int fat_rename_move(fat_rename* r, const char* who);
// Undone renames whose old entry, or whose replaced file's own entry, the
// disk may lack (fat_inode_info's entry_waits): fat_finish_undos writes
// each old entry's blocks and flushes them out of the disk's cache, and
// only then gives the replaced file its own entry back, writes it and
// flushes it; an error when one is still waiting.  fat_entry_settled is 0
// for an inode whose entry does not wait, after trying, else -EIO.  On a
// read-only volume nothing is written, and they wait (fat_undos_waiting).
// fat_drop_undos, at the unmount, tries once more and gives up on the rest
// (whether there were any): their entries keep naming the moved files, and
// no waiting chain is freed from then on.
void fat_init_undos(fat_sb_info* sbi);
int fat_finish_undos(super_block* sb);
int fat_entry_settled(inode* i);
bool fat_undos_waiting(super_block* sb);
bool fat_drop_undos(super_block* sb);

// Files and attributes.
int fat_getattr(vfsmount* mnt, dentry* d, stat_result* st);
int fat_setattr(dentry* d, iattr* attr);
int fat_file_fsync(file* f, loff_t start, loff_t end, int datasync);
int fat_truncate_blocks(inode* i, loff_t offset);
long fat_generic_ioctl(file* f, unsigned int cmd, unsigned long arg);
void fat_time_unix2fat(fat_sb_info* sbi, const timespec* ts, __le16* time, __le16* date, u8* time_cs);
void fat_time_fat2unix(fat_sb_info* sbi, timespec* ts, __le16 time, __le16 date, u8 time_cs);
}

// Errors: the caller's site goes into rate-limited reports by name.
#define fat_fs_error(sb, fmt, ...) __fat_fs_error(sb, 1, fmt, ##__VA_ARGS__)
#define fat_fs_error_ratelimit(sb, fmt, ...) \
    __fat_fs_error(sb, __ratelimit(&MSDOS_SB(sb)->ratelimit), fmt, ##__VA_ARGS__)
#define fat_msg_ratelimit(sb, level, fmt, ...)                   \
    do {                                                         \
        if (__ratelimit(&MSDOS_SB(sb)->ratelimit))               \
            fat_msg(sb, level, fmt, ##__VA_ARGS__);              \
    } while (0)

// Faults found in an inode's cluster chain.  The first of each kind is
// reported for each inode, and the volume's rate limit holds back the
// repeats: a walk over many damaged files names every one of them, and one
// read that the page cache retries block by block does not flood.
enum fat_fault { FAT_FAULT_BEYOND_EOF, FAT_FAULT_CHAIN, FAT_FAULT_LOOP, FAT_FAULT_SIZE, FAT_FAULT_ACCESS, FAT_FAULT_SHARED };
// Whether a fault of this kind in i's chain is to be printed; func names
// the site in the limit's count of what it held back.
bool fat_fault_reported(inode* i, fat_fault kind, const char* func);
#define fat_fs_error_inode(i, kind, fmt, ...) \
    __fat_fs_error((i)->i_sb, fat_fault_reported(i, kind, __func__), fmt, ##__VA_ARGS__)

// A character of a code page is at most this many bytes.
constexpr int NLS_MAX_CHARSET_SIZE = 6;

static inline bool IS_FREE(const u8* name) { return name[0] == DELETED_FLAG || name[0] == IS_FREE_FIRST; }

// Now, in whole seconds: FAT keeps no finer change times.
static inline timespec fat_now_sec()
{
    timespec ts = current_kernel_time();
    ts.tv_nsec = 0;
    return ts;
}
#define CURRENT_TIME_SEC fat_now_sec()

// The inode number of a dentry's parent.
static inline ino_t parent_ino(dentry* d)
{
    spin_lock_guard guard(&d->d_lock);
    return d->d_parent->d_inode->i_ino;
}

static inline fat_sb_info* MSDOS_SB(const super_block* sb) { return static_cast<fat_sb_info*>(sb->s_fs_info); }
static inline fat_inode_info* MSDOS_I(const inode* i)
{
    return container_of(const_cast<inode*>(i), fat_inode_info, vfs_inode);
}

// The root directory of FAT12/16 is a fixed area before the data.
static inline bool is_fat12(const fat_sb_info* sbi) { return sbi->fat_bits == 12; }
static inline bool is_fat16(const fat_sb_info* sbi) { return sbi->fat_bits == 16; }
static inline bool is_fat32(const fat_sb_info* sbi) { return sbi->fat_bits == 32; }

// The largest cluster number the FAT width can mark.
static inline int fat_max_cluster_value(const fat_sb_info* sbi)
{
    return is_fat32(sbi) ? MAX_FAT32 : is_fat16(sbi) ? MAX_FAT16 : MAX_FAT12;
}

// Whether the mode can carry the read-only attribute through its write
// bits (a directory only with rodir).
static inline bool fat_mode_can_hold_ro(const inode* i)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    umode_t mask;
    if (S_ISDIR(i->i_mode)) {
        if (!sbi->options.rodir)
            return false;
        mask = ~sbi->options.dmask;
    } else {
        mask = ~sbi->options.fmask;
    }
    return (mask & S_IWUGO) != 0;
}

// The mode of an entry with these attribute bits and permissions.
static inline umode_t fat_make_mode(const fat_sb_info* sbi, u8 attrs, umode_t mode)
{
    if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !sbi->options.rodir))
        mode &= ~S_IWUGO;
    if (attrs & ATTR_DIR)
        return (mode & ~sbi->options.dmask) | S_IFDIR;
    return (mode & ~sbi->options.fmask) | S_IFREG;
}

// The attribute byte of an inode as stored and reported.
static inline u8 fat_make_attrs(const inode* i)
{
    u8 attrs = MSDOS_I(i)->extra_attrs;
    if (S_ISDIR(i->i_mode))
        attrs |= ATTR_DIR;
    if (fat_mode_can_hold_ro(i) && !(i->i_mode & S_IWUGO))
        attrs |= ATTR_RO;
    return attrs;
}

static inline void fat_save_attrs(inode* i, u8 attrs)
{
    MSDOS_I(i)->extra_attrs = fat_mode_can_hold_ro(i) ? attrs & ATTR_UNUSED : attrs & (ATTR_UNUSED | ATTR_RO);
}

static inline unsigned char fat_checksum_rotate(unsigned char s, unsigned char c)
{
    return (unsigned char)(((s & 1) << 7) + (s >> 1) + c);
}

// Whether a cluster number names one of the volume's data clusters.
static inline bool fat_valid_cluster(const fat_sb_info* sbi, int clus)
{
    return FAT_START_ENT <= clus && (u32)clus < sbi->max_cluster;
}

static inline sector_t fat_clus_to_blknr(const fat_sb_info* sbi, int clus)
{
    return ((sector_t)clus - FAT_START_ENT) * sbi->sectors_per_cluster + sbi->data_start;
}

static inline int fat_get_start(const fat_sb_info* sbi, const fat_dir_entry* de)
{
    int cluster = le16_to_cpu(de->start);
    if (is_fat32(sbi))
        cluster |= (int)(le16_to_cpu(de->starthi) << 16);
    return cluster;
}

static inline void fat_set_start(fat_dir_entry* de, int cluster)
{
    de->start = cpu_to_le16(cluster);
    de->starthi = cpu_to_le16(cluster >> 16);
}

static inline void fatwchar_to16(u8* dst, const u16* src, size_t len)
{
    for (size_t k = 0; k < len; k++) {
        dst[2 * k] = (u8)src[k];
        dst[2 * k + 1] = (u8)(src[k] >> 8);
    }
}

// Whether writes to the directory go out synchronously.
static inline bool fat_dir_sync(const inode* dir)
{
    return (dir->i_sb->s_flags & MS_DIRSYNC) || (dir->i_flags & S_DIRSYNC) || IS_SYNC(dir);
}

// Dirties FSINFO (FAT32 mounted read-write) so that its write-back stores
// the free count and the allocation hint.
static inline void mark_fsinfo_dirty(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if ((sb->s_flags & MS_RDONLY) || !is_fat32(sbi))
        return;
    __mark_inode_dirty(sbi->fsinfo_inode, I_DIRTY_SYNC);
}

static inline void fatent_init(fat_entry_cursor* fatent)
{
    fatent->buffer_count = 0;
    fatent->entry = 0;
    fatent->u.ent32_p = nullptr;
    fatent->buffers[0] = fatent->buffers[1] = nullptr;
    fatent->owner_inode = nullptr;
}

static inline void fatent_set_entry(fat_entry_cursor* fatent, int entry)
{
    fatent->entry = entry;
    fatent->u.ent32_p = nullptr;
}

static inline void fatent_brelse(fat_entry_cursor* fatent)
{
    fatent->u.ent32_p = nullptr;
    for (int k = 0; k < fatent->buffer_count; k++)
        brelse(fatent->buffers[k]);
    fatent->buffer_count = 0;
    fatent->buffers[0] = fatent->buffers[1] = nullptr;
}

// A cursor that releases its buffers when its scope ends.
struct [[nodiscard]] fat_entry_scope : fat_entry_cursor {
    fat_entry_scope() { fatent_init(this); }
    ~fat_entry_scope() { fatent_brelse(this); }
    fat_entry_scope(const fat_entry_scope&) = delete;
    fat_entry_scope& operator=(const fat_entry_scope&) = delete;
};

// The moved file's own lock, held by both flavours' renames outside s_lock
// (the VFS locks only the parents and the target): a writer of the file
// would otherwise change its data, chain or size between the rename's
// write of them and of the entry naming them.  A directory's writers are
// name operations, which s_lock keeps out.
class [[nodiscard]] fat_moved_lock {
public:
    explicit fat_moved_lock(inode* moved) : guard_(&moved->i_mutex, defer_lock)
    {
        if (!S_ISDIR(moved->i_mode))
            guard_.lock();
    }

private:
    mutex_relock_guard guard_;
};
