// The hashed directory index: the root and node blocks with their
// checksum, the probe from the root to the leaf of a hash, the walk to the
// next leaf, leaf splits, insertion with node splits and a second level,
// converting a one-block directory, and collecting names in hash order
// for directory reading.
#include <drelm/rbtree.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#include "dir.h"
#include "ext4.h"
#include "ext4_jbd2.h"

namespace {

// The first 8 bytes of an entry, where an index block hides its header.
struct fake_dirent {
    __le32 inode;
    __le16 rec_len;
    u8 name_len;
    u8 file_type;
};

struct dx_countlimit {
    __le16 limit;
    __le16 count;
};

struct dx_entry {
    __le32 hash;
    __le32 block;
};

struct dx_root_info {
    __le32 reserved_zero;
    u8 hash_version;
    u8 info_length;  // 8
    u8 indirect_levels;
    u8 unused_flags;
};

struct dx_root {
    fake_dirent dot;
    char dot_name[4];
    fake_dirent dotdot;
    char dotdot_name[4];
    dx_root_info info;
    dx_entry entries[0];
};
static_assert(sizeof(dx_root) == 32);

struct dx_node {
    fake_dirent fake;
    dx_entry entries[0];
};

struct dx_tail {
    u32 dt_reserved;
    __le32 dt_checksum;
};

// One level of a probe path.
struct dx_frame {
    buffer_head* bh;
    dx_entry* entries;
    dx_entry* at;
};

// A live entry of a leaf being split.
struct dx_map_entry {
    u32 hash;
    u16 offs;
    u16 size;
};

// Readdir asks for every next leaf, whatever its hash.
constexpr u32 HASH_NB_ALWAYS = 1;

ext4_lblk_t dx_get_block(dx_entry* entry) { return le32_to_cpu(entry->block) & 0x00ffffff; }
void dx_set_block(dx_entry* entry, ext4_lblk_t value) { entry->block = cpu_to_le32(value); }
u32 dx_get_hash(dx_entry* entry) { return le32_to_cpu(entry->hash); }
void dx_set_hash(dx_entry* entry, u32 value) { entry->hash = cpu_to_le32(value); }
unsigned dx_get_count(dx_entry* entries) { return le16_to_cpu(((dx_countlimit*)entries)->count); }
unsigned dx_get_limit(dx_entry* entries) { return le16_to_cpu(((dx_countlimit*)entries)->limit); }
void dx_set_count(dx_entry* entries, unsigned value) { ((dx_countlimit*)entries)->count = cpu_to_le16(value); }
void dx_set_limit(dx_entry* entries, unsigned value) { ((dx_countlimit*)entries)->limit = cpu_to_le16(value); }

unsigned dx_root_limit(inode* dir, unsigned infosize)
{
    unsigned entry_space = dir->i_sb->s_blocksize - EXT4_DIR_REC_LEN(1) - EXT4_DIR_REC_LEN(2) - infosize;

    if (ext4_has_metadata_csum(dir->i_sb))
        entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

unsigned dx_node_limit(inode* dir)
{
    unsigned entry_space = dir->i_sb->s_blocksize - EXT4_DIR_REC_LEN(0);

    if (ext4_has_metadata_csum(dir->i_sb))
        entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

void warn_corrupt(inode* dir)
{
    ext4_warning(dir->i_sb, "Corrupt dir inode %lu, running e2fsck is recommended.", dir->i_ino);
}

// No name hashes to this or above (the hash steps around it), so no key of
// a sound index reaches it.
constexpr u32 DX_KEY_END = EXT4_HTREE_EOF_32BIT << 1;

// The keys of an index block rise from the key of the parent entry naming
// the block (low) to the key of the parent's next entry (high); a key may
// equal the one before it only with the low bit set, marking a leaf that
// carries on the previous leaf's hash.  Lookups trust the order for their
// binary search and hash-order reading for its position: keys out of order
// hide names from lookups and send reading back to names it gave already.
bool dx_keys_ordered(dx_entry* entries, unsigned count, u32 low, u32 high)
{
    u32 prev = low;

    for (unsigned n = 1; n <= count; n++) {
        u32 key = n < count ? dx_get_hash(entries + n) : high;
        if (key < prev || (key == prev && !(key & 1)))
            return false;
        prev = key;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Checksums of index blocks.

dx_countlimit* get_dx_countlimit(inode* dir, ext4_dir_entry_2* dirent, int* offset)
{
    ext4_dir_entry_2* dp;
    dx_root_info* root;
    int count_offset;

    if (le16_to_cpu(dirent->rec_len) == EXT4_BLOCK_SIZE(dir->i_sb)) {
        count_offset = 8;
    } else if (le16_to_cpu(dirent->rec_len) == 12) {
        dp = (ext4_dir_entry_2*)(((char*)dirent) + 12);
        if (le16_to_cpu(dp->rec_len) != EXT4_BLOCK_SIZE(dir->i_sb) - 12)
            return nullptr;
        root = (dx_root_info*)(((char*)dp + 12));
        if (root->reserved_zero || root->info_length != sizeof(dx_root_info))
            return nullptr;
        count_offset = 32;
    } else {
        return nullptr;
    }

    if (offset)
        *offset = count_offset;
    return (dx_countlimit*)(((char*)dirent) + count_offset);
}

// The tail's checksum counts as zero; it is skipped, not cleared, since a
// lookup sums the block while it may be written out.
__le32 ext4_dx_csum(inode* dir, ext4_dir_entry_2* dirent, int count_offset, int count, dx_tail* t)
{
    ext4_incore_super* sbi = EXT4_SB(dir->i_sb);
    const unsigned int at = __builtin_offsetof(dx_tail, dt_checksum);
    const __le32 zero = 0;
    int size = count_offset + (count * sizeof(dx_entry));

    u32 csum = ext4_chksum(sbi, EXT4_I(dir)->i_csum_seed, dirent, size);
    csum = ext4_chksum(sbi, csum, t, at);
    csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
    csum = ext4_chksum(sbi, csum, (const char*)t + at + sizeof(zero), sizeof(dx_tail) - at - sizeof(zero));
    return cpu_to_le32(csum);
}

// The tail of an index block, or none (after the right message) when the
// header cannot be found or the tail does not fit.
dx_tail* dx_tail_of(inode* dir, ext4_dir_entry_2* dirent, int* count_offset, int* count)
{
    dx_countlimit* c;
    int limit;

    c = get_dx_countlimit(dir, dirent, count_offset);
    if (!c) {
        EXT4_ERROR_INODE(dir, "dir seems corrupt?  Run e2fsck -D.");
        return nullptr;
    }
    limit = le16_to_cpu(c->limit);
    *count = le16_to_cpu(c->count);
    if (*count_offset + (limit * sizeof(dx_entry)) > EXT4_BLOCK_SIZE(dir->i_sb) - sizeof(dx_tail)) {
        ext4_warning(dir->i_sb, "no space in directory inode %lu leaf for checksum.  Please run e2fsck -D.",
                     dir->i_ino);
        return nullptr;
    }
    if (*count > limit)
        *count = limit;
    return (dx_tail*)(((dx_entry*)c) + limit);
}

void ext4_dx_csum_set(inode* dir, ext4_dir_entry_2* dirent)
{
    dx_tail* t;
    int count_offset, count;

    if (!ext4_has_metadata_csum(dir->i_sb))
        return;
    t = dx_tail_of(dir, dirent, &count_offset, &count);
    if (!t)
        return;
    t->dt_checksum = ext4_dx_csum(dir, dirent, count_offset, count, t);
}

}  // namespace

int ext4_dx_csum_verify(inode* dir, ext4_dir_entry_2* dirent)
{
    dx_tail* t;
    int count_offset, count;

    if (!ext4_has_metadata_csum(dir->i_sb))
        return 1;
    t = dx_tail_of(dir, dirent, &count_offset, &count);
    if (!t)
        return 1;  // reported already; nothing to compare
    return t->dt_checksum == ext4_dx_csum(dir, dirent, count_offset, count, t);
}

int ext4_handle_dirty_dx_node(handle_t* handle, inode* dir, buffer_head* bh)
{
    ext4_dx_csum_set(dir, (ext4_dir_entry_2*)bh->b_data);
    return ext4_handle_dirty_metadata(handle, dir, bh);
}

namespace {

// ---------------------------------------------------------------------------
// Probing.

dx_frame* dx_probe(const qstr* d_name, inode* dir, dx_hash_info* hinfo, dx_frame* frame_in, int* err)
{
    unsigned count, indirect;
    dx_entry *at, *entries, *p, *q, *m;
    dx_root* root;
    buffer_head* bh;
    dx_frame* frame = frame_in;
    u32 hash, low = 0, high = DX_KEY_END;

    frame->bh = nullptr;
    bh = ext4_read_dirblock(dir, 0, INDEX);
    if (IS_ERR(bh)) {
        *err = PTR_ERR(bh);
        goto fail;
    }
    root = (dx_root*)bh->b_data;
    if (root->info.hash_version != DX_HASH_TEA && root->info.hash_version != DX_HASH_HALF_MD4 &&
        root->info.hash_version != DX_HASH_LEGACY) {
        ext4_warning(dir->i_sb, "Unrecognised inode hash code %d", root->info.hash_version);
        brelse(bh);
        *err = ERR_BAD_DX_DIR;
        goto fail;
    }
    hinfo->hash_version = root->info.hash_version;
    if (hinfo->hash_version <= DX_HASH_TEA)
        hinfo->hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
    hinfo->seed = EXT4_SB(dir->i_sb)->s_hash_seed;
    if (d_name)
        ext4fs_dirhash((const char*)d_name->name, d_name->len, hinfo);
    hash = hinfo->hash;

    if (root->info.unused_flags & 1) {
        ext4_warning(dir->i_sb, "Unimplemented inode hash flags: %#06x", root->info.unused_flags);
        brelse(bh);
        *err = ERR_BAD_DX_DIR;
        goto fail;
    }

    if ((indirect = root->info.indirect_levels) > 1) {
        ext4_warning(dir->i_sb, "Unimplemented inode hash depth: %#06x", root->info.indirect_levels);
        brelse(bh);
        *err = ERR_BAD_DX_DIR;
        goto fail;
    }

    entries = (dx_entry*)(((char*)&root->info) + root->info.info_length);

    if (dx_get_limit(entries) != dx_root_limit(dir, root->info.info_length)) {
        ext4_warning(dir->i_sb, "dx entry: limit != root limit");
        brelse(bh);
        *err = ERR_BAD_DX_DIR;
        goto fail;
    }

    while (1) {
        count = dx_get_count(entries);
        if (!count || count > dx_get_limit(entries)) {
            ext4_warning(dir->i_sb, "dx entry: no count or count > limit");
            brelse(bh);
            *err = ERR_BAD_DX_DIR;
            goto fail2;
        }
        if (!dx_keys_ordered(entries, count, low, high)) {
            ext4_warning(dir->i_sb, "dx entry: keys out of order");
            brelse(bh);
            *err = ERR_BAD_DX_DIR;
            goto fail2;
        }

        // The last entry whose key is not above the hash.
        p = entries + 1;
        q = entries + count - 1;
        while (p <= q) {
            m = p + (q - p) / 2;
            if (dx_get_hash(m) > hash)
                q = m - 1;
            else
                p = m + 1;
        }

        at = p - 1;
        frame->bh = bh;
        frame->entries = entries;
        frame->at = at;
        // Block 0 is the root and an index node never names itself: either
        // would hand one buffer to two frames and release it twice.
        if (dx_get_block(at) == 0 || (frame > frame_in && dx_get_block(at) == dx_get_block(frame_in->at))) {
            ext4_warning(dir->i_sb, "dx entry: bad block %u in index", dx_get_block(at));
            *err = ERR_BAD_DX_DIR;
            goto fail2;
        }
        if (!indirect--)
            return frame;
        // The node's keys lie between the chosen key and the next.
        if (at > entries)
            low = dx_get_hash(at);
        if (at + 1 < entries + count)
            high = dx_get_hash(at + 1);
        bh = ext4_read_dirblock(dir, dx_get_block(at), INDEX);
        if (IS_ERR(bh)) {
            *err = PTR_ERR(bh);
            goto fail2;
        }
        entries = ((dx_node*)bh->b_data)->entries;

        if (dx_get_limit(entries) != dx_node_limit(dir)) {
            ext4_warning(dir->i_sb, "dx entry: limit != node limit");
            brelse(bh);
            *err = ERR_BAD_DX_DIR;
            goto fail2;
        }
        frame++;
        frame->bh = nullptr;
    }
fail2:
    while (frame >= frame_in) {
        brelse(frame->bh);
        frame--;
    }
fail:
    if (*err == ERR_BAD_DX_DIR)
        warn_corrupt(dir);
    return nullptr;
}

void dx_release(dx_frame* frames)
{
    if (frames[0].bh == nullptr)
        return;
    if (((dx_root*)frames[0].bh->b_data)->info.indirect_levels)
        brelse(frames[1].bh);
    brelse(frames[0].bh);
}

// Advances the path to the next leaf in hash order: 1 to go on, 0 at the
// end (or, for a lookup, when the next leaf does not continue the hash),
// or an error.
int ext4_htree_next_block(inode* dir, u32 hash, dx_frame* frame, dx_frame* frames, u32* start_hash)
{
    dx_frame* p;
    buffer_head* bh;
    int num_frames = 0;
    u32 bhash;

    p = frame;
    // Exhausted levels are counted; their blocks are read anew below.
    while (1) {
        if (++(p->at) < p->entries + dx_get_count(p->entries))
            break;
        if (p == frames)
            return 0;
        num_frames++;
        p--;
    }

    bhash = dx_get_hash(p->at);
    if (start_hash)
        *start_hash = bhash;
    // A lookup only goes on into a leaf continuing its hash.
    if ((hash & 1) == 0) {
        if ((bhash & ~1) != hash)
            return 0;
    }
    while (num_frames--) {
        bh = ext4_read_dirblock(dir, dx_get_block(p->at), INDEX);
        if (IS_ERR(bh))
            return PTR_ERR(bh);
        dx_entry* entries = ((dx_node*)bh->b_data)->entries;
        // A node read here was never probed: its header and keys must hold
        // too, between the key that led here and the next.
        if (dx_get_limit(entries) != dx_node_limit(dir) || !dx_get_count(entries) ||
            dx_get_count(entries) > dx_get_limit(entries)) {
            brelse(bh);
            warn_corrupt(dir);
            return ERR_BAD_DX_DIR;
        }
        dx_entry* next = p->at + 1 < p->entries + dx_get_count(p->entries) ? p->at + 1 : nullptr;
        if (!dx_keys_ordered(entries, dx_get_count(entries), dx_get_hash(p->at),
                             next ? dx_get_hash(next) : DX_KEY_END)) {
            ext4_warning(dir->i_sb, "dx entry: keys out of order");
            brelse(bh);
            warn_corrupt(dir);
            return ERR_BAD_DX_DIR;
        }
        p++;
        brelse(p->bh);
        p->bh = bh;
        p->at = p->entries = entries;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Collecting names in hash order.

int htree_dirblock_to_tree(file* dir_file, inode* dir, ext4_lblk_t block, dx_hash_info* hinfo, u32 start_hash,
                           u32 start_minor_hash)
{
    buffer_head* bh;
    ext4_dir_entry_2 *de, *top;
    int err = 0, count = 0;

    bh = ext4_read_dirblock(dir, block, DIRENT);
    if (IS_ERR(bh))
        return PTR_ERR(bh);

    de = (ext4_dir_entry_2*)bh->b_data;
    top = (ext4_dir_entry_2*)((char*)de + dir->i_sb->s_blocksize - EXT4_DIR_REC_LEN(0));
    for (; de < top; de = ext4_next_entry(de, dir->i_sb->s_blocksize)) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, bh->b_size,
                                 (block << EXT4_BLOCK_SIZE_BITS(dir->i_sb)) + ((char*)de - bh->b_data))) {
            // The rest of the block cannot be trusted.  The position is a
            // hash here, not a byte offset: moving it would make the
            // reader start over from wherever that hash leads.
            brelse(bh);
            return count;
        }
        ext4fs_dirhash(de->name, de->name_len, hinfo);
        if ((hinfo->hash < start_hash) || ((hinfo->hash == start_hash) && (hinfo->minor_hash < start_minor_hash)))
            continue;
        if (de->inode == 0)
            continue;
        if ((err = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de)) != 0) {
            brelse(bh);
            return err;
        }
        count++;
    }
    brelse(bh);
    return count;
}

}  // namespace

int ext4_htree_store_dirent(file* dir_file, u32 hash, u32 minor_hash, ext4_dir_entry_2* dirent)
{
    rb_node **p, *parent = nullptr;
    fname *fn, *new_fn;
    dir_private_info* info;
    int len;

    info = (dir_private_info*)dir_file->f_private;
    p = &info->root.rb_node;

    len = sizeof(fname) + dirent->name_len + 1;
    new_fn = (fname*)kzalloc(len, GFP_KERNEL);
    if (!new_fn)
        return -ENOMEM;
    new_fn->hash = hash;
    new_fn->minor_hash = minor_hash;
    new_fn->inode = le32_to_cpu(dirent->inode);
    new_fn->name_len = dirent->name_len;
    new_fn->file_type = dirent->file_type;
    memcpy(new_fn->name, dirent->name, dirent->name_len);
    new_fn->name[dirent->name_len] = 0;

    while (*p) {
        parent = *p;
        fn = rb_entry(parent, fname, rb_hash);

        // Equal hash pairs are rare: they share one node's chain.
        if ((new_fn->hash == fn->hash) && (new_fn->minor_hash == fn->minor_hash)) {
            new_fn->next = fn->next;
            fn->next = new_fn;
            return 0;
        }

        if (new_fn->hash < fn->hash)
            p = &(*p)->rb_left;
        else if (new_fn->hash > fn->hash)
            p = &(*p)->rb_right;
        else if (new_fn->minor_hash < fn->minor_hash)
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }

    rb_link_node(&new_fn->rb_hash, parent, p);
    rb_insert_color(&new_fn->rb_hash, &info->root);
    return 0;
}

namespace {

bool root_entry_damaged(inode* dir, buffer_head* bh, ext4_dir_entry_2* de)
{
    return ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, bh->b_size, (char*)de - bh->b_data);
}

}  // namespace

int ext4_htree_fill_tree(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash)
{
    dx_hash_info hinfo;
    ext4_dir_entry_2* de;
    dx_frame frames[2], *frame;
    inode* dir;
    ext4_lblk_t block;
    int count = 0;
    int ret, err;
    u32 hashval;

    dir = dir_file->f_inode;
    if (!ext4_test_inode_flag(dir, EXT4_INODE_INDEX)) {
        // A one-block directory is read in hash order too.
        hinfo.hash_version = EXT4_SB(dir->i_sb)->s_def_hash_version;
        if (hinfo.hash_version <= DX_HASH_TEA)
            hinfo.hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
        hinfo.seed = EXT4_SB(dir->i_sb)->s_hash_seed;
        count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0;
        return count;
    }
    hinfo.hash = start_hash;
    hinfo.minor_hash = 0;
    frame = dx_probe(nullptr, dir, &hinfo, frames, &err);
    if (!frame)
        return err;

    // "." and ".." come from the root, with hashes 0 and 2; a damaged one
    // is reported and left out.
    if (!start_hash && !start_minor_hash) {
        de = (ext4_dir_entry_2*)frames[0].bh->b_data;
        if (!root_entry_damaged(dir, frames[0].bh, de)) {
            if ((err = ext4_htree_store_dirent(dir_file, 0, 0, de)) != 0)
                goto errout;
            count++;
        }
    }
    if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
        de = (ext4_dir_entry_2*)frames[0].bh->b_data;
        de = ext4_next_entry(de, dir->i_sb->s_blocksize);
        if (!root_entry_damaged(dir, frames[0].bh, de)) {
            if ((err = ext4_htree_store_dirent(dir_file, 2, 0, de)) != 0)
                goto errout;
            count++;
        }
    }

