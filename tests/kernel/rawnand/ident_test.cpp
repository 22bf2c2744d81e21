// The generic NAND layer against a chip of software: the address cycles of
// the small- and large-page command sequences, and identification from ID
// bytes (table rows, extended IDs, maker rules, bus width checks).
#include <drelm/completion.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/mtd/nand.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/timer.h>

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
    int last_addr;
    bool onfi;
    u8 param[256];
    unsigned ppos;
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
        s->ppos = 0;
    } else if (ctrl & NAND_ALE) {
        s->last_addr = dat;
    }
}

u8 soft_read_byte(mtd_info* mtd)
{
    soft_chip* s = soft(mtd);
    // The layer halves the ID address on a 16-bit bus, as it does columns.
    const int onfi_addr = (s->chip.options & NAND_BUS16) ? 0x10 : 0x20;
    if (s->last_cmd == NAND_CMD_READID && s->last_addr == onfi_addr)
        return s->onfi ? (u8) "ONFI"[s->idpos++ % 4] : 0;
    if (s->last_cmd == NAND_CMD_READID)
        return s->selected < s->present ? s->id[s->idpos++ % 8] : 0xff;
    if (s->last_cmd == NAND_CMD_PARAM)
        return s->param[s->ppos++ % 256];
    if (s->last_cmd == NAND_CMD_STATUS)
        return NAND_STATUS_READY | NAND_STATUS_WP;
    return 0xff;
}

void soft_read_buf(mtd_info* mtd, u8* buf, int len)
{
    for (int i = 0; i < len; i++)
        buf[i] = soft_read_byte(mtd);
}

