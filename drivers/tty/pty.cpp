// Pseudo-terminals: pairs of terminals joined back to back.  Opening
// /dev/ptmx makes a pair and returns its master; the slave appears in
// devpts under the pair's index.  What one side writes goes straight into
// the other side's flip buffers.
#include "tty_internal.h"
#include <drelm/bug.h>
#include <drelm/cdev.h>
#include <drelm/devpts_fs.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/major.h>
#include <drelm/mutex.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/tty.h>
#include <drelm/tty_flip.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned int NR_UNIX98_PTY_MAX = 1u << 20;
constexpr int PTY_WINDOW = 8192;

constinit DEFINE_MUTEX(devpts_mutex);
tty_driver* ptm_driver;
tty_driver* pts_driver;
file_operations ptmx_fops;
cdev ptmx_cdev;

inline bool is_master(const tty_struct* tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

void pty_close(tty_struct* tty, file*)
{
    BUG_ON(!tty);
    if (is_master(tty)) {
        WARN_ON(tty->count > 1);
    } else {
        if (test_bit(TTY_IO_ERROR, &tty->flags))
            return;
        if (tty->count > 2)
            return;
    }
    set_bit(TTY_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    tty->packet = 0;
    if (!tty->link)
        return;
    set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    wake_up_interruptible(&tty->link->read_wait);
    wake_up_interruptible(&tty->link->write_wait);
    if (is_master(tty)) {
        set_bit(TTY_OTHER_CLOSED, &tty->flags);
        mutex_lock(&devpts_mutex);
        if (tty->link->driver_data)
            devpts_pty_kill(static_cast<inode*>(tty->link->driver_data));
        mutex_unlock(&devpts_mutex);
        // The hang-up takes the slave's lock; ours goes first.
        tty_unlock(tty);
        tty_vhangup(tty->link);
        tty_lock(tty);
    }
}

void pty_unthrottle(tty_struct* tty)
{
    tty_wakeup(tty->link);
    set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(tty_struct* tty, const unsigned char* buf, int c)
{
    tty_struct* to = tty->link;
    if (tty->stopped)
        return 0;
    if (c > 0) {
        c = tty_insert_flip_string_fixed_flag(to->port, buf, TTY_NORMAL, c);
        if (c) {
            tty_flip_buffer_push(to->port);
            tty_wakeup(tty);
        }
    }
    return c;
}

int pty_write_room(tty_struct* tty)
{
    if (tty->stopped)
        return 0;
    int left = PTY_WINDOW - tty->link->port->buf.memory_used;
    return left < 0 ? 0 : left;
}

int pty_chars_in_buffer(tty_struct*)
{
    return 0;
}

void pty_set_termios(tty_struct* tty, ktermios*)
{
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= (CS8 | CREAD);
}

int pty_resize(tty_struct* tty, winsize* ws)
{
    tty_struct* pty = tty->link;
    mutex_lock(&tty->termios_mutex);
    if (memcmp(ws, &tty->winsize, sizeof(*ws)) != 0) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        pid* pgrp = get_pid(tty->pgrp);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        spin_lock_irqsave(&pty->ctrl_lock, flags);
        pid* rpgrp = get_pid(pty->pgrp);
        spin_unlock_irqrestore(&pty->ctrl_lock, flags);
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        if (rpgrp != pgrp && rpgrp)
            kill_pgrp(rpgrp, SIGWINCH, 1);
        put_pid(pgrp);
        put_pid(rpgrp);
        tty->winsize = *ws;
        pty->winsize = *ws;
    }
    mutex_unlock(&tty->termios_mutex);
    return 0;
}

void pty_flush_buffer(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to)
        return;
    if (to->packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible(&to->read_wait);
    }
}

int pty_open(tty_struct* tty, file*)
{
    if (!tty || !tty->link)
        return -ENODEV;
    set_bit(TTY_IO_ERROR, &tty->flags);
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
        return -EIO;
    if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
        return -EIO;
    if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
        return -EIO;
    clear_bit(TTY_IO_ERROR, &tty->flags);
    clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    set_bit(TTY_THROTTLED, &tty->flags);
    return 0;
}

int pty_set_lock(tty_struct* tty, int* arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    if (val)
        set_bit(TTY_PTY_LOCK, &tty->flags);
    else
        clear_bit(TTY_PTY_LOCK, &tty->flags);
    return 0;
}

int pty_set_pktmode(tty_struct* tty, int* arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    if (pktmode) {
        if (!tty->packet) {
            tty->link->ctrl_status = 0;
            smp_mb();
            tty->packet = 1;
        }
    } else {
        tty->packet = 0;
    }
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return 0;
}

int pty_signal(tty_struct* tty, int sig)
{
    tty_struct* slave = tty->link;
    if (!slave)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&slave->ctrl_lock, flags);
    pid* pgrp = get_pid(slave->pgrp);
    spin_unlock_irqrestore(&slave->ctrl_lock, flags);
    if (pgrp) {
        kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
    return 0;
}

int pty_unix98_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    int* argp = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case TIOCSPTLCK:
        return pty_set_lock(tty, argp);
    case TIOCGPTLCK:
        return put_user(test_bit(TTY_PTY_LOCK, &tty->flags) ? 1 : 0, argp);
    case TIOCPKT:
        return pty_set_pktmode(tty, argp);
    case TIOCGPKT:
        return put_user(tty->packet ? 1 : 0, argp);
    case TIOCGPTN:
        return put_user(tty->index, argp);
    case TIOCSIG:
        return pty_signal(tty, static_cast<int>(arg));
    }
    return -ENOIOCTLCMD;
}

