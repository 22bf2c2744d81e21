// Identification and set-up of one NAND chip select: the chip table and
// the extended ID bytes, the geometry in the configuration register, the
// timings, the access-control register and its ECC level, the OOB layout,
// and the mtd_info the device presents.
#include "qrnlnand.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/string.h>

namespace {

constexpr int kUnsupportedRow = QRNLNAND_NUM_CHIPS - 1;
constexpr u32 kCtrlVersion = 0x30200;

u32 size_code(u64 bytes) { return (u32)ilog2((bytes >> 20) / 4); }

// Decoding by ID bits 0-2: page and block size from byte 4, planes from
// byte 5.
void decode_ext_a(qrnlnand_chip* chip, const qrnlnand_chip_desc* row, u8 maker, u8 b4, u8 b5, u32* config)
{
    bool known = maker == 0xad || maker == 0xec || maker == 0x2c || maker == 0x98;
    if (known) {
        chip->page_shift = ilog2(1024u << (b4 & 3));
        chip->erase_shift = ilog2((64u << 10) << ((b4 >> 4) & 3));
        static const u32 block_code[4] = {0, 1, 4, 3};
        static const u32 page_code[4] = {0, 1, 2, 0};
        *config = (*config & ~0x70000000u) | block_code[(b4 >> 4) & 3] << 28;
        *config = (*config & ~0x00300000u) | page_code[b4 & 3] << 20;
        chip->ctrl_write(REG_CONFIG, *config);
    } else {
        printk(KERN_ERR "4th ID Byte: Device requiring Controller V3.0 in database, but not handled\n");
    }
    u64 size = 0;
    if (row->blockCount) {
        size = (u64)row->blockCount << chip->erase_shift;
    } else if (known) {
        u64 planes = 1u << ((b5 >> 2) & 3);
        u64 plane_mb = 0;
        if (maker == 0xad)
            plane_mb = (row->idDecode & QRNLNAND_ID_PLANE_8MB) ? 8u << ((b5 >> 4) & 7) : 64u << ((b5 >> 4) & 7);
        else if (maker == 0xec || maker == 0x2c)
            plane_mb = (row->idDecode & QRNLNAND_ID_PLANE_128MB) ? 128 : 8u << ((b5 >> 4) & 7);
        size = (planes * plane_mb) << 20;
    }
    if (size >= (4u << 20)) {
        chip->chipSize = size;
        *config = (*config & ~0x0f000000u) | size_code(size) << 24;
    }
}

// Decoding by ID bits 0, 3, 4 and 5 (MLC chips): page, block and OOB size
// from byte 4, the ECC the chip needs from byte 5.
void decode_ext_b(qrnlnand_chip* chip, qrnlnand_chip_desc* row, u8 maker, u8 b4, u8 b5, u32* config)
{
    row->eccLevel = 0;
    if (maker != 0xad && maker != 0xec) {
        printk(KERN_ERR "4th ID Byte: Device requiring Controller V3.0 in database, but not handled\n");
        return;
    }
    u32 page = 2048u << (b4 & 3);
    chip->page_shift = ilog2(page);
    chip->blockSize = (128u << 10) << ((b4 >> 4) & 0xb);
    chip->erase_shift = ilog2(chip->blockSize);
    u32 oob;
    switch (b4 & 0x4c) {
    case 0x04: oob = 128; break;
    case 0x08: oob = 218; break;
    case 0x0c: oob = 400; break;
    case 0x40: oob = 436; break;
    default: oob = 0;
    }
    chip->eccOobSize = oob / (page / 512);
    static const u32 page_code[4] = {1, 2, 0, 0};
    *config = (*config & ~0x00300000u) | page_code[b4 & 3] << 20;
    u32 block_code;
    switch (b4 & 0xb0) {
    case 0x00: block_code = 1; break;
    case 0x10: block_code = 4; break;
    case 0x20: block_code = 3; break;
    default: block_code = 0;
    }
    *config = (*config & ~0x70000000u) | block_code << 28;
    chip->chipSize = (u64)row->blockCount * chip->blockSize;
    if (chip->chipSize >= (4u << 20))
        *config = (*config & ~0x0f000000u) | size_code(chip->chipSize) << 24;
    chip->ctrl_write(REG_CONFIG, *config);
    u32 ecc = b5 & 0x70;
    if (ecc <= 0x40) {
        row->eccLevel = 1u << ((b5 >> 4) & 7);
        row->sectorSize = 512;
    } else if (ecc == 0x50) {
        row->eccLevel = 24;
        row->sectorSize = 1024;
    }
}

// Decoding by ID bit 18: pages per block and blocks from bytes 4 and 5.
void decode_ext_c(qrnlnand_chip* chip, u8 b4, u8 b5, u32* config)
{
    u32 page = 1024u << (b4 & 3);
    chip->page_shift = ilog2(page);
    chip->eccOobSize = 27;
    chip->blockSize = page * (32u << ((b4 >> 4) & 7));
    chip->erase_shift = ilog2(chip->blockSize);
    chip->chipSize = (u64)chip->blockSize * (1024u << ((b5 >> 2) & 7));
    u32 block_code = 0;
    switch (chip->blockSize) {
    case 128u << 10: block_code = 1; break;
    case 256u << 10: block_code = 4; break;
    case 512u << 10:
    case 1u << 20: block_code = 3; break;
    }
    *config = (*config & ~0x7f000000u) | size_code(chip->chipSize) << 24 | block_code << 28;
    chip->ctrl_write(REG_CONFIG, *config);
    u32 page_code = page == 2048 ? 1 : page == 4096 ? 2 : 0;
    *config = (*config & ~0x00300000u) | page_code << 20;
    chip->ctrl_write(REG_CONFIG, *config);
}

void adopt_acc(qrnlnand_chip* chip, u32 acc)
{
    chip->ecclevel = (acc & ACC_LEVEL0_MASK) >> ACC_LEVEL0_SHIFT;
    printk("ECC level changed to %d\n", chip->ecclevel);
    chip->eccOobSize = acc & ACC_SPARE0_MASK;
    printk("OOB size changed to %d\n", chip->eccOobSize);
    if (!(acc & ACC_PARTIAL_PROGRAMS)) {
        chip->cellinfo = 4;
        printk("Flash type changed to MLC\n");
    }
}

// Step A: the access-control register of the chip select.
void set_acc_control(qrnlnand_chip* chip, int chip_select, bool matched)
{
    u32 acc = chip->ctrl_read(REG_ACC_CONTROL);
    if (chip_select == 0) {
        if (!matched)
            adopt_acc(chip, acc);
        return;
    }
    if (gAccControl[chip->csi]) {
        chip->ctrl_write(REG_ACC_CONTROL, gAccControl[chip->csi]);
        printk("NAND ACC CONTROL on CS%1d changed to %08x, from %08lx,\n", chip_select, gAccControl[chip->csi],
               (unsigned long)acc);
        adopt_acc(chip, gAccControl[chip->csi]);
        return;
    }
    if (!matched) {
        adopt_acc(chip, acc);
        return;
    }
    u32 oob = chip->eccOobSize == 28 ? 27 : chip->eccOobSize;
    u32 required = chip->wantedEccLevel;
    if (chip->sectorSize == 1024)
        required /= 2;
    u32 cur = (acc & ACC_LEVEL0_MASK) >> ACC_LEVEL0_SHIFT;
    u32 level;
    if (cur == 0 || required == QRNLNAND_ECC_HAMMING)
        level = cur;
    else if (cur == QRNLNAND_ECC_HAMMING && required <= 1)
        level = cur;
    else if (cur >= 1 && cur <= 14 && required <= cur)
        level = cur;
    else
        level = required;
    printk("eccLevel=%d, 1Ksector=%d, oob=%d\n", required, chip->sectorSize == 1024, oob);
    // The bits per cell of the chip as ID byte 3 gives them; an MLC chip
    // keeps its MLC handling on any chip select.
    int bits_per_cell = (chip->cellinfo & 0xc) + 2;
    printk("nbrBitsPerCell=%d, cellinfo=%d, chip->cellinfo=%08x\n", bits_per_cell, chip->cellinfo,
           (u32)chip->cellinfo);
    u32 newacc = (acc & ~(ACC_LEVEL0_MASK | ACC_SPARE0_MASK)) | level << ACC_LEVEL0_SHIFT | oob;
    if (qrnlnand_is_mlc(chip))
        newacc &= ~ACC_PARTIAL_PROGRAMS;
    chip->ctrl_write(REG_ACC_CONTROL, newacc);
    printk("<--%s: acc b4: %08x, after: %08x\n", "qrnlnand_set_acccontrol", acc, newacc);
}

// Step B: the ECC level in force, made consistent and checked.
int check_ecc_level(qrnlnand_chip* chip)
{
    if (gAccControl[chip->csi]) {
        printk("ECC level from command line=%d\n", chip->ecclevel);
        return 0;
    }
    u32 acc = chip->ctrl_read(REG_ACC_CONTROL);
    u32 level_n = (acc & ACC_LEVEL_MASK) >> ACC_LEVEL_SHIFT;
    u32 level_0 = (acc & ACC_LEVEL0_MASK) >> ACC_LEVEL0_SHIFT;
    u32 level = level_0;
    if (level_n != level_0) {
        level = level_n ? level_n : level_0;
        u32 newacc = (acc & ~(ACC_LEVEL_MASK | ACC_LEVEL0_MASK)) | level << ACC_LEVEL_SHIFT | level << ACC_LEVEL0_SHIFT;
        chip->ctrl_write(REG_ACC_CONTROL, newacc);
        if (level_n)
            printk("Corrected ECC on block-n to ECC on block-0: ACC = %08lx from %08lx\n", (unsigned long)newacc,
                   (unsigned long)acc);
        else
            printk("Corrected ECC on block-0 to ECC on block-n: ACC = %08lx from %08lx\n", (unsigned long)newacc,
                   (unsigned long)acc);
        acc = newacc;
    }
    chip->ecclevel = level;

    if (level == 4 || level == 8 || level == 12) {
        u32 spare = acc & ACC_SPARE0_MASK;
        printk("ACC: %d OOB bytes per 512B ECC step; from ID probe: %d\n", spare, chip->eccOobSize);
        if (level == 12 && chip->eccOobSize < 27) {
            printk(KERN_INFO "BCH-12 requires >=27 OOB bytes per ECC step.\n");
            printk(KERN_INFO "Please fix your board straps. Aborting to avoid file system damage\n");
            return -EINVAL;
        }
        if (chip->eccOobSize < spare) {
            printk("Flash says it has %d OOB bytes, eccLevel=%lu, but board strap says %d bytes, fixing it...\n",
                   chip->eccOobSize, (unsigned long)level, spare);
            acc = (acc & ~(ACC_SPARE_MASK | ACC_SPARE0_MASK)) | chip->eccOobSize << ACC_SPARE_SHIFT | chip->eccOobSize;
            printk("ACC_CONTROL adjusted to %08x\n", acc);
            chip->ctrl_write(REG_ACC_CONTROL, acc);
        }
    } else if (level == QRNLNAND_ECC_HAMMING) {
        if (qrnlnand_is_mlc(chip)) {
            printk(KERN_INFO "Only BCH-4 or better is supported on MLC flash\n");
            u32 newacc = (acc & ~(ACC_LEVEL_MASK | ACC_LEVEL0_MASK)) | 0x440000;
            chip->ctrl_write(REG_ACC_CONTROL, newacc);
            printk("Corrected ECC to BCH-4 for MLC flashes: ACC_CONTROL = %08lx from %08lx\n", (unsigned long)newacc,
                   (unsigned long)acc);
            chip->ecclevel = 4;
        }
    } else {
        printk(KERN_ERR "Unsupported ECC level %lu\n", (unsigned long)level);
        return -EINVAL;
    }

    if (chip->ecclevel != QRNLNAND_ECC_HAMMING) {
        if (chip->ecclevel != 4)
            printk(KERN_WARNING "%s: Architecture cannot support ECC level %d\n", "handle_acc_control",
                   chip->ecclevel);
        printk("%s: CORR ERR threshold set to %d bits\n", "handle_acc_control", 3);
        chip->ctrl_write(REG_CORR_THRESHOLD, 3);
    }
    if (chip->wantedEccLevel >= 1 && chip->wantedEccLevel <= 12 && chip->ecclevel &&
        chip->ecclevel < chip->wantedEccLevel)
        printk(KERN_WARNING "******* Insufficient ECC level, required=%d, strapped for %d ********\n",
               chip->wantedEccLevel, chip->ecclevel);
    return 0;
}

struct layout_choice {
    nand_ecclayout* layout;
    const char* name;
};
#define LAYOUT(l) layout_choice{&l, #l}

layout_choice bch8_layout(qrnlnand_chip* chip, bool big)
{
    if (chip->eccOobSize == 16)
        return big ? LAYOUT(qrnlnand_oob_bch8_16_8k) : LAYOUT(qrnlnand_oob_bch8_16_4k);
    if (chip->eccOobSize > 26)
        return big ? LAYOUT(qrnlnand_oob_bch8_27_8k) : LAYOUT(qrnlnand_oob_bch8_27_4k);
    return {nullptr, nullptr};
}

// The OOB layout for the OOB size, page size, ECC level and cell type.
int choose_layout(mtd_info* mtd, qrnlnand_chip* chip)
{
    bool mlc = qrnlnand_is_mlc(chip);
    u32 level = chip->ecclevel, page = chip->pageSize;
    layout_choice c = {nullptr, nullptr};
    switch (mtd->oobsize) {
    case 16:
        if (level == QRNLNAND_ECC_HAMMING)
            c = LAYOUT(qrnlnand_oob_16);
        else if (level == 4)
            c = LAYOUT(qrnlnand_oob_bch4_512);
        else if (level != 0) {
            printk(KERN_ERR "Unsupported ECC level for page size of %d\n", page);
            return -EINVAL;
        }
        break;
    case 64:
        if (!mlc && level == QRNLNAND_ECC_HAMMING) {
            c = LAYOUT(qrnlnand_oob_64);
            break;
        }
        if (!mlc && level != 4 && level != 8) {
            printk(KERN_ERR "Unsupported ECC code %d with only 64B OOB per page\n", level);
            return -EINVAL;
        }
        if (page != 2048) {
            printk(KERN_ERR "Unsupported page size of %d\n", page);
            return -EINVAL;
        }
        if (level == 4)
            c = LAYOUT(qrnlnand_oob_bch4_2k);
        else if (level == 8)
            c = LAYOUT(qrnlnand_oob_bch8_16_2k);
        break;
    case 128:
        if (page != 4096) {
            printk(KERN_ERR "Unsupported page size of %d\n", page);
            return -EINVAL;
        }
        if (!mlc) {
            if (level == QRNLNAND_ECC_HAMMING)
                c = LAYOUT(qrnlnand_oob_128);
            else if (level == 4)
                c = LAYOUT(qrnlnand_oob_bch4_4k);
            else if (level == 8)
                c = LAYOUT(qrnlnand_oob_bch8_16_4k);
            break;
        }
        [[fallthrough]];
    default:
        if (page != 4096 && page != 8192)
            break;
        if (level == 12)
            c = page == 4096 ? LAYOUT(qrnlnand_oob_bch12_27_4k) : LAYOUT(qrnlnand_oob_bch12_27_8k);
        else if (level == 4)
            c = page == 4096 ? LAYOUT(qrnlnand_oob_bch4_4k) : LAYOUT(qrnlnand_oob_bch4_8k);
        else if (level == 8)
            c = bch8_layout(chip, page == 8192);
        else {
            printk(KERN_ERR "Unsupported ECC code %d for MLC with pageSize=%d\n", level, page);
            return -EINVAL;
        }
        break;
    }
    if (!c.layout) {
        printk(KERN_ERR "%s: no OOB layout for %d OOB bytes, ECC level %d\n", __func__, mtd->oobsize, level);
        return -EINVAL;
    }
    printk(KERN_INFO "%s: ECC layout %s\n", __func__, c.name);
    chip->ecclayout = c.layout;
    return 0;
}

}  // namespace

