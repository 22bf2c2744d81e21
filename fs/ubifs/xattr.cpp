// Extended attributes: each one is an entry node keyed like a directory
// entry under its host, naming an inode of its own whose inline data is
// the value.  The host counts its attributes, their name bytes and the
// flash space they take.
#include <drelm/capability.h>
#include <drelm/xattr.h>

#include "ubifs.h"

namespace {

constexpr int MAX_XATTRS = 65535;
constexpr size_t XATTR_VALUE_MAX = UBIFS_MAX_INO_DATA;

enum class xattr_ns { user, trusted, security };

// Bytes an attribute's entry node and its inode take on flash.
int xattr_entry_size(int nlen) { return ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
int xattr_bytes(int data_len) { return ALIGN(UBIFS_INO_NODE_SZ + data_len + 1, 8); }

// The name space of a full name, or a negative error.
int check_namespace(const qstr* nm)
{
    if (nm->len > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    struct prefix {
        const char* text;
        unsigned len;
        xattr_ns ns;
    };
    static constexpr prefix prefixes[] = {
        {"trusted.", 8, xattr_ns::trusted},
        {"user.", 5, xattr_ns::user},
        {"security.", 9, xattr_ns::security},
    };
    for (const prefix& p : prefixes) {
        if (strncmp((const char*)nm->name, p.text, p.len))
            continue;
        if (nm->name[p.len] == '\0')
            return -EINVAL;
        return (int)p.ns;
    }
    return -EOPNOTSUPP;
}

inode* iget_xattr(ubifs_info* c, ino_t inum)
{
    inode* i = ubifs_iget(c->vfs_sb, inum);
    if (IS_ERR(i)) {
        ubifs_err("dead extended attribute entry, error %d", (int)PTR_ERR(i));
        return i;
    }
    if (ubifs_inode(i)->xattr)
        return i;
    ubifs_err("corrupt extended attribute entry");
    iput(i);
    return (inode*)ERR_PTR(-EINVAL);
}

// The entry of name under host, into the caller's node buffer.
int lookup_xent(ubifs_info* c, inode* host, const qstr* nm, ubifs_dent_node* xent)
{
    ubifs_key key;
    xent_key_init(c, &key, host->i_ino, nm);
    return ubifs_tnc_lookup_nm(c, &key, xent, nm);
}

struct [[nodiscard]] xent_buffer {
    ubifs_dent_node* node = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_XENT_NODE_SZ, GFP_NOFS));
    xent_buffer() = default;
    ~xent_buffer() { kfree(node); }
    xent_buffer(const xent_buffer&) = delete;
    xent_buffer& operator=(const xent_buffer&) = delete;
};

// The attribute inode of an existing attribute of host.
inode* find_xattr_inode(ubifs_info* c, inode* host, const qstr* nm)
{
    int err = check_namespace(nm);
    if (err < 0)
        return (inode*)ERR_PTR(err);
    xent_buffer xent;
    if (!xent.node)
        return (inode*)ERR_PTR(-ENOMEM);
    err = lookup_xent(c, host, nm, xent.node);
    if (err)
        return (inode*)ERR_PTR(err == -ENOENT ? -ENODATA : err);
    return iget_xattr(c, (ino_t)xent.node->inum);
}

int create_xattr(ubifs_info* c, inode* host, const qstr* nm, const void* value, int size)
{
    ubifs_inode* host_ui = ubifs_inode(host);
    if (host_ui->xattr_cnt >= MAX_XATTRS ||
        host_ui->xattr_names + host_ui->xattr_cnt + nm->len + 1 > XATTR_LIST_MAX)
        return -ENOSPC;

    ubifs_budget_req req = {};
    req.new_ino = 1;
    req.new_ino_d = ALIGN(size, 8);
    req.new_dent = 1;
    req.dirtied_ino = 1;
    req.dirtied_ino_d = ALIGN(host_ui->data_len, 8);
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    inode* i = ubifs_new_inode(c, host, S_IFREG | S_IRWXUGO);
    if (IS_ERR(i)) {
        ubifs_release_budget(c, &req);
        return (int)PTR_ERR(i);
    }
    // The attribute inode is never reached through the VFS.
    i->i_mapping->a_ops = &empty_aops;
    i->i_op = &empty_iops;
    i->i_fop = &empty_fops;
    i->i_flags |= S_SYNC | S_NOATIME | S_NOCMTIME | S_NOQUOTA;
    ubifs_inode* ui = ubifs_inode(i);
    ui->xattr = 1;
    ui->flags |= UBIFS_XATTR_FL;
    ui->data = kmemdup(value, size, GFP_NOFS);
    if (!ui->data) {
        make_bad_inode(i);
        iput(i);
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    i->i_size = ui->ui_size = size;
    ui->data_len = size;

    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = ubifs_current_time(host);
    host_ui->xattr_cnt += 1;
    host_ui->xattr_size += xattr_entry_size(nm->len) + xattr_bytes(size);
    host_ui->xattr_names += nm->len;
    err = ubifs_jnl_update(c, host, nm, i, 0, 1);
    if (err) {
        host_ui->xattr_cnt -= 1;
        host_ui->xattr_size -= xattr_entry_size(nm->len) + xattr_bytes(size);
        host_ui->xattr_names -= nm->len;
        mutex_unlock(&host_ui->ui_mutex);
        make_bad_inode(i);
        iput(i);
        ubifs_release_budget(c, &req);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_release_budget(c, &req);
    __insert_inode_hash(i, i->i_ino);
    iput(i);
    return 0;
}

int change_xattr(ubifs_info* c, inode* host, inode* i, const void* value, int size)
{
    ubifs_inode* host_ui = ubifs_inode(host);
    ubifs_inode* ui = ubifs_inode(i);
    ubifs_budget_req req = {};
    req.dirtied_ino = 2;
    req.dirtied_ino_d = ALIGN(size, 8) + ALIGN(host_ui->data_len, 8);
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    // The old value stays until its copy exists.
    void* data = kmemdup(value, size, GFP_NOFS);
    if (!data) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    // Readers copy the value under the attribute inode's ui_mutex.
    int old_len;
    {
        mutex_guard g(&ui->ui_mutex);
        kfree(ui->data);
        ui->data = data;
        old_len = ui->data_len;
        i->i_size = ui->ui_size = size;
        ui->data_len = size;
    }

    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = ubifs_current_time(host);
    host_ui->xattr_size -= xattr_bytes(old_len);
    host_ui->xattr_size += xattr_bytes(size);
    err = ubifs_jnl_change_xattr(c, i, host);
    if (err) {
        host_ui->xattr_size -= xattr_bytes(size);
        host_ui->xattr_size += xattr_bytes(old_len);
        mutex_unlock(&host_ui->ui_mutex);
        make_bad_inode(i);
        ubifs_release_budget(c, &req);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_release_budget(c, &req);
    return 0;
}

int remove_xattr(ubifs_info* c, inode* host, inode* i, const qstr* nm)
{
    ubifs_inode* host_ui = ubifs_inode(host);
    ubifs_inode* ui = ubifs_inode(i);
    ubifs_budget_req req = {};
    req.mod_dent = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = ALIGN(host_ui->data_len, 8);
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = ubifs_current_time(host);
    host_ui->xattr_cnt -= 1;
    host_ui->xattr_size -= xattr_entry_size(nm->len) + xattr_bytes(ui->data_len);
    host_ui->xattr_names -= nm->len;
    err = ubifs_jnl_delete_xattr(c, host, i, nm);
    if (err) {
        host_ui->xattr_cnt += 1;
        host_ui->xattr_size += xattr_entry_size(nm->len) + xattr_bytes(ui->data_len);
        host_ui->xattr_names += nm->len;
        mutex_unlock(&host_ui->ui_mutex);
        ubifs_release_budget(c, &req);
        make_bad_inode(i);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_release_budget(c, &req);
    return 0;
}

}  // namespace

int ubifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
    inode* host = d->d_inode;
    ubifs_info* c = static_cast<ubifs_info*>(host->i_sb->s_fs_info);
    qstr nm = QSTR_INIT(name, strlen(name));

    ubifs_assert(mutex_is_locked(&host->i_mutex));
    if (size > XATTR_VALUE_MAX)
        return -ERANGE;
    int err = check_namespace(&nm);
    if (err < 0)
        return err;

    xent_buffer xent;
    if (!xent.node)
        return -ENOMEM;
    err = lookup_xent(c, host, &nm, xent.node);
    if (err == -ENOENT)
        return (flags & XATTR_REPLACE) ? -ENODATA : create_xattr(c, host, &nm, value, (int)size);
    if (err)
        return err;
    if (flags & XATTR_CREATE)
        return -EEXIST;

    inode* i = iget_xattr(c, (ino_t)xent.node->inum);
    if (IS_ERR(i))
        return (int)PTR_ERR(i);
    err = change_xattr(c, host, i, value, (int)size);
    iput(i);
    return err;
}

ssize_t ubifs_getxattr(dentry* d, const char* name, void* buf, size_t size)
{
    inode* host = d->d_inode;
    ubifs_info* c = static_cast<ubifs_info*>(host->i_sb->s_fs_info);
    qstr nm = QSTR_INIT(name, strlen(name));

    inode* i = find_xattr_inode(c, host, &nm);
    if (IS_ERR(i))
        return PTR_ERR(i);
    ubifs_inode* ui = ubifs_inode(i);
    ssize_t ret;
    {
        // A value being replaced is swapped under this mutex.
        mutex_guard g(&ui->ui_mutex);
        ret = ui->data_len;
        if (buf) {
            if ((size_t)ui->data_len > size) {
                ubifs_err("buffer size %zd, xattr len %d", size, ui->data_len);
                ret = -ERANGE;
            } else {
                memcpy(buf, ui->data, ui->data_len);
            }
        }
    }
    iput(i);
    return ret;
}

ssize_t ubifs_listxattr(dentry* d, char* buffer, size_t size)
{
    inode* host = d->d_inode;
    ubifs_info* c = static_cast<ubifs_info*>(host->i_sb->s_fs_info);
    ubifs_inode* host_ui = ubifs_inode(host);

    // The host's mutex keeps the set of names still while they are copied,
    // so the list never outgrows the length checked here.
    mutex_guard g(&host_ui->ui_mutex);
    size_t len = host_ui->xattr_names + host_ui->xattr_cnt;
    if (!buffer)
        return len;
    if (len > size)
        return -ERANGE;

    ubifs_key key;
    lowest_xent_key(c, &key, host->i_ino);
    qstr nm = {};
    size_t written = 0;
    ubifs_dent_node* xent = nullptr;
    int err;
    for (;;) {
        ubifs_dent_node* next = ubifs_tnc_next_ent(c, &key, &nm);
        kfree(xent);
        xent = next;
        if (IS_ERR(xent)) {
            err = (int)PTR_ERR(xent);
            xent = nullptr;
            break;
        }
        nm.name = xent->name;
        nm.len = xent->nlen;
        int ns = check_namespace(&nm);
        if (ns < 0) {
            err = ns;
            break;
        }
        if ((ns != (int)xattr_ns::trusted || capable(CAP_SYS_ADMIN)) && written + nm.len + 1 <= size) {
            memcpy(buffer + written, nm.name, nm.len + 1);
            written += nm.len + 1;
        }
        key_read(c, &xent->key, &key);
    }
    kfree(xent);
    if (err != -ENOENT) {
        ubifs_err("cannot find next direntry, error %d", err);
        return err;
    }
    return written;
}

int ubifs_removexattr(dentry* d, const char* name)
{
    inode* host = d->d_inode;
    ubifs_info* c = static_cast<ubifs_info*>(host->i_sb->s_fs_info);
    qstr nm = QSTR_INIT(name, strlen(name));

    ubifs_assert(mutex_is_locked(&host->i_mutex));
    inode* i = find_xattr_inode(c, host, &nm);
    if (IS_ERR(i))
        return (int)PTR_ERR(i);
    ubifs_assert(i->i_nlink == 1);
    clear_nlink(i);
    int err = remove_xattr(c, host, i, &nm);
    if (err)
        set_nlink(i, 1);
    iput(i);
    return err;
}
