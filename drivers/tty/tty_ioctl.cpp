// Terminal settings: speeds and their encoding in the control modes, the
// generic way settings change, the settings ioctls the line discipline
// passes on, and small operations drivers and disciplines use.
#include "tty_internal.h"

#include <drelm/capability.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/bitops.h>

extern "C" ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 1, 0, 0, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16,
             0x04, 0, 0, 0, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
static_assert((B38400 | CS8 | CREAD | HUPCL) == 0x4bf);
static_assert((ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN) == 0xb3b);

extern "C" int tty_chars_in_buffer(tty_struct* tty)
{
    if (tty->ops->chars_in_buffer)
        return tty->ops->chars_in_buffer(tty);
    return 0;
}

extern "C" int tty_write_room(tty_struct* tty)
{
    if (tty->ops->write_room)
        return tty->ops->write_room(tty);
    return 2048;
}

extern "C" void tty_driver_flush_buffer(tty_struct* tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

extern "C" void tty_throttle(tty_struct* tty)
{
    mutex_lock(&tty->termios_mutex);
    if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
        tty->ops->throttle(tty);
    mutex_unlock(&tty->termios_mutex);
}

extern "C" void tty_unthrottle(tty_struct* tty)
{
    mutex_lock(&tty->termios_mutex);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    mutex_unlock(&tty->termios_mutex);
}

extern "C" void tty_wait_until_sent(tty_struct* tty, long timeout)
{
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    if (wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout) >= 0) {
        if (tty->ops->wait_until_sent)
            tty->ops->wait_until_sent(tty, timeout);
    }
}

// Speeds.

static constexpr speed_t baud_table[] = {
    0,      50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

static constexpr tcflag_t baud_bits[] = {
    B0,      B50,      B75,      B110,     B134,     B150,     B200,     B300,
    B600,    B1200,    B1800,    B2400,    B4800,    B9600,    B19200,   B38400,
    B57600,  B115200,  B230400,  B460800,  B500000,  B576000,  B921600,  B1000000,
    B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

static constexpr int n_baud_table = ARRAY_SIZE(baud_table);
static_assert(ARRAY_SIZE(baud_bits) == 31 && n_baud_table == 31);

extern "C" speed_t tty_termios_baud_rate(ktermios* termios)
{
    unsigned int cbaud = termios->c_cflag & CBAUD;

    // A speed given in the speed field.
    if (cbaud == BOTHER)
        return termios->c_ospeed;

    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        if (cbaud < 1 || cbaud + 15 > (unsigned)n_baud_table)
            termios->c_cflag &= ~CBAUDEX;
        else
            cbaud += 15;
    }
    return baud_table[cbaud];
}

extern "C" speed_t tty_termios_input_baud_rate(ktermios* termios)
{
    unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;

    if (cbaud == B0)
        return tty_termios_baud_rate(termios);
    if (cbaud == BOTHER)
        return termios->c_ispeed;

    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        if (cbaud < 1 || cbaud + 15 > (unsigned)n_baud_table)
            termios->c_cflag &= ~(CBAUDEX << IBSHIFT);
        else
            cbaud += 15;
    }
    return baud_table[cbaud];
}

extern "C" void tty_termios_encode_baud_rate(ktermios* termios, speed_t ibaud, speed_t obaud)
{
    int i = 0;
    int ifound = -1;
    int ofound = -1;
    int iclose = ibaud / 50;
    int oclose = obaud / 50;
    int ibinput = 0;

    if (obaud == 0)
        ibaud = 0;

    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    // Rates given in the speed fields must match exactly.
    if ((termios->c_cflag & CBAUD) == BOTHER)
        oclose = 0;
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;
    if ((termios->c_cflag >> IBSHIFT) & CBAUD)
        ibinput = 1;

    termios->c_cflag &= ~CBAUD;

    do {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            termios->c_cflag |= baud_bits[i];
            ofound = i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            if (ofound == i && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                termios->c_cflag |= (baud_bits[i] << IBSHIFT);
            }
        }
    } while (++i < n_baud_table);

    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (BOTHER << IBSHIFT);
}

extern "C" void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

extern "C" speed_t tty_get_baud_rate(tty_struct* tty)
{
    speed_t baud = tty_termios_baud_rate(&tty->termios);
    if (baud == 38400 && tty->alt_speed) {
        if (!tty->warned) {
            printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
            tty->warned = 1;
        }
        baud = tty->alt_speed;
    }
    return baud;
}

