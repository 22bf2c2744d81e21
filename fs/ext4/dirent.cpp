// Directory entries and directory blocks: validating an entry, the leaf
// checksum tail, reading a directory block by kind, searching for a name
// (linearly, with read-ahead), finding room for and inserting an entry,
// deleting one, the first block of a new directory, the empty test and
// growing a directory.
#include <drelm/blkdev.h>
#include <drelm/string.h>

#include "dir.h"
#include "ext4.h"
#include "ext4_jbd2.h"
#include "xattr.h"

// Directory blocks a linear lookup reads ahead at a time.
#define NAMEI_RA_SIZE 8

__le16 ext4_rec_len_to_disk(unsigned len, unsigned blocksize)
{
    // Callers validate the entries they split or merge first.
    BUG_ON(len > blocksize);
    BUG_ON(blocksize > (1 << 18));
    // Entries start on 4-byte boundaries, and the leaf split relies on it: dx_make_map stores an
    // entry's offset shifted right by 2, and dx_move_dirents shifts it back.
    BUG_ON(len & 3);
    return cpu_to_le16(len);
}

// Indexed by the file type bits of the mode shifted down by 12: S_IFDIR is octal 0040000, so index
// 4 gives EXT4_FT_DIR, and S_IFREG, octal 0100000, gives index 8.
static const unsigned char ext4_type_by_mode[S_IFMT >> 12] = {
    EXT4_FT_UNKNOWN, EXT4_FT_FIFO, EXT4_FT_CHRDEV, EXT4_FT_UNKNOWN, EXT4_FT_DIR,
    EXT4_FT_UNKNOWN, EXT4_FT_BLKDEV, EXT4_FT_UNKNOWN, EXT4_FT_REG_FILE, EXT4_FT_UNKNOWN,
    EXT4_FT_SYMLINK, EXT4_FT_UNKNOWN, EXT4_FT_SOCK, EXT4_FT_UNKNOWN, EXT4_FT_UNKNOWN,
};

void ext4_set_de_type(super_block* sb, ext4_dir_entry_2* de, umode_t mode)
{
    // Without the feature the byte is left as it was, so code that reuses an old entry has to
    // reset file_type first, as ext4_insert_dentry does.
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FILETYPE))
        de->file_type = ext4_type_by_mode[(mode & S_IFMT) >> 12];
}

// Returns 0 for a sound entry and 1 after reporting a bad one. The entry must lie within size
// bytes from buf; offset serves the message only. The fixed header is read before any test, so the
// caller has to know that it lies inside the area.
int __ext4_check_dir_entry(const char* function, unsigned int line, inode* dir, file* filp, ext4_dir_entry_2* de,
                           buffer_head* bh, char* buf, int size, unsigned int offset)
{
    const char* error_msg = nullptr;
    const int rlen = ext4_rec_len_from_disk(de->rec_len, dir->i_sb->s_blocksize);

    // The order of the tests matters: the record is first shown to hold its name, then to end
    // inside the area, and only then does the last test read the name. A 5-byte name needs a
    // record of at least 16: 8 bytes of header plus 5, rounded up to a multiple of 4.
    if (unlikely(rlen < EXT4_DIR_REC_LEN(1)))
        error_msg = "rec_len is smaller than minimal";
    else if (unlikely(rlen % 4 != 0))
        error_msg = "rec_len % 4 != 0";
    else if (unlikely(rlen < EXT4_DIR_REC_LEN(de->name_len)))
        error_msg = "rec_len is too small for name_len";
    else if (unlikely(((char*)de - buf) + rlen > size))
        error_msg = "directory entry across range";
    else if (unlikely(le32_to_cpu(de->inode) > le32_to_cpu(EXT4_SB(dir->i_sb)->s_es->s_inodes_count)))
        error_msg = "inode out of bounds";
    // No name of a live entry is empty or holds a zero byte: readers
    // would see an empty or a cut name.
    else if (unlikely(de->inode && (!de->name_len || memchr(de->name, 0, de->name_len))))
        error_msg = "invalid name";
    else
        return 0;

    // The message gives the position within the area and then the full one: with a size of 4096,
    // offset 4120 prints as 24(4120).
    if (filp)
        ext4_error_file(filp, function, line, bh->b_blocknr,
                        "bad entry in directory: %s - offset=%u(%u), inode=%u, rec_len=%d, name_len=%d", error_msg,
                        (unsigned)(offset % size), offset, le32_to_cpu(de->inode), rlen, de->name_len);
    else
        ext4_error_inode(dir, function, line, bh->b_blocknr,
                         "bad entry in directory: %s - offset=%u(%u), inode=%u, rec_len=%d, name_len=%d", error_msg,
                         (unsigned)(offset % size), offset, le32_to_cpu(de->inode), rlen, de->name_len);
    return 1;
}

