// The in-memory tree behind /sys and what its implementation files share.
#pragma once

#include <drelm/fs.h>
#include <drelm/kobject.h>
#include <drelm/mutex.h>
#include <drelm/rbtree.h>
#include <drelm/sysfs.h>
#include <asm/atomic.h>

extern "C" {
struct completion;
struct kmem_cache;
struct backing_dev_info;
struct sysfs_open_dirent;

struct sysfs_elem_dir {
    kobject* kobj;
    unsigned long subdirs;
    rb_root children;
};

struct sysfs_elem_symlink {
    sysfs_dirent* target_sd;
};

struct sysfs_elem_attr {
    attribute* attr;
    sysfs_open_dirent* open;
};

struct sysfs_elem_bin_attr {
    bin_attribute* bin_attr;
    hlist_head buffers;
};

// Attribute changes made through the filesystem, kept with the node so
// that they outlive its inode.
struct sysfs_inode_attrs {
    iattr ia_iattr;
    void* ia_secdata;
    u32 ia_secdata_len;
};

// One node of /sys: a directory, an attribute file, a binary attribute
// file or a symbolic link.
struct sysfs_dirent {
    atomic_t s_count;
    atomic_t s_active;
    sysfs_dirent* s_parent;
    const char* s_name;
    rb_node s_rb;
    // A node waiting in a removal context links to the next one; during
    // deactivation the same word points at the remover's completion.
    union {
        completion* completion;
        sysfs_dirent* removed_list;
    } u;
    const void* s_ns;
    unsigned int s_hash;
    union {
        sysfs_elem_dir s_dir;
        sysfs_elem_symlink s_symlink;
        sysfs_elem_attr s_attr;
        sysfs_elem_bin_attr s_bin_attr;
    };
    unsigned short s_flags;
    umode_t s_mode;
    unsigned int s_ino;
    sysfs_inode_attrs* s_iattr;
};

#define SD_DEACTIVATED_BIAS INT_MIN

#define SYSFS_TYPE_MASK 0x00ff
#define SYSFS_DIR 0x0001
#define SYSFS_KOBJ_ATTR 0x0002
#define SYSFS_KOBJ_BIN_ATTR 0x0004
#define SYSFS_KOBJ_LINK 0x0008
#define SYSFS_COPY_NAME (SYSFS_DIR | SYSFS_KOBJ_LINK)
#define SYSFS_ACTIVE_REF (SYSFS_KOBJ_ATTR | SYSFS_KOBJ_BIN_ATTR)

#define SYSFS_NS_TYPE_MASK 0x0f00
#define SYSFS_NS_TYPE_SHIFT 8

#define SYSFS_FLAG_MASK ~(SYSFS_NS_TYPE_MASK | SYSFS_TYPE_MASK)
#define SYSFS_FLAG_REMOVED 0x2000

static inline unsigned int sysfs_type(const sysfs_dirent* sd) { return sd->s_flags & SYSFS_TYPE_MASK; }

// The namespace type of a directory's children.
static inline kobj_ns_type sysfs_ns_type(const sysfs_dirent* sd)
{
    return static_cast<kobj_ns_type>((sd->s_flags & SYSFS_NS_TYPE_MASK) >> SYSFS_NS_TYPE_SHIFT);
}

// Context of adding and removing nodes under one parent.
struct sysfs_addrm_cxt {
    sysfs_dirent* parent_sd;
    sysfs_dirent* removed;
};

// What a superblock was mounted with: one tag per namespace type.
struct sysfs_super_info {
    void* ns[KOBJ_NS_TYPES];
};

#define sysfs_info(SB) (static_cast<sysfs_super_info*>((SB)->s_fs_info))

extern sysfs_dirent sysfs_root;
extern kmem_cache* sysfs_dir_cachep;
extern mutex sysfs_mutex;
extern spinlock_t sysfs_assoc_lock;

extern const dentry_operations sysfs_dentry_ops;
extern const file_operations sysfs_dir_operations;
extern const inode_operations sysfs_dir_inode_operations;
extern const file_operations sysfs_file_operations;
extern const file_operations bin_fops;
extern const inode_operations sysfs_symlink_inode_operations;
extern backing_dev_info sysfs_backing_dev_info;
extern vfsmount* sysfs_mnt;

sysfs_dirent* sysfs_get_active(sysfs_dirent* sd);
void sysfs_put_active(sysfs_dirent* sd);
void sysfs_addrm_start(sysfs_addrm_cxt* acxt, sysfs_dirent* parent_sd);
int __sysfs_add_one(sysfs_addrm_cxt* acxt, sysfs_dirent* sd);
int sysfs_add_one(sysfs_addrm_cxt* acxt, sysfs_dirent* sd);
void sysfs_remove_one(sysfs_addrm_cxt* acxt, sysfs_dirent* sd);
void sysfs_addrm_finish(sysfs_addrm_cxt* acxt);
sysfs_dirent* sysfs_find_dirent(sysfs_dirent* parent_sd, const void* ns,
                                const unsigned char* name);
void release_sysfs_dirent(sysfs_dirent* sd);
int sysfs_create_subdir(kobject* kobj, const char* name, sysfs_dirent** p_sd);
void sysfs_remove_subdir(sysfs_dirent* sd);
int sysfs_rename(sysfs_dirent* sd, sysfs_dirent* new_parent_sd, const void* new_ns,
                 const char* new_name);
sysfs_dirent* sysfs_new_dirent(const char* name, umode_t mode, int type);
int sysfs_hash_and_remove(sysfs_dirent* dir_sd, const void* ns, const char* name);
unsigned int sysfs_name_hash(const void* ns, const char* name);

inode* sysfs_get_inode(super_block* sb, sysfs_dirent* sd);
void sysfs_evict_inode(inode* i);
int sysfs_sd_setattr(sysfs_dirent* sd, iattr* iattr);
int sysfs_permission(inode* i, int mask);
int sysfs_setattr(dentry* d, iattr* iattr);
int sysfs_getattr(vfsmount* mnt, dentry* d, stat_result* st);
int sysfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int sysfs_inode_init(void);

int sysfs_add_file(sysfs_dirent* dir_sd, const attribute* attr, int type);
int sysfs_add_file_mode(sysfs_dirent* dir_sd, const attribute* attr, int type, umode_t amode);
int sysfs_attr_ns(kobject* kobj, const attribute* attr, const void** pns);

void unmap_bin_file(sysfs_dirent* attr_sd);

int sysfs_create_link_sd(sysfs_dirent* sd, kobject* target, const char* name);
}

static inline unsigned int sysfs_sd_is_removed(const sysfs_dirent* sd)
{
    return sd->s_flags & SYSFS_FLAG_REMOVED;
}

// The kobject owning an attribute's directory.
static inline kobject* sysfs_attr_kobj(const sysfs_dirent* attr_sd)
{
    return attr_sd->s_parent->s_dir.kobj;
}

void __sysfs_put(sysfs_dirent* sd);
