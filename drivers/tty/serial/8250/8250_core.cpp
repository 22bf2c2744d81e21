// The 8250 driver: its table of lines, registration of ports from the
// platform device and from board code, interrupt chains shared by ports on
// one line, the polling and backup timers, the "ttyS" console and the
// platform driver.
#include "8250.h"

#include <drelm/console.h>
#include <drelm/device.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/major.h>
#include <drelm/moduleparam.h>
#include <drelm/mutex.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <asm/io.h>

#define UART_NR 4
#define PLAT8250_DEV_LEGACY (-1)

static unsigned int share_irqs;
unsigned int nr_uarts = UART_NR;
unsigned int skip_txen_test;

// The parameters answer to both prefixes of the driver's names.
#define EIGHT250_PARAM(prefix, id, name, var)                                 \
    static const char __param_str_##id[] = prefix #name;                      \
    static const kernel_param __param_##id __used __section("__param")        \
        __aligned(4) = {__param_str_##id, &param_ops_uint, 0644, -1, {(void*)&(var)}}

EIGHT250_PARAM("8250.", p1, nr_uarts, nr_uarts);
EIGHT250_PARAM("8250.", p2, share_irqs, share_irqs);
EIGHT250_PARAM("8250.", p3, skip_txen_test, skip_txen_test);
EIGHT250_PARAM("8250_core.", p4, nr_uarts, nr_uarts);
EIGHT250_PARAM("8250_core.", p5, share_irqs, share_irqs);
EIGHT250_PARAM("8250_core.", p6, skip_txen_test, skip_txen_test);

static uart_8250_port serial8250_ports[UART_NR];
extern uart_driver serial8250_reg;
static DEFINE_MUTEX(serial_mutex);
static platform_device* serial8250_isa_devs;
static void (*serial8250_isa_config)(int port, uart_port* up, unsigned short* capabilities);

extern "C" void serial8250_set_isa_configurator(void (*v)(int port, uart_port* up,
                                                          unsigned short* capabilities))
{
    serial8250_isa_config = v;
}

// Interrupt chains: the ports that share one interrupt line.

struct irq_info {
    hlist_node node;
    int irq;
    spinlock_t lock;
    list_head* head;
};

#define NR_IRQ_HASH 32
static hlist_head irq_lists[NR_IRQ_HASH];
static DEFINE_MUTEX(hash_mutex);

// Walks the ring of ports on the line until a full round did no work.
static irqreturn_t serial8250_interrupt(int irq, void* dev_id)
{
    auto* i = static_cast<irq_info*>(dev_id);
    list_head* l;
    list_head* end = nullptr;
    int pass_counter = 0;
    int handled = 0;

    spin_lock(&i->lock);

    l = i->head;
    do {
        uart_8250_port* up = list_entry(l, uart_8250_port, list);
        uart_port* port = &up->port;

        if (port->handle_irq(port)) {
            handled = 1;
            end = nullptr;
        } else if (end == nullptr) {
            end = l;
        }

        l = l->next;

        if (l == i->head && pass_counter++ > 512) {
            static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
            if (__ratelimit(&rs))
                printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
            break;
        }
    } while (l != end);

    spin_unlock(&i->lock);
    return IRQ_RETVAL(handled);
}

static void serial_do_unlink(irq_info* i, uart_8250_port* up)
{
    spin_lock_irq(&i->lock);
    if (!list_empty(i->head)) {
        if (i->head == &up->list)
            i->head = i->head->next;
        list_del(&up->list);
    } else {
        BUG_ON(i->head != &up->list);
        i->head = nullptr;
    }
    spin_unlock_irq(&i->lock);
    // An empty chain is taken out of its bucket and freed.
    if (i->head == nullptr) {
        hlist_del(&i->node);
        kfree(i);
    }
}

extern "C" int serial_link_irq_chain(uart_8250_port* up)
{
    hlist_head* h;
    hlist_node* n;
    irq_info* i;
    int ret;
    int irq_flags = up->port.flags & UPF_SHARE_IRQ ? IRQ_REQ_SHARED : 0;

    mutex_lock(&hash_mutex);

    h = &irq_lists[up->port.irq % NR_IRQ_HASH];

    for (n = h->first; n; n = n->next) {
        i = hlist_entry(n, irq_info, node);
        if (i->irq == (int)up->port.irq)
            break;
    }

    if (n == nullptr) {
        i = static_cast<irq_info*>(kzalloc(sizeof(irq_info), GFP_KERNEL));
        if (i == nullptr) {
            mutex_unlock(&hash_mutex);
            return -ENOMEM;
        }
        spin_lock_init(&i->lock);
        i->irq = up->port.irq;
        hlist_add_head(&i->node, h);
    }
    mutex_unlock(&hash_mutex);

    spin_lock_irq(&i->lock);

    if (i->head) {
        list_add(&up->list, i->head);
        spin_unlock_irq(&i->lock);
        ret = 0;
    } else {
        INIT_LIST_HEAD(&up->list);
        i->head = &up->list;
        spin_unlock_irq(&i->lock);
        irq_flags |= up->port.irqflags;
        ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
        if (ret < 0)
            serial_do_unlink(i, up);
    }
    return ret;
}

extern "C" void serial_unlink_irq_chain(uart_8250_port* up)
{
    irq_info* i = nullptr;
    hlist_node* n;
    hlist_head* h;

    mutex_lock(&hash_mutex);

    h = &irq_lists[up->port.irq % NR_IRQ_HASH];
    for (n = h->first; n; n = n->next) {
        i = hlist_entry(n, irq_info, node);
        if (i->irq == (int)up->port.irq)
            break;
    }

    BUG_ON(n == nullptr);
    BUG_ON(i->head == nullptr);

    if (list_empty(i->head))
        free_irq(up->port.irq, i);

    serial_do_unlink(i, up);
    mutex_unlock(&hash_mutex);
}

// Timers: polling for ports without an interrupt, and the backup for ports
// whose transmit-empty interrupt is not raised again.

extern "C" void serial8250_timeout(unsigned long data)
{
    auto* up = reinterpret_cast<uart_8250_port*>(data);
    up->port.handle_irq(&up->port);
    mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

extern "C" void serial8250_backup_timeout(unsigned long data)
{
    auto* up = reinterpret_cast<uart_8250_port*>(data);
    unsigned int iir, ier = 0, lsr;
    unsigned long flags;

    spin_lock_irqsave(&up->port.lock, flags);

    // The interrupt must not run meanwhile.
    if (up->port.irq) {
        ier = serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
    }

    iir = serial_in(up, UART_IIR);

    lsr = serial_in(up, UART_LSR);
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
        (!uart_circ_empty(&up->port.state->xmit) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
        iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
        iir |= 0x02;
    }

    if (!(iir & UART_IIR_NO_INT))
        serial8250_tx_chars(up);

    if (up->port.irq)
        serial_out(up, UART_IER, ier);

    spin_unlock_irqrestore(&up->port.lock, flags);

    mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port) + HZ / 5);
}

