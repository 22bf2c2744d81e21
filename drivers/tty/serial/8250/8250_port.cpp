// The operations of 8250-family ports: register access by access method,
// start-up and shut-down, receive, transmit and modem-status handling,
// the per-port interrupt routine, line settings, power and break.
#include "8250.h"

#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/tty_flip.h>
#include <drelm/tty_ldisc.h>
#include <asm/delay.h>
#include <asm/barrier.h>
#include <asm/io.h>
#include <drelm/export.h>

// Drives 8250-family ports for the serial core: the core calls through serial8250_pops, and
// interrupts enter at the port's handle_irq. Register traffic goes through the serial_in and
// serial_out pointers that set_io_from_upio picks from the access method, while this table,
// indexed by port type, supplies FIFO sizes, FCR value and capabilities. The interrupt routine
// reads the line status once, then receives, checks the modem lines and transmits, under
// port->lock. Fields such as ier, lcr, mcr and acr hold the wanted register contents, so code
// changes the field first and then writes it out.
extern "C" const serial8250_config uart_config[PORT_MAX_8250 + 1] = {
    {"unknown", 1, 1, 0x00, 0},
    {"8250", 1, 1, 0x00, 0},
    {"16450", 1, 1, 0x00, 0},
    {"16550", 1, 1, 0x00, 0},
    {"16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO},
    {"Cirrus", 1, 1, 0x00, 0},
    {"ST16650", 1, 1, 0x00, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"ST16650V2", 32, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01 | 0x00,
     UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"TI16750", 64, 64, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10 | UART_FCR7_64BYTE,
     UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE},
    {"Startech", 1, 1, 0x00, 0},
    {"16C950/954", 128, 128, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_SLEEP},
    {"ST16654", 64, 32, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01 | 0x20,
     UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"XR16850", 128, 128, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    {"RSA", 2048, 2048, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_11, UART_CAP_FIFO},
    {"NS16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO | UART_NATSEMI},
    {"XScale", 32, 32, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE},
    {nullptr, 0, 0, 0x00, 0},
    {"OCTEON", 64, 64, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO},
    {"AR7", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_00, UART_CAP_FIFO | UART_CAP_AFE},
    {"U6_16550A", 64, 64, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_AFE},
    {"Tegra", 32, 8, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01 | 0x10,
     UART_CAP_FIFO | UART_CAP_RTOIE},
    {"XR17D15X", 64, 64, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
    {"LPC3220", 64, 32, UART_FCR_ENABLE_FIFO | UART_FCR_DMA_SELECT | 0x00, UART_CAP_FIFO},
    {"CIR port", 0, 0, 0x00, 0},
    {"XR17V35X", 256, 256, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_11 | 0x30,
     UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
    {"QuickManage", 1, 1024, 0x00, UART_CAP_HFIFO},
    {"Altera 16550 FIFO32", 32, 32, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_AFE},
    {"Altera 16550 FIFO64", 64, 64, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_AFE},
    {"Altera 16550 FIFO128", 128, 128, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
     UART_CAP_FIFO | UART_CAP_AFE},
};
// Rows are found by position, so the index of a row must equal its port type; the nameless row at
// index 16 is there to keep the later ones in place. The check ties PORT_MAX_8250 to 28.
static_assert(ARRAY_SIZE(uart_config) == 29);

// Register access, by access method.

static void __iomem* port_addr(uart_port*, unsigned long port)
{
    // Port space is reached as memory at mips_io_port_base here, which is why the port accessors
    // use readb and writeb.
    return reinterpret_cast<void __iomem*>(mips_io_port_base + port);
}

// Access is indirect: the register index goes to iobase, then the data moves through iobase + 1.
// With hub6 at 9, regshift 0 and offset 5, the value 13 is written to select the register. The two
// steps must stay together and in this order.
static unsigned int hub6_serial_in(uart_port* p, int offset)
{
    offset = offset << p->regshift;
    writeb(p->hub6 - 1 + offset, port_addr(p, p->iobase));
    return readb(port_addr(p, p->iobase + 1));
}

static void hub6_serial_out(uart_port* p, int offset, int value)
{
    offset = offset << p->regshift;
    writeb(p->hub6 - 1 + offset, port_addr(p, p->iobase));
    writeb(value, port_addr(p, p->iobase + 1));
}

// Registers may lie several bytes apart, and regshift gives the distance as a power of two: with
// regshift 2, register 5 is found 20 bytes above membase.
static unsigned int mem_serial_in(uart_port* p, int offset)
{
    offset = offset << p->regshift;
    return readb(p->membase + offset);
}

static void mem_serial_out(uart_port* p, int offset, int value)
{
    offset = offset << p->regshift;
    writeb(value, p->membase + offset);
}

static unsigned int mem32_serial_in(uart_port* p, int offset)
{
    offset = offset << p->regshift;
    return readl(p->membase + offset);
}

static void mem32_serial_out(uart_port* p, int offset, int value)
{
    offset = offset << p->regshift;
    writel(value, p->membase + offset);
    // The write must reach the chip before anything else happens.
    wmb();
}

static unsigned int io_serial_in(uart_port* p, int offset)
{
    offset = offset << p->regshift;
    return readb(port_addr(p, p->iobase + offset));
}

static void io_serial_out(uart_port* p, int offset, int value)
{
    offset = offset << p->regshift;
    writeb(value, port_addr(p, p->iobase + offset));
}

// The divisor latch shares its offsets with the data and interrupt-enable registers, so the caller
// must have set UART_LCR_DLAB first. Otherwise this read would take a received character out of
// the chip.
extern "C" int default_serial_dl_read(uart_8250_port* up)
{
    return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}

// Splits the divisor over two byte registers: 384 (0x180) is written as 0x80 to DLL and 0x01 to
// DLM. As with reading, DLAB must be set, or the bytes would go out as data and as an interrupt
// mask.
extern "C" void default_serial_dl_write(uart_8250_port* up, int value)
{
    serial_out(up, UART_DLL, value & 0xff);
    serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// Installs the accessors and the default divisor and interrupt routines together. A driver with a
// handle_irq or dl_write of its own has to set it after this call, because the call overwrites
// them.
extern "C" void set_io_from_upio(uart_port* p)
{
    uart_8250_port* up = up_to_u8250p(p);

    up->dl_read = default_serial_dl_read;
    up->dl_write = default_serial_dl_write;

    switch (p->iotype) {
    case UPIO_HUB6:
        p->serial_in = hub6_serial_in;
        p->serial_out = hub6_serial_out;
        break;
    case UPIO_MEM:
        p->serial_in = mem_serial_in;
        p->serial_out = mem_serial_out;
        break;
    case UPIO_MEM32:
        p->serial_in = mem32_serial_in;
        p->serial_out = mem32_serial_out;
        break;
    default:
        p->serial_in = io_serial_in;
        p->serial_out = io_serial_out;
        break;
    }
    // Remembered so that serial8250_startup can tell when iotype has been changed since and pick
    // the accessors again.
    up->cur_iotype = p->iotype;
    p->handle_irq = serial8250_default_handle_irq;
}

// For writes that must have taken effect before a timed step follows. Memory writes can be posted
// on the bus, and reading LCR forces them out without side effects, unlike reading LSR or IIR,
// which changes state in the chip.
static void serial_port_out_sync(uart_port* p, int offset, int value)
{
    switch (p->iotype) {
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
        p->serial_out(p, offset, value);
        // Reading a register pushes the write to the chip.
        p->serial_in(p, UART_LCR);
        break;
    default:
        p->serial_out(p, offset, value);
    }
}

// The indexed control registers of the 16C950, through the scratch
// register.
extern "C" void serial_icr_write(uart_8250_port* up, int offset, int value)
{
    // The scratch register selects the indexed register, and the offset of LSR then carries its
    // value when written.
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_LSR, value);
}

extern "C" unsigned int serial_icr_read(uart_8250_port* up, int offset)
{
    // While ICRRD is set, reads at the LSR offset return the indexed register instead of the line
    // status. The last write puts up->acr back, and no line-status read may come in between.
    serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    unsigned int value = serial_in(up, UART_LSR);
    serial_icr_write(up, UART_ACR, up->acr);
    return value;
}

// Leaves the FIFOs switched off, since the last write is 0. A port that goes on running needs its
// FCR value again, as serial8250_clear_and_reinit_fifos does.
extern "C" void serial8250_clear_fifos(uart_8250_port* p)
{
    if (p->capabilities & UART_CAP_FIFO) {
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(p, UART_FCR, 0);
    }
}

extern "C" void serial8250_clear_and_reinit_fifos(uart_8250_port* p)
{
    unsigned char fcr;
    serial8250_clear_fifos(p);
    fcr = uart_config[p->port.type].fcr;
    serial_out(p, UART_FCR, fcr);
}

extern "C" void serial8250_set_sleep(uart_8250_port* p, int sleep)
{
    // Exar parts have a sleep register of their own.
    if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
        serial_out(p, UART_EXAR_SLEEP, 0xff);
        return;
    }

    if (p->capabilities & UART_CAP_SLEEP) {
        // On parts with an EFR, the sleep bit of IER can be changed only while the ECB bit is set,
        // and EFR itself is visible only with the configuration value in LCR. Hence the steps:
        // open, set ECB, close, write IER, then take ECB away again. LCR ends up as 0 and IER
        // loses its other bits.
        if (p->capabilities & UART_CAP_EFR) {
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(p, UART_EFR, UART_EFR_ECB);
            serial_out(p, UART_LCR, 0);
        }
        serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
        if (p->capabilities & UART_CAP_EFR) {
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(p, UART_EFR, 0);
            serial_out(p, UART_LCR, 0);
        }
    }
}

// Polls until all the given LSR bits are set, for at most 10000 rounds of 1 us, about 10 ms plus
// the register reads. Nothing is returned on a timeout, so the caller carries on either way and a
// dead transmitter cannot hang it.
extern "C" void wait_for_xmitr(uart_8250_port* up, int bits)
{
    unsigned int status;
    unsigned int tmout = 10000;

    for (;;) {
        status = serial_in(up, UART_LSR);
        // Reading LSR clears its error and break bits in the chip. They are kept here so that
        // serial8250_rx_chars can still count and report them.
        up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
        if ((status & bits) == (unsigned)bits)
            break;
        if (--tmout == 0)
            break;
        udelay(1);
    }

    // Console output may have to wait for CTS.
    if (up->port.flags & UPF_CONS_FLOW) {
        // The wait for CTS is bounded too, at a million rounds or roughly one second. Reading MSR
        // clears its delta bits, so they are saved for serial8250_modem_status.
        for (tmout = 1000000; tmout; tmout--) {
            unsigned int msr = serial_in(up, UART_MSR);
            up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
        }
    }
}

// Called with port->lock held, also from serial8250_tx_chars once there is nothing left to send.
// IER is written only if the transmit interrupt was on, which saves a slow register access.
static void serial8250_stop_tx(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);

    if (up->ier & UART_IER_THRI) {
        up->ier &= ~UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
    }

    // The 16C950 can stop its transmitter too.
    if (port->type == PORT_16C950) {
        up->acr |= UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

static void serial8250_start_tx(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);

    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        // A console record going out unmasks the interrupt at its end.
        if (up->console_writing)
            return;
        serial_port_out_sync(port, UART_IER, up->ier);

        // Such a chip raises no interrupt when THRI is enabled on an idle transmitter, so nothing
        // would ever start the output. If the transmitter is empty, the first characters are
        // loaded by hand; if it is busy, the interrupt at its end will do.
        if (up->bugs & UART_BUG_TXEN) {
            unsigned char lsr = serial_in(up, UART_LSR);
            up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
            if (lsr & UART_LSR_TEMT)
                serial8250_tx_chars(up);
        }
    }

    if (port->type == PORT_16C950 && up->acr & UART_ACR_TXDIS) {
        up->acr &= ~UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

static void serial8250_stop_rx(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    up->ier &= ~UART_IER_RLSI;
    up->port.read_status_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}

// Ports marked UART_BUG_NOMSR never get the modem-status interrupt, neither here nor in
// serial8250_do_set_termios.
static void serial8250_enable_ms(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    if (up->bugs & UART_BUG_NOMSR)
        return;
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

// Entered with port->lock held and an LSR value already read, which must not be read again first
// because its error bits would be lost. Returns the last LSR value, so the caller can test THRE
// without another read.
extern "C" unsigned char serial8250_rx_chars(uart_8250_port* up, unsigned char lsr)
{
    uart_port* port = &up->port;
    unsigned char ch;
    // Bounds the time spent in one interrupt when data never stops or LSR is stuck. The count is
    // tested after each pass, so at most 257 characters are taken.
    int max_count = 256;
    char flag;

    do {
        if (likely(lsr & UART_LSR_DR))
            ch = serial_in(up, UART_RX);
        else
            // An error or break without data reads as 0.
            ch = 0;

        flag = TTY_NORMAL;
        port->icount.rx++;

        // Error bits put aside by other LSR readers are charged to the next character handled, and
        // only once.
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;

        if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
            if (lsr & UART_LSR_BI) {
                // A break also looks like a framing or parity error, as the line stays low through
                // the stop bit. Dropping those bits counts it once, as a break.
                lsr &= ~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                if (uart_handle_break(port))
                    goto ignore_char;
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE)
                port->icount.overrun++;

            // Errors are counted above before this mask removes the ones the line settings did not
            // ask for. Without INPCK, for example, a parity error raises icount.parity but the
            // character is still delivered as TTY_NORMAL.
            lsr &= port->read_status_mask;

            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }
        uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);

    ignore_char:
        lsr = serial_in(up, UART_LSR);
    } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (max_count-- > 0));

    // The push may run the line discipline inline; the lock is released.
    spin_unlock(&port->lock);
    tty_flip_buffer_push(&port->state->port);
    spin_lock(&port->lock);
    return lsr;
}

extern "C" void serial8250_tx_chars(uart_8250_port* up)
{
    uart_port* port = &up->port;
    circ_buf* xmit = &port->state->xmit;
    int count;

    if (up->console_writing)
        return;
    // The flow-control character goes ahead of the buffer and is sent even when output is stopped,
    // otherwise an XOFF could not reach a peer that has stopped us.
    if (port->x_char) {
        serial_out(up, UART_TX, port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    if (uart_tx_stopped(port)) {
        serial8250_stop_tx(port);
        return;
    }
    if (uart_circ_empty(xmit)) {
        serial8250_stop_tx(port);
        return;
    }

    // THRE means the transmit FIFO has drained, so tx_loadsz bytes fit without checking each one.
    // On a 16550A with 20 bytes waiting, 16 are loaded now and 4 at the next interrupt.
    count = up->tx_loadsz;
    do {
        serial_out(up, UART_TX, xmit->buf[xmit->tail]);
        // Wraps by masking, which needs UART_XMIT_SIZE to be a power of two.
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (uart_circ_empty(xmit))
            break;
        // With this capability the load is not trusted to fit as a block: LSR is checked after
        // each byte, and the loop ends as soon as the transmitter is no longer empty.
        if (up->capabilities & UART_CAP_HFIFO) {
            if ((serial_in(up, UART_LSR) & (UART_LSR_TEMT | UART_LSR_THRE)) !=
                (UART_LSR_TEMT | UART_LSR_THRE))
                break;
        }
    } while (--count > 0);

    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(port);

    // With the buffer empty the interrupt is masked, or the idle transmitter would keep raising
    // it. serial8250_start_tx turns it on again.
    if (uart_circ_empty(xmit))
        serial8250_stop_tx(port);
}

// Needs port->lock held. Since reading MSR clears its delta bits, those saved by wait_for_xmitr
// are merged in and used up here.
extern "C" unsigned int serial8250_modem_status(uart_8250_port* up)
{
    unsigned int status = serial_in(up, UART_MSR);

    status |= up->msr_saved_flags;
    up->msr_saved_flags = 0;
    // A port without a line state, such as an early console, has nobody to tell. With the modem
    // interrupt off the changes are dropped, but the caller still gets the current line levels.
    if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && up->port.state != nullptr) {
        if (status & UART_MSR_TERI)
            up->port.icount.rng++;
        if (status & UART_MSR_DDSR)
            up->port.icount.dsr++;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(&up->port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(&up->port, status & UART_MSR_CTS);

        wake_up_interruptible(&up->port.state->port.delta_msr_wait);
    }
    return status;
}

extern "C" int serial8250_handle_irq(uart_port* port, unsigned int iir)
{
    unsigned char status;
    unsigned long flags;
    uart_8250_port* up = up_to_u8250p(port);

    // Returning 0 tells the caller that this port did not interrupt, which matters when several
    // ports share a line.
    if (iir & UART_IIR_NO_INT)
        return 0;

    spin_lock_irqsave(&port->lock, flags);

    // The work is chosen from LSR and not from the cause in IIR, so one call can serve receive,
    // modem status and transmit together. Receiving comes first because waiting input can overrun.
    status = serial_in(up, UART_LSR);
    if (status & (UART_LSR_DR | UART_LSR_BI))
        status = serial8250_rx_chars(up, status);
    serial8250_modem_status(up);
    if (status & UART_LSR_THRE)
        serial8250_tx_chars(up);

    spin_unlock_irqrestore(&port->lock, flags);
    return 1;
}

extern "C" int serial8250_default_handle_irq(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned int iir = serial_in(up, UART_IIR);
    return serial8250_handle_irq(port, iir);
}

// Exar parts keep interrupt latches that must be read to be cleared.
extern "C" int exar_handle_irq(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned int iir = serial_in(up, UART_IIR);
    int ret = serial8250_handle_irq(port, iir);

    // The latches are read even when ret is 0.
    if ((port->type == PORT_XR17V35X) || (port->type == PORT_XR17D15X)) {
        serial_in(up, 0x80);
        serial_in(up, 0x81);
        serial_in(up, 0x82);
        serial_in(up, 0x83);
    }
    return ret;
}

// Both bits are required: THRE says the FIFO is empty, TEMT that the last character has also left
// the shift register.
static unsigned int serial8250_tx_empty(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    spin_unlock_irqrestore(&port->lock, flags);

    return (lsr & (UART_LSR_TEMT | UART_LSR_THRE)) == (UART_LSR_TEMT | UART_LSR_THRE)
               ? TIOCSER_TEMT
               : 0;
}

static unsigned int serial8250_get_mctrl(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned int status = serial8250_modem_status(up);
    unsigned int ret = 0;

    if (status & UART_MSR_DCD)
        ret |= TIOCM_CAR;
    if (status & UART_MSR_RI)
        ret |= TIOCM_RNG;
    if (status & UART_MSR_DSR)
        ret |= TIOCM_DSR;
    if (status & UART_MSR_CTS)
        ret |= TIOCM_CTS;
    return ret;
}

static void serial8250_set_mctrl(uart_port* port, unsigned int mctrl)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned char mcr = 0;

    if (mctrl & TIOCM_RTS)
        mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_DTR)
        mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_OUT1)
        mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2)
        mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP)
        mcr |= UART_MCR_LOOP;

    // mcr_mask removes bits the caller may not control and mcr_force adds bits that must stay on.
    // up->mcr adds the driver's own bits, such as AFE, whatever the core asks for.
    mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
    serial_out(up, UART_MCR, mcr);
}

