// The controller's register block as the driver drives it: accessors,
// address programming, the status wait, the ID read, the geometry in the
// configuration register and the diagnostic dumps.
#include "qrnlnand.h"

#include <drelm/errno.h>
#include <drelm/hardirq.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/preempt.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/traps.h>

namespace {

constexpr unsigned long kRegisterWindow = 0xb0000000;

volatile u32* reg(u32 offset) { return reinterpret_cast<volatile u32*>(kRegisterWindow + offset); }

// Register holes the snapshot prints as 0 without reading.
bool is_hole(u32 offset)
{
    switch (offset - REG_REVISION) {
    case 0x1c:
    case 0x44:
    case 0x4c:
    case 0x5c:
    case 0x88:
    case 0x8c:
    case 0xb8:
    case 0xbc:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

u32 qrnlnand_ctrl_read(u32 offset)
{
    if (offset < REG_REVISION || offset > REG_LAST || (offset & 3)) {
        printk(KERN_ERR "%s: Invalid register value %08x\n", __func__, offset);
        return 0;
    }
    u32 v = readl(reg(offset));
    if (gdebug > 3)
        printk(KERN_DEBUG "%s: CMDREG=%08x val=%08x\n", __func__, offset, v);
    return v;
}

void qrnlnand_ctrl_write(u32 offset, u32 value)
{
    if (offset < REG_REVISION || offset > REG_LAST || (offset & 3)) {
        printk(KERN_ERR "%s: Invalid register value %08x\n", __func__, offset);
        return;
    }
    if (gdebug > 3)
        printk(KERN_DEBUG "%s: CMDREG=%08x val=%08x\n", __func__, offset, value);
    writel(value, reg(offset));
}

u32 qrnlnand_hif_read(unsigned long addr) { return readl(reinterpret_cast<volatile u32*>(addr)); }

void qrnlnand_hif_write(unsigned long addr, u32 value) { writel(value, reinterpret_cast<volatile u32*>(addr)); }

void qrnlnand_clear_ecc_addr(qrnlnand_chip* chip)
{
    chip->ctrl_write(REG_ECC_ADDR_1, 0);
    chip->ctrl_write(REG_ECC_ADDR_3, 0);
    chip->ctrl_write(REG_ECC_ADDR_0, 0);
    chip->ctrl_write(REG_ECC_ADDR_2, 0);
}

u32 qrnlnand_ctrl_writeAddr(qrnlnand_chip* chip, u64 offset, int use_end)
{
    u64 mask = chip->chipSize - 1;
    u32 low = (u32)(offset & mask);
    if (!chip->noAddrXor)
        low += chip->pbase;
    u32 high = (u32)((offset >> 32) & (mask >> 32));
    chip->ctrl_write(use_end ? REG_CMD_END_ADDR : REG_CMD_ADDR, low);
    chip->ctrl_write(REG_CMD_EXT_ADDR, (u32)chip->ctrl->CS[chip->csi] << 16 | high);
    return low;
}

int qrnlnand_wait(mtd_info* mtd, int state, u32* status_out)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 mask = state == QRNLNAND_WRITING ? STATUS_CTRL_READY | STATUS_FLASH_READY : STATUS_CTRL_READY;
    unsigned long deadline = jiffies + msecs_to_jiffies(10000);
    while (!time_after(jiffies, deadline)) {
        u32 status = chip->ctrl_read(REG_STATUS);
        if ((status & mask) == mask) {
            *status_out = status;
            return 0;
        }
        if (state == QRNLNAND_READING || wr_preempt_en || in_interrupt() || in_atomic())
            udelay(100);
        else
            yield();
    }
    return -ETIMEDOUT;
}

int qrnlnand_read_id(mtd_info* mtd, int chip_select, u32* id_out)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 status;
    u32 config = chip->ctrl_read(REG_CONFIG);

    if (chip_select != 0) {
        chip->ctrl_write(REG_CMD_ADDR, 0);
        chip->ctrl_write(REG_CMD_EXT_ADDR, (u32)chip_select << 16);
        chip->ctrl_write(REG_CMD_START, CMD_RESET);
        qrnlnand_wait(mtd, QRNLNAND_READY, &status);
    }

    u32 select = chip->ctrl_read(REG_CS_SELECT);
    printk(KERN_DEBUG "B4: NandSelect=%08x, nandConfig=%08x, chipSelect=%d\n", select, config, chip_select);
    chip->ctrl_write(REG_CMD_ADDR, 0);
    chip->ctrl_write(REG_CMD_EXT_ADDR, (u32)chip_select << 16);
    if (!(select & 0x40000000))
        chip->ctrl_write(REG_CS_SELECT, 1u << (8 + chip_select) | 0x40000000);

    chip->ctrl_write(REG_CMD_START, CMD_READ_ID);
    qrnlnand_wait(mtd, QRNLNAND_READY, &status);
    *id_out = chip->ctrl_read(REG_DEVICE_ID);
    printk(KERN_DEBUG "%s: CS%1d: dev_id=%08x\n", __func__, chip_select, *id_out);
    printk(KERN_DEBUG "After: NandSelect=%08x, nandConfig=%08x\n", chip->ctrl_read(REG_CS_SELECT),
           chip->ctrl_read(REG_CONFIG));
    return 0;
}

int qrnlnand_decode_config(qrnlnand_chip* chip, u32 config)
{
    static const u32 block_sizes[] = {16 << 10, 128 << 10, 8 << 10, 512 << 10, 256 << 10};
    if (chip->blockSize != (1u << 20)) {
        u32 code = (config >> 28) & 7;
        if (code < ARRAY_SIZE(block_sizes))
            chip->blockSize = block_sizes[code];
    }
    chip->erase_shift = ilog2(chip->blockSize);
    printk(KERN_DEBUG "Block size=%08x, erase shift=%d\n", chip->blockSize, chip->erase_shift);

    switch ((config >> 20) & 3) {
    case 0: chip->pageSize = 512; break;
    case 1: chip->pageSize = 2048; break;
    case 2: chip->pageSize = 4096; break;
    default:
        printk(KERN_ERR "Un-supported page size\n");
        return -EINVAL;
    }
    chip->page_shift = ilog2(chip->pageSize);
    chip->page_mask = chip->pageSize - 1;
    chip->chipSize = (u64)(4 << 20) << ((config >> 24) & 0xf);
    chip->busWidth = (config & (1u << 23)) ? 2 : 1;

    printk(KERN_INFO "NAND Config: Reg=%08x, chipSize=%d MB, blockSize=%dK, erase_shift=%x\n", config,
           (int)(chip->chipSize >> 20), chip->blockSize >> 10, chip->erase_shift);
    printk(KERN_INFO "busWidth=%d, pageSize=%dB, page_shift=%d, page_mask=%08x\n", chip->busWidth, chip->pageSize,
           chip->page_shift, chip->page_mask);
    return 0;
}

u32 qrnlnand_compute_adr_bytes(qrnlnand_chip* chip, u32 config)
{
    u64 pages = chip->chipSize >> chip->page_shift;
    if (!pages)
        return (config & ~0x00077700u) | 0x22000;
    u32 b = (u32)(ilog2(pages) + 7) >> 3;
    return (config & 0xfff888ff) | (b + 2) << 16 | 0x2000 | b << 8;
}

int qrnlnand_ctrl_write_is_complete(mtd_info* mtd, int* need_bbt_out)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 status = 0;
    *need_bbt_out = 1;
    if (chip->wait(mtd, QRNLNAND_WRITING, &status))
        return 0;
    if (status & STATUS_FAIL) {
        printk(KERN_INFO "%s: INTF Status = %08x\n", __func__, status);
        *need_bbt_out = 1;
        return 1;
    }
    *need_bbt_out = 0;
    return 1;
}

