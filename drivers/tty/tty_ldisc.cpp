// Line disciplines: the registry of disciplines, the instance attached to
// every terminal with its user count, switching (TIOCSETD), the return to
// a usable discipline after a hangup and the teardown at the last close.
#include "tty_internal.h"

#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/binfmts.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <asm/bitops.h>

// Guards the table, every discipline's reference count and the
// test-and-take of instance users.
static DEFINE_SPINLOCK(tty_ldisc_lock);
static DECLARE_WAIT_QUEUE_HEAD(tty_ldisc_wait);
static tty_ldisc_ops* tty_ldiscs[NR_LDISCS];

extern "C" int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc)
{
    unsigned long flags;
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;

    spin_lock_irqsave(&tty_ldisc_lock, flags);
    tty_ldiscs[disc] = new_ldisc;
    new_ldisc->num = disc;
    new_ldisc->refcount = 0;
    spin_unlock_irqrestore(&tty_ldisc_lock, flags);
    return 0;
}

extern "C" int tty_unregister_ldisc(int disc)
{
    unsigned long flags;
    int ret = 0;
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;

    spin_lock_irqsave(&tty_ldisc_lock, flags);
    if (tty_ldiscs[disc]->refcount)
        ret = -EBUSY;
    else
        tty_ldiscs[disc] = nullptr;
    spin_unlock_irqrestore(&tty_ldisc_lock, flags);
    return ret;
}

static tty_ldisc_ops* get_ldops(int disc)
{
    unsigned long flags;
    tty_ldisc_ops* ret = static_cast<tty_ldisc_ops*>(ERR_PTR(-EINVAL));

    spin_lock_irqsave(&tty_ldisc_lock, flags);
    tty_ldisc_ops* ldops = tty_ldiscs[disc];
    if (ldops) {
        ret = static_cast<tty_ldisc_ops*>(ERR_PTR(-EAGAIN));
        if (try_module_get(ldops->owner)) {
            ldops->refcount++;
            ret = ldops;
        }
    }
    spin_unlock_irqrestore(&tty_ldisc_lock, flags);
    return ret;
}

static void put_ldops(tty_ldisc_ops* ldops)
{
    unsigned long flags;
    spin_lock_irqsave(&tty_ldisc_lock, flags);
    ldops->refcount--;
    module_put(ldops->owner);
    spin_unlock_irqrestore(&tty_ldisc_lock, flags);
}

extern "C" tty_ldisc* tty_ldisc_get(int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return static_cast<tty_ldisc*>(ERR_PTR(-EINVAL));

    tty_ldisc_ops* ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        __request_module(true, "tty-ldisc-%d", disc);
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return ERR_CAST(ldops);
    }

    auto* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
    if (!ld) {
        put_ldops(ldops);
        return static_cast<tty_ldisc*>(ERR_PTR(-ENOMEM));
    }
    ld->ops = ldops;
    atomic_set(&ld->users, 1);
    init_waitqueue_head(&ld->wq_idle);
    return ld;
}

// Drops one user: the last one frees the instance, any other wakes a
// waiter for idleness.
static void put_ldisc(tty_ldisc* ld)
{
    unsigned long flags;
    if (WARN_ON_ONCE(!ld))
        return;

    // The drop and the free are made under the registry lock so that the
    // discipline's count and the instance stay consistent.
    spin_lock_irqsave(&tty_ldisc_lock, flags);
    if (atomic_dec_and_test(&ld->users)) {
        tty_ldisc_ops* ldo = ld->ops;
        ldo->refcount--;
        module_put(ldo->owner);
        spin_unlock_irqrestore(&tty_ldisc_lock, flags);
        kfree(ld);
        return;
    }
    spin_unlock_irqrestore(&tty_ldisc_lock, flags);
    wake_up(&ld->wq_idle);
}

extern "C" void tty_ldisc_put(tty_ldisc* ld) { put_ldisc(ld); }

