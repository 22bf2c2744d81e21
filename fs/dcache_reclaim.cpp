// Unused dentries: the per-superblock LRU and the shrinkers that empty it,
// the subtree walks built on the same pattern (mount-point search, pinned
// tree release, unmount teardown), and path names built from the tree.
#include "internal.h"
#include "dcache_internal.h"
#include "mount.h"
#include <drelm/fs_struct.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/rculist.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>
#include <asm/uaccess.h>

// Kills unused dentries from a private list, newest last; each dead child
// may leave its parent unused, and such parents die with it at once.
static void try_prune_one_dentry(dentry* d)
{
    // Called with d->d_lock held and a count of zero; nothing in this function releases that lock,
    // so dentry_kill has to.
    dentry* parent = dentry_kill(d, 0);
    // Nothing left to do for a root; a failed try-lock leaves the dentry on
    // the list for the caller's next round.
    if (!parent || parent == d)
        return;

    // The dead child's reference on its parent still has to be dropped. A parent with count 2 goes
    // to 1 and survives; one with count 1 was held by that child alone and is killed too, which
    // moves the loop one level up.
    d = parent;
    while (d) {
        spin_lock(&d->d_lock);
        if (d->d_count > 1) {
            d->d_count--;
            spin_unlock(&d->d_lock);
            return;
        }
        d = dentry_kill(d, 1);
    }
}

// Works from the tail until the list is empty. The list is read without dcache_lru_lock, so RCU
// covers the time between finding an entry and locking it.
static void shrink_dentry_list(list_head* list)
{
    rcu_read_lock();
    for (;;) {
        dentry* d = list_entry_rcu(list->prev, dentry, d_lru);
        if (&d->d_lru == list)
            break;
        spin_lock(&d->d_lock);
        // The entry may have left the list before its lock was obtained. If it is no longer the
        // tail, start over with whatever is there now.
        if (d != list_entry(list->prev, dentry, d_lru)) {
            spin_unlock(&d->d_lock);
            continue;
        }
        // Found again by a lookup: it leaves the list and lives on.
        if (d->d_count) {
            dentry_lru_del(d);
            spin_unlock(&d->d_lock);
            continue;
        }
        // The RCU section can end here because d_lock is now held.
        rcu_read_unlock();
        try_prune_one_dentry(d);
        rcu_read_lock();
    }
    rcu_read_unlock();
}

// Scans the LRU from its tail and kills up to count dentries that have not been used recently.
// Victims gather on a private list first, because killing them needs dcache_lru_lock released. The
// count is decremented before it is tested, so it should start at 1 or more.
extern "C" void prune_dcache_sb(super_block* sb, int count)
{
    LIST_HEAD(referenced);
    LIST_HEAD(tmp);

relock:
    spin_lock(&dcache_lru_lock);
    while (!list_empty(&sb->s_dentry_lru)) {
        dentry* d = list_entry(sb->s_dentry_lru.prev, dentry, d_lru);
        BUG_ON(d->d_sb != sb);

        // Elsewhere d_lock is taken before dcache_lru_lock, as when select_parent calls
        // dentry_lru_move_list. Here the order is reversed, so waiting could deadlock; instead
        // drop the outer lock and retry. Entries already moved to the two private lists stay
        // there.
        if (!spin_trylock(&d->d_lock)) {
            spin_unlock(&dcache_lru_lock);
            cpu_relax();
            goto relock;
        }

        // A dentry used since it joined the list gets one more pass.
        if (d->d_flags & DCACHE_REFERENCED) {
            d->d_flags &= ~DCACHE_REFERENCED;
            // Parked on a separate list, because its flag is now clear and meeting it again in
            // this same scan would condemn it.
            list_move(&d->d_lru, &referenced);
            spin_unlock(&d->d_lock);
        } else {
            list_move_tail(&d->d_lru, &tmp);
            d->d_flags |= DCACHE_SHRINK_LIST;
            spin_unlock(&d->d_lock);
            if (!--count)
                break;
        }
        // The lock may be dropped here. That does no harm to the scan, since each round fetches
        // the tail of the LRU afresh.
        __cond_resched_lock(&dcache_lru_lock);
    }
    // The spared dentries go back at the head, the far end from where the next scan starts.
    if (!list_empty(&referenced))
        list_splice(&referenced, &sb->s_dentry_lru);
    spin_unlock(&dcache_lru_lock);

    shrink_dentry_list(&tmp);
}

