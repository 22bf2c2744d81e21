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

// Whether the head's LEB has room for len more bytes.
static bool head_has_room(const ubifs_info* c, const ubifs_wbuf* wbuf, int len)
{
    return wbuf->lnum != -1 && c->leb_size - wbuf->offs - wbuf->used >= len;
}

// Moves a journal head to the free LEB lnum, whose free space starts at
// offs; the LEB goes back to the LEB properties when the log cannot take
// it.  Called with the head's io_mutex held.
static int switch_head(ubifs_info* c, int jhead, int lnum, int offs)
{
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    int err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err)
        err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
    if (err) {
        ubifs_assert(err < 0);
        int err1 = ubifs_return_leb(c, lnum);
        if (err1 && err == -EAGAIN)
            err = err1;
        return err;
    }
    return ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
}

// Makes room for len bytes in a journal head, in a new LEB when its own is
// too full: a free one, or one that garbage collection frees.  On success
// the head's io_mutex, held in `head`, stays taken for the reservation.
static int reserve_space(ubifs_info* c, int jhead, int len, mutex_relock_guard& head)
{
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    // The base head squeezes into partly used LEBs; the data head takes
    // empty ones, so that data of one file stays together.
    int squeeze = (jhead == BASEHD);
    // Deliberately handed on: on success this lock leaves with the
    // reservation, which gives it back once the node group is written.
    mutex_relock_guard io(&wbuf->io_mutex, defer_lock);
    for (int retries = 0;;) {
        io.lock();
        if (c->ro_error)
            return -EROFS;
        if (head_has_room(c, wbuf, len))
            break;

        int offs;
        int lnum = ubifs_find_free_space(c, len, &offs, squeeze);
        if (lnum == -ENOSPC) {
            // No free space: garbage-collect, which needs the mutex released.
            io.unlock();
            lnum = ubifs_garbage_collect(c, 0);
            // GC could not make a free LEB; try again a couple of times.
            if (lnum == -ENOSPC && retries++ < 2)
                continue;
            if (lnum < 0)
                return lnum;
            io.lock();
            // Another writer may have switched the head meanwhile.
            if (head_has_room(c, wbuf, len)) {
                int err = ubifs_return_leb(c, lnum);
                if (err)
                    return err;
                break;
            }
            offs = 0;
        } else if (lnum < 0) {
            return lnum;
        }
        int err = switch_head(c, jhead, lnum, offs);
        if (err)
            return err;
        break;
    }
    head = std::move(io);
    return 0;
}

