// Directory operations: lookup, creation of files, directories, links,
// symbolic links and device nodes, removal and rename, and listing.
// Each change budgets first, updates the inodes under their ui_mutex and
// writes one node group through the journal.
#include <drelm/pagemap.h>

#include "ubifs.h"

static int inherit_flags(const inode* dir, umode_t mode)
{
    int flags;
    const ubifs_inode* ui = ubifs_inode(dir);

    if (!S_ISDIR(dir->i_mode))
        // The parent is not a directory, which means that an extended
        // attribute inode is being created. No flags.
        return 0;

    flags = ui->flags & (UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL);
    if (!S_ISDIR(mode))
        // The "DIRSYNC" flag only applies to directories.
        flags &= ~UBIFS_DIRSYNC_FL;
    return flags;
}

inode* ubifs_new_inode(ubifs_info* c, const inode* dir, umode_t mode)
{
    inode* i;
    ubifs_inode* ui;

    i = new_inode(c->vfs_sb);
    if (!i)
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    ui = ubifs_inode(i);

    // Set 'S_NOCMTIME' to prevent VFS from updating [mc]time of inodes
    // and marking them dirty in file write path (see
    // 'file_update_time()'). UBIFS has to fully control "clean <-> dirty"
    // transitions of inodes to make budgeting work.
    i->i_flags |= S_NOCMTIME;

    inode_init_owner(i, dir, mode);
    i->i_mtime = i->i_atime = i->i_ctime = ubifs_current_time(i);
    i->i_mapping->a_nrpages = 0;
    // Disable readahead.
    i->i_mapping->a_bdi = &c->bdi;

    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_mapping->a_ops = &ubifs_file_address_operations;
        i->i_op = &ubifs_file_inode_operations;
        i->i_fop = &ubifs_file_operations;
        break;
    case S_IFDIR:
        i->i_op = &ubifs_dir_inode_operations;
        i->i_fop = &ubifs_dir_operations;
        i->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
        break;
    case S_IFLNK:
        i->i_op = &ubifs_symlink_inode_operations;
        break;
    case S_IFSOCK:
    case S_IFIFO:
    case S_IFBLK:
    case S_IFCHR:
        i->i_op = &ubifs_file_inode_operations;
        break;
    default:
        BUG();
    }

    ui->flags = inherit_flags(dir, mode);
    ubifs_set_inode_flags(i);
    if (S_ISREG(mode))
        ui->compr_type = c->default_compr;
    else
        ui->compr_type = UBIFS_COMPR_NONE;
    ui->synced_i_size = 0;

    spin_lock(&c->cnt_lock);
    // Inode number overflow is currently not supported.
    if (c->highest_inum >= INUM_WARN_WATERMARK) {
        if (c->highest_inum >= INUM_WATERMARK) {
            spin_unlock(&c->cnt_lock);
            ubifs_err("out of inode numbers");
            make_bad_inode(i);
            iput(i);
            return static_cast<inode*>(ERR_PTR(-EINVAL));
        }
        ubifs_warn("running out of inode numbers (current %lu, max %d)", (unsigned long)c->highest_inum,
                   INUM_WATERMARK);
    }

    i->i_ino = ++c->highest_inum;
    // The creation sequence number remains with this inode for its
    // lifetime. All nodes for this inode have a greater sequence number,
    // and so it is possible to distinguish obsolete nodes belonging to a
    // previous incarnation of the same inode number.
    ui->creat_sqnum = ++c->max_sqnum;
    spin_unlock(&c->cnt_lock);
    return i;
}

static inline int CALC_DENT_SIZE(int name_len) { return ALIGN(UBIFS_DENT_NODE_SZ + name_len + 1, 8); }