static void serial8250_break_ctl(uart_port* port, int break_state)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned long flags;

    // up->lcr is shared with the line settings, so changing it and writing it out must be one
    // step. Only the break bit changes; word length and parity stay as they were.
    spin_lock_irqsave(&port->lock, flags);
    if (break_state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= ~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
    spin_unlock_irqrestore(&port->lock, flags);
}

static int serial8250_startup(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned long flags;
    unsigned char lsr, iir;
    int retval;

    if (port->type == PORT_8250_CIR)
        return -ENODEV;

    // Values a driver has already set are kept; only fields that are zero are filled from the
    // table.
    if (!port->fifosize)
        port->fifosize = uart_config[port->type].fifo_size;
    if (!up->tx_loadsz)
        up->tx_loadsz = uart_config[port->type].tx_loadsz;
    if (!up->capabilities)
        up->capabilities = uart_config[port->type].flags;
    up->mcr = 0;

    if (port->iotype != up->cur_iotype)
        set_io_from_upio(port);

    // Brings the 16C950 to a known state. ECB is set again after the CSR write because that write
    // resets the chip, EFR included.
    if (port->type == PORT_16C950) {
        up->acr = 0;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_LCR, 0);
        serial_icr_write(up, UART_CSR, 0);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }

    // Clear the FIFOs and every pending interrupt source.
    serial8250_clear_fifos(up);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);

    // No working chip reports all status bits at once; 0xff is what an empty bus usually reads as.
    // UPF_BUGGY_UART skips the test for ports where it would mislead.
    if (!(port->flags & UPF_BUGGY_UART) && (serial_in(up, UART_LSR) == 0xff)) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", port->line);
        return -ENODEV;
    }

    if (port->type == PORT_16850) {
        unsigned char fctr;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        // The RX and TX bits of FCTR choose which trigger level the next TRG write sets, so the
        // level is written twice, once for each direction.
        fctr = serial_in(up, UART_FCTR) & ~(UART_FCTR_RX | UART_FCTR_TX);
        serial_out(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_RX);
        serial_out(up, UART_TRG, UART_TRG_96);
        serial_out(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_TX);
        serial_out(up, UART_TRG, UART_TRG_96);
        serial_out(up, UART_LCR, 0);
    }

    if (port->irq) {
        unsigned char iir1;
        // A part that does not raise the transmit-empty interrupt again
        // after it was enabled on an idle transmitter needs the backup
        // timer.
        spin_lock_irqsave(&port->lock, flags);
        // The nosync form is needed: plain disable_irq waits for running handlers, and one of them
        // may be waiting for the lock held here.
        if (up->port.irqflags & IRQ_REQ_SHARED)
            disable_irq_nosync(port->irq);

        wait_for_xmitr(up, UART_LSR_THRE);
        serial_port_out_sync(port, UART_IER, UART_IER_THRI);
        udelay(1);
        iir1 = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        serial_port_out_sync(port, UART_IER, UART_IER_THRI);
        udelay(1);
        iir = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);

        if (port->irqflags & IRQ_REQ_SHARED)
            enable_irq(port->irq);
        spin_unlock_irqrestore(&port->lock, flags);

        // The first enable raised the interrupt but the second did not, though the transmitter was
        // idle throughout. UPF_BUG_THRE gives the same result without relying on the test.
        if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPF_BUG_THRE))
            up->bugs |= UART_BUG_THRE;
    }

    if (up->bugs & UART_BUG_THRE) {
        up->timer.function = serial8250_backup_timeout;
        up->timer.data = reinterpret_cast<unsigned long>(up);
        mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
    }

    // Without an interrupt the port is polled.
    if (!port->irq) {
        up->timer.data = reinterpret_cast<unsigned long>(up);
        mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
    } else {
        retval = serial_link_irq_chain(up);
        if (retval)
            return retval;
    }

    serial_out(up, UART_LCR, UART_LCR_WLEN8);

    spin_lock_irqsave(&port->lock, flags);
    if (up->port.flags & UPF_FOURPORT) {
        if (!up->port.irq)
            up->port.mctrl |= TIOCM_OUT1;
    } else if (port->irq) {
        // OUT2 gates the interrupt on PC-style boards.
        up->port.mctrl |= TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);

    if (skip_txen_test || up->port.flags & UPF_NO_TXEN_TEST)
        goto dont_test_tx_en;

    // A transmitter that is empty while no interrupt is pending does not
    // raise one when enabled.
    serial_out(up, UART_IER, UART_IER_THRI);
    // LSR and IIR are sampled while THRI is on, and IER is cleared before the lock is released.
    lsr = serial_in(up, UART_LSR);
    iir = serial_in(up, UART_IIR);
    serial_out(up, UART_IER, 0);

    // serial8250_start_tx uses this flag to load the first characters itself. It is decided anew
    // at each start-up that runs the test.
    if (lsr & UART_LSR_TEMT && iir & UART_IIR_NO_INT)
        up->bugs |= UART_BUG_TXEN;
    else
        up->bugs &= ~UART_BUG_TXEN;

