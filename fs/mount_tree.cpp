// Changes of the mount tree: mount points, committing subtrees, attaching
// and moving with propagation, the checks before a mount is added, copies
// of mounts and subtrees, unmounting and releasing, expiry, and mount
// namespaces.  Callers hold namespace_sem for writing unless said.
#include "internal.h"
#include "mount.h"
#include <drelm/atomic64.h>
#include <drelm/capability.h>
#include <drelm/fs_struct.h>
#include <drelm/kernel.h>
#include <drelm/nsproxy.h>
#include <drelm/proc_fs.h>
#include <drelm/proc_ns.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

// Grows and prunes the mount tree, keeping steps that may fail or sleep apart from the relinking.
// clone_mnt and copy_tree make detached trees, attach_recursive_mnt adds the propagated copies,
// and commit_tree joins new trees to the parent's namespace. For removal, umount_tree unlinks a
// subtree and collects it on the caller's list through mnt_hash, and release_mounts drops the
// references after the locks are released. Where both locks are taken, namespace_sem comes first
// and vfsmount_lock nests inside it. The last put_mnt_ns takes a namespace's tree apart.
static atomic64_t mnt_ns_seq = ATOMIC64_INIT(1);

// Pre-order walk of a mount subtree.
mount* next_mnt(mount* p, mount* root)
{
    list_head* next = p->mnt_mounts.next;
    // With no children left, climb until some ancestor has a next sibling. For A with children B
    // and C, and D under B, the order is A, B, D, C: from D the climb reaches B, whose sibling is
    // C.
    if (next == &p->mnt_mounts) {
        for (;;) {
            // Tested before the sibling is looked at, so the walk cannot leave the subtree through
            // root's own siblings.
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, mount, mnt_child);
}

// The last mount of p's subtree in pre-order.
mount* skip_mnt_tree(mount* p)
{
    list_head* prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, mount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

// Opens a new event number and stamps it on ns, so pollers that remember the old number see a
// change. A null or error pointer in place of a namespace is ignored.
void mark_namespace_changed(mnt_namespace* ns)
{
    if (!IS_ERR_OR_NULL(ns)) {
        event++;
        ns->event = event;
        wake_up_interruptible(&ns->poll);
    }
}

// Brings ns up to the current event number without opening a new one. Unmounting many mounts of
// one namespace thus wakes its pollers at most once: if event is 8 and ns stands at 5, the first
// call sets 8 and the following ones do nothing.
void note_namespace_event(mnt_namespace* ns)
{
    if (!IS_ERR_OR_NULL(ns) && ns->event != event) {
        ns->event = event;
        wake_up_interruptible(&ns->poll);
    }
}

// Sets only the upward links. The child takes a reference on the parent mount and one on the mount
// point dentry, which release_mounts drops later; hashing and the parent's child list are left to
// attach_mnt or commit_tree.
void mnt_set_mountpoint(mount* mnt, dentry* d, mount* child_mnt)
{
    mntget(&mnt->mnt);
    child_mnt->mnt_mountpoint = dget(d);
    child_mnt->mnt_parent = mnt;
    spin_lock_guard g(&d->d_lock);
    d->d_flags |= DCACHE_MOUNTED;
}

void attach_mnt(mount* mnt, path* p)
{
    mnt_set_mountpoint(real_mount(p->mnt), p->dentry, mnt);
    list_add_tail(&mnt->mnt_hash, mnt_hash_head(p->mnt, p->dentry));
    list_add_tail(&mnt->mnt_child, &real_mount(p->mnt)->mnt_mounts);
}

// Takes a mount off its parent; the former parent and mount point pass to
// the caller with their references.
void detach_mnt(mount* mnt, path* old_path)
{
    old_path->dentry = mnt->mnt_mountpoint;
    old_path->mnt = &mnt->mnt_parent->mnt;
    // A mount that is its own parent counts as detached, so both upward links are turned back on
    // the mount itself.
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    list_del_init(&mnt->mnt_hash);
    dentry_reset_mounted(old_path->dentry);
}

// Puts a new subtree, already hanging on its mount point, into the hash and
// into the parent's namespace; its mounts are all on mnt's mnt_list ring.
void commit_tree(mount* mnt)
{
    mount* parent = mnt->mnt_parent;
    mount* m;
    LIST_HEAD(head);
    mnt_namespace* n = parent->mnt_ns;

    BUG_ON(parent == mnt);

    // Placing head just before mnt in the ring makes the walk from head start at mnt and cover the
    // whole new subtree; the splice then moves that ring to the tail of the namespace's list.
    list_add_tail(&head, &mnt->mnt_list);
    list_for_each_entry(m, &head, mnt_list)
        m->mnt_ns = n;
    list_splice(&head, n->list.prev);

    list_add_tail(&mnt->mnt_hash, mnt_hash_head(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
    mark_namespace_changed(n);
}

// Copies.

mount* clone_mnt(mount* old, dentry* root, int flag)
{
    super_block* sb = old->mnt.mnt_sb;
    mount* mnt;
    int err;

    mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return ERR_PTR(-ENOMEM);

    // Copies that leave the peer group start with no group id; the others share the id of old.
    // CL_MAKE_SHARED then needs a fresh id only if none was inherited.
    if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;

    // The id is allocated before the superblock and root references are taken, so a failure has
    // only the bare mount to free.
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        err = mnt_alloc_group_id(mnt);
        if (err)
            goto out_free;
    }

    // MNT_WRITE_HOLD is a passing state of old, and nobody would clear it on the copy.
    mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~MNT_WRITE_HOLD;
    atomic_inc(&sb->s_active);
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    br_write_lock(&vfsmount_lock);
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    br_write_unlock(&vfsmount_lock);

    // The copy becomes a slave of old. The flags were copied with MNT_SHARED possibly set, so that
    // bit has to be cleared here.
    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & CL_PRIVATE)) {
        // CL_SHARED_TO_SLAVE also gets here when old is not shared. The copy then joins no peer
        // ring, but if old is a slave it becomes a further slave of the same master.
        if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    }
    if (flag & CL_MAKE_SHARED)
        set_mnt_shared(mnt);

    if (flag & CL_EXPIRE) {
        if (!list_empty(&old->mnt_expire))
            list_add(&mnt->mnt_expire, &old->mnt_expire);
    }
    return mnt;

out_free:
    free_vfsmnt(mnt);
    return ERR_PTR(err);
}

// Copies the part of mnt's tree that is visible below d. During the walk p is the source mount
// copied last and q is its copy, and both move together. The result is detached, with the further
// copies on the mnt_list ring of the first; errors come back as ERR_PTR.
mount* copy_tree(mount* mnt, dentry* d, int flag)
{
    mount* res;
    mount* p;
    mount* q;
    mount* r;
    path pth;

    if (!(flag & CL_COPY_ALL) && IS_MNT_UNBINDABLE(mnt))
        return ERR_PTR(-EINVAL);

    res = q = clone_mnt(mnt, d, flag);
    if (IS_ERR(q))
        return q;
    // No reference is taken for this pointer. The copy is still its own parent, and attaching it
    // later writes the field again with a dget.
    q->mnt_mountpoint = mnt->mnt_mountpoint;

    p = mnt;
    list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
        mount* s;
        // A child mounted outside d would have no place in a copy whose root is d.
        if (!is_subdir(r->mnt_mountpoint, d))
            continue;

        for (s = r; s; s = next_mnt(s, r)) {
            if (!(flag & CL_COPY_ALL) && IS_MNT_UNBINDABLE(s)) {
                // Jumping to the last mount below s makes next_mnt continue after the whole
                // unbindable subtree.
                s = skip_mnt_tree(s);
                continue;
            }
            // Climb in both trees until p is the parent of s, which makes q the copy to attach to.
            // With D under B, and B and C under A, going from D to C takes two steps and leaves q
            // at the copy of A.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            pth.mnt = &q->mnt;
            pth.dentry = p->mnt_mountpoint;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q))
                goto out;
            br_write_lock(&vfsmount_lock);
            list_add_tail(&q->mnt_list, &res->mnt_list);
            attach_mnt(q, &pth);
            br_write_unlock(&vfsmount_lock);
        }
    }
    return res;