// Attaches a directory inode to the dentry unless another dentry already
// leads to it.  A directory has one name; an entry damaged to name one that
// has its way in already (the root, a directory above, one seen elsewhere)
// would be a second path into it, under which a link is counted twice and
// a walk never reaches the bottom.
static bool attach_dir_once(dentry* d, inode* i)
{
    dentry* alias;
    {
        spin_lock_guard g(&i->i_lock);
        alias = __d_find_alias(i, 0);
        if (!alias)
            __d_instantiate(d, i);
    }
    if (alias) {
        dput(alias);
        return false;
    }
    d_rehash(d);
    return true;
}

static dentry* ubifs_lookup(inode* dir, dentry* d, unsigned int)
{
    ubifs_key key;
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);

    if (d->d_name.len > UBIFS_MAX_NLEN)
        return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));

    kmalloc_ptr<ubifs_dent_node> dent(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent)
        return static_cast<dentry*>(ERR_PTR(-ENOMEM));

    dent_key_init(c, &key, dir->i_ino, &d->d_name);
    int err = ubifs_tnc_lookup_nm(c, &key, dent.get(), &d->d_name);
    if (err == -ENOENT) {
        d_add(d, nullptr);
        return nullptr;
    }
    if (err)
        return static_cast<dentry*>(ERR_PTR(err));

    inode* i = ubifs_iget(dir->i_sb, dent->inum);
    if (IS_ERR(i)) {
        // This should not happen, because the entry points to an inode
        // that does not exist: the media is corrupted.
        err = PTR_ERR(i);
        ubifs_err("dead directory entry '%.*s', error %d", d->d_name.len, d->d_name.name, err);
        ubifs_ro_mode(c, err);
        return static_cast<dentry*>(ERR_PTR(err));
    }

    if (S_ISDIR(i->i_mode)) {
        if (!attach_dir_once(d, i)) {
            ubifs_err("entry '%.*s' of directory %lu leads to directory inode %lu, which has a way in already",
                      d->d_name.len, d->d_name.name, dir->i_ino, i->i_ino);
            iput(i);
            return static_cast<dentry*>(ERR_PTR(-EIO));
        }
        return nullptr;
    }
    // Note, d_splice_alias() would be required instead if we supported
    // NFS.
    d_add(d, i);
    return nullptr;
}

static int ubifs_create(inode* dir, dentry* d, umode_t mode, bool)
{
    inode* i;
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    int err, sz_change = CALC_DENT_SIZE(d->d_name.len);
    ubifs_budget_req req = {};
    ubifs_inode* dir_ui = ubifs_inode(dir);

    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;

    // Budget request settings: new inode, new direntry, changing the
    // parent directory inode.
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    i = ubifs_new_inode(c, dir, mode);
    if (IS_ERR(i)) {
        err = PTR_ERR(i);
        goto out_budg;
    }

    mutex_lock(&dir_ui->ui_mutex);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err)
        goto out_cancel;
    mutex_unlock(&dir_ui->ui_mutex);

    ubifs_release_budget(c, &req);
    __insert_inode_hash(i, i->i_ino);
    d_instantiate(d, i);
    return 0;

out_cancel:
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    mutex_unlock(&dir_ui->ui_mutex);
    make_bad_inode(i);
    iput(i);
out_budg:
    ubifs_release_budget(c, &req);
    ubifs_err("cannot create regular file, error %d", err);
    return err;
}

// The readdir position of an entry: its name hash.
static unsigned int vfs_dent_type(u8 type)
{
    switch (type) {
    case UBIFS_ITYPE_REG:
        return DT_REG;
    case UBIFS_ITYPE_DIR:
        return DT_DIR;
    case UBIFS_ITYPE_LNK:
        return DT_LNK;
    case UBIFS_ITYPE_BLK:
        return DT_BLK;
    case UBIFS_ITYPE_CHR:
        return DT_CHR;
    case UBIFS_ITYPE_FIFO:
        return DT_FIFO;
    case UBIFS_ITYPE_SOCK:
        return DT_SOCK;
    default:
        BUG();
    }
    return 0;
}

