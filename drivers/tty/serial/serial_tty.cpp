// The terminal operations of every serial line: open and close around the
// hardware's start-up and shut-down, writes through the line's one-page
// transmit ring, flow control, modem lines, settings changes, hangup and
// the serial ioctls.
#include "serial_internal.h"

#include <drelm/capability.h>
#include <drelm/gfp.h>
#include <drelm/interrupt.h>
#include <drelm/irqnr.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/uaccess.h>
#include <drelm/wait.h>
#include <asm/bitops.h>

static uart_line_state* line_of(tty_struct* tty)
{
    return static_cast<uart_line_state*>(tty->driver_data);
}

// Starts the transmitter when there is something to send and the line is
// not stopped; the port lock is held.
static void __uart_start_locked(tty_struct* tty, uart_line_state* state)
{
    uart_port* port = state->uart_port;
    if (!uart_circ_empty(&state->xmit) && state->xmit.buf && !tty->stopped && !tty->hw_stopped)
        port->ops->start_tx(port);
}

extern "C" void uart_start(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    __uart_start_locked(tty, state);
    spin_unlock_irqrestore(&port->lock, flags);
}

static int tty_port_users_of(tty_port* port) { return port->count + port->blocked_open; }

// Polls the transmitter until it is empty, at most twice the port's
// drain time.
static void uart_wait_until_sent_port(tty_struct* tty, int timeout)
{
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;

    if (port->type == PORT_UNKNOWN || port->fifosize == 0)
        return;

    long char_time = ((long)port->timeout - HZ / 50) / port->fifosize;
    char_time = char_time / 5;
    if (char_time <= 0)
        char_time = 1;
    if (timeout && timeout < char_time)
        char_time = timeout;
    if (timeout == 0 || timeout > 2 * (long)port->timeout)
        timeout = 2 * port->timeout;

    unsigned long expire = jiffies + timeout;
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs(char_time));
        if (signal_pending(current))
            break;
        if (time_after(jiffies, expire))
            break;
    }
}

static void uart_stop(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    port->ops->stop_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
}

extern "C" void uart_change_speed(tty_struct* tty, uart_line_state* state, ktermios* old_termios)
{
    tty_port* port = &state->port;
    uart_port* uport = state->uart_port;
    ktermios* termios;

    // Nothing to set without a terminal or a UART.
    if (!tty || uport->type == PORT_UNKNOWN)
        return;

    termios = &tty->termios;

    if (termios->c_cflag & CRTSCTS)
        set_bit(ASYNCB_CTS_FLOW, &port->flags);
    else
        clear_bit(ASYNCB_CTS_FLOW, &port->flags);

    if (termios->c_cflag & CLOCAL)
        clear_bit(ASYNCB_CHECK_CD, &port->flags);
    else
        set_bit(ASYNCB_CHECK_CD, &port->flags);

    uport->ops->set_termios(uport, termios, old_termios);
}

static int uart_port_startup(tty_struct* tty, uart_line_state* state, int init_hw)
{
    uart_port* uport = state->uart_port;
    tty_port* port = &state->port;
    int retval = 0;

    if (uport->type == PORT_UNKNOWN)
        return 1;

    // The transmit ring is one page for the life of the open period.
    if (!state->xmit.buf) {
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        state->xmit.buf = reinterpret_cast<char*>(page);
        uart_circ_clear(&state->xmit);
    }

    retval = uport->ops->startup(uport);
    if (retval == 0) {
        if (uart_console(uport) && uport->cons->cflag) {
            tty->termios.c_cflag = uport->cons->cflag;
            uport->cons->cflag = 0;
        }
        uart_change_speed(tty, state, nullptr);

        if (init_hw) {
            if (tty->termios.c_cflag & CBAUD)
                uart_set_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
        }

        if (port->flags & ASYNC_CTS_FLOW) {
            spin_lock_irq(&uport->lock);
            if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS))
                tty->hw_stopped = 1;
            spin_unlock_irq(&uport->lock);
        }
    }

    // The administrator may still fix the port with setserial; the failure
    // is hidden from them.
    if (retval && capable(CAP_SYS_ADMIN))
        return 1;
    return retval;
}