// Empties the superblock's LRU without regard to DCACHE_REFERENCED. Each round takes the whole
// list in one splice, and the loop repeats because dentries can join the LRU while the lock is
// dropped for the killing.
extern "C" void shrink_dcache_sb(super_block* sb)
{
    LIST_HEAD(tmp);
    spin_lock(&dcache_lru_lock);
    while (!list_empty(&sb->s_dentry_lru)) {
        list_splice_init(&sb->s_dentry_lru, &tmp);
        spin_unlock(&dcache_lru_lock);
        shrink_dentry_list(&tmp);
        spin_lock(&dcache_lru_lock);
    }
    spin_unlock(&dcache_lru_lock);
}

// The step of every subtree walk from a child directory back to its
// parent.  Fails (null, nothing locked) when the child moved, died, or, for
// an unlocked walk, a rename happened anywhere.
static dentry* try_to_ascend(dentry* old, int locked, unsigned seq)
{
    // Read while old is still locked, then compared again below once the parent's lock is held.
    dentry* next = old->d_parent;

    // The RCU section must begin before old is unlocked: between the two locks nothing else pins
    // either dentry. Both locks cannot simply overlap, because the walks lock parent before child
    // and this step goes the other way.
    rcu_read_guard rcu;
    spin_unlock(&old->d_lock);
    spin_lock(&next->d_lock);  // held on for the caller when the step succeeds
    if (next != old->d_parent || (old->d_flags & DCACHE_DENTRY_KILLED) ||
        (!locked && read_seqretry(&rename_lock, seq))) {
        spin_unlock(&next->d_lock);
        next = nullptr;
    }
    return next;
}

// Returns 1 if parent or something below it is a mount point, else 0. The walk is iterative and
// holds at most the d_lock of the current directory and of one child. For a{b{c},e} it looks at b,
// descends to c, climbs back to a and resumes at e. The first attempt only samples rename_lock; a
// failed one is repeated with the lock held for writing.
extern "C" int have_submounts(dentry* parent)
{
    dentry* this_parent;
    list_head* next;
    unsigned seq;
    int locked = 0;

    seq = read_seqbegin(&rename_lock);
again:
    this_parent = parent;
    if (d_mountpoint(parent))
        goto positive;
    spin_lock(&this_parent->d_lock);
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        list_head* tmp = next;
        dentry* d = list_entry(tmp, dentry, d_child);
        next = tmp->next;

        spin_lock(&d->d_lock);
        if (d_mountpoint(d)) {
            spin_unlock(&d->d_lock);
            spin_unlock(&this_parent->d_lock);
            goto positive;
        }
        if (!list_empty(&d->d_subdirs)) {
            // The child's lock stays held and becomes the lock of the new this_parent, which is
            // why the code at repeat takes none.
            spin_unlock(&this_parent->d_lock);
            this_parent = d;
            goto repeat;
        }
        spin_unlock(&d->d_lock);
    }
    if (this_parent != parent) {
        dentry* child = this_parent;
        this_parent = try_to_ascend(this_parent, locked, seq);
        if (!this_parent)
            goto rename_retry;
        // The child's sibling link can be followed because the parent is locked and try_to_ascend
        // has just confirmed that the child is still below it.
        next = child->d_child.next;
        goto resume;
    }
    spin_unlock(&this_parent->d_lock);
    if (!locked && read_seqretry(&rename_lock, seq))
        goto rename_retry;
    if (locked)
        write_sequnlock(&rename_lock);
    return 0;

// A positive answer needs the same check as a negative one: a rename during the walk may have
// carried the walk, or the mount point, out of the subtree.
positive:
    if (!locked && read_seqretry(&rename_lock, seq))
        goto rename_retry;
    if (locked)
        write_sequnlock(&rename_lock);
    return 1;

rename_retry:
    if (locked)
        goto again;
    // The second attempt excludes renames altogether, so seq is not sampled again; the checks that
    // use it are skipped once locked is set.
    locked = 1;
    write_seqlock(&rename_lock);
    goto again;
}

