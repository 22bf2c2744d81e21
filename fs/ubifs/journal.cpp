// The journal writers: every change is built as one node group, written
// through a journal head's write-buffer, and then made visible in the
// index and accounted in the LEB properties.
#include "ubifs.h"

static inline void zero_ino_node_unused(ubifs_ino_node* ino)
{
    memset(ino->padding1, 0, 4);
    memset(ino->padding2, 0, 26);
}

static inline void zero_dent_node_unused(ubifs_dent_node* dent)
{
    dent->padding1 = 0;
    memset(dent->padding2, 0, 4);
}

static inline void zero_data_node_unused(ubifs_data_node* data) { memset(data->padding, 0, 2); }

static inline void zero_trun_node_unused(ubifs_trun_node* trun) { memset(trun->padding, 0, 12); }

// Reserves len bytes in a journal head: returns with commit_sem read-held
// and the head's io_mutex held.
static int reserve_space(ubifs_info* c, int jhead, int len)
{
    int err = 0, err1, retries = 0, avail, lnum, offs, squeeze;
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;

    // The base head squeezes into partly used LEBs; the data head takes
    // empty ones, so that data of one file stays together.
    squeeze = (jhead == BASEHD);
again:
    mutex_lock(&wbuf->io_mutex);

    if (c->ro_error) {
        err = -EROFS;
        goto out_unlock;
    }

    avail = c->leb_size - wbuf->offs - wbuf->used;
    if (wbuf->lnum != -1 && avail >= len)
        return 0;

    lnum = ubifs_find_free_space(c, len, &offs, squeeze);
    if (lnum >= 0)
        goto out;

    err = lnum;
    if (err != -ENOSPC)
        goto out_unlock;

    // No free space: garbage-collect, which needs the mutex released.
    mutex_unlock(&wbuf->io_mutex);

    lnum = ubifs_garbage_collect(c, 0);
    if (lnum < 0) {
        err = lnum;
        if (err != -ENOSPC)
            return err;

        // GC could not make a free LEB; try again a couple of times.
        if (retries++ < 2)
            goto again;
        return err;
    }

    mutex_lock(&wbuf->io_mutex);

    // Another writer may have switched the head meanwhile.
    avail = c->leb_size - wbuf->offs - wbuf->used;
    if (wbuf->lnum != -1 && avail >= len) {
        err = ubifs_return_leb(c, lnum);
        if (err)
            goto out_unlock;
        return 0;
    }

    offs = 0;

out:
    // Switch the head to the new LEB.
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (err)
        goto out_return;
    err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
    if (err)
        goto out_return;
    err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
    if (err)
        goto out_unlock;

    return 0;

out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return err;

out_return:
    // The LEB goes back to the LEB properties.
    ubifs_assert(err < 0);
    err1 = ubifs_return_leb(c, lnum);
    if (err1 && err == -EAGAIN)
        err = err1;
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

static int make_reservation(ubifs_info* c, int jhead, int len)
{
    int err, cmt_retries = 0, nospc_retries = 0;

again:
    down_read(&c->commit_sem);
    ubifs_assert(!c->ro_media && !c->ro_mount);
    err = reserve_space(c, jhead, len);
    if (!err)
        return 0;
    up_read(&c->commit_sem);

    if (err == -ENOSPC) {
        // GC could not find space: a commit may free some.
        if (nospc_retries++ < 2) {
            err = -EAGAIN;
        }
    }

    if (err != -EAGAIN)
        goto out;

    // The journal is full, or a commit is wanted for another reason.
    if (cmt_retries > 128) {
        ubifs_err("stuck in space allocation");
        err = -ENOSPC;
        goto out;
    } else if (cmt_retries > 32)
        ubifs_warn("too many space allocation re-tries (%d)", cmt_retries);

    cmt_retries += 1;
    err = ubifs_run_commit(c);
    if (err)
        return err;
    goto again;

out:
    ubifs_err("cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
    if (err == -ENOSPC) {
        // This should not happen: budgeting should have prevented it.
        down_write(&c->commit_sem);
        dump_stack();
        ubifs_dump_budg(c, &c->bi);
        ubifs_dump_lprops(c);
        up_write(&c->commit_sem);
    }
    return err;
}

static int write_head(ubifs_info* c, int jhead, void* buf, int len, int* lnum, int* offs, int sync);

static inline void release_head(ubifs_info* c, int jhead) { mutex_unlock(&c->jheads[jhead].wbuf.io_mutex); }

static void finish_reservation(ubifs_info* c) { up_read(&c->commit_sem); }

static int get_dent_type(int mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return UBIFS_ITYPE_REG;
    case S_IFDIR:
        return UBIFS_ITYPE_DIR;
    case S_IFLNK:
        return UBIFS_ITYPE_LNK;
    case S_IFBLK:
        return UBIFS_ITYPE_BLK;
    case S_IFCHR:
        return UBIFS_ITYPE_CHR;
    case S_IFIFO:
        return UBIFS_ITYPE_FIFO;
    case S_IFSOCK:
        return UBIFS_ITYPE_SOCK;
    default:
        BUG();
    }
    return 0;
}

static void pack_inode(ubifs_info* c, ubifs_ino_node* ino, const inode* i, int last)
{
    int data_len = 0, last_reference = !i->i_nlink;
    ubifs_inode* ui = ubifs_inode(i);

    ino->ch.node_type = UBIFS_INO_NODE;
    ino_key_init_flash(c, &ino->key, i->i_ino);
    ino->creat_sqnum = ui->creat_sqnum;
    ino->atime_sec = i->i_atime.tv_sec;
    ino->atime_nsec = i->i_atime.tv_nsec;
    ino->ctime_sec = i->i_ctime.tv_sec;
    ino->ctime_nsec = i->i_ctime.tv_nsec;
    ino->mtime_sec = i->i_mtime.tv_sec;
    ino->mtime_nsec = i->i_mtime.tv_nsec;
    ino->uid = i->i_uid;
    ino->gid = i->i_gid;
    ino->mode = i->i_mode;
    ino->flags = ui->flags;
    ino->size = ui->ui_size;
    ino->nlink = i->i_nlink;
    ino->compr_type = ui->compr_type;
    ino->data_len = ui->data_len;
    ino->xattr_cnt = ui->xattr_cnt;
    ino->xattr_size = ui->xattr_size;
    ino->xattr_names = ui->xattr_names;
    zero_ino_node_unused(ino);

    // A deleted inode's data is not written.
    if (!last_reference) {
        memcpy(ino->data, ui->data, ui->data_len);
        data_len = ui->data_len;
    }

    ubifs_prep_grp_node(c, ino, UBIFS_INO_NODE_SZ + data_len, last);
}

static void mark_inode_clean(ubifs_info* c, ubifs_inode* ui)
{
    if (ui->dirty)
        ubifs_release_dirty_inode_budget(c, ui);
    ui->dirty = 0;
}

int ubifs_jnl_update(ubifs_info* c, const inode* dir, const qstr* nm, const inode* i, int deletion, int xent)
{
    int err, dlen, ilen, len, lnum, ino_offs, dent_offs;
    int aligned_dlen, aligned_ilen, sync = IS_DIRSYNC(dir);
    int last_reference = !!(deletion && i->i_nlink == 0);
    ubifs_inode* ui = ubifs_inode(i);
    ubifs_inode* host_ui = ubifs_inode(dir);
    ubifs_dent_node* dent;
    ubifs_ino_node* ino;
    ubifs_key dent_key, ino_key;

    ubifs_assert(mutex_is_locked(&host_ui->ui_mutex));

    dlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
    ilen = UBIFS_INO_NODE_SZ;

    // The inode's data is written only when the inode is not dying.
    if (!last_reference) {
        ilen += ui->data_len;
        sync |= IS_SYNC(i);
    }

    aligned_dlen = ALIGN(dlen, 8);
    aligned_ilen = ALIGN(ilen, 8);
    len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ + host_ui->data_len;
    dent = static_cast<ubifs_dent_node*>(kmalloc(len, GFP_NOFS));
    if (!dent)
        return -ENOMEM;

    // Make reservation before allocating sequence numbers.
    err = make_reservation(c, BASEHD, len);
    if (err)
        goto out_free;

    if (!xent) {
        dent->ch.node_type = UBIFS_DENT_NODE;
        dent_key_init(c, &dent_key, dir->i_ino, nm);
    } else {
        dent->ch.node_type = UBIFS_XENT_NODE;
        xent_key_init(c, &dent_key, dir->i_ino, nm);
    }

    key_write(c, &dent_key, dent->key);
    dent->inum = deletion ? 0 : i->i_ino;
    dent->type = get_dent_type(i->i_mode);
    dent->nlen = nm->len;
    memcpy(dent->name, nm->name, nm->len);
    dent->name[nm->len] = '\0';
    zero_dent_node_unused(dent);
    ubifs_prep_grp_node(c, dent, dlen, 0);

    ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(dent) + aligned_dlen);
    pack_inode(c, ino, i, 0);
    ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + aligned_ilen);
    pack_inode(c, ino, dir, 1);

    if (last_reference) {
        err = ubifs_add_orphan(c, i->i_ino);
        if (err) {
            release_head(c, BASEHD);
            goto out_finish;
        }
        ui->del_cmtno = c->cmt_no;
    }

    err = write_head(c, BASEHD, dent, len, &lnum, &dent_offs, sync);
    if (err)
        goto out_release;
    if (!sync) {
        ubifs_wbuf* wbuf = &c->jheads[BASEHD].wbuf;

        ubifs_wbuf_add_ino_nolock(wbuf, i->i_ino);
        ubifs_wbuf_add_ino_nolock(wbuf, dir->i_ino);
    }
    release_head(c, BASEHD);
    kfree(dent);

    if (deletion) {
        err = ubifs_tnc_remove_nm(c, &dent_key, nm);
        if (err)
            goto out_ro;
        err = ubifs_add_dirt(c, lnum, dlen);
    } else
        err = ubifs_tnc_add_nm(c, &dent_key, lnum, dent_offs, dlen, nm);
    if (err)
        goto out_ro;

    // The inode of the entry, then the directory's.
    ino_key_init(c, &ino_key, i->i_ino);
    ino_offs = dent_offs + aligned_dlen;
    err = ubifs_tnc_add(c, &ino_key, lnum, ino_offs, ilen);
    if (err)
        goto out_ro;

    ino_key_init(c, &ino_key, dir->i_ino);
    ino_offs += aligned_ilen;
    err = ubifs_tnc_add(c, &ino_key, lnum, ino_offs, UBIFS_INO_NODE_SZ + host_ui->data_len);
    if (err)
        goto out_ro;

    finish_reservation(c);
    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    mark_inode_clean(c, ui);
    mark_inode_clean(c, host_ui);
    return 0;

