// Scanning targets with several logical units (REPORT LUNS and the
// sequential scan), the INQUIRY passes, targets scanned from the highest id
// down, the quirk table: the built-in rows, prefix and exact matching,
// and the entry this image's command line adds ("scsi_mod.dev_flags"); and
// the removal of a target while another one goes.
#include "ramhost.h"
#include <drelm/slab.h>
#include <drelm/string.h>
#include <scsi/scsi_devinfo.h>
#include "../klog.h"
#include "../../../drivers/scsi/scsi_priv.h"

namespace {

struct [[nodiscard]] host_guard {
    kt_host h = {};
    int err = -EINVAL;
    void add() { err = kt_host_add(&h); }
    ~host_guard() { kt_host_remove(&h); }
};

bool has_lun(kt_host* h, int target, unsigned int lun)
{
    scsi_device* sdev = kt_sdev(h, target, lun);
    if (sdev)
        scsi_device_put(sdev);
    return sdev != nullptr;
}

int inquiry_len_of(kt_host* h, int target)
{
    scsi_device* sdev = kt_sdev(h, target);
    if (!sdev)
        return -1;
    int len = sdev->inquiry_len;
    scsi_device_put(sdev);
    return len;
}

// Standard INQUIRY commands sent to a target, with their lengths.
int inquiries(kt_host* h, int target, u8* lens, int max)
{
    int n = 0;
    for (int i = 0; i < h->nr_log; i++) {
        const kt_cdb& c = h->log[i];
        if (c.target == target && c.cdb[0] == INQUIRY && !(c.cdb[1] & 1) && n < max)
            lens[n++] = c.cdb[4];
    }
    return n;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, scsi_scan, luns_and_inquiry_passes)
{
    unsigned int saved_max_luns = max_scsi_luns;
    max_scsi_luns = 8;
    u64 mark = klog_mark();
    {
        host_guard g;
        g.h.max_lun = 8;
        // An SPC-3 target lists its three units in REPORT LUNS.
        g.h.unit[0] = kt_disk(64);
        g.h.unit[0].luns = 3;
        // A SCSI-2 target is scanned LUN by LUN until one is missing.
        g.h.unit[1] = kt_disk(64);
        g.h.unit[1].version = 2;
        g.h.unit[1].luns = 2;
        // INQUIRY data longer than 36 bytes is read again in full ...
        g.h.unit[2] = kt_disk(64);
        g.h.unit[2].inq_extra = 24;
        // ... and a unit that refuses the longer read is read with 36 bytes.
        g.h.unit[3] = kt_disk(64);
        g.h.unit[3].inq_extra = 24;
        g.h.unit[3].long_inquiry_fails = true;
        g.add();
        KASSERT_EQ(g.err, 0);

        const bool expect[4][4] = {
            {true, true, true, false}, {true, true, false, false}, {true, false, false, false}, {true, false, false, false}};
        for (int t = 0; t < 4; t++)
            for (unsigned int l = 0; l < 4; l++)
                if (has_lun(&g.h, t, l) != expect[t][l])
                    ktest_fail(__ktest, __FILE__, __LINE__, "target %d LUN %u: present %d", t, l, int(expect[t][l]));
        // Only the SPC-3 targets were asked for their LUNs.
        int rl = kt_find_cdb(&g.h, REPORT_LUNS);
        KEXPECT_GE(rl, 0);
        for (; rl >= 0; rl = kt_find_cdb(&g.h, REPORT_LUNS, rl + 1))
            KEXPECT_NE(int(g.h.log[rl].target), 1);
        scsi_device* lun2 = kt_sdev(&g.h, 0, 2);
        KASSERT_TRUE(lun2 != nullptr);
        KEXPECT_EQ(lun2->type, TYPE_DISK);
        KEXPECT_TRUE(kt_disk_of(&g.h, 0) != nullptr);
        scsi_device_put(lun2);

        u8 lens[8];
        KEXPECT_EQ(inquiries(&g.h, 2, lens, 8), 2);
        KEXPECT_EQ(int(lens[0]), 36);
        KEXPECT_EQ(int(lens[1]), 60);
        KEXPECT_EQ(inquiry_len_of(&g.h, 2), 60);
        KEXPECT_EQ(inquiries(&g.h, 3, lens, 8), 3);
        KEXPECT_EQ(int(lens[2]), 36);
        KEXPECT_EQ(inquiry_len_of(&g.h, 3), 36);
        KEXPECT_TRUE(klog_has(mark, "scsi scan: 60 byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device"));
    }
    max_scsi_luns = saved_max_luns;
}

KTEST_STAGE(KTEST_LATE, scsi_scan, reverse_order_and_boot_quirks)
{
    host_guard g;
    g.h.reverse_ordering = true;
    // The command line gives "KTEST   " "QUIRKY          " the 36-byte
    // INQUIRY quirk; a model that only begins with it is another device.
    g.h.unit[0] = kt_disk(64);
    g.h.unit[0].model = "QUIRKY";
    g.h.unit[0].inq_extra = 24;
    g.h.unit[1] = kt_disk(64);
    g.h.unit[1].model = "QUIRKY2";
    g.h.unit[1].inq_extra = 24;
    g.add();
    KASSERT_EQ(g.err, 0);

    KEXPECT_EQ(inquiry_len_of(&g.h, 0), 36);
    KEXPECT_EQ(inquiry_len_of(&g.h, 1), 60);
    // The highest id was scanned first and so named first.
    gendisk* d0 = kt_disk_of(&g.h, 0);
    gendisk* d1 = kt_disk_of(&g.h, 1);
    KASSERT_TRUE(d0 && d1);
    KEXPECT_LT(strcmp(d1->disk_name, d0->disk_name), 0);
    int first = kt_find_cdb(&g.h, INQUIRY);
    KASSERT_TRUE(first >= 0);
    KEXPECT_EQ(int(g.h.log[first].target), 3);

    // Matching in table order: a prefix entry, an unreachable later row,
    // an empty model, the command line's exact entry, and the fallback to
    // the device's own flags.
    scsi_device* sdev = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    KASSERT_TRUE(sdev != nullptr);
    struct {
        const char* vendor;
        const char* model;
        int flags;
    } const rows[] = {
        {"TOSHIBA ", "CD-ROM XM-6201TA", BLIST_ISROM},
        {"TEXEL   ", "CD-ROM          ", BLIST_NOLUN},
        {"Promise ", "Anything at all ", BLIST_SPARSELUN},
        {"CNSi    ", "G8324           ", BLIST_SPARSELUN},
        {"cnsi    ", "G8324           ", 0},
        {"KTEST   ", "QUIRKY          ", BLIST_INQUIRY_36},
        {"KTEST   ", "QUIRKY2         ", 0},
        {"NOBODY  ", "NOTHING         ", 0},
    };
    for (const auto& r : rows) {
        int got = scsi_get_device_flags(sdev, (const unsigned char*)r.vendor, (const unsigned char*)r.model);
        if (got != r.flags)
            ktest_fail(__ktest, __FILE__, __LINE__, "'%s' '%s': 0x%x", r.vendor, r.model, got);
    }
    sdev->sdev_bflags = BLIST_NOREPORTLUN;
    KEXPECT_EQ(scsi_get_device_flags(sdev, (const unsigned char*)"NOBODY  ", (const unsigned char*)"NOTHING         "),
               int(BLIST_NOREPORTLUN));
    KEXPECT_EQ(scsi_get_device_flags_keyed(sdev, (const unsigned char*)"NOBODY  ",
                                           (const unsigned char*)"NOTHING         ", 4242),
               -EINVAL);
    kfree(sdev);
}

namespace {

// Removing target 0's unit takes target 1's unit away too, as a removal
// of that device on another path could while the walk over the targets
// has the host unlocked.
void remove_unit_of_target_1(kt_host* h, scsi_device* sdev)
{
    if (sdev->id != 0)
        return;
    h->unit_removed = nullptr;
    scsi_device* other = kt_sdev(h, 1);
    if (!other)
        return;
    __scsi_remove_device(other);
    scsi_device_put(other);
}

bool has_target(Scsi_Host* shost, unsigned int id)
{
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    bool found = false;
    for (scsi_target* t : list_entries(&shost->targets, &scsi_target::siblings))
        found |= t->id == id && t->state != STARGET_DEL;
    spin_unlock_irqrestore(shost->host_lock, flags);
    return found;
}

}  // namespace

// The removal of a target walks the host's targets with the host unlocked
// around each one it removes; the target after it may go meanwhile, and the
// walk must go on from the target it holds.
KTEST_STAGE(KTEST_LATE, scsi_scan, target_removal_goes_on_past_a_target_gone_meanwhile)
{
    host_guard g;
    g.h.unit[0] = kt_disk(64);
    g.h.unit[1] = kt_disk(64);
    g.h.unit[2] = kt_disk(64);
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_device* sdev = kt_sdev(&g.h, 0);
    KASSERT_TRUE(sdev != nullptr);
    device* target = sdev->sdev_gendev.parent;
    scsi_device_put(sdev);

    g.h.unit_removed = remove_unit_of_target_1;
    scsi_remove_target(target);
    KEXPECT_EQ(g.h.unit_removed, nullptr);
    KEXPECT_FALSE(has_lun(&g.h, 0, 0));
    KEXPECT_FALSE(has_lun(&g.h, 1, 0));
    KEXPECT_TRUE(has_lun(&g.h, 2, 0));
    KEXPECT_FALSE(has_target(g.h.shost, 1));
    KEXPECT_TRUE(has_target(g.h.shost, 2));
}
