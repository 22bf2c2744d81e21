// The SoC NAND driver's data and its register-level helpers on stand-in
// controller accessors: the OOB layouts, the chip table, the Hamming code,
// address programming, the configuration decode and the status wait.
#include "nand_test.h"

#include <drelm/errno.h>
#include <drelm/string.h>

namespace {

// One expected row per layout: the ECC byte count, the free byte total that
// qrnlnand_layout_oobavail returns, and how many free ranges come before the first one of zero
// length.
struct layout_case {
    const char* name;
    nand_ecclayout* layout;
    u32 eccbytes, oobavail, ranges;
};

const layout_case layouts[] = {
    {"oob_16", &qrnlnand_oob_16, 3, 12, 2},
    {"oob_64", &qrnlnand_oob_64, 12, 50, 5},
    {"oob_128", &qrnlnand_oob_128, 24, 102, 9},
    {"bch4_512", &qrnlnand_oob_bch4_512, 7, 7, 2},
    {"bch4_2k", &qrnlnand_oob_bch4_2k, 28, 35, 4},
    {"bch4_4k", &qrnlnand_oob_bch4_4k, 56, 71, 8},
    {"bch4_8k", &qrnlnand_oob_bch4_8k, 112, 143, 16},
    {"bch8_16_2k", &qrnlnand_oob_bch8_16_2k, 52, 11, 4},
    {"bch8_16_4k", &qrnlnand_oob_bch8_16_4k, 104, 23, 8},
    {"bch8_16_8k", &qrnlnand_oob_bch8_16_8k, 208, 47, 16},
    {"bch8_27_4k", &qrnlnand_oob_bch8_27_4k, 104, 111, 8},
    {"bch8_27_8k", &qrnlnand_oob_bch8_27_8k, 208, 223, 16},
    {"bch12_27_4k", &qrnlnand_oob_bch12_27_4k, 160, 55, 8},
    {"bch12_27_8k", &qrnlnand_oob_bch12_27_8k, 320, 111, 16},
};

// Stand-in register accessors: a register file in memory that records
// the writes and answers REG_STATUS from a script.
u32 regs[(REG_LAST - REG_REVISION) / 4 + 1];
// Counts REG_STATUS reads. The fake_chip constructor clears only the register file, so a test that
// counts reads must reset this itself.
int status_reads;
int status_busy_reads;  // reads answered with only bit 31 before completion

u32 fake_read(u32 offset)
{
    if (offset == REG_STATUS) {
        status_reads++;
        // The counter is raised before the comparison, so with status_busy_reads at 5, reads one
        // to five show only the controller ready and the sixth adds the flash.
        return status_reads <= status_busy_reads ? STATUS_CTRL_READY : STATUS_CTRL_READY | STATUS_FLASH_READY;
    }
    // Registers are 4 bytes apart, so the byte offset becomes a word index. Offsets must lie
    // between REG_REVISION and REG_LAST.
    return regs[(offset - REG_REVISION) / 4];
}

// A value written to REG_STATUS is stored but never read back, since fake_read answers that offset
// from the script.
void fake_write(u32 offset, u32 value) { regs[(offset - REG_REVISION) / 4] = value; }

// Links mtd to chip to ctrl through pointers into the object itself, so an instance must not be
// copied. All instances share one register file, which each construction zeroes.
struct fake_chip {
    qrnlnand_ctrl ctrl = {};
    qrnlnand_chip chip = {};
    mtd_info mtd = {};
    fake_chip()
    {
        memset(regs, 0, sizeof(regs));
        chip.ctrl = &ctrl;
        chip.ctrl_read = fake_read;
        chip.ctrl_write = fake_write;
        mtd.priv = &chip;
    }
};

}  // namespace

KTEST_STAGE(KTEST_CORE, qrnlnand, layouts_are_consistent)
{
    for (const layout_case& c : layouts) {
        // Pass a copy, so that the driver's own table stays out of the call below.
        nand_ecclayout copy = *c.layout;
        u32 ranges = 0;
        while (ranges < 32 && copy.oobfree[ranges].length)
            ranges++;
        if (!KEXPECT_EQ(qrnlnand_layout_oobavail(&copy), c.oobavail))
            printk("layout %s\n", c.name);
        KEXPECT_EQ(copy.eccbytes, c.eccbytes);
        KEXPECT_EQ(ranges, c.ranges);
        // ECC positions must be distinct and must lie outside every free range, or file system
        // data and ECC would overwrite each other.
        for (u32 i = 0; i < copy.eccbytes; i++) {
            for (u32 j = i + 1; j < copy.eccbytes; j++)
                KEXPECT_NE(copy.eccpos[i], copy.eccpos[j]);
            for (u32 r = 0; r < ranges; r++) {
                const nand_oobfree& f = copy.oobfree[r];
                // The range end is exclusive: offset 9 with length 13 covers bytes 9 to 21, so an
                // ECC byte at 22 passes.
                KEXPECT_FALSE(copy.eccpos[i] >= f.offset && copy.eccpos[i] < f.offset + f.length);
            }
        }
    }
    // The free ranges of the Hamming layouts run across slice borders.
    KEXPECT_EQ(qrnlnand_oob_64.oobfree[1].offset, 9u);
    KEXPECT_EQ(qrnlnand_oob_64.oobfree[1].length, 13u);
    KEXPECT_EQ(qrnlnand_oob_128.oobfree[8].offset, 121u);
    const u32 bytes[16] = {0, 2, 4, 5, 7, 9, 10, 12, 13, 15, 17, 18, 20, 0, 0, 3};
    KEXPECT_MEMEQ(qrnlnand_eccbytes, bytes, sizeof(bytes));
}