out_finish:
    finish_reservation(c);
out_free:
    kfree(dent);
    return err;

out_release:
    release_head(c, BASEHD);
    kfree(dent);
out_ro:
    ubifs_ro_mode(c, err);
    if (last_reference)
        ubifs_delete_orphan(c, i->i_ino);
    finish_reservation(c);
    return err;
}

// Writes a prepared buffer into a reserved head, optionally synchronously.
static int write_head(ubifs_info* c, int jhead, void* buf, int len, int* lnum, int* offs, int sync)
{
    int err;
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;

    ubifs_assert(jhead != GC_HEAD);

    *lnum = c->jheads[jhead].wbuf.lnum;
    *offs = c->jheads[jhead].wbuf.offs + c->jheads[jhead].wbuf.used;

    err = ubifs_wbuf_write_nolock(wbuf, buf, len);
    if (err)
        return err;
    if (sync)
        err = ubifs_wbuf_sync_nolock(wbuf);
    return err;
}

int ubifs_jnl_write_data(ubifs_info* c, const inode* i, const ubifs_key* key, const void* buf, int len)
{
    ubifs_data_node* data;
    int err, lnum, offs, compr_type, out_len;
    int dlen = COMPRESSED_DATA_NODE_BUF_SZ, allocated = 1;
    ubifs_inode* ui = ubifs_inode(i);

    ubifs_assert(key_block(c, key) < (unsigned)(UBIFS_S_KEY_BLOCK_MASK));
    ubifs_assert(len <= UBIFS_BLOCK_SIZE);

    data = static_cast<ubifs_data_node*>(kmalloc(dlen, GFP_NOFS | GFP_QUIET));
    if (!data) {
        // Under memory pressure use the reserve buffer.
        allocated = 0;
        mutex_lock(&c->write_reserve_mutex);
        data = static_cast<ubifs_data_node*>(c->write_reserve_buf);
    }

    data->ch.node_type = UBIFS_DATA_NODE;
    key_write(c, key, &data->key);
    data->size = len;
    zero_data_node_unused(data);

    if (!(ui->flags & UBIFS_COMPR_FL))
        // Compression is off for this inode.
        compr_type = UBIFS_COMPR_NONE;
    else
        compr_type = ui->compr_type;

    out_len = dlen - UBIFS_DATA_NODE_SZ;
    ubifs_compress(buf, len, &data->data, &out_len, &compr_type);
    ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);

    dlen = UBIFS_DATA_NODE_SZ + out_len;
    data->compr_type = compr_type;

    err = make_reservation(c, DATAHD, dlen);
    if (err)
        goto out_free;

    ubifs_prepare_node(c, data, dlen, 0);
    lnum = c->jheads[DATAHD].wbuf.lnum;
    offs = c->jheads[DATAHD].wbuf.offs + c->jheads[DATAHD].wbuf.used;
    err = ubifs_wbuf_write_nolock(&c->jheads[DATAHD].wbuf, data, dlen);
    if (err)
        goto out_release;
    ubifs_wbuf_add_ino_nolock(&c->jheads[DATAHD].wbuf, key_inum(c, key));
    release_head(c, DATAHD);

    err = ubifs_tnc_add(c, key, lnum, offs, dlen);
    if (err)
        goto out_ro;

    finish_reservation(c);
    if (!allocated)
        mutex_unlock(&c->write_reserve_mutex);
    else
        kfree(data);
    return 0;

