// 8250-family ports: claiming the register window, finding out which chip
// answers behind it (presence, FIFO depth, enhanced register sets), probing
// its interrupt, and checking TIOCSSERIAL settings.
#include "8250.h"

#include <drelm/interrupt.h>
#include <drelm/irqnr.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/timer.h>
#include <drelm/ioport.h>
#include <asm/delay.h>
#include <asm/io.h>

// Claims a port's register window, works out which chip answers there and fills in its type, FIFO
// size and capabilities. Configuration claims the windows first, then runs the type probe under
// the port lock, then the interrupt probe, and gives back what the result does not need. The type
// probe narrows step by step: presence, FIFO state bits, then enhanced registers, where the first
// match wins. The probes share the chip's LCR, which selects what the other offsets mean, so the
// order of register accesses matters throughout. The last functions check user settings and name
// the type.
static bool claim_region(resource* tree, unsigned long start, unsigned long size, const char* name)
{
    return __request_region(tree, start, size, name, 0) != nullptr;
}

static void release_region_of(resource* tree, unsigned long start, unsigned long size)
{
    __release_region(tree, start, size);
}

static unsigned int serial8250_port_size(uart_8250_port* pt)
{
    // This kind of port takes a fixed 4 KB window whatever its regshift. The others have eight
    // registers spaced by regshift, so a regshift of 2 gives 8 << 2 = 32 bytes.
    if (pt->port.iotype == UPIO_AU)
        return 0x1000;
    return 8 << pt->port.regshift;
}

// Returns 0 with the window held, or a negative error with nothing held. An access kind without a
// case here also returns 0, with nothing claimed.
static int serial8250_request_std_resource(uart_8250_port* up)
{
    unsigned int size = serial8250_port_size(up);
    uart_port* port = &up->port;
    int ret = 0;

    switch (port->iotype) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM:
        // Without a physical address there is nothing to claim, and the request still succeeds.
        // The release makes the same test, so the two stay paired.
        if (!port->mapbase)
            break;
        if (!claim_region(&iomem_resource, port->mapbase, size, "serial")) {
            ret = -EBUSY;
            break;
        }
        // Only ports with this flag get their mapping here; for the others membase is left as the
        // registrant set it.
        if (port->flags & UPF_IOREMAP) {
            port->membase = static_cast<unsigned char*>(ioremap_nocache(port->mapbase, size));
            if (!port->membase) {
                // The claim is undone so that a failed mapping leaves no region behind to block a
                // later attempt.
                release_region_of(&iomem_resource, port->mapbase, size);
                ret = -ENOMEM;
            }
        }
        break;
    case UPIO_HUB6:
    case UPIO_PORT:
        if (!claim_region(&ioport_resource, port->iobase, size, "serial"))
            ret = -EBUSY;
        break;
    }
    return ret;
}

// Undoes the request by looking at the same fields again, so iotype, mapbase, iobase, regshift and
// the UPF_IOREMAP flag must not change while the window is held.
static void serial8250_release_std_resource(uart_8250_port* up)
{
    unsigned int size = serial8250_port_size(up);
    uart_port* port = &up->port;

    switch (port->iotype) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM:
        if (!port->mapbase)
            break;
        // The mapping goes before the region, so no other claimant can own the addresses while
        // they are still mapped here. Clearing membase keeps a stale pointer from being used.
        if (port->flags & UPF_IOREMAP) {
            iounmap(port->membase);
            port->membase = nullptr;
        }
        release_region_of(&iomem_resource, port->mapbase, size);
        break;
    case UPIO_HUB6:
    case UPIO_PORT:
        release_region_of(&ioport_resource, port->iobase, size);
        break;
    }
}