KTEST_STAGE(KTEST_CORE, qrnlnand, chip_table_lookup)
{
    // Four IDs share the leading bytes ec d7 yet land in rows 25, 26, 27 and 39, so the lookup
    // must use the later bytes too. An all-zero ID also yields row 39 rather than an error.
    const struct {
        u32 id;
        u8 id5;
        int row;
    } cases[] = {
        {0xecf10095, 0x40, 0},  {0x20760000, 0, 1},     {0xecd7c572, 0x54, 27}, {0xecd755b6, 0x78, 25},
        {0xecd7d529, 0x38, 26}, {0xecd79400, 0x00, 39}, {0xecd59429, 0x34, 28},
        {0x2c380026, 0x85, 38}, {0x98d39976, 0x54, 34}, {0x00000000, 0, 39},
    };
    for (const auto& c : cases)
        if (!KEXPECT_EQ(qrnlnand_find_chip(c.id, c.id5), c.row))
            printk("id %08x %02x\n", c.id, c.id5);
    // These checks go by index, as do the expected rows above: inserting or reordering chips means
    // updating both.
    KEXPECT_STREQ(qrnlnand_chips[27].chipName, "Samsung K9LBG08UD");
    KEXPECT_EQ(qrnlnand_chips[0].timing1, 0x4232222du);
    KEXPECT_EQ(qrnlnand_chips[29].minCtrlRev, 0x050000u);
}

KTEST_STAGE(KTEST_CORE, qrnlnand, hamming_code)
{
    static u8 sector[512];
    u8 ecc[3];
    // Each parity covers 2048 of the 4096 bits, an even number, so a sector of all ones gives the
    // same zero code as one of all zeros.
    memset(sector, 0xff, sizeof(sector));
    qrnlnand_Hamming_ecc(sector, ecc);
    KEXPECT_EQ(ecc[0] | ecc[1] << 8 | ecc[2] << 16, 0);
    memset(sector, 0, sizeof(sector));
    qrnlnand_Hamming_ecc(sector, ecc);
    KEXPECT_EQ(ecc[0] | ecc[1] << 8 | ecc[2] << 16, 0);
    // Bit 5 of word 3: the odd column parities of bit index bits 0 and 2,
    // the even ones of bits 1, 3, 4, and the rows of word index 3.
    sector[12] = 0x20;
    qrnlnand_Hamming_ecc(sector, ecc);
    // Ten column bits sit below fourteen row bits. The sum is 0x556966, stored low byte first as
    // 66 69 55.
    KEXPECT_EQ(ecc[0] | ecc[1] << 8 | ecc[2] << 16, 0x166 | 0x155a << 10);
    // An unaligned buffer gives the same code.
    static u8 shifted[513];
    memcpy(shifted + 1, sector, 512);
    u8 ecc2[3];
    qrnlnand_Hamming_ecc(shifted + 1, ecc2);
    KEXPECT_MEMEQ(ecc, ecc2, 3);
}

KTEST_STAGE(KTEST_CORE, qrnlnand, address_programming)
{
    fake_chip f;
    f.chip.chipSize = 128 << 20;
    f.chip.csi = 1;
    f.ctrl.CS[1] = 1;
    f.chip.noAddrXor = 1;
    KEXPECT_EQ(qrnlnand_ctrl_writeAddr(&f.chip, 0x7fe0200, 0), 0x7fe0200u);
    KEXPECT_EQ(regs[(REG_CMD_ADDR - REG_REVISION) / 4], 0x7fe0200u);
    // Chip select 1 appears from bit 16 up; the upper address bits below it are zero here.
    KEXPECT_EQ(regs[(REG_CMD_EXT_ADDR - REG_REVISION) / 4], 0x10000u);

    f.chip.noAddrXor = 0;
    f.chip.pbase = 0x18000000;
    f.chip.csi = 0;
    f.ctrl.CS[0] = 0;
    qrnlnand_ctrl_writeAddr(&f.chip, 0x200, 0);
    // With noAddrXor clear, the chip's pbase is merged into the address: 0x18000000 and 0x200 give
    // 0x18000200.
    KEXPECT_EQ(regs[(REG_CMD_ADDR - REG_REVISION) / 4], 0x18000200u);
    KEXPECT_EQ(regs[(REG_CMD_EXT_ADDR - REG_REVISION) / 4], 0u);
    // A last argument of 1 sends the address to the end address register instead.
    qrnlnand_ctrl_writeAddr(&f.chip, 0x400, 1);
    KEXPECT_EQ(regs[(REG_CMD_END_ADDR - REG_REVISION) / 4], 0x18000400u);

    // A chip above 4 GB carries the upper address bits.
    f.chip.chipSize = 8ull << 30;
    f.chip.noAddrXor = 1;
    // The 33-bit address is split: the low 32 bits go to REG_CMD_ADDR and the remaining 1 to the
    // extended register.
    qrnlnand_ctrl_writeAddr(&f.chip, 0x123456000ull, 0);
    KEXPECT_EQ(regs[(REG_CMD_ADDR - REG_REVISION) / 4], 0x23456000u);
    KEXPECT_EQ(regs[(REG_CMD_EXT_ADDR - REG_REVISION) / 4], 0x1u);
}

