// Device identification and configuration, transfer modes and timings, and
// the list of drives that need quirks.
#include "libata.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/hexdump.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

// ---- Quirk list -----------------------------------------------------------------------

struct ata_blacklist_entry {
    // Glob pattern compared with the entire model string, so "CRD-84" does not match "CRD-8400B";
    // a prefix entry needs a trailing '*'. A null pointer here ends the table.
    const char* model_num;
    // Glob pattern for the firmware revision. Null accepts every revision of the model.
    const char* model_rev;
    // ATA_HORKAGE_* bits, which may be ORed together when a drive has several quirks.
    unsigned long horkage;
};

// Searched from top to bottom, and the first entry whose model and revision both match supplies
// the result. Flags of later matching entries are not added, so a drive with two quirks needs both
// bits in the one entry that is reached first.
static constexpr ata_blacklist_entry ata_device_blacklist[] = {
    {"WDC AC11000H", nullptr, ATA_HORKAGE_NODMA},
    {"WDC AC22100H", nullptr, ATA_HORKAGE_NODMA},
    {"WDC AC32500H", nullptr, ATA_HORKAGE_NODMA},
    {"WDC AC33100H", nullptr, ATA_HORKAGE_NODMA},
    {"WDC AC31600H", nullptr, ATA_HORKAGE_NODMA},
    {"WDC AC32100H", "24.09P07", ATA_HORKAGE_NODMA},
    {"WDC AC23200L", "21.10N21", ATA_HORKAGE_NODMA},
    {"Compaq CRD-8241B", nullptr, ATA_HORKAGE_NODMA},
    {"CRD-8400B", nullptr, ATA_HORKAGE_NODMA},
    {"CRD-848[02]B", nullptr, ATA_HORKAGE_NODMA},
    {"CRD-84", nullptr, ATA_HORKAGE_NODMA},
    {"SanDisk SDP3B", nullptr, ATA_HORKAGE_NODMA},
    {"SanDisk SDP3B-64", nullptr, ATA_HORKAGE_NODMA},
    {"SANYO CD-ROM CRD", nullptr, ATA_HORKAGE_NODMA},
    {"HITACHI CDR-8", nullptr, ATA_HORKAGE_NODMA},
    {"HITACHI CDR-8[34]35", nullptr, ATA_HORKAGE_NODMA},
    {"Toshiba CD-ROM XM-6202B", nullptr, ATA_HORKAGE_NODMA},
    {"TOSHIBA CD-ROM XM-1702BC", nullptr, ATA_HORKAGE_NODMA},
    {"CD-532E-A", nullptr, ATA_HORKAGE_NODMA},
    {"E-IDE CD-ROM CR-840", nullptr, ATA_HORKAGE_NODMA},
    {"CD-ROM Drive/F5A", nullptr, ATA_HORKAGE_NODMA},
    {"WPI CDD-820", nullptr, ATA_HORKAGE_NODMA},
    {"SAMSUNG CD-ROM SC-148C", nullptr, ATA_HORKAGE_NODMA},
    {"SAMSUNG CD-ROM SC", nullptr, ATA_HORKAGE_NODMA},
    {"ATAPI CD-ROM DRIVE 40X MAXIMUM", nullptr, ATA_HORKAGE_NODMA},
    {"_NEC DV5800A", nullptr, ATA_HORKAGE_NODMA},
    {"SAMSUNG CD-ROM SN-124", "N001", ATA_HORKAGE_NODMA},
    {"Seagate STT20000A", nullptr, ATA_HORKAGE_NODMA},
    {" 2GB ATA Flash Disk", "ADMA428M", ATA_HORKAGE_NODMA},
    {"Config  Disk", nullptr, ATA_HORKAGE_DISABLE},
    {"TORiSAN DVD-ROM DRD-N216", nullptr, ATA_HORKAGE_MAX_SEC_128},
    {"QUANTUM DAT    DAT72-000", nullptr, ATA_HORKAGE_ATAPI_MOD16_DMA},
    {"Slimtype DVD A  DS8A8SH", nullptr, ATA_HORKAGE_MAX_SEC_LBA48},
    {"WDC WD740ADFD-00", nullptr, ATA_HORKAGE_NONCQ},
    {"WDC WD740ADFD-00NLR1", nullptr, ATA_HORKAGE_NONCQ},
    {"FUJITSU MHT2060BH", nullptr, ATA_HORKAGE_NONCQ},
    {"Maxtor *", "BANC*", ATA_HORKAGE_NONCQ},
    {"Maxtor 7V300F0", "VA111630", ATA_HORKAGE_NONCQ},
    {"ST380817AS", "3.42", ATA_HORKAGE_NONCQ},
    {"ST3160023AS", "3.42", ATA_HORKAGE_NONCQ},
    {"OCZ CORE_SSD", "02.10104", ATA_HORKAGE_NONCQ},
    {"ST31500341AS", "SD1[5-9]", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},
    {"ST31000333AS", "SD1[5-9]", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},
    {"ST3640[36]23AS", "SD1[5-9]", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},
    {"ST3320[68]13AS", "SD1[5-9]", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},
    {"HTS541060G9SA00", "MB3OC60D", ATA_HORKAGE_NONCQ},
    {"HTS541080G9SA00", "MB4OC60D", ATA_HORKAGE_NONCQ},
    {"HTS541010G9SA00", "MBZOC60D", ATA_HORKAGE_NONCQ},
    {"C300-CTFDDAC128MAG", "0001", ATA_HORKAGE_NONCQ},
    {"HDS724040KLSA80", "KFAOA20N", ATA_HORKAGE_BROKEN_HPA},
    {"WDC WD3200JD-00KLB0", "WD-WCAMR1130137", ATA_HORKAGE_BROKEN_HPA},
    {"WDC WD2500JD-00HBB0", "WD-WMAL71490727", ATA_HORKAGE_BROKEN_HPA},
    {"MAXTOR 6L080L4", "A93.0500", ATA_HORKAGE_BROKEN_HPA},
    {"OCZ-VERTEX", "1.30", ATA_HORKAGE_BROKEN_HPA},
    {"ST340823A", nullptr, ATA_HORKAGE_HPA_SIZE},
    {"ST320413A", nullptr, ATA_HORKAGE_HPA_SIZE},
    {"ST310211A", nullptr, ATA_HORKAGE_HPA_SIZE},
    {"QUANTUM FIREBALLlct10 05", "A03.0900", ATA_HORKAGE_IVB},
    {"TSSTcorp CDDVDW SH-S202[HJN]", "SB0[01]", ATA_HORKAGE_IVB},
    {"MTRON MSP-SATA*", nullptr, ATA_HORKAGE_BRIDGE_OK},
    {"BUFFALO HD-QSU2/R5", nullptr, ATA_HORKAGE_BRIDGE_OK},
    {"WD My Book", nullptr, ATA_HORKAGE_1_5_GBPS},
    {"Seagate FreeAgent GoFlex", nullptr, ATA_HORKAGE_1_5_GBPS},
    {"PIONEER DVD-RW  DVRTD08", nullptr, ATA_HORKAGE_NOSETXFER},
    {"PIONEER DVD-RW  DVRTD08A", nullptr, ATA_HORKAGE_NOSETXFER},
    {"PIONEER DVD-RW  DVR-215", nullptr, ATA_HORKAGE_NOSETXFER},
    {"PIONEER DVD-RW  DVR-212D", nullptr, ATA_HORKAGE_NOSETXFER},
    {"PIONEER DVD-RW  DVR-216D", nullptr, ATA_HORKAGE_NOSETXFER},
    {nullptr, nullptr, 0},
};
// The count includes the null terminator, so it has to change whenever an entry is added or
// removed.
static_assert(ARRAY_SIZE(ata_device_blacklist) == 69);

// Matches with '?', '*' and bracket sets, and returns 0 for a match and 1 for none, in the manner
// of strcmp(). Both strings have to be used up together. For example, "BANC*" accepts "BANC1G10",
// while "3.42" rejects "3.42A" because text is left over when the pattern ends.
extern "C" int glob_match(const char* text, const char* pattern)
{
    do {
        // Matched one character, or the end of both.
        if (*text == *pattern || *pattern == '?') {
            // Getting here with a null pattern character means the text ended at the same place,
            // because the two characters were equal.
            if (!*pattern++)
                return 0;
        } else {
            // A '*' also leaves the loop here and is handled below. Text that has run out cannot
            // satisfy a bracket set, so that case leaves too and ends as a mismatch.
            if (!*text || *pattern != '[')
                break;
            // Walks the set until a member equals the text character. For "[5-9]" and '7', the '5'
            // is compared and passed over, then the '-' is seen with '5' before it and '9' after
            // it, and '7' lies between them.
            while (*++pattern && *pattern != ']' && *text != *pattern) {
                // The range test is strict at both ends because the end characters are also
                // compared as ordinary members by the loop condition. A '-' straight after '[' is
                // a literal.
                if (*pattern == '-' && *(pattern - 1) != '[')
                    if (*text > *(pattern - 1) && *text < *(pattern + 1)) {
                        // Moves off the '-' to the upper bound, so that the check below sees a
                        // character other than ']' and takes it as a hit.
                        ++pattern;
                        break;
                    }
            }
            // Reaching ']' or the end of the pattern means that no member matched.
            if (!*pattern || *pattern == ']')
                return 1;
            // Skips the unused members and stops just past the ']', where the next text character
            // continues.
            while (*pattern && *pattern++ != ']')
                ;
        }
    } while (*++text && *pattern);

    // Reached with the '*' still unread, either because a character differed from it or because
    // the text ended. A trailing '*' accepts whatever is left, including nothing, so "MTRON
    // MSP-SATA*" also matches "MTRON MSP-SATA".
    if (*pattern == '*') {
        if (!*++pattern)
            return 0;
        // Tries the rest of the pattern against each remaining suffix of the text, one recursion
        // level per '*'. If no suffix fits, the text ends up empty with pattern left over, and the
        // test below reports a mismatch.
        while (*text) {
            if (glob_match(text, pattern) == 0)
                return 0;
            ++text;
        }
    }
    if (!*text && !*pattern)
        return 0;
    return 1;
}

