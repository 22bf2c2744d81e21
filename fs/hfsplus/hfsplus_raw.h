// The HFS+ on-disk records: the volume header, the HFS wrapper and the
// partition map fields the mount reads, B-tree nodes, catalog, extents and
// attribute records.  Every number on disk is big-endian; dates are
// unsigned seconds since 1904-01-01 00:00 UTC.
#pragma once

#include <drelm/types.h>
#include <drelm/byteorder.h>

// Each signature is two ASCII bytes read as one big-endian u16: 'H' is 0x48 and '+' is 0x2b,
// giving 0x482b.
constexpr u16 HFSPLUS_VOLHEAD_SIG = 0x482b;   // "H+"
constexpr u16 HFSPLUS_VOLHEAD_SIGX = 0x4858;  // "HX", case-sensitive names
constexpr u16 HFSP_WRAP_MAGIC = 0x4244;       // "BD"
constexpr u16 HFSPLUS_MIN_VERSION = 4;
constexpr u16 HFSPLUS_CURRENT_VERSION = 5;
constexpr u32 HFSPLUS_SUPER_MAGIC = 0x482b;

// Sector numbers are always of 512 bytes.
constexpr int HFSPLUS_SECTOR_SHIFT = 9;
constexpr int HFSPLUS_SECTOR_SIZE = 1 << HFSPLUS_SECTOR_SHIFT;
// Byte offset 2 * 512 = 1024 from the start of the volume, whatever the allocation block size.
constexpr int HFSPLUS_VOLHEAD_SECTOR = 2;

// Seconds between 1904-01-01 and 1970-01-01.
constexpr u32 HFSPLUS_EPOCH_DELTA = 2082844800U;

// Volume header attribute bits.
constexpr u32 HFSPLUS_VOL_UNMNT = 1u << 8;
constexpr u32 HFSPLUS_VOL_SPARE_BLK = 1u << 9;
constexpr u32 HFSPLUS_VOL_NOCACHE = 1u << 10;
constexpr u32 HFSPLUS_VOL_INCNSTNT = 1u << 11;
constexpr u32 HFSPLUS_VOL_NODEID_REUSED = 1u << 12;
constexpr u32 HFSPLUS_VOL_JOURNALED = 1u << 13;
constexpr u32 HFSPLUS_VOL_SOFTLOCK = 1u << 15;

// Reserved catalog node identifiers.
enum : u32 {
    HFSPLUS_POR_CNID = 1,
    HFSPLUS_ROOT_CNID = 2,
    HFSPLUS_EXT_CNID = 3,
    HFSPLUS_CAT_CNID = 4,
    HFSPLUS_BAD_CNID = 5,
    HFSPLUS_ALLOC_CNID = 6,
    HFSPLUS_START_CNID = 7,
    HFSPLUS_ATTR_CNID = 8,
    HFSPLUS_FIRSTUSER_CNID = 16,
};

// A run of allocation blocks, not sectors: start 100 with count 5 covers blocks 100 to 104.
struct hfsplus_extent {
    __be32 start_block;
    __be32 block_count;
} __packed;
static_assert(sizeof(hfsplus_extent) == 8);

// Being an array type, this decays to a pointer as a function parameter, so copies must take
// sizeof the type, 64 bytes, and not sizeof the parameter.
typedef hfsplus_extent hfsplus_extent_rec[8];
static_assert(sizeof(hfsplus_extent_rec) == 64);

// The eight extents here are only the start of a fragmented fork; later ones live in the extents
// tree. total_blocks counts the whole fork, which is why hfsplus_inode_read_fork keeps it apart
// from the sum of these eight.
struct hfsplus_fork_raw {
    __be64 total_size;
    // In bytes. hfsplus_inode_read_fork shifts it down to allocation blocks, so 65536 with
    // 4096-byte blocks gives 16; a result of zero falls back to the volume's clump for that kind
    // of fork. hfsplus_inode_write_fork leaves this field as it was.
    __be32 clump_size;
    __be32 total_blocks;
    hfsplus_extent_rec extents;
} __packed;
static_assert(sizeof(hfsplus_fork_raw) == 80);

