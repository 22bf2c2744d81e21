// The serial core's registry: UART drivers become terminal drivers and
// their ports lines, with the line attributes in sysfs, suspend and resume
// of ports and the /proc/tty/driver file.
#include "serial_internal.h"

#include <drelm/capability.h>
#include <drelm/device.h>
#include <drelm/hardirq.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <asm/bitops.h>
#include <asm/page.h>

// Serialises adding and removing ports across all drivers.
static DEFINE_MUTEX(port_mutex);

// Registration.

extern "C" int uart_register_driver(uart_driver* drv)
{
    tty_driver* normal;
    int i, retval;

    BUG_ON(drv->state);

    drv->state = static_cast<uart_line_state*>(kzalloc(sizeof(uart_line_state) * drv->nr, GFP_KERNEL));
    if (!drv->state)
        goto out;

    normal = alloc_tty_driver(drv->nr);
    if (!normal)
        goto out_kfree;

    drv->tty_driver = normal;

    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
    normal->driver_state = drv;
    normal->owner = drv->owner;
    tty_set_operations(normal, &uart_ops_table);

    for (i = 0; i < drv->nr; i++) {
        uart_line_state* state = drv->state + i;
        tty_port* port = &state->port;

        tty_port_init(port);
        port->ops = &uart_port_ops;
        port->close_delay = HZ / 2;
        port->closing_wait = 30 * HZ;
    }

    retval = tty_register_driver(normal);
    if (retval >= 0)
        return retval;

    for (i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    put_tty_driver(normal);
out_kfree:
    kfree(drv->state);
out:
    drv->state = nullptr;
    return -ENOMEM;
}

extern "C" void uart_unregister_driver(uart_driver* drv)
{
    tty_driver* p = drv->tty_driver;

    tty_unregister_driver(p);
    put_tty_driver(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

// The line attributes on each line's terminal device.

extern "C" void uart_get_info(tty_port* port, uart_port* uport, serial_struct* retinfo)
{
    memset(retinfo, 0, sizeof(*retinfo));

    mutex_lock(&port->port_mutex);
    retinfo->type = uport->type;
    retinfo->line = uport->line;
    retinfo->port = uport->iobase;
    retinfo->irq = uport->irq;
    retinfo->flags = uport->flags;
    retinfo->xmit_fifo_size = uport->fifosize;
    retinfo->baud_base = uport->uartclk / 16;
    retinfo->close_delay = port->close_delay / 10;
    retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                                ? ASYNC_CLOSING_WAIT_NONE
                                : port->closing_wait / 10;
    retinfo->custom_divisor = uport->custom_divisor;
    retinfo->hub6 = uport->hub6;
    retinfo->io_type = uport->iotype;
    retinfo->iomem_reg_shift = uport->regshift;
    retinfo->iomem_base = reinterpret_cast<unsigned char*>(uport->mapbase);
    mutex_unlock(&port->port_mutex);
}

static void uart_get_info_of(device* dev, serial_struct* tmp)
{
    auto* port = static_cast<tty_port*>(dev_get_drvdata(dev));
    auto* state = container_of(port, uart_line_state, port);
    uart_get_info(port, state->uart_port, tmp);
}

#define UART_ATTR_INT(field, fmt, expr)                                       \
    static ssize_t field##_show(device* dev, device_attribute*, char* buf)    \
    {                                                                         \
        serial_struct tmp;                                                    \
        uart_get_info_of(dev, &tmp);                                          \
        return snprintf(buf, PAGE_SIZE, fmt, expr);                           \
    }                                                                         \
    static device_attribute dev_attr_##field = {{#field, S_IRUSR | S_IRGRP}, field##_show, nullptr};

UART_ATTR_INT(type, "%d\n", tmp.type)
UART_ATTR_INT(line, "%d\n", tmp.line)
UART_ATTR_INT(port, "0x%lX\n", (unsigned long)tmp.port)
UART_ATTR_INT(irq, "%d\n", tmp.irq)
UART_ATTR_INT(flags, "0x%X\n", tmp.flags)
UART_ATTR_INT(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size)
UART_ATTR_INT(uartclk, "%d\n", tmp.baud_base * 16)
UART_ATTR_INT(close_delay, "%d\n", tmp.close_delay)
UART_ATTR_INT(closing_wait, "%d\n", tmp.closing_wait)
UART_ATTR_INT(custom_divisor, "%d\n", tmp.custom_divisor)
UART_ATTR_INT(io_type, "%d\n", tmp.io_type)
UART_ATTR_INT(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base)
UART_ATTR_INT(iomem_reg_shift, "%d\n", tmp.iomem_reg_shift)

static attribute* tty_dev_attrs[] = {
    &dev_attr_type.attr,          &dev_attr_line.attr,
    &dev_attr_port.attr,          &dev_attr_irq.attr,
    &dev_attr_flags.attr,         &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,       &dev_attr_close_delay.attr,
    &dev_attr_closing_wait.attr,  &dev_attr_custom_divisor.attr,
    &dev_attr_io_type.attr,       &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, nullptr,
};

static const attribute_group tty_dev_attr_group = {nullptr, nullptr, tty_dev_attrs};

static const attribute_group* tty_dev_attr_groups[] = {&tty_dev_attr_group, nullptr};

// Adding and removing ports.

static void uart_report_port(uart_driver* drv, uart_port* port)
{
    char address[64];

    switch (port->iotype) {
    case UPIO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UPIO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    default:
        strlcpy(address, "*unknown*", sizeof(address));
        break;
    }

    const char* type = port->ops->type ? port->ops->type(port) : nullptr;
    printk(KERN_INFO "%s%s%s%d at %s (irq = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
           port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + port->line, address,
           port->irq, type ? type : "unknown");
}

static void uart_configure_port(uart_driver* drv, uart_line_state* state, uart_port* port)
{
    unsigned int flags;

    // Nothing to do without an address.
    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    flags = 0;
    if (port->flags & UPF_AUTO_IRQ)
        flags |= UART_CONFIG_IRQ;
    if (port->flags & UPF_BOOT_AUTOCONF) {
        if (!(port->flags & UPF_FIXED_TYPE)) {
            port->type = PORT_UNKNOWN;
            flags |= UART_CONFIG_TYPE;
        }
        port->ops->config_port(port, flags);
    }

    if (port->type != PORT_UNKNOWN) {
        unsigned long irqflags;

        uart_report_port(drv, port);

        uart_change_pm(state, UART_PM_STATE_ON);

        // Only DTR stays as the firmware left it.
        spin_lock_irqsave(&port->lock, irqflags);
        port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
        spin_unlock_irqrestore(&port->lock, irqflags);

        if (port->cons && !(port->cons->flags & CON_ENABLED))
            register_console(port->cons);

        // The console's line stays powered.
        if (!uart_console(port))
            uart_change_pm(state, UART_PM_STATE_OFF);
    }
}

extern "C" int uart_add_one_port(uart_driver* drv, uart_port* uport)
{
    uart_line_state* state;
    tty_port* port;
    int ret = 0;
    device* tty_dev;

    BUG_ON(in_interrupt());

    if (uport->line >= (unsigned)drv->nr)
        return -EINVAL;

    state = drv->state + uport->line;
    port = &state->port;

    mutex_lock(&port_mutex);
    mutex_lock(&port->port_mutex);
    if (state->uart_port) {
        ret = -EINVAL;
        goto out;
    }

    state->uart_port = uport;
    state->pm_state = UART_PM_STATE_UNDEFINED;

    uport->cons = drv->cons;
    uport->state = state;

    // The enabled console's lock is already in use; it keeps it.
    if (!(uart_console(uport) && (uport->cons->flags & CON_ENABLED)))
        spin_lock_init(&uport->lock);

    uart_configure_port(drv, state, uport);

    tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, port,
                                            tty_dev_attr_groups);
    // The device model keeps no wake-up flags yet: device_init_wakeup(tty_dev, 1) goes here.
    if (unlikely(IS_ERR(tty_dev)))
        printk(KERN_ERR "Cannot register tty device on line %d\n", uport->line);

    uport->flags &= ~UPF_DEAD;
out:
    mutex_unlock(&port->port_mutex);
    mutex_unlock(&port_mutex);
    return ret;
}

extern "C" int uart_remove_one_port(uart_driver* drv, uart_port* uport)
{
    uart_line_state* state = drv->state + uport->line;
    tty_port* port = &state->port;
    tty_struct* tty;
    int ret = 0;

    BUG_ON(in_interrupt());

    if (state->uart_port != uport)
        printk(KERN_ALERT "Removing wrong port: %p != %p\n", (void*)state->uart_port, (void*)uport);

    mutex_lock(&port_mutex);

    mutex_lock(&port->port_mutex);
    if (!state->uart_port) {
        mutex_unlock(&port->port_mutex);
        ret = -EINVAL;
        goto out;
    }
    uport->flags |= UPF_DEAD;
    mutex_unlock(&port->port_mutex);

    tty_unregister_device(drv->tty_driver, uport->line);

    tty = tty_port_tty_get(port);
    if (tty) {
        tty_vhangup(port->tty);
        tty_kref_put(tty);
    }

    if (uport->type != PORT_UNKNOWN)
        uport->ops->release_port(uport);

    uport->type = PORT_UNKNOWN;
    state->uart_port = nullptr;
out:
    mutex_unlock(&port_mutex);
    return ret;
}

// Suspend and resume.

struct uart_match {
    uart_port* port;
    uart_driver* driver;
};

// Whether the line's terminal device may wake the system. The device model
// keeps no wake-up flags yet (device_may_wakeup), so none may.
static bool serial_may_wakeup(device*) { return false; }

static int serial_match_port(device* dev, void* data)
{
    auto* match = static_cast<uart_match*>(data);
    tty_driver* tty_drv = match->driver->tty_driver;
    dev_t devt = MKDEV(tty_drv->major, tty_drv->minor_start) + match->port->line;
    return dev->devt == devt;
}

extern "C" int uart_suspend_port(uart_driver* drv, uart_port* uport)
{
    uart_line_state* state = drv->state + uport->line;
    tty_port* port = &state->port;
    device* tty_dev;
    uart_match match = {uport, drv};

    mutex_lock(&port->port_mutex);

    tty_dev = device_find_child(uport->dev, &match, serial_match_port);
    if (serial_may_wakeup(tty_dev)) {
        if (!irq_set_irq_wake(uport->irq, 1))
            uport->irq_wake = 1;
        put_device(tty_dev);
        mutex_unlock(&port->port_mutex);
        return 0;
    }
    put_device(tty_dev);

    if (console_suspend_enabled || !uart_console(uport))
        uport->suspended = 1;

    if (port->flags & ASYNC_INITIALIZED) {
        const uart_ops* ops = uport->ops;
        int tries;

        set_bit(ASYNCB_SUSPENDED, &port->flags);
        clear_bit(ASYNCB_INITIALIZED, &port->flags);

        spin_lock_irq(&uport->lock);
        ops->stop_tx(uport);
        ops->set_mctrl(uport, 0);
        ops->stop_rx(uport);
        spin_unlock_irq(&uport->lock);

        for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
            msleep(10);
        if (!tries)
            printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n",
                   uport->dev ? dev_name(uport->dev) : "", uport->dev ? ": " : "", drv->dev_name,
                   drv->tty_driver->name_base + uport->line);

        if (console_suspend_enabled || !uart_console(uport))
            ops->shutdown(uport);
    }

    if (console_suspend_enabled && uart_console(uport))
        console_stop(uport->cons);

    if (console_suspend_enabled || !uart_console(uport))
        uart_change_pm(state, UART_PM_STATE_OFF);

    mutex_unlock(&port->port_mutex);
    return 0;
}

extern "C" int uart_resume_port(uart_driver* drv, uart_port* uport)
{
    uart_line_state* state = drv->state + uport->line;
    tty_port* port = &state->port;
    device* tty_dev;
    uart_match match = {uport, drv};
    ktermios termios;

    mutex_lock(&port->port_mutex);

    tty_dev = device_find_child(uport->dev, &match, serial_match_port);
    if (!uport->suspended && serial_may_wakeup(tty_dev)) {
        if (uport->irq_wake) {
            irq_set_irq_wake(uport->irq, 0);
            uport->irq_wake = 0;
        }
        put_device(tty_dev);
        mutex_unlock(&port->port_mutex);
        return 0;
    }
    put_device(tty_dev);
    uport->suspended = 0;

    if (uart_console(uport)) {
        memset(&termios, 0, sizeof(ktermios));
        termios.c_cflag = uport->cons->cflag;

        if (port->tty && termios.c_cflag == 0)
            termios = port->tty->termios;

        if (console_suspend_enabled)
            uart_change_pm(state, UART_PM_STATE_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        if (console_suspend_enabled)
            console_start(uport->cons);
    }

    if (port->flags & ASYNC_SUSPENDED) {
        const uart_ops* ops = uport->ops;
        int ret;

        uart_change_pm(state, UART_PM_STATE_ON);
        spin_lock_irq(&uport->lock);
        ops->set_mctrl(uport, 0);
        spin_unlock_irq(&uport->lock);
        if (console_suspend_enabled || !uart_console(uport)) {
            tty_struct* tty = port->tty;
            ret = ops->startup(uport);
            if (ret == 0) {
                if (tty)
                    uart_change_speed(tty, state, nullptr);
                spin_lock_irq(&uport->lock);
                ops->set_mctrl(uport, uport->mctrl);
                ops->start_tx(uport);
                spin_unlock_irq(&uport->lock);
                set_bit(ASYNCB_INITIALIZED, &port->flags);
            } else {
                uart_shutdown(tty, state);
            }
        }
        clear_bit(ASYNCB_SUSPENDED, &port->flags);
    }

    mutex_unlock(&port->port_mutex);
    return 0;
}

// /proc/tty/driver/<name>.

static void uart_line_info(seq_file* m, uart_driver* drv, int i)
{
    uart_line_state* state = drv->state + i;
    tty_port* port = &state->port;
    int pm_state;
    uart_port* uport = state->uart_port;
    char stat_buf[32];
    unsigned int status;
    int mmio;

    if (!uport)
        return;

    mmio = uport->iotype >= UPIO_MEM;
    const char* type = uport->ops->type ? uport->ops->type(uport) : nullptr;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", uport->line, type ? type : "unknown",
               mmio ? "mmio:0x" : "port:",
               mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
               uport->irq);

    if (uport->type == PORT_UNKNOWN) {
        seq_putc(m, '\n');
        return;
    }

    if (capable(CAP_SYS_ADMIN)) {
        mutex_lock(&port->port_mutex);
        pm_state = state->pm_state;
        if (pm_state != UART_PM_STATE_ON)
            uart_change_pm(state, UART_PM_STATE_ON);
        spin_lock_irq(&uport->lock);
        status = uport->ops->get_mctrl(uport);
        spin_unlock_irq(&uport->lock);
        if (pm_state != UART_PM_STATE_ON)
            uart_change_pm(state, pm_state);
        mutex_unlock(&port->port_mutex);

        seq_printf(m, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
        if (uport->icount.frame)
            seq_printf(m, " fe:%d", uport->icount.frame);
        if (uport->icount.parity)
            seq_printf(m, " pe:%d", uport->icount.parity);
        if (uport->icount.brk)
            seq_printf(m, " brk:%d", uport->icount.brk);
        if (uport->icount.overrun)
            seq_printf(m, " oe:%d", uport->icount.overrun);

        stat_buf[0] = '\0';
        stat_buf[1] = '\0';
#define INFOBIT(bit, str)                                                     \
    if (uport->mctrl & (bit))                                                 \
        strncat(stat_buf, (str), sizeof(stat_buf) - strlen(stat_buf) - 2)
#define STATBIT(bit, str)                                                     \
    if (status & (bit))                                                       \
        strncat(stat_buf, (str), sizeof(stat_buf) - strlen(stat_buf) - 2)
        INFOBIT(TIOCM_RTS, "|RTS");
        STATBIT(TIOCM_CTS, "|CTS");
        INFOBIT(TIOCM_DTR, "|DTR");
        STATBIT(TIOCM_DSR, "|DSR");
        STATBIT(TIOCM_CAR, "|CD");
        STATBIT(TIOCM_RNG, "|RI");
#undef INFOBIT
#undef STATBIT
        if (stat_buf[0])
            stat_buf[0] = ' ';
        seq_puts(m, stat_buf);
    }
    seq_putc(m, '\n');
}

static int uart_proc_show(seq_file* m, void*)
{
    auto* ttydrv = static_cast<tty_driver*>(m->seq_private);
    auto* drv = static_cast<uart_driver*>(ttydrv->driver_state);

    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++)
        uart_line_info(m, drv, i);
    return 0;
}

static int uart_proc_open(inode* i, file* f) { return single_open(f, uart_proc_show, PDE_DATA(i)); }

extern "C" const file_operations uart_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uart_proc_open,
    .release = single_release,
};