// Reports a reservation that cannot be made.
static int reservation_failed(ubifs_info* c, int jhead, int len, int err)
{
    ubifs_err("cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
    if (err == -ENOSPC) {
        // This should not happen: budgeting should have prevented it.
        rwsem_write_guard g(&c->commit_sem);
        dump_stack();
        ubifs_dump_budg(c, &c->bi);
        ubifs_dump_lprops(c);
    }
    return err;
}

ubifs_reservation::ubifs_reservation(ubifs_info* c, int jhead, int len) : c_(c), jhead_(jhead)
{
    for (int cmt_retries = 0, nospc_retries = 0;; cmt_retries++) {
        err_ = reserve(len);
        if (!err_)
            return;
        // GC could not find space: a commit may free some.
        if (err_ == -ENOSPC && nospc_retries++ < 2)
            err_ = -EAGAIN;
        if (err_ != -EAGAIN) {
            err_ = reservation_failed(c, jhead, len, err_);
            return;
        }

        // The journal is full, or a commit is wanted for another reason.
        if (cmt_retries > 128) {
            ubifs_err("stuck in space allocation");
            err_ = reservation_failed(c, jhead, len, -ENOSPC);
            return;
        }
        if (cmt_retries > 32)
            ubifs_warn("too many space allocation re-tries (%d)", cmt_retries);
        err_ = ubifs_run_commit(c);
        if (err_)
            return;
    }
}

// One try at the reservation: room in the head, with no commit running.
int ubifs_reservation::reserve(int len)
{
    // Deliberately handed on: on success this semaphore stays read-held by
    // the reservation until the change is in the index (finish()).
    rwsem_read_relock_guard sem(&c_->commit_sem);
    ubifs_assert(!c_->ro_media && !c_->ro_mount);
    int err = reserve_space(c_, jhead_, len, head_);
    if (!err)
        sem_ = std::move(sem);
    return err;
}

int ubifs_reservation::write(void* buf, int len, int* lnum, int* offs, int sync)
{
    ubifs_wbuf* wbuf = this->wbuf();
    ubifs_assert(jhead_ != GC_HEAD);

    *lnum = wbuf->lnum;
    *offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
    if (!err && sync)
        err = ubifs_wbuf_sync_nolock(wbuf);
    return err;
}

int ubifs_reservation::add_orphan(ino_t inum)
{
    int err = ubifs_add_orphan(c_, inum);
    if (!err)
        orphan_ = inum;
    return err;
}

int ubifs_reservation::fail(int err)
{
    head_.unlock();
    ubifs_ro_mode(c_, err);
    if (orphan_)
        ubifs_delete_orphan(c_, orphan_);
    return err;
}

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

// Builds a directory or extended-attribute entry node (inum 0 marks a
// deletion entry) and prepares it as the first member of a node group.
static void pack_dent(ubifs_info* c, ubifs_dent_node* dent, int dlen, int node_type, const ubifs_key* key,
                      const qstr* name, ino_t inum, int type)
{
    dent->ch.node_type = node_type;
    key_write(c, key, dent->key);
    dent->inum = inum;
    dent->type = type;
    dent->nlen = name->len;
    memcpy(dent->name, name->name, name->len);
    dent->name[name->len] = '\0';
    zero_dent_node_unused(dent);
    ubifs_prep_grp_node(c, dent, dlen, 0);
}

int ubifs_jnl_update(ubifs_info* c, const inode* dir, const qstr* nm, const inode* i, int deletion, int xent)
{
    int lnum, dent_offs;
    int sync = IS_DIRSYNC(dir);
    int last_reference = !!(deletion && i->i_nlink == 0);
    ubifs_inode* ui = ubifs_inode(i);
    ubifs_inode* host_ui = ubifs_inode(dir);
    ubifs_key dent_key, ino_key;

    ubifs_assert(mutex_is_locked(&host_ui->ui_mutex));

    int dlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
    int ilen = UBIFS_INO_NODE_SZ;

    // The inode's data is written only when the inode is not dying.
    if (!last_reference) {
        ilen += ui->data_len;
        sync |= IS_SYNC(i);
    }

    int aligned_dlen = ALIGN(dlen, 8);
    int aligned_ilen = ALIGN(ilen, 8);
    int len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ + host_ui->data_len;
    kmalloc_ptr<ubifs_dent_node> dent(kmalloc(len, GFP_NOFS));
    if (!dent)
        return -ENOMEM;

    // Make reservation before allocating sequence numbers.
    ubifs_reservation res(c, BASEHD, len);
    if (res.error())
        return res.error();

    if (!xent)
        dent_key_init(c, &dent_key, dir->i_ino, nm);
    else
        xent_key_init(c, &dent_key, dir->i_ino, nm);
    pack_dent(c, dent.get(), dlen, xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE, &dent_key, nm, deletion ? 0 : i->i_ino,
              get_dent_type(i->i_mode));

    auto* ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(dent.get()) + aligned_dlen);
    pack_inode(c, ino, i, 0);
    ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + aligned_ilen);
    pack_inode(c, ino, dir, 1);

    if (last_reference) {
        int err = res.add_orphan(i->i_ino);
        if (err)
            return err;
        ui->del_cmtno = c->cmt_no;
    }

    int err = res.write(dent.get(), len, &lnum, &dent_offs, sync);
    if (err)
        return res.fail(err);
    if (!sync) {
        ubifs_wbuf_add_ino_nolock(res.wbuf(), i->i_ino);
        ubifs_wbuf_add_ino_nolock(res.wbuf(), dir->i_ino);
    }
    res.release_head();
    dent.reset();

    if (deletion) {
        err = ubifs_tnc_remove_nm(c, &dent_key, nm);
        if (err)
            return res.fail(err);
        err = ubifs_add_dirt(c, lnum, dlen);
    } else
        err = ubifs_tnc_add_nm(c, &dent_key, lnum, dent_offs, dlen, nm);
    if (err)
        return res.fail(err);

    // The inode of the entry, then the directory's.
    ino_key_init(c, &ino_key, i->i_ino);
    int ino_offs = dent_offs + aligned_dlen;
    err = ubifs_tnc_add(c, &ino_key, lnum, ino_offs, ilen);
    if (err)
        return res.fail(err);

    ino_key_init(c, &ino_key, dir->i_ino);
    ino_offs += aligned_ilen;
    err = ubifs_tnc_add(c, &ino_key, lnum, ino_offs, UBIFS_INO_NODE_SZ + host_ui->data_len);
    if (err)
        return res.fail(err);

    res.finish();
    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    mark_inode_clean(c, ui);
    mark_inode_clean(c, host_ui);
    return 0;
}

