// Early console on an 8250-compatible UART, by polling, from the first moments
// of start-up until the serial driver takes over the same port.
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/serial_8250.h>
#include <drelm/serial_core.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/io.h>
#include <asm/processor.h>

// Parses an early console option string, programs the UART it names and prints through that UART
// by busy-waiting. setup_early_serial8250_console finds the options, parse_options fills the
// single static early_device from them, and init_port then sets the line up. Only after that is
// the console registered, so early_serial8250_write meets a port that is ready. Register access
// goes through serial_in and serial_out, which choose the kind of access by iotype. Later
// serial8250_find_port_for_earlycon uses the same record to move the console selection to the
// matching ttyS line.
#define UART_TX 0
#define UART_RX 0
#define UART_DLL 0
#define UART_DLM 1
#define UART_IER 1
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_LCR_DLAB 0x80
#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

struct early_serial8250_device {
    uart_port port;
    char options[16];
    unsigned int baud;
};

static early_serial8250_device early_device;

static unsigned int serial_in(uart_port* port, int offset)
{
    switch (port->iotype) {
    case UPIO_MEM:
        return readb(port->membase + offset);
    case UPIO_MEM32:
        // Registers are 1 << regshift bytes apart here. With the regshift of 2 set for mmio32, LSR
        // at index 5 is read as a word at byte 20.
        return readl(port->membase + (offset << port->regshift));
    case UPIO_PORT:
        return readb((void*)(port->iobase + offset));
    default:
        return 0;
    }
}

static void serial_out(uart_port* port, int offset, int value)
{
    switch (port->iotype) {
    case UPIO_MEM:
        writeb(value, port->membase + offset);
        break;
    case UPIO_MEM32:
        writel(value, port->membase + (offset << port->regshift));
        break;
    case UPIO_PORT:
        writeb(value, (void*)(port->iobase + offset));
        break;
    default:
        break;
    }
}