// Returns the quirk bits for the drive described by dev->id, or 0 when it is not listed. It reads
// the IDENTIFY data, so those must already be in place and in CPU byte order. The caller merges
// the result into dev->horkage.
extern "C" unsigned int ata_dev_blacklisted(const ata_device* dev)
{
    // Each buffer has one byte more than the IDENTIFY field for the terminator that glob_match()
    // relies on.
    unsigned char model_num[ATA_ID_PROD_LEN + 1];
    unsigned char model_rev[ATA_ID_FW_REV_LEN + 1];
    ata_id_c_string(dev->id, model_num, ATA_ID_PROD, sizeof(model_num));
    ata_id_c_string(dev->id, model_rev, ATA_ID_FW_REV, sizeof(model_rev));
    for (const ata_blacklist_entry* ad = ata_device_blacklist; ad->model_num; ad++) {
        // A model match with the wrong revision does not end the search, so one model may be
        // listed several times with different revisions.
        if (!glob_match((const char*)model_num, ad->model_num)) {
            if (!ad->model_rev)
                return ad->horkage;
            if (!glob_match((const char*)model_rev, ad->model_rev))
                return ad->horkage;
        }
    }
    return 0;
}

// ---- Transfer modes -------------------------------------------------------------------

struct ata_xfer_ent {
    // shift is the bit of the class's slowest mode in a packed transfer mask, and bits is how many
    // modes the class has there. A negative shift ends the table.
    int shift, bits;
    // XFER_* number of the class's slowest mode. Within a class, mode numbers and mask bits rise
    // together, so converting between them is one addition and one subtraction.
    u8 base;
};
// Shared by the conversions between masks, mode numbers and class shifts. Each loop over it stops
// at the -1 entry.
static constexpr ata_xfer_ent ata_xfer_tbl[] = {
    {ATA_SHIFT_PIO, ATA_NR_PIO_MODES, XFER_PIO_0},
    {ATA_SHIFT_MWDMA, ATA_NR_MWDMA_MODES, XFER_MW_DMA_0},
    {ATA_SHIFT_UDMA, ATA_NR_UDMA_MODES, XFER_UDMA_0},
    {-1, 0, 0},
};

// Places three per-class masks side by side in one word, with PIO lowest and UDMA highest. The AND
// after each shift cuts bits that do not belong to the class, so a mask of ~0ul, as ata_dev_init()
// sets it, cannot spill into its neighbour.
extern "C" unsigned long ata_pack_xfermask(unsigned long pio_mask, unsigned long mwdma_mask,
                                           unsigned long udma_mask)
{
    return ((pio_mask << ATA_SHIFT_PIO) & ATA_MASK_PIO) | ((mwdma_mask << ATA_SHIFT_MWDMA) & ATA_MASK_MWDMA) |
           ((udma_mask << ATA_SHIFT_UDMA) & ATA_MASK_UDMA);
}

// Reverses ata_pack_xfermask(). Any of the three output pointers may be null if the caller does
// not need that class.
extern "C" void ata_unpack_xfermask(unsigned long xfer_mask, unsigned long* pio_mask, unsigned long* mwdma_mask,
                                    unsigned long* udma_mask)
{
    if (pio_mask)
        *pio_mask = (xfer_mask & ATA_MASK_PIO) >> ATA_SHIFT_PIO;
    if (mwdma_mask)
        *mwdma_mask = (xfer_mask & ATA_MASK_MWDMA) >> ATA_SHIFT_MWDMA;
    if (udma_mask)
        *udma_mask = (xfer_mask & ATA_MASK_UDMA) >> ATA_SHIFT_UDMA;
}

// Picks the mode of the highest set bit, so any UDMA mode beats any MWDMA mode, and both beat PIO.
// Returns 0xff when the mask is empty or its top bit belongs to no class; ata_dma_enabled() and
// ata_do_set_mode() test for that value.
extern "C" u8 ata_xfer_mask2mode(unsigned long xfer_mask)
{
    if (!xfer_mask)
        return 0xff;
    // fls() counts bits from 1, hence the subtraction. A PIO mask of 0x1f gives bit 4 and so
    // XFER_PIO_4.
    const int highbit = fls(xfer_mask) - 1;
    for (const ata_xfer_ent* ent = ata_xfer_tbl; ent->shift >= 0; ent++)
        if (highbit >= ent->shift && highbit < ent->shift + ent->bits)
            return ent->base + highbit - ent->shift;
    return 0xff;
}

// Returns the given mode together with all slower modes of its class, not a single bit. The first
// term sets every bit up to the mode, and the second clears those below the class: UDMA mode 2
// gives the three lowest UDMA bits. An unknown mode gives 0.
extern "C" unsigned long ata_xfer_mode2mask(u8 xfer_mode)
{
    for (const ata_xfer_ent* ent = ata_xfer_tbl; ent->shift >= 0; ent++)
        if (xfer_mode >= ent->base && xfer_mode < ent->base + ent->bits)
            return ((2ul << (ent->shift + xfer_mode - ent->base)) - 1) & ~((1ul << ent->shift) - 1);
    return 0;
}

// Returns the class shift, which also serves as the class identifier in dev->xfer_shift, or -1 for
// a mode outside the three classes. The single-word DMA modes and 0xff fall in the latter group,
// and ata_timing_cycle2mode() uses that to stop.
extern "C" int ata_xfer_mode2shift(unsigned long xfer_mode)
{
    for (const ata_xfer_ent* ent = ata_xfer_tbl; ent->shift >= 0; ent++)
        if (xfer_mode >= ent->base && xfer_mode < (unsigned long)ent->base + ent->bits)
            return ent->shift;
    return -1;
}

// Takes a packed mask, not a mode number, and names its highest bit. To name a mode, convert it
// with ata_xfer_mode2mask() first.
extern "C" const char* ata_mode_string(unsigned long xfer_mask)
{
    // Indexed by bit number in the packed mask: 7 PIO, 5 MWDMA and 8 UDMA names. The order and the
    // counts must agree with the ATA_SHIFT_* and ATA_NR_* layout, or modes are reported under
    // wrong names.
    static const char* const xfer_mode_str[] = {
        "PIO0",    "PIO1",    "PIO2",    "PIO3",    "PIO4",     "PIO5",     "PIO6",
        "MWDMA0",  "MWDMA1",  "MWDMA2",  "MWDMA3",  "MWDMA4",   "UDMA/16",  "UDMA/25",
        "UDMA/33", "UDMA/44", "UDMA/66", "UDMA/100", "UDMA/133", "UDMA7",
    };
    // An empty mask gives -1, which the range test turns into "<n/a>".
    const int highbit = fls(xfer_mask) - 1;
    if (highbit >= 0 && highbit < (int)ARRAY_SIZE(xfer_mode_str))
        return xfer_mode_str[highbit];
    return "<n/a>";
}

// Builds the packed mask of the modes the drive itself claims, from its IDENTIFY data. Port, cable
// and quirk limits are applied separately in ata_dev_xfermask().
extern "C" unsigned long ata_id_xfermask(const u16* id)
{
    unsigned long pio_mask, mwdma_mask, udma_mask;
    // This validity bit covers the newer PIO word, whose two low bits stand for PIO3 and PIO4.
    // They are moved up by three and PIO0 to PIO2 are taken as given: a value of 3 becomes 0x18 |
    // 0x7 = 0x1f.
    if (id[ATA_ID_FIELD_VALID] & (1 << 1)) {
        pio_mask = id[ATA_ID_PIO_MODES] & 0x03;
        pio_mask <<= 3;
        pio_mask |= 0x7;
    } else {
        // Older drives give just the number of their fastest PIO mode in the high byte. Mode 2
        // becomes (2 << 2) - 1 = 7, that is PIO0 to PIO2. A number of 5 or more is not believed
        // and leaves PIO0 alone.
        const u8 mode = (id[ATA_ID_OLD_PIO_MODES] >> 8) & 0xFF;
        pio_mask = mode < 5 ? (2u << mode) - 1 : 1;
    }
    // Just the low bits list supported modes; the high byte of this word tells which mode is
    // selected, as ata_dev_set_mode() uses it.
    mwdma_mask = id[ATA_ID_MWDMA_MODES] & 0x07;
    // CompactFlash cards report their extra modes as small counts. A PIO value of 1 adds PIO5, and
    // 2 or more adds PIO6 as well; the DMA field adds MWDMA3 and MWDMA4 in the same way.
    if (ata_id_is_cfa(id)) {
        const int pio = (id[ATA_ID_CFA_MODES] >> 0) & 0x7;
        const int dma = (id[ATA_ID_CFA_MODES] >> 3) & 0x7;
        if (pio)
            pio_mask |= 1 << 5;
        if (pio > 1)
            pio_mask |= 1 << 6;
        if (dma)
            mwdma_mask |= 1 << 3;
        if (dma > 1)
            mwdma_mask |= 1 << 4;
    }
    // Without the validity bit the UDMA word has no meaning, so the drive is treated as having no
    // UDMA.
    udma_mask = 0;
    if (id[ATA_ID_FIELD_VALID] & (1 << 2))
        udma_mask = id[ATA_ID_UDMA_MODES] & 0xff;
    return ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
}