out_release:
    release_head(c, DATAHD);
out_ro:
    ubifs_ro_mode(c, err);
    finish_reservation(c);
out_free:
    if (!allocated)
        mutex_unlock(&c->write_reserve_mutex);
    else
        kfree(data);
    return err;
}

int ubifs_jnl_write_inode(ubifs_info* c, const inode* i)
{
    int err, lnum, offs;
    ubifs_ino_node* ino;
    ubifs_inode* ui = ubifs_inode(i);
    int sync = 0, len = UBIFS_INO_NODE_SZ, last_reference = !i->i_nlink;
    bool extends;

    // An inode without links is written without its data.
    if (!last_reference) {
        len += ui->data_len;
        sync = IS_SYNC(i);
    }
    ino = static_cast<ubifs_ino_node*>(kmalloc(len, GFP_NOFS));
    if (!ino)
        return -ENOMEM;

    spin_lock(&ui->ui_lock);
    extends = ui->ui_size > ui->synced_i_size;
    spin_unlock(&ui->ui_lock);
    if (sync || (extends && !last_reference)) {
        // Data of the inode still in a write-buffer goes to flash before
        // an inode node that records a size covering it: a power cut in
        // between must not leave the file longer than its data.
        err = ubifs_sync_wbufs_by_inode(c, const_cast<inode*>(i));
        if (err)
            goto out_free;
    }

    err = make_reservation(c, BASEHD, len);
    if (err)
        goto out_free;

    pack_inode(c, ino, i, 1);
    err = write_head(c, BASEHD, ino, len, &lnum, &offs, sync);
    if (err)
        goto out_release;
    if (!sync)
        ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, i->i_ino);
    release_head(c, BASEHD);

    if (last_reference) {
        err = ubifs_tnc_remove_ino(c, i->i_ino);
        if (err)
            goto out_ro;
        ubifs_delete_orphan(c, i->i_ino);
        err = ubifs_add_dirt(c, lnum, len);
    } else {
        ubifs_key key;

        ino_key_init(c, &key, i->i_ino);
        err = ubifs_tnc_add(c, &key, lnum, offs, len);
    }
    if (err)
        goto out_ro;

    finish_reservation(c);
    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    kfree(ino);
    return 0;

