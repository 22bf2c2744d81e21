// Extended attributes: the twelve system calls, the permission rules of
// the name spaces, the dispatch to a superblock's handlers, and an
// in-memory attribute list for filesystems that keep attributes nowhere
// else.
#include <drelm/xattr.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/fsnotify.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/security.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/uaccess.h>

namespace {

bool has_prefix(const char* name, const char* prefix, size_t len) { return !strncmp(name, prefix, len); }

// The value and list buffers: a plain allocation when memory allows,
// virtually contiguous otherwise.
void* xattr_buffer_alloc(size_t size, bool zero)
{
    void* p = kmalloc(size, GFP_KERNEL | GFP_QUIET | (zero ? GFP_ZEROED : 0));
    if (!p) {
        p = vmalloc(size);
        if (p && zero)
            memset(p, 0, size);
    }
    return p;
}

void xattr_buffer_free(void* p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

// Copies a user's attribute name: 1 to 255 bytes.
long copy_xattr_name(char* kname, const char* name)
{
    long error = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);
    if (error == 0 || error == XATTR_NAME_MAX + 1)
        return -ERANGE;
    return error < 0 ? error : 0;
}

const xattr_handler* xattr_resolve_name(const xattr_handler** handlers, const char** name)
{
    if (!*name || !handlers)
        return nullptr;
    for (const xattr_handler* handler; (handler = *handlers) != nullptr; handlers++) {
        size_t len = strlen(handler->prefix);
        if (has_prefix(*name, handler->prefix, len)) {
            *name += len;
            return handler;
        }
    }
    return nullptr;
}

void xattr_changed(dentry* d) { fsnotify_dentry_event(d, FS_ATTRIB); }

long setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
    char kname[XATTR_NAME_MAX + 1];
    void* kvalue = nullptr;
    long error;

    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    error = copy_xattr_name(kname, name);
    if (error)
        return error;
    if (size) {
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        kvalue = xattr_buffer_alloc(size, false);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, value, size)) {
            xattr_buffer_free(kvalue);
            return -EFAULT;
        }
    }
    error = vfs_setxattr(d, kname, kvalue, size, flags);
    if (kvalue)
        xattr_buffer_free(kvalue);
    return error;
}

long getxattr(dentry* d, const char* name, void* value, size_t size)
{
    char kname[XATTR_NAME_MAX + 1];
    void* kvalue = nullptr;
    long error;

    error = copy_xattr_name(kname, name);
    if (error)
        return error;
    if (size) {
        if (size > XATTR_SIZE_MAX)
            size = XATTR_SIZE_MAX;
        kvalue = xattr_buffer_alloc(size, true);
        if (!kvalue)
            return -ENOMEM;
    }
    error = vfs_getxattr(d, kname, kvalue, size);
    if (error > 0) {
        if (size && copy_to_user(value, kvalue, error))
            error = -EFAULT;
    } else if (error == -ERANGE && size >= XATTR_SIZE_MAX) {
        // The value can never fit.
        error = -E2BIG;
    }
    if (kvalue)
        xattr_buffer_free(kvalue);
    return error;
}

long listxattr(dentry* d, char* list, size_t size)
{
    char* klist = nullptr;
    long error;

    if (size) {
        if (size > XATTR_LIST_MAX)
            size = XATTR_LIST_MAX;
        klist = (char*)xattr_buffer_alloc(size, false);
        if (!klist)
            return -ENOMEM;
    }
    error = vfs_listxattr(d, klist, size);
    if (error > 0) {
        if (size && copy_to_user(list, klist, error))
            error = -EFAULT;
    } else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
        error = -E2BIG;
    }
    if (klist)
        xattr_buffer_free(klist);
    return error;
}

long removexattr(dentry* d, const char* name)
{
    char kname[XATTR_NAME_MAX + 1];
    long error = copy_xattr_name(kname, name);
    if (error)
        return error;
    return vfs_removexattr(d, kname);
}

enum class xattr_op { set, get, list, remove };

struct xattr_args {
    const char* name;
    void* value;
    size_t size;
    int flags;
};