tty_struct* ptm_unix98_lookup(tty_driver*, inode*, int)
{
    return static_cast<tty_struct*>(ERR_PTR(-EIO));
}

tty_struct* pts_unix98_lookup(tty_driver*, inode* pts_inode, int)
{
    mutex_lock(&devpts_mutex);
    auto* tty = static_cast<tty_struct*>(devpts_get_priv(pts_inode));
    mutex_unlock(&devpts_mutex);
    if (!tty)
        return static_cast<tty_struct*>(ERR_PTR(-EIO));
    return tty;
}

int pty_unix98_install(tty_driver* driver, tty_struct* tty)
{
    int idx = tty->index;
    tty_struct* o_tty = alloc_tty_struct();
    tty_port* ports[2] = {};
    if (!o_tty)
        return -ENOMEM;
    ports[0] = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    ports[1] = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    if (!ports[0] || !ports[1]) {
        kfree(ports[0]);
        kfree(ports[1]);
        free_tty_struct(o_tty);
        return -ENOMEM;
    }
    initialize_tty_struct(o_tty, driver->other, idx);

    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    tty->termios = driver->init_termios;
    o_tty->termios = driver->other->init_termios;

    tty_driver_kref_get(driver->other);
    if (driver->subtype == PTY_TYPE_MASTER)
        o_tty->count++;
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports[0]);
    tty_port_init(ports[1]);
    o_tty->port = ports[0];
    tty->port = ports[1];
    o_tty->port->itty = o_tty;

    tty_driver_kref_get(driver);
    tty->count++;
    return 0;
}

void pty_unix98_remove(tty_driver*, tty_struct*) {}

void pty_unix98_shutdown(tty_struct* tty)
{
    devpts_kill_index(static_cast<inode*>(tty->driver_data), tty->index);
}

void pty_cleanup(tty_struct* tty)
{
    tty->port->itty = nullptr;
    tty_port_put(tty->port);
}

constinit const tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

constinit const tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
};

int ptmx_open(inode* ino, file* filp)
{
    nonseekable_open(ino, filp);
    // The multiplexer's own accesses are not file events.
    filp->f_mode |= FMODE_NONOTIFY;

    int retval = tty_alloc_file(filp);
    if (retval)
        return retval;

    mutex_lock(&devpts_mutex);
    int index = devpts_new_index(ino);
    mutex_unlock(&devpts_mutex);
    if (index < 0) {
        retval = index;
        goto err_file;
    }

    {
        mutex_lock(&tty_mutex);
        tty_struct* tty = tty_init_dev(ptm_driver, index);
        if (IS_ERR(tty)) {
            retval = PTR_ERR(tty);
            mutex_unlock(&tty_mutex);
            goto out;
        }
        mutex_unlock(&tty_mutex);

        set_bit(TTY_PTY_LOCK, &tty->flags);  // the slave starts locked
        tty->driver_data = ino;
        tty_add_file(tty, filp);

        inode* slave_inode = devpts_pty_new(ino, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index), index, tty->link);
        if (IS_ERR(slave_inode)) {
            retval = PTR_ERR(slave_inode);
            goto err_release;
        }
        tty->link->driver_data = slave_inode;

        retval = ptm_driver->ops->open(tty, filp);
        if (retval)
            goto err_release;
        tty_unlock(tty);
        return 0;

    err_release:
        tty_unlock(tty);
        tty_release(ino, filp);
        return retval;
    }
out:
    devpts_kill_index(ino, index);
err_file:
    tty_free_file(filp);
    return retval;
}

ktermios pty_termios(ktermios t)
{
    t.c_cflag = B38400 | CS8 | CREAD;
    t.c_ispeed = 38400;
    t.c_ospeed = 38400;
    return t;
}

int __init pty_init(void)
{
    constexpr unsigned long flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
                                    TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC;
    static_assert(flags == 0x5e);
    ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, flags);
    if (IS_ERR(ptm_driver))
        panic("Couldn't allocate Unix98 ptm driver");
    pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, flags);
    if (IS_ERR(pts_driver))
        panic("Couldn't allocate Unix98 pts driver");

    ptm_driver->driver_name = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
    ptm_driver->minor_start = 0;
    ptm_driver->type = TTY_DRIVER_TYPE_PTY;
    ptm_driver->subtype = PTY_TYPE_MASTER;
    ptm_driver->init_termios = pty_termios(tty_std_termios);
    ptm_driver->init_termios.c_iflag = 0;
    ptm_driver->init_termios.c_oflag = 0;
    ptm_driver->init_termios.c_lflag = 0;
    ptm_driver->other = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->driver_name = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
    pts_driver->minor_start = 0;
    pts_driver->type = TTY_DRIVER_TYPE_PTY;
    pts_driver->subtype = PTY_TYPE_SLAVE;
    pts_driver->init_termios = pty_termios(tty_std_termios);
    pts_driver->other = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");

    tty_default_fops(&ptmx_fops);
    ptmx_fops.open = ptmx_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
    return 0;
}
module_init(pty_init);

}  // namespace