extern "C" int uart_startup(tty_struct* tty, uart_line_state* state, int init_hw)
{
    tty_port* port = &state->port;
    int retval;

    if (port->flags & ASYNC_INITIALIZED)
        return 0;

    // The line stays in I/O error until it is usable.
    set_bit(TTY_IO_ERROR, &tty->flags);

    retval = uart_port_startup(tty, state, init_hw);
    if (!retval) {
        set_bit(ASYNCB_INITIALIZED, &port->flags);
        clear_bit(TTY_IO_ERROR, &tty->flags);
    } else if (retval > 0) {
        retval = 0;
    }
    return retval;
}

extern "C" void uart_shutdown(tty_struct* tty, uart_line_state* state)
{
    uart_port* uport = state->uart_port;
    tty_port* port = &state->port;

    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);

    if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
        // Hang up on close drops DTR and RTS.
        if (!tty || (tty->termios.c_cflag & HUPCL))
            uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
        uart_port_shutdown(port);
    }

    clear_bit(ASYNCB_SUSPENDED, &port->flags);

    if (state->xmit.buf) {
        free_page(reinterpret_cast<unsigned long>(state->xmit.buf));
        state->xmit.buf = nullptr;
    }
}

static int uart_put_char(tty_struct* tty, unsigned char ch)
{
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    circ_buf* circ = &state->xmit;
    unsigned long flags;
    int ret = 0;

    if (!circ->buf)
        return 0;

    spin_lock_irqsave(&port->lock, flags);
    if (uart_circ_chars_free(circ) != 0) {
        circ->buf[circ->head] = ch;
        circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
        ret = 1;
    }
    spin_unlock_irqrestore(&port->lock, flags);
    return ret;
}

static void uart_flush_chars(tty_struct* tty) { uart_start(tty); }

static int uart_write(tty_struct* tty, const unsigned char* buf, int count)
{
    uart_line_state* state = line_of(tty);
    uart_port* port;
    circ_buf* circ;
    unsigned long flags;
    int c, ret = 0;

    if (!state) {
        WARN_ON(1);
        return -EL3HLT;
    }

    port = state->uart_port;
    circ = &state->xmit;
    if (!circ->buf)
        return 0;

    spin_lock_irqsave(&port->lock, flags);
    while (1) {
        c = (UART_XMIT_SIZE - circ->head < UART_XMIT_SIZE - 1 - uart_circ_chars_pending(circ)
                 ? UART_XMIT_SIZE - circ->head
                 : uart_circ_chars_free(circ));
        if (c > uart_circ_chars_free(circ))
            c = uart_circ_chars_free(circ);
        if (count < c)
            c = count;
        if (c <= 0)
            break;
        memcpy(circ->buf + circ->head, buf, c);
        circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
    }
    spin_unlock_irqrestore(&port->lock, flags);

    uart_start(tty);
    return ret;
}

static int uart_write_room(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    unsigned long flags;
    spin_lock_irqsave(&state->uart_port->lock, flags);
    int ret = uart_circ_chars_free(&state->xmit);
    spin_unlock_irqrestore(&state->uart_port->lock, flags);
    return ret;
}

static int uart_chars_in_buffer(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    unsigned long flags;
    spin_lock_irqsave(&state->uart_port->lock, flags);
    int ret = uart_circ_chars_pending(&state->xmit);
    spin_unlock_irqrestore(&state->uart_port->lock, flags);
    return ret;
}

static void uart_flush_buffer(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    unsigned long flags;

    if (!state) {
        WARN_ON(1);
        return;
    }

    uart_port* port = state->uart_port;
    spin_lock_irqsave(&port->lock, flags);
    uart_circ_clear(&state->xmit);
    if (port->ops->flush_buffer)
        port->ops->flush_buffer(port);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_wakeup(tty);
}

