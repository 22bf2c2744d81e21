// The HFS catalog: keys, thread and entry records, and the changes that
// keep every entry paired with its thread and its directory's count right:
// create, delete and move.
#include "hfs_fs.h"

// Each entry is stored under its directory's number and its name, and its thread under the entry's
// own number and an empty name. The thread's data holds the first key, which lets
// hfs_cat_find_brec get from a bare number to the entry in two searches. The changing functions
// hold the catalog through hfs_find_guard and reuse its search key buffer, so a key must be
// rebuilt before each new search. An insert follows a search that found nothing, and a removal
// follows one that found the record. Directory counts change only after the matching record did.
void hfs_cat_build_key(super_block* sb, hfs_btree_key* key, u32 parent, const qstr* name)
{
    key->cat.reserved = 0;
    key->cat.ParID = cpu_to_be32(parent);
    if (name) {
        hfs_asc2mac(sb, &key->cat.CName, name);
        // The length covers the reserved byte, four bytes of parent number, the name's length byte
        // and the name, but not key_len itself: a five-character name gives 11.
        key->key_len = (u8)(6 + key->cat.CName.len);
    } else {
        memset(&key->cat.CName, 0, sizeof(hfs_name));
        key->key_len = 6;
    }
}

// The parent decides first and the name only between equal parents, which keeps one directory's
// entries together in the tree. The numbers are converted before comparing because they are stored
// big-endian.
int hfs_cat_keycmp(const hfs_btree_key* key1, const hfs_btree_key* key2)
{
    u32 k1p = be32_to_cpu(key1->cat.ParID), k2p = be32_to_cpu(key2->cat.ParID);
    if (k1p != k2p)
        return (int)(s32)(k1p - k2p);
    return hfs_strcmp(key1->cat.CName.name, key1->cat.CName.len, key2->cat.CName.name, key2->cat.CName.len);
}

namespace {

// parentid and name say where the entry is, not where the thread is stored. The size returned is
// that of the full structure, whatever the name's length.
int hfs_cat_build_thread(super_block* sb, hfs_cat_rec* rec, int type, u32 parentid, const qstr* name)
{
    rec->type = (s8)type;
    // The callers pass a record that is uninitialised or still holds another type's data, which
    // would otherwise reach the tree.
    memset(rec->thread.reserved, 0, sizeof(rec->thread.reserved));
    rec->thread.ParID = cpu_to_be32(parentid);
    hfs_asc2mac(sb, &rec->thread.CName, name);
    return sizeof(hfs_cat_thread);
}

// Clearing the record first leaves a new file with empty forks. The returned size depends on the
// type, and the caller must insert just that many bytes.
int hfs_cat_build_record(hfs_cat_rec* rec, u32 cnid, inode* i)
{
    __be32 mtime = hfs_mtime();
    memset(rec, 0, sizeof(*rec));
    if (S_ISDIR(i->i_mode)) {
        rec->type = HFS_CDR_DIR;
        rec->dir.DirID = cpu_to_be32(cnid);
        rec->dir.CrDat = mtime;
        rec->dir.MdDat = mtime;
        rec->dir.BkDat = 0;
        rec->dir.UsrInfo.frView = cpu_to_be16(0xff);
        return sizeof(hfs_cat_dir);
    }
    rec->type = HFS_CDR_FIL;
    // The thread flag matches the thread that hfs_cat_create inserts for files too; hfs_cat_move
    // relies on it.
    rec->file.Flags = HFS_FIL_USED | HFS_FIL_THD;
    if (!(i->i_mode & S_IWUSR))
        rec->file.Flags |= HFS_FIL_LOCK;
    rec->file.FlNum = cpu_to_be32(cnid);
    rec->file.CrDat = mtime;
    rec->file.MdDat = mtime;
    rec->file.BkDat = 0;
    rec->file.UsrWds.fdType = HFS_SB(i->i_sb)->s_type;
    rec->file.UsrWds.fdCreator = HFS_SB(i->i_sb)->s_creator;
    return sizeof(hfs_cat_file);
}

// Searches the exact key; found is -EEXIST, absent is 0.
int expect_absent(hfs_find_data* fd)
{
    int err = hfs_brec_find(fd);
    if (err == -ENOENT)
        return 0;
    return err ? err : -EEXIST;
}

// A directory's i_size serves as its entry count here, so delta is 1 or -1 rather than a number of
// bytes.
void touch_dir(inode* dir, int delta)
{
    dir->i_size += delta;
    dir->i_mtime = dir->i_ctime = hfs_now_sec();
    mark_inode_dirty(dir);
}

// Moves back every open listing of dir that stands past the key going away.
void fix_readers(inode* dir, hfs_find_data* fd)
{
    // Must run before the removal, while search_key is still the key of the leaving entry. A
    // listing at position 10 whose saved key sorts after it goes to 9, or it would skip an entry.
    for (hfs_readdir_data* rd : list_entries(&HFS_I(dir)->open_dir_list, &hfs_readdir_data::list))
        if (fd->tree->keycmp(fd->search_key, reinterpret_cast<hfs_btree_key*>(&rd->key)) < 0)
            rd->filp->f_pos--;
}

}  // namespace

