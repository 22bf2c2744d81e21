// Scanning a generic NAND chip: identification from the ID bytes, the ID
// table or the ONFI parameter page, then the ECC mode, the page methods
// and the flash-device operations, and last the bad-block table.
#include <drelm/mtd/nand.h>
#include <drelm/mtd/nand_ecc.h>

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/extable.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constinit nand_ecclayout nand_oob_8 = {
    .eccbytes = 3,
    .eccpos = {0, 1, 2},
    .oobavail = 0,
    .oobfree = {{3, 2}, {6, 2}},
};

constinit nand_ecclayout nand_oob_16 = {
    .eccbytes = 6,
    .eccpos = {0, 1, 2, 3, 6, 7},
    .oobavail = 0,
    .oobfree = {{8, 8}},
};

// Large pages: the ECC bytes at the end of the OOB area, the client's bytes
// from 2 on (bytes 0 and 1 keep the factory marker).
constexpr nand_ecclayout tail_layout(u32 eccbytes, u32 oobsize)
{
    nand_ecclayout l{};
    const u32 first = oobsize - eccbytes;
    l.eccbytes = eccbytes;
    for (u32 i = 0; i < eccbytes; i++)
        l.eccpos[i] = first + i;
    l.oobfree[0] = {2, first - 2};
    return l;
}

constinit nand_ecclayout nand_oob_64 = tail_layout(24, 64);
constinit nand_ecclayout nand_oob_128 = tail_layout(48, 128);
static_assert(tail_layout(24, 64).eccpos[0] == 40 && tail_layout(24, 64).oobfree[0].length == 38);
static_assert(tail_layout(48, 128).eccpos[47] == 127 && tail_layout(48, 128).oobfree[0].length == 78);

u16 le16(const u8* p) { return (u16)(p[0] | p[1] << 8); }
u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Offsets in the ONFI parameter page.
constexpr int ONFI_REVISION = 4, ONFI_FEATURES = 6, ONFI_MANUFACTURER = 32, ONFI_MODEL = 44,
              ONFI_PAGE_BYTES = 80, ONFI_SPARE_BYTES = 84, ONFI_PAGES_PER_BLOCK = 92,
              ONFI_BLOCKS_PER_LUN = 96, ONFI_LUN_COUNT = 100, ONFI_CRC = 254;

// Reads the parameter page; the model text becomes the device's name.
bool detect_onfi(mtd_info* mtd, nand_chip_info* chip, int* busw)
{
    chip->command(mtd, NAND_CMD_READID, 0x20, -1);
    const char sig[4] = {'O', 'N', 'F', 'I'};
    for (char c : sig)
        if (chip->read_byte(mtd) != (u8)c)
            return false;

    if (chip->options & NAND_BUS16) {
        pr_err("Trying ONFI probe in 16 bits mode, aborting !\n");
        return false;
    }

    u8* p = chip->onfi_params;
    chip->command(mtd, NAND_CMD_PARAM, 0, -1);
    int copy = 0;
    for (; copy < 3; copy++) {
        chip->read_buf(mtd, p, ONFI_PARAM_PAGE_SIZE);
        if (onfi_crc16(0x4f4e, p, 254) == le16(p + ONFI_CRC)) {
            pr_info("ONFI param page %d valid\n", copy);
            break;
        }
    }
    if (copy == 3)
        return false;

    const unsigned int rev = le16(p + ONFI_REVISION);
    constexpr struct {
        unsigned int bit;
        int version;
    } versions[] = {{1u << 5, 23}, {1u << 4, 22}, {1u << 3, 21}, {1u << 2, 20}, {1u << 1, 10}};
    chip->onfi_version = 0;
    for (const auto& v : versions) {
        if (rev & v.bit) {
            chip->onfi_version = v.version;
            break;
        }
    }
    if (!chip->onfi_version) {
        pr_info("%s: unsupported ONFI version: %d\n", "nand_flash_detect_onfi", rev);
        return false;
    }

    sanitize_string(p + ONFI_MANUFACTURER, 12);
    sanitize_string(p + ONFI_MODEL, 20);
    if (!mtd->name)
        mtd->name = reinterpret_cast<const char*>(p + ONFI_MODEL);
    mtd->writesize = le32(p + ONFI_PAGE_BYTES);
    mtd->erasesize = le32(p + ONFI_PAGES_PER_BLOCK) * mtd->writesize;
    mtd->oobsize = le16(p + ONFI_SPARE_BYTES);
    chip->chipsize = (u64)le32(p + ONFI_BLOCKS_PER_LUN) * mtd->erasesize * p[ONFI_LUN_COUNT];
    *busw = (le16(p + ONFI_FEATURES) & 1) ? NAND_BUS16 : 0;
    pr_info("ONFI flash detected\n");
    return true;
}