// The buffer of a data node: kmalloc memory, or under memory pressure the
// volume's reserve buffer, held through write_reserve_mutex.
class [[nodiscard]] data_node_buffer {
public:
    explicit data_node_buffer(ubifs_info* c) : c_(c), mem_(kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_NOFS | GFP_QUIET))
    {
        if (!mem_)
            mutex_lock(&c_->write_reserve_mutex);
    }
    ~data_node_buffer()
    {
        if (!mem_)
            mutex_unlock(&c_->write_reserve_mutex);
    }
    data_node_buffer(const data_node_buffer&) = delete;
    data_node_buffer& operator=(const data_node_buffer&) = delete;

    ubifs_data_node* get() const { return mem_ ? mem_.get() : static_cast<ubifs_data_node*>(c_->write_reserve_buf); }

private:
    ubifs_info* c_;
    kmalloc_ptr<ubifs_data_node> mem_;
};

int ubifs_jnl_write_data(ubifs_info* c, const inode* i, const ubifs_key* key, const void* buf, int len)
{
    int lnum, offs, compr_type;
    ubifs_inode* ui = ubifs_inode(i);

    ubifs_assert(key_block(c, key) < (unsigned)(UBIFS_S_KEY_BLOCK_MASK));
    ubifs_assert(len <= UBIFS_BLOCK_SIZE);

    data_node_buffer buffer(c);
    ubifs_data_node* data = buffer.get();
    data->ch.node_type = UBIFS_DATA_NODE;
    key_write(c, key, &data->key);
    data->size = len;
    zero_data_node_unused(data);

    if (!(ui->flags & UBIFS_COMPR_FL))
        // Compression is off for this inode.
        compr_type = UBIFS_COMPR_NONE;
    else
        compr_type = ui->compr_type;

    int out_len = COMPRESSED_DATA_NODE_BUF_SZ - UBIFS_DATA_NODE_SZ;
    ubifs_compress(buf, len, &data->data, &out_len, &compr_type);
    ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);

    int dlen = UBIFS_DATA_NODE_SZ + out_len;
    data->compr_type = compr_type;

    ubifs_reservation res(c, DATAHD, dlen);
    if (res.error())
        return res.error();

    ubifs_prepare_node(c, data, dlen, 0);
    int err = res.write(data, dlen, &lnum, &offs, 0);
    if (err)
        return res.fail(err);
    ubifs_wbuf_add_ino_nolock(res.wbuf(), key_inum(c, key));
    res.release_head();

    err = ubifs_tnc_add(c, key, lnum, offs, dlen);
    if (err)
        return res.fail(err);
    res.finish();
    return 0;
}

