// Controlling terminals and job control: which session a terminal belongs
// to and which process group is in the foreground, what happens to
// background processes that touch it, hangup (carrier loss, vhangup, the
// session leader's exit) and the secure-attention kill.
#include "tty_internal.h"

#include <drelm/capability.h>
#include <drelm/fdtable.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/bitops.h>
#include <drelm/file.h>

extern file* redirect;
extern spinlock_t redirect_lock;

// Walks the tasks that use a pid record as their id of the given kind.
template <typename F>
static void for_each_pid_task(pid* p, pid_type type, F f)
{
    if (!p)
        return;
    hlist_node* n = p->tasks[type].first;
    while (n) {
        hlist_node* next = n->next;
        auto* t = reinterpret_cast<task_struct*>(reinterpret_cast<char*>(n) -
                                                 offsetof(task_struct, pid_links) -
                                                 type * sizeof(pid_link) - offsetof(pid_link, node));
        f(t);
        n = next;
    }
}

static task_struct* thread_next(const task_struct* p)
{
    return list_entry(p->group_threads.next, task_struct, group_threads);
}

extern "C" bool is_ignored(int sig)
{
    return sigismember(&current->blocked_mask, sig) ||
           current->sig_handlers->action[sig - 1].sa_handler == SIG_IGN;
}

extern "C" int tty_check_change(tty_struct* tty)
{
    unsigned long flags;
    int ret = 0;

    if (current->sig_group->ctty != tty)
        return 0;

    spin_lock_irqsave(&tty->ctrl_lock, flags);
    if (!tty->pgrp) {
        printk(KERN_WARNING "%s: tty->pgrp == NULL!\n", __func__);
        goto out_unlock;
    }
    if (task_pgrp(current) == tty->pgrp)
        goto out_unlock;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);

    if (is_ignored(SIGTTOU))
        goto out;
    if (is_current_pgrp_orphaned()) {
        ret = -EIO;
        goto out;
    }
    kill_pgrp(task_pgrp(current), SIGTTOU, 1);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    ret = -ERESTARTSYS;
out:
    return ret;
out_unlock:
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return ret;
}

extern "C" tty_struct* get_current_tty(void)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sig_handlers->siglock, flags);
    tty_struct* tty = tty_kref_get(current->sig_group->ctty);
    spin_unlock_irqrestore(&current->sig_handlers->siglock, flags);
    return tty;
}

// Called with the task's siglock held.
extern "C" void __proc_set_tty(task_struct* tsk, tty_struct* tty)
{
    if (tty) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->pgrp = get_pid(task_pgrp(tsk));
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        tty->session = get_pid(task_session(tsk));
        if (tsk->sig_group->ctty) {
            printk(KERN_DEBUG "tty not NULL!!\n");
            tty_kref_put(tsk->sig_group->ctty);
        }
    }
    put_pid(tsk->sig_group->tty_old_pgrp);
    tsk->sig_group->ctty = tty_kref_get(tty);
    tsk->sig_group->tty_old_pgrp = nullptr;
}

extern "C" void proc_clear_tty(task_struct* p)
{
    unsigned long flags;
    spin_lock_irqsave(&p->sig_handlers->siglock, flags);
    tty_struct* tty = p->sig_group->ctty;
    p->sig_group->ctty = nullptr;
    spin_unlock_irqrestore(&p->sig_handlers->siglock, flags);
    tty_kref_put(tty);
}

// Called with the task-list lock read-held.
extern "C" void session_clear_tty(pid* session)
{
    for_each_pid_task(session, PIDTYPE_SID, [](task_struct* p) { proc_clear_tty(p); });
}

extern "C" pid* tty_get_pgrp(tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    pid* pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return pgrp;
}

// The operations of a hung-up file.

extern "C" ssize_t hung_up_tty_read(file*, char*, size_t, loff_t*) { return 0; }

static ssize_t hung_up_tty_write(file*, const char*, size_t, loff_t*) { return -EIO; }

static unsigned int hung_up_tty_poll(file*, poll_table*)
{
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}

static long hung_up_tty_ioctl(file*, unsigned int cmd, unsigned long)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static long hung_up_tty_compat_ioctl(file*, unsigned int cmd, unsigned long)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

extern "C" const file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_compat_ioctl,
    .release = tty_release,
};

static void lock_sighand(task_struct* p, unsigned long* flags)
{
    spin_lock_irqsave(&p->sig_handlers->siglock, *flags);
}

static void unlock_sighand(task_struct* p, unsigned long* flags)
{
    spin_unlock_irqrestore(&p->sig_handlers->siglock, *flags);
}

