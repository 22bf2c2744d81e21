// The maintenance actions of "qrnlnand.cmd" run again on the live device,
// and, last of all, the reboot notifier that hands the controller back to
// the boot ROM.  The image's command line carries "qrnlnand.cmd=showcet",
// which changes nothing.
#include "nand_test.h"

#include <drelm/errno.h>
#include <drelm/reboot.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr u32 PAGE = 2048, BLOCK = 128 << 10;

// A factory marker in a block the table calls good.
void plant_marker(mtd_info* mtd, u32 block)
{
    u8 zero = 0;
    mtd_oob_ops ops = {};
    ops.mode = OOB_MODE_PLACE;
    ops.ooblen = 1;
    ops.oobbuf = &zero;
    mtd_write_oob(mtd, (u64)block * BLOCK, &ops);
}

bool page_blank(mtd_info* mtd, u32 block, u8* buf)
{
    size_t retlen;
    mtd_read(mtd, (u64)block * BLOCK, PAGE, &retlen, buf);
    for (u32 i = 0; i < PAGE; i++)
        if (buf[i] != 0xff)
            return false;
    return true;
}

struct [[nodiscard]] action {
    explicit action(int what) { gClearBBT = what; }
    ~action() { gClearBBT = 0; }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, qrnlnand_maint, command_parameter)
{
    KEXPECT_EQ(gClearBBT, 0);
    KEXPECT_EQ(gClearCET, 1);
}

KTEST_STAGE(KTEST_LATE, qrnlnand_maint, rescan_erase_and_eraseall)
{
    qrnlnand_info* dev = nand_device(0);
    KASSERT_TRUE(dev != nullptr);
    mtd_info* mtd = &dev->mtd;
    u8* buf = static_cast<u8*>(kmalloc(PAGE, GFP_KERNEL));
    memset(buf, 0x5a, PAGE);
    size_t retlen;

    // Rescan marks the blocks whose factory marker shows bad.
    plant_marker(mtd, 1013);
    KEXPECT_EQ(mtd_block_isbad(mtd, 1013ull * BLOCK), 0);
    {
        action a(NANDCMD_RESCAN);
        KEXPECT_EQ(qrnlnand_postprocessKernelArg(mtd), 0);
    }
    KEXPECT_EQ(mtd_block_isbad(mtd, 1013ull * BLOCK), 1);

    // "erase" spares the boot area of chip select 0: with the address XOR
    // that is 0x1fc00000-0x1fefffff, blocks 992 to 1015 here.
    static const u32 written[] = {20, 990, 995};
    for (u32 b : written)
        mtd_write(mtd, (u64)b * BLOCK, PAGE, &retlen, buf);
    plant_marker(mtd, 30);
    {
        action a(NANDCMD_ERASE);
        KEXPECT_EQ(qrnlnand_postprocessKernelArg(mtd), 0);
    }
    KEXPECT_TRUE(page_blank(mtd, 20, buf));
    KEXPECT_TRUE(page_blank(mtd, 990, buf));
    KEXPECT_FALSE(page_blank(mtd, 995, buf));
    // The marked block was skipped, not erased, and not marked.
    u8 oob[64];
    mtd_oob_ops ops = {};
    ops.mode = OOB_MODE_PLACE;
    ops.ooblen = sizeof(oob);
    ops.oobbuf = oob;
    KEXPECT_EQ(mtd_read_oob(mtd, 30ull * BLOCK, &ops), 0);
    KEXPECT_EQ(oob[0], 0);
    KEXPECT_EQ(mtd_block_isbad(mtd, 30ull * BLOCK), 0);

    // "eraseall" takes the boot area too.
    {
        action a(NANDCMD_ERASEALL);
        KEXPECT_EQ(qrnlnand_postprocessKernelArg(mtd), 0);
    }
    KEXPECT_TRUE(page_blank(mtd, 995, buf));
    KEXPECT_EQ(mtd_read_oob(mtd, 30ull * BLOCK, &ops), 0);
    KEXPECT_EQ(oob[0], 0);
    {
        action a(NANDCMD_SHOWBBT);
        KEXPECT_EQ(qrnlnand_postprocessKernelArg(mtd), 0);
    }
    {
        action a(42);
        KEXPECT_EQ(qrnlnand_postprocessKernelArg(mtd), -EINVAL);
    }
    kfree(buf);
}

// Runs last: the controller stays shut down until the restart that ends
// the test run, whose own notifier call must not wait.
KTEST_STAGE(KTEST_LATE, qrnlnand_maint, reboot_hands_the_controller_back)
{
    qrnlnand_info* dev = nand_device(0);
    KASSERT_TRUE(dev != nullptr);
    qrnlnand_ctrl_write(REG_CMD_EXT_ADDR, 0x30000);
    KEXPECT_EQ(qrnlnand_reboot_cb(&dev->mtd.reboot_notifier, SYS_RESTART, nullptr), 0);
    KEXPECT_EQ(dev->chip.ctrl->state, QRNLNAND_SHUTDOWN);
    u32 select = qrnlnand_ctrl_read(REG_CS_SELECT);
    KEXPECT_EQ(select & 1, 1u);
    KEXPECT_EQ(select & 0x40000000, 0u);
    KEXPECT_EQ(select & 0x100, 0x100u);
    KEXPECT_EQ(qrnlnand_ctrl_read(REG_CMD_EXT_ADDR) & 0x70000, 0u);
    KEXPECT_EQ(qrnlnand_reboot_cb(&dev->mtd.reboot_notifier, SYS_RESTART, nullptr), 0);
}