int ubifs_jnl_write_inode(ubifs_info* c, const inode* i)
{
    int lnum, offs;
    ubifs_inode* ui = ubifs_inode(i);
    int sync = 0, len = UBIFS_INO_NODE_SZ, last_reference = !i->i_nlink;

    // An inode without links is written without its data.
    if (!last_reference) {
        len += ui->data_len;
        sync = IS_SYNC(i);
    }
    kmalloc_ptr<ubifs_ino_node> ino(kmalloc(len, GFP_NOFS));
    if (!ino)
        return -ENOMEM;

    spin_lock(&ui->ui_lock);
    bool extends = ui->ui_size > ui->synced_i_size;
    spin_unlock(&ui->ui_lock);
    if (sync || (extends && !last_reference)) {
        // Data of the inode still in a write-buffer goes to flash before
        // an inode node that records a size covering it: a power cut in
        // between must not leave the file longer than its data.
        int err = ubifs_sync_wbufs_by_inode(c, const_cast<inode*>(i));
        if (err)
            return err;
    }

    ubifs_reservation res(c, BASEHD, len);
    if (res.error())
        return res.error();

    pack_inode(c, ino.get(), i, 1);
    int err = res.write(ino.get(), len, &lnum, &offs, sync);
    if (err)
        return res.fail(err);
    if (!sync)
        ubifs_wbuf_add_ino_nolock(res.wbuf(), i->i_ino);
    res.release_head();

    if (last_reference) {
        err = ubifs_tnc_remove_ino(c, i->i_ino);
        if (err)
            return res.fail(err);
        ubifs_delete_orphan(c, i->i_ino);
        err = ubifs_add_dirt(c, lnum, len);
    } else {
        ubifs_key key;

        ino_key_init(c, &key, i->i_ino);
        err = ubifs_tnc_add(c, &key, lnum, offs, len);
    }
    if (err)
        return res.fail(err);

    res.finish();
    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    return 0;
}

int ubifs_jnl_delete_inode(ubifs_info* c, const inode* i)
{
    ubifs_inode* ui = ubifs_inode(i);

    ubifs_assert(i->i_nlink == 0);

    // Unless a commit happened since the last link went, the inode's nodes
    // leave the index; otherwise the inode is written.
    if (ui->del_cmtno == c->cmt_no) {
        rwsem_read_guard g(&c->commit_sem);
        // Check the commit number again, with the commit semaphore held.
        if (ui->del_cmtno == c->cmt_no) {
            int err = ubifs_tnc_remove_ino(c, i->i_ino);
            if (err)
                ubifs_ro_mode(c, err);
            else
                ubifs_delete_orphan(c, i->i_ino);
            return err;
        }
    }
    return ubifs_jnl_write_inode(c, i);
}

// The node group of a rename: the new entry, the deletion entry of the old
// name, the inode the new name replaced (if any), the old parent and, on a
// move, the new parent.
struct rename_group {
    const inode* old_dir;
    const dentry* old_dentry;
    const inode* new_dir;
    const dentry* new_dentry;
    int dlen1, dlen2, ilen;
    ubifs_key new_key, old_key;

    rename_group(const inode* od, const dentry* odent, const inode* nd, const dentry* ndent, int last_reference)
        : old_dir(od), old_dentry(odent), new_dir(nd), new_dentry(ndent),
          dlen1(UBIFS_DENT_NODE_SZ + ndent->d_name.len + 1), dlen2(UBIFS_DENT_NODE_SZ + odent->d_name.len + 1), ilen(0)
    {
        if (const inode* victim = new_dentry->d_inode) {
            ilen = UBIFS_INO_NODE_SZ;
            if (!last_reference)
                ilen += ubifs_inode(victim)->data_len;
        }
    }
    bool move() const { return old_dir != new_dir; }
    int len() const
    {
        int len = ALIGN(dlen1, 8) + ALIGN(dlen2, 8) + ALIGN(ilen, 8) + ALIGN(UBIFS_INO_NODE_SZ, 8);
        return move() ? len + UBIFS_INO_NODE_SZ : len;
    }
};

