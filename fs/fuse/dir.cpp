// Names and attributes of a FUSE mount: lookups with cached entries that
// expire when the daemon says, revalidation, GETATTR and SETATTR (with the
// truncate gate that keeps page write-back out of a size change), and the
// permission decision, by the daemon or from the mode bits with
// "default_permissions".  Also the inode and dentry operation tables.
#include <drelm/fs.h>
#include <drelm/namei.h>
#include <drelm/pagemap.h>
#include <drelm/jiffies.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/log2.h>
#include <drelm/stat.h>
#include <drelm/cred.h>

#include "fuse_i.h"

namespace {

// Shared by fuse_lookup_name and fuse_dentry_revalidate. The request stores pointers to the name
// and to outarg without copying them here, so both must stay in place until fuse_request_send has
// returned.
void fuse_lookup_init(fuse_conn* fc, fuse_req* req, u64 nodeid, const qstr* name, fuse_entry_out* outarg)
{
    // An older daemon fills a shorter reply. Cleared first, the tail it leaves out reads as zero
    // instead of leftover stack contents.
    memset(outarg, 0, sizeof(*outarg));
    req->in.h.opcode = FUSE_LOOKUP;
    req->in.h.nodeid = nodeid;
    req->in.numargs = 1;
    // The length in a qstr leaves out the terminating NUL, which the daemon expects: "foo" has len
    // 3 and goes out as 4 bytes.
    req->in.args[0].size = name->len + 1;
    req->in.args[0].value = name->name;
    req->out.numargs = 1;
    req->out.args[0].size = fc->minor < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof(fuse_entry_out);
    req->out.args[0].value = outarg;
}

u64 attr_timeout(const fuse_attr_out* o) { return fuse_time_to_jiffies(o->attr_valid, o->attr_valid_nsec); }

// Leaves a hint on the directory that fuse_use_readdirplus tests and clears. With the automatic
// mode on, names being looked up one by one thus turn a later read of the directory into
// READDIRPLUS.
void fuse_advise_use_readdirplus(inode* dir)
{
    set_bit(FUSE_I_ADVISE_RDPLUS, &get_fuse_inode(dir)->state);
}

// Returns 1 to keep the dentry, 0 to have the name looked up anew, and -ECHILD to be called again
// outside the RCU walk. An expired positive entry costs one LOOKUP. It survives if the reply gives
// the same node id and file type, and then its attributes and expiry are renewed; a failed request
// gives 0.
int fuse_dentry_revalidate(dentry* entry, unsigned int flags)
{
    // Read a single time, so that the tests below work on one value even if d_inode changes
    // meanwhile.
    inode* ino = ACCESS_ONCE(entry->d_inode);
    if (ino && is_bad_inode(ino))
        return 0;

    // The entry is still good in the tick of its expiry. A time of 0, as
    // fuse_invalidate_entry_cache sets it, lies in the past and fails here.
    if (fuse_dentry_time(entry) >= get_jiffies_64()) {
        if (ino) {
            fuse_conn* fc = get_fuse_conn(ino);
            if (fc->readdirplus_auto) {
                dentry* parent = dget_parent(entry);
                fuse_advise_use_readdirplus(parent->d_inode);
                dput(parent);
            }
        }
        return 1;
    }

    // From here on the code allocates memory and waits for the daemon, which an RCU walk must not
    // do.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    // A negative dentry that expired is looked up afresh.
    if (!ino)
        return 0;

    fuse_conn* fc = get_fuse_conn(ino);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return 0;
    // Allocated before the LOOKUP is sent: once the daemon has counted a lookup, handing it back
    // must not fail for lack of memory.
    fuse_forget_link* forget = fuse_alloc_forget();
    if (!forget) {
        fuse_put_request(fc, req);
        return 0;
    }

    // Sampled before the request leaves, so that fuse_change_attributes can tell a reply that was
    // overtaken by a change, such as fuse_link or fuse_unlink raising the counter, from a current
    // one.
    u64 attr_version = fuse_get_attr_version(fc);
    fuse_entry_out outarg;
    dentry* parent = dget_parent(entry);
    fuse_lookup_init(fc, req, get_node_id(parent->d_inode), &entry->d_name, &outarg);
    fuse_request_send(fc, req);
    dput(parent);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    // Node id 0 says that the name is gone; as -ENOENT it joins the error path, which drops the
    // dentry.
    if (!err && !outarg.nodeid)
        err = -ENOENT;
    if (!err) {
        // The name now leads to another node. The daemon counted a lookup on that node, but no
        // inode here holds it, so one is given back. The queue takes over the forget link, which
        // is why this path has no kfree.
        if (outarg.nodeid != get_node_id(ino)) {
            fuse_queue_forget(fc, forget, outarg.nodeid, 1);
            return 0;
        }
        // This LOOKUP raised the daemon's count for the node by one. nlookup has to follow, or a
        // later forget would return too few.
        spin_lock(&fc->lock);
        get_fuse_inode(ino)->nlookup++;
        spin_unlock(&fc->lock);
    }
    kfree(forget);
    // The XOR leaves the bits that differ. A cached 0100644 against a reply of 0100600 differs in
    // permissions alone and passes; against 0040755 the type bits differ and the dentry is
    // refused.
    if (err || ((outarg.attr.mode ^ ino->i_mode) & S_IFMT))
        return 0;

    fuse_change_attributes(ino, &outarg.attr, entry_attr_timeout(&outarg), attr_version);
    fuse_change_entry_timeout(entry, &outarg);
    return 1;
}

// A directory appears at one place only: an old connected alias goes, and
// one still in use makes the lookup fail.
dentry* fuse_d_add_directory(dentry* entry, inode* ino)
{
    // The caller holds inst_mutex, which create_new_entry takes as well, so that looking for an
    // alias and attaching the inode are one step. A found alias comes with a reference, which both
    // branches drop.
    dentry* alias = d_find_alias(ino);
    if (alias && !(alias->d_flags & DCACHE_DISCONNECTED)) {
        fuse_invalidate_entry(alias);
        dput(alias);
        // Tested after dput, because our own reference would keep the alias on the list. If one is
        // left now, the old place could not be detached.
        if (!hlist_empty(&ino->i_aliases))
            return static_cast<dentry*>(ERR_PTR(-EBUSY));
    } else {
        dput(alias);
    }
    return d_splice_alias(ino, entry);
}

// GETATTR sleeps, so a caller that may not block gets -ECHILD and has to repeat the check in
// blocking mode. No stat buffer is passed: the aim is to refresh the mode held in the inode.
int fuse_perm_getattr(inode* ino, int mask)
{
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    return fuse_do_getattr(ino, nullptr, nullptr);
}

// Asks the daemon for the decision. If it answers -ENOSYS, the connection remembers that in
// no_access, and this call and later ones allow the access without a request.
int fuse_access(inode* ino, int mask)
{
    fuse_conn* fc = get_fuse_conn(ino);
    if (fc->no_access)
        return 0;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_access_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    // Modifiers such as MAY_CHDIR or MAY_NOT_BLOCK concern the kernel alone, so just the three
    // access bits are sent.
    inarg.mask = mask & (MAY_READ | MAY_WRITE | MAY_EXEC);
    req->in.h.opcode = FUSE_ACCESS;
    req->in.h.nodeid = get_node_id(ino);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (err == -ENOSYS) {
        fc->no_access = 1;
        err = 0;
    }
    return err;
}

// Decides whether a requested modification time is passed on. An ftruncate carries ATTR_SIZE and
// ATTR_FILE and gives false; a truncate by path has neither ATTR_FILE nor ATTR_OPEN and gives
// true. An explicitly set time wins over both.
bool update_mtime(unsigned ivalid)
{
    if (ivalid & ATTR_MTIME_SET)
        return true;
    // An open with truncation or an ftruncate leaves the time to the daemon.
    if ((ivalid & ATTR_SIZE) && (ivalid & (ATTR_OPEN | ATTR_FILE)))
        return false;
    return true;
}

// Expects arg zeroed: valid bits are added with OR, and fields that are not being changed are left
// untouched.
void iattr_to_fattr(const iattr* ia, fuse_setattr_in* arg)
{
    unsigned ivalid = ia->ia_valid;
    if (ivalid & ATTR_MODE) {
        arg->valid |= FATTR_MODE;
        arg->mode = ia->ia_mode;
    }
    if (ivalid & ATTR_UID) {
        arg->valid |= FATTR_UID;
        arg->uid = ia->ia_uid;
    }
    if (ivalid & ATTR_GID) {
        arg->valid |= FATTR_GID;
        arg->gid = ia->ia_gid;
    }
    if (ivalid & ATTR_SIZE) {
        arg->valid |= FATTR_SIZE;
        arg->size = ia->ia_size;
    }
    if (ivalid & ATTR_ATIME) {
        arg->valid |= FATTR_ATIME;
        // Going through s64 keeps the sign of a time before 1970: -1 second becomes
        // 0xffffffffffffffff in the unsigned field.
        arg->atime = (u64)(s64)ia->ia_atime.tv_sec;
        arg->atimensec = ia->ia_atime.tv_nsec;
        // Without ATTR_ATIME_SET the caller wants the present time, and the flag lets the daemon
        // take it from its own clock.
        if (!(ivalid & ATTR_ATIME_SET))
            arg->valid |= FATTR_ATIME_NOW;
    }
    if ((ivalid & ATTR_MTIME) && update_mtime(ivalid)) {
        arg->valid |= FATTR_MTIME;
        arg->mtime = (u64)(s64)ia->ia_mtime.tv_sec;
        arg->mtimensec = ia->ia_mtime.tv_nsec;
        if (!(ivalid & ATTR_MTIME_SET))
            arg->valid |= FATTR_MTIME_NOW;
    }
}

// Opens the write-back gate with fc->lock already held, so that fuse_do_setattr can do it in the
// same critical section as the size update. The check demands that fuse_set_nowrite has finished
// waiting. The counter goes back to 0 before the flush, which can then start the writes held up
// meanwhile.
void release_nowrite_locked(inode* ino)
{
    fuse_inode* fi = get_fuse_inode(ino);
    BUG_ON(fi->writectr != FUSE_NOWRITE);
    fi->writectr = 0;
    fuse_flush_writepages(ino);
}

}  // namespace

