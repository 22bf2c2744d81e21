// The "qrnlnand" platform driver: its parameters, the probe of each NAND
// chip select with the partitions kept clear of the bad-block-table
// reserve, removal, and the reboot notifier that hands the controller back
// to the boot ROM.
#define MODULE_PARAM_PREFIX "qrnlnand."

#include "qrnlnand.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/qrnlstb_platform.h>

extern "C" {

u32 gNandConfig[QRNLNAND_MAX_CS];
u32 gAccControl[QRNLNAND_MAX_CS];
u32 gNandTiming1[QRNLNAND_MAX_CS];
u32 gNandTiming2[QRNLNAND_MAX_CS];
int gNumNand;
int gNandCS[QRNLNAND_MAX_CS];
int gClearBBT;
u8 gClearCET;
int gdebug;
int wr_preempt_en;
qrnlnand_buffers* gPageBuffer;
int in_verify;
u64 gLastKnownGoodEcc;

}  // extern "C"

namespace {

unsigned long nandcfg[QRNLNAND_MAX_CS];
unsigned long acc[QRNLNAND_MAX_CS];
unsigned long t1[QRNLNAND_MAX_CS];
unsigned long t2[QRNLNAND_MAX_CS];
unsigned int nandcfg_count, acc_count, t1_count, t2_count;
char cmd[32];

module_param_array(nandcfg, ulong, &nandcfg_count, 0444);
module_param_array(acc, ulong, &acc_count, 0444);
module_param_array(t1, ulong, &t1_count, 0444);
module_param_array(t2, ulong, &t2_count, 0444);
module_param_string(cmd, cmd, sizeof(cmd), 0444);

qrnlnand_ctrl* the_ctrl;
int probed;  // chip selects probed so far; the next one's csi
char entire_device_name[20];
mtd_partition single_partition_map = {entire_device_name, 0, 0, 0, nullptr};

resource qrnlnand_resources = {
    .start = QRNLNAND_REG_START,
    .end = QRNLNAND_REG_END,
    .name = "qrnlnand",
    .flags = IORESOURCE_MEM,
};
bool resource_claimed;

void qrnlnand_sort_chipSelects(qrnlnand_ctrl* ctrl)
{
    u32 select = qrnlnand_ctrl_read(REG_CS_SELECT);
    ctrl->numchips = 0;
    for (int n = 0; n < QRNLNAND_MAX_CS; n++)
        if (select & (1u << (8 + n)))
            ctrl->CS[ctrl->numchips++] = n;
}

// The platform partitions, shortened so that none reaches into the
// bad-block-table reserve.
void fit_partitions(mtd_partition* parts, int count, u64 usable, u64 device_size)
{
    u64 offset = 0;
    for (int i = 0; i < count; i++) {
        mtd_partition* p = &parts[i];
        if (p->offset != PART_OFFSET_APPEND)
            offset = p->offset;
        if (offset >= usable) {
            // Entirely inside the reserve or beyond: the partition code
            // disables it as out of reach.
            p->offset = offset = device_size;
            continue;
        }
        if (p->size == PART_SIZE_FULL) {
            p->size = usable - offset;
            printk(KERN_WARNING
                   "Adjust partition %s size from entire device to %llx to avoid overlap with BBT reserved space\n",
                   p->name, (unsigned long long)p->size);
        } else if (offset + p->size > usable) {
            u64 old = p->size;
            p->size = usable - offset;
            printk(KERN_WARNING "Adjust partition %s size from %llx to %llx to avoid overlap with BBT reserved space\n",
                   p->name, (unsigned long long)old, (unsigned long long)p->size);
        }
        offset += p->size;
    }
}

void free_chip_state(qrnlnand_info* info)
{
    qrnlnand_chip* chip = &info->chip;
    if (info->mtd.reboot_notifier.notifier_call) {
        unregister_reboot_notifier(&info->mtd.reboot_notifier);
        info->mtd.reboot_notifier.notifier_call = nullptr;
    }
    kfree(chip->bbt);
    kfree(chip->bbt_td);
    kfree(chip->bbt_md);
    kfree(chip->badblock_pattern);
    kfree(info->parts);
    kfree(info);
}

int qrnlnanddrv_probe(platform_device* pdev)
{
    auto* pd = static_cast<qrnl_nand_platform_data*>(dev_get_platdata(&pdev->dev));
    if (!pd)
        return -ENXIO;
    int cs = pd->chip_select;

    if (!the_ctrl) {
        the_ctrl = static_cast<qrnlnand_ctrl*>(kzalloc(sizeof(qrnlnand_ctrl), GFP_KERNEL));
        if (!the_ctrl)
            return -ENOMEM;
        spin_lock_init(&the_ctrl->chip_lock);
        init_waitqueue_head(&the_ctrl->wq);
        the_ctrl->state = QRNLNAND_READY;
    }
    // A failed first probe gives the buffer back; the next one needs it again.
    if (!gPageBuffer) {
        gPageBuffer = static_cast<qrnlnand_buffers*>(kmalloc(sizeof(qrnlnand_buffers), GFP_KERNEL));
        if (!gPageBuffer)
            return -ENOMEM;
    }

    auto* info = static_cast<qrnlnand_info*>(kzalloc(sizeof(qrnlnand_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    qrnlnand_chip* chip = &info->chip;
    mtd_info* mtd = &info->mtd;
    chip->ctrl = the_ctrl;

    qrnlnand_ctrl_write(REG_CS_SELECT, qrnlnand_ctrl_read(REG_CS_SELECT) | 1u << (8 + cs));
    qrnlnand_sort_chipSelects(the_ctrl);
    if (gNumNand)
        the_ctrl->numchips = gNumNand;
    else
        gNumNand = the_ctrl->numchips;

    chip->csi = probed;
    chip->chip_shift = 0;
    the_ctrl->buffers = gPageBuffer;
    chip->mtd = info;
    chip->options |= QRNLNAND_OPT_FLASH_BBT;
    mtd->priv = chip;
    mtd->name = pdev->name;
    mtd->owner = nullptr;

    if (qrnlnand_scan(mtd, cs)) {
        free_chip_state(info);
        if (!probed) {
            kfree(gPageBuffer);
            gPageBuffer = nullptr;
        }
        return -ENXIO;
    }

    u64 usable = mtd->size - chip->reserveSize;
    int ret;
    if (pd->nr_parts > 0 && pd->parts) {
        info->nr_parts = pd->nr_parts;
        info->parts = static_cast<mtd_partition*>(kmemdup(pd->parts, sizeof(mtd_partition) * pd->nr_parts,
                                                          GFP_KERNEL));
        if (!info->parts) {
            free_chip_state(info);
            return -ENOMEM;
        }
        fit_partitions(info->parts, info->nr_parts, usable, mtd->size);
        ret = add_mtd_partitions(mtd, info->parts, info->nr_parts);
    } else {
        snprintf(entire_device_name, sizeof(entire_device_name), "entire_device%02d", chip->csi);
        single_partition_map.offset = 0;
        single_partition_map.size = usable;
        ret = add_mtd_partitions(mtd, &single_partition_map, 1);
    }
    if (ret)
        printk(KERN_ERR "%s: partitions of CS%d not added: %d\n", __func__, cs, ret);

    platform_set_drvdata(pdev, info);
    probed++;
    return 0;
}

int qrnlnanddrv_remove(platform_device* pdev)
{
    auto* info = static_cast<qrnlnand_info*>(platform_get_drvdata(pdev));
    platform_set_drvdata(pdev, nullptr);
    if (!info)
        return 0;
    del_mtd_partitions(&info->mtd);
    qrnlnand_release(&info->mtd);
    if (--probed == 0) {
        kfree(gPageBuffer);
        gPageBuffer = nullptr;
    }
    free_chip_state(info);
    return 0;
}

platform_driver qrnlnand_platform_driver = {
    .probe = qrnlnanddrv_probe,
    .remove = qrnlnanddrv_remove,
    .driver = {.name = "qrnlnand", .owner = THIS_MODULE},
};

int __init qrnlnanddrv_init(void)
{
    static const struct {
        const char* name;
        int bbt, cet;
    } commands[] = {
        {"rescan", NANDCMD_RESCAN, 0},     {"showbbt", NANDCMD_SHOWBBT, 0}, {"eraseall", NANDCMD_ERASEALL, 0},
        {"erase", NANDCMD_ERASE, 0},       {"clearbbt", NANDCMD_CLEARBBT, 0}, {"showcet", 0, 1},
        {"resetcet", 0, 2},                {"disablecet", 0, 3},
    };
    if (cmd[0]) {
        bool known = false;
        for (const auto& c : commands) {
            if (strcmp(cmd, c.name))
                continue;
            if (c.bbt)
                gClearBBT = c.bbt;
            else
                gClearCET = (u8)c.cet;
            known = true;
            break;
        }
        if (!known)
            printk(KERN_WARNING "%s: unknown command '%s'\n", __func__, cmd);
    }

    memset(gNandConfig, 0, sizeof(gNandConfig));
    memset(gAccControl, 0, sizeof(gAccControl));
    memset(gNandTiming1, 0, sizeof(gNandTiming1));
    memset(gNandTiming2, 0, sizeof(gNandTiming2));
    for (unsigned int i = 0; i < nandcfg_count; i++)
        gNandConfig[i] = (u32)nandcfg[i];
    for (unsigned int i = 0; i < acc_count; i++)
        gAccControl[i] = (u32)acc[i];
    for (unsigned int i = 0; i < t1_count; i++)
        gNandTiming1[i] = (u32)t1[i];
    for (unsigned int i = 0; i < t2_count; i++)
        gNandTiming2[i] = (u32)t2[i];

    printk(KERN_INFO "Quarnell STB NAND controller (QrnlNand Controller)\n");
    if (!platform_driver_register(&qrnlnand_platform_driver))
        resource_claimed = !request_resource(&iomem_resource, &qrnlnand_resources);
    return 0;
}

void __exit qrnlnanddrv_exit(void)
{
    if (resource_claimed)
        release_resource(&qrnlnand_resources);
    platform_driver_unregister(&qrnlnand_platform_driver);
}

}  // namespace

module_init(qrnlnanddrv_init);
module_exit(qrnlnanddrv_exit);

extern "C" {

void qrnlnand_prepare_reboot_priv(void)
{
    u32 select = qrnlnand_ctrl_read(REG_CS_SELECT);
    qrnlnand_ctrl_write(REG_CS_SELECT, (select & 0xbffffffe) | 1);
    qrnlnand_ctrl_write(REG_CMD_EXT_ADDR, qrnlnand_ctrl_read(REG_CMD_EXT_ADDR) & ~(7u << 16));
}

}  // extern "C"

namespace {

// Takes the controller for good, after the operation in progress; another
// device may have shut it down already, and then there is nothing to wait for.
void shut_down(qrnlnand_ctrl* ctrl)
{
    spin_lock(&ctrl->chip_lock);
    bool down = ctrl->state == QRNLNAND_SHUTDOWN;
    spin_unlock(&ctrl->chip_lock);
    if (!down)
        qrnlnand_get_device(ctrl, QRNLNAND_SHUTDOWN);
    if (ctrl->CS[0] == 0)
        qrnlnand_prepare_reboot_priv();
}

}  // namespace

extern "C" {

int qrnlnand_reboot_cb(notifier_block* nb, unsigned long, void*)
{
    mtd_info* mtd = container_of(nb, mtd_info, reboot_notifier);
    shut_down(mtd_to_chip(mtd)->ctrl);
    return 0;
}

void qrnlnand_release(mtd_info* mtd)
{
    del_mtd_partitions(mtd);
    shut_down(mtd_to_chip(mtd)->ctrl);
    unregister_reboot_notifier(&mtd->reboot_notifier);
    mtd->reboot_notifier.notifier_call = nullptr;
    del_mtd_device(mtd);
}

}  // extern "C"