static void pack_rename(ubifs_info* c, rename_group* g, ubifs_dent_node* dent)
{
    const inode* old_inode = g->old_dentry->d_inode;
    const inode* new_inode = g->new_dentry->d_inode;
    const int plen = UBIFS_INO_NODE_SZ;

    dent_key_init(c, &g->new_key, g->new_dir->i_ino, &g->new_dentry->d_name);
    pack_dent(c, dent, g->dlen1, UBIFS_DENT_NODE, &g->new_key, &g->new_dentry->d_name, old_inode->i_ino,
              get_dent_type(old_inode->i_mode));
    auto* dent2 = reinterpret_cast<ubifs_dent_node*>(reinterpret_cast<u8*>(dent) + ALIGN(g->dlen1, 8));
    dent_key_init(c, &g->old_key, g->old_dir->i_ino, &g->old_dentry->d_name);
    pack_dent(c, dent2, g->dlen2, UBIFS_DENT_NODE, &g->old_key, &g->old_dentry->d_name, 0, 0);

    void* p = reinterpret_cast<u8*>(dent2) + ALIGN(g->dlen2, 8);
    if (new_inode) {
        pack_inode(c, static_cast<ubifs_ino_node*>(p), new_inode, 0);
        p = static_cast<u8*>(p) + ALIGN(g->ilen, 8);
    }

    if (!g->move())
        pack_inode(c, static_cast<ubifs_ino_node*>(p), g->old_dir, 1);
    else {
        pack_inode(c, static_cast<ubifs_ino_node*>(p), g->old_dir, 0);
        p = static_cast<u8*>(p) + ALIGN(plen, 8);
        pack_inode(c, static_cast<ubifs_ino_node*>(p), g->new_dir, 1);
    }
}

// Points the index at a rename group written at lnum:offs.
static int index_rename(ubifs_info* c, const rename_group& g, int lnum, int offs)
{
    const inode* new_inode = g.new_dentry->d_inode;
    const int plen = UBIFS_INO_NODE_SZ;
    ubifs_key key;

    int err = ubifs_tnc_add_nm(c, &g.new_key, lnum, offs, g.dlen1, &g.new_dentry->d_name);
    if (err)
        return err;
    err = ubifs_add_dirt(c, lnum, g.dlen2);
    if (err)
        return err;
    err = ubifs_tnc_remove_nm(c, &g.old_key, &g.old_dentry->d_name);
    if (err)
        return err;

    offs += ALIGN(g.dlen1, 8) + ALIGN(g.dlen2, 8);
    if (new_inode) {
        ino_key_init(c, &key, new_inode->i_ino);
        err = ubifs_tnc_add(c, &key, lnum, offs, g.ilen);
        if (err)
            return err;
        offs += ALIGN(g.ilen, 8);
    }

    ino_key_init(c, &key, g.old_dir->i_ino);
    err = ubifs_tnc_add(c, &key, lnum, offs, plen);
    if (err || !g.move())
        return err;

    offs += ALIGN(plen, 8);
    ino_key_init(c, &key, g.new_dir->i_ino);
    return ubifs_tnc_add(c, &key, lnum, offs, plen);
}