// Moves an unused dentry onto a private disposal list.
static void dentry_lru_move_list(dentry* d, list_head* list)
{
    spin_lock_guard g(&dcache_lru_lock);
    // An empty d_lru means the dentry was on no list, so it has to be counted as unused now. One
    // that merely changes lists has been counted already.
    if (list_empty(&d->d_lru)) {
        list_add_tail(&d->d_lru, list);
        d->d_sb->s_nr_dentry_unused++;
        dentry_stat.nr_unused++;
    } else {
        list_move_tail(&d->d_lru, list);
    }
}

// Collects the unused dentries below parent; returns how many.
static int select_parent(dentry* parent, list_head* dispose)
{
    dentry* this_parent;
    list_head* next;
    unsigned seq;
    int found = 0;
    int locked = 0;

    seq = read_seqbegin(&rename_lock);
again:
    this_parent = parent;
    spin_lock(&this_parent->d_lock);
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        list_head* tmp = next;
        dentry* d = list_entry(tmp, dentry, d_child);
        next = tmp->next;

        spin_lock(&d->d_lock);
        // A dentry in use has no business on the LRU, but its children are still visited below, as
        // they may be unused.
        if (d->d_count) {
            dentry_lru_del(d);
        } else if (!(d->d_flags & DCACHE_SHRINK_LIST)) {
            dentry_lru_move_list(d, dispose);
            d->d_flags |= DCACHE_SHRINK_LIST;
            found++;
        }

        // Give up the processor once something is collected; the caller
        // frees it and comes back for the rest.
        if (found && need_resched()) {
            spin_unlock(&d->d_lock);
            goto out;
        }

        if (!list_empty(&d->d_subdirs)) {
            spin_unlock(&this_parent->d_lock);
            this_parent = d;
            goto repeat;
        }
        spin_unlock(&d->d_lock);
    }
    if (this_parent != parent) {
        dentry* child = this_parent;
        this_parent = try_to_ascend(this_parent, locked, seq);
        if (!this_parent)
            goto rename_retry;
        next = child->d_child.next;
        goto resume;
    }
out:
    spin_unlock(&this_parent->d_lock);
    if (!locked && read_seqretry(&rename_lock, seq))
        goto rename_retry;
    if (locked)
        write_sequnlock(&rename_lock);
    return found;

rename_retry:
    if (found)
        return found;
    if (locked)
        goto again;
    // Nothing was collected, so an immediate restart loses no work; this time renames are kept
    // out.
    locked = 1;
    write_seqlock(&rename_lock);
    goto again;
}

// Repeats until a walk collects nothing new; parent itself is never collected. With unused p/a/b,
// b pins a, so the walk finds b alone. Killing b then takes a with it through
// try_prune_one_dentry, and p loses the reference that a held.
extern "C" void shrink_dcache_parent(dentry* parent)
{
    LIST_HEAD(dispose);
    while (select_parent(parent, &dispose) != 0) {
        shrink_dentry_list(&dispose);
        cond_resched();
    }
}

// Drops one reference from the hashed dentries with an inode below root, releasing trees whose
// entries were pinned by an extra count. Root keeps its own. An unhashed or negative dentry is
// passed over together with whatever lies below it.
extern "C" void d_genocide(dentry* root)
{
    dentry* this_parent;
    list_head* next;
    unsigned seq;
    int locked = 0;

    seq = read_seqbegin(&rename_lock);
again:
    this_parent = root;
    spin_lock(&this_parent->d_lock);
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        list_head* tmp = next;
        dentry* d = list_entry(tmp, dentry, d_child);
        next = tmp->next;

        spin_lock(&d->d_lock);
        if (d_unhashed(d) || !d->d_inode) {
            spin_unlock(&d->d_lock);
            continue;
        }
        if (!list_empty(&d->d_subdirs)) {
            spin_unlock(&this_parent->d_lock);
            this_parent = d;
            goto repeat;
        }
        // The flag makes a retried walk skip references it already dropped.
        if (!(d->d_flags & DCACHE_GENOCIDE)) {
            d->d_flags |= DCACHE_GENOCIDE;
            d->d_count--;
        }
        spin_unlock(&d->d_lock);
    }
    if (this_parent != root) {
        dentry* child = this_parent;
        // A directory gives up its reference after its children have been walked, while its lock
        // is still held; try_to_ascend releases that lock. The flag is tested here too, since a
        // restarted walk climbs through the same directories again.
        if (!(this_parent->d_flags & DCACHE_GENOCIDE)) {
            this_parent->d_flags |= DCACHE_GENOCIDE;
            this_parent->d_count--;
        }
        this_parent = try_to_ascend(this_parent, locked, seq);
        if (!this_parent)
            goto rename_retry;
        next = child->d_child.next;
        goto resume;
    }
    spin_unlock(&this_parent->d_lock);
    if (!locked && read_seqretry(&rename_lock, seq))
        goto rename_retry;
    if (locked)
        write_sequnlock(&rename_lock);
    return;