// The number of ID bytes that carry information: a repeating pattern gives
// its period, trailing zeros end the ID.
int id_len(const u8* id, int arrlen)
{
    int last_nonzero = -1;
    for (int i = 0; i < arrlen; i++)
        if (id[i])
            last_nonzero = i;
    if (last_nonzero < 0)
        return 0;
    for (int period = 1; period < arrlen; period++) {
        bool repeats = true;
        for (int j = period; j < arrlen; j++)
            if (id[j] != id[j - period]) {
                repeats = false;
                break;
            }
        if (repeats)
            return period;
    }
    if (last_nonzero < arrlen - 1)
        return last_nonzero + 1;
    return arrlen;
}

unsigned int oob_code(u8 extid) { return ((extid >> 4) & 4) | ((extid >> 2) & 3); }
unsigned int erase_code(u8 extid) { return ((extid >> 5) & 4) | ((extid >> 4) & 3); }

void decode_ext_id(mtd_info* mtd, nand_chip_info* chip, const u8* id, int* busw)
{
    const int len = id_len(id, 8);
    const u8 extid = id[3];
    chip->cellinfo = id[2];
    const bool mlc = chip->cellinfo & 0x0c;

    if (len == 6 && id[0] == 0xec && mlc && id[5]) {
        mtd->writesize = 2048u << (extid & 3);
        constexpr u32 oob[] = {640, 128, 218, 400, 436, 512, 640, 640};
        mtd->oobsize = oob[oob_code(extid)];
        mtd->erasesize = (128u * 1024) << erase_code(extid);
        *busw = 0;
    } else if (len == 6 && id[0] == 0xad && mlc) {
        mtd->writesize = 2048u << (extid & 3);
        constexpr u32 oob[] = {128, 224, 448, 64, 32, 16, 640, 640};
        mtd->oobsize = oob[oob_code(extid)];
        const unsigned int code = erase_code(extid);
        if (code < 3)
            mtd->erasesize = (128u * 1024) << code;
        else if (code == 3)
            mtd->erasesize = 768u * 1024;
        else
            mtd->erasesize = (64u * 1024) << code;
        *busw = 0;
    } else {
        mtd->writesize = 1024u << (extid & 3);
        mtd->oobsize = (8u << ((extid >> 2) & 1)) * (mtd->writesize >> 9);
        mtd->erasesize = (64u * 1024) << ((extid >> 4) & 3);
        *busw = (extid & 0x40) ? NAND_BUS16 : 0;
    }
}

const char* maker_name(int maf_id)
{
    int i = 0;
    for (; nand_manuf_ids[i].id; i++)
        if ((int)nand_manuf_ids[i].id == maf_id)
            break;
    return nand_manuf_ids[i].name;
}