static void wait_for_xmitr(uart_port* port)
{
    // Both bits are required: THRE alone says that the holding register can take a byte, while
    // TEMT says that the shift register has sent its last one too.
    while ((serial_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
        cpu_relax();
}

static void serial_putc(uart_port* port, int c)
{
    wait_for_xmitr(port);
    serial_out(port, UART_TX, c);
}

static void early_serial8250_write(console*, const char* s, unsigned int count)
{
    uart_port* port = &early_device.port;
    // With IER cleared the UART raises no interrupts while it is polled. The old value goes back
    // only once the transmitter has run empty.
    unsigned int ier = serial_in(port, UART_IER);
    serial_out(port, UART_IER, 0);
    uart_console_write(port, s, count, serial_putc);
    wait_for_xmitr(port);
    serial_out(port, UART_IER, ier);
}

static unsigned int probe_baud(uart_port* port)
{
    unsigned char lcr = serial_in(port, UART_LCR);
    // DLAB makes offsets 0 and 1 reach the divisor latch instead of the data and IER registers, so
    // LCR must be put back before normal traffic.
    serial_out(port, UART_LCR, lcr | UART_LCR_DLAB);
    unsigned char dll = serial_in(port, UART_DLL);
    unsigned char dlm = serial_in(port, UART_DLM);
    serial_out(port, UART_LCR, lcr);
    unsigned int quot = (dlm << 8) | dll;
    // A latch of 0 would divide by zero, so it is answered as 0, speed not known. A clock of
    // 81000000 and a quotient of 44 give 5062500 / 44 = 115056.
    return quot ? (port->uartclk / 16) / quot : 0;
}

static void init_port(early_serial8250_device* device)
{
    uart_port* port = &device->port;
    serial_out(port, UART_LCR, 0x3);
    serial_out(port, UART_IER, 0);
    serial_out(port, UART_FCR, 0);
    serial_out(port, UART_MCR, 0x3);
    // A speed of 0 leaves the divisor latch as the firmware set it.
    if (!device->baud)
        return;
    // For 115200 baud this is 81000000 / 1843200, rounded to 44: DLL gets 0x2c and DLM 0. For 300
    // baud it is 16875, or 0x41eb, split into 0xeb and 0x41.
    unsigned int divisor = DIV_ROUND_CLOSEST(port->uartclk, 16 * device->baud);
    unsigned char c = serial_in(port, UART_LCR);
    serial_out(port, UART_LCR, c | UART_LCR_DLAB);
    serial_out(port, UART_DLL, divisor & 0xff);
    serial_out(port, UART_DLM, (divisor >> 8) & 0xff);
    serial_out(port, UART_LCR, c & ~UART_LCR_DLAB);
}

static int __init parse_options(early_serial8250_device* device, char* options)
{
    uart_port* port = &device->port;
    int mmio, mmio32, length;

    if (!options)
        return -ENODEV;

    port->uartclk = 81000000;
    mmio = !strncmp(options, "mmio,", 5);
    mmio32 = !strncmp(options, "mmio32,", 7);
    if (mmio || mmio32) {
        // simple_strtoul moves options to the first character after the address, which is where
        // the search for the comma before the speed starts below.
        unsigned long mapbase = simple_strtoul(options + (mmio ? 5 : 7), &options, 0);
        // Physical 0 is RAM (the exception vectors): no UART lives there.
        if (!mapbase) {
            printk(KERN_ERR "%s: no register address for the early console\n", __func__);
            return -EINVAL;
        }
        port->iotype = mmio ? UPIO_MEM : UPIO_MEM32;
        port->mapbase = mapbase;
        if (mmio32)
            port->regshift = 2;
        // 64 bytes are enough even with registers 4 bytes apart: the highest one used, LSR, ends
        // at byte 24.
        port->membase = (unsigned char*)ioremap_nocache(port->mapbase, 64);
        if (!port->membase) {
            printk(KERN_ERR "%s: Couldn't ioremap 0x%llx\n", __func__,
                   (unsigned long long)port->mapbase);
            return -ENOMEM;
        }
    } else if (!strncmp(options, "io,", 3)) {
        port->iotype = UPIO_PORT;
        port->iobase = simple_strtoul(options + 3, &options, 0);
        mmio = 0;
    } else {
        return -EINVAL;
    }

    options = strchr(options, ',');
    if (options) {
        options++;
        device->baud = simple_strtoul(options, nullptr, 0);
        // The copy ends at a space or after 15 characters, leaving room for the terminator.
        // "115200n8 quiet" is kept as "115200n8", and its baud is 115200, as the number ends at
        // the n.
        length = min_t(size_t, strcspn(options, " "), sizeof(device->options) - 1);
        memcpy(device->options, options, length);
        device->options[length] = '\0';
    } else {
        // The divisor has to be read before init_port runs. A speed found here is programmed again
        // there, while 0 leaves the latch alone.
        device->baud = probe_baud(port);
        if (device->baud)
            snprintf(device->options, sizeof(device->options), "%u", device->baud);
        else
            strlcpy(device->options, "unknown", sizeof(device->options));
    }

    if (mmio || mmio32)
        printk(KERN_INFO "Early serial console at MMIO%s 0x%llx (options '%s')\n",
               mmio32 ? "32" : "", (unsigned long long)port->mapbase, device->options);
    else
        printk(KERN_INFO "Early serial console at I/O port 0x%lx (options '%s')\n",
               port->iobase, device->options);
    return 0;
}

static console early_serial8250_console = {
    "uart", early_serial8250_write, nullptr, nullptr, nullptr, nullptr, nullptr,
    CON_PRINTBUFFER | CON_BOOT, -1, 0, nullptr, nullptr,
};

static int __init early_serial8250_setup(char* options)
{
    early_serial8250_device* device = &early_device;
    // One early console at a time: the one running keeps its port.
    if (device->port.membase || device->port.iobase) {
        printk(KERN_WARNING "Early serial console already runs; '%s' ignored\n", options);
        return -EBUSY;
    }
    int err = parse_options(device, options);
    if (err < 0)
        return err;
    init_port(device);
    return 0;
}

extern "C" int __init setup_early_serial8250_console(char* cmdline)
{
    char* options = strstr(cmdline, "uart8250,");
    if (!options) {
        // A command line with neither spelling is no error: the result is 0 and no console is
        // registered.
        options = strstr(cmdline, "uart,");
        if (!options)
            return 0;
    }
    options = strchr(cmdline, ',') + 1;
    int err = early_serial8250_setup(options);
    if (err < 0)
        return err;
    register_console(&early_serial8250_console);
    return 0;
}

// The real 8250 console takes over the UART the early console used: the
// console selection that named the early console is rewritten to the ttyS
// line at the same address, with the same options.
extern "C" int serial8250_find_port_for_earlycon(void)
{
    early_serial8250_device* device = &early_device;
    uart_port* port = &device->port;
    if (!device->port.membase && !device->port.iobase)
        return -ENODEV;
    int line = serial8250_find_port(port);
    if (line < 0)
        return -ENODEV;
    // The two tries differ only in the index looked for, 8250 first and then 0, which covers both
    // spellings of the early console's name.
    int ret = update_console_cmdline(const_cast<char*>("uart"), 8250, const_cast<char*>("ttyS"),
                                     line, device->options);
    if (ret < 0)
        ret = update_console_cmdline(const_cast<char*>("uart"), 0, const_cast<char*>("ttyS"),
                                     line, device->options);
    return ret;
}

static int __init setup_earlycon(char* buf)
{
    return setup_early_serial8250_console(buf);
}
early_param("earlycon", setup_earlycon);