rename_retry:
    if (locked)
        goto again;
    locked = 1;
    write_seqlock(&rename_lock);
    goto again;
}

// Unhashes d so that later lookups miss it. Returns 0 if it ended up unhashed, by this call or
// earlier, and -EBUSY if it has to stay.
extern "C" int d_invalidate(dentry* d)
{
    spin_lock(&d->d_lock);
    if (d_unhashed(d)) {
        spin_unlock(&d->d_lock);
        return 0;
    }

    if (!list_empty(&d->d_subdirs)) {
        spin_unlock(&d->d_lock);
        // The lock must be dropped because the subtree walk takes d's own d_lock. Someone else may
        // unhash d meanwhile, hence the second test.
        shrink_dcache_parent(d);
        spin_lock(&d->d_lock);
        if (d_unhashed(d)) {
            spin_unlock(&d->d_lock);
            return 0;
        }
    }

    // A directory or mount point still used by others stays, because
    // unhashing it would strand whatever lies below.
    if (d->d_count > 1 && d->d_inode) {
        if (S_ISDIR(d->d_inode->i_mode) || d_mountpoint(d)) {
            spin_unlock(&d->d_lock);
            return -EBUSY;
        }
    }

    __d_drop(d);
    spin_unlock(&d->d_lock);
    return 0;
}

// Unhashes and releases the aliases of an inode that nobody uses; those with a count are left
// alone.
extern "C" void d_prune_aliases(inode* i)
{
    dentry* d;
restart:
    spin_lock(&i->i_lock);
    hlist_for_each_entry(d, &i->i_aliases, d_alias) {
        spin_lock(&d->d_lock);
        if (!d->d_count) {
            // Taking a reference keeps the alias alive once the locks go and makes the dput below
            // the final one. Both locks are released before dput, so the list may change and the
            // scan has to start again from the head.
            dget_dlock(d);
            __d_drop(d);
            spin_unlock(&d->d_lock);
            spin_unlock(&i->i_lock);
            dput(d);
            goto restart;
        }
        spin_unlock(&d->d_lock);
    }
    spin_unlock(&i->i_lock);
}

// Tears down a whole tree at unmount, without locks: nothing else can
// reach the superblock's dentries any more.
static void shrink_dcache_for_umount_subtree(dentry* d)
{
    BUG_ON(!IS_ROOT(d));

    // Frees children before parents. For root{a{b},c} the order is b, a, c, root: go down to a
    // leaf, free upwards while the parent has no children left, then move to the next remaining
    // child.
    for (;;) {
        while (!list_empty(&d->d_subdirs))
            d = list_entry(d->d_subdirs.next, dentry, d_child);

        do {
            dentry_lru_prune(d);
            __d_shrink(d);

            // The children have already returned their references on d, so a count left here
            // belongs to a user outside the tree.
            if (d->d_count != 0) {
                printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n",
                       d, d->d_inode ? d->d_inode->i_ino : 0UL, d->d_name.name, d->d_count,
                       d->d_sb->s_type->name, d->d_sb->s_id);
                BUG();
            }

            dentry* parent;
            if (IS_ROOT(d)) {
                parent = nullptr;
                list_del(&d->d_child);
            } else {
                // The parent is saved before d is freed, and the child's reference on it is
                // dropped by hand, which is what lets its own count reach zero.
                parent = d->d_parent;
                parent->d_count--;
                list_del(&d->d_child);
            }

            inode* i = d->d_inode;
            if (i) {
                d->d_inode = nullptr;
                hlist_del_init(&d->d_alias);
                if (d->d_op && d->d_op->d_iput)
                    d->d_op->d_iput(d, i);
                else
                    iput(i);
            }

            d_free(d);

            if (!parent)
                return;
            d = parent;
        } while (list_empty(&d->d_subdirs));

        d = list_entry(d->d_subdirs.next, dentry, d_child);
    }
}