extern "C" void tty_termios_copy_hw(ktermios* new_termios, ktermios* old)
{
    new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
    new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

extern "C" int tty_termios_hw_change(ktermios* a, ktermios* b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
        return 1;
    return 0;
}

// Bits set in the locked settings keep their old value.
static void unset_locked_termios(ktermios* termios, ktermios* old, ktermios* locked)
{
#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
    NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
    NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
    NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
    NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
    termios->c_line = locked->c_line ? old->c_line : termios->c_line;
    for (int i = 0; i < NCCS; i++)
        termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
#undef NOSET_MASK
}

extern "C" int tty_set_termios(tty_struct* tty, ktermios* new_termios)
{
    ktermios old_termios;
    tty_ldisc* ld;
    unsigned long flags;

    mutex_lock(&tty->termios_mutex);
    old_termios = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(&tty->termios, &old_termios, &tty->termios_locked);

    // A pty master in packet mode learns about flow-control changes.
    if (tty->link && tty->link->packet) {
        int extproc = (old_termios.c_lflag & EXTPROC) | (tty->termios.c_lflag & EXTPROC);
        int old_flow = ((old_termios.c_iflag & IXON) && (old_termios.c_cc[VSTOP] == 0x13) &&
                        (old_termios.c_cc[VSTART] == 0x11));
        int new_flow = (I_IXON(tty) && STOP_CHAR(tty) == 0x13 && START_CHAR(tty) == 0x11);
        if (old_flow != new_flow || extproc) {
            spin_lock_irqsave(&tty->ctrl_lock, flags);
            if (old_flow != new_flow) {
                tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
                if (new_flow)
                    tty->ctrl_status |= TIOCPKT_DOSTOP;
                else
                    tty->ctrl_status |= TIOCPKT_NOSTOP;
            }
            if (extproc)
                tty->ctrl_status |= TIOCPKT_IOCTL;
            spin_unlock_irqrestore(&tty->ctrl_lock, flags);
            wake_up_interruptible(&tty->link->read_wait);
        }
    }

    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old_termios);
    else
        tty_termios_copy_hw(&tty->termios, &old_termios);

    ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old_termios);
        tty_ldisc_deref(ld);
    }
    mutex_unlock(&tty->termios_mutex);
    return 0;
}

// The settings ioctls.

#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

static int user_termio_to_kernel_termios(ktermios* k, const termio* u)
{
    termio tmp;
    if (copy_from_user(&tmp, u, sizeof(tmp)))
        return -EFAULT;
    k->c_iflag = (k->c_iflag & 0xffff0000) | tmp.c_iflag;
    k->c_oflag = (k->c_oflag & 0xffff0000) | tmp.c_oflag;
    k->c_cflag = (k->c_cflag & 0xffff0000) | tmp.c_cflag;
    k->c_lflag = (k->c_lflag & 0xffff0000) | tmp.c_lflag;
    k->c_line = tmp.c_line;
    memcpy(k->c_cc, tmp.c_cc, NCC);
    return 0;
}

