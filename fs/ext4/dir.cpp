// Reading ext4 directories: in block order (positions are byte offsets),
// or in hash order for indexed and one-block directories (positions are
// cookies made from the hash of the next name, which stay valid while
// names come and go and leaves split); seeking and release.
#include <drelm/pagemap.h>
#include <drelm/rbtree.h>
#include <drelm/rbtree_augmented.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

#include "dir.h"
#include "ext4.h"
#include "ext4_jbd2.h"
#include "xattr.h"

// Open-file mode bits asking for 32- or 64-bit hash positions.
#define EXT4_FMODE_32BITHASH 0x200
#define EXT4_FMODE_64BITHASH 0x400

// Serves readdir, seek and release for directories through ext4_dir_operations. ext4_readdir tries
// inline data first, then hash order through ext4_dx_readdir, and falls back to walking blocks if
// the index turns out to be bad. Hash order keeps its state in a dir_private_info hung on
// filp->f_private: a tree of name records, the current place in it and the last position returned.
// The state is made on the first hash-order read and freed on release. Both orders compare
// filp->f_version with the inode's version to notice that the directory changed between or during
// calls.
const unsigned char ext4_filetype_table[] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK};

namespace {

unsigned char get_dtype(super_block* sb, int filetype)
{
    // Without the filetype feature the on-disk byte is not a type. The upper bound keeps the table
    // lookup in range: type 2 gives DT_DIR.
    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FILETYPE) || (filetype >= EXT4_FT_MAX))
        return DT_UNKNOWN;
    return ext4_filetype_table[filetype];
}

// Hash order applies to indexed directories and to any one-block
// directory of a volume with the index feature.
int is_dx_dir(inode* i)
{
    super_block* sb = i->i_sb;

    if (EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_DIR_INDEX) &&
        (ext4_test_inode_flag(i, EXT4_INODE_INDEX) || ((i->i_size >> sb->s_blocksize_bits) == 1)))
        return 1;
    return 0;
}

// The 32-bit bit wins when both are set, and with neither set positions are 32-bit as well.
bool uses_64bit_hash(file* filp)
{
    return (filp->f_mode & EXT4_FMODE_64BITHASH) && !(filp->f_mode & EXT4_FMODE_32BITHASH);
}

// Dropping the low bit of the major hash leaves the sign bit of the position clear. Major
// 0x80000002 with minor 5 gives 0x40000001 in 32-bit form, which loses the minor hash, and
// 0x4000000100000005 in 64-bit form.
loff_t hash2pos(file* filp, u32 major, u32 minor)
{
    if (!uses_64bit_hash(filp))
        return major >> 1;
    return ((u64)(major >> 1) << 32) | (u64)minor;
}

// Undoes hash2pos except for the major hash's lowest bit, which comes back as zero: 0x40000001
// gives 0x80000002 again.
u32 pos2maj_hash(file* filp, loff_t pos)
{
    if (!uses_64bit_hash(filp))
        return (pos << 1) & 0xffffffff;
    return ((pos >> 32) << 1) & 0xffffffff;
}

// A 32-bit position holds no minor hash, so reading resumes from the start of that major hash.
u32 pos2min_hash(file* filp, loff_t pos)
{
    if (!uses_64bit_hash(filp))
        return 0;
    return pos & 0xffffffff;
}

loff_t ext4_get_htree_eof(file* filp)
{
    if (!uses_64bit_hash(filp))
        return EXT4_HTREE_EOF_32BIT;
    return EXT4_HTREE_EOF_64BIT;
}

// Walks down to a leaf, frees it and climbs back through the parent pointer, so it needs no
// recursion. The parent's link is cleared on the way up so that the walk does not enter the freed
// node again, and the root is reset once the last node goes.
void free_rb_tree_fname(rb_root* root)
{
    rb_node* n = root->rb_node;
    rb_node* parent;
    fname* fn;

    while (n) {
        // Children first; then the node and its collision chain.
        if (n->rb_left) {
            n = n->rb_left;
            continue;
        }
        if (n->rb_right) {
            n = n->rb_right;
            continue;
        }
        parent = rb_parent(n);
        fn = rb_entry(n, fname, rb_hash);
        while (fn) {
            fname* old = fn;
            fn = fn->next;
            kfree(old);
        }
        if (!parent)
            *root = RB_ROOT;
        else if (parent->rb_left == n)
            parent->rb_left = nullptr;
        else if (parent->rb_right == n)
            parent->rb_right = nullptr;
        n = parent;
    }
}

