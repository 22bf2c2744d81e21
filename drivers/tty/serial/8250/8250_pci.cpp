// PCI serial and modem cards on the 8250 driver: an id table naming each
// card's board (how many UARTs, in which BAR, at which stride and clock),
// a guess from the BARs for cards that only announce their class, and
// quirks for cards that need register pokes, a port count read from the
// card or an odd port layout. Each UART found is an 8250 line.
#include <drelm/8250_pci.h>

#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/pci.h>
#include <drelm/printk.h>
#include <drelm/serial_8250.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>

#include <asm/delay.h>
#include <asm/io.h>

// The SoC maker's remote-management serial function.
#define PCI_VENDOR_ID_QRNL 0x1e9b
#define PCI_DEVICE_ID_QRNL_QUICKMANAGE 0x7c51

extern "C" {

// One bound card: its mapped memory BARs, the quirk in use and the 8250
// line of each registered port.
struct serial_private {
    pci_dev* dev;
    // Count of ports that were registered. Entries of line[] from this index on must not be used,
    // as the one that stopped the loop may hold an error code.
    unsigned int nr;
    // Filled on demand, one mapping for each memory BAR in use, shared by the ports in it. The
    // slot of an I/O BAR stays null. pciserial_remove_ports unmaps them.
    void __iomem* remapped_bar[6];
    const struct pci_serial_quirk* quirk;
    // Sized when the record is allocated, for the number of ports expected, which can be more than
    // nr.
    int line[];
};

// Hooks for one kind of card. probe runs before the device is enabled, and a non-zero result
// refuses it. init runs before the ports are created and again on resume: a negative result
// refuses the card, a positive one replaces the board's port count and 0 keeps it. setup fills in
// the port with index idx, and a non-zero result ends the list of ports. exit undoes init on
// removal and on suspend. probe, init and exit may be null; setup is called without a check.
struct pci_serial_quirk {
    u32 vendor;
    u32 device;
    u32 subvendor;
    u32 subdevice;
    int (*probe)(pci_dev* dev);
    int (*init)(pci_dev* dev);
    int (*setup)(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx);
    void (*exit)(pci_dev* dev);
};
}