// The table of lines.

static void serial8250_init_ports(void)
{
    static int first = 1;

    if (!first)
        return;
    first = 0;

    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;

    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_8250_port* up = &serial8250_ports[i];
        uart_port* port = &up->port;

        port->line = i;
        spin_lock_init(&port->lock);

        init_timer(&up->timer);
        up->timer.function = serial8250_timeout;
        up->cur_iotype = 0xFF;

        // All bits of MCR may be set from the modem lines; none are forced.
        up->mcr_mask = ~0;
        up->mcr_force = 0;
        port->ops = &serial8250_pops;
    }
}

static void serial8250_register_ports(uart_driver* drv, device* dev)
{
    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_8250_port* up = &serial8250_ports[i];

        if (up->port.dev)
            continue;

        up->port.dev = dev;

        if (up->port.flags & UPF_FIXED_TYPE) {
            int type = up->port.type;
            if (!up->port.fifosize)
                up->port.fifosize = uart_config[type].fifo_size;
            if (!up->tx_loadsz)
                up->tx_loadsz = uart_config[type].tx_loadsz;
            if (!up->capabilities)
                up->capabilities = uart_config[type].flags;
        }
        uart_add_one_port(drv, &up->port);
    }
}

// The console.

static void serial8250_console_putchar(uart_port* port, int ch)
{
    uart_8250_port* up = up_to_u8250p(port);
    wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}


// The longest a piece of a console record keeps this CPU's interrupts off
// (unless a single character takes longer).
constexpr unsigned int CONSOLE_PIECE_NS = 2 * NSEC_PER_MSEC;