dont_test_tx_en:
    spin_unlock_irqrestore(&port->lock, flags);

    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    // The tests above may have left error or delta bits behind; without this they would be charged
    // to the first character received.
    up->lsr_saved_flags = 0;
    up->msr_saved_flags = 0;

    if (up->dma) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            printk(KERN_WARNING "ttyS%d - failed to request DMA\n", port->line);
        up->dma = nullptr;
    }

    // Interrupts are let in last, when the rest of the port is ready. Transmit and modem-status
    // bits are added later by serial8250_start_tx and the line settings.
    up->ier = UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier);

    if (port->flags & UPF_FOURPORT) {
        // The four ports of a board share one control address: iobase 0x1a0 and 0x1a8 both give
        // 0x1bf.
        unsigned int icp = (port->iobase & 0xfe0) | 0x01f;
        writeb(0x80, port_addr(port, icp));
    }
    return 0;
}

static void serial8250_shutdown(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned long flags;

    // Interrupts are masked at the chip first, so nothing new is raised while the port is taken
    // down.
    up->ier = 0;
    serial_out(up, UART_IER, 0);

    spin_lock_irqsave(&port->lock, flags);
    if (port->flags & UPF_FOURPORT) {
        readb(port_addr(port, (port->iobase & 0xfe0) | 0x1f));
        port->mctrl |= TIOCM_OUT1;
    } else {
        port->mctrl &= ~TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);

    serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
    serial8250_clear_fifos(up);

    // Read data port to reset things.
    serial_in(up, UART_RX);

    // Waits for a running timer callback to finish. The function is then set back to
    // serial8250_timeout, because start-up without an interrupt arms the timer without choosing a
    // function.
    del_timer_sync(&up->timer);
    up->timer.function = serial8250_timeout;
    if (port->irq)
        serial_unlink_irq_chain(up);
}

