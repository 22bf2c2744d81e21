// The ethtool ioctl: one command word read from user memory picks a request
// carried out through the driver's ethtool table, with fixed-layout records
// copied between user memory and the kernel; the offload feature words are
// handled here without the driver.
#include <drelm/bug.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/ethtool.h>
#include <drelm/if.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"

namespace {

// A name's position is the feature's bit number: "tx-scatter-gather" at 0 names bit 0 and "rx-fcs"
// at 32 names bit 32. ethtool_get_strings copies the table out whole, so inserting or moving a
// name relabels the later bits for user programs.
constexpr char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro", "tx-tcp-segmentation",
    "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp6-segmentation",
    "tx-fcoe-segmentation", "tx-gre-segmentation", "", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu",
    "rx-ntuple-filter", "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all",
};
// Bits 10, 12 and 13, which the name table calls vlan-challenged, tx-lockless and netns-local.
// ethtool_set_features refuses a request that marks one of them valid.
constexpr u64 NETIF_F_NEVER_CHANGE = 0x3400;
// One bit for each defined feature; the shift is done in 64 bits because the feature numbers go
// past 31.
constexpr u64 NETIF_F_ETHTOOL_BITS = (1ull << NETDEV_FEATURE_COUNT) - 1;
// Bits 7, 8, 15, 27 and 28: the two VLAN offloads, rx-lro, rx-ntuple-filter and rx-hashing. These
// are the features that commands 0x25 and 0x26 carry in a single 32-bit word.
constexpr u32 ETH_FLAGS_MASK = 0x18008180;
// EEPROM transfers go through one kernel buffer of this size, so the caller's length never sets
// the size of the allocation.
constexpr u32 EEPROM_CHUNK = 4096;
// Limits the rule list a caller can ask for in ethtool_get_rxnfc: 1048576 entries of four bytes
// make at most 4 MiB.
constexpr u32 RULE_LOCS_MAX = 1048576;

// The identify request blinks for seconds with the configuration lock
// dropped: one at a time in the whole system.
bool identify_busy;

// The commands any user may issue.
bool open_to_all(u32 cmd)
{
    // A command missing from this list needs CAP_NET_ADMIN, so a newly added command is privileged
    // until it is entered here. An unknown command therefore gets -EPERM without the capability
    // and normally -EOPNOTSUPP with it.
    static constexpr u32 cmds[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b, 0x1d, 0x1e,
                                   0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30, 0x37, 0x38,
                                   0x3a, 0x3c, 0x41, 0x44};
    for (u32 c : cmds)
        if (c == cmd)
            return true;
    return false;
}

// The feature bits a legacy single-feature command reads or writes.
u64 legacy_feature_mask(u32 cmd)
{
    // In each pair the first command reads the feature and the second writes it. Both must share a
    // mask, or a write would touch bits that the matching read does not report.
    switch (cmd) {
    case 0x14: case 0x15: return 0x20000000;
    // Several bits stand behind one switch: 1, 3, 4 and 25, the IPv4, generic, IPv6 and SCTP
    // transmit checksums. A read reports 1 if at least one of them is on.
    case 0x16: case 0x17: return 0x200001a;
    case 0x18: case 0x19: return 0x1;
    // Bits 16, 19 and 20, the three TCP segmentation variants.
    case 0x1e: case 0x1f: return 0x190000;
    case 0x21: case 0x22: return 0x20000;
    case 0x23: case 0x24: return 0x800;
    case 0x2b: case 0x2c: return 0x4000;
    }
    // An empty mask makes ethtool_set_legacy_feature answer -EOPNOTSUPP.
    return 0;
}

// Variable-length data follows its fixed header in the caller's buffer, and this finds where it
// starts. The result is still a user address and may only be handed to the user copy functions.
char* after(void* useraddr, size_t header) { return static_cast<char*>(useraddr) + header; }

// copy_to_user returns the number of bytes it could not copy, so a nonzero count becomes -EFAULT
// here.
int put_record(void* useraddr, const void* rec, size_t size) { return copy_to_user(useraddr, rec, size) ? -EFAULT : 0; }

// A read request: the record cleared, its command set, filled by the driver.
template <typename T, typename Op>
int get_record(net_device* dev, void* useraddr, u32 cmd, Op op)
{
    // An empty slot in the driver's table means the request is unsupported, so callers can pass
    // the slot without testing it first.
    if (!op)
        return -EOPNOTSUPP;
    // Fields the driver leaves alone reach the user as zeros instead of old kernel stack contents.
    T rec = {};
    rec.cmd = cmd;
    op(dev, &rec);
    return put_record(useraddr, &rec, sizeof(rec));
}

// A read request whose driver answer can fail.
template <typename T>
int get_record_checked(net_device* dev, void* useraddr, u32 cmd, int (*op)(net_device*, T*))
{
    if (!op)
        return -EOPNOTSUPP;
    T rec = {};
    rec.cmd = cmd;
    int rc = op(dev, &rec);
    // When the driver fails, its error is returned and the caller's buffer stays as it was.
    return rc ? rc : put_record(useraddr, &rec, sizeof(rec));
}

