// SATA port multipliers: register access through the multiplier's
// commands, attach and configuration with the chip quirks, command
// switching between fan-out links, and the error handler that recovers the
// multiplier first and its fan-out links after it.
#include "libata.h"

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>

namespace {

// Global registers (GSCR) and the feature bit this code uses.
enum : int {
    // Size of the register cache in ata_device, where a register number is the index. The
    // assertion below keeps the two in step.
    SATA_PMP_GSCR_DWORDS = 128,
    SATA_PMP_GSCR_PROD_ID = 0,
    SATA_PMP_GSCR_REV = 1,
    SATA_PMP_GSCR_PORT_INFO = 2,
    SATA_PMP_GSCR_ERROR = 32,
    SATA_PMP_GSCR_ERROR_EN = 33,
    SATA_PMP_GSCR_FEAT = 64,
    SATA_PMP_GSCR_FEAT_EN = 96,
    // The per-port registers carry the same numbers as the SCR registers, so sata_pmp_scr_read()
    // passes its number on without translation.
    SATA_PMP_PSCR_STATUS = 0,
    SATA_PMP_PSCR_ERROR = 1,
    SATA_PMP_PSCR_CONTROL = 2,
    SATA_PMP_FEAT_NOTIFY = 1 << 3,
    // Lies beyond the 128 cached registers, so its value is kept in a local variable and never
    // stored in gscr.
    SIL3726_PRIVATE_REG = 129,
};
static_assert(sizeof(((ata_device*)nullptr)->gscr) == SATA_PMP_GSCR_DWORDS * 4);

// SError.N: PHY-ready change.
constexpr u32 kSErrPhyRdyChg = 1u << 16;

// A product register of 0x37261095 splits into vendor 0x1095 and device 0x3726.
constexpr unsigned int sata_pmp_gscr_vendor(const u32* gscr) { return gscr[SATA_PMP_GSCR_PROD_ID] & 0xffff; }
constexpr unsigned int sata_pmp_gscr_devid(const u32* gscr) { return gscr[SATA_PMP_GSCR_PROD_ID] >> 16; }
constexpr unsigned int sata_pmp_gscr_rev(const u32* gscr) { return (gscr[SATA_PMP_GSCR_REV] >> 8) & 0xff; }
// Four bits, so the count is 0 to 15; sata_pmp_configure() refuses 0.
constexpr int sata_pmp_gscr_ports(const u32* gscr) { return gscr[SATA_PMP_GSCR_PORT_INFO] & 0xf; }

// The registers read at attach and revalidation, in reading order.
constexpr int kGscrRead[] = {SATA_PMP_GSCR_PROD_ID, SATA_PMP_GSCR_REV, SATA_PMP_GSCR_PORT_INFO,
                             SATA_PMP_GSCR_ERROR,   SATA_PMP_GSCR_ERROR_EN, SATA_PMP_GSCR_FEAT,
                             SATA_PMP_GSCR_FEAT_EN};

// A register access taskfile: the port in the device register, the
// register number in the feature, the value in the four count/LBA bytes.
void sata_pmp_tf(ata_device* pmp_dev, ata_taskfile* tf, u8 cmd, int pmp, int reg)
{
    ata_tf_init(pmp_dev, tf);
    tf->command = cmd;
    tf->protocol = ATA_PROT_NODATA;
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48;
    tf->feature = reg;
    tf->device = pmp;
}

// The command always goes to the first device of the host link, whichever link is passed;
// link->pmp selects the port whose register is meant. With SATA_PMP_CTRL_PORT there, the
// multiplier's own registers are read. The result is an error mask, not an errno, and *r_val is
// untouched on failure.
unsigned int sata_pmp_read(ata_link* link, int reg, u32* r_val)
{
    ata_port* ap = link->ap;
    ata_device* pmp_dev = ap->link.device;
    ata_taskfile tf;
    sata_pmp_tf(pmp_dev, &tf, ATA_CMD_PMP_READ, link->pmp, reg);
    const unsigned int err_mask = ata_exec_internal(pmp_dev, &tf, nullptr, DMA_NONE, nullptr, 0, SATA_PMP_RW_TIMEOUT);
    if (err_mask)
        return err_mask;
    *r_val = tf.nsect | tf.lbal << 8 | tf.lbam << 16 | (u32)tf.lbah << 24;
    return 0;
}

unsigned int sata_pmp_write(ata_link* link, int reg, u32 val)
{
    ata_port* ap = link->ap;
    ata_device* pmp_dev = ap->link.device;
    ata_taskfile tf;
    sata_pmp_tf(pmp_dev, &tf, ATA_CMD_PMP_WRITE, link->pmp, reg);
    // The value goes out lowest byte first, the order in which sata_pmp_read() puts it together:
    // 0x37261095 is sent as 0x95, 0x10, 0x26, 0x37.
    tf.nsect = val & 0xff;
    tf.lbal = (val >> 8) & 0xff;
    tf.lbam = (val >> 16) & 0xff;
    tf.lbah = (val >> 24) & 0xff;
    return ata_exec_internal(pmp_dev, &tf, nullptr, DMA_NONE, nullptr, 0, SATA_PMP_RW_TIMEOUT);
}

// Fills only the entries listed in kGscrRead and stops at the first failure, so after an error the
// buffer may be partly updated.
int sata_pmp_read_gscr(ata_device* dev, u32* gscr)
{
    for (int reg : kGscrRead) {
        const unsigned int err_mask = sata_pmp_read(dev->link, reg, &gscr[reg]);
        if (err_mask) {
            ata_dev_err(dev, "failed to read PMP GSCR[%d] (Emask=0x%x)\n", reg, err_mask);
            return -EIO;
        }
    }
    return 0;
}

// The revision of the port-multiplier standard the device claims.
const char* sata_pmp_standard_rev_str(const u32* gscr)
{
    const u32 rev = gscr[SATA_PMP_GSCR_REV];
    // Tested from the newest revision down, because a device may set the bits of several
    // revisions.
    if (rev & (1 << 3))
        return "1.2";
    if (rev & (1 << 2))
        return "1.1";
    if (rev & (1 << 1))
        return "1.0";
    return "<unknown>";
}

constexpr u16 kVendorSil = 0x1095, kVendorJmicron = 0x197b;

// Works from the cached registers, so dev->gscr must have been read first. It runs at attach and
// after each full revalidation, and the register writes are done both times.
int sata_pmp_configure(ata_device* dev, bool print_info)
{
    ata_port* ap = dev->link->ap;
    u32* gscr = dev->gscr;
    const u16 vendor = sata_pmp_gscr_vendor(gscr);
    const u16 devid = sata_pmp_gscr_devid(gscr);
    const auto fail = [dev](int rc, const char* reason, unsigned int err_mask) {
        ata_dev_err(dev, "failed to configure Port Multiplier (%s, Emask=0x%x)\n", reason, err_mask);
        return rc;
    };

    if (!sata_pmp_gscr_ports(gscr))
        return fail(-EINVAL, "invalid nr_ports", 0);
    // Notification needs both the host and the multiplier. The flag set here decides whether
    // sata_pmp_recover_round() turns it on at the end of recovery.
    if ((ap->flags & ATA_FLAG_AN) && (gscr[SATA_PMP_GSCR_FEAT] & SATA_PMP_FEAT_NOTIFY))
        dev->flags |= ATA_DFLAG_AN;

    // PHY-ready changes of the fan-out ports are what hot plug needs.
    unsigned int err_mask = sata_pmp_write(dev->link, SATA_PMP_GSCR_ERROR_EN, kSErrPhyRdyChg);
    if (err_mask)
        return fail(-EIO, "failed to write GSCR_ERROR_EN", err_mask);

    // Early R_OK of this chip loses data under load.
    if (vendor == kVendorSil && devid == 0x3726) {
        u32 reg;
        err_mask = sata_pmp_read(&ap->link, SIL3726_PRIVATE_REG, &reg);
        if (err_mask)
            return fail(-EIO, "failed to read Sil3726 Private Register", err_mask);
        err_mask = sata_pmp_write(&ap->link, SIL3726_PRIVATE_REG, reg & ~0x1u);
        if (err_mask)
            return fail(-EIO, "failed to write Sil3726 Private Register", err_mask);
    }

    if (print_info) {
        ata_dev_info(dev, "Port Multiplier %s, 0x%04x:0x%04x r%d, %d ports, feat 0x%x/0x%x\n",
                     sata_pmp_standard_rev_str(gscr), vendor, devid, sata_pmp_gscr_rev(gscr),
                     sata_pmp_gscr_ports(gscr), gscr[SATA_PMP_GSCR_FEAT_EN], gscr[SATA_PMP_GSCR_FEAT]);
        if (!(dev->flags & ATA_DFLAG_AN))
            ata_dev_info(dev, "Asynchronous notification not supported, hotplug won't work on fan-out "
                              "ports. Use warm-plug instead.\n");
    }
    return 0;
}

// Allocates links for the maximum number of ports on first use and keeps them in ap->pmp_link; a
// later attach uses the same array even if its port count differs.
int sata_pmp_init_links(ata_port* ap, int nr_ports)
{
    ata_link* pmp_link = ap->pmp_link;
    if (!pmp_link) {
        // Allocated in one go without I/O: this may run inside error handling.
        pmp_link = (ata_link*)kzalloc(sizeof(pmp_link[0]) * SATA_PMP_MAX_PORTS, GFP_NOIO);
        if (!pmp_link)
            return -ENOMEM;
        for (int i = 0; i < (int)SATA_PMP_MAX_PORTS; i++)
            ata_link_init(ap, &pmp_link[i], i);
        ap->pmp_link = pmp_link;
        for (int i = 0; i < (int)SATA_PMP_MAX_PORTS; i++) {
            const int rc = ata_tlink_add(&pmp_link[i]);
            if (rc) {
                // Undoes only the links already added, then clears the pointer so that the next
                // attach allocates afresh.
                for (int j = i - 1; j >= 0; j--)
                    ata_tlink_delete(&pmp_link[j]);
                kfree(pmp_link);
                ap->pmp_link = nullptr;
                return rc;
            }
        }
    }
    for (int i = 0; i < nr_ports; i++) {
        ata_link* link = &pmp_link[i];
        ata_eh_context* ehc = &link->eh_context;
        // Clears quirk and disabled flags left by an earlier multiplier, which is why
        // sata_pmp_quirks() has to run after this. Each port in use is then marked for probing and
        // reset.
        link->flags = 0;
        ehc->i.probe_mask |= ATA_ALL_DEVICES;
        ehc->i.action |= ATA_EH_RESET;
    }
    return 0;
}

struct pmp_chip_quirk {
    u16 vendor;
    u16 devid;
    // When set, only `special` is applied; `flags`, `first_special` and `no_lpm` are not looked
    // at.
    bool last_link_only;  // the quirk touches only the last fan-out link
    bool no_lpm;
    u8 first_special;     // links below this get `flags`, from it on `special`
    unsigned int flags;
    unsigned int special;
};

constexpr unsigned int kNoSrstAta = ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
// For device 0x3726 the limit of 5 gives links 0 to 4 ATA_LFLAG_ASSUME_ATA and link 5 the
// enclosure flags. The limit of 15 in the last row lies above every fan-out number, so all its
// links take `flags`.
constexpr pmp_chip_quirk pmp_chip_quirks[] = {
    {kVendorSil, 0x3726, false, true, 5, ATA_LFLAG_ASSUME_ATA, ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_SEMB},
    {kVendorSil, 0x4723, false, true, 2, ATA_LFLAG_ASSUME_ATA, kNoSrstAta},
    {kVendorSil, 0x4726, false, true, 6, kNoSrstAta, ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_SEMB},
    {kVendorSil, 0x5723, true, false, 0, 0, ATA_LFLAG_NO_RETRY},
    {kVendorSil, 0x5733, true, false, 0, 0, ATA_LFLAG_NO_RETRY},
    {kVendorSil, 0x5734, true, false, 0, 0, ATA_LFLAG_NO_RETRY},
    {kVendorSil, 0x5744, true, false, 0, 0, ATA_LFLAG_NO_RETRY},
    {kVendorJmicron, 0x2352, false, true, 15, kNoSrstAta, 0},
};

// Needs nr_pmp_links set and the links initialised, since it walks the fan-out links and finds the
// last one by its number. Flags are added to those present, and the first matching row ends the
// search.
void sata_pmp_quirks(ata_port* ap)
{
    const u32* gscr = ap->link.device->gscr;
    const u16 vendor = sata_pmp_gscr_vendor(gscr);
    const u16 devid = sata_pmp_gscr_devid(gscr);
    for (const pmp_chip_quirk& q : pmp_chip_quirks) {
        if (q.vendor != vendor || q.devid != devid)
            continue;
        ata_link* link;
        ata_for_each_link(link, ap, EDGE) {
            if (ata_is_host_link(link))
                continue;
            if (q.last_link_only) {
                if (link->pmp == ap->nr_pmp_links - 1)
                    link->flags |= q.special;
                continue;
            }
            if (q.no_lpm)
                link->flags |= ATA_LFLAG_NO_LPM;
            link->flags |= link->pmp < q.first_special ? q.flags : q.special;
        }
        return;
    }
}

// Takes the fan-out links away but leaves the multiplier's own device to the caller, which
// detaches or disables it.
void sata_pmp_detach(ata_device* dev)
{
    ata_port* ap = dev->link->ap;
    ata_link* tlink;
    unsigned long flags;

    ata_dev_info(dev, "Port Multiplier detaching\n");
    WARN_ON(!ata_is_host_link(dev->link) || dev->devno || dev->link->pmp != SATA_PMP_CTRL_PORT);

    if (ap->ops->pmp_detach)
        ap->ops->pmp_detach(ap);
    // The fan-out devices go while nr_pmp_links is still set; once it is 0 the walk no longer
    // reaches their links.
    ata_for_each_link(tlink, ap, EDGE)
        ata_eh_detach_dev(tlink->device);

    spin_lock_irqsave(ap->lock, flags);
    ap->nr_pmp_links = 0;
    // Back to 0, the value sata_pmp_attach() expects to find on the host link.
    dev->link->pmp = 0;
    spin_unlock_irqrestore(ap->lock, flags);
}

// Compares vendor, device and port count only. A difference in revision or features alone still
// counts as the same multiplier.
bool sata_pmp_same_pmp(ata_device* dev, const u32* new_gscr)
{
    const u32* old_gscr = dev->gscr;
    const u16 old_vendor = sata_pmp_gscr_vendor(old_gscr), new_vendor = sata_pmp_gscr_vendor(new_gscr);
    const u16 old_devid = sata_pmp_gscr_devid(old_gscr), new_devid = sata_pmp_gscr_devid(new_gscr);
    const int old_nr_ports = sata_pmp_gscr_ports(old_gscr), new_nr_ports = sata_pmp_gscr_ports(new_gscr);
    if (old_vendor != new_vendor) {
        ata_dev_info(dev, "Port Multiplier vendor mismatch '0x%x' != '0x%x'\n", old_vendor, new_vendor);
        return false;
    }
    if (old_devid != new_devid) {
        ata_dev_info(dev, "Port Multiplier device ID mismatch '0x%x' != '0x%x'\n", old_devid, new_devid);
        return false;
    }
    if (old_nr_ports != new_nr_ports) {
        ata_dev_info(dev, "Port Multiplier nr_ports mismatch '0x%x' != '0x%x'\n", old_nr_ports, new_nr_ports);
        return false;
    }
    return true;
}

int sata_pmp_revalidate(ata_device* dev, unsigned int new_class)
{
    ata_link* link = dev->link;
    // The new values go into the port's buffer first, so that the cached ones are still there to
    // compare with; the cache is replaced only after they match.
    u32* gscr = (u32*)link->ap->sector_buf;
    static_assert(sizeof(link->ap->sector_buf) >= SATA_PMP_GSCR_DWORDS * 4);

    ata_eh_about_to_do(link, nullptr, ATA_EH_REVALIDATE);
    const int rc = [&]() -> int {
        // The -ENODEV results tell sata_pmp_eh_recover_pmp() that the multiplier is gone or
        // replaced, while -EIO counts as an ordinary failure.
        if (!ata_dev_enabled(dev))
            return -ENODEV;
        // A different kind of device answers now.
        if (ata_class_enabled(new_class) && new_class != ATA_DEV_PMP)
            return -ENODEV;
        if (const int err = sata_pmp_read_gscr(dev, gscr))
            return err;
        if (!sata_pmp_same_pmp(dev, gscr))
            return -ENODEV;
        memcpy(dev->gscr, gscr, sizeof(gscr[0]) * SATA_PMP_GSCR_DWORDS);
        return sata_pmp_configure(dev, false);
    }();
    if (rc) {
        ata_dev_err(dev, "PMP revalidation failed (errno=%d)\n", rc);
        return rc;
    }
    // Reached only on success, so a failed revalidation is not marked as done.
    ata_eh_done(link, nullptr, ATA_EH_REVALIDATE);
    return 0;
}

// Used when no full revalidation is asked for: one register read shows that the multiplier answers
// and has the same product ID. A mismatch is -EIO, so it leads to a reset and another try, not
// directly to a detach.
int sata_pmp_revalidate_quick(ata_device* dev)
{
    u32 prod_id;
    const unsigned int err_mask = sata_pmp_read(dev->link, SATA_PMP_GSCR_PROD_ID, &prod_id);
    if (err_mask) {
        ata_dev_err(dev, "failed to read PMP product ID (Emask=0x%x)\n", err_mask);
        return -EIO;
    }
    if (prod_id != dev->gscr[SATA_PMP_GSCR_PROD_ID]) {
        ata_dev_err(dev, "PMP product ID mismatch\n");
        return -EIO;
    }
    return 0;
}

// The multiplier that could not be recovered: its links go, and its device
// is detached when it was replaced or gone, else disabled.
void sata_pmp_give_up(ata_device* dev, bool detach)
{
    sata_pmp_detach(dev);
    if (detach)
        ata_eh_detach_dev(dev);
    else
        ata_dev_disable(dev);
}

// Recovers the multiplier on the host link: reset when asked, then
// revalidation, with a budget of its own. On failure the multiplier is
// detached, and its device detached too when it was replaced or gone.
int sata_pmp_eh_recover_pmp(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                            ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
    ata_link* link = &ap->link;
    ata_eh_context* ehc = &link->eh_context;
    ata_device* dev = link->device;
    // Once set it stays set, so the device is detached even if the last failure was of another
    // kind.
    bool detach = false;
    int rc = 0;

    // A device marked for detaching goes at once; the caller then finds
    // the multiplier gone and probes the host link anew.
    if (dev->flags & ATA_DFLAG_DETACH) {
        sata_pmp_give_up(dev, true);
        return -ENODEV;
    }

    for (int tries = ATA_EH_PMP_TRIES, failures = 0;;) {
        // Stays unknown if no reset runs in this round, and sata_pmp_revalidate() then skips its
        // class check.
        ehc->classes[0] = ATA_DEV_UNKNOWN;
        if (ehc->i.action & ATA_EH_RESET) {
            rc = ata_eh_reset(link, 0, prereset, softreset, hardreset, postreset);
            if (rc) {
                ata_link_err(link, "failed to reset PMP, giving up\n");
                break;
            }
            // SError of the fan-out links cannot be trusted after a reset.
            ata_link* tlink;
            ata_for_each_link(tlink, ap, EDGE) {
                tlink->eh_context.i.probe_mask |= ATA_ALL_DEVICES;
                tlink->eh_context.i.action |= ATA_EH_RESET;
            }
        }

        rc = (ehc->i.action & ATA_EH_REVALIDATE) ? sata_pmp_revalidate(dev, ehc->classes[0])
                                                 : sata_pmp_revalidate_quick(dev);
        if (!rc) {
            ehc->i.flags = 0;
            return 0;
        }
        tries--;
        if (rc == -ENODEV) {
            ehc->i.probe_mask |= ATA_ALL_DEVICES;
            detach = true;
            // Cuts the budget short: from 5 remaining tries it drops to 2, which allows at most
            // two more rounds. The budget is never raised.
            tries = min(tries, 2);
        }
        if (!tries) {
            ata_dev_err(dev, "failed to recover PMP after %d tries, giving up\n", ATA_EH_PMP_TRIES);
            break;
        }
        // Again at a lower speed from the second failure in a row on.
        if (failures++)
            sata_down_spd_limit(link, 0);
        ehc->i.action |= ATA_EH_RESET;
    }

    sata_pmp_give_up(dev, detach);
    return rc;
}

// Hard-resets every disabled fan-out link (some multipliers report
// SError.N only after one) and clears SError.N so that a later change shows.
int sata_pmp_eh_handle_disabled_links(ata_port* ap)
{
    ata_link* link;
    unsigned long flags;

    spin_lock_irqsave(ap->lock, flags);
    ata_for_each_link(link, ap, EDGE) {
        if (!(link->flags & ATA_LFLAG_DISABLED))
            continue;
        // The reset below sleeps, so the lock cannot be held across it. It is taken again before
        // the walk goes on, and the error return leaves with it released.
        spin_unlock_irqrestore(ap->lock, flags);

        // The result is not needed: the reset is done for its effect on SError, and a disabled
        // link may well have no device.
        sata_link_hardreset(link, sata_deb_timing_normal, ata_deadline(jiffies, 5000),
                            nullptr, nullptr);
        const int rc = sata_scr_write(link, SCR_ERROR, kSErrPhyRdyChg);
        if (rc) {
            ata_link_err(link, "failed to clear SError.N (errno=%d)\n", rc);
            return rc;
        }
        spin_lock_irqsave(ap->lock, flags);
    }
    spin_unlock_irqrestore(ap->lock, flags);
    return 0;
}

enum class link_fail_verdict { retry, give_up };

link_fail_verdict sata_pmp_handle_link_fail(ata_link* link, int* link_tries)
{
    ata_port* ap = link->ap;
    unsigned long flags;

    // With a budget of 3, the first two failures give a retry and the third gives up. A counter at
    // 0 stays there, so a link that has used up its tries gives up at once from then on.
    if (link_tries[link->pmp] && --link_tries[link->pmp])
        return link_fail_verdict::retry;

    if (!(link->flags & ATA_LFLAG_DISABLED)) {
        ata_link_warn(link, "failed to recover link after %d tries, disabling\n", ATA_EH_PMP_LINK_TRIES);
        spin_lock_irqsave(ap->lock, flags);
        link->flags |= ATA_LFLAG_DISABLED;
        spin_unlock_irqrestore(ap->lock, flags);
    }
    ata_dev_disable(link->device);
    // Drops the pending actions, or the next round would try to recover this link again.
    link->eh_context.i.action = 0;
    return link_fail_verdict::give_up;
}

enum class pmp_round { finished, again, failed };

// One round of recovery once a multiplier is attached: the multiplier,
// then its fan-out links, then a look at which PHYs changed meanwhile.
pmp_round sata_pmp_recover_round(ata_port* ap, int* link_tries, int* rc)
{
    ata_port_operations* ops = ap->ops;
    ata_link* pmp_link = &ap->link;
    ata_device* pmp_dev = pmp_link->device;
    u32* gscr = pmp_dev->gscr;
    unsigned int err_mask;
    ata_link* link;

    *rc = sata_pmp_eh_recover_pmp(ap, ops->prereset, ops->softreset, ops->hardreset, ops->postreset);
    if (*rc)
        return pmp_round::failed;

    // PHY events disturb recovery: notification stays off until the end.
    if (gscr[SATA_PMP_GSCR_FEAT_EN] & SATA_PMP_FEAT_NOTIFY) {
        gscr[SATA_PMP_GSCR_FEAT_EN] &= ~SATA_PMP_FEAT_NOTIFY;
        err_mask = sata_pmp_write(pmp_link, SATA_PMP_GSCR_FEAT_EN, gscr[SATA_PMP_GSCR_FEAT_EN]);
        if (err_mask) {
            ata_link_warn(pmp_link, "failed to disable NOTIFY (err_mask=0x%x)\n", err_mask);
            return pmp_round::failed;
        }
    }

    *rc = sata_pmp_eh_handle_disabled_links(ap);
    if (*rc)
        return pmp_round::failed;

    *rc = ata_eh_recover(ap, ops->pmp_prereset, ops->pmp_softreset, ops->pmp_hardreset, ops->pmp_postreset,
                         &link);
    // ata_eh_recover() hands back the link that failed, and that link pays for the failure from
    // its own budget. As long as tries are left, the multiplier is reset too before the next
    // round.
    if (*rc) {
        if (sata_pmp_handle_link_fail(link, link_tries) == link_fail_verdict::give_up)
            return pmp_round::failed;
        pmp_link->eh_context.i.action |= ATA_EH_RESET;
        return pmp_round::again;
    }

    u32 sntf;
    // Writing the bits back clears notifications that piled up during recovery, so they are not
    // taken for new events.
    if (sata_scr_read(pmp_link, SCR_NOTIFICATION, &sntf) == 0)
        sata_scr_write(pmp_link, SCR_NOTIFICATION, sntf);

    // With power saving on some fan-out link, hot plug cannot work anyway.
    ata_for_each_link(link, ap, EDGE)
        if (link->lpm_policy > ATA_LPM_MAX_POWER)
            return pmp_round::finished;

    if (pmp_dev->flags & ATA_DFLAG_AN) {
        gscr[SATA_PMP_GSCR_FEAT_EN] |= SATA_PMP_FEAT_NOTIFY;
        err_mask = sata_pmp_write(pmp_link, SATA_PMP_GSCR_FEAT_EN, gscr[SATA_PMP_GSCR_FEAT_EN]);
        if (err_mask) {
            ata_dev_err(pmp_dev, "failed to write PMP_FEAT_EN (Emask=0x%x)\n", err_mask);
            *rc = -EIO;
            return pmp_round::failed;
        }
    }

    // Fan-out links whose PHY status changed during recovery go again.
    u32 gscr_error;
    err_mask = sata_pmp_read(pmp_link, SATA_PMP_GSCR_ERROR, &gscr_error);
    if (err_mask) {
        ata_dev_err(pmp_dev, "failed to read PMP_GSCR_ERROR (Emask=0x%x)\n", err_mask);
        *rc = -EIO;
        return pmp_round::failed;
    }
    int cnt = 0;
    ata_for_each_link(link, ap, EDGE) {
        // One bit for each fan-out port: 0x5 names links 0 and 2.
        if (!(gscr_error & (1u << link->pmp)))
            continue;
        // A change costs the link one of its tries, so a PHY that keeps flapping cannot keep
        // recovery going for ever.
        if (sata_pmp_handle_link_fail(link, link_tries) == link_fail_verdict::retry) {
            ata_ehi_hotplugged(&link->eh_context.i);
            cnt++;
        } else {
            ata_link_warn(link, "PHY status changed but maxed out on retries, giving up\n");
            ata_link_warn(link, "Manually issue scan to resume this link\n");
        }
    }
    // Only links with tries left ask for another round; those given up on do not hold up the
    // others.
    if (!cnt)
        return pmp_round::finished;
    ata_port_info(ap, "PMP SError.N set for some ports, repeating recovery\n");
    return pmp_round::again;
}

// Loops between two states: without a multiplier it recovers the host link, which may bring one
// in, and with one it runs rounds until nothing is left to do. Link failures and multiplier
// failures have separate budgets, so one bad link does not use up the multiplier's tries directly.
int sata_pmp_eh_recover(ata_port* ap)
{
    ata_port_operations* ops = ap->ops;
    ata_device* pmp_dev = ap->link.device;
    int link_tries[SATA_PMP_MAX_PORTS + 1];  // the host link counts as 15
    int pmp_tries = ATA_EH_PMP_TRIES;
    ata_link* link;
    int rc = 0;

    ata_for_each_link(link, ap, EDGE)
        link_tries[link->pmp] = ATA_EH_PMP_LINK_TRIES;

    for (;;) {
        // Nothing attached yet: ordinary recovery of the host link.
        if (!sata_pmp_attached(ap)) {
            rc = ata_eh_recover(ap, ops->prereset, ops->softreset, ops->hardreset, ops->postreset, nullptr);
            if (rc) {
                // The host link itself is beyond recovery, so its devices are all disabled.
                ata_device* dev;
                ata_for_each_dev(dev, &ap->link, ALL)
                    ata_dev_disable(dev);
                return rc;
            }
            // An ordinary device, or none, needs no fan-out handling.
            if (pmp_dev->class_ != ATA_DEV_PMP)
                return 0;
            // A new multiplier came online.
            ata_for_each_link(link, ap, EDGE)
                link_tries[link->pmp] = ATA_EH_PMP_LINK_TRIES;
        }

        const pmp_round round = sata_pmp_recover_round(ap, link_tries, &rc);
        if (round == pmp_round::finished)
            return rc;
        if (round == pmp_round::again)
            continue;

        // Leave the rest to the port's removal.
        if (ap->pflags & ATA_PFLAG_UNLOADING)
            return rc;
        // sata_pmp_eh_recover_pmp() has already detached it, so the loop goes back to the host
        // link without spending a try.
        if (!sata_pmp_attached(ap))
            continue;
        if (--pmp_tries) {
            // Still attached, so the next round starts with a reset of the multiplier.
            ap->link.eh_context.i.action |= ATA_EH_RESET;
            continue;
        }
        ata_port_err(ap, "failed to recover PMP after %d tries, giving up\n", ATA_EH_PMP_TRIES);
        sata_pmp_detach(pmp_dev);
        ata_dev_disable(pmp_dev);
        return rc;
    }
}

}  // namespace

