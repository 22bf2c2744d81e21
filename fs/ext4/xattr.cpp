// Extended attributes of ext4 inodes: the area behind the inode's extra
// fields and one attribute block per inode, shared between inodes with
// identical attributes through a reference count and a content-hash cache.
#include "xattr.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include <drelm/mbcache.h>
#include <drelm/err.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/stat.h>

namespace {

// One cache for the whole module, made by ext4_init_xattr. Its entries stand for attribute blocks
// and are looked up either by device and block number or by device and content hash.
mb_cache* ext4_xattr_cache;

constexpr u32 NAME_HASH_SHIFT = 5;
constexpr u32 VALUE_HASH_SHIFT = 16;
constexpr u32 BLOCK_HASH_SHIFT = 16;

// The search state of the attribute block.
struct ext4_xattr_block_search {
    // The in-memory view of the list: s.base points into bh while the block is edited in place, or
    // at a heap copy while a changed version is being built. ext4_xattr_block_set tells the two
    // apart by comparing s.base with bh->b_data.
    ext4_xattr_search s;
    buffer_head* bh;
};

inline char* cbase(void* p) { return (char*)p; }

// ---------------------------------------------------------------------------
// Checksums and hashes.

// The checksum field counts as zero; it is skipped, not cleared, since
// the block may be shared with other inodes and read or written out meanwhile.
u32 ext4_xattr_block_csum(inode* i, ext4_fsblk_t block_nr, ext4_xattr_header* hdr)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    const char* bytes = (const char*)hdr;
    const unsigned int at = __builtin_offsetof(ext4_xattr_header, h_checksum);
    const __le32 zero = 0;
    __le64 dsk_block_nr = cpu_to_le64(block_nr);

    // The block number goes in first, so a valid block written to the wrong place on disk fails
    // verification. The header is then summed in three pieces: the bytes before the checksum
    // field, four zero bytes in its place, and the rest up to the block size.
    u32 csum = ext4_chksum(sbi, sbi->s_csum_seed, &dsk_block_nr, sizeof(dsk_block_nr));
    csum = ext4_chksum(sbi, csum, bytes, at);
    csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
    return ext4_chksum(sbi, csum, bytes + at + sizeof(zero), EXT4_BLOCK_SIZE(i->i_sb) - at - sizeof(zero));
}

bool ext4_xattr_block_csum_verify(inode* i, ext4_fsblk_t block_nr, ext4_xattr_header* hdr)
{
    // Without the metadata checksum feature the stored field carries no meaning, so every block
    // passes here.
    if (!ext4_has_metadata_csum(i->i_sb))
        return true;
    return hdr->h_checksum == cpu_to_le32(ext4_xattr_block_csum(i, block_nr, hdr));
}

void ext4_xattr_block_csum_set(inode* i, ext4_fsblk_t block_nr, ext4_xattr_header* hdr)
{
    if (ext4_has_metadata_csum(i->i_sb))
        hdr->h_checksum = cpu_to_le32(ext4_xattr_block_csum(i, block_nr, hdr));
}

int ext4_handle_dirty_xattr_block(handle_t* handle, inode* i, buffer_head* bh)
{
    // The checksum covers the whole block, so it is computed after the last change and just before
    // the buffer is handed to the journal. Callers finish editing the entries or the reference
    // count first.
    ext4_xattr_block_csum_set(i, bh->b_blocknr, BHDR(bh));
    return ext4_handle_dirty_metadata(handle, i, bh);
}

// The name bytes and then the value words are folded in, each after rotating the hash, so order
// matters. The name "ab" gives 97 after the first byte, then (97 << 5) ^ 98 = 3138. The value
// offset is not hashed, so blocks that differ only in where their values lie still get equal
// hashes.
void ext4_xattr_hash_entry(ext4_xattr_header* header, ext4_xattr_entry* entry)
{
    u32 hash = 0;

    // Name bytes are sign-extended: 0x80 enters as 0xFFFFFF80 and flips the upper bits as well.
    // The result is stored on disk and compared between blocks, so this conversion is part of the
    // format.
    for (int n = 0; n < entry->e_name_len; n++)
        hash = (hash << NAME_HASH_SHIFT) ^ (hash >> (32 - NAME_HASH_SHIFT)) ^ (u32)(s32)(s8)entry->e_name[n];
    if (entry->e_value_block == 0 && entry->e_value_size != 0) {
        const u8* value = (const u8*)header + le16_to_cpu(entry->e_value_offs);
        // The size is rounded up to whole 4-byte words, so a 5-byte value takes two rounds and
        // reads 3 bytes of padding. ext4_xattr_set_entry clears that padding, without which equal
        // values could hash differently.
        for (u32 n = (le32_to_cpu(entry->e_value_size) + EXT4_XATTR_ROUND) >> EXT4_XATTR_PAD_BITS; n; n--) {
            // The word is assembled byte by byte in little-endian order, which gives the same hash
            // on any CPU.
            u32 word = (u32)value[0] | (u32)value[1] << 8 | (u32)value[2] << 16 | (u32)value[3] << 24;
            hash = (hash << VALUE_HASH_SHIFT) ^ (hash >> (32 - VALUE_HASH_SHIFT)) ^ word;
            value += 4;
        }
    }
    entry->e_hash = cpu_to_le32(hash);
}

// Hashes the changed entry again, then the whole block.
void ext4_xattr_rehash(ext4_xattr_header* header, ext4_xattr_entry* entry)
{
    u32 hash = 0;

    ext4_xattr_hash_entry(header, entry);
    // Only the changed entry is hashed anew; the others contribute their stored e_hash. Entries
    // are combined in list order, so two blocks match only if their lists are in the same order,
    // which the sorted insertion in ext4_xattr_block_set ensures.
    for (ext4_xattr_entry* here = ENTRY(header + 1); !IS_LAST_ENTRY(here); here = EXT4_XATTR_NEXT(here)) {
        if (!here->e_hash) {
            // An entry that was never hashed: the block is not shared.
            hash = 0;
            break;
        }
        hash = (hash << BLOCK_HASH_SHIFT) ^ (hash >> (32 - BLOCK_HASH_SHIFT)) ^ le32_to_cpu(here->e_hash);
    }
    // A zero here marks the block as not shareable: ext4_xattr_cache_find gives up at once on a
    // zero hash.
    header->h_hash = cpu_to_le32(hash);
}

// ---------------------------------------------------------------------------
// Checking lists read from disk.

// The list must end inside its area, and every value must lie in it too:
// the editing code moves values by their offsets.
int ext4_xattr_check_names(ext4_xattr_entry* entry, void* end, void* value_base)
{
    ext4_xattr_entry* e = entry;
    size_t area = cbase(end) - cbase(value_base);

    // The first pass only proves that the chain of entries ends before the area does. It must come
    // first, because the second pass walks the same chain without any bound.
    while (!IS_LAST_ENTRY(e)) {
        ext4_xattr_entry* next = EXT4_XATTR_NEXT(e);
        if ((void*)next >= end)
            return -EIO;
        e = next;
    }
    // The end marker takes four bytes and must fit as a whole, since the editing code moves it
    // together with the entries.
    if (cbase(e) + sizeof(u32) > cbase(end))
        return -EIO;
    // Offsets count from value_base, which is the block header for a block but the first entry for
    // the in-inode list. Everything below list_end belongs to the header, entries and end marker,
    // so no value may start there.
    size_t list_end = cbase(e) + sizeof(u32) - cbase(value_base);
    for (e = entry; !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e)) {
        size_t size = le32_to_cpu(e->e_value_size);
        size_t offs = le16_to_cpu(e->e_value_offs);
        // size is compared with area before it is subtracted, so area - size cannot wrap. With an
        // area of 100 and a size of 20, the highest offset accepted is 80. Empty values are
        // exempt, because their offset is left at zero.
        if (size && (e->e_value_block != 0 || size > area || offs > area - size || offs < list_end))
            return -EIO;
    }
    return 0;
}

