// Mount propagation: peer groups and slaves, their identifiers, changes of
// a mount's propagation type, and the copies to make or remove when the
// tree changes below a mount that propagates.  Every caller holds
// namespace_sem for writing.
#include "internal.h"
#include "mount.h"
#include <drelm/gfp.h>
#include <drelm/idr.h>
#include <drelm/kernel.h>

static DEFINE_IDA(mnt_group_ida);
static int mnt_group_start = 1;

static inline mount* first_slave(mount* p) { return list_entry(p->mnt_slave_list.next, mount, mnt_slave); }
static inline mount* next_slave(mount* p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }

int mnt_alloc_group_id(mount* mnt)
{
    int res;
    if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
        return -ENOMEM;
    res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
    if (!res)
        mnt_group_start = mnt->mnt_group_id + 1;
    return res;
}

void mnt_release_group_id(mount* mnt)
{
    int id = mnt->mnt_group_id;
    ida_remove(&mnt_group_ida, id);
    if (mnt_group_start > id)
        mnt_group_start = id;
    mnt->mnt_group_id = 0;
}

void cleanup_group_ids(mount* mnt, mount* end)
{
    for (mount* p = mnt; p != end; p = next_mnt(p, mnt)) {
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
    }
}

int invent_group_ids(mount* mnt, bool recurse)
{
    for (mount* p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

// The peer of mnt (or mnt itself) in ns whose root the reader can reach.
static mount* get_peer_under_root(mount* mnt, mnt_namespace* ns, const path* root)
{
    mount* m = mnt;
    do {
        if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
            return m;
        m = next_peer(m);
    } while (m != mnt);
    return nullptr;
}

int get_dominating_id(mount* mnt, const path* root)
{
    for (mount* m = mnt->mnt_master; m != nullptr; m = m->mnt_master) {
        mount* d = get_peer_under_root(m, mnt->mnt_ns, root);
        if (d)
            return d->mnt_group_id;
    }
    return 0;
}

// Makes mnt a slave of a peer with the same root (or of any peer, or of
// its old master), handing its own slaves on to that master.
static void do_make_slave(mount* mnt)
{
    mount* peer_mnt = mnt;
    mount* master = mnt->mnt_master;
    mount* slave_mnt;

    while ((peer_mnt = next_peer(peer_mnt)) != mnt && peer_mnt->mnt.mnt_root != mnt->mnt.mnt_root)
        ;
    if (peer_mnt == mnt) {
        peer_mnt = next_peer(mnt);
        if (peer_mnt == mnt)
            peer_mnt = nullptr;
    }
    // The last member of a peer group gives its identifier back.
    if (IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share))
        mnt_release_group_id(mnt);

    list_del_init(&mnt->mnt_share);
    mnt->mnt_group_id = 0;

    if (peer_mnt)
        master = peer_mnt;

    if (master) {
        list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
            slave_mnt->mnt_master = master;
        list_move(&mnt->mnt_slave, &master->mnt_slave_list);
        list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
        INIT_LIST_HEAD(&mnt->mnt_slave_list);
    } else {
        list_head* p = &mnt->mnt_slave_list;
        while (!list_empty(p)) {
            slave_mnt = list_first_entry(p, mount, mnt_slave);
            list_del_init(&slave_mnt->mnt_slave);
            slave_mnt->mnt_master = nullptr;
        }
    }
    mnt->mnt_master = master;
    CLEAR_MNT_SHARED(mnt);
}

void change_mnt_propagation(mount* mnt, int type)
{
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    do_make_slave(mnt);
    if (type != MS_SLAVE) {
        list_del_init(&mnt->mnt_slave);
        mnt->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
}

// The next mount after m that receives events from origin: down to the
// slaves first, then along the peers of origin's group, climbing back up
// through masters at the end of each slave list.
static mount* propagation_next(mount* m, mount* origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);

    for (;;) {
        mount* master = m->mnt_master;

        if (master == origin->mnt_master) {
            mount* next = next_peer(m);
            return next == origin ? nullptr : next;
        } else if (m->mnt_slave.next != &master->mnt_slave_list) {
            return next_slave(m);
        }
        m = master;
    }
}

// Which source to copy for destination dest and how: a peer of an earlier
// destination joins that destination's copy in its peer group; anything
// else is a slave copy of the source on the master side.
static mount* get_source(mount* dest, mount* last_dest, mount* last_src, int* type)
{
    mount* p_last_src = nullptr;
    mount* p_last_dest = nullptr;

    while (last_dest != dest->mnt_master) {
        p_last_dest = last_dest;
        p_last_src = last_src;
        last_dest = last_dest->mnt_master;
        last_src = last_src->mnt_master;
    }

    if (p_last_dest) {
        do {
            p_last_dest = next_peer(p_last_dest);
        } while (IS_MNT_NEW(p_last_dest));
        if (dest == p_last_dest) {
            *type = CL_MAKE_SHARED;
            return p_last_src;
        }
    }
    *type = CL_SLAVE;
    if (IS_MNT_SHARED(dest))
        *type |= CL_MAKE_SHARED;
    return last_src;
}

int propagate_mnt(mount* dest_mnt, dentry* dest_dentry, mount* source_mnt, list_head* tree_list)
{
    mount* m;
    mount* child;
    int ret = 0;
    mount* prev_dest_mnt = dest_mnt;
    mount* prev_src_mnt = source_mnt;
    LIST_HEAD(tmp_list);
    LIST_HEAD(umount_list);

    for (m = propagation_next(dest_mnt, dest_mnt); m; m = propagation_next(m, dest_mnt)) {
        int type;
        mount* source;

        if (IS_MNT_NEW(m))
            continue;

        source = get_source(m, prev_dest_mnt, prev_src_mnt, &type);

        child = copy_tree(source, source->mnt.mnt_root, type);
        if (IS_ERR(child)) {
            ret = PTR_ERR(child);
            list_splice(tree_list, tmp_list.prev);
            INIT_LIST_HEAD(tree_list);
            goto out;
        }

        if (is_subdir(dest_dentry, m->mnt.mnt_root)) {
            mnt_set_mountpoint(m, dest_dentry, child);
            list_add_tail(&child->mnt_hash, tree_list);
        } else {
            // m binds a subdirectory that does not hold the mount point.
            list_add_tail(&child->mnt_hash, &tmp_list);
        }
        prev_dest_mnt = m;
        prev_src_mnt = child;
    }
out:
    br_write_lock(&vfsmount_lock);
    while (!list_empty(&tmp_list)) {
        child = list_first_entry(&tmp_list, mount, mnt_hash);
        umount_tree(child, 0, &umount_list);
    }
    br_write_unlock(&vfsmount_lock);
    release_mounts(&umount_list);
    return ret;
}

static inline bool do_refcount_check(mount* mnt, int count)
{
    int mycount = (int)mnt_get_count(mnt) - mnt->mnt_ghosts;
    return mycount > count;
}

int propagate_mount_busy(mount* mnt, int refcnt)
{
    mount* m;
    mount* child;
    mount* parent = mnt->mnt_parent;
    int ret = 0;

    if (mnt == parent)
        return do_refcount_check(mnt, refcnt);

    // Children of the mount itself keep it busy; so does a propagated copy
    // in use elsewhere.
    if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
        return 1;

    for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint, 0);
        if (child && list_empty(&child->mnt_mounts) && (ret = do_refcount_check(child, 1)))
            break;
    }
    return ret;
}

static void __propagate_umount(mount* mnt)
{
    mount* parent = mnt->mnt_parent;
    mount* m;

    BUG_ON(parent == mnt);

    for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        mount* child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint, 0);
        // A copy with children of its own stays mounted.
        if (child && list_empty(&child->mnt_mounts)) {
            list_del_init(&child->mnt_hash);
            list_add_tail(&child->mnt_hash, &mnt->mnt_hash);
        }
    }
}

int propagate_umount(list_head* list)
{
    mount* mnt;
    list_for_each_entry(mnt, list, mnt_hash)
        __propagate_umount(mnt);
    return 0;
}