out_release:
    release_head(c, BASEHD);
out_ro:
    ubifs_ro_mode(c, err);
    finish_reservation(c);
out_free:
    kfree(ino);
    return err;
}

int ubifs_jnl_delete_inode(ubifs_info* c, const inode* i)
{
    int err;
    ubifs_inode* ui = ubifs_inode(i);

    ubifs_assert(i->i_nlink == 0);

    if (ui->del_cmtno != c->cmt_no)
        // A commit happened since the last link went: write the inode.
        return ubifs_jnl_write_inode(c, i);

    down_read(&c->commit_sem);
    // Check the commit number again, with the commit semaphore held.
    if (ui->del_cmtno != c->cmt_no) {
        up_read(&c->commit_sem);
        return ubifs_jnl_write_inode(c, i);
    }

    err = ubifs_tnc_remove_ino(c, i->i_ino);
    if (err)
        ubifs_ro_mode(c, err);
    else
        ubifs_delete_orphan(c, i->i_ino);
    up_read(&c->commit_sem);
    return err;
}

int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const dentry* old_dentry, const inode* new_dir,
                     const dentry* new_dentry, int sync)
{
    void* p;
    ubifs_key key;
    ubifs_dent_node *dent, *dent2;
    int err, dlen1, dlen2, ilen, lnum, offs, len;
    const inode* old_inode = old_dentry->d_inode;
    const inode* new_inode = new_dentry->d_inode;
    int aligned_dlen1, aligned_dlen2, plen = UBIFS_INO_NODE_SZ;
    int last_reference = !!(new_inode && new_inode->i_nlink == 0);
    int move = (old_dir != new_dir);
    ubifs_inode* new_ui = nullptr;

    ubifs_assert(ubifs_inode(old_dir)->data_len == 0);
    ubifs_assert(ubifs_inode(new_dir)->data_len == 0);
    ubifs_assert(mutex_is_locked(&ubifs_inode(old_dir)->ui_mutex));
    ubifs_assert(mutex_is_locked(&ubifs_inode(new_dir)->ui_mutex));

    dlen1 = UBIFS_DENT_NODE_SZ + new_dentry->d_name.len + 1;
    dlen2 = UBIFS_DENT_NODE_SZ + old_dentry->d_name.len + 1;
    if (new_inode) {
        new_ui = ubifs_inode(new_inode);
        ubifs_assert(mutex_is_locked(&new_ui->ui_mutex));
        ilen = UBIFS_INO_NODE_SZ;
        if (!last_reference)
            ilen += new_ui->data_len;
    } else
        ilen = 0;

    aligned_dlen1 = ALIGN(dlen1, 8);
    aligned_dlen2 = ALIGN(dlen2, 8);
    len = aligned_dlen1 + aligned_dlen2 + ALIGN(ilen, 8) + ALIGN(plen, 8);
    if (old_dir != new_dir)
        len += plen;
    dent = static_cast<ubifs_dent_node*>(kmalloc(len, GFP_NOFS));
    if (!dent)
        return -ENOMEM;

    err = make_reservation(c, BASEHD, len);
    if (err)
        goto out_free;

    // Make the new entry.
    dent->ch.node_type = UBIFS_DENT_NODE;
    dent_key_init_flash(c, &dent->key, new_dir->i_ino, &new_dentry->d_name);
    dent->inum = old_inode->i_ino;
    dent->type = get_dent_type(old_inode->i_mode);
    dent->nlen = new_dentry->d_name.len;
    memcpy(dent->name, new_dentry->d_name.name, new_dentry->d_name.len);
    dent->name[new_dentry->d_name.len] = '\0';
    zero_dent_node_unused(dent);
    ubifs_prep_grp_node(c, dent, dlen1, 0);

    // Make the deletion entry of the old name.
    dent2 = reinterpret_cast<ubifs_dent_node*>(reinterpret_cast<u8*>(dent) + aligned_dlen1);
    dent2->ch.node_type = UBIFS_DENT_NODE;
    dent_key_init_flash(c, &dent2->key, old_dir->i_ino, &old_dentry->d_name);
    dent2->inum = 0;
    dent2->type = 0;
    dent2->nlen = old_dentry->d_name.len;
    memcpy(dent2->name, old_dentry->d_name.name, old_dentry->d_name.len);
    dent2->name[old_dentry->d_name.len] = '\0';
    zero_dent_node_unused(dent2);
    ubifs_prep_grp_node(c, dent2, dlen2, 0);

    p = reinterpret_cast<u8*>(dent2) + aligned_dlen2;
    if (new_inode) {
        pack_inode(c, static_cast<ubifs_ino_node*>(p), new_inode, 0);
        p = static_cast<u8*>(p) + ALIGN(ilen, 8);
    }

    if (!move)
        pack_inode(c, static_cast<ubifs_ino_node*>(p), old_dir, 1);
    else {
        pack_inode(c, static_cast<ubifs_ino_node*>(p), old_dir, 0);
        p = static_cast<u8*>(p) + ALIGN(plen, 8);
        pack_inode(c, static_cast<ubifs_ino_node*>(p), new_dir, 1);
    }

    if (last_reference) {
        err = ubifs_add_orphan(c, new_inode->i_ino);
        if (err) {
            release_head(c, BASEHD);
            goto out_finish;
        }
        new_ui->del_cmtno = c->cmt_no;
    }

    err = write_head(c, BASEHD, dent, len, &lnum, &offs, sync);
    if (err)
        goto out_release;
    if (!sync) {
        ubifs_wbuf* wbuf = &c->jheads[BASEHD].wbuf;

        ubifs_wbuf_add_ino_nolock(wbuf, new_dir->i_ino);
        ubifs_wbuf_add_ino_nolock(wbuf, old_dir->i_ino);
        if (new_inode)
            ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, new_inode->i_ino);
    }
    release_head(c, BASEHD);

    dent_key_init(c, &key, new_dir->i_ino, &new_dentry->d_name);
    err = ubifs_tnc_add_nm(c, &key, lnum, offs, dlen1, &new_dentry->d_name);
    if (err)
        goto out_ro;

    err = ubifs_add_dirt(c, lnum, dlen2);
    if (err)
        goto out_ro;

    dent_key_init(c, &key, old_dir->i_ino, &old_dentry->d_name);
    err = ubifs_tnc_remove_nm(c, &key, &old_dentry->d_name);
    if (err)
        goto out_ro;

    offs += aligned_dlen1 + aligned_dlen2;
    if (new_inode) {
        ino_key_init(c, &key, new_inode->i_ino);
        err = ubifs_tnc_add(c, &key, lnum, offs, ilen);
        if (err)
            goto out_ro;
        offs += ALIGN(ilen, 8);
    }

    ino_key_init(c, &key, old_dir->i_ino);
    err = ubifs_tnc_add(c, &key, lnum, offs, plen);
    if (err)
        goto out_ro;

    if (old_dir != new_dir) {
        offs += ALIGN(plen, 8);
        ino_key_init(c, &key, new_dir->i_ino);
        err = ubifs_tnc_add(c, &key, lnum, offs, plen);
        if (err)
            goto out_ro;
    }

    finish_reservation(c);
    if (new_inode) {
        mark_inode_clean(c, new_ui);
        spin_lock(&new_ui->ui_lock);
        new_ui->synced_i_size = new_ui->ui_size;
        spin_unlock(&new_ui->ui_lock);
    }
    mark_inode_clean(c, ubifs_inode(old_dir));
    if (move)
        mark_inode_clean(c, ubifs_inode(new_dir));
    kfree(dent);
    return 0;