namespace {

constexpr u32 ANY = PCI_ANY_ID;

// Board numbers of the id table.
constexpr pciserial_board pci_boards[] = {
    {FL_BASE0, 1, 115200, 0x8, 0, 0x0},  // 0
    {FL_BASE0, 1, 115200, 0x8, 0, 0x0},  // 1
    {FL_BASE0, 2, 115200, 0x8, 0, 0x0},  // 2
    {FL_BASE0, 4, 115200, 0x8, 0, 0x0},  // 3
    {FL_BASE0, 5, 115200, 0x8, 0, 0x0},  // 4
    {FL_BASE0, 8, 115200, 0x8, 0, 0x0},  // 5
    {FL_BASE0, 1, 921600, 0x8, 0, 0x0},  // 6
    {FL_BASE0, 2, 921600, 0x8, 0, 0x0},  // 7
    {FL_BASE0, 4, 921600, 0x8, 0, 0x0},  // 8
    {FL_BASE0, 2, 1130000, 0x8, 0, 0x0},  // 9
    {FL_BASE0, 4, 1152000, 0x8, 0, 0x0},  // 10
    {FL_BASE0, 2, 1152000, 0x200, 0, 0x0},  // 11
    {FL_BASE0, 4, 1152000, 0x200, 0, 0x0},  // 12
    {FL_BASE0, 8, 1152000, 0x200, 0, 0x0},  // 13
    {FL_BASE0, 2, 1843200, 0x8, 0, 0x0},  // 14
    {FL_BASE0, 4, 1843200, 0x8, 0, 0x0},  // 15
    {FL_BASE0, 2, 1843200, 0x200, 0, 0x0},  // 16
    {FL_BASE0, 4, 1843200, 0x200, 0, 0x0},  // 17
    {FL_BASE0, 8, 1843200, 0x200, 0, 0x0},  // 18
    {FL_BASE0, 1, 4000000, 0x8, 0, 0x0},  // 19
    {FL_BASE0 | FL_BASE_BARS, 1, 115200, 0x8, 0, 0x0},  // 20
    {FL_BASE0 | FL_BASE_BARS, 2, 115200, 0x8, 0, 0x0},  // 21
    {FL_BASE0 | FL_BASE_BARS, 4, 115200, 0x8, 0, 0x0},  // 22
    {FL_BASE0 | FL_BASE_BARS, 8, 115200, 0x8, 0, 0x0},  // 23
    {FL_BASE0 | FL_BASE_BARS, 1, 460800, 0x8, 0, 0x0},  // 24
    {FL_BASE0 | FL_BASE_BARS, 2, 460800, 0x8, 0, 0x0},  // 25
    {FL_BASE0 | FL_BASE_BARS, 4, 460800, 0x8, 0, 0x0},  // 26
    {FL_BASE0 | FL_BASE_BARS, 1, 921600, 0x8, 0, 0x0},  // 27
    {FL_BASE0 | FL_BASE_BARS, 2, 921600, 0x8, 0, 0x0},  // 28
    {FL_BASE0 | FL_BASE_BARS, 4, 921600, 0x8, 0, 0x0},  // 29
    {FL_BASE0 | FL_BASE_BARS, 8, 921600, 0x8, 0, 0x0},  // 30
    {FL_BASE1, 1, 115200, 0x8, 0, 0x0},  // 31
    {FL_BASE1, 2, 115200, 0x8, 0, 0x0},  // 32
    {FL_BASE1, 4, 115200, 0x8, 0, 0x0},  // 33
    {FL_BASE1, 8, 115200, 0x8, 0, 0x0},  // 34
    {FL_BASE1, 16, 115200, 0x8, 0, 0x0},  // 35
    {FL_BASE1, 1, 921600, 0x8, 0, 0x0},  // 36
    {FL_BASE1, 2, 921600, 0x8, 0, 0x0},  // 37
    {FL_BASE1, 4, 921600, 0x8, 0, 0x0},  // 38
    {FL_BASE1, 8, 921600, 0x8, 0, 0x0},  // 39
    {FL_BASE1, 2, 1250000, 0x8, 0, 0x0},  // 40
    {FL_BASE1 | FL_BASE_BARS, 1, 115200, 0x8, 0, 0x0},  // 41
    {FL_BASE1 | FL_BASE_BARS, 2, 115200, 0x8, 0, 0x0},  // 42
    {FL_BASE1 | FL_BASE_BARS, 4, 115200, 0x8, 0, 0x0},  // 43
    {FL_BASE1 | FL_BASE_BARS, 2, 921600, 0x8, 0, 0x0},  // 44
    {FL_BASE1, 1, 1382400, 0x8, 0, 0x0},  // 45
    {FL_BASE1, 2, 1382400, 0x8, 0, 0x0},  // 46
    {FL_BASE1, 4, 1382400, 0x8, 0, 0x0},  // 47
    {FL_BASE1, 8, 1382400, 0x8, 0, 0x0},  // 48
    {FL_BASE2, 1, 115200, 0x8, 0, 0x0},  // 49
    {FL_BASE2, 2, 115200, 0x8, 0, 0x0},  // 50
    {FL_BASE2, 4, 115200, 0x8, 0, 0x0},  // 51
    {FL_BASE2, 8, 115200, 0x8, 0, 0x0},  // 52
    {FL_BASE2, 1, 460800, 0x8, 0, 0x0},  // 53
    {FL_BASE2, 4, 460800, 0x8, 0, 0x0},  // 54
    {FL_BASE2, 8, 460800, 0x8, 0, 0x0},  // 55
    {FL_BASE2, 16, 460800, 0x8, 0, 0x0},  // 56
    {FL_BASE2, 1, 921600, 0x8, 0, 0x0},  // 57
    {FL_BASE2, 4, 921600, 0x8, 0, 0x0},  // 58
    {FL_BASE2, 8, 921600, 0x8, 0, 0x0},  // 59
    {FL_BASE2, 8, 1152000, 0x8, 0, 0x0},  // 60
    {FL_BASE2 | FL_BASE_BARS, 1, 115200, 0x8, 0, 0x0},  // 61
    {FL_BASE2 | FL_BASE_BARS, 2, 115200, 0x8, 0, 0x0},  // 62
    {FL_BASE2 | FL_BASE_BARS, 4, 115200, 0x8, 0, 0x0},  // 63
    {FL_BASE2 | FL_BASE_BARS, 2, 921600, 0x8, 0, 0x0},  // 64
    {FL_BASE2 | FL_BASE_BARS, 4, 921600, 0x8, 0, 0x0},  // 65
    {FL_BASE3, 2, 115200, 0x8, 0, 0x0},  // 66
    {FL_BASE3, 4, 115200, 0x8, 0, 0x0},  // 67
    {FL_BASE3, 8, 115200, 0x8, 0, 0x0},  // 68
    {FL_BASE4, 2, 921600, 0x8, 0, 0x0},  // 69
    {FL_BASE4, 4, 921600, 0x8, 0, 0x0},  // 70
    {FL_BASE4, 8, 921600, 0x8, 0, 0x0},  // 71
    {FL_BASE2, 2, 921600, 0x400, 7, 0x0},  // 72
    {FL_BASE2 | FL_BASE_BARS, 2, 921600, 0x400, 7, 0x0},  // 73
    {FL_BASE2 | FL_BASE_BARS, 4, 921600, 0x400, 7, 0x0},  // 74
    {FL_BASE2, 4, 921600, 0x20, 2, 0x3},  // 75
    {FL_BASE0 | FL_REGION_SZ_CAP, 32, 115200, 0x8, 0, 0x0},  // 76
    {FL_BASE0, 1, 4000000, 0x200, 0, 0x1000},  // 77
    {FL_BASE0, 2, 4000000, 0x200, 0, 0x1000},  // 78
    {FL_BASE0, 4, 4000000, 0x200, 0, 0x1000},  // 79
    {FL_BASE0, 8, 4000000, 0x200, 0, 0x1000},  // 80
    {FL_BASE0, 32, 921600, 0x20, 2, 0x10000},  // 81
    {FL_BASE0 | FL_NOIRQ, 1, 458333, 0x8, 0, 0x20178},  // 82
    {FL_BASE0, 4, 921600, 0x40, 2, 0x200},  // 83
    {FL_BASE0, 6, 921600, 0x40, 2, 0x200},  // 84
    {FL_BASE0, 8, 921600, 0x40, 2, 0x200},  // 85
    {FL_BASE0, 8, 460800, 0x100, 4, 0x0},  // 86
    {FL_BASE0, 2, 921600, 0x200, 0, 0x0},  // 87
    {FL_BASE0, 4, 921600, 0x200, 0, 0x0},  // 88
    {FL_BASE0, 8, 921600, 0x200, 0, 0x0},  // 89
    {FL_BASE0, 2, 7812500, 0x400, 0, 0x0},  // 90
    {FL_BASE0, 4, 7812500, 0x400, 0, 0x0},  // 91
    {FL_BASE0, 8, 7812500, 0x400, 0, 0x0},  // 92
    {FL_BASE0, 1, 921600, 0x200, 0, 0x0},  // 93
    {FL_BASE0, 1, 8333333, 0x0, 0, 0x0},  // 94
    {FL_BASE0, 2, 3686400, 0x10, 0, 0x800},  // 95
    {FL_BASE0, 4, 3686400, 0x10, 0, 0x800},  // 96
    {FL_BASE0, 8, 3686400, 0x10, 0, 0x800},  // 97
    {FL_BASE0, 16, 3686400, 0x10, 0, 0x800},  // 98
    {FL_BASE0, 1, 3906250, 0x200, 0, 0x1000},  // 99
    {FL_BASE0, 2, 3906250, 0x200, 0, 0x1000},  // 100
    {FL_BASE0, 4, 3906250, 0x200, 0, 0x1000},  // 101
    {FL_BASE0, 8, 3906250, 0x200, 0, 0x1000},  // 102
    {FL_BASE0 | FL_BASE_BARS, 2, 921600, 0x0, 2, 0x0},  // 103
    {FL_BASE0, 8, 115200, 0x200, 0, 0x0},  // 104
    {FL_BASE0, 2, 115200, 0x0, 0, 0x0},  // 105
    {FL_BASE0, 1, 115200, 0x0, 2, 0x0},  // 106
};
constexpr unsigned NR_BOARDS = ARRAY_SIZE(pci_boards);
// serial_pci_tbl names rows by position, so a row put in the middle would shift the numbers of
// those after it; add new ones at the end and raise this count. Rows 0 and 1 hold equal values but
// differ in use: 0 makes pciserial_init_one guess the board, 1 is taken as it stands. The columns
// are flags, port count, base baud, port stride, register shift and first offset: in row 75 port 1
// lies in BAR 2 at 0x3 + 0x20 = 0x23, with registers 4 bytes apart.
static_assert(NR_BOARDS == 107);

// Only logs. Whether the card is still used is up to the caller: pci_ni8420_init carries on after
// it, while pci_siig_init gives up.
void moan_device(const char* str, pci_dev* dev)
{
    printk(KERN_WARNING
             "%s: %s\n"
             "Please send the output of lspci -vv, this\n"
             "message (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
             "manufacturer and name of serial board or\n"
             "modem board to serial-cards@drelm.invalid\n",
             pci_name(dev), str, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}

// Common last step of the setup hooks: turns a BAR and a byte offset into the port's address
// fields. Both branches write the same five fields, because pciserial_init_ports passes one
// uart_8250_port for all ports in turn and a value from the port before would otherwise remain.
int setup_port(serial_private* priv, uart_8250_port* port, int bar, int offset, int regshift)
{
    pci_dev* dev = priv->dev;
    // A computed BAR number can run past the six that a device has, such as 3 * 2 = 6 for idx 2 in
    // pci_netmos_9900_setup. The error then ends the port loop.
    if (bar >= 6)
        return -EINVAL;
    if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
        // Ports in one BAR share a single mapping of its whole length. It belongs to priv, so a
        // hook that fails later has nothing to unmap.
        if (!priv->remapped_bar[bar])
            priv->remapped_bar[bar] = ioremap_nocache(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
        if (!priv->remapped_bar[bar])
            return -ENOMEM;
        port->port.iotype = UPIO_MEM;
        port->port.iobase = 0;
        port->port.mapbase = pci_resource_start(dev, bar) + offset;
        port->port.membase = static_cast<unsigned char*>(priv->remapped_bar[bar]) + offset;
        port->port.regshift = regshift;
    } else {
        port->port.iotype = UPIO_PORT;
        port->port.iobase = pci_resource_start(dev, bar) + offset;
        port->port.mapbase = 0;
        port->port.membase = nullptr;
        // The board's register shift is not used for I/O ports; their registers are taken as one
        // byte apart.
        port->port.regshift = 0;
    }
    return 0;
}

// A mapping of a memory BAR for a quirk's register pokes, kept with the
// card's own mappings.
void __iomem* quirk_map(serial_private* priv, int bar)
{
    pci_dev* dev = priv->dev;
    // An I/O BAR gives null just as a failed mapping does, and the setup hooks that call this
    // answer both with -ENOMEM. Those hooks pass BAR 0, so the number is not checked here.
    if (!(pci_resource_flags(dev, bar) & IORESOURCE_MEM))
        return nullptr;
    if (!priv->remapped_bar[bar])
        priv->remapped_bar[bar] = ioremap_nocache(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
    return priv->remapped_bar[bar];
}

int pci_default_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    // With FL_BASE_BARS the ports have a BAR each, at the same first_offset; without it they lie
    // uart_offset apart in one BAR. Row 21 puts port 1 in BAR 1 at offset 0, row 2 puts it in BAR
    // 0 at offset 8.
    unsigned int bar = FL_GET_BASE(board->flags), offset = board->first_offset;
    if (board->flags & FL_BASE_BARS)
        bar += idx;
    else
        offset += idx * board->uart_offset;

    // A UART takes 8 registers of 1 << reg_shift bytes, hence the shift by reg_shift + 3. Row 76
    // claims 32 ports and lets the BAR decide: a length of 64 gives 64 >> 3 = 8, so idx 8 returns
    // 1 and the card ends up with eight ports.
    unsigned int maxnr = (pci_resource_len(priv->dev, bar) - board->first_offset) >> (board->reg_shift + 3);
    if ((board->flags & FL_REGION_SZ_CAP) && (unsigned)idx >= maxnr)
        return 1;
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int addidata_apci7800_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    unsigned int bar = FL_GET_BASE(board->flags), offset = board->first_offset;
    // Ports come in pairs, two to a BAR, counted from the board's base. With base 0, port 5 is in
    // BAR 2, one uart_offset after first_offset; ports from 6 on go to BAR 3.
    if (idx < 2) {
        offset += idx * board->uart_offset;
    } else if (idx < 4) {
        bar += 1;
        offset += (idx - 2) * board->uart_offset;
    } else if (idx < 6) {
        bar += 2;
        offset += (idx - 4) * board->uart_offset;
    } else {
        bar += 3;
        offset += (idx - 6) * board->uart_offset;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int afavlab_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    unsigned int bar = FL_GET_BASE(board->flags), offset = 0;
    // The first four ports have a BAR each, counted from the board's base. The rest share BAR 4, a
    // fixed number whatever the base is: port 4 is at offset 0 there and port 5 at one
    // uart_offset. The board's first_offset plays no part.
    if (idx < 4) {
        bar += idx;
    } else {
        bar = 4;
        offset += (idx - 4) * board->uart_offset;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

// The subsystem id tells how many UARTs the card carries. An id not listed gives 0, which leaves
// the board's own count in force.
int pci_hp_diva_init(pci_dev* dev)
{
    switch (dev->subsystem_device) {
    case 0x1049: case 0x1223: case 0x1226: case 0x1282:
        return 3;
    case 0x104a:
        return 2;
    case 0x104b:
        return 4;
    case 0x1227: case 0x132a:
        return 1;
    default:
        return 0;
    }
}

int pci_hp_diva_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    unsigned int offset = board->first_offset, bar = FL_GET_BASE(board->flags);
    // Some cards leave holes between their UARTs, so idx is first turned into a slot number. On
    // 0x1282 ports 0, 1 and 2 become slots 0, 2 and 4; the second test sees the value already
    // raised by the first. On 0x104b port 3 becomes slot 4.
    switch (priv->dev->subsystem_device) {
    case 0x104b:
        if (idx == 3)
            idx++;
        break;
    case 0x1282:
        if (idx > 0)
            idx++;
        if (idx > 2)
            idx++;
        break;
    }
    // Slots above 2 count from 0x18, which replaces first_offset instead of adding to it. With a
    // stride of 8, slot 4 lies at 0x18 + 0x20 = 0x38.
    if (idx > 2)
        offset = 0x18;
    offset += idx * board->uart_offset;
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

// Refuses the card unless bit 0x1000 of the subsystem id is set and config register 0x44 holds
// something other than 0x1000, the value taken to mean that the firmware is missing. The negative
// result stops pciserial_init_ports before a port is set up.
int pci_inteli960ni_init(pci_dev* dev)
{
    if (!(dev->subsystem_device & 0x1000))
        return -ENODEV;
    u32 oldval;
    pci_read_config_dword(dev, 0x44, &oldval);
    if (oldval == 0x00001000L) {
        printk(KERN_DEBUG "Local i960 firmware missing\n");
        return -ENODEV;
    }
    return 0;
}

int skip_tx_en_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    // The flag has to be in place when the hook returns, as the port is registered straight after.
    // It stays set in the shared uart_8250_port for the ports that follow.
    port->port.flags |= UPF_NO_TXEN_TEST;
    printk(KERN_DEBUG "serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
           priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor, priv->dev->subsystem_device);
    return pci_default_setup(priv, board, port, idx);
}

int ce4100_serial_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    // setup_port must come first: it writes its own iotype and the board's regshift, which the
    // lines below replace with 32-bit access and registers 4 bytes apart. Each port starts at
    // offset 0 of the BAR numbered idx. ret is kept so that a failed mapping still ends the port
    // loop.
    int ret = setup_port(priv, port, idx, 0, board->reg_shift);
    port->port.iotype = UPIO_MEM32;
    port->port.type = PORT_XSCALE;
    port->port.flags = (port->port.flags | UPF_FIXED_PORT | UPF_FIXED_TYPE);
    port->port.regshift = 2;
    return ret;
}

unsigned int kt_serial_in(uart_port* p, int offset)
{
    uart_8250_port* up = container_of(p, uart_8250_port, port);
    unsigned int val;
    // Reads of IER may answer 0 while the chip is busy: the shadow is
    // the truth then.
    val = readb(p->membase + (offset << p->regshift));
    // Only a 0 read from IER is replaced, by the copy the driver keeps in the uart_8250_port
    // around p. A 0 from another register is returned as read.
    if (offset == UART_IER && val == 0)
        val = up->ier;
    return val;
}

void kt_handle_break(uart_port* p)
{
    uart_8250_port* up = container_of(p, uart_8250_port, port);
    // A break leaves the FIFOs in a state only a clear and a fresh enable
    // get out of.
    writeb(UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT, p->membase + (UART_FCR << p->regshift));
    // This write has the clear bits off, so FCR is left with the FIFOs enabled and nothing else
    // set.
    writeb(UART_FCR_ENABLE_FIFO, p->membase + (UART_FCR << p->regshift));
    (void)up;
}

// Installs the chip's own register read and break handler, then goes through skip_tx_en_setup, so
// the port also gets UPF_NO_TXEN_TEST and the default address. setup_port does not touch the two
// handlers.
int kt_serial_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    port->port.flags |= UPF_BUG_THRE;
    port->port.serial_in = kt_serial_in;
    port->port.handle_break = kt_handle_break;
    return skip_tx_en_setup(priv, board, port, idx);
}

// Candidate I/O bases, tried in this order; the first one that is free and answers is taken.
constexpr unsigned short ite887x_ioports[] = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};

// Finds a free 32-byte I/O range at which the chip answers, reads the chip type there and routes
// its UARTs. When UARTs are found the range stays reserved, and pci_ite887x_exit gives it back.
int pci_ite887x_init(pci_dev* dev)
{
    resource* iobase = nullptr;
    u16 base = 0;
    for (unsigned short port : ite887x_ioports) {
        iobase = request_region(port, 32, "ite887x");
        // A range held by another driver is passed over before the card's registers are written,
        // so the chip is never pointed at it.
        if (!iobase)
            continue;
        pci_write_config_dword(dev, 0x60, port | 0xe5000000);
        pci_write_config_dword(dev, 0x78, port);
        // An address that nobody decodes commonly reads as 0xff, so that value means the chip did
        // not take this range. The range is then released before the next candidate is tried, or
        // it would stay reserved with no user.
        if (inb(port) != 0xff) {
            base = port;
            break;
        }
        release_region(iobase->start, 32);
        iobase = nullptr;
    }
    if (!iobase) {
        printk(KERN_ERR "ite887x: could not find iobase\n");
        return -ENODEV;
    }

    // The low four bits pick the chip variant, from which the number of UARTs to route follows.
    int type = inb(base + 0x18) & 0x0f;
    int ret;
    switch (type) {
    case 0x2: case 0xa:
        ret = 0;
        break;
    case 0x6:
        ret = 1;
        break;
    case 0x8: case 0xe:
        ret = 2;
        break;
    default:
        moan_device("Unknown ITE887x", dev);
        ret = -ENODEV;
    }
    if (ret <= 0) {
        release_region(iobase->start, 32);
        return ret;
    }

    u32 miscr, uartbar;
    pci_read_config_dword(dev, 0x9c, &miscr);
    pci_read_config_dword(dev, 0x7c, &uartbar);
    // Port 0 takes its address from config register 0x14 and uses 0x64, the low half of uartbar,
    // and bits 12 to 15 and 23 of miscr. Port 1 uses 0x18, 0x68, the high half, and bits 8 to 11
    // and 22. Both words are built up in memory and written once after the loop, so bits of a UART
    // that is not there go back as read.
    for (int i = 0; i < ret; i++) {
        u32 ioport;
        pci_read_config_dword(dev, 0x14 + 4 * i, &ioport);
        // Only bits 8 to 15 of the BAR are kept, which drops its flag bits: 0xd801 becomes 0xd800.
        ioport &= 0x0000ff00;
        pci_write_config_dword(dev, 0x64 + 4 * i, ioport | 0xe3000000);
        uartbar &= ~(0xffffu << (16 * i));
        uartbar |= ioport << (16 * i);
        miscr &= ~(0xfu << (12 - 4 * i));
        miscr |= 1u << (23 - i);
    }
    pci_write_config_dword(dev, 0x7c, uartbar);
    pci_write_config_dword(dev, 0x9c, miscr);
    return ret;
}

void pci_ite887x_exit(pci_dev* dev)
{
    u32 ioport;
    // The init hook wrote the chosen base into the low half of this register, so the card itself
    // remembers it: 0xe50002a0 & 0xffff is 0x2a0. The length of 32 must match the one requested
    // there.
    pci_read_config_dword(dev, 0x60, &ioport);
    release_region(ioport & 0xffff, 32);
}

// Register pokes into BAR 0 without a card record: the init hooks run
// before one exists.
void __iomem* map_bar0(pci_dev* dev, unsigned long len)
{
    // The caller has to unmap the result itself, as there is no record to keep it. Null stands for
    // an I/O BAR as well as for a failed mapping. The length is cut to the size of the BAR.
    if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM))
        return nullptr;
    return ioremap_nocache(pci_resource_start(dev, 0), min_t(unsigned long, len, pci_resource_len(dev, 0)));
}

