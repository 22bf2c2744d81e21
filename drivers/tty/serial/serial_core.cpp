// Serial core: helpers shared by the UART drivers and their consoles: speed
// and divisor selection, the transmit timeout, console options, received
// characters with their error flags and modem-status changes.
#include "serial_internal.h"

#include <drelm/bug.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <drelm/tty_flip.h>

namespace {

struct baud_rate {
    unsigned int rate;
    unsigned int cflag;
};

// Searched from the top: the first rate not above the requested one wins;
// the terminating entry catches everything below 1200 baud.
constexpr baud_rate baud_rates[] = {
    {921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200},
    {57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
    {4800, B4800},     {2400, B2400},     {1200, B1200},     {0, B38400},
};

}  // namespace

extern "C" {

// Console output: a carriage return goes before every line feed.
void uart_console_write(uart_port* port, const char* s, unsigned int count,
                        void (*putchar)(uart_port*, int))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, *s);
    }
}

void uart_update_mctrl(uart_port* port, unsigned int set, unsigned int clear)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl)
        port->ops->set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
}

void uart_change_pm(uart_line_state* state, int pm_state)
{
    uart_port* port = state->uart_port;
    if (state->pm_state != pm_state) {
        if (port->ops->pm)
            port->ops->pm(port, pm_state, state->pm_state);
        state->pm_state = pm_state;
    }
}

int uart_match_port(uart_port* port1, uart_port* port2)
{
    if (port1->iotype != port2->iotype)
        return 0;
    switch (port1->iotype) {
    case UPIO_PORT:
        return port1->iobase == port2->iobase;
    case UPIO_HUB6:
        return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
        return port1->mapbase == port2->mapbase;
    }
    return 0;
}

// The time a full FIFO takes to drain at this speed, plus a margin, so
// that waiting for the transmitter never gives up too early.
void uart_update_timeout(uart_port* port, unsigned int cflag, unsigned int baud)
{
    unsigned int bits;
    switch (cflag & CSIZE) {
    case CS5:
        bits = 7;
        break;
    case CS6:
        bits = 8;
        break;
    case CS7:
        bits = 9;
        break;
    default:
        bits = 10;
        break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    port->frame_time = (unsigned int)div_u64((u64)bits * NSEC_PER_SEC, baud);
    bits *= port->fifosize;
    port->timeout = bits * 1000 / baud + 20;
}

unsigned int uart_get_baud_rate(uart_port* port, ktermios* termios, ktermios* old,
                                unsigned int min, unsigned int max)
{
    unsigned int altbaud;
    switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI:
        altbaud = 57600;
        break;
    case UPF_SPD_VHI:
        altbaud = 115200;
        break;
    case UPF_SPD_SHI:
        altbaud = 230400;
        break;
    case UPF_SPD_WARP:
        altbaud = 460800;
        break;
    default:
        altbaud = 38400;
        break;
    }

    bool hung_up = false;
    for (int tries = 0; tries < 2; tries++) {
        unsigned int baud = tty_termios_baud_rate(termios);
        if (baud == 38400)
            baud = altbaud;
        // A speed of 0 means hang up; run the port at 9600 meanwhile but
        // leave the caller's settings as they are.
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;

        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    WARN_ON(1);
    return 0;
}

unsigned int uart_get_divisor(uart_port* port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_parse_options(char* options, int* baud, int* parity, int* bits, int* flow)
{
    char* s = options;
    *baud = static_cast<int>(simple_strtoul(s, nullptr, 10));
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow)
{
    ktermios termios;
    ktermios dummy;
    memset(&termios, 0, sizeof(termios));
    memset(&dummy, 0, sizeof(dummy));

    termios.c_cflag = CREAD | HUPCL | CLOCAL;

    // The first table rate not above the request; the terminating row
    // takes every speed below the last rate.
    const baud_rate* br = baud_rates;
    while (br->rate && br->rate > static_cast<unsigned int>(baud))
        br++;
    termios.c_cflag |= br->cflag;

    if (bits == 7)
        termios.c_cflag |= CS7;
    else
        termios.c_cflag |= CS8;

    switch (parity) {
    case 'o':
    case 'O':
        termios.c_cflag |= PARODD;
        [[fallthrough]];
    case 'e':
    case 'E':
        termios.c_cflag |= PARENB;
        break;
    }
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;

    // The console's port may be set up before the driver has registered
    // it, so its lock is made ready here.
    spin_lock_init(&port->lock);
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);
    if (co)
        co->cflag = static_cast<int>(termios.c_cflag);
    return 0;
}

uart_port* uart_get_console(uart_port* ports, int nr, console* co)
{
    int idx = co->index;
    if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr)) {
        for (idx = 0; idx < nr; idx++)
            if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
                break;
        if (idx >= nr)
            idx = 0;
        co->index = static_cast<short>(idx);
    }
    return ports + idx;
}

void uart_write_wakeup(uart_port* port)
{
    uart_line_state* state = port->state;
    // A port without a line (an early console) has no writers to wake.
    BUG_ON(!state);
    if (state->port.tty)
        tty_wakeup(state->port.tty);
}

void uart_insert_char(uart_port* port, unsigned int status, unsigned int overrun,
                      unsigned int ch, unsigned int flag)
{
    tty_port* tport = &port->state->port;
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, static_cast<unsigned char>(ch),
                                 static_cast<char>(flag)) == 0)
            port->icount.buf_overrun++;
    // An overrun loses the characters after this one, so it is reported
    // as a separate zero byte once the received one is in.
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            port->icount.buf_overrun++;
}

void uart_handle_dcd_change(uart_port* uport, unsigned int status)
{
    tty_port* port = &uport->state->port;
    tty_struct* tty = port->tty;
    if (tty) {
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, status, nullptr);
            tty_ldisc_deref(ld);
        }
    }
    uport->icount.dcd++;
    if (port->flags & ASYNC_CHECK_CD) {
        if (status)
            wake_up_interruptible(&port->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

void uart_handle_cts_change(uart_port* uport, unsigned int status)
{
    tty_port* port = &uport->state->port;
    tty_struct* tty = port->tty;
    uport->icount.cts++;
    if (!tty || !(port->flags & ASYNC_CTS_FLOW))
        return;
    if (tty->hw_stopped) {
        if (status) {
            tty->hw_stopped = 0;
            uport->ops->start_tx(uport);
            uart_write_wakeup(uport);
        }
    } else if (!status) {
        tty->hw_stopped = 1;
        uport->ops->stop_tx(uport);
    }
}

tty_driver* uart_console_device(console* co, int* index)
{
    uart_driver* p = static_cast<uart_driver*>(co->data);
    *index = co->index;
    return p->tty_driver;
}

}  // extern "C"
