// The autofs directory tree: lookups that create trigger entries, the
// daemon's own mkdir, symlink, unlink and rmdir, the path walk's hooks that
// hold walkers until the daemon has mounted, and the root's ioctls.
#include "autofs_i.h"

#include <drelm/capability.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <asm/uaccess.h>

namespace {

// Builds the tree that the daemon fills and walkers wait on. A lookup of a new name leaves an
// unhashed negative dentry with a record on the active list, so that later walkers join it instead
// of making their own. The managed flags then send the path walk through autofs4_d_manage and
// autofs4_d_automount, which ask the daemon for a mount and sleep until it answers by ioctl.
// Meanwhile the daemon, recognised by autofs4_oz_mode, creates the entry with mkdir or symlink,
// which takes it off the active list. lookup_lock guards the active and expiring lists, fs_lock
// the pending and expiring flags tested here.
void set_managed(dentry* d)
{
    spin_lock_guard g(&d->d_lock);
    d->d_flags |= DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;
}

void clear_managed(dentry* d)
{
    spin_lock_guard g(&d->d_lock);
    d->d_flags &= ~(DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT);
}

// Only the first count queues the record; later ones just raise active_count, and
// autofs4_del_active unlinks it when the count is back at zero.
void autofs4_add_active(dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!ino)
        return;
    spin_lock_guard g(&sbi->lookup_lock);
    if (!ino->active_count && list_empty(&ino->active))
        list_add(&ino->active, &sbi->active_list);
    ino->active_count++;
}

void autofs4_del_active(dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!ino)
        return;
    spin_lock_guard g(&sbi->lookup_lock);
    if (ino->active_count && !--ino->active_count && !list_empty(&ino->active))
        list_del_init(&ino->active);
}

// An unhashed entry of the same name whose lookup is still in progress:
// a second walker joins it.
dentry* autofs4_lookup_active(dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    const qstr* name = &d->d_name;
    // Lock order is lookup_lock first, then the dentry's d_lock.
    spin_lock(&sbi->lookup_lock);
    for (autofs_ino* ino : list_entries(&sbi->active_list, &autofs_ino::active)) {
        dentry* active = ino->d;
        spin_lock(&active->d_lock);
        // A zero d_count means the dentry is on its way out and must not be revived. The cheap
        // hash test comes before the byte comparison.
        bool same = active->d_count && active->d_name.hash == name->hash && active->d_parent == d->d_parent &&
                    active->d_name.len == name->len && !memcmp(active->d_name.name, name->name, name->len);
        if (same && d_unhashed(active)) {
            // The reference is taken before either lock is dropped, so the entry cannot vanish on
            // the way to the caller, who then owns that reference.
            dget_dlock(active);
            spin_unlock(&active->d_lock);
            spin_unlock(&sbi->lookup_lock);
            return active;
        }
        spin_unlock(&active->d_lock);
    }
    spin_unlock(&sbi->lookup_lock);
    return nullptr;
}

dentry* autofs4_lookup(inode* dir, dentry* d, unsigned int)
{
    if (d->d_name.len > NAME_MAX_AUTOFS)
        return (dentry*)ERR_PTR(-ENAMETOOLONG);
    autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
    if (dentry* active = autofs4_lookup_active(d))
        return active;
    // Only names at the first level can trigger a mount.
    if (!autofs4_oz_mode(sbi) && !IS_ROOT(d->d_parent))
        return (dentry*)ERR_PTR(-ENOENT);
    // The flags make the walk call the autofs hooks on this dentry even though it has no inode
    // yet.
    if (autofs_type_indirect(sbi->type) && IS_ROOT(d->d_parent))
        set_managed(d);
    autofs_ino* ino = autofs4_new_ino(sbi);
    if (!ino)
        return (dentry*)ERR_PTR(-ENOMEM);
    // The record is tied to its dentry both ways before it is queued, since autofs4_lookup_active
    // follows ino->d for everything on the list.
    d->d_private = ino;
    ino->d = d;
    autofs4_add_active(d);
    // Makes the dentry negative without hashing it; autofs4_lookup_active looks for exactly such
    // unhashed entries. Hashing waits for d_add in mkdir or symlink.
    d_instantiate(d, nullptr);
    return nullptr;
}

// The daemon's creations keep a reference on themselves and count on the
// parent's record.
void hold_created(inode* dir, dentry* d, autofs_ino* ino)
{
    dget(d);
    atomic_inc(&ino->count);
    autofs_ino* p_ino = autofs4_dentry_ino(d->d_parent);
    if (p_ino && d->d_parent != d)
        atomic_inc(&p_ino->count);
    dir->i_mtime = current_fs_time(dir->i_sb);
}