static void uart_send_xchar(tty_struct* tty, char ch)
{
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    unsigned long flags;

    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
    } else {
        port->x_char = ch;
        if (ch) {
            spin_lock_irqsave(&port->lock, flags);
            port->ops->start_tx(port);
            spin_unlock_irqrestore(&port->lock, flags);
        }
    }
}

static void uart_throttle(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    unsigned int mask = 0;

    if (I_IXOFF(tty))
        mask |= UPF_SOFT_FLOW;
    if (tty->termios.c_cflag & CRTSCTS)
        mask |= UPF_HARD_FLOW;

    // What the port does itself is left to it.
    if (port->flags & mask) {
        port->ops->throttle(port);
        mask &= ~port->flags;
    }
    if (mask & UPF_SOFT_FLOW)
        uart_send_xchar(tty, STOP_CHAR(tty));
    if (mask & UPF_HARD_FLOW)
        uart_clear_mctrl(port, TIOCM_RTS);
}

static void uart_unthrottle(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    unsigned int mask = 0;

    if (I_IXOFF(tty))
        mask |= UPF_SOFT_FLOW;
    if (tty->termios.c_cflag & CRTSCTS)
        mask |= UPF_HARD_FLOW;

    if (port->flags & mask) {
        port->ops->unthrottle(port);
        mask &= ~port->flags;
    }
    if (mask & UPF_SOFT_FLOW) {
        if (port->x_char)
            port->x_char = 0;
        else
            uart_send_xchar(tty, START_CHAR(tty));
    }
    if (mask & UPF_HARD_FLOW)
        uart_set_mctrl(port, TIOCM_RTS);
}

// Serial ioctls.

static int uart_get_info_user(tty_port* port, uart_line_state* state, serial_struct* retinfo)
{
    serial_struct tmp;
    uart_get_info(port, state->uart_port, &tmp);
    if (copy_to_user(retinfo, &tmp, sizeof(*retinfo)))
        return -EFAULT;
    return 0;
}