long xattr_on_dentry(xattr_op op, dentry* d, const xattr_args& a)
{
    switch (op) {
    case xattr_op::set:
        return setxattr(d, a.name, a.value, a.size, a.flags);
    case xattr_op::get:
        return getxattr(d, a.name, a.value, a.size);
    case xattr_op::list:
        return listxattr(d, (char*)a.value, a.size);
    case xattr_op::remove:
        return removexattr(d, a.name);
    }
    return -EINVAL;
}

bool op_writes(xattr_op op) { return op == xattr_op::set || op == xattr_op::remove; }

long path_xattr(const char* pathname, unsigned int lookup_flags, xattr_op op, const xattr_args& a)
{
    path p;
    long error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
    if (error)
        return error;
    if (op_writes(op)) {
        error = mnt_want_write(p.mnt);
        if (!error) {
            error = xattr_on_dentry(op, p.dentry, a);
            mnt_drop_write(p.mnt);
        }
    } else {
        error = xattr_on_dentry(op, p.dentry, a);
    }
    path_put(&p);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long fd_xattr(int fd, xattr_op op, const xattr_args& a)
{
    int fput_needed;
    file* f = fget_light(fd, &fput_needed);
    long error;

    if (!f)
        return -EBADF;
    if (op_writes(op)) {
        error = mnt_want_write_file(f);
        if (!error) {
            error = xattr_on_dentry(op, f->f_path.dentry, a);
            mnt_drop_write_file(f);
        }
    } else {
        error = xattr_on_dentry(op, f->f_path.dentry, a);
    }
    fput_light(f, fput_needed);
    return error;
}

// The common path of the in-memory list: a null value removes.
int __simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags)
{
    simple_xattr *xattr, *new_xattr = nullptr;
    int err = 0;

    if (value) {
        new_xattr = simple_xattr_alloc(value, size);
        if (!new_xattr)
            return -ENOMEM;
        new_xattr->name = kstrdup(name, GFP_KERNEL);
        if (!new_xattr->name) {
            kfree(new_xattr);
            return -ENOMEM;
        }
    }

    spin_lock(&xattrs->lock);
    xattr = nullptr;
    for (simple_xattr* x : list_entries(&xattrs->head, &simple_xattr::list)) {
        if (!strcmp(name, x->name)) {
            xattr = x;
            break;
        }
    }
    if (xattr) {
        if (flags & XATTR_CREATE) {
            xattr = new_xattr;
            err = -EEXIST;
        } else if (new_xattr) {
            list_replace(&xattr->list, &new_xattr->list);
        } else {
            list_del(&xattr->list);
        }
    } else if (flags & XATTR_REPLACE) {
        xattr = new_xattr;
        err = -ENODATA;
    } else if (new_xattr) {
        list_add(&new_xattr->list, &xattrs->head);
    }
    spin_unlock(&xattrs->lock);
    if (xattr) {
        kfree(xattr->name);
        kfree(xattr);
    }
    return err;
}

}  // namespace

extern "C" {

int xattr_permission(inode* i, const char* name, int mask)
{
    if (mask & MAY_WRITE) {
        if (IS_IMMUTABLE(i) || IS_APPEND(i))
            return -EPERM;
    }
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
        has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
        if (!capable(CAP_SYS_ADMIN))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
        if (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        if (S_ISDIR(i->i_mode) && (i->i_mode & S_ISVTX) && (mask & MAY_WRITE) && !inode_owner_or_capable(i))
            return -EPERM;
    }
    return inode_permission(i, mask);
}

int __vfs_setxattr_noperm(dentry* d, const char* name, const void* value, size_t size, int flags)
{
    inode* i = d->d_inode;
    int error;

    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
        i->i_flags &= ~S_NOSEC;
    if (!i->i_op->setxattr)
        return -EOPNOTSUPP;
    error = i->i_op->setxattr(d, name, value, size, flags);
    if (error)
        return error;
    // Pages that shared mappings could write before would keep the new
    // capabilities through the next write.
    if (S_ISREG(i->i_mode) && !strcmp(name, XATTR_NAME_CAPS))
        mapping_protect_setid(i->i_mapping);
    xattr_changed(d);
    return 0;
}

int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
    inode* i = d->d_inode;
    int error;

    error = xattr_permission(i, name, MAY_WRITE);
    if (error)
        return error;
    mutex_guard g(&i->i_mutex);
    error = cap_inode_setxattr(d, name, value, size, flags);
    if (!error)
        error = __vfs_setxattr_noperm(d, name, value, size, flags);
    return error;
}

