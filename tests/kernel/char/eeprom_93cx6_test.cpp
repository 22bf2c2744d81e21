// The 93Cx6 helper against a model of the part behind a driver register:
// the model samples data-in on each rising clock while selected, answers
// reads MSB first, honours write enable, and signals ready after a write
// unless told to stay busy.
#include <drelm/eeprom_93cx6.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

#include "../klog.h"

namespace {

// The driver register's bits.
constexpr u32 REG_CS = 1, REG_CLK = 2, REG_DI = 4, REG_DO = 8;

struct eeprom_model {
    int width;
    u16 mem[256];
    bool write_enabled;
    bool stuck_busy;
    // What the host clocked in since chip select went high.
    u32 bits;
    int nbits;
    u32 first_command;
    int first_command_bits;
    bool clk, cs, do_level;
    int out_left;
    u16 out;
    int data_left;  // bits of write data still to come
    u8 write_addr;
    bool busy;

    void deselect()
    {
        if (nbits && !first_command_bits) {
            first_command = bits;
            first_command_bits = nbits;
        }
        bits = nbits = 0;
        out_left = data_left = 0;
        do_level = false;
        busy = false;
    }

    void command()
    {
        u32 op = bits >> width, addr = bits & ((1u << width) - 1);
        if (op == 6) {
            out = mem[addr];
            out_left = 16;
            do_level = false;  // the dummy zero before the data
        } else if (op == 5) {
            write_addr = (u8)addr;
            data_left = 16;
        } else if (op == 4) {
            u32 sub = addr >> (width - 2);
            if (sub == 3)
                write_enabled = true;
            if (sub == 0)
                write_enabled = false;
        }
    }

    void write_reg(u32 reg)
    {
        bool new_cs = reg & REG_CS, new_clk = reg & REG_CLK;
        if (!new_cs && cs)
            deselect();
        if (new_cs && new_clk && !clk) {
            if (out_left > 0) {
                do_level = (out >> --out_left) & 1;
            } else if (data_left > 0) {
                bits = (bits << 1) | !!(reg & REG_DI);
                if (--data_left == 0) {
                    if (write_enabled)
                        mem[write_addr] = (u16)bits;
                    busy = true;
                }
            } else if (!busy) {
                // The start bit opens a command; zeros before it are idle.
                if (nbits || (reg & REG_DI)) {
                    bits = (bits << 1) | !!(reg & REG_DI);
                    if (++nbits == width + 3) {
                        if (!first_command_bits) {
                            first_command = bits;
                            first_command_bits = nbits;
                        }
                        command();
                        bits = 0;
                    }
                }
            }
        }
        cs = new_cs;
        clk = new_clk;
    }

    u32 read_reg() const
    {
        u32 r = (cs ? REG_CS : 0) | (clk ? REG_CLK : 0);
        if (busy ? !stuck_busy : do_level)
            r |= REG_DO;
        return r;
    }
};

eeprom_model model;

void reg_read(eeprom_93cx6* e)
{
    u32 r = model.read_reg();
    e->reg_data_in = 0;
    e->reg_data_out = !!(r & REG_DO);
    e->reg_data_clock = !!(r & REG_CLK);
    e->reg_chip_select = !!(r & REG_CS);
}

void reg_write(eeprom_93cx6* e)
{
    u32 r = (e->reg_chip_select ? REG_CS : 0) | (e->reg_data_clock ? REG_CLK : 0) |
            (e->reg_data_in ? REG_DI : 0);
    model.write_reg(r);
}

eeprom_93cx6 setup(int width)
{
    memset(&model, 0, sizeof(model));
    model.width = width;
    for (int i = 0; i < 256; i++)
        model.mem[i] = (u16)(0x1000 + i * 0x0101);
    eeprom_93cx6 e = {};
    e.register_read = reg_read;
    e.register_write = reg_write;
    e.width = width;
    return e;
}

KTEST_STAGE(KTEST_LATE, eeprom_93cx6, read_words)
{
    struct {
        int width;
        u8 word;
        u32 command;  // the bits clocked in, start bit first
    } cases[] = {
        {PCI_EEPROM_WIDTH_93C46, 0x3f, 0x1bf},  // 1 1 0 1 1 1 1 1 1
        {PCI_EEPROM_WIDTH_93C46, 0x00, 0x180},
        {PCI_EEPROM_WIDTH_93C66, 0xa5, 0x6a5},
    };
    for (auto& c : cases) {
        eeprom_93cx6 e = setup(c.width);
        u16 v = 0;
        eeprom_93cx6_read(&e, c.word, &v);
        KEXPECT_EQ(v, model.mem[c.word]);
        KEXPECT_EQ(model.first_command, c.command);
        KEXPECT_EQ(model.first_command_bits, c.width + 3);
        KEXPECT_FALSE(model.cs);
    }

    // Several words in a row, addresses wrapping at 256, little-endian.
    eeprom_93cx6 e = setup(PCI_EEPROM_WIDTH_93C66);
    __le16 words[3];
    eeprom_93cx6_multiread(&e, 0xfe, words, 3);
    KEXPECT_EQ(words[0], model.mem[0xfe]);
    KEXPECT_EQ(words[1], model.mem[0xff]);
    KEXPECT_EQ(words[2], model.mem[0]);
}

KTEST_STAGE(KTEST_LATE, eeprom_93cx6, write_enable_and_write)
{
    eeprom_93cx6 e = setup(PCI_EEPROM_WIDTH_93C46);
    eeprom_93cx6_write(&e, 5, 0xbeef);
    KEXPECT_EQ(model.mem[5], 0x1505);  // refused while writes are disabled

    model.first_command_bits = 0;
    eeprom_93cx6_wren(&e, true);
    KEXPECT_EQ(model.first_command, 0x13u << 4);  // 1 0 0 1 1 0 0 0 0
    KEXPECT_TRUE(model.write_enabled);
    eeprom_93cx6_write(&e, 5, 0xbeef);
    u16 v = 0;
    eeprom_93cx6_read(&e, 5, &v);
    KEXPECT_EQ(v, 0xbeef);
    eeprom_93cx6_wren(&e, false);
    KEXPECT_FALSE(model.write_enabled);
}

KTEST_STAGE(KTEST_LATE, eeprom_93cx6, write_timeout)
{
    eeprom_93cx6 e = setup(PCI_EEPROM_WIDTH_93C46);
    eeprom_93cx6_wren(&e, true);
    model.stuck_busy = true;
    u64 mark = klog_mark();
    eeprom_93cx6_write(&e, 7, 0x1234);
    KEXPECT_EQ(klog_count(mark, "eeprom_93cx6_write: timeout"), 1);
    KEXPECT_FALSE(model.cs);
}

}  // namespace
