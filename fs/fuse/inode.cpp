// Mounting a FUSE connection ("fuse" without a device, "fuseblk" on a
// block device): the options, the superblock and its root, INIT and how
// its reply is applied, the inode cache keyed by node id with the rules by
// which the daemon's attributes update cached inodes, statfs, unmounting
// and the file-handle export operations.
#include <drelm/fs.h>
#include <drelm/file.h>
#include <drelm/pagemap.h>
#include <drelm/parser.h>
#include <drelm/seq_file.h>
#include <drelm/statfs.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/user_namespace.h>
#include <drelm/exportfs.h>
#include <drelm/log2.h>
#include <drelm/kdev_t.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/kstrtox.h>
#include <drelm/blkdev.h>

#include "fuse_i.h"

namespace {

kmem_cache* fuse_inode_cachep;

constexpr unsigned FUSE_DEFAULT_BLKSIZE = 512;
// The largest file a FUSE mount offers: 2^43 - 1 bytes.
constexpr loff_t FUSE_MAX_FILE_SIZE = 0x7ffffffffffLL;

struct fuse_mount_data {
    int fd;
    unsigned rootmode;
    uid_t user_id;
    gid_t group_id;
    unsigned fd_present : 1;
    unsigned rootmode_present : 1;
    unsigned user_id_present : 1;
    unsigned group_id_present : 1;
    unsigned flags;
    unsigned max_read;
    unsigned blksize;
};

enum {
    OPT_FD,
    OPT_ROOTMODE,
    OPT_USER_ID,
    OPT_GROUP_ID,
    OPT_DEFAULT_PERMISSIONS,
    OPT_ALLOW_OTHER,
    OPT_MAX_READ,
    OPT_BLKSIZE,
    OPT_ERR,
};

constexpr match_pattern fuse_tokens[] = {
    {OPT_FD, "fd=%u"},
    {OPT_ROOTMODE, "rootmode=%o"},
    {OPT_USER_ID, "user_id=%u"},
    {OPT_GROUP_ID, "group_id=%u"},
    {OPT_DEFAULT_PERMISSIONS, "default_permissions"},
    {OPT_ALLOW_OTHER, "allow_other"},
    {OPT_MAX_READ, "max_read=%u"},
    {OPT_BLKSIZE, "blksize=%u"},
    {OPT_ERR, nullptr},
};

bool match_uint(match_substring* s, unsigned* res)
{
    char buf[16];
    size_t len = s->to - s->from;
    if (len == 0 || len >= sizeof(buf))
        return false;
    memcpy(buf, s->from, len);
    buf[len] = 0;
    unsigned long v;
    if (kstrtoul(buf, 10, &v))
        return false;
    *res = v;
    return true;
}

bool parse_fuse_opt(char* opt, fuse_mount_data* d, bool is_bdev)
{
    memset(d, 0, sizeof(*d));
    d->max_read = ~0u;
    d->blksize = FUSE_DEFAULT_BLKSIZE;

    char* p;
    while ((p = strsep(&opt, ",")) != nullptr) {
        match_substring args[MAX_OPT_ARGS];
        int value;
        unsigned uv;
        if (!*p)
            continue;
        switch (match_token(p, fuse_tokens, args)) {
        case OPT_FD:
            if (match_int(&args[0], &value))
                return false;
            d->fd = value;
            d->fd_present = 1;
            break;
        case OPT_ROOTMODE:
            if (match_octal(&args[0], &value))
                return false;
            if (!fuse_valid_type(value))
                return false;
            d->rootmode = value;
            d->rootmode_present = 1;
            break;
        case OPT_USER_ID:
            if (!match_uint(&args[0], &uv) || uv == INVALID_UID)
                return false;
            d->user_id = uv;
            d->user_id_present = 1;
            break;
        case OPT_GROUP_ID:
            if (!match_uint(&args[0], &uv) || uv == INVALID_GID)
                return false;
            d->group_id = uv;
            d->group_id_present = 1;
            break;
        case OPT_DEFAULT_PERMISSIONS:
            d->flags |= FUSE_DEFAULT_PERMISSIONS;
            break;
        case OPT_ALLOW_OTHER:
            d->flags |= FUSE_ALLOW_OTHER;
            break;
        case OPT_MAX_READ:
            if (!match_uint(&args[0], &uv))
                return false;
            d->max_read = uv;
            break;
        case OPT_BLKSIZE:
            if (!is_bdev || !match_uint(&args[0], &uv))
                return false;
            d->blksize = uv;
            break;
        default:
            return false;
        }
    }
    return d->fd_present && d->rootmode_present && d->user_id_present && d->group_id_present;
}

inode* fuse_alloc_inode(super_block*)
{
    fuse_inode* fi = static_cast<fuse_inode*>(kmem_cache_alloc(fuse_inode_cachep, GFP_KERNEL));
    if (!fi)
        return nullptr;
    fi->i_time = 0;
    fi->nodeid = 0;
    fi->nlookup = 0;
    fi->attr_version = 0;
    fi->writectr = 0;
    fi->orig_ino = 0;
    fi->orig_i_mode = 0;
    fi->state = 0;
    INIT_LIST_HEAD(&fi->write_files);
    INIT_LIST_HEAD(&fi->queued_writes);
    INIT_LIST_HEAD(&fi->writepages);
    init_waitqueue_head(&fi->page_waitq);
    fi->forget = fuse_alloc_forget();
    if (!fi->forget) {
        kmem_cache_free(fuse_inode_cachep, fi);
        return nullptr;
    }
    return &fi->vfs_inode;
}

void fuse_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(fuse_inode_cachep, get_fuse_inode(i));
}

