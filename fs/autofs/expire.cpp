// Expiry: on the daemon's request, find at most one mount under the autofs
// mount that has been idle for the timeout, mark it expiring so that new
// walkers wait, and tell the daemon to unmount it.
#include "autofs_i.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

// The tick count at the start of the current expire round.
unsigned long now;

bool autofs4_can_expire(dentry* d, unsigned long timeout, int do_now)
{
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!ino)
        return false;
    if (!do_now) {
        if (!timeout || time_after(ino->last_used + timeout, now))
            return false;
        // A failing expire is not retried at once.
        ino->last_used = now;
    }
    return true;
}

bool is_autofs4_dentry(dentry* d)
{
    return d && d->d_inode && d->d_op == &autofs4_dentry_operations && d->d_private;
}

// 1 when what is mounted on the entry is in use (or is a nested indirect
// autofs, which its own daemon expires).
int autofs4_mount_busy(vfsmount* mnt, dentry* d)
{
    path p = {mnt, d};
    path_get(&p);
    int status = 1;
    if (follow_down_one(&p)) {
        bool nested = is_autofs4_dentry(p.dentry) && autofs_type_indirect(autofs4_sbi(p.dentry->d_sb)->type);
        if (!nested) {
            if (!may_umount_tree(p.mnt)) {
                if (autofs_ino* ino = autofs4_dentry_ino(d))
                    ino->last_used = jiffies;
            } else {
                status = 0;
            }
        }
    }
    path_put(&p);
    return status;
}

// The next positive first-level entry after prev (referenced), or none.
dentry* get_next_positive_subdir(dentry* prev, dentry* root)
{
    autofs_sbi* sbi = autofs4_sbi(root->d_sb);
    spin_lock(&sbi->lookup_lock);
    spin_lock(&root->d_lock);
    list_head* next;
    if (prev) {
        next = prev->d_child.next;
    } else {
        prev = dget_dlock(root);
        next = prev->d_subdirs.next;
    }
    for (;; next = next->next) {
        if (next == &root->d_subdirs) {
            spin_unlock(&root->d_lock);
            spin_unlock(&sbi->lookup_lock);
            dput(prev);
            return nullptr;
        }
        dentry* q = list_entry(next, dentry, d_child);
        spin_lock(&q->d_lock);
        if (q->d_count == 0 || !simple_positive(q)) {
            spin_unlock(&q->d_lock);
            continue;
        }
        dget_dlock(q);
        spin_unlock(&q->d_lock);
        spin_unlock(&root->d_lock);
        spin_unlock(&sbi->lookup_lock);
        dput(prev);
        return q;
    }
}

// Pre-order walk of the positive entries below root, root first.
dentry* get_next_positive_dentry(dentry* prev, dentry* root)
{
    autofs_sbi* sbi = autofs4_sbi(root->d_sb);
    if (!prev)
        return dget(root);
    spin_lock(&sbi->lookup_lock);
relock:
    dentry* p = prev;
    spin_lock(&p->d_lock);
    for (;;) {
        list_head* next = p->d_subdirs.next;
        if (next == &p->d_subdirs) {
            for (;;) {
                if (p == root) {
                    spin_unlock(&p->d_lock);
                    spin_unlock(&sbi->lookup_lock);
                    dput(prev);
                    return nullptr;
                }
                dentry* parent = p->d_parent;
                if (!spin_trylock(&parent->d_lock)) {
                    spin_unlock(&p->d_lock);
                    cpu_relax();
                    goto relock;
                }
                spin_unlock(&p->d_lock);
                next = p->d_child.next;
                p = parent;
                if (next != &parent->d_subdirs)
                    break;
            }
        }
        dentry* ret = list_entry(next, dentry, d_child);
        spin_lock(&ret->d_lock);
        if (!simple_positive(ret)) {
            // Negative: it has no children, so the walk goes on beside it.
            spin_unlock(&p->d_lock);
            p = ret;
            continue;
        }
        dget_dlock(ret);
        spin_unlock(&ret->d_lock);
        spin_unlock(&p->d_lock);
        spin_unlock(&sbi->lookup_lock);
        dput(prev);
        return ret;
    }
}