out:
    {
        LIST_HEAD(umount_list);
        br_write_lock(&vfsmount_lock);
        // The failed clone was never linked in, so tearing down from res catches just the finished
        // copies, while q still holds the error to return.
        umount_tree(res, 0, &umount_list);
        br_write_unlock(&vfsmount_lock);
        release_mounts(&umount_list);
    }
    return q;
}

// Returns a private copy, unbindable mounts included, that belongs to no namespace. The caller
// gives it back through drop_collected_mounts; a failed copy is reported as null.
extern "C" vfsmount* collect_mounts(path* p)
{
    down_write(&namespace_sem);
    mount* tree = copy_tree(real_mount(p->mnt), p->dentry, CL_COPY_ALL | CL_PRIVATE);
    up_write(&namespace_sem);
    if (IS_ERR(tree))
        return nullptr;
    return &tree->mnt;
}

extern "C" void drop_collected_mounts(vfsmount* mnt)
{
    LIST_HEAD(umount_list);
    down_write(&namespace_sem);
    br_write_lock(&vfsmount_lock);
    umount_tree(real_mount(mnt), 0, &umount_list);
    br_write_unlock(&vfsmount_lock);
    up_write(&namespace_sem);
    release_mounts(&umount_list);
}

// Visits root first and then the rest of its mnt_list ring, where copy_tree puts parents ahead of
// their children. The first nonzero result ends the walk and is returned.
extern "C" int iterate_mounts(int (*f)(vfsmount*, void*), void* arg, vfsmount* root)
{
    mount* mnt;
    int res = f(root, arg);
    if (res)
        return res;
    list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
        res = f(&mnt->mnt, arg);
        if (res)
            return res;
    }
    return 0;
}