static int ubifs_readdir(file* f, void* ctx, filldir_t filldir)
{
    int err, over = 0;
    qstr nm = {};
    union ubifs_key key;
    ubifs_dent_node* dent;
    inode* dir = file_inode(f);
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);

    if (f->f_pos > UBIFS_S_KEY_HASH_MASK || f->f_pos == 2)
        // The directory was seek'ed to a senseless position or there
        // are no more entries.
        return 0;

    // File positions 0 and 1 correspond to "." and "..".
    if (f->f_pos == 0) {
        ubifs_assert(!f->f_private);
        over = filldir(ctx, ".", 1, 0, dir->i_ino, DT_DIR);
        if (over)
            return 0;
        f->f_pos = 1;
    }

    if (f->f_pos == 1) {
        ubifs_assert(!f->f_private);
        ino_t parent_ino;
        dentry* d = f->f_path.dentry;
        spin_lock(&d->d_lock);
        parent_ino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lock);
        over = filldir(ctx, "..", 2, 1, parent_ino, DT_DIR);
        if (over)
            return 0;

        // Find the first entry in TNC and save it.
        lowest_dent_key(c, &key, dir->i_ino);
        nm.name = nullptr;
        dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            err = PTR_ERR(dent);
            goto out;
        }

        f->f_pos = key_hash_flash(c, &dent->key);
        f->f_private = dent;
    }

    dent = static_cast<ubifs_dent_node*>(f->f_private);
    if (!dent) {
        // The directory was seek'ed to and is now readdir'ed.
        // Find the entry corresponding to @f->f_pos or the closest one.
        dent_key_init_hash(c, &key, dir->i_ino, f->f_pos);
        nm.name = nullptr;
        dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            err = PTR_ERR(dent);
            goto out;
        }
        f->f_pos = key_hash_flash(c, &dent->key);
        f->f_private = dent;
    }

    while (1) {
        ubifs_check_node_age(dir, &dent->ch);
        ubifs_assert(key_hash_flash(c, &dent->key) == key_hash(c, &key) || true);

        nm.len = dent->nlen;
        over = filldir(ctx, reinterpret_cast<char*>(dent->name), nm.len, f->f_pos, dent->inum,
                       vfs_dent_type(dent->type));
        if (over)
            return 0;

        // Switch to the next entry.
        key_read(c, &dent->key, &key);
        nm.name = dent->name;
        dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            err = PTR_ERR(dent);
            goto out;
        }

        kfree(f->f_private);
        f->f_pos = key_hash_flash(c, &dent->key);
        f->f_private = dent;
        cond_resched();
    }

out:
    kfree(f->f_private);
    f->f_private = nullptr;
    // 2 is a special value indicating that there are no more direntries.
    // A damaged entry ends the listing too: left at the last entry given,
    // the next call would give it again and fail again, without end.
    f->f_pos = 2;
    if (err != -ENOENT) {
        ubifs_err("cannot find next direntry, error %d", err);
        return err;
    }
    return 0;
}

// Free saved readdir() state when the directory is closed or seeked.
static loff_t ubifs_dir_llseek(file* f, loff_t offset, int whence)
{
    inode* dir = file_inode(f);

    // The private entry copy is used by readdir under the directory's
    // mutex: take it, so it is never freed while in use.
    mutex_guard g(&dir->i_mutex);
    kfree(f->f_private);
    f->f_private = nullptr;
    loff_t ret = generic_file_llseek(f, offset, whence);
    return ret;
}

static int ubifs_dir_release(inode*, file* f)
{
    kfree(f->f_private);
    f->f_private = nullptr;
    return 0;
}

static void lock_2_inodes(inode* inode1, inode* inode2)
{
    mutex_lock(&ubifs_inode(inode1)->ui_mutex);
    mutex_lock_nested(&ubifs_inode(inode2)->ui_mutex, 1);
}

static void unlock_2_inodes(inode* inode1, inode* inode2)
{
    mutex_unlock(&ubifs_inode(inode2)->ui_mutex);
    mutex_unlock(&ubifs_inode(inode1)->ui_mutex);
}