// Minimum times in nanoseconds, one row per mode, with the columns in the order setup, act8b,
// rec8b, cyc8b, active, recover, dmack_hold, cycle, udma. Rows must stay sorted by mode number,
// because ata_timing_find_mode() stops at the first row that is not smaller and
// ata_timing_cycle2mode() steps from row to row. UDMA rows fill just the last column.
static constexpr ata_timing ata_timing_tbl[] = {
    {XFER_PIO_0, 70, 290, 240, 600, 165, 150, 0, 600, 0},
    {XFER_PIO_1, 50, 290, 93, 383, 125, 100, 0, 383, 0},
    {XFER_PIO_2, 30, 290, 40, 330, 100, 90, 0, 240, 0},
    {XFER_PIO_3, 30, 80, 70, 180, 80, 70, 0, 180, 0},
    {XFER_PIO_4, 25, 70, 25, 120, 70, 25, 0, 120, 0},
    {XFER_PIO_5, 15, 65, 25, 100, 65, 25, 0, 100, 0},
    {XFER_PIO_6, 10, 55, 20, 80, 55, 20, 0, 80, 0},
    {XFER_SW_DMA_0, 120, 0, 0, 0, 480, 480, 50, 960, 0},
    {XFER_SW_DMA_1, 90, 0, 0, 0, 240, 240, 30, 480, 0},
    {XFER_SW_DMA_2, 60, 0, 0, 0, 120, 120, 20, 240, 0},
    {XFER_MW_DMA_0, 60, 0, 0, 0, 215, 215, 20, 480, 0},
    {XFER_MW_DMA_1, 45, 0, 0, 0, 80, 50, 5, 150, 0},
    {XFER_MW_DMA_2, 25, 0, 0, 0, 70, 25, 5, 120, 0},
    {XFER_MW_DMA_3, 25, 0, 0, 0, 65, 25, 5, 100, 0},
    {XFER_MW_DMA_4, 25, 0, 0, 0, 55, 20, 5, 80, 0},
    {XFER_UDMA_0, 0, 0, 0, 0, 0, 0, 0, 0, 120},
    {XFER_UDMA_1, 0, 0, 0, 0, 0, 0, 0, 0, 80},
    {XFER_UDMA_2, 0, 0, 0, 0, 0, 0, 0, 0, 60},
    {XFER_UDMA_3, 0, 0, 0, 0, 0, 0, 0, 0, 45},
    {XFER_UDMA_4, 0, 0, 0, 0, 0, 0, 0, 0, 30},
    {XFER_UDMA_5, 0, 0, 0, 0, 0, 0, 0, 0, 20},
    {XFER_UDMA_6, 0, 0, 0, 0, 0, 0, 0, 0, 15},
    {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// 22 modes and the 0xFF end row.
static_assert(ARRAY_SIZE(ata_timing_tbl) == 23);

// Returns the row for a mode, or null if the table has a gap there. The value 0xff finds the end
// row rather than null, so "no mode" has to be caught by the caller.
extern "C" const ata_timing* ata_timing_find_mode(u8 xfer_mode)
{
    const ata_timing* t = ata_timing_tbl;
    // Needs no bounds check, since a u8 cannot exceed the 0xFF of the last row.
    while (xfer_mode > t->mode)
        t++;
    if (xfer_mode == t->mode)
        return t;
    // One flag for the whole system, so an unknown mode is logged the first time and later
    // failures are silent.
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s: unable to find timing for xfer_mode 0x%x\n", __func__, xfer_mode);
    }
    return nullptr;
}

// Converts a time to clock counts, rounding up so that the result is not shorter than the time
// asked for. The factor 1000 means that unit is in picoseconds when v is in nanoseconds: 70 ns
// with a 30000 ps clock gives 99999 / 30000 = 3 clocks.
static unsigned short ata_quantize(unsigned int v, int unit)
{
    return v ? (unsigned short)((v * 1000 + unit - 1) / unit) : 0;
}

// Uses clock period T for everything except the UDMA time, which is counted in UT. The input and
// output may be the same object, as in ata_timing_compute(), because each field is read before it
// is overwritten. The mode field is not copied.
static void ata_timing_quantize(const ata_timing* t, ata_timing* q, int T, int UT)
{
    q->setup = ata_quantize(t->setup, T);
    q->act8b = ata_quantize(t->act8b, T);
    q->rec8b = ata_quantize(t->rec8b, T);
    q->cyc8b = ata_quantize(t->cyc8b, T);
    q->active = ata_quantize(t->active, T);
    q->recover = ata_quantize(t->recover, T);
    q->dmack_hold = ata_quantize(t->dmack_hold, T);
    q->cycle = ata_quantize(t->cycle, T);
    q->udma = ata_quantize(t->udma, UT);
}

// Takes the larger, and so slower, value of each field selected by what. Fields that are not
// selected keep whatever m already holds, and m may be the same object as a or b. Both inputs must
// be in the same unit, either nanoseconds or clocks.
extern "C" void ata_timing_merge(const ata_timing* a, const ata_timing* b, ata_timing* m, unsigned int what)
{
    if (what & ATA_TIMING_SETUP)
        m->setup = max(a->setup, b->setup);
    if (what & ATA_TIMING_ACT8B)
        m->act8b = max(a->act8b, b->act8b);
    if (what & ATA_TIMING_REC8B)
        m->rec8b = max(a->rec8b, b->rec8b);
    if (what & ATA_TIMING_CYC8B)
        m->cyc8b = max(a->cyc8b, b->cyc8b);
    if (what & ATA_TIMING_ACTIVE)
        m->active = max(a->active, b->active);
    if (what & ATA_TIMING_RECOVER)
        m->recover = max(a->recover, b->recover);
    if (what & ATA_TIMING_DMACK_HOLD)
        m->dmack_hold = max(a->dmack_hold, b->dmack_hold);
    if (what & ATA_TIMING_CYCLE)
        m->cycle = max(a->cycle, b->cycle);
    if (what & ATA_TIMING_UDMA)
        m->udma = max(a->udma, b->udma);
}

// Produces the timing for one mode in clocks, from the table, the drive's own minimums and, for
// DMA, the drive's PIO mode. T and UT are clock periods in picoseconds. Returns -EINVAL for a mode
// without a table row and leaves t untouched then. For DMA speeds adev->pio_mode must already hold
// a valid PIO mode.
extern "C" int ata_timing_compute(ata_device* adev, unsigned short speed, ata_timing* t, int T, int UT)
{
    const u16* id = adev->id;
    const ata_timing* s = ata_timing_find_mode(speed);
    if (!s)
        return -EINVAL;
    memcpy(t, s, sizeof(*s));

    // The drive may ask for a longer cycle than its mode requires. p starts at zero and the merge
    // takes the maximum, so modes without a matching IDENTIFY word keep the table value. For PIO4
    // the table says 120, and a drive reporting 150 gets 150.
    if (id[ATA_ID_FIELD_VALID] & 2) {
        ata_timing p = {};
        if (speed >= XFER_PIO_0 && speed <= XFER_SW_DMA_0) {
            // Up to PIO2 the cycle without IORDY applies, and above it the one with IORDY. PIO6,
            // and PIO5 on a CompactFlash card, match neither test and stay with the table.
            if (speed <= XFER_PIO_2)
                p.cycle = p.cyc8b = id[ATA_ID_EIDE_PIO];
            else if (speed <= XFER_PIO_4 || (speed == XFER_PIO_5 && !ata_id_is_cfa(id)))
                p.cycle = p.cyc8b = id[ATA_ID_EIDE_PIO_IORDY];
        } else if (speed >= XFER_MW_DMA_0 && speed <= XFER_MW_DMA_2) {
            p.cycle = id[ATA_ID_EIDE_DMA_MIN];
        }
        // Has to come before quantizing, as the drive's words are in nanoseconds like the table.
        ata_timing_merge(&p, t, t, ATA_TIMING_CYCLE | ATA_TIMING_CYC8B);
    }

    ata_timing_quantize(t, t, T, UT);

    // DMA timings also keep PIO commands safe between DMA transfers.
    if (speed > XFER_PIO_6) {
        ata_timing p;
        // Recurses one level at most, because a PIO mode does not enter this branch again. The
        // result is already in clocks, as t is by now, so the two can be merged.
        ata_timing_compute(adev, adev->pio_mode, &p, T, UT);
        ata_timing_merge(&p, t, t, ATA_TIMING_ALL);
    }

    // Spreads the missing clocks so that the two phases fill the cycle. With act8b 3, rec8b 1 and
    // cyc8b 6, half of the missing 2 goes to act8b, making 4, and rec8b becomes 2.
    if (t->act8b + t->rec8b < t->cyc8b) {
        t->act8b += (t->cyc8b - (t->act8b + t->rec8b)) / 2;
        t->rec8b = t->cyc8b - t->act8b;
    }
    if (t->active + t->recover < t->cycle) {
        t->active += (t->cycle - (t->active + t->recover)) / 2;
        t->recover = t->cycle - t->active;
    }
    // Rounding up each phase, or merging in the PIO timing, can make the phases add up to more
    // than the cycle. The cycle then grows to fit: active 3 and recover 3 turn a cycle of 5 into
    // 6.
    if (t->active + t->recover > t->cycle)
        t->cycle = t->active + t->recover;
    return 0;
}

// Finds the fastest mode of a class whose minimum cycle is not shorter than the given cycle, in
// nanoseconds. For MWDMA and 130, modes 0 (480) and 1 (150) pass and mode 2 (120) stops the walk,
// so the answer is MWDMA1. Returns 0xff if the cycle is longer than that of the slowest mode, or
// the class is unknown.
extern "C" u8 ata_timing_cycle2mode(unsigned int xfer_shift, int cycle)
{
    u8 base_mode = 0xff, last_mode = 0xff;
    for (const ata_xfer_ent* ent = ata_xfer_tbl; ent->shift >= 0; ent++)
        if (ent->shift == (int)xfer_shift)
            base_mode = ent->base;
    const ata_timing* t;
    // Relies on the rows of a class being adjacent. The row after the last one belongs to another
    // class or to none, which makes the shift differ and ends the walk. An unknown class starts at
    // the 0xFF row and gets no result.
    for (t = ata_timing_find_mode(base_mode); t && ata_xfer_mode2shift(t->mode) == (int)xfer_shift; t++) {
        unsigned short this_cycle;
        switch (xfer_shift) {
        case ATA_SHIFT_PIO:
        case ATA_SHIFT_MWDMA:
            this_cycle = t->cycle;
            break;
        // UDMA rows have a zero cycle column, so their udma time is compared instead.
        case ATA_SHIFT_UDMA:
            this_cycle = t->udma;
            break;
        default:
            return 0xff;
        }
        if (cycle > this_cycle)
            break;
        last_mode = t->mode;
    }
    return last_mode;
}

// Tells whether the drive should be put in a PIO mode with IORDY flow control. The tests are
// ordered: a port that is resetting or lacks IORDY answers no before the mode or the drive is
// looked at.
extern "C" unsigned int ata_pio_need_iordy(const ata_device* adev)
{
    if (adev->link->ap->pflags & ATA_PFLAG_RESETTING)
        return 0;
    if (adev->link->ap->flags & ATA_FLAG_NO_IORDY)
        return 0;
    if (ata_id_is_cfa(adev->id) && (adev->pio_mode == XFER_PIO_5 || adev->pio_mode == XFER_PIO_6))
        return 0;
    // Modes above PIO2 depend on IORDY, apart from the CompactFlash modes handled above. Slower
    // modes use it if the drive offers it.
    if (adev->pio_mode > XFER_PIO_2)
        return 1;
    return ata_id_has_iordy(adev->id) ? 1 : 0;
}

// The PIO modes a port without IORDY may use.
static unsigned long ata_pio_mask_no_iordy(const ata_device* adev)
{
    // The result is a packed mask: 7 allows PIO0 to PIO2, 3 only PIO0 and PIO1. PIO2 needs a drive
    // that states a cycle without IORDY of at most 240 ns, the figure in the PIO2 row of the
    // timing table. A zero means no statement, so it gets the lower limit.
    if (adev->id[ATA_ID_FIELD_VALID] & 2) {
        const u16 pio = adev->id[ATA_ID_EIDE_PIO];
        if (pio && pio <= 240)
            return 7 << ATA_SHIFT_PIO;
    }
    return 3 << ATA_SHIFT_PIO;
}

// Narrows the modes allowed for a device after trouble. It changes just the masks in dev and sends
// nothing to the drive, so the new limit takes effect at the next mode setting. Returns 0 if
// something was taken away and -ENOENT if no slower choice is left, with the masks unchanged in
// that case.
extern "C" int ata_down_xfermask_limit(ata_device* dev, unsigned int sel)
{
    // The quiet bit must be taken out of sel before the switch, or no case would match and BUG()
    // would fire.
    const int quiet = sel & ATA_DNXFER_QUIET;
    sel &= ~ATA_DNXFER_QUIET;
    unsigned long orig_mask = ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
    unsigned long xfer_mask = orig_mask;
    unsigned long pio_mask, mwdma_mask, udma_mask;
    // Unpacking the packed value also trims the ~0ul masks of a fresh device to real modes, so
    // that the highest bit found below is a mode that exists.
    ata_unpack_xfermask(xfer_mask, &pio_mask, &mwdma_mask, &udma_mask);

    switch (sel) {
    case ATA_DNXFER_PIO: {
        const int highbit = fls(pio_mask) - 1;
        pio_mask &= ~(1ul << highbit);
        break;
    }
    // Removes the fastest mode of the class in use: a UDMA mask of 0x3f becomes 0x1f. Removing the
    // last one fails instead, so this selector neither turns DMA off nor drops from UDMA to MWDMA;
    // the FORCE_PIO selectors exist for giving up DMA.
    case ATA_DNXFER_DMA:
        if (udma_mask) {
            const int highbit = fls(udma_mask) - 1;
            udma_mask &= ~(1ul << highbit);
            if (!udma_mask)
                return -ENOENT;
        } else if (mwdma_mask) {
            const int highbit = fls(mwdma_mask) - 1;
            mwdma_mask &= ~(1ul << highbit);
            if (!mwdma_mask)
                return -ENOENT;
        }
        break;
    case ATA_DNXFER_40C:
        udma_mask &= ATA_UDMA_MASK_40C;
        break;
    // Keeps PIO0 alone and then falls through to drop all DMA modes too.
    case ATA_DNXFER_FORCE_PIO0:
        pio_mask &= 1;
        [[fallthrough]];
    case ATA_DNXFER_FORCE_PIO:
        mwdma_mask = 0;
        udma_mask = 0;
        break;
    default:
        BUG();
    }

    xfer_mask &= ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
    // A device must keep at least one PIO mode, so stepping down from PIO0 is refused. An
    // unchanged mask is reported as failure too, which tells the caller that repeating the request
    // will not help.
    if (!(xfer_mask & ATA_MASK_PIO) || xfer_mask == orig_mask)
        return -ENOENT;

    if (!quiet) {
        char buf[32];
        // ata_mode_string() names just the highest bit, so with DMA left the PIO part is masked
        // out and named separately, as in "UDMA/66:PIO4".
        if (xfer_mask & (ATA_MASK_MWDMA | ATA_MASK_UDMA))
            snprintf(buf, sizeof(buf), "%s:%s", ata_mode_string(xfer_mask),
                     ata_mode_string(xfer_mask & ATA_MASK_PIO));
        else
            snprintf(buf, sizeof(buf), "%s", ata_mode_string(xfer_mask));
        ata_dev_warn(dev, "limiting speed to %s\n", buf);
    }
    ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
    return 0;
}

// Judges the cable from the drive's IDENTIFY data. Drives with the IVB quirk get the relaxed test
// in place of the normal one.
extern "C" int ata_is_40wire(ata_device* dev)
{
    if (dev->horkage & ATA_HORKAGE_IVB)
        return ata_drive_40wire_relaxed(dev->id);
    return ata_drive_40wire(dev->id);
}

// Whether the cable is judged 40-wire from the port and its devices.
static int cable_is_40wire(ata_port* ap)
{
    // A cable type already settled by the port is final. A short 40-wire cable counts as good
    // enough for the faster modes, so it gives 0 like an 80-wire one.
    if (ap->cbl == ATA_CBL_PATA40)
        return 1;
    if (ap->cbl == ATA_CBL_PATA80 || ap->cbl == ATA_CBL_SATA)
        return 0;
    if (ap->cbl == ATA_CBL_PATA40_SHORT)
        return 0;
    ata_link* link;
    // For any other cable type the drives are asked, and one that does not see a 40-wire cable is
    // enough to clear it. If they all see 40 wires, or no drive is enabled, the slower answer
    // stands.
    ata_for_each_link(link, ap, EDGE) {
        ata_device* dev;
        ata_for_each_dev(dev, link, ENABLED) {
            if (!ata_is_40wire(dev))
                return 0;
        }
    }
    return 1;
}

// True if DMA must not be used with this device, either from its quirk flag or from the
// combination of a polling port and a drive that raises an interrupt for the CDB.
// ATA_DFLAG_CDB_INTR is set in ata_dev_configure(), so that has to run first.
static int ata_dma_blacklisted(const ata_device* dev)
{
    // Polled PIO cannot follow the CDB interrupt of such drives.
    if ((dev->link->ap->flags & ATA_FLAG_PIO_POLLING) && (dev->flags & ATA_DFLAG_CDB_INTR))
        return 1;
    return (dev->horkage & ATA_HORKAGE_NODMA) ? 1 : 0;
}

// Reduces the device's masks to what port, drive, cable and quirks all permit. The result is
// written back to dev, so a mode removed here or by ata_down_xfermask_limit() stays removed in
// later calls, until ata_dev_init() opens the masks again.
static void ata_dev_xfermask(ata_device* dev)
{
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    ata_host* host = ap->host;

    // Starts from the intersection of three sources: the port's modes, the limits gathered in dev
    // so far, and the modes the drive claims.
    unsigned long xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
    xfer_mask &= ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
    xfer_mask &= ata_id_xfermask(dev->id);

    if (ata_dev_pair(dev)) {
        // A shared cable rules out the CFA-only fast modes.
        xfer_mask &= ~(0x03 << (ATA_SHIFT_PIO + 5));
        // Clears MWDMA3 and MWDMA4; the line before clears PIO5 and PIO6.
        xfer_mask &= ~(0x03 << (ATA_SHIFT_MWDMA + 3));
    }
    if (ata_dma_blacklisted(dev)) {
        xfer_mask &= ~(ATA_MASK_MWDMA | ATA_MASK_UDMA);
        ata_dev_warn(dev, "device is on DMA blacklist, disabling DMA\n");
    }
    // On a simplex host one port at a time may do DMA. The port that claimed it in
    // ata_do_set_mode() keeps it, and the others are limited to PIO.
    if ((host->flags & ATA_HOST_SIMPLEX) && host->simplex_claimed && host->simplex_claimed != ap) {
        xfer_mask &= ~(ATA_MASK_MWDMA | ATA_MASK_UDMA);
        ata_dev_warn(dev, "simplex DMA is claimed by other device, disabling DMA\n");
    }
    if (ap->flags & ATA_FLAG_NO_IORDY)
        xfer_mask &= ata_pio_mask_no_iordy(dev);
    // The driver's result replaces the mask rather than being ANDed with it, so a filter must
    // start from the mask it is given and only clear bits.
    if (ap->ops->mode_filter)
        xfer_mask = ap->ops->mode_filter(dev, xfer_mask);
    // 0xF8 covers UDMA3 and up, the modes that need better than a 40-wire cable. Testing the mask
    // first avoids the cable check and its warning when nothing that fast is left.
    if (xfer_mask & (0xF8 << ATA_SHIFT_UDMA))
        if (cable_is_40wire(ap)) {
            ata_dev_warn(dev, "limited to UDMA/33 due to 40-wire cable\n");
            xfer_mask &= ~(0xF8 << ATA_SHIFT_UDMA);
        }
    ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
    // Runs after the masks are stored, as it is given just the device.
    ata_force_xfermask(dev);
}

// 0xff is what ata_xfer_mask2mode() returns for an empty mask, and it marks a device as having no
// DMA mode.
extern "C" int ata_dma_enabled(ata_device* adev) { return adev->dma_mode != 0xff; }

// Tells the drive which transfer mode to use. Returns an AC_ERR_* mask, and 0 also when no command
// is sent: a drive without IORDY that runs a slow PIO mode is left alone.
static unsigned int ata_dev_set_xfermode(ata_device* dev)
{
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_SET_FEATURES;
    tf.feature = SETFEATURES_XFER;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
    tf.protocol = ATA_PROT_NODATA;
    // The question is about pio_mode, even if xfer_mode, the value sent, is a DMA mode.
    if (ata_pio_need_iordy(dev))
        tf.nsect = dev->xfer_mode;
    else if (ata_id_has_iordy(dev->id))
        tf.nsect = 0x01;
    else
        return 0;
    return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 15000);
}