static int kernel_termios_to_user_termio(termio* u, const ktermios* k)
{
    termio tmp = {};
    tmp.c_iflag = k->c_iflag;
    tmp.c_oflag = k->c_oflag;
    tmp.c_cflag = k->c_cflag;
    tmp.c_lflag = k->c_lflag;
    tmp.c_line = k->c_line;
    memcpy(tmp.c_cc, k->c_cc, NCC);
    return copy_to_user(u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int set_termios(tty_struct* tty, unsigned long arg, int opt)
{
    ktermios tmp_termios;
    tty_ldisc* ld;
    int retval = tty_check_change(tty);
    if (retval)
        return retval;

    mutex_lock(&tty->termios_mutex);
    tmp_termios = tty->termios;
    mutex_unlock(&tty->termios_mutex);

    auto* user = reinterpret_cast<void*>(arg);
    if (opt & TERMIOS_TERMIO) {
        if (user_termio_to_kernel_termios(&tmp_termios, static_cast<termio*>(user)))
            return -EFAULT;
    } else if (opt & TERMIOS_OLD) {
        if (copy_from_user(&tmp_termios, user, sizeof(termios)))
            return -EFAULT;
    } else {
        if (copy_from_user(&tmp_termios, user, sizeof(ktermios)))
            return -EFAULT;
    }

    // The speed fields follow the speed bits, except for BOTHER, whose
    // value the caller gave.
    tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
    tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

    ld = tty_ldisc_ref(tty);
    if (ld) {
        if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }

    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }

    tty_set_termios(tty, &tmp_termios);
    return 0;
}

static void copy_termios(tty_struct* tty, ktermios* kterm)
{
    mutex_lock(&tty->termios_mutex);
    *kterm = tty->termios;
    mutex_unlock(&tty->termios_mutex);
}

static void copy_termios_locked(tty_struct* tty, ktermios* kterm)
{
    mutex_lock(&tty->termios_mutex);
    *kterm = tty->termios_locked;
    mutex_unlock(&tty->termios_mutex);
}

static int get_termio(tty_struct* tty, termio* u)
{
    ktermios kterm;
    copy_termios(tty, &kterm);
    return kernel_termios_to_user_termio(u, &kterm);
}

// The old-style settings.

static int get_sgflags(tty_struct* tty)
{
    int flags = 0;
    if (!(tty->termios.c_lflag & ICANON)) {
        if (tty->termios.c_lflag & ISIG)
            flags |= 0x02;
        else
            flags |= 0x20;
    }
    if (tty->termios.c_lflag & ECHO)
        flags |= 0x08;
    if ((tty->termios.c_oflag & OPOST) && (tty->termios.c_oflag & ONLCR))
        flags |= 0x10;
    return flags;
}

static int get_sgttyb(tty_struct* tty, sgttyb* sgttyb_u)
{
    sgttyb tmp;
    mutex_lock(&tty->termios_mutex);
    tmp.sg_ispeed = tty->termios.c_ispeed;
    tmp.sg_ospeed = tty->termios.c_ospeed;
    tmp.sg_erase = tty->termios.c_cc[VERASE];
    tmp.sg_kill = tty->termios.c_cc[VKILL];
    tmp.sg_flags = get_sgflags(tty);
    mutex_unlock(&tty->termios_mutex);
    return copy_to_user(sgttyb_u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static void set_sgflags(ktermios* termios, int flags)
{
    termios->c_iflag = ICRNL | IXON;
    termios->c_oflag = 0;
    termios->c_lflag = ISIG | ICANON;
    if (flags & 0x02) {
        termios->c_iflag = 0;
        termios->c_lflag &= ~ICANON;
    }
    if (flags & 0x08)
        termios->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & 0x10)
        termios->c_oflag |= OPOST | ONLCR;
    if (flags & 0x20) {
        termios->c_iflag = 0;
        termios->c_lflag &= ~(ISIG | ICANON);
    }
    if (!(termios->c_lflag & ICANON)) {
        termios->c_cc[VMIN] = 1;
        termios->c_cc[VTIME] = 0;
    }
}

static int set_sgttyb(tty_struct* tty, sgttyb* sgttyb_u)
{
    sgttyb tmp;
    ktermios termios;
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    if (copy_from_user(&tmp, sgttyb_u, sizeof(tmp)))
        return -EFAULT;

    mutex_lock(&tty->termios_mutex);
    termios = tty->termios;
    termios.c_cc[VERASE] = tmp.sg_erase;
    termios.c_cc[VKILL] = tmp.sg_kill;
    set_sgflags(&termios, tmp.sg_flags);
    tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
    mutex_unlock(&tty->termios_mutex);
    tty_set_termios(tty, &termios);
    return 0;
}

static int get_ltchars(tty_struct* tty, ltchars* u)
{
    ltchars tmp;
    mutex_lock(&tty->termios_mutex);
    tmp.t_suspc = tty->termios.c_cc[VSUSP];
    tmp.t_dsuspc = tty->termios.c_cc[VSUSP];
    tmp.t_rprntc = tty->termios.c_cc[VREPRINT];
    tmp.t_flushc = tty->termios.c_cc[VEOL2];
    tmp.t_werasc = tty->termios.c_cc[VWERASE];
    tmp.t_lnextc = tty->termios.c_cc[VLNEXT];
    mutex_unlock(&tty->termios_mutex);
    return copy_to_user(u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int set_ltchars(tty_struct* tty, ltchars* u)
{
    ltchars tmp;
    if (copy_from_user(&tmp, u, sizeof(tmp)))
        return -EFAULT;
    mutex_lock(&tty->termios_mutex);
    tty->termios.c_cc[VSUSP] = tmp.t_suspc;
    tty->termios.c_cc[VREPRINT] = tmp.t_rprntc;
    tty->termios.c_cc[VEOL2] = tmp.t_flushc;
    tty->termios.c_cc[VWERASE] = tmp.t_werasc;
    tty->termios.c_cc[VLNEXT] = tmp.t_lnextc;
    mutex_unlock(&tty->termios_mutex);
    return 0;
}

static int tty_change_softcar(tty_struct* tty, int arg)
{
    int ret = 0;
    int bit = arg ? CLOCAL : 0;
    ktermios old;

    mutex_lock(&tty->termios_mutex);
    old = tty->termios;
    tty->termios.c_cflag &= ~CLOCAL;
    tty->termios.c_cflag |= bit;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    if ((tty->termios.c_cflag & CLOCAL) != (unsigned)bit)
        ret = -EINVAL;
    mutex_unlock(&tty->termios_mutex);
    return ret;
}

extern "C" int tty_mode_ioctl(tty_struct* tty, file*, unsigned int cmd, unsigned long arg)
{
    tty_struct* real_tty;
    void* p = reinterpret_cast<void*>(arg);
    int ret = 0;
    ktermios kterm;

    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        real_tty = tty->link;
    else
        real_tty = tty;

    switch (cmd) {
    case TIOCGETP:
        return get_sgttyb(real_tty, static_cast<sgttyb*>(p));
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real_tty, static_cast<sgttyb*>(p));
    case TIOCGLTC:
        return get_ltchars(real_tty, static_cast<ltchars*>(p));
    case TIOCSLTC:
        return set_ltchars(real_tty, static_cast<ltchars*>(p));
    case TCSETSF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, arg, TERMIOS_OLD);
    case TCGETS:
        copy_termios(real_tty, &kterm);
        if (copy_to_user(p, &kterm, sizeof(termios)))
            ret = -EFAULT;
        return ret;
    case TCGETS2:
        copy_termios(real_tty, &kterm);
        if (copy_to_user(p, &kterm, sizeof(ktermios)))
            ret = -EFAULT;
        return ret;
    case TCSETSF2:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
        return set_termios(real_tty, arg, TERMIOS_WAIT);
    case TCSETS2:
        return set_termios(real_tty, arg, 0);
    case TCGETA:
        return get_termio(real_tty, static_cast<termio*>(p));
    case TCSETAF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, arg, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
        copy_termios_locked(real_tty, &kterm);
        if (copy_to_user(p, &kterm, sizeof(termios)))
            ret = -EFAULT;
        return ret;
    case TIOCSLCKTRMIOS:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        copy_termios_locked(real_tty, &kterm);
        if (copy_from_user(&kterm, p, sizeof(termios)))
            return -EFAULT;
        mutex_lock(&real_tty->termios_mutex);
        real_tty->termios_locked = kterm;
        mutex_unlock(&real_tty->termios_mutex);
        return 0;
    case TIOCGSOFTCAR:
        copy_termios(real_tty, &kterm);
        ret = put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, static_cast<int*>(p));
        return ret;
    case TIOCSSOFTCAR: {
        int softcar;
        if (get_user(softcar, static_cast<int*>(p)))
            return -EFAULT;
        return tty_change_softcar(real_tty, softcar);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// The flush itself, with a discipline reference the caller holds.
static int flush_with(tty_struct* tty, tty_ldisc* ld, unsigned long arg)
{
    switch (arg) {
    case TCIFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        break;
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        [[fallthrough]];
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

extern "C" int tty_perform_flush(tty_struct* tty, unsigned long arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;

    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    retval = flush_with(tty, ld, arg);
    tty_ldisc_deref(ld);
    return retval;
}

extern "C" int send_prio_char(tty_struct* tty, char ch)
{
    int was_stopped = tty->stopped;

    if (tty->ops->send_xchar) {
        tty->ops->send_xchar(tty, ch);
        return 0;
    }

    if (mutex_lock_interruptible(&tty->atomic_write_lock))
        return -ERESTARTSYS;

    if (was_stopped)
        start_tty(tty);
    tty->ops->write(tty, reinterpret_cast<unsigned char*>(&ch), 1);
    if (was_stopped)
        stop_tty(tty);
    mutex_unlock(&tty->atomic_write_lock);
    return 0;
}

extern "C" int n_tty_ioctl_helper(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg)
{
    int retval;

    switch (cmd) {
    case TCXONC:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF:
            if (!tty->flow_stopped) {
                tty->flow_stopped = 1;
                stop_tty(tty);
            }
            break;
        case TCOON:
            if (tty->flow_stopped) {
                tty->flow_stopped = 0;
                start_tty(tty);
            }
            break;
        case TCIOFF:
            if (STOP_CHAR(tty) != 0)
                return send_prio_char(tty, STOP_CHAR(tty));
            break;
        case TCION:
            if (START_CHAR(tty) != 0)
                return send_prio_char(tty, START_CHAR(tty));
            break;
        default:
            return -EINVAL;
        }
        return 0;
    case TCFLSH:
        // The discipline's own ioctl runs under a reference already; a
        // second one taken waiting would block for ever behind a hangup
        // that has started, and the hangup waits for this reference.
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        return flush_with(tty, tty->ldisc, arg);
    default:
        return tty_mode_ioctl(tty, f, cmd, arg);
    }
}
