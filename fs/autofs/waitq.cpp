// The conversation with the daemon: a walker that needs a mount (or must
// wait for an expire) files a wait under the path name, one packet goes
// into the daemon's pipe, and every walker of that name sleeps until the
// daemon answers with the wait's token.
#include "autofs_i.h"

#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/jiffies.h>
#include <drelm/sched.h>
#include <drelm/seqlock.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Token numbers are shared by all mounts and never 0.
u32 autofs4_next_wait_queue = 1;

constexpr unsigned long SHUTDOWN_SIGS = sigmask(SIGKILL) | sigmask(SIGINT) | sigmask(SIGQUIT);

// Writes the whole packet; false when the pipe did not take all of it.
// SIGPIPE is blocked meanwhile: a default SIGPIPE would otherwise take the
// requester's whole process down the moment it is raised.
bool autofs4_write(autofs_sbi* sbi, file* f, const void* addr, int bytes)
{
    const char* data = (const char*)addr;
    spinlock_t* siglock = &current->sig_handlers->siglock;
    unsigned long flags;
    spin_lock_irqsave(siglock, flags);
    bool sigpipe = sigismember(&current->private_pending.signal, SIGPIPE);
    sigset_t oldset = current->blocked_mask;
    sigaddset(&current->blocked_mask, SIGPIPE);
    recalc_sigpending();
    spin_unlock_irqrestore(siglock, flags);

    ssize_t wr = 0;
    mutex_lock(&sbi->pipe_mutex);
    while (bytes && (wr = __kernel_write(f, data, bytes, &f->f_pos)) > 0) {
        data += wr;
        bytes -= wr;
    }
    mutex_unlock(&sbi->pipe_mutex);

    spin_lock_irqsave(siglock, flags);
    // The requester is not to get the daemon's broken pipe.
    if (wr == -EPIPE && !sigpipe)
        sigdelset(&current->private_pending.signal, SIGPIPE);
    current->blocked_mask = oldset;
    recalc_sigpending();
    spin_unlock_irqrestore(siglock, flags);
    return bytes == 0;
}

void autofs4_notify_daemon(autofs_sbi* sbi, autofs_wq* wq, int type)
{
    autofs_packet_union pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.hdr.proto_version = sbi->version;
    pkt.hdr.type = type;
    size_t pktsz;

    mutex_lock(&sbi->wq_mutex);
    if (sbi->catatonic) {
        mutex_unlock(&sbi->wq_mutex);
        return;
    }
    if (type >= autofs_ptype_missing_indirect) {
        autofs_v5_packet* p = &pkt.v5_packet;
        pktsz = sizeof(*p);
        p->wait_queue_token = wq->wait_queue_token;
        p->len = wq->name.len;
        memcpy(p->name, wq->name.name, wq->name.len);
        p->dev = wq->dev;
        p->ino = wq->ino;
        p->uid = wq->uid;
        p->gid = wq->gid;
        p->pid = wq->pid;
        p->tgid = wq->tgid;
    } else {
        autofs_packet_missing* p = &pkt.missing;
        pktsz = sizeof(*p);
        p->wait_queue_token = wq->wait_queue_token;
        p->len = wq->name.len;
        memcpy(p->name, wq->name.name, wq->name.len);
    }
    file* pipe = get_file(sbi->pipe);
    mutex_unlock(&sbi->wq_mutex);

    if (!autofs4_write(sbi, pipe, &pkt, pktsz))
        autofs4_catatonic_mode(sbi);
    fput(pipe);
}

// The path of the entry below the autofs root, components joined by '/';
// its length, 0 when empty or too long.
int autofs4_getpath(autofs_sbi* sbi, dentry* d, char* buf)
{
    dentry* root = sbi->sb->s_root;
    for (;;) {
        unsigned seq = read_seqbegin(&rename_lock);
        int len = 0;
        spin_lock(&sbi->fs_lock);
        for (dentry* tmp = d; tmp != root; tmp = tmp->d_parent)
            len += tmp->d_name.len + 1;
        if (len && --len <= NAME_MAX_AUTOFS) {
            buf[len] = '\0';
            char* p = buf + len - d->d_name.len;
            memcpy(p, d->d_name.name, d->d_name.len);
            for (dentry* tmp = d->d_parent; tmp != root; tmp = tmp->d_parent) {
                *--p = '/';
                p -= tmp->d_name.len;
                memcpy(p, tmp->d_name.name, tmp->d_name.len);
            }
        } else {
            len = 0;
        }
        spin_unlock(&sbi->fs_lock);
        if (!read_seqretry(&rename_lock, seq))
            return len;
    }
}