// With a clock of 1843200 and the flag set, 460800 baud gives 0x8001 and 230400 gives 0x8002.
// Other speeds get the rounded divisor, 12 for 9600 baud.
static unsigned int serial8250_get_divisor(uart_port* port, unsigned int baud)
{
    unsigned int quot;

    // The magic multiplier reaches speeds beyond the divisor's.
    if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == (port->uartclk / 4))
        quot = 0x8001;
    else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == (port->uartclk / 8))
        quot = 0x8002;
    else
        quot = uart_get_divisor(port, baud);
    return quot;
}

// Works out the new register values first, then takes port->lock and writes them in an order the
// chip accepts. It also sets the status masks that the receive path applies.
extern "C" void serial8250_do_set_termios(uart_port* port, ktermios* termios, ktermios* old)
{
    uart_8250_port* up = up_to_u8250p(port);
    unsigned char cval, fcr = 0;
    unsigned long flags;
    unsigned int baud, quot;

    switch (termios->c_cflag & CSIZE) {
    case CS5:
        cval = UART_LCR_WLEN5;
        break;
    case CS6:
        cval = UART_LCR_WLEN6;
        break;
    case CS7:
        cval = UART_LCR_WLEN7;
        break;
    default:
        cval = UART_LCR_WLEN8;
        break;
    }

    if (termios->c_cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (termios->c_cflag & PARENB) {
        cval |= UART_LCR_PARITY;
        if (up->bugs & UART_BUG_PARITY)
            fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_00;
    }
    if (!(termios->c_cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (termios->c_cflag & CMSPAR)
        cval |= UART_LCR_SPAR;

    // The limits come from the 16-bit divisor: a clock of 1843200 allows 1 to 115200 baud. The
    // call may change termios when the requested speed does not fit.
    baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
    quot = serial8250_get_divisor(port, baud);

    // For chips that mishandle a divisor with a zero low byte. With a clock of 1843200, 75 baud
    // needs 1536 (0x600), so 0x601 is used at a negligible error in speed.
    if (up->bugs & UART_BUG_QUOT && (quot & 0xff) == 0)
        quot++;

    if (up->capabilities & UART_CAP_FIFO && port->fifosize > 1) {
        fcr = uart_config[port->type].fcr;
        // At low speeds a high trigger level would hold characters back for long, so the trigger
        // bits are cleared and the lowest level applies.
        if (baud < 2400 || (up->bugs & UART_BUG_PARITY))
            fcr &= ~UART_FCR_TRIGGER_MASK;
    }

    if (up->capabilities & UART_CAP_AFE && port->fifosize >= 32) {
        // Only the field changes here; serial8250_set_mctrl writes it to the chip at the end.
        up->mcr &= ~UART_MCR_AFE;
        if (termios->c_cflag & CRTSCTS)
            up->mcr |= UART_MCR_AFE;
    }

    spin_lock_irqsave(&port->lock, flags);

    uart_update_timeout(port, termios->c_cflag, baud);

    // read_status_mask decides which errors serial8250_rx_chars flags, ignore_status_mask which
    // characters uart_insert_char throws away.
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (BRKINT | PARMRK))
        port->read_status_mask |= UART_LSR_BI;

    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART_LSR_BI;
        // With parity errors ignored too, overruns go as well.
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART_LSR_OE;
    }

    // Without CREAD all received characters are dropped.
    if ((termios->c_cflag & CREAD) == 0)
        port->ignore_status_mask |= UART_LSR_DR;

    up->ier &= ~UART_IER_MSI;
    if (!(up->bugs & UART_BUG_NOMSR) && UART_ENABLE_MS(&up->port, termios->c_cflag))
        up->ier |= UART_IER_MSI;
    if (up->capabilities & UART_CAP_UUE)
        up->ier |= UART_IER_UUE;
    if (up->capabilities & UART_CAP_RTOIE)
        up->ier |= UART_IER_RTOIE;

    serial_out(up, UART_IER, up->ier);

    if (up->capabilities & UART_CAP_EFR) {
        unsigned char efr = 0;
        if (termios->c_cflag & CRTSCTS)
            efr |= UART_EFR_CTS;

        // EFR answers only while LCR holds this value. The LCR writes that follow close it again.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        if (port->flags & UPF_EXAR_EFR)
            serial_out(up, 9, efr);
        else
            serial_out(up, UART_EFR, efr);
    }

    if (up->capabilities & UART_NATSEMI)
        serial_out(up, UART_LCR, 0xe0);
    else
        serial_out(up, UART_LCR, cval | UART_LCR_DLAB);

    // Must come while the divisor latch is open, between the LCR write above and the one that
    // restores the line format.
    serial_dl_write(up, quot);

    // The 64-byte FIFO mode of the 16750 needs the divisor latch open.
    if (port->type == PORT_16750)
        serial_out(up, UART_FCR, fcr);

    serial_out(up, UART_LCR, cval);
    // Kept for serial8250_break_ctl, which rewrites the whole register to switch the break bit.
    up->lcr = cval;
    if (port->type != PORT_16750) {
        // The other FCR bits are accepted only with the FIFO enable bit set, so the FIFOs are
        // enabled before the trigger level is written.
        if (fcr & UART_FCR_ENABLE_FIFO)
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, fcr);
    }
    serial8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);

    // The speed chosen goes back into the settings, unless hanging up.
    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_set_termios(uart_port* port, ktermios* termios, ktermios* old)
{
    // A driver hook replaces the standard routine entirely, but can call serial8250_do_set_termios
    // itself.
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

static void serial8250_set_ldisc(uart_port* port, int new_ldisc)
{
    // With the PPS line discipline, carrier-detect changes serve as the pulse, so modem-status
    // interrupts must be on. Leaving the discipline clears only the flag; the interrupt stays
    // until the next change of line settings.
    if (new_ldisc == N_PPS) {
        port->flags |= UPF_HARDPPS_CD;
        serial8250_enable_ms(port);
    } else {
        port->flags &= ~UPF_HARDPPS_CD;
    }
}

extern "C" void serial8250_do_pm(uart_port* port, unsigned int state, unsigned int)
{
    uart_8250_port* p = up_to_u8250p(port);
    serial8250_set_sleep(p, state != 0);
}

static void serial8250_pm(uart_port* port, unsigned int state, unsigned int oldstate)
{
    if (port->pm)
        port->pm(port, state, oldstate);
    else
        serial8250_do_pm(port, state, oldstate);
}

// Locking differs by entry. set_mctrl, start_tx and stop_tx are called with port->lock held, for
// instance when a CTS change is handled inside the interrupt routine, and must not take it.
// tx_empty, break_ctl, startup, shutdown and set_termios take it themselves.
extern "C" const uart_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
};

EXPORT_SYMBOL(serial8250_clear_and_reinit_fifos);
EXPORT_SYMBOL(serial8250_do_pm);
EXPORT_SYMBOL(serial8250_do_set_termios);
EXPORT_SYMBOL(serial8250_handle_irq);
EXPORT_SYMBOL(serial8250_modem_status);
EXPORT_SYMBOL(serial8250_rx_chars);
EXPORT_SYMBOL(serial8250_tx_chars);