// The layout fills one sector exactly: 112 bytes of plain fields and Finder data, then five forks
// of 80 bytes each, 112 + 400 = 512.
struct hfsplus_vh {
    __be16 signature;
    __be16 version;
    __be32 attributes;
    __be32 last_mount_vers;
    u32 reserved;
    __be32 create_date;
    __be32 modify_date;
    __be32 backup_date;
    __be32 checked_date;
    __be32 file_count;
    __be32 folder_count;
    __be32 blocksize;
    __be32 total_blocks;
    __be32 free_blocks;
    __be32 next_alloc;
    __be32 rsrc_clump_sz;
    __be32 data_clump_sz;
    __be32 next_cnid;
    __be32 write_count;
    __be64 encodings_bmp;
    u32 finder_info[8];
    hfsplus_fork_raw alloc_file;
    hfsplus_fork_raw ext_file;
    hfsplus_fork_raw cat_file;
    hfsplus_fork_raw attr_file;
    hfsplus_fork_raw start_file;
} __packed;
static_assert(sizeof(hfsplus_vh) == 512);
static_assert(__builtin_offsetof(hfsplus_vh, finder_info) == 0x50 &&
              __builtin_offsetof(hfsplus_vh, alloc_file) == 0x70 &&
              __builtin_offsetof(hfsplus_vh, cat_file) == 0x110 &&
              __builtin_offsetof(hfsplus_vh, attr_file) == 0x160);

// The fields of an HFS master directory block that carry an embedded
// HFS+ volume (the wrapper).
constexpr int HFSP_WRAPOFF_SIG = 0x00;
constexpr int HFSP_WRAPOFF_ATTRIB = 0x0a;
constexpr int HFSP_WRAPOFF_ABLKSIZE = 0x14;
constexpr int HFSP_WRAPOFF_ABLKSTART = 0x1c;
constexpr int HFSP_WRAPOFF_EMBEDSIG = 0x7c;
// Two big-endian u16 values, first block and block count, in the wrapper's allocation blocks. The
// first allocation block is given in sectors, so with that at 16, blocks of 4096 bytes and an
// extent starting at block 10, the embedded volume begins 16 + 10 * 8 = 96 sectors into the
// wrapper.
constexpr int HFSP_WRAPOFF_EMBEDEXT = 0x7e;
constexpr u16 HFSP_WRAP_ATTRIB_SLOCK = 0x8000;
constexpr u16 HFSP_WRAP_ATTRIB_SPARED = 0x0200;

// Apple partition maps: the new form, one 512-byte entry per sector, and
// the old form of 42 twelve-byte entries in one sector.
constexpr u16 APPLE_NEW_PMAP_MAGIC = 0x504d;  // "PM"
constexpr u16 APPLE_OLD_PMAP_MAGIC = 0x5453;  // "TS"
constexpr u32 APPLE_OLD_PMAP_HFS = 0x54465331;  // "TFS1"
constexpr int APPLE_OLD_PMAP_ENTRIES = 42;

struct new_pmap {
    __be16 pmSig;
    __be16 reSigPad;
    // Every entry repeats the number of entries in the map, so the first one read tells how many
    // sectors to scan.
    __be32 pmMapBlkCnt;
    __be32 pmPyPartStart;
    __be32 pmPartBlkCnt;
    u8 pmPartName[32];
    u8 pmPartType[32];
    u8 rest[512 - 80];
} __packed;
static_assert(sizeof(new_pmap) == 512);

struct old_pmap_entry {
    __be32 pdStart;
    __be32 pdSize;
    __be32 pdFSID;
} __packed;

// Packing matters here: the entries start at offset 2, where a compiler would otherwise pad to
// align them if their fields were aligned. The 506 bytes leave the last 6 of the sector unused.
struct old_pmap {
    __be16 pdSig;
    old_pmap_entry pdEntry[APPLE_OLD_PMAP_ENTRIES];
} __packed;
static_assert(sizeof(old_pmap) == 2 + 42 * 12);

// ---------------------------------------------------------------------------
// B-tree nodes.

struct hfsplus_node_desc {
    // Zero ends the chain in either direction; node 0 is the header node, so it can never be a
    // sibling.
    __be32 next;
    __be32 prev;
    s8 type;
    u8 height;
    __be16 num_recs;
    u16 reserved;
} __packed;
static_assert(sizeof(hfsplus_node_desc) == 14);

constexpr s8 HFS_NODE_INDEX = 0x00;
constexpr s8 HFS_NODE_HEADER = 0x01;
constexpr s8 HFS_NODE_MAP = 0x02;
// Stored on disk as the byte 0xff, which equals -1 only because the descriptor's type field is
// signed.
constexpr s8 HFS_NODE_LEAF = -1;

struct hfsplus_btree_head {
    __be16 depth;
    __be32 root;
    __be32 leaf_count;
    __be32 leaf_head;
    __be32 leaf_tail;
    __be16 node_size;
    // Leaves out the two bytes of key_len itself: a catalog tree holds 516 here, against 518 for
    // sizeof(hfsplus_cat_key).
    __be16 max_key_len;
    __be32 node_count;
    __be32 free_nodes;
    u16 reserved1;
    __be32 clump_size;
    u8 btree_type;
    u8 key_type;
    __be32 attributes;
    u32 reserved3[16];
} __packed;
static_assert(sizeof(hfsplus_btree_head) == 106);

