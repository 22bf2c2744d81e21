// inotify: a descriptor from which a program reads file events on the
// inodes it watches.  Each descriptor is one file-event group; each watch
// is a mark on one inode, known to the program by a small number (its
// watch descriptor).  Equal consecutive events merge; per-user limits bound
// descriptors and watches, a per-descriptor limit bounds the queue.
#include "../fsnotify.h"
#include <drelm/anon_inodes.h>
#include <drelm/bug.h>
#include <drelm/cred.h>
#include <drelm/err.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/inotify.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <drelm/termios.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 IN_ONLYDIR = 0x01000000;
constexpr u32 IN_DONT_FOLLOW = 0x02000000;
constexpr u32 IN_EXCL_UNLINK = 0x04000000;
constexpr u32 IN_MASK_ADD = 0x20000000;
constexpr u32 IN_ONESHOT = 0x80000000;
constexpr u32 IN_ALL_EVENTS = 0xfff;
constexpr u32 ALL_INOTIFY_BITS = 0xe700efff;
// What a watch stores of the user's mask, and what it always hears: its
// own removal, its children's events, unmounts.
constexpr u32 WATCH_USER_BITS = IN_ONESHOT | IN_EXCL_UNLINK | IN_ALL_EVENTS;
constexpr u32 WATCH_ALWAYS = FS_IN_IGNORED | FS_EVENT_ON_CHILD | FS_UNMOUNT;
// The bits a record shows.
constexpr u32 RECORD_BITS = 0x4000efff;
constexpr int IN_CLOEXEC = O_CLOEXEC;
constexpr int IN_NONBLOCK = O_NONBLOCK;

struct inotify_event {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
};
static_assert(sizeof(inotify_event) == 16);

struct inotify_inode_mark {
    fsnotify_mark fsn_mark;
    int wd;
};

struct inotify_event_private_data {
    fsnotify_event_private_data fsnotify_event_priv_data;
    int wd;
};

kmem_cache* inotify_inode_mark_cachep;
kmem_cache* event_priv_cachep;

int inotify_max_queued_events;
int inotify_max_user_instances;
int inotify_max_user_watches;
int zero;

constinit ctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &inotify_max_user_instances, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_user_watches", .data = &inotify_max_user_watches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

constinit const ctl_path inotify_path[] = {{.procname = "fs"}, {.procname = "inotify"}, {}};

extern const file_operations inotify_fops;
extern const fsnotify_ops inotify_fsnotify_ops;

inline inotify_inode_mark* i_mark_of(fsnotify_mark* m) { return container_of(m, inotify_inode_mark, fsn_mark); }

u32 watch_mask_of(u32 arg) { return (arg & WATCH_USER_BITS) | WATCH_ALWAYS; }

// The name field: room for the name and at least one NUL, in steps of 16.
size_t name_field_len(const fsnotify_event* event)
{
    if (!event->ev_name_len)
        return 0;
    return (event->ev_name_len + sizeof(inotify_event)) & ~(sizeof(inotify_event) - 1);
}

size_t record_size(const fsnotify_event* event) { return sizeof(inotify_event) + name_field_len(event); }

void inotify_free_event_priv(fsnotify_event_private_data* fsn_event_priv)
{
    auto* priv = container_of(fsn_event_priv, inotify_event_private_data, fsnotify_event_priv_data);
    fsnotify_put_group(fsn_event_priv->group);
    kmem_cache_free(event_priv_cachep, priv);
}

inotify_event_private_data* alloc_priv(fsnotify_group* group, int wd, gfp_t gfp)
{
    auto* priv = static_cast<inotify_event_private_data*>(kmem_cache_alloc(event_priv_cachep, gfp));
    if (!priv)
        return nullptr;
    priv->wd = wd;
    priv->fsnotify_event_priv_data.group = group;
    INIT_LIST_HEAD(&priv->fsnotify_event_priv_data.event_list);
    fsnotify_get_group(group);
    return priv;
}

