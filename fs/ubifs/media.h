// The on-flash format of the log-structured flash filesystem: node layouts,
// the common header, constants, flags and the fixed LEB areas. Every integer
// on flash is little-endian, as is the processor, so nodes are read in place.
#pragma once

#include <stddef.h>
#include <drelm/types.h>

// Names the byte layout that the rest of the filesystem casts its raw buffers to. Each node struct
// begins with ubifs_ch: node_type tells which layout applies, and len tells how far a variable
// tail reaches. Member order and width are therefore the format itself, and the static_asserts
// stop the build when an edit moves a pinned offset. The enum values are stored as numbers, so
// renumbering one changes the meaning of nodes already written.
#define UBIFS_NODE_MAGIC 0x06101831
#define UBIFS_FORMAT_VERSION 4
#define UBIFS_RO_COMPAT_VERSION 0
#define UBIFS_MIN_FORMAT_VERSION 3

#define UBIFS_CRC32_INIT 0xFFFFFFFFU

#define UBIFS_MIN_COMPR_LEN 128
#define UBIFS_MIN_COMPRESS_DIFF 64

#define UBIFS_ROOT_INO 1
#define UBIFS_FIRST_INO 64

#define UBIFS_MAX_NLEN 255
#define UBIFS_MAX_JHEADS 1

#define UBIFS_BLOCK_SIZE 4096
// Has to stay the logarithm of UBIFS_BLOCK_SIZE: 1 << 12 is 4096.
#define UBIFS_BLOCK_SHIFT 12

#define UBIFS_PADDING_BYTE 0xCE
// Nodes reserve 16 bytes for a key although UBIFS_SK_LEN is 8. Changing this moves what follows
// the key: creat_sqnum, inum and the data node's size all sit at 24 + 16 = 40.
#define UBIFS_MAX_KEY_LEN 16
#define UBIFS_SK_LEN 8
#define UBIFS_MIN_FANOUT 3
#define UBIFS_MAX_LEVELS 512
#define UBIFS_MAX_INO_DATA UBIFS_BLOCK_SIZE
#define UBIFS_LPT_FANOUT 4
#define UBIFS_LPT_FANOUT_SHIFT 2
#define UBIFS_LPT_CRC_BITS 16
#define UBIFS_LPT_CRC_BYTES 2
#define UBIFS_LPT_TYPE_BITS 4

// The type must fit in UBIFS_LPT_TYPE_BITS, four bits, so 15 is the largest value possible and
// cannot collide with the real types 0 to 3.
enum { UBIFS_LPT_PNODE, UBIFS_LPT_NNODE, UBIFS_LPT_LTAB, UBIFS_LPT_LSAVE, UBIFS_LPT_NODE_CNT, UBIFS_LPT_NOT_A_NODE = 15 };

enum { UBIFS_ITYPE_REG, UBIFS_ITYPE_DIR, UBIFS_ITYPE_LNK, UBIFS_ITYPE_BLK, UBIFS_ITYPE_CHR,
       UBIFS_ITYPE_FIFO, UBIFS_ITYPE_SOCK, UBIFS_ITYPES_CNT };

enum { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };
enum { UBIFS_SIMPLE_KEY_FMT };

#define UBIFS_S_KEY_BLOCK_BITS 29
// The low 29 bits set, (1 << 29) - 1. The three bits left in a 32-bit word hold the key type, so
// at most eight types fit, and a file can span 2^29 blocks of 4096 bytes, 2 TiB.
#define UBIFS_S_KEY_BLOCK_MASK 0x1FFFFFFF
#define UBIFS_S_KEY_HASH_BITS UBIFS_S_KEY_BLOCK_BITS
#define UBIFS_S_KEY_HASH_MASK UBIFS_S_KEY_BLOCK_MASK

// The order matters: keys of one inode sort by type, so the inode key comes before its data keys,
// and those before its entries.
enum { UBIFS_INO_KEY, UBIFS_DATA_KEY, UBIFS_DENT_KEY, UBIFS_XENT_KEY, UBIFS_KEY_TYPES_CNT };