// Claims the extra registers that lie just below the standard ones. Only port I/O has them;
// memory-mapped ports get -EINVAL, which the configuration code takes as "no such window" and not
// as a failure.
static int serial8250_request_rsa_resource(uart_8250_port* up)
{
    unsigned long start = UART_RSA_BASE << up->port.regshift;
    unsigned int size = 8 << up->port.regshift;
    uart_port* port = &up->port;
    int ret = -EINVAL;

    switch (port->iotype) {
    case UPIO_HUB6:
    case UPIO_PORT:
        // The negative offset wraps as an unsigned long and the addition wraps it back: with
        // iobase 0x3f8 and regshift 0, start becomes 0x3f0.
        start += port->iobase;
        if (claim_region(&ioport_resource, start, size, "serial-rsa"))
            ret = 0;
        else
            ret = -EBUSY;
        break;
    }
    return ret;
}

static void serial8250_release_rsa_resource(uart_8250_port* up)
{
    unsigned long offset = UART_RSA_BASE << up->port.regshift;
    unsigned int size = 8 << up->port.regshift;
    uart_port* port = &up->port;

    switch (port->iotype) {
    case UPIO_HUB6:
    case UPIO_PORT:
        release_region_of(&ioport_resource, port->iobase + offset, size);
        break;
    }
}

// The type decides whether the second window is given back too, so it must still be the one the
// port had when the windows were claimed.
extern "C" void serial8250_release_port(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    serial8250_release_std_resource(up);
    if (port->type == PORT_RSA)
        serial8250_release_rsa_resource(up);
}

extern "C" int serial8250_request_port(uart_port* port)
{
    uart_8250_port* up = up_to_u8250p(port);
    int ret;

    if (port->type == PORT_8250_CIR)
        return -ENODEV;

    ret = serial8250_request_std_resource(up);
    // A port of this type needs both windows or neither: if the second is taken, the first is
    // released again before the error is returned.
    if (ret == 0 && port->type == PORT_RSA) {
        ret = serial8250_request_rsa_resource(up);
        if (ret < 0)
            serial8250_release_std_resource(up);
    }
    return ret;
}

// Detection.

// Counts the bytes a FIFO holds by sending in loop-back mode.
static int size_fifo(uart_8250_port* up)
{
    unsigned char old_fcr, old_mcr, old_lcr;
    unsigned short old_dl;
    int count;

    old_lcr = serial_in(up, UART_LCR);
    // The divisor latch must be closed here, or offsets 0 and 1 would reach the divisor instead of
    // the data and interrupt registers.
    serial_out(up, UART_LCR, 0);
    old_fcr = serial_in(up, UART_FCR);
    old_mcr = serial_in(up, UART_MCR);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(up, UART_MCR, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    old_dl = serial_dl_read(up);
    // A divisor of 1 is the fastest rate, which keeps the wait for the looped bytes short. The old
    // divisor was read just before and is put back at the end.
    serial_dl_write(up, 0x0001);
    // Selects 8 data bits and closes the latch again, so that the bytes below go to the
    // transmitter and not into the divisor.
    serial_out(up, UART_LCR, 0x03);
    for (count = 0; count < 256; count++)
        serial_out(up, UART_TX, count);
    // The bytes need about 20 ms to loop back at the slowest clocks.
    for (int ms = 0; ms < 20; ms++)
        udelay(1000);
    // Nothing was read while the bytes came in, so what can be read now is what the FIFO kept. The
    // limit of 256 ends the loop when LSR always shows data ready, as a bus reading all ones
    // would.
    for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && (count < 256); count++)
        serial_in(up, UART_RX);
    serial_out(up, UART_FCR, old_fcr);
    serial_out(up, UART_MCR, old_mcr);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, old_lcr);
    return count;
}

// The divisor latch of some parts reads back a device identity.
static unsigned int autoconfig_read_divisor_id(uart_8250_port* p)
{
    // Writes 0 to both latch bytes and reads them back: a plain latch returns 0, while a part with
    // an identity returns that instead. The high byte comes from DLM, so DLM 0x02 and DLL 0x01
    // give 0x0201. Divisor and LCR are restored, so callers keep their register view.
    unsigned char old_dll, old_dlm, old_lcr;
    unsigned int id;

    old_lcr = serial_in(p, UART_LCR);
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);

    old_dll = serial_in(p, UART_DLL);
    old_dlm = serial_in(p, UART_DLM);

    serial_out(p, UART_DLL, 0);
    serial_out(p, UART_DLM, 0);

    id = serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8;

    serial_out(p, UART_DLL, old_dll);
    serial_out(p, UART_DLM, old_dlm);
    serial_out(p, UART_LCR, old_lcr);
    return id;
}

