// The data of the SoC NAND driver: the chip table, the out-of-band layouts
// of each page size and ECC code, the ECC bytes per level, and the
// descriptors of the on-flash bad-block tables and factory markers.
#include "qrnlnand.h"

#include <drelm/kernel.h>

namespace {

// Builds the driver's tables from small constexpr helpers, so that a chip row, an OOB layout or a
// bad-block descriptor is one line of parameters. The tables depend on each other: the ECC bytes
// per step of a BCH layout equal the entry for its level in qrnlnand_eccbytes, and the pattern and
// version offsets of a bad-block table have to miss the ECC positions of the layout it is used
// with. The one function that runs later sums the free ranges of a layout and stores the total in
// it, so the layouts cannot be const.
constexpr u32 rev(u32 major, u32 minor) { return major << 16 | minor << 8; }

// The values are matched to the members of qrnlnand_chip_desc by position alone. A member inserted
// or moved in the struct shifts them, and as most are plain integers the compiler may accept it.
// The last two ID bytes and the fifth one stay 0 here.
constexpr qrnlnand_chip_desc row(u8 maker, u8 device, const char* name, u32 blocks, u32 options, u32 decode, u32 nop,
                                 u32 minrev, u32 ecc = 0)
{
    return {{maker, device, 0, 0}, 0, name, ecc, 0, blocks, options, decode, 0, 0, nop, minrev};
}

// For chips that share maker and device bytes and differ only in the later ones, such as the three
// 0xec, 0xd7 rows. The fifth byte goes into a member of its own, after the four-byte array.
constexpr qrnlnand_chip_desc row5(const u8 (&id)[5], const char* name, u32 blocks, u32 decode, u32 nop, u32 minrev)
{
    return {{id[0], id[1], id[2], id[3]}, id[4], name, 0, 0, blocks, QRNLNAND_OPT_FLASH_BBT, decode, 0, 0, nop, minrev};
}

constexpr u32 BBT = QRNLNAND_OPT_FLASH_BBT;

// A layout built slice by slice: every 512-byte step owns `slice` OOB bytes,
// of which [ecc_first, ecc_first + ecc_count) hold its ECC.
struct free_range {
    u32 offset, length;
};

// Free bytes: the head ranges, then (k * slice + tail_offset, tail_length)
// for the steps k in [tail_from, tail_to), then one last range.
constexpr nand_ecclayout layout(u32 steps, u32 slice, u32 ecc_first, u32 ecc_count, const free_range* head, int nhead,
                                u32 tail_from, u32 tail_to, u32 tail_offset, u32 tail_length,
                                free_range last = {0, 0})
{
    // Starting from zero matters twice: eccbytes is the write index of the loop below, and the
    // first oobfree entry left with length 0 ends the list for qrnlnand_layout_oobavail.
    nand_ecclayout l{};
    // For kOob64 (4 steps, slice 16, ecc_first 6, ecc_count 3) this gives 6, 7, 8, 22, 23, 24, 38,
    // 39, 40, 54, 55, 56 and eccbytes 12.
    for (u32 k = 0; k < steps; k++)
        for (u32 j = 0; j < ecc_count; j++)
            l.eccpos[l.eccbytes++] = k * slice + ecc_first + j;
    int n = 0;
    for (int i = 0; i < nhead; i++)
        l.oobfree[n++] = {head[i].offset, head[i].length};
    // A tail_length of 0 switches the tail off whatever tail_to says; layouts whose head lists
    // every range rely on that. For kOob128 the tail is 13 bytes at 9, 25 and so on up to 105.
    for (u32 k = tail_from; tail_length && k < tail_to; k++)
        l.oobfree[n++] = {k * slice + tail_offset, tail_length};
    // Needed where the final range is shorter than the tail's: in kOob128, 13 bytes from 121 would
    // run past byte 127, so it ends with 7.
    if (last.length)
        l.oobfree[n++] = {last.offset, last.length};
    return l;
}

// Byte 5 is in neither this list nor the ECC bytes 6 to 8, because the smallpage markers below are
// read there.
constexpr free_range kFree16[] = {{0, 5}, {9, 7}};
// Starts at 2 to keep the two-byte largepage marker out of the free bytes. The gaps between the
// ranges are the ECC bytes.
constexpr free_range kFree64[] = {{2, 4}, {9, 13}, {25, 13}, {41, 13}, {57, 7}};
constexpr free_range kFree128Head[] = {{2, 4}};
constexpr free_range kFreeBch4_512[] = {{0, 5}, {7, 2}};
// In the first step of this and the next three lists byte 0 is kept for the marker. Later steps
// have none, so their tail range starts at 0 and is one byte longer: 9 against 8 here.
constexpr free_range kFreeBch4[] = {{1, 8}};
constexpr free_range kFreeBch8_16[] = {{1, 2}};
constexpr free_range kFreeBch8_27[] = {{1, 13}};
constexpr free_range kFreeBch12_27[] = {{1, 6}};

// Checks ECC positions against one another and against the free ranges, whose end is exclusive. As
// it is constexpr, an overlap in the layouts asserted below stops the build and costs nothing at
// run time.
template <typename T>
constexpr bool ranges_disjoint(const T& l)
{
    for (u32 i = 0; i < l.eccbytes; i++) {
        for (u32 j = i + 1; j < l.eccbytes; j++)
            if (l.eccpos[i] == l.eccpos[j])
                return false;
        for (const nand_oobfree& f : l.oobfree)
            if (f.length && l.eccpos[i] >= f.offset && l.eccpos[i] < f.offset + f.length)
                return false;
    }
    return true;
}

constexpr nand_ecclayout kOob16 = layout(1, 16, 6, 3, kFree16, 2, 0, 1, 0, 0);
constexpr nand_ecclayout kOob64 = layout(4, 16, 6, 3, kFree64, 5, 0, 4, 0, 0);
constexpr nand_ecclayout kOob128 = layout(8, 16, 6, 3, kFree128Head, 1, 0, 7, 9, 13, {121, 7});
static_assert(ranges_disjoint(kOob16) && ranges_disjoint(kOob64) && ranges_disjoint(kOob128));

}  // namespace