// Undoes hold_created. The parent's count drops only when this record's own count reaches zero.
// The dentry stays usable after dput because the caller of unlink or rmdir still holds its own
// reference.
void release_created(inode* dir, dentry* d, autofs_ino* ino)
{
    if (atomic_dec_and_test(&ino->count)) {
        autofs_ino* p_ino = autofs4_dentry_ino(d->d_parent);
        if (p_ino && d->d_parent != d)
            atomic_dec(&p_ino->count);
    }
    dput(ino->d);
    d->d_inode->i_size = 0;
    clear_nlink(d->d_inode);
    dir->i_mtime = current_fs_time(dir->i_sb);
}

// Call with lookup_lock held. The test keeps a record from being linked into the list twice.
void add_expiring(autofs_sbi* sbi, autofs_ino* ino)
{
    if (list_empty(&ino->expiring))
        list_add(&ino->expiring, &sbi->expiring_list);
}

int autofs4_dir_symlink(inode* dir, dentry* d, const char* symname)
{
    autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!autofs4_oz_mode(sbi))
        return -EACCES;
    BUG_ON(!ino);
    autofs4_clean_ino(ino);
    autofs4_del_active(d);

    size_t size = strlen(symname);
    char* cp = (char*)kmalloc(size + 1, GFP_KERNEL);
    if (!cp)
        return -ENOMEM;
    // The terminating zero is copied but not counted: "/mnt/a" takes 7 bytes and gives an i_size
    // of 6.
    memcpy(cp, symname, size + 1);
    inode* i = autofs4_get_inode(dir->i_sb, S_IFLNK | 0555);
    if (!i) {
        kfree(cp);
        if (!d->d_private)
            kfree(ino);
        return -ENOMEM;
    }
    // The inode owns the text from here on, and autofs4_evict_inode frees it.
    i->i_private = cp;
    i->i_size = size;
    d_add(d, i);
    hold_created(dir, d, ino);
    return 0;
}

int autofs4_dir_unlink(inode* dir, dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    // An administrator outside the daemon's group may unlink too, whereas mkdir, symlink and rmdir
    // are left to autofs4_oz_mode alone.
    if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    release_created(dir, d, ino);
    spin_lock_guard g(&sbi->lookup_lock);
    add_expiring(sbi, ino);
    d_drop(d);
    return 0;
}

// With protocols below 5 the leaves of a tree are the triggers.
void set_leaf_automount_flags(dentry* d)
{
    if (IS_ROOT(d->d_parent))
        return;
    set_managed(d);
    dentry* parent = d->d_parent;
    if (IS_ROOT(parent->d_parent))
        return;
    clear_managed(parent);
}

void clear_leaf_automount_flags(dentry* d)
{
    if (IS_ROOT(d->d_parent))
        return;
    clear_managed(d);
    dentry* parent = d->d_parent;
    if (IS_ROOT(parent->d_parent))
        return;
    // The parent's last child is going: the parent is a leaf again.
    if (d->d_child.next == &parent->d_subdirs && d->d_child.prev == &parent->d_subdirs)
        set_managed(parent);
}

int autofs4_dir_rmdir(inode* dir, dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!autofs4_oz_mode(sbi))
        return -EACCES;
    // The emptiness test and the unhashing share one hold of the lock, so autofs4_dir_open, which
    // tests under the same lock, cannot run between them.
    spin_lock(&sbi->lookup_lock);
    if (!simple_empty(d)) {
        spin_unlock(&sbi->lookup_lock);
        return -ENOTEMPTY;
    }
    add_expiring(sbi, ino);
    d_drop(d);
    spin_unlock(&sbi->lookup_lock);
    // Has to run while the entry is still linked under its parent, as the sole-child test reads
    // d_child.
    if (sbi->version < 5)
        clear_leaf_automount_flags(d);
    release_created(dir, d, ino);
    if (dir->i_nlink)
        drop_nlink(dir);
    return 0;
}

int autofs4_dir_mkdir(inode* dir, dentry* d, umode_t)
{
    autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!autofs4_oz_mode(sbi))
        return -EACCES;
    BUG_ON(!ino);
    autofs4_clean_ino(ino);
    autofs4_del_active(d);
    inode* i = autofs4_get_inode(dir->i_sb, S_IFDIR | 0555);
    if (!i)
        return -ENOMEM;
    // Hashes the dentry, so from here ordinary lookups find it in the cache.
    d_add(d, i);
    if (sbi->version < 5)
        set_leaf_automount_flags(d);
    hold_created(dir, d, ino);
    inc_nlink(dir);
    return 0;
}

// The daemon found a directory it did not fill: the mount failed.
int autofs4_dir_open(inode* i, file* f)
{
    dentry* d = f->f_path.dentry;
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    if (!autofs4_oz_mode(sbi)) {
        spin_lock(&sbi->lookup_lock);
        // Other processes get -ENOENT for a directory with neither a mount nor children, so a
        // missing mount does not pass for an empty directory.
        bool empty = !d_mountpoint(d) && simple_empty(d);
        spin_unlock(&sbi->lookup_lock);
        if (empty)
            return -ENOENT;
    }
    return dcache_dir_open(i, f);
}

