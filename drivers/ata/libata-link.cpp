// SATA link control through the status and control registers, waiting for
// devices after resets, and the standard prereset, hard reset and postreset.
#include "libata.h"

#include <asm/delay.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <asm/io.h>

extern "C" {
// Each triple is in milliseconds: the polling interval, how long the status must stay unchanged,
// and the overall time-out. sata_link_debounce() reads them by position as params[0] to params[2],
// so the order matters.
const unsigned long sata_deb_timing_normal[] = {5, 100, 2000};
const unsigned long sata_deb_timing_hotplug[] = {25, 500, 2000};
const unsigned long sata_deb_timing_long[] = {100, 2000, 5000};
}

extern "C" const unsigned long* sata_ehc_deb_timing(ata_eh_context* ehc)
{
    // A hot-plugged link must hold its status for 500 ms instead of 100 ms before it counts as
    // settled.
    if (ehc->i.flags & ATA_EHI_HOTPLUGGED)
        return sata_deb_timing_hotplug;
    return sata_deb_timing_normal;
}

extern "C" const char* sata_spd_string(unsigned int spd)
{
    static const char* const spd_str[] = {"1.5 Gbps", "3.0 Gbps", "6.0 Gbps"};
    // Speeds count from 1, so 2 picks entry 1, "3.0 Gbps". Zero and values above 3 would index
    // outside the table and give "<unknown>".
    if (spd == 0 || (spd - 1) >= ARRAY_SIZE(spd_str))
        return "<unknown>";
    return spd_str[spd - 1];
}

extern "C" int sata_scr_valid(ata_link* link)
{
    ata_port* ap = link->ap;
    // Only the read hook is tested, yet the write paths rely on this check too: a driver that
    // provides scr_read must also provide scr_write.
    return (ap->flags & ATA_FLAG_SATA) && ap->ops->scr_read;
}

extern "C" int sata_scr_read(ata_link* link, int reg, u32* val)
{
    // The host link's registers are reached through the driver's hooks, while those of a fan-out
    // link sit in the port multiplier and are reached by commands sent to it.
    if (ata_is_host_link(link)) {
        if (sata_scr_valid(link))
            return link->ap->ops->scr_read(link, reg, val);
        return -EOPNOTSUPP;
    }
    return sata_pmp_scr_read(link, reg, val);
}

extern "C" int sata_scr_write(ata_link* link, int reg, u32 val)
{
    if (ata_is_host_link(link)) {
        if (sata_scr_valid(link))
            return link->ap->ops->scr_write(link, reg, val);
        return -EOPNOTSUPP;
    }
    return sata_pmp_scr_write(link, reg, val);
}

// Reading the register back pushes a posted write out to the hardware, so that a delay started
// afterwards really begins after the write. A fan-out link needs no read-back, as its write is a
// command that is waited for.
extern "C" int sata_scr_write_flush(ata_link* link, int reg, u32 val)
{
    if (ata_is_host_link(link)) {
        if (sata_scr_valid(link)) {
            int rc = link->ap->ops->scr_write(link, reg, val);
            if (rc == 0)
                rc = link->ap->ops->scr_read(link, reg, &val);
            return rc;
        }
        return -EOPNOTSUPP;
    }
    return sata_scr_write(link, reg, val);
}

extern "C" bool ata_phys_link_online(ata_link* link)
{
    u32 sstatus;
    // The low four bits are the detection state; 3 means a device is present and communication is
    // established. A failed read gives false here and in ata_phys_link_offline() as well, so
    // neither function is the negation of the other.
    return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) == 0x3;
}

extern "C" bool ata_phys_link_offline(ata_link* link)
{
    u32 sstatus;
    return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) != 0x3;
}

extern "C" bool ata_link_online(ata_link* link)
{
    ata_link* slave = link->ap->slave_link;
    // Callers pass the master link; the slave link, if there is one, is looked up here and counted
    // in.
    WARN_ON(link == slave);
    return ata_phys_link_online(link) || (slave && ata_phys_link_online(slave));
}

extern "C" bool ata_link_offline(ata_link* link)
{
    ata_link* slave = link->ap->slave_link;
    WARN_ON(link == slave);
    // Both links must be known to be offline, while a single online link is enough for
    // ata_link_online().
    return ata_phys_link_offline(link) && (!slave || ata_phys_link_offline(slave));
}