// Unmounting.

void umount_tree(mount* mnt, int propagate, list_head* kill)
{
    LIST_HEAD(tmp_list);
    mount* p;

    // The walk follows mnt_mounts and mnt_child, so mnt_hash can be moved meanwhile. This takes
    // the mounts out of the hash and lets the same link carry them on the list.
    for (p = mnt; p; p = next_mnt(p, mnt))
        list_move(&p->mnt_hash, &tmp_list);

    if (propagate)
        propagate_umount(&tmp_list);

    list_for_each_entry(p, &tmp_list, mnt_hash) {
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        note_namespace_event(p->mnt_ns);
        p->mnt_ns = nullptr;
        list_del_init(&p->mnt_child);
        if (mnt_has_parent(p)) {
            // The mount is off its parent's child list but still holds a reference on the parent.
            // mnt_ghosts counts such children until release_mounts lets go.
            p->mnt_parent->mnt_ghosts++;
            dentry_reset_mounted(p->mnt_mountpoint);
        }
        change_mnt_propagation(p, MS_PRIVATE);
    }
    list_splice(&tmp_list, kill);
}

// Called without locks: the final mntput may sleep in a filesystem's
// shutdown.
void release_mounts(list_head* head)
{
    while (!list_empty(head)) {
        mount* mnt = list_first_entry(head, mount, mnt_hash);
        list_del_init(&mnt->mnt_hash);
        if (mnt_has_parent(mnt)) {
            dentry* d;
            mount* m;

            // Only the unhooking needs the lock. The old parent and mount point are kept in locals
            // so that their references can be dropped after it is released.
            br_write_lock(&vfsmount_lock);
            d = mnt->mnt_mountpoint;
            m = mnt->mnt_parent;
            mnt->mnt_mountpoint = mnt->mnt.mnt_root;
            mnt->mnt_parent = mnt;
            m->mnt_ghosts--;
            br_write_unlock(&vfsmount_lock);
            dput(d);
            mntput(&m->mnt);
        }
        mntput(&mnt->mnt);
    }
}