// Only the tail of the queue is compared.
fsnotify_event* inotify_merge(list_head* list, fsnotify_event* event)
{
    fsnotify_event* last_event = list_entry(list->prev, fsnotify_event_holder, eh_link)->eh_event;
    bool equal = false;

    spin_lock(&event->ev_lock);
    if (last_event->ev_mask == event->ev_mask && last_event->ev_to_tell == event->ev_to_tell &&
        last_event->ev_data_type == event->ev_data_type && last_event->ev_name_len == event->ev_name_len) {
        switch (event->ev_data_type) {
        case FSNOTIFY_EVENT_PATH:
            equal = last_event->ev_path.mnt == event->ev_path.mnt &&
                    last_event->ev_path.dentry == event->ev_path.dentry;
            break;
        case FSNOTIFY_EVENT_INODE:
            equal = !last_event->ev_name_len ||
                    !strcmp(reinterpret_cast<const char*>(last_event->ev_name),
                            reinterpret_cast<const char*>(event->ev_name));
            break;
        case FSNOTIFY_EVENT_NONE:
            // Every removal record is kept; overflows merge.
            equal = !(last_event->ev_mask & FS_IN_IGNORED);
            break;
        }
    }
    spin_unlock(&event->ev_lock);
    if (!equal)
        return nullptr;
    fsnotify_get_event(last_event);
    return last_event;
}

int inotify_handle_event(fsnotify_group* group, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark,
                         fsnotify_event* event)
{
    BUG_ON(vfsmount_mark);
    int wd = i_mark_of(inode_mark)->wd;
    inotify_event_private_data* priv = alloc_priv(group, wd, GFP_KERNEL);
    if (!priv)
        return -ENOMEM;

    int ret = 0;
    fsnotify_event* added = fsnotify_add_notify_event(group, event, &priv->fsnotify_event_priv_data, inotify_merge);
    if (added) {
        inotify_free_event_priv(&priv->fsnotify_event_priv_data);
        if (!IS_ERR(added))
            fsnotify_put_event(added);
        else
            ret = PTR_ERR(added);
    }
    if (inode_mark->fm_mask & IN_ONESHOT)
        fsnotify_destroy_mark(inode_mark, group);
    return ret;
}

bool inotify_should_send_event(fsnotify_group*, inode*, fsnotify_mark* inode_mark, fsnotify_mark*, u32, void* data,
                               int data_type)
{
    if ((inode_mark->fm_mask & FS_EXCL_UNLINK) && data_type == FSNOTIFY_EVENT_PATH) {
        auto* p = static_cast<path*>(data);
        if (d_unlinked(p->dentry))
            return false;
    }
    return true;
}

// The watch with a reference, under wd_lock.
inotify_inode_mark* inotify_idr_find_locked(fsnotify_group* group, int wd)
{
    BUG_ON(!spin_is_locked(&group->inotify_data.wd_lock));
    auto* i_mark = static_cast<inotify_inode_mark*>(idr_find_slowpath(&group->inotify_data.wd_idr, wd));
    if (i_mark) {
        fsnotify_get_mark(&i_mark->fsn_mark);
        // The map's reference and ours.
        BUG_ON(atomic_read(&i_mark->fsn_mark.fm_refcnt) < 2);
    }
    return i_mark;
}

inotify_inode_mark* inotify_idr_find(fsnotify_group* group, int wd)
{
    spin_lock_guard g(&group->inotify_data.wd_lock);
    inotify_inode_mark* i_mark = inotify_idr_find_locked(group, wd);
    return i_mark;
}

void remove_from_idr_warn(const char* fmt, inotify_inode_mark* i_mark, fsnotify_group* group,
                          const char* caller = __builtin_FUNCTION())
{
    WARN_ONCE(1, fmt, caller, i_mark, i_mark->wd, group, i_mark->fsn_mark.fm_object);
}

void inotify_remove_from_idr(fsnotify_group* group, inotify_inode_mark* i_mark)
{
    static const char fmt[] = "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n";
    spinlock_t* idr_lock = &group->inotify_data.wd_lock;
    int wd = i_mark->wd;

    spin_lock_guard g(idr_lock);
    if (wd == -1) {
        remove_from_idr_warn(fmt, i_mark, group);
        goto out;
    }
    {
        inotify_inode_mark* found = inotify_idr_find_locked(group, wd);
        if (unlikely(!found)) {
            remove_from_idr_warn(fmt, i_mark, group);
            goto out;
        }
        if (unlikely(found != i_mark)) {
            WARN_ONCE(1,
                      "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p mark->inode=%p found_i_mark=%p "
                      "found_i_mark->wd=%d found_i_mark->group=%p found_i_mark->inode=%p\n",
                      __func__, i_mark, i_mark->wd, group, i_mark->fsn_mark.fm_object, found, found->wd,
                      found->fsn_mark.fm_group, found->fsn_mark.fm_object);
            fsnotify_put_mark(&found->fsn_mark);
            goto out;
        }
        // The map's, the caller's and the lookup's.
        if (unlikely(atomic_read(&i_mark->fsn_mark.fm_refcnt) < 3)) {
            printk(KERN_ERR "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", __func__, i_mark,
                   i_mark->wd, group, i_mark->fsn_mark.fm_object);
            BUG();
        }
        idr_remove(&group->inotify_data.wd_idr, wd);
        fsnotify_put_mark(&i_mark->fsn_mark);
        fsnotify_put_mark(&i_mark->fsn_mark);
    }
out:
    i_mark->wd = -1;
}