int pci_ni8420_init(pci_dev* dev)
{
    void __iomem* p = map_bar0(dev, 0x40);
    if (!p) {
        moan_device("no memory in bar", dev);
        // A missing mapping is reported but does not refuse the card: 0 lets the ports be set up
        // with the board's count.
        return 0;
    }
    // One bit is set and the others are written back as read. pci_ni8420_exit clears the same bit.
    writel(readl((char*)p + 0x38) | 0x2000, (char*)p + 0x38);
    iounmap(p);
    return 0;
}

void pci_ni8420_exit(pci_dev* dev)
{
    void __iomem* p = map_bar0(dev, 0x40);
    if (!p)
        return;
    writel(readl((char*)p + 0x38) & ~0x2000u, (char*)p + 0x38);
    iounmap(p);
}

int pci_ni8430_init(pci_dev* dev)
{
    void __iomem* p = map_bar0(dev, 0x100);
    if (!p) {
        moan_device("no memory in bar", dev);
        return 0;
    }
    char* base = static_cast<char*>(p);
    // The low byte of the BAR address is cleared before 0x88a is added, so the low bits come from
    // the constant alone: a BAR at 0xf0000000 gives 0xf000088a.
    writel((pci_resource_start(dev, 0) & ~0xffu) + 0x88a, base + 0xc4);
    writel(readl(base + 0xf4) & ~1u, base + 0xf4);
    writel(0x1000000, base + 0x08);
    // pci_ni8430_exit writes 0x40000000 to this same register when the card is given up or
    // suspended.
    writel(0x80000000, base + 0x10);
    iounmap(p);
    return 0;
}

