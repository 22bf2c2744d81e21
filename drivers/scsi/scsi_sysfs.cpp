// The SCSI bus, on which every logical unit is a device and the upper
// drivers bind; the "scsi_device" class mirroring the units for class
// interfaces; the attribute files of hosts and units; and the sequences
// that make a scanned unit visible and take it away again.
#include <drelm/kstrtox.h>
#include <drelm/jiffies.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <drelm/printk.h>
#include <drelm/errno.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"
#include <drelm/export.h>

namespace {

// The value 0 must stay unused by the states in these tables, as parse_state returns it for "no
// match".
struct state_name {
    int value;
    const char* name;
};

// Read in both directions: scsi_device_state_name looks up the name for a state, parse_state the
// state for a name. A state left out here would read as -EINVAL and could not be written.
constexpr state_name sdev_states[] = {
    {SDEV_CREATED, "created"},   {SDEV_RUNNING, "running"},
    {SDEV_CANCEL, "cancel"},     {SDEV_DEL, "deleted"},
    {SDEV_QUIESCE, "quiesce"},   {SDEV_OFFLINE, "offline"},
    {SDEV_TRANSPORT_OFFLINE, "transport-offline"},
    {SDEV_BLOCK, "blocked"},     {SDEV_CREATED_BLOCK, "created-blocked"},
};

constexpr state_name shost_states[] = {
    {SHOST_CREATED, "created"},   {SHOST_RUNNING, "running"},   {SHOST_CANCEL, "cancel"},
    {SHOST_DEL, "deleted"},       {SHOST_RECOVERY, "recovery"}, {SHOST_CANCEL_RECOVERY, "cancel/recovery"},
    {SHOST_DEL_RECOVERY, "deleted/recovery"},
};

// A state name exactly followed by a newline, as written to "state".
template <size_t N>
int parse_state(const state_name (&table)[N], const char* buf)
{
    for (const state_name& s : table) {
        size_t len = strlen(s.name);
        // The newline test keeps one name from matching as the start of another. With
        // "created-blocked\n" in buf, "created" matches over 7 characters, but buf[7] is '-', so
        // the search goes on to the full name. Text without a final newline matches nothing.
        // buf[len] is read only after len characters have matched, so the read stays within the
        // string.
        if (strncmp(s.name, buf, len) == 0 && buf[len] == '\n')
            return s.value;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Host attributes.

Scsi_Host* shost_of(device* dev) { return class_to_shost(dev); }

ssize_t show_unique_id(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", shost_of(dev)->unique_id);
}
ssize_t show_host_busy(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%hu\n", (unsigned short)shost_of(dev)->host_busy);
}
ssize_t show_cmd_per_lun(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%hd\n", shost_of(dev)->cmd_per_lun);
}
ssize_t show_can_queue(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%hd\n", (short)shost_of(dev)->can_queue);
}
ssize_t show_sg_tablesize(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%hu\n", shost_of(dev)->sg_tablesize);
}
ssize_t show_sg_prot_tablesize(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%hu\n", shost_of(dev)->sg_prot_tablesize);
}
ssize_t show_unchecked_isa_dma(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%d\n", shost_of(dev)->unchecked_isa_dma);
}
ssize_t show_proc_name(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%s\n", shost_of(dev)->hostt->proc_name);
}
ssize_t show_prot_capabilities(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", scsi_host_get_prot(shost_of(dev)));
}
ssize_t show_prot_guard_type(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%hd\n", (short)shost_of(dev)->prot_guard_type);
}

// Reads one field of a scan request: "-" means all, otherwise a number in C notation, so "0x10"
// gives 16 and "010" gives 8. False means that text was left over, as in "4x"; *val has been
// written even then.
bool check_set(unsigned int* val, char* src)
{
    // The bound is longer than "-", so the whole string has to match. "-1" is not a wildcard, and
    // it fails as a number too, because simple_strtoul takes no sign.
    if (strncmp(src, "-", 20) == 0) {
        *val = SCAN_WILD_CARD;
        return true;
    }
    char* last;
    *val = simple_strtoul(src, &last, 0);
    return *last == '\0';
}

ssize_t store_scan(device* dev, device_attribute*, const char* buf, size_t count)
{
    Scsi_Host* shost = shost_of(dev);
    // Each %10s stores at most 10 characters and a terminator, which fits in 15 bytes.
    char s1[15], s2[15], s3[15], junk;
    unsigned int channel, id, lun;
    // The fourth conversion is there to catch excess input. "0 0 0\n" gives 3, since the blank
    // before %c swallows the newline, while "0 0 0 1" gives 4 and is refused.
    if (sscanf(buf, "%10s %10s %10s %c", s1, s2, s3, &junk) != 3)
        return -EINVAL;
    if (!check_set(&channel, s1) || !check_set(&id, s2) || !check_set(&lun, s3))
        return -EINVAL;
    int res;
    // A transport with its own user_scan replaces the midlayer's scan altogether. Either one gets
    // SCAN_WILD_CARD for a field given as "-".
    if (shost->transportt->user_scan)
        res = shost->transportt->user_scan(shost, channel, id, lun);
    else
        res = scsi_scan_host_selected(shost, channel, id, lun, 1);
    // Returning count tells the writer that all its input was used; another result of the scan is
    // passed back as it is.
    return res == 0 ? (ssize_t)count : res;
}

ssize_t show_shost_state(device* dev, device_attribute*, char* buf)
{
    const char* name = scsi_host_state_name(shost_of(dev)->shost_state);
    if (!name)
        return -EINVAL;
    return snprintf(buf, 20, "%s\n", name);
}

ssize_t store_shost_state(device* dev, device_attribute*, const char* buf, size_t count)
{
    Scsi_Host* shost = shost_of(dev);
    int state = parse_state(shost_states, buf);
    if (!state)
        return -EINVAL;
    unsigned long flags;
    // The host's state is changed under host_lock. An unknown name and a refused change both give
    // the writer -EINVAL.
    spin_lock_irqsave(shost->host_lock, flags);
    int err = scsi_host_set_state(shost, (scsi_host_state)state);
    spin_unlock_irqrestore(shost->host_lock, flags);
    return err ? -EINVAL : (ssize_t)count;
}

// Writes the names of the set bits: both give "Initiator, Target", neither gives an empty line.
ssize_t show_shost_mode(unsigned int mode, char* buf)
{
    ssize_t len = 0;
    if (mode & MODE_INITIATOR)
        len = sprintf(buf, "%s", "Initiator");
    // len is still 0 if the first name was not written, and that decides whether a comma is
    // needed.
    if (mode & MODE_TARGET)
        len += sprintf(buf + len, "%s%s", len ? ", " : "", "Target");
    len += sprintf(buf + len, "\n");
    return len;
}

ssize_t show_shost_supported_mode(device* dev, device_attribute*, char* buf)
{
    unsigned int supported_mode = shost_of(dev)->hostt->supported_mode;
    // A template that states no mode counts as an initiator here, whereas show_shost_active_mode
    // reports "unknown" for an unknown mode.
    if (supported_mode == MODE_UNKNOWN)
        supported_mode = MODE_INITIATOR;
    return show_shost_mode(supported_mode, buf);
}

ssize_t show_shost_active_mode(device* dev, device_attribute*, char* buf)
{
    Scsi_Host* shost = shost_of(dev);
    if (shost->active_mode == MODE_UNKNOWN)
        return snprintf(buf, 20, "unknown\n");
    return show_shost_mode(shost->active_mode, buf);
}

ssize_t store_host_reset(device* dev, device_attribute*, const char* buf, size_t count)
{
    Scsi_Host* shost = shost_of(dev);
    int type = 0;
    // sysfs_streq ignores a final newline, so input from echo matches.
    if (sysfs_streq(buf, "adapter"))
        type = SCSI_ADAPTER_RESET;
    else if (sysfs_streq(buf, "firmware"))
        type = SCSI_FIRMWARE_RESET;
    // This result stands both for an unknown word, which leaves type at 0, and for a host driver
    // without host_reset.
    int ret = -EINVAL;
    if (type && shost->hostt->host_reset)
        ret = shost->hostt->host_reset(shost, type);
    return ret == 0 ? (ssize_t)count : ret;
}

device_attribute dev_attr_unique_id = __ATTR(unique_id, 0444, show_unique_id, nullptr);
device_attribute dev_attr_host_busy = __ATTR(host_busy, 0444, show_host_busy, nullptr);
device_attribute dev_attr_cmd_per_lun = __ATTR(cmd_per_lun, 0444, show_cmd_per_lun, nullptr);
device_attribute dev_attr_can_queue = __ATTR(can_queue, 0444, show_can_queue, nullptr);
device_attribute dev_attr_sg_tablesize = __ATTR(sg_tablesize, 0444, show_sg_tablesize, nullptr);
device_attribute dev_attr_sg_prot_tablesize = __ATTR(sg_prot_tablesize, 0444, show_sg_prot_tablesize, nullptr);
device_attribute dev_attr_unchecked_isa_dma = __ATTR(unchecked_isa_dma, 0444, show_unchecked_isa_dma, nullptr);
device_attribute dev_attr_proc_name = __ATTR(proc_name, 0444, show_proc_name, nullptr);
device_attribute dev_attr_scan = __ATTR(scan, 0200, nullptr, store_scan);
// Written out by hand because the file is called "state" while the variable is not: dev_attr_state
// is the units' attribute further down.
device_attribute dev_attr_hstate = {{"state", 0644}, show_shost_state, store_shost_state};
device_attribute dev_attr_supported_mode = __ATTR(supported_mode, 0644, show_shost_supported_mode, nullptr);
device_attribute dev_attr_active_mode = __ATTR(active_mode, 0644, show_shost_active_mode, nullptr);
device_attribute dev_attr_prot_capabilities = __ATTR(prot_capabilities, 0444, show_prot_capabilities, nullptr);
device_attribute dev_attr_prot_guard_type = __ATTR(prot_guard_type, 0444, show_prot_guard_type, nullptr);
device_attribute dev_attr_host_reset = __ATTR(host_reset, 0200, nullptr, store_host_reset);

// The list ends at the null pointer, so a new attribute must go before it.
attribute* scsi_sysfs_shost_attrs[] = {
    &dev_attr_unique_id.attr,      &dev_attr_host_busy.attr,         &dev_attr_cmd_per_lun.attr,
    &dev_attr_can_queue.attr,      &dev_attr_sg_tablesize.attr,      &dev_attr_sg_prot_tablesize.attr,
    &dev_attr_unchecked_isa_dma.attr, &dev_attr_proc_name.attr,      &dev_attr_scan.attr,
    &dev_attr_hstate.attr,         &dev_attr_supported_mode.attr,    &dev_attr_active_mode.attr,
    &dev_attr_prot_capabilities.attr, &dev_attr_prot_guard_type.attr, &dev_attr_host_reset.attr,
    nullptr,
};

attribute_group scsi_shost_attr_group = {.attrs = scsi_sysfs_shost_attrs};

// ---------------------------------------------------------------------------
// Logical-unit attributes.

scsi_device* sdev_of(device* dev) { return to_scsi_device(dev); }

ssize_t sdev_show_device_blocked(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%d\n", sdev_of(dev)->device_blocked);
}
ssize_t sdev_show_type(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%d\n", sdev_of(dev)->type);
}
ssize_t sdev_show_scsi_level(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%d\n", sdev_of(dev)->scsi_level);
}
ssize_t sdev_show_vendor(device* dev, device_attribute*, char* buf)
{
    // The precision stops the read after 8 characters, the width of the vendor field in standard
    // INQUIRY data, which has no terminator. Model and revision below are bounded in the same way
    // to 16 and 4.
    return snprintf(buf, 20, "%.8s\n", sdev_of(dev)->vendor);
}
ssize_t sdev_show_model(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%.16s\n", sdev_of(dev)->model);
}
ssize_t sdev_show_rev(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%.4s\n", sdev_of(dev)->rev);
}

// The text written does not matter; any write starts the rescan.
ssize_t store_rescan_field(device* dev, device_attribute*, const char*, size_t count)
{
    scsi_rescan_device(dev);
    return count;
}

// Runs later from a work queue, where scsi_remove_device can wait for the scan mutex and delete
// the attribute files.
void sdev_store_delete_callback(device* dev) { scsi_remove_device(to_scsi_device(dev)); }

ssize_t sdev_store_delete(device* dev, device_attribute*, const char*, size_t count)
{
    // The device cannot remove itself while its own file is being written.
    int rc = device_schedule_callback_owner(dev, sdev_store_delete_callback, nullptr);
    // Success means that the removal has been scheduled, not that it is done.
    return rc ? rc : (ssize_t)count;
}

ssize_t show_state_field(device* dev, device_attribute*, char* buf)
{
    const char* name = scsi_device_state_name(sdev_of(dev)->sdev_state);
    if (!name)
        return -EINVAL;
    return snprintf(buf, 20, "%s\n", name);
}

ssize_t store_state_field(device* dev, device_attribute*, const char* buf, size_t count)
{
    int state = parse_state(sdev_states, buf);
    if (!state)
        return -EINVAL;
    // The rules of scsi_device_set_state apply, so writing the present state succeeds and a move
    // not listed there gives -EINVAL. Just the state changes: "quiesce" written here does not wait
    // for busy commands as scsi_device_quiesce does.
    if (scsi_device_set_state(sdev_of(dev), (scsi_device_state)state))
        return -EINVAL;
    return count;
}

ssize_t sdev_show_timeout(device* dev, device_attribute*, char* buf)
{
    // The queue keeps its timeout in jiffies and the file shows whole seconds, rounded down: with
    // HZ at 100, 3050 jiffies read as 30.
    return snprintf(buf, 20, "%d\n", sdev_of(dev)->request_queue->rq_timeout / HZ);
}

ssize_t sdev_store_timeout(device* dev, device_attribute*, const char* buf, size_t count)
{
    int timeout;
    // Text that is no number leaves the timeout as it is.
    if (sscanf(buf, "%d\n", &timeout) == 1)
        blk_queue_rq_timeout(sdev_of(dev)->request_queue, timeout * HZ);
    return count;
}

ssize_t show_iostat_counterbits(device*, device_attribute*, char* buf)
{
    // Tells readers how wide the counters below are, 32 bits for a 4-byte atomic_t, so that they
    // can allow for wrapping.
    return snprintf(buf, 20, "%d\n", (int)sizeof(atomic_t) * 8);
}

ssize_t show_iorequest_cnt(device* dev, device_attribute*, char* buf)
{
    // The longest text is "0x", 16 digits and the newline, 19 characters, which with the
    // terminator just fills the 20 bytes.
    return snprintf(buf, 20, "0x%llx\n", (long long)atomic_read(&sdev_of(dev)->iorequest_cnt));
}
ssize_t show_iodone_cnt(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "0x%llx\n", (long long)atomic_read(&sdev_of(dev)->iodone_cnt));
}
ssize_t show_ioerr_cnt(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "0x%llx\n", (long long)atomic_read(&sdev_of(dev)->ioerr_cnt));
}

ssize_t sdev_show_modalias(device* dev, device_attribute*, char* buf)
{
    // Must keep the format that scsi_bus_uevent sends, since module loading matches on this
    // string. Type 5 gives "scsi:t-0x05".
    return snprintf(buf, 20, "scsi:t-0x%02x\n", sdev_of(dev)->type);
}

ssize_t sdev_show_evt_media_change(device* dev, device_attribute*, char* buf)
{
    // supported_events holds one bit per event type, with the type's value as the bit number.
    int val = (sdev_of(dev)->supported_events >> SDEV_EVT_MEDIA_CHANGE) & 1;
    return snprintf(buf, 20, "%d\n", val);
}

ssize_t sdev_show_queue_depth(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%d\n", sdev_of(dev)->queue_depth);
}

// Serves the writable form of the file, which scsi_sysfs_add_sdev creates for host templates with
// change_queue_depth.
ssize_t sdev_store_queue_depth_rw(device* dev, device_attribute*, const char* buf, size_t count)
{
    scsi_device* sdev = sdev_of(dev);
    scsi_host_template* sht = sdev->host->hostt;
    if (!sht->change_queue_depth)
        return -EINVAL;
    // Text that does not start with a number gives 0 and is refused by the next test.
    int depth = simple_strtoul(buf, nullptr, 0);
    if (depth < 1)
        return -EINVAL;
    int retval = sht->change_queue_depth(sdev, depth, SCSI_QDEPTH_DEFAULT);
    if (retval < 0)
        return retval;
    // The new ceiling is the depth the driver has set, not the one asked for: if 64 is written and
    // the driver settles on 32, max_queue_depth becomes 32.
    sdev->max_queue_depth = sdev->queue_depth;
    return count;
}

// Shown in milliseconds but kept in jiffies, so a value may read back rounded up: with HZ at 100,
// writing 15 stores 2 jiffies, which read as 20.
ssize_t sdev_show_queue_ramp_up_period(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", jiffies_to_msecs(sdev_of(dev)->queue_ramp_up_period));
}

ssize_t sdev_store_queue_ramp_up_period(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long period;
    // kstrtoul accepts a decimal number with at most one newline after it; anything else leaves
    // the period unchanged.
    if (kstrtoul(buf, 10, &period))
        return -EINVAL;
    sdev_of(dev)->queue_ramp_up_period = msecs_to_jiffies(period);
    return count;
}

// Ordered wins if both flags are set, the same precedence as in show_queue_type_field. The result
// 0 stands for untagged and equals the tag_type that store_queue_type_field uses for "none".
int scsi_get_tag_type(scsi_device* sdev)
{
    if (sdev->ordered_tags)
        return MSG_ORDERED_TAG;
    if (sdev->simple_tags)
        return MSG_SIMPLE_TAG;
    return 0;
}

ssize_t show_queue_type_field(device* dev, device_attribute*, char* buf)
{
    scsi_device* sdev = sdev_of(dev);
    const char* name = "none";
    if (sdev->ordered_tags)
        name = "ordered";
    else if (sdev->simple_tags)
        name = "simple";
    return snprintf(buf, 20, "%s\n", name);
}

ssize_t store_queue_type_field(device* dev, device_attribute*, const char* buf, size_t count)
{
    scsi_device* sdev = sdev_of(dev);
    scsi_host_template* sht = sdev->host->hostt;
    // Needs both a unit that can do tagged queueing and a driver that can switch the type.
    if (!sdev->tagged_supported || !sht->change_queue_type)
        return -EINVAL;
    int tag_type = 0;
    // Only the first letters are compared, so the newline from echo does no harm.
    if (strncmp(buf, "ordered", 7) == 0)
        tag_type = MSG_ORDERED_TAG;
    else if (strncmp(buf, "simple", 6) == 0)
        tag_type = MSG_SIMPLE_TAG;
    else if (strncmp(buf, "none", 4) != 0)
        return -EINVAL;
    // Writing the type already in use succeeds without a call to the driver.
    if (tag_type == scsi_get_tag_type(sdev))
        return count;
    int retval = sht->change_queue_type(sdev, tag_type);
    if (retval < 0)
        return retval;
    return count;
}

device_attribute dev_attr_device_blocked = __ATTR(device_blocked, 0444, sdev_show_device_blocked, nullptr);
device_attribute dev_attr_type = __ATTR(type, 0444, sdev_show_type, nullptr);
device_attribute dev_attr_scsi_level = __ATTR(scsi_level, 0444, sdev_show_scsi_level, nullptr);
device_attribute dev_attr_vendor = __ATTR(vendor, 0444, sdev_show_vendor, nullptr);
device_attribute dev_attr_model = __ATTR(model, 0444, sdev_show_model, nullptr);
device_attribute dev_attr_rev = __ATTR(rev, 0444, sdev_show_rev, nullptr);
device_attribute dev_attr_rescan = __ATTR(rescan, 0200, nullptr, store_rescan_field);
device_attribute dev_attr_delete = __ATTR(delete, 0200, nullptr, sdev_store_delete);
device_attribute dev_attr_state = __ATTR(state, 0644, show_state_field, store_state_field);
device_attribute dev_attr_timeout = __ATTR(timeout, 0644, sdev_show_timeout, sdev_store_timeout);
device_attribute dev_attr_iocounterbits = __ATTR(iocounterbits, 0444, show_iostat_counterbits, nullptr);
device_attribute dev_attr_iorequest_cnt = __ATTR(iorequest_cnt, 0444, show_iorequest_cnt, nullptr);
device_attribute dev_attr_iodone_cnt = __ATTR(iodone_cnt, 0444, show_iodone_cnt, nullptr);
device_attribute dev_attr_ioerr_cnt = __ATTR(ioerr_cnt, 0444, show_ioerr_cnt, nullptr);
device_attribute dev_attr_modalias = __ATTR(modalias, 0444, sdev_show_modalias, nullptr);
device_attribute dev_attr_evt_media_change = __ATTR(evt_media_change, 0444, sdev_show_evt_media_change, nullptr);

// Created by scsi_sysfs_add_sdev, writable or not by the host's template.
device_attribute dev_attr_queue_depth = __ATTR(queue_depth, 0444, sdev_show_queue_depth, nullptr);
// Has the same file name as dev_attr_queue_depth, so a unit can be given just one of the two. The
// queue_type pair below works the same way.
device_attribute sdev_attr_queue_depth_rw = __ATTR(queue_depth, 0644, sdev_show_queue_depth, sdev_store_queue_depth_rw);
device_attribute sdev_attr_queue_ramp_up_period =
    __ATTR(queue_ramp_up_period, 0644, sdev_show_queue_ramp_up_period, sdev_store_queue_ramp_up_period);
device_attribute dev_attr_queue_type = __ATTR(queue_type, 0444, show_queue_type_field, nullptr);
device_attribute sdev_attr_queue_type_rw = __ATTR(queue_type, 0644, show_queue_type_field, store_queue_type_field);

// These files come and go with the unit: the groups hang on scsi_dev_type, so device_add creates
// them and device_del removes them. Files that depend on the host template are created one by one
// in scsi_sysfs_add_sdev.
attribute* scsi_sdev_attrs[] = {
    &dev_attr_device_blocked.attr, &dev_attr_type.attr,         &dev_attr_scsi_level.attr,
    &dev_attr_vendor.attr,         &dev_attr_model.attr,        &dev_attr_rev.attr,
    &dev_attr_rescan.attr,         &dev_attr_delete.attr,       &dev_attr_state.attr,
    &dev_attr_timeout.attr,        &dev_attr_iocounterbits.attr, &dev_attr_iorequest_cnt.attr,
    &dev_attr_iodone_cnt.attr,     &dev_attr_ioerr_cnt.attr,    &dev_attr_modalias.attr,
    &dev_attr_evt_media_change.attr, nullptr,
};

attribute_group scsi_sdev_attr_group = {.attrs = scsi_sdev_attrs};
const attribute_group* scsi_sdev_attr_groups[] = {&scsi_sdev_attr_group, nullptr};

// ---------------------------------------------------------------------------
// The bus, the class and the device type.

int scsi_bus_match(device* dev, device_driver*)
{
    // The bus may be asked about devices that are not logical units, and to_scsi_device would be
    // wrong for those.
    if (!scsi_is_sdev_device(dev))
        return 0;
    scsi_device* sdp = to_scsi_device(dev);
    // A unit marked like this stays on the bus without an upper driver.
    if (sdp->no_uld_attach)
        return 0;
    // The upper drivers filter by peripheral type in their probes.
    return sdp->inq_periph_qual == 0 ? 1 : 0;
}

int scsi_bus_uevent(device* dev, kobj_uevent_env* env)
{
    // Other devices get no variable but still return 0, since an error here would stop their
    // uevent.
    if (!scsi_is_sdev_device(dev))
        return 0;
    add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(dev)->type);
    return 0;
}

