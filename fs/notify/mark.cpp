// Marks: a group's watch on one inode or mount.  An object's marks sit on
// its list, ordered by group, and its mask is the OR of theirs, so that an
// unwatched object costs the hooks one bit test.  Dispatchers walk the
// lists under fsnotify_mark_srcu; a destroyed mark is freed by the
// "fsnotify_mark" thread only after a grace period of it.
#include "fsnotify.h"
#include <drelm/bug.h>
#include <drelm/dcache.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/rculist.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/srcu.h>
#include "../mount.h"

extern "C" {
srcu_struct fsnotify_mark_srcu;
}

namespace {

DEFINE_SPINLOCK(destroy_lock);
LIST_HEAD(destroy_list);
DECLARE_WAIT_QUEUE_HEAD(destroy_waitq);

// Where a mark's object keeps its marks, its mask and the lock of both.
struct mark_object {
    hlist_head* marks;
    u32* mask;
    spinlock_t* lock;
};

mark_object object_of_inode(inode* i) { return {&i->i_fsnotify_marks, &i->i_fsnotify_mask, &i->i_lock}; }

mark_object object_of_mount(vfsmount* mnt)
{
    mount* m = real_mount(mnt);
    return {&m->mnt_fsnotify_marks, &m->mnt_fsnotify_mask, &mnt->mnt_root->d_lock};
}

mark_object object_of_mark(fsnotify_mark* mark)
{
    if (mark->fm_flags & FSNOTIFY_MARK_FLAG_INODE)
        return object_of_inode(static_cast<inode*>(mark->fm_object));
    return object_of_mount(static_cast<vfsmount*>(mark->fm_object));
}

// The object's lock is held.
void recalc_mask_locked(const mark_object& o)
{
    u32 new_mask = 0;
    fsnotify_mark* mark;
    hlist_for_each_entry(mark, o.marks, fm_object_link)
        new_mask |= mark->fm_mask;
    *o.mask = new_mask;
}

// Puts the mark in its place on the object's list: by group priority,
// then by group address, highest first.
int attach_locked(fsnotify_mark* mark, fsnotify_group* group, const mark_object& o, int allow_dups)
{
    fsnotify_mark *lmark, *last = nullptr;
    if (hlist_empty(o.marks)) {
        hlist_add_head_rcu(&mark->fm_object_link, o.marks);
        return 0;
    }
    hlist_for_each_entry(lmark, o.marks, fm_object_link) {
        last = lmark;
        if (lmark->fm_group == group && !allow_dups)
            return -EEXIST;
        if (mark->fm_group->priority < lmark->fm_group->priority)
            continue;
        if (mark->fm_group->priority == lmark->fm_group->priority && mark->fm_group < lmark->fm_group)
            continue;
        // Before lmark.
        mark->fm_object_link.next = &lmark->fm_object_link;
        mark->fm_object_link.pprev = lmark->fm_object_link.pprev;
        rcu_assign_pointer(*lmark->fm_object_link.pprev, &mark->fm_object_link);
        lmark->fm_object_link.pprev = &mark->fm_object_link.next;
        return 0;
    }
    // After the last.
    mark->fm_object_link.next = nullptr;
    mark->fm_object_link.pprev = &last->fm_object_link.next;
    rcu_assign_pointer(last->fm_object_link.next, &mark->fm_object_link);
    return 0;
}

int add_to_object(fsnotify_mark* mark, fsnotify_group* group, inode* i, vfsmount* mnt, int allow_dups)
{
    mark_object o = i ? object_of_inode(i) : object_of_mount(mnt);
    mark->fm_flags |= i ? FSNOTIFY_MARK_FLAG_INODE : FSNOTIFY_MARK_FLAG_VFSMOUNT;
    spin_lock_guard g(o.lock);
    mark->fm_object = i ? static_cast<void*>(i) : static_cast<void*>(mnt);
    int ret = attach_locked(mark, group, o, allow_dups);
    if (ret)
        mark->fm_object = nullptr;
    else
        recalc_mask_locked(o);
    return ret;
}

// Unlinks the mark from its object; its lock is held.
void detach_from_object(fsnotify_mark* mark)
{
    BUG_ON(!(mark->fm_flags & (FSNOTIFY_MARK_FLAG_INODE | FSNOTIFY_MARK_FLAG_VFSMOUNT)));
    mark_object o = object_of_mark(mark);
    spin_lock_guard g(o.lock);
    hlist_del_init_rcu(&mark->fm_object_link);
    mark->fm_object = nullptr;
    recalc_mask_locked(o);
}

void queue_for_destruction(fsnotify_mark* mark)
{
    spin_lock(&destroy_lock);
    list_add(&mark->fm_destroy_link, &destroy_list);
    spin_unlock(&destroy_lock);
    wake_up(&destroy_waitq);
}

int fsnotify_mark_destroy(void*)
{
    for (;;) {
        LIST_HEAD(private_destroy_list);
        spin_lock(&destroy_lock);
        list_splice_init(&destroy_list, &private_destroy_list);
        spin_unlock(&destroy_lock);

        synchronize_srcu(&fsnotify_mark_srcu);

        for (fsnotify_mark* mark : list_entries(&private_destroy_list, &fsnotify_mark::fm_destroy_link)) {
            list_del_init(&mark->fm_destroy_link);
            fsnotify_put_mark(mark);
        }
        wait_event_interruptible(destroy_waitq, !list_empty(&destroy_list));
    }
    return 0;
}

// Drops every mark on one object's list.
void clear_marks_of_object(const mark_object& o)
{
    fsnotify_mark* mark;
    hlist_node* n;
    LIST_HEAD(free_list);

    spin_lock(o.lock);
    hlist_for_each_entry_safe(mark, n, o.marks, fm_object_link) {
        list_add(&mark->fm_free_link, &free_list);
        hlist_del_init_rcu(&mark->fm_object_link);
        fsnotify_get_mark(mark);
    }
    spin_unlock(o.lock);

    for (fsnotify_mark* mark : list_entries(&free_list, &fsnotify_mark::fm_free_link)) {
        spin_lock(&mark->fm_lock);
        fsnotify_group* group = mark->fm_group;
        if (group)
            fsnotify_get_group(group);
        spin_unlock(&mark->fm_lock);
        if (group) {
            fsnotify_destroy_mark(mark, group);
            fsnotify_put_group(group);
        }
        fsnotify_put_mark(mark);
    }
}

fsnotify_mark* find_group_mark(fsnotify_group* group, const mark_object& o)
{
    fsnotify_mark* mark;
    spin_lock_guard g(o.lock);
    hlist_for_each_entry(mark, o.marks, fm_object_link) {
        if (mark->fm_group == group) {
            fsnotify_get_mark(mark);
            return mark;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

void fsnotify_get_mark(fsnotify_mark* mark)
{
    atomic_inc(&mark->fm_refcnt);
}

void fsnotify_put_mark(fsnotify_mark* mark)
{
    if (atomic_dec_and_test(&mark->fm_refcnt)) {
        if (mark->fm_group)
            fsnotify_put_group(mark->fm_group);
        mark->fm_free_mark(mark);
    }
}

void fsnotify_init_mark(fsnotify_mark* mark, void (*free_mark)(fsnotify_mark* mark))
{
    memset(mark, 0, sizeof(*mark));
    spin_lock_init(&mark->fm_lock);
    atomic_set(&mark->fm_refcnt, 1);
    INIT_LIST_HEAD(&mark->fm_group_link);
    INIT_LIST_HEAD(&mark->fm_free_link);
    INIT_LIST_HEAD(&mark->fm_destroy_link);
    mark->fm_free_mark = free_mark;
}

void fsnotify_set_mark_mask_locked(fsnotify_mark* mark, u32 mask)
{
    BUG_ON(!spin_is_locked(&mark->fm_lock));
    mark->fm_mask = mask;
    // A watched inode stays in memory, or its marks would go with it.
    if ((mark->fm_flags & FSNOTIFY_MARK_FLAG_INODE) && mask && mark->fm_object &&
        !(mark->fm_flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED)) {
        mark->fm_flags |= FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
        inode* i = igrab(static_cast<inode*>(mark->fm_object));
        BUG_ON(!i);
    }
}

void fsnotify_set_mark_ignored_mask_locked(fsnotify_mark* mark, u32 mask)
{
    BUG_ON(!spin_is_locked(&mark->fm_lock));
    mark->fm_ignored_mask = mask;
}

int fsnotify_add_mark_locked(fsnotify_mark* mark, fsnotify_group* group, inode* i, vfsmount* mnt, int allow_dups)
{
    BUG_ON(i && mnt);
    BUG_ON(!i && !mnt);

    spin_lock(&mark->fm_lock);
    mark->fm_flags |= FSNOTIFY_MARK_FLAG_ALIVE;
    fsnotify_get_group(group);
    mark->fm_group = group;
    list_add(&mark->fm_group_link, &group->marks_list);
    atomic_inc(&group->num_marks);
    // Held by the object's list and the group's list together.
    fsnotify_get_mark(mark);

    int ret = add_to_object(mark, group, i, mnt, allow_dups);
    if (ret) {
        mark->fm_flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
        list_del_init(&mark->fm_group_link);
        atomic_dec(&group->num_marks);
        spin_unlock(&mark->fm_lock);
        // The destroy thread drops the reference the lists would hold,
        // and with it the group's.
        queue_for_destruction(mark);
        return ret;
    }

    fsnotify_set_mark_mask_locked(mark, mark->fm_mask);
    spin_unlock(&mark->fm_lock);
    if (i)
        __fsnotify_update_child_dentry_flags(i);
    return 0;
}

int fsnotify_add_mark(fsnotify_mark* mark, fsnotify_group* group, inode* i, vfsmount* mnt, int allow_dups)
{
    mutex_guard g(&group->mark_mutex);
    int ret = fsnotify_add_mark_locked(mark, group, i, mnt, allow_dups);
    return ret;
}

void fsnotify_destroy_mark_locked(fsnotify_mark* mark, fsnotify_group* group)
{
    inode* pinned = nullptr;

    spin_lock(&mark->fm_lock);
    if (!(mark->fm_flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
        spin_unlock(&mark->fm_lock);
        return;
    }
    mark->fm_flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
    if ((mark->fm_flags & FSNOTIFY_MARK_FLAG_INODE) && (mark->fm_flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED))
        pinned = static_cast<inode*>(mark->fm_object);
    if (mark->fm_object)
        detach_from_object(mark);
    else
        BUG_ON(!(mark->fm_flags & (FSNOTIFY_MARK_FLAG_INODE | FSNOTIFY_MARK_FLAG_VFSMOUNT)));
    list_del_init(&mark->fm_group_link);
    spin_unlock(&mark->fm_lock);

    if (pinned)
        iput(pinned);

    mutex_unlock(&group->mark_mutex);
    queue_for_destruction(mark);
    // The listener learns of it outside mark_mutex: inotify queues its
    // removal record from here.
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
    atomic_dec(&group->num_marks);
    mutex_lock(&group->mark_mutex);
}

void fsnotify_destroy_mark(fsnotify_mark* mark, fsnotify_group* group)
{
    mutex_guard g(&group->mark_mutex);
    fsnotify_destroy_mark_locked(mark, group);
}

void fsnotify_clear_marks_by_group_flags(fsnotify_group* group, unsigned int flags)
{
    mutex_guard g(&group->mark_mutex);
    for (;;) {
        fsnotify_mark* found = nullptr;
        for (fsnotify_mark* mark : list_entries(&group->marks_list, &fsnotify_mark::fm_group_link)) {
            if (mark->fm_flags & flags) {
                found = mark;
                break;
            }
        }
        if (!found)
            break;
        // The walk starts over: the lock was let go while destroying.
        fsnotify_get_mark(found);
        fsnotify_destroy_mark_locked(found, group);
        fsnotify_put_mark(found);
    }
}

void fsnotify_clear_marks_by_group(fsnotify_group* group)
{
    fsnotify_clear_marks_by_group_flags(group, ~0u);
}

void fsnotify_clear_inode_marks_by_group(fsnotify_group* group)
{
    fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_INODE);
}

void fsnotify_clear_vfsmount_marks_by_group(fsnotify_group* group)
{
    fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_VFSMOUNT);
}

void fsnotify_duplicate_mark(fsnotify_mark* nw, fsnotify_mark* old)
{
    BUG_ON(!spin_is_locked(&old->fm_lock));
    nw->fm_object = old->fm_object;
    nw->fm_group = old->fm_group;
    if (nw->fm_group)
        fsnotify_get_group(nw->fm_group);
    nw->fm_mask = old->fm_mask;
    nw->fm_free_mark = old->fm_free_mark;
}

fsnotify_mark* fsnotify_find_inode_mark(fsnotify_group* group, inode* i)
{
    return find_group_mark(group, object_of_inode(i));
}

fsnotify_mark* fsnotify_find_vfsmount_mark(fsnotify_group* group, vfsmount* mnt)
{
    return find_group_mark(group, object_of_mount(mnt));
}

void fsnotify_recalc_inode_mask(inode* i)
{
    mark_object o = object_of_inode(i);
    spin_lock(o.lock);
    recalc_mask_locked(o);
    spin_unlock(o.lock);
    __fsnotify_update_child_dentry_flags(i);
}

void fsnotify_recalc_vfsmount_mask(vfsmount* mnt)
{
    mark_object o = object_of_mount(mnt);
    spin_lock_guard g(o.lock);
    recalc_mask_locked(o);
}

void __fsnotify_inode_delete(inode* i)
{
    clear_marks_of_object(object_of_inode(i));
}

void __fsnotify_vfsmount_delete(vfsmount* mnt)
{
    clear_marks_of_object(object_of_mount(mnt));
}

}  // extern "C"

namespace {

int __init fsnotify_mark_init(void)
{
    task_struct* thread = kthread_run(fsnotify_mark_destroy, nullptr, "fsnotify_mark");
    if (IS_ERR(thread))
        panic("unable to start fsnotify mark destruction thread.");
    return 0;
}
device_initcall(fsnotify_mark_init);

}  // namespace