int pci_ni8430_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    unsigned int bar = 0, offset = board->first_offset;
    if ((unsigned)idx >= board->num_ports)
        return 1;
    offset += idx * board->uart_offset;
    // The mapping is stored in priv, and setup_port then uses it again for the port itself, so it
    // must not be unmapped here.
    void __iomem* p = quirk_map(priv, bar);
    if (!p)
        return -ENOMEM;
    // The port's transceiver in RS-232 mode.
    char* xcvr = static_cast<char*>(p) + offset + 0x0f;
    // The register is read first so that only bit 0x08 changes. Its address includes the port's
    // offset, so each port has its own.
    writeb(readb(xcvr) | 0x08, xcvr);
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

void pci_ni8430_exit(pci_dev* dev)
{
    void __iomem* p = map_bar0(dev, 0x100);
    if (!p)
        return;
    writel(0x40000000, static_cast<char*>(p) + 0x10);
    iounmap(p);
}

struct quatech_card {
    u16 devid;
    // Marks the cards on which pci_quatech_init pulses a bit through the I/O window in BAR 0.
    bool amcc;
};

constexpr quatech_card quatech_cards[] = {
    {0x10, true}, {0x20, true}, {0x181, false}, {0x30, true}, {0x1b1, false}, {0x50, true}, {0x60, true},
    {0x120, true}, {0x130, true}, {0x140, true}, {0x150, true}, {0x1e0, false}, {0x170, false},
    {0x180, false}, {0x190, false}, {0x1a0, false}, {0x1b0, false}, {0x1c0, false}, {0x278, false}, {0, false},
};

const quatech_card* quatech_find(pci_dev* dev)
{
    // The row with devid 0 closes the list and is never returned, not even for a device whose id
    // is 0.
    for (const quatech_card& q : quatech_cards)
        if (q.devid && q.devid == dev->device)
            return &q;
    return nullptr;
}

int pci_quatech_init(pci_dev* dev)
{
    const quatech_card* q = quatech_find(dev);
    if (!q) {
        printk(KERN_ERR "quatech: unknown port type '0x%04X'.\n", dev->device);
        // An unknown card is logged but still gets its ports, as 0 keeps the board's count.
        return 0;
    }
    if (q->amcc && (pci_resource_flags(dev, 0) & IORESOURCE_IO)) {
        unsigned long base = pci_resource_start(dev, 0) + 0x38;
        // The value read here serves both writes, so one bit goes up and comes down again while
        // the others are written back unchanged.
        u32 tmp = inl(base);
        outl(tmp | 0x01000000, base);
        outl(tmp & ~0x01000000u, base);
    }
    return 0;
}

// The clock selector sits behind the divisor latch's access value 0xbf.
unsigned quatech_clock(uart_8250_port* port)
{
    // A memory-mapped port is not asked; 0 selects the first clock in pci_quatech_setup, 1843200.
    if (port->port.iotype != UPIO_PORT)
        return 0;
    unsigned long base = port->port.iobase;
    u8 lcr = inb(base + UART_LCR);
    outb(0xbf, base + UART_LCR);
    // The mask keeps the result within the four clocks of pci_quatech_setup. The saved LCR goes
    // back straight after, which ends the special access and restores the line settings.
    u8 clk = inb(base + 7) & 0x3;
    outb(lcr, base + UART_LCR);
    return clk;
}

int pci_quatech_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    int ret = pci_default_setup(priv, board, port, idx);
    if (ret)
        return ret;
    constexpr unsigned clocks[] = {1843200, 3686400, 7372800, 14745600};
    // Replaces the clock that pciserial_init_ports derived from the board's baud. It must follow
    // pci_default_setup, because quatech_clock reaches the chip through the iotype and iobase set
    // there. A selector of 2 gives 7372800, a top speed of 7372800 / 16 = 460800 baud.
    port->port.uartclk = clocks[quatech_clock(port)];
    const quatech_card* q = quatech_find(priv->dev);
    if (q && !q->amcc && (priv->dev->subsystem_device & 0x0f00) == 0x0100)
        printk(KERN_WARNING "quatech: software control of RS422 features not currently supported.\n");
    return 0;
}

void pci_quatech_exit(pci_dev*) {}

int pci_plx9050_init(pci_dev* dev)
{
    if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
        moan_device("no memory in bar 0", dev);
        return 0;
    }
    // Value for register 0x4c, 0x41 unless the card is one of the exceptions below.
    // pci_plx9050_exit writes 0 to the same register.
    u32 irq_config = 0x41;
    if (dev->vendor == 0x10b5 && dev->device == 0x106a)
        irq_config = 0x5b;
    if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
        irq_config = 0x43;
    // The mapping is short-lived: one register write and it is gone. Failing to get it refuses the
    // card, whereas a BAR 0 that is not memory was only reported above.
    void __iomem* p = map_bar0(dev, 0x80);
    if (!p)
        return -ENOMEM;
    writel(irq_config, static_cast<char*>(p) + 0x4c);
    iounmap(p);
    return 0;
}

void pci_plx9050_exit(pci_dev* dev)
{
    if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM))
        return;
    void __iomem* p = map_bar0(dev, 0x80);
    if (p) {
        writel(0, static_cast<char*>(p) + 0x4c);
        iounmap(p);
    }
}