// Puts the wanted speed into the caller's copy of SControl and tells whether it differs from the
// one programmed. In sata_spd_limit bit n-1 allows speed n: a limit of 0x3 gives target 2, so
// SControl 0x300 becomes 0x320 and the result is true. Nothing is written to the hardware here.
static int __sata_set_spd_needed(ata_link* link, u32* scontrol)
{
    ata_link* host_link = &link->ap->link;
    u32 limit = link->sata_spd_limit;
    // A fan-out link never runs faster than its upstream link.
    if (!ata_is_host_link(link) && host_link->sata_spd)
        limit &= (1u << host_link->sata_spd) - 1;
    u32 target;
    // All bits set means no limit, which SControl expresses as speed 0. A fan-out link below a
    // host link of known speed has been masked above and so gets a real target.
    if (limit == UINT32_MAX)
        target = 0;
    else
        target = fls(limit);
    const u32 spd = (*scontrol >> 4) & 0xf;
    *scontrol = (*scontrol & ~0xf0) | ((target & 0xf) << 4);
    return spd != target;
}

static bool ata_sstatus_online(u32 sstatus) { return (sstatus & 0xf) == 0x3; }

// An unreadable SControl counts as needing the limit programmed.
static int sata_set_spd_needed(ata_link* link)
{
    u32 scontrol;
    if (sata_scr_read(link, SCR_CONTROL, &scontrol))
        return 1;
    return __sata_set_spd_needed(link, &scontrol);
}

// Returns 1 when a new limit was written, 0 when the register already held it, or a negative
// error. The write alone does not renegotiate the speed; sata_link_hardreset() calls this with the
// PHY offline and resets the link afterwards.
extern "C" int sata_set_spd(ata_link* link)
{
    u32 scontrol;
    int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc)
        return rc;
    if (!__sata_set_spd_needed(link, &scontrol))
        return 0;
    rc = sata_scr_write(link, SCR_CONTROL, scontrol);
    if (rc)
        return rc;
    return 1;
}

// Narrows sata_spd_limit so that the next reset negotiates a lower speed. From 0x7 at speed 3 the
// mask becomes 0x3, reported as 3.0 Gbps. The register itself is left to the next hard reset.
extern "C" int sata_down_spd_limit(ata_link* link, u32 spd_limit)
{
    u32 sstatus, spd, mask;
    int rc, bit;
    if (!sata_scr_valid(link))
        return -EOPNOTSUPP;
    rc = sata_scr_read(link, SCR_STATUS, &sstatus);
    // The speed in use now is the best guide; when the link is down, the last recorded one stands
    // in for it.
    if (rc == 0 && ata_sstatus_online(sstatus))
        spd = (sstatus >> 4) & 0xf;
    else
        spd = link->sata_spd;

    mask = link->sata_spd_limit;
    // With only the lowest speed left, or none, there is nothing to step down to.
    if (mask <= 1)
        return -EINVAL;
    bit = fls(mask) - 1;
    mask &= ~(1u << bit);
    // Dropping the top bit is not enough when the limit lies above the real speed: an unlimited
    // mask at speed 3 would still allow 3. Masking with (1 << 2) - 1 leaves 0x3. At speed 1 or an
    // unknown speed only the lowest bit may stay.
    if (spd > 1)
        mask &= (1u << (spd - 1)) - 1;
    else
        mask &= 1;
    if (!mask)
        return -EINVAL;
    if (spd_limit) {
        // The caller's cap applies only if some allowed speed lies under it. Otherwise the lowest
        // allowed speed is taken: mask 0x2 with a cap of 1 stays 0x2.
        if (mask & ((1u << spd_limit) - 1)) {
            mask &= (1u << spd_limit) - 1;
        } else {
            bit = __builtin_ctz(mask);
            mask = 1u << bit;
        }
    }
    link->sata_spd_limit = mask;
    ata_link_warn(link, "limiting SATA link speed to %s\n", sata_spd_string(fls(mask)));
    return 0;
}

