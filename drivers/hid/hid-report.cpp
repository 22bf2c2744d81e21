// HID report processing: incoming reports cut into field values and
// turned into per-usage events, and field values packed into outgoing
// reports.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/hid.h>
#include <drelm/hidraw.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/traps.h>

namespace {

// Reads n bits (n <= 32) at a bit offset of a little-endian bit stream
// of len bytes; bytes past the end read as zero.
u32 extract_bits(const u8* report, unsigned len, unsigned offset, unsigned n)
{
    u64 x = 0;
    unsigned first = offset / 8;
    for (unsigned i = 0; i < 5; i++)
        if (first + i < len)
            x |= (u64)report[first + i] << (8 * i);
    x >>= offset % 8;
    return n >= 32 ? (u32)x : (u32)(x & ((1ull << n) - 1));
}

u32 extract(const hid_device* hid, const u8* report, unsigned len, unsigned offset, unsigned n)
{
    if (n > 32) {
        hid_warn(hid, "%s() called with n (%d) > 32! (%s)\n", __func__, n, current->exe_name);
        n = 32;
    }
    return extract_bits(report, len, offset, n);
}

void implement_bits(u8* report, unsigned offset, unsigned n, u32 value)
{
    for (unsigned i = 0; i < n; i++) {
        unsigned bit = offset + i;
        if (value >> i & 1)
            report[bit / 8] |= 1 << (bit % 8);
        else
            report[bit / 8] &= ~(1 << (bit % 8));
    }
}

void implement(const hid_device* hid, u8* report, unsigned offset, unsigned n, u32 value)
{
    if (n > 32) {
        hid_warn(hid, "%s() called with n (%d) > 32! (%s)\n", __func__, n, current->exe_name);
        // The field's low 32 bits get the value, the rest are cleared.
        implement_bits(report, offset, 32, value);
        for (unsigned i = 32; i < n; i += 32)
            implement_bits(report, offset + i, n - i < 32 ? n - i : 32, 0);
        return;
    }
    if (n < 32) {
        u32 m = (1u << n) - 1;
        if (value > m) {
            hid_warn(hid, "%s() called with too large value %d! (%s)\n", __func__, value, current->exe_name);
            WARN_ON(1);
            value &= m;
        }
    }
    implement_bits(report, offset, n, value);
}

// The value as n bits of two's complement, clamped to the signed range.
u32 s32ton(s32 value, unsigned n)
{
    if (n >= 32)
        return value;
    s32 a = value >> (n - 1);
    if (a && a != -1)
        return value < 0 ? 1u << (n - 1) : (1u << (n - 1)) - 1;
    return value & ((1u << n) - 1);
}

bool search(const s32* array, s32 value, unsigned n)
{
    while (n--)
        if (*array++ == value)
            return true;
    return false;
}

bool hid_match_report(hid_device* hid, hid_report* report)
{
    const hid_report_id* id = hid->driver->report_table;
    if (!id)
        return true;
    for (; id->report_type != HID_TERMINATOR; id++)
        if (id->report_type == HID_ANY_ID || id->report_type == report->type)
            return true;
    return false;
}

bool hid_match_usage(hid_device* hid, hid_usage* usage)
{
    const hid_usage_id* id = hid->driver->usage_table;
    if (!id)
        return true;
    for (; id->usage_type != HID_ANY_ID - 1; id++)
        if ((id->usage_hid == HID_ANY_ID || id->usage_hid == usage->hid) &&
            (id->usage_type == HID_ANY_ID || id->usage_type == usage->type) &&
            (id->usage_code == HID_ANY_ID || id->usage_code == usage->code))
            return true;
    return false;
}

void hid_process_event(hid_device* hid, hid_field* field, hid_usage* usage, s32 value, int interrupt)
{
    hid_driver* hdrv = hid->driver;
    if (hdrv && hdrv->event && hid_match_usage(hid, usage)) {
        int ret = hdrv->event(hid, field, usage, value);
        if (ret != 0) {
            if (ret < 0)
                hid_err(hid, "%s's event failed with %d\n", hdrv->name, ret);
            return;
        }
    }
    if (hid->claimed & HID_CLAIMED_INPUT)
        hidinput_hid_event(hid, field, usage, value);
    if ((hid->claimed & HID_CLAIMED_HIDDEV) && interrupt && hid->hiddev_hid_event)
        hid->hiddev_hid_event(hid, field, usage, value);
}

void hid_input_field(hid_device* hid, hid_field* field, const u8* data, unsigned len, int interrupt)
{
    unsigned n;
    unsigned count = field->report_count;
    unsigned offset = field->report_offset;
    unsigned size = field->report_size;
    s32 min = field->logical_minimum;
    s32 max = field->logical_maximum;

    auto* value = (s32*)kmalloc(sizeof(s32) * count, GFP_ATOMIC);
    if (!value)
        return;

    for (n = 0; n < count; n++) {
        u32 raw = extract(hid, data, len, offset + n * size, size);
        unsigned width = size > 32 ? 32 : size;
        value[n] = min < 0 ? hid_snto32(raw, width) : (s32)raw;

        // Keyboard error roll-over leaves the whole field as it was.
        if (!(field->flags & HID_MAIN_ITEM_VARIABLE) && value[n] >= min && value[n] <= max &&
            (unsigned)(value[n] - min) < field->maxusage && field->usage[value[n] - min].hid == 0x00070001)
            goto exit;
    }

    for (n = 0; n < count; n++) {
        if (HID_MAIN_ITEM_VARIABLE & field->flags) {
            hid_process_event(hid, field, &field->usage[n], value[n], interrupt);
            continue;
        }
        s32 o = field->value[n];
        if (o >= min && o <= max && (unsigned)(o - min) < field->maxusage && field->usage[o - min].hid &&
            !search(value, o, count))
            hid_process_event(hid, field, &field->usage[o - min], 0, interrupt);
        s32 v = value[n];
        if (v >= min && v <= max && (unsigned)(v - min) < field->maxusage && field->usage[v - min].hid &&
            !search(field->value, v, count))
            hid_process_event(hid, field, &field->usage[v - min], 1, interrupt);
    }
    memcpy(field->value, value, count * sizeof(s32));
exit:
    kfree(value);
}

hid_report* hid_get_report(hid_report_enum* report_enum, const u8* data)
{
    unsigned n = 0;
    if (report_enum->numbered)
        n = *data;
    return report_enum->report_id_hash[n];
}

}  // namespace