// Switches one drive to dev->xfer_mode and checks that it still answers. The port must already be
// programmed for that mode, which is why ata_do_set_mode() calls this in its last pass.
static int ata_dev_set_mode(ata_device* dev)
{
    ata_port* ap = dev->link->ap;
    ata_eh_context* ehc = &dev->link->eh_context;
    const bool nosetxfer = dev->horkage & ATA_HORKAGE_NOSETXFER;
    const char* dev_err_whine = "";
    int ign_dev_err = 0;
    unsigned int err_mask = 0;

    dev->flags &= ~ATA_DFLAG_PIO;
    if (dev->xfer_shift == ATA_SHIFT_PIO)
        dev->flags |= ATA_DFLAG_PIO;

    // The command can be left out just when both port and drive are SATA. If either is parallel,
    // the drive has to be told its mode despite the quirk. Skipping leaves err_mask at 0.
    if (nosetxfer && (ap->flags & ATA_FLAG_SATA) && ata_id_is_sata(dev->id)) {
        dev_err_whine = " (SET_XFERMODE skipped)";
    } else {
        if (nosetxfer)
            ata_dev_warn(dev, "NOSETXFER but PATA detected - can't skip SETXFER, might malfunction\n");
        err_mask = ata_dev_set_xfermode(dev);
    }
    // Transport errors and timeouts end the attempt now. A plain refusal by the drive is kept for
    // later, because judging it needs the IDENTIFY data that revalidation reads again.
    if (err_mask & ~AC_ERR_DEV)
        goto fail;

    {
        // The flag marks the link as being just past a mode change while the drive is revalidated.
        // It is cleared before rc is looked at, so that it does not stay set on failure.
        ehc->i.flags |= ATA_EHI_POST_SETMODE;
        int rc = ata_dev_revalidate(dev, ATA_DEV_UNKNOWN, 0);
        ehc->i.flags &= ~ATA_EHI_POST_SETMODE;
        if (rc)
            return rc;
    }

    // From here on, cases are collected in which a refused command is harmless. They are
    // CompactFlash cards in PIO, and drives that predate version numbers or lack IORDY and use at
    // most PIO2.
    if (dev->xfer_shift == ATA_SHIFT_PIO) {
        if (ata_id_is_cfa(dev->id))
            ign_dev_err = 1;
        if (ata_id_major_version(dev->id) == 0 && dev->pio_mode <= XFER_PIO_2)
            ign_dev_err = 1;
        if (!ata_id_has_iordy(dev->id) && dev->pio_mode <= XFER_PIO_2)
            ign_dev_err = 1;
    }
    // The high byte of this word shows the selected mode, so its lowest bit confirms that the
    // drive already runs MWDMA0.
    if (dev->xfer_mode == XFER_MW_DMA_0 && dev->dma_mode == XFER_MW_DMA_0 &&
        (dev->id[ATA_ID_MWDMA_MODES] >> 8) & 1)
        ign_dev_err = 1;
    // The mode asked for is the fastest one the drive claims, which is accepted even if the drive
    // refused the command.
    if (dev->xfer_mode == ata_xfer_mask2mode(ata_id_xfermask(dev->id)))
        ign_dev_err = 1;

    if (err_mask & AC_ERR_DEV) {
        if (!ign_dev_err)
            goto fail;
        dev_err_whine = " (device error ignored)";
    }
    ata_dev_info(dev, "configured for %s%s\n", ata_mode_string(ata_xfer_mode2mask(dev->xfer_mode)),
                 dev_err_whine);
    return 0;

fail:
    ata_dev_err(dev, "failed to set xfermode (err_mask=0x%x)\n", err_mask);
    return -EIO;
}

