// The HFS+ catalog: keys, thread and entry records, and the changes that
// keep every entry paired with its thread and its folder's count right:
// create, delete and rename.
#include "hfsplus_fs.h"
#include <drelm/string.h>

// Each operation fills the search key of a find context, searches the catalog tree, and then
// reads, inserts or removes at the place found. A key of cnid and empty name reaches a thread,
// whose parent and name in turn form the key of the file or folder record, so going from a number
// to its record takes two searches. Create, delete and rename hold one guarded context for their
// whole run and lend it to touch_dir, which searches again for the folder's own record. The key
// buffer is shared by all these steps, so a key has to be rebuilt after any step that searched for
// something else.
int hfsplus_cat_build_key(super_block* sb, hfsplus_btree_key* key, u32 parent, const qstr* str)
{
    key->cat.parent = cpu_to_be32(parent);
    int len = 0;
    if (str) {
        int err = hfsplus_asc2uni(sb, &key->cat.name, HFSPLUS_MAX_STRLEN, reinterpret_cast<const char*>(str->name),
                                  (int)str->len);
        // A name that does not fit is refused rather than cut: two long
        // names would otherwise become one.
        if (err)
            return err;
        len = be16_to_cpu(key->cat.name.length);
    } else {
        key->cat.name.length = 0;
    }
    // The 6 bytes are the parent (4) and the name's length field (2), and each 16-bit name unit
    // adds 2. A five-unit name gives 16, and a thread key, with no name, gives 6.
    key->key_len = cpu_to_be16((u16)(6 + 2 * len));
    return 0;
}

// Takes a name already in the on-disk form, so no conversion can fail. The length is clamped
// before the copy so that it cannot run past the key's name array; hfsplus_find_cat rejects longer
// names beforehand, so there the clamp does not cut anything.
void hfsplus_cat_build_key_uni(hfsplus_btree_key* key, u32 parent, const hfsplus_unistr* name)
{
    int ustrlen = be16_to_cpu(name->length);
    if (ustrlen > HFSPLUS_MAX_STRLEN)
        ustrlen = HFSPLUS_MAX_STRLEN;
    key->cat.parent = cpu_to_be32(parent);
    key->cat.name.length = cpu_to_be16((u16)ustrlen);
    memcpy(key->cat.name.unicode, name->unicode, 2 * ustrlen);
    key->key_len = cpu_to_be16((u16)(6 + 2 * ustrlen));
}

// The two root flags are set or cleared one by one so that other bits already in rootflags
// survive, while userflags is replaced whole. The dev field has several uses: the link count for a
// regular file, the device number for a block or character node, and zero for the rest.
void hfsplus_cat_set_perms(inode* i, hfsplus_perm* perms)
{
    if (i->i_flags & S_IMMUTABLE)
        perms->rootflags |= HFSPLUS_FLG_IMMUTABLE;
    else
        perms->rootflags &= (u8)~HFSPLUS_FLG_IMMUTABLE;
    if (i->i_flags & S_APPEND)
        perms->rootflags |= HFSPLUS_FLG_APPEND;
    else
        perms->rootflags &= (u8)~HFSPLUS_FLG_APPEND;
    perms->userflags = HFSPLUS_I(i)->userflags;
    perms->mode = cpu_to_be16(i->i_mode);
    perms->owner = cpu_to_be32(i->i_uid);
    perms->group = cpu_to_be32(i->i_gid);
    if (S_ISREG(i->i_mode))
        perms->dev = cpu_to_be32(i->i_nlink);
    else if (S_ISBLK(i->i_mode) || S_ISCHR(i->i_mode))
        perms->dev = cpu_to_be32(i->i_rdev);
    else
        perms->dev = 0;
}