extern "C" {

u64 fuse_time_to_jiffies(u64 sec, u32 nsec)
{
    // No validity must give 0. The present tick would not do, since the expiry tests count an
    // entry as good in the tick of its expiry.
    if (!sec && !nsec)
        return 0;
    // Only the low 32 bits of the seconds count.
    timespec ts = {(long)(u32)sec, (long)nsec};
    return get_jiffies_64() + timespec_to_jiffies(&ts);
}

u64 entry_attr_timeout(const fuse_entry_out* o) { return fuse_time_to_jiffies(o->attr_valid, o->attr_valid_nsec); }

// The 64-bit expiry lives in d_time and, for its upper half, the private
// word.
void fuse_dentry_settime(dentry* entry, u64 time)
{
    entry->d_time = (unsigned long)time;
    entry->d_private = reinterpret_cast<void*>((unsigned long)(time >> 32));
}

u64 fuse_dentry_time(const dentry* entry)
{
    return (u64)entry->d_time + ((u64)(unsigned long)entry->d_private << 32);
}

void fuse_change_entry_timeout(dentry* entry, const fuse_entry_out* o)
{
    fuse_dentry_settime(entry, fuse_time_to_jiffies(o->entry_valid, o->entry_valid_nsec));
}

// Sets the expiry into the past. The values stay in the inode, but the next fuse_update_attributes
// sends a GETATTR.
void fuse_invalidate_attr(inode* i) { get_fuse_inode(i)->i_time = 0; }

// The dentry stays where it is; its next revalidation has to ask the daemon.
void fuse_invalidate_entry_cache(dentry* entry) { fuse_dentry_settime(entry, 0); }

// d_invalidate can leave a busy dentry in place. The expiry of 0 then still makes the next use of
// the name ask the daemon.
void fuse_invalidate_entry(dentry* entry)
{
    d_invalidate(entry);
    fuse_invalidate_entry_cache(entry);
}

// Takes the same lock under which fuse_link and fuse_unlink raise the counter, so a reader cannot
// catch an update half done.
u64 fuse_get_attr_version(fuse_conn* fc)
{
    spin_lock_guard g(&fc->lock);
    return fc->attr_version;
}

// The mode comes from the daemon and may carry type bits that name no file type; callers turn a 0
// from here into -EIO.
int fuse_valid_type(int m)
{
    return S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m) || S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m);
}