extern "C" int may_umount_tree(vfsmount* m)
{
    mount* mnt = real_mount(m);
    int actual_refs = 0;
    int minimum_refs = 0;

    BUG_ON(!m);

    br_write_lock(&vfsmount_lock);
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        // Two per mount is the idle total for the tree. With three mounts, three references keep
        // the mounts themselves, two are held by children on their parents, and one is left for
        // the caller: 6 passes, while one more user makes 7 and the answer 0.
        minimum_refs += 2;
    }
    br_write_unlock(&vfsmount_lock);

    return actual_refs > minimum_refs ? 0 : 1;
}

extern "C" int may_umount(vfsmount* mnt)
{
    int ret = 1;
    rwsem_read_guard g(&namespace_sem);
    br_write_lock(&vfsmount_lock);
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = 0;
    br_write_unlock(&vfsmount_lock);
    return ret;
}

// Attaching.

int attach_recursive_mnt(mount* source_mnt, path* p, path* parent_path)
{
    LIST_HEAD(tree_list);
    mount* dest_mnt = real_mount(p->mnt);
    dentry* dest_dentry = p->dentry;
    mount* child;
    mount* q;
    int err;

    // Mounts placed under a shared mount become shared too, so they need group ids before
    // propagation makes copies of them.
    if (IS_MNT_SHARED(dest_mnt)) {
        err = invent_group_ids(source_mnt, true);
        if (err)
            return err;
    }
    err = propagate_mnt(dest_mnt, dest_dentry, source_mnt, &tree_list);
    if (err) {
        if (IS_MNT_SHARED(dest_mnt))
            cleanup_group_ids(source_mnt, nullptr);
        return err;
    }

    br_write_lock(&vfsmount_lock);
    if (IS_MNT_SHARED(dest_mnt)) {
        for (q = source_mnt; q; q = next_mnt(q, source_mnt))
            set_mnt_shared(q);
    }
    if (parent_path) {
        detach_mnt(source_mnt, parent_path);
        attach_mnt(source_mnt, p);
        mark_namespace_changed(source_mnt->mnt_ns);
    } else {
        mnt_set_mountpoint(dest_mnt, dest_dentry, source_mnt);
        commit_tree(source_mnt);
    }

    // The copies are chained through mnt_hash, and commit_tree puts that same link into the hash,
    // so each is unlinked first and the walk must be the safe form.
    list_for_each_entry_safe(child, q, &tree_list, mnt_hash) {
        list_del_init(&child->mnt_hash);
        commit_tree(child);
    }
    br_write_unlock(&vfsmount_lock);
    return 0;
}

// On success returns 0 with the inode's i_mutex and namespace_sem both held, to be released by
// unlock_mount_point. On error neither is held. The path may have moved to the top of a mount
// stack, so callers must read p again afterwards.
int lock_mount(path* p)
{
    vfsmount* mnt;
retry:
    mutex_lock(&p->dentry->d_inode->i_mutex);
    if (unlikely(cant_mount(p->dentry))) {
        mutex_unlock(&p->dentry->d_inode->i_mutex);
        return -ENOENT;
    }
    down_write(&namespace_sem);
    mnt = lookup_mnt(p);
    if (likely(!mnt))
        return 0;
    // Something was mounted here meanwhile: go to its top.
    up_write(&namespace_sem);
    mutex_unlock(&p->dentry->d_inode->i_mutex);
    path_put(p);
    // The path takes over the reference that came with the lookup, so only the root dentry needs a
    // new one.
    p->mnt = mnt;
    p->dentry = dget(mnt->mnt_root);
    goto retry;
}

void unlock_mount_point(path* p)
{
    up_write(&namespace_sem);
    mutex_unlock(&p->dentry->d_inode->i_mutex);
}