int ext4_xattr_check_block(inode* i, buffer_head* bh)
{
    int error;

    // The full check runs once per buffer; the flag set below lets later calls return at once. A
    // failed check leaves the flag unset, so the next caller checks and fails again.
    if (ext4_buffer_verified(bh))
        return 0;
    if (BHDR(bh)->h_magic != cpu_to_le32(EXT4_XATTR_MAGIC) || BHDR(bh)->h_blocks != cpu_to_le32(1))
        return -EIO;
    if (!ext4_xattr_block_csum_verify(i, bh->b_blocknr, BHDR(bh)))
        return -EIO;
    error = ext4_xattr_check_names(BFIRST(bh), bh->b_data + bh->b_size, bh->b_data);
    if (!error)
        ext4_set_buffer_verified(bh);
    return error;
}

// Bounds a single value before it is used. It is run on each hit of ext4_xattr_find_entry, which
// also covers blocks whose buffer was already marked verified. Testing value_size against size
// first keeps the sum that follows from overflowing.
int ext4_xattr_check_entry(ext4_xattr_entry* entry, size_t size)
{
    size_t value_size = le32_to_cpu(entry->e_value_size);

    if (entry->e_value_block != 0 || value_size > size || le16_to_cpu(entry->e_value_offs) + value_size > size)
        return -EIO;
    return 0;
}

// ---------------------------------------------------------------------------
// The shared-block cache.

void ext4_xattr_cache_insert(buffer_head* bh)
{
    // The entry is filed under the hash in the header, so a block must be rehashed before it is
    // inserted. Changing its contents later requires dropping the entry and inserting it again, as
    // ext4_xattr_block_set does.
    u32 hash = le32_to_cpu(BHDR(bh)->h_hash);
    mb_cache_entry* ce = mb_cache_entry_alloc(ext4_xattr_cache, GFP_NOFS);

    // Running out of memory only costs a chance to share this block, so it is not reported.
    if (!ce)
        return;
    if (mb_cache_entry_insert(ce, bh->b_bdev, bh->b_blocknr, hash))
        mb_cache_entry_free(ce);  // already cached
    else
        mb_cache_entry_release(ce);
}

// 0 when both blocks hold the same entries with the same values.
int ext4_xattr_cmp(ext4_xattr_header* header1, ext4_xattr_header* header2)
{
    ext4_xattr_entry* entry1 = ENTRY(header1 + 1);
    ext4_xattr_entry* entry2 = ENTRY(header2 + 1);

    while (!IS_LAST_ENTRY(entry1)) {
        if (IS_LAST_ENTRY(entry2))
            return 1;
        // Cheap fields are compared before the name and value bytes. Equal content hashes do not
        // prove equal content, so a full comparison has to decide whether a block may be shared.
        if (entry1->e_hash != entry2->e_hash || entry1->e_name_index != entry2->e_name_index ||
            entry1->e_name_len != entry2->e_name_len || entry1->e_value_size != entry2->e_value_size ||
            memcmp(entry1->e_name, entry2->e_name, entry1->e_name_len))
            return 1;
        if (entry1->e_value_block != 0 || entry2->e_value_block != 0)
            return -EIO;
        // Each side uses its own offset: the same value may lie at different places in the two
        // blocks, depending on the order in which it was added.
        if (memcmp(cbase(header1) + le16_to_cpu(entry1->e_value_offs),
                   cbase(header2) + le16_to_cpu(entry2->e_value_offs), le32_to_cpu(entry1->e_value_size)))
            return 1;
        entry1 = EXT4_XATTR_NEXT(entry1);
        entry2 = EXT4_XATTR_NEXT(entry2);
    }
    if (!IS_LAST_ENTRY(entry2))
        return 1;
    return 0;
}