int sbs_init(pci_dev* dev)
{
    void __iomem* p = map_bar0(dev, 0x800);
    if (!p)
        return -ENOMEM;
    char* reg = static_cast<char*>(p) + 0x500;
    // Each write replaces the whole register, so the order matters: 0x10 is held for 50
    // microseconds, dropped by the 0, and only then is 0x4 set. sbs_exit leaves the register at 0.
    writeb(0x10, reg);
    udelay(50);
    writeb(0x0, reg);
    writeb(0x4, reg);
    iounmap(p);
    return 0;
}

int sbs_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    unsigned int bar = 0, offset = board->first_offset;
    // The second group of four starts 0xC00 further on. With a stride of 0x100, port 3 is at 0x300
    // and port 4 at 0x400 + 0xC00 = 0x1000. From idx 8 on the result 1 ends the port loop.
    if (idx < 4)
        offset += idx * board->uart_offset;
    else if (idx < 8)
        offset += idx * board->uart_offset + 0xC00;
    else
        return 1;
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

void sbs_exit(pci_dev* dev)
{
    void __iomem* p = map_bar0(dev, 0x800);
    if (p) {
        writeb(0, static_cast<char*>(p) + 0x500);
        iounmap(p);
    }
}

// The high byte of the device id separates two families: 0x10xx gets a bit cleared in the 16-bit
// register at 0x28 in BAR 0, 0x20xx gets bit 0x10 cleared in config space. Another high byte
// refuses the card.
int pci_siig_init(pci_dev* dev)
{
    unsigned type = dev->device & 0xff00;
    if (type == 0x1000) {
        u16 mask;
        unsigned d = dev->device;
        // Each mask has a single 0 bit, and which one depends on the id range: 0x1005 loses bit
        // 0x0020, 0x1031 loses 0x0800, and other 0x10xx ids lose 0x0004.
        if (d >= 0x1000 && d <= 0x1007)
            mask = 0xffdf;
        else if (d >= 0x1030 && d <= 0x1037)
            mask = 0xf7ff;
        else
            mask = 0xfffb;
        // BAR 0 can be I/O or memory, and the same register is changed either way. In the memory
        // case a failed mapping is passed over and the ports are still set up.
        if (pci_resource_flags(dev, 0) & IORESOURCE_IO) {
            unsigned long reg = pci_resource_start(dev, 0) + 0x28;
            outw(inw(reg) & mask, reg);
        } else {
            void __iomem* p = map_bar0(dev, 0x40);
            if (p) {
                char* reg = static_cast<char*>(p) + 0x28;
                writew(readw(reg) & mask, reg);
                iounmap(p);
            }
        }
        return 0;
    }
    if (type == 0x2000) {
        u8 data;
        pci_read_config_byte(dev, 0x6f, &data);
        pci_write_config_byte(dev, 0x6f, data & 0xef);
        // These ids need the same change in a second config byte: for 0x2061 both 0x6f and 0x73
        // lose bit 0x10, for 0x2000 only 0x6f does.
        unsigned d = dev->device;
        if ((d >= 0x2030 && d <= 0x2033) || (d >= 0x2060 && d <= 0x2063)) {
            pci_read_config_byte(dev, 0x73, &data);
            pci_write_config_byte(dev, 0x73, data & 0xef);
        }
        return 0;
    }
    moan_device("Unknown SIIG card", dev);
    return -ENODEV;
}

int pci_siig_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    // Ports 0 to 3 have a BAR each, counted from the board's base. Later ones share BAR 4 at steps
    // of 8 bytes, so port 5 is at offset 8 there. Stride, first offset and register shift of the
    // board are not used.
    unsigned int bar = FL_GET_BASE(board->flags) + idx, offset = 0;
    if (idx > 3) {
        bar = 4;
        offset = (idx - 4) * 8;
    }
    return setup_port(priv, port, bar, offset, 0);
}

int titan_400l_800l_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    unsigned int bar = 0, offset = 0;
    // Ports 0 and 1 have BARs 1 and 2 to themselves. The rest are packed into BAR 4, where port 2
    // is at offset 0 and port 3 at one uart_offset.
    if (idx < 2) {
        bar = 1 + idx;
    } else {
        bar = 4;
        offset = (idx - 2) * board->uart_offset;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

struct timedia_row {
    unsigned int num;
    // The list must end with 0: pci_timedia_init has no other way to know where to stop.
    const unsigned short* ids;
};

constexpr unsigned short timedia_single_port[] = {0x4025, 0x4027, 0x4028, 0x5025, 0x5027, 0};
constexpr unsigned short timedia_dual_port[] = {0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088,
                                                0x4089, 0x5037, 0x5078, 0x5079, 0x5085, 0x6079, 0x7079, 0x8079,
                                                0x8137, 0x8138, 0x8237, 0x8238, 0x9079, 0x9137, 0x9138, 0x9237,
                                                0x9238, 0xa079, 0xb079, 0xc079, 0xd079, 0};
constexpr unsigned short timedia_quad_port[] = {0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256,
                                                0x8257, 0x9056, 0x9156, 0x9157, 0x9158, 0x9159, 0x9256, 0x9257,
                                                0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157, 0};
constexpr unsigned short timedia_eight_port[] = {0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066,
                                                 0x9166, 0x9167, 0x9168, 0xa066, 0xa167, 0xa168, 0};

constexpr timedia_row timedia_data[] = {
    {1, timedia_single_port}, {2, timedia_dual_port}, {4, timedia_quad_port}, {8, timedia_eight_port},
};

// Looks at the second hex digit from the right of the subsystem id: 0x4078 gives 0x70 and is
// refused, 0x4037 gives 0x30 and passes. This runs before the device is enabled, so a refusal
// leaves nothing to undo. The 0x1fd4 row of the quirk table shares the init and setup hooks but
// not this test.
int pci_timedia_probe(pci_dev* dev)
{
    // Their parallel-port siblings belong to another driver.
    if ((dev->subsystem_device & 0x00f0) >= 0x70) {
        dev_info(&dev->dev, "ignoring Timedia subdevice %04x for parport_serial\n", dev->subsystem_device);
        return -ENODEV;
    }
    return 0;
}

// The row whose list holds the subsystem id gives the port count: 0x4055 is among the quad ids, so
// the result is 4. An id found nowhere gives 0, and the board's count stands.
int pci_timedia_init(pci_dev* dev)
{
    for (const timedia_row& row : timedia_data)
        for (const unsigned short* id = row.ids; *id; id++)
            if (*id == dev->subsystem_device)
                return (int)row.num;
    return 0;
}

int pci_timedia_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    unsigned int bar = 0, offset = board->first_offset;
    // Ports 0 to 3 share BARs 0 and 1 in pairs, and ports 4 to 7 have BARs 2 to 5 to themselves.
    // So port 3 is in BAR 1 at uart_offset, and port 4 in BAR 2 at first_offset.
    switch (idx) {
    case 0:
        bar = 0;
        break;
    case 1:
        offset = board->uart_offset;
        bar = 0;
        break;
    case 2:
        bar = 1;
        break;
    case 3:
        offset = board->uart_offset;
        // fall through
    case 4: case 5: case 6: case 7:
        bar = idx - 2;
        if (idx == 3)
            bar = 1;
        break;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int pci_xr17c154_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    port->port.flags |= UPF_EXAR_EFR;
    return pci_default_setup(priv, board, port, idx);
}

// Writes to the card through BAR 0 and leaves the port's address to pci_default_setup. quirk_map
// keeps its mapping in priv, so setup_port uses the same one for a port in BAR 0, and
// pciserial_remove_ports unmaps it.
int pci_xr17v35x_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    void __iomem* p = quirk_map(priv, 0);
    if (!p)
        return -ENOMEM;
    char* b = static_cast<char*>(p);
    port->port.flags |= UPF_EXAR_EFR;
    // Multi-purpose I/O pins as inputs, and the FIFO trigger levels, once
    // per card.
    if (idx == 0) {
        for (int reg = 0x8f; reg <= 0x9a; reg++)
            writeb(0x00, b + reg);
    }
    writeb(0x00, b + 0x88);
    writeb(0xc0, b + 0x08);
    writeb(128, b + 0x0a);
    writeb(128, b + 0x0b);
    return pci_default_setup(priv, board, port, idx);
}