// A write request: the caller's record handed to the driver.
template <typename T>
int set_record(net_device* dev, void* useraddr, int (*op)(net_device*, T*))
{
    if (!op)
        return -EOPNOTSUPP;
    T rec;
    if (copy_from_user(&rec, useraddr, sizeof(rec)))
        return -EFAULT;
    // The record is not copied back, so changes the driver makes to it are not seen by the caller.
    // Requests that return something need their own handler, as ethtool_reset and
    // ethtool_set_rxnfc have.
    return op(dev, &rec);
}

int ethtool_value_get(void* useraddr, u32 cmd, u32 data)
{
    ethtool_value edata = {cmd, data};
    return put_record(useraddr, &edata, sizeof(edata));
}

int ethtool_get_settings(net_device* dev, void* useraddr)
{
    // Left uninitialised because __ethtool_get_settings clears it before calling the driver; on
    // failure nothing is copied out.
    ethtool_cmd cmd;
    int err = __ethtool_get_settings(dev, &cmd);
    if (err < 0)
        return err;
    return put_record(useraddr, &cmd, sizeof(cmd));
}

int ethtool_get_drvinfo(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_drvinfo info = {};
    info.cmd = 0x03;
    // Without a driver callback the names come from the parent device and its bound driver. If
    // those are absent too, the request is unsupported.
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
        strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    // These counts and lengths are filled in after get_drvinfo and so replace what the driver put
    // there. A negative count is an error and leaves the field as it was.
    if (ops->get_sset_count) {
        int rc = ops->get_sset_count(dev, ETH_SS_TEST);
        if (rc >= 0)
            info.testinfo_len = rc;
        rc = ops->get_sset_count(dev, ETH_SS_STATS);
        if (rc >= 0)
            info.n_stats = rc;
        rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
        if (rc >= 0)
            info.n_priv_flags = rc;
    }
    if (ops->get_regs_len)
        info.regdump_len = ops->get_regs_len(dev);
    if (ops->get_eeprom_len)
        info.eedump_len = ops->get_eeprom_len(dev);
    return put_record(useraddr, &info, sizeof(info));
}

int ethtool_get_regs(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_regs || !ops->get_regs_len)
        return -EOPNOTSUPP;
    ethtool_regs regs;
    if (copy_from_user(&regs, useraddr, sizeof(regs)))
        return -EFAULT;
    // A negative length is treated as no registers: nothing is allocated, the driver is called
    // with a null buffer and only the header goes back.
    int reglen = ops->get_regs_len(dev);
    if (reglen < 0)
        reglen = 0;
    // The caller may ask for less than the full dump but not more: with 256 bytes of registers, a
    // request for 1000 becomes 256 and a request for 100 stays 100.
    if (regs.len > u32(reglen))
        regs.len = reglen;
    void* regbuf = nullptr;
    if (reglen) {
        regbuf = vzalloc(reglen);
        if (!regbuf)
            return -ENOMEM;
    }
    ops->get_regs(dev, &regs, regbuf);
    int ret = put_record(useraddr, &regs, sizeof(regs));
    // The dump never reaches past what was allocated, whatever the driver
    // wrote into the length.
    if (!ret && regbuf && copy_to_user(after(useraddr, sizeof(regs)), regbuf, min(regs.len, u32(reglen))))
        ret = -EFAULT;
    vfree(regbuf);
    return ret;
}

