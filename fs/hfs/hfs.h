// The HFS on-disk records: the master directory block, B-tree nodes and
// header, catalog and extents keys and records.  Every number on disk is
// big-endian; dates are seconds since 1904-01-01 in local time.
#pragma once

#include <drelm/types.h>
#include <drelm/byteorder.h>

// Fixes the byte layout that the rest of the driver reads and writes directly, so the structs are
// packed and size or offset assertions guard the main ones. The master directory block holds the
// first extents of the extents and catalog trees, from which other files are reached. Tree nodes
// carry records behind an hfs_btree_key, and catalog records are told apart by their first byte.
// Fields of a __be type need the byte-order helpers on each access.
constexpr u16 HFS_SUPER_MAGIC = 0x4244;  // "BD"
constexpr int HFS_SECTOR_SIZE = 512;
constexpr int HFS_SECTOR_SIZE_BITS = 9;
constexpr int HFS_NAMELEN = 31;
constexpr int HFS_MAX_NAMELEN = 128;  // names as programs see them
constexpr int HFS_MAX_VALENCE = 32767;

// Catalog node identifiers.
enum : u32 {
    HFS_POR_CNID = 1,
    HFS_ROOT_CNID = 2,
    // The extents tree file itself; hfs_extend_file allows it no overflow records, as they would
    // have to be stored in the file being grown.
    HFS_EXT_CNID = 3,
    HFS_CAT_CNID = 4,
    HFS_BAD_CNID = 5,
    HFS_ALLOC_CNID = 6,
    HFS_START_CNID = 7,
    HFS_ATTR_CNID = 8,
    HFS_EXCH_CNID = 15,
    // Lower ids are reserved for the volume's own files and folders; ordinary files and folders
    // start here.
    HFS_FIRSTUSER_CNID = 16,
};

// Volume attribute bits.
constexpr u16 HFS_SB_ATTRIB_HLOCK = 1u << 7;
constexpr u16 HFS_SB_ATTRIB_UNMNT = 1u << 8;
constexpr u16 HFS_SB_ATTRIB_SPARED = 1u << 9;
constexpr u16 HFS_SB_ATTRIB_INCNSTNT = 1u << 11;
constexpr u16 HFS_SB_ATTRIB_SLOCK = 1u << 15;

// Fork types.
constexpr u8 HFS_FK_DATA = 0x00;
// Compared as an unsigned byte in hfs_ext_keycmp, so a file's resource fork records sort after its
// data fork records.
constexpr u8 HFS_FK_RSRC = 0xFF;

// Catalog record types.
constexpr u8 HFS_CDR_DIR = 0x01;
constexpr u8 HFS_CDR_FIL = 0x02;
// A folder's thread record is keyed by the folder's own id with an empty name and holds its
// parent's id. hfs_readdir starts from it and takes the parent entry from it.
constexpr u8 HFS_CDR_THD = 0x03;
constexpr u8 HFS_CDR_FTH = 0x04;

// File record flags.
constexpr u8 HFS_FIL_LOCK = 0x01;
constexpr u8 HFS_FIL_THD = 0x02;
constexpr u8 HFS_FIL_USED = 0x80;

// B-tree node kinds and tree attributes.
constexpr s8 HFS_NODE_INDEX = 0x00;
constexpr s8 HFS_NODE_HEADER = 0x01;
constexpr s8 HFS_NODE_MAP = 0x02;
constexpr s8 HFS_NODE_LEAF = -1;
constexpr u32 HFS_TREE_BIGKEYS = 2;
constexpr u32 HFS_TREE_VARIDXKEYS = 4;

constexpr int HFS_BTREE_NODE_SIZE = 512;
// The size of hfs_cat_key less its length byte: 1 + 4 + 32. The extents key below gives 1 + 4 + 2
// = 7 in the same way.
constexpr int HFS_MAX_CAT_KEYLEN = 37;
constexpr int HFS_MAX_EXT_KEYLEN = 7;

// A counted string with no terminating zero; len says how much of the fixed 31 bytes is in use.
struct hfs_name {
    u8 len;
    u8 name[HFS_NAMELEN];
} __packed;
static_assert(sizeof(hfs_name) == 32);

struct hfs_point {
    __be16 v, h;
} __packed;

struct hfs_rect {
    __be16 top, left, bottom, right;
} __packed;

struct hfs_finfo {
    __be32 fdType;
    __be32 fdCreator;
    __be16 fdFlags;
    hfs_point fdLocation;
    __be16 fdFldr;
} __packed;
static_assert(sizeof(hfs_finfo) == 16);

struct hfs_fxinfo {
    __be16 fdIconID;
    u8 fdUnused[8];
    __be16 fdComment;
    __be32 fdPutAway;
} __packed;

struct hfs_dinfo {
    hfs_rect frRect;
    __be16 frFlags;
    hfs_point frLocation;
    __be16 frView;
} __packed;
static_assert(sizeof(hfs_dinfo) == 16);

struct hfs_dxinfo {
    hfs_point frScroll;
    __be32 frOpenChain;
    __be16 frUnused;
    __be16 frComment;
    __be32 frPutAway;
} __packed;

// One run of adjacent allocation blocks. A count of 0 marks an unused slot, so block has no
// meaning then.
struct hfs_extent {
    __be16 block;
    __be16 count;
} __packed;
typedef hfs_extent hfs_extent_rec[3];
static_assert(sizeof(hfs_extent_rec) == 12);