static tty_ldisc* tty_ldisc_try(tty_struct* tty)
{
    unsigned long flags;
    tty_ldisc* ld = nullptr;

    spin_lock_irqsave(&tty_ldisc_lock, flags);
    if (test_bit(TTY_LDISC, &tty->flags) && tty->ldisc) {
        ld = tty->ldisc;
        atomic_inc(&ld->users);
    }
    spin_unlock_irqrestore(&tty_ldisc_lock, flags);
    return ld;
}

extern "C" tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty)
{
    tty_ldisc* ld;
    wait_event(tty_ldisc_wait, (ld = tty_ldisc_try(tty)) != nullptr);
    return ld;
}

extern "C" tty_ldisc* tty_ldisc_ref(tty_struct* tty) { return tty_ldisc_try(tty); }

extern "C" void tty_ldisc_deref(tty_ldisc* ld)
{
    if (WARN_ON(!ld))
        return;
    put_ldisc(ld);
}

extern "C" void tty_ldisc_enable(tty_struct* tty)
{
    set_bit(TTY_LDISC, &tty->flags);
    clear_bit(TTY_LDISC_CHANGING, &tty->flags);
    wake_up(&tty_ldisc_wait);
}

extern "C" void tty_ldisc_flush(tty_struct* tty)
{
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }
    tty_buffer_flush(tty);
}

static void tty_set_termios_ldisc(tty_struct* tty, int num)
{
    mutex_lock(&tty->termios_mutex);
    tty->termios.c_line = num;
    mutex_unlock(&tty->termios_mutex);
}

static int tty_ldisc_open(tty_struct* tty, tty_ldisc* ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

static void tty_ldisc_close(tty_struct* tty, tty_ldisc* ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// Puts the old discipline back after a failed switch, or N_TTY when even
// that fails.
static void tty_ldisc_restore(tty_struct* tty, tty_ldisc* old)
{
    char buf[64];
    tty_ldisc* new_ldisc = tty_ldisc_get(old->ops->num);
    if (IS_ERR(new_ldisc))
        WARN_ON(1);
    else {
        tty->ldisc = new_ldisc;
        tty_set_termios_ldisc(tty, old->ops->num);
        if (tty_ldisc_open(tty, new_ldisc) == 0)
            return;
        put_ldisc(new_ldisc);
    }

    new_ldisc = tty_ldisc_get(N_TTY);
    if (IS_ERR(new_ldisc))
        panic("n_tty: get");
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, N_TTY);
    int r = tty_ldisc_open(tty, new_ldisc);
    if (r < 0)
        panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty, buf), r);
}

extern "C" int tty_ldisc_wait_idle(tty_struct* tty, long timeout)
{
    long ret = wait_event_timeout(tty->ldisc->wq_idle, atomic_read(&tty->ldisc->users) == 1,
                                  timeout);
    return ret > 0 ? 0 : -EBUSY;
}

// No new references can be taken afterwards; the flip-buffer work is
// cancelled and waited for.  Returns whether it was pending.
static int tty_ldisc_halt(tty_struct* tty)
{
    clear_bit(TTY_LDISC, &tty->flags);
    if (!tty->port)
        return 0;
    return cancel_work_sync(&tty->port->buf.work);
}

static void tty_ldisc_flush_works(tty_struct* tty)
{
    flush_work(&tty->hangup_work);
    flush_work(&tty->SAK_work);
    if (tty->port)
        flush_work(&tty->port->buf.work);
}

