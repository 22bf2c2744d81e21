// Files without a name: every one shares a single inode of an internal
// filesystem, gets a dentry named after its kind of object ("[eventfd]"),
// and carries the object as its private data.
#include <drelm/anon_inodes.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/file.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/mount.h>
#include <drelm/path.h>
#include <drelm/sched.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/time.h>

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

vfsmount* anon_inode_mnt;
inode* anon_inode_inode;

int anon_set_page_dirty(page*) { return 0; }

constinit const address_space_operations anon_aops = {
    .set_page_dirty = anon_set_page_dirty,
};

char* anon_inodefs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "anon_inode:%s", d->d_name.name);
}

constinit const dentry_operations anon_inodefs_dentry_operations = {
    .d_dname = anon_inodefs_dname,
};

constinit const file_operations anon_inode_fops = {};

inode* anon_inode_mkinode(super_block* s)
{
    inode* i = new_inode_pseudo(s);
    if (!i)
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    i->i_ino = get_next_ino();
    i->i_fop = &anon_inode_fops;
    i->i_mapping->a_ops = &anon_aops;
    // Dirty from the start, the inode never joins a writeback list.
    i->i_state = I_DIRTY;
    i->i_mode = S_IRUSR | S_IWUSR;
    i->i_uid = current_fsuid();
    i->i_gid = current_fsgid();
    i->i_flags |= S_PRIVATE;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(s);
    return i;
}

dentry* anon_inodefs_mount(file_system_type* fs_type, int, const char*, void*)
{
    dentry* root = mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations,
                                ANON_INODE_FS_MAGIC);
    if (!IS_ERR(root)) {
        super_block* s = root->d_sb;
        anon_inode_inode = anon_inode_mkinode(s);
        if (IS_ERR(anon_inode_inode)) {
            dput(root);
            deactivate_locked_super(s);
            root = static_cast<dentry*>(ERR_CAST(anon_inode_inode));
        }
    }
    return root;
}

file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

int __init anon_inode_init(void)
{
    int error = register_filesystem(&anon_inode_fs_type);
    if (error)
        panic("%s() failed (%d)\n", __func__, error);
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("%s() failed (%ld)\n", __func__, PTR_ERR(anon_inode_mnt));
    return 0;
}
fs_initcall(anon_inode_init);

}  // namespace

extern "C" file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags)
{
    if (IS_ERR_OR_NULL(anon_inode_inode))
        return static_cast<file*>(ERR_PTR(-ENODEV));
    if (fops->owner && !try_module_get(fops->owner))
        return static_cast<file*>(ERR_PTR(-ENOENT));

    qstr this_name;
    this_name.name = reinterpret_cast<const unsigned char*>(name);
    this_name.len = strlen(name);
    this_name.hash = 0;
    file* f;
    path p;
    p.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
    if (!p.dentry) {
        f = static_cast<file*>(ERR_PTR(-ENOMEM));
        goto err_module;
    }
    p.mnt = mntget(anon_inode_mnt);
    // Every file holds the shared inode.
    ihold(anon_inode_inode);
    d_instantiate(p.dentry, anon_inode_inode);

    f = alloc_file(&p, OPEN_FMODE(flags), fops);
    if (IS_ERR(f)) {
        path_put(&p);
        goto err_module;
    }
    f->f_mapping = anon_inode_inode->i_mapping;
    f->f_flags = flags & (O_ACCMODE | O_NONBLOCK);
    f->f_private = priv;
    return f;

err_module:
    if (fops->owner)
        module_put(fops->owner);
    return f;
}

extern "C" int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags)
{
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    file* f = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    fd_install(fd, f);
    return fd;
}
