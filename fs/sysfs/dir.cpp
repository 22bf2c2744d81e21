// The /sys node tree: nodes ordered by a name hash in each directory, the
// add and remove protocol, active references that let removal wait for
// callers inside an attribute's routines, renames and moves, namespace
// tags, and lookup and listing of directories.
#include "sysfs.h"

#include <drelm/completion.h>
#include <drelm/idr.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>

DEFINE_MUTEX(sysfs_mutex);
DEFINE_SPINLOCK(sysfs_assoc_lock);

#define to_sysfs_dirent(X) rb_entry((X), sysfs_dirent, s_rb)

static DEFINE_SPINLOCK(sysfs_ino_lock);
static DEFINE_IDA(sysfs_ino_ida);

extern "C" unsigned int sysfs_name_hash(const void* ns, const char* name)
{
    unsigned long hash = 0;
    unsigned int len = strlen(name);
    while (len--) {
        // Bytes count as signed, the way the hash has always been taken.
        unsigned long c = (unsigned long)(long)(signed char)*name++;
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    hash ^= ((u32)(unsigned long)ns * 0x9e370001U) >> 1;
    hash &= 0x7fffffffU;
    // Positions 0, 1 and 0x7fffffff belong to ".", ".." and the end.
    if (hash < 1)
        hash += 2;
    if (hash >= 0x7fffffffU)
        hash = 0x7ffffffeU;
    return hash;
}

static int sysfs_name_compare(unsigned int hash, const char* name, const void* ns,
                              const sysfs_dirent* sd)
{
    if (hash != sd->s_hash)
        return (int)(hash - sd->s_hash);
    if (ns != sd->s_ns)
        return (int)((long)ns - (long)sd->s_ns);
    return strcmp(name, sd->s_name);
}

static int sysfs_sd_compare(const sysfs_dirent* left, const sysfs_dirent* right)
{
    return sysfs_name_compare(left->s_hash, left->s_name, left->s_ns, right);
}

// Links a node into its parent's children; -EEXIST for an equal one.
static int sysfs_link_sibling(sysfs_dirent* sd)
{
    rb_node** node = &sd->s_parent->s_dir.children.rb_node;
    rb_node* parent = nullptr;

    if (sysfs_type(sd) == SYSFS_DIR)
        sd->s_parent->s_dir.subdirs++;

    while (*node) {
        sysfs_dirent* pos = to_sysfs_dirent(*node);
        parent = *node;
        int result = sysfs_sd_compare(sd, pos);
        if (result < 0)
            node = &pos->s_rb.rb_left;
        else if (result > 0)
            node = &pos->s_rb.rb_right;
        else {
            if (sysfs_type(sd) == SYSFS_DIR)
                sd->s_parent->s_dir.subdirs--;
            return -EEXIST;
        }
    }
    rb_link_node(&sd->s_rb, parent, node);
    rb_insert_color(&sd->s_rb, &sd->s_parent->s_dir.children);
    return 0;
}

static void sysfs_unlink_sibling(sysfs_dirent* sd)
{
    if (sysfs_type(sd) == SYSFS_DIR)
        sd->s_parent->s_dir.subdirs--;
    rb_erase(&sd->s_rb, &sd->s_parent->s_dir.children);
}

extern "C" sysfs_dirent* sysfs_get_active(sysfs_dirent* sd)
{
    if (!sd)
        return nullptr;
    int v = atomic_read(&sd->s_active);
    while (v >= 0) {
        int t = atomic_cmpxchg(&sd->s_active, v, v + 1);
        if (t == v)
            return sd;
        v = t;
    }
    return nullptr;
}

extern "C" void sysfs_put_active(sysfs_dirent* sd)
{
    if (!sd)
        return;
    int v = atomic_dec_return(&sd->s_active);
    if (v != SD_DEACTIVATED_BIAS)
        return;
    // The remover is waiting; the last caller wakes it.
    complete(sd->u.completion);
}

// Waits until every caller inside the node has left; no new caller can
// enter afterwards.
static void sysfs_deactivate(sysfs_dirent* sd)
{
    DECLARE_COMPLETION_ONSTACK(wait);
    BUG_ON(!(sd->s_flags & SYSFS_FLAG_REMOVED));
    if (!(sysfs_type(sd) & SYSFS_ACTIVE_REF))
        return;

    sd->u.completion = &wait;
    smp_mb();
    int v = atomic_add_return(SD_DEACTIVATED_BIAS, &sd->s_active);
    if (v != SD_DEACTIVATED_BIAS)
        wait_for_completion(&wait);
}

static int sysfs_alloc_ino(unsigned int* pino)
{
    int ino, rc;
retry:
    spin_lock(&sysfs_ino_lock);
    rc = ida_get_new_above(&sysfs_ino_ida, 2, &ino);
    spin_unlock(&sysfs_ino_lock);
    if (rc == -EAGAIN) {
        if (ida_pre_get(&sysfs_ino_ida, GFP_KERNEL))
            goto retry;
        rc = -ENOMEM;
    }
    *pino = ino;
    return rc;
}

static void sysfs_free_ino(unsigned int ino)
{
    spin_lock_guard g(&sysfs_ino_lock);
    ida_remove(&sysfs_ino_ida, ino);
}

extern "C" void release_sysfs_dirent(sysfs_dirent* sd)
{
    sysfs_dirent* parent_sd;
repeat:
    // Moving and renaming may change the parent only under sysfs_mutex
    // while holding a reference, so it is stable here.
    parent_sd = sd->s_parent;

    if (sysfs_type(sd) == SYSFS_KOBJ_LINK)
        sysfs_put(sd->s_symlink.target_sd);
    if (sysfs_type(sd) & SYSFS_COPY_NAME)
        kfree(sd->s_name);
    if (sd->s_iattr && sd->s_iattr->ia_secdata)
        kfree(sd->s_iattr->ia_secdata);
    kfree(sd->s_iattr);
    sysfs_free_ino(sd->s_ino);
    kmem_cache_free(sysfs_dir_cachep, sd);

    sd = parent_sd;
    if (sd && atomic_dec_and_test(&sd->s_count))
        goto repeat;
}

void __sysfs_put(sysfs_dirent* sd)
{
    if (sd && atomic_dec_and_test(&sd->s_count))
        release_sysfs_dirent(sd);
}

extern "C" sysfs_dirent* sysfs_get(sysfs_dirent* sd)
{
    if (sd) {
        WARN_ON(!atomic_read(&sd->s_count));
        atomic_inc(&sd->s_count);
    }
    return sd;
}

extern "C" void sysfs_put(sysfs_dirent* sd) { __sysfs_put(sd); }

extern "C" sysfs_dirent* sysfs_new_dirent(const char* name, umode_t mode, int type)
{
    char* dup_name = nullptr;
    if (type & SYSFS_COPY_NAME) {
        name = dup_name = kstrdup(name, GFP_KERNEL);
        if (!name)
            return nullptr;
    }

    auto* sd = static_cast<sysfs_dirent*>(kmem_cache_zalloc(sysfs_dir_cachep, GFP_KERNEL));
    if (!sd) {
        kfree(dup_name);
        return nullptr;
    }
    if (sysfs_alloc_ino(&sd->s_ino)) {
        kmem_cache_free(sysfs_dir_cachep, sd);
        kfree(dup_name);
        return nullptr;
    }

    atomic_set(&sd->s_count, 1);
    atomic_set(&sd->s_active, 0);
    sd->s_name = name;
    sd->s_mode = mode;
    sd->s_flags = type;
    return sd;
}

extern "C" void sysfs_addrm_start(sysfs_addrm_cxt* acxt, sysfs_dirent* parent_sd)
{
    memset(acxt, 0, sizeof(*acxt));
    acxt->parent_sd = parent_sd;
    mutex_lock(&sysfs_mutex);
}

static void sysfs_touch_parent(sysfs_dirent* parent_sd)
{
    if (parent_sd->s_iattr) {
        timespec now = current_kernel_time();
        parent_sd->s_iattr->ia_iattr.ia_ctime = now;
        parent_sd->s_iattr->ia_iattr.ia_mtime = now;
    }
}

extern "C" int __sysfs_add_one(sysfs_addrm_cxt* acxt, sysfs_dirent* sd)
{
    bool has_ns = sysfs_ns_type(acxt->parent_sd);
    if (has_ns != (bool)sd->s_ns) {
        WARN(1, "sysfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
             acxt->parent_sd->s_name, sd->s_name);
        return -EINVAL;
    }

    sd->s_hash = sysfs_name_hash(sd->s_ns, sd->s_name);
    sd->s_parent = sysfs_get(acxt->parent_sd);

    int ret = sysfs_link_sibling(sd);
    if (ret)
        return ret;
    sysfs_touch_parent(acxt->parent_sd);
    return 0;
}

// The path of a node with its ancestors' names joined by slashes.
static char* sysfs_pathname(sysfs_dirent* sd, char* path)
{
    if (sd->s_parent) {
        sysfs_pathname(sd->s_parent, path);
        strlcat(path, "/", PATH_MAX);
    }
    strlcat(path, sd->s_name, PATH_MAX);
    return path;
}

extern "C" int sysfs_add_one(sysfs_addrm_cxt* acxt, sysfs_dirent* sd)
{
    int ret = __sysfs_add_one(acxt, sd);
    if (ret == -EEXIST) {
        auto* path = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
        WARN(1, "sysfs: cannot create duplicate filename '%s'\n",
             path ? strcat(strcat(sysfs_pathname(acxt->parent_sd, path), "/"), sd->s_name)
                  : sd->s_name);
        kfree(path);
    }
    return ret;
}

extern "C" void sysfs_remove_one(sysfs_addrm_cxt* acxt, sysfs_dirent* sd)
{
    BUG_ON(sd->s_flags & SYSFS_FLAG_REMOVED);
    sysfs_unlink_sibling(sd);
    sysfs_touch_parent(acxt->parent_sd);
    sd->s_flags |= SYSFS_FLAG_REMOVED;
    sd->u.removed_list = acxt->removed;
    acxt->removed = sd;
}

extern "C" void sysfs_addrm_finish(sysfs_addrm_cxt* acxt)
{
    mutex_unlock(&sysfs_mutex);

    // Deactivation and release happen without the mutex, so a remover
    // never sleeps on callers while it holds the tree.
    while (acxt->removed) {
        sysfs_dirent* sd = acxt->removed;
        acxt->removed = sd->u.removed_list;
        sysfs_deactivate(sd);
        unmap_bin_file(sd);
        sysfs_put(sd);
    }
}

extern "C" sysfs_dirent* sysfs_find_dirent(sysfs_dirent* parent_sd, const void* ns,
                                           const unsigned char* uname)
{
    const char* name = reinterpret_cast<const char*>(uname);
    bool has_ns = sysfs_ns_type(parent_sd);
    if (has_ns != (bool)ns) {
        WARN(1, "sysfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
             parent_sd->s_name, name);
        return nullptr;
    }

    unsigned int hash = sysfs_name_hash(ns, name);
    rb_node* node = parent_sd->s_dir.children.rb_node;
    while (node) {
        sysfs_dirent* sd = to_sysfs_dirent(node);
        int result = sysfs_name_compare(hash, name, ns, sd);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return sd;
    }
    return nullptr;
}

extern "C" sysfs_dirent* sysfs_get_dirent(sysfs_dirent* parent_sd, const void* ns,
                                          const unsigned char* name)
{
    mutex_guard g(&sysfs_mutex);
    sysfs_dirent* sd = sysfs_find_dirent(parent_sd, ns, name);
    sysfs_get(sd);
    return sd;
}

static int create_dir(kobject* kobj, sysfs_dirent* parent_sd, kobj_ns_type type, const void* ns,
                      const char* name, sysfs_dirent** p_sd)
{
    umode_t mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    sysfs_dirent* sd = sysfs_new_dirent(name, mode, SYSFS_DIR);
    if (!sd)
        return -ENOMEM;

    sd->s_flags |= (type << SYSFS_NS_TYPE_SHIFT);
    sd->s_ns = ns;
    sd->s_dir.kobj = kobj;

    sysfs_addrm_cxt acxt;
    sysfs_addrm_start(&acxt, parent_sd);
    int rc = sysfs_add_one(&acxt, sd);
    sysfs_addrm_finish(&acxt);

    if (rc == 0)
        *p_sd = sd;
    else
        sysfs_put(sd);
    return rc;
}

extern "C" int sysfs_create_subdir(kobject* kobj, const char* name, sysfs_dirent** p_sd)
{
    return create_dir(kobj, kobj->sd, KOBJ_NS_TYPE_NONE, nullptr, name, p_sd);
}

// The namespace type of a kobject's children.
static kobj_ns_type sysfs_read_ns_type(kobject* kobj)
{
    const kobj_ns_type_operations* ops = kobj_child_ns_ops(kobj);
    if (!ops)
        return KOBJ_NS_TYPE_NONE;
    kobj_ns_type type = ops->type;
    BUG_ON(type <= KOBJ_NS_TYPE_NONE);
    BUG_ON(type >= KOBJ_NS_TYPES);
    BUG_ON(!kobj_ns_type_registered(type));
    return type;
}

static const void* kobj_tag(kobject* kobj)
{
    if (kobj->ktype && kobj->ktype->namespace_)
        return kobj->ktype->namespace_(kobj);
    return nullptr;
}

extern "C" int sysfs_create_dir(kobject* kobj)
{
    BUG_ON(!kobj);
    sysfs_dirent* parent_sd = kobj->parent ? kobj->parent->sd : &sysfs_root;
    if (!parent_sd)
        return -ENOENT;

    const void* ns = nullptr;
    if (sysfs_ns_type(parent_sd))
        ns = kobj_tag(kobj);
    kobj_ns_type type = sysfs_read_ns_type(kobj);

    sysfs_dirent* sd;
    int error = create_dir(kobj, parent_sd, type, ns, kobject_name(kobj), &sd);
    if (!error)
        kobj->sd = sd;
    return error;
}

static void remove_dir(sysfs_dirent* sd)
{
    sysfs_addrm_cxt acxt;
    sysfs_addrm_start(&acxt, sd->s_parent);
    sysfs_remove_one(&acxt, sd);
    sysfs_addrm_finish(&acxt);
}

extern "C" void sysfs_remove_subdir(sysfs_dirent* sd) { remove_dir(sd); }

static void __sysfs_remove_dir(sysfs_dirent* dir_sd)
{
    if (!dir_sd)
        return;

    sysfs_addrm_cxt acxt;
    sysfs_addrm_start(&acxt, dir_sd);
    rb_node* pos = rb_first(&dir_sd->s_dir.children);
    while (pos) {
        sysfs_dirent* sd = to_sysfs_dirent(pos);
        pos = rb_next(pos);
        // Subdirectories stay attached to the removed node.
        if (sysfs_type(sd) != SYSFS_DIR)
            sysfs_remove_one(&acxt, sd);
    }
    sysfs_addrm_finish(&acxt);

    remove_dir(dir_sd);
}

extern "C" void sysfs_remove_dir(kobject* kobj)
{
    spin_lock(&sysfs_assoc_lock);
    sysfs_dirent* sd = kobj->sd;
    kobj->sd = nullptr;
    spin_unlock(&sysfs_assoc_lock);

    __sysfs_remove_dir(sd);
}

extern "C" int sysfs_rename(sysfs_dirent* sd, sysfs_dirent* new_parent_sd, const void* new_ns,
                            const char* new_name)
{
    int error;
    mutex_guard g(&sysfs_mutex);

    error = 0;
    if (sd->s_parent == new_parent_sd && sd->s_ns == new_ns && strcmp(sd->s_name, new_name) == 0)
        return error;

    error = -EEXIST;
    if (sysfs_find_dirent(new_parent_sd, new_ns, reinterpret_cast<const unsigned char*>(new_name)))
        return error;

    if (strcmp(sd->s_name, new_name) != 0) {
        error = -ENOMEM;
        char* copied = kstrdup(new_name, GFP_KERNEL);
        if (!copied)
            return error;
        kfree(sd->s_name);
        sd->s_name = copied;
    }

    sysfs_unlink_sibling(sd);
    sysfs_get(new_parent_sd);
    sysfs_put(sd->s_parent);
    sd->s_ns = new_ns;
    sd->s_hash = sysfs_name_hash(sd->s_ns, sd->s_name);
    sd->s_parent = new_parent_sd;
    sysfs_link_sibling(sd);
    error = 0;
    return error;
}

extern "C" int sysfs_rename_dir(kobject* kobj, const char* new_name)
{
    sysfs_dirent* parent_sd = kobj->sd->s_parent;
    const void* new_ns = nullptr;
    if (sysfs_ns_type(parent_sd))
        new_ns = kobj_tag(kobj);
    return sysfs_rename(kobj->sd, parent_sd, new_ns, new_name);
}

extern "C" int sysfs_move_dir(kobject* kobj, kobject* new_parent_kobj)
{
    sysfs_dirent* sd = kobj->sd;
    BUG_ON(!sd->s_parent);
    const void* new_ns = nullptr;
    if (sysfs_ns_type(sd->s_parent))
        new_ns = kobj_tag(kobj);
    sysfs_dirent* new_parent_sd =
        new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : &sysfs_root;
    return sysfs_rename(sd, new_parent_sd, new_ns, sd->s_name);
}

extern "C" int sysfs_hash_and_remove(sysfs_dirent* dir_sd, const void* ns, const char* name)
{
    if (!dir_sd) {
        WARN(1, "sysfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }

    sysfs_addrm_cxt acxt;
    sysfs_addrm_start(&acxt, dir_sd);
    sysfs_dirent* sd = sysfs_find_dirent(dir_sd, ns, reinterpret_cast<const unsigned char*>(name));
    if (sd)
        sysfs_remove_one(&acxt, sd);
    sysfs_addrm_finish(&acxt);
    return sd ? 0 : -ENOENT;
}

// Dentries are a cache over the tree, checked against it on every use.

static int sysfs_dentry_delete(const dentry* d)
{
    auto* sd = static_cast<sysfs_dirent*>(d->d_private);
    return !(sd && !(sd->s_flags & SYSFS_FLAG_REMOVED));
}

static int sysfs_dentry_revalidate(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;

    auto* sd = static_cast<sysfs_dirent*>(d->d_private);
    mutex_lock(&sysfs_mutex);

    bool valid = !(sd->s_flags & SYSFS_FLAG_REMOVED) &&
                 d->d_parent->d_private == sd->s_parent &&
                 strcmp(reinterpret_cast<const char*>(d->d_name.name), sd->s_name) == 0;
    if (valid) {
        kobj_ns_type type = sysfs_ns_type(sd->s_parent);
        if (type) {
            sysfs_super_info* info = sysfs_info(d->d_sb);
            if (sd->s_ns != info->ns[type])
                valid = false;
        }
    }
    mutex_unlock(&sysfs_mutex);
    if (valid)
        return 1;

    // A directory with something mounted below it stays valid.
    if (sysfs_type(sd) == SYSFS_DIR) {
        if (have_submounts(d))
            return 1;
        shrink_dcache_parent(d);
    }
    d_drop(d);
    return 0;
}

static void sysfs_dentry_release(dentry* d) { sysfs_put(static_cast<sysfs_dirent*>(d->d_private)); }

extern "C" const dentry_operations sysfs_dentry_ops = {
    .d_revalidate = sysfs_dentry_revalidate,
    .d_delete = sysfs_dentry_delete,
    .d_release = sysfs_dentry_release,
};

static dentry* sysfs_lookup(inode* dir, dentry* d, unsigned int)
{
    dentry* ret = nullptr;
    dentry* parent = d->d_parent;
    auto* parent_sd = static_cast<sysfs_dirent*>(parent->d_private);
    const void* ns = nullptr;

    mutex_guard g(&sysfs_mutex);

    kobj_ns_type type = sysfs_ns_type(parent_sd);
    if (type)
        ns = sysfs_info(dir->i_sb)->ns[type];

    sysfs_dirent* sd = sysfs_find_dirent(parent_sd, ns, d->d_name.name);
    if (!sd) {
        ret = ERR_PTR(-ENOENT);
        return ret;
    }
    d->d_private = sysfs_get(sd);

    {
        inode* i = sysfs_get_inode(dir->i_sb, sd);
        if (!i) {
            ret = ERR_PTR(-ENOMEM);
            return ret;
        }
        ret = d_materialise_unique(d, i);
    }
    return ret;
}

extern "C" const inode_operations sysfs_dir_inode_operations = {
    .lookup = sysfs_lookup,
    .permission = sysfs_permission,
    .setattr = sysfs_setattr,
    .getattr = sysfs_getattr,
    .setxattr = sysfs_setxattr,
};

static int sysfs_dir_release(inode*, file* f)
{
    sysfs_put(static_cast<sysfs_dirent*>(f->f_private));
    return 0;
}

static const void* sysfs_dir_ns(file* f, sysfs_dirent* parent_sd)
{
    kobj_ns_type type = sysfs_ns_type(parent_sd);
    if (!type)
        return nullptr;
    return sysfs_info(f->f_path.dentry->d_sb)->ns[type];
}

static sysfs_dirent* sysfs_dir_pos(const void* ns, sysfs_dirent* parent_sd, loff_t hash,
                                   sysfs_dirent* pos)
{
    if (pos) {
        bool valid = !(pos->s_flags & SYSFS_FLAG_REMOVED) && pos->s_parent == parent_sd &&
                     hash == pos->s_hash;
        sysfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    if (!pos && hash > 1 && hash < 0x7fffffff) {
        rb_node* node = parent_sd->s_dir.children.rb_node;
        while (node) {
            pos = to_sysfs_dirent(node);
            if (hash < pos->s_hash)
                node = node->rb_left;
            else if (hash > pos->s_hash)
                node = node->rb_right;
            else
                break;
        }
    }
    // Skip over entries of another namespace.
    while (pos && pos->s_ns != ns) {
        rb_node* node = rb_next(&pos->s_rb);
        pos = node ? to_sysfs_dirent(node) : nullptr;
    }
    return pos;
}

static sysfs_dirent* sysfs_dir_next_pos(const void* ns, sysfs_dirent* parent_sd, loff_t ino,
                                        sysfs_dirent* pos)
{
    pos = sysfs_dir_pos(ns, parent_sd, ino, pos);
    if (pos) {
        do {
            rb_node* node = rb_next(&pos->s_rb);
            pos = node ? to_sysfs_dirent(node) : nullptr;
        } while (pos && pos->s_ns != ns);
    }
    return pos;
}

static int sysfs_readdir(file* f, void* ctx, filldir_t filldir)
{
    dentry* d = f->f_path.dentry;
    auto* parent_sd = static_cast<sysfs_dirent*>(d->d_private);
    auto* pos = static_cast<sysfs_dirent*>(f->f_private);

    const void* ns = sysfs_dir_ns(f, parent_sd);

    if (f->f_pos == 0) {
        if (filldir(ctx, ".", 1, f->f_pos, parent_sd->s_ino, DT_DIR) < 0)
            return 0;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        unsigned int ino = parent_sd->s_parent ? parent_sd->s_parent->s_ino : parent_sd->s_ino;
        if (filldir(ctx, "..", 2, f->f_pos, ino, DT_DIR) < 0)
            return 0;
        f->f_pos++;
    }

    mutex_lock(&sysfs_mutex);
    for (pos = sysfs_dir_pos(ns, parent_sd, f->f_pos, pos); pos;
         pos = sysfs_dir_next_pos(ns, parent_sd, f->f_pos, pos)) {
        const char* name = pos->s_name;
        unsigned int type = pos->s_mode >> 12;
        unsigned int len = strlen(name);
        unsigned int ino = pos->s_ino;
        f->f_pos = pos->s_hash;
        f->f_private = sysfs_get(pos);

        mutex_unlock(&sysfs_mutex);
        int ret = filldir(ctx, name, len, f->f_pos, ino, type);
        mutex_lock(&sysfs_mutex);
        if (ret < 0)
            break;
    }
    mutex_unlock(&sysfs_mutex);
    if (f->f_pos > 1 && !pos) {
        // The cursor's reference went with the last step; the end position
        // keeps a later call from starting over at the last entry.
        f->f_private = nullptr;
        f->f_pos = 0x7fffffff;
    }
    return 0;
}

static loff_t sysfs_dir_llseek(file* f, loff_t offset, int whence)
{
    inode* i = file_inode(f);
    mutex_guard g(&i->i_mutex);
    loff_t ret = generic_file_llseek(f, offset, whence);
    return ret;
}

extern "C" const file_operations sysfs_dir_operations = {
    .llseek = sysfs_dir_llseek,
    .read = generic_read_dir,
    .readdir = sysfs_readdir,
    .release = sysfs_dir_release,
};