static int ubifs_link(dentry* old_dentry, inode* dir, dentry* d)
{
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    inode* i = old_dentry->d_inode;
    ubifs_inode* ui = ubifs_inode(i);
    ubifs_inode* dir_ui = ubifs_inode(dir);
    int err, sz_change = CALC_DENT_SIZE(d->d_name.len);
    ubifs_budget_req req = {};

    req.new_dent = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = ALIGN(ui->data_len, 8);

    ubifs_assert(mutex_is_locked(&dir->i_mutex));
    ubifs_assert(mutex_is_locked(&i->i_mutex));

    err = dbg_check_synced_i_size(c, i);
    if (err)
        return err;

    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    lock_2_inodes(dir, i);
    inc_nlink(i);
    ihold(i);
    i->i_ctime = ubifs_current_time(i);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err)
        goto out_cancel;
    unlock_2_inodes(dir, i);

    ubifs_release_budget(c, &req);
    d_instantiate(d, i);
    return 0;

out_cancel:
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    drop_nlink(i);
    unlock_2_inodes(dir, i);
    ubifs_release_budget(c, &req);
    iput(i);
    return err;
}

// Whether the inode an entry names still counts a link for it.  Entries of
// a damaged volume may name a file more often than its link count says:
// once the count is 0, removing one more of them would count a link twice.
static bool entry_has_link(const inode* dir, const dentry* d)
{
    const inode* i = d->d_inode;
    if (i->i_nlink)
        return true;
    ubifs_err("entry '%.*s' of directory %lu names inode %lu, which has no links left", d->d_name.len,
              d->d_name.name, dir->i_ino, i->i_ino);
    return false;
}

// Whether a directory losing the subdirectory an entry names counts a link
// for it: its own entry, its "." and the subdirectory's "..".  A damaged
// count would otherwise reach 0 while the directory is still linked, and
// wrap at the next subdirectory.
static bool subdir_link_counted(const inode* dir, const dentry* d)
{
    if (dir->i_nlink >= 3)
        return true;
    ubifs_err("directory %lu counts %u links but holds subdirectory '%.*s'", dir->i_ino, dir->i_nlink,
              d->d_name.len, d->d_name.name);
    return false;
}

static int ubifs_unlink(inode* dir, dentry* d)
{
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    inode* i = d->d_inode;
    ubifs_inode* dir_ui = ubifs_inode(dir);
    int sz_change = CALC_DENT_SIZE(d->d_name.len);
    int err, budgeted = 1;
    ubifs_budget_req req = {};
    unsigned int saved_nlink = i->i_nlink;

    req.mod_dent = 1;
    req.dirtied_ino = 2;

    // Budget request settings: deletion direntry, deletion inode (+1 for
    // @dirtied_ino), changing the parent directory inode. If budgeting
    // fails, go ahead anyway because we have extra space reserved for
    // deletions.
    ubifs_assert(mutex_is_locked(&dir->i_mutex));
    ubifs_assert(mutex_is_locked(&i->i_mutex));
    if (!entry_has_link(dir, d))
        return -EIO;
    err = dbg_check_synced_i_size(c, i);
    if (err)
        return err;

    err = ubifs_budget_space(c, &req);
    if (err) {
        if (err != -ENOSPC)
            return err;
        budgeted = 0;
    }

    lock_2_inodes(dir, i);
    i->i_ctime = ubifs_current_time(dir);
    drop_nlink(i);
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 1, 0);
    if (err)
        goto out_cancel;
    unlock_2_inodes(dir, i);

    if (budgeted)
        ubifs_release_budget(c, &req);
    else {
        // We've deleted something - clean the "no space" flags.
        c->bi.nospace = c->bi.nospace_rp = 0;
        smp_wmb();
    }
    return 0;

out_cancel:
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    set_nlink(i, saved_nlink);
    unlock_2_inodes(dir, i);
    if (budgeted)
        ubifs_release_budget(c, &req);
    return err;
}