// ---------------------------------------------------------------------------
// The leaf checksum tail.

void initialize_dirent_tail(ext4_dir_entry_tail* t, unsigned int blocksize)
{
    // The checksum starts as zero; ext4_dirent_csum_set fills it in when the block is handed to
    // ext4_handle_dirty_dirent_node.
    memset(t, 0, sizeof(ext4_dir_entry_tail));
    t->det_rec_len = ext4_rec_len_to_disk(sizeof(ext4_dir_entry_tail), blocksize);
    t->det_reserved_ft = EXT4_FT_DIR_CSUM;
}

// The tail of a leaf block, or none when the block has no valid one.
static ext4_dir_entry_tail* get_dirent_tail(inode* dir, ext4_dir_entry_2* de)
{
    // The tail takes the last bytes of the block and is shaped like an unused entry, with zeros
    // where the inode and name length would be, so a walk over the entries steps across it.
    ext4_dir_entry_tail* t = EXT4_DIRENT_TAIL(de, EXT4_BLOCK_SIZE(dir->i_sb));

    if (t->det_reserved_zero1 || le16_to_cpu(t->det_rec_len) != sizeof(ext4_dir_entry_tail) ||
        t->det_reserved_zero2 || t->det_reserved_ft != EXT4_FT_DIR_CSUM)
        return nullptr;
    return t;
}

static void warn_no_space_for_csum(inode* dir)
{
    ext4_warning(dir->i_sb, "no space in directory inode %lu leaf for checksum.  Please run e2fsck -D.",
                 dir->i_ino);
}

static __le32 ext4_dirent_csum(inode* dir, ext4_dir_entry_2* dirent, int size)
{
    // The sum starts from the directory's own seed, so the same bytes give another sum in another
    // directory. It is returned in disk byte order and can be compared with or stored in the tail
    // directly.
    return cpu_to_le32(ext4_chksum(EXT4_SB(dir->i_sb), EXT4_I(dir)->i_csum_seed, dirent, size));
}

int ext4_dirent_csum_verify(inode* dir, ext4_dir_entry_2* dirent)
{
    ext4_dir_entry_tail* t;

    // Returns 1 when the block may be used, which includes every block of a filesystem without
    // metadata checksums, and 0 on a mismatch or a missing tail.
    if (!ext4_has_metadata_csum(dir->i_sb))
        return 1;

    t = get_dirent_tail(dir, dirent);
    if (!t) {
        warn_no_space_for_csum(dir);
        return 0;
    }
    // The sum covers the block from its start up to the tail, not the tail itself: 4084 bytes of a
    // 4096-byte block with a 12-byte tail. ext4_dirent_csum_set must use the same range.
    return t->det_checksum == ext4_dirent_csum(dir, dirent, (char*)t - (char*)dirent);
}

static void ext4_dirent_csum_set(inode* dir, ext4_dir_entry_2* dirent)
{
    ext4_dir_entry_tail* t;

    if (!ext4_has_metadata_csum(dir->i_sb))
        return;

    t = get_dirent_tail(dir, dirent);
    if (!t) {
        warn_no_space_for_csum(dir);
        return;
    }
    t->det_checksum = ext4_dirent_csum(dir, dirent, (char*)t - (char*)dirent);
}