extern "C" int sata_link_init_spd(ata_link* link)
{
    int rc = sata_scr_read(link, SCR_CONTROL, &link->saved_scontrol);
    if (rc)
        return rc;
    const u8 spd = (link->saved_scontrol >> 4) & 0xf;
    // A speed limit found in SControl is kept as a hardware limit: a value of 2 leaves only bits 0
    // and 1. Zero means unlimited and changes nothing.
    if (spd)
        link->hw_sata_spd_limit &= (1u << spd) - 1;
    // Forced limits must be applied before the copy below, or the working limit would miss them.
    ata_force_link_limits(link);
    link->sata_spd_limit = link->hw_sata_spd_limit;
    return 0;
}

// Sleeps without holding the host's error-handling ownership, so that other ports of the host can
// go on with theirs meanwhile. Ownership is given up only if this thread holds it, and taken again
// before returning, so state it guards may have changed across the call.
extern "C" void ata_msleep(ata_port* ap, unsigned int msecs)
{
    const bool owns_eh = ap && ap->host->eh_owner == current;
    if (owns_eh)
        ata_eh_release(ap);
    msleep(msecs);
    if (owns_eh)
        ata_eh_acquire(ap);
}

// Polls as long as the masked bits equal val, so val is the state to wait out, not the one wanted.
// With mask and val both 0x80 it waits for bit 7 to clear. A time-out is not reported: the caller
// has to test the returned value.
extern "C" u32 ata_wait_register(ata_port* ap, void __iomem* reg, u32 mask, u32 val, unsigned long interval,
                                 unsigned long timeout)
{
    u32 tmp = ioread32(reg);
    // The time-out counts from after the first read.
    const unsigned long deadline = ata_deadline(jiffies, timeout);
    while ((tmp & mask) == val && time_before(jiffies, deadline)) {
        ata_msleep(ap, interval);
        tmp = ioread32(reg);
    }
    return tmp;
}

// Waits until the detection state has stayed the same for the duration in params[1]. Success means
// only that it is stable, possibly with no device, so callers check the link state afterwards.
extern "C" int sata_link_debounce(ata_link* link, const unsigned long* params, unsigned long deadline)
{
    const unsigned long interval = params[0];
    const unsigned long duration = params[1];
    const unsigned long t = ata_deadline(jiffies, params[2]);
    u32 last, cur;
    int rc;

    // The time-out from the timing set can only shorten the caller's deadline.
    if (time_before(t, deadline))
        deadline = t;
    if ((rc = sata_scr_read(link, SCR_STATUS, &cur)))
        return rc;
    cur &= 0xf;
    last = cur;
    unsigned long last_jiffies = jiffies;
    for (;;) {
        ata_msleep(link->ap, interval);
        if ((rc = sata_scr_read(link, SCR_STATUS, &cur)))
            return rc;
        cur &= 0xf;
        if (cur == last) {
            // A device is present but not yet talking to us.
            if (cur == 1 && time_before(jiffies, deadline))
                continue;
            if (time_after(jiffies, ata_deadline(last_jiffies, duration)))
                return 0;
            continue;
        }
        // Any change restarts the quiet period. The deadline is tested only here, so a link that
        // is steady at the end still succeeds and one that keeps changing gets -EPIPE.
        last = cur;
        last_jiffies = jiffies;
        if (time_after(jiffies, deadline))
            return -EPIPE;
    }
}

extern "C" int sata_link_resume(ata_link* link, const unsigned long* params, unsigned long deadline)
{
    int tries = ATA_LINK_RESUME_TRIES;
    u32 scontrol, serror;
    int rc;

    if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
        return rc;
    do {
        // Keeps the speed field and sets the rest: detection control 0 lets the PHY run, and the 3
        // above it forbids the partial and slumber states. For example 0x321 becomes 0x320. The
        // loop test leaves out the speed bits in the same way.
        scontrol = (scontrol & 0x0f0) | 0x300;
        if ((rc = sata_scr_write(link, SCR_CONTROL, scontrol)))
            return rc;
        // Some PHYs misbehave when polled right after resuming.
        ata_msleep(link->ap, 200);
        if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
            return rc;
    } while ((scontrol & 0xf0f) != 0x300 && --tries);

    // A link that refuses to resume is only warned about and yields 0; callers find out from the
    // status whether a device is there.
    if ((scontrol & 0xf0f) != 0x300) {
        ata_link_warn(link, "failed to resume link (SControl %X)\n", scontrol);
        return 0;
    }
    if (tries < ATA_LINK_RESUME_TRIES)
        ata_link_warn(link, "link resume succeeded after %d retries\n", ATA_LINK_RESUME_TRIES - tries);

    if ((rc = sata_link_debounce(link, params, deadline)))
        return rc;
    // SError bits are cleared by writing them back as ones, which drops the errors raised by the
    // resume itself. An -EINVAL from this last step is not treated as a failed resume.
    if (!(rc = sata_scr_read(link, SCR_ERROR, &serror)))
        rc = sata_scr_write(link, SCR_ERROR, serror);
    return rc != -EINVAL ? rc : 0;
}