int pci_fastcom335_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    void __iomem* p = quirk_map(priv, 0);
    if (!p)
        return -ENOMEM;
    char* b = static_cast<char*>(p);
    port->port.flags |= UPF_EXAR_EFR;
    if (idx == 0) {
        // The two groups of cards differ only in the values for 0x90, 0x92 and 0x93. A device in
        // neither group keeps what those registers held and still gets the three writes below.
        switch (priv->dev->device) {
        case 0x0002: case 0x0004:
            writeb(0x78, b + 0x90);
            writeb(0x00, b + 0x92);
            writeb(0x00, b + 0x93);
            break;
        case 0x000a: case 0x000b:
            writeb(0x00, b + 0x90);
            writeb(0xc0, b + 0x92);
            writeb(0xc0, b + 0x93);
            break;
        }
        writeb(0x00, b + 0x8f);
        writeb(0x00, b + 0x91);
        writeb(0x00, b + 0x94);
    }
    writeb(0x00, b + 0x88);
    writeb(0xc0, b + 0x08);
    writeb(32, b + 0x0a);
    writeb(32, b + 0x0b);
    return pci_default_setup(priv, board, port, idx);
}

int pci_xircom_init(pci_dev*)
{
    // Gives the card 100 milliseconds before the first port is set up, and again on resume before
    // the ports restart. The wait sleeps, so it needs process context.
    msleep(100);
    return 0;
}

int pci_netmos_9900_numports(pci_dev* dev)
{
    unsigned int c = dev->class_;
    // The low byte of the class is the programming interface. 2 stands for a single UART. 0 on a
    // 0x9900 means that the last hex digit of the subsystem id is the count, so 0x3012 gives 2. A
    // count of 0 makes pci_netmos_init refuse the card.
    unsigned int pi = c & 0xff;
    if (pi == 2)
        return 1;
    if (pi == 0 && dev->device == 0x9900) {
        unsigned short sub = dev->subsystem_device & 0xf;
        if (sub == 0)
            printk(KERN_NOTICE "NetMos/Mostech serial driver ignoring port on ambiguous config.\n");
        return sub;
    }
    moan_device("unknown NetMos/Mostech program interface", dev);
    return 0;
}

int pci_netmos_init(pci_dev* dev)
{
    unsigned int num_serial = dev->subsystem_device & 0xf;
    // Unlike the -ENODEV further down, 0 does not refuse the card: it leaves the board's port
    // count in force.
    if (dev->device == 0x9901 || dev->device == 0x9865)
        return 0;
    if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
        return 0;
    // Devices not named here keep the last hex digit of the subsystem id as their count, so 0x0014
    // gives 4 ports.
    switch (dev->device) {
    case 0x9900: case 0x9904: case 0x9912: case 0x9922:
        num_serial = pci_netmos_9900_numports(dev);
        break;
    default:
        if (num_serial == 0)
            moan_device("unknown NetMos/Mostech device", dev);
        break;
    }
    if (num_serial == 0)
        return -ENODEV;
    return (int)num_serial;
}

int pci_netmos_9900_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    // Subsystem ids 0x30xx put port 0 in BAR 0 and port 1 in BAR 3, each at offset 0. A third port
    // would need BAR 6, which setup_port refuses.
    if ((priv->dev->subsystem_device & 0xff00) == 0x3000)
        return setup_port(priv, port, 3 * idx, 0, board->reg_shift);
    return pci_default_setup(priv, board, port, idx);
}

int pci_oxsemi_tornado_init(pci_dev* dev)
{
    // Only the PCI Express parts report their own port count.
    if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000)
        return 0;
    // 8 bytes take in both things read below, the id word at offset 0 and the count byte at offset
    // 4.
    void __iomem* p = map_bar0(dev, 8);
    if (!p)
        return 0;
    int number_uarts = 0;
    // The count byte is used only when the id word matches. Otherwise the result stays 0 and the
    // board's own count applies, as it does when BAR 0 cannot be mapped.
    if (readl(p) == 0x07000200) {
        number_uarts = readb(static_cast<char*>(p) + 4);
        printk(KERN_DEBUG "%d ports detected on Oxford PCI Express device\n", number_uarts);
    }
    iounmap(p);
    return number_uarts;
}

// Returns 0, so the board's port count stands and the quirk rows naming this hook act like the
// last row of the table.
int pci_eg20t_init(pci_dev*) { return 0; }

int pci_omegapci_setup(serial_private* priv, const pciserial_board*, uart_8250_port* port, int idx)
{
    // Ports lie 8 bytes apart in BAR 2, whatever the board row says; the board is not looked at.
    return setup_port(priv, port, 2, idx * 8, 0);
}

int pci_wch_ch353_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    // The type is given and marked as fixed, so the serial driver takes it as it is instead of
    // probing for one.
    port->port.flags |= UPF_FIXED_TYPE;
    port->port.type = PORT_16550A;
    return pci_default_setup(priv, board, port, idx);
}

// The id table gives this card board 106, a single port at the start of BAR 0. Its register shift
// of 2 puts the registers 4 bytes apart when that BAR is memory.
int pci_qrnl_quickmanage_setup(serial_private* priv, const pciserial_board* board, uart_8250_port* port, int idx)
{
    int ret = pci_default_setup(priv, board, port, idx);
    port->port.type = PORT_QUICKMANAGE;
    port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    return ret;
}