// Identifies the chip on chip select 0; the result is the table row (or
// an ONFI pseudo-row) or an error pointer.
int get_flash_type(mtd_info* mtd, nand_chip_info* chip, int busw, int* maf_id, int* dev_id,
                   const nand_flash_dev* table, const char** devname)
{
    // The width the driver configured, before the table row adds its own.
    const u32 configured_bus = chip->options & NAND_BUS16;
    chip->select_chip(mtd, 0);
    chip->command(mtd, NAND_CMD_RESET, -1, -1);
    chip->command(mtd, NAND_CMD_READID, 0x00, -1);
    *maf_id = chip->read_byte(mtd);
    *dev_id = chip->read_byte(mtd);

    u8 id[8];
    chip->command(mtd, NAND_CMD_READID, 0x00, -1);
    for (u8& b : id)
        b = chip->read_byte(mtd);
    if (id[0] != *maf_id || id[1] != *dev_id) {
        pr_info("%s: second ID read did not match %02x,%02x against %02x,%02x\n", "nand_get_flash_type",
                *maf_id, *dev_id, id[0], id[1]);
        return -ENODEV;
    }

    if (!table)
        table = nand_flash_ids;
    const nand_flash_dev* type = table;
    for (; type->name; type++)
        if ((int)type->id == *dev_id)
            break;

    chip->onfi_version = 0;
    bool onfi = false;
    if (!type->name || !type->pagesize)
        onfi = detect_onfi(mtd, chip, &busw);

    if (!onfi) {
        if (!type->name)
            return -ENODEV;
        if (!mtd->name)
            mtd->name = type->name;
        chip->chipsize = (u64)type->chipsize << 20;
        if (!type->pagesize && chip->init_size) {
            busw = chip->init_size(mtd, chip, id);
        } else if (!type->pagesize) {
            decode_ext_id(mtd, chip, id, &busw);
        } else {
            mtd->erasesize = type->erasesize;
            mtd->writesize = type->pagesize;
            mtd->oobsize = mtd->writesize / 32;
            busw = type->options & NAND_BUS16;
            if (*maf_id == 0x01 && id[4] && !id[5] && !id[6] && !id[7] && mtd->writesize == 512) {
                mtd->erasesize = (128u * 1024) << (2 * (id[3] & 3));
            }
        }
        chip->options |= type->options;
        if (*maf_id != 0xec && !type->pagesize)
            chip->options &= ~NAND_LP_OPTIONS;
        *devname = type->name;
    } else {
        *devname = reinterpret_cast<const char*>(chip->onfi_params + ONFI_MODEL);
    }

    const char* maker = maker_name(*maf_id);

    if (chip->options & NAND_BUS_AUTO) {
        WARN_ON(configured_bus);
        chip->options |= (u32)busw;
        // The layer's own accessors were filled in for the configured
        // width: they give way to those of the width found.
        if (chip->read_byte == nand_read_byte || chip->read_byte == nand_read_byte16)
            chip->read_byte = nullptr;
        if (chip->write_buf == nand_write_buf || chip->write_buf == nand_write_buf16)
            chip->write_buf = nullptr;
        if (chip->read_buf == nand_read_buf || chip->read_buf == nand_read_buf16)
            chip->read_buf = nullptr;
        nand_set_defaults(chip, busw);
    } else if ((u32)busw != configured_bus) {
        pr_info("NAND device: Manufacturer ID: 0x%02x, Chip ID: 0x%02x (%s %s)\n", *maf_id, *dev_id, maker,
                *devname);
        pr_warn("NAND bus width %d instead %d bit\n", configured_bus ? 16 : 8, busw ? 16 : 8);
        return -EINVAL;
    }

    // Where the factory markers are.
    if (mtd->writesize > 512 || (busw & NAND_BUS16))
        chip->badblockpos = 0;
    else
        chip->badblockpos = 5;
    const bool mlc = chip->cellinfo & 0x0c;
    if (mlc && (*maf_id == 0xec || *maf_id == 0xad))
        chip->bbt_options |= BBT_SCAN_LAST_PAGE;
    else if ((!mlc && (*maf_id == 0xec || *maf_id == 0xad || *maf_id == 0x98 || *maf_id == 0x01 ||
                       *maf_id == 0xc2)) ||
             (*maf_id == 0x2c && mtd->writesize == 2048))
        chip->bbt_options |= BBT_SCAN_TWO_PAGES;

    if (!mtd->writesize || !is_power_of_2(mtd->writesize) || !mtd->erasesize ||
        !is_power_of_2(mtd->erasesize) || mtd->erasesize < mtd->writesize || !chip->chipsize ||
        mtd->writesize > NAND_MAX_PAGESIZE || mtd->oobsize > NAND_MAX_OOBSIZE ||
        chip->chipsize < mtd->erasesize || (chip->chipsize & (chip->chipsize - 1))) {
        // A chip answering nonsense must not drive the shifts below.
        return -ENODEV;
    }

    chip->page_shift = ilog2(mtd->writesize);
    chip->pagemask = (int)((chip->chipsize >> chip->page_shift) - 1);
    chip->bbt_erase_shift = chip->phys_erase_shift = ilog2(mtd->erasesize);
    chip->chip_shift = ilog2(chip->chipsize);
    chip->badblockbits = 8;
    chip->erase_cmd = (chip->options & NAND_FOUR_PAGE_ERASE) ? multi_erase_cmd : single_erase_cmd;
    if (mtd->writesize > 512 && chip->command == nand_command)
        chip->command = nand_command_lp;

    pr_info("NAND device: Manufacturer ID: 0x%02x, Chip ID: 0x%02x (%s %s), %dMiB, page size: %d, OOB size: "
            "%d\n",
            *maf_id, *dev_id, maker, *devname, (int)(chip->chipsize >> 20), mtd->writesize, mtd->oobsize);
    return 0;
}

}  // namespace