namespace {

// Fills entry for one of three cases and returns the number of bytes to insert: a folder, a file
// whose cnid is its inode number, or a hard link, whose cnid differs from it. The memset matters
// because hfsplus_create_cat passes the buffer that just held the thread, whose bytes would
// otherwise end up in the new record.
int hfsplus_cat_build_record(hfsplus_cat_entry* entry, u32 cnid, inode* i)
{
    hfsplus_volume* sbi = HFSPLUS_SB(i->i_sb);
    __be32 now = hfsp_now2mt();
    if (S_ISDIR(i->i_mode)) {
        hfsplus_cat_folder* folder = &entry->folder;
        memset(folder, 0, sizeof(*folder));
        folder->type = cpu_to_be16(HFSPLUS_FOLDER);
        folder->id = cpu_to_be32(cnid);
        HFSPLUS_I(i)->create_date = folder->create_date = folder->content_mod_date = folder->attribute_mod_date =
            folder->access_date = now;
        hfsplus_cat_set_perms(i, &folder->permissions);
        if (i == sbi->private_dir)
            folder->user_info.frFlags |= cpu_to_be16(HFSP_FOLDER_INVISIBLE_LOCKED);
        return sizeof(*folder);
    }

    hfsplus_cat_file* file = &entry->file;
    memset(file, 0, sizeof(*file));
    file->type = cpu_to_be16(HFSPLUS_FILE);
    file->flags = cpu_to_be16(HFSPLUS_FILE_THREAD_EXISTS);
    file->id = cpu_to_be32(cnid);
    HFSPLUS_I(i)->create_date = file->create_date = file->content_mod_date = file->attribute_mod_date =
        file->access_date = now;
    // Equal numbers mean this record describes the inode itself, so it carries the permissions.
    // Otherwise it is a link entry that only refers to the inode through linkid, stored in
    // permissions.dev.
    if (cnid == i->i_ino) {
        hfsplus_cat_set_perms(i, &file->permissions);
        if (S_ISLNK(i->i_mode)) {
            file->user_info.fdType = cpu_to_be32(HFSP_SYMLINK_TYPE);
            file->user_info.fdCreator = cpu_to_be32(HFSP_SYMLINK_CREATOR);
        } else {
            // The mount's codes are the bytes as the option gave them.
            file->user_info.fdType = sbi->type;
            file->user_info.fdCreator = sbi->creator;
        }
        // Must follow hfsplus_cat_set_perms, which fills both flag bytes tested here.
        if (HFSPLUS_FLG_IMMUTABLE & (file->permissions.rootflags | file->permissions.userflags))
            file->flags |= cpu_to_be16(HFSPLUS_FILE_LOCKED);
    } else {
        file->user_info.fdType = cpu_to_be32(HFSP_HARDLINK_TYPE);
        file->user_info.fdCreator = cpu_to_be32(HFSP_HFSPLUS_CREATOR);
        file->user_info.fdFlags = cpu_to_be16(HFSP_FINDER_HASBUNDLE);
        // Replaces the date set above with that of the private folder, so sbi->private_dir must be
        // set before a hard link is created.
        file->create_date = HFSPLUS_I(sbi->private_dir)->create_date;
        file->permissions.dev = cpu_to_be32(HFSPLUS_I(i)->linkid);
    }
    return sizeof(*file);
}

// Searches the exact key; found is -EEXIST, absent is 0.
int expect_absent(hfsplus_find_data* fd)
{
    int err = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (err == -ENOENT)
        return 0;
    // Errors other than -ENOENT pass through unchanged, so a failed read is not mistaken for a
    // free key.
    return err ? err : -EEXIST;
}

}  // namespace

namespace {

// The folder gained or lost an entry.  Its record's count changes in the
// same hold of the catalog, not only at the folder inode's next write: a
// commit may copy the catalog in between.  fd's search is spent.
void touch_dir(hfsplus_find_data* fd, inode* dir, int delta)
{
    // A folder's i_size is its entry count plus 2: an empty folder has 2, and its first entry
    // makes it 3, which is written below as a valence of 1.
    dir->i_size += delta;
    dir->i_mtime = dir->i_ctime = hfsplus_now_sec();
    hfsplus_mark_inode_dirty(dir, HFSPLUS_I_CAT_DIRTY);
    // If the folder's record cannot be found or is not a full folder record, only the direct write
    // is skipped; the inode is already marked dirty with the new size.
    if (hfsplus_find_cat(dir->i_sb, (u32)dir->i_ino, fd) ||
        hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset) != HFSPLUS_FOLDER ||
        fd->entrylength < (int)sizeof(hfsplus_cat_folder))
        return;
    __be32 valence = cpu_to_be32((u32)(dir->i_size - 2));
    hfsplus_bnode_write(fd->bnode, &valence, fd->entryoffset + (int)__builtin_offsetof(hfsplus_cat_folder, valence),
                        sizeof(valence));
}

}  // namespace