// A cached block with the same contents as the one built in memory; its
// cache entry is handed back held.
buffer_head* ext4_xattr_cache_find(inode* i, ext4_xattr_header* header, mb_cache_entry** pce)
{
    u32 hash = le32_to_cpu(header->h_hash);
    mb_cache_entry* ce;

    // Also skips the search for a block holding an entry that was never hashed, see
    // ext4_xattr_rehash.
    if (!header->h_hash)
        return nullptr;  // never share
again:
    ce = mb_cache_entry_find_first(ext4_xattr_cache, i->i_sb->s_bdev, hash);
    while (ce) {
        buffer_head* bh;

        if (IS_ERR(ce)) {
            // On -EAGAIN the walk starts over from the first entry for this hash. Any other error
            // ends the search as if nothing matched, and the caller then stores its own copy of
            // the block.
            if (PTR_ERR(ce) == -EAGAIN)
                goto again;
            break;
        }
        bh = sb_bread(i->i_sb, ce->e_block);
        if (!bh) {
            // A block whose count has reached the maximum is passed over, so the inode ends up
            // with another block of the same content rather than overflowing the count. A
            // comparison that returns -EIO counts as a mismatch too.
            EXT4_ERROR_INODE(i, "block %lu read error", (unsigned long)ce->e_block);
        } else if (le32_to_cpu(BHDR(bh)->h_refcount) < EXT4_XATTR_REFCOUNT_MAX &&
                   ext4_xattr_cmp(header, BHDR(bh)) == 0) {
            *pce = ce;
            return bh;
        }
        brelse(bh);
        ce = mb_cache_entry_find_next(ce, i->i_sb->s_bdev, hash);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reading.

int ext4_xattr_block_get(inode* i, int name_index, const char* name, void* buffer, size_t buffer_size)
{
    buffer_head* bh = nullptr;
    ext4_xattr_entry* entry;
    size_t size;
    int error;

    error = -ENODATA;
    if (!EXT4_I(i)->i_file_acl)
        goto cleanup;
    bh = sb_bread(i->i_sb, EXT4_I(i)->i_file_acl);
    if (!bh)
        goto cleanup;
    if (ext4_xattr_check_block(i, bh)) {
    bad_block:
        EXT4_ERROR_INODE(i, "bad block %llu", (unsigned long long)EXT4_I(i)->i_file_acl);
        error = -EIO;
        goto cleanup;
    }
    // Blocks that are merely read are offered to the cache as well, so that a later change on
    // another inode can find and share them.
    ext4_xattr_cache_insert(bh);
    entry = BFIRST(bh);
    // Block lists are kept sorted, hence the final 1: the search may stop at the first entry that
    // sorts after the wanted name.
    error = ext4_xattr_find_entry(&entry, name_index, name, bh->b_size, 1);
    if (error == -EIO)
        goto bad_block;
    if (error)
        goto cleanup;
    size = le32_to_cpu(entry->e_value_size);
    // With a null buffer the caller only learns the size. The buffer must otherwise hold the whole
    // value: a 10-byte value with an 8-byte buffer gives -ERANGE and copies nothing.
    if (buffer) {
        error = -ERANGE;
        if (size > buffer_size)
            goto cleanup;
        memcpy(buffer, bh->b_data + le16_to_cpu(entry->e_value_offs), size);
    }
    error = size;
cleanup:
    brelse(bh);
    return error;
}

// Works in two modes. With a buffer, names are written one after another and running out of room
// gives -ERANGE. With a null buffer only the total is wanted: rest may wrap below zero, but the
// unsigned difference at the end is still right, so sizes 10 and 7 with buffer_size 0 give 17.
size_t ext4_xattr_list_entries(dentry* d, ext4_xattr_entry* entry, char* buffer, size_t buffer_size,
                               int* error)
{
    size_t rest = buffer_size;

    for (; !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
        // Entries with an unknown index, or one without a handler, are left out of the listing
        // without an error. The range test has to come before the index is used on the map.
        if (entry->e_name_index >= EXT4_XATTR_HANDLER_MAP_SIZE)
            continue;
        const xattr_handler* handler = ext4_xattr_handler_map[entry->e_name_index];
        if (!handler)
            continue;
        size_t size = handler->list(d, buffer, rest, entry->e_name, entry->e_name_len, handler->flags);
        if (buffer) {
            if (size > rest) {
                *error = -ERANGE;
                return 0;
            }
            buffer += size;
        }
        rest -= size;
    }
    *error = 0;
    return buffer_size - rest;
}

int ext4_xattr_block_list(dentry* d, char* buffer, size_t buffer_size)
{
    inode* i = d->d_inode;
    buffer_head* bh;
    int error;
    size_t n;

    if (!EXT4_I(i)->i_file_acl)
        return 0;
    bh = sb_bread(i->i_sb, EXT4_I(i)->i_file_acl);
    if (!bh)
        return -EIO;
    if (ext4_xattr_check_block(i, bh)) {
        EXT4_ERROR_INODE(i, "bad block %llu", (unsigned long long)EXT4_I(i)->i_file_acl);
        brelse(bh);
        return -EIO;
    }
    // Done only after the block passed its check, since the hash used as the key is read from the
    // header.
    ext4_xattr_cache_insert(bh);
    n = ext4_xattr_list_entries(d, BFIRST(bh), buffer, buffer_size, &error);
    brelse(bh);
    return error ? error : (int)n;
}

int ext4_xattr_ibody_list(dentry* d, char* buffer, size_t buffer_size)
{
    inode* i = d->d_inode;
    ext4_disk_inode* raw_inode;
    ext4_iloc iloc;
    void* end;
    int error;
    size_t n;

    // The state bit says whether the inode holds a list at all. Without it the bytes behind the
    // extra fields are not interpreted.
    if (!ext4_test_inode_state(i, EXT4_STATE_XATTR))
        return 0;
    error = ext4_get_inode_loc(i, &iloc);
    if (error)
        return error;
    raw_inode = ext4_raw_inode(&iloc);
    end = cbase(raw_inode) + EXT4_SB(i->i_sb)->s_inode_size;
    ext4_xattr_ibody_header* header = IHDR(i, raw_inode);
    // Unlike a block, the in-inode list has no verified flag and is checked on every call. Its
    // value offsets count from the first entry, hence the first entry as base.
    error = ext4_xattr_check_names(IFIRST(header), end, IFIRST(header));
    if (!error) {
        n = ext4_xattr_list_entries(d, IFIRST(header), buffer, buffer_size, &error);
        if (!error)
            error = (int)n;
    }
    brelse(iloc.bh);
    return error;
}

// ---------------------------------------------------------------------------
// Editing.

// Free bytes of a list: below the lowest value, above the list and its
// end marker.  The lowest value offset is returned through min_offs.
size_t ext4_xattr_free_space(ext4_xattr_entry* first, void* base, void* end, size_t* min_offs, size_t* used)
{
    ext4_xattr_entry* last;

    *min_offs = cbase(end) - cbase(base);
    if (used)
        *used = 0;
    for (last = first; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last)) {
        if (!last->e_value_block && last->e_value_size) {
            size_t offs = le16_to_cpu(last->e_value_offs);
            if (offs < *min_offs)
                *min_offs = offs;
        }
        // used counts entry bytes only, without the header, the end marker or the values.
        if (used)
            *used += EXT4_XATTR_LEN(last->e_name_len);
    }
    return *min_offs - (cbase(last) - cbase(base)) - sizeof(u32);
}

// Refreshes the cached place of the inline-data entry after the in-inode
// list was edited or moved.
void ext4_xattr_update_inline_off(inode* i, ext4_disk_inode* raw_inode)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_xattr_entry* entry;

    // Zero means that no inline-data entry is being tracked, so there is nothing to refresh.
    if (!ei->i_inline_off)
        return;
    entry = IFIRST(IHDR(i, raw_inode));
    if (ext4_test_inode_state(i, EXT4_STATE_XATTR) &&
        !ext4_xattr_find_entry(&entry, EXT4_XATTR_INDEX_SYSTEM, EXT4_XATTR_SYSTEM_DATA,
                               cbase(raw_inode) + EXT4_INODE_SIZE(i->i_sb) - cbase(entry), 0))
        ei->i_inline_off = cbase(entry) - cbase(raw_inode);
    else
        ei->i_inline_off = 0;
}

// Has to follow every edit of the in-inode list. Both the magic and the state bit tell whether a
// list exists; when the last entry goes, both are cleared, so later readers skip the area.
void ext4_xattr_ibody_set_magic(inode* i, ext4_disk_inode* raw_inode, ext4_xattr_search* s)
{
    ext4_xattr_ibody_header* header = IHDR(i, raw_inode);

    if (!IS_LAST_ENTRY(s->first)) {
        header->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
        ext4_set_inode_state(i, EXT4_STATE_XATTR);
    } else {
        header->h_magic = 0;
        ext4_clear_inode_state(i, EXT4_STATE_XATTR);
    }
    ext4_xattr_update_inline_off(i, raw_inode);
}

// Leaves s->not_found alone when the inode has no list, so callers set it to -ENODATA beforehand.
// In that case s->here is the first entry slot, ready for an insertion.
int ext4_xattr_ibody_find_raw(inode* i, ext4_disk_inode* raw_inode, ext4_xattr_info* xi, ext4_xattr_search* s)
{
    ext4_xattr_ibody_header* header;
    int error;

    if (EXT4_I(i)->i_extra_isize == 0)
        return 0;
    header = IHDR(i, raw_inode);
    s->base = s->first = IFIRST(header);
    s->here = s->first;
    s->end = cbase(raw_inode) + EXT4_SB(i->i_sb)->s_inode_size;
    if (ext4_test_inode_state(i, EXT4_STATE_XATTR)) {
        error = ext4_xattr_check_names(IFIRST(header), s->end, s->base);
        if (error)
            return error;
        error = ext4_xattr_find_entry(&s->here, xi->name_index, xi->name, cbase(s->end) - cbase(s->base), 0);
        if (error && error != -ENODATA)
            return error;
        // Zero or -ENODATA; on a miss s->here stands at the end marker, because this list is
        // unsorted and new names are appended.
        s->not_found = error;
    }
    return 0;
}

int ext4_xattr_ibody_set_raw(inode* i, ext4_disk_inode* raw_inode, ext4_xattr_info* xi, ext4_xattr_search* s)
{
    int error;

    // Without extra fields in the inode there is no room for a list either. Returning -ENOSPC
    // makes ext4_xattr_set_handle fall back to the attribute block.
    if (EXT4_I(i)->i_extra_isize == 0)
        return -ENOSPC;
    error = ext4_xattr_set_entry(xi, s);
    if (error)
        return error;
    ext4_xattr_ibody_set_magic(i, raw_inode, s);
    return 0;
}