extern "C" {

// The array size is fixed by QRNLNAND_NUM_CHIPS: one row too many does not compile, while a
// missing row leaves a zeroed entry with a null name at the end. The first row is spelled out
// because it sets two members that row() leaves at 0.
qrnlnand_chip_desc qrnlnand_chips[QRNLNAND_NUM_CHIPS] = {
    {{0xec, 0xf1, 0, 0}, 0, "Samsung K9F1G08U0A", 0, 0, 0, BBT, 0, 0x4232222d, 0xd94, 8, 0},
    row(0x20, 0x76, "ST ST_NAND512W3A", 0, BBT, 0, 8, 0),
    row(0x20, 0x75, "ST ST_NAND256W3A", 0, BBT, 0, 8, 0),
    row(0xad, 0xf1, "Hynix HY27UF081G2A", 0, BBT, 0, 8, 0),
    row(0xec, 0xda, "Samsung K9F2G08U0A", 0, BBT, 0, 4, rev(2, 1)),
    row(0xec, 0xd3, "Samsung K9F8G08U0M", 0, BBT, 0x7, 4, rev(2, 1)),
    row(0xad, 0xda, "Hynix HY27UF082G2A", 0, BBT, 0, 8, 0),
    row(0xad, 0xdc, "Hynix HY27U4G8F2D", 0, BBT, 0x10007, 4, 0),
    row(0x01, 0x76, "SPANSION S30ML512P_08", 0, BBT, 0, 8, 0),
    row(0x01, 0x56, "SPANSION S30ML512P_16", 0, BBT, 0, 8, 0),
    row(0x01, 0x75, "SPANSION S30ML256P_08", 0, BBT, 0, 8, 0),
    row(0x01, 0x55, "SPANSION S30ML256P_16", 0, BBT, 0, 8, 0),
    row(0x01, 0x73, "SPANSION S30ML128P_08", 0, BBT, 0, 8, 0),
    row(0x01, 0x53, "SPANSION S30ML128P_16", 0, BBT, 0, 8, 0),
    row(0x01, 0xf1, "SPANSION_S30ML01GP_08", 0, BBT, 0, 8, 0),
    row(0x01, 0xc1, "SPANSION_S30ML01GP_16", 0, BBT, 0, 8, 0),
    row(0x01, 0xda, "SPANSION_S30ML02GP_08", 0, BBT, 0, 8, 0),
    row(0x01, 0xca, "SPANSION_S30ML02GP_16", 0, BBT, 0, 8, 0),
    row(0x01, 0xdc, "SPANSION_S30ML04GP_08", 0, BBT, 0, 8, 0),
    row(0x01, 0xcc, "SPANSION_S30ML04GP_16", 0, BBT, 0, 8, 0),
    row(0x20, 0x73, "ST NAND128W3A", 0, BBT, 0, 8, 0),
    row(0x20, 0xf1, "ST NAND01GW3B2B", 1024, BBT, 0, 4, rev(2, 0)),
    row(0x20, 0xda, "ST NAND02GW3B2C", 2048, BBT, 0, 4, rev(2, 0)),
    row(0x20, 0xdc, "ST NAND04GW3B2B", 0, BBT, 0, 4, rev(2, 0)),
    row(0x20, 0xd3, "ST NAND08GW3B2A", 0, BBT, 0, 4, rev(2, 0)),
    row5({0xec, 0xd7, 0x55, 0xb6, 0x78}, "Samsung K9LBG08U0M", 0, 0x7, 1, rev(3, 0)),
    row5({0xec, 0xd7, 0xd5, 0x29, 0x38}, "Samsung K9LBG08UD", 8192, 0x39, 1, rev(3, 0)),
    row5({0xec, 0xd7, 0xc5, 0x72, 0x54}, "Samsung K9LBG08UD", 4096, 0x39, 1, rev(5, 0)),
    row5({0xec, 0xd5, 0x94, 0x29, 0x34}, "Samsung K9GAG08U0D", 4096, 0x39, 1, rev(3, 0)),
    row5({0xec, 0xd5, 0x84, 0x72, 0x50}, "Samsung K9GAG08U0E", 2048, 0x39, 1, rev(5, 0)),
    row(0xad, 0xd3, "HYNIX_HY27UT088G2A", 0, 0x120000, 0x7, 1, rev(3, 0)),
    row(0xad, 0xd5, "HYNIX_HY27UAG8T2M", 0, 0x120000, 0x7, 1, rev(3, 0)),
    row(0x98, 0xd1, "TOSHIBA TC58NVG0S3ETA00", 1024, BBT, 0x7, 4, rev(2, 0), 1),
    row(0x98, 0xda, "TOSHIBA TC58NVG1S3ETAI5", 2048, BBT, 0x7, 4, rev(2, 0), 1),
    row(0x98, 0xd3, "TOSHIBA TC58NVG3S0ETA00", 4096, BBT, 0x7, 4, rev(3, 0), 4),
    row(0x2c, 0xf1, "MICRON MT29F1G08ABA", 0, BBT, 0xa0000, 4, rev(3, 0)),
    row(0x2c, 0xda, "MICRON MT29F2G08ABA", 0, BBT, 0xa0000, 4, rev(3, 0)),
    row(0x2c, 0xdc, "MICRON MT29F4G08ABA", 0, BBT, 0x7, 4, rev(3, 0)),
    row(0x2c, 0x38, "MICRON MT29F8G08ABA", 0, BBT, 0x40000, 4, rev(3, 0)),
    row(0x00, 0x00, "UNSUPPORTED NAND CHIP", 0, BBT, 0, 0, 0),
};

// Indexed by ECC level. Entries 4, 8 and 12 are the 7, 13 and 20 given as ecc_count to the BCH
// layouts below, so the two must change together.
const u32 qrnlnand_eccbytes[16] = {0, 2, 4, 5, 7, 9, 10, 12, 13, 15, 17, 18, 20, 0, 0, 3};

nand_ecclayout qrnlnand_oob_16 = kOob16;
nand_ecclayout qrnlnand_oob_64 = kOob64;
nand_ecclayout qrnlnand_oob_128 = kOob128;
nand_ecclayout qrnlnand_oob_bch4_512 = layout(1, 16, 9, 7, kFreeBch4_512, 2, 0, 1, 0, 0);
// The 64 bytes are used up exactly: 4 * 7 = 28 of ECC, 8 + 3 * 9 = 35 free, and byte 0.
nand_ecclayout qrnlnand_oob_bch4_2k = layout(4, 16, 9, 7, kFreeBch4, 1, 1, 4, 0, 9);
nand_ecclayout qrnlnand_oob_bch4_4k = layout(8, 16, 9, 7, kFreeBch4, 1, 1, 8, 0, 9);
nand_ecclayout qrnlnand_oob_bch4_8k = layout(16, 16, 9, 7, kFreeBch4, 1, 1, 16, 0, 9);
nand_ecclayout qrnlnand_oob_bch8_16_2k = layout(4, 16, 3, 13, kFreeBch8_16, 1, 1, 4, 0, 3);
nand_ecclayout qrnlnand_oob_bch8_16_4k = layout(8, 16, 3, 13, kFreeBch8_16, 1, 1, 8, 0, 3);
nand_ecclayout qrnlnand_oob_bch8_16_8k = layout(16, 16, 3, 13, kFreeBch8_16, 1, 1, 16, 0, 3);
// With 27 bytes per step, 8 steps take 216 OOB bytes: 8 * 13 = 104 of ECC, 13 + 7 * 14 = 111 free,
// and byte 0.
nand_ecclayout qrnlnand_oob_bch8_27_4k = layout(8, 27, 14, 13, kFreeBch8_27, 1, 1, 8, 0, 14);
nand_ecclayout qrnlnand_oob_bch8_27_8k = layout(16, 27, 14, 13, kFreeBch8_27, 1, 1, 16, 0, 14);
nand_ecclayout qrnlnand_oob_bch12_27_4k = layout(8, 27, 7, 20, kFreeBch12_27, 1, 1, 8, 0, 7);
nand_ecclayout qrnlnand_oob_bch12_27_8k = layout(16, 27, 7, 20, kFreeBch12_27, 1, 1, 16, 0, 7);

// Counts up to the first range of length 0, so ranges must be stored without gaps. It starts again
// from 0, and a repeated call gives the same total: 5 + 7 = 12 for qrnlnand_oob_16.
u32 qrnlnand_layout_oobavail(nand_ecclayout* layout)
{
    layout->oobavail = 0;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && layout->oobfree[i].length; i++)
        layout->oobavail += layout->oobfree[i].length;
    return layout->oobavail;
}