    while (1) {
        block = dx_get_block(frame->at);
        ret = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
        if (ret < 0) {
            err = ret;
            goto errout;
        }
        count += ret;
        hashval = ~0;
        ret = ext4_htree_next_block(dir, HASH_NB_ALWAYS, frame, frames, &hashval);
        *next_hash = hashval;
        if (ret < 0) {
            err = ret;
            goto errout;
        }
        // The leaf after the probed one always starts above the probed
        // hash, and in a sound index so does every later one.  A later key
        // at or below it would make the reader go back and collect the same
        // leaves again, for ever: the listing ends here instead.
        if (ret > 0 && hashval <= start_hash) {
            EXT4_ERROR_INODE(dir, "directory index out of hash order (%#x after %#x)", hashval, start_hash);
            *next_hash = ~0;
            break;
        }
        // Enough once a name was added and the next leaf starts a new
        // hash.
        if ((ret == 0) || (count && ((hashval & 1) == 0)))
            break;
    }
    dx_release(frames);
    return count;
errout:
    dx_release(frames);
    return err;
}

// ---------------------------------------------------------------------------
// Lookup through the index.

buffer_head* ext4_dx_find_entry(inode* dir, const qstr* d_name, ext4_dir_entry_2** res_dir, int* err)
{
    super_block* sb = dir->i_sb;
    dx_hash_info hinfo;
    dx_frame frames[2], *frame;
    buffer_head* bh;
    ext4_lblk_t block;
    int retval;

    if (!(frame = dx_probe(d_name, dir, &hinfo, frames, err)))
        return nullptr;
    do {
        block = dx_get_block(frame->at);
        bh = ext4_read_dirblock(dir, block, DIRENT);
        if (IS_ERR(bh)) {
            *err = PTR_ERR(bh);
            goto errout;
        }
        retval = search_dirblock(bh, dir, d_name, block << EXT4_BLOCK_SIZE_BITS(sb), res_dir);
        if (retval == 1) {
            dx_release(frames);
            return bh;
        }
        brelse(bh);
        if (retval == -1) {
            *err = ERR_BAD_DX_DIR;
            goto errout;
        }

        // Names of the same hash may go on in the next leaf.
        retval = ext4_htree_next_block(dir, hinfo.hash, frame, frames, nullptr);
        if (retval < 0) {
            ext4_warning(sb, "error reading index page in directory #%lu", dir->i_ino);
            *err = retval;
            goto errout;
        }
    } while (retval == 1);

    *err = -ENOENT;
errout:
    dx_release(frames);
    return nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// Splitting a leaf.

// The live entries of a leaf, their hashes, offsets and sizes, stored
// downwards from map_tail; -1 when an entry is damaged.
int dx_make_map(inode* dir, buffer_head* bh, dx_hash_info* hinfo, dx_map_entry* map_tail)
{
    int count = 0;
    unsigned blocksize = dir->i_sb->s_blocksize;
    char* base = bh->b_data;
    ext4_dir_entry_2* de = (ext4_dir_entry_2*)base;
    dx_hash_info h = *hinfo;

    while ((char*)de < base + blocksize) {
        // The walk must not run away on a damaged length.
        if (ext4_check_dir_entry(dir, nullptr, de, bh, base, blocksize, (char*)de - base))
            return -1;
        if (de->name_len && de->inode) {
            ext4fs_dirhash(de->name, de->name_len, &h);
            map_tail--;
            map_tail->hash = h.hash;
            map_tail->offs = ((char*)de - base) >> 2;
            map_tail->size = le16_to_cpu(de->rec_len);
            count++;
            cond_resched();
        }
        de = ext4_next_entry(de, blocksize);
    }
    return count;
}

void dx_sort_map(dx_map_entry* map, unsigned count)
{
    dx_map_entry *p, *q, *top = map + count - 1;
    int more;

    // Comb sort until a bubble sort is cheap.
    while (count > 2) {
        count = count * 10 / 13;
        if (count - 9 < 2)  // 9, 10 -> 11
            count = 11;
        for (p = top, q = p - count; q >= map; p--, q--)
            if (p->hash < q->hash) {
                dx_map_entry tmp = *p;
                *p = *q;
                *q = tmp;
            }
    }
    do {
        more = 0;
        q = top;
        while (q-- > map) {
            if (q[1].hash >= q[0].hash)
                continue;
            dx_map_entry tmp = q[1];
            q[1] = q[0];
            q[0] = tmp;
            more = 1;
        }
    } while (more);
}

void dx_insert_block(dx_frame* frame, u32 hash, ext4_lblk_t block)
{
    dx_entry* entries = frame->entries;
    dx_entry *old = frame->at, *new_entry = old + 1;
    unsigned count = dx_get_count(entries);

    BUG_ON(count >= dx_get_limit(entries));
    BUG_ON(old >= entries + count);
    memmove(new_entry + 1, new_entry, (char*)(entries + count) - (char*)(new_entry));
    dx_set_hash(new_entry, hash);
    dx_set_block(new_entry, block);
    dx_set_count(entries, count + 1);
}

// Copies the mapped entries to another block, each with its minimal
// length; the last one's length is fixed by the caller.
ext4_dir_entry_2* dx_move_dirents(char* from, char* to, dx_map_entry* map, int count, unsigned blocksize)
{
    unsigned rec_len = 0;

    while (count--) {
        ext4_dir_entry_2* de = (ext4_dir_entry_2*)(from + (map->offs << 2));
        rec_len = EXT4_DIR_REC_LEN(de->name_len);
        memcpy(to, de, rec_len);
        ((ext4_dir_entry_2*)to)->rec_len = ext4_rec_len_to_disk(rec_len, blocksize);
        de->inode = 0;
        map++;
        to += rec_len;
    }
    return (ext4_dir_entry_2*)(to - rec_len);
}

// Moves the live entries of a block to its front.
ext4_dir_entry_2* dx_pack_dirents(char* base, unsigned blocksize)
{
    ext4_dir_entry_2 *next, *to, *prev, *de = (ext4_dir_entry_2*)base;
    unsigned rec_len = 0;

    prev = to = de;
    while ((char*)de < base + blocksize) {
        next = ext4_next_entry(de, blocksize);
        if (de->inode && de->name_len) {
            rec_len = EXT4_DIR_REC_LEN(de->name_len);
            if (de > to)
                memmove(to, de, rec_len);
            to->rec_len = ext4_rec_len_to_disk(rec_len, blocksize);
            prev = to;
            to = (ext4_dir_entry_2*)(((char*)to) + rec_len);
        }
        de = next;
    }
    return prev;
}

ext4_dir_entry_2* do_split(handle_t* handle, inode* dir, buffer_head** bh, dx_frame* frame, dx_hash_info* hinfo,
                           int* error)
{
    unsigned blocksize = dir->i_sb->s_blocksize;
    unsigned count, continued;
    buffer_head* bh2;
    ext4_lblk_t newblock;
    u32 hash2;
    dx_map_entry* map;
    char *data1 = (*bh)->b_data, *data2;
    unsigned split, move, size;
    ext4_dir_entry_2 *de = nullptr, *de2;
    ext4_dir_entry_tail* t;
    int csum_size = 0;
    int err = 0, n, mapped;

    if (ext4_has_metadata_csum(dir->i_sb))
        csum_size = sizeof(ext4_dir_entry_tail);

    bh2 = ext4_append(handle, dir, &newblock);
    if (IS_ERR(bh2)) {
        brelse(*bh);
        *bh = nullptr;
        *error = PTR_ERR(bh2);
        return nullptr;
    }

    err = ext4_journal_get_write_access(handle, *bh);
    if (err)
        goto journal_error;

    err = ext4_journal_get_write_access(handle, frame->bh);
    if (err)
        goto journal_error;

    data2 = bh2->b_data;

    // The map lives at the end of the new block: no memory is needed.
    map = (dx_map_entry*)(data2 + blocksize);
    mapped = dx_make_map(dir, *bh, hinfo, map);
    if (mapped < 2) {
        // A damaged leaf (reported), or one that cannot be halved.
        brelse(*bh);
        brelse(bh2);
        *bh = nullptr;
        *error = -EIO;
        return nullptr;
    }
    count = mapped;
    map -= count;
    dx_sort_map(map, count);
    // Split in the middle by size: the upper half moves.
    size = 0;
    move = 0;
    for (n = count - 1; n >= 0; n--) {
        if (size + map[n].size / 2 > blocksize / 2)
            break;
        size += map[n].size;
        move++;
    }
    split = count - move;
    if (split == 0)
        split = 1;
    hash2 = map[split].hash;
    continued = hash2 == map[split - 1].hash;

    de2 = dx_move_dirents(data1, data2, map + split, count - split, blocksize);
    de = dx_pack_dirents(data1, blocksize);
    de->rec_len = ext4_rec_len_to_disk(data1 + (blocksize - csum_size) - (char*)de, blocksize);
    de2->rec_len = ext4_rec_len_to_disk(data2 + (blocksize - csum_size) - (char*)de2, blocksize);
    if (csum_size) {
        t = EXT4_DIRENT_TAIL(data2, blocksize);
        initialize_dirent_tail(t, blocksize);

        t = EXT4_DIRENT_TAIL(data1, blocksize);
        initialize_dirent_tail(t, blocksize);
    }

    // The new name goes where its hash belongs.
    if (hinfo->hash >= hash2) {
        buffer_head* tmp = *bh;
        *bh = bh2;
        bh2 = tmp;
        de = de2;
    }
    dx_insert_block(frame, hash2 + continued, newblock);
    err = ext4_handle_dirty_dirent_node(handle, dir, bh2);
    if (err)
        goto journal_error;
    err = ext4_handle_dirty_dx_node(handle, dir, frame->bh);
    if (err)
        goto journal_error;
    brelse(bh2);
    return de;

journal_error:
    brelse(*bh);
    brelse(bh2);
    *bh = nullptr;
    ext4_std_error(dir->i_sb, err);
    *error = err;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding a name to an indexed directory.

int ext4_dx_add_entry(handle_t* handle, dentry* d, inode* i)
{
    dx_frame frames[2], *frame;
    dx_entry *entries, *at;
    dx_hash_info hinfo;
    buffer_head* bh;
    inode* dir = d->d_parent->d_inode;
    super_block* sb = dir->i_sb;
    ext4_dir_entry_2* de;
    int err;

    frame = dx_probe(&d->d_name, dir, &hinfo, frames, &err);
    if (!frame)
        return err;
    entries = frame->entries;
    at = frame->at;
    bh = ext4_read_dirblock(dir, dx_get_block(frame->at), DIRENT);
    if (IS_ERR(bh)) {
        err = PTR_ERR(bh);
        bh = nullptr;
        goto cleanup;
    }

    err = ext4_journal_get_write_access(handle, bh);
    if (err)
        goto journal_error;

    err = add_dirent_to_buf(handle, d, i, nullptr, bh);
    if (err != -ENOSPC)
        goto cleanup;

    // The leaf is full: split it, and first the index block when that is
    // full too.
    if (dx_get_count(entries) == dx_get_limit(entries)) {
        ext4_lblk_t newblock;
        unsigned icount = dx_get_count(entries);
        int levels = frame - frames;
        dx_entry* entries2;
        dx_node* node2;
        buffer_head* bh2;

        if (levels && (dx_get_count(frames->entries) == dx_get_limit(frames->entries))) {
            ext4_warning(sb, "Directory index full!");
            err = -ENOSPC;
            goto cleanup;
        }
        bh2 = ext4_append(handle, dir, &newblock);
        if (IS_ERR(bh2)) {
            err = PTR_ERR(bh2);
            goto cleanup;
        }
        node2 = (dx_node*)(bh2->b_data);
        entries2 = node2->entries;
        memset(&node2->fake, 0, sizeof(fake_dirent));
        node2->fake.rec_len = ext4_rec_len_to_disk(sb->s_blocksize, sb->s_blocksize);
        err = ext4_journal_get_write_access(handle, frame->bh);
        if (err) {
            brelse(bh2);
            goto journal_error;
        }
        if (levels) {
            unsigned icount1 = icount / 2, icount2 = icount - icount1;
            unsigned hash2 = dx_get_hash(entries + icount1);

            err = ext4_journal_get_write_access(handle, frames[0].bh);
            if (err) {
                brelse(bh2);
                goto journal_error;
            }

            memcpy((char*)entries2, (char*)(entries + icount1), icount2 * sizeof(dx_entry));
            dx_set_count(entries, icount1);
            dx_set_count(entries2, icount2);
            dx_set_limit(entries2, dx_node_limit(dir));

            // The frame follows the half that holds the chosen entry.
            if (at - entries >= (int)icount1) {
                frame->at = at = at - entries - icount1 + entries2;
                frame->entries = entries = entries2;
                buffer_head* tmp = frame->bh;
                frame->bh = bh2;
                bh2 = tmp;
            }
            dx_insert_block(frames + 0, hash2, newblock);
            err = ext4_handle_dirty_dx_node(handle, dir, bh2);
            brelse(bh2);
            if (err)
                goto journal_error;
        } else {
            // The root's entries move into the new node, which becomes
            // the only entry of the root.
            memcpy((char*)entries2, (char*)entries, icount * sizeof(dx_entry));
            dx_set_limit(entries2, dx_node_limit(dir));

            dx_set_count(entries, 1);
            dx_set_block(entries + 0, newblock);
            ((dx_root*)frames[0].bh->b_data)->info.indirect_levels = 1;

            frame = frames + 1;
            frame->at = at = at - entries + entries2;
            frame->entries = entries = entries2;
            frame->bh = bh2;
            err = ext4_journal_get_write_access(handle, frame->bh);
            if (err)
                goto journal_error;
        }
        err = ext4_handle_dirty_dx_node(handle, dir, frames[0].bh);
        if (err) {
            ext4_std_error(i->i_sb, err);
            goto cleanup;
        }
    }
    de = do_split(handle, dir, &bh, frame, &hinfo, &err);
    if (!de)
        goto cleanup;
    err = add_dirent_to_buf(handle, d, i, de, bh);
    goto cleanup;

journal_error:
    ext4_std_error(dir->i_sb, err);
cleanup:
    brelse(bh);
    dx_release(frames);
    return err;
}

// ---------------------------------------------------------------------------
// Converting a full one-block directory to the indexed form.

int make_indexed_dir(handle_t* handle, dentry* d, inode* i, buffer_head* bh)
{
    inode* dir = d->d_parent->d_inode;
    const char* name = (const char*)d->d_name.name;
    int namelen = d->d_name.len;
    buffer_head* bh2;
    dx_root* root;
    dx_frame frames[2], *frame;
    dx_entry* entries;
    ext4_dir_entry_2 *de, *de2;
    ext4_dir_entry_tail* t;
    char *data1, *top;
    unsigned len;
    int retval;
    unsigned blocksize;
    dx_hash_info hinfo;
    ext4_lblk_t block;
    fake_dirent* fde;
    int csum_size = 0;

    if (ext4_has_metadata_csum(dir->i_sb))
        csum_size = sizeof(ext4_dir_entry_tail);

    blocksize = dir->i_sb->s_blocksize;
    retval = ext4_journal_get_write_access(handle, bh);
    if (retval) {
        ext4_std_error(dir->i_sb, retval);
        brelse(bh);
        return retval;
    }
    root = (dx_root*)bh->b_data;

    // The entries after ".." move to a new block.
    fde = &root->dotdot;
    de = (ext4_dir_entry_2*)((char*)fde + ext4_rec_len_from_disk(fde->rec_len, blocksize));
    if ((char*)de >= (((char*)root) + blocksize)) {
        EXT4_ERROR_INODE(dir, "invalid rec_len for '..'");
        brelse(bh);
        return -EIO;
    }
    len = ((char*)root) + (blocksize - csum_size) - (char*)de;

    // Every entry moved must be sound: their lengths drive the copy.
    for (ext4_dir_entry_2* e = de; (char*)e < (char*)root + blocksize - csum_size; e = ext4_next_entry(e, blocksize)) {
        if (ext4_check_dir_entry(dir, nullptr, e, bh, bh->b_data, blocksize - csum_size, (char*)e - bh->b_data)) {
            brelse(bh);
            return -EIO;
        }
    }

    bh2 = ext4_append(handle, dir, &block);
    if (IS_ERR(bh2)) {
        brelse(bh);
        return PTR_ERR(bh2);
    }
    ext4_set_inode_flag(dir, EXT4_INODE_INDEX);
    data1 = bh2->b_data;

    memcpy(data1, de, len);
    de = (ext4_dir_entry_2*)data1;
    top = data1 + len;
    while ((char*)(de2 = ext4_next_entry(de, blocksize)) < top)
        de = de2;
    de->rec_len = ext4_rec_len_to_disk(data1 + (blocksize - csum_size) - (char*)de, blocksize);

    if (csum_size) {
        t = EXT4_DIRENT_TAIL(data1, blocksize);
        initialize_dirent_tail(t, blocksize);
    }

    // Block 0 becomes the root; "." and ".." stay.
    de = (ext4_dir_entry_2*)(&root->dotdot);
    de->rec_len = ext4_rec_len_to_disk(blocksize - EXT4_DIR_REC_LEN(2), blocksize);
    memset(&root->info, 0, sizeof(root->info));
    root->info.info_length = sizeof(root->info);
    root->info.hash_version = EXT4_SB(dir->i_sb)->s_def_hash_version;
    entries = root->entries;
    dx_set_block(entries, 1);
    dx_set_count(entries, 1);
    dx_set_limit(entries, dx_root_limit(dir, sizeof(root->info)));

    hinfo.hash_version = root->info.hash_version;
    if (hinfo.hash_version <= DX_HASH_TEA)
        hinfo.hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
    hinfo.seed = EXT4_SB(dir->i_sb)->s_hash_seed;
    ext4fs_dirhash(name, namelen, &hinfo);
    frame = frames;
    frame->entries = entries;
    frame->at = entries;
    frame->bh = bh;
    bh = bh2;

    ext4_handle_dirty_dx_node(handle, dir, frame->bh);
    ext4_handle_dirty_dirent_node(handle, dir, bh);

    de = do_split(handle, dir, &bh, frame, &hinfo, &retval);
    if (!de) {
        // What was changed so far must reach the disk consistently.
        ext4_mark_inode_dirty(handle, dir);
        dx_release(frames);
        return retval;
    }
    dx_release(frames);

    retval = add_dirent_to_buf(handle, d, i, de, bh);
    brelse(bh);
    return retval;
}