ssize_t xattr_getsecurity(inode*, const char*, void*, size_t) { return -EOPNOTSUPP; }

ssize_t vfs_getxattr(dentry* d, const char* name, void* value, size_t size)
{
    inode* i = d->d_inode;
    int error = xattr_permission(i, name, MAY_READ);
    if (error)
        return error;
    if (!i->i_op->getxattr)
        return -EOPNOTSUPP;
    return i->i_op->getxattr(d, name, size ? value : nullptr, size);
}

ssize_t vfs_listxattr(dentry* d, char* list, size_t size)
{
    inode* i = d->d_inode;
    if (!i->i_op->listxattr)
        return 0;
    return i->i_op->listxattr(d, size ? list : nullptr, size);
}

int vfs_removexattr(dentry* d, const char* name)
{
    inode* i = d->d_inode;
    int error;

    if (!i->i_op->removexattr)
        return -EOPNOTSUPP;
    error = xattr_permission(i, name, MAY_WRITE);
    if (error)
        return error;
    mutex_lock(&i->i_mutex);
    error = cap_inode_removexattr(d, name);
    if (!error)
        error = i->i_op->removexattr(d, name);
    mutex_unlock(&i->i_mutex);
    if (!error)
        xattr_changed(d);
    return error;
}

ssize_t vfs_getxattr_alloc(dentry* d, const char* name, char** xattr_value, size_t xattr_size, gfp_t flags)
{
    inode* i = d->d_inode;
    char* value = *xattr_value;
    int error;

    error = xattr_permission(i, name, MAY_READ);
    if (error)
        return error;
    if (!i->i_op->getxattr)
        return -EOPNOTSUPP;
    error = i->i_op->getxattr(d, name, nullptr, 0);
    if (error < 0)
        return error;
    if (!value || (size_t)error > xattr_size) {
        value = (char*)__krealloc(*xattr_value, error + 1, flags);
        if (!value)
            return -ENOMEM;
        if (value != *xattr_value)
            kfree(*xattr_value);
        memset(value, 0, error + 1);
    }
    error = i->i_op->getxattr(d, name, value, error);
    *xattr_value = value;
    return error;
}

int vfs_xattr_cmp(dentry* d, const char* xattr_name, const char* value, size_t size, gfp_t flags)
{
    char* xattr_value = nullptr;
    ssize_t rc = vfs_getxattr_alloc(d, xattr_name, &xattr_value, 0, flags);
    if (rc < 0)
        return rc;
    if ((size_t)rc != size || memcmp(xattr_value, value, rc))
        rc = -EINVAL;
    else
        rc = 0;
    kfree(xattr_value);
    return rc;
}

ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size)
{
    const xattr_handler* handler = xattr_resolve_name(d->d_sb->s_xattr, &name);
    if (!handler)
        return -EOPNOTSUPP;
    return handler->get(d, name, buffer, size, handler->flags);
}

ssize_t generic_listxattr(dentry* d, char* buffer, size_t buffer_size)
{
    const xattr_handler** handlers = d->d_sb->s_xattr;
    unsigned int size = 0;

    if (!handlers)
        return 0;
    if (!buffer) {
        for (; *handlers; handlers++)
            size += (*handlers)->list(d, nullptr, 0, nullptr, 0, (*handlers)->flags);
        return size;
    }
    char* buf = buffer;
    for (; *handlers; handlers++) {
        size_t n = (*handlers)->list(d, buf, buffer_size, nullptr, 0, (*handlers)->flags);
        if (n > buffer_size)
            return -ERANGE;
        buf += n;
        buffer_size -= n;
    }
    return buf - buffer;
}

int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
    const xattr_handler* handler;

    // An empty value is set, not removed.
    if (size == 0)
        value = "";
    handler = xattr_resolve_name(d->d_sb->s_xattr, &name);
    if (!handler)
        return -EOPNOTSUPP;
    return handler->set(d, name, value, size, flags, handler->flags);
}

int generic_removexattr(dentry* d, const char* name)
{
    const xattr_handler* handler = xattr_resolve_name(d->d_sb->s_xattr, &name);
    if (!handler)
        return -EOPNOTSUPP;
    return handler->set(d, name, nullptr, 0, XATTR_REPLACE, handler->flags);
}