// Tells the parts with an EFR apart, from the most specific test to the least: indexed ID
// registers, divisor identity, then FIFO size. It always settles on a type and leaves LCR changed,
// which autoconfig puts right afterwards.
static void autoconfig_has_efr(uart_8250_port* up)
{
    unsigned int id1, id2, id3, rev;

    up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;

    // The indexed registers of the 16C950 identify it.
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // The enhanced functions have to be unlocked through EFR, which is reachable only in
    // configuration mode B, before the ID registers are read.
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0x00);
    id1 = serial_icr_read(up, UART_ID1);
    id2 = serial_icr_read(up, UART_ID2);
    id3 = serial_icr_read(up, UART_ID3);
    rev = serial_icr_read(up, UART_REV);

    if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = PORT_16C950;
        // A divisor low byte of 0 breaks early revisions.
        if (id3 == 0x52 && rev == 0x01)
            up->bugs |= UART_BUG_QUOT;
        return;
    }

    id1 = autoconfig_read_divisor_id(up);
    // The family is in the high byte alone: an identity of 0x1201 gives 0x12 and matches whatever
    // the low byte is.
    id2 = id1 >> 8;
    if (id2 == 0x10 || id2 == 0x12 || id2 == 0x14) {
        up->port.type = PORT_16850;
        return;
    }

    if (size_fifo(up) == 64)
        up->port.type = PORT_16654;
    else
        up->port.type = PORT_16650V2;
}

// Reached when the chip reports no FIFO. The type starts as the plainest part and is raised only
// if the scratch register holds data.
static void autoconfig_8250(uart_8250_port* up)
{
    unsigned char scratch, status1, status2;

    up->port.type = PORT_8250;

    scratch = serial_in(up, UART_SCR);
    // The two patterns are complements, so each bit must hold both a 1 and a 0; a missing register
    // or stuck lines cannot pass both reads. The old contents are then written back.
    serial_out(up, UART_SCR, 0xa5);
    status1 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0x5a);
    status2 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, scratch);

    if (status1 == 0xa5 && status2 == 0x5a)
        up->port.type = PORT_16450;
}

