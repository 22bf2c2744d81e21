// HFS+ volumes: mounting, the write-access decision, the volume header's
// write-back (at sync, after a delay and at unmount), system inodes,
// statistics, remount, inode memory and the filesystem type.
#include "hfsplus_fs.h"
#include <drelm/blkdev.h>
#include <drelm/disk_fs.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/jiffies.h>
#include <drelm/kdev_t.h>
#include <drelm/statfs.h>
#include <drelm/xattr.h>
#include <drelm/rcupdate.h>

namespace {

kmem_cache* hfsplus_inode_cachep;

// The hidden folder of hard-linked files: four U+2400 then a plain name.
// What a read-write mount writes as the last mounting implementation: "H+Qv".
constexpr u32 HFSP_MOUNT_VERSION = 0x482b5176;

constexpr char HFSP_HIDDENDIR_NAME[] = "\xe2\x90\x80\xe2\x90\x80\xe2\x90\x80\xe2\x90\x80HFS+ Private Data";
static_assert(sizeof(HFSP_HIDDENDIR_NAME) - 1 == 29);

int hfsplus_system_read_inode(inode* i)
{
    hfsplus_vh* vhdr = HFSPLUS_SB(i->i_sb)->header;
    switch (i->i_ino) {
    case HFSPLUS_EXT_CNID:
        hfsplus_inode_read_fork(i, &vhdr->ext_file);
        i->i_mapping->a_ops = &hfsplus_btree_aops;
        break;
    case HFSPLUS_CAT_CNID:
        hfsplus_inode_read_fork(i, &vhdr->cat_file);
        i->i_mapping->a_ops = &hfsplus_btree_aops;
        break;
    case HFSPLUS_ALLOC_CNID:
        hfsplus_inode_read_fork(i, &vhdr->alloc_file);
        i->i_mapping->a_ops = &hfsplus_aops;
        break;
    case HFSPLUS_START_CNID:
        hfsplus_inode_read_fork(i, &vhdr->start_file);
        break;
    case HFSPLUS_ATTR_CNID:
        hfsplus_inode_read_fork(i, &vhdr->attr_file);
        i->i_mapping->a_ops = &hfsplus_btree_aops;
        break;
    default:
        return -EIO;
    }
    return 0;
}

}  // namespace

inode* hfsplus_iget(super_block* sb, unsigned long ino)
{
    inode* i = iget_locked(sb, ino);
    if (!i)
        return ERR_PTR(-ENOMEM);
    if (!(i->i_state & I_NEW))
        return i;

    hfsplus_inode* hip = HFSPLUS_I(i);
    INIT_LIST_HEAD(&hip->open_dir_list);
    mutex_init(&hip->extents_lock);
    hip->extent_state = 0;
    hip->flags = 0;
    hip->userflags = 0;
    hip->rsrc_inode = nullptr;
    hip->linkid = 0;
    atomic_set(&hip->opencnt, 0);

    int err;
    if (ino >= HFSPLUS_FIRSTUSER_CNID || ino == HFSPLUS_ROOT_CNID) {
        hfsplus_find_guard fd(HFSPLUS_SB(sb)->cat_tree);
        err = fd.error();
        if (!err) {
            err = hfsplus_find_cat(sb, (u32)ino, fd.get());
            if (!err)
                err = hfsplus_cat_read_inode(i, fd.get());
        }
    } else {
        err = hfsplus_system_read_inode(i);
    }
    if (err) {
        iget_failed(i);
        return ERR_PTR(err);
    }
    unlock_new_inode(i);
    return i;
}

int hfsplus_system_write_inode(inode* i)
{
    hfsplus_volume* sbi = HFSPLUS_SB(i->i_sb);
    hfsplus_vh* vhdr = sbi->header;
    hfsplus_fork_raw* fork;
    hfsplus_btree* tree = nullptr;

    switch (i->i_ino) {
    case HFSPLUS_EXT_CNID:
        fork = &vhdr->ext_file;
        tree = sbi->ext_tree;
        break;
    case HFSPLUS_CAT_CNID:
        fork = &vhdr->cat_file;
        tree = sbi->cat_tree;
        break;
    case HFSPLUS_ALLOC_CNID:
        fork = &vhdr->alloc_file;
        break;
    case HFSPLUS_START_CNID:
        fork = &vhdr->start_file;
        break;
    case HFSPLUS_ATTR_CNID:
        fork = &vhdr->attr_file;
        tree = sbi->attr_tree;
        break;
    default:
        return -EIO;
    }

    // A tree's fork reaches the header only in a commit, together with
    // the copy of the tree it names (commit.cpp).
    if (tree) {
        int err = hfsplus_btree_write(tree);
        if (err) {
            pr_err("hfs: b-tree write err: %d, ino %lu\n", err, i->i_ino);
            return err;
        }
        return 0;
    }
    if (be64_to_cpu(fork->total_size) != (u64)i->i_size) {
        set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
        hfsplus_mark_mdb_dirty(i->i_sb);
    }
    hfsplus_inode_write_fork(i, fork);
    return 0;
}