void autofs4_dentry_release(dentry* de)
{
    autofs_ino* ino = autofs4_dentry_ino(de);
    de->d_private = nullptr;
    if (!ino)
        return;
    // The sbi is already gone when the whole mount is being torn down; then only the record is
    // freed.
    if (autofs_sbi* sbi = autofs4_sbi(de->d_sb)) {
        spin_lock(&sbi->lookup_lock);
        if (!list_empty(&ino->active))
            list_del(&ino->active);
        if (!list_empty(&ino->expiring))
            list_del(&ino->expiring);
        spin_unlock(&sbi->lookup_lock);
    }
    autofs4_free_ino(ino);
}

// Waits for the mount request in flight on the entry, if any.
int autofs4_mount_wait(dentry* d)
{
    // Sleeps, so it must be called without fs_lock, and the entry must have a record: both callers
    // check that first. The walker that starts a request also comes through here, having set the
    // pending flag just before.
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    int status = 0;
    if (ino->flags & AUTOFS_INF_PENDING)
        status = autofs4_wait(sbi, d, NFY_MOUNT);
    ino->last_used = jiffies;
    return status;
}

// An indirect entry that expired meanwhile may have been made again.
dentry* autofs4_mountpoint_changed(path* p)
{
    dentry* d = p->dentry;
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    if (autofs_type_indirect(sbi->type) && d_unhashed(d)) {
        // d_lookup returns a referenced dentry. The path takes over that reference and gives up
        // the one on the stale dentry; if no replacement is hashed, the path is left as it was and
        // the result is null.
        dentry* found = d_lookup(d->d_parent, &d->d_name);
        if (!found)
            return nullptr;
        if (autofs_ino* ino = autofs4_dentry_ino(found))
            ino->last_used = jiffies;
        dput(p->dentry);
        p->dentry = found;
    }
    return p->dentry;
}

vfsmount* autofs4_d_automount(path* p)
{
    dentry* d = p->dentry;
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);

    // The daemon never triggers a mount.
    if (autofs4_oz_mode(sbi) || !ino)
        return nullptr;
    // An expire that failed leaves the mount in use; -11 means it went
    // away and a new mount is needed.
    int status = do_expire_wait(d);
    if (status && status != -EAGAIN)
        return nullptr;

    // The flag is tested and set under one hold of fs_lock, so one walker becomes the requester
    // and those arriving later wait on its request.
    spin_lock(&sbi->fs_lock);
    if (ino->flags & AUTOFS_INF_PENDING) {
        spin_unlock(&sbi->fs_lock);
        status = autofs4_mount_wait(d);
        if (status)
            return (vfsmount*)ERR_PTR(status);
    } else if (d->d_inode && S_ISLNK(d->d_inode->i_mode)) {
        spin_unlock(&sbi->fs_lock);
    } else if (!d_mountpoint(d)) {
        bool nothing_needed;
        // From protocol 5 on, only mounts below the entry make a request needless; before that,
        // any child does.
        if (sbi->version > 4) {
            nothing_needed = have_submounts(d);
        } else {
            spin_lock(&d->d_lock);
            nothing_needed = !list_empty(&d->d_subdirs);
            spin_unlock(&d->d_lock);
        }
        if (nothing_needed) {
            spin_unlock(&sbi->fs_lock);
        } else {
            ino->flags |= AUTOFS_INF_PENDING;
            spin_unlock(&sbi->fs_lock);
            status = autofs4_mount_wait(d);
            spin_lock(&sbi->fs_lock);
            // The walker that set the flag clears it, on failure as well, so the next walk can ask
            // again.
            ino->flags &= ~AUTOFS_INF_PENDING;
            spin_unlock(&sbi->fs_lock);
            if (status)
                return (vfsmount*)ERR_PTR(status);
        }
    } else {
        spin_unlock(&sbi->fs_lock);
    }
    // The wait may have outlived the dentry it began on, so the path is moved to the current one
    // before the walk goes on.
    if (!autofs4_mountpoint_changed(p))
        return (vfsmount*)ERR_PTR(-ENOENT);
    // No vfsmount is handed back because the daemon does the mounting itself; the walk finds the
    // result on the dentry.
    return nullptr;
}