extern "C" void __tty_hangup(tty_struct* tty)
{
    file* cons_filp = nullptr;
    file* f = nullptr;
    int closecount = 0;
    int refs = 0;
    unsigned long flags;

    if (!tty)
        return;

    spin_lock(&redirect_lock);
    if (redirect && file_tty(redirect) == tty) {
        f = redirect;
        redirect = nullptr;
    }
    spin_unlock(&redirect_lock);

    tty_lock(tty);

    // Opens fail with -EIO while this runs.
    set_bit(TTY_HUPPING, &tty->flags);

    check_tty_count(tty, "tty_hangup");

    spin_lock(&tty_files_lock);
    for (auto* priv : list_entries(&tty->tty_files, &tty_file_private::list)) {
        file* filp = priv->file;
        if (filp->f_op->write == redirected_tty_write)
            cons_filp = filp;
        if (filp->f_op->write != tty_write)
            continue;
        closecount++;
        __tty_fasync(-1, filp, 0);
        filp->f_op = &hung_up_tty_fops;
    }
    spin_unlock(&tty_files_lock);

    tty_ldisc_hangup(tty);

    read_lock(&tasklist_lock);
    if (tty->session) {
        for_each_pid_task(tty->session, PIDTYPE_SID, [&](task_struct* p) {
            unsigned long sflags;
            lock_sighand(p, &sflags);
            if (p->sig_group->ctty == tty) {
                p->sig_group->ctty = nullptr;
                // The reference is dropped once the locks are released.
                refs++;
            }
            if (!p->sig_group->session_leader) {
                unlock_sighand(p, &sflags);
                return;
            }
            __group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
            __group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
            put_pid(p->sig_group->tty_old_pgrp);
            spin_lock(&tty->ctrl_lock);
            p->sig_group->tty_old_pgrp = get_pid(tty->pgrp);
            spin_unlock(&tty->ctrl_lock);
            unlock_sighand(p, &sflags);
        });
    }
    read_unlock(&tasklist_lock);

    spin_lock_irqsave(&tty->ctrl_lock, flags);
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_PUSH, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->ctrl_status = 0;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);

    while (refs--)
        tty_kref_put(tty);

    // An open /dev/console on this terminal keeps the line; the driver
    // only sees the hung-up files closing.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }

    set_bit(TTY_HUPPED, &tty->flags);
    clear_bit(TTY_HUPPING, &tty->flags);
    tty_ldisc_enable(tty);

    tty_unlock(tty);

    if (f)
        fput(f);
}

extern "C" void do_tty_hangup(work_struct* work)
{
    tty_struct* tty = container_of(work, tty_struct, hangup_work);
    __tty_hangup(tty);
}

extern "C" void tty_hangup(tty_struct* tty) { schedule_work(&tty->hangup_work); }

extern "C" void tty_vhangup(tty_struct* tty) { __tty_hangup(tty); }