int ext4_handle_dirty_dirent_node(handle_t* handle, inode* dir, buffer_head* bh)
{
    // The sum is taken here, so every change to the leaf has to be made before this call; a later
    // one would leave a stale checksum. The callers obtain journal write access to the buffer
    // before they change it.
    ext4_dirent_csum_set(dir, (ext4_dir_entry_2*)bh->b_data);
    return ext4_handle_dirty_metadata(handle, dir, bh);
}

// ---------------------------------------------------------------------------
// Reading directory blocks.

buffer_head* __ext4_read_dirblock(inode* dir, ext4_lblk_t block, dirblock_type_t type, unsigned int line)
{
    buffer_head* bh;
    ext4_dir_entry_2* dirent;
    int err = 0, is_dx_block = 0;

    // The zero asks for no allocation, so a missing block comes back as null with err still 0: a
    // hole, which a directory must not have. Callers get either a buffer they must release or an
    // ERR_PTR, never null, and so test with IS_ERR.
    bh = ext4_bread(nullptr, dir, block, 0, &err);
    if (!bh) {
        if (err == 0) {
            ext4_error_inode(dir, __func__, line, block, "Directory hole found");
            return ERR_PTR(-EIO);
        }
        __ext4_warning(dir->i_sb, __func__, line, "error reading directory block (ino %lu, block %lu)", dir->i_ino,
                       (unsigned long)block);
        return ERR_PTR(err);
    }
    dirent = (ext4_dir_entry_2*)bh->b_data;
    // Block 0 of an indexed directory is the root. Any other block counts as an index node when
    // its first record spans the whole block, as the fake entry written by ext4_dx_add_entry does.
    if (is_dx(dir)) {
        if (block == 0)
            is_dx_block = 1;
        else if (ext4_rec_len_from_disk(dirent->rec_len, dir->i_sb->s_blocksize) == dir->i_sb->s_blocksize)
            is_dx_block = 1;
    }
    if (!is_dx_block && type == INDEX) {
        ext4_error_inode(dir, __func__, line, block, "directory leaf block found instead of index block");
        brelse(bh);
        return ERR_PTR(-EIO);
    }
    // The verified mark stays on the buffer, so a cached block is summed once and not at every
    // read.
    if (!ext4_has_metadata_csum(dir->i_sb) || ext4_buffer_verified(bh))
        return bh;

    // An empty leaf looks like an index node: the index checksum is only
    // checked when the caller knows the block is one.
    if (is_dx_block && type == INDEX) {
        if (ext4_dx_csum_verify(dir, dirent)) {
            ext4_set_buffer_verified(bh);
        } else {
            ext4_error_inode(dir, __func__, line, block, "Directory index failed checksum");
            brelse(bh);
            return ERR_PTR(-EIO);
        }
    }
    // A block that looks like an index node but was not asked for as INDEX skips both checks and
    // stays unmarked, so that a later read as INDEX still checks its sum.
    if (!is_dx_block) {
        if (ext4_dirent_csum_verify(dir, dirent)) {
            ext4_set_buffer_verified(bh);
        } else {
            ext4_error_inode(dir, __func__, line, block, "Directory block failed checksum");
            brelse(bh);
            return ERR_PTR(-EIO);
        }
    }
    return bh;
}

// ---------------------------------------------------------------------------
// Searching.

int search_dir(buffer_head* bh, char* search_buf, int buf_size, inode* dir, const qstr* d_name, unsigned int offset,
               ext4_dir_entry_2** res_dir)
{
    // Returns 1 with *res_dir pointing into the buffer, 0 when the name is absent and -1 on
    // damage. The entry found is usable only while the caller holds bh.
    ext4_dir_entry_2* de;
    char* dlimit;
    int de_len;
    const char* name = (const char*)d_name->name;
    int namelen = d_name->len;

    de = (ext4_dir_entry_2*)search_buf;
    dlimit = search_buf + buf_size;
    while ((char*)de < dlimit) {
        // A header cut by the end of the area is damage, not an entry.
        if ((char*)de + EXT4_DIR_REC_LEN(0) > dlimit)
            return -1;
        // Run quadratically often: only the cheap checks on the way.
        if ((char*)de + namelen <= dlimit && ext4_match(namelen, name, de)) {
            // The full check is left to the one entry whose name matched, before its pointer is
            // given out.
            if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, bh->b_size, offset))
                return -1;
            *res_dir = de;
            return 1;
        }
        // A zero length would loop for ever.
        de_len = ext4_rec_len_from_disk(de->rec_len, dir->i_sb->s_blocksize);
        if (de_len <= 0)
            return -1;
        offset += de_len;
        de = (ext4_dir_entry_2*)((char*)de + de_len);
    }
    return 0;
}