namespace {

int write_records(inode* i)
{
    hfsplus_inode* hip = HFSPLUS_I(i);
    if (i->i_ino >= HFSPLUS_FIRSTUSER_CNID || i->i_ino == HFSPLUS_ROOT_CNID) {
        // The overflow record and the catalog's fork from one state of the
        // fork: a growth or truncation between the two would leave the
        // next commit a block count its extents do not cover.
        mutex_guard g(&hip->extents_lock);
        int err = hfsplus_ext_write_extent(i);
        int err2 = hfsplus_cat_write_inode(i);
        return err ? err : err2;
    }
    int err;
    {
        mutex_guard g(&hip->extents_lock);
        err = hfsplus_ext_write_extent(i);
    }
    int err2 = hfsplus_system_write_inode(i);
    return err ? err : err2;
}

}  // namespace

// The inode is not dirty again after a failure (whoever asked for the
// write, the flusher among them): what did not reach the trees is lost,
// and the file's descriptors hear of it as of a failed write of its pages.
int hfsplus_write_inode(inode* i, writeback_control*)
{
    int err = write_records(i);
    if (err)
        mapping_set_error(i->i_mapping, err);
    return err;
}

void hfsplus_evict_inode(inode* i)
{
    truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);
    if (HFSPLUS_IS_RSRC(i) && HFSPLUS_I(i)->rsrc_inode) {
        inode* data = HFSPLUS_I(i)->rsrc_inode;
        HFSPLUS_I(data)->rsrc_inode = nullptr;
        iput(data);
    }
}

int hfsplus_sync_fs(super_block* sb, int wait)
{
    return wait ? hfsplus_commit(sb) : 0;
}

namespace {

void delayed_sync_fs(work_struct* work)
{
    hfsplus_volume* sbi = container_of(to_delayed_work(work), hfsplus_volume, sync_work);
    {
        spin_lock_guard g(&sbi->sync_lock);
        sbi->sync_queued = 0;
    }
    int err = hfsplus_sync_fs(sbi->sb, 1);
    if (err)
        pr_err("hfs: delayed sync fs err %d\n", err);
}

}  // namespace

void hfsplus_mark_mdb_dirty(super_block* sb)
{
    if (sb->s_flags & MS_RDONLY)
        return;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    spin_lock_guard g(&sbi->sync_lock);
    if (!sbi->sync_queued) {
        unsigned long delay = msecs_to_jiffies(dirty_writeback_interval * 10);
        queue_delayed_work(system_long_wq, &sbi->sync_work, delay);
        sbi->sync_queued = 1;
    }
}

namespace {

// The in-use mark in the header in memory, under vh_mutex.
void mark_in_use(super_block* sb, bool in_use)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    mutex_guard g(&sbi->vh_mutex);
    hfsplus_vh* vhdr = sbi->header;
    if (in_use) {
        vhdr->attributes &= cpu_to_be32(~HFSPLUS_VOL_UNMNT);
        vhdr->attributes |= cpu_to_be32(HFSPLUS_VOL_INCNSTNT);
    } else {
        vhdr->attributes |= cpu_to_be32(HFSPLUS_VOL_UNMNT);
        vhdr->attributes &= cpu_to_be32(~HFSPLUS_VOL_INCNSTNT);
    }
}

// Marks the volume in use, or cleanly unmounted, and commits: the mark is
// on the disk when this returns 0.
int set_in_use(super_block* sb, bool in_use)
{
    mark_in_use(sb, in_use);
    return hfsplus_sync_fs(sb, 1);
}

