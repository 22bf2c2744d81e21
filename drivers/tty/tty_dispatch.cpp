// The ioctl operation of every terminal file: the commands that are the
// same for every terminal, then the driver's ioctl, then the line
// discipline's.
#include "tty_internal.h"

#include <drelm/capability.h>
#include <drelm/file.h>
#include <drelm/kernel.h>
#include <drelm/kdev_t.h>
#include <drelm/sched.h>
#include <drelm/serial.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/uaccess.h>
#include <asm/bitops.h>

// Serves an ioctl on an open terminal in stages, where a stage that doesn't know the command
// passes it on. tty_ioctl finds the terminal and, for a pseudo-terminal master, the slave behind
// it; it then runs the job-control check and the drain that break and discipline commands need.
// Common commands end in the first large switch, mostly through the static helpers, and the rest
// goes to the driver and then to the line discipline. Code that calls into the discipline holds a
// reference to it meanwhile. The console redirect is shared with writes to /dev/console under
// redirect_lock.
extern file* redirect;
extern spinlock_t redirect_lock;

// Feeds the byte to the discipline's receive_buf as if the line had delivered it, so it gets the
// same treatment as real input. A caller needs CAP_SYS_ADMIN unless this is its own controlling
// terminal.
static int tiocsti(tty_struct* tty, char* p)
{
    char ch, mbz = 0;

    if ((current->sig_group->ctty != tty) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(ch, p))
        return -EFAULT;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    ld->ops->receive_buf(tty, reinterpret_cast<unsigned char*>(&ch), &mbz, 1);
    tty_ldisc_deref(ld);
    return 0;
}

static int tiocgwinsz(tty_struct* tty, winsize* arg)
{
    mutex_lock(&tty->termios_mutex);
    int err = copy_to_user(arg, &tty->winsize, sizeof(*arg));
    mutex_unlock(&tty->termios_mutex);
    return err ? -EFAULT : 0;
}

static int tiocswinsz(tty_struct* tty, winsize* arg)
{
    winsize tmp_ws;
    if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
        return -EFAULT;
    // A driver's own resize replaces tty_do_resize; it doesn't run in addition to it.
    if (tty->ops->resize)
        return tty->ops->resize(tty, &tmp_ws);
    return tty_do_resize(tty, &tmp_ws);
}

// Works as a switch: on a file that writes through redirected_tty_write it ends the redirect, on
// another file it makes that file the target. A target in place isn't replaced; the caller gets
// -EBUSY.
static int tioccons(file* f)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (f->f_op->write == redirected_tty_write) {
        spin_lock(&redirect_lock);
        file* old = redirect;
        redirect = nullptr;
        spin_unlock(&redirect_lock);
        // Dropping the last reference can lead to the file's release, so it waits until the
        // spinlock is free.
        if (old)
            fput(old);
        return 0;
    }
    spin_lock(&redirect_lock);
    if (redirect) {
        spin_unlock(&redirect_lock);
        return -EBUSY;
    }
    // This reference keeps the target open after the caller closes its descriptor, until the
    // redirect is ended above.
    redirect = get_file(f);
    spin_unlock(&redirect_lock);
    return 0;
}

static int fionbio(file* f, int* p)
{
    int nonblock;
    if (get_user(nonblock, p))
        return -EFAULT;

    // f_flags is read, changed and stored, so without f_lock a flag changed at the same moment
    // could be lost.
    spin_lock(&f->f_lock);
    if (nonblock)
        f->f_flags |= O_NONBLOCK;
    else
        f->f_flags &= ~O_NONBLOCK;
    spin_unlock(&f->f_lock);
    return 0;
}

static int tiocgetd(tty_struct* tty, int* p)
{
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    int ret = put_user(ld->ops->num, p);
    tty_ldisc_deref(ld);
    return ret;
}

static int tiocsetd(tty_struct* tty, int* p)
{
    int ldisc;
    if (get_user(ldisc, p))
        return -EFAULT;
    return tty_set_ldisc(tty, ldisc);
}

// Returns 0 with atomic_write_lock held. do_tty_write holds the same lock for a whole write, so a
// break can't start in the middle of one.
static int tty_write_lock_interruptible(tty_struct* tty)
{
    if (mutex_trylock(&tty->atomic_write_lock))
        return 0;
    return mutex_lock_interruptible(&tty->atomic_write_lock);
}

static int send_break(tty_struct* tty, unsigned int duration)
{
    int retval;

    if (tty->ops->break_ctl == nullptr)
        return 0;

    if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, duration);

    // Software timing of the break, holding off other writers meanwhile.
    if (tty_write_lock_interruptible(tty))
        return -EINTR;
    retval = tty->ops->break_ctl(tty, -1);
    if (retval)
        goto out;
    // A signal shortens or skips the sleep, but the break is still switched off below, so the line
    // isn't left in the break state.
    if (!signal_pending(current))
        msleep_interruptible(duration);
    retval = tty->ops->break_ctl(tty, 0);