int search_dirblock(buffer_head* bh, inode* dir, const qstr* d_name, unsigned int offset, ext4_dir_entry_2** res_dir)
{
    // The area includes the checksum tail, which cannot match because ext4_match refuses an entry
    // whose inode is zero.
    return search_dir(bh, bh->b_data, dir->i_sb->s_blocksize, dir, d_name, offset, res_dir);
}

// Index blocks of an indexed directory carry no leaf checksum.
static int is_dx_internal_node(inode* dir, ext4_lblk_t block, ext4_dir_entry_2* de)
{
    super_block* sb = dir->i_sb;

    if (!is_dx(dir))
        return 0;
    if (block == 0)
        return 1;
    // With checksums on, an emptied leaf is not mistaken for a node: its last record stops short
    // of the tail, so no record of it spans the whole block.
    if (de->inode == 0 && ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize) == sb->s_blocksize)
        return 1;
    return 0;
}

buffer_head* ext4_find_entry(inode* dir, const qstr* d_name, ext4_dir_entry_2** res_dir, int* inlined)
{
    super_block* sb;
    buffer_head* bh_use[NAMEI_RA_SIZE];
    buffer_head *bh, *ret = nullptr;
    ext4_lblk_t start, block, b;
    const u8* name = d_name->name;
    int ra_max = 0;  // buffers in the read-ahead batch
    int ra_ptr = 0;  // the next of them to use
    int num = 0;
    ext4_lblk_t nblocks;
    int n, err;
    int namelen;

    *res_dir = nullptr;
    sb = dir->i_sb;
    namelen = d_name->len;
    if (namelen > EXT4_NAME_LEN)
        return nullptr;

    // The helper may clear has_inline_data. Its result is then ignored and the lookup goes on in
    // the directory's blocks.
    if (ext4_has_inline_data(dir)) {
        int has_inline_data = 1;
        ret = ext4_find_inline_entry(dir, d_name, res_dir, &has_inline_data);
        if (has_inline_data) {
            // Only ever set to 1 here, so a caller that passes the pointer has to start it at 0.
            if (inlined)
                *inlined = 1;
            return ret;
        }
    }

    if ((namelen <= 2) && (name[0] == '.') && (namelen == 1 || name[1] == '.')) {
        // "." and ".." are only in the first block.
        block = start = 0;
        nblocks = 1;
        goto restart;
    }
    if (is_dx(dir)) {
        // A null result with any other error, -ENOENT among them, is final. The linear search can
        // cross index blocks because their headers pose as entries: a node is one unused record,
        // and the root's ".." record covers the whole index.
        bh = ext4_dx_find_entry(dir, d_name, res_dir, &err);
        // A damaged index falls back to the linear search.
        if (bh || (err != ERR_BAD_DX_DIR))
            return bh;
    }
    nblocks = dir->i_size >> EXT4_BLOCK_SIZE_BITS(sb);
    // The search starts at the block of the last hit and goes round: with 4 blocks and a start of
    // 2 it visits 2, 3, 0, 1. A start beyond the present end falls back to 0.
    start = EXT4_I(dir)->i_dir_start_lookup;
    if (start >= nblocks)
        start = 0;
    block = start;
restart:
    do {
        if (ra_ptr >= ra_max) {
            // Refill the read-ahead batch.
            ra_ptr = 0;
            b = block;
            for (ra_max = 0; ra_max < NAMEI_RA_SIZE; ra_max++) {
                // Stop at the end of the directory, or where the search
                // began.
                if (b >= nblocks || (num && block == start)) {
                    // The slot that stops the batch is not counted in ra_max, but it must be null:
                    // when the directory has no whole block, the batch is empty and slot 0 is
                    // still read below.
                    bh_use[ra_max] = nullptr;
                    break;
                }
                // A nonzero count tells a search that has come round to its start from one that is
                // just beginning there.
                num++;
                bh = ext4_getblk(nullptr, dir, b++, 0, &err);
                bh_use[ra_max] = bh;
                if (bh)
                    ll_rw_block(READ | REQ_PRIO, 1, &bh);
            }
        }
        if ((bh = bh_use[ra_ptr++]) == nullptr)
            goto next;
        // The reads were only started when the batch was filled; the contents count once the
        // buffer is unlocked and up to date.
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            // A read error skips the block: the others may still help.
            EXT4_ERROR_INODE(dir, "reading directory lblock %lu", (unsigned long)block);
            brelse(bh);
            goto next;
        }
        if (!ext4_buffer_verified(bh) && !is_dx_internal_node(dir, block, (ext4_dir_entry_2*)bh->b_data) &&
            !ext4_dirent_csum_verify(dir, (ext4_dir_entry_2*)bh->b_data)) {
            EXT4_ERROR_INODE(dir, "checksumming directory block %lu", (unsigned long)block);
            brelse(bh);
            goto next;
        }
        ext4_set_buffer_verified(bh);
        n = search_dirblock(bh, dir, d_name, block << EXT4_BLOCK_SIZE_BITS(sb), res_dir);
        if (n == 1) {
            // Remembered as the starting block of the next linear lookup.
            EXT4_I(dir)->i_dir_start_lookup = block;
            // The reference goes to the caller, who releases it when done with *res_dir.
            ret = bh;
            goto cleanup_and_exit;
        } else {
            brelse(bh);
            if (n < 0)
                goto cleanup_and_exit;
        }
    next:
        if (++block >= nblocks)
            block = 0;
    } while (block != start);

    // The directory may have grown meanwhile: search the new blocks too.
    block = nblocks;
    nblocks = dir->i_size >> EXT4_BLOCK_SIZE_BITS(sb);
    if (block < nblocks) {
        start = 0;
        goto restart;
    }