// Chooses and sets modes for every enabled device on the link. The four passes must stay in this
// order: choose modes for all, program PIO timings, program DMA timings, then switch the drives.
// Returns 0 or a negative errno, and writes r_failed_dev only on failure.
extern "C" int ata_do_set_mode(ata_link* link, ata_device** r_failed_dev)
{
    ata_port* ap = link->ap;
    ata_device* dev;
    int rc = 0, used_dma = 0, found = 0;

    ata_for_each_dev(dev, link, ENABLED) {
        ata_dev_xfermask(dev);
        const unsigned long pio_mask = ata_pack_xfermask(dev->pio_mask, 0, 0);
        const unsigned long dma_mask = ata_pack_xfermask(0, dev->mwdma_mask, dev->udma_mask);
        // libata_dma_mask holds one enable bit per kind of device: disk, ATAPI or CompactFlash. A
        // cleared bit turns DMA off for that kind below, whatever the drive supports.
        unsigned int mode_mask = ATA_DMA_MASK_ATA;
        if (dev->class_ == ATA_DEV_ATAPI)
            mode_mask = ATA_DMA_MASK_ATAPI;
        else if (ata_id_is_cfa(dev->id))
            mode_mask = ATA_DMA_MASK_CFA;
        dev->pio_mode = ata_xfer_mask2mode(pio_mask);
        dev->dma_mode = ata_xfer_mask2mode(dma_mask);
        if (!(libata_dma_mask & mode_mask))
            dev->dma_mode = 0xff;
        found = 1;
        if (ata_dma_enabled(dev))
            used_dma = 1;
    }
    // A link with no enabled device is not an error.
    if (!found)
        goto out;

    // PIO goes first for all drives, since commands still use PIO timing when data move by DMA,
    // and ata_timing_compute() reads pio_mode when asked for a DMA timing.
    ata_for_each_dev(dev, link, ENABLED) {
        if (dev->pio_mode == 0xff) {
            ata_dev_warn(dev, "no PIO support\n");
            rc = -EINVAL;
            goto out;
        }
        // PIO is the starting choice, and the next pass overwrites both fields for devices that
        // have a DMA mode.
        dev->xfer_mode = dev->pio_mode;
        dev->xfer_shift = ATA_SHIFT_PIO;
        if (ap->ops->set_piomode)
            ap->ops->set_piomode(ap, dev);
    }
    ata_for_each_dev(dev, link, ENABLED) {
        if (!ata_dma_enabled(dev))
            continue;
        dev->xfer_mode = dev->dma_mode;
        dev->xfer_shift = ata_xfer_mode2shift(dev->dma_mode);
        if (ap->ops->set_dmamode)
            ap->ops->set_dmamode(ap, dev);
    }
    ata_for_each_dev(dev, link, ENABLED) {
        rc = ata_dev_set_mode(dev);
        if (rc)
            goto out;
    }
    // Claimed only once every drive has been switched, so a failed attempt does not take DMA from
    // the other ports.
    if (used_dma && (ap->host->flags & ATA_HOST_SIMPLEX))
        ap->host->simplex_claimed = ap;
out:
    // Each jump to this label with an error leaves a loop early, so dev still points at the device
    // that failed.
    if (rc)
        *r_failed_dev = dev;
    return rc;
}

// ---- Identification -------------------------------------------------------------------

extern "C" unsigned int ata_dev_classify(const ata_taskfile* tf)
{
    // The taskfile must hold the register values a device leaves after reset, where LBA mid and
    // high carry its signature. A pair that matches none of the known ones gives ATA_DEV_UNKNOWN.
    if (tf->lbam == 0 && tf->lbah == 0)
        return ATA_DEV_ATA;
    if (tf->lbam == 0x14 && tf->lbah == 0xeb)
        return ATA_DEV_ATAPI;
    if (tf->lbam == 0x69 && tf->lbah == 0x96)
        return ATA_DEV_PMP;
    if (tf->lbam == 0x3c && tf->lbah == 0xc3)
        return ATA_DEV_SEMB;
    return ATA_DEV_UNKNOWN;
}

// Tells an old drive which CHS geometry to translate with. Returns an AC_ERR_* mask, not an errno.
static unsigned int ata_do_init_dev_params(ata_device* dev, u16 heads, u16 sectors)
{
    // The sector count goes into an 8-bit register and the head count, less one, into four bits,
    // so 16 heads are sent as 15. Values outside these ranges are refused before any command is
    // issued.
    if (sectors < 1 || sectors > 255 || heads < 1 || heads > 16)
        return AC_ERR_INVALID;
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_INIT_DEV_PARAMS;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.protocol = ATA_PROT_NODATA;
    tf.nsect = sectors;
    tf.device |= (heads - 1) & 0x0f;
    unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    // Some drives abort the command although they need nothing more.
    if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED))
        err_mask = 0;
    return err_mask;
}

// Reads the IDENTIFY data into id, in CPU byte order, and settles whether the device is ATA or
// ATAPI. *p_class is the first guess on entry and is updated on success. Returns 0 or a negative
// errno; -ENOENT means that nothing usable is there, and it is returned without the failure
// warning.
extern "C" int ata_dev_read_id(ata_device* dev, unsigned int* p_class, unsigned int flags, u16* id)
{
    ata_port* ap = dev->link->ap;
    unsigned int class_ = *p_class;
    ata_taskfile tf;
    unsigned int err_mask = 0;
    const char* reason;
    // Remembered separately, as class_ is changed to ATA below before the outcome is known.
    bool is_semb = class_ == ATA_DEV_SEMB;
    // These two outlive the jumps to retry and limit each kind of second attempt to one, so the
    // loop ends.
    int may_fallback = 1, tried_spinup = 0;
    int rc;

    if (ata_msg_ctl(ap))
        ata_dev_dbg(dev, "%s: ENTER\n", __func__);

retry:
    // The previous command leaves its result registers in tf, so each attempt has to start from a
    // fresh one.
    ata_tf_init(dev, &tf);
    switch (class_) {
    case ATA_DEV_SEMB:
        class_ = ATA_DEV_ATA;
        [[fallthrough]];
    case ATA_DEV_ATA:
        tf.command = ATA_CMD_ID_ATA;
        break;
    case ATA_DEV_ATAPI:
        tf.command = ATA_CMD_ID_ATAPI;
        break;
    default:
        rc = -ENODEV;
        reason = "unsupported class";
        goto err_out;
    }
    tf.protocol = ATA_PROT_PIO;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;

    if (ap->ops->read_id)
        err_mask = ap->ops->read_id(dev, &tf, id);
    else
        err_mask = ata_do_dev_read_id(dev, &tf, id);

    if (err_mask) {
        if (err_mask & AC_ERR_NODEV_HINT) {
            ata_dev_dbg(dev, "NODEV after polling detection\n");
            return -ENOENT;
        }
        // A device with the SEMB signature is tried as a disk first. If that fails it is marked
        // unsupported, but the call itself succeeds, so the caller does not retry.
        if (is_semb) {
            ata_dev_info(dev, "IDENTIFY failed on device w/ SEMB sig, disabled\n");
            *p_class = ATA_DEV_SEMB_UNSUP;
            return 0;
        }
        if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED)) {
            // The drive may be of the other kind: try the other IDENTIFY once.
            if (may_fallback) {
                may_fallback = 0;
                class_ = class_ == ATA_DEV_ATA ? ATA_DEV_ATAPI : ATA_DEV_ATA;
                goto retry;
            }
            ata_dev_dbg(dev, "both IDENTIFYs aborted, assuming NODEV\n");
            return -ENOENT;
        }
        rc = -EIO;
        reason = "I/O error";
        goto err_out;
    }

    if (dev->horkage & ATA_HORKAGE_DUMP_ID) {
        ata_dev_dbg(dev, "dumping IDENTIFY data, class=%d may_fallback=%d tried_spinup=%d\n", class_,
                    may_fallback, tried_spinup);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 16, 2, id, ATA_ID_WORDS * sizeof(*id), true);
    }
    // A drive that has answered IDENTIFY once is of the right kind, so an abort after a later jump
    // to retry must not switch to the other command.
    may_fallback = 0;
    // IDENTIFY words arrive little-endian. Every test on id below depends on this swap, while the
    // dump above shows the data as received.
    swap_buf_le16(id, ATA_ID_WORDS);

    // Set in advance for the two type checks that follow.
    rc = -EINVAL;
    reason = "device reports invalid type";
    if (class_ == ATA_DEV_ATA) {
        if (!ata_id_is_ata(id) && !ata_id_is_cfa(id))
            goto err_out;
        if ((ap->host->flags & ATA_HOST_IGNORE_ATA) && ata_id_is_ata(id)) {
            ata_dev_dbg(dev, "host indicates ignore ATA devices, ignored\n");
            return -ENOENT;
        }
    } else {
        if (ata_id_is_ata(id))
            goto err_out;
    }

    // Some drives stay spun down until told otherwise and say so in this word. A failed spin-up is
    // tolerated for 0x738c alone, and just 0x37c8 makes the data be read again. tried_spinup keeps
    // a drive that repeats the value from looping.
    if (!tried_spinup && (id[2] == 0x37c8 || id[2] == 0x738c)) {
        tried_spinup = 1;
        err_mask = ata_dev_set_feature(dev, SETFEATURES_SPINUP, 0);
        if (err_mask && id[2] != 0x738c) {
            rc = -EIO;
            reason = "SPINUP failed";
            goto err_out;
        }
        // The IDENTIFY data of a drive still spinning up were incomplete.
        if (id[2] == 0x37c8)
            goto retry;
    }

    if ((flags & ATA_READID_POSTRESET) && class_ == ATA_DEV_ATA) {
        // Drives older than ATA-4 or without LBA are given their geometry after a reset, from the
        // default heads and sectors in words 3 and 6.
        if (ata_id_major_version(id) < 4 || !ata_id_has_lba(id)) {
            err_mask = ata_do_init_dev_params(dev, id[3], id[6]);
            if (err_mask) {
                rc = -EIO;
                reason = "INIT_DEV_PARAMS failed";
                goto err_out;
            }
            // The current CHS words may have changed.
            flags &= ~ATA_READID_POSTRESET;
            goto retry;
        }
    }

    *p_class = class_;
    return 0;