// The zeroed allocation gives an empty tree, no current node and last_pos 0. Returns null when
// memory runs out.
dir_private_info* ext4_htree_create_dir_info(file* filp, loff_t pos)
{
    dir_private_info* p = (dir_private_info*)kzalloc(sizeof(dir_private_info), GFP_KERNEL);
    if (!p)
        return nullptr;
    p->curr_hash = pos2maj_hash(filp, pos);
    p->curr_minor_hash = pos2min_hash(filp, pos);
    return p;
}

// Delivers a name record with the rest of its collision chain; a refusal
// leaves the refused record for the next call.
int call_filldir(file* filp, void* dirent, filldir_t filldir, fname* fn)
{
    dir_private_info* info = (dir_private_info*)filp->f_private;
    loff_t curr_pos;
    inode* i = filp->f_inode;
    super_block* sb = i->i_sb;
    int error;

    if (!fn) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%lu: comm %s: called with null fname?!?", __func__, __LINE__, i->i_ino,
                 current->exe_name);
        return 0;
    }
    // Names in one chain share this position, so a position alone cannot tell how far into the
    // chain a reader got. That is why a refusal also records the name in extra_fname.
    curr_pos = hash2pos(filp, fn->hash, fn->minor_hash);
    while (fn) {
        error = filldir(dirent, fn->name, fn->name_len, curr_pos, fn->inode, get_dtype(sb, fn->file_type));
        if (error) {
            filp->f_pos = curr_pos;
            info->extra_fname = fn;
            return error;
        }
        fn = fn->next;
    }
    return 0;
}

int ext4_dx_readdir(file* filp, void* dirent, filldir_t filldir)
{
    dir_private_info* info = (dir_private_info*)filp->f_private;
    inode* i = filp->f_inode;
    fname* fn;
    int ret;

    if (!info) {
        info = ext4_htree_create_dir_info(filp, filp->f_pos);
        if (!info)
            return -ENOMEM;
        filp->f_private = info;
    }

    if (filp->f_pos == ext4_get_htree_eof(filp))
        return 0;

    // Someone seeked: start over from the position's hash.
    if (info->last_pos != filp->f_pos) {
        // curr_node and extra_fname point into the tree being freed, so both must be cleared with
        // it.
        free_rb_tree_fname(&info->root);
        info->curr_node = nullptr;
        info->extra_fname = nullptr;
        info->curr_hash = pos2maj_hash(filp, filp->f_pos);
        info->curr_minor_hash = pos2min_hash(filp, filp->f_pos);
    }

    // The rest of a collision chain comes first.
    if (info->extra_fname) {
        if (call_filldir(filp, dirent, filldir, info->extra_fname))
            goto finished;
        info->extra_fname = nullptr;
        // The chain just finished belongs to curr_node, so the loop is entered at the step to the
        // next node; starting at its top would deliver the chain twice.
        goto next_node;
    } else if (!info->curr_node) {
        info->curr_node = rb_first(&info->root);
    }

    while (1) {
        // Collect again when the tree is used up or the directory changed.
        if ((!info->curr_node) || (filp->f_version != i->i_version)) {
            info->curr_node = nullptr;
            free_rb_tree_fname(&info->root);
            filp->f_version = i->i_version;
            // Collects names from the current hash onwards and stores in next_hash where the
            // following collection has to begin. Zero means there were no more names, and a
            // negative result goes straight to the caller, which is how ERR_BAD_DX_DIR reaches
            // ext4_readdir.
            ret = ext4_htree_fill_tree(filp, info->curr_hash, info->curr_minor_hash, &info->next_hash);
            if (ret < 0)
                return ret;
            if (ret == 0) {
                filp->f_pos = ext4_get_htree_eof(filp);
                break;
            }
            info->curr_node = rb_first(&info->root);
        }

        fn = rb_entry(info->curr_node, fname, rb_hash);
        // The hash is recorded before delivery, so if the directory changes, the next collection
        // starts at the current name and not at the start of the old tree.
        info->curr_hash = fn->hash;
        info->curr_minor_hash = fn->minor_hash;
        // On a refusal call_filldir has already set f_pos and extra_fname. The call still returns
        // 0, and curr_node stays in place for the next one.
        if (call_filldir(filp, dirent, filldir, fn))
            break;
    next_node:
        info->curr_node = rb_next(info->curr_node);
        if (info->curr_node) {
            fn = rb_entry(info->curr_node, fname, rb_hash);
            info->curr_hash = fn->hash;
            info->curr_minor_hash = fn->minor_hash;
        } else {
            // All ones in next_hash marks the end of the directory. Otherwise curr_node is now
            // null, so the top of the loop collects the next range, starting from minor hash 0.
            if (info->next_hash == ~0U) {
                filp->f_pos = ext4_get_htree_eof(filp);
                break;
            }
            info->curr_hash = info->next_hash;
            info->curr_minor_hash = 0;
        }
    }
finished:
    // Remembering the position lets the next call tell a plain continuation from a seek, which
    // would throw the tree away.
    info->last_pos = filp->f_pos;
    return 0;
}