// With no block, bs->s.base stays null, which tells ext4_xattr_block_set to build one from
// scratch. Once bs->bh is set the caller owns that reference and must release it, also when an
// error is returned here.
int ext4_xattr_block_find(inode* i, ext4_xattr_info* xi, ext4_xattr_block_search* bs)
{
    super_block* sb = i->i_sb;
    int error;

    if (EXT4_I(i)->i_file_acl) {
        bs->bh = sb_bread(sb, EXT4_I(i)->i_file_acl);
        if (!bs->bh)
            return -EIO;
        if (ext4_xattr_check_block(i, bs->bh)) {
            EXT4_ERROR_INODE(i, "bad block %llu", (unsigned long long)EXT4_I(i)->i_file_acl);
            return -EIO;
        }
        bs->s.base = BHDR(bs->bh);
        bs->s.first = BFIRST(bs->bh);
        bs->s.end = bs->bh->b_data + bs->bh->b_size;
        bs->s.here = bs->s.first;
        error = ext4_xattr_find_entry(&bs->s.here, xi->name_index, xi->name, bs->bh->b_size, 1);
        if (error && error != -ENODATA)
            return error;
        // On a miss s.here is the place where the new name belongs in sort order, and
        // ext4_xattr_set_entry inserts it right there.
        bs->s.not_found = error;
    }
    return 0;
}

// Drops the inode's reference to its attribute block, freeing the block
// with its last reference.
void ext4_xattr_release_block(handle_t* handle, inode* i, buffer_head* bh)
{
    mb_cache_entry* ce;
    int error;

    // The cache entry is taken before the buffer is locked. It is freed if the block goes away, so
    // that no later search can find it, and merely released if other inodes still use the block.
    ce = mb_cache_entry_get(ext4_xattr_cache, bh->b_bdev, bh->b_blocknr);
    error = ext4_journal_get_write_access(handle, bh);
    if (error) {
        if (ce)
            mb_cache_entry_release(ce);
        goto out;
    }
    lock_buffer(bh);
    if (BHDR(bh)->h_refcount == cpu_to_le32(1)) {
        if (ce)
            mb_cache_entry_free(ce);
        // Forgetting the block consumes a reference.
        get_bh(bh);
        unlock_buffer(bh);
        ext4_free_blocks(handle, i, bh, 0, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
    } else {
        le32_add_cpu(&BHDR(bh)->h_refcount, (u32)-1);
        if (ce)
            mb_cache_entry_release(ce);
        unlock_buffer(bh);
        error = ext4_handle_dirty_xattr_block(handle, i, bh);
        if (IS_SYNC(i))
            ext4_handle_sync(handle);
        // The block stays in use by others, but this inode no longer accounts for it. This mirrors
        // the inode_add_bytes done when an inode joins a shared block.
        inode_sub_bytes(i, EXT4_CLUSTER_SIZE(i->i_sb));
    }
out:
    ext4_std_error(i->i_sb, error);
}

// Applies one change to the attribute block and points the inode at the result. A block used by
// this inode alone is edited in place; a shared one is copied to memory first, and a missing one
// is started from zeros. The result is then matched against the cache, kept, or written to a new
// block. An emptied list ends with no block at all.
int ext4_xattr_block_set(handle_t* handle, inode* i, ext4_xattr_info* xi, ext4_xattr_block_search* bs)
{
    super_block* sb = i->i_sb;
    buffer_head* new_bh = nullptr;
    ext4_xattr_search* s = &bs->s;
    mb_cache_entry* ce = nullptr;
    int error = 0;

    auto header = [](void* p) { return (ext4_xattr_header*)p; };

    // An early refusal before any buffer or journal work; the exact test against the free room is
    // made in ext4_xattr_set_entry.
    if (xi->value && xi->value_len > sb->s_blocksize)
        return -ENOSPC;
    if (s->base) {
        ce = mb_cache_entry_get(ext4_xattr_cache, bs->bh->b_bdev, bs->bh->b_blocknr);
        error = ext4_journal_get_write_access(handle, bs->bh);
        if (error)
            goto cleanup;
        lock_buffer(bs->bh);

        if (header(s->base)->h_refcount == cpu_to_le32(1)) {
            // Ours alone: changed in place, then offered to the cache again
            // under its new hash.
            if (ce) {
                // The entry goes before the edit, because it is filed under the hash of the old
                // contents. Otherwise a search could match on a hash the block no longer has.
                mb_cache_entry_free(ce);
                ce = nullptr;
            }
            error = ext4_xattr_set_entry(xi, s);
            if (!error) {
                // An emptied list needs no new hash: the block is given up further down.
                if (!IS_LAST_ENTRY(s->first))
                    ext4_xattr_rehash(header(s->base), s->here);
                ext4_xattr_cache_insert(bs->bh);
            }
            unlock_buffer(bs->bh);
            if (error == -EIO)
                goto bad_block;
            if (!error)
                error = ext4_handle_dirty_xattr_block(handle, i, bs->bh);
            if (error)
                goto cleanup;
            goto inserted;
        } else {
            // s->here points into the shared buffer. Its distance from the start is saved so that
            // it can be set to the same entry inside the copy made below.
            int offset = cbase(s->here) - bs->bh->b_data;

            unlock_buffer(bs->bh);
            if (ce) {
                mb_cache_entry_release(ce);
                ce = nullptr;
            }
            s->base = kmalloc(bs->bh->b_size, GFP_NOFS);
            error = -ENOMEM;
            if (!s->base)
                goto cleanup;
            memcpy(s->base, BHDR(bs->bh), bs->bh->b_size);
            s->first = ENTRY(header(s->base) + 1);
            // The copy inherits the count of the shared block, but whatever block it ends up in
            // starts with this inode as its only user.
            header(s->base)->h_refcount = cpu_to_le32(1);
            s->here = ENTRY(cbase(s->base) + offset);
            s->end = cbase(s->base) + bs->bh->b_size;
        }
    } else {
        // Zeroed memory is itself a valid empty list, as the first entry slot already reads as the
        // end marker. Only the header fields have to be filled in.
        s->base = kzalloc(sb->s_blocksize, GFP_NOFS);
        error = -ENOMEM;
        if (!s->base)
            goto cleanup;
        header(s->base)->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
        header(s->base)->h_blocks = cpu_to_le32(1);
        header(s->base)->h_refcount = cpu_to_le32(1);
        s->first = ENTRY(header(s->base) + 1);
        s->here = ENTRY(header(s->base) + 1);
        s->end = cbase(s->base) + sb->s_blocksize;
    }

    error = ext4_xattr_set_entry(xi, s);
    if (error == -EIO)
        goto bad_block;
    if (error)
        goto cleanup;
    if (!IS_LAST_ENTRY(s->first))
        ext4_xattr_rehash(header(s->base), s->here);

inserted:
    if (!IS_LAST_ENTRY(s->first)) {
        // From here the changed list is complete and hashed, whether it lies in the buffer or on
        // the heap. An empty list skips this whole part and leaves new_bh null.
        new_bh = ext4_xattr_cache_find(i, header(s->base), &ce);
        if (new_bh) {
            // The search can return the inode's own block, for example after an in-place change
            // that was just put back in the cache. The inode already holds its reference then, so
            // the count must not rise.
            if (new_bh != bs->bh) {
                // Shared with the inodes that already use it; the old
                // block is released once the inode points away from it.
                inode_add_bytes(i, EXT4_CLUSTER_SIZE(sb));
                mark_inode_dirty(i);
                error = ext4_journal_get_write_access(handle, new_bh);
                if (error)
                    goto cleanup_bytes;
                lock_buffer(new_bh);
                le32_add_cpu(&BHDR(new_bh)->h_refcount, 1);
                unlock_buffer(new_bh);
                error = ext4_handle_dirty_xattr_block(handle, i, new_bh);
                if (error)
                    goto cleanup_bytes;
            }
            mb_cache_entry_release(ce);
            ce = nullptr;
        } else if (bs->bh && s->base == bs->bh->b_data) {
            // Changed in place and unique: kept.
            get_bh(new_bh = bs->bh);
        } else {
            ext4_fsblk_t goal, block;

            goal = ext4_group_first_block_no(sb, EXT4_I(i)->i_block_group);
            // Block-mapped inodes address 32-bit block numbers only.
            if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
                goal = goal & EXT4_MAX_BLOCK_FILE_PHYS;
            down_read(&EXT4_I(i)->i_data_sem);
            block = ext4_new_meta_blocks(handle, i, goal, 0, nullptr, &error);
            up_read(&EXT4_I(i)->i_data_sem);
            if (error)
                goto cleanup;

            // The block was allocated above but is not yet attached to the inode, so any failure
            // up to the copy has to give it back through getblk_failed.
            new_bh = sb_getblk(sb, block);
            if (!new_bh) {
                error = -ENOMEM;
            getblk_failed:
                ext4_free_blocks(handle, i, nullptr, block, 1, EXT4_FREE_METADATA);
                goto cleanup;
            }
            lock_buffer(new_bh);
            error = ext4_journal_get_create_access(handle, new_bh);
            if (error) {
                unlock_buffer(new_bh);
                brelse(new_bh);
                new_bh = nullptr;
                error = -EIO;
                goto getblk_failed;
            }
            // The buffer is filled whole from the copy, never read from disk, and is therefore
            // marked up to date by hand. The checksum is added when it is marked dirty.
            memcpy(new_bh->b_data, s->base, new_bh->b_size);
            set_buffer_uptodate(new_bh);
            unlock_buffer(new_bh);
            ext4_xattr_cache_insert(new_bh);
            error = ext4_handle_dirty_xattr_block(handle, i, new_bh);
            if (error)
                goto cleanup;
        }
    }

    // Zero when the last attribute is gone. This changes the inode in memory only;
    // ext4_xattr_set_handle writes it out through ext4_mark_iloc_dirty.
    EXT4_I(i)->i_file_acl = new_bh ? new_bh->b_blocknr : 0;

    if (bs->bh && bs->bh != new_bh)
        ext4_xattr_release_block(handle, i, bs->bh);
    error = 0;

cleanup:
    if (ce)
        mb_cache_entry_release(ce);
    brelse(new_bh);
    // s->base is heap memory unless it points into the inode's own buffer. Clearing it afterwards
    // keeps the caller's search state from referring to freed memory.
    if (!(bs->bh && s->base == bs->bh->b_data))
        kfree(s->base);
    s->base = nullptr;
    return error;

cleanup_bytes:
    // Takes back the bytes added for the shared block, which the inode did not get to join.
    inode_sub_bytes(i, EXT4_CLUSTER_SIZE(sb));
    goto cleanup;

bad_block:
    EXT4_ERROR_INODE(i, "bad block %llu", (unsigned long long)EXT4_I(i)->i_file_acl);
    goto cleanup;
}

void ext4_xattr_update_super_block(handle_t* handle, super_block* sb)
{
    // The feature flag is written once per file system. Later attribute changes return here and do
    // not touch the superblock.
    if (EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_EXT_ATTR))
        return;
    if (ext4_journal_get_write_access(handle, EXT4_SB(sb)->s_sbh) == 0) {
        EXT4_SET_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_EXT_ATTR);
        ext4_handle_dirty_super(handle, sb);
    }
}