// A tree is busy when a mount in it is, or when an entry in it has more
// references than the daemon's and the walk's.
bool autofs4_tree_busy(vfsmount* mnt, dentry* top, unsigned long timeout, int do_now)
{
    autofs_ino* top_ino = autofs4_dentry_ino(top);
    dentry* p = nullptr;
    while ((p = get_next_positive_dentry(p, top))) {
        if (d_mountpoint(p)) {
            if (autofs4_mount_busy(mnt, p)) {
                top_ino->last_used = jiffies;
                dput(p);
                return true;
            }
        } else {
            autofs_ino* ino = autofs4_dentry_ino(p);
            unsigned int ino_count = ino ? atomic_read(&ino->count) : 0;
            // Entries left over from a failed mount.
            d_invalidate(p);
            ino_count += p == top ? 2 : 1;
            if (p->d_count > ino_count) {
                top_ino->last_used = jiffies;
                dput(p);
                return true;
            }
        }
    }
    return !autofs4_can_expire(top, timeout, do_now);
}

dentry* autofs4_check_leaves(vfsmount* mnt, dentry* parent, unsigned long timeout, int do_now)
{
    dentry* p = nullptr;
    while ((p = get_next_positive_dentry(p, parent)))
        if (d_mountpoint(p) && !autofs4_mount_busy(mnt, p) && autofs4_can_expire(p, timeout, do_now))
            return p;
    return nullptr;
}

// A path walk is on the entry when it has more references than the
// daemon's and the expire walk's.
bool walked_on(dentry* d, autofs_ino* ino) { return d->d_count > (unsigned)atomic_read(&ino->count) + 1; }

// Marks a chosen entry expiring unless a mount started on it meanwhile.
bool mark_expiring(autofs_sbi* sbi, dentry* d)
{
    autofs_ino* ino = autofs4_dentry_ino(d);
    spin_lock_guard g(&sbi->fs_lock);
    if (!ino || (ino->flags & AUTOFS_INF_PENDING))
        return false;
    ino->flags |= AUTOFS_INF_EXPIRING;
    init_completion(&ino->expire_complete);
    return true;
}

void end_expire(autofs_sbi* sbi, dentry* d)
{
    autofs_ino* ino = autofs4_dentry_ino(d);
    spin_lock_guard g(&sbi->fs_lock);
    ino->flags &= ~AUTOFS_INF_EXPIRING;
    complete_all(&ino->expire_complete);
}

bool pending(autofs_sbi* sbi, dentry* d)
{
    autofs_ino* ino = autofs4_dentry_ino(d);
    spin_lock_guard g(&sbi->fs_lock);
    bool p = !ino || (ino->flags & AUTOFS_INF_PENDING);
    return p;
}

// A removed entry of the same name whose expire may still be running.
dentry* autofs4_lookup_expiring(dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    const qstr* name = &d->d_name;
    spin_lock(&sbi->lookup_lock);
    for (autofs_ino* ino : list_entries(&sbi->expiring_list, &autofs_ino::expiring)) {
        dentry* expiring = ino->d;
        spin_lock(&expiring->d_lock);
        bool same = expiring->d_count && expiring->d_name.hash == name->hash &&
                    expiring->d_parent == d->d_parent && expiring->d_name.len == name->len &&
                    !memcmp(expiring->d_name.name, name->name, name->len);
        if (same && d_unhashed(expiring)) {
            dget_dlock(expiring);
            spin_unlock(&expiring->d_lock);
            spin_unlock(&sbi->lookup_lock);
            return expiring;
        }
        spin_unlock(&expiring->d_lock);
    }
    spin_unlock(&sbi->lookup_lock);
    return nullptr;
}

}  // namespace