// Destroys the main tree, then the trees whose roots hang on s_anon.
extern "C" void shrink_dcache_for_umount(super_block* sb)
{
    // The caller holds s_umount for writing.
    if (down_read_trylock(&sb->s_umount))
        BUG();

    dentry* d = sb->s_root;
    sb->s_root = nullptr;
    // Gives up the reference behind s_root directly, since the teardown insists on a zero count
    // and frees the dentry itself.
    d->d_count--;
    shrink_dcache_for_umount_subtree(d);

    // The head is taken anew each time, so the loop relies on the teardown having removed that
    // root from s_anon.
    while (!hlist_bl_empty(&sb->s_anon)) {
        d = hlist_entry(hlist_bl_first(&sb->s_anon), dentry, d_hash);
        shrink_dcache_for_umount_subtree(d);
    }
}

// Returns 1 if new_dentry is old_dentry or lies below it, else 0. An answer computed while a
// rename was under way is discarded and worked out again.
extern "C" int is_subdir(dentry* new_dentry, dentry* old_dentry)
{
    int result;
    unsigned seq;

    if (new_dentry == old_dentry)
        return 1;
    do {
        seq = read_seqbegin(&rename_lock);
        rcu_read_lock();
        result = d_ancestor(old_dentry, new_dentry) ? 1 : 0;
        rcu_read_unlock();
    } while (read_seqretry(&rename_lock, seq));
    return result;
}

// Path names, built backwards from the end of the caller's buffer.

static int prepend(char** buffer, int* buflen, const char* str, int namelen)
{
    *buflen -= namelen;
    // On failure the pointer is untouched but the length stays negative, so later calls on the
    // same buffer fail as well. Callers can therefore ignore the result of the first call, which
    // writes the terminator.
    if (*buflen < 0)
        return -ENAMETOOLONG;
    *buffer -= namelen;
    // Copies exactly namelen bytes and adds no terminator; callers store one first as a one-byte
    // string.
    memcpy(*buffer, str, namelen);
    return 0;
}

static int prepend_name(char** buffer, int* buflen, const qstr* name)
{
    return prepend(buffer, buflen, reinterpret_cast<const char*>(name->name), name->len);
}

// The caller holds the mount lock's read side and rename_lock for writing.
// Returns 0 when the root was reached, 1 when the global root was reached
// instead, or -ENAMETOOLONG.
int prepend_path(const path* p, const path* root, char** buffer, int* buflen)
{
    dentry* d = p->dentry;
    vfsmount* vfsmnt = p->mnt;
    mount* mnt = real_mount(vfsmnt);
    bool slash = false;
    int error = 0;

    // Both dentry and mount must match, because the same dentry can be visible through several
    // mounts. For file a on a filesystem mounted at /mnt, the loop writes "a" and "/", steps to
    // the mount point without writing, then writes "mnt" and "/", giving "/mnt/a".
    while (d != root->dentry || vfsmnt != root->mnt) {
        if (d == vfsmnt->mnt_root || IS_ROOT(d)) {
            // At the top of this mount: go on from its mount point.
            if (!mnt_has_parent(mnt))
                goto global_root;
            d = mnt->mnt_mountpoint;
            mnt = mnt->mnt_parent;
            vfsmnt = &mnt->mnt;
            continue;
        }
        dentry* parent = d->d_parent;
        // d_lock keeps the name and its length consistent while they are copied.
        spin_lock(&d->d_lock);
        error = prepend_name(buffer, buflen, &d->d_name);
        spin_unlock(&d->d_lock);
        if (!error)
            error = prepend(buffer, buflen, "/", 1);
        if (error)
            break;
        slash = true;
        d = parent;
    }

    // The path is the root itself, so no component supplied a slash.
    if (!error && !slash)
        error = prepend(buffer, buflen, "/", 1);
    return error;

global_root:
    if (IS_ROOT(d) && (d->d_name.len != 1 || d->d_name.name[0] != '/'))
        WARN(1, "Root dentry has weird name <%.*s>\n", (int)d->d_name.len, d->d_name.name);
    if (!slash)
        error = prepend(buffer, buflen, "/", 1);
    if (!error)
        error = 1;
    return error;
}