extern "C" void tty_vhangup_self(void)
{
    tty_struct* tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

extern "C" void disassociate_ctty(int on_exit)
{
    tty_struct* tty;
    unsigned long flags;

    if (!current->sig_group->session_leader)
        return;

    tty = get_current_tty();
    if (tty) {
        pid* tty_pgrp = tty_get_pgrp(tty);
        if (on_exit) {
            if (tty->driver->type != TTY_DRIVER_TYPE_PTY)
                tty_vhangup(tty);
        }
        tty_kref_put(tty);
        if (tty_pgrp) {
            kill_pgrp(tty_pgrp, SIGHUP, on_exit);
            if (!on_exit)
                kill_pgrp(tty_pgrp, SIGCONT, on_exit);
            put_pid(tty_pgrp);
        }
    } else if (on_exit) {
        lock_sighand(current, &flags);
        pid* old_pgrp = current->sig_group->tty_old_pgrp;
        current->sig_group->tty_old_pgrp = nullptr;
        unlock_sighand(current, &flags);
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    lock_sighand(current, &flags);
    put_pid(current->sig_group->tty_old_pgrp);
    current->sig_group->tty_old_pgrp = nullptr;
    unlock_sighand(current, &flags);

    tty = get_current_tty();
    if (tty) {
        unsigned long cflags;
        spin_lock_irqsave(&tty->ctrl_lock, cflags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        spin_unlock_irqrestore(&tty->ctrl_lock, cflags);
        tty_kref_put(tty);
    }

    read_lock(&tasklist_lock);
    session_clear_tty(task_session(current));
    read_unlock(&tasklist_lock);
}

extern "C" void no_tty(void)
{
    task_struct* tsk = current;
    if (tsk->sig_group->session_leader)
        disassociate_ctty(0);
    proc_clear_tty(tsk);
}

extern "C" int tiocsctty(tty_struct* tty, int arg)
{
    int ret = 0;
    unsigned long flags;

    if (current->sig_group->session_leader && (task_session(current) == tty->session))
        return ret;

    mutex_lock(&tty_mutex);
    if (!current->sig_group->session_leader || current->sig_group->ctty) {
        ret = -EPERM;
        goto unlock;
    }

    if (tty->session) {
        // Stealing the terminal from another session is for the
        // administrator only.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            read_lock(&tasklist_lock);
            session_clear_tty(tty->session);
            read_unlock(&tasklist_lock);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    lock_sighand(current, &flags);
    __proc_set_tty(current, tty);
    unlock_sighand(current, &flags);
unlock:
    mutex_unlock(&tty_mutex);
    return ret;
}

extern "C" int tiocgpgrp(tty_struct* tty, tty_struct* real_tty, pid_t* p)
{
    // An ioctl on the terminal itself needs it to be the caller's
    // controlling terminal.
    if (tty == real_tty && current->sig_group->ctty != real_tty)
        return -ENOTTY;
    pid* pg = tty_get_pgrp(real_tty);
    int ret = put_user(pid_vnr(pg), p);
    put_pid(pg);
    return ret;
}

extern "C" int tiocspgrp(tty_struct* tty, tty_struct* real_tty, pid_t* p)
{
    pid* pgrp;
    pid_t pgrp_nr;
    unsigned long flags;

    int retval = tty_check_change(real_tty);
    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;
    if (!current->sig_group->ctty || (current->sig_group->ctty != real_tty) ||
        (real_tty->session != task_session(current)))
        return -ENOTTY;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;
    rcu_read_lock();
    pgrp = find_vpid(pgrp_nr);
    retval = -ESRCH;
    if (!pgrp)
        goto out_unlock;
    retval = -EPERM;
    if (session_of_pgrp(pgrp) != task_session(current))
        goto out_unlock;
    retval = 0;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    put_pid(real_tty->pgrp);
    real_tty->pgrp = get_pid(pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
out_unlock:
    rcu_read_unlock();
    (void)tty;
    return retval;
}

extern "C" int tiocgsid(tty_struct* tty, tty_struct* real_tty, pid_t* p)
{
    if (tty == real_tty && current->sig_group->ctty != real_tty)
        return -ENOTTY;
    if (!real_tty->session)
        return -ENOTTY;
    return put_user(pid_vnr(real_tty->session), p);
}

extern "C" int tty_do_resize(tty_struct* tty, winsize* ws)
{
    unsigned long flags;

    mutex_lock(&tty->termios_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        goto done;
    {
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        pid* pgrp = get_pid(tty->pgrp);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        put_pid(pgrp);
    }
    tty->winsize = *ws;
done:
    mutex_unlock(&tty->termios_mutex);
    return 0;
}

// The secure-attention key: kill everything that uses the terminal.
extern "C" void __do_SAK(tty_struct* tty)
{
    if (!tty)
        return;
    pid* session = tty->session;

    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    read_lock(&tasklist_lock);
    for_each_pid_task(session, PIDTYPE_SID, [](task_struct* p) {
        printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
               task_pid_nr(p), p->exe_name);
        send_sig(SIGKILL, p, 1);
    });

    task_struct* g;
    for_each_process(g) {
        task_struct* p = g;
        do {
            if (p->sig_group->ctty == tty) {
                printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
                       task_pid_nr(p), p->exe_name);
                send_sig(SIGKILL, p, 1);
            } else {
                task_lock(p);
                files_struct* files = p->file_table;
                int found = -1;
                if (files) {
                    rcu_read_lock();
                    fdtable* fdt = files_fdtable(files);
                    for (unsigned fd = 0; fd < fdt->fdt_max_fds; fd++) {
                        file* filp = fcheck_files(files, fd);
                        if (filp && filp->f_op->read == tty_read && file_tty(filp) == tty) {
                            found = fd;
                            break;
                        }
                    }
                    rcu_read_unlock();
                }
                task_unlock(p);
                if (found >= 0) {
                    printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n",
                           task_pid_nr(p), p->exe_name, found);
                    force_sig(SIGKILL, p);
                }
            }
            p = thread_next(p);
        } while (p != g);
    }
    read_unlock(&tasklist_lock);
}

extern "C" void do_SAK_work(work_struct* work)
{
    tty_struct* tty = container_of(work, tty_struct, SAK_work);
    __do_SAK(tty);
}

extern "C" void do_SAK(tty_struct* tty)
{
    if (!tty)
        return;
    schedule_work(&tty->SAK_work);
}