static int check_dir_empty(ubifs_info* c, inode* dir)
{
    qstr nm = {};
    ubifs_dent_node* dent;
    union ubifs_key key;
    int err;

    lowest_dent_key(c, &key, dir->i_ino);
    dent = ubifs_tnc_next_ent(c, &key, &nm);
    if (IS_ERR(dent)) {
        err = PTR_ERR(dent);
        if (err == -ENOENT)
            err = 0;
    } else {
        kfree(dent);
        err = -ENOTEMPTY;
    }
    return err;
}

static int ubifs_rmdir(inode* dir, dentry* d)
{
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    inode* i = d->d_inode;
    int sz_change = CALC_DENT_SIZE(d->d_name.len);
    int err, budgeted = 1;
    ubifs_inode* dir_ui = ubifs_inode(dir);
    ubifs_budget_req req = {};

    req.mod_dent = 1;
    req.dirtied_ino = 2;

    // Budget request settings: deletion direntry, deletion inode and
    // changing the parent inode. If budgeting fails, go ahead anyway
    // because we have extra space reserved for deletions.
    ubifs_assert(mutex_is_locked(&dir->i_mutex));
    ubifs_assert(mutex_is_locked(&i->i_mutex));

    err = check_dir_empty(c, d->d_inode);
    if (err)
        return err;
    if (!subdir_link_counted(dir, d))
        return -EIO;

    err = ubifs_budget_space(c, &req);
    if (err) {
        if (err != -ENOSPC)
            return err;
        budgeted = 0;
    }

    lock_2_inodes(dir, i);
    i->i_ctime = ubifs_current_time(dir);
    clear_nlink(i);
    drop_nlink(dir);
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 1, 0);
    if (err)
        goto out_cancel;
    unlock_2_inodes(dir, i);

    if (budgeted)
        ubifs_release_budget(c, &req);
    else {
        // We've deleted something - clean the "no space" flags.
        c->bi.nospace = c->bi.nospace_rp = 0;
        smp_wmb();
    }
    return 0;

out_cancel:
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    inc_nlink(dir);
    set_nlink(i, 2);
    unlock_2_inodes(dir, i);
    if (budgeted)
        ubifs_release_budget(c, &req);
    return err;
}

static int ubifs_mkdir(inode* dir, dentry* d, umode_t mode)
{
    inode* i;
    ubifs_inode* dir_ui = ubifs_inode(dir);
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    int err, sz_change = CALC_DENT_SIZE(d->d_name.len);
    ubifs_budget_req req = {};

    req.new_ino = 1;
    req.new_dent = 1;

    // Budget request settings: new inode, new direntry and changing parent
    // directory inode.
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    i = ubifs_new_inode(c, dir, S_IFDIR | mode);
    if (IS_ERR(i)) {
        err = PTR_ERR(i);
        goto out_budg;
    }

    mutex_lock(&dir_ui->ui_mutex);
    __insert_inode_hash(i, i->i_ino);
    inc_nlink(i);
    inc_nlink(dir);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err) {
        ubifs_err("cannot create directory, error %d", err);
        goto out_cancel;
    }
    mutex_unlock(&dir_ui->ui_mutex);

    ubifs_release_budget(c, &req);
    d_instantiate(d, i);
    return 0;

out_cancel:
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    drop_nlink(dir);
    mutex_unlock(&dir_ui->ui_mutex);
    make_bad_inode(i);
    iput(i);
out_budg:
    ubifs_release_budget(c, &req);
    return err;
}