#define UBIFS_SB_LEBS 1
#define UBIFS_MST_LEBS 2
#define UBIFS_SB_LNUM 0
// Each fixed area starts where the one before ends: the superblock takes LEB 0, the master nodes
// LEBs 1 and 2, and the log begins at LEB 3.
#define UBIFS_MST_LNUM (UBIFS_SB_LNUM + UBIFS_SB_LEBS)
#define UBIFS_LOG_LNUM (UBIFS_MST_LNUM + UBIFS_MST_LEBS)

enum { UBIFS_COMPR_FL = 0x01, UBIFS_SYNC_FL = 0x02, UBIFS_IMMUTABLE_FL = 0x04, UBIFS_APPEND_FL = 0x08,
       UBIFS_DIRSYNC_FL = 0x10, UBIFS_XATTR_FL = 0x20 };
// Covers the first five flags, 0x01 to 0x10. UBIFS_XATTR_FL, 0x20, stays outside the mask.
#define UBIFS_FL_MASK 0x0000001F

enum { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_TYPES_CNT };

enum { UBIFS_INO_NODE, UBIFS_DATA_NODE, UBIFS_DENT_NODE, UBIFS_XENT_NODE, UBIFS_TRUN_NODE, UBIFS_PAD_NODE,
       UBIFS_SB_NODE, UBIFS_MST_NODE, UBIFS_REF_NODE, UBIFS_IDX_NODE, UBIFS_CS_NODE, UBIFS_ORPH_NODE,
       UBIFS_NODE_TYPES_CNT };

// Single bits that can be combined: DIRTY with NO_ORPHS is 3.
enum { UBIFS_MST_DIRTY = 1, UBIFS_MST_NO_ORPHS = 2, UBIFS_MST_RCVRY = 4 };

enum { UBIFS_NO_NODE_GROUP = 0, UBIFS_IN_NODE_GROUP, UBIFS_LAST_OF_NODE_GROUP };

enum { UBIFS_FLG_BIGLPT = 0x02, UBIFS_FLG_SPACE_FIXUP = 0x04 };

// Lengths on flash, which are not always sizeof: structs are rounded up to their alignment. For
// nodes with a variable tail this is the fixed part only.
#define UBIFS_CH_SZ 24
#define UBIFS_INO_NODE_SZ 160
#define UBIFS_DATA_NODE_SZ 48
#define UBIFS_DENT_NODE_SZ 56
#define UBIFS_TRUN_NODE_SZ 56
#define UBIFS_PAD_NODE_SZ 28
#define UBIFS_SB_NODE_SZ 4096
#define UBIFS_MST_NODE_SZ 512
#define UBIFS_REF_NODE_SZ 64
#define UBIFS_IDX_NODE_SZ 28
#define UBIFS_CS_NODE_SZ 32
#define UBIFS_ORPH_NODE_SZ 32
#define UBIFS_BRANCH_SZ 12
#define UBIFS_XENT_NODE_SZ UBIFS_DENT_NODE_SZ

#define UBIFS_MAX_DATA_NODE_SZ (UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE)
#define UBIFS_MAX_INO_NODE_SZ (UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA)
// The extra byte is for the zero that ends the name: 56 + 255 + 1 = 312.
#define UBIFS_MAX_DENT_NODE_SZ (UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1)
#define UBIFS_MAX_XENT_NODE_SZ UBIFS_MAX_DENT_NODE_SZ
// The inode node has the largest maximum of those above, 160 + 4096 = 4256 against 4144 for a data
// node.
#define UBIFS_MAX_NODE_SZ UBIFS_MAX_INO_NODE_SZ