// The last commit marks the volume unmounted cleanly and flushes; when it
// fails, nobody is left to hear it but the log, and the disk may still
// have the volume in use, for the next mount to say so.
void hfsplus_put_super(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    cancel_delayed_work_sync(&sbi->sync_work);

    if (!(sb->s_flags & MS_RDONLY) && sbi->header) {
        sbi->header->modify_date = hfsp_now2mt();
        if (int err = set_in_use(sb, false))
            pr_err("hfs: writes failed at unmount (error %d): the disk may hold the volume marked in use\n", err);
    }

    hfsplus_btree_close(sbi->attr_tree);
    hfsplus_btree_close(sbi->cat_tree);
    hfsplus_btree_close(sbi->ext_tree);
    iput(sbi->alloc_file);
    iput(sbi->private_dir);
    kfree(sbi->pending_frees);
    kfree(sbi->backup_header_buf);
    kfree(sbi->header_buf);
    unload_nls(sbi->nls);
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

int hfsplus_statfs(dentry* d, statfs_result* buf)
{
    super_block* sb = d->d_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    u64 id = new_encode_dev(sb->s_bdev->bd_dev);

    buf->sf_type = HFSPLUS_SUPER_MAGIC;
    buf->sf_bsize = (s32)sb->s_blocksize;
    buf->sf_blocks = (u64)sbi->total_blocks << sbi->alloc_dev_shift;
    u64 free_blocks;
    {
        // Blocks freed since the last commit are free to the user: a write
        // that needs them commits first.
        mutex_guard g(&sbi->alloc_mutex);
        free_blocks = (u64)sbi->free_blocks + sbi->pending_blocks;
    }
    buf->sf_bfree = free_blocks << sbi->alloc_dev_shift;
    buf->sf_bavail = buf->sf_bfree;
    buf->sf_files = 0xFFFFFFFF;
    buf->sf_ffree = 0xFFFFFFFF - sbi->next_cnid;
    buf->sf_fsid[0] = (s32)(u32)id;
    buf->sf_fsid[1] = (s32)(u32)(id >> 32);
    buf->sf_namelen = HFSPLUS_MAX_STRLEN;
    return 0;
}

// Makes the private folder of hard links on a volume that lacks one.
int hfsplus_make_private_dir(super_block* sb, hfsplus_volume* sbi, const qstr* name)
{
    mutex_lock(&sbi->vh_mutex);
    inode* dir = hfsplus_new_inode(sb, S_IFDIR);
    if (!dir) {
        mutex_unlock(&sbi->vh_mutex);
        return -ENOMEM;
    }
    sbi->private_dir = dir;
    int err = hfsplus_create_cat(dir->i_ino, sb->s_root->d_inode, name, dir);
    if (!err) {
        err = hfsplus_init_security(dir, sb->s_root->d_inode, name);
        if (err == -EOPNOTSUPP)
            err = 0;
        else if (err)
            hfsplus_delete_cat(dir->i_ino, sb->s_root->d_inode, name);
    }
    mutex_unlock(&sbi->vh_mutex);
    if (err)
        return err;
    mark_inode_dirty(dir);
    return 0;
}

int hfsplus_remount(super_block* sb, int* flags, char* data)
{
    if ((*flags & MS_RDONLY) == (int)(sb->s_flags & MS_RDONLY))
        return 0;
    // Writing ends here as at an unmount: a volume left marked in use
    // would read as unclean after the unmount that follows, and no later
    // mount could write it.
    if (*flags & MS_RDONLY) {
        if (int err = set_in_use(sb, false)) {
            // Read-only all the same; a later remount read-write finds the
            // volume as the disk may have it, in use, and refuses.
            pr_err("hfs: writes failed going read-only (error %d): the volume stays marked in use\n", err);
            mark_in_use(sb, true);
        }
        return 0;
    }

    hfsplus_vh* vhdr = HFSPLUS_SB(sb)->header;
    int force = 0;
    if (!hfsplus_parse_options_remount(data, &force))
        return -EINVAL;

    u32 attr = be32_to_cpu(vhdr->attributes);
    const char* refusal = nullptr;
    if (!(attr & HFSPLUS_VOL_UNMNT))
        refusal = "hfs: filesystem was not cleanly unmounted, running fsck.hfsplus is recommended.  leaving read-only.\n";
    else if (force)
        refusal = nullptr;
    else if (attr & HFSPLUS_VOL_SOFTLOCK)
        refusal = "hfs: filesystem is marked locked, leaving read-only.\n";
    else if (attr & HFSPLUS_VOL_JOURNALED)
        refusal = "hfs: filesystem is marked journaled, leaving read-only.\n";
    if (refusal) {
        printk(KERN_WARNING "%s", refusal);
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
        return 0;
    }
    // In use from now on, as after a read-write mount, so that a crash
    // before the next unmount shows; writable already for that write.
    sb->s_flags &= ~MS_RDONLY;
    if (int err = set_in_use(sb, true)) {
        pr_warn("hfs: unable to mark the volume in use (error %d), leaving read-only.\n", err);
        mark_in_use(sb, false);
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
        return 0;
    }
    // A volume first mounted read-only may lack the private folder that
    // hard links and files unlinked while open live in; without it such
    // a file would lose its data at once.
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    if (!sbi->private_dir) {
        qstr str = QSTR_INIT(HFSP_HIDDENDIR_NAME, sizeof(HFSP_HIDDENDIR_NAME) - 1);
        if (hfsplus_make_private_dir(sb, sbi, &str)) {
            inode* dir = sbi->private_dir;
            sbi->private_dir = nullptr;
            iput(dir);
        }
    }
    return 0;
}

void hfsplus_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(hfsplus_inode_cachep, HFSPLUS_I(i));
}

}  // namespace