// Starts from the plain 16550A and refines it; a chip that matches no later test keeps that type.
// Several paths return with LCR or other registers altered, relying on autoconfig to restore LCR
// and set IER.
static void autoconfig_16550a(uart_8250_port* up)
{
    unsigned char status1, status2;
    unsigned int iersave;

    up->port.type = PORT_16550A;
    up->capabilities |= UART_CAP_FIFO;

    // The device ID is read only on ports flagged as Exar, since on other chips that offset need
    // not be an ID register.
    if (up->port.flags & UPF_EXAR_EFR) {
        status1 = serial_in(up, UART_EXAR_DVID);
        if (status1 == 0x82 || status1 == 0x84 || status1 == 0x88) {
            up->port.type = PORT_XR17V35X;
            up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
            return;
        }
    }

    // An EFR visible with the divisor latch open marks an ST16650.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    if (serial_in(up, UART_EFR) == 0) {
        // Reading 0 alone proves little, so a value is written to see whether it sticks. If it
        // does not, the port stays a 16550A, and either way the search ends here.
        serial_out(up, UART_EFR, 0xA8);
        if (serial_in(up, UART_EFR) != 0) {
            up->port.type = PORT_16650;
            up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
        }
        serial_out(up, UART_EFR, 0);
        return;
    }

    // An EFR visible in configuration mode B: one of the enhanced parts,
    // unless the divisor identity shows an early Exar part.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    if (serial_in(up, UART_EFR) == 0 && !(up->port.flags & UPF_EXAR_EFR) &&
        !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16)) {
        autoconfig_has_efr(up);
        return;
    }

    // A SuperIO part follows MCR loop-back in its extended control
    // register.
    serial_out(up, UART_LCR, 0);
    // MCR is read in the normal register view and the other register in bank 0xE0, so LCR is
    // switched between the two reads.
    status1 = serial_in(up, UART_MCR);
    serial_out(up, UART_LCR, 0xE0);
    status2 = serial_in(up, 0x02);

    // Agreement of the loop-back bits could be chance, so the bit is flipped in MCR and looked for
    // again. With MCR at 0x08, 0x18 is written, and the part matches only if bit 0x10 now shows in
    // the second read. MCR is restored before the verdict.
    if (!((status2 ^ status1) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
        serial_out(up, UART_LCR, 0xE0);
        status2 = serial_in(up, 0x02);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1);

        if ((status2 ^ status1) & UART_MCR_LOOP) {
            unsigned short quot;

            serial_out(up, UART_LCR, 0xE0);

            quot = serial_dl_read(up);
            // The clock set below is eight times 1.8432 MHz, so the divisor grows eightfold to
            // keep the line rate: 12 becomes 96, and both give 9600 baud.
            quot <<= 3;

            // Switch to high-speed mode with the divisor scaled to it.
            if ((serial_in(up, 0x04) & 0x30) != 0x10) {
                unsigned char v = serial_in(up, 0x04);
                // Clears bits 7, 5 and 4 and sets bit 4, leaving the rest alone: 0xB3 becomes
                // 0x13. A part already in this mode is skipped, or its divisor would be scaled
                // twice.
                serial_out(up, 0x04, (v & 0x4f) | 0x10);
                serial_dl_write(up, quot);
            }

            serial_out(up, UART_LCR, 0);

            up->port.uartclk = 921600 * 16;
            up->port.type = PORT_NS16550A;
            up->capabilities |= UART_NATSEMI;
            return;
        }
    }

    // The 64-byte FIFO bit of the 16750 sticks only with the latch open.
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    // The shift keeps the two FIFO-enabled bits and the 64-byte bit: an IIR of 0xC1 gives 6, and
    // 0xE1 gives 7. A match needs 6 with the latch closed and 7 with it open.
    status1 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    status2 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);

    if (status1 == 6 && status2 == 7) {
        up->port.type = PORT_16750;
        up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
        return;
    }

    // The unit-enable bit of IER sticks on XScale parts.
    iersave = serial_in(up, UART_IER);
    // The bit must be seen both clear and set, so a bit wired to either level does not match. On a
    // match IER keeps the bit set, as the unit needs it to run; otherwise the saved value is
    // restored.
    serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, iersave | UART_IER_UUE);
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            up->port.type = PORT_XSCALE;
            up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
            return;
        }
    }
    serial_out(up, UART_IER, iersave);

    // Exar-flagged ports whose device ID matched none of the values above end up here.
    if (up->port.flags & UPF_EXAR_EFR) {
        up->port.type = PORT_XR17D15X;
        up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
        return;
    }

    // Comes last because filling the FIFO takes about 20 ms of busy waiting with the port lock
    // held.
    if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
        up->port.type = PORT_U6_16550A;
        up->capabilities |= UART_CAP_AFE;
    }
}