// The common header of every node.
struct ubifs_ch {
    u32 magic;
    // Covers the node from the byte after this field to len, so it has to be computed once all
    // other fields are final.
    u32 crc;
    u64 sqnum;
    // Counts header and payload but not the padding up to the next write unit: do_write_orph_node
    // prepares the node with the plain length and only then aligns it.
    u32 len;
    u8 node_type;
    u8 group_type;
    u8 padding[2];
};
static_assert(sizeof(ubifs_ch) == 24 && offsetof(ubifs_ch, sqnum) == 8 && offsetof(ubifs_ch, len) == 16 &&
              offsetof(ubifs_ch, node_type) == 20 && offsetof(ubifs_ch, group_type) == 21);

// A device number kept as the inline data of a device inode. The stored length, 4 or 8 bytes,
// tells which member was written, so sizeof the union must not be used for it.
union ubifs_dev_desc {
    u32 new_;
    u64 huge;
};

struct ubifs_ino_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 creat_sqnum;
    u64 size;
    u64 atime_sec;
    u64 ctime_sec;
    u64 mtime_sec;
    u32 atime_nsec;
    u32 ctime_nsec;
    u32 mtime_nsec;
    // check_orphan_claims deletes an orphan only if this is zero; any other count drops the claim
    // and keeps the inode.
    u32 nlink;
    u32 uid;
    u32 gid;
    u32 mode;
    u32 flags;
    u32 data_len;
    u32 xattr_cnt;
    u32 xattr_size;
    u8 padding1[4];
    u32 xattr_names;
    u16 compr_type;
    u8 padding2[26];
    u8 data[];
};
static_assert(sizeof(ubifs_ino_node) == UBIFS_INO_NODE_SZ && offsetof(ubifs_ino_node, creat_sqnum) == 40 &&
              offsetof(ubifs_ino_node, atime_nsec) == 80 && offsetof(ubifs_ino_node, nlink) == 92 &&
              offsetof(ubifs_ino_node, mode) == 104 && offsetof(ubifs_ino_node, data_len) == 112 &&
              offsetof(ubifs_ino_node, xattr_names) == 128 && offsetof(ubifs_ino_node, compr_type) == 132);

struct ubifs_dent_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 inum;
    u8 padding1;
    u8 type;
    // Length without the ending zero, so the node takes 56 + nlen + 1 bytes.
    u16 nlen;
    u8 padding2[4];
    u8 name[];
};
static_assert(sizeof(ubifs_dent_node) == UBIFS_DENT_NODE_SZ && offsetof(ubifs_dent_node, inum) == 40 &&
              offsetof(ubifs_dent_node, type) == 49 && offsetof(ubifs_dent_node, nlen) == 50);

struct ubifs_data_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    // Size of the data once uncompressed; the stored size is ch.len - 48.
    u32 size;
    u16 compr_type;
    u8 padding[2];
    u8 data[];
};
static_assert(sizeof(ubifs_data_node) == UBIFS_DATA_NODE_SZ && offsetof(ubifs_data_node, size) == 40 &&
              offsetof(ubifs_data_node, compr_type) == 44);

struct ubifs_trun_node {
    ubifs_ch ch;
    u32 inum;
    u8 padding[12];
    u64 old_size;
    u64 new_size;
};
static_assert(sizeof(ubifs_trun_node) == UBIFS_TRUN_NODE_SZ && offsetof(ubifs_trun_node, old_size) == 40);

// The fields end at byte 28, but an eight-byte aligned u64 in the header rounds sizeof up to 32.
// Hence the assert checks the offset, and UBIFS_PAD_NODE_SZ is the length to use.
struct ubifs_pad_node {
    ubifs_ch ch;
    u32 pad_len;
};
static_assert(offsetof(ubifs_pad_node, pad_len) == 24);

