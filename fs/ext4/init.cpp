// ext4's global objects, built once at start-up: the shared I/O locks and
// wait queues, the object caches, /sys/fs/ext4 with its features
// directory, /proc/fs/ext4, and the filesystem type.  A failed step undoes
// every step before it, so that the system runs without ext4 rather than
// with half of it.
#include <drelm/init.h>
#include <drelm/kobject.h>
#include <drelm/kthread.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>

#include "ext4.h"
#include "extents_status.h"
#include "mballoc.h"
#include "xattr.h"

kset* ext4_kset;
proc_dir_entry* ext4_proc_root;
kmem_cache* ext4_inode_cachep;
ext4_features* ext4_feat;

namespace {

int ext4_init_feat_adverts(void)
{
    ext4_features* ef = (ext4_features*)kzalloc(sizeof(*ef), GFP_KERNEL);
    if (!ef)
        return -ENOMEM;
    ef->f_kobj.kset = ext4_kset;
    init_completion(&ef->f_kobj_unregister);
    int ret = kobject_init_and_add(&ef->f_kobj, &ext4_feat_ktype, nullptr, "features");
    if (ret) {
        // The object was never visible: nothing else holds it.
        kfree(ef);
        return ret;
    }
    ext4_feat = ef;
    return 0;
}

void ext4_exit_feat_adverts(void)
{
    kobject_put(&ext4_feat->f_kobj);
    wait_for_completion(&ext4_feat->f_kobj_unregister);
    kfree(ext4_feat);
    ext4_feat = nullptr;
}

int init_inodecache(void)
{
    ext4_inode_cachep = kmem_cache_create("ext4_inode_cache", sizeof(ext4_incore_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, ext4_inode_init_once);
    return ext4_inode_cachep ? 0 : -ENOMEM;
}

void destroy_inodecache(void)
{
    // Inodes freed after a grace period must be gone first.
    rcu_barrier();
    kmem_cache_destroy(ext4_inode_cachep);
    ext4_inode_cachep = nullptr;
}

void ext4_destroy_lazyinit_thread(void)
{
    if (!ext4_li_info || !ext4_lazyinit_task)
        return;
    kthread_stop(ext4_lazyinit_task);
}

}  // namespace

extern "C" int __init ext4_init_fs(void)
{
    int err;

    ext4_li_info = nullptr;
    mutex_init(&ext4_li_mtx);
    for (int k = 0; k < EXT4_WQ_HASH_SZ; k++) {
        mutex_init(&ext4__aio_mutex[k]);
        init_waitqueue_head(&ext4__ioend_wq[k]);
    }

    err = ext4_init_es();
    if (err)
        return err;
    err = ext4_init_pageio();
    if (err)
        goto out_es;
    err = ext4_init_system_zone();
    if (err)
        goto out_pageio;
    ext4_kset = kset_create_and_add("ext4", nullptr, fs_kobj);
    if (!ext4_kset) {
        err = -ENOMEM;
        goto out_zone;
    }
    ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
    err = ext4_init_feat_adverts();
    if (err)
        goto out_proc;
    err = ext4_init_mballoc();
    if (err)
        goto out_feat;
    err = ext4_init_xattr();
    if (err)
        goto out_mballoc;
    err = init_inodecache();
    if (err)
        goto out_xattr;
    err = register_filesystem(&ext4_fs_type);
    if (err)
        goto out_inodecache;
    return 0;

out_inodecache:
    destroy_inodecache();
out_xattr:
    ext4_exit_xattr();
out_mballoc:
    ext4_exit_mballoc();
out_feat:
    ext4_exit_feat_adverts();
out_proc:
    if (ext4_proc_root)
        remove_proc_entry("fs/ext4", nullptr);
    ext4_proc_root = nullptr;
    kset_unregister(ext4_kset);
    ext4_kset = nullptr;
out_zone:
    ext4_exit_system_zone();
out_pageio:
    ext4_exit_pageio();
out_es:
    ext4_exit_es();
    return err;
}

// Never runs while ext4 is built in; kept so that start-up and teardown
// stay each other's mirror.
extern "C" void ext4_exit_fs(void)
{
    ext4_destroy_lazyinit_thread();
    unregister_filesystem(&ext4_fs_type);
    destroy_inodecache();
    ext4_exit_xattr();
    ext4_exit_mballoc();
    ext4_exit_feat_adverts();
    if (ext4_proc_root)
        remove_proc_entry("fs/ext4", nullptr);
    ext4_proc_root = nullptr;
    kset_unregister(ext4_kset);
    ext4_kset = nullptr;
    ext4_exit_system_zone();
    ext4_exit_pageio();
    ext4_exit_es();
}

module_init(ext4_init_fs);