// Expects the locks from lock_mount. A directory can be covered only by a directory and a
// non-directory only by a non-directory.
int graft_tree(mount* mnt, path* p)
{
    if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER)
        return -EINVAL;

    if (S_ISDIR(p->dentry->d_inode->i_mode) != S_ISDIR(mnt->mnt.mnt_root->d_inode->i_mode))
        return -ENOTDIR;

    if (d_unlinked(p->dentry))
        return -ENOENT;

    return attach_recursive_mnt(mnt, p, nullptr);
}

// Consumes the caller's reference to newmnt only on success; after an error it is still the
// caller's to drop.
int do_add_mount(mount* newmnt, path* p, int mnt_flags)
{
    int err;

    // Automounts pass on the flags of the mount they sit on, so state bits such as MNT_SHARED must
    // not leak through; sharing is settled while attaching.
    mnt_flags &= ~(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL);

    err = lock_mount(p);
    if (err)
        return err;

    err = -EINVAL;
    if (unlikely(!check_mnt(real_mount(p->mnt)))) {
        // Automounts may be made in any namespace.
        if (!(mnt_flags & MNT_SHRINKABLE))
            goto unlock;
        // umount_tree clears mnt_ns, so null means the mount point's mount has already been
        // unmounted, and commit_tree would have no namespace list to join.
        if (!real_mount(p->mnt)->mnt_ns)
            goto unlock;
    }

    // The same filesystem onto its own root.
    err = -EBUSY;
    if (p->mnt->mnt_sb == newmnt->mnt.mnt_sb && p->mnt->mnt_root == p->dentry)
        goto unlock;

    err = -EINVAL;
    if (S_ISLNK(newmnt->mnt.mnt_root->d_inode->i_mode))
        goto unlock;

    newmnt->mnt.mnt_flags = mnt_flags;
    err = graft_tree(newmnt, p);

unlock:
    unlock_mount_point(p);
    return err;
}

extern "C" int finish_automount(vfsmount* m, path* p)
{
    mount* mnt = real_mount(m);
    int err;

    // The new mount carries one reference for us and one for the walk.
    BUG_ON(mnt_get_count(mnt) < 2);

    // Mounting the very directory that is being covered would lead the walk back to the same
    // place.
    if (m->mnt_sb == p->mnt->mnt_sb && m->mnt_root == p->dentry) {
        err = -ELOOP;
        goto fail;
    }

    err = do_add_mount(mnt, p, p->mnt->mnt_flags | MNT_SHRINKABLE);
    if (!err)
        return 0;
fail:
    // The mount may already be on an expiry list, which must not keep a link to it once both
    // references are gone.
    if (!list_empty(&mnt->mnt_expire)) {
        down_write(&namespace_sem);
        br_write_lock(&vfsmount_lock);
        list_del_init(&mnt->mnt_expire);
        br_write_unlock(&vfsmount_lock);
        up_write(&namespace_sem);
    }
    mntput(m);
    mntput(m);
    return err;
}

extern "C" void mnt_set_expiry(vfsmount* mnt, list_head* expiry_list)
{
    rwsem_write_guard g(&namespace_sem);
    br_write_lock(&vfsmount_lock);
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    br_write_unlock(&vfsmount_lock);
}

extern "C" void mark_mounts_for_expiry(list_head* mounts)
{
    mount* mnt;
    mount* next;
    LIST_HEAD(graveyard);
    LIST_HEAD(umounts);

    if (list_empty(mounts))
        return;

    down_write(&namespace_sem);
    br_write_lock(&vfsmount_lock);

    // A mount must be found unused by two passes in a row; any use between
    // them (a mntput) clears the mark.
    list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
        // The exchange returns the old mark, so an unmarked mount is only marked in this pass, and
        // the busy check runs only for those marked before.
        if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    // umount_tree unlinks mnt_expire, which is what empties this list. It can also remove other
    // entries, such as submounts, so the head is read afresh on each turn.
    while (!list_empty(&graveyard)) {
        mnt = list_first_entry(&graveyard, mount, mnt_expire);
        mark_namespace_changed(mnt->mnt_ns);
        umount_tree(mnt, 1, &umounts);
    }
    br_write_unlock(&vfsmount_lock);
    up_write(&namespace_sem);

    release_mounts(&umounts);
}