autofs_wq* autofs4_find_wait(autofs_sbi* sbi, const qstr* q)
{
    for (autofs_wq* wq = sbi->queues; wq; wq = wq->next)
        if (wq->name.name && wq->name.hash == q->hash && wq->name.len == q->len &&
            !memcmp(wq->name.name, q->name, q->len))
            return wq;
    return nullptr;
}

// Called with wq_mutex held; 1: go on (with *wait a wait to join, or
// none for a new request), 0: nothing to wait for, < 0: an error.  On
// -EINTR the mutex is no longer held.
int validate_request(autofs_wq** wait, autofs_sbi* sbi, const qstr* q, dentry* d,
                     enum autofs_notify notify)
{
    if (sbi->catatonic)
        return -ENOENT;
    if ((*wait = autofs4_find_wait(sbi, q)))
        return 1;
    autofs_ino* ino = autofs4_dentry_ino(d);
    if (!ino)
        return 1;

    // Joining an expire: wait until it is over or its wait shows up.
    if (notify == NFY_NONE) {
        while (ino->flags & AUTOFS_INF_EXPIRING) {
            mutex_unlock(&sbi->wq_mutex);
            schedule_timeout_interruptible(HZ / 10);
            if (mutex_lock_interruptible(&sbi->wq_mutex))
                return -EINTR;
            if (sbi->catatonic)
                return -ENOENT;
            if ((*wait = autofs4_find_wait(sbi, q)))
                return 1;
        }
        return 0;
    }

    // The mount may have been made while this caller waited for the mutex.
    if (notify == NFY_MOUNT) {
        dentry* found = nullptr;
        if (!IS_ROOT(d) && d->d_inode && d_unhashed(d)) {
            found = d_lookup(d->d_parent, &d->d_name);
            if (found)
                d = found;
        }
        int valid = have_submounts(d) ? 0 : 1;
        if (found)
            dput(found);
        return valid;
    }
    return 1;
}

}  // namespace