void fuse_destroy_inode(inode* i)
{
    fuse_inode* fi = get_fuse_inode(i);
    BUG_ON(!list_empty(&fi->write_files));
    BUG_ON(!list_empty(&fi->queued_writes));
    kfree(fi->forget);
    call_rcu_sched(&i->i_rcu, fuse_i_callback);
}

void fuse_evict_inode(inode* i)
{
    truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);
    if (i->i_sb->s_flags & MS_ACTIVE) {
        fuse_conn* fc = get_fuse_conn(i);
        fuse_inode* fi = get_fuse_inode(i);
        fuse_queue_forget(fc, fi->forget, fi->nodeid, fi->nlookup);
        fi->forget = nullptr;
    }
}

int fuse_remount_fs(super_block*, int* flags, char*)
{
    if (*flags & MS_MANDLOCK)
        return -EINVAL;
    return 0;
}

void fuse_init_inode(inode* i, fuse_attr* attr)
{
    i->i_mode = attr->mode & S_IFMT;
    i->i_size = attr->size > (u64)MAX_LFS_FILESIZE ? MAX_LFS_FILESIZE : attr->size;
    if (S_ISREG(i->i_mode)) {
        fuse_init_common(i);
        fuse_init_file_inode(i);
    } else if (S_ISDIR(i->i_mode)) {
        fuse_init_dir(i);
    } else if (S_ISLNK(i->i_mode)) {
        fuse_init_symlink(i);
    } else if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode) || S_ISFIFO(i->i_mode) || S_ISSOCK(i->i_mode)) {
        fuse_init_common(i);
        init_special_inode(i, i->i_mode, new_decode_dev(attr->rdev));
    } else {
        // No caller passes an unchecked type; an inode nobody can use is the
        // safe answer should one slip through.
        make_bad_inode(i);
    }
}

void fuse_send_destroy(fuse_conn* fc)
{
    fuse_req* req = fc->destroy_req;
    if (req && fc->conn_init) {
        fc->destroy_req = nullptr;
        req->in.h.opcode = FUSE_DESTROY;
        req->force = 1;
        fuse_request_send(fc, req);
        fuse_put_request(fc, req);
    }
}

void fuse_bdi_destroy(fuse_conn* fc)
{
    if (fc->bdi_initialized)
        bdi_destroy(&fc->bdi);
}