out:
    mutex_unlock(&tty->atomic_write_lock);
    tty_wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

static int tty_tiocmget(tty_struct* tty, int* p)
{
    int retval = -EINVAL;
    if (tty->ops->tiocmget) {
        retval = tty->ops->tiocmget(tty);
        if (retval >= 0)
            retval = put_user(retval, p);
    }
    return retval;
}

static int tty_tiocmset(tty_struct* tty, unsigned int cmd, unsigned* p)
{
    int retval;
    unsigned int set, clear, val;

    if (tty->ops->tiocmset == nullptr)
        return -EINVAL;

    retval = get_user(val, p);
    if (retval)
        return retval;
    // Three commands become one pair of masks. For TIOCMSET with val = TIOCM_DTR, set is DTR and
    // clear is ~DTR, which the masking cuts to RTS, OUT1, OUT2 and LOOP.
    set = clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    // Only the modem output lines reach the driver.
    set &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    clear &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    return tty->ops->tiocmset(tty, set, clear);
}

static int tty_tiocgicount(tty_struct* tty, void* arg)
{
    int retval = -EINVAL;
    serial_icounter_struct icount;
    // Zeroed so that counters the driver doesn't fill reach user space as 0 and not as old stack
    // contents.
    memset(&icount, 0, sizeof(icount));
    if (tty->ops->get_icount)
        retval = tty->ops->get_icount(tty, &icount);
    if (retval != 0)
        return retval;
    if (copy_to_user(arg, &icount, sizeof(icount)))
        return -EFAULT;
    return 0;
}

extern "C" long tty_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    tty_struct* tty = file_tty(f);
    tty_struct* real_tty;
    void* p = reinterpret_cast<void*>(arg);
    int retval;
    inode* in = file_inode(f);

    if (tty_paranoia_check(tty, in, __func__))
        return -EINVAL;

    real_tty = tty_pair_get_tty(tty);

    // Break commands and the discipline switch drain output first.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        // TIOCCBRK ends a break, so it passes the job-control check but doesn't wait for output.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, static_cast<char*>(p));
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, static_cast<winsize*>(p));
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, static_cast<winsize*>(p));
    case TIOCCONS:
        // A master has real_tty != tty and so can't become the console's target.
        return real_tty != tty ? -EINVAL : tioccons(f);
    case FIONBIO:
        return fionbio(f, static_cast<int*>(p));
    case TIOCEXCL:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL: {
        int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
        return put_user(excl, static_cast<int*>(p));
    }
    case TIOCNOTTY:
        if (current->sig_group->ctty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(tty, arg);
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, static_cast<pid_t*>(p));
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, static_cast<pid_t*>(p));
    case TIOCGSID:
        return tiocgsid(tty, real_tty, static_cast<pid_t*>(p));
    case TIOCGETD:
        return tiocgetd(tty, static_cast<int*>(p));
    case TIOCSETD:
        return tiocsetd(tty, static_cast<int*>(p));
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        unsigned int ret = new_encode_dev(tty_devnum(real_tty));
        return put_user(ret, static_cast<unsigned int*>(p));
    }
    case TIOCSBRK:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, -1);
        return 0;
    case TIOCCBRK:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, 0);
        return 0;
    case TCSBRK:
        // Only argument 0 sends a break; others just drained the output.
        if (!arg)
            return send_break(tty, 250);
        return 0;
    case TCSBRKP:
        // The argument counts tenths of a second: 3 gives 300 ms, and 0 gives the same 250 ms as
        // TCSBRK.
        return send_break(tty, arg ? arg * 100 : 250);

    case TIOCMGET:
        return tty_tiocmget(tty, static_cast<int*>(p));
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, static_cast<unsigned*>(p));
    case TIOCGICOUNT:
        retval = tty_tiocgicount(tty, p);
        // Without counters the command goes on to the driver and the
        // discipline.
        if (retval != -EINVAL)
            return retval;
        break;
    case TCFLSH:
        switch (arg) {
        case TCIFLUSH:
        case TCIOFLUSH:
            // Drops the input still buffered in the terminal. The command then goes on, so that
            // the driver and the discipline can flush what they hold.
            tty_buffer_flush(tty);
            break;
        }
        break;
    }
    if (tty->ops->ioctl) {
        retval = (tty->ops->ioctl)(tty, cmd, arg);
        // -ENOIOCTLCMD says the command isn't the driver's; any other result, errors included, is
        // final.
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    // Stands when the discipline has no ioctl at all; one that has it but doesn't know the command
    // yields -ENOTTY.
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, f, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}