KTEST_STAGE(KTEST_CORE, qrnlnand, configuration_decode)
{
    fake_chip f;
    KEXPECT_EQ(qrnlnand_decode_config(&f.chip, 0x15142200), 0);
    KEXPECT_EQ(f.chip.blockSize, 128u << 10);
    KEXPECT_EQ(f.chip.pageSize, 2048u);
    KEXPECT_EQ(f.chip.chipSize, 128ull << 20);
    KEXPECT_EQ(f.chip.busWidth, 1u);
    KEXPECT_EQ(f.chip.erase_shift, 17);
    KEXPECT_EQ(f.chip.page_mask, 2047u);
    // This word differs from the accepted one only in bit 21, which is enough for a refusal.
    KEXPECT_EQ(qrnlnand_decode_config(&f.chip, 0x15342200), -EINVAL);

    // 65536 pages: 4 full, 2 column, 2 block address bytes; 131072: 5, 2, 3.
    f.chip.page_shift = 11;
    f.chip.chipSize = 128 << 20;
    KEXPECT_EQ(qrnlnand_compute_adr_bytes(&f.chip, 0x15000000), 0x15042200u);
    f.chip.chipSize = 256 << 20;
    // The three count fields start out as 7, which shows that they are replaced: merely OR-ing in
    // 5, 2 and 3 would leave 7 in each.
    KEXPECT_EQ(qrnlnand_compute_adr_bytes(&f.chip, 0x15077700), 0x15052300u);
    // A zero size needs no block address bytes, so the full count falls to the 2 column bytes.
    f.chip.chipSize = 0;
    KEXPECT_EQ(qrnlnand_compute_adr_bytes(&f.chip, 0x15077700), 0x15022000u);
}

KTEST_STAGE(KTEST_CORE, qrnlnand, status_wait)
{
    fake_chip f;
    u32 status = 0;
    // Writing needs the flash ready too, not only the controller.
    status_reads = 0;
    status_busy_reads = 5;
    KEXPECT_EQ(qrnlnand_wait(&f.mtd, QRNLNAND_WRITING, &status), 0);
    KEXPECT_EQ(status_reads, 6);
    KEXPECT_EQ(status, STATUS_CTRL_READY | STATUS_FLASH_READY);
    status_reads = 0;
    // The script still holds five busy reads, but a read operation accepts the controller alone
    // and finishes on the first.
    KEXPECT_EQ(qrnlnand_wait(&f.mtd, QRNLNAND_READING, &status), 0);
    KEXPECT_EQ(status_reads, 1);
}

KTEST_STAGE(KTEST_CORE, qrnlnand, memory_table_codes)
{
    fake_chip f;
    // Two bits per block, lowest first: 0xe4 is 11 10 01 00, so blocks 0 to 3 hold codes 0 to 3.
    u8 table[1] = {0xe4};  // blocks 0-3: good, worn out, reserved, factory bad
    f.chip.bbt = table;
    f.chip.bbt_erase_shift = 17;
    f.chip.deviceSize = 4 << 17;
    // With the last argument set, only the reserved block changes from bad to usable; worn out and
    // factory bad blocks stay bad.
    const int bad[4] = {0, 1, 1, 1}, allowed[4] = {0, 1, 0, 1};
    for (int b = 0; b < 4; b++) {
        KEXPECT_EQ(qrnlnand_isbad_bbt(&f.mtd, (u64)b << 17, 0), bad[b]);
        KEXPECT_EQ(qrnlnand_isbad_bbt(&f.mtd, (u64)b << 17, 1), allowed[b]);
    }
    // The first offset past the four-block device is an error, not a good or bad answer.
    KEXPECT_EQ(qrnlnand_isbad_bbt(&f.mtd, 4 << 17, 0), -EINVAL);
}