int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const dentry* old_dentry, const inode* new_dir,
                     const dentry* new_dentry, int sync)
{
    int lnum, offs;
    const inode* new_inode = new_dentry->d_inode;
    int last_reference = !!(new_inode && new_inode->i_nlink == 0);
    ubifs_inode* new_ui = new_inode ? ubifs_inode(new_inode) : nullptr;

    ubifs_assert(ubifs_inode(old_dir)->data_len == 0);
    ubifs_assert(ubifs_inode(new_dir)->data_len == 0);
    ubifs_assert(mutex_is_locked(&ubifs_inode(old_dir)->ui_mutex));
    ubifs_assert(mutex_is_locked(&ubifs_inode(new_dir)->ui_mutex));
    if (new_ui)
        ubifs_assert(mutex_is_locked(&new_ui->ui_mutex));

    rename_group group(old_dir, old_dentry, new_dir, new_dentry, last_reference);
    int len = group.len();
    kmalloc_ptr<ubifs_dent_node> dent(kmalloc(len, GFP_NOFS));
    if (!dent)
        return -ENOMEM;

    ubifs_reservation res(c, BASEHD, len);
    if (res.error())
        return res.error();
    pack_rename(c, &group, dent.get());

    if (last_reference) {
        int err = res.add_orphan(new_inode->i_ino);
        if (err)
            return err;
        new_ui->del_cmtno = c->cmt_no;
    }

    int err = res.write(dent.get(), len, &lnum, &offs, sync);
    if (err)
        return res.fail(err);
    if (!sync) {
        ubifs_wbuf_add_ino_nolock(res.wbuf(), new_dir->i_ino);
        ubifs_wbuf_add_ino_nolock(res.wbuf(), old_dir->i_ino);
        if (new_inode)
            ubifs_wbuf_add_ino_nolock(res.wbuf(), new_inode->i_ino);
    }
    res.release_head();

    err = index_rename(c, group, lnum, offs);
    if (err)
        return res.fail(err);

    res.finish();
    if (new_inode) {
        mark_inode_clean(c, new_ui);
        spin_lock(&new_ui->ui_lock);
        new_ui->synced_i_size = new_ui->ui_size;
        spin_unlock(&new_ui->ui_lock);
    }
    mark_inode_clean(c, ubifs_inode(old_dir));
    if (group.move())
        mark_inode_clean(c, ubifs_inode(new_dir));
    return 0;
}

static int recomp_data_node(ubifs_data_node* dn, int* new_len)
{
    int out_len = dn->size;
    kmalloc_ptr<> buf(kmalloc(out_len * WORST_COMPR_FACTOR, GFP_NOFS));
    if (!buf)
        return -ENOMEM;

    int len = dn->ch.len - UBIFS_DATA_NODE_SZ;
    int compr_type = dn->compr_type;
    int err = ubifs_decompress(&dn->data, len, buf.get(), &out_len, compr_type);
    if (err)
        return err;

    ubifs_compress(buf.get(), *new_len, &dn->data, &out_len, &compr_type);
    ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);
    dn->compr_type = compr_type;
    dn->size = *new_len;
    *new_len = UBIFS_DATA_NODE_SZ + out_len;
    return 0;
}

// Reads the data node of the block the new size ends in, cut to that size,
// into dn; returns its new length, 0 when there is none to write (a hole,
// or a node no longer than the cut), or an error.
static int cut_last_data_node(ubifs_info* c, ino_t inum, loff_t new_size, ubifs_key* key, ubifs_data_node* dn)
{
    int dlen = new_size & (UBIFS_BLOCK_SIZE - 1);
    if (!dlen)
        return 0;
    data_key_init(c, key, inum, (unsigned int)(new_size >> UBIFS_BLOCK_SHIFT));
    int err = ubifs_tnc_lookup(c, key, dn);
    if (err == -ENOENT)
        return 0;  // Not found (so it is a hole).
    if (err)
        return err;
    if ((int)dn->size <= dlen)
        return 0;  // Nothing to do.
    if (dn->compr_type != UBIFS_COMPR_NONE) {
        err = recomp_data_node(dn, &dlen);
        if (err)
            return err;
    } else {
        dn->size = dlen;
        dlen += UBIFS_DATA_NODE_SZ;
    }
    zero_data_node_unused(dn);
    return dlen;
}