// The result points somewhere inside buf, usually not at its start, as the text is aligned to the
// end. Null means p is not below root; a buffer that is too small gives an ERR_PTR, so callers
// must tell the two apart.
extern "C" char* __d_path(const path* p, const path* root, char* buf, int buflen)
{
    char* res = buf + buflen;
    int error;

    prepend(&res, &buflen, "\0", 1);
    br_read_lock(&vfsmount_lock);
    write_seqlock(&rename_lock);
    error = prepend_path(p, root, &res, &buflen);
    write_sequnlock(&rename_lock);
    br_read_unlock(&vfsmount_lock);

    if (error < 0)
        return ERR_PTR(error);
    if (error > 0)
        return nullptr;
    return res;
}

extern "C" char* d_absolute_path(const path* p, char* buf, int buflen)
{
    // An empty root matches no dentry, so the walk runs up to the global root. The resulting 1
    // from prepend_path is the normal outcome here, and only negative values are errors.
    path root = {};
    char* res = buf + buflen;
    int error;

    prepend(&res, &buflen, "\0", 1);
    br_read_lock(&vfsmount_lock);
    write_seqlock(&rename_lock);
    error = prepend_path(p, &root, &res, &buflen);
    write_sequnlock(&rename_lock);
    br_read_unlock(&vfsmount_lock);

    if (error < 0)
        return ERR_PTR(error);
    return res;
}

// Text is built backwards, so the suffix is written before the path: an unlinked /tmp/x becomes
// "/tmp/x (deleted)". A positive result of prepend_path is passed on.
static int path_with_deleted(const path* p, const path* root, char** buf, int* buflen)
{
    prepend(buf, buflen, "\0", 1);
    if (d_unlinked(p->dentry)) {
        int error = prepend(buf, buflen, " (deleted)", 10);
        if (error)
            return error;
    }
    return prepend_path(p, root, buf, buflen);
}

// Names p relative to the current root. A path outside that root is not reported as such: the name
// up to the global root is returned instead.
extern "C" char* d_path(const path* p, char* buf, int buflen)
{
    char* res = buf + buflen;
    path root;
    int error;

    // A dentry with its own naming method bypasses the tree walk and the locks below.
    if (p->dentry->d_op && p->dentry->d_op->d_dname)
        return p->dentry->d_op->d_dname(p->dentry, buf, buflen);

    // Takes a reference on the root, which path_put gives back on success and failure alike.
    get_fs_root(current->fs_ctx, &root);
    br_read_lock(&vfsmount_lock);
    write_seqlock(&rename_lock);
    error = path_with_deleted(p, &root, &res, &buflen);
    write_sequnlock(&rename_lock);
    br_read_unlock(&vfsmount_lock);

    if (error < 0)
        res = ERR_PTR(error);
    path_put(&root);
    return res;
}

extern "C" char* dynamic_dname(dentry*, char* buffer, int buflen, const char* fmt, ...)
{
    va_list args;
    char temp[64];
    int sz;

    va_start(args, fmt);
    // vsnprintf returns the length the full text would need, so truncation shows up here. With the
    // terminator added, 63 characters give 64 and fit, while 64 characters give 65 and are
    // refused.
    sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);

    if (sz > (int)sizeof(temp) || sz > buflen)
        return ERR_PTR(-ENAMETOOLONG);

    // Placed at the end of the buffer, as the other path builders do.
    buffer += buflen - sz;
    return static_cast<char*>(memcpy(buffer, temp, sz));
}