struct ubifs_sb_node {
    ubifs_ch ch;
    u8 padding[2];
    u8 key_hash;
    u8 key_fmt;
    u32 flags;
    u32 min_io_size;
    u32 leb_size;
    u32 leb_cnt;
    u32 max_leb_cnt;
    u64 max_bud_bytes;
    u32 log_lebs;
    u32 lpt_lebs;
    u32 orph_lebs;
    u32 jhead_cnt;
    u32 fanout;
    u32 lsave_cnt;
    u32 fmt_version;
    u16 default_compr;
    u8 padding1[2];
    u32 rp_uid;
    u32 rp_gid;
    u64 rp_size;
    u32 time_gran;
    u8 uuid[16];
    u32 ro_compat_version;
    // Fills the node up to 4096 bytes: 128 + 3968. A new field must be taken out of this padding.
    u8 padding2[3968];
};
static_assert(sizeof(ubifs_sb_node) == UBIFS_SB_NODE_SZ && offsetof(ubifs_sb_node, key_hash) == 26 &&
              offsetof(ubifs_sb_node, max_bud_bytes) == 48 && offsetof(ubifs_sb_node, fmt_version) == 80 &&
              offsetof(ubifs_sb_node, rp_size) == 96 && offsetof(ubifs_sb_node, uuid) == 108 &&
              offsetof(ubifs_sb_node, ro_compat_version) == 124);

struct ubifs_mst_node {
    ubifs_ch ch;
    u64 highest_inum;
    u64 cmt_no;
    u32 flags;
    u32 log_lnum;
    u32 root_lnum;
    u32 root_offs;
    u32 root_len;
    u32 gc_lnum;
    u32 ihead_lnum;
    u32 ihead_offs;
    u64 index_size;
    u64 total_free;
    u64 total_dirty;
    u64 total_used;
    u64 total_dead;
    u64 total_dark;
    u32 lpt_lnum;
    u32 lpt_offs;
    u32 nhead_lnum;
    u32 nhead_offs;
    u32 ltab_lnum;
    u32 ltab_offs;
    u32 lsave_lnum;
    u32 lsave_offs;
    u32 lscan_lnum;
    u32 empty_lebs;
    u32 idx_lebs;
    u32 leb_cnt;
    u8 padding[344];
};
static_assert(sizeof(ubifs_mst_node) == UBIFS_MST_NODE_SZ && offsetof(ubifs_mst_node, flags) == 40 &&
              offsetof(ubifs_mst_node, index_size) == 72 && offsetof(ubifs_mst_node, total_dark) == 112 &&
              offsetof(ubifs_mst_node, lpt_lnum) == 120 && offsetof(ubifs_mst_node, lscan_lnum) == 152 &&
              offsetof(ubifs_mst_node, leb_cnt) == 164);

struct ubifs_ref_node {
    ubifs_ch ch;
    u32 lnum;
    u32 offs;
    u32 jhead;
    u8 padding[28];
};
static_assert(sizeof(ubifs_ref_node) == UBIFS_REF_NODE_SZ && offsetof(ubifs_ref_node, jhead) == 32);

struct ubifs_branch {
    u32 lnum;
    u32 offs;
    u32 len;
    u8 key[];
};
static_assert(sizeof(ubifs_branch) == UBIFS_BRANCH_SZ);

struct ubifs_idx_node {
    ubifs_ch ch;
    u16 child_cnt;
    u16 level;
    // A byte array because the stride depends on the key length: each branch takes 12 bytes plus
    // its key, so with 8-byte keys branch 2 starts at 2 * 20 = 40. Indexing it as an array of
    // ubifs_branch would miss the keys.
    u8 branches[];
};
static_assert(offsetof(ubifs_idx_node, child_cnt) == 24 && offsetof(ubifs_idx_node, branches) == 28);

struct ubifs_cs_node {
    ubifs_ch ch;
    u64 cmt_no;
};
static_assert(sizeof(ubifs_cs_node) == UBIFS_CS_NODE_SZ);

struct ubifs_orph_node {
    ubifs_ch ch;
    // The top bit marks the last orphan node of a commit: write_orph_node stores commit 7 as
    // 0x8000000000000007 there, and do_kill_orphans masks the bit off before comparing numbers.
    u64 cmt_no;
    // No count is stored; the reader derives it from the header. A len of 56 gives (56 - 32) >> 3
    // = 3 inode numbers.
    u64 inos[];
};
static_assert(sizeof(ubifs_orph_node) == UBIFS_ORPH_NODE_SZ);