// Returns the record's length, or the conversion's error, so callers test for a negative value.
// The fixed part is 10 bytes: type 2, reserved 2, parent 4, name length 2. A three-unit name
// therefore gives 16.
int hfsplus_fill_cat_thread(super_block* sb, hfsplus_cat_entry* entry, int type, u32 parentid, const qstr* str)
{
    entry->type = cpu_to_be16((u16)type);
    entry->thread.reserved = 0;
    entry->thread.parentID = cpu_to_be32(parentid);
    int err = hfsplus_asc2uni(sb, &entry->thread.nodeName, HFSPLUS_MAX_STRLEN,
                              reinterpret_cast<const char*>(str->name), (int)str->len);
    if (err)
        return err;
    return 10 + be16_to_cpu(entry->thread.nodeName.length) * 2;
}

// On success fd stands on the file or folder record, not on the thread, and its search key holds
// that record's parent and name. The caller's former key is lost.
int hfsplus_find_cat(super_block* sb, u32 cnid, hfsplus_find_data* fd)
{
    hfsplus_cat_build_key(sb, fd->search_key, cnid, nullptr);
    hfsplus_cat_entry tmp;
    // A thread is usually shorter than the union, so the part the read does not fill stays zero.
    memset(&tmp, 0, sizeof(tmp));
    int err = hfsplus_brec_read(fd, &tmp, sizeof(tmp));
    if (err)
        return err;
    u16 type = be16_to_cpu(tmp.type);
    if (type != HFSPLUS_FOLDER_THREAD && type != HFSPLUS_FILE_THREAD) {
        pr_err("hfs: found bad thread record in catalog\n");
        return -EIO;
    }
    // Checked here because hfsplus_cat_build_key_uni would silently shorten the name and the
    // search would then be for a different key.
    if (be16_to_cpu(tmp.thread.nodeName.length) > HFSPLUS_MAX_STRLEN) {
        pr_err("hfs: catalog name length corrupted\n");
        return -EIO;
    }
    hfsplus_cat_build_key_uni(fd->search_key, be32_to_cpu(tmp.thread.parentID), &tmp.thread.nodeName);
    return hfsplus_brec_find(fd, hfs_find_rec_by_key);
}

// Inserts the thread first and the file or folder record second, and counts the entry in dir only
// when both are in. The reservation allows each insert one node per level and one for a new root:
// at depth 3, 2 * (3 + 1) = 8.
int hfsplus_create_cat(u32 cnid, inode* dir, const qstr* str, inode* i)
{
    super_block* sb = dir->i_sb;
    hfsplus_find_guard fd(HFSPLUS_SB(sb)->cat_tree);
    if (fd.error())
        return fd.error();
    // Room for both inserts first: a split that runs out of room half-way
    // would leave the tree damaged.
    int err = hfsplus_btree_reserve(fd->tree, 2 * (fd->tree->depth + 1));
    if (err)
        return err;

    hfsplus_cat_entry entry;
    hfsplus_cat_build_key(sb, fd->search_key, cnid, nullptr);
    int entry_size = hfsplus_fill_cat_thread(sb, &entry, S_ISDIR(i->i_mode) ? HFSPLUS_FOLDER_THREAD : HFSPLUS_FILE_THREAD,
                                             (u32)dir->i_ino, str);
    if (entry_size < 0)
        return entry_size;
    // A thread already stored under this cnid ends the create with -EEXIST before anything has
    // changed.
    err = expect_absent(fd.get());
    if (err)
        return err;
    err = hfsplus_brec_insert(fd.get(), &entry, entry_size);
    if (err)
        return err;

    // A duplicate name is noticed only here, after the thread went in, so this failure too must go
    // through the removal below.
    err = hfsplus_cat_build_key(sb, fd->search_key, (u32)dir->i_ino, str);
    if (!err)
        err = expect_absent(fd.get());
    if (!err) {
        entry_size = hfsplus_cat_build_record(&entry, cnid, i);
        err = hfsplus_brec_insert(fd.get(), &entry, entry_size);
    }
    if (err) {
        // No thread may outlive a failed create.
        hfsplus_cat_build_key(sb, fd->search_key, cnid, nullptr);
        // The result of this clean-up is not reported; the caller gets the error that caused it.
        if (!hfsplus_brec_find(fd.get(), hfs_find_rec_by_key))
            hfsplus_brec_remove(fd.get());
        return err;
    }
    touch_dir(fd.get(), dir, 1);
    return 0;
}