extern "C" {

dentry* autofs4_expire_direct(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how)
{
    dentry* root = dget(sb->s_root);
    if (!root)
        return nullptr;
    now = jiffies;
    int do_now = how & AUTOFS_EXP_IMMEDIATE;
    autofs_ino* ino = autofs4_dentry_ino(root);
    bool chosen = false;
    if (!pending(sbi, root)) {
        if (!may_umount_tree(mnt)) {
            if (ino)
                ino->last_used = jiffies;
        } else if (autofs4_can_expire(root, sbi->exp_timeout, do_now)) {
            chosen = mark_expiring(sbi, root);
        }
    }
    if (chosen)
        return root;
    dput(root);
    return nullptr;
}

dentry* autofs4_expire_indirect(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how)
{
    dentry* root = sb->s_root;
    if (!root)
        return nullptr;
    now = jiffies;
    unsigned long timeout = sbi->exp_timeout;
    int do_now = how & AUTOFS_EXP_IMMEDIATE;
    int exp_leaves = how & AUTOFS_EXP_LEAVES;

    // The busy tests may sleep, so the entry lock is held only to read
    // and to set the flags.
    dentry* d = nullptr;
    while ((d = get_next_positive_subdir(d, root))) {
        if (pending(sbi, d))
            continue;
        autofs_ino* ino = autofs4_dentry_ino(d);
        dentry* expired = nullptr;
        if (d_mountpoint(d)) {
            if (!autofs4_mount_busy(mnt, d) && autofs4_can_expire(d, timeout, do_now))
                expired = dget(d);
        } else if (simple_empty(d) || walked_on(d, ino)) {
            continue;
        } else if (!exp_leaves) {
            if (!autofs4_tree_busy(mnt, d, timeout, do_now))
                expired = dget(d);
        } else {
            expired = autofs4_check_leaves(mnt, d, timeout, do_now);
        }
        if (!expired)
            continue;
        dput(d);
        if (!mark_expiring(sbi, expired)) {
            dput(expired);
            return nullptr;
        }
        // The chosen entry moves to the front of its parent's children.
        spin_lock(&sbi->lookup_lock);
        dentry* parent = expired->d_parent;
        spin_lock(&parent->d_lock);
        spin_lock(&expired->d_lock);
        list_move(&expired->d_child, &parent->d_subdirs);
        spin_unlock(&expired->d_lock);
        spin_unlock(&parent->d_lock);
        spin_unlock(&sbi->lookup_lock);
        return expired;
    }
    return nullptr;
}

int autofs4_expire_wait(dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!ino)
        return 0;
    spin_lock(&sbi->fs_lock);
    if (ino->flags & AUTOFS_INF_EXPIRING) {
        spin_unlock(&sbi->fs_lock);
        int status = autofs4_wait(sbi, d, NFY_NONE);
        wait_for_completion(&ino->expire_complete);
        if (d_unhashed(d))
            return -EAGAIN;
        return status;
    }
    spin_unlock(&sbi->fs_lock);
    return 0;
}

void autofs4_del_expiring(dentry* d)
{
    autofs_sbi* sbi = autofs4_sbi(d->d_sb);
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!ino)
        return;
    spin_lock_guard g(&sbi->lookup_lock);
    if (!list_empty(&ino->expiring))
        list_del_init(&ino->expiring);
}

int do_expire_wait(dentry* d)
{
    dentry* expiring = autofs4_lookup_expiring(d);
    if (!expiring)
        return autofs4_expire_wait(d);
    // The directory was removed, so that expire succeeded: wait it out.
    autofs4_expire_wait(expiring);
    autofs4_del_expiring(expiring);
    dput(expiring);
    return 0;
}

int autofs4_do_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int when)
{
    dentry* d = autofs_type_trigger(sbi->type) ? autofs4_expire_direct(sb, mnt, sbi, when)
                                               : autofs4_expire_indirect(sb, mnt, sbi, when);
    if (!d)
        return -EAGAIN;
    // Synchronous: the daemon unmounts before answering.
    int ret = autofs4_wait(sbi, d, NFY_EXPIRE);
    end_expire(sbi, d);
    dput(d);
    return ret;
}

int autofs4_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int* arg)
{
    int do_now = 0;
    if (arg && get_user(do_now, arg))
        return -EFAULT;
    return autofs4_do_expire_multi(sb, mnt, sbi, do_now);
}

int autofs4_expire_run(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, autofs_packet_expire* pkt_p)
{
    autofs_packet_expire pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.hdr.proto_version = sbi->version;
    pkt.hdr.type = autofs_ptype_expire;
    dentry* d = autofs4_expire_indirect(sb, mnt, sbi, 0);
    if (!d)
        return -EAGAIN;
    pkt.len = d->d_name.len;
    memcpy(pkt.name, d->d_name.name, pkt.len);
    pkt.name[pkt.len] = '\0';
    int ret = copy_to_user(pkt_p, &pkt, sizeof(pkt)) ? -EFAULT : 0;
    // The reference is kept until the flags are cleared.
    end_expire(sbi, d);
    dput(d);
    return ret;
}

}  // extern "C"