err_out:
    if (ata_msg_warn(ap))
        ata_dev_warn(dev, "failed to IDENTIFY (%s, err_mask=0x%x)\n", reason, err_mask);
    return rc;
}

// Compares class, model and serial number, and returns 1 if all agree. Firmware revision and
// capacity are left out, so a drive whose size changed still counts as the same;
// ata_dev_revalidate() looks at the size itself. dev->id must still hold the old data.
extern "C" int ata_dev_same_device(ata_device* dev, unsigned int new_class, const u16* new_id)
{
    const u16* old_id = dev->id;
    unsigned char model[2][ATA_ID_PROD_LEN + 1];
    unsigned char serial[2][ATA_ID_SERNO_LEN + 1];
    if (dev->class_ != new_class) {
        ata_dev_info(dev, "class mismatch %d != %d\n", dev->class_, new_class);
        return 0;
    }
    ata_id_c_string(old_id, model[0], ATA_ID_PROD, sizeof(model[0]));
    ata_id_c_string(new_id, model[1], ATA_ID_PROD, sizeof(model[1]));
    ata_id_c_string(old_id, serial[0], ATA_ID_SERNO, sizeof(serial[0]));
    ata_id_c_string(new_id, serial[1], ATA_ID_SERNO, sizeof(serial[1]));
    if (strcmp((char*)model[0], (char*)model[1])) {
        ata_dev_info(dev, "model number mismatch '%s' != '%s'\n", model[0], model[1]);
        return 0;
    }
    if (strcmp((char*)serial[0], (char*)serial[1])) {
        ata_dev_info(dev, "serial number mismatch '%s' != '%s'\n", serial[0], serial[1]);
        return 0;
    }
    return 1;
}

// Refreshes dev->id if the same drive is still attached. The data go to the port's sector buffer
// first, since the old ones are needed for the comparison and have to survive a failed read. A
// different drive gives -ENODEV.
extern "C" int ata_dev_reread_id(ata_device* dev, unsigned int readid_flags)
{
    unsigned int class_ = dev->class_;
    u16* id = (u16*)dev->link->ap->sector_buf;
    int rc = ata_dev_read_id(dev, &class_, readid_flags, id);
    if (rc)
        return rc;
    if (!ata_dev_same_device(dev, class_, id))
        return -ENODEV;
    memcpy(dev->id, id, sizeof(id[0]) * ATA_ID_WORDS);
    return 0;
}

// Checks that a known device is still there and unchanged, then configures it again. -EIO asks for
// another attempt, while -ENODEV means that the device is gone or is another one.
extern "C" int ata_dev_revalidate(ata_device* dev, unsigned int new_class, unsigned int readid_flags)
{
    // Both sizes are saved because ata_dev_configure() overwrites them.
    const u64 n_sectors = dev->n_sectors;
    const u64 n_native_sectors = dev->n_native_sectors;
    int rc;

    if (!ata_dev_enabled(dev))
        return -ENODEV;
    if (ata_class_enabled(new_class) && new_class != ATA_DEV_ATA && new_class != ATA_DEV_ATAPI &&
        new_class != ATA_DEV_SEMB) {
        ata_dev_info(dev, "class mismatch %u != %u\n", dev->class_, new_class);
        rc = -ENODEV;
        goto fail;
    }
    rc = ata_dev_reread_id(dev, readid_flags);
    if (rc)
        goto fail;
    rc = ata_dev_configure(dev);
    if (rc)
        goto fail;

    // The size is compared only for disks with a known earlier size.
    if (dev->class_ != ATA_DEV_ATA || !n_sectors || dev->n_sectors == n_sectors)
        return 0;

    ata_dev_warn(dev, "n_sectors mismatch %llu != %llu\n", (unsigned long long)n_sectors,
                 (unsigned long long)dev->n_sectors);
    // Growth up to an unchanged native size means that a hidden area was opened. With an old size
    // of 1000, a native size of 2000 and a new size of 2000, the new size is accepted.
    if (dev->n_native_sectors == n_native_sectors && dev->n_sectors > n_sectors &&
        dev->n_sectors == n_native_sectors) {
        ata_dev_warn(dev, "new n_sectors matches native, probably late HPA unlock, n_sectors updated\n");
        return 0;
    }
    // The reverse case: the drive fell back from its full native size. The flag makes
    // ata_hpa_resize() unlock the area during the next attempt, which -EIO asks for.
    if (dev->n_native_sectors == n_native_sectors && dev->n_sectors < n_sectors && n_sectors == n_native_sectors &&
        !(dev->horkage & ATA_HORKAGE_BROKEN_HPA)) {
        ata_dev_warn(dev, "old n_sectors matches native, probably late HPA lock, will try to unlock HPA\n");
        dev->flags |= ATA_DFLAG_UNLOCK_HPA;
        rc = -EIO;
    } else {
        rc = -ENODEV;
    }
    // Puts the old sizes back, so that the next attempt is compared with the size in use before
    // and not with the one just rejected.
    dev->n_native_sectors = n_native_sectors;
    dev->n_sectors = n_sectors;
fail:
    ata_dev_err(dev, "revalidation failed (errno=%d)\n", rc);
    return rc;
}

// ---- Configuration --------------------------------------------------------------------

static int ata_read_native_max_address(ata_device* dev, u64* max_sectors)
{
    const bool lba48 = ata_id_has_lba48(dev->id);
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
    if (lba48) {
        tf.command = ATA_CMD_READ_NATIVE_MAX_EXT;
        tf.flags |= ATA_TFLAG_LBA48;
    } else {
        tf.command = ATA_CMD_READ_NATIVE_MAX;
    }
    tf.protocol = ATA_PROT_NODATA;
    tf.device |= ATA_LBA;
    const unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    if (err_mask) {
        ata_dev_warn(dev, "failed to read native max address (err_mask=0x%x)\n", err_mask);
        // -EACCES stands for a drive that rejects the command, which ata_hpa_resize() treats as
        // lack of support. Other errors become -EIO and may go away on a retry.
        if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED))
            return -EACCES;
        return -EIO;
    }
    *max_sectors = (lba48 ? ata_tf_to_lba48(&tf) : ata_tf_to_lba(&tf)) + 1;
    // The drive normally returns the address of its last sector, so one was added above to get a
    // count. Drives with this quirk return the count itself, and the addition is undone.
    if (dev->horkage & ATA_HORKAGE_HPA_SIZE)
        (*max_sectors)--;
    return 0;
}

// Sets the number of sectors the drive makes accessible. Returns 0, -EACCES if the drive refuses,
// or -EIO.
static int ata_set_max_sectors(ata_device* dev, u64 new_sectors)
{
    const bool lba48 = ata_id_has_lba48(dev->id);
    ata_taskfile tf;
    // The command takes the last address rather than a count: 2000 sectors are sent as 1999.
    new_sectors--;
    ata_tf_init(dev, &tf);
    tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
    if (lba48) {
        tf.command = ATA_CMD_SET_MAX_EXT;
        tf.flags |= ATA_TFLAG_LBA48;
        // With LBA48 bits 24 to 47 go into the three hob registers. The short form has just four
        // bits above 24, which share the device register.
        tf.hob_lbal = (new_sectors >> 24) & 0xff;
        tf.hob_lbam = (new_sectors >> 32) & 0xff;
        tf.hob_lbah = (new_sectors >> 40) & 0xff;
    } else {
        tf.command = ATA_CMD_SET_MAX;
        tf.device |= (new_sectors >> 24) & 0xf;
    }
    tf.protocol = ATA_PROT_NODATA;
    tf.device |= ATA_LBA;
    tf.lbal = new_sectors & 0xff;
    tf.lbam = (new_sectors >> 8) & 0xff;
    tf.lbah = (new_sectors >> 16) & 0xff;
    const unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    if (err_mask) {
        ata_dev_warn(dev, "failed to set max address (err_mask=0x%x)\n", err_mask);
        if (err_mask == AC_ERR_DEV && (tf.feature & (ATA_ABORTED | ATA_IDNF)))
            return -EACCES;
        return -EIO;
    }
    return 0;
}

// Finds out whether part of a disk is hidden and, if allowed by option or by the unlock flag,
// makes it accessible. It may replace dev->id, so ata_dev_configure() calls it before taking the
// size from there. Returns 0 where there is nothing to do.
static int ata_hpa_resize(ata_device* dev)
{
    ata_eh_context* ehc = &dev->link->eh_context;
    const int print_info = ehc->i.flags & ATA_EHI_PRINTINFO;
    const bool unlock_hpa = ata_ignore_hpa || (dev->flags & ATA_DFLAG_UNLOCK_HPA);
    const u64 sectors = ata_id_n_sectors(dev->id);
    u64 native_sectors;
    int rc;

    if (dev->class_ != ATA_DEV_ATA || !ata_id_has_lba(dev->id) || !ata_id_hpa_enabled(dev->id) ||
        (dev->horkage & ATA_HORKAGE_BROKEN_HPA))
        return 0;

    rc = ata_read_native_max_address(dev, &native_sectors);
    if (rc) {
        // A drive that rejects the command is marked and then configured normally. On other errors
        // the mark is set only if no unlock was wanted; the error is still returned, and the next
        // attempt skips this function. If an unlock is wanted, the retry tries again.
        if (rc == -EACCES || !unlock_hpa) {
            ata_dev_warn(dev, "HPA support seems broken, skipping HPA handling\n");
            dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
            if (rc == -EACCES)
                rc = 0;
        }
        return rc;
    }
    dev->n_native_sectors = native_sectors;

    // Nothing is changed when there is no hidden area or unlocking was not asked for. A difference
    // is reported just during a printing pass.
    if (native_sectors <= sectors || !unlock_hpa) {
        if (!print_info || native_sectors == sectors)
            return 0;
        if (native_sectors > sectors)
            ata_dev_info(dev, "HPA detected: current %llu, native %llu\n", (unsigned long long)sectors,
                         (unsigned long long)native_sectors);
        else if (native_sectors < sectors)
            ata_dev_warn(dev, "native sectors (%llu) is smaller than sectors (%llu)\n",
                         (unsigned long long)native_sectors, (unsigned long long)sectors);
        return 0;
    }

    rc = ata_set_max_sectors(dev, native_sectors);
    if (rc == -EACCES) {
        ata_dev_warn(dev, "device aborted resize (%llu -> %llu), skipping HPA handling\n",
                     (unsigned long long)sectors, (unsigned long long)native_sectors);
        dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
        return 0;
    } else if (rc) {
        return rc;
    }

    // The capacity words are out of date after the resize. The comparison inside does not look at
    // capacity, so the drive is still recognized.
    rc = ata_dev_reread_id(dev, 0);
    if (rc) {
        ata_dev_err(dev, "failed to re-read IDENTIFY data after HPA resizing\n");
        return rc;
    }
    if (print_info) {
        const u64 new_sectors = ata_id_n_sectors(dev->id);
        ata_dev_info(dev, "HPA unlocked: %llu -> %llu, native %llu\n", (unsigned long long)sectors,
                     (unsigned long long)new_sectors, (unsigned long long)native_sectors);
    }
    return 0;
}