// Characters of a console record written in one piece: a FIFO's worth, or
// fewer on a line too slow to send that many in CONSOLE_PIECE_NS, down to
// one on a line of a few hundred baud.
static unsigned int console_piece_chars(const uart_port* port)
{
    const unsigned int fifo = clamp(port->fifosize, 16u, 64u);
    if (!port->frame_time)
        return fifo;
    return clamp(CONSOLE_PIECE_NS / port->frame_time, 1u, fifo);
}

// A record goes out in pieces of a few milliseconds at most: on a slow line
// a whole one would keep this CPU's interrupts off for seconds.  Each
// piece is written with the port locked and this CPU's interrupts off, and
// both are given back between pieces, as is the CPU when the console's
// holder may sleep; the holder may stop there (the console core has the
// rest written later).  The port's transmit interrupt stays masked and its
// transmit path idle (console_writing) until the record is out or stopped,
// so that the terminal's output follows the record rather than landing
// inside it; its other interrupts stay as its driver set them, as the
// holder may be away between pieces for a while.  The console lock keeps
// other records out.  An oops writes its record in one piece.
static void serial8250_console_write(console* co, const char* s, unsigned int count)
{
    uart_8250_port* up = &serial8250_ports[co->index];
    uart_port* port = &up->port;
    const unsigned int piece = oops_in_progress ? count : console_piece_chars(port);
    const unsigned int masked = (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0;
    const unsigned int total = count;
    bool first = true;

    for (;;) {
        const unsigned int n = min(count, piece);
        unsigned long flags;
        local_irq_save(flags);
        // An oops prints even when the lock is held by the code that failed.
        bool locked = true;
        if (oops_in_progress)
            locked = spin_trylock(&port->lock);
        else
            spin_lock(&port->lock);

        if (first) {
            up->console_writing = true;
            first = false;
        }
        serial_out(up, UART_IER, (up->ier & ~UART_IER_THRI) | masked);
        uart_console_write(port, s, n, serial8250_console_putchar);
        s += n;
        count -= n;

        const bool last = !count || console_write_should_stop(co, total - count);
        if (last) {
            wait_for_xmitr(up, UART_LSR_TEMT | UART_LSR_THRE);
            up->console_writing = false;
            // The port's driver may have changed them meanwhile.
            serial_out(up, UART_IER, up->ier | masked);
            // Modem-status changes seen meanwhile are handled now.
            if (up->msr_saved_flags)
                serial8250_modem_status(up);
        }

        if (locked)
            spin_unlock(&port->lock);
        local_irq_restore(flags);
        if (last)
            break;
        console_conditional_schedule();
    }
}

static int serial8250_console_setup(console* co, char* options)
{
    uart_port* port;
    int baud = 9600;
    int bits = 8;
    int parity = 'n';
    int flow = 'n';

    if (co->index >= (int)nr_uarts)
        co->index = 0;
    port = &serial8250_ports[co->index].port;
    if (!port->iobase && !port->membase)
        return -ENODEV;

    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);

    return uart_set_options(port, co, baud, parity, bits, flow);
}

static int serial8250_console_early_setup(void) { return serial8250_find_port_for_earlycon(); }

static console serial8250_console = {
    "ttyS",
    serial8250_console_write,
    nullptr,
    uart_console_device,
    nullptr,
    serial8250_console_setup,
    serial8250_console_early_setup,
    CON_PRINTBUFFER | CON_ANYTIME,
    -1,
    0,
    &serial8250_reg,
    nullptr,
};

static int __init serial8250_console_init(void)
{
    serial8250_init_ports();
    register_console(&serial8250_console);
    return 0;
}
console_initcall(serial8250_console_init);

extern "C" int serial8250_find_port(uart_port* p)
{
    for (unsigned int line = 0; line < nr_uarts; line++) {
        uart_port* port = &serial8250_ports[line].port;
        if (uart_match_port(p, port))
            return line;
    }
    return -ENODEV;
}

uart_driver serial8250_reg = {
    .owner = nullptr,
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = TTY_MAJOR,
    .minor = 64,
    .nr = 0,
    .cons = &serial8250_console,
    .state = nullptr,
    .tty_driver = nullptr,
};