// The name of a dentry inside its own filesystem; mounts are not crossed.
static char* __dentry_path(dentry* d, char* buf, int buflen)
{
    char* end = buf + buflen;
    char* retval;

    // With 8 bytes and the path /a/b, the zero goes to index 7 and a provisional slash to index 6.
    // Then "b" overwrites that slash, followed by "/" at 5, "a" at 4 and "/" at 3, and buf + 3 is
    // returned. The provisional slash is not charged to buflen.
    prepend(&end, &buflen, "\0", 1);
    if (buflen < 1)
        goto Elong;
    // The answer for a root.
    retval = end - 1;
    *retval = '/';

    while (!IS_ROOT(d)) {
        dentry* parent = d->d_parent;
        int error;

        spin_lock(&d->d_lock);
        error = prepend_name(&end, &buflen, &d->d_name);
        spin_unlock(&d->d_lock);
        if (error != 0 || prepend(&end, &buflen, "/", 1) != 0)
            goto Elong;

        retval = end;
        d = parent;
    }
    return retval;
Elong:
    return ERR_PTR(-ENAMETOOLONG);
}

// Holding rename_lock for writing keeps the chain of parents fixed during the climb.
extern "C" char* dentry_path_raw(dentry* d, char* buf, int buflen)
{
    write_seqlock(&rename_lock);
    char* retval = __dentry_path(d, buf, buflen);
    write_sequnlock(&rename_lock);
    return retval;
}

extern "C" char* dentry_path(dentry* d, char* buf, int buflen)
{
    char* p = nullptr;
    char* retval;

    write_seqlock(&rename_lock);
    if (d_unlinked(d)) {
        // The path's own terminating zero lands on the first slash of
        // "//deleted" and is put back afterwards.
        p = buf + buflen;
        if (prepend(&p, &buflen, "//deleted", 10) != 0)
            goto Elong;
        // Gives back one byte so that the terminator overlaps the suffix. With a 64-byte buffer, p
        // is buf + 54 and buflen goes from 54 to 55, so __dentry_path writes its zero at index 54,
        // exactly where p points.
        buflen++;
    }
    retval = __dentry_path(d, buf, buflen);
    write_sequnlock(&rename_lock);
    if (!IS_ERR(retval) && p)
        *p = '/';
    return retval;
Elong:
    write_sequnlock(&rename_lock);
    return ERR_PTR(-ENAMETOOLONG);
}

// On success returns the length including the terminating zero, not a pointer. The name is
// assembled in a kernel page because copy_to_user may fault and sleep, which must not happen under
// the locks held here.
extern "C" long sys_getcwd(char* buf, unsigned long size)
{
    int error;
    path pwd, root;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_USER));

    if (!page)
        return -ENOMEM;

    get_fs_root_and_pwd(current->fs_ctx, &root, &pwd);

    // This value stands if the working directory has been unlinked.
    error = -ENOENT;
    br_read_lock(&vfsmount_lock);
    write_seqlock(&rename_lock);
    if (!d_unlinked(pwd.dentry)) {
        unsigned long len;
        char* cwd = page + PAGE_SIZE;
        int buflen = PAGE_SIZE;

        prepend(&cwd, &buflen, "\0", 1);
        error = prepend_path(&pwd, &root, &cwd, &buflen);
        write_sequnlock(&rename_lock);
        br_read_unlock(&vfsmount_lock);

        if (error < 0)
            goto out;

        // The working directory lies outside the root.
        if (error > 0) {
            error = prepend(&cwd, &buflen, "(unreachable)", 13);
            if (error)
                goto out;
        }

        error = -ERANGE;
        // The text ends at the end of the page, so this counts from its first byte through the
        // zero: "/tmp" gives 5, and a size of 4 yields -ERANGE.
        len = PAGE_SIZE + page - cwd;
        if (len <= size) {
            error = len;
            if (copy_to_user(buf, cwd, len))
                error = -EFAULT;
        }
    } else {
        write_sequnlock(&rename_lock);
        br_read_unlock(&vfsmount_lock);
    }

// Reached with both locks released and both path references still held.
out:
    path_put(&pwd);
    path_put(&root);
    free_page(reinterpret_cast<unsigned long>(page));
    return error;
}

extern "C" int proc_nr_dentry(ctl_table* table, int write, void* buffer, size_t* lenp,
                              loff_t* ppos)
{
    // The total is computed on demand and stored first, so that dentry_stat is up to date when
    // proc_dointvec runs.
    dentry_stat.nr_dentry = get_nr_dentry();
    return proc_dointvec(table, write, buffer, lenp, ppos);
}