// Probes under the port lock with interrupts off, as the registers are in unusual states
// meanwhile. If a presence test fails, the port's type stays as it was, but its capabilities and
// bugs have already been cleared.
static void autoconfig(uart_8250_port* up, unsigned int probeflags)
{
    unsigned char status1, scratch, scratch2, scratch3;
    unsigned char save_lcr, save_mcr;
    uart_port* port = &up->port;
    unsigned long flags;
    unsigned int old_capabilities;

    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    spin_lock_irqsave(&port->lock, flags);

    up->capabilities = 0;
    up->bugs = 0;

    if (!(port->flags & UPF_BUGGY_UART)) {
        // Nothing behind the address fails the interrupt-enable test.
        scratch = serial_in(up, UART_IER);
        // Writes 0 and then all four interrupt enables, expecting each back. Only the low four
        // bits are compared, because the upper ones differ between chips.
        serial_out(up, UART_IER, 0);
        scratch2 = serial_in(up, UART_IER) & 0x0f;
        serial_out(up, UART_IER, 0x0F);
        scratch3 = serial_in(up, UART_IER) & 0x0f;
        serial_out(up, UART_IER, scratch);
        if (scratch2 != 0 || scratch3 != 0x0F)
            goto out;
    }

    save_mcr = serial_in(up, UART_MCR);
    save_lcr = serial_in(up, UART_LCR);

    // In loop-back the modem outputs come back as inputs.
    if (!(port->flags & UPF_SKIP_TEST)) {
        // RTS and OUT2 are raised, which loop back as CTS (0x10) and DCD (0x80), hence the 0x90
        // expected in the upper half of MSR.
        serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
        status1 = serial_in(up, UART_MSR) & 0xF0;
        serial_out(up, UART_MCR, save_mcr);
        if (status1 != 0x90)
            goto out;
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);

    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    // The top two bits of IIR report the FIFO state once it has been enabled: 0xC1 gives 3 for a
    // working FIFO, and 0x01 gives 0 for none.
    scratch = serial_in(up, UART_IIR) >> 6;

    switch (scratch) {
    case 0:
        autoconfig_8250(up);
        break;
    case 1:
        port->type = PORT_UNKNOWN;
        break;
    case 2:
        port->type = PORT_16550;
        break;
    case 3:
        autoconfig_16550a(up);
        break;
    }

    // Must follow the helpers, which leave LCR in different modes, and come before the data and
    // IER accesses below, which need the normal register view.
    serial_out(up, UART_LCR, save_lcr);

    port->fifosize = uart_config[up->port.type].fifo_size;
    old_capabilities = up->capabilities;
    // The table has the last word: flags gathered by the helpers are replaced, and serve only for
    // the comparison that prints the warning.
    up->capabilities = uart_config[port->type].flags;
    up->tx_loadsz = uart_config[port->type].tx_loadsz;

    if (port->type != PORT_UNKNOWN) {
        serial_out(up, UART_MCR, save_mcr);
        serial8250_clear_fifos(up);
        serial_in(up, UART_RX);
        // Writing 0 would switch off a unit that has an enable bit in IER, so that bit is kept
        // while the interrupt sources stay off.
        if (up->capabilities & UART_CAP_UUE)
            serial_out(up, UART_IER, UART_IER_UUE);
        else
            serial_out(up, UART_IER, 0);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    if (up->capabilities != old_capabilities) {
        printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", port->line,
               old_capabilities, up->capabilities);
    }
    (void)probeflags;
    return;
out:
    spin_unlock_irqrestore(&port->lock, flags);
}

// Finds the interrupt by making the chip raise one while the kernel watches the unassigned lines.
// It is run only once a type is known.
static void autoconfig_irq(uart_8250_port* up)
{
    uart_port* port = &up->port;
    unsigned char save_mcr, save_ier;
    unsigned char save_ICP = 0;
    unsigned int ICP = 0;
    unsigned long irqs;
    int irq;

    if (port->flags & UPF_FOURPORT) {
        // The card's interrupt control port sits at the end of its 32-byte block: iobase 0x1a8
        // gives 0x1a0 | 0x1f = 0x1bf.
        ICP = (port->iobase & 0xfe0) | 0x1f;
        save_ICP = readb(reinterpret_cast<void __iomem*>(mips_io_port_base + ICP));
        writeb(0x80, reinterpret_cast<void __iomem*>(mips_io_port_base + ICP));
        readb(reinterpret_cast<void __iomem*>(mips_io_port_base + ICP));
    }

    // Forget interrupts that are already pending.
    probe_irq_off(probe_irq_on());
    save_mcr = serial_in(up, UART_MCR);
    save_ier = serial_in(up, UART_IER);
    serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

    irqs = probe_irq_on();
    serial_out(up, UART_MCR, 0);
    udelay(10);
    if (port->flags & UPF_FOURPORT)
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    else
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    // All four sources are enabled, then the status and data registers are read to clear old
    // conditions, so that the byte sent next causes a fresh interrupt.
    serial_out(up, UART_IER, 0x0f);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xFF);
    udelay(20);
    // Must come before MCR and IER are restored, while the chip can still drive its line.
    irq = probe_irq_off(irqs);

    serial_out(up, UART_MCR, save_mcr);
    serial_out(up, UART_IER, save_ier);

    if (port->flags & UPF_FOURPORT)
        writeb(save_ICP, reinterpret_cast<void __iomem*>(mips_io_port_base + ICP));

    // None or several interrupts seen: no interrupt.
    port->irq = (irq > 0) ? irq : 0;
}