// Namespaces.

static mnt_namespace* alloc_mnt_ns(void)
{
    mnt_namespace* new_ns = static_cast<mnt_namespace*>(kmalloc(sizeof(mnt_namespace), GFP_KERNEL));
    int ret;

    if (!new_ns)
        return ERR_PTR(-ENOMEM);
    new_ns->proc_inum = 0;
    ret = proc_alloc_inum(&new_ns->proc_inum);
    if (ret) {
        kfree(new_ns);
        return ERR_PTR(ret);
    }
    // The counter starts at 1, so the first namespace gets 2 and later ones get rising numbers.
    new_ns->seq = atomic64_add_return(1, &mnt_ns_seq);
    atomic_set(&new_ns->count, 1);
    new_ns->root = nullptr;
    INIT_LIST_HEAD(&new_ns->list);
    init_waitqueue_head(&new_ns->poll);
    new_ns->event = 0;
    new_ns->user_ns = &init_user_ns;
    return new_ns;
}

static void free_mnt_ns(mnt_namespace* ns)
{
    if (ns->proc_inum)
        proc_free_inum(ns->proc_inum);
    kfree(ns);
}

// Takes over the caller's reference to m in both outcomes: the namespace owns it on success, and
// it is dropped on failure.
mnt_namespace* create_mnt_ns(vfsmount* m)
{
    mnt_namespace* new_ns = alloc_mnt_ns();
    if (!IS_ERR(new_ns)) {
        mount* mnt = real_mount(m);
        mnt->mnt_ns = new_ns;
        new_ns->root = mnt;
        list_add(&mnt->mnt_list, &new_ns->list);
    } else {
        mntput(m);
    }
    return new_ns;
}

extern "C" mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns,
                                      user_namespace* user_ns, fs_struct* new_fs)
{
    mnt_namespace* new_ns;
    vfsmount* rootmnt = nullptr;
    vfsmount* pwdmnt = nullptr;
    mount* p;
    mount* q;
    mount* old;
    mount* nw;
    int copy_flags;

    // Without the flag this reference goes to the caller along with ns. Otherwise it keeps ns
    // alive during the copy and is dropped at the end, on errors as well.
    get_mnt_ns(ns);
    if (!(flags & 0x20000)) // the clone flag for a new mount namespace
        return ns;

    new_ns = alloc_mnt_ns();
    if (IS_ERR(new_ns))
        goto out;

    down_write(&namespace_sem);
    old = ns->root;
    copy_flags = CL_COPY_ALL | CL_EXPIRE;
    // For another user namespace, shared mounts are copied as slaves: events still flow from the
    // old tree into the copy but not back.
    if (user_ns != ns->user_ns)
        copy_flags |= CL_SHARED_TO_SLAVE;
    nw = copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(nw)) {
        up_write(&namespace_sem);
        free_mnt_ns(new_ns);
        new_ns = ERR_CAST(nw);
        goto out;
    }
    new_ns->root = nw;
    br_write_lock(&vfsmount_lock);
    // Linking the list head in before nw turns the ring of copies into the namespace's list, with
    // the root first.
    list_add_tail(&new_ns->list, &nw->mnt_list);
    br_write_unlock(&vfsmount_lock);

    // Walk both trees in step: every copy joins the namespace, and a task
    // context whose root or working directory was on an old mount moves to
    // the copy.
    p = old;
    q = nw;
    while (p) {
        q->mnt_ns = new_ns;
        if (new_fs) {
            if (&p->mnt == new_fs->fs_root.mnt) {
                // Only the mount pointer changes, since the copy shows the same dentries. The old
                // reference is remembered and dropped after namespace_sem is released. If root and
                // working directory were on one mount, it is dropped twice, once for each.
                new_fs->fs_root.mnt = mntget(&q->mnt);
                rootmnt = &p->mnt;
            }
            if (&p->mnt == new_fs->fs_pwd.mnt) {
                new_fs->fs_pwd.mnt = mntget(&q->mnt);
                pwdmnt = &p->mnt;
            }
        }
        // The walks stay in step because the copy starts at the root dentry and CL_COPY_ALL skips
        // no unbindable mount.
        p = next_mnt(p, old);
        q = next_mnt(q, nw);
    }
    up_write(&namespace_sem);

    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);