simple_xattr* simple_xattr_alloc(const void* value, size_t size)
{
    size_t len = sizeof(simple_xattr) + size;
    if (len < sizeof(simple_xattr))
        return nullptr;
    simple_xattr* new_xattr = (simple_xattr*)kmalloc(len, GFP_KERNEL);
    if (!new_xattr)
        return nullptr;
    new_xattr->size = size;
    memcpy(new_xattr->value, value, size);
    return new_xattr;
}

int simple_xattr_get(simple_xattrs* xattrs, const char* name, void* buffer, size_t size)
{
    int ret = -ENODATA;

    spin_lock_guard g(&xattrs->lock);
    for (simple_xattr* x : list_entries(&xattrs->head, &simple_xattr::list)) {
        if (strcmp(name, x->name))
            continue;
        ret = x->size;
        if (buffer) {
            if (size < x->size)
                ret = -ERANGE;
            else
                memcpy(buffer, x->value, x->size);
        }
        break;
    }
    return ret;
}

int simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags)
{
    if (size == 0)
        value = "";
    return __simple_xattr_set(xattrs, name, value, size, flags);
}

int simple_xattr_remove(simple_xattrs* xattrs, const char* name)
{
    return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t simple_xattr_list(simple_xattrs* xattrs, char* buffer, size_t size)
{
    bool trusted = capable(CAP_SYS_ADMIN);
    size_t used = 0;

    spin_lock_guard g(&xattrs->lock);
    for (simple_xattr* x : list_entries(&xattrs->head, &simple_xattr::list)) {
        if (!trusted && has_prefix(x->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
            continue;
        size_t len = strlen(x->name) + 1;
        used += len;
        if (buffer) {
            if (size < used) {
                used = -ERANGE;
                break;
            }
            memcpy(buffer, x->name, len);
            buffer += len;
        }
    }
    return used;
}

void simple_xattr_list_add(simple_xattrs* xattrs, simple_xattr* new_xattr)
{
    spin_lock_guard g(&xattrs->lock);
    list_add(&new_xattr->list, &xattrs->head);
}

// ---------------------------------------------------------------------------
// System calls.

long sys_setxattr(const char* pathname, const char* name, const void* value, size_t size, int flags)
{
    return path_xattr(pathname, LOOKUP_FOLLOW, xattr_op::set, {name, (void*)value, size, flags});
}

long sys_lsetxattr(const char* pathname, const char* name, const void* value, size_t size, int flags)
{
    return path_xattr(pathname, 0, xattr_op::set, {name, (void*)value, size, flags});
}

long sys_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    return fd_xattr(fd, xattr_op::set, {name, (void*)value, size, flags});
}

long sys_getxattr(const char* pathname, const char* name, void* value, size_t size)
{
    return path_xattr(pathname, LOOKUP_FOLLOW, xattr_op::get, {name, value, size, 0});
}

long sys_lgetxattr(const char* pathname, const char* name, void* value, size_t size)
{
    return path_xattr(pathname, 0, xattr_op::get, {name, value, size, 0});
}

long sys_fgetxattr(int fd, const char* name, void* value, size_t size)
{
    return fd_xattr(fd, xattr_op::get, {name, value, size, 0});
}

long sys_listxattr(const char* pathname, char* list, size_t size)
{
    return path_xattr(pathname, LOOKUP_FOLLOW, xattr_op::list, {nullptr, list, size, 0});
}

long sys_llistxattr(const char* pathname, char* list, size_t size)
{
    return path_xattr(pathname, 0, xattr_op::list, {nullptr, list, size, 0});
}

long sys_flistxattr(int fd, char* list, size_t size)
{
    return fd_xattr(fd, xattr_op::list, {nullptr, list, size, 0});
}

long sys_removexattr(const char* pathname, const char* name)
{
    return path_xattr(pathname, LOOKUP_FOLLOW, xattr_op::remove, {name, nullptr, 0, 0});
}

long sys_lremovexattr(const char* pathname, const char* name)
{
    return path_xattr(pathname, 0, xattr_op::remove, {name, nullptr, 0, 0});
}

long sys_fremovexattr(int fd, const char* name)
{
    return fd_xattr(fd, xattr_op::remove, {name, nullptr, 0, 0});
}

}  // extern "C"
