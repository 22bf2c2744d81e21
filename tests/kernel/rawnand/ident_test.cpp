// The generic NAND layer against a chip of software: the address cycles of
// the small- and large-page command sequences, and identification from ID
// bytes (table rows, extended IDs, maker rules, bus width checks).
#include <drelm/ktest.h>
#include <drelm/mtd/nand.h>
#include <drelm/string.h>

namespace {

struct soft_chip {
    mtd_info mtd;
    nand_chip_info chip;
    u8 id[8];
    unsigned idpos;
    int last_cmd;
    struct {
        int dat;
        unsigned ctrl;
    } log[32];
    int nlog;
    int selected;
    int present;  // chips that answer with the same ID
};

soft_chip* soft(mtd_info* mtd) { return container_of(mtd_to_nand(mtd), soft_chip, chip); }

void soft_cmd_ctrl(mtd_info* mtd, int dat, unsigned int ctrl)
{
    soft_chip* s = soft(mtd);
    if (dat == NAND_CMD_NONE)
        return;
    if (s->nlog < 32)
        s->log[s->nlog++] = {dat, ctrl & ~NAND_CTRL_CHANGE};
    if (ctrl & NAND_CLE) {
        s->last_cmd = dat;
        s->idpos = 0;
    }
}

u8 soft_read_byte(mtd_info* mtd)
{
    soft_chip* s = soft(mtd);
    if (s->last_cmd == NAND_CMD_READID)
        return s->selected < s->present ? s->id[s->idpos++ % 8] : 0xff;
    if (s->last_cmd == NAND_CMD_STATUS)
        return NAND_STATUS_READY | NAND_STATUS_WP;
    return 0xff;
}

void soft_init(soft_chip* s, const u8* id, u32 options)
{
    memset(s, 0, sizeof(*s));
    memcpy(s->id, id, 8);
    s->mtd.priv = &s->chip;
    s->chip.cmd_ctrl = soft_cmd_ctrl;
    s->chip.read_byte = soft_read_byte;
    s->chip.options = options;
    s->present = 1;
}

void soft_select(mtd_info* mtd, int chipnr)
{
    soft(mtd)->selected = chipnr < 0 ? 0 : chipnr;
}

// The address bytes (ALE) of the logged sequence.
int address_bytes(const soft_chip* s, int* out)
{
    int n = 0;
    for (int i = 0; i < s->nlog; i++)
        if (s->log[i].ctrl & NAND_ALE)
            out[n++] = s->log[i].dat;
    return n;
}

soft_chip sc;

}  // namespace

KTEST_STAGE(KTEST_CORE, rawnand_cmd, address_cycles)
{
    struct {
        u32 writesize;
        u64 chipsize;
        u32 options;
        unsigned command;
        int column, page;
        int first_cmd;   // pointer command sent before a program, or -1
        int naddr;
        int addr0;       // the column byte sent
    } const cases[] = {
        {512, 64ull << 20, 0, NAND_CMD_SEQIN, 600, 5, NAND_CMD_READOOB, 4, 88},
        {512, 64ull << 20, 0, NAND_CMD_SEQIN, 300, 5, NAND_CMD_READ1, 4, 44},
        {512, 32ull << 20, 0, NAND_CMD_READ0, 0, 5, -1, 3, 0},
        {512, 32ull << 20, NAND_BUS16, NAND_CMD_READ0, 100, 5, -1, 3, 50},
        {2048, 256ull << 20, 0, NAND_CMD_READ0, 2, 7, -1, 5, 2},
        {2048, 128ull << 20, 0, NAND_CMD_READ0, 2, 7, -1, 4, 2},
        {2048, 128ull << 20, NAND_BUS16, NAND_CMD_READ0, 200, 7, -1, 4, 100},
    };
    const u8 id[8] = {};
    for (const auto& c : cases) {
        soft_init(&sc, id, c.options);
        nand_set_defaults(&sc.chip, c.options & NAND_BUS16);
        sc.mtd.writesize = c.writesize;
        sc.chip.chipsize = c.chipsize;
        sc.chip.chip_delay = 1;
        if (c.writesize > 512)
            nand_command_lp(&sc.mtd, c.command, c.column, c.page);
        else
            nand_command(&sc.mtd, c.command, c.column, c.page);
        int addr[16];
        int n = address_bytes(&sc, addr);
        KEXPECT_EQ(n, c.naddr);
        KEXPECT_EQ(addr[0], c.addr0);
        if (c.first_cmd >= 0) {
            KEXPECT_EQ(sc.log[0].dat, c.first_cmd);
            KEXPECT_EQ(sc.log[1].dat, (int)c.command);
        }
    }
}