constexpr u32 HFS_TREE_BIGKEYS = 2;
constexpr u32 HFS_TREE_VARIDXKEYS = 4;
// The key types tell how a case-sensitive-capable ("HX") volume compares catalog names; a plain
// "H+" volume always folds case.
constexpr u8 HFSPLUS_KEY_CASEFOLDING = 0xcf;
constexpr u8 HFSPLUS_KEY_BINARY = 0xbc;

// In the header node these bytes follow the descriptor and the header record, so the map record
// after them starts at 14 + 106 + 128 = 248.
constexpr int HFSPLUS_BTREE_HDR_USER_BYTES = 128;

// ---------------------------------------------------------------------------
// Catalog records.

constexpr int HFSPLUS_MAX_STRLEN = 255;

// length counts UTF-16 units, not bytes, and only that many units are stored on disk; the full
// array is the in-memory maximum.
struct hfsplus_unistr {
    __be16 length;
    __be16 unicode[HFSPLUS_MAX_STRLEN];
} __packed;
static_assert(sizeof(hfsplus_unistr) == 512);

// key_len covers what follows it: a four-unit name gives 4 + 2 + 8 = 14, and the key takes 16
// bytes in the node. Thread records use the item's own id as parent, with an empty name.
struct hfsplus_cat_key {
    __be16 key_len;
    __be32 parent;
    hfsplus_unistr name;
} __packed;
static_assert(sizeof(hfsplus_cat_key) == 518);

struct hfsplus_ext_key {
    __be16 key_len;
    u8 fork_type;
    u8 pad;
    __be32 cnid;
    __be32 start_block;
} __packed;
static_assert(sizeof(hfsplus_ext_key) == 12);

// Counts key_len's own two bytes, so it is 12 where the key_len stored on disk is 10.
constexpr int HFSPLUS_EXT_KEYLEN = sizeof(hfsplus_ext_key);
constexpr u8 HFSPLUS_TYPE_DATA = 0x00;
constexpr u8 HFSPLUS_TYPE_RSRC = 0xff;

constexpr int HFSPLUS_ATTR_MAX_STRLEN = 127;

struct hfsplus_attr_unistr {
    __be16 length;
    __be16 unicode[HFSPLUS_ATTR_MAX_STRLEN];
} __packed;

struct hfsplus_attr_key {
    __be16 key_len;
    __be16 pad;
    __be32 cnid;
    __be32 start_block;
    hfsplus_attr_unistr key_name;
} __packed;
static_assert(sizeof(hfsplus_attr_key) == 268);

// The in-memory key buffer: whichever tree a search runs on.
union hfsplus_btree_key {
    // Overlaps the first field of each key type, so the length can be read without knowing which
    // tree the key belongs to.
    __be16 key_len;
    hfsplus_cat_key cat;
    hfsplus_ext_key ext;
    hfsplus_attr_key attr;
};

constexpr int HFSPLUS_CAT_KEYLEN = sizeof(hfsplus_cat_key);
constexpr int HFSPLUS_ATTR_KEYLEN = sizeof(hfsplus_attr_key);

struct hfsplus_perm {
    __be32 owner;
    __be32 group;
    u8 rootflags;
    u8 userflags;
    __be16 mode;
    // Its meaning depends on the mode: hfsplus_cat_read_inode takes it as the link count of a
    // regular file, where zero leaves the count at 1, and as the device number of a special file.
    __be32 dev;
} __packed;
static_assert(sizeof(hfsplus_perm) == 16);

constexpr u8 HFSPLUS_FLG_NODUMP = 0x01;
constexpr u8 HFSPLUS_FLG_IMMUTABLE = 0x02;
constexpr u8 HFSPLUS_FLG_APPEND = 0x04;

struct hfsp_rect {
    __be16 top, left, bottom, right;
} __packed;

struct hfsp_point {
    __be16 v, h;
} __packed;

struct DInfo {
    hfsp_rect frRect;
    __be16 frFlags;
    hfsp_point frLocation;
    __be16 frView;
} __packed;
static_assert(sizeof(DInfo) == 16);

struct FInfo {
    __be32 fdType;
    __be32 fdCreator;
    __be16 fdFlags;
    hfsp_point fdLocation;
    __be16 fdFolder;
} __packed;
static_assert(sizeof(FInfo) == 16);