int ubifs_jnl_truncate(ubifs_info* c, const inode* i, loff_t old_size, loff_t new_size)
{
    union ubifs_key key, to_key;
    int lnum, offs, bit, sync = IS_SYNC(i);
    ubifs_inode* ui = ubifs_inode(i);
    ino_t inum = i->i_ino;
    unsigned int blk;

    ubifs_assert(!ui->data_len);
    ubifs_assert(S_ISREG(i->i_mode));
    ubifs_assert(mutex_is_locked(&ui->ui_mutex));

    int sz = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + UBIFS_MAX_DATA_NODE_SZ * WORST_COMPR_FACTOR;
    kmalloc_ptr<ubifs_ino_node> ino(kmalloc(sz, GFP_NOFS));
    if (!ino)
        return -ENOMEM;

    auto* trun = reinterpret_cast<ubifs_trun_node*>(reinterpret_cast<u8*>(ino.get()) + UBIFS_INO_NODE_SZ);
    trun->ch.node_type = UBIFS_TRUN_NODE;
    trun->inum = inum;
    trun->old_size = old_size;
    trun->new_size = new_size;
    zero_trun_node_unused(trun);

    // The last data block, cut to the new size, goes with the truncation.
    auto* dn = reinterpret_cast<ubifs_data_node*>(reinterpret_cast<u8*>(trun) + UBIFS_TRUN_NODE_SZ);
    int dlen = cut_last_data_node(c, inum, new_size, &key, dn);
    if (dlen < 0)
        return dlen;

    // Must make reservation before allocating sequence numbers.
    int len = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ;
    if (dlen)
        len += dlen;
    ubifs_reservation res(c, BASEHD, len);
    if (res.error())
        return res.error();

    pack_inode(c, ino.get(), i, 0);
    ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
    if (dlen)
        ubifs_prep_grp_node(c, dn, dlen, 1);

    int err = res.write(ino.get(), len, &lnum, &offs, sync);
    if (err)
        return res.fail(err);
    if (!sync)
        ubifs_wbuf_add_ino_nolock(res.wbuf(), inum);
    res.release_head();

    if (dlen) {
        sz = offs + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ;
        err = ubifs_tnc_add(c, &key, lnum, sz, dlen);
        if (err)
            return res.fail(err);
    }

    ino_key_init(c, &key, inum);
    err = ubifs_tnc_add(c, &key, lnum, offs, UBIFS_INO_NODE_SZ);
    if (err)
        return res.fail(err);

    err = ubifs_add_dirt(c, lnum, UBIFS_TRUN_NODE_SZ);
    if (err)
        return res.fail(err);

    bit = new_size & (UBIFS_BLOCK_SIZE - 1);
    blk = (new_size >> UBIFS_BLOCK_SHIFT) + (bit ? 1 : 0);
    data_key_init(c, &key, inum, blk);

    bit = old_size & (UBIFS_BLOCK_SIZE - 1);
    blk = (old_size >> UBIFS_BLOCK_SHIFT) - (bit ? 0 : 1);
    data_key_init(c, &to_key, inum, blk);

    err = ubifs_tnc_remove_range(c, &key, &to_key);
    if (err)
        return res.fail(err);

    res.finish();

    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    mark_inode_clean(c, ui);
    return 0;
}