static int uart_set_info(tty_struct* tty, tty_port* port, uart_line_state* state,
                         serial_struct* new_info)
{
    uart_port* uport = state->uart_port;
    unsigned long new_port;
    unsigned int change_irq, change_port, closing_wait;
    unsigned int old_custom_divisor, close_delay;
    unsigned int old_flags, new_flags;
    int retval = 0;

    new_port = new_info->port;

    close_delay = new_info->close_delay * 10;
    closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE ? ASYNC_CLOSING_WAIT_NONE
                                                                      : new_info->closing_wait * 10;

    change_irq = !(uport->flags & UPF_FIXED_PORT) && new_info->irq != (int)uport->irq;

    change_port = !(uport->flags & UPF_FIXED_PORT) &&
                  (new_port != uport->iobase ||
                   (unsigned long)new_info->iomem_base != uport->mapbase ||
                   new_info->hub6 != uport->hub6 || new_info->io_type != uport->iotype ||
                   new_info->iomem_reg_shift != uport->regshift || new_info->type != (int)uport->type);

    old_flags = uport->flags;
    new_flags = new_info->flags;
    old_custom_divisor = uport->custom_divisor;

    if (!capable(CAP_SYS_ADMIN)) {
        retval = -EPERM;
        if (change_irq || change_port || (new_info->baud_base != (int)(uport->uartclk / 16)) ||
            (close_delay != port->close_delay) || (closing_wait != port->closing_wait) ||
            (new_info->xmit_fifo_size && new_info->xmit_fifo_size != (int)uport->fifosize) ||
            (((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0))
            goto exit;
        uport->flags = ((uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK));
        uport->custom_divisor = new_info->custom_divisor;
        goto check_and_exit;
    }

    // The range check wins over the driver's verdict.
    if (uport->ops->verify_port)
        retval = uport->ops->verify_port(uport, new_info);

    if ((new_info->irq >= nr_irqs) || (new_info->irq < 0) || (new_info->baud_base < 9600))
        retval = -EINVAL;

    if (retval)
        goto exit;

    if (change_port || change_irq) {
        retval = -EBUSY;
        // Only a line with one user may move.
        if (port->count > 1)
            goto exit;
        uart_shutdown(tty, state);
    }

    if (change_port) {
        unsigned long old_iobase, old_mapbase;
        unsigned int old_type, old_iotype, old_hub6, old_shift;

        old_iobase = uport->iobase;
        old_mapbase = uport->mapbase;
        old_type = uport->type;
        old_hub6 = uport->hub6;
        old_iotype = uport->iotype;
        old_shift = uport->regshift;

        if (old_type != PORT_UNKNOWN)
            uport->ops->release_port(uport);

        uport->iobase = new_port;
        uport->type = new_info->type;
        uport->hub6 = new_info->hub6;
        uport->iotype = new_info->io_type;
        uport->regshift = new_info->iomem_reg_shift;
        uport->mapbase = (unsigned long)new_info->iomem_base;

        if (uport->type != PORT_UNKNOWN) {
            retval = uport->ops->request_port(uport);
        } else {
            retval = 0;
        }

        if (retval && old_type != PORT_UNKNOWN) {
            uport->iobase = old_iobase;
            uport->type = old_type;
            uport->hub6 = old_hub6;
            uport->iotype = old_iotype;
            uport->regshift = old_shift;
            uport->mapbase = old_mapbase;
            retval = uport->ops->request_port(uport);
            if (retval)
                uport->type = PORT_UNKNOWN;
            retval = -EBUSY;
            goto exit;
        }
    }

    if (change_irq)
        uport->irq = new_info->irq;
    if (!(uport->flags & UPF_FIXED_PORT))
        uport->uartclk = new_info->baud_base * 16;
    uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    uport->custom_divisor = new_info->custom_divisor;
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    if (new_info->xmit_fifo_size)
        uport->fifosize = new_info->xmit_fifo_size;
    port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
    retval = 0;
    if (uport->type == PORT_UNKNOWN)
        goto exit;
    if (port->flags & ASYNC_INITIALIZED) {
        if (((old_flags ^ uport->flags) & UPF_SPD_MASK) ||
            old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPF_SPD_MASK) {
                char buf[64];
                printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n",
                       current->exe_name, tty_name(port->tty, buf));
            }
            uart_change_speed(tty, state, nullptr);
        }
    } else {
        retval = uart_startup(tty, state, 1);
    }
exit:
    return retval;
}

static int uart_set_info_user(tty_struct* tty, uart_line_state* state, serial_struct* newinfo)
{
    serial_struct new_serial;
    tty_port* port = &state->port;

    if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
        return -EFAULT;

    mutex_lock(&port->port_mutex);
    int retval = uart_set_info(tty, port, state, &new_serial);
    mutex_unlock(&port->port_mutex);
    return retval;
}

static int uart_get_lsr_info(tty_struct* tty, uart_line_state* state, unsigned int* value)
{
    uart_port* uport = state->uart_port;
    unsigned int result = uport->ops->tx_empty(uport);

    // A pending flow character, or data the line will send, means the
    // transmitter is not done.
    if (uport->x_char || ((uart_circ_chars_pending(&state->xmit) > 0) && !tty->stopped &&
                          !tty->hw_stopped))
        result &= ~TIOCSER_TEMT;

    return put_user(result, value);
}

static int uart_tiocmget(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    tty_port* port = &state->port;
    uart_port* uport = state->uart_port;
    int result = -EIO;

    mutex_lock(&port->port_mutex);
    if (!(tty->flags & (1 << TTY_IO_ERROR))) {
        result = uport->mctrl;
        spin_lock_irq(&uport->lock);
        result |= uport->ops->get_mctrl(uport);
        spin_unlock_irq(&uport->lock);
    }
    mutex_unlock(&port->port_mutex);
    return result;
}