out_release:
    release_head(c, BASEHD);
out_ro:
    ubifs_ro_mode(c, err);
    if (last_reference)
        ubifs_delete_orphan(c, new_inode->i_ino);
out_finish:
    finish_reservation(c);
out_free:
    kfree(dent);
    return err;
}

static int recomp_data_node(ubifs_data_node* dn, int* new_len)
{
    void* buf;
    int err, len, compr_type, out_len;

    out_len = dn->size;
    buf = kmalloc(out_len * WORST_COMPR_FACTOR, GFP_NOFS);
    if (!buf)
        return -ENOMEM;

    len = dn->ch.len - UBIFS_DATA_NODE_SZ;
    compr_type = dn->compr_type;
    err = ubifs_decompress(&dn->data, len, buf, &out_len, compr_type);
    if (err)
        goto out;

    ubifs_compress(buf, *new_len, &dn->data, &out_len, &compr_type);
    ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);
    dn->compr_type = compr_type;
    dn->size = *new_len;
    *new_len = UBIFS_DATA_NODE_SZ + out_len;
out:
    kfree(buf);
    return err;
}

int ubifs_jnl_truncate(ubifs_info* c, const inode* i, loff_t old_size, loff_t new_size)
{
    union ubifs_key key, to_key;
    ubifs_ino_node* ino;
    ubifs_trun_node* trun;
    ubifs_data_node* dn = nullptr;
    int err, dlen, len, lnum, offs, bit, sz, sync = IS_SYNC(i);
    ubifs_inode* ui = ubifs_inode(i);
    ino_t inum = i->i_ino;
    unsigned int blk;

    ubifs_assert(!ui->data_len);
    ubifs_assert(S_ISREG(i->i_mode));
    ubifs_assert(mutex_is_locked(&ui->ui_mutex));

    sz = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + UBIFS_MAX_DATA_NODE_SZ * WORST_COMPR_FACTOR;
    ino = static_cast<ubifs_ino_node*>(kmalloc(sz, GFP_NOFS));
    if (!ino)
        return -ENOMEM;

    trun = reinterpret_cast<ubifs_trun_node*>(reinterpret_cast<u8*>(ino) + UBIFS_INO_NODE_SZ);
    trun->ch.node_type = UBIFS_TRUN_NODE;
    trun->inum = inum;
    trun->old_size = old_size;
    trun->new_size = new_size;
    zero_trun_node_unused(trun);

    dlen = new_size & (UBIFS_BLOCK_SIZE - 1);
    if (dlen) {
        // Get last data block so it can be truncated.
        dn = reinterpret_cast<ubifs_data_node*>(reinterpret_cast<u8*>(trun) + UBIFS_TRUN_NODE_SZ);
        blk = new_size >> UBIFS_BLOCK_SHIFT;
        data_key_init(c, &key, inum, blk);
        err = ubifs_tnc_lookup(c, &key, dn);
        if (err == -ENOENT)
            dlen = 0; // Not found (so it is a hole).
        else if (err)
            goto out_free;
        else {
            if ((int)dn->size <= dlen)
                dlen = 0; // Nothing to do.
            else {
                int compr_type = dn->compr_type;

                if (compr_type != UBIFS_COMPR_NONE) {
                    err = recomp_data_node(dn, &dlen);
                    if (err)
                        goto out_free;
                } else {
                    dn->size = dlen;
                    dlen += UBIFS_DATA_NODE_SZ;
                }
                zero_data_node_unused(dn);
            }
        }
    }

    // Must make reservation before allocating sequence numbers.
    len = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ;
    if (dlen)
        len += dlen;
    err = make_reservation(c, BASEHD, len);
    if (err)
        goto out_free;

    pack_inode(c, ino, i, 0);
    ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
    if (dlen)
        ubifs_prep_grp_node(c, dn, dlen, 1);

    err = write_head(c, BASEHD, ino, len, &lnum, &offs, sync);
    if (err)
        goto out_release;
    if (!sync)
        ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, inum);
    release_head(c, BASEHD);

    if (dlen) {
        sz = offs + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ;
        err = ubifs_tnc_add(c, &key, lnum, sz, dlen);
        if (err)
            goto out_ro;
    }

    ino_key_init(c, &key, inum);
    err = ubifs_tnc_add(c, &key, lnum, offs, UBIFS_INO_NODE_SZ);
    if (err)
        goto out_ro;

    err = ubifs_add_dirt(c, lnum, UBIFS_TRUN_NODE_SZ);
    if (err)
        goto out_ro;

    bit = new_size & (UBIFS_BLOCK_SIZE - 1);
    blk = (new_size >> UBIFS_BLOCK_SHIFT) + (bit ? 1 : 0);
    data_key_init(c, &key, inum, blk);

    bit = old_size & (UBIFS_BLOCK_SIZE - 1);
    blk = (old_size >> UBIFS_BLOCK_SHIFT) - (bit ? 0 : 1);
    data_key_init(c, &to_key, inum, blk);

    err = ubifs_tnc_remove_range(c, &key, &to_key);
    if (err)
        goto out_ro;

    finish_reservation(c);

    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    mark_inode_clean(c, ui);
    kfree(ino);
    return 0;