bool fuse_is_bad(inode* i) { return is_bad_inode(i); }

// Has three outcomes: an error; 0 with a null inode, when the daemon answers node id 0; or 0 with
// an inode whose reference the caller must pass on or drop. outarg is the caller's, since it also
// needs the validity of the name.
int fuse_lookup_name(super_block* sb, u64 nodeid, qstr* name, fuse_entry_out* outarg, inode** inodep)
{
    fuse_conn* fc = get_fuse_conn_super(sb);
    *inodep = nullptr;
    if (name->len > FUSE_NAME_MAX)
        return -ENAMETOOLONG;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);
    // The holder owns the link until release() hands it to the forget queue, so the early returns
    // need no cleanup of their own.
    fuse_forget_holder forget(fuse_alloc_forget());
    if (!forget.link) {
        fuse_put_request(fc, req);
        return -ENOMEM;
    }

    u64 attr_version = fuse_get_attr_version(fc);
    fuse_lookup_init(fc, req, nodeid, name, outarg);
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    // Node id 0 is "no such name", with a validity of its own.
    if (err || !outarg->nodeid)
        return err;
    if (!fuse_valid_type(outarg->attr.mode))
        return -EIO;

    *inodep = fuse_iget(sb, outarg->nodeid, outarg->generation, &outarg->attr, entry_attr_timeout(outarg),
                        attr_version);
    // There is no inode to carry the lookup the daemon has just counted, so it is given back at
    // once.
    if (!*inodep) {
        fuse_queue_forget(fc, forget.release(), outarg->nodeid, 1);
        return -ENOMEM;
    }
    return 0;
}