// Polls check_ready(), which returns a positive value when ready, 0 when not yet, or a negative
// error. Any error but -ENODEV ends the wait at once.
extern "C" int ata_wait_ready(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link* link))
{
    const unsigned long start = jiffies;
    unsigned long nodev_deadline;
    int warned = 0;

    WARN_ON(link == link->ap->slave_link);
    if (link->ap->host->flags & ATA_HOST_PARALLEL_SCAN)
        nodev_deadline = ata_deadline(start, ATA_TMOUT_FF_WAIT_LONG);
    else
        nodev_deadline = ata_deadline(start, ATA_TMOUT_FF_WAIT);
    if (time_after(nodev_deadline, deadline))
        nodev_deadline = deadline;

    for (;;) {
        const unsigned long now = jiffies;
        int ready, tmp;
        ready = tmp = check_ready(link);
        if (ready > 0)
            return 0;
        // A floating bus reads 0xff for a while after a device is attached.
        if (ready == -ENODEV) {
            // "No device" is believed at once if the link is known to be offline. An online link
            // is polled on until the deadline, and a SATA link whose status cannot be read only
            // until nodev_deadline.
            if (ata_link_online(link))
                ready = 0;
            else if ((link->ap->flags & ATA_FLAG_SATA) && !ata_link_offline(link) &&
                     time_before(now, nodev_deadline))
                ready = 0;
        }
        if (ready)
            return ready;
        // The time was taken before the check, so a poll that was scheduled late still gets a
        // check after the deadline before -EBUSY is returned.
        if (time_after(now, deadline))
            return -EBUSY;
        // Warns once, after 5 seconds, and only if more than 3 seconds are left. It prints tmp,
        // the raw answer, because ready may have been rewritten.
        if (!warned && time_after(now, start + 5 * HZ) && (deadline - now > 3 * HZ)) {
            ata_link_warn(link, "link is slow to respond, please be patient (ready=%d)\n", tmp);
            warned = 1;
        }
        ata_msleep(link->ap, 50);
    }
}

extern "C" int ata_wait_after_reset(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link* link))
{
    ata_msleep(link->ap, ATA_WAIT_AFTER_RESET);
    return ata_wait_ready(link, deadline, check_ready);
}

// Returns 0 with *online false when no device shows up, 0 with *online true when one is up, and
// -EAGAIN when a soft reset must follow. Other errors leave *online false. Both online and
// check_ready may be null.
extern "C" int sata_link_hardreset(ata_link* link, const unsigned long* timing, unsigned long deadline,
                                   bool* online, int (*check_ready)(ata_link*))
{
    u32 scontrol;
    int rc;

    if (online)
        *online = false;

    if (sata_set_spd_needed(link)) {
        // Changing the speed limit needs the PHY offline meanwhile.
        if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
            goto out;
        scontrol = (scontrol & 0x0f0) | 0x304;
        if ((rc = sata_scr_write(link, SCR_CONTROL, scontrol)))
            goto out;
        sata_set_spd(link);
    }

    // Read again because sata_set_spd() may have changed the speed field, which the mask below
    // carries over. Detection control 1 then starts COMRESET, held for 1 ms until
    // sata_link_resume() sets it back to 0.
    if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
        goto out;
    scontrol = (scontrol & 0x0f0) | 0x301;
    if ((rc = sata_scr_write_flush(link, SCR_CONTROL, scontrol)))
        goto out;
    ata_msleep(link->ap, 1);

    rc = sata_link_resume(link, timing, deadline);
    if (rc)
        goto out;
    if (ata_phys_link_offline(link))
        goto out;

    if (online)
        *online = true;

    if ((link->ap->flags & ATA_FLAG_PMP) && ata_is_host_link(link)) {
        // A port multiplier answers only to a follow-up soft reset.
        if (check_ready) {
            unsigned long pmp_deadline = ata_deadline(jiffies, ATA_TMOUT_PMP_SRST_WAIT);
            if (time_after(pmp_deadline, deadline))
                pmp_deadline = deadline;
            ata_wait_ready(link, pmp_deadline, check_ready);
        }
        rc = -EAGAIN;
        goto out;
    }

    rc = 0;
    if (check_ready)
        rc = ata_wait_ready(link, deadline, check_ready);
out:
    if (rc && rc != -EAGAIN) {
        if (online)
            *online = false;
        ata_link_err(link, "COMRESET failed (errno=%d)\n", rc);
    }
    return rc;
}