void soft_init(soft_chip* s, const u8* id, u32 options)
{
    memset(s, 0, sizeof(*s));
    memcpy(s->id, id, 8);
    s->mtd.priv = &s->chip;
    s->chip.cmd_ctrl = soft_cmd_ctrl;
    s->chip.read_byte = soft_read_byte;
    s->chip.read_buf = soft_read_buf;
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

// The address bytes sent after the command byte cmd.
int address_after(const soft_chip* s, int cmd, int* out)
{
    int n = 0;
    bool in = false;
    for (int i = 0; i < s->nlog; i++) {
        if (s->log[i].ctrl & NAND_CLE)
            in = s->log[i].dat == cmd;
        else if (in && (s->log[i].ctrl & NAND_ALE))
            out[n++] = s->log[i].dat;
    }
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

    // A width found by identification brings the layer's data accessors
    // for that width along, in place of those filled in for 8 bits.
    const u8 wide[8] = {0x20, 0x56};
    soft_init(&sc, wide, NAND_BUS_AUTO);
    sc.chip.read_buf = nullptr;
    KASSERT_EQ(nand_scan_ident(&sc.mtd, 1, nullptr), 0);
    KEXPECT_TRUE(sc.chip.options & NAND_BUS16);
    KEXPECT_TRUE(sc.chip.read_buf == nand_read_buf16);
    KEXPECT_TRUE(sc.chip.write_buf == nand_write_buf16);
    KEXPECT_TRUE(sc.chip.read_byte == soft_read_byte);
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

namespace {

void put_le(u8* p, u32 v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = (u8)(v >> (8 * i));
}

// A parameter page of the chip's own, its CRC made right.
void soft_onfi(soft_chip* s, u32 page, u32 spare, u32 pages_per_block, u32 blocks, u16 features)
{
    s->onfi = true;
    memset(s->param, 0, sizeof(s->param));
    memcpy(s->param, "ONFI", 4);
    put_le(s->param + 4, 0x0004, 2);
    put_le(s->param + 6, features, 2);
    memcpy(s->param + 32, "SOFT        ", 12);
    memcpy(s->param + 44, "SOFT ONFI CHIP\x01     ", 20);
    put_le(s->param + 80, page, 4);
    put_le(s->param + 84, spare, 2);
    put_le(s->param + 92, pages_per_block, 4);
    put_le(s->param + 96, blocks, 4);
    s->param[100] = 1;
    put_le(s->param + 254, onfi_crc16(0x4f4e, s->param, 254), 2);
}

}  // namespace

// Parameter pages that claim what cannot be: refused, never used.
KTEST_STAGE(KTEST_CORE, rawnand_ident, onfi_pages)
{
    const u8 id[8] = {0x2c, 0x48};
    struct {
        u32 options;
        u32 page, spare, ppb, blocks;
        u16 features;
        int result;
    } const cases[] = {
        {0, 2048, 64, 64, 1024, 0, 0},
        {0, 3000, 64, 64, 1024, 0, -ENODEV},
        {0, 2048, 64, 0, 1024, 0, -ENODEV},
        {0, 2048, 64, 64, 0, 0, -ENODEV},
        {0, 65536, 64, 64, 1024, 0, -ENODEV},
        {0, 2048, 4096, 64, 1024, 0, -ENODEV},
        {0, 2048, 64, 64, 1024, 1, -EINVAL},
        {NAND_BUS16, 2048, 64, 64, 1024, 0, -ENODEV},
    };
    for (const auto& c : cases) {
        soft_init(&sc, id, c.options);
        soft_onfi(&sc, c.page, c.spare, c.ppb, c.blocks, c.features);
        KEXPECT_EQ(nand_scan_ident(&sc.mtd, 1, nullptr), c.result);
        if (c.result)
            continue;
        KEXPECT_EQ(sc.chip.onfi_version, 20);
        KEXPECT_EQ(sc.mtd.writesize, c.page);
        KEXPECT_EQ(sc.chip.chipsize, 128ull << 20);
        KEXPECT_STREQ(sc.mtd.name, "SOFT ONFI CHIP?");
    }
}

// Unlocking the whole device leaves its last eraseblock out; locking does
// not shorten the range.
KTEST_STAGE(KTEST_LATE, rawnand_cmd, lock_ranges)
{
    const u8 id[8] = {0xec, 0xf1, 0x00, 0x95, 0x40};
    soft_init(&sc, id, 0);
    KASSERT_EQ(nand_scan_ident(&sc.mtd, 1, nullptr), 0);
    sc.chip.chip_delay = 1;
    int addr[8];

    sc.nlog = 0;
    KEXPECT_EQ(nand_unlock(&sc.mtd, 0, sc.mtd.size), 0);
    KEXPECT_EQ(address_after(&sc, NAND_CMD_UNLOCK1, addr), 2);
    KEXPECT_EQ(addr[0] | addr[1] << 8, 0);
    KEXPECT_EQ(address_after(&sc, NAND_CMD_UNLOCK2, addr), 2);
    KEXPECT_EQ(addr[0] | addr[1] << 8, 65536 - 64);

    sc.nlog = 0;
    KEXPECT_EQ(nand_lock(&sc.mtd, 0x20000, 0x40000), 0);
    KEXPECT_EQ(address_after(&sc, NAND_CMD_LOCK, addr), 2);
    KEXPECT_EQ(addr[0] | addr[1] << 8, 64);
    KEXPECT_EQ(address_after(&sc, NAND_CMD_UNLOCK2, addr), 2);
    KEXPECT_EQ(addr[0] | addr[1] << 8, 192 | 1);
}

namespace {

void erased_read_buf(mtd_info*, u8* buf, int len) { memset(buf, 0xff, len); }

}  // namespace

// A board whose factory markers are looked for in every page of a block,
// with no table on flash: the scan reads whole blocks, which the page
// buffers around it must not have to hold.
KTEST_STAGE(KTEST_CORE, rawnand_ident, marker_scan_of_every_page)
{
    static const nand_flash_dev tiny[] = {{"NAND 1MiB 3,3V 8-bit", 0x73, 512, 1, 0x4000, 0}, {}};
    static constexpr u8 ff[] = {0xff, 0xff};
    static struct {
        nand_page_buffers buffers;
        u8 guard[9000];
    } space;
    static nand_bbt_descr markers;
    const u8 id[8] = {0x20, 0x73};

    soft_init(&sc, id, NAND_DRIVER_BUFFERS);
    sc.chip.read_buf = erased_read_buf;
    sc.chip.chip_delay = 1;
    sc.chip.buffers = &space.buffers;
    memset(space.guard, 0x5a, sizeof(space.guard));
    markers = nand_bbt_descr{};
    markers.options = BBT_SCAN_ALL_PAGES;
    markers.offs = 5;
    markers.len = 1;
    markers.pattern = ff;
    sc.chip.badblock_pattern = &markers;
    sc.chip.ecc.mode = NAND_ECC_NONE;
    KASSERT_EQ(nand_scan_ident(&sc.mtd, 1, tiny), 0);
    KASSERT_EQ(nand_scan_tail(&sc.mtd), 0);
    bool guard_kept = true;
    for (u8 b : space.guard)
        guard_kept &= b == 0x5a;
    KEXPECT_TRUE(guard_kept);
    KEXPECT_EQ(nand_isbad_bbt(&sc.mtd, 0, 0), 0);
    KEXPECT_EQ(nand_isbad_bbt(&sc.mtd, sc.mtd.size - sc.mtd.erasesize, 0), 0);
    nand_release(&sc.mtd);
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

namespace {

nand_controller shared;
nand_chip_info chip_a, chip_b;
completion b_has_it;
volatile bool b_holds;

int take_second_chip(void*)
{
    nand_get_device(&chip_b, FL_READING);
    b_holds = true;
    complete(&b_has_it);
    return 0;
}

}  // namespace

// Two chips on one controller: the second waits until the first has let
// the controller go; resume without a suspend changes nothing.
KTEST_STAGE(KTEST_LATE, rawnand_cmd, shared_controller)
{
    spin_lock_init(&shared.lock);
    init_waitqueue_head(&shared.wq);
    shared.active = nullptr;
    chip_a = {};
    chip_b = {};
    chip_a.controller = chip_b.controller = &shared;
    init_completion(&b_has_it);
    b_holds = false;

    nand_get_device(&chip_a, FL_READING);
    KASSERT_FALSE(IS_ERR(kthread_run(take_second_chip, nullptr, "nand-kt")));
    msleep(20);
    KEXPECT_FALSE(b_holds);
    KEXPECT_EQ(shared.active, &chip_a);
    nand_release_device(&chip_a);
    KEXPECT_NE(wait_for_completion_timeout(&b_has_it, HZ), 0ul);
    KEXPECT_TRUE(b_holds);
    KEXPECT_EQ(shared.active, &chip_b);
    KEXPECT_EQ(chip_b.state, FL_READING);
    nand_release_device(&chip_b);
    KEXPECT_EQ(shared.active, nullptr);
    KEXPECT_EQ(chip_b.state, FL_READY);
}