// Moves the in-inode list (header, entries and end marker) from its place
// behind the old extra fields to behind 'new_extra' bytes of them.
void ext4_xattr_shift_ibody(inode* i, ext4_disk_inode* raw_inode, int new_extra)
{
    ext4_incore_inode* ei = EXT4_I(i);
    int shift = new_extra - ei->i_extra_isize;
    char* from = (char*)IHDR(i, raw_inode);
    char* to = from + shift;
    size_t min_offs, used;
    ext4_xattr_entry* first = IFIRST((ext4_xattr_ibody_header*)from);
    char* end = cbase(raw_inode) + EXT4_INODE_SIZE(i->i_sb);

    ext4_xattr_free_space(first, first, end, &min_offs, &used);
    // The values stay where they are at the end of the inode, but their offsets count from the
    // first entry, which moves up by shift. Growing the extra fields from 28 to 32 bytes turns
    // offset 100 into 96. This loop must run before the move, while the entries are still at their
    // old place.
    for (ext4_xattr_entry* e = first; !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e)) {
        if (!e->e_value_block && e->e_value_size)
            e->e_value_offs = cpu_to_le16(le16_to_cpu(e->e_value_offs) - shift);
    }
    size_t n = sizeof(ext4_xattr_ibody_header) + used + sizeof(u32);
    // The old and new places usually overlap, hence memmove. Clearing the first shift bytes
    // afterwards makes the newly gained extra fields read as zero.
    memmove(to, from, n);
    memset(from, 0, shift);
    ei->i_extra_isize = new_extra;
    // The inline-data entry moved along with the list, so its cached offset from the start of the
    // inode grows by the same amount.
    if (ei->i_inline_off)
        ei->i_inline_off += shift;
}

bool is_inline_data_entry(ext4_xattr_entry* e)
{
    return e->e_name_index == EXT4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 &&
           !memcmp(e->e_name, EXT4_XATTR_SYSTEM_DATA, 4);
}

// Moves one attribute from the inode to the block; the block is stored
// first, so a failure loses nothing.
int ext4_xattr_move_to_block(handle_t* handle, inode* i, ext4_disk_inode* raw_inode, ext4_xattr_entry* entry)
{
    size_t value_size = le32_to_cpu(entry->e_value_size);
    size_t value_offs = le16_to_cpu(entry->e_value_offs);
    char name[EXT4_NAME_LEN + 1];
    ext4_xattr_info xi;
    ext4_xattr_search is = {};
    ext4_xattr_block_search bs = {};
    void* value = nullptr;
    int error;

    // The name is stored without a terminator, while the search functions take a C string. Name
    // and value are both copied out, because entry points into the list that is edited further
    // down.
    memcpy(name, entry->e_name, entry->e_name_len);
    name[entry->e_name_len] = 0;
    if (value_size) {
        value = kmalloc(value_size, GFP_NOFS);
        if (!value)
            return -ENOMEM;
        memcpy(value, cbase(IFIRST(IHDR(i, raw_inode))) + value_offs, value_size);
    }
    // A null value would mean removal, so an empty attribute is passed as a non-null pointer with
    // length zero.
    xi = {entry->e_name_index, name, value ? value : "", value_size};

    bs.s.not_found = -ENODATA;
    error = ext4_xattr_block_find(i, &xi, &bs);
    if (!error)
        error = ext4_xattr_block_set(handle, i, &xi, &bs);
    if (!error) {
        is.not_found = -ENODATA;
        // The entry is looked up again by name to fill the search state that
        // ext4_xattr_ibody_set_raw needs, and is then removed by passing a null value.
        error = ext4_xattr_ibody_find_raw(i, raw_inode, &xi, &is);
        if (!error && !is.not_found) {
            xi.value = nullptr;
            xi.value_len = 0;
            error = ext4_xattr_ibody_set_raw(i, raw_inode, &xi, &is);
        }
    }
    brelse(bs.bh);
    kfree(value);
    return error;
}

}  // namespace