// With a null str the name is taken from the thread of cnid, otherwise str is used. In both cases
// the parent is dir, which must be the folder that holds the entry.
int hfsplus_delete_cat(u32 cnid, inode* dir, const qstr* str, bool free_rsrc)
{
    super_block* sb = dir->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    hfsplus_find_guard fd(sbi->cat_tree);
    if (fd.error())
        return fd.error();

    int err;
    if (!str) {
        hfsplus_cat_build_key(sb, fd->search_key, cnid, nullptr);
        err = hfsplus_brec_find(fd.get(), hfs_find_rec_by_key);
        if (err)
            return err;
        if (fd->entrylength < HFSPLUS_MIN_THREAD_SZ)
            return -EIO;
        int off = fd->entryoffset + (int)__builtin_offsetof(hfsplus_cat_thread, nodeName);
        hfsplus_unistr* name = &fd->search_key->cat.name;
        // The name is copied in its stored form, straight into the key, and its length is checked
        // before the characters are read into the fixed array.
        hfsplus_bnode_read(fd->bnode, &name->length, off, 2);
        int len = be16_to_cpu(name->length);
        if (len > HFSPLUS_MAX_STRLEN)
            return -EIO;
        hfsplus_bnode_read(fd->bnode, name->unicode, off + 2, len * 2);
        fd->search_key->cat.parent = cpu_to_be32((u32)dir->i_ino);
        fd->search_key->key_len = cpu_to_be16((u16)(6 + 2 * len));
    } else {
        err = hfsplus_cat_build_key(sb, fd->search_key, (u32)dir->i_ino, str);
        if (err)
            return err;
    }

    err = hfsplus_brec_find(fd.get(), hfs_find_rec_by_key);
    if (err)
        return err;
    // The type and the resource fork must be read before the removal, after which fd no longer
    // stands on this record. The type is needed again at the end to decide on the attributes.
    u16 type = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset);
    if (free_rsrc && type == HFSPLUS_FILE) {
        hfsplus_fork_raw fork;
        hfsplus_bnode_read(fd->bnode, &fork, fd->entryoffset + (int)__builtin_offsetof(hfsplus_cat_file, rsrc_fork),
                           sizeof(fork));
        hfsplus_free_fork(sb, cnid, &fork, HFSPLUS_TYPE_RSRC);
    }

    // Open listings of the folder past this entry move back by one.
    for (hfsplus_readdir_data* rd : list_entries(&HFSPLUS_I(dir)->open_dir_list, &hfsplus_readdir_data::list))
        if (fd->tree->keycmp(fd->search_key, reinterpret_cast<hfsplus_btree_key*>(&rd->key)) < 0)
            rd->filp->f_pos--;

    // The loop above compares against this entry's key, so it has to run before the search key is
    // rebuilt for the thread.
    err = hfsplus_brec_remove(fd.get());
    if (err)
        return err;
    hfsplus_cat_build_key(sb, fd->search_key, cnid, nullptr);
    err = hfsplus_brec_find(fd.get(), hfs_find_rec_by_key);
    if (err)
        return err;
    err = hfsplus_brec_remove(fd.get());
    if (err)
        return err;

    touch_dir(fd.get(), dir, -1);
    // The entry is gone whatever its attributes do: records a failure
    // leaves name no file (fsck drops them), and a search that fails says
    // so on the console; -ENOENT is the walk's end.
    if ((type == HFSPLUS_FILE || type == HFSPLUS_FOLDER) && sbi->attr_tree)
        (void)hfsplus_delete_all_attrs(dir, cnid);
    return 0;
}