extern "C" {

s32 hid_snto32(u32 value, unsigned n)
{
    switch (n) {
    case 8:
        return (s8)value;
    case 16:
        return (s16)value;
    case 32:
        return (s32)value;
    }
    if (n == 0 || n > 32)
        return value;
    return value & (1u << (n - 1)) ? value | (~0u << (n - 1)) : value;
}
EXPORT_SYMBOL(hid_snto32);

void hid_output_report(hid_report* report, u8* data)
{
    if (report->id > 0)
        *data++ = report->id;
    memset(data, 0, (report->size + 7) / 8);
    for (unsigned n = 0; n < report->maxfield; n++) {
        hid_field* field = report->field[n];
        unsigned size = field->report_size;
        unsigned offset = field->report_offset;
        bool is_signed = field->logical_minimum < 0;
        for (unsigned m = 0; m < field->report_count; m++) {
            u32 v = is_signed ? s32ton(field->value[m], size) : (u32)field->value[m];
            implement(report->device, data, offset + m * size, size, v);
        }
    }
}
EXPORT_SYMBOL(hid_output_report);

int hid_set_field(hid_field* field, unsigned offset, s32 value)
{
    if (!field)
        return -1;
    unsigned size = field->report_size;
    if (offset >= field->report_count) {
        hid_err(field->report->device, "offset (%d) exceeds report_count (%d)\n", offset, field->report_count);
        return -1;
    }
    if (field->logical_minimum < 0) {
        unsigned width = size > 32 ? 32 : size;
        if (value != hid_snto32(s32ton(value, width), width)) {
            hid_err(field->report->device, "value %d is out of range\n", value);
            return -1;
        }
    }
    field->value[offset] = value;
    return 0;
}
EXPORT_SYMBOL(hid_set_field);

int hid_report_raw_event(hid_device* hid, int type, u8* data, int size, int interrupt)
{
    hid_report_enum* report_enum = hid->report_enum + type;
    hid_report* report = hid_get_report(report_enum, data);
    if (!report) {
        dbg_hid("%s: undefined report_id %u received\n", __func__, report_enum->numbered ? *data : 0);
        return 0;
    }

    u8* cdata = data;
    int csize = size;
    if (report_enum->numbered) {
        cdata++;
        csize--;
    }
    unsigned rsize = ((report->size - 1) >> 3) + 1;
    if (report->size == 0)
        rsize = 0;
    if (rsize > HID_MAX_BUFFER_SIZE)
        rsize = HID_MAX_BUFFER_SIZE;
    if (csize < (int)rsize)
        dbg_hid("%s: report %d is too short, (%d < %d)\n", __func__, report->id, csize, rsize);

    if ((hid->claimed & HID_CLAIMED_HIDDEV) && hid->hiddev_report_event)
        hid->hiddev_report_event(hid, report);
    if (hid->claimed & HID_CLAIMED_HIDRAW) {
        int ret = hidraw_report_event(hid, data, size);
        if (ret)
            return ret;
    }
    if (hid->claimed != HID_CLAIMED_HIDRAW) {
        // Missing bytes of a short report read as zero without touching
        // the transport's buffer.
        unsigned have = csize < 0 ? 0 : csize;
        for (unsigned a = 0; a < report->maxfield; a++)
            hid_input_field(hid, report->field[a], cdata, have, interrupt);
        hid_driver* hdrv = hid->driver;
        if (hdrv && hdrv->report)
            hdrv->report(hid, report);
    }
    if (hid->claimed & HID_CLAIMED_INPUT)
        hidinput_report_event(hid, report);
    return 0;
}
EXPORT_SYMBOL(hid_report_raw_event);

int hid_input_report(hid_device* hid, int type, u8* data, int size, int interrupt)
{
    if (!hid)
        return -ENODEV;
    if (down_trylock(&hid->driver_lock))
        return -EBUSY;

    int ret = 0;
    hid_driver* hdrv = hid->driver;
    hid_report_enum* report_enum;
    hid_report* report;
    if (!hdrv) {
        ret = -ENODEV;
        goto unlock;
    }
    if (!size) {
        dbg_hid("%s: empty report\n", __func__);
        ret = -1;
        goto unlock;
    }
    report_enum = hid->report_enum + type;
    report = hid_get_report(report_enum, data);
    if (!report) {
        dbg_hid("%s: undefined report_id %u received\n", __func__, report_enum->numbered ? *data : 0);
        ret = -1;
        goto unlock;
    }
    if (hdrv->raw_event && hid_match_report(hid, report)) {
        ret = hdrv->raw_event(hid, report, data, size);
        if (ret < 0)
            goto unlock;
        if (ret > 0) {
            ret = 0;
            goto unlock;
        }
    }
    ret = hid_report_raw_event(hid, type, data, size, interrupt);
unlock:
    up(&hid->driver_lock);
    return ret;
}
EXPORT_SYMBOL(hid_input_report);

}  // extern "C"