// A link that came up gives -EAGAIN, since this reset does not classify the device and a soft
// reset has to follow. An offline link gives 0.
extern "C" int sata_std_hardreset(ata_link* link, unsigned int*, unsigned long deadline)
{
    const unsigned long* timing = sata_ehc_deb_timing(&link->eh_context);
    bool online;
    const int rc = sata_link_hardreset(link, timing, deadline, &online, nullptr);
    return online ? -EAGAIN : rc;
}

extern "C" int ata_std_prereset(ata_link* link, unsigned long deadline)
{
    ata_port* ap = link->ap;
    ata_eh_context* ehc = &link->eh_context;
    const unsigned long* timing = sata_ehc_deb_timing(ehc);

    // A hard reset brings the link up by itself, so resuming it first would be wasted time.
    if (ehc->i.action & ATA_EH_HARDRESET)
        return 0;
    if (ap->flags & ATA_FLAG_SATA) {
        const int rc = sata_link_resume(link, timing, deadline);
        if (rc && rc != -EOPNOTSUPP)
            ata_link_warn(link, "failed to resume link for reset (errno=%d)\n", rc);
    }
    // Soft-resetting an offline link is pointless.
    if (ata_phys_link_offline(link))
        ehc->i.action &= ~ATA_EH_SOFTRESET;
    return 0;
}

extern "C" void ata_std_postreset(ata_link* link, unsigned int*)
{
    u32 serror, sstatus, scontrol;
    if (!sata_scr_read(link, SCR_ERROR, &serror))
        sata_scr_write(link, SCR_ERROR, serror);
    if (sata_scr_read(link, SCR_STATUS, &sstatus))
        return;
    sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (ata_phys_link_online(link)) {
        const u32 tmp = (sstatus >> 4) & 0xf;
        ata_link_info(link, "SATA link up %s (SStatus %X SControl %X)\n", sata_spd_string(tmp), sstatus, scontrol);
    } else {
        ata_link_info(link, "SATA link down (SStatus %X SControl %X)\n", sstatus, scontrol);
    }
}

// Bits 8 to 10 of SControl forbid the partial, slumber and device sleep states. From 0x300,
// maximum power gives 0x700, medium power 0x600, which allows partial only, and minimum power 0
// when a device is enabled.
extern "C" int sata_link_scr_lpm(ata_link* link, ata_lpm_policy policy, bool spm_wakeup)
{
    ata_eh_context* ehc = &link->eh_context;
    bool woken_up = false;
    u32 scontrol;
    int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc)
        return rc;
    switch (policy) {
    case ATA_LPM_MAX_POWER:
        scontrol |= (0x7 << 8);
        // Forbidding the states does not wake a link already in one; this field asks for the
        // active state, and the sleep below gives it time.
        if (spm_wakeup) {
            scontrol |= (0x4 << 12);
            woken_up = true;
        }
        break;
    case ATA_LPM_MED_POWER:
        scontrol &= ~(0x1 << 8);
        scontrol |= (0x6 << 8);
        break;
    case ATA_LPM_MIN_POWER:
        if (ata_link_nr_enabled(link) > 0) {
            scontrol &= ~(0x7 << 8);
        } else {
            // An empty link is powered off instead.
            scontrol &= ~0xf;
            scontrol |= (0x1 << 2);
        }
        break;
    default:
        WARN_ON(1);
    }
    rc = sata_scr_write(link, SCR_CONTROL, scontrol);
    if (rc)
        return rc;
    if (woken_up)
        msleep(10);
    // The power transition itself flags a PHY change.
    ehc->i.serror &= ~SERR_PHYRDY_CHG;
    return sata_scr_write(link, SCR_ERROR, SERR_PHYRDY_CHG);
}