void fuse_put_super(super_block* sb)
{
    fuse_conn* fc = get_fuse_conn_super(sb);

    fuse_send_destroy(fc);
    fuse_conn_kill(fc);
    mutex_lock(&fuse_mutex);
    list_del(&fc->entry);
    fuse_ctl_remove_conn(fc);
    mutex_unlock(&fuse_mutex);
    fuse_bdi_destroy(fc);
    sb->s_fs_info = nullptr;
    fuse_conn_put(fc);
}

void fuse_umount_begin(super_block* sb) { fuse_abort_conn(get_fuse_conn_super(sb)); }

int fuse_statfs(dentry* d, statfs_result* buf)
{
    super_block* sb = d->d_sb;
    fuse_conn* fc = get_fuse_conn_super(sb);

    if (!fuse_allow_current_process(fc)) {
        buf->sf_type = FUSE_SUPER_MAGIC;
        return 0;
    }

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_kstatfs outarg;
    memset(&outarg, 0, sizeof(outarg));
    req->in.numargs = 0;
    req->in.h.opcode = FUSE_STATFS;
    req->in.h.nodeid = get_node_id(d->d_inode);
    req->out.numargs = 1;
    req->out.args[0].size = fc->minor < 4 ? FUSE_COMPAT_STATFS_SIZE : sizeof(outarg);
    req->out.args[0].value = &outarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    if (!err) {
        buf->sf_type = FUSE_SUPER_MAGIC;
        buf->sf_bsize = outarg.bsize;
        buf->sf_frsize = outarg.frsize;
        buf->sf_blocks = outarg.blocks;
        buf->sf_bfree = outarg.bfree;
        buf->sf_bavail = outarg.bavail;
        buf->sf_files = outarg.files;
        buf->sf_ffree = outarg.ffree;
        buf->sf_namelen = outarg.namelen;
    }
    fuse_put_request(fc, req);
    return err;
}

int fuse_show_options(seq_file* m, dentry* root)
{
    super_block* sb = root->d_sb;
    fuse_conn* fc = get_fuse_conn_super(sb);

    seq_printf(m, ",user_id=%u", fc->user_id);
    seq_printf(m, ",group_id=%u", fc->group_id);
    if (fc->flags & FUSE_DEFAULT_PERMISSIONS)
        seq_puts(m, ",default_permissions");
    if (fc->flags & FUSE_ALLOW_OTHER)
        seq_puts(m, ",allow_other");
    if (fc->max_read != ~0u)
        seq_printf(m, ",max_read=%u", fc->max_read);
    if (sb->s_bdev && sb->s_blocksize != FUSE_DEFAULT_BLKSIZE)
        seq_printf(m, ",blksize=%lu", sb->s_blocksize);
    return 0;
}

void fuse_free_conn(fuse_conn* fc) { kfree(fc); }

const super_operations fuse_super_operations = {
    .alloc_inode = fuse_alloc_inode,
    .destroy_inode = fuse_destroy_inode,
    .dirty_inode = nullptr,
    .write_inode = nullptr,
    .drop_inode = generic_delete_inode,
    .evict_inode = fuse_evict_inode,
    .put_super = fuse_put_super,
    .sync_fs = nullptr,
    .freeze_fs = nullptr,
    .unfreeze_fs = nullptr,
    .statfs = fuse_statfs,
    .remount_fs = fuse_remount_fs,
    .umount_begin = fuse_umount_begin,
    .show_options = fuse_show_options,
    .show_devname = nullptr,
    .show_path = nullptr,
    .show_stats = nullptr,
    .bdev_try_to_free_page = nullptr,
    .nr_cached_objects = nullptr,
    .free_cached_objects = nullptr,
};

// Applies the limits of an INIT reply of minor 13 or later.
void process_init_limits(fuse_conn* fc, const fuse_init_out* arg)
{
    bool cap_sys_admin = capable(CAP_SYS_ADMIN);
    if (arg->minor < 13)
        return;

    fuse_sanitize_global_limits();
    if (arg->max_background) {
        fc->max_background = arg->max_background;
        if (!cap_sys_admin && fc->max_background > max_user_bgreq)
            fc->max_background = max_user_bgreq;
    }
    if (arg->congestion_threshold) {
        fc->congestion_threshold = arg->congestion_threshold;
        if (!cap_sys_admin && fc->congestion_threshold > max_user_congthresh)
            fc->congestion_threshold = max_user_congthresh;
    }
}