out:
    put_mnt_ns(ns);
    return new_ns;
}

extern "C" void put_mnt_ns(mnt_namespace* ns)
{
    LIST_HEAD(umount_list);

    if (!atomic_dec_and_test(&ns->count))
        return;
    down_write(&namespace_sem);
    br_write_lock(&vfsmount_lock);
    // No propagation: the mounts of other namespaces stay. The namespace is freed last because
    // umount_tree still uses it to wake pollers.
    umount_tree(ns->root, 0, &umount_list);
    br_write_unlock(&vfsmount_lock);
    up_write(&namespace_sem);
    release_mounts(&umount_list);
    free_mnt_ns(ns);
}

extern "C" dentry* mount_subtree(vfsmount* mnt, const char* name)
{
    mnt_namespace* ns;
    super_block* s;
    path pth;
    int err;

    // The temporary namespace lets the lookup trigger automounts, since do_add_mount refuses a
    // mount without one. It also takes over mnt, so no path below has to drop it.
    ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        return ERR_CAST(ns);

    err = vfs_path_lookup(mnt->mnt_root, mnt, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &pth);

    // The path found holds its own references and so outlives the temporary namespace.
    put_mnt_ns(ns);

    if (err)
        return ERR_PTR(err);

    // The caller gets the superblock active and locked.
    s = pth.mnt->mnt_sb;
    // Taken before mntput, which may drop the last reference to the mount and with it the mount's
    // hold on the superblock.
    atomic_inc(&s->s_active);
    mntput(pth.mnt);
    down_write(&s->s_umount);
    return pth.dentry;
}

// The mount-namespace type of /proc namespace files.

static void* mntns_get(task_struct* task)
{
    mnt_namespace* ns = nullptr;
    nsproxy* nsp;

    rcu_read_guard rcu;
    nsp = task->ns_set;
    // A task that is exiting may have no namespace set any more; the result is then null.
    if (nsp) {
        ns = nsp->mnt_ns;
        get_mnt_ns(ns);
    }
    return ns;
}

static void mntns_put(void* ns)
{
    put_mnt_ns(static_cast<mnt_namespace*>(ns));
}

static int mntns_install(nsproxy* nsp, void* ns_ptr)
{
    fs_struct* fs = current->fs_ctx;
    mnt_namespace* ns = static_cast<mnt_namespace*>(ns_ptr);
    path root;

    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !nsown_capable(CAP_SYS_CHROOT) ||
        !nsown_capable(CAP_SYS_ADMIN))
        return -EPERM;

    // With a shared fs_struct, the change of root and working directory would hit other tasks as
    // well.
    if (fs->fs_users != 1)
        return -EINVAL;

    // Getting before putting keeps the count above zero even when ns is already the installed
    // namespace.
    get_mnt_ns(ns);
    put_mnt_ns(nsp->mnt_ns);
    nsp->mnt_ns = ns;

    // The new root and working directory: the namespace root, after every
    // mount stacked on it.
    root.mnt = &ns->root->mnt;
    root.dentry = ns->root->mnt.mnt_root;
    path_get(&root);
    while (d_mountpoint(root.dentry) && follow_down_one(&root))
        ;

    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);

    path_put(&root);
    return 0;
}

static unsigned int mntns_inum(void* ns)
{
    return static_cast<mnt_namespace*>(ns)->proc_inum;
}

extern "C" {
const ns_kind_operations mntns_operations = {
    "mnt", 0x20000, mntns_get, mntns_put, mntns_install, mntns_inum,
};
}
