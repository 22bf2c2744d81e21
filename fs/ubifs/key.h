// Keys of the simple key format: word 0 the inode number, word 1 the key
// type in its top three bits and a 29-bit block number or name hash.
#pragma once

// Builds, takes apart, copies and compares two-word keys. The init functions put a type above a
// block number or name hash in word 1, and key_type, key_block and key_hash read those parts back.
// keys_cmp orders by inode number and then by word 1, so the lowest and highest keys mark the ends
// of a range within one inode. The init functions for flash and key_write also zero the rest of
// the longer on-flash key field.
#define UBIFS_S_KEY_TYPE_SHIFT UBIFS_S_KEY_BLOCK_BITS
#define UBIFS_INVALID_KEY_INUM 0xDEADBEAF
#define UBIFS_TRUN_KEY 4
#define UBIFS_TRUN_KEY_TYPE UBIFS_TRUN_KEY

// Keeps the low bits and moves 0, 1 and 2 up to 3, 4 and 5, while 3 stays 3. A lowest_dent_key or
// lowest_xent_key, which has hash 0, therefore sorts strictly before every key of the same inode
// and type whose hash came through here.
static inline u32 key_mask_hash(u32 hash)
{
    hash &= UBIFS_S_KEY_HASH_MASK;
    if (unlikely(hash <= 2))
        hash += 3;
    return hash;
}

// Stops at len bytes or at a zero byte, whichever comes first. For "a" (97) the sum is 1552 + 6 =
// 1558, times 11 gives 17138, which the mask leaves as it is.
static inline u32 key_r5_hash(const char* s, int len)
{
    u32 a = 0;
    // The sign of the bytes is part of the hash: 0xE9 counts as -23, not 233. Reading them
    // unsigned would give non-ASCII names other keys than those already stored.
    const signed char* str = reinterpret_cast<const signed char*>(s);
    while (len-- > 0 && *str) {
        a += *str << 4;
        a += *str >> 4;
        a *= 11;
        str++;
    }
    return key_mask_hash(a);
}

// Uses at most the first four bytes, so names that share them collide; shorter names leave the
// remaining bytes of the word zero.
static inline u32 key_test_hash(const char* str, int len)
{
    u32 a = 0;
    len = min_t(u32, len, 4);
    memcpy(&a, str, len);
    return key_mask_hash(a);
}