void process_init_reply(fuse_conn* fc, fuse_req* req)
{
    fuse_init_out* arg = &req->misc.init_out;

    if (req->out.h.error || arg->major != FUSE_KERNEL_VERSION) {
        fc->conn_error = 1;
    } else {
        unsigned long ra_pages;
        process_init_limits(fc, arg);
        if (arg->minor >= 6) {
            ra_pages = arg->max_readahead / PAGE_SIZE;
            if (arg->flags & FUSE_ASYNC_READ)
                fc->async_read = 1;
            if (!(arg->flags & FUSE_POSIX_LOCKS))
                fc->no_lock = 1;
            if (arg->minor >= 17) {
                if (!(arg->flags & FUSE_FLOCK_LOCKS))
                    fc->no_flock = 1;
            } else if (!(arg->flags & FUSE_POSIX_LOCKS)) {
                fc->no_flock = 1;
            }
            if (arg->flags & FUSE_ATOMIC_O_TRUNC)
                fc->atomic_o_trunc = 1;
            if (arg->minor >= 9 && (arg->flags & FUSE_EXPORT_SUPPORT))
                fc->export_support = 1;
            if (arg->flags & FUSE_BIG_WRITES)
                fc->big_writes = 1;
            if (arg->flags & FUSE_DONT_MASK)
                fc->dont_mask = 1;
            if (arg->flags & FUSE_AUTO_INVAL_DATA)
                fc->auto_inval_data = 1;
            if (arg->flags & FUSE_DO_READDIRPLUS) {
                fc->do_readdirplus = 1;
                if (arg->flags & FUSE_READDIRPLUS_AUTO)
                    fc->readdirplus_auto = 1;
            }
        } else {
            ra_pages = fc->max_read / PAGE_SIZE;
            fc->no_lock = 1;
            fc->no_flock = 1;
        }
        fc->bdi.readahead_pages = min(fc->bdi.readahead_pages, ra_pages);
        fc->minor = arg->minor;
        fc->max_write = arg->minor < 5 ? 4096 : arg->max_write;
        fc->max_write = max(4096u, fc->max_write);
        fc->conn_init = 1;
    }
    fc->blocked = 0;
    wake_up_all(&fc->blocked_waitq);
}

void fuse_send_init(fuse_conn* fc, fuse_req* req)
{
    fuse_init_in* arg = &req->misc.init_in;

    arg->major = FUSE_KERNEL_VERSION;
    arg->minor = FUSE_KERNEL_MINOR_VERSION;
    arg->max_readahead = fc->bdi.readahead_pages * PAGE_SIZE;
    arg->flags = FUSE_INIT_OFFER;
    req->in.h.opcode = FUSE_INIT;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(*arg);
    req->in.args[0].value = arg;
    req->out.numargs = 1;
    // A daemon of an old minor answers with fewer bytes; the reply lands on
    // the argument, so what it leaves out keeps the argument's values.
    req->out.argvar = 1;
    req->out.args[0].size = sizeof(fuse_init_out);
    req->out.args[0].value = &req->misc.init_out;
    req->end = process_init_reply;
    fuse_request_send_background(fc, req);
}

int fuse_bdi_init(fuse_conn* fc, super_block* sb)
{
    fc->bdi.dev_label = "fuse";
    fc->bdi.readahead_pages = FUSE_DEFAULT_READ_AHEAD_PAGES;
    // FUSE counts its own write-back pages.
    fc->bdi.caps = BDI_CAP_NO_ACCT_WB;

    int err = bdi_init(&fc->bdi);
    if (err)
        return err;
    fc->bdi_initialized = 1;

    if (sb->s_bdev)
        err = bdi_register(&fc->bdi, nullptr, "%u:%u-fuseblk", MAJOR(fc->dev), MINOR(fc->dev));
    else
        err = bdi_register_dev(&fc->bdi, fc->dev);
    if (err)
        return err;

    // Dirty pages of a daemon that may never write them back must not
    // take the whole dirty threshold.
    bdi_set_max_ratio(&fc->bdi, 1);
    return 0;
}