int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* i, const qstr* nm)
{
    int lnum, xent_offs;
    ubifs_key xent_key, key1, key2;
    int sync = IS_DIRSYNC(host);
    ubifs_inode* host_ui = ubifs_inode(host);

    ubifs_assert(i->i_nlink == 0);
    ubifs_assert(mutex_is_locked(&host_ui->ui_mutex));

    // The xattr inode has no data written: it goes.
    int xlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
    int aligned_xlen = ALIGN(xlen, 8);
    int hlen = host_ui->data_len + UBIFS_INO_NODE_SZ;
    int len = aligned_xlen + UBIFS_INO_NODE_SZ + ALIGN(hlen, 8);

    kmalloc_ptr<ubifs_dent_node> xent(kmalloc(len, GFP_NOFS));
    if (!xent)
        return -ENOMEM;

    ubifs_reservation res(c, BASEHD, len);
    if (res.error())
        return res.error();

    xent_key_init(c, &xent_key, host->i_ino, nm);
    pack_dent(c, xent.get(), xlen, UBIFS_XENT_NODE, &xent_key, nm, 0, get_dent_type(i->i_mode));

    auto* ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(xent.get()) + aligned_xlen);
    pack_inode(c, ino, i, 0);
    ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + UBIFS_INO_NODE_SZ);
    pack_inode(c, ino, host, 1);

    int err = res.write(xent.get(), len, &lnum, &xent_offs, sync);
    if (!sync && !err)
        ubifs_wbuf_add_ino_nolock(res.wbuf(), host->i_ino);
    res.release_head();
    xent.reset();
    if (err)
        return res.fail(err);

    // Remove the extended attribute entry from TNC.
    err = ubifs_tnc_remove_nm(c, &xent_key, nm);
    if (err)
        return res.fail(err);
    err = ubifs_add_dirt(c, lnum, xlen);
    if (err)
        return res.fail(err);

    // Remove all nodes belonging to the extended attribute inode.
    lowest_ino_key(c, &key1, i->i_ino);
    highest_ino_key(c, &key2, i->i_ino);
    err = ubifs_tnc_remove_range(c, &key1, &key2);
    if (err)
        return res.fail(err);
    err = ubifs_add_dirt(c, lnum, UBIFS_INO_NODE_SZ);
    if (err)
        return res.fail(err);

    // And update TNC with the new host inode position.
    ino_key_init(c, &key1, host->i_ino);
    err = ubifs_tnc_add(c, &key1, lnum, xent_offs + len - hlen, hlen);
    if (err)
        return res.fail(err);

    res.finish();
    spin_lock(&host_ui->ui_lock);
    host_ui->synced_i_size = host_ui->ui_size;
    spin_unlock(&host_ui->ui_lock);
    mark_inode_clean(c, host_ui);
    return 0;
}

int ubifs_jnl_change_xattr(ubifs_info* c, const inode* i, const inode* host)
{
    int lnum, offs;
    ubifs_inode* host_ui = ubifs_inode(host);
    ubifs_key key;
    int sync = IS_DIRSYNC(host);

    ubifs_assert(host->i_nlink > 0);
    ubifs_assert(i->i_nlink > 0);
    ubifs_assert(mutex_is_locked(&host_ui->ui_mutex));

    int len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
    int len2 = UBIFS_INO_NODE_SZ + ubifs_inode(i)->data_len;
    int aligned_len1 = ALIGN(len1, 8);
    int aligned_len = aligned_len1 + ALIGN(len2, 8);

    kmalloc_ptr<ubifs_ino_node> ino(kmalloc(aligned_len, GFP_NOFS));
    if (!ino)
        return -ENOMEM;

    ubifs_reservation res(c, BASEHD, aligned_len);
    if (res.error())
        return res.error();

    pack_inode(c, ino.get(), host, 0);
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino.get()) + aligned_len1), i, 1);

    // A host that is synchronous in the directory sense gets its change
    // on flash at once, as every other writer does.
    int err = res.write(ino.get(), aligned_len, &lnum, &offs, sync);
    if (!sync && !err) {
        ubifs_wbuf_add_ino_nolock(res.wbuf(), host->i_ino);
        ubifs_wbuf_add_ino_nolock(res.wbuf(), i->i_ino);
    }
    res.release_head();
    if (err)
        return res.fail(err);

    ino_key_init(c, &key, host->i_ino);
    err = ubifs_tnc_add(c, &key, lnum, offs, len1);
    if (err)
        return res.fail(err);

    ino_key_init(c, &key, i->i_ino);
    err = ubifs_tnc_add(c, &key, lnum, offs + aligned_len1, len2);
    if (err)
        return res.fail(err);

    res.finish();
    spin_lock(&host_ui->ui_lock);
    host_ui->synced_i_size = host_ui->ui_size;
    spin_unlock(&host_ui->ui_lock);
    mark_inode_clean(c, host_ui);
    return 0;
}