extern "C" {

int qrnlnand_find_chip(u32 device_id, u8 id5)
{
    u8 maker = (u8)(device_id >> 24), device = (u8)(device_id >> 16);
    u8 b3 = (u8)(device_id >> 8), b4 = (u8)device_id;
    for (int i = 0; i < kUnsupportedRow; i++) {
        const qrnlnand_chip_desc& r = qrnlnand_chips[i];
        if (r.idBytes[0] != maker || r.idBytes[1] != device)
            continue;
        if ((r.idBytes[2] || r.idBytes[3] || r.idByte5) &&
            (r.idBytes[2] != b3 || r.idBytes[3] != b4 || r.idByte5 != id5))
            continue;
        return i;
    }
    return kUnsupportedRow;
}

int qrnlnand_scan(mtd_info* mtd, int chip_select)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    qrnlnand_ctrl* ctrl = chip->ctrl;
    u32 status;

    // 1. Operations the caller left empty get the driver's defaults.
    ctrl->CS[chip->csi] = chip_select;
    if (!chip->ctrl_read)
        chip->ctrl_read = qrnlnand_ctrl_read;
    if (!chip->ctrl_write)
        chip->ctrl_write = qrnlnand_ctrl_write;
    if (!chip->ctrl_writeAddr)
        chip->ctrl_writeAddr = qrnlnand_ctrl_writeAddr;
    if (!chip->ctrl_write_is_complete)
        chip->ctrl_write_is_complete = qrnlnand_ctrl_write_is_complete;
    if (!chip->wait)
        chip->wait = qrnlnand_wait;
    if (!chip->block_markbad)
        chip->block_markbad = qrnlnand_default_block_markbad;
    if (!chip->scan_bbt)
        chip->scan_bbt = qrnlnand_default_bbt;
    if (!chip->erase_bbt)
        chip->erase_bbt = qrnlnand_erase_bbt;
    if (!chip->read_page)
        chip->read_page = qrnlnand_read_page;
    if (!chip->write_page)
        chip->write_page = qrnlnand_write_page;
    if (!chip->read_page_oob)
        chip->read_page_oob = qrnlnand_read_page_oob;
    if (!chip->write_page_oob)
        chip->write_page_oob = qrnlnand_write_page_oob;
    if (!chip->read_ops)
        chip->read_ops = qrnlnand_do_read_ops;
    if (!chip->write_ops)
        chip->write_ops = qrnlnand_do_write_ops;
    chip->eccsize = 512;
    chip->ecclevel = QRNLNAND_ECC_HAMMING;

    // 2-3. Address XOR and identification.
    printk(KERN_INFO "mtd->oobsize=%d, mtd->eccOobSize=%d\n", mtd->oobsize, chip->eccOobSize);
    u32 xor_mask = chip->ctrl_read(NAND_CS_NAND_XOR);
    printk("NAND_CS_NAND_XOR=%08x\n", xor_mask);
    if (!(xor_mask & (1u << chip_select)))
        chip->noAddrXor = 1;
    chip->eccOobSize = 16;
    chip->cellinfo = 0;
    qrnlnand_read_id(mtd, chip_select, &chip->device_id);

    // 4. The chip table.
    u8 maker = (u8)(chip->device_id >> 24), device = (u8)(chip->device_id >> 16);
    u8 b3 = (u8)(chip->device_id >> 8), b4 = (u8)chip->device_id;
    u8 b5 = (u8)(chip->ctrl_read(REG_DEVICE_ID_EXT) >> 24);
    int i = qrnlnand_find_chip(chip->device_id, b5);
    bool matched = i < kUnsupportedRow;
    if (!matched)
        printk(KERN_WARNING "DevId %08x may not be supported.  Will use config info\n", chip->device_id);
    qrnlnand_chip_desc* row = &qrnlnand_chips[i];
    chip->nop = (u8)row->nop;

    // 5. Controller version.
    if (row->minCtrlRev > kCtrlVersion) {
        static const char hashes[] = "#########################################################";
        static_assert(sizeof(hashes) == 58);
        printk(KERN_ERR "%s\n", hashes);
        printk(KERN_ERR "DevId %s requires controller version %d or later, but STB is version %d\n", row->chipName,
               row->minCtrlRev, kCtrlVersion);
        printk(KERN_ERR "%s\n", hashes);
    }

    // 6. Configuration register.
    u32 nand_config;
    bool config_given = chip->csi != 0 && gNandConfig[chip->csi];
    if (config_given) {
        nand_config = gNandConfig[chip->csi];
        chip->ctrl_write(REG_CONFIG, nand_config);
    } else {
        nand_config = chip->ctrl_read(REG_CONFIG);
        if (maker == 0x01) {
            nand_config |= 0x30000000;
            chip->ctrl_write(REG_CONFIG, nand_config);
        } else if (!matched) {
            chip->eccOobSize = chip->ctrl_read(REG_ACC_CONTROL) & ACC_SPARE0_MASK;
            printk("Spare Area Size = %dB/512B\n", chip->eccOobSize);
        }
    }
    if (matched && maker != 0x01) {
        int decoding = 0;
        if ((row->idDecode & QRNLNAND_ID_DECODE_A) == QRNLNAND_ID_DECODE_A)
            decoding = 1;
        else if ((row->idDecode & QRNLNAND_ID_DECODE_B) == QRNLNAND_ID_DECODE_B)
            decoding = 2;
        else if (row->idDecode & QRNLNAND_ID_DECODE_C)
            decoding = 3;
        if (decoding) {
            chip->cellinfo = b3 & 0xc;
            if (decoding == 1)
                decode_ext_a(chip, row, maker, b4, b5, &nand_config);
            else if (decoding == 2)
                decode_ext_b(chip, row, maker, b4, b5, &nand_config);
            else
                decode_ext_c(chip, b4, b5, &nand_config);
            if (!config_given) {
                nand_config = qrnlnand_compute_adr_bytes(chip, nand_config);
                chip->ctrl_write(REG_CONFIG, nand_config);
            }
        }
    }
    if (matched && row->eccLevel) {
        chip->wantedEccLevel = row->eccLevel;
        chip->sectorSize = row->sectorSize == 1024 ? 1024 : 512;
        if (row->eccLevel == 12 || row->eccLevel == 24)
            chip->ecclevel = 12;
        else if (row->eccLevel == 4 || row->eccLevel == 8 || row->eccLevel == QRNLNAND_ECC_HAMMING)
            chip->ecclevel = row->eccLevel;
        printk("%s: Ecc level set to %d, sectorSize=%d from ID table\n", "qrnlnand_probe", chip->ecclevel,
               chip->sectorSize);
    }

    // 7. Geometry.
    int ret = qrnlnand_decode_config(chip, nand_config);
    if (ret)
        return ret;

    // 8. Timings: the chip table's non-zero fields over the register's.
    if (gNandTiming1[chip->csi])
        row->timing1 = gNandTiming1[chip->csi];
    if (gNandTiming2[chip->csi])
        row->timing2 = gNandTiming2[chip->csi];
    for (int t = 0; t < 2; t++) {
        u32 reg = t ? REG_TIMING_2 : REG_TIMING_1;
        u32 want = t ? row->timing2 : row->timing1;
        int fields = t ? 3 : 8;
        u32 was = chip->ctrl_read(reg);
        if (!want) {
            printk(t ? "timing2 not adjusted: %08lx\n" : "timing1 not adjusted: %08lx\n", (unsigned long)was);
            continue;
        }
        u32 now = was;
        for (int f = 0; f < fields; f++) {
            u32 mask = 0xfu << (4 * f);
            if (want & mask)
                now = (now & ~mask) | (want & mask);
        }
        chip->ctrl_write(reg, now);
        if (gdebug)
            printk(t ? "Adjust timing2: Was %08lx, changed to %08lx\n" : "Adjust timing1: Was %08lx, changed to %08lx\n",
                   (unsigned long)was, (unsigned long)now);
    }

    // 9. Access control.
    set_acc_control(chip, chip_select, matched);

    // 10. Report the chip and read its ID once more.
    printk(KERN_INFO "QrnlNAND mfg %x %x %s %dMB on CS%d\n", maker, device, row->chipName,
           (int)(chip->chipSize >> 20), chip_select);
    u32 acc = chip->ctrl_read(REG_ACC_CONTROL), cfg = chip->ctrl_read(REG_CONFIG);
    u32 tim1 = chip->ctrl_read(REG_TIMING_1), tim2 = chip->ctrl_read(REG_TIMING_2);
    chip->wait(mtd, QRNLNAND_READY, &status);
    chip->ctrl_write(REG_CMD_ADDR, 0);
    chip->ctrl_write(REG_CMD_EXT_ADDR, (u32)chip_select << 16);
    chip->ctrl_write(REG_CMD_START, CMD_READ_ID);
    chip->wait(mtd, QRNLNAND_READY, &status);
    printk(KERN_INFO "\nFound NAND on CS%1d: ACC=%08lx, cfg=%08lx, flashId=%08lx, tim1=%08lx, tim2=%08lx\n",
           chip_select, (unsigned long)acc, (unsigned long)cfg, (unsigned long)chip->ctrl_read(REG_DEVICE_ID),
           (unsigned long)tim1, (unsigned long)tim2);

    // 11. The geometry the device presents.
    chip->options = row->options;
    mtd->writesize = mtd->writebufsize = chip->pageSize;
    chip->eccsteps = chip->pageSize / chip->eccsize;
    mtd->oobsize = chip->eccOobSize * chip->eccsteps;
    mtd->erasesize = chip->blockSize;
    if (!ctrl->numchips)
        ctrl->numchips = 1;
    chip->deviceSize = mtd->size = chip->chipSize;
    printk(KERN_INFO "QrnlNAND version = 0x%04x %dMB @%08lx\n", chip->ctrl_read(REG_REVISION),
           (int)(chip->chipSize >> 20), (unsigned long)chip->pbase);
    gdebug = 0;

    // 12. Every NAND chip select must carry the same chip.
    for (int n = 0; n < ctrl->numchips; n++) {
        u32 id = 0;
        qrnlnand_read_id(mtd, ctrl->CS[n], &id);
        if (id != chip->device_id) {
            printk(KERN_ERR "Device ID for CS[%1d] = %08lx, Device ID for CS[%1d] = %08lx\n", chip_select,
                   (unsigned long)chip->device_id, ctrl->CS[n], (unsigned long)id);
            return -EINVAL;
        }
    }
    printk("Found NAND flash on Chip Select %d, chipSize=%dMB, usable size=%dMB, base=%lx\n", chip_select,
           (int)(chip->chipSize >> 20), (int)(mtd->size >> 20), (unsigned long)chip->pbase);

    // 13. Boot-window base and the cache window.
    chip->pbase = chip->chipSize <= (256ull << 20) ? (u32)(0x20000000 - chip->chipSize) : 0;
    chip->vbase = 0xb0000000 + REG_FLASH_CACHE;
    printk("%s: B4 nand_select = %08x\n", __func__, chip->ctrl_read(REG_CS_SELECT));
    printk("%s: After nand_select = %08x\n", __func__, chip->ctrl_read(REG_CS_SELECT));
    acc = chip->ctrl_read(REG_ACC_CONTROL);
    if (acc & ACC_BIT27)
        chip->ctrl_write(REG_ACC_CONTROL, acc & ~ACC_BIT27);

    // 14. ECC level.
    ret = check_ecc_level(chip);
    if (ret)
        return ret;

    // 15. Partial programs.
    if (qrnlnand_is_mlc(chip) || (chip->nop && chip->nop < chip->pageSize / 512)) {
        acc = chip->ctrl_read(REG_ACC_CONTROL) & ~ACC_PARTIAL_PROGRAMS;
        chip->ctrl_write(REG_ACC_CONTROL, acc);
        printk("Corrected for NOP=1: ACC_CONTROL = %08x\n", acc);
    }

    // 16. Shifts and the factory-marker byte.
    chip->phys_erase_shift = chip->bbt_erase_shift = ilog2(mtd->erasesize);
    chip->page_shift = ilog2(mtd->writesize);
    chip->chip_shift = ilog2(chip->chipSize);
    printk(KERN_INFO "page_shift=%d, bbt_erase_shift=%d, chip_shift=%d, phys_erase_shift=%d\n", chip->page_shift,
           chip->bbt_erase_shift, chip->chip_shift, chip->phys_erase_shift);
    chip->badblockpos = mtd->writesize > 512 ? 0 : 5;
    u32 revision = chip->ctrl_read(REG_REVISION);
    printk(KERN_INFO "Qrnl NAND controller version = %x.%x NAND flash size %dMB @%08x\n", (revision >> 8) & 0xff,
           revision & 0xff, (int)(chip->chipSize >> 20), chip->pbase);

    // 17-18. OOB work area and layout.
    memset(ctrl->buffers->databuf + QRNLNAND_MAX_PAGESIZE, 0xff, mtd->oobsize);
    if (!chip->ecclayout) {
        ret = choose_layout(mtd, chip);
        if (ret)
            return ret;
    }
    printk(KERN_INFO "%s:  mtd->oobsize=%d\n", __func__, mtd->oobsize);
    qrnlnand_layout_oobavail(chip->ecclayout);
    printk(KERN_INFO "%s: oobavail=%d, eccsize=%d, writesize=%d\n", __func__, chip->ecclayout->oobavail,
           chip->eccsize, mtd->writesize);
    chip->eccbytes = qrnlnand_eccbytes[chip->ecclevel & 0xf];
    printk(KERN_INFO "%s, eccsize=%d, writesize=%d, eccsteps=%d, ecclevel=%d, eccbytes=%d\n", __func__,
           chip->eccsize, mtd->writesize, chip->eccsteps, chip->ecclevel, chip->eccbytes);
    if (chip->eccsteps * chip->eccsize != mtd->writesize) {
        printk(KERN_WARNING "Invalid ecc parameters\n");
        return -EINVAL;
    }
    chip->eccBytesPerPage = chip->eccsteps * chip->eccbytes;

    // 19. The device record.
    ctrl->state = QRNLNAND_READY;
    chip->pagebuf = -1;
    mtd->type = MTD_TYPE_NAND;
    mtd->flags = (qrnlnand_is_mlc(chip) || (chip->ecclevel >= 1 && chip->ecclevel <= 14)) ? 0x8400 : 0x400;
    mtd->erase = qrnlnand_erase;
    mtd->read = qrnlnand_read;
    mtd->write = qrnlnand_write;
    mtd->read_oob = qrnlnand_read_oob;
    mtd->write_oob = qrnlnand_write_oob;
    mtd->writev = qrnlnand_writev;
    mtd->sync = qrnlnand_sync;
    mtd->unlock = qrnlnand_unlock;
    mtd->suspend = qrnlnand_suspend;
    mtd->resume = qrnlnand_resume;
    mtd->block_isbad = qrnlnand_block_isbad;
    mtd->block_markbad = qrnlnand_block_markbad;
    mtd->ecclayout = chip->ecclayout;
    mtd->reboot_notifier.notifier_call = qrnlnand_reboot_cb;
    register_reboot_notifier(&mtd->reboot_notifier);

    // 20. The bad-block table.
    qrnlnand_clear_ecc_addr(chip);
    return chip->scan_bbt(mtd);
}

}  // extern "C"