extern "C" {

const char ext4_zero_value[1] = {0};

// Moves *pentry to the match, or on a miss to the place for an insertion. The order is index, then
// name length, then bytes, so "b" sorts before "ab". With sorted set the walk stops at the first
// entry not below the wanted one; without it only an exact match stops it, and a miss ends at the
// end marker.
int ext4_xattr_find_entry(ext4_xattr_entry** pentry, int name_index, const char* name, size_t size, int sorted)
{
    ext4_xattr_entry* entry;
    size_t name_len;
    // Starts as nonzero so that an empty list, where the loop body does not run, reports -ENODATA.
    int cmp = 1;

    if (!name)
        return -EINVAL;
    name_len = strlen(name);
    entry = *pentry;
    for (; !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
        cmp = name_index - entry->e_name_index;
        if (!cmp)
            cmp = (int)name_len - entry->e_name_len;
        if (!cmp)
            cmp = memcmp(name, entry->e_name, name_len);
        if (cmp <= 0 && (sorted || cmp == 0))
            break;
    }
    *pentry = entry;
    if (!cmp && ext4_xattr_check_entry(entry, size))
        return -EIO;
    return cmp ? -ENODATA : 0;
}

// Adds, replaces or removes one entry in a list held in memory. s must come from a search on the
// same list, and a null xi->value is allowed only when that search found the entry. The -ENOSPC
// test comes before the first change, so a refused call leaves the list as it was.
int ext4_xattr_set_entry(ext4_xattr_info* xi, ext4_xattr_search* s)
{
    ext4_xattr_entry* last;
    size_t free, min_offs, name_len = strlen(xi->name);

    free = ext4_xattr_free_space(s->first, s->base, s->end, &min_offs, nullptr);
    for (last = s->first; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last))
        ;
    // Replacing gives back the old entry and value first. With 10 bytes free, an old entry of 20
    // and an old value slot of 12, up to 42 bytes are available for the new pair.
    if (!s->not_found) {
        if (!s->here->e_value_block && s->here->e_value_size)
            free += EXT4_XATTR_SIZE(le32_to_cpu(s->here->e_value_size));
        free += EXT4_XATTR_LEN(name_len);
    }
    if (xi->value) {
        if (free < EXT4_XATTR_SIZE(xi->value_len) || free < EXT4_XATTR_LEN(name_len) + EXT4_XATTR_SIZE(xi->value_len))
            return -ENOSPC;
    }

    if (xi->value && s->not_found) {
        // A new name: the entries from here on move up to make room.
        size_t size = EXT4_XATTR_LEN(name_len);
        // Includes the end marker, which has to move up with the entries or the list would lose
        // its end.
        size_t rest = cbase(last) - cbase(s->here) + sizeof(u32);
        memmove(cbase(s->here) + size, s->here, rest);
        // Clearing the slot also zeroes the value size and hash, so stale bytes are not taken for
        // an existing value.
        memset(s->here, 0, size);
        s->here->e_name_index = xi->name_index;
        s->here->e_name_len = name_len;
        memcpy(s->here->e_name, xi->name, name_len);
    } else {
        if (!s->here->e_value_block && s->here->e_value_size) {
            // The lowest value in the area; everything from here up to the old value has to move
            // when that value's slot is closed.
            char* first_val = cbase(s->base) + min_offs;
            size_t offs = le16_to_cpu(s->here->e_value_offs);
            char* val = cbase(s->base) + offs;
            size_t size = EXT4_XATTR_SIZE(le32_to_cpu(s->here->e_value_size));

            if (xi->value && size == EXT4_XATTR_SIZE(xi->value_len)) {
                // Same slot size: overwritten in place.
                s->here->e_value_size = cpu_to_le32(xi->value_len);
                if (xi->value == EXT4_ZERO_XATTR_VALUE) {
                    memset(val, 0, size);
                } else {
                    // The last word is cleared before the copy so that the padding is zero. A
                    // 5-byte value in an 8-byte slot clears bytes 4 to 7, then writes bytes 0 to
                    // 4. ext4_xattr_hash_entry reads the padding too.
                    memset(val + size - EXT4_XATTR_PAD, 0, EXT4_XATTR_PAD);
                    memcpy(val, xi->value, xi->value_len);
                }
                return 0;
            }

            // The old value goes; the values below it close the gap.
            memmove(first_val + size, first_val, val - first_val);
            memset(first_val, 0, size);
            s->here->e_value_size = 0;
            s->here->e_value_offs = 0;
            min_offs += size;

            // Values below the removed one moved up by its slot size, so their offsets follow. If
            // a slot of 8 at offset 80 goes and the lowest value lies at 60, that value ends up at
            // 68, which is also the new min_offs. The loop leaves last at the end marker again, as
            // the removal below expects.
            for (last = s->first; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last)) {
                size_t o = le16_to_cpu(last->e_value_offs);
                if (!last->e_value_block && last->e_value_size && o < offs)
                    last->e_value_offs = cpu_to_le16(o + size);
            }
        }
        if (!xi->value) {
            // Removal: the following entries and the end marker move down.
            size_t size = EXT4_XATTR_LEN(name_len);
            last = ENTRY(cbase(last) - size);
            memmove(s->here, cbase(s->here) + size, cbase(last) - cbase(s->here) + sizeof(u32));
            // Wipes the bytes the shortened list no longer covers, so that the gap between entries
            // and values stays zeroed.
            memset(cbase(last) + sizeof(u32), 0, size);
        }
    }

    if (xi->value) {
        s->here->e_value_size = cpu_to_le32(xi->value_len);
        // The new value goes directly below the lowest one. An empty value takes no slot and keeps
        // offset zero, which the list check accepts.
        if (xi->value_len) {
            size_t size = EXT4_XATTR_SIZE(xi->value_len);
            char* val = cbase(s->base) + min_offs - size;

            s->here->e_value_offs = cpu_to_le16(min_offs - size);
            if (xi->value == EXT4_ZERO_XATTR_VALUE) {
                memset(val, 0, size);
            } else {
                memset(val + size - EXT4_XATTR_PAD, 0, EXT4_XATTR_PAD);
                memcpy(val, xi->value, xi->value_len);
            }
        }
    }
    return 0;
}

int ext4_xattr_ibody_find(inode* i, ext4_xattr_info* xi, ext4_xattr_ibody_search* is)
{
    return ext4_xattr_ibody_find_raw(i, ext4_raw_inode(&is->iloc), xi, &is->s);
}

// Like the plain in-inode set, but may push inline file data out of the inode when room is short.
int ext4_xattr_ibody_inline_set(handle_t* handle, inode* i, ext4_xattr_info* xi, ext4_xattr_ibody_search* is)
{
    ext4_xattr_search* s = &is->s;
    int error;

    if (EXT4_I(i)->i_extra_isize == 0)
        return -ENOSPC;
    error = ext4_xattr_set_entry(xi, s);
    if (error == -ENOSPC && ext4_has_inline_data(i)) {
        error = ext4_try_to_evict_inline_data(handle, i,
                                              EXT4_XATTR_LEN(strlen(xi->name)) + EXT4_XATTR_SIZE(xi->value_len));
        if (error)
            return error;
        // Eviction can change the in-inode list, so the positions from the first search no longer
        // hold. They are looked up again before the second and last attempt.
        error = ext4_xattr_ibody_find(i, xi, is);
        if (error)
            return error;
        error = ext4_xattr_set_entry(xi, s);
    }
    if (error)
        return error;
    ext4_xattr_ibody_set_magic(i, ext4_raw_inode(&is->iloc), s);
    return 0;
}