int autofs4_d_manage(dentry* d, bool rcu_walk)
{
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);

    if (autofs4_oz_mode(sbi)) {
        if (rcu_walk)
            return 0;
        // -EISDIR makes the walk treat the entry as a plain directory, which keeps the daemon from
        // reaching d_automount while it is building the mount.
        return d_mountpoint(d) ? 0 : -EISDIR;
    }
    // The waits below can sleep, which an RCU walk may not; -ECHILD makes the walk retry with
    // references held.
    if (rcu_walk)
        return -ECHILD;
    if (!ino)
        return 0;

    // The result is dropped here because autofs4_d_automount waits again and judges it.
    do_expire_wait(d);
    // The entry may be under construction.
    int status = autofs4_mount_wait(d);
    if (status)
        return status;

    spin_lock_guard g(&sbi->fs_lock);
    // Selected for expire meanwhile: d_automount sorts that out.
    if (ino->flags & AUTOFS_INF_EXPIRING)
        return 0;
    // A link, or a directory the daemon filled, needs no mount.
    if (!d_mountpoint(d) && ((d->d_inode && S_ISLNK(d->d_inode->i_mode)) || !simple_empty(d)))
        return -EISDIR;
    return 0;
}

void* autofs4_follow_link(dentry* d, nameidata* nd)
{
    nd_set_link(nd, (char*)d->d_inode->i_private);
    return nullptr;
}

// Swaps the timeout through one user address: a caller passing 300 while 60 seconds are in force
// reads back 60. The new value has to be fetched first, since put_user overwrites it, and a failed
// copy leaves the old timeout in place.
int autofs4_get_set_timeout(autofs_sbi* sbi, unsigned long* p)
{
    unsigned long ntimeout;
    int rv = get_user(ntimeout, p);
    if (!rv)
        rv = put_user(sbi->exp_timeout / HZ, p);
    if (rv)
        return rv;
    // A number of seconds that would pass 32 bits once multiplied by HZ is stored as 0.
    sbi->exp_timeout = ntimeout > 0xffffffffu / HZ ? 0 : ntimeout * HZ;
    return 0;
}

int autofs4_ask_umount(vfsmount* mnt, int* p) { return put_user(may_umount(mnt) ? 1 : 0, p); }

}  // namespace

extern "C" {

const dentry_operations autofs4_dentry_operations = {
    .d_release = autofs4_dentry_release,
    .d_automount = autofs4_d_automount,
    .d_manage = autofs4_d_manage,
};

const inode_operations autofs4_dir_inode_operations = {
    .lookup = autofs4_lookup,
    .unlink = autofs4_dir_unlink,
    .symlink = autofs4_dir_symlink,
    .mkdir = autofs4_dir_mkdir,
    .rmdir = autofs4_dir_rmdir,
};

const inode_operations autofs4_symlink_inode_operations = {
    .follow_link = autofs4_follow_link,
    .readlink = generic_readlink,
};

const file_operations autofs4_root_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir = dcache_readdir,
    .unlocked_ioctl = autofs4_root_ioctl,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
};

// Unlike the root's table, this one has no ioctls and opens through autofs4_dir_open, which turns
// walkers away from empty directories.
const file_operations autofs4_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir = dcache_readdir,
    .open = autofs4_dir_open,
    .release = dcache_dir_close,
};

long autofs4_root_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    inode* i = file_inode(filp);
    autofs_sbi* sbi = autofs4_sbi(i->i_sb);
    void* p = (void*)arg;
    unsigned int nr = cmd & 0xff;
    // The low byte is the command number and the next one the ioctl type. Anything outside this
    // family gets -ENOTTY, while an unknown number inside it falls through to -ENOSYS.
    if (((cmd >> 8) & 0xff) != 0x93 || nr < 0x60 || nr > 0x7f)
        return -ENOTTY;
    if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    switch (cmd) {
    case AUTOFS_IOC_READY:
        // The argument is the request's token, not a pointer. READY ends that request with status
        // 0 and FAIL with -ENOENT.
        return autofs4_wait_release(sbi, (u32)arg, 0);
    case AUTOFS_IOC_FAIL:
        return autofs4_wait_release(sbi, (u32)arg, -ENOENT);
    case AUTOFS_IOC_CATATONIC:
        autofs4_catatonic_mode(sbi);
        return 0;
    case AUTOFS_IOC_PROTOVER:
        return put_user(sbi->version, (int*)p);
    case AUTOFS_IOC_PROTOSUBVER:
        return put_user(sbi->sub_version, (int*)p);
    case AUTOFS_IOC_SETTIMEOUT:
        return autofs4_get_set_timeout(sbi, (unsigned long*)p);
    case AUTOFS_IOC_ASKUMOUNT:
        return autofs4_ask_umount(filp->f_path.mnt, (int*)p);
    case AUTOFS_IOC_EXPIRE:
        return autofs4_expire_run(i->i_sb, filp->f_path.mnt, sbi, (autofs_packet_expire*)p);
    case AUTOFS_IOC_EXPIRE_MULTI:
        return autofs4_expire_multi(i->i_sb, filp->f_path.mnt, sbi, (int*)p);
    default:
        return -ENOSYS;
    }
}

}  // extern "C"