// Drops the reference to sdev_gendev that scsi_sysfs_device_initialize took for the class device,
// so the unit cannot be freed while its class device exists.
void scsi_device_cls_release(device* class_dev) { put_device(&class_to_sdev(class_dev)->sdev_gendev); }

// The last step in a unit's life, run once sdev_gendev has no references left. It needs process
// context because cancel_work_sync can sleep.
void scsi_device_dev_release_usercontext(work_struct* work)
{
    scsi_device* sdev = container_of(work, scsi_device, ew.work);
    // Read now because sdev is freed before the parent's reference is dropped.
    device* parent = sdev->sdev_gendev.parent;
    unsigned long flags;

    spin_lock_irqsave(sdev->host->host_lock, flags);
    // Holds the target while the unit leaves its lists; scsi_target_reap below gives this count
    // back. Count and lists change under one hold of host_lock, so walkers of the lists see the
    // unit either linked or gone.
    sdev->sdev_target->reap_ref++;
    list_del(&sdev->siblings);
    list_del(&sdev->same_target_siblings);
    list_del(&sdev->starved_entry);
    spin_unlock_irqrestore(sdev->host->host_lock, flags);

    // Once the event work has stopped, nothing else empties the list, so the events still on it
    // are freed here without being sent.
    cancel_work_sync(&sdev->event_work);
    list_head* pos;
    list_head* tmp;
    list_for_each_safe(pos, tmp, &sdev->event_list) {
        scsi_event* evt = list_entry(pos, scsi_event, node);
        list_del(&evt->node);
        kfree(evt);
    }

    blk_put_queue(sdev->request_queue);
    // Without a queue the device is of no further use.
    sdev->request_queue = nullptr;

    // Must come after the unit is off the target's list and before sdev, through which the target
    // is found, is freed.
    scsi_target_reap(scsi_target_of(sdev));

    kfree(sdev->inquiry);
    kfree(sdev);
    if (parent)
        put_device(parent);
}