static inline void ino_key_init(const ubifs_info*, ubifs_key* key, ino_t inum)
{
    key->u32[0] = inum;
    key->u32[1] = UBIFS_INO_KEY << UBIFS_S_KEY_BLOCK_BITS;
}
static inline void ino_key_init_flash(const ubifs_info*, void* k, ino_t inum)
{
    ubifs_key* key = static_cast<ubifs_key*>(k);
    key->u32[0] = inum;
    key->u32[1] = UBIFS_INO_KEY << UBIFS_S_KEY_BLOCK_BITS;
    // Clears everything after the 8 key bytes, so the destination must have room for
    // UBIFS_MAX_KEY_LEN bytes.
    memset(static_cast<u8*>(k) + 8, 0, UBIFS_MAX_KEY_LEN - 8);
}
static inline void lowest_ino_key(const ubifs_info*, ubifs_key* key, ino_t inum)
{
    key->u32[0] = inum;
    key->u32[1] = 0;
}
// With lowest_ino_key this spans word 1 from 0 to 0xffffffff, which takes in keys of all types for
// the inode.
static inline void highest_ino_key(const ubifs_info*, ubifs_key* key, ino_t inum)
{
    key->u32[0] = inum;
    key->u32[1] = 0xffffffff;
}
static inline void dent_key_init(const ubifs_info* c, ubifs_key* key, ino_t inum, const qstr* nm)
{
    u32 hash = c->key_hash(reinterpret_cast<const char*>(nm->name), nm->len);
    key->u32[0] = inum;
    key->u32[1] = hash | (UBIFS_DENT_KEY << UBIFS_S_KEY_HASH_BITS);
}
// Takes the hash as given, without key_mask_hash: it must fit in 29 bits, or its upper bits would
// change the type.
static inline void dent_key_init_hash(const ubifs_info*, ubifs_key* key, ino_t inum, u32 hash)
{
    key->u32[0] = inum;
    key->u32[1] = hash | (UBIFS_DENT_KEY << UBIFS_S_KEY_HASH_BITS);
}
static inline void dent_key_init_flash(const ubifs_info* c, void* k, ino_t inum, const qstr* nm)
{
    ubifs_key* key = static_cast<ubifs_key*>(k);
    u32 hash = c->key_hash(reinterpret_cast<const char*>(nm->name), nm->len);
    key->u32[0] = inum;
    key->u32[1] = hash | (UBIFS_DENT_KEY << UBIFS_S_KEY_HASH_BITS);
    memset(static_cast<u8*>(k) + 8, 0, UBIFS_MAX_KEY_LEN - 8);
}
static inline void lowest_dent_key(const ubifs_info*, ubifs_key* key, ino_t inum)
{
    key->u32[0] = inum;
    key->u32[1] = UBIFS_DENT_KEY << UBIFS_S_KEY_HASH_BITS;
}
static inline void xent_key_init(const ubifs_info* c, ubifs_key* key, ino_t inum, const qstr* nm)
{
    u32 hash = c->key_hash(reinterpret_cast<const char*>(nm->name), nm->len);
    key->u32[0] = inum;
    key->u32[1] = hash | (UBIFS_XENT_KEY << UBIFS_S_KEY_HASH_BITS);
}
static inline void xent_key_init_flash(const ubifs_info* c, void* k, ino_t inum, const qstr* nm)
{
    ubifs_key* key = static_cast<ubifs_key*>(k);
    u32 hash = c->key_hash(reinterpret_cast<const char*>(nm->name), nm->len);
    key->u32[0] = inum;
    key->u32[1] = hash | (UBIFS_XENT_KEY << UBIFS_S_KEY_HASH_BITS);
    memset(static_cast<u8*>(k) + 8, 0, UBIFS_MAX_KEY_LEN - 8);
}
static inline void lowest_xent_key(const ubifs_info*, ubifs_key* key, ino_t inum)
{
    key->u32[0] = inum;
    key->u32[1] = UBIFS_XENT_KEY << UBIFS_S_KEY_HASH_BITS;
}
static inline void data_key_init(const ubifs_info*, ubifs_key* key, ino_t inum, unsigned int block)
{
    key->u32[0] = inum;
    // The mask keeps a large block number out of the type bits: block 0x20000001 would be stored
    // as block 1.
    key->u32[1] = (block & UBIFS_S_KEY_BLOCK_MASK) | (UBIFS_DATA_KEY << UBIFS_S_KEY_BLOCK_BITS);
}
static inline void highest_data_key(const ubifs_info* c, ubifs_key* key, ino_t inum)
{
    data_key_init(c, key, inum, UBIFS_S_KEY_BLOCK_MASK);
}
static inline void trun_key_init(const ubifs_info*, ubifs_key* key, ino_t inum)
{
    key->u32[0] = inum;
    key->u32[1] = UBIFS_TRUN_KEY << UBIFS_S_KEY_BLOCK_BITS;
}
static inline void invalid_key_init(const ubifs_info*, ubifs_key* key)
{
    key->u32[0] = UBIFS_INVALID_KEY_INUM;
    key->u32[1] = UBIFS_TRUN_KEY;
}
// The shift alone isolates the type, as word 1 is unsigned. Hash keys are built with
// UBIFS_S_KEY_HASH_BITS but read here with the block width, so the two widths must stay equal.
static inline int key_type(const ubifs_info*, const ubifs_key* key) { return key->u32[1] >> UBIFS_S_KEY_BLOCK_BITS; }
static inline int key_type_flash(const ubifs_info*, const void* k)
{
    return static_cast<const ubifs_key*>(k)->u32[1] >> UBIFS_S_KEY_BLOCK_BITS;
}
static inline ino_t key_inum(const ubifs_info*, const void* k) { return static_cast<const ubifs_key*>(k)->u32[0]; }
static inline ino_t key_inum_flash(const ubifs_info*, const void* k)
{
    return static_cast<const ubifs_key*>(k)->u32[0];
}
static inline u32 key_hash(const ubifs_info*, const ubifs_key* key) { return key->u32[1] & UBIFS_S_KEY_HASH_MASK; }
static inline u32 key_hash_flash(const ubifs_info*, const void* k)
{
    return static_cast<const ubifs_key*>(k)->u32[1] & UBIFS_S_KEY_HASH_MASK;
}
static inline unsigned int key_block(const ubifs_info*, const ubifs_key* key)
{
    return key->u32[1] & UBIFS_S_KEY_BLOCK_MASK;
}
static inline unsigned int key_block_flash(const ubifs_info*, const void* k)
{
    return static_cast<const ubifs_key*>(k)->u32[1] & UBIFS_S_KEY_BLOCK_MASK;
}
static inline void key_read(const ubifs_info*, const void* from, ubifs_key* to)
{
    memcpy(to->u32, from, 8);
}
static inline void key_write(const ubifs_info*, const ubifs_key* from, void* to)
{
    memcpy(to, from->u32, 8);
    memset(static_cast<u8*>(to) + 8, 0, UBIFS_MAX_KEY_LEN - 8);
}
// Writes 8 bytes and no padding, unlike key_write, so it fits a destination that has room for the
// bare key only.
static inline void key_write_idx(const ubifs_info*, const ubifs_key* from, void* to) { memcpy(to, from->u32, 8); }
static inline void key_copy(const ubifs_info*, const ubifs_key* from, ubifs_key* to) { *to = *from; }
// Within an inode the type outranks the block or hash: type 1 with block 0x1fffffff is 0x3fffffff
// and sorts before type 2 with hash 3, 0x40000003. Comparing, rather than subtracting, keeps the
// result right for unsigned words far apart.
static inline int keys_cmp(const ubifs_info*, const ubifs_key* key1, const ubifs_key* key2)
{
    if (key1->u32[0] < key2->u32[0])
        return -1;
    if (key1->u32[0] > key2->u32[0])
        return 1;
    if (key1->u32[1] < key2->u32[1])
        return -1;
    if (key1->u32[1] > key2->u32[1])
        return 1;
    return 0;
}
static inline int keys_eq(const ubifs_info*, const ubifs_key* key1, const ubifs_key* key2)
{
    return key1->u32[0] == key2->u32[0] && key1->u32[1] == key2->u32[1];
}
// Two names can share a hash, so for these types equal keys do not prove equal names.
static inline int is_hash_key(const ubifs_info* c, const ubifs_key* key)
{
    int type = key_type(c, key);
    return type == UBIFS_DENT_KEY || type == UBIFS_XENT_KEY;
}
static inline unsigned long long key_max_inode_size(const ubifs_info*)
{
    // The cast widens before multiplying; the mask is 536870911, so any block size above 8 would
    // overflow 32 bits.
    return (unsigned long long)UBIFS_S_KEY_BLOCK_MASK * UBIFS_BLOCK_SIZE;
}