// Enables command queuing where both sides support it and writes a short text about it to desc,
// which is empty for drives without NCQ. Returns 0 or -EIO.
static int ata_dev_config_ncq(ata_device* dev, char* desc, size_t desc_sz)
{
    ata_port* ap = dev->link->ap;
    if (!ata_id_has_ncq(dev->id)) {
        desc[0] = '\0';
        return 0;
    }
    if (dev->horkage & ATA_HORKAGE_NONCQ) {
        snprintf(desc, desc_sz, "NCQ (not used)");
        return 0;
    }
    // Stays 0 if the port lacks NCQ, and the text then shows a depth such as "0/32" without the
    // NCQ flag being set.
    int hdepth = 0;
    if (ap->flags & ATA_FLAG_NCQ) {
        hdepth = min(ata_scsi_host_can_queue(ap), ATA_MAX_QUEUE - 1);
        dev->flags |= ATA_DFLAG_NCQ;
    }
    const char* aa_desc = "";
    if (!(dev->horkage & ATA_HORKAGE_BROKEN_FPDMA_AA) && (ap->flags & ATA_FLAG_FPDMA_AA) &&
        ata_id_has_fpdma_aa(dev->id)) {
        const unsigned int err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_FPDMA_AA);
        if (err_mask) {
            ata_dev_err(dev, "failed to enable AA (error_mask=0x%x)\n", err_mask);
            // A refusal by the drive costs just this feature. After other errors the quirk is
            // recorded before returning, so the next attempt goes on without it.
            if (err_mask != AC_ERR_DEV) {
                dev->horkage |= ATA_HORKAGE_BROKEN_FPDMA_AA;
                return -EIO;
            }
        } else {
            aa_desc = ", AA";
        }
    }
    const int ddepth = ata_id_queue_depth(dev->id);
    // Prints one number if the host can use the drive's full depth, otherwise host and drive, as
    // in "NCQ (depth 31/32)".
    if (hdepth >= ddepth)
        snprintf(desc, desc_sz, "NCQ (depth %d)%s", ddepth, aa_desc);
    else
        snprintf(desc, desc_sz, "NCQ (depth %d/%d)%s", hdepth, ddepth, aa_desc);
    return 0;
}

static void ata_dev_print_cfg(ata_device* dev, const char* fn)
{
    const u16* id = dev->id;
    ata_dev_dbg(dev, "%s: cfg 49:%04x 82:%04x 83:%04x 84:%04x 85:%04x 86:%04x 87:%04x 88:%04x\n", fn, id[49],
                id[82], id[83], id[84], id[85], id[86], id[87], id[88]);
}

// Derives flags, size and limits from dev->id, which must have been read before. It runs at probe
// time and again at each revalidation, so it starts from cleared fields. Returning 0 does not mean
// that the device is usable: it may have been disabled here, and callers have to test
// ata_dev_enabled().
extern "C" int ata_dev_configure(ata_device* dev)
{
    ata_port* ap = dev->link->ap;
    ata_eh_context* ehc = &dev->link->eh_context;
    const int print_info = ehc->i.flags & ATA_EHI_PRINTINFO;
    // Points into dev itself, so data read again by ata_hpa_resize() are seen through it as well.
    const u16* id = dev->id;
    char revbuf[7];
    char fwrevbuf[ATA_ID_FW_REV_LEN + 1];
    char modelbuf[ATA_ID_PROD_LEN + 1];
    int rc;

    if (!ata_dev_enabled(dev)) {
        if (ata_msg_info(ap))
            ata_dev_info(dev, "%s: ENTER/EXIT -- nodev\n", __func__);
        return 0;
    }
    if (ata_msg_probe(ap))
        ata_dev_dbg(dev, "%s: ENTER\n", __func__);

    // ORed in, so quirks found earlier at run time, such as ATA_HORKAGE_BROKEN_HPA, survive a new
    // configuration.
    dev->horkage |= ata_dev_blacklisted(dev);
    ata_force_horkage(dev);

    if (dev->horkage & ATA_HORKAGE_DISABLE) {
        ata_dev_info(dev, "unsupported device, disabling\n");
        ata_dev_disable(dev);
        return 0;
    }
    if ((!atapi_enabled || (ap->flags & ATA_FLAG_NO_ATAPI)) && dev->class_ == ATA_DEV_ATAPI) {
        ata_dev_warn(dev, "WARNING: ATAPI is %s, device ignored\n",
                     atapi_enabled ? "not supported with this driver" : "disabled");
        ata_dev_disable(dev);
        return 0;
    }

    rc = 0;
    {
        // A quirk-listed drive that cannot run faster than 1.5 Gbps.
        ata_link* plink = ata_dev_phys_link(dev);
        // The last test is true if a speed above the first is still allowed. After the limit is
        // set to 1 it is false, so -EAGAIN is returned once and not on every pass.
        if ((dev->horkage & ATA_HORKAGE_1_5_GBPS) && sata_scr_valid(plink) && (plink->sata_spd_limit & ~1u)) {
            plink->sata_spd_limit = 1;
            // A link already running faster has to be brought up again for the limit to apply, so
            // the caller is asked to start over.
            if (plink->sata_spd > 1) {
                ata_dev_info(dev, "applying link speed limit horkage to %s\n", sata_spd_string(1));
                return -EAGAIN;
            }
        }
    }

    rc = ata_hpa_resize(dev);
    if (rc)
        return rc;

    if (ata_msg_probe(ap))
        ata_dev_print_cfg(dev, __func__);

    // Cleared so that nothing from an earlier pass remains if the drive no longer reports a
    // feature. n_native_sectors is not among these fields, as ata_hpa_resize() has just set it.
    dev->flags &= ~ATA_DFLAG_CFG_MASK;
    dev->max_sectors = 0;
    dev->cdb_len = 0;
    dev->n_sectors = 0;
    dev->cylinders = 0;
    dev->heads = 0;
    dev->sectors = 0;
    dev->multi_count = 0;

    const unsigned long xfer_mask = ata_id_xfermask(id);
    ata_id_c_string(dev->id, (unsigned char*)fwrevbuf, ATA_ID_FW_REV, sizeof(fwrevbuf));
    ata_id_c_string(dev->id, (unsigned char*)modelbuf, ATA_ID_PROD, sizeof(modelbuf));

    if (dev->class_ == ATA_DEV_ATA) {
        if (ata_id_is_cfa(id)) {
            if (id[ATA_ID_CFA_KEY_MGMT] & 1)
                ata_dev_warn(dev, "supports DRM functions and may not be fully accessible\n");
            snprintf(revbuf, 7, "CFA");
        } else {
            snprintf(revbuf, 7, "ATA-%d", ata_id_major_version(id));
            if (ata_id_major_version(id) >= 8 && ata_id_has_tpm(id))
                ata_dev_warn(dev, "supports DRM functions and may not be fully accessible\n");
        }
        dev->n_sectors = ata_id_n_sectors(id);

        // Uses the drive's current multi-sector setting only if both words are marked valid. Words
        // 0x8010 and 0x0110 give a maximum and a count of 16. A count of zero is not a power of
        // two, so multi_count stays 0.
        if ((dev->id[47] >> 8) == 0x80 && (dev->id[59] & 0x100)) {
            const unsigned int max = dev->id[47] & 0xff;
            const unsigned int cnt = dev->id[59] & 0xff;
            if (is_power_of_2(max) && is_power_of_2(cnt) && cnt <= max)
                dev->multi_count = cnt;
        }

        if (ata_id_has_lba(id)) {
            const char* lba_desc = "LBA";
            char ncq_desc[24];
            dev->flags |= ATA_DFLAG_LBA;
            if (ata_id_has_lba48(id)) {
                dev->flags |= ATA_DFLAG_LBA48;
                lba_desc = "LBA48";
                // From 2^28 sectors on, addresses no longer fit in 28 bits, so the extended flush
                // is used if the drive has it.
                if (dev->n_sectors >= (1ULL << 28) && ata_id_has_flush_ext(id))
                    dev->flags |= ATA_DFLAG_FLUSH_EXT;
            }
            rc = ata_dev_config_ncq(dev, ncq_desc, sizeof(ncq_desc));
            if (rc)
                return rc;
            if (ata_msg_drv(ap) && print_info) {
                ata_dev_info(dev, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf, ata_mode_string(xfer_mask));
                ata_dev_info(dev, "%llu sectors, multi %u: %s %s\n", (unsigned long long)dev->n_sectors,
                             dev->multi_count, lba_desc, ncq_desc);
            }
        } else {
            // Without LBA the default geometry is taken first and replaced by the current one if
            // the drive marks that as valid.
            dev->cylinders = id[1];
            dev->heads = id[3];
            dev->sectors = id[6];
            if (ata_id_current_chs_valid(id)) {
                dev->cylinders = id[54];
                dev->heads = id[55];
                dev->sectors = id[56];
            }
            if (ata_msg_drv(ap) && print_info) {
                ata_dev_info(dev, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf, ata_mode_string(xfer_mask));
                ata_dev_info(dev, "%llu sectors, multi %u, CHS %u/%u/%u\n", (unsigned long long)dev->n_sectors,
                             dev->multi_count, dev->cylinders, dev->heads, dev->sectors);
            }
        }

        if (ata_id_has_devslp(dev->id)) {
            // Shares the port's sector buffer with ata_dev_reread_id(), whose data have been
            // copied to dev->id by now.
            u8* sata_setting = ap->sector_buf;
            dev->flags |= ATA_DFLAG_DEVSLP;
            const unsigned int err_mask =
                ata_read_log_page(dev, ATA_LOG_SATA_ID_DEV_DATA, ATA_LOG_SATA_SETTINGS, sata_setting, 1);
            if (err_mask)
                ata_dev_dbg(dev, "failed to get Identify Device Data, Emask 0x%x\n", err_mask);
            else
                for (unsigned int i = 0; i < ATA_LOG_DEVSLP_SIZE; i++)
                    dev->devslp_timing[i] = sata_setting[ATA_LOG_DEVSLP_OFFSET + i];
        }
        dev->cdb_len = 16;
    } else if (dev->class_ == ATA_DEV_ATAPI) {
        const char* cdb_intr_string = "";
        const char* atapi_an_string = "";
        const char* dma_dir_string = "";
        rc = atapi_cdb_len(id);
        // A packet command has at least 12 bytes. The -EINVAL makes ata_bus_probe() give up on the
        // device without further tries.
        if (rc < 12 || rc > (int)ATAPI_CDB_LEN) {
            if (ata_msg_warn(ap))
                ata_dev_warn(dev, "unsupported CDB len\n");
            if (ata_msg_probe(ap))
                ata_dev_dbg(dev, "%s: EXIT, err\n", __func__);
            return -EINVAL;
        }
        dev->cdb_len = (unsigned int)rc;
        rc = 0;

        if (atapi_an && (ap->flags & ATA_FLAG_AN) && ata_id_has_atapi_AN(id)) {
            u32 sntf;
            // Behind a port multiplier, notifications depend on the SNotification register, so the
            // feature is enabled there only if that register can be read.
            if (!sata_pmp_attached(ap) || sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf) == 0) {
                const unsigned int err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_AN);
                if (err_mask) {
                    ata_dev_err(dev, "failed to enable ATAPI AN (err_mask=0x%x)\n", err_mask);
                } else {
                    dev->flags |= ATA_DFLAG_AN;
                    atapi_an_string = ", ATAPI AN";
                }
            }
        }
        if (ata_id_cdb_intr(dev->id)) {
            dev->flags |= ATA_DFLAG_CDB_INTR;
            cdb_intr_string = ", CDB intr";
        }
        if (atapi_dmadir || atapi_id_dmadir(dev->id)) {
            dev->flags |= ATA_DFLAG_DMADIR;
            dma_dir_string = ", DMADIR";
        }
        if (ata_id_has_da(dev->id))
            dev->flags |= ATA_DFLAG_DA;
        if (ata_msg_drv(ap) && print_info)
            ata_dev_info(dev, "ATAPI: %s, %s, max %s%s%s%s\n", modelbuf, fwrevbuf, ata_mode_string(xfer_mask),
                         cdb_intr_string, atapi_an_string, dma_dir_string);
    }

    dev->max_sectors = ATA_MAX_SECTORS;
    if (dev->flags & ATA_DFLAG_LBA48)
        dev->max_sectors = ATA_MAX_SECTORS_LBA48;

    // A parallel drive behind a SATA bridge is limited by the bridge.
    if (!(dev->horkage & ATA_HORKAGE_BRIDGE_OK) && !(ata_dev_blacklisted(dev) & ATA_HORKAGE_BRIDGE_OK) &&
        ap->cbl == ATA_CBL_SATA && !ata_id_is_sata(dev->id)) {
        // Takes effect when ata_dev_xfermask() later combines the masks. The transfer size also
        // goes back to the smaller limit, even for an LBA48 drive.
        dev->udma_mask &= ATA_UDMA5;
        dev->max_sectors = ATA_MAX_SECTORS;
        if (ata_msg_drv(ap) && print_info)
            ata_dev_info(dev, "applying bridge limits\n");
    }

    // Command set 1 is tape, which gets its own transfer limit in place of the one chosen above.
    if (dev->class_ == ATA_DEV_ATAPI && atapi_command_packet_set(id) == 1) {
        dev->max_sectors = ATA_MAX_SECTORS_TAPE;
        dev->horkage |= ATA_HORKAGE_STUCK_ERR;
    }
    // Lowers the limit reached so far, whereas the next quirk sets its value outright and can
    // raise it, for instance for an optical drive that would otherwise have ATA_MAX_SECTORS.
    if (dev->horkage & ATA_HORKAGE_MAX_SEC_128)
        dev->max_sectors = min((unsigned int)ATA_MAX_SECTORS_128, dev->max_sectors);
    if (dev->horkage & ATA_HORKAGE_MAX_SEC_LBA48)
        dev->max_sectors = ATA_MAX_SECTORS_LBA48;

    // The driver's hook comes after all general limits, so it sees the final values and can change
    // them.
    if (ap->ops->dev_config)
        ap->ops->dev_config(dev);

    if (print_info) {
        if (dev->horkage & ATA_HORKAGE_DIAGNOSTIC) {
            ata_dev_warn(dev, "Drive reports diagnostics failure. This may indicate a drive\n");
            ata_dev_warn(dev, "fault or invalid emulation. Contact drive vendor for information.\n");
        }
        if (dev->horkage & ATA_HORKAGE_FIRMWARE_WARN) {
            ata_dev_warn(dev, "WARNING: device requires firmware update to be fully functional\n");
            ata_dev_warn(dev, "         contact the vendor or visit the drive issues page of this system's "
                              "documentation\n");
        }
    }
    return 0;
}