struct hfs_cat_key {
    u8 key_len;
    u8 reserved;
    __be32 ParID;
    hfs_name CName;
} __packed;
static_assert(sizeof(hfs_cat_key) == 38);

struct hfs_ext_key {
    u8 key_len;
    u8 FkType;
    __be32 FNum;
    __be16 FABN;
} __packed;
static_assert(sizeof(hfs_ext_key) == 8);

// The members share their first byte, so key_len can be read before the kind of tree is known.
union hfs_btree_key {
    u8 key_len;
    hfs_cat_key cat;
    hfs_ext_key ext;
};

// LgLen is the data fork's length in bytes and PyLen the space allocated to it; the fields
// starting with R give the same for the resource fork. hfs_free_fork compares the allocated length
// with ExtRec or RExtRec to tell whether overflow records exist.
struct hfs_cat_file {
    s8 type;
    u8 reserved;
    u8 Flags;
    s8 Typ;
    hfs_finfo UsrWds;
    __be32 FlNum;
    __be16 StBlk;
    __be32 LgLen;
    __be32 PyLen;
    __be16 RStBlk;
    __be32 RLgLen;
    __be32 RPyLen;
    __be32 CrDat;
    __be32 MdDat;
    __be32 BkDat;
    hfs_fxinfo FndrInfo;
    __be16 ClpSize;
    hfs_extent_rec ExtRec;
    hfs_extent_rec RExtRec;
    u32 Resrv;
} __packed;
static_assert(sizeof(hfs_cat_file) == 102 && __builtin_offsetof(hfs_cat_file, ExtRec) == 0x4a &&
              __builtin_offsetof(hfs_cat_file, RExtRec) == 0x56 && __builtin_offsetof(hfs_cat_file, ClpSize) == 0x48);

struct hfs_cat_dir {
    s8 type;
    u8 reserved;
    __be16 Flags;
    __be16 Val;
    __be32 DirID;
    __be32 CrDat;
    __be32 MdDat;
    __be32 BkDat;
    hfs_dinfo UsrInfo;
    hfs_dxinfo FndrInfo;
    u8 Resrv[16];
} __packed;
static_assert(sizeof(hfs_cat_dir) == 70);

struct hfs_cat_thread {
    s8 type;
    u8 reserved[9];
    __be32 ParID;
    hfs_name CName;
} __packed;
static_assert(sizeof(hfs_cat_thread) == 46);

// Check type, and that the stored record is long enough, before using a member: a folder record
// has 70 bytes and a file record 102, the size of the union.
union hfs_cat_rec {
    s8 type;
    hfs_cat_dir dir;
    hfs_cat_file file;
    hfs_cat_thread thread;
};
static_assert(sizeof(hfs_cat_rec) == 102);

// drVBMSt and drAlBlSt are sector numbers, while drAllocPtr and the extents count in allocation
// blocks of drAlBlkSiz bytes.
struct hfs_mdb {
    __be16 drSigWord;
    __be32 drCrDate;
    __be32 drLsMod;
    __be16 drAtrb;
    __be16 drNmFls;
    __be16 drVBMSt;
    __be16 drAllocPtr;
    __be16 drNmAlBlks;
    __be32 drAlBlkSiz;
    __be32 drClpSiz;
    __be16 drAlBlSt;
    __be32 drNxtCNID;
    __be16 drFreeBks;
    u8 drVN[28];
    __be32 drVolBkUp;
    __be16 drVSeqNum;
    __be32 drWrCnt;
    __be32 drXTClpSiz;
    __be32 drCTClpSiz;
    __be16 drNmRtDirs;
    __be32 drFilCnt;
    __be32 drDirCnt;
    u8 drFndrInfo[32];
    __be16 drEmbedSigWord;
    __be16 drEmbedStart;
    __be16 drEmbedCount;
    __be32 drXTFlSize;
    // The extents tree's own runs are kept here because the tree must be readable before a lookup
    // in it can work.
    hfs_extent_rec drXTExtRec;
    __be32 drCTFlSize;
    hfs_extent_rec drCTExtRec;
} __packed;
static_assert(sizeof(hfs_mdb) == 162 && __builtin_offsetof(hfs_mdb, drXTClpSiz) == 0x4a &&
              __builtin_offsetof(hfs_mdb, drXTFlSize) == 0x82 && __builtin_offsetof(hfs_mdb, drCTExtRec) == 0x96);

// Starts each tree node. next and prev link nodes of the same level, and 0 ends the chain.
struct hfs_bnode_desc {
    __be32 next;
    __be32 prev;
    s8 type;
    u8 height;
    __be16 num_recs;
    u16 reserved;
} __packed;
static_assert(sizeof(hfs_bnode_desc) == 14);

// Kept in the tree's first node: root is where a search enters, and leaf_head and leaf_tail bound
// a walk in key order.
struct hfs_btree_header_rec {
    __be16 depth;
    __be32 root;
    __be32 leaf_count;
    __be32 leaf_head;
    __be32 leaf_tail;
    __be16 node_size;
    __be16 max_key_len;
    __be32 node_count;
    __be32 free_nodes;
    u16 reserved1;
    __be32 clump_size;
    u8 btree_type;
    u8 reserved2;
    __be32 attributes;
    u32 reserved3[16];
} __packed;
static_assert(sizeof(hfs_btree_header_rec) == 106);