inode* fuse_get_root_inode(super_block* sb, unsigned mode)
{
    fuse_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.mode = mode;
    attr.ino = FUSE_ROOT_ID;
    attr.nlink = 1;
    return fuse_iget(sb, FUSE_ROOT_ID, 0, &attr, 0, 0);
}

int fuse_fill_super(super_block* sb, void* data, int)
{
    fuse_mount_data d;
    bool is_bdev = sb->s_bdev != nullptr;

    if (sb->s_flags & MS_MANDLOCK)
        return -EINVAL;
    sb->s_flags &= ~MS_NOSEC;

    if (!parse_fuse_opt(static_cast<char*>(data), &d, is_bdev))
        return -EINVAL;

    if (is_bdev) {
        if (!sb_set_blocksize(sb, d.blksize))
            return -EINVAL;
    } else {
        sb->s_blocksize = PAGE_SIZE;
        sb->s_blocksize_bits = PAGE_SHIFT;
    }
    sb->s_magic = FUSE_SUPER_MAGIC;
    sb->s_op = &fuse_super_operations;
    sb->s_maxbytes = FUSE_MAX_FILE_SIZE;
    sb->s_time_gran = 1;
    sb->s_export_op = &fuse_export_operations;

    file* f = fget(d.fd);
    if (!f)
        return -EINVAL;

    int err = -EINVAL;
    fuse_conn* fc = nullptr;
    dentry* root_dentry = nullptr;
    fuse_req* init_req = nullptr;

    if (f->f_op != &fuse_dev_operations || f->f_cred->user_ns_ref != &init_user_ns)
        goto err_fput;

    fc = static_cast<fuse_conn*>(kmalloc(sizeof(*fc), GFP_KERNEL));
    err = -ENOMEM;
    if (!fc)
        goto err_fput;

    fuse_conn_init(fc);
    fc->dev = sb->s_dev;
    fc->sb = sb;
    fc->release = fuse_free_conn;
    err = fuse_bdi_init(fc, sb);
    if (err)
        goto err_put_conn;
    sb->s_bdi = &fc->bdi;

    // The umask is FUSE's business: with access lists the daemon applies it.
    if (sb->s_flags & MS_POSIXACL)
        fc->dont_mask = 1;
    sb->s_flags |= MS_POSIXACL;

    fc->flags = d.flags;
    fc->user_id = d.user_id;
    fc->group_id = d.group_id;
    fc->max_read = max(4096u, d.max_read);

    // The root inode needs the connection.
    sb->s_fs_info = fc;

    err = -ENOMEM;
    root_dentry = d_make_root(fuse_get_root_inode(sb, d.rootmode));
    if (!root_dentry)
        goto err_put_conn;
    // Every dentry but the root revalidates.
    sb->s_d_op = &fuse_dentry_operations;

    init_req = fuse_request_alloc(0);
    if (!init_req)
        goto err_put_root;
    if (is_bdev) {
        fc->destroy_req = fuse_request_alloc(0);
        if (!fc->destroy_req)
            goto err_free_init_req;
    }

    mutex_lock(&fuse_mutex);
    err = -EINVAL;
    if (f->f_private)
        goto err_unlock;
    err = fuse_ctl_add_conn(fc);
    if (err)
        goto err_unlock;
    list_add_tail(&fc->entry, &fuse_conn_list);
    sb->s_root = root_dentry;
    fc->connected = 1;
    f->f_private = fuse_conn_get(fc);
    mutex_unlock(&fuse_mutex);
    fput(f);

    fuse_send_init(fc, init_req);
    return 0;

err_unlock:
    mutex_unlock(&fuse_mutex);
err_free_init_req:
    fuse_request_free(init_req);
err_put_root:
    dput(root_dentry);
err_put_conn:
    fuse_bdi_destroy(fc);
    // The kill step must not find the connection this drops.
    sb->s_fs_info = nullptr;
    fuse_conn_put(fc);
err_fput:
    fput(f);
    return err;
}