KTEST_STAGE(KTEST_CORE, rawnand_ident, id_bytes)
{
    struct {
        u8 id[8];
        u32 options;
        int result;
        u32 writesize, oobsize, erasesize;
        u64 chipsize;
        bool lp_options;
    } const cases[] = {
        // Geometry from the extended ID; Samsung keeps the large-page options.
        {{0xec, 0xd3, 0x51, 0x95, 0x58}, 0, 0, 2048, 64, 128 << 10, 1ull << 30, true},
        {{0x2c, 0xd3, 0x51, 0x95, 0x58}, 0, 0, 2048, 64, 128 << 10, 1ull << 30, false},
        // A repeating ID of period 5: not the 6-byte Samsung rule.
        {{0xec, 0xd5, 0x94, 0x29, 0x34, 0xec, 0xd5, 0x94}, 0, 0, 2048, 32, 256 << 10, 2ull << 30, true},
        // Samsung's 6-byte MLC rule.
        {{0xec, 0xd5, 0x94, 0x29, 0x34, 0x41}, 0, 0, 4096, 218, 512 << 10, 2ull << 30, true},
        // A table row with its own geometry; maker 0x01's large blocks.
        {{0x20, 0x76}, 0, 0, 512, 16, 16 << 10, 64ull << 20, false},
        {{0x01, 0x76, 0x00, 0x02, 0x10}, 0, 0, 512, 16, 2 << 20, 64ull << 20, false},
        // A 16-bit chip on an 8-bit configuration, and the reverse with auto width.
        {{0x20, 0x56}, 0, -EINVAL, 0, 0, 0, 0, false},
        {{0x20, 0x56}, NAND_BUS_AUTO, 0, 512, 16, 16 << 10, 64ull << 20, false},
        // Unknown IDs without ONFI.
        {{0x98, 0x00}, 0, -ENODEV, 0, 0, 0, 0, false},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0, -ENODEV, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        soft_init(&sc, c.id, c.options);
        int ret = nand_scan_ident(&sc.mtd, 1, nullptr);
        KEXPECT_EQ(ret, c.result);
        if (ret)
            continue;
        KEXPECT_EQ(sc.mtd.writesize, c.writesize);
        KEXPECT_EQ(sc.mtd.oobsize, c.oobsize);
        KEXPECT_EQ(sc.mtd.erasesize, c.erasesize);
        KEXPECT_EQ(sc.chip.chipsize, c.chipsize);
        KEXPECT_EQ(sc.mtd.size, c.chipsize);
        KEXPECT_EQ((sc.chip.options & NAND_LP_OPTIONS) != 0, c.lp_options);
    }
}

KTEST_STAGE(KTEST_CORE, rawnand_ident, marker_placement)
{
    struct {
        u8 id[8];
        int badblockpos;
        u32 scan;
    } const cases[] = {
        {{0xec, 0xf1, 0x00, 0x95, 0x40}, 0, BBT_SCAN_TWO_PAGES},
        {{0xec, 0xd5, 0x94, 0x29, 0x34, 0x41}, 0, BBT_SCAN_LAST_PAGE},
        {{0x20, 0x76}, 5, 0},
        {{0x2c, 0xf1, 0x00, 0x95, 0x40}, 0, BBT_SCAN_TWO_PAGES},
        {{0x20, 0x56}, 0, 0},
    };
    for (const auto& c : cases) {
        soft_init(&sc, c.id, NAND_BUS_AUTO);
        KASSERT_EQ(nand_scan_ident(&sc.mtd, 1, nullptr), 0);
        KEXPECT_EQ(sc.chip.badblockpos, c.badblockpos);
        KEXPECT_EQ(sc.chip.bbt_options & (BBT_SCAN_TWO_PAGES | BBT_SCAN_LAST_PAGE), c.scan);
    }
}

// Two identical chips of four possible: both counted, the size doubled.
KTEST_STAGE(KTEST_CORE, rawnand_ident, chip_array)
{
    const u8 id[8] = {0xec, 0xf1, 0x00, 0x95, 0x40};
    soft_init(&sc, id, 0);
    sc.chip.select_chip = soft_select;
    sc.present = 2;
    KASSERT_EQ(nand_scan_ident(&sc.mtd, 4, nullptr), 0);
    KEXPECT_EQ(sc.chip.numchips, 2);
    KEXPECT_EQ(sc.mtd.size, 256ull << 20);
    KEXPECT_EQ(sc.chip.chip_shift, 27);
}

KTEST_STAGE(KTEST_CORE, rawnand_ident, sanitized_text)
{
    u8 text[12] = {'M', 'o', 'd', 0x01, 'e', 0xc8, 'l', ' ', ' ', '\t', 'x', 'y'};
    sanitize_string(text, sizeof(text));
    KEXPECT_STREQ(reinterpret_cast<char*>(text), "Mod?e?l  ?x");
    u8 blank[6] = {'A', 'B', ' ', ' ', ' ', 'Z'};
    sanitize_string(blank, sizeof(blank));
    KEXPECT_STREQ(reinterpret_cast<char*>(blank), "AB");
}