// Inserts a copy of the record under the new key, removes the old one, then replaces the thread.
// An existing destination gives -EEXIST before any change.
int hfsplus_rename_cat(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name)
{
    super_block* sb = src_dir->i_sb;
    hfsplus_find_guard src_guard(HFSPLUS_SB(sb)->cat_tree);
    if (src_guard.error())
        return src_guard.error();
    hfsplus_find_data* src_fd = src_guard.get();
    // Room for both records' inserts first: a rename that runs out of room
    // half-way would leave the entry without its thread.
    int err = hfsplus_btree_reserve(src_fd->tree, 2 * (src_fd->tree->depth + 1));
    if (err)
        return err;
    // The second context shares the first one's lock and key buffers; each
    // search key is built right before its search.
    hfsplus_find_data dst_fd = *src_fd;
    // The copied pointer carries no reference of its own; left in place, the node could be
    // released once by dst_release and again by the guard.
    dst_fd.bnode = nullptr;
    // Releases only the node, since the lock and key buffers belong to src_guard. Being declared
    // later, it is destroyed first, while the lock is still held.
    struct [[nodiscard]] dst_release {
        hfsplus_find_data* fd;
        explicit dst_release(hfsplus_find_data* f) : fd(f) {}
        ~dst_release() { hfsplus_bnode_put(fd->bnode); }
        dst_release(const dst_release&) = delete;
        dst_release& operator=(const dst_release&) = delete;
    } release{&dst_fd};

    hfsplus_cat_entry entry;
    err = hfsplus_cat_build_key(sb, src_fd->search_key, (u32)src_dir->i_ino, src_name);
    if (err)
        return err;
    err = hfsplus_brec_find(src_fd, hfs_find_rec_by_key);
    if (err)
        return err;
    // The length comes from the disk and bounds the read into the buffer on the stack.
    if (src_fd->entrylength > (int)sizeof(entry) || src_fd->entrylength < 0)
        return -EIO;
    int entry_len = src_fd->entrylength;
    hfsplus_bnode_read(src_fd->bnode, &entry, src_fd->entryoffset, entry_len);

    err = hfsplus_cat_build_key(sb, dst_fd.search_key, (u32)dst_dir->i_ino, dst_name);
    if (err)
        return err;
    err = expect_absent(&dst_fd);
    if (err)
        return err;
    err = hfsplus_brec_insert(&dst_fd, &entry, entry_len);
    if (err)
        return err;
    touch_dir(src_fd, dst_dir, 1);

    // The old record must be searched for again: the insert may have shifted records or split a
    // node, and touch_dir has used src_fd for another search.
    hfsplus_cat_build_key(sb, src_fd->search_key, (u32)src_dir->i_ino, src_name);
    err = hfsplus_brec_find(src_fd, hfs_find_rec_by_key);
    if (err)
        return err;
    err = hfsplus_brec_remove(src_fd);
    if (err)
        return err;
    // Within one folder the two calls cancel out, for example size 5 to 6 and back to 5.
    touch_dir(src_fd, src_dir, -1);

    hfsplus_cat_build_key(sb, src_fd->search_key, cnid, nullptr);
    err = hfsplus_brec_find(src_fd, hfs_find_rec_by_key);
    if (err)
        return err;
    // The old thread's type is kept, so a folder's thread stays a folder's thread under its new
    // name.
    int type = hfsplus_bnode_read_u16(src_fd->bnode, src_fd->entryoffset);
    err = hfsplus_brec_remove(src_fd);
    if (err)
        return err;

    // The thread's key does not change, but its contents name the parent and the entry, and its
    // length follows the name: going from one unit to four takes it from 12 to 18 bytes. It is
    // therefore removed and inserted anew rather than overwritten.
    hfsplus_cat_build_key(sb, dst_fd.search_key, cnid, nullptr);
    int entry_size = hfsplus_fill_cat_thread(sb, &entry, type, (u32)dst_dir->i_ino, dst_name);
    if (entry_size < 0)
        return entry_size;
    err = expect_absent(&dst_fd);
    if (!err)
        err = hfsplus_brec_insert(&dst_fd, &entry, entry_size);
    hfsplus_mark_inode_dirty(dst_dir, HFSPLUS_I_CAT_DIRTY);
    hfsplus_mark_inode_dirty(src_dir, HFSPLUS_I_CAT_DIRTY);
    return err;
}