inode* hfsplus_alloc_inode(super_block*)
{
    hfsplus_inode* hi = static_cast<hfsplus_inode*>(kmem_cache_alloc(hfsplus_inode_cachep, GFP_KERNEL));
    return hi ? &hi->vfs_inode : nullptr;
}

void hfsplus_destroy_inode(inode* i) { call_rcu(&i->i_rcu, hfsplus_i_callback); }

void hfsplus_init_once(void* p)
{
    hfsplus_inode* hi = static_cast<hfsplus_inode*>(p);
    inode_init_once(&hi->vfs_inode);
}

static bool hfsplus_error_key(inode* i, u64* key)
{
    *key = fork_error_key(i->i_ino, HFSPLUS_IS_RSRC(i));
    return true;
}

const super_operations hfsplus_sops = {
    .alloc_inode = hfsplus_alloc_inode,
    .destroy_inode = hfsplus_destroy_inode,
    .write_inode = hfsplus_write_inode,
    .evict_inode = hfsplus_evict_inode,
    .put_super = hfsplus_put_super,
    .sync_fs = hfsplus_sync_fs,
    .statfs = hfsplus_statfs,
    .remount_fs = hfsplus_remount,
    .show_options = hfsplus_show_options,
    .error_key = hfsplus_error_key,
};

namespace {

// Decides whether the volume may be written; the force flag lives only as
// long as the mount call.
void hfsplus_check_write_access(super_block* sb, hfsplus_volume* sbi, hfsplus_vh* vhdr)
{
    u32 attr = be32_to_cpu(vhdr->attributes);
    if (!(attr & HFSPLUS_VOL_UNMNT)) {
        pr_warn("hfs: Filesystem was not cleanly unmounted, running fsck.hfsplus is recommended.  mounting read-only.\n");
        sb->s_flags |= MS_RDONLY;
    } else if (test_and_clear_bit(HFSPLUS_SB_FORCE, &sbi->flags)) {
        // Forced: neither the lock nor the journal stops writing.
    } else if (attr & HFSPLUS_VOL_SOFTLOCK) {
        pr_warn("hfs: Filesystem is marked locked, mounting read-only.\n");
        sb->s_flags |= MS_RDONLY;
    } else if ((attr & HFSPLUS_VOL_JOURNALED) && !(sb->s_flags & MS_RDONLY)) {
        pr_warn("hfs: write access to a journaled filesystem is not supported, use the force option at your own risk, mounting read-only.\n");
        sb->s_flags |= MS_RDONLY;
    }
    clear_bit(HFSPLUS_SB_FORCE, &sbi->flags);
}

}  // namespace

