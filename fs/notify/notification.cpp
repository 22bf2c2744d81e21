// File events and the per-group queues readers take them from.  One event
// object is shared by every group of one dispatch and every queue holding
// it; its own holder saves an allocation for the first queue.  A full queue
// takes the shared overflow event instead.
#include <drelm/fsnotify_backend.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/path.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

kmem_cache* fsnotify_event_cachep;
kmem_cache* fsnotify_event_holder_cachep;
// Stands for every lost event; created at start-up and never freed.
fsnotify_event* q_overflow_event;

void initialize_event(fsnotify_event* event)
{
    INIT_LIST_HEAD(&event->holder.eh_link);
    event->holder.eh_event = nullptr;
    spin_lock_init(&event->ev_lock);
    atomic_set(&event->ev_refcnt, 1);
    INIT_LIST_HEAD(&event->ev_private_list);
}

// The holder an event would use for one more queue; its own when that is
// free.
inline bool own_holder_free(const fsnotify_event* event) { return list_empty(&event->holder.eh_link); }

}  // namespace

extern "C" {

void fsnotify_get_event(fsnotify_event* event)
{
    atomic_inc(&event->ev_refcnt);
}

void fsnotify_put_event(fsnotify_event* event)
{
    if (!event)
        return;
    if (atomic_dec_and_test(&event->ev_refcnt)) {
        if (event->ev_data_type == FSNOTIFY_EVENT_PATH)
            path_put(&event->ev_path);
        BUG_ON(!list_empty(&event->ev_private_list));
        kfree(event->ev_name);
        put_pid(event->ev_tgid);
        kmem_cache_free(fsnotify_event_cachep, event);
    }
}

fsnotify_event_holder* fsnotify_alloc_event_holder(void)
{
    return static_cast<fsnotify_event_holder*>(kmem_cache_alloc(fsnotify_event_holder_cachep, GFP_KERNEL));
}

void fsnotify_destroy_event_holder(fsnotify_event_holder* holder)
{
    if (holder)
        kmem_cache_free(fsnotify_event_holder_cachep, holder);
}

fsnotify_event_private_data* fsnotify_remove_priv_from_event(fsnotify_group* group, fsnotify_event* event)
{
    BUG_ON(!spin_is_locked(&event->ev_lock));
    for (fsnotify_event_private_data* priv :
         list_entries(&event->ev_private_list, &fsnotify_event_private_data::event_list)) {
        if (priv->group == group) {
            list_del(&priv->event_list);
            return priv;
        }
    }
    return nullptr;
}

bool fsnotify_notify_queue_is_empty(fsnotify_group* group)
{
    BUG_ON(!mutex_is_locked(&group->notification_mutex));
    return list_empty(&group->notification_list);
}

fsnotify_event* fsnotify_add_notify_event(fsnotify_group* group, fsnotify_event* event,
                                          fsnotify_event_private_data* priv,
                                          fsnotify_event* (*merge)(list_head*, fsnotify_event*))
{
    fsnotify_event* return_event = nullptr;
    fsnotify_event_holder* holder = nullptr;
    list_head* list = &group->notification_list;

alloc_holder:
    if (!own_holder_free(event)) {
        holder = fsnotify_alloc_event_holder();
        if (!holder)
            return static_cast<fsnotify_event*>(ERR_PTR(-ENOMEM));
    }

    mutex_lock(&group->notification_mutex);

    if (group->queue_len >= group->max_events) {
        event = q_overflow_event;
        // The overflow event is returned to the caller, whose own event
        // and record are lost.
        return_event = event;
        fsnotify_get_event(return_event);
        priv = nullptr;
    }

    if (!list_empty(list) && merge) {
        fsnotify_event* tmp = merge(list, event);
        if (tmp) {
            mutex_unlock(&group->notification_mutex);
            if (return_event)
                fsnotify_put_event(return_event);
            if (holder && holder != &event->holder)
                fsnotify_destroy_event_holder(holder);
            return tmp;
        }
    }

    spin_lock(&event->ev_lock);
    if (own_holder_free(event)) {
        fsnotify_destroy_event_holder(holder);
        holder = &event->holder;
    } else if (!holder) {
        // Another group took the own holder meanwhile.
        spin_unlock(&event->ev_lock);
        mutex_unlock(&group->notification_mutex);
        if (return_event) {
            fsnotify_put_event(return_event);
            return_event = nullptr;
        }
        goto alloc_holder;
    }

    group->queue_len++;
    holder->eh_event = event;
    fsnotify_get_event(event);
    list_add_tail(&holder->eh_link, list);
    if (priv)
        list_add_tail(&priv->event_list, &event->ev_private_list);
    spin_unlock(&event->ev_lock);
    mutex_unlock(&group->notification_mutex);

    wake_up(&group->notification_waitq);
    kill_fasync(&group->fasync_list, SIGIO, POLL_IN);
    return return_event;
}

fsnotify_event* fsnotify_remove_notify_event(fsnotify_group* group)
{
    BUG_ON(!mutex_is_locked(&group->notification_mutex));
    fsnotify_event_holder* holder = list_first_entry(&group->notification_list, fsnotify_event_holder, eh_link);
    fsnotify_event* event = holder->eh_event;

    spin_lock(&event->ev_lock);
    holder->eh_event = nullptr;
    list_del_init(&holder->eh_link);
    spin_unlock(&event->ev_lock);
    if (holder != &event->holder)
        fsnotify_destroy_event_holder(holder);
    group->queue_len--;
    return event;
}

fsnotify_event* fsnotify_peek_notify_event(fsnotify_group* group)
{
    BUG_ON(!mutex_is_locked(&group->notification_mutex));
    return list_first_entry(&group->notification_list, fsnotify_event_holder, eh_link)->eh_event;
}

void fsnotify_flush_notify(fsnotify_group* group)
{
    mutex_guard g(&group->notification_mutex);
    while (!fsnotify_notify_queue_is_empty(group)) {
        fsnotify_event* event = fsnotify_remove_notify_event(group);
        if (group->ops->free_event_priv) {
            spin_lock(&event->ev_lock);
            fsnotify_event_private_data* priv = fsnotify_remove_priv_from_event(group, event);
            spin_unlock(&event->ev_lock);
            if (priv)
                group->ops->free_event_priv(priv);
        }
        fsnotify_put_event(event);
    }
}

int fsnotify_replace_event(fsnotify_event_holder* old_holder, fsnotify_event* new_event)
{
    fsnotify_event* old_event = old_holder->eh_event;
    fsnotify_event_holder* new_holder = &new_event->holder;

    BUG_ON(!own_holder_free(new_event));
    spin_lock(&old_event->ev_lock);
    spin_lock(&new_event->ev_lock);
    new_holder->eh_event = new_event;
    list_replace_init(&old_holder->eh_link, &new_holder->eh_link);
    spin_unlock(&new_event->ev_lock);
    spin_unlock(&old_event->ev_lock);

    if (old_holder != &old_event->holder)
        fsnotify_destroy_event_holder(old_holder);
    fsnotify_get_event(new_event);
    fsnotify_put_event(old_event);
    return 0;
}

fsnotify_event* fsnotify_clone_event(fsnotify_event* old_event)
{
    auto* event = static_cast<fsnotify_event*>(kmem_cache_alloc(fsnotify_event_cachep, GFP_KERNEL));
    if (!event)
        return nullptr;
    memcpy(event, old_event, sizeof(*event));
    initialize_event(event);
    if (event->ev_name_len) {
        event->ev_name = reinterpret_cast<unsigned char*>(
            kstrdup(reinterpret_cast<const char*>(old_event->ev_name), GFP_KERNEL));
        if (!event->ev_name) {
            kmem_cache_free(fsnotify_event_cachep, event);
            return nullptr;
        }
    }
    event->ev_tgid = get_pid(old_event->ev_tgid);
    if (event->ev_data_type == FSNOTIFY_EVENT_PATH)
        path_get(&event->ev_path);
    return event;
}

fsnotify_event* fsnotify_create_event(inode* to_tell, u32 mask, void* data, int data_type, const unsigned char* name,
                                      u32 cookie, gfp_t gfp)
{
    auto* event = static_cast<fsnotify_event*>(kmem_cache_zalloc(fsnotify_event_cachep, gfp));
    if (!event)
        return nullptr;
    initialize_event(event);
    if (name) {
        event->ev_name = reinterpret_cast<unsigned char*>(kstrdup(reinterpret_cast<const char*>(name), gfp));
        if (!event->ev_name) {
            kmem_cache_free(fsnotify_event_cachep, event);
            return nullptr;
        }
        event->ev_name_len = strlen(reinterpret_cast<const char*>(event->ev_name));
    }
    event->ev_tgid = get_pid(task_tgid(current));
    event->ev_cookie = cookie;
    event->ev_to_tell = to_tell;
    event->ev_data_type = data_type;
    switch (data_type) {
    case FSNOTIFY_EVENT_PATH:
        event->ev_path = *static_cast<path*>(data);
        path_get(&event->ev_path);
        break;
    case FSNOTIFY_EVENT_INODE:
        event->ev_inode = static_cast<inode*>(data);
        break;
    case FSNOTIFY_EVENT_NONE:
        event->ev_inode = nullptr;
        event->ev_path.dentry = nullptr;
        event->ev_path.mnt = nullptr;
        break;
    default:
        BUG();
    }
    event->ev_mask = mask;
    return event;
}

}  // extern "C"

namespace {

int __init fsnotify_notification_init(void)
{
    fsnotify_event_cachep = kmem_cache_create("fsnotify_event", sizeof(fsnotify_event), 0, SLAB_PANIC, nullptr);
    fsnotify_event_holder_cachep =
        kmem_cache_create("fsnotify_event_holder", sizeof(fsnotify_event_holder), 0, SLAB_PANIC, nullptr);
    q_overflow_event =
        fsnotify_create_event(nullptr, FS_Q_OVERFLOW, nullptr, FSNOTIFY_EVENT_NONE, nullptr, 0, GFP_KERNEL);
    if (!q_overflow_event)
        panic("unable to allocate fsnotify q_overflow_event\n");
    return 0;
}
subsys_initcall(fsnotify_notification_init);

}  // namespace