extern "C" {

// Turns the error mask of the command into an errno, so that callers of sata_scr_read() see the
// same kind of result for both types of link. Registers above SControl are refused with -EINVAL,
// as a fan-out link offers only status, error and control.
int sata_pmp_scr_read(ata_link* link, int reg, u32* r_val)
{
    if (reg > SATA_PMP_PSCR_CONTROL)
        return -EINVAL;
    const unsigned int err_mask = sata_pmp_read(link, reg, r_val);
    if (err_mask) {
        ata_link_warn(link, "failed to read SCR %d (Emask=0x%x)\n", reg, err_mask);
        return -EIO;
    }
    return 0;
}

int sata_pmp_scr_write(ata_link* link, int reg, u32 val)
{
    if (reg > SATA_PMP_PSCR_CONTROL)
        return -EINVAL;
    const unsigned int err_mask = sata_pmp_write(link, reg, val);
    if (err_mask) {
        ata_link_warn(link, "failed to write SCR %d (Emask=0x%x)\n", reg, err_mask);
        return -EIO;
    }
    return 0;
}

int sata_pmp_set_lpm(ata_link* link, ata_lpm_policy policy, unsigned int)
{
    return sata_link_scr_lpm(link, policy, true);
}

// For hosts that can have commands active on only one fan-out link at a time. If link A is busy
// and B wants to issue, B takes excl_link; A's further commands are then deferred, the port
// drains, and B gets through once nr_active_links is 0.
int sata_pmp_qc_defer_cmd_switch(ata_queued_cmd* qc)
{
    ata_link* link = qc->dev->link;
    ata_port* ap = link->ap;

    if (ap->excl_link == nullptr || ap->excl_link == link) {
        if (ap->nr_active_links == 0 || ata_link_active(link)) {
            // Marks the command so that the exclusive claim is dropped again, giving the other
            // links their turn.
            qc->flags |= ATA_QCFLAG_CLEAR_EXCL;
            return ata_std_qc_defer(qc);
        }
        // Let the port drain, then this link goes first.
        ap->excl_link = link;
    }
    return ATA_DEFER_PORT;
}

int sata_pmp_attach(ata_device* dev)
{
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    unsigned long flags;
    ata_link* tlink;
    int rc;

    if (!sata_pmp_supported(ap)) {
        ata_dev_err(dev, "host does not support Port Multiplier\n");
        return -EINVAL;
    }
    if (!ata_is_host_link(link)) {
        ata_dev_err(dev, "Port Multipliers cannot be nested\n");
        return -EINVAL;
    }
    if (dev->devno) {
        ata_dev_err(dev, "Port Multiplier must be the first device\n");
        return -EINVAL;
    }

    WARN_ON(link->pmp != 0);
    // Must be set before the first register access, because sata_pmp_read() takes the port number
    // from it. A failure below puts it back to 0.
    link->pmp = SATA_PMP_CTRL_PORT;

    rc = sata_pmp_read_gscr(dev, dev->gscr);
    if (!rc)
        rc = sata_pmp_configure(dev, true);
    if (!rc) {
        // The links must exist before nr_pmp_links is set, since from then on walks over the
        // port's links use them.
        rc = sata_pmp_init_links(ap, sata_pmp_gscr_ports(dev->gscr));
        if (rc)
            ata_dev_info(dev, "failed to initialize PMP links\n");
    }
    if (rc) {
        link->pmp = 0;
        return rc;
    }

    spin_lock_irqsave(ap->lock, flags);
    WARN_ON(ap->nr_pmp_links);
    ap->nr_pmp_links = sata_pmp_gscr_ports(dev->gscr);
    spin_unlock_irqrestore(ap->lock, flags);

    // Follows the count, which it needs to find the last link, and precedes the driver's hook,
    // which therefore sees the final flags.
    sata_pmp_quirks(ap);
    if (ap->ops->pmp_attach)
        ap->ops->pmp_attach(ap);
    // Reads SControl of each fan-out link through the multiplier, so it has to come after
    // everything above.
    ata_for_each_link(tlink, ap, EDGE)
        sata_link_init_spd(tlink);
    return 0;
}

// The causes are worked out and reported before recovery, which resets links and clears the error
// registers they are read from.
void sata_pmp_error_handler(ata_port* ap)
{
    ata_eh_autopsy(ap);
    ata_eh_report(ap);
    sata_pmp_eh_recover(ap);
    ata_eh_finish(ap);
}

// The same functions serve the host link and the fan-out links, because the SCR helpers choose the
// access path by link. Operations not named here come from sata_port_ops.
ata_port_operations sata_pmp_port_ops = {
    .prereset = ata_std_prereset,
    .hardreset = sata_std_hardreset,
    .postreset = ata_std_postreset,
    .pmp_prereset = ata_std_prereset,
    .pmp_hardreset = sata_std_hardreset,
    .pmp_postreset = ata_std_postreset,
    .error_handler = sata_pmp_error_handler,
    .inherits = &sata_port_ops,
};

}  // extern "C"

EXPORT_SYMBOL(sata_pmp_port_ops);
EXPORT_SYMBOL(sata_pmp_qc_defer_cmd_switch);
EXPORT_SYMBOL(sata_pmp_error_handler);
