// Groups: one listener each (an inotify descriptor, or dnotify as a
// whole), holding its marks and its queue of events.
#include "fsnotify.h"
#include <drelm/err.h>
#include <drelm/fs.h>
#include <drelm/slab.h>

extern "C" {

fsnotify_group* fsnotify_alloc_group(const fsnotify_ops* ops)
{
    auto* group = static_cast<fsnotify_group*>(kzalloc(sizeof(fsnotify_group), GFP_KERNEL));
    if (!group)
        return static_cast<fsnotify_group*>(ERR_PTR(-ENOMEM));
    atomic_set(&group->refcnt, 1);
    atomic_set(&group->num_marks, 0);
    mutex_init(&group->notification_mutex);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = ~0u;
    mutex_init(&group->mark_mutex);
    INIT_LIST_HEAD(&group->marks_list);
    group->ops = ops;
    return group;
}

void fsnotify_get_group(fsnotify_group* group)
{
    atomic_inc(&group->refcnt);
}

void fsnotify_put_group(fsnotify_group* group)
{
    if (atomic_dec_and_test(&group->refcnt)) {
        if (group->ops->free_group_priv)
            group->ops->free_group_priv(group);
        kfree(group);
    }
}

void fsnotify_destroy_group(fsnotify_group* group)
{
    fsnotify_clear_marks_by_group(group);
    // No dispatcher may still hand an event to this group's marks.
    synchronize_srcu(&fsnotify_mark_srcu);
    fsnotify_flush_notify(group);
    fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, file* f, int on)
{
    auto* group = static_cast<fsnotify_group*>(f->f_private);
    return fasync_helper(fd, f, on, &group->fasync_list) >= 0 ? 0 : -EIO;
}

}  // extern "C"