// Whether the page lies in the current readahead window: start 8 and size 4 cover pages 8 to 11.
bool ra_has_index(file_ra_state* ra, pgoff_t index)
{
    return index >= ra->start && index < ra->start + ra->size;
}

int ext4_readdir(file* filp, void* dirent, filldir_t filldir)
{
    int error = 0;
    unsigned int offset;
    int stored;
    ext4_dir_entry_2* de;
    int err;
    inode* i = filp->f_inode;
    super_block* sb = i->i_sb;
    int ret = 0;
    int dir_has_error = 0;

    if (ext4_has_inline_data(i)) {
        // The callee can clear this flag, in which case its result is not returned here and the
        // normal read goes on.
        int has_inline_data = 1;
        ret = ext4_read_inline_dir(filp, dirent, filldir, &has_inline_data);
        if (has_inline_data)
            return ret;
    }

    if (is_dx_dir(i)) {
        err = ext4_dx_readdir(filp, dirent, filldir);
        if (err != ERR_BAD_DX_DIR)
            return err;
        // A damaged index is read in block order; the inode is not marked
        // dirty for this.
        ext4_clear_inode_flag(i, EXT4_INODE_INDEX);
    }

    stored = 0;
    // The block size is a power of two, so the mask yields the offset in the block: position 4196
    // with 4096-byte blocks gives 100.
    offset = filp->f_pos & (sb->s_blocksize - 1);

    // Ends after the first block that delivered a name. Blocks holding only unused entries deliver
    // nothing, so the loop goes on past them.
    while (!error && !stored && filp->f_pos < i->i_size) {
        ext4_map_request map;
        buffer_head* bh = nullptr;

        map.m_lblk = filp->f_pos >> EXT4_BLOCK_SIZE_BITS(sb);
        map.m_len = 1;
        err = ext4_map_blocks(nullptr, i, &map, 0);
        if (err > 0) {
            // Readahead works on the block device's page cache, so the physical block is turned
            // into a page number: with 1 KiB blocks and 4 KiB pages, block 1003 lies in page 250.
            pgoff_t index = map.m_pblk >> (PAGE_SHIFT - i->i_blkbits);
            if (!ra_has_index(&filp->f_readahead, index))
                page_cache_sync_readahead(sb->s_bdev->bd_inode->i_mapping, &filp->f_readahead, filp, index, 1);
            filp->f_readahead.prev_pos = (loff_t)index << PAGE_SHIFT;
            bh = ext4_bread(nullptr, i, map.m_lblk, 0, &err);
        }

        // Holes and read errors are skipped: the rest may be readable.
        if (!bh) {
            // Only the first hole in a call is reported, so a badly damaged directory does not
            // flood the log.
            if (!dir_has_error) {
                EXT4_ERROR_FILE(filp, 0, "directory contains a hole at offset %llu", (unsigned long long)filp->f_pos);
                dir_has_error = 1;
            }
            // A size beyond the blocks: nothing more to read.
            if (filp->f_pos > (loff_t)(i->i_blocks << 9))
                break;
            // Moves to the start of the next block even from the middle of one: 4196 with offset
            // 100 advances by 3996 to 8192.
            filp->f_pos += sb->s_blocksize - offset;
            offset = 0;
            continue;
        }

        // The checksum is computed only until the buffer is marked verified; later reads of the
        // same cached buffer skip it.
        if (!ext4_buffer_verified(bh) && !ext4_dirent_csum_verify(i, (ext4_dir_entry_2*)bh->b_data)) {
            EXT4_ERROR_FILE(filp, 0, "directory fails checksum at offset %llu", (unsigned long long)filp->f_pos);
            filp->f_pos += sb->s_blocksize - offset;
            offset = 0;
            brelse(bh);
            continue;
        }
        ext4_set_buffer_verified(bh);

    revalidate:
        // The block may have changed since the last call: find the entry
        // boundary at or before the old offset.
        if (filp->f_version != i->i_version) {
            unsigned int n;
            // Steps from entry to entry until n is no longer below the old offset: with record
            // lengths 12, 12 and 40 and an old offset of 30, it passes 12 and 24 and stops at 64.
            // A length too short for even a one-letter name ends the scan, since a zero length
            // would loop forever.
            for (n = 0; n < sb->s_blocksize && n < offset;) {
                de = (ext4_dir_entry_2*)(bh->b_data + n);
                // Only a zero-length check here; the full check follows.
                if (ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize) < EXT4_DIR_REC_LEN(1))
                    break;
                n += ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
            }
            offset = n;
            filp->f_pos = (filp->f_pos & ~(loff_t)(sb->s_blocksize - 1)) | offset;
            filp->f_version = i->i_version;
        }

        while (!error && filp->f_pos < i->i_size && offset < sb->s_blocksize) {
            de = (ext4_dir_entry_2*)(bh->b_data + offset);
            // A bad entry has no length to step by. Setting the low bits and adding one gives the
            // next block: 4196 becomes 8192. The names delivered so far are returned as a count.
            if (ext4_check_dir_entry(i, filp, de, bh, bh->b_data, bh->b_size, offset)) {
                // The rest of the block is skipped.
                filp->f_pos = (filp->f_pos | (sb->s_blocksize - 1)) + 1;
                brelse(bh);
                return stored;
            }
            // offset moves on before delivery, f_pos only after it. When filldir refuses an entry,
            // f_pos still points at it and the next call offers it again.
            offset += ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
            // Inode number 0 marks an unused entry. It is not delivered, but its length still
            // counts in the step.
            if (le32_to_cpu(de->inode)) {
                // The copy may sleep: the version stamp shows a change.
                u64 version = filp->f_version;

                error = filldir(dirent, de->name, de->name_len, filp->f_pos, le32_to_cpu(de->inode),
                                get_dtype(sb, de->file_type));
                if (error)
                    break;
                if (version != filp->f_version)
                    goto revalidate;
                stored++;
            }
            filp->f_pos += ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
        }
        offset = 0;
        brelse(bh);
    }
    return ret;
}