cleanup_and_exit:
    // The batch may reach past the block that ended the search: a hit in the first of 8 buffers
    // leaves 7 to release. The returned buffer is not among them, since ra_ptr has already moved
    // past it.
    for (; ra_ptr < ra_max; ra_ptr++)
        brelse(bh_use[ra_ptr]);
    return ret;
}

// ---------------------------------------------------------------------------
// Inserting.

int ext4_find_dest_de(inode* dir, inode*, buffer_head* bh, void* buf, int buf_size, const char* name, int namelen,
                      ext4_dir_entry_2** dest_de)
{
    ext4_dir_entry_2* de;
    unsigned short reclen = EXT4_DIR_REC_LEN(namelen);
    int nlen, rlen;
    unsigned int offset = 0;
    char* top;

    de = (ext4_dir_entry_2*)buf;
    // The last place where a record for the new name could start and still end inside the area.
    top = (char*)buf + buf_size - reclen;
    while ((char*)de <= top) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, (char*)buf, buf_size, offset))
            return -EIO;
        // Only entries up to the first fitting gap are compared, so a result of 0 does not prove
        // the name absent from the block. -ENOSPC does: an entry with an equal name needs the same
        // room and so cannot start beyond top.
        if (ext4_match(namelen, name, de))
            return -EEXIST;
        nlen = EXT4_DIR_REC_LEN(de->name_len);
        rlen = ext4_rec_len_from_disk(de->rec_len, buf_size);
        // A live entry offers what its own name leaves over, an unused one its whole record. A
        // live entry with a 2-byte name in a record of 40 needs 12 and offers 28, enough for a new
        // name that needs 16.
        if ((de->inode ? rlen - nlen : rlen) >= reclen)
            break;
        de = (ext4_dir_entry_2*)((char*)de + rlen);
        offset += rlen;
    }
    // Ending beyond top means no gap was found. ext4_dx_add_entry takes -ENOSPC as the signal to
    // split the leaf.
    if ((char*)de > top)
        return -ENOSPC;

    *dest_de = de;
    return 0;
}

