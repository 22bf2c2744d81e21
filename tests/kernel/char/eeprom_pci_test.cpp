// The 93Cx6 helper against the 93C46 behind the emulator's PCI test
// function (register 0x38 of BAR 0 carries its pins): the id word and the
// words after it read back (an address past the part wraps round instead
// of running into the opcode), writes are refused until enabled, and a
// written word reads back.
#include <drelm/eeprom_93cx6.h>
#include <drelm/ktest.h>
#include <drelm/byteorder.h>
#include <drelm/pci.h>

#include <asm/io.h>

namespace {

constexpr unsigned REG_EEPROM = 0x38;
constexpr u32 PIN_CS = 1, PIN_CLK = 2, PIN_DI = 4, PIN_DO = 8;

void reg_read(eeprom_93cx6* e)
{
    u32 v = readl(static_cast<char*>(e->data) + REG_EEPROM);
    e->reg_data_in = !!(v & PIN_DI);
    e->reg_data_out = !!(v & PIN_DO);
    e->reg_data_clock = !!(v & PIN_CLK);
    e->reg_chip_select = !!(v & PIN_CS);
}

void reg_write(eeprom_93cx6* e)
{
    u32 v = (e->reg_chip_select ? PIN_CS : 0) | (e->reg_data_clock ? PIN_CLK : 0) | (e->reg_data_in ? PIN_DI : 0);
    writel(v, static_cast<char*>(e->data) + REG_EEPROM);
}

KTEST_STAGE(KTEST_LATE, eeprom_93cx6, behind_a_pci_register)
{
    pci_dev* dev = pci_get_device(0x1e9b, 0x7e57, nullptr);
    KASSERT_TRUE(dev != nullptr);
    void __iomem* regs = nullptr;
    if (KEXPECT_EQ(pci_enable_device(dev), 0))
        regs = pci_iomap(dev, 0, 0x100);
    if (!KEXPECT_TRUE(regs != nullptr)) {
        pci_dev_put(dev);
        return;
    }

    eeprom_93cx6 e = {};
    e.data = regs;
    e.register_read = reg_read;
    e.register_write = reg_write;
    e.width = PCI_EEPROM_WIDTH_93C46;

    u16 id = 0;
    eeprom_93cx6_read(&e, 0, &id);
    KEXPECT_EQ(id, 0x7e57);
    __le16 words[3];
    eeprom_93cx6_multiread(&e, 0x3e, words, 3);
    KEXPECT_EQ(le16_to_cpu(words[0]), 0x5a3e);
    KEXPECT_EQ(le16_to_cpu(words[1]), 0x5a3f);
    KEXPECT_EQ(le16_to_cpu(words[2]), 0x7e57);  // address 0x40 wraps to word 0 of a 93C46

    u16 v = 0;
    eeprom_93cx6_write(&e, 9, 0x1357);
    eeprom_93cx6_read(&e, 9, &v);
    KEXPECT_EQ(v, 0x5a09);  // writes are disabled
    eeprom_93cx6_wren(&e, true);
    eeprom_93cx6_write(&e, 9, 0x1357);
    eeprom_93cx6_wren(&e, false);
    eeprom_93cx6_read(&e, 9, &v);
    KEXPECT_EQ(v, 0x1357);
    KEXPECT_EQ(readl(static_cast<char*>(regs) + REG_EEPROM) & PIN_CS, 0u);

    pci_iounmap(dev, regs);
    pci_dev_put(dev);
}

}  // namespace