static int uart_tiocmset(tty_struct* tty, unsigned int set, unsigned int clear)
{
    uart_line_state* state = line_of(tty);
    uart_port* uport = state->uart_port;
    tty_port* port = &state->port;
    int ret = -EIO;

    mutex_lock(&port->port_mutex);
    if (!(tty->flags & (1 << TTY_IO_ERROR))) {
        uart_update_mctrl(uport, set, clear);
        ret = 0;
    }
    mutex_unlock(&port->port_mutex);
    return ret;
}

static int uart_break_ctl(tty_struct* tty, int break_state)
{
    uart_line_state* state = line_of(tty);
    tty_port* port = &state->port;
    uart_port* uport = state->uart_port;

    mutex_lock(&port->port_mutex);
    if (uport->type != PORT_UNKNOWN)
        uport->ops->break_ctl(uport, break_state);
    mutex_unlock(&port->port_mutex);
    return 0;
}

static int uart_do_autoconfig(tty_struct* tty, uart_line_state* state)
{
    uart_port* uport = state->uart_port;
    tty_port* port = &state->port;
    int flags, ret;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;

    if (mutex_lock_interruptible(&port->port_mutex))
        return -ERESTARTSYS;

    ret = -EBUSY;
    if (tty_port_users_of(port) == 1) {
        uart_shutdown(tty, state);

        if (uport->type != PORT_UNKNOWN)
            uport->ops->release_port(uport);

        flags = UART_CONFIG_TYPE;
        if (uport->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;

        uport->ops->config_port(uport, flags);

        ret = uart_startup(tty, state, 1);
    }
    mutex_unlock(&port->port_mutex);
    return ret;
}

// Waits until a selected modem counter changes.
static int uart_wait_modem_status(uart_line_state* state, unsigned long arg)
{
    uart_port* uport = state->uart_port;
    tty_port* port = &state->port;
    wait_queue wait;
    uart_icount cprev, cnow;
    int ret;

    spin_lock_irq(&uport->lock);
    memcpy(&cprev, &uport->icount, sizeof(uart_icount));
    uport->ops->enable_ms(uport);
    spin_unlock_irq(&uport->lock);

    init_waitqueue_entry(&wait, current);
    add_wait_queue(&port->delta_msr_wait, &wait);
    for (;;) {
        spin_lock_irq(&uport->lock);
        memcpy(&cnow, &uport->icount, sizeof(uart_icount));
        spin_unlock_irq(&uport->lock);

        set_current_state(TASK_INTERRUPTIBLE);

        if (((arg & TIOCM_RNG) && (cnow.rng != cprev.rng)) ||
            ((arg & TIOCM_DSR) && (cnow.dsr != cprev.dsr)) ||
            ((arg & TIOCM_CD) && (cnow.dcd != cprev.dcd)) ||
            ((arg & TIOCM_CTS) && (cnow.cts != cprev.cts))) {
            ret = 0;
            break;
        }

        schedule();

        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cprev = cnow;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&port->delta_msr_wait, &wait);
    return ret;
}

static int uart_get_icount(tty_struct* tty, serial_icounter_struct* icount)
{
    uart_line_state* state = line_of(tty);
    uart_icount cnow;
    uart_port* uport = state->uart_port;

    spin_lock_irq(&uport->lock);
    memcpy(&cnow, &uport->icount, sizeof(uart_icount));
    spin_unlock_irq(&uport->lock);

    icount->cts = cnow.cts;
    icount->dsr = cnow.dsr;
    icount->rng = cnow.rng;
    icount->dcd = cnow.dcd;
    icount->rx = cnow.rx;
    icount->tx = cnow.tx;
    icount->frame = cnow.frame;
    icount->overrun = cnow.overrun;
    icount->parity = cnow.parity;
    icount->brk = cnow.brk;
    icount->buf_overrun = cnow.buf_overrun;
    return 0;
}

static int uart_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    uart_line_state* state = line_of(tty);
    tty_port* port = &state->port;
    void* uarg = reinterpret_cast<void*>(arg);
    int ret = -ENOIOCTLCMD;

    // These need no check for the line's I/O error.
    switch (cmd) {
    case TIOCGSERIAL:
        ret = uart_get_info_user(port, state, static_cast<serial_struct*>(uarg));
        break;
    case TIOCSSERIAL:
        ret = uart_set_info_user(tty, state, static_cast<serial_struct*>(uarg));
        break;
    case TIOCSERCONFIG:
        ret = uart_do_autoconfig(tty, state);
        break;
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        ret = 0;
        break;
    }
    if (ret != -ENOIOCTLCMD)
        goto out;

    if (tty->flags & (1 << TTY_IO_ERROR)) {
        ret = -EIO;
        goto out;
    }

    switch (cmd) {
    case TIOCMIWAIT:
        ret = uart_wait_modem_status(state, arg);
        break;
    }
    if (ret != -ENOIOCTLCMD)
        goto out;

    mutex_lock(&port->port_mutex);
    if (tty->flags & (1 << TTY_IO_ERROR)) {
        ret = -EIO;
        goto out_up;
    }
    switch (cmd) {
    case TIOCSERGETLSR:
        ret = uart_get_lsr_info(tty, state, static_cast<unsigned int*>(uarg));
        break;
    default: {
        uart_port* uport = state->uart_port;
        if (uport->ops->ioctl)
            ret = uport->ops->ioctl(uport, cmd, arg);
        break;
    }
    }
out_up:
    mutex_unlock(&port->port_mutex);
out:
    return ret;
}