// Checks nothing itself: de must have the room, as found by ext4_find_dest_de or made by do_split,
// and the caller must hold write access to the buffer.
void ext4_insert_dentry(inode* i, ext4_dir_entry_2* de, int buf_size, const char* name, int namelen)
{
    int nlen, rlen;

    nlen = EXT4_DIR_REC_LEN(de->name_len);
    rlen = ext4_rec_len_from_disk(de->rec_len, buf_size);
    if (de->inode) {
        // A live entry keeps the space its name needs; the new one gets
        // the rest.
        ext4_dir_entry_2* de1 = (ext4_dir_entry_2*)((char*)de + nlen);
        // A live record of 40 whose name needs 12 shrinks to 12, and the new entry starts 12 bytes
        // on with 28. The two lengths still add up to the old one, so the entry after them is
        // reached as before.
        de1->rec_len = ext4_rec_len_to_disk(rlen - nlen, buf_size);
        de->rec_len = ext4_rec_len_to_disk(nlen, buf_size);
        de = de1;
    }
    // Reset first, because ext4_set_de_type writes nothing without the file type feature and an
    // older type would stay behind.
    de->file_type = EXT4_FT_UNKNOWN;
    de->inode = cpu_to_le32(i->i_ino);
    ext4_set_de_type(i->i_sb, de, i->i_mode);
    de->name_len = namelen;
    memcpy(de->name, name, namelen);
}

int add_dirent_to_buf(handle_t* handle, dentry* d, inode* i, ext4_dir_entry_2* de, buffer_head* bh)
{
    // bh stays the caller's, on success and on failure alike.
    inode* dir = d->d_parent->d_inode;
    const char* name = (const char*)d->d_name.name;
    int namelen = d->d_name.len;
    unsigned int blocksize = dir->i_sb->s_blocksize;
    int csum_size = 0;
    int err;

    if (ext4_has_metadata_csum(dir->i_sb))
        csum_size = sizeof(ext4_dir_entry_tail);

    // A caller that has just split the leaf passes the place itself. Otherwise the block is
    // searched short of its tail, so that no name is written over the checksum.
    if (!de) {
        err = ext4_find_dest_de(dir, i, bh, bh->b_data, blocksize - csum_size, name, namelen, &de);
        if (err)
            return err;
    }
    // Must come before the first change to the block. Coming after the search, it leaves the
    // journal alone when the name exists or does not fit.
    err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        ext4_std_error(dir->i_sb, err);
        return err;
    }

    ext4_insert_dentry(i, de, blocksize, name, namelen);

    dir->i_mtime = dir->i_ctime = ext4_current_time(dir);
    ext4_update_dx_flag(dir);
    dir->i_version++;
    ext4_mark_inode_dirty(handle, dir);
    err = ext4_handle_dirty_dirent_node(handle, dir, bh);
    if (err)
        ext4_std_error(dir->i_sb, err);
    return 0;
}

// ---------------------------------------------------------------------------
// Deleting.

int ext4_generic_delete_entry(handle_t*, inode* dir, ext4_dir_entry_2* de_del, buffer_head* bh, void* entry_buf,
                              int buf_size, int csum_size)
{
    ext4_dir_entry_2 *de, *pde;
    unsigned int blocksize = dir->i_sb->s_blocksize;
    int i;

    i = 0;
    pde = nullptr;
    de = (ext4_dir_entry_2*)entry_buf;
    while (i < buf_size - csum_size) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, bh->b_size, i))
            return -EIO;
        // The entry is found by address, not by name, so de_del must point into this very buffer.
        // A damaged entry before it ends the walk with -EIO.
        if (de == de_del) {
            // The predecessor takes the space; a first entry only loses
            // its inode.
            if (pde)
                pde->rec_len = ext4_rec_len_to_disk(ext4_rec_len_from_disk(pde->rec_len, blocksize) +
                                                        ext4_rec_len_from_disk(de->rec_len, blocksize),
                                                    blocksize);
            else
                de->inode = 0;
            // In the merge a predecessor of 16 and a deleted entry of 24 become one record of 40,
            // which later walks cross in one step. A first entry keeps its length, so the entries
            // behind it stay reachable.
            dir->i_version++;
            return 0;
        }
        i += ext4_rec_len_from_disk(de->rec_len, blocksize);
        pde = de;
        de = ext4_next_entry(de, blocksize);
    }
    return -ENOENT;
}

