// The board's flash options: a second NAND chip select forced with
// "nandcs=", which must carry the same chip as the first, "noflash", and
// the table rebuilt on "qrnlnand.cmd=clearbbt".  One source for three
// images; each case looks at what its command line asked for.
#include "nand_test.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#include <asm/qrnlstb_platform.h>

namespace {

bool option(const char* word) { return strstr(boot_command_line, word) != nullptr; }

}  // namespace

KTEST_STAGE(KTEST_LATE, qrnlnand_options, second_chip_select)
{
    if (!option("nandcs=1"))
        return;
    KEXPECT_EQ(nandcs[1], 1);
    qrnlnand_info* dev0 = nand_device(0);
    qrnlnand_info* dev1 = nand_device(1);
    KASSERT_TRUE(dev0 != nullptr);
    mtd_info* entire = get_mtd_device_nm("entire_device01");
    if (!dev1) {
        // Refused: the two chip selects answer with different IDs.
        KEXPECT_TRUE(IS_ERR(entire));
        u32 id0 = 0, id1 = 0;
        qrnlnand_read_id(&dev0->mtd, 0, &id0);
        qrnlnand_read_id(&dev0->mtd, 1, &id1);
        KEXPECT_NE(id0, id1);
        return;
    }
    KASSERT_FALSE(IS_ERR(entire));
    KEXPECT_EQ(dev1->chip.csi, 1);
    KEXPECT_TRUE(dev1->chip.ctrl == dev0->chip.ctrl);
    KEXPECT_EQ(dev1->chip.ctrl->CS[1], 1);
    KEXPECT_EQ(dev1->chip.noAddrXor, 1u);
    KEXPECT_EQ(entire->size, (128ull << 20) - (1 << 20));

    // The chip select reaches its own chip.
    u8* w = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    u8* r = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    memset(w, 0xa5, 2048);
    size_t retlen;
    u8 before[16], after[16];
    mtd_read(&dev0->mtd, 0, sizeof(before), &retlen, before);
    KEXPECT_EQ(mtd_write(entire, 0, 2048, &retlen, w), 0);
    KEXPECT_EQ(mtd_read(entire, 0, 2048, &retlen, r), 0);
    KEXPECT_MEMEQ(r, w, 2048);
    mtd_read(&dev0->mtd, 0, sizeof(after), &retlen, after);
    KEXPECT_MEMEQ(before, after, sizeof(after));
    kfree(w);
    kfree(r);
    put_mtd_device(entire);
}

KTEST_STAGE(KTEST_LATE, qrnlnand_options, noflash)
{
    if (!option("noflash"))
        return;
    KEXPECT_TRUE(nand_device(0) == nullptr);
    KEXPECT_TRUE(IS_ERR_OR_NULL(get_mtd_device(nullptr, 0)));
}

KTEST_STAGE(KTEST_LATE, qrnlnand_options, clearbbt)
{
    if (!option("qrnlnand.cmd=clearbbt"))
        return;
    qrnlnand_info* dev = nand_device(0);
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_EQ(gClearBBT, NANDCMD_CLEARBBT);
    KEXPECT_EQ(dev->chip.bbt_td->version[0], 1);
    KEXPECT_EQ(dev->chip.bbt_md->version[0], 1);
    KEXPECT_EQ(dev->chip.isbad_bbt(&dev->mtd, 77ull << 17, 0), 1);
    KEXPECT_EQ(dev->chip.isbad_bbt(&dev->mtd, 78ull << 17, 0), 0);
}

// A UBI image made by the flash tools: the headers of the first eraseblock
// of "rootfs" read back without ECC events.  Blank chips, and flashes whose
// first eraseblock UBI keeps free (an erase counter header only), skip the
// case; the ubi_image scenario looks for its line.
KTEST_STAGE(KTEST_LATE, qrnlnand_options, ubi_image)
{
    mtd_info* rootfs = get_mtd_device_nm("rootfs");
    if (IS_ERR(rootfs))
        return;
    u8* buf = static_cast<u8*>(kmalloc(128 << 10, GFP_KERNEL));
    size_t retlen;
    int ret = mtd_read(rootfs, 0, 128 << 10, &retlen, buf);
    if (buf[0] != 0xff && buf[2048] != 0xff) {
        KEXPECT_EQ(ret, 0);
        KEXPECT_MEMEQ(buf, "UBI#", 4);
        KEXPECT_MEMEQ(buf + 2048, "UBI!", 4);
        printk("qrnlnand test: UBI headers at 0x0 and 0x800 of rootfs\n");
    }
    kfree(buf);
    put_mtd_device(rootfs);
}

// Last: removal of the second chip select's device.  Its partition goes,
// and the shared controller is shut down for good, as at reboot.
KTEST_STAGE(KTEST_LATE, qrnlnand_options, removal)
{
    if (!option("nandcs=1") || !nand_device(1))
        return;
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "qrnlnand.1");
    KASSERT_TRUE(dev != nullptr);
    qrnlnand_ctrl* ctrl = nand_device(1)->chip.ctrl;
    put_device(dev);
    platform_device_unregister(to_platform_device(dev));
    KEXPECT_TRUE(nand_device(1) == nullptr);
    KEXPECT_TRUE(IS_ERR(get_mtd_device_nm("entire_device01")));
    KEXPECT_EQ(ctrl->state, QRNLNAND_SHUTDOWN);
    KEXPECT_EQ(qrnlnand_ctrl_read(REG_CS_SELECT) & 1, 1u);
}