// Ports from board code at start-up.
extern "C" int __init early_serial_setup(uart_port* port)
{
    if (port->line >= ARRAY_SIZE(serial8250_ports))
        return -ENODEV;

    serial8250_init_ports();
    uart_port* p = &serial8250_ports[port->line].port;
    p->iobase = port->iobase;
    p->membase = port->membase;
    p->irq = port->irq;
    p->irqflags = port->irqflags;
    p->uartclk = port->uartclk;
    p->fifosize = port->fifosize;
    p->regshift = port->regshift;
    p->iotype = port->iotype;
    p->flags = port->flags;
    p->mapbase = port->mapbase;
    p->private_data = port->private_data;
    p->type = port->type;
    p->line = port->line;

    set_io_from_upio(p);
    if (port->serial_in)
        p->serial_in = port->serial_in;
    if (port->serial_out)
        p->serial_out = port->serial_out;
    if (port->handle_irq)
        p->handle_irq = port->handle_irq;
    else
        p->handle_irq = serial8250_default_handle_irq;
    return 0;
}

extern "C" void serial8250_suspend_port(int line)
{
    uart_suspend_port(&serial8250_reg, &serial8250_ports[line].port);
}

extern "C" void serial8250_resume_port(int line)
{
    uart_8250_port* up = &serial8250_ports[line];
    uart_port* port = &up->port;

    // A SuperIO part must be put back into high-speed mode.
    if (up->capabilities & UART_NATSEMI) {
        serial_out(up, UART_LCR, 0xE0);
        unsigned char tmp = serial_in(up, 0x04);
        tmp &= ~0xB0;
        tmp |= 0x10;
        serial_out(up, 0x04, tmp);
        serial_out(up, UART_LCR, 0);
        up->port.uartclk = 921600 * 16;
    }
    uart_resume_port(&serial8250_reg, port);
}

// The platform driver.

static int serial8250_probe(platform_device* dev)
{
    auto* p = static_cast<plat_serial8250_port*>(dev_get_platdata(&dev->dev));
    uart_8250_port uart;
    int ret, i, irqflag = 0;

    memset(&uart, 0, sizeof(uart));

    if (share_irqs)
        irqflag = IRQ_REQ_SHARED;

    for (i = 0; p && p->flags != 0; p++, i++) {
        uart.port.iobase = p->iobase;
        uart.port.membase = static_cast<unsigned char*>(p->membase);
        uart.port.irq = p->irq;
        uart.port.irqflags = p->irqflags;
        uart.port.uartclk = p->uartclk;
        uart.port.regshift = p->regshift;
        uart.port.iotype = p->iotype;
        uart.port.flags = p->flags;
        uart.port.mapbase = p->mapbase;
        uart.port.hub6 = p->hub6;
        uart.port.private_data = p->private_data;
        uart.port.type = p->type;
        uart.port.serial_in = p->serial_in;
        uart.port.serial_out = p->serial_out;
        uart.port.handle_irq = p->handle_irq;
        uart.port.handle_break = p->handle_break;
        uart.port.set_termios = p->set_termios;
        uart.port.pm = p->pm;
        uart.port.dev = &dev->dev;
        uart.port.irqflags |= irqflag;
        ret = serial8250_register_8250_port(&uart);
        if (ret < 0) {
            dev_err(&dev->dev,
                    "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
                    p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
        }
    }
    return 0;
}

static int serial8250_remove(platform_device* dev)
{
    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_8250_port* up = &serial8250_ports[i];
        if (up->port.dev == &dev->dev)
            serial8250_unregister_port(i);
    }
    return 0;
}

static int serial8250_suspend(platform_device* dev, int)
{
    for (int i = 0; i < UART_NR; i++) {
        uart_8250_port* up = &serial8250_ports[i];
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            uart_suspend_port(&serial8250_reg, &up->port);
    }
    return 0;
}

static int serial8250_resume(platform_device* dev)
{
    for (int i = 0; i < UART_NR; i++) {
        uart_8250_port* up = &serial8250_ports[i];
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            serial8250_resume_port(i);
    }
    return 0;
}

static platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
};

