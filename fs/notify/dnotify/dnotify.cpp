// Directory notification: one group for the whole system holds at most one
// mark per watched directory; each (descriptor table, file) that asked
// hangs a record off it, and a matching event sends the file's owner a
// signal carrying the descriptor.
#include "../fsnotify.h"
#include <drelm/dnotify.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/fdtable.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sysctl.h>

namespace {

struct dnotify_struct {
    dnotify_struct* dn_next;
    u32 dn_mask;
    int dn_fd;
    file* dn_filp;
    files_struct* dn_owner;
};

struct dnotify_mark {
    fsnotify_mark fsn_mark;
    dnotify_struct* dm_list;
};

kmem_cache* dnotify_struct_cache;
kmem_cache* dnotify_mark_cache;
fsnotify_group* dnotify_group;
DEFINE_MUTEX(dnotify_mark_mutex);

int dir_notify_enable = 1;

constinit ctl_table dnotify_sysctls[] = {
    {.procname = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

constinit const ctl_path fs_path[] = {{.procname = "fs"}, {}};

inline dnotify_mark* dn_mark_of(fsnotify_mark* m) { return container_of(m, dnotify_mark, fsn_mark); }

// The mark's lock is held.
void dnotify_recalc_inode_mask(fsnotify_mark* fsn_mark)
{
    BUG_ON(!spin_is_locked(&fsn_mark->fm_lock));
    u32 old_mask = fsn_mark->fm_mask, new_mask = 0;
    for (dnotify_struct* dn = dn_mark_of(fsn_mark)->dm_list; dn; dn = dn->dn_next)
        new_mask |= dn->dn_mask & ~FS_DN_MULTISHOT;
    fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
    if (old_mask != new_mask && fsn_mark->fm_object)
        fsnotify_recalc_inode_mask(static_cast<inode*>(fsn_mark->fm_object));
}

int dnotify_handle_event(fsnotify_group*, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark,
                         fsnotify_event* event)
{
    BUG_ON(vfsmount_mark);
    dnotify_mark* dn_mark = dn_mark_of(inode_mark);
    u32 test_mask = event->ev_mask & ~FS_EVENT_ON_CHILD;

    // Records are freed only under this lock, so none goes while a signal
    // is sent through it.
    spin_lock_guard guard(&inode_mark->fm_lock);
    dnotify_struct** prev = &dn_mark->dm_list;
    dnotify_struct* dn;
    while ((dn = *prev) != nullptr) {
        if (!(dn->dn_mask & test_mask)) {
            prev = &dn->dn_next;
            continue;
        }
        send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
        if (dn->dn_mask & FS_DN_MULTISHOT) {
            prev = &dn->dn_next;
        } else {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(inode_mark);
        }
    }
    return 0;
}

bool dnotify_should_send_event(fsnotify_group*, inode* i, fsnotify_mark*, fsnotify_mark*, u32, void*, int)
{
    return S_ISDIR(i->i_mode);
}

void dnotify_free_mark(fsnotify_mark* fsn_mark)
{
    dnotify_mark* dn_mark = dn_mark_of(fsn_mark);
    BUG_ON(dn_mark->dm_list);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

constinit const fsnotify_ops dnotify_fsnotify_ops = {
    .should_send_event = dnotify_should_send_event,
    .handle_event = dnotify_handle_event,
};

u32 convert_arg(unsigned long arg)
{
    struct conversion {
        unsigned long request;
        u32 events;
    };
    static constexpr conversion table[] = {
        {DN_MULTISHOT, FS_DN_MULTISHOT},
        {DN_DELETE, FS_DELETE | FS_MOVED_FROM},
        {DN_MODIFY, FS_MODIFY},
        {DN_ACCESS, FS_ACCESS},
        {DN_ATTRIB, FS_ATTRIB},
        {DN_RENAME, FS_DN_RENAME},
        {DN_CREATE, FS_CREATE | FS_MOVED_TO},
    };
    u32 new_mask = FS_EVENT_ON_CHILD;
    for (const conversion& c : table)
        if (arg & c.request)
            new_mask |= c.events;
    return new_mask;
}

// Adds to the record this table already has for this file, or takes the
// new one (-EEXIST: it was not needed).
int attach_dn(dnotify_struct* dn, dnotify_mark* dn_mark, files_struct* id, int fd, file* filp, u32 mask)
{
    for (dnotify_struct* odn = dn_mark->dm_list; odn; odn = odn->dn_next) {
        if (odn->dn_owner == id && odn->dn_filp == filp) {
            odn->dn_fd = fd;
            odn->dn_mask |= mask;
            return -EEXIST;
        }
    }
    dn->dn_mask = mask;
    dn->dn_fd = fd;
    dn->dn_filp = filp;
    dn->dn_owner = id;
    dn->dn_next = dn_mark->dm_list;
    dn_mark->dm_list = dn;
    return 0;
}

int __init dnotify_init(void)
{
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0, SLAB_PANIC, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), 0, SLAB_PANIC, nullptr);
    dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
    if (IS_ERR(dnotify_group))
        panic("unable to allocate fsnotify group for dnotify\n");
    register_sysctl_paths(fs_path, dnotify_sysctls);
    return 0;
}
module_init(dnotify_init);

}  // namespace

extern "C" {

void dnotify_flush(file* filp, void* id)
{
    inode* i = filp->f_path.dentry->d_inode;
    if (!S_ISDIR(i->i_mode))
        return;
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(dnotify_group, i);
    if (!fsn_mark)
        return;
    dnotify_mark* dn_mark = dn_mark_of(fsn_mark);

    mutex_lock(&dnotify_mark_mutex);
    spin_lock(&fsn_mark->fm_lock);
    dnotify_struct** prev = &dn_mark->dm_list;
    for (dnotify_struct* dn; (dn = *prev) != nullptr; prev = &dn->dn_next) {
        if (dn->dn_owner == id && dn->dn_filp == filp) {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(fsn_mark);
            break;
        }
    }
    spin_unlock(&fsn_mark->fm_lock);
    if (!dn_mark->dm_list)
        fsnotify_destroy_mark(fsn_mark, dnotify_group);
    mutex_unlock(&dnotify_mark_mutex);
    fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fd, file* filp, unsigned long arg)
{
    files_struct* id = current->file_table;
    fsnotify_mark *fsn_mark, *new_fsn_mark;
    dnotify_mark *dn_mark, *new_dn_mark;
    dnotify_struct* dn;
    bool destroy = false;
    int error = 0;

    if (!dir_notify_enable)
        return -EINVAL;
    if (!(arg & ~DN_MULTISHOT)) {
        dnotify_flush(filp, id);
        return 0;
    }
    inode* i = filp->f_path.dentry->d_inode;
    if (!S_ISDIR(i->i_mode))
        return -ENOTDIR;

    dn = static_cast<dnotify_struct*>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
    if (!dn)
        return -ENOMEM;
    new_dn_mark = static_cast<dnotify_mark*>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
    if (!new_dn_mark) {
        kmem_cache_free(dnotify_struct_cache, dn);
        return -ENOMEM;
    }
    u32 mask = convert_arg(arg);
    new_fsn_mark = &new_dn_mark->fsn_mark;
    fsnotify_init_mark(new_fsn_mark, dnotify_free_mark);
    new_fsn_mark->fm_mask = mask;
    new_dn_mark->dm_list = nullptr;

    // Under the mutex a concurrent close (dnotify_flush) is either done or
    // not started, so the descriptor check below is final.
    mutex_lock(&dnotify_mark_mutex);
    fsn_mark = fsnotify_find_inode_mark(dnotify_group, i);
    if (fsn_mark) {
        dn_mark = dn_mark_of(fsn_mark);
        spin_lock(&fsn_mark->fm_lock);
    } else {
        fsnotify_add_mark(new_fsn_mark, dnotify_group, i, nullptr, 0);
        spin_lock(&new_fsn_mark->fm_lock);
        fsn_mark = new_fsn_mark;
        dn_mark = new_dn_mark;
        new_fsn_mark = nullptr;
    }

    rcu_read_lock();
    file* f = fcheck_files(id, fd);
    rcu_read_unlock();
    if (f != filp) {
        destroy = dn_mark == new_dn_mark;
        goto out;
    }
    error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
    if (error) {
        destroy = dn_mark == new_dn_mark;
        goto out;
    }
    error = attach_dn(dn, dn_mark, id, fd, filp, mask);
    if (!error)
        dn = nullptr;
    else if (error == -EEXIST)
        error = 0;
    dnotify_recalc_inode_mask(fsn_mark);
out:
    spin_unlock(&fsn_mark->fm_lock);
    if (destroy)
        fsnotify_destroy_mark(fsn_mark, dnotify_group);
    mutex_unlock(&dnotify_mark_mutex);
    fsnotify_put_mark(fsn_mark);
    if (new_fsn_mark)
        fsnotify_put_mark(new_fsn_mark);
    if (dn)
        kmem_cache_free(dnotify_struct_cache, dn);
    return error;
}

}  // extern "C"