// Returns null if entry itself was used, another dentry if an existing alias took its place, or an
// error pointer.
dentry* fuse_lookup(inode* dir, dentry* entry, unsigned int)
{
    fuse_entry_out outarg;
    inode* ino;
    fuse_conn* fc = get_fuse_conn(dir);
    bool outarg_valid = true;

    int err = fuse_lookup_name(dir->i_sb, get_node_id(dir), &entry->d_name, &outarg, &ino);
    // An -ENOENT brings no validity, so the negative dentry gets expiry 0 and is asked about
    // again. A reply with node id 0 arrives as err 0 instead, and its negative entry is kept for
    // as long as the daemon allows.
    if (err == -ENOENT) {
        outarg_valid = false;
        err = 0;
    }
    if (err)
        return static_cast<dentry*>(ERR_PTR(err));

    // The root belongs to the mount itself. A name below it that led back to it would make a loop
    // in the tree.
    if (ino && get_node_id(ino) == FUSE_ROOT_ID) {
        iput(ino);
        return static_cast<dentry*>(ERR_PTR(-EIO));
    }

    dentry* newent;
    if (ino && S_ISDIR(ino->i_mode)) {
        mutex_lock(&fc->inst_mutex);
        newent = fuse_d_add_directory(entry, ino);
        mutex_unlock(&fc->inst_mutex);
        if (IS_ERR(newent)) {
            // -EBUSY arises before the inode is handed to d_splice_alias, so its reference is
            // still ours to drop.
            if (PTR_ERR(newent) == -EBUSY)
                iput(ino);
            return newent;
        }
    } else {
        newent = d_materialise_unique(entry, ino);
        if (IS_ERR(newent))
            return newent;
    }

    // The expiry belongs on the dentry that ends up in the tree, which may be an alias and not
    // entry.
    dentry* used = newent ? newent : entry;
    if (outarg_valid)
        fuse_change_entry_timeout(used, &outarg);
    else
        fuse_invalidate_entry_cache(used);

    fuse_advise_use_readdirplus(dir);
    return newent;
}