// A removed watch tells its reader with one last record.
void inotify_ignored_and_remove_idr(fsnotify_mark* fsn_mark, fsnotify_group* group)
{
    inotify_inode_mark* i_mark = i_mark_of(fsn_mark);
    fsnotify_event* ignored_event =
        fsnotify_create_event(nullptr, FS_IN_IGNORED, nullptr, FSNOTIFY_EVENT_NONE, nullptr, 0, GFP_NOFS);
    if (ignored_event) {
        inotify_event_private_data* priv = alloc_priv(group, i_mark->wd, GFP_NOFS);
        if (priv) {
            fsnotify_event* added =
                fsnotify_add_notify_event(group, ignored_event, &priv->fsnotify_event_priv_data, nullptr);
            if (added) {
                inotify_free_event_priv(&priv->fsnotify_event_priv_data);
                if (!IS_ERR(added))
                    fsnotify_put_event(added);
            }
        }
        fsnotify_put_event(ignored_event);
    }
    inotify_remove_from_idr(group, i_mark);
    atomic_dec(&group->inotify_data.owner_user->inotify_watches);
}

int idr_callback(int id, void* p, void* data)
{
    auto* fsn_mark = static_cast<fsnotify_mark*>(p);
    WARN_ONCE(1, "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
              id, p, data);
    if (fsn_mark)
        printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", fsn_mark->fm_group, fsn_mark->fm_object,
               i_mark_of(fsn_mark)->wd);
    return 0;
}

void inotify_free_group_priv(fsnotify_group* group)
{
    idr_for_each(&group->inotify_data.wd_idr, idr_callback, group);
    idr_destroy(&group->inotify_data.wd_idr);
    atomic_dec(&group->inotify_data.owner_user->inotify_devs);
    free_uid(group->inotify_data.owner_user);
}

void inotify_free_mark(fsnotify_mark* fsn_mark)
{
    kmem_cache_free(inotify_inode_mark_cachep, i_mark_of(fsn_mark));
}

constinit const fsnotify_ops inotify_fsnotify_ops = {
    .should_send_event = inotify_should_send_event,
    .handle_event = inotify_handle_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_ignored_and_remove_idr,
    .free_event_priv = inotify_free_event_priv,
};

// The next event that fits in count bytes, taken off the queue; null when
// there is none, -EINVAL when it does not fit.
fsnotify_event* get_one_event(fsnotify_group* group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    fsnotify_event* event = fsnotify_peek_notify_event(group);
    if (record_size(event) > count)
        return static_cast<fsnotify_event*>(ERR_PTR(-EINVAL));
    fsnotify_remove_notify_event(group);
    return event;
}

ssize_t copy_event_to_user(fsnotify_group* group, fsnotify_event* event, char* buf)
{
    inotify_event ie;
    memset(&ie, 0, sizeof(ie));

    spin_lock(&event->ev_lock);
    fsnotify_event_private_data* fsn_priv = fsnotify_remove_priv_from_event(group, event);
    spin_unlock(&event->ev_lock);
    if (!fsn_priv) {
        ie.wd = -1;
    } else {
        ie.wd = container_of(fsn_priv, inotify_event_private_data, fsnotify_event_priv_data)->wd;
        inotify_free_event_priv(fsn_priv);
    }

    size_t name_len = name_field_len(event);
    ie.len = name_len;
    ie.mask = event->ev_mask & RECORD_BITS;
    ie.cookie = event->ev_cookie;
    if (copy_to_user(buf, &ie, sizeof(ie)))
        return -EFAULT;
    buf += sizeof(ie);
    if (name_len) {
        // The name, then NULs up to the field's length.
        size_t pad = name_len - event->ev_name_len;
        if (copy_to_user(buf, event->ev_name, event->ev_name_len))
            return -EFAULT;
        buf += event->ev_name_len;
        if (clear_user(buf, pad))
            return -EFAULT;
    }
    return sizeof(ie) + name_len;
}

