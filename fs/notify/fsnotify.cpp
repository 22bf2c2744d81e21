// File-event delivery: the VFS reports an event on an inode (and, through
// a path, on its mount); each group with a matching mark hears it once.
// Unwatched objects return after the mask tests, without locks.
#include "fsnotify.h"
#include <drelm/bug.h>
#include <drelm/dcache.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <asm/atomic.h>
#include "../internal.h"
#include "../mount.h"

namespace {

atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

bool inode_watches_children(const inode* i)
{
    if (!(i->i_fsnotify_mask & FS_EVENT_ON_CHILD))
        return false;
    return i->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD;
}

int send_to_group(inode* to_tell, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark, u32 mask, void* data,
                  int data_is, u32 cookie, const unsigned char* file_name, fsnotify_event** event)
{
    fsnotify_group* group = nullptr;
    u32 inode_test_mask = 0, vfsmount_test_mask = 0;

    BUG_ON(!inode_mark && !vfsmount_mark);

    // A modification ends what an ignored mask silenced.
    if (mask & FS_MODIFY) {
        if (inode_mark && !(inode_mark->fm_flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
            inode_mark->fm_ignored_mask = 0;
        if (vfsmount_mark && !(vfsmount_mark->fm_flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
            vfsmount_mark->fm_ignored_mask = 0;
    }

    if (inode_mark) {
        group = inode_mark->fm_group;
        inode_test_mask = mask & ~FS_EVENT_ON_CHILD;
        inode_test_mask &= inode_mark->fm_mask;
        inode_test_mask &= ~inode_mark->fm_ignored_mask;
    }
    if (vfsmount_mark) {
        group = vfsmount_mark->fm_group;
        vfsmount_test_mask = mask & ~FS_EVENT_ON_CHILD;
        vfsmount_test_mask &= vfsmount_mark->fm_mask;
        vfsmount_test_mask &= ~vfsmount_mark->fm_ignored_mask;
        // An inode can silence its mount's watchers for itself.
        if (inode_mark)
            vfsmount_test_mask &= ~inode_mark->fm_ignored_mask;
    }

    if (!inode_test_mask && !vfsmount_test_mask)
        return 0;
    if (!group->ops->should_send_event(group, to_tell, inode_mark, vfsmount_mark, mask, data, data_is))
        return 0;

    if (!*event) {
        *event = fsnotify_create_event(to_tell, mask, data, data_is, file_name, cookie, GFP_KERNEL);
        if (!*event)
            return -ENOMEM;
    }
    return group->ops->handle_event(group, inode_mark, vfsmount_mark, *event);
}

inline fsnotify_mark* mark_of(hlist_node* n) { return hlist_entry(n, fsnotify_mark, fm_object_link); }

// Whether an event on the inode (and the mount, if any) has anyone to
// reach.  A modification walks the marks even when no mask matches: it
// clears ignored masks.  An object without marks has none to clear or to
// tell: it is let go without entering the read side.
inline bool may_hear(const inode* to_tell, const mount* mnt, u32 mask)
{
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    if (!(mask & FS_MODIFY) && !(test_mask & to_tell->i_fsnotify_mask) &&
        !(mnt && (test_mask & mnt->mnt_fsnotify_mask)))
        return false;
    return READ_ONCE(to_tell->i_fsnotify_marks.first) || (mnt && READ_ONCE(mnt->mnt_fsnotify_marks.first));
}

// The walk of fsnotify, with its arguments: kept apart so that the tests
// there run without the walk's frame.
noinline int send_to_marks(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* file_name,
                           u32 cookie)
{
    mount* mnt = data_is == FSNOTIFY_EVENT_PATH ? real_mount(static_cast<path*>(data)->mnt) : nullptr;
    hlist_node *inode_node = nullptr, *vfsmount_node = nullptr;
    fsnotify_event* event = nullptr;
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    int ret = 0;

    int idx = srcu_read_lock(&fsnotify_mark_srcu);

    if ((mask & FS_MODIFY) || (test_mask & to_tell->i_fsnotify_mask))
        inode_node = srcu_dereference(to_tell->i_fsnotify_marks.first, &fsnotify_mark_srcu);
    if (mnt && ((mask & FS_MODIFY) || (test_mask & mnt->mnt_fsnotify_mask))) {
        vfsmount_node = srcu_dereference(mnt->mnt_fsnotify_marks.first, &fsnotify_mark_srcu);
        inode_node = srcu_dereference(to_tell->i_fsnotify_marks.first, &fsnotify_mark_srcu);
    }

    // Both lists are ordered by group: equal groups hear the event once,
    // with both marks.
    while (inode_node || vfsmount_node) {
        fsnotify_mark* inode_mark = inode_node ? mark_of(inode_node) : nullptr;
        fsnotify_mark* vfsmount_mark = vfsmount_node ? mark_of(vfsmount_node) : nullptr;
        fsnotify_group* inode_group = inode_mark ? inode_mark->fm_group : nullptr;
        fsnotify_group* vfsmount_group = vfsmount_mark ? vfsmount_mark->fm_group : nullptr;

        if (inode_group > vfsmount_group) {
            ret = send_to_group(to_tell, inode_mark, nullptr, mask, data, data_is, cookie, file_name, &event);
            vfsmount_group = nullptr;
        } else if (vfsmount_group > inode_group) {
            ret = send_to_group(to_tell, nullptr, vfsmount_mark, mask, data, data_is, cookie, file_name, &event);
            inode_group = nullptr;
        } else {
            ret = send_to_group(to_tell, inode_mark, vfsmount_mark, mask, data, data_is, cookie, file_name,
                                &event);
        }
        if (ret && (mask & FS_EVENTS_PERM))
            break;
        ret = 0;
        if (inode_group)
            inode_node = srcu_dereference(inode_node->next, &fsnotify_mark_srcu);
        if (vfsmount_group)
            vfsmount_node = srcu_dereference(vfsmount_node->next, &fsnotify_mark_srcu);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    if (event)
        fsnotify_put_event(event);
    return ret;
}

// mask has FS_ISDIR for a directory already.
noinline void report_file_event(file* f, u32 mask)
{
    path* p = &f->f_path;
    inode* i = file_inode(f);
    fsnotify_parent(p, nullptr, mask);
    fsnotify(i, mask, p, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

}  // namespace

extern "C" {

u32 fsnotify_get_cookie(void)
{
    return (u32)atomic_inc_return(&fsnotify_sync_cookie);
}

void __fsnotify_update_child_dentry_flags(inode* i)
{
    if (!S_ISDIR(i->i_mode))
        return;
    bool watched = inode_watches_children(i);

    spin_lock(&i->i_lock);
    dentry* alias;
    hlist_for_each_entry(alias, &i->i_aliases, d_alias) {
        if (!alias->d_inode)
            continue;
        spin_lock(&alias->d_lock);
        for (dentry* child : list_entries(&alias->d_subdirs, &dentry::d_child)) {
            if (!child->d_inode)
                continue;
            spin_lock(&child->d_lock);
            if (watched)
                child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
            else
                child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
            spin_unlock(&child->d_lock);
        }
        spin_unlock(&alias->d_lock);
    }
    spin_unlock(&i->i_lock);
}

int __fsnotify_parent(path* p, dentry* d, u32 mask)
{
    int ret = 0;
    if (!d)
        d = p->dentry;
    if (!(d->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
        return 0;

    dentry* parent = dget_parent(d);
    inode* p_inode = parent->d_inode;
    if (unlikely(!inode_watches_children(p_inode))) {
        // The flag was stale: the watch on the parent has gone.
        __fsnotify_update_child_dentry_flags(p_inode);
    } else if (p_inode->i_fsnotify_mask & mask) {
        mask |= FS_EVENT_ON_CHILD;
        if (p)
            ret = fsnotify(p_inode, mask, p, FSNOTIFY_EVENT_PATH, d->d_name.name, 0);
        else
            ret = fsnotify(p_inode, mask, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
    }
    dput(parent);
    return ret;
}

int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* file_name, u32 cookie)
{
    mount* mnt = data_is == FSNOTIFY_EVENT_PATH ? real_mount(static_cast<path*>(data)->mnt) : nullptr;
    if (!may_hear(to_tell, mnt, mask))
        return 0;
    return send_to_marks(to_tell, mask, data, data_is, file_name, cookie);
}

void fsnotify_file_event(file* f, u32 mask)
{
    // Most files are watched by no one: the flag and list tests decide
    // that without a frame, and only the rest goes on to the reports.
    path* p = &f->f_path;
    inode* i = file_inode(f);
    mask = fsnotify_isdir_mask(i, mask);
    if (!(p->dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED) && !may_hear(i, real_mount(p->mnt), mask))
        return;
    report_file_event(f, mask);
}


void fsnotify_unmount_inodes(list_head* list)
{
    inode *i, *next_i, *need_iput = nullptr;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(i, next_i, list, i_sb_list) {
        spin_lock(&i->i_lock);
        // Inodes being set up or torn down, and unused ones, carry no
        // marks.
        if ((i->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&i->i_count)) {
            spin_unlock(&i->i_lock);
            continue;
        }
        inode* need_iput_tmp = need_iput;
        need_iput = nullptr;
        if (i != need_iput_tmp)
            __iget(i);
        else
            need_iput_tmp = nullptr;
        spin_unlock(&i->i_lock);

        // The next inode is held so the walk can go on after the lock
        // is let go.
        if (&next_i->i_sb_list != list && atomic_read(&next_i->i_count)) {
            spin_lock(&next_i->i_lock);
            if (!(next_i->i_state & (I_FREEING | I_WILL_FREE))) {
                __iget(next_i);
                need_iput = next_i;
            }
            spin_unlock(&next_i->i_lock);
        }
        spin_unlock(&inode_sb_list_lock);

        if (need_iput_tmp)
            iput(need_iput_tmp);
        fsnotify(i, FS_UNMOUNT, i, FSNOTIFY_EVENT_INODE, nullptr, 0);
        __fsnotify_inode_delete(i);
        iput(i);

        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
}

}  // extern "C"

namespace {

int __init fsnotify_init(void)
{
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    return 0;
}
core_initcall(fsnotify_init);

}  // namespace