dentry* fuse_mount(file_system_type* fs_type, int flags, const char*, void* raw_data)
{
    return mount_nodev(fs_type, flags, raw_data, fuse_fill_super);
}

void fuse_kill_sb_anon(super_block* sb)
{
    fuse_conn* fc = get_fuse_conn_super(sb);
    if (fc) {
        down_write(&fc->killsb);
        fc->sb = nullptr;
        up_write(&fc->killsb);
    }
    kill_anon_super(sb);
}

dentry* fuse_mount_blk(file_system_type* fs_type, int flags, const char* dev_name, void* raw_data)
{
    return mount_bdev(fs_type, flags, dev_name, raw_data, fuse_fill_super);
}

void fuse_kill_sb_blk(super_block* sb)
{
    fuse_conn* fc = get_fuse_conn_super(sb);
    if (fc) {
        down_write(&fc->killsb);
        fc->sb = nullptr;
        up_write(&fc->killsb);
    }
    kill_block_super(sb);
}

file_system_type fuse_fs_type = {
    .name = "fuse",
    .fs_flags = FS_HAS_SUBTYPE,
    .mount = fuse_mount,
    .kill_sb = fuse_kill_sb_anon,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

file_system_type fuseblk_fs_type = {
    .name = "fuseblk",
    .fs_flags = FS_REQUIRES_DEV | FS_HAS_SUBTYPE,
    .mount = fuse_mount_blk,
    .kill_sb = fuse_kill_sb_blk,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

void fuse_inode_init_once(void* foo)
{
    fuse_inode* fi = static_cast<fuse_inode*>(foo);
    inode_init_once(&fi->vfs_inode);
}

// Export: handles of three words (node id high and low, generation), six
// with the parent.
constexpr int FUSE_FH_TYPE = 0x81;
constexpr int FUSE_FH_TYPE_PARENT = 0x82;

int fuse_encode_fh(inode* i, u32* fh, int* max_len, inode* parent)
{
    int len = parent ? 6 : 3;
    if (*max_len < len) {
        *max_len = len;
        return FILEID_INVALID;
    }
    u64 nodeid = get_fuse_inode(i)->nodeid;
    fh[0] = (u32)(nodeid >> 32);
    fh[1] = (u32)nodeid;
    fh[2] = i->i_generation;
    if (parent) {
        nodeid = get_fuse_inode(parent)->nodeid;
        fh[3] = (u32)(nodeid >> 32);
        fh[4] = (u32)nodeid;
        fh[5] = parent->i_generation;
    }
    *max_len = len;
    return parent ? FUSE_FH_TYPE_PARENT : FUSE_FH_TYPE;
}

dentry* fuse_get_dentry(super_block* sb, u64 nodeid, u32 generation)
{
    fuse_conn* fc = get_fuse_conn_super(sb);
    if (nodeid == 0)
        return static_cast<dentry*>(ERR_PTR(-ESTALE));

    inode* ino = fuse_ilookup(sb, nodeid);
    if (!ino) {
        if (!fc->export_support)
            return static_cast<dentry*>(ERR_PTR(-ESTALE));
        fuse_entry_out outarg;
        qstr name = QSTR_INIT(".", 1);
        int err = fuse_lookup_name(sb, nodeid, &name, &outarg, &ino);
        if (err && err != -ENOENT)
            return static_cast<dentry*>(ERR_PTR(err));
        if (err || !ino)
            return static_cast<dentry*>(ERR_PTR(-ESTALE));
        if (get_node_id(ino) != nodeid) {
            iput(ino);
            return static_cast<dentry*>(ERR_PTR(-EIO));
        }
    }
    if (ino->i_generation != generation) {
        iput(ino);
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    }
    dentry* entry = d_obtain_alias(ino);
    if (!IS_ERR(entry) && get_node_id(ino) != FUSE_ROOT_ID)
        fuse_invalidate_entry_cache(entry);
    return entry;
}

dentry* fuse_fh_to_dentry(super_block* sb, fid* f, int fh_len, int fh_type)
{
    const u32* raw = reinterpret_cast<const u32*>(f);
    if ((fh_type != FUSE_FH_TYPE && fh_type != FUSE_FH_TYPE_PARENT) || fh_len < 3)
        return nullptr;
    return fuse_get_dentry(sb, (u64)raw[0] << 32 | raw[1], raw[2]);
}

dentry* fuse_fh_to_parent(super_block* sb, fid* f, int fh_len, int fh_type)
{
    const u32* raw = reinterpret_cast<const u32*>(f);
    if (fh_type != FUSE_FH_TYPE_PARENT || fh_len < 6)
        return nullptr;
    return fuse_get_dentry(sb, (u64)raw[3] << 32 | raw[4], raw[5]);
}

dentry* fuse_get_parent(dentry* child)
{
    inode* child_inode = child->d_inode;
    fuse_conn* fc = get_fuse_conn(child_inode);
    if (!fc->export_support)
        return static_cast<dentry*>(ERR_PTR(-ESTALE));

    fuse_entry_out outarg;
    qstr name = QSTR_INIT("..", 2);
    inode* ino;
    int err = fuse_lookup_name(child_inode->i_sb, get_node_id(child_inode), &name, &outarg, &ino);
    if (err)
        return static_cast<dentry*>(ERR_PTR(err == -ENOENT ? -ESTALE : err));
    if (!ino)
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    dentry* parent = d_obtain_alias(ino);
    if (!IS_ERR(parent) && get_node_id(ino) != FUSE_ROOT_ID)
        fuse_invalidate_entry_cache(parent);
    return parent;
}

}  // namespace

extern "C" {

const export_operations fuse_export_operations = {
    .encode_fh = fuse_encode_fh,
    .fh_to_dentry = fuse_fh_to_dentry,
    .fh_to_parent = fuse_fh_to_parent,
    .unused3 = nullptr,
    .get_parent = fuse_get_parent,
    .unused5 = nullptr,
};

fuse_forget_link* fuse_alloc_forget(void)
{
    return static_cast<fuse_forget_link*>(kzalloc(sizeof(fuse_forget_link), GFP_KERNEL));
}

int fuse_inode_eq(inode* i, void* nodeidp) { return get_node_id(i) == *static_cast<u64*>(nodeidp); }

int fuse_inode_set(inode* i, void* nodeidp)
{
    get_fuse_inode(i)->nodeid = *static_cast<u64*>(nodeidp);
    return 0;
}

inode* fuse_ilookup(super_block* sb, u64 nodeid)
{
    return ilookup5(sb, (unsigned long)nodeid, fuse_inode_eq, &nodeid);
}

void fuse_change_attributes_common(inode* i, fuse_attr* attr, u64 attr_valid)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);

    fi->attr_version = ++fc->attr_version;
    fi->i_time = attr_valid;

    // Inode numbers shown in 32 bits fold the daemon's 64.
    i->i_ino = (unsigned long)(attr->ino ^ (attr->ino >> 32));
    i->i_mode = (i->i_mode & S_IFMT) | (attr->mode & 07777);
    set_nlink(i, attr->nlink);
    i->i_uid = attr->uid;
    i->i_gid = attr->gid;
    i->i_blocks = attr->blocks;
    i->i_atime.tv_sec = attr->atime;
    i->i_atime.tv_nsec = attr->atimensec;
    i->i_mtime.tv_sec = attr->mtime;
    i->i_mtime.tv_nsec = attr->mtimensec;
    i->i_ctime.tv_sec = attr->ctime;
    i->i_ctime.tv_nsec = attr->ctimensec;

    if (attr->blksize != 0)
        i->i_blkbits = ilog2(attr->blksize);
    else
        i->i_blkbits = i->i_sb->s_blocksize_bits;

    // Without default_permissions the daemon decides: a sticky bit would
    // only make the generic delete checks refuse what it allows.
    fi->orig_i_mode = i->i_mode;
    if (!(fc->flags & FUSE_DEFAULT_PERMISSIONS))
        i->i_mode &= ~S_ISVTX;

    fi->orig_ino = attr->ino;
}

