// Names and the path walk: the kernel copy of a user path name, the name
// hash, permission checks, and the walk that turns a name into a (mount,
// dentry) pair, first without locks or references (validated by sequence
// counts), falling back to references when it must sleep or change
// something; mount points, "..", automounts and symbolic links on the way.
#include "internal.h"
#include "mount.h"
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/fs_struct.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

extern "C" {
// Zero makes may_follow_link accept links without looking further; a nonzero value turns its
// ownership checks on.
int sysctl_protected_symlinks = 0;
}

// Names.

extern "C" void final_putname(filename* name)
{
    // With fn_separate set, the names_cachep buffer holds just the text and the record is a
    // kzalloc block, so two frees are needed. The text goes first because its pointer is read out
    // of the record. Otherwise the record lies at the start of the one shared buffer.
    if (name->fn_separate) {
        kmem_cache_free(names_cachep, const_cast<char*>(name->fn_name));
        kfree(name);
    } else {
        kmem_cache_free(names_cachep, name);
    }
}

// The room left for text when record and text share one buffer. With a PATH_MAX of 4096 and a
// 32-byte record it would be 4064, so names of up to 4063 characters plus the terminator stay in
// the one-buffer layout.
#define EMBEDDED_NAME_MAX (PATH_MAX - sizeof(filename))

// Returns a record the caller must release, or an ERR_PTR. An empty string gives -ENOENT unless
// LOOKUP_EMPTY is set; *empty becomes 1 in both cases and is not written for other names, so the
// caller has to initialise it.
extern "C" filename* getname_flags(const char* filename_u, int flags, int* empty)
{
    filename* result;
    filename* err;
    long len;
    long max;
    char* kname;

    result = static_cast<filename*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (unlikely(!result))
        return ERR_PTR(-ENOMEM);

    // The name normally fits beside the record in one buffer.
    kname = reinterpret_cast<char*>(result) + sizeof(*result);
    result->fn_name = kname;
    result->fn_separate = false;
    max = EMBEDDED_NAME_MAX;

recopy:
    // The result is the length without the terminator, max when no terminator turned up within max
    // bytes, or a negative error. That is why len equal to max below means "did not fit".
    len = strncpy_from_user(kname, filename_u, max);
    if (unlikely(len < 0)) {
        err = ERR_PTR(len);
        goto error;
    }

    // The room beside the record filled up: the whole buffer, from its
    // start, becomes the name, the record moves out, and the name is copied
    // again.
    if (len == (long)EMBEDDED_NAME_MAX && max == (long)EMBEDDED_NAME_MAX) {
        // kname takes over the old buffer before result is overwritten; otherwise the buffer could
        // not be freed if the new record cannot be allocated.
        kname = reinterpret_cast<char*>(result);
        result = static_cast<filename*>(kzalloc(sizeof(*result), GFP_KERNEL));
        if (!result) {
            kmem_cache_free(names_cachep, kname);
            return ERR_PTR(-ENOMEM);
        }
        result->fn_name = kname;
        result->fn_separate = true;
        max = PATH_MAX;
        // max is now PATH_MAX, so the test above cannot match again and the copy is repeated at
        // most once.
        goto recopy;
    }

    if (unlikely(!len)) {
        if (empty)
            *empty = 1;
        err = ERR_PTR(-ENOENT);
        if (!(flags & LOOKUP_EMPTY))
            goto error;
    }

    err = ERR_PTR(-ENAMETOOLONG);
    // A length of PATH_MAX means the whole buffer filled without a terminator, so the longest
    // accepted name has PATH_MAX - 1 characters.
    if (unlikely(len >= PATH_MAX))
        goto error;

    result->fn_uptr = filename_u;
    return result;

error:
    // The record describes its own layout, so this one call releases either form.
    final_putname(result);
    return err;
}

extern "C" filename* getname(const char* filename_u)
{
    return getname_flags(filename_u, 0, nullptr);
}