int ethtool_get_eeprom_any(net_device* dev, void* useraddr, int (*getter)(net_device*, ethtool_eeprom*, u8*),
                           u32 total_len)
{
    ethtool_eeprom eeprom;
    if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
        return -EFAULT;
    // Rejects both a zero length and a sum that wraps in 32 bits. Offset 0xfffffff0 with length
    // 0x20 adds up to 0x10, which would otherwise pass the check against total_len.
    if (eeprom.offset + eeprom.len <= eeprom.offset)
        return -EINVAL;
    if (eeprom.offset + eeprom.len > total_len)
        return -EINVAL;
    auto* data = static_cast<u8*>(kmalloc(EEPROM_CHUNK, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    char* userbuf = after(useraddr, sizeof(eeprom));
    u32 remaining = eeprom.len;
    int ret = 0;
    while (remaining > 0) {
        // eeprom is reused as the header of each chunk, so the driver sees that chunk's own offset
        // and length. A 10000-byte read becomes calls of 4096, 4096 and 1808 bytes.
        eeprom.len = min(remaining, EEPROM_CHUNK);
        ret = getter(dev, &eeprom, data);
        if (ret)
            break;
        if (copy_to_user(userbuf, data, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        userbuf += eeprom.len;
        eeprom.offset += eeprom.len;
        remaining -= eeprom.len;
    }
    // Turns the header back into a description of the whole transfer: len becomes the bytes
    // delivered and offset returns to where the caller started. This is also done after a failure,
    // so if the second chunk fails the caller gets the error along with a length of 4096.
    eeprom.len = userbuf - after(useraddr, sizeof(eeprom));
    eeprom.offset -= eeprom.len;
    if (copy_to_user(useraddr, &eeprom, sizeof(eeprom)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int ethtool_set_eeprom(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    ethtool_eeprom eeprom;
    if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
        return -EFAULT;
    // As in the read path, this refuses an empty request and one whose end wraps past 32 bits,
    // before the end is compared with the device's size.
    if (eeprom.offset + eeprom.len <= eeprom.offset)
        return -EINVAL;
    if (eeprom.offset + eeprom.len > u32(ops->get_eeprom_len(dev)))
        return -EINVAL;
    auto* data = static_cast<u8*>(kmalloc(EEPROM_CHUNK, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    char* userbuf = after(useraddr, sizeof(eeprom));
    u32 remaining = eeprom.len;
    int ret = 0;
    while (remaining > 0) {
        eeprom.len = min(remaining, EEPROM_CHUNK);
        // Each chunk is fetched just before it is written, so a bad user address found midway
        // stops the loop after earlier chunks have already gone to the driver. Unlike the read
        // path, the header is not written back to say how far it got.
        if (copy_from_user(data, userbuf, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        ret = ops->set_eeprom(dev, &eeprom, data);
        if (ret)
            break;
        userbuf += eeprom.len;
        eeprom.offset += eeprom.len;
        remaining -= eeprom.len;
    }
    kfree(data);
    return ret;
}

int ethtool_get_module_eeprom(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_module_info || !ops->get_module_eeprom)
        return -EOPNOTSUPP;
    // The module's size comes from the driver on each request, because it is the limit that
    // ethtool_get_eeprom_any checks the caller's range against.
    ethtool_modinfo modinfo = {};
    int ret = ops->get_module_info(dev, &modinfo);
    if (ret)
        return ret;
    return ethtool_get_eeprom_any(dev, useraddr, ops->get_module_eeprom, modinfo.eeprom_len);
}

// A driver that reports no self tests or statistics is worth a trace; the
// request still goes on with no results.
int driver_count(net_device* dev, int sset)
{
    // The slot is not tested here; both callers check get_sset_count first.
    int n = dev->ethtool_ops->get_sset_count(dev, sset);
    if (n < 0)
        return n;
    WARN_ON(n == 0);
    return n;
}

int ethtool_self_test(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->self_test || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int n = driver_count(dev, ETH_SS_TEST);
    if (n < 0)
        return n;
    ethtool_test test;
    if (copy_from_user(&test, useraddr, sizeof(test)))
        return -EFAULT;
    // The driver's count replaces whatever length the caller sent, so the caller must have room
    // for n results after the header. Command 0x37 reports such counts beforehand.
    test.len = n;
    // The extra byte keeps the allocation size above zero when the driver reports no tests.
    u64* data = static_cast<u64*>(kzalloc(n * sizeof(u64) + 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    ops->self_test(dev, &test, data);
    int ret = put_record(useraddr, &test, sizeof(test));
    if (!ret && copy_to_user(after(useraddr, sizeof(test)), data, n * sizeof(u64)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int ethtool_get_strings(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_gstrings gstrings;
    if (copy_from_user(&gstrings, useraddr, sizeof(gstrings)))
        return -EFAULT;
    // Answered before the driver's slots are checked, so feature names are available on devices
    // whose driver has no strings at all.
    if (gstrings.string_set == ETH_SS_FEATURES) {
        gstrings.len = NETDEV_FEATURE_COUNT;
        if (copy_to_user(useraddr, &gstrings, sizeof(gstrings)))
            return -EFAULT;
        return put_record(after(useraddr, sizeof(gstrings)), netdev_features_strings,
                          sizeof(netdev_features_strings));
    }
    if (!ops->get_sset_count || !ops->get_strings)
        return -EOPNOTSUPP;
    int n = ops->get_sset_count(dev, gstrings.string_set);
    if (n < 0)
        return n;
    // The caller's len is not consulted: n strings of ETH_GSTRING_LEN bytes are written after the
    // header, and the buffer must have been sized for them.
    gstrings.len = n;
    auto* data = static_cast<u8*>(kzalloc(n * ETH_GSTRING_LEN + 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    ops->get_strings(dev, gstrings.string_set, data);
    int ret = put_record(useraddr, &gstrings, sizeof(gstrings));
    if (!ret && copy_to_user(after(useraddr, sizeof(gstrings)), data, gstrings.len * ETH_GSTRING_LEN))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int ethtool_get_stats(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_stats || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int n = driver_count(dev, ETH_SS_STATS);
    if (n < 0)
        return n;
    ethtool_stats stats;
    if (copy_from_user(&stats, useraddr, sizeof(stats)))
        return -EFAULT;
    // The header tells the caller how many 64-bit values follow it, as counted by the driver and
    // not as asked for.
    stats.n_stats = n;
    u64* data = static_cast<u64*>(kzalloc(n * sizeof(u64) + 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    ops->get_stats(dev, &stats, data);
    int ret = put_record(useraddr, &stats, sizeof(stats));
    if (!ret && copy_to_user(after(useraddr, sizeof(stats)), data, n * sizeof(u64)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int ethtool_phys_id(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_phys_id)
        return -EOPNOTSUPP;
    // Tested and set with the configuration lock held, so two requests cannot both find it clear.
    // It has to be a flag because the lock itself is released while the blinking goes on.
    if (identify_busy)
        return -EBUSY;
    ethtool_value id;
    if (copy_from_user(&id, useraddr, sizeof(id)))
        return -EFAULT;
    // The answer selects the mode: negative is an error, zero means the driver blinks unaided, and
    // a positive value is the number of on/off cycles per second to drive from here. The busy flag
    // is set only afterwards, so a refusal does not leave it stuck.
    int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0)
        return rc;
    identify_busy = true;
    // With the lock dropped, this reference is what keeps dev from being freed during the sleep.
    dev_hold(dev);
    rtnl_unlock();
    if (rc == 0) {
        // The driver blinks by itself.
        schedule_timeout_interruptible(id.data ? long(id.data) * HZ : MAX_SCHEDULE_TIMEOUT);
    } else {
        // Two half-periods per cycle: an rc of 2 gives n = 4 and an interval of HZ / 4, so one
        // pass of the inner loop lasts about a second and id.data counts seconds. A value of 0
        // goes on until a signal arrives.
        int n = rc * 2;
        long interval = HZ / n;
        rc = 0;
        do {
            for (int i = n; i > 0 && !signal_pending(current); i--) {
                // The lock is held for the driver call alone and released before sleeping, so
                // other configuration work can run between blinks.
                rtnl_lock();
                // i counts down from an even number, so a pass starts with ON and ends with OFF:
                // for n = 4 the order is on, off, on, off.
                rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
                rtnl_unlock();
                if (rc)
                    break;
                schedule_timeout_interruptible(interval);
            }
        } while (!signal_pending(current) && (id.data == 0 || --id.data != 0));
    }
    // The caller entered with this lock held and expects it back; it also covers clearing the flag
    // and the final INACTIVE call.
    rtnl_lock();
    dev_put(dev);
    identify_busy = false;
    ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

int ethtool_get_perm_addr(net_device* dev, void* useraddr)
{
    ethtool_perm_addr epaddr;
    if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
        return -EFAULT;
    // The caller states its buffer size in the header. Too small a buffer is refused instead of
    // receiving a cut-off address; a larger one is fine, and size is then lowered to the real
    // length.
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)))
        return -EFAULT;
    return put_record(after(useraddr, sizeof(epaddr)), dev->perm_addr, epaddr.size);
}

int ethtool_set_legacy_feature(net_device* dev, void* useraddr, u32 cmd)
{
    ethtool_value edata;
    if (copy_from_user(&edata, useraddr, sizeof(edata)))
        return -EFAULT;
    // Bits the device cannot switch are dropped. For command 0x17 with only bit 3 changeable,
    // 0x200001a shrinks to 0x8; if nothing is left, the request is unsupported.
    u64 mask = legacy_feature_mask(cmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    // Only the wish is recorded here, any nonzero value meaning on. __netdev_update_features then
    // works out dev->features from it, so the active set must not be edited directly.
    if (edata.data)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    __netdev_update_features(dev);
    return 0;
}

int __ethtool_set_flags(net_device* dev, u32 data)
{
    if (data & ~ETH_FLAGS_MASK)
        return -EINVAL;
    // The request is a full picture of the five flags, so the differences from the active set are
    // what has to change. With 0x8000 active and 0x100 requested, changed is 0x8100: LRO goes off
    // and receive VLAN parsing goes on.
    u64 changed = (dev->features ^ data) & ETH_FLAGS_MASK;
    // One unchangeable bit refuses the whole request before anything is altered. -EINVAL says that
    // some of the changes were possible, -EOPNOTSUPP that none were.
    if (changed & ~dev->hw_features)
        return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    dev->wanted_features = (dev->wanted_features & ~changed) | (data & changed);
    __netdev_update_features(dev);
    return 0;
}

int ethtool_get_features(net_device* dev, void* useraddr, u64 features)
{
    struct {
        u32 available, requested, active, never_changed;
    } blocks[2];
    ethtool_value hdr;
    if (copy_from_user(&hdr, useraddr, sizeof(hdr)))
        return -EFAULT;
    for (int i = 0; i < 2; i++) {
        // Block 0 holds feature bits 0 to 31 and block 1 the rest, so rx-fcs, bit 32, appears as
        // bit 0 of the second block.
        blocks[i].available = u32(dev->hw_features >> (32 * i));
        blocks[i].requested = u32(dev->wanted_features >> (32 * i));
        blocks[i].active = u32(features >> (32 * i));
        blocks[i].never_changed = u32(NETIF_F_NEVER_CHANGE >> (32 * i));
    }
    // Must be taken before hdr is overwritten. The caller is told that 2 blocks exist but gets no
    // more than it made room for, so sending a count of 0 is a way to ask for the number.
    u32 copy_size = min(hdr.data, 2u);
    hdr = {0x3a, 2};
    if (copy_to_user(useraddr, &hdr, sizeof(hdr)))
        return -EFAULT;
    return put_record(after(useraddr, sizeof(hdr)), blocks, copy_size * sizeof(blocks[0]));
}

int ethtool_set_features(net_device* dev, void* useraddr)
{
    ethtool_value hdr;
    struct {
        u32 valid, requested;
    } blocks[2];
    if (copy_from_user(&hdr, useraddr, sizeof(hdr)))
        return -EFAULT;
    // Unlike the read, a write has to supply both blocks.
    if (hdr.data != 2)
        return -EINVAL;
    if (copy_from_user(blocks, after(useraddr, sizeof(hdr)), sizeof(blocks)))
        return -EFAULT;
    u64 valid = blocks[0].valid | u64(blocks[1].valid) << 32;
    u64 wanted = blocks[0].requested | u64(blocks[1].requested) << 32;
    // Permanent features and bits beyond the last defined one are refused outright, while a known
    // bit that this device merely cannot change is dropped below and reported.
    if (valid & (NETIF_F_NEVER_CHANGE | ~NETIF_F_ETHTOOL_BITS))
        return -EINVAL;
    int ret = 0;
    // With valid 0x4001 and only 0x4000 changeable, bit 0 is dropped, bit 14 is still applied and
    // the result carries 1.
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= 1;
    }
    // Bits outside valid keep their earlier wish, whatever requested says about them.
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    __netdev_update_features(dev);
    // Adds 2 when the recomputed active set does not match the wish for a bit just set. Positive
    // results from 1 to 3 are therefore a partial success and not an error code.
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= 2;
    return ret;
}

int ethtool_get_rxnfc(net_device* dev, u32 cmd, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxnfc)
        return -EOPNOTSUPP;
    // Command 0x29 exchanges just the first 16 bytes, in both directions. Copying the full record
    // would run past the caller's smaller buffer; the remaining fields stay zero for the driver.
    size_t info_size = cmd == 0x29 ? 16 : sizeof(ethtool_rxnfc);
    ethtool_rxnfc info = {};
    if (copy_from_user(&info, useraddr, info_size))
        return -EFAULT;
    u32* rule_buf = nullptr;
    if (info.cmd == 0x30 && info.rule_cnt) {
        if (info.rule_cnt > RULE_LOCS_MAX)
            return -ENOMEM;
        rule_buf = static_cast<u32*>(kzalloc(info.rule_cnt * sizeof(u32), GFP_USER));
        if (!rule_buf)
            return -ENOMEM;
    }
    int ret = ops->get_rxnfc(dev, &info, rule_buf);
    // A driver may return a positive value on success; it is replaced by the result of the copy,
    // so user space sees 0 or an error.
    if (ret >= 0) {
        ret = put_record(useraddr, &info, info_size);
        if (!ret && rule_buf &&
            copy_to_user(after(useraddr, offsetof(ethtool_rxnfc, rule_locs0)), rule_buf, info.rule_cnt * sizeof(u32)))
            ret = -EFAULT;
    }
    kfree(rule_buf);
    return ret;
}

int ethtool_set_rxnfc(net_device* dev, u32 cmd, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_rxnfc)
        return -EOPNOTSUPP;
    // Command 0x2a uses the same short 16-byte form as its read counterpart 0x29.
    size_t info_size = cmd == 0x2a ? 16 : sizeof(ethtool_rxnfc);
    ethtool_rxnfc info = {};
    if (copy_from_user(&info, useraddr, info_size))
        return -EFAULT;
    int rc = ops->set_rxnfc(dev, &info);
    if (rc)
        return rc;
    // An inserted rule carries back the location the driver chose.
    if (cmd == 0x32)
        return put_record(useraddr, &info, info_size);
    return 0;
}

int ethtool_get_rxfh_indir(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->get_rxfh_indir)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    char* size_addr = after(useraddr, offsetof(ethtool_rxfh_indir, size));
    if (copy_from_user(&user_size, size_addr, sizeof(user_size)))
        return -EFAULT;
    // The real size is written before the caller's size is judged, so even a caller refused for
    // too small a table learns how many entries it needs. A size of 0 asks for nothing else.
    if (copy_to_user(size_addr, &dev_size, sizeof(dev_size)))
        return -EFAULT;
    if (user_size == 0)
        return 0;
    if (user_size < dev_size)
        return -EINVAL;
    // At this many four-byte entries the table would reach 4 GiB, more than a 32-bit byte count
    // can express.
    if (dev_size >= 0x40000000)
        return -ENOMEM;
    auto* indir = static_cast<u32*>(kzalloc(dev_size * sizeof(u32), GFP_USER));
    if (!indir)
        return -ENOMEM;
    int ret = ops->get_rxfh_indir(dev, indir);
    if (!ret)
        ret = put_record(after(useraddr, sizeof(ethtool_rxfh_indir)), indir, dev_size * sizeof(u32));
    kfree(indir);
    return ret;
}

int ethtool_set_rxfh_indir(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->set_rxfh_indir || !ops->get_rxnfc)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    if (copy_from_user(&user_size, after(useraddr, offsetof(ethtool_rxfh_indir, size)), sizeof(user_size)))
        return -EFAULT;
    // A size of 0 asks for the default spread; otherwise the table has to match the device
    // exactly, since a partial one would leave entries undefined.
    if (user_size != 0 && user_size != dev_size)
        return -EINVAL;
    if (dev_size >= 0x40000000)
        return -ENOMEM;
    auto* indir = static_cast<u32*>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!indir)
        return -ENOMEM;
    ethtool_rxnfc rx_rings = {};
    // The number of receive rings comes back in rx_rings.data. It is needed both to build the
    // default table and to check the caller's.
    rx_rings.cmd = 0x2d;
    int ret = ops->get_rxnfc(dev, &rx_rings, nullptr);
    if (ret)
        goto out;
    if (user_size == 0) {
        // No rings leaves nothing a default table could point at.
        if (rx_rings.data == 0) {
            ret = -EINVAL;
            goto out;
        }
        // Spreads the entries evenly over the rings: 8 entries on 3 rings become 0, 1, 2, 0, 1, 2,
        // 0, 1.
        for (u32 i = 0; i < dev_size; i++)
            indir[i] = u32(i % rx_rings.data);
    } else {
        if (copy_from_user(indir, after(useraddr, sizeof(ethtool_rxfh_indir)), dev_size * sizeof(u32))) {
            ret = -EFAULT;
            goto out;
        }
        // Every entry must name an existing ring before the driver sees the table. With no rings
        // at all, the first entry already fails.
        for (u32 i = 0; i < dev_size; i++) {
            if (indir[i] >= rx_rings.data) {
                ret = -EINVAL;
                goto out;
            }
        }
    }
    ret = ops->set_rxfh_indir(dev, indir);
out:
    kfree(indir);
    return ret;
}

int ethtool_get_sset_info(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_sset_info info;
    if (copy_from_user(&info, useraddr, sizeof(info)))
        return -EFAULT;
    u64 sset_mask = info.sset_mask;
    // Asking about no sets succeeds without writing anything back.
    if (!sset_mask)
        return 0;
    int n_bits = __builtin_popcountll(sset_mask);
    // One slot per requested set is the most that can be filled, since unsupported sets are
    // skipped.
    auto* info_buf = static_cast<u32*>(kcalloc(n_bits, sizeof(u32), GFP_USER));
    if (!info_buf)
        return -ENOMEM;
    info.cmd = 0x37;
    // Rebuilt to hold just the sets that were answered. The counts are packed in bit order: if
    // three driver sets are asked for with mask 0x7 and the middle one is refused, the mask
    // returns as 0x5 with two counts, and the caller pairs them by walking the set bits.
    info.sset_mask = 0;
    int idx = 0;
    for (int i = 0; i < 64; i++) {
        if (!(sset_mask & (1ull << i)))
            continue;
        int rc;
        if (i == ETH_SS_FEATURES)
            rc = NETDEV_FEATURE_COUNT;
        else if (ops->get_sset_count && ops->get_strings)
            rc = ops->get_sset_count(dev, i);
        else
            rc = -EOPNOTSUPP;
        if (rc >= 0) {
            info.sset_mask |= 1ull << i;
            info_buf[idx++] = rc;
        }
    }
    int ret = put_record(useraddr, &info, sizeof(info));
    if (!ret && copy_to_user(after(useraddr, sizeof(info)), info_buf, idx * sizeof(u32)))
        ret = -EFAULT;
    kfree(info_buf);
    return ret;
}

int ethtool_get_dump_data(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_dump_data || !ops->get_dump_flag)
        return -EOPNOTSUPP;
    ethtool_dump dump;
    if (copy_from_user(&dump, useraddr, sizeof(dump)))
        return -EFAULT;
    ethtool_dump tmp = {};
    tmp.cmd = 0x3f;
    int ret = ops->get_dump_flag(dev, &tmp);
    if (ret)
        return ret;
    u32 len = min(tmp.len, dump.len);
    if (!len)
        return -EFAULT;
    void* data = vzalloc(tmp.len);
    if (!data)
        return -ENOMEM;
    ret = ops->get_dump_data(dev, &dump, data);
    if (!ret) {
        ret = put_record(useraddr, &dump, sizeof(dump));
        if (!ret && copy_to_user(after(useraddr, sizeof(dump)), data, len))
            ret = -EFAULT;
    }
    vfree(data);
    return ret;
}

int ethtool_get_ts_info(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_ts_info info = {};
    info.cmd = 0x41;
    int err = 0;
    // A driver without the callback still gets an answer, a fixed record, so this command does not
    // fail for lack of support.
    if (ops->get_ts_info) {
        err = ops->get_ts_info(dev, &info);
    } else {
        info.so_timestamping = 0x18;
        info.phc_index = -1;
    }
    return err ? err : put_record(useraddr, &info, sizeof(info));
}

int ethtool_flash_device(net_device* dev, void* useraddr)
{
    ethtool_flash efl;
    if (copy_from_user(&efl, useraddr, sizeof(efl)))
        return -EFAULT;
    if (!dev->ethtool_ops->flash_device)
        return -EOPNOTSUPP;
    // The array comes from user space and may lack a terminator; this ends it before the driver
    // can read it as a string.
    efl.data[sizeof(efl.data) - 1] = 0;
    return dev->ethtool_ops->flash_device(dev, &efl);
}

int ethtool_reset(net_device* dev, void* useraddr)
{
    if (!dev->ethtool_ops->reset)
        return -EOPNOTSUPP;
    ethtool_value reset;
    if (copy_from_user(&reset, useraddr, sizeof(reset)))
        return -EFAULT;
    // The driver gets a pointer to the flags and may change them; the updated word goes back to
    // the caller only if the reset succeeds.
    int ret = dev->ethtool_ops->reset(dev, &reset.data);
    return ret ? ret : put_record(useraddr, &reset, sizeof(reset));
}

int ethtool_value_set(net_device* dev, void* useraddr, ethtool_value* edata)
{
    (void)dev;
    // Only fetches the caller's record. Applying the value is left to the case in ethtool_dispatch
    // that asked for it.
    return copy_from_user(edata, useraddr, sizeof(*edata)) ? -EFAULT : 0;
}

// The requests themselves, the caller's rights and the driver's bracket
// having been dealt with.
int ethtool_dispatch(net_device* dev, void* useraddr, u32 ethcmd, u64 old_features)
{
    // Read without a null check here and in the handlers, so a device needs a table even if its
    // slots are empty.
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_value edata;
    int rc;
    switch (ethcmd) {
    case 0x01: return ethtool_get_settings(dev, useraddr);
    case 0x02: return set_record<ethtool_cmd>(dev, useraddr, ops->set_settings);
    case 0x03: return ethtool_get_drvinfo(dev, useraddr);
    case 0x04: return ethtool_get_regs(dev, useraddr);
    case 0x05: return get_record<ethtool_wolinfo>(dev, useraddr, 0x05, ops->get_wol);
    case 0x06: return set_record<ethtool_wolinfo>(dev, useraddr, ops->set_wol);
    case 0x07:
        return ops->get_msglevel ? ethtool_value_get(useraddr, ethcmd, ops->get_msglevel(dev)) : -EOPNOTSUPP;
    case 0x08:
        if (!ops->set_msglevel)
            return -EOPNOTSUPP;
        if ((rc = ethtool_value_set(dev, useraddr, &edata)))
            return rc;
        ops->set_msglevel(dev, edata.data);
        return 0;
    case 0x09: return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
    case 0x0a:
        if (!ops->get_link)
            return -EOPNOTSUPP;
        // The driver is not asked about the link unless the interface is running; a stopped one
        // reports 0.
        return ethtool_value_get(useraddr, ethcmd, netif_running(dev) && ops->get_link(dev));
    case 0x0b:
        if (!ops->get_eeprom || !ops->get_eeprom_len)
            return -EOPNOTSUPP;
        return ethtool_get_eeprom_any(dev, useraddr, ops->get_eeprom, ops->get_eeprom_len(dev));
    case 0x0c: return ethtool_set_eeprom(dev, useraddr);
    case 0x0e:
        return get_record<ethtool_coalesce>(dev, useraddr, 0x0e, ops->get_coalesce);
    case 0x0f: return set_record<ethtool_coalesce>(dev, useraddr, ops->set_coalesce);
    case 0x10: return get_record<ethtool_ringparam>(dev, useraddr, 0x10, ops->get_ringparam);
    case 0x11: return set_record<ethtool_ringparam>(dev, useraddr, ops->set_ringparam);
    case 0x12: return get_record<ethtool_pauseparam>(dev, useraddr, 0x12, ops->get_pauseparam);
    case 0x13: return set_record<ethtool_pauseparam>(dev, useraddr, ops->set_pauseparam);
    case 0x14: case 0x16: case 0x18: case 0x1e: case 0x21: case 0x23: case 0x2b:
        // Answers from the feature set saved by dev_ethtool, reduced to 0 or 1 even when the mask
        // covers several bits.
        return ethtool_value_get(useraddr, ethcmd, (old_features & legacy_feature_mask(ethcmd)) ? 1 : 0);
    case 0x15: case 0x17: case 0x19: case 0x1f: case 0x22: case 0x24: case 0x2c:
        return ethtool_set_legacy_feature(dev, useraddr, ethcmd);
    case 0x1a: return ethtool_self_test(dev, useraddr);
    case 0x1b: return ethtool_get_strings(dev, useraddr);
    case 0x1c: return ethtool_phys_id(dev, useraddr);
    case 0x1d: return ethtool_get_stats(dev, useraddr);
    case 0x20: return ethtool_get_perm_addr(dev, useraddr);
    case 0x25: return ethtool_value_get(useraddr, ethcmd, u32(dev->features & ETH_FLAGS_MASK));
    case 0x26:
        if ((rc = ethtool_value_set(dev, useraddr, &edata)))
            return rc;
        return __ethtool_set_flags(dev, edata.data);
    case 0x27:
        return ops->get_priv_flags ? ethtool_value_get(useraddr, ethcmd, ops->get_priv_flags(dev)) : -EOPNOTSUPP;
    case 0x28:
        if (!ops->set_priv_flags)
            return -EOPNOTSUPP;
        if ((rc = ethtool_value_set(dev, useraddr, &edata)))
            return rc;
        return ops->set_priv_flags(dev, edata.data);
    case 0x29: case 0x2d: case 0x2e: case 0x2f: case 0x30: return ethtool_get_rxnfc(dev, ethcmd, useraddr);
    case 0x2a: case 0x31: case 0x32: return ethtool_set_rxnfc(dev, ethcmd, useraddr);
    case 0x33: return ethtool_flash_device(dev, useraddr);
    case 0x34: return ethtool_reset(dev, useraddr);
    case 0x37: return ethtool_get_sset_info(dev, useraddr);
    case 0x38: return ethtool_get_rxfh_indir(dev, useraddr);
    case 0x39: return ethtool_set_rxfh_indir(dev, useraddr);
    case 0x3a: return ethtool_get_features(dev, useraddr, old_features);
    case 0x3b: return ethtool_set_features(dev, useraddr);
    case 0x3c: return get_record<ethtool_channels>(dev, useraddr, 0x3c, ops->get_channels);
    case 0x3d: return set_record<ethtool_channels>(dev, useraddr, ops->set_channels);
    case 0x3e: return set_record<ethtool_dump>(dev, useraddr, ops->set_dump);
    case 0x3f: {
        if (!ops->get_dump_flag)
            return -EOPNOTSUPP;
        ethtool_dump dump;
        if (copy_from_user(&dump, useraddr, sizeof(dump)))
            return -EFAULT;
        // Unlike the get_record requests, the driver is given the caller's own record to work
        // from, and the result is copied back over it.
        rc = ops->get_dump_flag(dev, &dump);
        return rc ? rc : put_record(useraddr, &dump, sizeof(dump));
    }
    case 0x40: return ethtool_get_dump_data(dev, useraddr);
    case 0x41: return ethtool_get_ts_info(dev, useraddr);
    case 0x42: {
        if (!ops->get_module_info)
            return -EOPNOTSUPP;
        ethtool_modinfo modinfo;
        if (copy_from_user(&modinfo, useraddr, sizeof(modinfo)))
            return -EFAULT;
        rc = ops->get_module_info(dev, &modinfo);
        return rc ? rc : put_record(useraddr, &modinfo, sizeof(modinfo));
    }
    case 0x43: return ethtool_get_module_eeprom(dev, useraddr);
    case 0x44: return get_record_checked<ethtool_eee>(dev, useraddr, 0x44, ops->get_eee);
    case 0x45: return set_record<ethtool_eee>(dev, useraddr, ops->set_eee);
    }
    return -EOPNOTSUPP;
}

}  // namespace

extern "C" {

// With every slot empty, requests that need the driver end in -EOPNOTSUPP, while those handled
// here, such as the feature words, still work.
const ethtool_ops default_ethtool_ops = {};

int __ethtool_get_settings(net_device* dev, ethtool_cmd* cmd)
{
    // Callers must hold the configuration lock, including those that come from outside the ioctl.
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_settings)
        return -EOPNOTSUPP;
    memset(cmd, 0, sizeof(*cmd));
    cmd->cmd = 1;
    return dev->ethtool_ops->get_settings(dev, cmd);
}

// Fits the get_link slot for drivers whose link state is simply the carrier flag.
u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info)
{
    // Shared answer for the get_ts_info slot; cmd is already set by ethtool_get_ts_info.
    info->so_timestamping = 0x1a;
    info->phc_index = -1;
    return 0;
}

static u32 always_on(net_device*) { return 1; }
// Link state is the one thing this table answers; the other slots are null.
const ethtool_ops loopback_ethtool_ops = {.get_link = always_on};

int dev_ethtool(net* n, ifreq* ifr)
{
    net_device* dev = __dev_get_by_name(n, ifr->ifr_name);
    void* useraddr = ifr->ifr_data;
    u32 ethcmd;
    if (!dev || !netif_device_present(dev))
        return -ENODEV;
    // Just the command word is read at this point. The handlers copy the complete record again
    // from the same address, because its size depends on the command.
    if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
        return -EFAULT;
    if (!open_to_all(ethcmd) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    const ethtool_ops* ops = dev->ethtool_ops;
    // begin and complete bracket the request. If begin fails, neither the request nor complete
    // runs; once it succeeds, complete runs whatever the request returned.
    if (ops->begin) {
        int rc = ops->begin(dev);
        if (rc < 0)
            return rc;
    }
    // Saved after begin and before the request, to serve the feature reads and to detect a change
    // afterwards.
    u64 old_features = dev->features;
    int rc = ethtool_dispatch(dev, useraddr, ethcmd, old_features);
    if (ops->complete)
        ops->complete(dev);
    // One comparison covers every way the request may have altered the features, whether through
    // the feature commands or a driver callback, and even when the request itself returned an
    // error.
    if (old_features != dev->features)
        netdev_features_change(dev);
    return rc;
}

}  // extern "C"