struct hfsplus_cat_folder {
    __be16 type;
    __be16 flags;
    // The number of items in the folder. The inode carries it as i_size = 2 + valence, so five
    // items give 7, and hfsplus_cat_write_inode subtracts the 2 again.
    __be32 valence;
    __be32 id;
    __be32 create_date;
    __be32 content_mod_date;
    __be32 attribute_mod_date;
    __be32 access_date;
    __be32 backup_date;
    hfsplus_perm permissions;
    DInfo user_info;
    u8 finder_info[16];
    __be32 text_encoding;
    u32 reserved;
} __packed;
static_assert(sizeof(hfsplus_cat_folder) == 88);

// One record serves two inodes: hfsplus_cat_read_inode loads data_fork for the file and rsrc_fork
// for its "rsrc" inode. A write must therefore read the record first and change only its own fork,
// or the other fork's extents would be lost.
struct hfsplus_cat_file {
    __be16 type;
    __be16 flags;
    u32 reserved1;
    __be32 id;
    __be32 create_date;
    __be32 content_mod_date;
    __be32 attribute_mod_date;
    __be32 access_date;
    __be32 backup_date;
    hfsplus_perm permissions;
    FInfo user_info;
    u8 finder_info[16];
    __be32 text_encoding;
    u32 reserved2;
    hfsplus_fork_raw data_fork;
    hfsplus_fork_raw rsrc_fork;
} __packed;
static_assert(sizeof(hfsplus_cat_file) == 248 && __builtin_offsetof(hfsplus_cat_file, data_fork) == 88);

struct hfsplus_cat_thread {
    __be16 type;
    s16 reserved;
    __be32 parentID;
    hfsplus_unistr nodeName;
} __packed;
static_assert(sizeof(hfsplus_cat_thread) == 520);

// A thread with an empty name: 2 + 2 + 4 bytes and the 2-byte name length. Real threads end after
// their name, so sizeof, 520, is no lower bound for their record length.
constexpr int HFSPLUS_MIN_THREAD_SZ = 10;

// type is common to all the records and must be read first; it decides which member applies and
// how long the record has to be before it is copied in.
union hfsplus_cat_entry {
    __be16 type;
    hfsplus_cat_folder folder;
    hfsplus_cat_file file;
    hfsplus_cat_thread thread;
};
static_assert(sizeof(hfsplus_cat_entry) == 520);

constexpr u16 HFSPLUS_FOLDER = 0x0001;
constexpr u16 HFSPLUS_FILE = 0x0002;
constexpr u16 HFSPLUS_FOLDER_THREAD = 0x0003;
constexpr u16 HFSPLUS_FILE_THREAD = 0x0004;

// Follows the permissions: hfsplus_cat_write_inode sets it when rootflags or userflags has
// HFSPLUS_FLG_IMMUTABLE, and clears it otherwise.
constexpr u16 HFSPLUS_FILE_LOCKED = 0x0001;
constexpr u16 HFSPLUS_FILE_THREAD_EXISTS = 0x0002;
constexpr u16 HFSPLUS_XATTR_EXISTS = 0x0004;
constexpr u16 HFSPLUS_ACL_EXISTS = 0x0008;

// Finder codes.
constexpr u32 HFSP_SYMLINK_TYPE = 0x736c6e6b;     // "slnk"
constexpr u32 HFSP_SYMLINK_CREATOR = 0x72686170;  // "rhap"
constexpr u32 HFSP_HARDLINK_TYPE = 0x686c6e6b;    // "hlnk"
constexpr u32 HFSP_HFSPLUS_CREATOR = 0x6866732b;  // "hfs+"
constexpr u16 HFSP_FINDER_HASBUNDLE = 0x0100;
constexpr u16 HFSP_FOLDER_INVISIBLE_LOCKED = 0x5000;

// ---------------------------------------------------------------------------
// Attribute records.

constexpr u32 HFSPLUS_ATTR_INLINE_DATA = 0x10;
constexpr u32 HFSPLUS_ATTR_FORK_DATA = 0x20;
constexpr u32 HFSPLUS_ATTR_EXTENTS = 0x30;

constexpr int HFSPLUS_MAX_INLINE_DATA_SIZE = 3802;

struct hfsplus_attr_inline_data {
    __be32 record_type;
    __be32 reserved1;
    u8 reserved2[6];
    __be16 length;
    u8 raw_bytes[HFSPLUS_MAX_INLINE_DATA_SIZE];
} __packed;
static_assert(sizeof(hfsplus_attr_inline_data) == 3818);

// The bytes ahead of raw_bytes, 4 + 4 + 6 + 2. A value of 100 bytes needs 116 bytes of record, not
// the full size of the struct.
constexpr int HFSPLUS_ATTR_INLINE_HDR = 16;