// Bad-block table descriptors: 2 bits per block, from the last block down,
// versioned, created when missing and written back.
namespace {
constexpr u8 bbt_pattern[] = {'B', 'b', 't', '0'};
constexpr u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
constexpr u8 scan_ff_pattern[] = {0xff, 0xff};
constexpr u8 scan_agand_pattern[] = {0x1c, 0x71, 0xc7, 0x1c, 0x71, 0xc7};
// The assertion below pins the combined value, so a flag renumbered in the header cannot silently
// change these descriptors.
constexpr u32 BBT_OPTS = 2 | BBT_FROM_LAST_BLOCK | BBT_HAS_VERSION | BBT_MAY_CREATE | BBT_MAY_WRITE;
static_assert(BBT_OPTS == 0x2312);

// The 4 is the pattern length and fits both four-byte patterns; a pattern of another size needs
// its own length here.
constexpr nand_bbt_descr table(u32 options, s32 offs, s32 veroffs, s32 maxblocks, const u8* pattern)
{
    return {options, {}, offs, veroffs, {}, 4, maxblocks, 0, pattern};
}
constexpr nand_bbt_descr marker(u32 options, s32 offs, s32 len, const u8* pattern)
{
    return {options, {}, offs, 0, {}, len, 0, 0, pattern};
}
}  // namespace