static void uart_set_ldisc(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    uart_port* uport = state->uart_port;
    if (uport->ops->set_ldisc)
        uport->ops->set_ldisc(uport, tty->termios.c_line);
}

static void uart_set_termios(tty_struct* tty, ktermios* old_termios)
{
    uart_line_state* state = line_of(tty);
    uart_port* uport = state->uart_port;
    unsigned long flags;
    unsigned int cflag = tty->termios.c_cflag;
    unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;

    // Flow characters matter only to a port that does soft flow itself.
    if (uport->flags & UPF_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
                     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
    }

    if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
        tty->termios.c_ispeed == old_termios->c_ispeed &&
        ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
        return;

    uart_change_speed(tty, state, old_termios);

    if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD))
        uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
            mask |= TIOCM_RTS;
        uart_set_mctrl(uport, mask);
    }

    if (uport->flags & UPF_HARD_FLOW)
        return;

    if ((old_termios->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
        spin_lock_irqsave(&uport->lock, flags);
        tty->hw_stopped = 0;
        __uart_start_locked(tty, state);
        spin_unlock_irqrestore(&uport->lock, flags);
    } else if (!(old_termios->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
        spin_lock_irqsave(&uport->lock, flags);
        if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS)) {
            tty->hw_stopped = 1;
            uport->ops->stop_tx(uport);
        }
        spin_unlock_irqrestore(&uport->lock, flags);
    }
}

static void uart_close(tty_struct* tty, file* filp)
{
    uart_line_state* state = line_of(tty);
    tty_port* port;
    uart_port* uport;
    unsigned long flags;

    if (!state)
        return;

    uport = state->uart_port;
    port = &state->port;

    if (tty_port_close_start(port, tty, filp) == 0)
        return;

    // Stop receiving, then let the transmitter drain.
    if (port->flags & ASYNC_INITIALIZED) {
        unsigned long iflags;
        spin_lock_irqsave(&uport->lock, iflags);
        uport->ops->stop_rx(uport);
        spin_unlock_irqrestore(&uport->lock, iflags);
        tty_unlock(tty);
        uart_wait_until_sent_port(tty, uport->timeout);
        tty_lock(tty);
    }

    mutex_lock(&port->port_mutex);
    uart_shutdown(tty, state);
    uart_flush_buffer(tty);

    tty_ldisc_flush(tty);

    tty_port_tty_set(port, nullptr);
    spin_lock_irqsave(&port->lock, flags);
    tty->closing = 0;

    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay)
            schedule_timeout_interruptible(port->close_delay);
        spin_lock_irqsave(&port->lock, flags);
    } else if (!uart_console(uport)) {
        spin_unlock_irqrestore(&port->lock, flags);
        uart_change_pm(state, UART_PM_STATE_OFF);
        spin_lock_irqsave(&port->lock, flags);
    }

    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    clear_bit(ASYNCB_CLOSING, &port->flags);
    spin_unlock_irqrestore(&port->lock, flags);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->close_wait);

    mutex_unlock(&port->port_mutex);
}