int hfsplus_fill_super(super_block* sb, void* data, int silent)
{
    hfsplus_volume* sbi = static_cast<hfsplus_volume*>(kzalloc(sizeof(hfsplus_volume), GFP_KERNEL));
    if (!sbi)
        return -ENOMEM;
    sb->s_fs_info = sbi;
    sbi->sb = sb;
    mutex_init(&sbi->alloc_mutex);
    mutex_init(&sbi->vh_mutex);
    mutex_init(&sbi->commit_mutex);
    spin_lock_init(&sbi->sync_lock);
    INIT_DELAYED_WORK(&sbi->sync_work, delayed_sync_fs);

    nls_table* nls = nullptr;
    dentry* root = nullptr;
    inode* root_inode = nullptr;

    // Everything made so far goes again, in reverse order.
    auto fail = [&](int err) {
        cancel_delayed_work_sync(&sbi->sync_work);
        if (sbi->private_dir)
            iput(sbi->private_dir);
        sbi->private_dir = nullptr;
        if (root)
            dput(root);
        else if (root_inode)
            iput(root_inode);
        sb->s_root = nullptr;
        iput(sbi->alloc_file);
        hfsplus_btree_close(sbi->attr_tree);
        hfsplus_btree_close(sbi->cat_tree);
        hfsplus_btree_close(sbi->ext_tree);
        kfree(sbi->pending_frees);
    kfree(sbi->backup_header_buf);
        kfree(sbi->header_buf);
        unload_nls(sbi->nls);
        unload_nls(nls);
        kfree(sbi);
        sb->s_fs_info = nullptr;
        return err;
    };

    hfsplus_fill_defaults(sbi);
    if (!hfsplus_parse_options(static_cast<char*>(data), sbi)) {
        pr_err("hfs: unable to parse mount options\n");
        return fail(-EINVAL);
    }

    // The private folder's name is UTF-8 whatever set the mount chose.
    nls = sbi->nls;
    sbi->nls = load_nls("utf8");
    if (!sbi->nls) {
        pr_err("hfs: unable to load nls for utf8\n");
        return fail(-EINVAL);
    }

    if (hfsplus_read_wrapper(sb)) {
        if (!silent)
            pr_warn("hfs: unable to find HFS+ superblock\n");
        return fail(-EINVAL);
    }
    hfsplus_vh* vhdr = sbi->header;
    memcpy(&sbi->durable_header, vhdr, sizeof(*vhdr));

    sb->s_magic = HFSPLUS_VOLHEAD_SIG;
    u16 version = be16_to_cpu(vhdr->version);
    if (version < HFSPLUS_MIN_VERSION || version > HFSPLUS_CURRENT_VERSION) {
        pr_err("hfs: wrong filesystem version\n");
        return fail(-EINVAL);
    }
    sbi->total_blocks = be32_to_cpu(vhdr->total_blocks);
    sbi->free_blocks = be32_to_cpu(vhdr->free_blocks);
    sbi->next_cnid = be32_to_cpu(vhdr->next_cnid);
    sbi->file_count = be32_to_cpu(vhdr->file_count);
    sbi->folder_count = be32_to_cpu(vhdr->folder_count);
    sbi->data_clump_blocks = be32_to_cpu(vhdr->data_clump_sz) >> sbi->alloc_block_shift;
    if (!sbi->data_clump_blocks)
        sbi->data_clump_blocks = 1;
    sbi->rsrc_clump_blocks = be32_to_cpu(vhdr->rsrc_clump_sz) >> sbi->alloc_block_shift;
    if (!sbi->rsrc_clump_blocks)
        sbi->rsrc_clump_blocks = 1;

    // The page cache addresses a volume's last block in 32-bit pages.
    u64 last_page = ((u64)(sbi->total_blocks ? sbi->total_blocks - 1 : 0) << sbi->alloc_block_shift) >> PAGE_SHIFT;
    if (last_page >> 32) {
        pr_err("hfs: filesystem size too large.\n");
        return fail(-EFBIG);
    }

    sb->s_op = &hfsplus_sops;
    sb->s_maxbytes = (1LL << 43) - 1;
    hfsplus_check_write_access(sb, sbi, vhdr);

    sbi->ext_tree = hfsplus_btree_open(sb, HFSPLUS_EXT_CNID);
    if (!sbi->ext_tree) {
        pr_err("hfs: failed to load extents file\n");
        return fail(-EINVAL);
    }
    sbi->cat_tree = hfsplus_btree_open(sb, HFSPLUS_CAT_CNID);
    if (!sbi->cat_tree) {
        pr_err("hfs: failed to load catalog file\n");
        return fail(-EINVAL);
    }
    if (vhdr->attr_file.total_blocks) {
        sbi->attr_tree = hfsplus_btree_open(sb, HFSPLUS_ATTR_CNID);
        if (!sbi->attr_tree) {
            pr_err("hfs: failed to load attributes file\n");
            return fail(-EINVAL);
        }
    }
    sb->s_xattr = hfsplus_xattr_handlers;

    inode* alloc = hfsplus_iget(sb, HFSPLUS_ALLOC_CNID);
    if (IS_ERR(alloc)) {
        pr_err("hfs: failed to load allocation file\n");
        return fail((int)PTR_ERR(alloc));
    }
    sbi->alloc_file = alloc;
    set_bit(AS_METADATA, &alloc->i_mapping->a_flags);

    root_inode = hfsplus_iget(sb, HFSPLUS_ROOT_CNID);
    if (IS_ERR(root_inode)) {
        pr_err("hfs: failed to load root directory\n");
        int err = (int)PTR_ERR(root_inode);
        root_inode = nullptr;
        return fail(err);
    }
    sb->s_d_op = &hfsplus_dentry_operations;
    root = d_make_root(root_inode);
    if (!root)
        return fail(-ENOMEM);
    sb->s_root = root;

    qstr str = QSTR_INIT(HFSP_HIDDENDIR_NAME, sizeof(HFSP_HIDDENDIR_NAME) - 1);
    u32 private_id = 0;
    {
        hfsplus_find_guard fd(sbi->cat_tree);
        if (fd.error())
            return fail(fd.error());
        hfsplus_cat_build_key(sb, fd->search_key, HFSPLUS_ROOT_CNID, &str);
        hfsplus_cat_entry entry;
        if (!hfsplus_brec_read(fd.get(), &entry, sizeof(entry))) {
            if (be16_to_cpu(entry.type) != HFSPLUS_FOLDER)
                return fail(-EINVAL);
            private_id = be32_to_cpu(entry.folder.id);
        }
    }
    if (private_id) {
        inode* i = hfsplus_iget(sb, private_id);
        if (IS_ERR(i))
            return fail((int)PTR_ERR(i));
        sbi->private_dir = i;
    }

    if (!(sb->s_flags & MS_RDONLY)) {
        // Mark the volume in use before anything else reaches the disk.
        vhdr->last_mount_vers = cpu_to_be32(HFSP_MOUNT_VERSION);
        vhdr->modify_date = hfsp_now2mt();
        vhdr->write_count = cpu_to_be32(be32_to_cpu(vhdr->write_count) + 1);
        __be32 was = vhdr->attributes;
        vhdr->attributes &= cpu_to_be32(~HFSPLUS_VOL_UNMNT);
        vhdr->attributes |= cpu_to_be32(HFSPLUS_VOL_INCNSTNT);
        // Where the disk does not keep the mark, nothing more is written.
        if (int err = hfsplus_sync_fs(sb, 1)) {
            pr_warn("hfs: unable to mark the volume in use (error %d), mounting read-only.\n", err);
            vhdr->attributes = was;
            sb->s_flags |= MS_RDONLY;
        }
        if (!(sb->s_flags & MS_RDONLY) && !sbi->private_dir) {
            int err = hfsplus_make_private_dir(sb, sbi, &str);
            if (err)
                return fail(err);
        }
    }

    unload_nls(sbi->nls);
    sbi->nls = nls;
    return 0;
}