ssize_t inotify_read(file* f, char* buf, size_t count, loff_t*)
{
    auto* group = static_cast<fsnotify_group*>(f->f_private);
    char* start = buf;
    ssize_t ret;
    DEFINE_WAIT(wait);

    for (;;) {
        prepare_to_wait(&group->notification_waitq, &wait, TASK_INTERRUPTIBLE);
        mutex_lock(&group->notification_mutex);
        fsnotify_event* kevent = get_one_event(group, count);
        mutex_unlock(&group->notification_mutex);

        if (kevent) {
            ret = PTR_ERR(kevent);
            if (IS_ERR(kevent))
                break;
            ret = copy_event_to_user(group, kevent, buf);
            fsnotify_put_event(kevent);
            if (ret < 0)
                break;
            buf += ret;
            count -= ret;
            continue;
        }

        ret = -EAGAIN;
        if (f->f_flags & O_NONBLOCK)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        if (start != buf)
            break;
        schedule();
    }
    finish_wait(&group->notification_waitq, &wait);
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

unsigned int inotify_poll(file* f, poll_table* wait)
{
    auto* group = static_cast<fsnotify_group*>(f->f_private);
    unsigned int ret = 0;
    poll_wait(f, &group->notification_waitq, wait);
    mutex_guard g(&group->notification_mutex);
    if (!fsnotify_notify_queue_is_empty(group))
        ret = POLLIN | POLLRDNORM;
    return ret;
}

long inotify_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* group = static_cast<fsnotify_group*>(f->f_private);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    mutex_lock(&group->notification_mutex);
    for (fsnotify_event_holder* holder : list_entries(&group->notification_list, &fsnotify_event_holder::eh_link))
        send_len += record_size(holder->eh_event);
    mutex_unlock(&group->notification_mutex);
    return copy_to_user(reinterpret_cast<void*>(arg), &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

int inotify_release(inode*, file* f)
{
    auto* group = static_cast<fsnotify_group*>(f->f_private);
    if (f->f_flags & FASYNC)
        fsnotify_fasync(-1, f, 0);
    fsnotify_destroy_group(group);
    return 0;
}

int inotify_show_fdinfo(seq_file* m, file* f)
{
    auto* group = static_cast<fsnotify_group*>(f->f_private);
    mutex_guard g(&group->mark_mutex);
    for (fsnotify_mark* mark : list_entries(&group->marks_list, &fsnotify_mark::fm_group_link)) {
        inode* i = igrab(static_cast<inode*>(mark->fm_object));
        if (!i)
            continue;
        int full = seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", i_mark_of(mark)->wd,
                              i->i_ino, (unsigned)i->i_sb->s_dev, mark->fm_mask, mark->fm_ignored_mask);
        if (!full)
            full = seq_putc(m, '\n');
        iput(i);
        if (full)
            break;
    }
    return 0;
}

constinit const file_operations inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

int inotify_update_existing_watch(fsnotify_group* group, inode* i, u32 arg)
{
    u32 mask = watch_mask_of(arg);
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(group, i);
    if (!fsn_mark)
        return -ENOENT;

    spin_lock(&fsn_mark->fm_lock);
    u32 old_mask = fsn_mark->fm_mask;
    if (arg & IN_MASK_ADD)
        mask |= old_mask;
    fsnotify_set_mark_mask_locked(fsn_mark, mask);
    u32 new_mask = fsn_mark->fm_mask;
    spin_unlock(&fsn_mark->fm_lock);

    if (old_mask != new_mask) {
        // Bits gone, or bits the inode did not hear yet: the inode's mask
        // and its children's flags change.
        bool dropped = old_mask & ~new_mask;
        bool do_inode = new_mask & ~i->i_fsnotify_mask;
        if (dropped || do_inode)
            fsnotify_recalc_inode_mask(i);
    }
    int ret = i_mark_of(fsn_mark)->wd;
    fsnotify_put_mark(fsn_mark);
    return ret;
}

int inotify_new_watch(fsnotify_group* group, inode* i, u32 arg)
{
    idr* idr = &group->inotify_data.wd_idr;
    spinlock_t* idr_lock = &group->inotify_data.wd_lock;

    auto* tmp_i_mark = static_cast<inotify_inode_mark*>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
    if (unlikely(!tmp_i_mark))
        return -ENOMEM;
    fsnotify_init_mark(&tmp_i_mark->fsn_mark, inotify_free_mark);
    tmp_i_mark->fsn_mark.fm_mask = watch_mask_of(arg);
    tmp_i_mark->wd = -1;

    int ret = -ENOSPC;
    if (atomic_read(&group->inotify_data.owner_user->inotify_watches) >= inotify_max_user_watches)
        goto out_err;

    // The id is the lowest free one above the last handed out; the map's
    // memory is taken before the lock, which must not sleep.
    idr_preload(GFP_KERNEL);
    spin_lock(idr_lock);
    ret = idr_alloc(idr, tmp_i_mark, group->inotify_data.last_wd + 1, 0, GFP_NOWAIT);
    if (ret >= 0) {
        fsnotify_get_mark(&tmp_i_mark->fsn_mark);
        group->inotify_data.last_wd = ret;
        tmp_i_mark->wd = ret;
    }
    spin_unlock(idr_lock);
    idr_preload_end();
    if (ret < 0)
        goto out_err;

    ret = fsnotify_add_mark(&tmp_i_mark->fsn_mark, group, i, nullptr, 0);
    if (ret) {
        inotify_remove_from_idr(group, tmp_i_mark);
        goto out_err;
    }
    atomic_inc(&group->inotify_data.owner_user->inotify_watches);
    ret = tmp_i_mark->wd;

out_err:
    fsnotify_put_mark(&tmp_i_mark->fsn_mark);
    return ret;
}

int inotify_update_watch(fsnotify_group* group, inode* i, u32 arg)
{
    int ret;
    // -EEXIST: another thread attached a watch to this inode meanwhile,
    // which is then updated.
    do {
        ret = inotify_update_existing_watch(group, i, arg);
        if (ret == -ENOENT)
            ret = inotify_new_watch(group, i, arg);
    } while (ret == -EEXIST);
    return ret;
}

int __init inotify_user_setup(void)
{
    inotify_inode_mark_cachep =
        kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0, SLAB_PANIC, nullptr);
    event_priv_cachep = kmem_cache_create("inotify_event_private_data", sizeof(inotify_event_private_data), 0,
                                          SLAB_PANIC, nullptr);
    inotify_max_queued_events = 16384;
    inotify_max_user_instances = 128;
    inotify_max_user_watches = 8192;
    register_sysctl_paths(inotify_path, inotify_table);
    return 0;
}
device_initcall(inotify_user_setup);

}  // namespace