// Fills the result from the daemon's reply, except for the type bits and device numbers, which
// come from the inode. fuse_do_getattr calls it after checking that both agree on the type.
void fuse_fillattr(inode* i, fuse_attr* attr, stat_result* st)
{
    st->sr_dev = i->i_sb->s_dev;
    st->sr_ino = attr->ino;
    st->sr_mode = (i->i_mode & S_IFMT) | (attr->mode & 07777);
    st->sr_nlink = attr->nlink;
    st->sr_uid = attr->uid;
    st->sr_gid = attr->gid;
    st->sr_rdev = i->i_rdev;
    st->sr_atime.tv_sec = attr->atime;
    st->sr_atime.tv_nsec = attr->atimensec;
    st->sr_mtime.tv_sec = attr->mtime;
    st->sr_mtime.tv_nsec = attr->mtimensec;
    st->sr_ctime.tv_sec = attr->ctime;
    st->sr_ctime.tv_nsec = attr->ctimensec;
    // The daemon's size is unsigned. A value above the limit is cut to it, or it could turn
    // negative as a loff_t.
    st->sr_size = attr->size > (u64)MAX_LFS_FILESIZE ? MAX_LFS_FILESIZE : (loff_t)attr->size;
    st->sr_blocks = attr->blocks;
    // The block size is rounded down to a power of two: 4096 gives 12 bits and 4096 again, 5000
    // also gives 12 bits and so 4096. For 0 there is no logarithm, and the superblock's value
    // serves.
    unsigned blkbits = attr->blksize ? ilog2(attr->blksize) : i->i_sb->s_blocksize_bits;
    st->sr_blksize = 1ul << blkbits;
}

// Both st and f may be null. Success renews the attributes cached in the inode whether or not the
// caller wants a copy.
int fuse_do_getattr(inode* i, stat_result* st, file* f)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    u64 attr_version = fuse_get_attr_version(fc);
    fuse_getattr_in inarg;
    fuse_attr_out outarg;
    memset(&inarg, 0, sizeof(inarg));
    memset(&outarg, 0, sizeof(outarg));
    // Directories have a handle space of their own.
    if (f && S_ISREG(i->i_mode)) {
        fuse_file* ff = static_cast<fuse_file*>(f->f_private);
        inarg.getattr_flags |= FUSE_GETATTR_FH;
        inarg.fh = ff->fh;
    }
    req->in.h.opcode = FUSE_GETATTR;
    req->in.h.nodeid = get_node_id(i);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    req->out.numargs = 1;
    req->out.args[0].size = fc->minor < 9 ? FUSE_COMPAT_ATTR_OUT_SIZE : sizeof(outarg);
    req->out.args[0].value = &outarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (!err) {
        // An inode cannot change its type while in use. It is marked bad, after which
        // fuse_dentry_revalidate refuses its dentries.
        if ((i->i_mode ^ outarg.attr.mode) & S_IFMT) {
            make_bad_inode(i);
            err = -EIO;
        } else {
            fuse_change_attributes(i, &outarg.attr, attr_timeout(&outarg), attr_version);
            if (st)
                fuse_fillattr(i, &outarg.attr, st);
        }
    }
    return err;
}

int fuse_update_attributes(inode* i, stat_result* st, file* f, bool* refreshed)
{
    fuse_inode* fi = get_fuse_inode(i);
    int err = 0;
    bool r;
    if (fi->i_time < get_jiffies_64()) {
        r = true;
        err = fuse_do_getattr(i, st, f);
    } else {
        r = false;
        if (st) {
            // The mode and inode number kept in the inode may differ from what the daemon
            // reported. Putting the original two back makes a cached answer agree with a fresh
            // one.
            generic_fillattr(i, st);
            st->sr_mode = fi->orig_i_mode;
            st->sr_ino = fi->orig_ino;
        }
    }
    if (refreshed)
        *refreshed = r;
    return err;
}

int fuse_getattr(vfsmount*, dentry* entry, stat_result* st)
{
    inode* i = entry->d_inode;
    if (!fuse_allow_current_process(get_fuse_conn(i)))
        return -EACCES;
    return fuse_update_attributes(i, st, nullptr, nullptr);
}