int ext4_delete_entry(handle_t* handle, inode* dir, ext4_dir_entry_2* de_del, buffer_head* bh)
{
    int err, csum_size = 0;

    if (ext4_has_inline_data(dir)) {
        int has_inline_data = 1;
        err = ext4_delete_inline_entry(handle, dir, de_del, bh, &has_inline_data);
        if (has_inline_data)
            return err;
    }

    if (ext4_has_metadata_csum(dir->i_sb))
        csum_size = sizeof(ext4_dir_entry_tail);

    // Obtained before the entry is changed; the checksum and the dirty mark follow only after the
    // change succeeded.
    err = ext4_journal_get_write_access(handle, bh);
    if (unlikely(err))
        goto out;

    err = ext4_generic_delete_entry(handle, dir, de_del, bh, bh->b_data, dir->i_sb->s_blocksize, csum_size);
    if (err)
        goto out;

    err = ext4_handle_dirty_dirent_node(handle, dir, bh);
    if (unlikely(err))
        goto out;

    return 0;
out:
    // -ENOENT only says that the entry is not in this block, so it is returned without being
    // reported as a filesystem error.
    if (err != -ENOENT)
        ext4_std_error(dir->i_sb, err);
    return err;
}

// ---------------------------------------------------------------------------
// New directories, the empty test and growth.

ext4_dir_entry_2* ext4_init_dot_dotdot(inode* i, ext4_dir_entry_2* de, int blocksize, int csum_size,
                                       unsigned int parent_ino, int dotdot_real_len)
{
    de->inode = cpu_to_le32(i->i_ino);
    de->name_len = 1;
    // Set before ext4_next_entry below, which finds the place of ".." through this length.
    de->rec_len = ext4_rec_len_to_disk(EXT4_DIR_REC_LEN(de->name_len), blocksize);
    // The string's own end makes the fourth byte, so the name is padded with zeros to the full
    // 12-byte record.
    memcpy(de->name, ".\0\0", 4);
    ext4_set_de_type(i->i_sb, de, S_IFDIR);

    de = ext4_next_entry(de, blocksize);
    de->inode = cpu_to_le32(parent_ino);
    de->name_len = 2;
    // Zero makes ".." take the rest of the block up to the tail: with 4096 bytes and a 12-byte
    // tail it starts at 12 and is 4072 long, ending at 4084. Otherwise it gets only the 12 bytes
    // it needs, and entries can follow at the returned place.
    if (!dotdot_real_len)
        de->rec_len = ext4_rec_len_to_disk(blocksize - (csum_size + EXT4_DIR_REC_LEN(1)), blocksize);
    else
        de->rec_len = ext4_rec_len_to_disk(EXT4_DIR_REC_LEN(de->name_len), blocksize);
    memcpy(de->name, "..\0", 4);
    ext4_set_de_type(i->i_sb, de, S_IFDIR);

    return ext4_next_entry(de, blocksize);
}