// Chooses the table entry for a new port: a matching one, else an unused
// one without an address, else any unused one.
static uart_8250_port* serial8250_find_match_or_unused(uart_port* port)
{
    unsigned int i;

    for (i = 0; i < nr_uarts; i++)
        if (uart_match_port(&serial8250_ports[i].port, port))
            return &serial8250_ports[i];

    for (i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
            return &serial8250_ports[i];

    for (i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN)
            return &serial8250_ports[i];

    return nullptr;
}

extern "C" int serial8250_register_8250_port(uart_8250_port* up)
{
    uart_8250_port* uart;
    int ret = -ENOSPC;

    if (up->port.uartclk == 0)
        return -EINVAL;

    mutex_lock(&serial_mutex);

    uart = serial8250_find_match_or_unused(&up->port);
    if (uart && uart->port.type != PORT_8250_CIR) {
        if (uart->port.dev)
            uart_remove_one_port(&serial8250_reg, &uart->port);

        uart->port.iobase = up->port.iobase;
        uart->port.membase = up->port.membase;
        uart->port.irq = up->port.irq;
        uart->port.irqflags = up->port.irqflags;
        uart->port.uartclk = up->port.uartclk;
        uart->port.fifosize = up->port.fifosize;
        uart->port.regshift = up->port.regshift;
        uart->port.iotype = up->port.iotype;
        uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
        uart->bugs = up->bugs;
        uart->port.mapbase = up->port.mapbase;
        uart->port.private_data = up->port.private_data;
        uart->tx_loadsz = up->tx_loadsz;
        uart->capabilities = up->capabilities;
        if (up->port.dev)
            uart->port.dev = up->port.dev;

        if (up->port.flags & UPF_FIXED_TYPE) {
            uart->port.type = up->port.type;
            if (!uart->port.fifosize)
                uart->port.fifosize = uart_config[up->port.type].fifo_size;
            if (!uart->tx_loadsz)
                uart->tx_loadsz = uart_config[up->port.type].tx_loadsz;
            if (!uart->capabilities)
                uart->capabilities = uart_config[up->port.type].flags;
        }

        set_io_from_upio(&uart->port);
        // Board overrides win over the defaults.
        if (up->port.serial_in)
            uart->port.serial_in = up->port.serial_in;
        if (up->port.serial_out)
            uart->port.serial_out = up->port.serial_out;
        if (up->port.handle_irq)
            uart->port.handle_irq = up->port.handle_irq;
        if (up->port.set_termios)
            uart->port.set_termios = up->port.set_termios;
        if (up->port.pm)
            uart->port.pm = up->port.pm;
        if (up->port.handle_break)
            uart->port.handle_break = up->port.handle_break;
        if (up->dl_read)
            uart->dl_read = up->dl_read;
        if (up->dl_write)
            uart->dl_write = up->dl_write;
        if (up->dma)
            uart->dma = up->dma;

        if (serial8250_isa_config != nullptr)
            serial8250_isa_config(0, &uart->port, &uart->capabilities);

        ret = uart_add_one_port(&serial8250_reg, &uart->port);
        if (ret == 0)
            ret = uart->port.line;
    }
    mutex_unlock(&serial_mutex);
    return ret;
}

extern "C" void serial8250_unregister_port(int line)
{
    uart_8250_port* uart = &serial8250_ports[line];

    mutex_lock(&serial_mutex);
    uart_remove_one_port(&serial8250_reg, &uart->port);
    if (serial8250_isa_devs) {
        uart->port.flags &= ~UPF_BOOT_AUTOCONF;
        uart->port.type = PORT_UNKNOWN;
        uart->port.dev = &serial8250_isa_devs->dev;
        uart->capabilities = uart_config[uart->port.type].flags;
        uart_add_one_port(&serial8250_reg, &uart->port);
    } else {
        uart->port.dev = nullptr;
    }
    mutex_unlock(&serial_mutex);
}

static int __init serial8250_init(void)
{
    int ret;

    serial8250_init_ports();

    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
           share_irqs ? "en" : "dis");

    serial8250_reg.nr = UART_NR;
    ret = uart_register_driver(&serial8250_reg);
    if (ret)
        goto out;

    serial8250_isa_devs = platform_device_alloc("serial8250", PLAT8250_DEV_LEGACY);
    if (!serial8250_isa_devs) {
        ret = -ENOMEM;
        goto unreg_uart_drv;
    }

    ret = platform_device_add(serial8250_isa_devs);
    if (ret)
        goto put_dev;

    serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0)
        goto out;

    platform_device_del(serial8250_isa_devs);
put_dev:
    platform_device_put(serial8250_isa_devs);
unreg_uart_drv:
    uart_unregister_driver(&serial8250_reg);
out:
    return ret;
}
device_initcall(serial8250_init);