// Shuts the gate for page write-back and waits for writes already started. With two under way the
// counter goes from 2 to FUSE_NOWRITE + 2, and the wait ends when both are done and it equals
// FUSE_NOWRITE. The wait sleeps, so it has to come after the spinlock is dropped.
void fuse_set_nowrite(inode* i)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);

    spin_lock(&fc->lock);
    BUG_ON(fi->writectr < 0);
    fi->writectr += FUSE_NOWRITE;
    spin_unlock(&fc->lock);
    wait_event(fi->page_waitq, fi->writectr == FUSE_NOWRITE);
}

void fuse_release_nowrite(inode* i)
{
    fuse_conn* fc = get_fuse_conn(i);
    spin_lock_guard g(&fc->lock);
    release_nowrite_locked(i);
}

int fuse_do_setattr(inode* i, iattr* attr, file* f)
{
    fuse_conn* fc = get_fuse_conn(i);
    bool is_truncate = false;

    if (!fuse_allow_current_process(fc))
        return -EACCES;

    // Without "default_permissions" the daemon decides who may change what; ATTR_FORCE makes
    // inode_change_ok leave out the ownership checks.
    if (!(fc->flags & FUSE_DEFAULT_PERMISSIONS))
        attr->ia_valid |= ATTR_FORCE;

    int err = inode_change_ok(i, attr);
    if (err)
        return err;

    if (attr->ia_valid & ATTR_OPEN) {
        // Such a daemon truncates as part of the open itself, so no separate SETATTR is sent.
        // Otherwise f is dropped, as a file still being opened has no handle to send.
        if (fc->atomic_o_trunc)
            return 0;
        f = nullptr;
    }
    if (attr->ia_valid & ATTR_SIZE)
        is_truncate = true;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    // Shut after the last return that needs no cleanup. The three exits that follow, failure,
    // changed type and success, must open the gate again, or write-back for this inode would stay
    // blocked.
    if (is_truncate)
        fuse_set_nowrite(i);

    fuse_setattr_in inarg;
    fuse_attr_out outarg;
    memset(&inarg, 0, sizeof(inarg));
    memset(&outarg, 0, sizeof(outarg));
    iattr_to_fattr(attr, &inarg);
    if (f) {
        fuse_file* ff = static_cast<fuse_file*>(f->f_private);
        inarg.valid |= FATTR_FH;
        inarg.fh = ff->fh;
    }
    if (attr->ia_valid & ATTR_SIZE) {
        // For the daemon's own mandatory locking.
        inarg.valid |= FATTR_LOCKOWNER;
        inarg.lock_owner = fuse_lock_owner_id(fc, current->file_table);
    }
    req->in.h.opcode = FUSE_SETATTR;
    req->in.h.nodeid = get_node_id(i);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    req->out.numargs = 1;
    req->out.args[0].size = fc->minor < 9 ? FUSE_COMPAT_ATTR_OUT_SIZE : sizeof(outarg);
    req->out.args[0].value = &outarg;
    fuse_request_send(fc, req);
    err = req->out.h.error;
    fuse_put_request(fc, req);
    if (err) {
        // The daemon may or may not have made the change.
        if (err == -EINTR)
            fuse_invalidate_attr(i);
        if (is_truncate)
            fuse_release_nowrite(i);
        return err;
    }
    if ((i->i_mode ^ outarg.attr.mode) & S_IFMT) {
        make_bad_inode(i);
        if (is_truncate)
            fuse_release_nowrite(i);
        return -EIO;
    }

    loff_t newsize = outarg.attr.size > (u64)MAX_LFS_FILESIZE ? MAX_LFS_FILESIZE : (loff_t)outarg.attr.size;
    // Attributes, size and gate change under one hold of the lock, so write-back that starts again
    // finds the new size. The old size has to be read before i_size_write replaces it.
    spin_lock(&fc->lock);
    fuse_change_attributes_common(i, &outarg.attr, attr_timeout(&outarg));
    loff_t oldsize = i->i_size;
    i_size_write(i, newsize);
    if (is_truncate)
        release_nowrite_locked(i);
    spin_unlock(&fc->lock);

    // Only with the gate open again, or laundering a page would wait on it.
    if (S_ISREG(i->i_mode) && oldsize != newsize) {
        truncate_pagecache(i, oldsize, newsize);
        invalidate_inode_pages2(i->i_mapping);
    }
    return 0;
}