// The thread goes in first and the entry second. An occupied number or name gives -EEXIST, and the
// directory is touched only when both records are in.
int hfs_cat_create(u32 cnid, inode* dir, const qstr* str, inode* i)
{
    if (dir->i_size >= HFS_MAX_VALENCE)
        return -ENOSPC;
    super_block* sb = dir->i_sb;
    hfs_find_guard fd(HFS_SB(sb)->cat_tree);
    if (fd.error())
        return fd.error();
    // Room for both inserts first: a split that runs out of room half-way
    // would leave the tree damaged.
    int err = hfs_btree_reserve(fd->tree, 2 * (fd->tree->depth + 1));
    if (err)
        return err;

    hfs_cat_rec entry;
    hfs_cat_build_key(sb, fd->search_key, cnid, nullptr);
    int entry_size = hfs_cat_build_thread(sb, &entry, S_ISDIR(i->i_mode) ? HFS_CDR_THD : HFS_CDR_FTH,
                                          (u32)dir->i_ino, str);
    err = expect_absent(fd.get());
    if (err)
        return err;
    err = hfs_brec_insert(fd.get(), &entry, entry_size);
    if (err)
        return err;

    hfs_cat_build_key(sb, fd->search_key, (u32)dir->i_ino, str);
    entry_size = hfs_cat_build_record(&entry, cnid, i);
    err = expect_absent(fd.get());
    if (!err)
        err = hfs_brec_insert(fd.get(), &entry, entry_size);
    if (err) {
        // No thread may outlive a failed create.
        hfs_cat_build_key(sb, fd->search_key, cnid, nullptr);
        if (!hfs_brec_find(fd.get()))
            hfs_brec_remove(fd.get());
        // The error of the failed entry step is returned, whatever became of the thread's removal.
        return err;
    }
    touch_dir(dir, 1);
    return 0;
}

// On success fd stands on the entry itself, not on its thread, and its search key is the entry's
// key.
int hfs_cat_find_brec(super_block* sb, u32 cnid, hfs_find_data* fd)
{
    hfs_cat_build_key(sb, fd->search_key, cnid, nullptr);
    hfs_cat_rec rec;
    // A record shorter than the buffer leaves zeros behind it instead of stack contents.
    memset(&rec, 0, sizeof(rec));
    int res = hfs_brec_read(fd, &rec, sizeof(rec));
    if (res)
        return res;
    if (rec.type != HFS_CDR_THD && rec.type != HFS_CDR_FTH) {
        pr_err("hfs: found bad thread record in catalog\n");
        return -EIO;
    }
    // Copied without conversion, as both sides are big-endian.
    fd->search_key->cat.ParID = rec.thread.ParID;
    // The length comes from the disk, so it is checked before the copy into the fixed name buffer.
    // key_len keeps the 6 of the thread key; hfs_cat_keycmp goes by CName.len.
    int len = fd->search_key->cat.CName.len = rec.thread.CName.len;
    if (len > HFS_NAMELEN) {
        pr_err("hfs: bad catalog namelength\n");
        return -EIO;
    }
    memcpy(fd->search_key->cat.CName.name, rec.thread.CName.name, len);
    return hfs_brec_find(fd);
}

int hfs_cat_delete(u32 cnid, inode* dir, const qstr* str, bool free_rsrc)
{
    super_block* sb = dir->i_sb;
    hfs_find_guard fd(HFS_SB(sb)->cat_tree);
    if (fd.error())
        return fd.error();

    hfs_cat_build_key(sb, fd->search_key, (u32)dir->i_ino, str);
    int res = hfs_brec_find(fd.get());
    if (res)
        return res;

    int type = (s8)hfs_bnode_read_u8(fd->bnode, fd->entryoffset);
    // The resource fork is freed only on request, and only from a full-sized file record whose
    // number is cnid, so another file's blocks are not given away.
    if (free_rsrc && type == HFS_CDR_FIL && fd->entrylength >= (int)sizeof(hfs_cat_file)) {
        hfs_cat_file file;
        hfs_bnode_read(fd->bnode, &file, fd->entryoffset, sizeof(file));
        if (be32_to_cpu(file.FlNum) == cnid)
            hfs_free_fork(sb, &file, HFS_FK_RSRC);
    }
    fix_readers(dir, fd.get());

    res = hfs_brec_remove(fd.get());
    if (res)
        return res;
    hfs_cat_build_key(sb, fd->search_key, cnid, nullptr);
    res = hfs_brec_find(fd.get());
    // A failed search for the thread is no error, as a file may have none; the entry is already
    // gone and the directory still has to be updated.
    if (!res) {
        res = hfs_brec_remove(fd.get());
        if (res)
            return res;
    }
    touch_dir(dir, -1);
    return 0;
}