extern "C" {

u16 onfi_crc16(u16 crc, const u8* p, size_t len)
{
    while (len--) {
        crc ^= (u16)(*p++ << 8);
        for (int i = 0; i < 8; i++)
            crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    return crc;
}

void sanitize_string(u8* s, size_t len)
{
    if (!len)
        return;
    s[len - 1] = 0;
    for (size_t i = 0; i < len - 1; i++)
        if (s[i] < ' ' || s[i] > 127)
            s[i] = '?';
    size_t n = strlen(reinterpret_cast<char*>(s));
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = 0;
}

int nand_scan_ident(mtd_info* mtd, int maxchips, const nand_flash_dev* table)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    const int busw = chip->options & NAND_BUS16;
    int maf_id, dev_id;
    const char* devname = nullptr;

    nand_set_defaults(chip, busw);
    int err = get_flash_type(mtd, chip, busw, &maf_id, &dev_id, table, &devname);
    if (err) {
        if (!(chip->options & NAND_QUIET_PROBE))
            pr_warn("No NAND device found\n");
        chip->select_chip(mtd, -1);
        return err;
    }
    chip->select_chip(mtd, -1);

    int i = 1;
    for (; i < maxchips; i++) {
        chip->select_chip(mtd, i);
        chip->command(mtd, NAND_CMD_RESET, -1, -1);
        chip->command(mtd, NAND_CMD_READID, 0x00, -1);
        const int m = chip->read_byte(mtd), d = chip->read_byte(mtd);
        chip->select_chip(mtd, -1);
        if (m != maf_id || d != dev_id)
            break;
    }
    if (i > 1)
        pr_info("%d NAND chips detected\n", i);

    chip->numchips = i;
    mtd->size = (u64)i * chip->chipsize;
    return 0;
}
EXPORT_SYMBOL(nand_scan_ident);

int nand_scan(mtd_info* mtd, int maxchips)
{
    // A loaded driver must name itself, or it could be unloaded under the device.
    if (!mtd->owner && is_module_text_address((unsigned long)__builtin_return_address(0))) {
        pr_crit("%s called with NULL mtd->owner!\n", __func__);
        BUG();
    }
    int ret = nand_scan_ident(mtd, maxchips, nullptr);
    if (!ret)
        ret = nand_scan_tail(mtd);
    return ret;
}
EXPORT_SYMBOL(nand_scan);

}  // extern "C"

// Configuration mistakes are the board driver's: stop at once.
#define nand_fatal(...)                                                                                      \
    do {                                                                                                     \
        pr_warn(__VA_ARGS__);                                                                                \
        BUG();                                                                                               \
    } while (0)