// Must stay in step with the loop in link_path_walk: both hashes are used to search the same
// dentry cache. For "a" (97) the step is (0 + 1552 + 6) * 11 = 17138; a following "b" (98) gives
// (17138 + 1568 + 6) * 11 = 205832.
extern "C" unsigned int full_name_hash(const unsigned char* name, unsigned int len)
{
    unsigned int hash = 0;
    while (len--) {
        unsigned int c = *name++;
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    return hash;
}

// Permissions.

static int acl_permission_check(inode* i, int mask)
{
    // Exactly one class of bits is consulted: owner, else group, else other. With mode 0640 a
    // group member gets 0640 >> 3, whose low bits are 4, so reading passes and writing fails. An
    // owner facing mode 0077 is refused even though others are not.
    unsigned int mode = i->i_mode;

    if (likely(current_fsuid() == i->i_uid))
        mode >>= 6;
    else if (in_group_p(i->i_gid))
        mode >>= 3;

    if ((mask & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

// The mode bits decide first; capabilities are tried only after a refusal, so they can widen
// access but not narrow it.
extern "C" int generic_permission(inode* i, int mask)
{
    int ret = acl_permission_check(i, mask);
    if (ret != -EACCES)
        return ret;

    if (S_ISDIR(i->i_mode)) {
        // Directories: read and search are always overridable.
        if (inode_capable(i, CAP_DAC_OVERRIDE))
            return 0;
        if (!(mask & MAY_WRITE))
            if (inode_capable(i, CAP_DAC_READ_SEARCH))
                return 0;
        return -EACCES;
    }
    // Execution needs at least one execute bit even for the override.
    if (!(mask & MAY_EXEC) || (i->i_mode & S_IXUGO))
        if (inode_capable(i, CAP_DAC_OVERRIDE))
            return 0;

    // Drops modifier bits such as MAY_NOT_BLOCK, which would make the comparison with MAY_READ
    // fail for a plain read request.
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (mask == MAY_READ)
        if (inode_capable(i, CAP_DAC_READ_SEARCH))
            return 0;

    return -EACCES;
}

// Prefers the filesystem's own permission operation. When an inode has none, IOP_FASTPERM records
// that, and later calls go straight to generic_permission without reading i_op.
static inline int do_inode_permission(inode* i, int mask)
{
    if (unlikely(!(i->i_opflags & IOP_FASTPERM))) {
        if (likely(i->i_op->permission))
            return i->i_op->permission(i, mask);

        // The fact is cached for the inode's lifetime.
        spin_lock(&i->i_lock);
        // i_lock guards this read-modify-write, since should_follow_link and can_lookup set other
        // bits in the same field and an unlocked update could lose one of them.
        i->i_opflags |= IOP_FASTPERM;
        spin_unlock(&i->i_lock);
    }
    return generic_permission(i, mask);
}

// Leaves out the read-only filesystem test of inode_permission. The walk calls this form because
// it asks just for MAY_EXEC, to which that test does not apply.
extern "C" int __inode_permission(inode* i, int mask)
{
    if (unlikely(mask & MAY_WRITE)) {
        if (IS_IMMUTABLE(i))
            return -EACCES;
    }
    return do_inode_permission(i, mask);
}

extern "C" int inode_permission(inode* i, int mask)
{
    if (unlikely(mask & MAY_WRITE)) {
        umode_t mode = i->i_mode;
        // Devices and the like stay writable on a read-only filesystem.
        if ((i->i_sb->s_flags & MS_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
    }
    return __inode_permission(i, mask);
}

// The rules for creating and deleting names in a directory.

int may_create(inode* dir, dentry* child)
{
    // The order decides which error is seen: an existing name gives -EEXIST even to a caller who
    // may not write in the directory.
    if (child->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

// True means the removal must be refused. In a sticky directory the owner of the file, the owner
// of the directory and a holder of CAP_FOWNER over the file get through.
static inline bool check_sticky(inode* dir, inode* i)
{
    uid_t fsuid = current_fsuid();

    if (!(dir->i_mode & S_ISVTX))
        return false;
    if (i->i_uid == fsuid)
        return false;
    if (dir->i_uid == fsuid)
        return false;
    return !inode_capable(i, CAP_FOWNER);
}

int may_delete(inode* dir, dentry* victim, bool isdir)
{
    int error;

    if (!victim->d_inode)
        return -ENOENT;

    // The victim must still hang under dir; otherwise the checks below would be made against the
    // wrong directory.
    BUG_ON(victim->d_parent->d_inode != dir);

    error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    // Write permission on the directory is not enough: the sticky rule and the victim's own
    // append-only, immutable or swapfile state each block removal.
    if (check_sticky(dir, victim->d_inode) || IS_APPEND(victim->d_inode) ||
        IS_IMMUTABLE(victim->d_inode) || IS_SWAPFILE(victim->d_inode))
        return -EPERM;
    // The kind of victim must match the operation: removing a file as a directory gives -ENOTDIR,
    // removing a directory as a file gives -EISDIR, and a root dentry cannot be removed as a
    // directory.
    if (isdir) {
        if (!S_ISDIR(victim->d_inode->i_mode))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (S_ISDIR(victim->d_inode->i_mode)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (victim->d_flags & DCACHE_NFSFS_RENAMED)
        return -EBUSY;
    return 0;
}

// Checks the object after the walk has found it. A symbolic link arriving here was not followed,
// hence -ELOOP, and a directory can be opened only without write access.
int may_open(path* p, int acc_mode, int flag)
{
    dentry* d = p->dentry;
    inode* i = d->d_inode;
    int error;

    // A path-only open checks nothing.
    if (!acc_mode)
        return 0;

    if (!i)
        return -ENOENT;

    switch (i->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & MAY_WRITE)
            return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (p->mnt->mnt_flags & MNT_NODEV)
            return -EACCES;
        [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
        // Truncation has no meaning for devices, fifos and sockets. flag is a local copy, so this
        // affects only the tests below: an append-only fifo is not refused because of O_TRUNC.
        flag &= ~O_TRUNC;
        break;
    }

    error = inode_permission(i, acc_mode);
    if (error)
        return error;

    // An append-only file can only be opened for appending.
    if (IS_APPEND(i)) {
        // Two separate rules: writing needs O_APPEND, and O_TRUNC is refused even with O_APPEND
        // because it would discard existing data.
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }

    if (flag & O_NOATIME && !inode_owner_or_capable(i))
        return -EPERM;

    return 0;
}

// References held by a walk position.

extern "C" void path_get(const path* p)
{
    mntget(p->mnt);
    dget(p->dentry);
}

extern "C" void path_put(const path* p)
{
    dput(p->dentry);
    mntput(p->mnt);
}

// Drops a path reached by a lookup: its dentry, and its mount if that
// differs from the walk's (within one mount the walk holds one reference).
void path_put_conditional(path* p, nameidata* nd)
{
    // Call this while nd still holds its own position: the comparison reads nd_path.mnt, so
    // path_put on nd_path has to come afterwards.
    dput(p->dentry);
    if (p->mnt != nd->nd_path.mnt)
        mntput(p->mnt);
}

// Moves the walk onto p and takes over the references p holds, so p must not be put afterwards. In
// RCU mode neither side holds references and the two pointers are simply replaced.
void path_to_nameidata(const path* p, nameidata* nd)
{
    if (!(nd->nd_flags & LOOKUP_RCU)) {
        dput(nd->nd_path.dentry);
        // With an unchanged mount, the single mount reference the walk holds carries over to the
        // new position; putting it here would leave the walk with none.
        if (nd->nd_path.mnt != p->mnt)
            mntput(nd->nd_path.mnt);
    }
    nd->nd_path.mnt = p->mnt;
    nd->nd_path.dentry = p->dentry;
}

static inline void set_root(nameidata* nd)
{
    // A null nd_root.mnt means the root has not been loaded for this walk. Loading it here takes a
    // reference that path_lookupat drops at the end.
    if (!nd->nd_root.mnt)
        get_fs_root(current->fs_ctx, &nd->nd_root);
}

// Copies the root without references. The loop repeats until fs_seq is unchanged, so mount and
// dentry come from one root setting and the returned dentry sequence belongs to that same root.
static unsigned set_root_rcu(nameidata* nd)
{
    fs_struct* fs = current->fs_ctx;
    unsigned seq;
    unsigned res;

    do {
        seq = read_seqcount_begin(&fs->fs_seq);
        nd->nd_root = fs->fs_root;
        res = read_dentry_seq(nd->nd_root.dentry);
    } while (read_seqcount_retry(&fs->fs_seq, seq));
    return res;
}

// Leaving RCU mode in place.

int unlazy_walk(nameidata* nd, dentry* child)
{
    // Turns an RCU position into a referenced one. Without child, nd_seq must still describe the
    // parent; with child, lookup_fast has already moved nd_seq on to the child, so the child is
    // validated against it instead. Success with a child adds one reference each to parent, child
    // and mount. On failure nothing has been taken and RCU mode is still on, so the caller has to
    // end the walk.
    fs_struct* fs = current->fs_ctx;
    dentry* parent = nd->nd_path.dentry;
    bool want_root = false;

    BUG_ON(!(nd->nd_flags & LOOKUP_RCU));
    // A root loaded in RCU mode carries no reference. It may be given one only while it is still
    // the task's root, and fs_lock keeps it so until path_get below. With LOOKUP_ROOT the caller
    // supplied the root and it is left alone.
    if (nd->nd_root.mnt && !(nd->nd_flags & LOOKUP_ROOT)) {
        want_root = true;
        spin_lock(&fs->fs_lock);
        if (nd->nd_root.mnt != fs->fs_root.mnt || nd->nd_root.dentry != fs->fs_root.dentry)
            goto err_root;
    }
    spin_lock(&parent->d_lock);
    if (!child) {
        if (read_seqcount_retry(&parent->d_seq, nd->nd_seq))
            goto err_parent;
    } else {
        // Besides a concurrent move, this catches a child reached by crossing a mount: the root of
        // a mounted tree does not have the walk's dentry as its parent.
        if (child->d_parent != parent)
            goto err_parent;
        spin_lock(&child->d_lock);
        nd->nd_path.dentry = parent;
        if (read_seqcount_retry(&child->d_seq, nd->nd_seq))
            goto err_child;
        // The child is unchanged and still attached, and an attached child pins its parent, so the
        // parent's count cannot be zero here.
        BUG_ON(!parent->d_count);
        child->d_count++;
        spin_unlock(&child->d_lock);
    }
    parent->d_count++;
    spin_unlock(&parent->d_lock);
    if (want_root) {
        path_get(&nd->nd_root);
        spin_unlock(&fs->fs_lock);
    }
    mntget(nd->nd_path.mnt);

    // The mount reference has to be taken before this, because until now vfsmount_lock was what
    // kept the mount from going away.
    br_read_unlock(&vfsmount_lock);
    nd->nd_flags &= ~LOOKUP_RCU;
    return 0;

// The labels unwind the locks in reverse order of taking, each falling into the next.
err_child:
    spin_unlock(&child->d_lock);
err_parent:
    spin_unlock(&parent->d_lock);
err_root:
    if (want_root)
        spin_unlock(&fs->fs_lock);
    return -ECHILD;
}

static inline int d_revalidate(dentry* d, unsigned int flags)
{
    return d->d_op->d_revalidate(d, flags);
}

// Ends a walk that succeeded: on a zero return nd_path holds real references and RCU mode is off;
// on an error nd_path holds nothing the caller has to put.
int complete_walk(nameidata* nd)
{
    dentry* d = nd->nd_path.dentry;
    int status;

    if (nd->nd_flags & LOOKUP_RCU) {
        nd->nd_flags &= ~LOOKUP_RCU;
        // The root was read without a reference in RCU mode; clearing it keeps path_lookupat from
        // putting a reference that was never taken.
        if (!(nd->nd_flags & LOOKUP_ROOT))
            nd->nd_root.mnt = nullptr;
        spin_lock(&d->d_lock);
        // Last validation of the RCU walk. If the dentry changed since it was sampled, the whole
        // lookup is repeated in reference mode. d_lock keeps the dentry still between this test
        // and the increment.
        if (unlikely(read_seqcount_retry(&d->d_seq, nd->nd_seq))) {
            spin_unlock(&d->d_lock);
            br_read_unlock(&vfsmount_lock);
            return -ECHILD;
        }
        BUG_ON(nd->nd_inode != d->d_inode);
        d->d_count++;
        spin_unlock(&d->d_lock);
        mntget(nd->nd_path.mnt);
        br_read_unlock(&vfsmount_lock);
    }

    // A position reached by a jump is checked once more when the
    // filesystem asks for it.
    if (likely(!(nd->nd_flags & LOOKUP_JUMPED)))
        return 0;
    if (likely(!(d->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
        return 0;

    status = d->d_op->d_weak_revalidate(d, nd->nd_flags);
    if (status > 0)
        return 0;
    // Zero from the filesystem means the object is no longer valid. It becomes -ESTALE, which
    // do_path_lookup_attempts answers with one more walk using LOOKUP_REVAL.
    if (!status)
        status = -ESTALE;
    path_put(&nd->nd_path);
    return status;
}

// Ends a walk that failed, in whichever mode it is. Call it once: a second call would find
// LOOKUP_RCU already clear and put references that were not taken.
void terminate_walk(nameidata* nd)
{
    if (!(nd->nd_flags & LOOKUP_RCU)) {
        path_put(&nd->nd_path);
    } else {
        nd->nd_flags &= ~LOOKUP_RCU;
        if (!(nd->nd_flags & LOOKUP_ROOT))
            nd->nd_root.mnt = nullptr;
        br_read_unlock(&vfsmount_lock);
    }
}

// Symbolic links.

extern "C" void nd_jump_link(nameidata* nd, path* p)
{
    // For a follow_link operation that goes straight to an object instead of supplying a body. The
    // references held in *p pass to nd, so the caller must not put them.
    path_put(&nd->nd_path);
    nd->nd_path = *p;
    nd->nd_inode = nd->nd_path.dentry->d_inode;
    nd->nd_flags |= LOOKUP_JUMPED;
}

// Walks a link body from the current position, which is the directory holding the link, or from
// the root for an absolute body. On failure nd_path has been released: link_path_walk does it for
// its own errors and the fail label for an error pointer.
static inline int __vfs_follow_link(nameidata* nd, const char* link)
{
    int ret;

    if (IS_ERR(link))
        goto fail;

    if (*link == '/') {
        set_root(nd);
        path_put(&nd->nd_path);
        nd->nd_path = nd->nd_root;
        // nd_path and nd_root now name the same place but are put separately, so the position
        // needs references of its own.
        path_get(&nd->nd_root);
        nd->nd_flags |= LOOKUP_JUMPED;
    }
    nd->nd_inode = nd->nd_path.dentry->d_inode;

    ret = link_path_walk(link, nd);
    return ret;
fail:
    path_put(&nd->nd_path);
    return PTR_ERR(link);
}

extern "C" int vfs_follow_link(nameidata* nd, const char* link)
{
    return __vfs_follow_link(nd, link);
}

// Call this only when the body is no longer needed, since the operation may free the memory
// holding it. nd_last points into that memory, so the component after the link must be walked
// first.
void put_link(nameidata* nd, path* link, void* cookie)
{
    inode* i = link->dentry->d_inode;
    if (i->i_op->put_link)
        i->i_op->put_link(link->dentry, nd, cookie);
    path_put(link);
}

// Links planted by another user in a sticky world-writable directory are
// not followed as the last component when the protection is on.
int may_follow_link(path* link, nameidata* nd)
{
    const inode* i;
    const inode* parent;

    if (!sysctl_protected_symlinks)
        return 0;

    // Following is allowed when any one of these holds: the follower owns the link, the directory
    // is not both sticky and world-writable, or directory and link have the same owner. In a
    // root-owned 1777 directory a user can follow their own links and root's, but not those of a
    // third user.
    i = link->dentry->d_inode;
    if (current_fsuid() == i->i_uid)
        return 0;

    parent = nd->nd_path.dentry->d_inode;
    if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;

    if (parent->i_uid == i->i_uid)
        return 0;

    // The refusal releases both the link and the walk position, so path_lookupat can leave its
    // loop without cleaning up.
    path_put_conditional(link, nd);
    path_put(&nd->nd_path);
    return -EACCES;
}

// Consumes the link and may move nd. On zero the caller still has to call put_link with the
// cookie; on an error the link and nd_path have been released already.
int follow_link(path* link, nameidata* nd, void** p)
{
    dentry* d = link->dentry;
    int error;
    char* s;

    BUG_ON(nd->nd_flags & LOOKUP_RCU);

    // Within one mount the link shares the walk's single mount reference. It needs its own here,
    // because the body may lead nd to another mount while the link is still held, and put_link
    // puts both parts unconditionally.
    if (link->mnt == nd->nd_path.mnt)
        mntget(link->mnt);

    error = -ELOOP;
    // Bounds the total number of links in one lookup, nested or in sequence, so links that point
    // at each other end in -ELOOP. path_lookupat resets the count.
    if (unlikely(current->total_link_count >= MAXSYMLINKS))
        goto out_put_nd_path;

    cond_resched();
    current->total_link_count++;

    touch_atime(link);
    nd_set_link(nd, nullptr);

    // Stays in place when no component gets parsed, as after nd_jump_link or a body of just "/".
    // The next walk_component then finds something other than LAST_NORM and leaves the position as
    // it is.
    nd->nd_last_type = LAST_BIND;
    *p = d->d_inode->i_op->follow_link(d, nd);
    error = PTR_ERR(*p);
    if (IS_ERR(*p))
        goto out_put_nd_path;

    error = 0;
    s = nd_get_link(nd);
    // A null body means the operation has already placed nd itself.
    if (s) {
        error = __vfs_follow_link(nd, s);
        if (unlikely(error))
            put_link(nd, link, *p);
    }
    return error;

out_put_nd_path:
    *p = nullptr;
    path_put(&nd->nd_path);
    path_put(link);
    return error;
}

// Crossing mounts.

static int follow_automount(path* p, unsigned flags, bool* need_mntput)
{
    vfsmount* mnt;
    int err;

    // -EREMOTE says that this dentry asks for an automount but cannot provide one, and it ends the
    // walk as an error.
    if (!p->dentry->d_op || !p->dentry->d_op->d_automount)
        return -EREMOTE;

    // A plain stat of an automount point does not mount it.
    if (!(flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
        p->dentry->d_inode)
        return -EISDIR;

    // Automounts share the counter with symbolic links, so a chain of them is bounded too:
    // counting from zero, the fortieth step fails.
    current->total_link_count++;
    if (current->total_link_count >= 40)
        return -ELOOP;

    mnt = p->dentry->d_op->d_automount(p);
    if (IS_ERR(mnt)) {
        // A refusal is only an error when the walk must pass through.
        if (PTR_ERR(mnt) == -EISDIR && (flags & LOOKUP_PARENT))
            return -EREMOTE;
        return PTR_ERR(mnt);
    }

    // Someone else mounted there meanwhile.
    if (!mnt)
        return 0;

    // Until the first crossing p borrows the walk's mount reference. path_put(p) below drops a
    // mount reference, so p must own one first.
    if (!*need_mntput) {
        mntget(p->mnt);
        *need_mntput = true;
    }
    err = finish_automount(mnt, p);

    switch (err) {
    case -EBUSY:
        // A concurrent mount won: go on with it.
        return 0;
    case 0:
        path_put(p);
        p->mnt = mnt;
        p->dentry = dget(mnt->mnt_root);
        return 0;
    default:
        return err;
    }
}

// Crosses whatever is managed at p and repeats, because the root of a mounted tree can itself be
// managed. Returns a negative error, 0 when p stayed within the walk's mount reference, or 1 when
// a mount reference was taken on the way. This one may sleep, so it is for reference mode.
int follow_managed(path* p, unsigned flags)
{
    vfsmount* mnt = p->mnt;
    unsigned managed;
    bool need_mntput = false;
    int ret = 0;

    while (managed = READ_ONCE(p->dentry->d_flags), managed &= DCACHE_MANAGED_DENTRY,
           unlikely(managed != 0)) {
        if (managed & DCACHE_MANAGE_TRANSIT) {
            BUG_ON(!p->dentry->d_op);
            BUG_ON(!p->dentry->d_op->d_manage);
            ret = p->dentry->d_op->d_manage(p->dentry, false);
            if (ret < 0)
                break;
        }

        if (managed & DCACHE_MOUNTED) {
            vfsmount* mounted = lookup_mnt(p);
            if (mounted) {
                dput(p->dentry);
                // The first crossing leaves the starting mount, whose reference belongs to the
                // walk; from the second on, p owns the mount reference it gives up.
                if (need_mntput)
                    mntput(p->mnt);
                p->mnt = mounted;
                p->dentry = dget(mounted->mnt_root);
                need_mntput = true;
                continue;
            }
        }

        if (managed & DCACHE_NEED_AUTOMOUNT) {
            ret = follow_automount(p, flags, &need_mntput);
            if (ret < 0)
                break;
            continue;
        }

        break;
    }

    // The extra reference taken for an automount was not used up and p is still on the starting
    // mount. Dropping it restores the rule path_put_conditional relies on: same mount, one
    // reference.
    if (need_mntput && p->mnt == mnt)
        mntput(p->mnt);
    // -EISDIR from d_manage or the automount step means "stay on this dentry", which counts as
    // success.
    if (ret == -EISDIR)
        ret = 0;
    return ret < 0 ? ret : need_mntput;
}

// Moves p from anywhere in a mount to the dentry that mount covers. Returns 0 with p untouched at
// the top of the mount tree, where a mount is its own parent.
extern "C" int follow_up(path* p)
{
    mount* mnt = real_mount(p->mnt);
    mount* parent;
    dentry* mountpoint;

    br_read_lock(&vfsmount_lock);
    parent = mnt->mnt_parent;
    if (parent == mnt) {
        br_read_unlock(&vfsmount_lock);
        return 0;
    }
    // Both references are taken under vfsmount_lock, which keeps the parent link stable; the old
    // ones are dropped after unlocking.
    mntget(&parent->mnt);
    mountpoint = dget(mnt->mnt_mountpoint);
    br_read_unlock(&vfsmount_lock);
    dput(p->dentry);
    p->dentry = mountpoint;
    mntput(p->mnt);
    p->mnt = &parent->mnt;
    return 1;
}

// Unlike follow_managed, this expects p to own its mount reference and puts it unconditionally.
extern "C" int follow_down_one(path* p)
{
    vfsmount* mounted = lookup_mnt(p);
    if (mounted) {
        dput(p->dentry);
        mntput(p->mnt);
        p->mnt = mounted;
        p->dentry = dget(mounted->mnt_root);
        return 1;
    }
    return 0;
}

// Descends through stacked mounts and asks d_manage at each managed transit point, but does not
// trigger automounts. -EISDIR from d_manage stops the descent with success.
extern "C" int follow_down(path* p)
{
    unsigned managed;
    int ret;

    while (managed = READ_ONCE(p->dentry->d_flags), managed &= DCACHE_MANAGED_DENTRY,
           unlikely(managed != 0)) {
        if (managed & DCACHE_MANAGE_TRANSIT) {
            BUG_ON(!p->dentry->d_op);
            BUG_ON(!p->dentry->d_op->d_manage);
            ret = p->dentry->d_op->d_manage(p->dentry, false);
            if (ret < 0)
                return ret == -EISDIR ? 0 : ret;
        }

        if (managed & DCACHE_MOUNTED) {
            vfsmount* mounted = lookup_mnt(p);
            if (!mounted)
                break;
            dput(p->dentry);
            mntput(p->mnt);
            p->mnt = mounted;
            p->dentry = dget(mounted->mnt_root);
            continue;
        }
        break;
    }
    return 0;
}

// The true argument tells d_manage that the caller is in RCU mode and cannot sleep; a negative
// answer sends the walk to reference mode.
static inline bool managed_dentry_might_block(dentry* d)
{
    return (d->d_flags & DCACHE_MANAGE_TRANSIT) && d->d_op->d_manage(d, true) < 0;
}

// Crossing mounts without references, in RCU mode.  False: the walk must
// continue in reference mode.
static bool __follow_mount_rcu(nameidata* nd, path* p, inode** inode_out)
{
    for (;;) {
        mount* mounted;
        if (unlikely(managed_dentry_might_block(p->dentry)))
            return false;

        if (!d_mountpoint(p->dentry))
            break;

        mounted = __lookup_mnt(p->mnt, p->dentry, 1);
        if (!mounted)
            break;
        p->mnt = &mounted->mnt;
        p->dentry = mounted->mnt.mnt_root;
        nd->nd_flags |= LOOKUP_JUMPED;
        // nd_seq must describe the dentry just entered, since later steps validate p against it.
        // It is sampled before the inode is read so that a change after the sample can be noticed.
        nd->nd_seq = read_dentry_seq(p->dentry);
        *inode_out = p->dentry->d_inode;
    }
    return true;
}

static void follow_mount_rcu(nameidata* nd)
{
    while (d_mountpoint(nd->nd_path.dentry)) {
        mount* mounted = __lookup_mnt(nd->nd_path.mnt, nd->nd_path.dentry, 1);
        if (!mounted)
            break;
        nd->nd_path.mnt = &mounted->mnt;
        nd->nd_path.dentry = mounted->mnt.mnt_root;
        nd->nd_seq = read_dentry_seq(nd->nd_path.dentry);
    }
}

// Climbs until one real step up is made: within a mount that is the parent dentry; at a mount's
// root it first moves to the covered dentry and tries again. At the walk's root ".." stays put. If
// validation fails, this function ends RCU mode itself, so walk_component returns without calling
// terminate_walk.
int follow_dotdot_rcu(nameidata* nd)
{
    if (!nd->nd_root.mnt)
        set_root_rcu(nd);

    for (;;) {
        if (nd->nd_path.dentry == nd->nd_root.dentry && nd->nd_path.mnt == nd->nd_root.mnt)
            break;
        if (nd->nd_path.dentry != nd->nd_path.mnt->mnt_root) {
            dentry* old = nd->nd_path.dentry;
            dentry* parent = old->d_parent;
            unsigned seq;

            // The parent is sampled first and the old dentry checked second: if old is unchanged,
            // the parent pointer read from it was right at the time of the sample.
            seq = read_dentry_seq(parent);
            if (read_seqcount_retry(&old->d_seq, nd->nd_seq))
                goto failed;
            nd->nd_path.dentry = parent;
            nd->nd_seq = seq;
            break;
        }
        {
            mount* mnt = real_mount(nd->nd_path.mnt);
            mount* mparent = mnt->mnt_parent;
            dentry* mountpoint = mnt->mnt_mountpoint;
            if (&mparent->mnt == nd->nd_path.mnt)
                break;
            nd->nd_path.dentry = mountpoint;
            nd->nd_path.mnt = &mparent->mnt;
            nd->nd_seq = read_dentry_seq(mountpoint);
        }
    }
    // The dentry reached may itself be covered by a mount, and the visible directory is the
    // topmost one.
    follow_mount_rcu(nd);
    nd->nd_inode = nd->nd_path.dentry->d_inode;
    return 0;

failed:
    nd->nd_flags &= ~LOOKUP_RCU;
    if (!(nd->nd_flags & LOOKUP_ROOT))
        nd->nd_root.mnt = nullptr;
    br_read_unlock(&vfsmount_lock);
    return -ECHILD;
}

// Crosses down every mount stacked on the position, with references.
static void follow_mount(path* p)
{
    while (d_mountpoint(p->dentry)) {
        vfsmount* mounted = lookup_mnt(p);
        if (!mounted)
            break;
        dput(p->dentry);
        mntput(p->mnt);
        p->mnt = mounted;
        p->dentry = dget(mounted->mnt_root);
    }
}

// The same climb as follow_dotdot_rcu, but with references and no retry, so it returns 0.
int follow_dotdot(nameidata* nd)
{
    set_root(nd);

    for (;;) {
        dentry* old = nd->nd_path.dentry;

        if (nd->nd_path.dentry == nd->nd_root.dentry && nd->nd_path.mnt == nd->nd_root.mnt)
            break;
        if (nd->nd_path.dentry != nd->nd_path.mnt->mnt_root) {
            // The parent is pinned before old is put, because the reference on old is what keeps
            // the parent in place until then.
            nd->nd_path.dentry = dget_parent(nd->nd_path.dentry);
            dput(old);
            break;
        }
        if (!follow_up(&nd->nd_path))
            break;
    }
    follow_mount(&nd->nd_path);
    nd->nd_inode = nd->nd_path.dentry->d_inode;
    return 0;
}

// One component.

dentry* lookup_dcache(qstr* name, dentry* dir, unsigned int flags, bool* need_lookup)
{
    dentry* d;
    int error;

    *need_lookup = false;
    // On return, need_lookup set means d is a fresh dentry the filesystem has not filled in yet;
    // clear means d is a usable cached entry or an error pointer.
    d = d_lookup(dir, name);
    if (d) {
        if (d->d_flags & DCACHE_OP_REVALIDATE) {
            error = d_revalidate(d, flags);
            // A negative result is an error to pass on. Zero means stale: if d_invalidate can drop
            // the dentry, a new one replaces it below; if it cannot, the existing dentry is used
            // after all.
            if (unlikely(error <= 0)) {
                if (error < 0) {
                    dput(d);
                    return ERR_PTR(error);
                } else if (!d_invalidate(d)) {
                    dput(d);
                    d = nullptr;
                }
            }
        }
    }

    if (!d) {
        d = d_alloc(dir, name);
        if (unlikely(!d))
            return ERR_PTR(-ENOMEM);
        *need_lookup = true;
    }
    return d;
}

// Asks the filesystem; the caller holds the directory's i_mutex.
dentry* lookup_real(inode* dir, dentry* d, unsigned int flags)
{
    dentry* old;

    // A removed directory has no entries.
    if (unlikely(IS_DEADDIR(dir))) {
        dput(d);
        return ERR_PTR(-ENOENT);
    }

    // A null result means the filesystem filled in d itself; otherwise it supplied another dentry,
    // or an error pointer, and that replaces d. The caller's reference on d is consumed either
    // way.
    old = dir->i_op->lookup(dir, d, flags);
    if (unlikely(old)) {
        dput(d);
        d = old;
    }
    return d;
}

// The caller holds base's i_mutex, so no second task can add the same name between the cache miss
// and the filesystem lookup.
dentry* __lookup_hash(qstr* name, dentry* base, unsigned int flags)
{
    bool need_lookup;
    dentry* d = lookup_dcache(name, base, flags, &need_lookup);
    if (!need_lookup)
        return d;
    return lookup_real(base->d_inode, d, flags);
}

// Returns 0 with p and inode_out set, 1 when the name is not usable from the cache and lookup_slow
// must run, or a negative error. A return of 1 implies reference mode, as the RCU branch leaves
// that mode before reaching it.
int lookup_fast(nameidata* nd, path* p, inode** inode_out)
{
    vfsmount* mnt = nd->nd_path.mnt;
    dentry* d;
    dentry* parent = nd->nd_path.dentry;
    int need_reval = 1;
    int status = 1;
    int err;

    if (nd->nd_flags & LOOKUP_RCU) {
        unsigned seq;
        d = __d_lookup_rcu(parent, &nd->nd_last, &seq, nd->nd_inode);
        if (!d)
            goto unlazy;

        // The inode read must come from the sampled state of the child,
        // and the parent must not have moved since the walk stood on it.
        *inode_out = d->d_inode;
        if (read_seqcount_retry(&d->d_seq, seq))
            return -ECHILD;
        if (__read_seqcount_retry(&parent->d_seq, nd->nd_seq))
            return -ECHILD;
        // From here nd_seq describes the child while nd_path is still the parent. unlazy_walk is
        // therefore given the child and validates that one.
        nd->nd_seq = seq;

        if (unlikely(d->d_flags & DCACHE_OP_REVALIDATE)) {
            status = d_revalidate(d, nd->nd_flags);
            if (unlikely(status <= 0)) {
                // -ECHILD means the filesystem could not decide without sleeping, so it is asked
                // again after leaving RCU mode. A different answer is final and is used below
                // without a second call.
                if (status != -ECHILD)
                    need_reval = 0;
                goto unlazy;
            }
        }
        p->mnt = mnt;
        p->dentry = d;
        if (unlikely(!__follow_mount_rcu(nd, p, inode_out)))
            goto unlazy;
        if (unlikely(p->dentry->d_flags & DCACHE_NEED_AUTOMOUNT))
            goto unlazy;
        return 0;
    unlazy:
        // A null d is passed on a cache miss, in which case the parent is validated instead. After
        // success d, if present, carries a reference, just as after __d_lookup.
        if (unlazy_walk(nd, d))
            return -ECHILD;
    } else {
        d = __d_lookup(parent, &nd->nd_last);
    }

    if (unlikely(!d))
        goto need_lookup;

    if (unlikely(d->d_flags & DCACHE_OP_REVALIDATE) && need_reval)
        status = d_revalidate(d, nd->nd_flags);
    if (unlikely(status <= 0)) {
        if (status < 0) {
            dput(d);
            return status;
        }
        // Zero means the stale dentry was dropped and the name has to be looked up afresh;
        // otherwise it is still in use and the walk carries on with it.
        if (!d_invalidate(d)) {
            dput(d);
            goto need_lookup;
        }
    }

    p->mnt = mnt;
    p->dentry = d;
    err = follow_managed(p, nd->nd_flags);
    if (unlikely(err < 0)) {
        path_put_conditional(p, nd);
        return err;
    }
    if (err)
        nd->nd_flags |= LOOKUP_JUMPED;
    *inode_out = p->dentry->d_inode;
    return 0;

need_lookup:
    return 1;
}

// Runs in reference mode only, because taking i_mutex can sleep. __lookup_hash searches the cache
// again under the mutex, since another task may have added the name after lookup_fast missed it.
int lookup_slow(nameidata* nd, path* p)
{
    dentry* d;
    dentry* parent = nd->nd_path.dentry;
    int err;

    BUG_ON(nd->nd_flags & LOOKUP_RCU);
    mutex_lock(&parent->d_inode->i_mutex);
    d = __lookup_hash(&nd->nd_last, parent, nd->nd_flags);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (IS_ERR(d))
        return PTR_ERR(d);
    p->mnt = nd->nd_path.mnt;
    p->dentry = d;
    err = follow_managed(p, nd->nd_flags);
    if (unlikely(err < 0)) {
        path_put_conditional(p, nd);
        return err;
    }
    if (err)
        nd->nd_flags |= LOOKUP_JUMPED;
    return 0;
}

// Tries the search check without sleeping first. If that answers -ECHILD, the walk switches to
// references and the check is repeated in a form that may block.
static inline int may_lookup(nameidata* nd)
{
    if (nd->nd_flags & LOOKUP_RCU) {
        int err = __inode_permission(nd->nd_inode, MAY_EXEC | MAY_NOT_BLOCK);
        if (err != -ECHILD)
            return err;
        if (unlazy_walk(nd, nullptr))
            return -ECHILD;
    }
    return __inode_permission(nd->nd_inode, MAY_EXEC);
}

// "." and the jump-like types leave the position unchanged; only ".." moves it.
static inline int handle_dots(nameidata* nd, int type)
{
    if (type == LAST_DOTDOT) {
        if (nd->nd_flags & LOOKUP_RCU) {
            if (follow_dotdot_rcu(nd))
                return -ECHILD;
        } else {
            return follow_dotdot(nd);
        }
    }
    return 0;
}

// Whether an inode has a follow_link operation, cached the first time.
bool should_follow_link(inode* i, int follow)
{
    if (likely(!(i->i_opflags & IOP_NOFOLLOW))) {
        if (likely(i->i_op->follow_link))
            return follow;

        spin_lock(&i->i_lock);
        i->i_opflags |= IOP_NOFOLLOW;
        spin_unlock(&i->i_lock);
    }
    return false;
}

// Takes one step. Returns 0 when nd has moved on to the component, 1 when p is a link to be
// followed with nd still at the directory, or a negative error after the walk has been ended here.
int walk_component(nameidata* nd, path* p, int follow)
{
    inode* i;
    int err;

    if (unlikely(nd->nd_last_type != LAST_NORM))
        return handle_dots(nd, nd->nd_last_type);
    err = lookup_fast(nd, p, &i);
    if (unlikely(err)) {
        if (err < 0)
            goto out_err;

        err = lookup_slow(nd, p);
        if (err < 0)
            goto out_err;

        i = p->dentry->d_inode;
    }
    err = -ENOENT;
    // The dentry exists but has no inode: the name is known to be absent.
    if (!i)
        goto out_path_put;

    if (should_follow_link(i, follow)) {
        if (nd->nd_flags & LOOKUP_RCU) {
            // Following a link may sleep, so references are needed now. If the link lies across a
            // mount, unlazy_walk refuses it and the lookup restarts in reference mode.
            if (unlikely(unlazy_walk(nd, p->dentry))) {
                err = -ECHILD;
                goto out_err;
            }
        }
        BUG_ON(i != p->dentry->d_inode);
        return 1;
    }
    path_to_nameidata(p, nd);
    nd->nd_inode = i;
    return 0;

out_path_put:
    // Moving nd on to p first lets terminate_walk release both with one call.
    path_to_nameidata(p, nd);
out_err:
    terminate_walk(nd);
    return err;
}

// A link met in the middle of a path: the body is walked in its place,
// nested up to eight deep.
static inline int nested_symlink(path* p, nameidata* nd)
{
    int res;

    // link_path_walk and nested_symlink call each other for links inside link bodies, so this
    // limit bounds the kernel stack. It counts depth, whereas total_link_count counts links over
    // the whole lookup.
    if (unlikely(current->link_count >= MAX_NESTED_LINKS)) {
        path_put_conditional(p, nd);
        path_put(&nd->nd_path);
        return -ELOOP;
    }
    BUG_ON(nd->nd_depth >= MAX_NESTED_LINKS);

    nd->nd_depth++;
    current->link_count++;

    do {
        // walk_component reuses *p for the next component, so the link being followed is kept in a
        // copy until put_link.
        path link = *p;
        void* cookie;

        res = follow_link(&link, nd, &cookie);
        if (res)
            break;
        // The body's last component is left unwalked in nd_last and is walked here, before
        // put_link releases the text it points into. A result of 1 means it is itself a link, and
        // the loop follows it at the same depth.
        res = walk_component(nd, p, LOOKUP_FOLLOW);
        put_link(nd, &link, cookie);
    } while (res > 0);

    current->link_count--;
    nd->nd_depth--;
    return res;
}

// Whether the inode can be searched like a directory. A present lookup operation is remembered in
// i_opflags; its absence is not, so non-directories are tested again on each call.
bool can_lookup(inode* i)
{
    if (likely(i->i_opflags & IOP_LOOKUP))
        return true;
    if (likely(!i->i_op->lookup))
        return false;

    spin_lock_guard g(&i->i_lock);
    i->i_opflags |= IOP_LOOKUP;
    return true;
}

// Walks everything but the last component, which it leaves in nd_last for the caller. For
// "/usr//bin/" it skips the slash, scans "usr" (len 3, advanced to 5 past both slashes), steps
// into it, then returns 0 at "bin" with nd_last.name[3] still '/'. On an error the walk has been
// ended already.
int link_path_walk(const char* name, nameidata* nd)
{
    path next;
    int err;

    while (*name == '/')
        name++;
    // Nothing but slashes: nd_last_type keeps the value it had before the call, LAST_ROOT from
    // path_init or LAST_BIND from follow_link.
    if (!*name)
        return 0;

    for (;;) {
        qstr this_name;
        unsigned int len;
        unsigned int hash;
        int type;

        // Search permission is checked in each directory before a name is looked up in it, the
        // directory of the last component included.
        err = may_lookup(nd);
        if (err)
            break;

        // Scan and hash the component.
        hash = 0;
        len = 0;
        {
            const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
            while (s[len] && s[len] != '/') {
                unsigned int c = s[len];
                hash = (hash + (c << 4) + (c >> 4)) * 11;
                len++;
            }
        }
        this_name.name = reinterpret_cast<const unsigned char*>(name);
        this_name.len = len;
        this_name.hash = hash;

        type = LAST_NORM;
        if (name[0] == '.') {
            // Only lengths 1 and 2 can be special; a name such as "..." or ".profile" stays
            // LAST_NORM.
            switch (len) {
            case 2:
                if (name[1] == '.') {
                    type = LAST_DOTDOT;
                    // ".." can arrive at a directory without a lookup of its name, so
                    // complete_walk may have to revalidate it. An ordinary component clears the
                    // flag again.
                    nd->nd_flags |= LOOKUP_JUMPED;
                }
                break;
            case 1:
                type = LAST_DOT;
            }
        }
        if (likely(type == LAST_NORM)) {
            dentry* parent = nd->nd_path.dentry;
            nd->nd_flags &= ~LOOKUP_JUMPED;
            if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
                // A filesystem with its own idea of equal names, such as one ignoring case,
                // replaces the hash here.
                err = parent->d_op->d_hash(parent, nd->nd_inode, &this_name);
                if (err < 0)
                    break;
            }
        }

        nd->nd_last = this_name;
        nd->nd_last_type = type;

        if (!name[len])
            return 0;
        // Trailing slashes are left for the caller to see after nd_last.
        do {
            len++;
        } while (unlikely(name[len] == '/'));
        if (!name[len])
            return 0;

        name += len;

        err = walk_component(nd, &next, LOOKUP_FOLLOW);
        // Returns directly instead of breaking out, because walk_component and nested_symlink have
        // already released the position; reaching terminate_walk would release it twice.
        if (err < 0)
            return err;

        if (err) {
            err = nested_symlink(&next, nd);
            if (err)
                return err;
        }
        if (!can_lookup(nd->nd_inode)) {
            err = -ENOTDIR;
            break;
        }
    }
    terminate_walk(nd);
    return err;
}

// Sets the starting point: a root given by the caller, the task's root for an absolute name, the
// current directory, or an open descriptor. On success the walk holds either references or
// vfsmount_lock; on an error it holds neither.
int path_init(int dfd, const char* name, unsigned int flags, nameidata* nd, file** fp)
{
    int retval = 0;

    nd->nd_last_type = LAST_ROOT;
    // The start counts as a jump, since it was not reached by looking up a name.
    nd->nd_flags = flags | LOOKUP_JUMPED;
    nd->nd_depth = 0;
    if (flags & LOOKUP_ROOT) {
        inode* i = nd->nd_root.dentry->d_inode;
        if (*name) {
            if (!can_lookup(i))
                return -ENOTDIR;
            retval = __inode_permission(i, MAY_EXEC);
            if (retval)
                return retval;
        }
        nd->nd_path = nd->nd_root;
        nd->nd_inode = i;
        if (flags & LOOKUP_RCU) {
            br_read_lock(&vfsmount_lock);
            nd->nd_seq = read_dentry_seq(nd->nd_path.dentry);
        } else {
            path_get(&nd->nd_path);
        }
        return 0;
    }

    nd->nd_root.mnt = nullptr;

    if (*name == '/') {
        if (flags & LOOKUP_RCU) {
            br_read_lock(&vfsmount_lock);
            nd->nd_seq = set_root_rcu(nd);
        } else {
            set_root(nd);
            // set_root's reference belongs to nd_root; this second one is for nd_path, which is
            // put separately.
            path_get(&nd->nd_root);
        }
        nd->nd_path = nd->nd_root;
    } else if (dfd == AT_FDCWD) {
        if (flags & LOOKUP_RCU) {
            fs_struct* fs = current->fs_ctx;
            unsigned seq;

            br_read_lock(&vfsmount_lock);
            // Rereads until fs_seq holds still, so that mount, dentry and nd_seq belong to the
            // same current directory even if another thread changes it meanwhile.
            do {
                seq = read_seqcount_begin(&fs->fs_seq);
                nd->nd_path = fs->fs_pwd;
                nd->nd_seq = read_dentry_seq(nd->nd_path.dentry);
            } while (read_seqcount_retry(&fs->fs_seq, seq));
        } else {
            get_fs_pwd(current->fs_ctx, &nd->nd_path);
        }
    } else {
        // The start is a directory named by a descriptor.
        int fput_needed;
        file* f = fget_raw_light(dfd, &fput_needed);
        dentry* d;

        if (!f)
            return -EBADF;

        d = f->f_path.dentry;

        // An empty name refers to the descriptor's object itself, so it need not be a directory.
        if (*name) {
            if (!can_lookup(d->d_inode)) {
                fput_light(f, fput_needed);
                return -ENOTDIR;
            }
        }

        nd->nd_path = f->f_path;
        if (flags & LOOKUP_RCU) {
            // The RCU walk takes no reference on the path, so the open file has to keep it alive.
            // It is handed back through fp and put by path_lookupat once the walk is over.
            if (fput_needed)
                *fp = f;
            nd->nd_seq = read_dentry_seq(d);
            br_read_lock(&vfsmount_lock);
        } else {
            path_get(&f->f_path);
            fput_light(f, fput_needed);
        }
    }

    nd->nd_inode = nd->nd_path.dentry->d_inode;
    return 0;
}

static inline int lookup_last(nameidata* nd, path* p)
{
    // A name with a trailing slash must be a directory, and a link there is followed: "link/"
    // means the target, not the link.
    if (nd->nd_last_type == LAST_NORM && nd->nd_last.name[nd->nd_last.len])
        nd->nd_flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;

    nd->nd_flags &= ~LOOKUP_PARENT;
    return walk_component(nd, p, nd->nd_flags & LOOKUP_FOLLOW);
}

// One complete lookup in the mode given by flags: choose the start, walk to the last component,
// resolve it and any chain of links it begins, then settle the references. On success the caller
// owns nd_path; on an error nothing is left to release.
static int path_lookupat(int dfd, const char* name, unsigned int flags, nameidata* nd)
{
    file* base = nullptr;
    path p;
    int err;

    err = path_init(dfd, name, flags | LOOKUP_PARENT, nd, &base);
    if (unlikely(err))
        return err;

    current->total_link_count = 0;
    err = link_path_walk(name, nd);

    if (!err && !(flags & LOOKUP_PARENT)) {
        err = lookup_last(nd, &p);
        while (err > 0) {
            void* cookie;
            path link = p;
            err = may_follow_link(&link, nd);
            if (unlikely(err))
                break;
            // While a link body is walked its components are in the middle of the path again;
            // lookup_last clears the flag when the final one is reached.
            nd->nd_flags |= LOOKUP_PARENT;
            err = follow_link(&link, nd, &cookie);
            if (err)
                break;
            err = lookup_last(nd, &p);
            put_link(nd, &link, cookie);
        }
    }

    // On an error the walk has already been ended, so completing it would touch released state.
    if (!err)
        err = complete_walk(nd);

    if (!err && (nd->nd_flags & LOOKUP_DIRECTORY)) {
        if (!can_lookup(nd->nd_inode)) {
            path_put(&nd->nd_path);
            err = -ENOTDIR;
        }
    }

    if (base)
        fput(base);

    // Drops the reference on a root loaded during the walk. A root given with LOOKUP_ROOT belongs
    // to the caller and stays.
    if (nd->nd_root.mnt && !(nd->nd_flags & LOOKUP_ROOT)) {
        path_put(&nd->nd_root);
        nd->nd_root.mnt = nullptr;
    }
    return err;
}

// Every lookup starts without locks; a give-up repeats it with references,
// a stale result once more with revalidation.
static int do_path_lookup_attempts(int dfd, const char* name, unsigned int flags, nameidata* nd)
{
    int retval = path_lookupat(dfd, name, flags | LOOKUP_RCU, nd);
    // The order matters: the second walk may itself return -ESTALE, and the third then runs in
    // reference mode, because LOOKUP_RCU is not added to it.
    if (unlikely(retval == -ECHILD))
        retval = path_lookupat(dfd, name, flags, nd);
    if (unlikely(retval == -ESTALE))
        retval = path_lookupat(dfd, name, flags | LOOKUP_REVAL, nd);
    return retval;
}

int filename_lookup(int dfd, filename* name, unsigned int flags, nameidata* nd)
{
    return do_path_lookup_attempts(dfd, name->fn_name, flags, nd);
}

// On success *p takes over the references of the walk and the caller releases them with path_put;
// on an error *p is not written.
extern "C" int kern_path(const char* name, unsigned int flags, path* p)
{
    nameidata nd;
    int res = do_path_lookup_attempts(AT_FDCWD, name, flags, &nd);
    if (!res)
        *p = nd.nd_path;
    return res;
}

// Looks a name up relative to d and mnt, which also act as the root: ".." does not climb above
// them and an absolute link starts from them. The walk takes no lasting reference on that root, so
// the caller must hold it throughout.
extern "C" int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned int flags,
                               path* p)
{
    nameidata nd;
    int err;

    BUG_ON(flags & LOOKUP_PARENT);
    nd.nd_root.dentry = d;
    nd.nd_root.mnt = mnt;
    err = do_path_lookup_attempts(AT_FDCWD, name, flags | LOOKUP_ROOT, &nd);
    if (!err)
        *p = nd.nd_path;
    return err;
}

extern "C" int user_path_at_empty(int dfd, const char* name, unsigned flags, path* p, int* empty)
{
    nameidata nd;
    filename* tmp = getname_flags(name, flags, empty);
    int err = PTR_ERR(tmp);

    if (!IS_ERR(tmp)) {
        BUG_ON(flags & LOOKUP_PARENT);
        err = filename_lookup(dfd, tmp, flags, &nd);
        // The walk has ended and only the path is used from here on, so the copy that nd_last
        // points into can go.
        putname(tmp);
        if (!err)
            *p = nd.nd_path;
    }
    return err;
}

extern "C" int user_path_at(int dfd, const char* name, unsigned flags, path* p)
{
    return user_path_at_empty(dfd, name, flags, p, nullptr);
}

// A parent lookup of a user name for the directory system calls; the name
// copy is returned for the caller to release.
filename* user_path_parent(int dfd, const char* pathname, nameidata* nd, unsigned int flags)
{
    filename* s = getname(pathname);
    int error;

    // Only LOOKUP_REVAL is accepted from the caller, which lets it retry after -ESTALE.
    flags &= LOOKUP_REVAL;
    if (IS_ERR(s))
        return s;

    error = filename_lookup(dfd, s, flags | LOOKUP_PARENT, nd);
    if (error) {
        putname(s);
        return ERR_PTR(error);
    }
    // nd_last still points into this copy, so the caller must finish with nd_last before releasing
    // it, and must put nd_path as well.
    return s;
}

// Looks up one plain name in a directory without a path walk, so mounts and links are not
// followed. The caller holds base's i_mutex. A name that does not exist yields a dentry without an
// inode, not an error.
extern "C" dentry* lookup_one_len(const char* name, dentry* base, int len)
{
    qstr this_name;
    unsigned int c;
    int err;

    WARN_ON_ONCE(!mutex_is_locked(&base->d_inode->i_mutex));

    this_name.name = reinterpret_cast<const unsigned char*>(name);
    this_name.len = len;
    this_name.hash = full_name_hash(this_name.name, len);
    if (!len)
        return ERR_PTR(-EACCES);

    if (unlikely(name[0] == '.')) {
        // Refuses "." and "..", as well as the empty name above, because they do not name an entry
        // of their own.
        if (len < 2 || (len == 2 && name[1] == '.'))
            return ERR_PTR(-EACCES);
    }

    while (len--) {
        c = *(const unsigned char*)name++;
        if (c == '/' || c == '\0')
            return ERR_PTR(-EACCES);
    }
    if (base->d_flags & DCACHE_OP_HASH) {
        int res = base->d_op->d_hash(base, base->d_inode, &this_name);
        if (res < 0)
            return ERR_PTR(res);
    }

    err = __inode_permission(base->d_inode, MAY_EXEC);
    if (err)
        return ERR_PTR(err);

    return __lookup_hash(&this_name, base, 0);
}

// On success the caller gets a dentry without an inode, the parent's i_mutex held, write access to
// the mount and references in *p; done_path_create undoes them. On an error nothing stays held.
extern "C" dentry* kern_path_create(int dfd, const char* pathname, path* p, unsigned int lookup_flags)
{
    dentry* d = ERR_PTR(-EEXIST);
    nameidata nd;
    int err2;
    int error;
    bool is_dir = (lookup_flags & LOOKUP_DIRECTORY);

    // Only revalidation of the caller's flags matters here.
    lookup_flags &= LOOKUP_REVAL;

    error = do_path_lookup_attempts(dfd, pathname, LOOKUP_PARENT | lookup_flags, &nd);
    if (error)
        return ERR_PTR(error);

    // "." , ".." and "/" cannot be created.
    if (nd.nd_last_type != LAST_NORM)
        goto out;
    nd.nd_flags &= ~LOOKUP_PARENT;
    nd.nd_flags |= LOOKUP_CREATE | LOOKUP_EXCL;

    // Write access is asked for before the lock, but a refusal is only
    // reported once it is known that the name is free.
    err2 = mnt_want_write(nd.nd_path.mnt);
    // The nesting class 1 marks this as a parent directory's mutex for lock checking, so that
    // taking a child's i_mutex under it is not reported as a deadlock.
    mutex_lock_nested(&nd.nd_path.dentry->d_inode->i_mutex, 1);
    d = __lookup_hash(&nd.nd_last, nd.nd_path.dentry, nd.nd_flags);
    if (IS_ERR(d))
        goto unlock;

    error = -EEXIST;
    // d is created for a missing name too, so an inode is what shows that the name is taken. This
    // test comes before the one for err2, so an existing name on a read-only mount gives -EEXIST
    // and not -EROFS.
    if (d->d_inode)
        goto fail;
    // A trailing slash on the name of something that is not a directory.
    if (unlikely(!is_dir && nd.nd_last.name[nd.nd_last.len])) {
        error = -ENOENT;
        goto fail;
    }
    if (unlikely(err2)) {
        error = err2;
        goto fail;
    }
    *p = nd.nd_path;
    return d;
fail:
    dput(d);
    d = ERR_PTR(error);
unlock:
    mutex_unlock(&nd.nd_path.dentry->d_inode->i_mutex);
    // Write access is given back only if it was obtained; err2 is nonzero when mnt_want_write
    // failed.
    if (!err2)
        mnt_drop_write(nd.nd_path.mnt);
out:
    path_put(&nd.nd_path);
    return d;
}

// Must be called after a successful kern_path_create, whether or not the object was then made. The
// path goes last, because the mutex and the mount being released are reached through it.
extern "C" void done_path_create(path* p, dentry* d)
{
    dput(d);
    mutex_unlock(&p->dentry->d_inode->i_mutex);
    mnt_drop_write(p->mnt);
    path_put(p);
}

extern "C" dentry* user_path_create(int dfd, const char* pathname, path* p, unsigned int lookup_flags)
{
    filename* tmp = getname(pathname);
    dentry* res;
    if (IS_ERR(tmp))
        return ERR_CAST(tmp);
    res = kern_path_create(dfd, tmp->fn_name, p, lookup_flags);
    putname(tmp);
    return res;
}

// Finds the last component with its parent locked, without asking for write access to the mount.
// On success the caller has to unlock the parent's i_mutex, put the dentry and put the path; the
// dentry has no inode if the name does not exist.
extern "C" dentry* kern_path_locked(const char* name, path* p)
{
    nameidata nd;
    dentry* d;
    int err = do_path_lookup_attempts(AT_FDCWD, name, LOOKUP_PARENT, &nd);
    if (err)
        return ERR_PTR(err);
    if (nd.nd_last_type != LAST_NORM) {
        path_put(&nd.nd_path);
        return ERR_PTR(-EINVAL);
    }
    mutex_lock_nested(&nd.nd_path.dentry->d_inode->i_mutex, 1);
    d = __lookup_hash(&nd.nd_last, nd.nd_path.dentry, 0);
    if (IS_ERR(d)) {
        mutex_unlock(&nd.nd_path.dentry->d_inode->i_mutex);
        path_put(&nd.nd_path);
        return d;
    }
    *p = nd.nd_path;
    return d;
}
