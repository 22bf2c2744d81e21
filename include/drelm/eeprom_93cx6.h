// Three-wire serial EEPROMs (93C46, 93C56, 93C66) behind a register of the
// driver's own: the driver moves its signal fields to and from that
// register, the library runs the serial protocol over them.
#pragma once

#include <drelm/types.h>

#define PCI_EEPROM_WIDTH_93C46 6
#define PCI_EEPROM_WIDTH_93C56 8
#define PCI_EEPROM_WIDTH_93C66 8

#define PCI_EEPROM_WIDTH_OPCODE 3
#define PCI_EEPROM_WRITE_OPCODE 0x05
#define PCI_EEPROM_READ_OPCODE 0x06
#define PCI_EEPROM_EWDS_OPCODE 0x10
#define PCI_EEPROM_EWEN_OPCODE 0x13

extern "C" {

struct eeprom_93cx6 {
    void* data;
    void (*register_read)(eeprom_93cx6* eeprom);
    void (*register_write)(eeprom_93cx6* eeprom);
    int width;
    char drive_data;
    char reg_data_in;
    char reg_data_out;
    char reg_data_clock;
    char reg_chip_select;
};

void eeprom_93cx6_read(eeprom_93cx6* eeprom, u8 word, u16* data);
void eeprom_93cx6_multiread(eeprom_93cx6* eeprom, u8 word, __le16* data, u16 words);
void eeprom_93cx6_wren(eeprom_93cx6* eeprom, bool enable);
void eeprom_93cx6_write(eeprom_93cx6* eeprom, u8 addr, u16 data);
}