extern "C" {

int nand_scan_tail(mtd_info* mtd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);

    if ((chip->bbt_options & BBT_NO_MARKER_WRITE) && !(chip->bbt_options & BBT_ON_FLASH))
        BUG();

    if (!(chip->options & NAND_DRIVER_BUFFERS)) {
        chip->buffers = static_cast<nand_page_buffers*>(kmalloc(sizeof(nand_page_buffers), GFP_KERNEL));
        if (!chip->buffers)
            return -ENOMEM;
    }
    chip->oob_poi = chip->buffers->databuf + mtd->writesize;

    nand_ecc_settings& ecc = chip->ecc;
    if (!ecc.layout && ecc.mode != NAND_ECC_SOFT_BCH) {
        switch (mtd->oobsize) {
        case 8:
            ecc.layout = &nand_oob_8;
            break;
        case 16:
            ecc.layout = &nand_oob_16;
            break;
        case 64:
            ecc.layout = &nand_oob_64;
            break;
        case 128:
            ecc.layout = &nand_oob_128;
            break;
        default:
            // The OOB size can come from the chip's own parameter page:
            // refuse the chip rather than stop the system.
            pr_warn("No oob scheme defined for oobsize %d\n", (int)mtd->oobsize);
            if (!(chip->options & NAND_DRIVER_BUFFERS)) {
                kfree(chip->buffers);
                chip->buffers = nullptr;
            }
            return -EINVAL;
        }
    }

    if (!chip->write_page)
        chip->write_page = nand_write_page;
    if (!chip->onfi_set_features)
        chip->onfi_set_features = nand_onfi_set_features;
    if (!chip->onfi_get_features)
        chip->onfi_get_features = nand_onfi_get_features;

    bool fallthrough_hw = false;
    switch (ecc.mode) {
    case NAND_ECC_HW_OOB_FIRST:
        if (!ecc.calculate || !ecc.correct || !ecc.hwctl)
            nand_fatal("No ECC functions supplied; hardware ECC not possible\n");
        if (!ecc.read_page)
            ecc.read_page = nand_read_page_hwecc_oob_first;
        fallthrough_hw = true;
        [[fallthrough]];
    case NAND_ECC_HW:
        if (!ecc.read_page)
            ecc.read_page = nand_read_page_hwecc;
        if (!ecc.write_page)
            ecc.write_page = nand_write_page_hwecc;
        if (!ecc.read_page_raw)
            ecc.read_page_raw = nand_read_page_raw;
        if (!ecc.write_page_raw)
            ecc.write_page_raw = nand_write_page_raw;
        if (!ecc.read_oob)
            ecc.read_oob = nand_read_oob_std;
        if (!ecc.write_oob)
            ecc.write_oob = nand_write_oob_std;
        fallthrough_hw = true;
        [[fallthrough]];
    case NAND_ECC_HW_SYNDROME:
        if ((!ecc.calculate || !ecc.correct || !ecc.hwctl) &&
            (!ecc.read_page || ecc.read_page == nand_read_page_hwecc || !ecc.write_page ||
             ecc.write_page == nand_write_page_hwecc))
            nand_fatal("No ECC functions supplied; hardware ECC not possible\n");
        if (!ecc.read_page)
            ecc.read_page = nand_read_page_syndrome;
        if (!ecc.write_page)
            ecc.write_page = nand_write_page_syndrome;
        if (!ecc.read_page_raw)
            ecc.read_page_raw = nand_read_page_raw_syndrome;
        if (!ecc.write_page_raw)
            ecc.write_page_raw = nand_write_page_raw_syndrome;
        if (!ecc.read_oob)
            ecc.read_oob = nand_read_oob_syndrome;
        if (!ecc.write_oob)
            ecc.write_oob = nand_write_oob_syndrome;
        if ((int)mtd->writesize >= ecc.size) {
            if (!ecc.strength)
                nand_fatal("Driver must set ecc.strength when using hardware ECC\n");
            break;
        }
        pr_warn("%d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc.size,
                (int)mtd->writesize);
        ecc.mode = NAND_ECC_SOFT;
        [[fallthrough]];
    case NAND_ECC_SOFT:
        ecc.calculate = nand_calculate_ecc;
        ecc.correct = nand_correct_data;
        ecc.read_page = nand_read_page_swecc;
        ecc.read_subpage = nand_read_subpage;
        ecc.write_page = nand_write_page_swecc;
        ecc.read_page_raw = nand_read_page_raw;
        ecc.write_page_raw = nand_write_page_raw;
        ecc.read_oob = nand_read_oob_std;
        ecc.write_oob = nand_write_oob_std;
        if (!ecc.size)
            ecc.size = 256;
        ecc.bytes = 3;
        ecc.strength = 1;
        break;
    case NAND_ECC_SOFT_BCH:
        nand_fatal("CONFIG_MTD_ECC_BCH not enabled\n");
        break;
    case NAND_ECC_NONE:
        pr_warn("NAND_ECC_NONE selected by board driver. This is not recommended!\n");
        ecc.read_page = nand_read_page_raw;
        ecc.write_page = nand_write_page_raw;
        ecc.read_oob = nand_read_oob_std;
        ecc.read_page_raw = nand_read_page_raw;
        ecc.write_page_raw = nand_write_page_raw;
        ecc.write_oob = nand_write_oob_std;
        ecc.size = (int)mtd->writesize;
        ecc.bytes = 0;
        ecc.strength = 0;
        break;
    default:
        nand_fatal("Invalid NAND_ECC_MODE %d\n", ecc.mode);
    }
    (void)fallthrough_hw;

    if (!ecc.read_oob_raw)
        ecc.read_oob_raw = ecc.read_oob;
    if (!ecc.write_oob_raw)
        ecc.write_oob_raw = ecc.write_oob;

    ecc.layout->oobavail = 0;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && ecc.layout->oobfree[i].length; i++)
        ecc.layout->oobavail += ecc.layout->oobfree[i].length;
    mtd->oobavail = ecc.layout->oobavail;

    ecc.steps = (int)mtd->writesize / ecc.size;
    if (ecc.steps * ecc.size != (int)mtd->writesize)
        nand_fatal("Invalid ECC parameters\n");
    ecc.total = ecc.steps * ecc.bytes;

    if (!(chip->options & NAND_WHOLE_PAGE_WRITES) && !(chip->cellinfo & 0x0c)) {
        switch (ecc.steps) {
        case 2:
            mtd->subpage_shift = 1;
            break;
        case 4:
        case 8:
        case 16:
            mtd->subpage_shift = 2;
            break;
        }
    }
    chip->subpagesize = (int)(mtd->writesize >> mtd->subpage_shift);

    chip->state = FL_READY;
    chip->pagebuf = -1;
    if (ecc.mode == NAND_ECC_SOFT && mtd->writesize > 512)
        chip->options |= NAND_SUBPAGE_READS;

    mtd->type = MTD_TYPE_NAND;
    mtd->flags = (chip->options & NAND_READ_ONLY) ? 0 : MTD_FLAG_WRITEABLE;
    mtd->erase = nand_erase;
    mtd->point = nullptr;
    mtd->unpoint = nullptr;
    mtd->read = nand_read;
    mtd->write = nand_write;
    mtd->panic_write = panic_nand_write;
    mtd->read_oob = nand_read_oob;
    mtd->write_oob = nand_write_oob;
    mtd->sync = nand_sync;
    mtd->lock = nullptr;
    mtd->unlock = nullptr;
    mtd->suspend = nand_suspend;
    mtd->resume = nand_resume;
    mtd->block_isbad = nand_block_isbad;
    mtd->block_markbad = nand_block_markbad;
    mtd->writebufsize = mtd->writesize;
    mtd->ecclayout = ecc.layout;
    mtd->ecc_strength = (u32)ecc.strength;
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = mtd->ecc_strength;

    if (chip->options & NAND_NO_BBT_SCAN)
        return 0;
    return chip->scan_bbt(mtd);
}
EXPORT_SYMBOL(nand_scan_tail);

}  // extern "C"