extern "C" {

long sys_inotify_init1(int flags)
{
    if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
        return -EINVAL;

    unsigned int max_events = inotify_max_queued_events;
    fsnotify_group* group = fsnotify_alloc_group(&inotify_fsnotify_ops);
    if (IS_ERR(group))
        return PTR_ERR(group);
    group->max_events = max_events;
    spin_lock_init(&group->inotify_data.wd_lock);
    idr_init(&group->inotify_data.wd_idr);
    group->inotify_data.last_wd = 0;
    user_struct* user = get_uid(current_cred()->user_rec);
    group->inotify_data.owner_user = user;

    if (atomic_inc_return(&user->inotify_devs) > inotify_max_user_instances) {
        fsnotify_destroy_group(group);
        return -EMFILE;
    }
    int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
    if (ret < 0)
        fsnotify_destroy_group(group);
    return ret;
}

long sys_inotify_init(void)
{
    return sys_inotify_init1(0);
}

long sys_inotify_add_watch(int fd, const char* pathname, u32 mask)
{
    if (unlikely(!(mask & ALL_INOTIFY_BITS)))
        return -EINVAL;
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    int ret = -EINVAL;
    if (f->f_op == &inotify_fops) {
        unsigned flags = 0;
        if (!(mask & IN_DONT_FOLLOW))
            flags |= LOOKUP_FOLLOW;
        if (mask & IN_ONLYDIR)
            flags |= LOOKUP_DIRECTORY;
        path p;
        ret = user_path_at(AT_FDCWD, pathname, flags, &p);
        if (!ret) {
            ret = inode_permission(p.dentry->d_inode, MAY_READ);
            if (!ret)
                ret = inotify_update_watch(static_cast<fsnotify_group*>(f->f_private), p.dentry->d_inode, mask);
            path_put(&p);
        }
    }
    fput(f);
    return ret;
}

long sys_inotify_rm_watch(int fd, s32 wd)
{
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    int ret = -EINVAL;
    if (f->f_op == &inotify_fops) {
        auto* group = static_cast<fsnotify_group*>(f->f_private);
        inotify_inode_mark* i_mark = inotify_idr_find(group, wd);
        if (i_mark) {
            ret = 0;
            fsnotify_destroy_mark(&i_mark->fsn_mark, group);
            fsnotify_put_mark(&i_mark->fsn_mark);
        }
    }
    fput(f);
    return ret;
}

}  // extern "C"