loff_t ext4_dir_llseek(file* f, loff_t offset, int whence)
{
    inode* i = f->f_mapping->a_host;
    // In hash order positions are hashes unrelated to the file size, so the hash end marker serves
    // both as the upper limit and as the end for SEEK_END.
    loff_t htree_max = ext4_get_htree_eof(f);

    if (likely(is_dx_dir(i)))
        return generic_file_llseek_size(f, offset, whence, htree_max, htree_max);
    return ext4_llseek(f, offset, whence);
}

int ext4_release_dir(inode*, file* filp)
{
    // The pointer is null if no hash-order read took place on this open file.
    if (filp->f_private)
        ext4_htree_free_dir_info((dir_private_info*)filp->f_private);
    return 0;
}

}  // namespace

void ext4_htree_free_dir_info(dir_private_info* p)
{
    // The tree root lies inside p, so the records must go first. curr_node and extra_fname only
    // point into that tree and need no freeing of their own.
    free_rb_tree_fname(&p->root);
    kfree(p);
}

const file_operations ext4_dir_operations = {
    .owner = nullptr,
    .llseek = ext4_dir_llseek,
    .read = generic_read_dir,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = ext4_readdir,
    .poll = nullptr,
    .unlocked_ioctl = ext4_ioctl,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = ext4_release_dir,
    .fsync = ext4_sync_file,
};