out_release:
    release_head(c, BASEHD);
out_ro:
    ubifs_ro_mode(c, err);
    finish_reservation(c);
out_free:
    kfree(ino);
    return err;
}

int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* i, const qstr* nm)
{
    int err, xlen, hlen, len, lnum, xent_offs, aligned_xlen;
    ubifs_dent_node* xent;
    ubifs_ino_node* ino;
    ubifs_key xent_key, key1, key2;
    int sync = IS_DIRSYNC(host);
    ubifs_inode* host_ui = ubifs_inode(host);

    ubifs_assert(i->i_nlink == 0);
    ubifs_assert(mutex_is_locked(&host_ui->ui_mutex));

    // The xattr inode has no data written: it goes.
    xlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
    aligned_xlen = ALIGN(xlen, 8);
    hlen = host_ui->data_len + UBIFS_INO_NODE_SZ;
    len = aligned_xlen + UBIFS_INO_NODE_SZ + ALIGN(hlen, 8);

    xent = static_cast<ubifs_dent_node*>(kmalloc(len, GFP_NOFS));
    if (!xent)
        return -ENOMEM;

    err = make_reservation(c, BASEHD, len);
    if (err) {
        kfree(xent);
        return err;
    }

    xent->ch.node_type = UBIFS_XENT_NODE;
    xent_key_init(c, &xent_key, host->i_ino, nm);
    key_write(c, &xent_key, xent->key);
    xent->inum = 0;
    xent->type = get_dent_type(i->i_mode);
    xent->nlen = nm->len;
    memcpy(xent->name, nm->name, nm->len);
    xent->name[nm->len] = '\0';
    zero_dent_node_unused(xent);
    ubifs_prep_grp_node(c, xent, xlen, 0);

    ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(xent) + aligned_xlen);
    pack_inode(c, ino, i, 0);
    ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + UBIFS_INO_NODE_SZ);
    pack_inode(c, ino, host, 1);

    err = write_head(c, BASEHD, xent, len, &lnum, &xent_offs, sync);
    if (!sync && !err)
        ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, host->i_ino);
    release_head(c, BASEHD);
    kfree(xent);
    if (err)
        goto out_ro;

    // Remove the extended attribute entry from TNC.
    err = ubifs_tnc_remove_nm(c, &xent_key, nm);
    if (err)
        goto out_ro;
    err = ubifs_add_dirt(c, lnum, xlen);
    if (err)
        goto out_ro;

    // Remove all nodes belonging to the extended attribute inode.
    lowest_ino_key(c, &key1, i->i_ino);
    highest_ino_key(c, &key2, i->i_ino);
    err = ubifs_tnc_remove_range(c, &key1, &key2);
    if (err)
        goto out_ro;
    err = ubifs_add_dirt(c, lnum, UBIFS_INO_NODE_SZ);
    if (err)
        goto out_ro;

    // And update TNC with the new host inode position.
    ino_key_init(c, &key1, host->i_ino);
    err = ubifs_tnc_add(c, &key1, lnum, xent_offs + len - hlen, hlen);
    if (err)
        goto out_ro;

    finish_reservation(c);
    spin_lock(&host_ui->ui_lock);
    host_ui->synced_i_size = host_ui->ui_size;
    spin_unlock(&host_ui->ui_lock);
    mark_inode_clean(c, host_ui);
    return 0;