static void uart_wait_until_sent(tty_struct* tty, int timeout)
{
    uart_wait_until_sent_port(tty, timeout);
}

static void uart_hangup(tty_struct* tty)
{
    uart_line_state* state = line_of(tty);
    tty_port* port = &state->port;
    unsigned long flags;

    mutex_lock(&port->port_mutex);
    if (port->flags & ASYNC_NORMAL_ACTIVE) {
        uart_flush_buffer(tty);
        uart_shutdown(tty, state);
        spin_lock_irqsave(&port->lock, flags);
        port->count = 0;
        clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
        spin_unlock_irqrestore(&port->lock, flags);
        tty_port_tty_set(port, nullptr);
        wake_up_interruptible(&port->open_wait);
        wake_up_interruptible(&port->delta_msr_wait);
    }
    mutex_unlock(&port->port_mutex);
}

static int uart_port_activate(tty_port*, tty_struct*) { return 0; }

extern "C" void uart_port_shutdown(tty_port* port)
{
    uart_line_state* state = container_of(port, uart_line_state, port);
    uart_port* uport = state->uart_port;

    // Modem-status waiters must not sleep on a line that is going down.
    wake_up_interruptible(&port->delta_msr_wait);
    uport->ops->shutdown(uport);
    synchronize_irq(uport->irq);
}

static int uart_carrier_raised(tty_port* port)
{
    uart_line_state* state = container_of(port, uart_line_state, port);
    uart_port* uport = state->uart_port;
    int mctrl;

    spin_lock_irq(&uport->lock);
    uport->ops->enable_ms(uport);
    mctrl = uport->ops->get_mctrl(uport);
    spin_unlock_irq(&uport->lock);
    return (mctrl & TIOCM_CAR) ? 1 : 0;
}

static void uart_dtr_rts(tty_port* port, int onoff)
{
    uart_line_state* state = container_of(port, uart_line_state, port);
    uart_port* uport = state->uart_port;

    if (onoff)
        uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

static int uart_open(tty_struct* tty, file* filp)
{
    auto* drv = static_cast<uart_driver*>(tty->driver->driver_state);
    int retval, line = tty->index;
    uart_line_state* state = drv->state + line;
    tty_port* port = &state->port;

    if (mutex_lock_interruptible(&port->port_mutex)) {
        retval = -ERESTARTSYS;
        goto end;
    }

    port->count++;
    if (!state->uart_port || state->uart_port->flags & UPF_DEAD) {
        retval = -ENXIO;
        goto err_dec_count;
    }

    tty->driver_data = state;
    state->uart_port->state = state;
    port->low_latency = (state->uart_port->flags & UPF_LOW_LATENCY) ? 1 : 0;
    tty_port_tty_set(port, tty);

    if (tty_hung_up_p(filp)) {
        retval = -EAGAIN;
        goto err_dec_count;
    }

    if (port->count == 1)
        uart_change_pm(state, UART_PM_STATE_ON);

    retval = uart_startup(tty, state, 0);

    mutex_unlock(&port->port_mutex);
    if (retval == 0)
        retval = tty_port_block_til_ready(port, tty, filp);

end:
    return retval;
err_dec_count:
    port->count--;
    mutex_unlock(&port->port_mutex);
    goto end;
}

extern "C" const tty_operations uart_ops_table = {
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .proc_fops = &uart_proc_fops,
};

extern "C" const tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_port_shutdown,
    .activate = uart_port_activate,
};