void fuse_change_attributes(inode* i, fuse_attr* attr, u64 attr_valid, u64 attr_version)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    loff_t newsize = attr->size > (u64)MAX_LFS_FILESIZE ? MAX_LFS_FILESIZE : (loff_t)attr->size;

    spin_lock(&fc->lock);
    if (attr_version != 0 && fi->attr_version > attr_version) {
        spin_unlock(&fc->lock);
        return;
    }
    timespec old_mtime = i->i_mtime;
    fuse_change_attributes_common(i, attr, attr_valid);
    loff_t oldsize = i->i_size;
    i_size_write(i, newsize);
    spin_unlock(&fc->lock);

    if (S_ISREG(i->i_mode)) {
        bool inval = false;
        if (oldsize != newsize) {
            truncate_pagecache(i, oldsize, newsize);
            inval = true;
        } else if (fc->auto_inval_data) {
            if (old_mtime.tv_sec != i->i_mtime.tv_sec || old_mtime.tv_nsec != i->i_mtime.tv_nsec)
                inval = true;
        }
        if (inval)
            invalidate_inode_pages2(i->i_mapping);
    }
}

inode* fuse_iget(super_block* sb, u64 nodeid, int generation, fuse_attr* attr, u64 attr_valid, u64 attr_version)
{
    fuse_conn* fc = get_fuse_conn_super(sb);
    inode* ino;

retry:
    ino = iget5_locked(sb, (unsigned long)nodeid, fuse_inode_eq, fuse_inode_set, &nodeid);
    if (!ino)
        return nullptr;

    if (ino->i_state & I_NEW) {
        ino->i_flags |= S_NOATIME | S_NOCMTIME;
        ino->i_generation = generation;
        ino->i_data.a_bdi = &fc->bdi;
        fuse_init_inode(ino, attr);
        unlock_new_inode(ino);
    } else if ((ino->i_mode ^ attr->mode) & S_IFMT) {
        // The node changed type: I/O through the old inode must fail.
        make_bad_inode(ino);
        iput(ino);
        goto retry;
    }

    fuse_inode* fi = get_fuse_inode(ino);
    spin_lock(&fc->lock);
    fi->nlookup++;
    spin_unlock(&fc->lock);
    fuse_change_attributes(ino, attr, attr_valid, attr_version);
    return ino;
}