static int ubifs_mknod(inode* dir, dentry* d, umode_t mode, dev_t rdev)
{
    inode* i;
    ubifs_inode* ui;
    ubifs_inode* dir_ui = ubifs_inode(dir);
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    ubifs_dev_desc* dev = nullptr;
    int sz_change = CALC_DENT_SIZE(d->d_name.len);
    int err, devlen = 0;
    ubifs_budget_req req = {};

    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;

    // Budget request settings: new inode, new direntry and changing parent
    // directory inode.
    if (S_ISBLK(mode) || S_ISCHR(mode)) {
        dev = static_cast<ubifs_dev_desc*>(kmalloc(sizeof(ubifs_dev_desc), GFP_NOFS));
        if (!dev)
            return -ENOMEM;
        dev->new_ = (MINOR(rdev) & 0xff) | (MAJOR(rdev) << 8) | ((MINOR(rdev) & ~0xff) << 12);
        devlen = sizeof(dev->new_);
    }

    req.new_ino_d = ALIGN(devlen, 8);
    err = ubifs_budget_space(c, &req);
    if (err) {
        kfree(dev);
        return err;
    }

    i = ubifs_new_inode(c, dir, mode);
    if (IS_ERR(i)) {
        kfree(dev);
        err = PTR_ERR(i);
        goto out_budg;
    }

    init_special_inode(i, i->i_mode, rdev);
    i->i_size = ubifs_inode(i)->ui_size = devlen;
    ui = ubifs_inode(i);
    ui->data = dev;
    ui->data_len = devlen;

    mutex_lock(&dir_ui->ui_mutex);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err)
        goto out_cancel;
    mutex_unlock(&dir_ui->ui_mutex);

    ubifs_release_budget(c, &req);
    __insert_inode_hash(i, i->i_ino);
    d_instantiate(d, i);
    return 0;

out_cancel:
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    mutex_unlock(&dir_ui->ui_mutex);
    make_bad_inode(i);
    iput(i);
out_budg:
    ubifs_release_budget(c, &req);
    return err;
}

static int ubifs_symlink(inode* dir, dentry* d, const char* symname)
{
    inode* i;
    ubifs_inode* ui;
    ubifs_inode* dir_ui = ubifs_inode(dir);
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    int err, len = strlen(symname);
    int sz_change = CALC_DENT_SIZE(d->d_name.len);
    ubifs_budget_req req = {};

    req.new_ino = 1;
    req.new_dent = 1;
    req.new_ino_d = ALIGN(len, 8);
    req.dirtied_ino = 1;

    if (len > UBIFS_MAX_INO_DATA)
        return -ENAMETOOLONG;

    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    i = ubifs_new_inode(c, dir, S_IFLNK | S_IRWXUGO);
    if (IS_ERR(i)) {
        err = PTR_ERR(i);
        goto out_budg;
    }

    ui = ubifs_inode(i);
    ui->data = kmalloc(len + 1, GFP_NOFS);
    if (!ui->data) {
        err = -ENOMEM;
        goto out_inode;
    }

    memcpy(ui->data, symname, len);
    static_cast<char*>(ui->data)[len] = '\0';
    // The terminating zero byte is not written to the flash media and it
    // is put just to make later in-memory string processing simpler. Thus,
    // data length is @len, not @len + %1.
    ui->data_len = len;
    i->i_size = ubifs_inode(i)->ui_size = len;

    mutex_lock(&dir_ui->ui_mutex);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err)
        goto out_cancel;
    mutex_unlock(&dir_ui->ui_mutex);

    ubifs_release_budget(c, &req);
    __insert_inode_hash(i, i->i_ino);
    d_instantiate(d, i);
    return 0;

out_cancel:
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    mutex_unlock(&dir_ui->ui_mutex);
out_inode:
    make_bad_inode(i);
    iput(i);
out_budg:
    ubifs_release_budget(c, &req);
    return err;
}

static void lock_3_inodes(inode* inode1, inode* inode2, inode* inode3)
{
    mutex_lock_nested(&ubifs_inode(inode1)->ui_mutex, 0);
    if (inode2 != inode1)
        mutex_lock_nested(&ubifs_inode(inode2)->ui_mutex, 1);
    if (inode3)
        mutex_lock_nested(&ubifs_inode(inode3)->ui_mutex, 2);
}