int fuse_setattr(dentry* entry, iattr* attr)
{
    return fuse_do_setattr(entry->d_inode, attr, (attr->ia_valid & ATTR_FILE) ? attr->ia_file : nullptr);
}

// With "default_permissions" the cached mode bits decide. Without it, access() and chdir() checks
// go to the daemon, and executing a regular file needs at least one execute bit. Other requests
// return 0 here, and the daemon can still refuse the operation itself.
int fuse_permission(inode* i, int mask)
{
    fuse_conn* fc = get_fuse_conn(i);
    bool refreshed = false;
    int err = 0;

    if (!fuse_allow_current_process(fc))
        return -EACCES;

    if ((fc->flags & FUSE_DEFAULT_PERMISSIONS) || ((mask & MAY_EXEC) && S_ISREG(i->i_mode))) {
        fuse_inode* fi = get_fuse_inode(i);
        // Both cases rely on the mode in the inode, so expired attributes are fetched first.
        // refreshed keeps a refusal from causing a second GETATTR in the same call.
        if (fi->i_time < get_jiffies_64()) {
            refreshed = true;
            err = fuse_perm_getattr(i, mask);
            if (err)
                return err;
        }
    }

    if (fc->flags & FUSE_DEFAULT_PERMISSIONS) {
        err = generic_permission(i, mask);
        // The root starts without attributes: refresh once before refusing.
        if (err == -EACCES && !refreshed) {
            err = fuse_perm_getattr(i, mask);
            if (!err)
                err = generic_permission(i, mask);
        }
    } else if (mask & (MAY_ACCESS | MAY_CHDIR)) {
        if (mask & MAY_NOT_BLOCK)
            return -ECHILD;
        err = fuse_access(i, mask);
    } else if ((mask & MAY_EXEC) && S_ISREG(i->i_mode)) {
        // The cached mode may be out of date although its time has not run out, so a missing
        // execute bit is checked with the daemon once before refusing.
        if (!(i->i_mode & S_IXUGO)) {
            if (refreshed)
                return -EACCES;
            err = fuse_perm_getattr(i, mask);
            if (!err && !(i->i_mode & S_IXUGO))
                return -EACCES;
        }
    }
    return err;
}

const dentry_operations fuse_dentry_operations = {
    .d_revalidate = fuse_dentry_revalidate,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
    .d_dname = nullptr,
    .d_automount = nullptr,
    .d_manage = nullptr,
    .unused = {},
};

const inode_operations fuse_dir_inode_operations = {
    .lookup = fuse_lookup,
    .follow_link = nullptr,
    .permission = fuse_permission,
    .get_acl = nullptr,
    .readlink = nullptr,
    .put_link = nullptr,
    .create = fuse_create,
    .link = fuse_link,
    .unlink = fuse_unlink,
    .symlink = fuse_symlink,
    .mkdir = fuse_mkdir,
    .rmdir = fuse_rmdir,
    .mknod = fuse_mknod,
    .rename = fuse_rename,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = fuse_atomic_open,
};

// For inodes that are neither directories nor symbolic links; operations on names inside a
// directory stay null.
const inode_operations fuse_common_inode_operations = {
    .lookup = nullptr,
    .follow_link = nullptr,
    .permission = fuse_permission,
    .get_acl = nullptr,
    .readlink = nullptr,
    .put_link = nullptr,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
};

// There is no permission hook here, so the kernel falls back on its generic check of the mode
// bits.
const inode_operations fuse_symlink_inode_operations = {
    .lookup = nullptr,
    .follow_link = fuse_follow_link,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = generic_readlink,
    .put_link = fuse_put_link,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
};

void fuse_init_common(inode* i) { i->i_op = &fuse_common_inode_operations; }

void fuse_init_dir(inode* i)
{
    i->i_op = &fuse_dir_inode_operations;
    i->i_fop = &fuse_dir_operations;
}

void fuse_init_symlink(inode* i) { i->i_op = &fuse_symlink_inode_operations; }

}  // extern "C"