extern "C" {

void autofs4_catatonic_mode(autofs_sbi* sbi)
{
    mutex_guard g(&sbi->wq_mutex);
    if (sbi->catatonic)
        return;
    sbi->catatonic = 1;
    autofs_wq* wq = sbi->queues;
    sbi->queues = nullptr;
    while (wq) {
        autofs_wq* next = wq->next;
        wq->status = -ENOENT;
        kfree(wq->name.name);
        wq->name.name = nullptr;
        // The sleepers free the record.
        wq->wait_ctr--;
        wake_up_interruptible(&wq->queue);
        wq = next;
    }
    if (sbi->pipe)
        fput(sbi->pipe);
    sbi->pipe = nullptr;
    sbi->pipefd = -1;
}

int autofs4_wait(autofs_sbi* sbi, dentry* d, enum autofs_notify notify)
{
    if (sbi->catatonic)
        return -ENOENT;
    // Only entries in the root of an indirect mount may be negative.
    if (!d->d_inode && (autofs_type_trigger(sbi->type) || !IS_ROOT(d->d_parent)))
        return -ENOENT;

    char* name = (char*)kmalloc(NAME_MAX_AUTOFS + 1, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    qstr q;
    if (IS_ROOT(d) && autofs_type_trigger(sbi->type)) {
        q.len = snprintf(name, NAME_MAX_AUTOFS + 1, "%p", d);
    } else {
        q.len = autofs4_getpath(sbi, d, name);
        if (!q.len) {
            kfree(name);
            return -ENOENT;
        }
    }
    q.name = (const unsigned char*)name;
    q.hash = full_name_hash(q.name, q.len);

    if (mutex_lock_interruptible(&sbi->wq_mutex)) {
        kfree(name);
        return -EINTR;
    }
    autofs_wq* wq;
    int ret = validate_request(&wq, sbi, &q, d, notify);
    if (ret <= 0) {
        if (ret != -EINTR)
            mutex_unlock(&sbi->wq_mutex);
        kfree(name);
        return ret;
    }

    if (!wq) {
        wq = (autofs_wq*)kzalloc(sizeof(autofs_wq), GFP_KERNEL);
        if (!wq) {
            kfree(name);
            mutex_unlock(&sbi->wq_mutex);
            return -ENOMEM;
        }
        wq->wait_queue_token = autofs4_next_wait_queue;
        if (++autofs4_next_wait_queue == 0)
            autofs4_next_wait_queue = 1;
        wq->next = sbi->queues;
        sbi->queues = wq;
        init_waitqueue_head(&wq->queue);
        wq->name = q;
        wq->dev = autofs4_encode_dev(sbi->sb->s_dev);
        wq->ino = sbi->sb->s_root->d_inode->i_ino;
        wq->uid = current_uid();
        wq->gid = current_gid();
        wq->pid = task_pid_nr(current);
        wq->tgid = task_tgid_nr(current);
        wq->status = -EINTR;
        wq->wait_ctr = 2;

        int type;
        if (sbi->version < 5)
            type = notify == NFY_MOUNT ? autofs_ptype_missing : autofs_ptype_expire_multi;
        else if (notify == NFY_MOUNT)
            type = autofs_type_trigger(sbi->type) ? autofs_ptype_missing_direct : autofs_ptype_missing_indirect;
        else
            type = autofs_type_trigger(sbi->type) ? autofs_ptype_expire_direct : autofs_ptype_expire_indirect;
        mutex_unlock(&sbi->wq_mutex);
        autofs4_notify_daemon(sbi, wq, type);
    } else {
        wq->wait_ctr++;
        mutex_unlock(&sbi->wq_mutex);
        kfree(name);
    }

    // The name goes when the wait is answered or the mount turns catatonic.
    if (wq->name.name) {
        unsigned long flags;
        spin_lock_irqsave(&current->sig_handlers->siglock, flags);
        sigset_t oldset = current->blocked_mask;
        siginitsetinv(&current->blocked_mask, SHUTDOWN_SIGS & ~oldset.sig[0]);
        recalc_sigpending();
        spin_unlock_irqrestore(&current->sig_handlers->siglock, flags);

        wait_event_interruptible(wq->queue, wq->name.name == nullptr);

        spin_lock_irqsave(&current->sig_handlers->siglock, flags);
        current->blocked_mask = oldset;
        recalc_sigpending();
        spin_unlock_irqrestore(&current->sig_handlers->siglock, flags);
    }

    int status = wq->status;
    // Remember who asked for the mount, for the control device.
    if (!status) {
        autofs_ino* ino = autofs4_dentry_ino(d);
        dentry* de = nullptr;
        if (!ino) {
            de = d_lookup(d->d_parent, &d->d_name);
            if (de)
                ino = autofs4_dentry_ino(de);
        }
        if (ino) {
            spin_lock(&sbi->fs_lock);
            ino->uid = wq->uid;
            ino->gid = wq->gid;
            spin_unlock(&sbi->fs_lock);
        }
        if (de)
            dput(de);
    }

    mutex_guard g(&sbi->wq_mutex);
    if (!--wq->wait_ctr)
        kfree(wq);
    return status;
}

int autofs4_wait_release(autofs_sbi* sbi, u32 wait_queue_token, int status)
{
    mutex_guard g(&sbi->wq_mutex);
    autofs_wq** wql = &sbi->queues;
    autofs_wq* wq;
    for (; (wq = *wql) != nullptr; wql = &wq->next)
        if (wq->wait_queue_token == wait_queue_token)
            break;
    if (!wq)
        return -EINVAL;
    *wql = wq->next;
    kfree(wq->name.name);
    wq->name.name = nullptr;
    wq->status = status;
    wake_up_interruptible(&wq->queue);
    if (!--wq->wait_ctr)
        kfree(wq);
    return 0;
}

}  // extern "C"