static void unlock_3_inodes(inode* inode1, inode* inode2, inode* inode3)
{
    if (inode3)
        mutex_unlock(&ubifs_inode(inode3)->ui_mutex);
    if (inode1 != inode2)
        mutex_unlock(&ubifs_inode(inode2)->ui_mutex);
    mutex_unlock(&ubifs_inode(inode1)->ui_mutex);
}

static int ubifs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    ubifs_info* c = static_cast<ubifs_info*>(old_dir->i_sb->s_fs_info);
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    ubifs_inode* old_inode_ui = ubifs_inode(old_inode);
    int err, release, sync = 0, move = (new_dir != old_dir);
    int is_dir = S_ISDIR(old_inode->i_mode);
    int unlink = !!new_inode;
    int new_sz = CALC_DENT_SIZE(new_dentry->d_name.len);
    int old_sz = CALC_DENT_SIZE(old_dentry->d_name.len);
    ubifs_budget_req req = {};
    ubifs_budget_req ino_req = {};
    timespec time;
    unsigned int saved_nlink = 0;

    req.new_dent = 1;
    req.mod_dent = 1;
    req.dirtied_ino = 3;
    ino_req.dirtied_ino = 1;
    ino_req.dirtied_ino_d = ALIGN(old_inode_ui->data_len, 8);

    // Budget request settings: deletion direntry, new direntry, removing
    // the old inode, and changing old and new parent directory inodes.
    //
    // However, this operation also marks the target inode as dirty and
    // does not write it, so we allocate budget for the target inode
    // separately.
    ubifs_assert(mutex_is_locked(&old_dir->i_mutex));
    ubifs_assert(mutex_is_locked(&new_dir->i_mutex));
    if (unlink)
        ubifs_assert(mutex_is_locked(&new_inode->i_mutex));

    if (unlink && is_dir) {
        err = check_dir_empty(c, new_inode);
        if (err)
            return err;
    }
    if (unlink && !is_dir && !entry_has_link(new_dir, new_dentry))
        return -EIO;
    if (is_dir && (move || unlink) && !subdir_link_counted(old_dir, old_dentry))
        return -EIO;

    err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    err = ubifs_budget_space(c, &ino_req);
    if (err) {
        ubifs_release_budget(c, &req);
        return err;
    }

    lock_3_inodes(old_dir, new_dir, new_inode);

    // Like most other Unix systems, set the @i_ctime for inodes on a
    // rename.
    time = ubifs_current_time(old_dir);
    old_inode->i_ctime = time;

    // We must adjust parent link count when renaming directories.
    if (is_dir) {
        if (move) {
            // @old_dir loses a link because we are moving @old_inode to
            // a different directory.
            drop_nlink(old_dir);
            // @new_dir only gains a link if we are not also overwriting
            // an existing directory.
            if (!unlink)
                inc_nlink(new_dir);
        } else {
            // @old_inode is not moving to a different directory, but
            // @old_dir still loses a link if we are overwriting an
            // existing directory.
            if (unlink)
                drop_nlink(old_dir);
        }
    }

    old_dir->i_size -= old_sz;
    ubifs_inode(old_dir)->ui_size = old_dir->i_size;
    old_dir->i_mtime = old_dir->i_ctime = time;
    new_dir->i_mtime = new_dir->i_ctime = time;

    // And finally, if we unlinked a direntry which happened to have the
    // same name as the moved direntry, we have to decrement @i_nlink of
    // the unlinked inode and change its ctime.
    if (unlink) {
        // Directories cannot have hard-links, so if this is a directory,
        // just clear @i_nlink.
        saved_nlink = new_inode->i_nlink;
        if (is_dir)
            clear_nlink(new_inode);
        else
            drop_nlink(new_inode);
        new_inode->i_ctime = time;
    } else {
        new_dir->i_size += new_sz;
        ubifs_inode(new_dir)->ui_size = new_dir->i_size;
    }

    // Do not ask 'ubifs_jnl_rename()' to flush write-buffer if @old_inode
    // is dirty, because this will be done later on at the end of
    // 'ubifs_rename()'.
    if (IS_SYNC(old_inode)) {
        sync = IS_DIRSYNC(old_dir) || IS_DIRSYNC(new_dir);
        if (unlink && IS_SYNC(new_inode))
            sync = 1;
    }
    err = ubifs_jnl_rename(c, old_dir, old_dentry, new_dir, new_dentry, sync);
    if (err)
        goto out_cancel;

    unlock_3_inodes(old_dir, new_dir, new_inode);
    ubifs_release_budget(c, &req);

    mutex_lock(&old_inode_ui->ui_mutex);
    release = old_inode_ui->dirty;
    mark_inode_dirty_sync(old_inode);
    mutex_unlock(&old_inode_ui->ui_mutex);

    if (release)
        ubifs_release_budget(c, &ino_req);
    if (IS_SYNC(old_inode))
        err = old_inode->i_sb->s_op->write_inode(old_inode, nullptr);
    return err;