out_ro:
    ubifs_ro_mode(c, err);
    finish_reservation(c);
    return err;
}

int ubifs_jnl_change_xattr(ubifs_info* c, const inode* i, const inode* host)
{
    int err, len1, len2, aligned_len, aligned_len1, lnum, offs;
    ubifs_inode* host_ui = ubifs_inode(host);
    ubifs_ino_node* ino;
    ubifs_key key;
    int sync = IS_DIRSYNC(host);

    ubifs_assert(host->i_nlink > 0);
    ubifs_assert(i->i_nlink > 0);
    ubifs_assert(mutex_is_locked(&host_ui->ui_mutex));

    len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
    len2 = UBIFS_INO_NODE_SZ + ubifs_inode(i)->data_len;
    aligned_len1 = ALIGN(len1, 8);
    aligned_len = aligned_len1 + ALIGN(len2, 8);

    ino = static_cast<ubifs_ino_node*>(kmalloc(aligned_len, GFP_NOFS));
    if (!ino)
        return -ENOMEM;

    err = make_reservation(c, BASEHD, aligned_len);
    if (err)
        goto out_free;

    pack_inode(c, ino, host, 0);
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + aligned_len1), i, 1);

    // A host that is synchronous in the directory sense gets its change
    // on flash at once, as every other writer does.
    err = write_head(c, BASEHD, ino, aligned_len, &lnum, &offs, sync);
    if (!sync && !err) {
        ubifs_wbuf* wbuf = &c->jheads[BASEHD].wbuf;

        ubifs_wbuf_add_ino_nolock(wbuf, host->i_ino);
        ubifs_wbuf_add_ino_nolock(wbuf, i->i_ino);
    }
    release_head(c, BASEHD);
    if (err)
        goto out_ro;

    ino_key_init(c, &key, host->i_ino);
    err = ubifs_tnc_add(c, &key, lnum, offs, len1);
    if (err)
        goto out_ro;

    ino_key_init(c, &key, i->i_ino);
    err = ubifs_tnc_add(c, &key, lnum, offs + aligned_len1, len2);
    if (err)
        goto out_ro;

    finish_reservation(c);
    spin_lock(&host_ui->ui_lock);
    host_ui->synced_i_size = host_ui->ui_size;
    spin_unlock(&host_ui->ui_lock);
    mark_inode_clean(c, host_ui);
    kfree(ino);
    return 0;

out_ro:
    ubifs_ro_mode(c, err);
    finish_reservation(c);
out_free:
    kfree(ino);
    return err;
}