int empty_dir(inode* i)
{
    unsigned int offset;
    buffer_head* bh;
    ext4_dir_entry_2 *de, *de1;
    super_block* sb;

    // As in ext4_find_entry, the inline answer counts only if the helper leaves has_inline_data
    // set.
    if (ext4_has_inline_data(i)) {
        int has_inline_data = 1;
        int err = empty_inline_dir(i, &has_inline_data);
        if (has_inline_data)
            return err;
    }

    sb = i->i_sb;
    if (i->i_size < EXT4_DIR_REC_LEN(1) + EXT4_DIR_REC_LEN(2)) {
        EXT4_ERROR_INODE(i, "invalid size");
        return 1;
    }
    bh = ext4_read_dirblock(i, 0, EITHER);
    if (IS_ERR(bh))
        return 1;

    // The first two entries must be "." and "..": checked before they
    // are stepped over.
    de = (ext4_dir_entry_2*)bh->b_data;
    de1 = nullptr;
    if (!ext4_check_dir_entry(i, nullptr, de, bh, bh->b_data, bh->b_size, 0)) {
        de1 = ext4_next_entry(de, sb->s_blocksize);
        if (ext4_check_dir_entry(i, nullptr, de1, bh, bh->b_data, bh->b_size, (char*)de1 - bh->b_data))
            de1 = nullptr;
    }
    if (!de1 || le32_to_cpu(de->inode) != i->i_ino || !le32_to_cpu(de1->inode) || de->name_len != 1 ||
        de->name[0] != '.' || de1->name_len != 2 || de1->name[0] != '.' || de1->name[1] != '.') {
        ext4_warning(i->i_sb, "bad directory (dir #%lu) - no `.' or `..'", i->i_ino);
        brelse(bh);
        return 1;
    }
    // offset counts bytes from the start of the directory while de points into the current block,
    // and both must advance together. In an indexed directory ".." covers the rest of the root, so
    // offset becomes 12 + 4084 = 4096 and the loop begins by reading block 1.
    offset = ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize) + ext4_rec_len_from_disk(de1->rec_len, sb->s_blocksize);
    de = ext4_next_entry(de1, sb->s_blocksize);
    while (offset < i->i_size) {
        if ((char*)de >= bh->b_data + sb->s_blocksize) {
            unsigned int lblock;
            brelse(bh);
            lblock = offset >> EXT4_BLOCK_SIZE_BITS(sb);
            bh = ext4_read_dirblock(i, lblock, EITHER);
            if (IS_ERR(bh))
                return 1;
            de = (ext4_dir_entry_2*)bh->b_data;
        }
        if (ext4_check_dir_entry(i, nullptr, de, bh, bh->b_data, bh->b_size, offset)) {
            // The rest of this block is unreadable; go on with the next.
            de = (ext4_dir_entry_2*)(bh->b_data + sb->s_blocksize);
            // Rounds up to the start of the next block: with 4096-byte blocks, offset 5000 becomes
            // 8192. de is set to the block's end to match, which makes the loop read the next
            // block.
            offset = (offset | (sb->s_blocksize - 1)) + 1;
            continue;
        }
        // One live entry settles it. Deleted first entries, index nodes and checksum tails all
        // have a zero inode and are stepped over.
        if (le32_to_cpu(de->inode)) {
            brelse(bh);
            return 0;
        }
        offset += ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
        de = ext4_next_entry(de, sb->s_blocksize);
    }
    brelse(bh);
    return 1;
}

buffer_head* ext4_append(handle_t* handle, inode* dir, ext4_lblk_t* block)
{
    buffer_head* bh;
    int err = 0;

    // The limit is in KiB, and zero means none: with a limit of 64, a directory of 65536 bytes may
    // not grow further.
    if (unlikely(EXT4_SB(dir->i_sb)->s_max_dir_size_kb &&
                 ((dir->i_size >> 10) >= EXT4_SB(dir->i_sb)->s_max_dir_size_kb)))
        return ERR_PTR(-ENOSPC);

    *block = dir->i_size >> dir->i_sb->s_blocksize_bits;

    // The new block is the one just past the present end: a size of 8192 with 4096-byte blocks
    // gives block 2. The 1 asks for it to be allocated.
    bh = ext4_bread(handle, dir, *block, 1, &err);
    if (!bh)
        return ERR_PTR(err);
    // The inode is not marked dirty here. add_dirent_to_buf does that once the name is in, and
    // make_indexed_dir does it when its split fails.
    dir->i_size += dir->i_sb->s_blocksize;
    EXT4_I(dir)->i_disksize = dir->i_size;
    err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        brelse(bh);
        ext4_std_error(dir->i_sb, err);
        return ERR_PTR(err);
    }
    // The buffer comes with write access already obtained, but its contents are the caller's to
    // lay out: entries and tail for a leaf, or the fake entry and counts for an index node.
    return bh;
}