// There is one access-control register for every chip select.
u32 qrnlnand_disable_read_ecc(int)
{
    u32 acc = qrnlnand_ctrl_read(REG_ACC_CONTROL);
    qrnlnand_ctrl_write(REG_ACC_CONTROL, acc & ~(ACC_READ_ECC | ACC_READ_ECC_BLOCK0));
    return acc;
}

void qrnlnand_restore_ecc(int, u32 value) { qrnlnand_ctrl_write(REG_ACC_CONTROL, value); }

void print_oobbuf(const u8* buf, int len)
{
    if (!buf) {
        printk(KERN_INFO "NULL");
        return;
    }
    for (int i = 0; i < len; i++) {
        if (i % 16 == 0 && i)
            printk(KERN_CONT "\n");
        else if (i % 4 == 0 && i)
            printk(KERN_CONT " ");
        printk(KERN_CONT "%02x", buf[i]);
    }
    printk(KERN_CONT "\n");
}

void print_databuf(const u8* buf, int len)
{
    for (int i = 0; i < len; i++) {
        if (i % 32 == 0)
            printk(KERN_CONT "\n%04x: ", i);
        else if (i % 4 == 0)
            printk(KERN_CONT " ");
        printk(KERN_CONT "%02x", buf[i]);
    }
    printk(KERN_CONT "\n");
}

void print_oobreg(qrnlnand_chip* chip)
{
    printk(KERN_INFO "OOB Register:");
    for (int i = 0; i < 4; i++)
        printk(KERN_CONT "%08x ", chip->ctrl_read(REG_SPARE_READ + 4 * i));
    printk(KERN_CONT "\n");
}

void print_NandCtrl_Status(void) {}

void qrnlnand_post_mortem_dump(mtd_info*, u64 offset)
{
    int saved = gdebug;
    gdebug = 0;
    printk(KERN_INFO "%ps at offset %llx\n", __builtin_return_address(0), (unsigned long long)offset);
    dump_stack();
    printk(KERN_INFO "NAND registers snapshot \n");
    for (u32 off = REG_REVISION, i = 0; off <= REG_LAST; off += 4, i++) {
        if (i % 4 == 0)
            printk(KERN_CONT "\n%08x:", off);
        printk(KERN_CONT "  %08x", is_hole(off) ? 0 : qrnlnand_ctrl_read(off));
    }
    printk(KERN_CONT "\n");
    gdebug = saved;
}

}  // extern "C"