// First match of the four ids wins; the last row matches everything.
constexpr pci_serial_quirk pci_serial_quirks[] = {
    {0x10e8, 0x818e, ANY, ANY, nullptr, nullptr, addidata_apci7800_setup, nullptr},
    {0x14db, ANY, ANY, ANY, nullptr, nullptr, afavlab_setup, nullptr},
    {0x103c, 0x1048, ANY, ANY, nullptr, pci_hp_diva_init, pci_hp_diva_setup, nullptr},
    {0x8086, 0x1960, 0xe4bf, ANY, nullptr, pci_inteli960ni_init, pci_default_setup, nullptr},
    {0x8086, 0x1062, ANY, ANY, nullptr, nullptr, skip_tx_en_setup, nullptr},
    {0x8086, 0x108f, ANY, ANY, nullptr, nullptr, skip_tx_en_setup, nullptr},
    {0x8086, 0x1085, ANY, ANY, nullptr, nullptr, skip_tx_en_setup, nullptr},
    {0x8086, 0x2e66, ANY, ANY, nullptr, nullptr, ce4100_serial_setup, nullptr},
    {0x8086, 0x1d3d, ANY, ANY, nullptr, nullptr, kt_serial_setup, nullptr},
    {0x1283, 0x8872, ANY, ANY, nullptr, pci_ite887x_init, pci_default_setup, pci_ite887x_exit},
    {0x1093, 0xd2b0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd150, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd140, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd130, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd270, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd250, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1f1, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1f0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1e0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1d0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1a0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd190, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, ANY, ANY, ANY, nullptr, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit},
    {0x135c, ANY, ANY, ANY, nullptr, pci_quatech_init, pci_quatech_setup, pci_quatech_exit},
    {0x14d4, 0x0400, ANY, ANY, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x14d4, 0x0402, ANY, ANY, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x10b5, 0x9050, 0xd84d, 0x4055, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x10b5, 0x9050, 0x11a9, 0x5334, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x10b5, 0x106a, 0x10b5, 0x106a, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x10b5, 0x9030, 0x155f, ANY, nullptr, nullptr, pci_default_setup, nullptr},
    {0x124b, 0x0001, 0x124b, 0x0108, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x124b, 0x0001, 0x124b, 0x0208, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x124b, 0x0001, 0x124b, 0x0308, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x124b, 0x0001, 0x124b, 0x0408, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x131f, ANY, ANY, ANY, nullptr, pci_siig_init, pci_siig_setup, nullptr},
    {0x14d2, 0x8040, ANY, ANY, nullptr, nullptr, titan_400l_800l_setup, nullptr},
    {0x14d2, 0x8080, ANY, ANY, nullptr, nullptr, titan_400l_800l_setup, nullptr},
    {0x1409, 0x7168, 0x1409, ANY, pci_timedia_probe, pci_timedia_init, pci_timedia_setup, nullptr},
    {0x1409, ANY, ANY, ANY, nullptr, nullptr, pci_timedia_setup, nullptr},
    {0x1fd4, 0x1999, 0x1fd4, ANY, nullptr, pci_timedia_init, pci_timedia_setup, nullptr},
    {0x13a8, 0x0152, ANY, ANY, nullptr, nullptr, pci_xr17c154_setup, nullptr},
    {0x13a8, 0x0154, ANY, ANY, nullptr, nullptr, pci_xr17c154_setup, nullptr},
    {0x13a8, 0x0158, ANY, ANY, nullptr, nullptr, pci_xr17c154_setup, nullptr},
    {0x13a8, 0x0352, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x13a8, 0x0354, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x13a8, 0x0358, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x115d, 0x0103, ANY, ANY, nullptr, pci_xircom_init, pci_default_setup, nullptr},
    {0x9710, ANY, ANY, ANY, nullptr, pci_netmos_init, pci_netmos_9900_setup, nullptr},
    {0x1415, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
    {0x1522, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
    {0x114f, 0x00f6, 0x1014, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
    {0x8086, 0x8811, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x8086, 0x8812, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x8086, 0x8813, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x8086, 0x8814, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x8027, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x8028, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x8029, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x800c, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x800d, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10b5, 0xc001, ANY, ANY, nullptr, nullptr, pci_omegapci_setup, nullptr},
    {0x4348, 0x7053, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x4348, 0x3453, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x4348, 0x5046, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x4348, 0x3253, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x18f7, 0x0004, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x0002, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x000a, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x000b, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x0022, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x18f7, 0x0020, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x18f7, 0x0021, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {PCI_VENDOR_ID_QRNL, PCI_DEVICE_ID_QRNL_QUICKMANAGE, ANY, ANY, nullptr, nullptr, pci_qrnl_quickmanage_setup,
     nullptr},
    {ANY, ANY, ANY, ANY, nullptr, nullptr, pci_default_setup, nullptr},
};

bool quirk_id_matches(u32 quirk_id, u32 dev_id) { return quirk_id == ANY || quirk_id == dev_id; }

const pci_serial_quirk* find_quirk(pci_dev* dev)
{
    // Order in the table decides. The 0x1093 rows with a device id stand before the 0x1093 row
    // that takes ANY, or pci_ni8430_init would get those cards as well. As the last row matches
    // every device, the loop finds one, and the return after it is a mere fallback.
    for (const pci_serial_quirk& q : pci_serial_quirks)
        if (quirk_id_matches(q.vendor, dev->vendor) && quirk_id_matches(q.device, dev->device) &&
            quirk_id_matches(q.subvendor, dev->subsystem_vendor) &&
            quirk_id_matches(q.subdevice, dev->subsystem_device))
            return &q;
    return &pci_serial_quirks[ARRAY_SIZE(pci_serial_quirks) - 1];
}

int get_pci_irq(pci_dev* dev, const pciserial_board* board)
{
    // 0 stands for no interrupt, and the 8250 driver then serves the port from a timer.
    if (board->flags & FL_NOIRQ)
        return 0;
    return (int)dev->irq;
}

// Devices whose class says serial but which are something else.
struct blacklisted {
    u16 vendor, device;
};
constexpr blacklisted blacklist[] = {
    {0x10b9, 0x5457}, {0x1057, 0x3052}, {0x1543, 0x3052}, {0x4348, 0x7053},
};

// Works out flags and num_ports from the BARs and writes nothing else, so the caller must fill in
// the other fields first, as pciserial_init_one does with row 0.
int serial_pci_guess_board(pci_dev* dev, pciserial_board* board)
{
    // class_ holds class, subclass and programming interface in three bytes: 0x070002 is serial,
    // 0x0700, with interface 2, and passes. Interfaces above 6 are refused.
    if ((((dev->class_ >> 8) != 0x0700) && ((dev->class_ >> 8) != 0x0703)) || (dev->class_ & 0xff) > 6)
        return -ENODEV;
    for (const blacklisted& b : blacklist)
        if (dev->vendor == b.vendor && dev->device == b.device)
            return -ENODEV;

    int num_iomem = 0, num_port = 0, first_port = -1;
    for (int i = 0; i < 6; i++) {
        if (pci_resource_flags(dev, i) & IORESOURCE_IO) {
            num_port++;
            if (first_port == -1)
                first_port = i;
        }
        if (pci_resource_flags(dev, i) & IORESOURCE_MEM)
            num_iomem++;
    }
    // One I/O window holding every port.
    if (num_iomem <= 1 && num_port == 1) {
        // The BAR number is stored as the flags, where FL_GET_BASE finds it again. A UART is
        // counted as 8 bytes, so a window of 32 gives 4 ports.
        board->flags = first_port;
        board->num_ports = pci_resource_len(dev, first_port) / 8;
        return 0;
    }
    // Consecutive 8-byte I/O windows, one port each.
    first_port = -1;
    num_port = 0;
    for (int i = 0; i < 6; i++) {
        // first_port + num_port is the next BAR expected, so a window behind a gap is not counted.
        // With 8-byte windows in BARs 1, 2 and 4 the result is first_port 1 and two ports: at i =
        // 4 the sum is 3.
        if ((pci_resource_flags(dev, i) & IORESOURCE_IO) && pci_resource_len(dev, i) == 8 &&
            (first_port == -1 || (first_port + num_port) == i)) {
            num_port++;
            if (first_port == -1)
                first_port = i;
        }
    }
    // One such window alone does not count as this layout, and the guess fails.
    if (num_port > 1) {
        board->flags = first_port | FL_BASE_BARS;
        board->num_ports = num_port;
        return 0;
    }
    return -ENODEV;
}

bool serial_pci_matches(const pciserial_board* board, const pciserial_board* guessed)
{
    // The flags are left out, so boards that differ only in their BAR compare as equal. A guess
    // keeps the baud of 115200 and the stride of 8 from row 0, so only rows with those values can
    // match one.
    return board->num_ports == guessed->num_ports && board->base_baud == guessed->base_baud &&
           board->uart_offset == guessed->uart_offset && board->reg_shift == guessed->reg_shift &&
           board->first_offset == guessed->first_offset;
}

// Lets the quirk's probe refuse the device while it is still disabled, checks the board number,
// enables the device, settles on a board and creates the ports. A failure after the device has
// been enabled disables it again.
int pciserial_init_one(pci_dev* dev, const pci_device_id* ent)
{
    const pci_serial_quirk* quirk = find_quirk(dev);
    if (quirk->probe) {
        int rc = quirk->probe(dev);
        if (rc)
            return rc;
    }
    // Checked before the device is enabled, so this exit has nothing to undo. Without the check a
    // bad number would index past pci_boards.
    if (ent->driver_data >= NR_BOARDS) {
        printk(KERN_ERR "pci_init_one: invalid driver_data: %ld\n", (long)ent->driver_data);
        return -EINVAL;
    }
    const pciserial_board* board = &pci_boards[ent->driver_data];

    int rc = pci_enable_device(dev);
    // serial8250_io_slot_reset restores this copy of the config space after a reset.
    pci_save_state(dev);
    if (rc)
        return rc;

    pciserial_board tmp;
    if (ent->driver_data == 0) {
        // The guess writes into its board and pci_boards is constant, so it works on a copy. The
        // copy may live on the stack, because pciserial_init_ports reads the board but keeps no
        // pointer to it.
        tmp = pci_boards[0];
        board = &tmp;
        rc = serial_pci_guess_board(dev, &tmp);
        if (rc) {
            pci_disable_device(dev);
            return -ENODEV;
        }
    } else {
        // An entry the guess would have found alone is worth knowing of.
        tmp = pci_boards[0];
        if (serial_pci_guess_board(dev, &tmp) == 0 && serial_pci_matches(board, &tmp))
            moan_device("Redundant entry in serial pci_table.", dev);
    }

    serial_private* priv = pciserial_init_ports(dev, board);
    if (IS_ERR(priv)) {
        pci_disable_device(dev);
        return PTR_ERR(priv);
    }
    // The record is what pciserial_remove_one and the error handlers fetch again. The handlers
    // test it for null.
    pci_set_drvdata(dev, priv);
    return 0;
}

void pciserial_remove_one(pci_dev* dev)
{
    serial_private* priv = static_cast<serial_private*>(pci_get_drvdata(dev));
    // Cleared before the record is freed, so that no stale pointer is left behind on the device.
    pci_set_drvdata(dev, nullptr);
    pciserial_remove_ports(priv);
    pci_disable_device(dev);
}

pci_ers_result_t serial8250_io_error_detected(pci_dev* dev, pci_channel_state_t state)
{
    serial_private* priv = static_cast<serial_private*>(pci_get_drvdata(dev));
    // On a permanent failure the card will not come back, so no attempt is made to suspend the
    // ports, which would touch its registers.
    if (state == pci_channel_io_perm_failure)
        return PCI_ERS_RESULT_DISCONNECT;
    // The ports are stopped while the device is still enabled. After the reset asked for here,
    // serial8250_io_slot_reset enables it again and serial8250_io_resume restarts the ports.
    if (priv)
        pciserial_suspend_ports(priv);
    pci_disable_device(dev);
    return PCI_ERS_RESULT_NEED_RESET;
}

pci_ers_result_t serial8250_io_slot_reset(pci_dev* dev)
{
    if (pci_enable_device(dev))
        return PCI_ERS_RESULT_DISCONNECT;
    // A reset loses the config space, so the copy is written back once the device is enabled. It
    // is then saved again, so that a later reset has a copy to restore too.
    pci_restore_state(dev);
    pci_save_state(dev);
    return PCI_ERS_RESULT_RECOVERED;
}

void serial8250_io_resume(pci_dev* dev)
{
    serial_private* priv = static_cast<serial_private*>(pci_get_drvdata(dev));
    if (priv)
        pciserial_resume_ports(priv);
}

constexpr pci_error_handlers serial8250_err_handler = {
    .error_detected = serial8250_io_error_detected,
    .slot_reset = serial8250_io_slot_reset,
    .resume = serial8250_io_resume,
};

// Cards by id and, last, anything announcing a serial, modem or
// multiport-serial class (the board then comes from the guess).
constexpr pci_device_id serial_pci_tbl[] = {
    {0x13fe, 0x3620, 0x3620, 0x0001, 0, 0, 59},
    {0x11b0, 0x0001, 0x12c4, 0x0001, 0, 0, 48},
    {0x10b5, 0x9050, 0x12e0, 0x0031, 0, 0, 54},
    {0x1415, 0xc15d, ANY, ANY, 0, 0, 78},
    {0x14d2, 0x8048, ANY, ANY, 0, 0, 70},
    {0x1407, 0x0180, ANY, ANY, 0, 0, 26},
    {0x1522, 0x0100, 0x1522, 0x2100, 0, 0, 1},
    {0x15b8, 0x700f, ANY, ANY, 0, 0, 5},
    {PCI_VENDOR_ID_QRNL, PCI_DEVICE_ID_QRNL_QUICKMANAGE, ANY, ANY, 0, 0, 106},
    {ANY, ANY, ANY, ANY, 0x070000, 0xffff00, 0},
    {ANY, ANY, ANY, ANY, 0x070300, 0xffff00, 0},
    {ANY, ANY, ANY, ANY, 0x070200, 0xffff00, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

// The PCI core takes the first row of serial_pci_tbl that matches, so the class rows at its end
// are reached only by cards that no id row names. Their driver_data of 0 asks pciserial_init_one
// for a guess.
pci_driver serial_pci_driver = {
    .name = "serial",
    .id_table = serial_pci_tbl,
    .probe = pciserial_init_one,
    .remove = pciserial_remove_one,
    .err_handler = &serial8250_err_handler,
};

int __init serial_pci_driver_init(void) { return pci_register_driver(&serial_pci_driver); }

void __exit serial_pci_driver_exit(void) { pci_unregister_driver(&serial_pci_driver); }

}  // namespace

// Runs the quirk's init, allocates the card's record, and sets up and registers the ports one by
// one. Failure is an ERR_PTR, never null. A port that cannot be set up is not a failure: the
// record then holds fewer ports, perhaps none, and still has to go to pciserial_remove_ports in
// the end.
extern "C" serial_private* pciserial_init_ports(pci_dev* dev, const pciserial_board* board)
{
    const pci_serial_quirk* quirk = find_quirk(dev);
    int nr_ports = board->num_ports;
    // This must come before the allocation, because the count it returns sizes line[]. On an
    // Oxford card with row 78, which says two ports, a reported 4 makes it four.
    if (quirk->init) {
        int rc = quirk->init(dev);
        if (rc < 0)
            return static_cast<serial_private*>(ERR_PTR(rc));
        if (rc)
            nr_ports = rc;
    }

    auto* priv = static_cast<serial_private*>(kzalloc(sizeof(serial_private) + sizeof(int) * nr_ports, GFP_KERNEL));
    if (!priv) {
        // init has already run by now, so what it did, such as reserving an I/O range, has to be
        // undone.
        if (quirk->exit)
            quirk->exit(dev);
        return static_cast<serial_private*>(ERR_PTR(-ENOMEM));
    }
    priv->dev = dev;
    priv->quirk = quirk;

    // One structure serves all the ports in turn. Flags, a type or handlers set by a setup hook
    // carry over to the next port, so a hook has to write again whatever differs between ports.
    uart_8250_port uart = {};
    uart.port.flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
    // A UART divides its clock by 16, so a base baud of 115200 means a clock of 1843200.
    uart.port.uartclk = board->base_baud * 16;
    uart.port.irq = get_pci_irq(dev, board);
    uart.port.dev = &dev->dev;

    int i;
    for (i = 0; i < nr_ports; i++) {
        // A non-zero result ends the loop, whether it is an error code or the 1 that means no more
        // ports. Ports after it are not tried.
        if (quirk->setup(priv, board, &uart, i))
            break;
        priv->line[i] = serial8250_register_8250_port(&uart);
        if (priv->line[i] < 0) {
            printk(KERN_WARNING "Couldn't register serial port %s: %d\n", pci_name(dev), priv->line[i]);
            break;
        }
    }
    // i counts the ports before the one that stopped the loop, so a line that holds an error code
    // is left out of nr.
    priv->nr = i;
    return priv;
}
EXPORT_SYMBOL_GPL(pciserial_init_ports);

extern "C" void pciserial_remove_ports(serial_private* priv)
{
    // The ports go first, since they may use the mappings until they are unregistered. The exit
    // hook works without these mappings, and priv is freed last because quirk and dev are still
    // read from it.
    for (unsigned i = 0; i < priv->nr; i++)
        serial8250_unregister_port(priv->line[i]);
    for (auto& bar : priv->remapped_bar) {
        if (bar)
            iounmap(bar);
        bar = nullptr;
    }
    if (priv->quirk->exit)
        priv->quirk->exit(priv->dev);
    kfree(priv);
}
EXPORT_SYMBOL_GPL(pciserial_remove_ports);

extern "C" void pciserial_suspend_ports(serial_private* priv)
{
    for (unsigned i = 0; i < priv->nr; i++)
        if (priv->line[i] >= 0)
            serial8250_suspend_port(priv->line[i]);
    // Runs after the ports have stopped using the card. The mappings in priv stay, so the ports'
    // addresses are still good when they resume.
    if (priv->quirk->exit)
        priv->quirk->exit(priv->dev);
}
EXPORT_SYMBOL_GPL(pciserial_suspend_ports);

extern "C" void pciserial_resume_ports(serial_private* priv)
{
    // Repeated before the ports restart, because suspend ran the exit hook and the card may have
    // been reset. The port count it returns is not needed now, as the lines are registered
    // already.
    if (priv->quirk->init)
        priv->quirk->init(priv->dev);
    for (unsigned i = 0; i < priv->nr; i++)
        if (priv->line[i] >= 0)
            serial8250_resume_port(priv->line[i]);
}
EXPORT_SYMBOL_GPL(pciserial_resume_ports);

module_init(serial_pci_driver_init);
module_exit(serial_pci_driver_exit);
