// Attribute changes: the generic permission rules, the size limits, the
// copy of an accepted request into the inode, and notify_change, through
// which every change of mode, owner, size or times passes.
#include "internal.h"
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fsnotify.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/signal.h>
#include <drelm/export.h>

extern "C" int inode_change_ok(const inode* i, iattr* attr)
{
    unsigned int ia_valid = attr->ia_valid;

    // Size limits apply even to forced changes.
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(i, attr->ia_size);
        if (error)
            return error;
    }

    if (ia_valid & ATTR_FORCE)
        return 0;

    // Only the owner may keep the owner; changing it needs the capability.
    if ((ia_valid & ATTR_UID) && (current_fsuid() != i->i_uid || attr->ia_uid != i->i_uid) &&
        !inode_capable(i, CAP_CHOWN))
        return -EPERM;

    if ((ia_valid & ATTR_GID) &&
        (current_fsuid() != i->i_uid || (!in_group_p(attr->ia_gid) && attr->ia_gid != i->i_gid)) &&
        !inode_capable(i, CAP_CHOWN))
        return -EPERM;

    if (ia_valid & ATTR_MODE) {
        if (!inode_owner_or_capable(i))
            return -EPERM;
        // The set-group-id bit is only kept by members of the group.
        if (!in_group_p((ia_valid & ATTR_GID) ? attr->ia_gid : i->i_gid) &&
            !inode_capable(i, CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }

    if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
        if (!inode_owner_or_capable(i))
            return -EPERM;
    }
    return 0;
}

extern "C" int inode_newsize_ok(const inode* i, loff_t offset)
{
    if (i->i_size < offset) {
        unsigned long limit = task_rlimit_cur(RLIMIT_FSIZE);
        if (limit != RLIM_INFINITY && offset > (loff_t)limit)
            goto out_sig;
        if (offset > i->i_sb->s_maxbytes)
            goto out_big;
    } else {
        // An active swap file cannot shrink under the swap code.
        if (IS_SWAPFILE(i))
            return -ETXTBSY;
    }
    return 0;
out_sig:
    send_sig(SIGXFSZ, current, 0);
out_big:
    return -EFBIG;
}

extern "C" void setattr_copy(inode* i, const iattr* attr)
{
    unsigned int ia_valid = attr->ia_valid;

    if (ia_valid & ATTR_UID)
        i->i_uid = attr->ia_uid;
    if (ia_valid & ATTR_GID)
        i->i_gid = attr->ia_gid;
    if (ia_valid & ATTR_ATIME)
        i->i_atime = timespec_trunc(attr->ia_atime, i->i_sb->s_time_gran);
    if (ia_valid & ATTR_MTIME)
        i->i_mtime = timespec_trunc(attr->ia_mtime, i->i_sb->s_time_gran);
    if (ia_valid & ATTR_CTIME)
        i->i_ctime = timespec_trunc(attr->ia_ctime, i->i_sb->s_time_gran);
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_p(i->i_gid) && !inode_capable(i, CAP_FSETID))
            mode &= ~S_ISGID;
        i->i_mode = mode;
    }
}

extern "C" void fsnotify_change(dentry* d, unsigned int ia_valid)
{
    u32 mask = 0;

    if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
        mask |= FS_ATTRIB;
    if (ia_valid & ATTR_SIZE)
        mask |= FS_MODIFY;

    // Both times: an attribute change; one of them: what it stands for.
    if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
        mask |= FS_ATTRIB;
    else if (ia_valid & ATTR_ATIME)
        mask |= FS_ACCESS;
    else if (ia_valid & ATTR_MTIME)
        mask |= FS_MODIFY;

    if (mask)
        fsnotify_dentry_event(d, mask);
}

extern "C" int notify_change(dentry* d, iattr* attr)
{
    static bool warned;
    inode* i = d->d_inode;
    umode_t mode = i->i_mode;
    int error;
    timespec now;
    unsigned int ia_valid = attr->ia_valid;

    if (!mutex_is_locked(&i->i_mutex) && !warned) {
        warned = true;
        __WARN();
    }

    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
        if (IS_IMMUTABLE(i) || IS_APPEND(i))
            return -EPERM;
    }

    if ((ia_valid & ATTR_SIZE) && IS_I_VERSION(i)) {
        if (attr->ia_size != i->i_size) {
            spin_lock(&i->i_lock);
            i->i_version++;
            spin_unlock(&i->i_lock);
        }
    }

    // A mode that may carry set-id bits: the cached "none" mark goes.
    bool mode_asked = ia_valid & ATTR_MODE;
    if (mode_asked && is_setid_mode(attr->ia_mode))
        i->i_flags &= ~S_NOSEC;

    now = current_fs_time(i->i_sb);

    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    if (ia_valid & ATTR_KILL_PRIV) {
        attr->ia_valid &= ~ATTR_KILL_PRIV;
        ia_valid &= ~ATTR_KILL_PRIV;
        error = cap_inode_need_killpriv(d);
        if (error > 0)
            error = cap_inode_killpriv(d);
        if (error)
            return error;
    }

    BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));

    if (ia_valid & ATTR_KILL_SUID) {
        if (mode & S_ISUID) {
            ia_valid = attr->ia_valid |= ATTR_MODE;
            attr->ia_mode = (i->i_mode & ~S_ISUID);
        }
    }
    if (ia_valid & ATTR_KILL_SGID) {
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            if (!(ia_valid & ATTR_MODE)) {
                ia_valid = attr->ia_valid |= ATTR_MODE;
                attr->ia_mode = i->i_mode;
            }
            attr->ia_mode &= ~S_ISGID;
        }
    }
    if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;

    if (i->i_op->setattr)
        error = i->i_op->setattr(d, attr);
    else
        error = simple_setattr(d, attr);

    if (error)
        return error;
    // Pages that shared mappings could write before would keep the new
    // bits through the next write.
    if (mode_asked && S_ISREG(i->i_mode) && is_setid_mode(i->i_mode))
        mapping_protect_setid(i->i_mapping);
    fsnotify_change(d, ia_valid);
    return 0;
}

EXPORT_SYMBOL(inode_change_ok);
EXPORT_SYMBOL(inode_newsize_ok);
EXPORT_SYMBOL(notify_change);
EXPORT_SYMBOL(setattr_copy);