int ext4_xattr_ibody_get(inode* i, int name_index, const char* name, void* buffer, size_t buffer_size)
{
    ext4_xattr_ibody_header* header;
    ext4_xattr_entry* entry;
    ext4_disk_inode* raw_inode;
    ext4_iloc iloc;
    size_t size;
    void* end;
    int error;

    if (!ext4_test_inode_state(i, EXT4_STATE_XATTR))
        return -ENODATA;
    error = ext4_get_inode_loc(i, &iloc);
    if (error)
        return error;
    raw_inode = ext4_raw_inode(&iloc);
    header = IHDR(i, raw_inode);
    entry = IFIRST(header);
    end = cbase(raw_inode) + EXT4_SB(i->i_sb)->s_inode_size;
    error = ext4_xattr_check_names(entry, end, entry);
    if (error)
        goto cleanup;
    error = ext4_xattr_find_entry(&entry, name_index, name, cbase(end) - cbase(IFIRST(header)), 0);
    if (error)
        goto cleanup;
    size = le32_to_cpu(entry->e_value_size);
    if (buffer) {
        error = -ERANGE;
        if (size > buffer_size)
            goto cleanup;
        memcpy(buffer, cbase(IFIRST(header)) + le16_to_cpu(entry->e_value_offs), size);
    }
    // Success returns the value size, which may be zero; failures are negative.
    error = size;
cleanup:
    brelse(iloc.bh);
    return error;
}

int ext4_xattr_get(inode* i, int name_index, const char* name, void* buffer, size_t buffer_size)
{
    int error;

    if (!name)
        return -EINVAL;
    if (strlen(name) > 255)
        return -ERANGE;
    rwsem_read_guard g(&EXT4_I(i)->xattr_sem);
    error = ext4_xattr_ibody_get(i, name_index, name, buffer, buffer_size);
    // The block is consulted only if the name is not in the inode. Any other error, such as
    // -ERANGE or -EIO, is final and must not be hidden by a second lookup.
    if (error == -ENODATA)
        error = ext4_xattr_block_get(i, name_index, name, buffer, buffer_size);
    return error;
}

ssize_t ext4_listxattr(dentry* d, char* buffer, size_t buffer_size)
{
    inode* i = d->d_inode;
    int ret, ret2;

    rwsem_read_guard g(&EXT4_I(i)->xattr_sem);
    ret = ret2 = ext4_xattr_ibody_list(d, buffer, buffer_size);
    if (ret < 0)
        return ret;
    // The block's names continue right behind those from the inode. When only the size is asked
    // for, buffer stays null and both parts simply report their totals.
    if (buffer) {
        buffer += ret;
        buffer_size -= ret;
    }
    ret = ext4_xattr_block_list(d, buffer, buffer_size);
    if (ret < 0)
        return ret;
    ret += ret2;
    return ret;
}

// The inode is tried first and the block takes what does not fit. Before returning success, a copy
// of the name in the other place is removed, so that an attribute lives in just one of the two.
// The caller must have a journal handle open.
int ext4_xattr_set_handle(handle_t* handle, inode* i, int name_index, const char* name, const void* value,
                          size_t value_len, int flags)
{
    ext4_xattr_info xi = {name_index, name, value, value_len};
    ext4_xattr_ibody_search is = {};
    ext4_xattr_block_search bs = {};
    int no_expand;
    int error;

    // Preset because the searches leave not_found untouched when the inode has no list or no
    // block.
    is.s.not_found = -ENODATA;
    bs.s.not_found = -ENODATA;
    if (!name)
        return -EINVAL;
    if (strlen(name) > 255)
        return -ERANGE;
    down_write(&EXT4_I(i)->xattr_sem);
    // The old state is remembered so that cleanup clears NO_EXPAND only if it was not already set
    // by someone further up.
    no_expand = ext4_test_inode_state(i, EXT4_STATE_NO_EXPAND);
    ext4_set_inode_state(i, EXT4_STATE_NO_EXPAND);

    error = ext4_reserve_inode_write(handle, i, &is.iloc);
    if (error)
        goto cleanup;

    // A fresh inode may still hold bytes of an earlier one on disk. They are wiped before the list
    // area is looked at, and clearing the flag keeps this from happening twice.
    if (ext4_test_inode_state(i, EXT4_STATE_NEW)) {
        memset(ext4_raw_inode(&is.iloc), 0, EXT4_SB(i->i_sb)->s_inode_size);
        ext4_clear_inode_state(i, EXT4_STATE_NEW);
    }

    error = ext4_xattr_ibody_find(i, &xi, &is);
    if (error)
        goto cleanup;
    // The block is searched only after a miss in the inode. If the name is found there, bs stays
    // empty, which matters further down.
    if (is.s.not_found)
        error = ext4_xattr_block_find(i, &xi, &bs);
    if (error)
        goto cleanup;
    // XATTR_REPLACE needs an existing name and XATTR_CREATE a missing one. Removing a name that
    // does not exist succeeds without changing anything, unless XATTR_REPLACE is given.
    if (is.s.not_found && bs.s.not_found) {
        error = -ENODATA;
        if (flags & XATTR_REPLACE)
            goto cleanup;
        error = 0;
        if (!value)
            goto cleanup;
    } else {
        error = -EEXIST;
        if (flags & XATTR_CREATE)
            goto cleanup;
    }
    if (!value) {
        if (!is.s.not_found)
            error = ext4_xattr_ibody_set_raw(i, ext4_raw_inode(&is.iloc), &xi, &is.s);
        else if (!bs.s.not_found)
            error = ext4_xattr_block_set(handle, i, &xi, &bs);
    } else {
        error = ext4_xattr_ibody_set_raw(i, ext4_raw_inode(&is.iloc), &xi, &is.s);
        // The new value went into the inode, so the older copy in the block is dropped. Reads look
        // at the inode first and would otherwise leave that copy unseen.
        if (!error && !bs.s.not_found) {
            xi.value = nullptr;
            error = ext4_xattr_block_set(handle, i, &xi, &bs);
        } else if (error == -ENOSPC) {
            // The name was found in the inode, so the block was not searched yet. Without this
            // lookup, ext4_xattr_block_set would take the inode to have no block and build one
            // holding only this attribute.
            if (EXT4_I(i)->i_file_acl && !bs.s.base) {
                error = ext4_xattr_block_find(i, &xi, &bs);
                if (error)
                    goto cleanup;
            }
            error = ext4_xattr_block_set(handle, i, &xi, &bs);
            if (error)
                goto cleanup;
            // The old in-inode value is removed only once the block holds the new one. Left in
            // place, it would hide the new value, as reads prefer the inode.
            if (!is.s.not_found) {
                xi.value = nullptr;
                error = ext4_xattr_ibody_set_raw(i, ext4_raw_inode(&is.iloc), &xi, &is.s);
            }
        }
    }
    if (!error) {
        ext4_xattr_update_super_block(handle, i->i_sb);
        i->i_ctime = ext4_current_time(i);
        if (!value)
            ext4_clear_inode_state(i, EXT4_STATE_NO_EXPAND);
        // The inode's buffer is consumed, even on failure.
        error = ext4_mark_iloc_dirty(handle, i, &is.iloc);
        // Nulled so that the brelse at cleanup does not drop the same reference twice.
        is.iloc.bh = nullptr;
        if (IS_SYNC(i))
            ext4_handle_sync(handle);
    }

cleanup:
    brelse(is.iloc.bh);
    brelse(bs.bh);
    if (!no_expand)
        ext4_clear_inode_state(i, EXT4_STATE_NO_EXPAND);
    up_write(&EXT4_I(i)->xattr_sem);
    return error;
}

