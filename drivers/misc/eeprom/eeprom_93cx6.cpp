// Bit-banged access to 93Cx6 serial EEPROMs. Every command is the start
// bit and a two-bit opcode followed by the address, clocked in MSB first;
// read data comes back on the data-out line, 16 bits MSB first, and a
// write ends with the part pulling data-out high once it is done.
#include <drelm/eeprom_93cx6.h>

#include <drelm/byteorder.h>
#include <drelm/export.h>
#include <drelm/printk.h>
#include <drelm/timer.h>

#include <asm/delay.h>

namespace {

void eeprom_93cx6_pulse_high(eeprom_93cx6* eeprom)
{
    eeprom->reg_data_clock = 1;
    eeprom->register_write(eeprom);
    // The slowest parts need 450 ns for each clock phase.
    ndelay(450);
}

void eeprom_93cx6_pulse_low(eeprom_93cx6* eeprom)
{
    eeprom->reg_data_clock = 0;
    eeprom->register_write(eeprom);
    ndelay(450);
}

void eeprom_93cx6_startup(eeprom_93cx6* eeprom)
{
    eeprom->register_read(eeprom);
    eeprom->reg_data_in = 0;
    eeprom->reg_data_out = 0;
    eeprom->reg_data_clock = 0;
    eeprom->reg_chip_select = 1;
    eeprom->drive_data = 1;
    eeprom->register_write(eeprom);
    eeprom_93cx6_pulse_high(eeprom);
    eeprom_93cx6_pulse_low(eeprom);
}

void eeprom_93cx6_cleanup(eeprom_93cx6* eeprom)
{
    eeprom->register_read(eeprom);
    eeprom->reg_data_in = 0;
    eeprom->reg_chip_select = 0;
    eeprom->register_write(eeprom);
    eeprom_93cx6_pulse_high(eeprom);
    eeprom_93cx6_pulse_low(eeprom);
}

void eeprom_93cx6_write_bits(eeprom_93cx6* eeprom, u16 data, u16 count)
{
    eeprom->register_read(eeprom);
    eeprom->reg_data_in = 0;
    eeprom->reg_data_out = 0;
    eeprom->drive_data = 1;
    for (int i = count; i > 0; i--) {
        eeprom->reg_data_in = !!(data & (1 << (i - 1)));
        eeprom->register_write(eeprom);
        eeprom_93cx6_pulse_high(eeprom);
        eeprom_93cx6_pulse_low(eeprom);
    }
    eeprom->reg_data_in = 0;
    eeprom->register_write(eeprom);
}

u16 eeprom_93cx6_read_bits(eeprom_93cx6* eeprom, u16 count)
{
    eeprom->register_read(eeprom);
    eeprom->reg_data_in = 0;
    eeprom->reg_data_out = 0;
    eeprom->drive_data = 0;
    u16 data = 0;
    for (int i = count; i > 0; i--) {
        eeprom_93cx6_pulse_high(eeprom);
        eeprom->register_read(eeprom);
        eeprom->reg_data_in = 0;
        if (eeprom->reg_data_out)
            data |= 1 << (i - 1);
        eeprom_93cx6_pulse_low(eeprom);
    }
    return data;
}

u16 command_bits(const eeprom_93cx6* eeprom) { return PCI_EEPROM_WIDTH_OPCODE + eeprom->width; }

// An address wider than the part's would run into the opcode bits and turn
// a read into an erase: it wraps within the part instead.
u16 part_address(const eeprom_93cx6* eeprom, u8 word) { return word & ((1u << eeprom->width) - 1); }

}  // namespace

extern "C" void eeprom_93cx6_read(eeprom_93cx6* eeprom, u8 word, u16* data)
{
    eeprom_93cx6_startup(eeprom);
    eeprom_93cx6_write_bits(eeprom, (PCI_EEPROM_READ_OPCODE << eeprom->width) | part_address(eeprom, word),
                            command_bits(eeprom));
    *data = eeprom_93cx6_read_bits(eeprom, 16);
    eeprom_93cx6_cleanup(eeprom);
}
EXPORT_SYMBOL_GPL(eeprom_93cx6_read);

extern "C" void eeprom_93cx6_multiread(eeprom_93cx6* eeprom, u8 word, __le16* data, u16 words)
{
    for (u16 i = 0; i < words; i++) {
        u16 tmp;
        eeprom_93cx6_read(eeprom, (u8)(word + i), &tmp);
        data[i] = cpu_to_le16(tmp);
    }
}
EXPORT_SYMBOL_GPL(eeprom_93cx6_multiread);

extern "C" void eeprom_93cx6_wren(eeprom_93cx6* eeprom, bool enable)
{
    eeprom_93cx6_startup(eeprom);
    u16 command = (enable ? PCI_EEPROM_EWEN_OPCODE : PCI_EEPROM_EWDS_OPCODE) << (eeprom->width - 2);
    eeprom_93cx6_write_bits(eeprom, command, command_bits(eeprom));
    eeprom_93cx6_cleanup(eeprom);
}
EXPORT_SYMBOL_GPL(eeprom_93cx6_wren);

extern "C" void eeprom_93cx6_write(eeprom_93cx6* eeprom, u8 addr, u16 data)
{
    eeprom_93cx6_startup(eeprom);
    eeprom_93cx6_write_bits(eeprom, (PCI_EEPROM_WRITE_OPCODE << eeprom->width) | part_address(eeprom, addr),
                            command_bits(eeprom));
    eeprom_93cx6_write_bits(eeprom, data, 16);

    // Let go of the data line and wait for the part to raise it: it is
    // busy programming until then.
    eeprom->drive_data = 0;
    eeprom->reg_chip_select = 1;
    eeprom->register_write(eeprom);
    usleep_range(1000, 2000);

    int timeout = 100;
    for (;;) {
        eeprom->register_read(eeprom);
        if (eeprom->reg_data_out)
            break;
        usleep_range(1000, 2000);
        if (--timeout <= 0) {
            printk(KERN_ERR "%s: timeout\n", __func__);
            break;
        }
    }
    eeprom_93cx6_cleanup(eeprom);
}
EXPORT_SYMBOL_GPL(eeprom_93cx6_write);