extern "C" int tty_set_ldisc(tty_struct* tty, int ldisc)
{
    int retval;
    tty_ldisc* o_ldisc;
    tty_ldisc* new_ldisc;
    int work = 0;
    int o_work = 0;
    tty_struct* o_tty;

    new_ldisc = tty_ldisc_get(ldisc);
    if (IS_ERR(new_ldisc))
        return PTR_ERR(new_ldisc);

    tty_lock(tty);
    o_tty = tty->link;

    if (tty->ldisc->ops->num == ldisc) {
        tty_unlock(tty);
        put_ldisc(new_ldisc);
        return 0;
    }
    tty_unlock(tty);

    // Nothing can be done about output that the old discipline still owes
    // once it is gone.
    tty_wait_until_sent(tty, 0);

    tty_lock(tty);
    mutex_lock(&tty->ldisc_mutex);

    while (test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
        mutex_unlock(&tty->ldisc_mutex);
        tty_unlock(tty);
        wait_event(tty_ldisc_wait, test_bit(TTY_LDISC_CHANGING, &tty->flags) == 0);
        tty_lock(tty);
        mutex_lock(&tty->ldisc_mutex);
    }

    set_bit(TTY_LDISC_CHANGING, &tty->flags);

    // Stop the flip-buffer worker from taking new references.
    tty->receive_room = 0;

    o_ldisc = tty->ldisc;
    tty_unlock(tty);

    work = tty_ldisc_halt(tty);
    if (o_tty)
        o_work = tty_ldisc_halt(o_tty);

    mutex_unlock(&tty->ldisc_mutex);

    tty_ldisc_flush_works(tty);

    retval = tty_ldisc_wait_idle(tty, 5 * HZ);

    tty_lock(tty);
    mutex_lock(&tty->ldisc_mutex);

    if (retval) {
        put_ldisc(new_ldisc);
        goto enable;
    }

    if (test_bit(TTY_HUPPING, &tty->flags)) {
        // A hangup raced us; it restores the discipline itself.
        clear_bit(TTY_LDISC_CHANGING, &tty->flags);
        mutex_unlock(&tty->ldisc_mutex);
        put_ldisc(new_ldisc);
        tty_unlock(tty);
        return -EIO;
    }

    tty_ldisc_close(tty, o_ldisc);

    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, ldisc);

    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
        put_ldisc(new_ldisc);
        tty_ldisc_restore(tty, o_ldisc);
    }

    if (tty->ldisc->ops->num != o_ldisc->ops->num && tty->ops->set_ldisc)
        tty->ops->set_ldisc(tty);

    put_ldisc(o_ldisc);

enable:
    tty_ldisc_enable(tty);
    if (o_tty)
        tty_ldisc_enable(o_tty);

    if (work && tty->port)
        schedule_work(&tty->port->buf.work);
    if (o_work && o_tty->port)
        schedule_work(&o_tty->port->buf.work);
    mutex_unlock(&tty->ldisc_mutex);
    tty_unlock(tty);
    return retval;
}

// Replaces the terminal's instance by a fresh one of the given number.
static void tty_ldisc_reinit(tty_struct* tty, int ldisc)
{
    tty_ldisc* ld = tty_ldisc_get(ldisc);
    BUG_ON(IS_ERR(ld));

    tty_ldisc_close(tty, tty->ldisc);
    put_ldisc(tty->ldisc);
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, ldisc);
}