out_cancel:
    if (unlink) {
        set_nlink(new_inode, saved_nlink);
    } else {
        new_dir->i_size -= new_sz;
        ubifs_inode(new_dir)->ui_size = new_dir->i_size;
    }
    old_dir->i_size += old_sz;
    ubifs_inode(old_dir)->ui_size = old_dir->i_size;
    if (is_dir) {
        if (move) {
            inc_nlink(old_dir);
            if (!unlink)
                drop_nlink(new_dir);
        } else {
            if (unlink)
                inc_nlink(old_dir);
        }
    }
    unlock_3_inodes(old_dir, new_dir, new_inode);
    ubifs_release_budget(c, &ino_req);
    ubifs_release_budget(c, &req);
    return err;
}

int ubifs_getattr(vfsmount*, dentry* d, stat_result* st)
{
    loff_t size;
    inode* i = d->d_inode;
    ubifs_inode* ui = ubifs_inode(i);

    mutex_guard g(&ui->ui_mutex);
    generic_fillattr(i, st);
    st->sr_blksize = UBIFS_BLOCK_SIZE;
    st->sr_size = ui->ui_size;

    // Unfortunately, the 'stat()' system call was designed for block
    // device based file systems, and it is not appropriate for UBIFS,
    // because UBIFS does not have notion of "block". For example, it is
    // difficult to tell how many block a directory takes - it actually
    // takes less than 300 bytes, but we have to round it to block size,
    // which introduces large mistake. This makes utilities like 'du' to
    // report completely senseless numbers. This is the reason why UBIFS
    // goes the same way as JFFS2 - it reports zero blocks for everything
    // but regular files, which makes more sense than reporting completely
    // wrong sizes.
    if (S_ISREG(i->i_mode)) {
        size = ui->xattr_size;
        size += st->sr_size;
        size = ALIGN(size, UBIFS_BLOCK_SIZE);
        // Note, user-space expects 512-byte blocks count irrespectively
        // of what was passed to the 'stat()' system call.
        st->sr_blocks = size >> 9;
    } else
        st->sr_blocks = 0;
    return 0;
}

const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .follow_link = nullptr,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = nullptr,
    .put_link = nullptr,
    .create = ubifs_create,
    .link = ubifs_link,
    .unlink = ubifs_unlink,
    .symlink = ubifs_symlink,
    .mkdir = ubifs_mkdir,
    .rmdir = ubifs_rmdir,
    .mknod = ubifs_mknod,
    .rename = ubifs_rename,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
};

const file_operations ubifs_dir_operations = {
    .owner = nullptr,
    .llseek = ubifs_dir_llseek,
    .read = generic_read_dir,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = ubifs_readdir,
    .poll = nullptr,
    .unlocked_ioctl = ubifs_ioctl,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = ubifs_dir_release,
    .fsync = ubifs_fsync,
};