// The entry is inserted at its new place before the old one is removed, so a failure between the
// two leaves it present twice rather than lost. The thread is replaced last. A taken destination
// name gives -EEXIST.
int hfs_cat_move(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name,
                 hfs_cat_key* moved_key)
{
    super_block* sb = src_dir->i_sb;
    hfs_find_guard src_guard(HFS_SB(sb)->cat_tree);
    if (src_guard.error())
        return src_guard.error();
    hfs_find_data* src_fd = src_guard.get();
    // Each insert may split one node per level and add a new root: at depth 3 that is 2 * (3 + 1)
    // = 8 free nodes.
    int err = hfs_btree_reserve(src_fd->tree, 2 * (src_fd->tree->depth + 1));
    if (err)
        return err;
    // The second cursor shares the first one's lock and key buffers; each
    // search key is built right before its search.
    hfs_find_data dst_fd = *src_fd;
    // The copied cursor must not start with the first one's node, or both would put the same
    // reference.
    dst_fd.bnode = nullptr;
    struct [[nodiscard]] dst_release {
        hfs_find_data* fd;
        explicit dst_release(hfs_find_data* f) : fd(f) {}
        ~dst_release() { hfs_bnode_put(fd->bnode); }
        dst_release(const dst_release&) = delete;
        dst_release& operator=(const dst_release&) = delete;
    } release{&dst_fd};

    hfs_cat_rec entry;
    hfs_cat_build_key(sb, src_fd->search_key, (u32)src_dir->i_ino, src_name);
    err = hfs_brec_find(src_fd);
    if (err)
        return err;
    // The length comes from the tree and the copy goes into a record on the stack, so both bounds
    // are needed.
    if (src_fd->entrylength > (int)sizeof(entry) || src_fd->entrylength < 0)
        return -EIO;
    int entry_len = src_fd->entrylength;
    hfs_bnode_read(src_fd->bnode, &entry, src_fd->entryoffset, entry_len);

    hfs_cat_build_key(sb, dst_fd.search_key, (u32)dst_dir->i_ino, dst_name);
    err = expect_absent(&dst_fd);
    if (err)
        return err;
    err = hfs_brec_insert(&dst_fd, &entry, entry_len);
    if (err)
        return err;
    touch_dir(dst_dir, 1);

    // The source is searched again because the shared key buffer now holds the destination, and
    // the insert may have moved records between nodes.
    hfs_cat_build_key(sb, src_fd->search_key, (u32)src_dir->i_ino, src_name);
    err = hfs_brec_find(src_fd);
    if (err)
        return err;
    fix_readers(src_dir, src_fd);
    err = hfs_brec_remove(src_fd);
    if (err)
        return err;
    touch_dir(src_dir, -1);
    // The inode's record is found by this key: it changes under the tree's
    // lock, or a write of the inode between the move and the change finds
    // no record, drops the inode's new size and leaves it clean.
    hfs_cat_build_key(sb, reinterpret_cast<hfs_btree_key*>(moved_key), (u32)dst_dir->i_ino, dst_name);

    // Saved now because the new thread is built in the same record further down.
    int type = entry.type;
    if (type == HFS_CDR_FIL && !(entry.file.Flags & HFS_FIL_THD))
        return 0;

    // The old thread must go first: the new one has the same key, cnid with an empty name, and
    // would be refused with -EEXIST.
    hfs_cat_build_key(sb, src_fd->search_key, cnid, nullptr);
    err = hfs_brec_find(src_fd);
    if (err)
        return err;
    err = hfs_brec_remove(src_fd);
    if (err)
        return err;

    hfs_cat_build_key(sb, dst_fd.search_key, cnid, nullptr);
    int entry_size = hfs_cat_build_thread(sb, &entry, type == HFS_CDR_FIL ? HFS_CDR_FTH : HFS_CDR_THD,
                                          (u32)dst_dir->i_ino, dst_name);
    err = expect_absent(&dst_fd);
    if (err)
        return err;
    return hfs_brec_insert(&dst_fd, &entry, entry_size);
}