extern "C" void tty_ldisc_hangup(tty_struct* tty)
{
    tty_ldisc* ld;
    int reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;
    int err = 0;

    ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if ((test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }

    tty_wake_up_poll(&tty->write_wait, POLLOUT);
    tty_wake_up_poll(&tty->read_wait, POLLIN);

    // No new references from now on, and no running flip-buffer work.
    mutex_lock(&tty->ldisc_mutex);
    clear_bit(TTY_LDISC, &tty->flags);
    tty_unlock(tty);
    if (tty->port)
        cancel_work_sync(&tty->port->buf.work);
    mutex_unlock(&tty->ldisc_mutex);
retry:
    tty_lock(tty);
    mutex_lock(&tty->ldisc_mutex);

    if (tty->ldisc) {
        // The users still inside must leave before the instance changes.
        if (atomic_read(&tty->ldisc->users) != 1) {
            char cur_n[TASK_COMM_LEN];
            char tty_n[64];
            long timeout = 3 * HZ;
            tty_unlock(tty);

            while (tty_ldisc_wait_idle(tty, timeout) == -EBUSY) {
                timeout = MAX_SCHEDULE_TIMEOUT;
                static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
                if (__ratelimit(&rs))
                    printk(KERN_WARNING "%s: waiting (%s) for %s took too long, but we keep waiting...\n", __func__,
                           get_task_comm(cur_n, current), tty_name(tty, tty_n));
            }
            mutex_unlock(&tty->ldisc_mutex);
            goto retry;
        }

        if (reset == 0) {
            tty_ldisc* fresh = tty_ldisc_get(tty->termios.c_line);
            if (!IS_ERR(fresh)) {
                tty_ldisc_close(tty, tty->ldisc);
                put_ldisc(tty->ldisc);
                tty->ldisc = fresh;
                err = tty_ldisc_open(tty, tty->ldisc);
            } else {
                err = PTR_ERR(fresh);
            }
        }
        // A reset terminal, or one whose discipline cannot be had back,
        // gets N_TTY.
        if (reset || err) {
            BUG_ON(!tty->ldisc);
            tty_ldisc_reinit(tty, N_TTY);
            WARN_ON(tty_ldisc_open(tty, tty->ldisc));
        }
        tty_ldisc_enable(tty);
    }
    mutex_unlock(&tty->ldisc_mutex);
    if (reset) {
        mutex_lock(&tty->termios_mutex);
        tty->termios = tty->driver->init_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
        mutex_unlock(&tty->termios_mutex);
    }
}

extern "C" int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty)
{
    tty_ldisc* ld = tty->ldisc;
    int retval = tty_ldisc_open(tty, ld);
    if (retval)
        return retval;

    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, ld);
            return retval;
        }
        tty_ldisc_enable(o_tty);
    }
    tty_ldisc_enable(tty);
    return 0;
}

static void tty_ldisc_kill(tty_struct* tty)
{
    // The last users must be gone before the instance is closed.
    tty_ldisc_wait_idle(tty, MAX_SCHEDULE_TIMEOUT);

    mutex_lock(&tty->ldisc_mutex);
    tty_ldisc_close(tty, tty->ldisc);
    put_ldisc(tty->ldisc);
    tty->ldisc = nullptr;
    // The next open starts with N_TTY.
    tty_set_termios_ldisc(tty, N_TTY);
    mutex_unlock(&tty->ldisc_mutex);
}

extern "C" void tty_ldisc_release(tty_struct* tty, tty_struct* o_tty)
{
    tty_ldisc_halt(tty);
    tty_ldisc_flush_works(tty);
    if (o_tty) {
        tty_ldisc_halt(o_tty);
        tty_ldisc_flush_works(o_tty);
    }

    tty_lock_pair(tty, o_tty);
    tty_ldisc_kill(tty);
    if (o_tty)
        tty_ldisc_kill(o_tty);
    tty_unlock_pair(tty, o_tty);
}

extern "C" void tty_ldisc_init(tty_struct* tty)
{
    tty_ldisc* ld = tty_ldisc_get(N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: init_tty");
    tty->ldisc = ld;
}

extern "C" void tty_ldisc_deinit(tty_struct* tty)
{
    put_ldisc(tty->ldisc);
    tty->ldisc = nullptr;
}

extern "C" void tty_ldisc_begin(void) { (void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }

// /proc/tty/ldiscs.

static void* tty_ldiscs_seq_start(seq_file*, loff_t* pos) { return (*pos < NR_LDISCS) ? pos : nullptr; }

static void* tty_ldiscs_seq_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    return (*pos < NR_LDISCS) ? pos : nullptr;
}

static void tty_ldiscs_seq_stop(seq_file*, void*) {}

static int tty_ldiscs_seq_show(seq_file* m, void* v)
{
    int i = *static_cast<loff_t*>(v);
    tty_ldisc_ops* ldops = get_ldops(i);
    if (IS_ERR(ldops))
        return 0;
    seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
    put_ldops(ldops);
    return 0;
}

static const seq_operations tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_seq_start,
    .stop = tty_ldiscs_seq_stop,
    .next = tty_ldiscs_seq_next,
    .show = tty_ldiscs_seq_show,
};

static int proc_tty_ldiscs_open(inode*, file* f) { return seq_open(f, &tty_ldiscs_seq_ops); }

extern "C" const file_operations tty_ldiscs_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_tty_ldiscs_open,
    .release = seq_release,
};