namespace {

dentry* hfsplus_mount(file_system_type* fs_type, int flags, const char* dev_name, void* data)
{
    return mount_bdev(fs_type, flags, dev_name, data, hfsplus_fill_super);
}

file_system_type hfsplus_fs_type = {
    .name = "hfsplus",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = hfsplus_mount,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

int init_hfsplus_fs(void)
{
    hfsplus_inode_cachep = kmem_cache_create("hfsplus_icache", sizeof(hfsplus_inode), 0, SLAB_HWCACHE_ALIGN,
                                             hfsplus_init_once);
    if (!hfsplus_inode_cachep)
        return -ENOMEM;
    int err = hfsplus_create_attr_tree_cache();
    if (err) {
        kmem_cache_destroy(hfsplus_inode_cachep);
        hfsplus_inode_cachep = nullptr;
        return err;
    }
    err = register_filesystem(&hfsplus_fs_type);
    if (err) {
        hfsplus_destroy_attr_tree_cache();
        kmem_cache_destroy(hfsplus_inode_cachep);
        hfsplus_inode_cachep = nullptr;
    }
    return err;
}

void exit_hfsplus_fs(void)
{
    unregister_filesystem(&hfsplus_fs_type);
    rcu_barrier();
    hfsplus_destroy_attr_tree_cache();
    kmem_cache_destroy(hfsplus_inode_cachep);
}