bool fuse_allow_current_process(fuse_conn* fc)
{
    if (fc->flags & FUSE_ALLOW_OTHER)
        return true;
    const cred* c = current_cred();
    return c->eff_uid == fc->user_id && c->saved_uid == fc->user_id && c->real_uid == fc->user_id &&
           c->eff_gid == fc->group_id && c->saved_gid == fc->group_id && c->real_gid == fc->group_id;
}

int fuse_inode_cache_init(void)
{
    fuse_inode_cachep =
        kmem_cache_create("fuse_inode", sizeof(fuse_inode), 0, SLAB_HWCACHE_ALIGN, fuse_inode_init_once);
    return fuse_inode_cachep ? 0 : -ENOMEM;
}

void fuse_inode_cache_destroy(void)
{
    // Inodes freed after a grace period must be gone first.
    rcu_barrier();
    kmem_cache_destroy(fuse_inode_cachep);
    fuse_inode_cachep = nullptr;
}

int fuse_fs_register(void)
{
    int err = register_filesystem(&fuseblk_fs_type);
    if (err)
        return err;
    err = register_filesystem(&fuse_fs_type);
    if (err)
        unregister_filesystem(&fuseblk_fs_type);
    return err;
}

void fuse_fs_unregister(void)
{
    unregister_filesystem(&fuse_fs_type);
    unregister_filesystem(&fuseblk_fs_type);
}

}  // extern "C"