// The pattern takes bytes 9 to 12 and the version byte 13, inside the free range that starts at 9
// in the 16, 64 and 128-byte layouts.
const nand_bbt_descr bbt_main_descr = table(BBT_OPTS, 9, 13, 4, bbt_pattern);
const nand_bbt_descr bbt_mirror_descr = table(BBT_OPTS, 9, 13, 4, mirror_pattern);
// With qrnlnand_oob_bch4_512, the pattern in bytes 1 to 4 and the version at 6 step around marker
// byte 5 and stay below the ECC at 9.
const nand_bbt_descr bbt_slc_bch4_main_descr = table(BBT_OPTS, 1, 6, 8, bbt_pattern);
const nand_bbt_descr bbt_slc_bch4_mirror_descr = table(BBT_OPTS, 1, 6, 8, mirror_pattern);
const nand_bbt_descr bbt_bch4_main_descr = table(BBT_OPTS, 1, 5, 8, bbt_pattern);
const nand_bbt_descr bbt_bch4_mirror_descr = table(BBT_OPTS, 1, 5, 8, mirror_pattern);
// The first step of the bch8_16 layouts has just two free bytes, 1 and 2, too few for a pattern.
// Counted through the free ranges, positions 0 to 3 are bytes 1, 2, 16 and 17, and position 4 is
// byte 18.
const nand_bbt_descr bbt_bch8_16_main_descr = table(BBT_OPTS | BBT_IN_FREE_BYTES, 0, 4, 8, bbt_pattern);
const nand_bbt_descr bbt_bch8_16_mirror_descr = table(BBT_OPTS | BBT_IN_FREE_BYTES, 0, 4, 8, mirror_pattern);

const nand_bbt_descr smallpage_memorybased = marker(BBT_SCAN_TWO_PAGES, 5, 1, scan_ff_pattern);
const nand_bbt_descr smallpage_flashbased = marker(BBT_SCAN_TWO_PAGES, 5, 1, scan_ff_pattern);
const nand_bbt_descr largepage_memorybased = marker(BBT_SCAN_TWO_PAGES, 0, 2, scan_ff_pattern);
const nand_bbt_descr largepage_flashbased = marker(BBT_SCAN_TWO_PAGES, 0, 2, scan_ff_pattern);
// One byte only: in the BCH layouts byte 1 is already free for other data, so a two-byte check as
// for largepage would read that data as part of the marker.
const nand_bbt_descr bch4_flashbased = marker(BBT_SCAN_TWO_PAGES, 0, 1, scan_ff_pattern);
const nand_bbt_descr agand_flashbased = marker(BBT_SCAN_EMPTY | BBT_SCAN_ALL_PAGES, 32, 6, scan_agand_pattern);

}  // extern "C"