void scsi_device_dev_release(device* dev)
{
    scsi_device* sdp = to_scsi_device(dev);
    // The last reference may be dropped in interrupt context. The release then runs from a work
    // queue, otherwise at once; the work item lies in the unit itself, which stays allocated until
    // that function frees it.
    execute_in_process_context(scsi_device_dev_release_usercontext, &sdp->ew);
}

// The address of this object also identifies logical units: scsi_is_sdev_device compares against
// it.
const device_type scsi_dev_type = {
    .name = "scsi_device",
    .groups = scsi_sdev_attr_groups,
    .release = scsi_device_dev_release,
};

// Called for each unit that is added, but only the first one registers the target; for later units
// the state is no longer STARGET_CREATED and 0 comes back at once.
int scsi_target_add(scsi_target* starget)
{
    if (starget->state != STARGET_CREATED)
        return 0;
    int error = device_add(&starget->dev);
    if (error) {
        dev_err(&starget->dev, "target device_add failed, error %d\n", error);
        return error;
    }
    transport_add_device(&starget->dev);
    // Set after success, so that after a failed device_add the next unit tries again.
    starget->state = STARGET_RUNNING;
    return 0;
}

// Removes the units with the target's channel and id. The caller must hold the target, as
// scsi_remove_target does through reap_ref.
void __scsi_remove_target(scsi_target* starget)
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
restart:
    for (scsi_device* sdev : list_entries(&shost->devices, &scsi_device::siblings)) {
        // scsi_device_get comes last in the test, so a reference is taken only on a unit that
        // matches. Its nonzero result means that none could be had, and that unit is passed over.
        if (sdev->channel != starget->channel || sdev->id != starget->id || scsi_device_get(sdev))
            continue;
        // scsi_remove_device sleeps on the scan mutex, which is not allowed under a spinlock. The
        // reference taken above keeps sdev valid meanwhile.
        spin_unlock_irqrestore(shost->host_lock, flags);
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
        spin_lock_irqsave(shost->host_lock, flags);
        // The list may have changed while the lock was free, so the position in it is worthless
        // and the walk begins anew.
        goto restart;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
}

}  // namespace

