// Extended attributes: the name spaces, the handler records a filesystem
// hangs on its superblock, the kernel entry points and the small
// in-memory attribute list.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>

struct dentry;
struct inode;

extern "C" {

#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

// A program's file capabilities.
#define XATTR_NAME_CAPS XATTR_SECURITY_PREFIX "capability"

// One name space of a filesystem: its prefix and its operations, which
// see the name without the prefix.
struct xattr_handler {
    const char* prefix;
    int flags;
    size_t (*list)(dentry* d, char* list, size_t list_size, const char* name, size_t name_len, int handler_flags);
    int (*get)(dentry* d, const char* name, void* buffer, size_t size, int handler_flags);
    int (*set)(dentry* d, const char* name, const void* buffer, size_t size, int flags, int handler_flags);
};

int xattr_permission(inode* i, const char* name, int mask);
int __vfs_setxattr_noperm(dentry* d, const char* name, const void* value, size_t size, int flags);
int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t vfs_getxattr(dentry* d, const char* name, void* value, size_t size);
ssize_t vfs_listxattr(dentry* d, char* list, size_t size);
int vfs_removexattr(dentry* d, const char* name);
ssize_t vfs_getxattr_alloc(dentry* d, const char* name, char** xattr_value, size_t size, gfp_t flags);
int vfs_xattr_cmp(dentry* d, const char* xattr_name, const char* value, size_t size, gfp_t flags);
ssize_t xattr_getsecurity(inode* i, const char* name, void* value, size_t size);

ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size);
ssize_t generic_listxattr(dentry* d, char* buffer, size_t buffer_size);
int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int generic_removexattr(dentry* d, const char* name);

// Attributes kept only in memory.
struct simple_xattrs {
    list_head head;
    spinlock_t lock;
};

struct simple_xattr {
    list_head list;
    char* name;
    u32 size;
    char value[];
};

static inline void simple_xattrs_init(simple_xattrs* xattrs)
{
    INIT_LIST_HEAD(&xattrs->head);
    spin_lock_init(&xattrs->lock);
}

simple_xattr* simple_xattr_alloc(const void* value, size_t size);
int simple_xattr_get(simple_xattrs* xattrs, const char* name, void* buffer, size_t size);
int simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags);
int simple_xattr_remove(simple_xattrs* xattrs, const char* name);
ssize_t simple_xattr_list(simple_xattrs* xattrs, char* buffer, size_t size);
void simple_xattr_list_add(simple_xattrs* xattrs, simple_xattr* new_xattr);

// The system calls.
long sys_setxattr(const char* pathname, const char* name, const void* value, size_t size, int flags);
long sys_lsetxattr(const char* pathname, const char* name, const void* value, size_t size, int flags);
long sys_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
long sys_getxattr(const char* pathname, const char* name, void* value, size_t size);
long sys_lgetxattr(const char* pathname, const char* name, void* value, size_t size);
long sys_fgetxattr(int fd, const char* name, void* value, size_t size);
long sys_listxattr(const char* pathname, char* list, size_t size);
long sys_llistxattr(const char* pathname, char* list, size_t size);
long sys_flistxattr(int fd, char* list, size_t size);
long sys_removexattr(const char* pathname, const char* name);
long sys_lremovexattr(const char* pathname, const char* name);
long sys_fremovexattr(int fd, const char* name);

}  // extern "C"