int ext4_xattr_set(inode* i, int name_index, const char* name, const void* value, size_t value_len, int flags)
{
    handle_t* handle;
    int error, retries = 0;
    int credits = ext4_data_trans_credits(i->i_sb);

    // Storing an attribute may force inline file data out into a block of its own, which needs
    // further journal credits.
    if (ext4_has_inline_data(i))
        credits += ext4_writepage_trans_blocks(i) + 1;
retry:
    handle = ext4_journal_start(i, EXT4_HT_XATTR, credits);
    if (IS_ERR(handle))
        return PTR_ERR(handle);
    error = ext4_xattr_set_handle(handle, i, name_index, name, value, value_len, flags);
    int error2 = ext4_journal_stop(handle);
    // Freed blocks may become usable only after a commit, so a failed allocation can succeed
    // later. The handle is stopped first, and each retry starts a new one; retries bounds the
    // number of rounds.
    if (error == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries))
        goto retry;
    return error ? error : error2;
}

void ext4_xattr_delete_inode(handle_t* handle, inode* i)
{
    buffer_head* bh = nullptr;

    // Only the block needs work when an inode is deleted, since in-inode attributes go away with
    // the inode itself.
    if (!EXT4_I(i)->i_file_acl)
        return;
    bh = sb_bread(i->i_sb, EXT4_I(i)->i_file_acl);
    if (!bh) {
        EXT4_ERROR_INODE(i, "block %llu read error", (unsigned long long)EXT4_I(i)->i_file_acl);
        return;
    }
    if (BHDR(bh)->h_magic != cpu_to_le32(EXT4_XATTR_MAGIC) || BHDR(bh)->h_blocks != cpu_to_le32(1)) {
        EXT4_ERROR_INODE(i, "bad block %llu", (unsigned long long)EXT4_I(i)->i_file_acl);
        brelse(bh);
        return;
    }
    // Drops one reference, so the block survives if other inodes share it. The pointer is cleared
    // next, so the inode does not refer to a block it no longer holds.
    ext4_xattr_release_block(handle, i, bh);
    EXT4_I(i)->i_file_acl = 0;
    brelse(bh);
}

// Cached entries are tied to the block device and are dropped when its file system is unmounted.
void ext4_xattr_put_super(super_block* sb) { mb_cache_shrink(sb->s_bdev); }

// Grows the extra fields at the expense of the in-inode attribute list. While the list leaves too
// little room, one attribute per round moves to the block and the room is measured again. If no
// attribute can be moved, it tries once more with the smaller size the superblock asks for.
int ext4_expand_extra_isize_ea(inode* i, int new_extra_isize, ext4_disk_inode* raw_inode, handle_t* handle)
{
    ext4_incore_inode* ei = EXT4_I(i);
    super_block* sb = i->i_sb;
    int s_min_extra_isize = le16_to_cpu(EXT4_SB(sb)->s_es->s_min_extra_isize);
    bool tried_min_extra_isize = false;
    char* end = cbase(raw_inode) + EXT4_INODE_SIZE(sb);
    int error = 0;

    // Called from inside attribute changes of the same inode too (through
    // marking it dirty): growth then waits for a later update.
    if (!down_write_trylock(&ei->xattr_sem))
        return 0;
retry:
    // After the fallback to the minimum size the inode may already be large enough, and then
    // nothing is left to do.
    if (ei->i_extra_isize >= new_extra_isize)
        goto out;

    for (;;) {
        ext4_xattr_entry* first = IFIRST(IHDR(i, raw_inode));
        size_t min_offs, ifree, bfree;

        ifree = ext4_xattr_free_space(first, first, end, &min_offs, nullptr);
        // Asks for the full new size, although the list moves only by the difference to the old
        // one.
        if (ifree >= (size_t)new_extra_isize) {
            ext4_xattr_shift_ibody(i, raw_inode, new_extra_isize);
            error = 0;
            goto out;
        }

        // The room must come from moving attributes to the block.
        bfree = sb->s_blocksize;
        if (ei->i_file_acl) {
            buffer_head* bh = sb_bread(sb, ei->i_file_acl);
            if (!bh) {
                error = -EIO;
                goto out;
            }
            if (ext4_xattr_check_block(i, bh)) {
                EXT4_ERROR_INODE(i, "bad block %llu", (unsigned long long)ei->i_file_acl);
                brelse(bh);
                error = -EIO;
                goto out;
            }
            // The free room in the existing block limits what can be moved. The min_offs it
            // returns is not used afterwards.
            bfree = ext4_xattr_free_space(BFIRST(bh), bh->b_data, bh->b_data + bh->b_size, &min_offs, nullptr);
            brelse(bh);
        }

        // The smallest entry that alone gives the room, else a smaller
        // one (several are then moved one after another).  Inline data
        // must stay in the inode.
        ext4_xattr_entry *entry = nullptr, *small_entry = nullptr;
        size_t min_total_size = ~(size_t)0;
        for (ext4_xattr_entry* last = first; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last)) {
            if (is_inline_data_entry(last))
                continue;
            size_t total_size = EXT4_XATTR_SIZE(le32_to_cpu(last->e_value_size)) + EXT4_XATTR_LEN(last->e_name_len);
            // An entry is skipped if the block cannot take it or if a candidate at least as small
            // is already known. With 32 bytes wanted and sizes 60, 24 and 40, the 40-byte entry is
            // chosen; 24 is remembered only as the fallback.
            if (total_size > bfree || total_size >= min_total_size)
                continue;
            if (total_size < (size_t)new_extra_isize) {
                // min_total_size is not lowered here, so a small entry does not stop a larger,
                // sufficient one from being picked later in the walk.
                small_entry = last;
                continue;
            }
            entry = last;
            min_total_size = total_size;
        }
        if (!entry)
            entry = small_entry;
        if (!entry) {
            // The flag allows this fallback only once, so that the retry cannot loop for ever.
            if (!tried_min_extra_isize && s_min_extra_isize) {
                tried_min_extra_isize = true;
                new_extra_isize = s_min_extra_isize;
                goto retry;
            }
            error = -1;
            goto out;
        }
        // The list has changed after this, so the next round starts again from the first entry and
        // reads the block's free room afresh.
        error = ext4_xattr_move_to_block(handle, i, raw_inode, entry);
        if (error)
            goto out;
    }
out:
    up_write(&ei->xattr_sem);
    return error;
}

int ext4_init_xattr(void)
{
    ext4_xattr_cache = mb_cache_create("ext4_xattr", 6);
    if (!ext4_xattr_cache)
        return -ENOMEM;
    return 0;
}

void ext4_exit_xattr(void)
{
    if (ext4_xattr_cache)
        mb_cache_destroy(ext4_xattr_cache);
    // Cleared so that a second call, or one after a failed ext4_init_xattr, finds nothing to
    // destroy.
    ext4_xattr_cache = nullptr;
}

}  // extern "C"