bus_type scsi_bus_type = {
    .name = "scsi",
    .match = scsi_bus_match,
    .uevent = scsi_bus_uevent,
};

device_class sdev_class = {
    .name = "scsi_device",
    .dev_release = scsi_device_cls_release,
};

const attribute_group* scsi_sysfs_shost_attr_groups[] = {&scsi_shost_attr_group, nullptr};

extern "C" {

const char* scsi_device_state_name(scsi_device_state state)
{
    for (const state_name& s : sdev_states)
        if (s.value == state)
            return s.name;
    return nullptr;
}

int scsi_is_sdev_device(const device* dev) { return dev->type == &scsi_dev_type; }

// Registers the bus, then the class, and takes the bus back if the class fails, so an error leaves
// neither registered.
int scsi_sysfs_register(void)
{
    int error = bus_register(&scsi_bus_type);
    if (!error) {
        error = class_register(&sdev_class);
        if (error)
            bus_unregister(&scsi_bus_type);
    }
    return error;
}

void scsi_sysfs_unregister(void)
{
    class_unregister(&sdev_class);
    bus_unregister(&scsi_bus_type);
}

int scsi_register_driver(device_driver* drv)
{
    // Has to be set before driver_register, which uses it to find the bus and may bind units at
    // once.
    drv->bus = &scsi_bus_type;
    return driver_register(drv);
}

int scsi_register_interface(class_interface* intf)
{
    intf->cls = &sdev_class;
    return class_interface_register(intf);
}

// Prepares both devices of a unit and links it into the lists of its host and target, without
// making it visible: that is left to scsi_sysfs_add_sdev. From here on the unit is freed by
// dropping references, not by kfree.
void scsi_sysfs_device_initialize(scsi_device* sdev)
{
    Scsi_Host* shost = sdev->host;
    scsi_target* starget = sdev->sdev_target;

    device_initialize(&sdev->sdev_gendev);
    sdev->sdev_gendev.bus = &scsi_bus_type;
    sdev->sdev_gendev.type = &scsi_dev_type;
    // Host, channel, id and lun make up the name: lun 0 of id 1 on channel 0 of host 2 is
    // "2:0:1:0".
    dev_set_name(&sdev->sdev_gendev, "%d:%d:%d:%d", shost->host_no, sdev->channel, sdev->id, sdev->lun);

    device_initialize(&sdev->sdev_dev);
    // This reference belongs to the class device and is returned in scsi_device_cls_release.
    sdev->sdev_dev.parent = get_device(&sdev->sdev_gendev);
    sdev->sdev_dev.dev_class = &sdev_class;
    dev_set_name(&sdev->sdev_dev, "%d:%d:%d:%d", shost->host_no, sdev->channel, sdev->id, sdev->lun);
    sdev->scsi_level = starget->scsi_level;
    transport_setup_device(&sdev->sdev_gendev);

    unsigned long flags;
    // Linking comes last, because walkers such as __scsi_remove_target can find the unit as soon
    // as the lock is free.
    spin_lock_irqsave(shost->host_lock, flags);
    list_add_tail(&sdev->same_target_siblings, &starget->devices);
    list_add_tail(&sdev->siblings, &shost->devices);
    spin_unlock_irqrestore(shost->host_lock, flags);
}

int scsi_sysfs_add_sdev(scsi_device* sdev)
{
    scsi_target* starget = sdev->sdev_target;
    // Comes before the device_add calls, since an upper driver may be probed from within them and
    // needs a unit that accepts commands.
    int error = scsi_device_set_state(sdev, SDEV_RUNNING);
    if (error)
        return error;
    // The target has to be registered before the units beneath it.
    error = scsi_target_add(starget);
    if (error)
        return error;
    transport_configure_device(&starget->dev);

    error = device_add(&sdev->sdev_gendev);
    if (error) {
        sdev_printk(KERN_INFO, sdev, "failed to add device: %d\n", error);
        return error;
    }
    error = device_add(&sdev->sdev_dev);
    if (error) {
        sdev_printk(KERN_INFO, sdev, "failed to add class device: %d\n", error);
        // Takes back the first device_add. The references stay, and visible is still 0, so
        // __scsi_remove_device will merely drop them.
        device_del(&sdev->sdev_gendev);
        return error;
    }
    transport_add_device(&sdev->sdev_gendev);
    // Tells __scsi_remove_device that both devices are registered and must be deleted. An error
    // after this point returns with the unit still registered, and removal then takes the full
    // path.
    sdev->visible = 1;

    scsi_host_template* sht = sdev->host->hostt;
    if (sht->change_queue_depth) {
        error = device_create_file(&sdev->sdev_gendev, &sdev_attr_queue_depth_rw);
        error = device_create_file(&sdev->sdev_gendev, &sdev_attr_queue_ramp_up_period);
    } else {
        error = device_create_file(&sdev->sdev_gendev, &dev_attr_queue_depth);
    }
    if (error)
        return error;

    // The file is writable only if the host driver can change the type.
    error = device_create_file(&sdev->sdev_gendev,
                               sht->change_queue_type ? &sdev_attr_queue_type_rw : &dev_attr_queue_type);
    if (error)
        return error;

    // The template's own list is optional and ends at a null pointer.
    if (sht->sdev_attrs)
        for (int i = 0; sht->sdev_attrs[i]; i++) {
            error = device_create_file(&sdev->sdev_gendev, sht->sdev_attrs[i]);
            if (error)
                return error;
        }
    return 0;
}

// Takes a unit down, whether or not it became visible. scsi_remove_device calls it with the scan
// mutex held, which keeps scans and other removals out.
void __scsi_remove_device(scsi_device* sdev)
{
    device* dev = &sdev->sdev_gendev;
    if (sdev->visible) {
        // A device already on its way out is left to that removal.
        if (scsi_device_set_state(sdev, SDEV_CANCEL) != 0)
            return;
        // The class device goes first, as it is a child of sdev_gendev. Its release returns the
        // reference it holds there; the one dropped at the end of this function is separate.
        device_unregister(&sdev->sdev_dev);
        transport_remove_device(dev);
        device_del(dev);
    } else {
        // The class device was initialized but not added, so there is just its reference to drop.
        put_device(&sdev->sdev_dev);
    }
    // Set before the queue is cleaned up, so that the unit already counts as deleted while its
    // last requests are dealt with.
    scsi_device_set_state(sdev, SDEV_DEL);
    blk_cleanup_queue(sdev->request_queue);
    // The requeue work uses the unit, so it must have ended before the driver's data and the unit
    // itself go.
    cancel_work_sync(&sdev->requeue_work);

    // The driver's hook gets a unit that is still allocated but has no active queue any more.
    if (sdev->host->hostt->slave_destroy)
        sdev->host->hostt->slave_destroy(sdev);
    transport_destroy_device(dev);
    // May be the last reference, in which case the unit is freed through scsi_device_dev_release.
    // A caller that needs sdev afterwards must hold a reference of its own, as
    // __scsi_remove_target does.
    put_device(dev);
}

// Sleeps, and must not be called with scan_mutex held, since a kernel mutex cannot be taken twice
// by the same task.
void scsi_remove_device(scsi_device* sdev)
{
    Scsi_Host* shost = sdev->host;
    mutex_lock(&shost->scan_mutex);
    __scsi_remove_device(sdev);
    mutex_unlock(&shost->scan_mutex);
}

// dev may be a target or the parent of several; the test in the loop accepts both.
void scsi_remove_target(device* dev)
{
    Scsi_Host* shost = dev_to_shost(dev);
    scsi_target* starget;
    scsi_target* last = nullptr;
    unsigned long flags;

    // The walk goes on from the target it holds (reap_ref), reading the
    // next one only once the lock is back: another may go meanwhile.  The
    // last handled target is reaped once the walk has left it.
    spin_lock_irqsave(shost->host_lock, flags);
    list_for_each_entry(starget, &shost->targets, siblings) {
        // A target already marked deleted is not taken up a second time.
        if (starget->state == STARGET_DEL)
            continue;
        if (starget->dev.parent == dev || &starget->dev == dev) {
            // The count is raised under the lock and before the previous target is reaped, so the
            // walk has a held target to stand on throughout. With targets A and B, B is held
            // first, then A is reaped, then the units of B are removed.
            starget->reap_ref++;
            spin_unlock_irqrestore(shost->host_lock, flags);
            if (last)
                scsi_target_reap(last);
            last = starget;
            __scsi_remove_target(starget);
            spin_lock_irqsave(shost->host_lock, flags);
        }
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    // The last target handled has no successor in the loop to reap it; last is null if nothing
    // matched.
    if (last)
        scsi_target_reap(last);
}

// Creates the extra files that the host template asks for, if any, and then registers the host
// with its transport class. The first file that fails ends the function before the transport
// steps.
int scsi_sysfs_add_host(Scsi_Host* shost)
{
    if (shost->hostt->shost_attrs)
        for (int i = 0; shost->hostt->shost_attrs[i]; i++) {
            int error = device_create_file(&shost->shost_dev, shost->hostt->shost_attrs[i]);
            if (error)
                return error;
        }
    transport_register_device(&shost->shost_gendev);
    transport_configure_device(&shost->shost_gendev);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(scsi_bus_type);
EXPORT_SYMBOL(scsi_is_sdev_device);
EXPORT_SYMBOL(scsi_register_driver);
EXPORT_SYMBOL(scsi_register_interface);
EXPORT_SYMBOL(scsi_remove_device);
EXPORT_SYMBOL(scsi_remove_target);
EXPORT_SYMBOL(sdev_class);