// Returns a device slot to its state before detection: no flags from initialization, no quirks, no
// speed limit beyond that of the hardware.
extern "C" void ata_dev_init(ata_device* dev)
{
    ata_link* link = ata_dev_phys_link(dev);
    ata_port* ap = link->ap;
    link->sata_spd_limit = link->hw_sata_spd_limit;
    link->sata_spd = 0;
    {
        // Flags and quirks are changed under the port lock; the fields cleared after it are not.
        unsigned long flags;
        spin_lock_irqsave(ap->lock, flags);
        dev->flags &= ~ATA_DFLAG_INIT_MASK;
        dev->horkage = 0;
        spin_unlock_irqrestore(ap->lock, flags);
    }
    // Clears every member from n_sectors up to, but not including, ering. The order of members in
    // ata_device therefore decides what survives, and moving one across either border changes this
    // function.
    memset((char*)dev + offsetof(ata_device, n_sectors), 0,
           offsetof(ata_device, ering) - offsetof(ata_device, n_sectors));
    // All bits set means no limit yet. ata_pack_xfermask() trims the excess, and the first
    // ata_dev_xfermask() narrows the masks to real modes.
    dev->pio_mask = ~0ul;
    dev->mwdma_mask = ~0ul;
    dev->udma_mask = ~0ul;
}

// Resets the bus, then identifies, configures and sets modes for its devices, starting over after
// each failure. It returns 0 if at least one device is usable and -ENODEV otherwise. The loop ends
// because each failure costs the failing device one of its tries.
extern "C" int ata_bus_probe(ata_port* ap)
{
    unsigned int classes[ATA_MAX_DEVICES];
    int tries[ATA_MAX_DEVICES];
    int rc;
    ata_device* dev;

    ata_for_each_dev(dev, &ap->link, ALL)
        tries[dev->devno] = ATA_PROBE_MAX_TRIES;

retry:
    ata_for_each_dev(dev, &ap->link, ALL) {
        // Every round starts with the slowest PIO timing, as the modes from an earlier round no
        // longer hold after the reset.
        dev->pio_mode = XFER_PIO_0;
        dev->dma_mode = 0xff;
        if (ap->ops->set_piomode)
            ap->ops->set_piomode(ap, dev);
    }

    ap->ops->phy_reset(ap);

    // The classes found by the reset are set aside and the devices marked unknown, so that each
    // becomes enabled only when its turn to be identified comes.
    ata_for_each_dev(dev, &ap->link, ALL) {
        if (dev->class_ != ATA_DEV_UNKNOWN)
            classes[dev->devno] = dev->class_;
        else
            classes[dev->devno] = ATA_DEV_NONE;
        dev->class_ = ATA_DEV_UNKNOWN;
    }

    // The slave first, so that it releases PDIAG-.
    ata_for_each_dev(dev, &ap->link, ALL_REVERSE) {
        // A device without tries left stays unknown and is passed over from here on.
        if (tries[dev->devno])
            dev->class_ = classes[dev->devno];
        if (!ata_dev_enabled(dev))
            continue;
        rc = ata_dev_read_id(dev, &dev->class_, ATA_READID_POSTRESET, dev->id);
        if (rc)
            goto fail;
    }

    // Cable detection has to wait until both drives are identified, since the slave holds PDIAG-
    // until then. A SATA drive overrides whatever was detected.
    if (ap->ops->cable_detect)
        ap->cbl = ap->ops->cable_detect(ap);
    ata_for_each_dev(dev, &ap->link, ENABLED)
        if (ata_id_is_sata(dev->id))
            ap->cbl = ATA_CBL_SATA;

    ata_for_each_dev(dev, &ap->link, ENABLED) {
        // Turns on the descriptive messages for this call alone, so that a later revalidation
        // stays quiet.
        ap->link.eh_context.i.flags |= ATA_EHI_PRINTINFO;
        rc = ata_dev_configure(dev);
        ap->link.eh_context.i.flags &= ~ATA_EHI_PRINTINFO;
        if (rc)
            goto fail;
    }

    rc = ata_set_mode(&ap->link, &dev);
    if (rc)
        goto fail;

    ata_for_each_dev(dev, &ap->link, ENABLED)
        return 0;
    return -ENODEV;

fail:
    // Every jump here leaves dev at the device that failed. Error codes without a case below, such
    // as -ENOENT or -EAGAIN, cost one try and nothing more.
    tries[dev->devno]--;
    switch (rc) {
    case -EINVAL:
        tries[dev->devno] = 0;
        break;
    case -ENODEV:
        // A device that seems to have gone gets one more try at most, and falling through slows it
        // down for that try.
        tries[dev->devno] = min(tries[dev->devno], 1);
        [[fallthrough]];
    case -EIO:
        // Before the last try both the link speed and the top PIO mode are lowered. Starting from
        // 3 tries, the second -EIO brings the count to 1 and triggers this.
        if (tries[dev->devno] == 1) {
            sata_down_spd_limit(&ap->link, 0);
            ata_down_xfermask_limit(dev, ATA_DNXFER_PIO);
        }
    }
    if (!tries[dev->devno])
        ata_dev_disable(dev);
    goto retry;
}