extern "C" void serial8250_config_port(uart_port* port, int flags)
{
    uart_8250_port* up = up_to_u8250p(port);
    int probeflags = PROBE_ANY;
    int ret;

    if (port->type == PORT_8250_CIR)
        return;

    ret = serial8250_request_std_resource(up);
    if (ret < 0)
        return;

    ret = serial8250_request_rsa_resource(up);
    // The bit now records whether the extra window is held, and decides below whether it has to be
    // released.
    if (ret < 0)
        probeflags &= ~PROBE_RSA;

    // The accessors must match the port's access kind before the probe touches a register.
    if (port->iotype != up->cur_iotype)
        set_io_from_upio(port);

    if (flags & UART_CONFIG_TYPE)
        autoconfig(up, probeflags);

    // A 16550A on a 4 KB window has no modem-status lines.
    if (port->type == PORT_16550A && port->iotype == UPIO_AU)
        up->bugs |= UART_BUG_NOMSR;

    if (port->type != PORT_UNKNOWN && flags & UART_CONFIG_IRQ)
        autoconfig_irq(up);

    // What stays claimed must agree with what serial8250_release_port later gives back: the extra
    // window only for PORT_RSA, and nothing at all for a port with no known type.
    if (port->type != PORT_RSA && probeflags & PROBE_RSA)
        serial8250_release_rsa_resource(up);
    if (port->type == PORT_UNKNOWN)
        serial8250_release_std_resource(up);

    // These parts need their own handler, and their type is known only after the probe, so it
    // replaces the one set at registration.
    if ((port->type == PORT_XR17V35X) || (port->type == PORT_XR17D15X))
        port->handle_irq = exar_handle_irq;
}

// The register access a port may be moved to: only the kinds this driver
// has accessors for, and port I/O only where the board has a window for
// it (without one a port number would be an address in the caller's own
// memory).
static bool serial8250_io_type_usable(int io_type)
{
    switch (io_type) {
    case UPIO_MEM:
    case UPIO_MEM32:
        return true;
    case UPIO_PORT:
    case UPIO_HUB6:
        return mips_io_port_base != 0;
    default:
        return false;
    }
}

extern "C" int serial8250_verify_port(uart_port* port, serial_struct* ser)
{
    // The type is bounded by the table because it is later used as an index into it. The two
    // excluded types are refused even though they lie in range.
    if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
        ser->type >= (int)ARRAY_SIZE(uart_config) || ser->type == PORT_CIRRUS ||
        ser->type == PORT_STARTECH)
        return -EINVAL;
    // Keeping the present access kind is allowed even if it is not on the list, so a UPIO_AU port
    // can still have its other settings changed.
    if (ser->io_type != port->iotype && !serial8250_io_type_usable(ser->io_type))
        return -EINVAL;
    return 0;
}

extern "C" const char* serial8250_type(uart_port* port)
{
    int type = port->type;
    // A type beyond the table falls back to entry 0 instead of reading past its end.
    if (type >= (int)ARRAY_SIZE(uart_config))
        type = 0;
    return uart_config[type].name;
}
