// The report-descriptor parser: items read from a HID report descriptor
// become the device's reports, fields, usages and collections.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/hid.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/traps.h>

namespace {

constexpr u8 HID_ITEM_FORMAT_SHORT = 0, HID_ITEM_FORMAT_LONG = 1;
constexpr u8 HID_ITEM_TAG_LONG = 15;

constexpr u8 HID_MAIN_ITEM_TAG_INPUT = 8, HID_MAIN_ITEM_TAG_OUTPUT = 9, HID_MAIN_ITEM_TAG_FEATURE = 11,
             HID_MAIN_ITEM_TAG_BEGIN_COLLECTION = 10, HID_MAIN_ITEM_TAG_END_COLLECTION = 12;
constexpr u8 HID_GLOBAL_ITEM_TAG_USAGE_PAGE = 0, HID_GLOBAL_ITEM_TAG_LOGICAL_MINIMUM = 1,
             HID_GLOBAL_ITEM_TAG_LOGICAL_MAXIMUM = 2, HID_GLOBAL_ITEM_TAG_PHYSICAL_MINIMUM = 3,
             HID_GLOBAL_ITEM_TAG_PHYSICAL_MAXIMUM = 4, HID_GLOBAL_ITEM_TAG_UNIT_EXPONENT = 5,
             HID_GLOBAL_ITEM_TAG_UNIT = 6, HID_GLOBAL_ITEM_TAG_REPORT_SIZE = 7, HID_GLOBAL_ITEM_TAG_REPORT_ID = 8,
             HID_GLOBAL_ITEM_TAG_REPORT_COUNT = 9, HID_GLOBAL_ITEM_TAG_PUSH = 10, HID_GLOBAL_ITEM_TAG_POP = 11;
constexpr u8 HID_LOCAL_ITEM_TAG_USAGE = 0, HID_LOCAL_ITEM_TAG_USAGE_MINIMUM = 1,
             HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM = 2, HID_LOCAL_ITEM_TAG_DELIMITER = 10;

struct hid_parser {
    hid_global global;
    hid_global global_stack[HID_GLOBAL_STACK_SIZE];
    unsigned global_stack_ptr;
    hid_local local;
    unsigned collection_stack[HID_COLLECTION_STACK_SIZE];
    unsigned collection_stack_ptr;
    hid_device* device;
};

u32 item_udata(const hid_item* item)
{
    switch (item->size) {
    case 1:
        return item->data.u8_;
    case 2:
        return item->data.u16_;
    case 4:
        return item->data.u32_;
    }
    return 0;
}

s32 item_sdata(const hid_item* item)
{
    switch (item->size) {
    case 1:
        return item->data.s8_;
    case 2:
        return item->data.s16_;
    case 4:
        return item->data.s32_;
    }
    return 0;
}

int open_collection(hid_parser* parser, unsigned type)
{
    hid_device* dev = parser->device;
    unsigned usage = parser->local.usage[0];

    if (parser->collection_stack_ptr == HID_COLLECTION_STACK_SIZE) {
        hid_err(dev, "collection stack overflow\n");
        return -EINVAL;
    }
    if (dev->maxcollection == dev->collection_size) {
        auto* collection = (hid_collection*)kmalloc(sizeof(hid_collection) * dev->collection_size * 2, GFP_KERNEL);
        if (!collection) {
            hid_err(dev, "failed to reallocate collection array\n");
            return -ENOMEM;
        }
        memcpy(collection, dev->collection, sizeof(hid_collection) * dev->collection_size);
        memset(collection + dev->collection_size, 0, sizeof(hid_collection) * dev->collection_size);
        kfree(dev->collection);
        dev->collection = collection;
        dev->collection_size *= 2;
    }

    parser->collection_stack[parser->collection_stack_ptr++] = dev->maxcollection;
    hid_collection* collection = dev->collection + dev->maxcollection++;
    collection->type = type;
    collection->usage = usage;
    collection->level = parser->collection_stack_ptr - 1;
    if (type == HID_COLLECTION_APPLICATION)
        dev->maxapplication++;
    return 0;
}

int close_collection(hid_parser* parser)
{
    if (!parser->collection_stack_ptr) {
        hid_err(parser->device, "collection stack underflow\n");
        return -EINVAL;
    }
    parser->collection_stack_ptr--;
    return 0;
}

unsigned hid_lookup_collection(hid_parser* parser, unsigned type)
{
    hid_collection* collection = parser->device->collection;
    for (int n = parser->collection_stack_ptr - 1; n >= 0; n--) {
        unsigned index = parser->collection_stack[n];
        if (collection[index].type == type)
            return collection[index].usage;
    }
    return 0;
}

int hid_add_usage(hid_parser* parser, unsigned usage)
{
    if (parser->local.usage_index >= HID_MAX_USAGES) {
        hid_err(parser->device, "usage index exceeded\n");
        return -1;
    }
    parser->local.usage[parser->local.usage_index] = usage;
    parser->local.collection_index[parser->local.usage_index] =
        parser->collection_stack_ptr ? parser->collection_stack[parser->collection_stack_ptr - 1] : 0;
    parser->local.usage_index++;
    return 0;
}

hid_field* hid_register_field(hid_report* report, unsigned usages, unsigned values)
{
    if (report->maxfield == HID_MAX_FIELDS) {
        hid_err(report->device, "too many fields in report\n");
        return nullptr;
    }
    size_t size = sizeof(hid_field) + usages * sizeof(hid_usage) + values * sizeof(s32);
    auto* field = (hid_field*)kzalloc(size, GFP_KERNEL);
    if (!field)
        return nullptr;
    field->index = report->maxfield++;
    report->field[field->index] = field;
    field->usage = (hid_usage*)(field + 1);
    field->value = (s32*)(field->usage + usages);
    field->report = report;
    return field;
}

int hid_add_field(hid_parser* parser, unsigned report_type, unsigned flags)
{
    hid_report* report = hid_register_report(parser->device, report_type, parser->global.report_id);
    if (!report) {
        hid_err(parser->device, "hid_register_report failed\n");
        return -1;
    }

    if ((parser->global.logical_minimum < 0 && parser->global.logical_maximum < parser->global.logical_minimum) ||
        (parser->global.logical_minimum >= 0 &&
         (u32)parser->global.logical_maximum < (u32)parser->global.logical_minimum)) {
        dbg_hid("%s: logical range invalid 0x%x 0x%x\n", __func__, parser->global.logical_minimum,
                parser->global.logical_maximum);
        return -1;
    }

    unsigned offset = report->size;
    report->size += parser->global.report_size * parser->global.report_count;

    if (!parser->local.usage_index)  // padding
        return 0;

    unsigned usages = parser->local.usage_index > parser->global.report_count ? parser->local.usage_index
                                                                             : parser->global.report_count;
    hid_field* field = hid_register_field(report, usages, parser->global.report_count);
    if (!field)
        return 0;

    field->physical = hid_lookup_collection(parser, HID_COLLECTION_PHYSICAL);
    field->logical = hid_lookup_collection(parser, HID_COLLECTION_LOGICAL);
    field->application = hid_lookup_collection(parser, HID_COLLECTION_APPLICATION);

    for (unsigned i = 0; i < usages; i++) {
        unsigned j = i < parser->local.usage_index ? i : parser->local.usage_index - 1;
        field->usage[i].hid = parser->local.usage[j];
        field->usage[i].collection_index = parser->local.collection_index[j];
        field->usage[i].usage_index = i;
    }
    field->maxusage = usages;
    field->flags = flags;
    field->report_offset = offset;
    field->report_type = report_type;
    field->report_size = parser->global.report_size;
    field->report_count = parser->global.report_count;
    field->logical_minimum = parser->global.logical_minimum;
    field->logical_maximum = parser->global.logical_maximum;
    field->physical_minimum = parser->global.physical_minimum;
    field->physical_maximum = parser->global.physical_maximum;
    field->unit_exponent = parser->global.unit_exponent;
    field->unit = parser->global.unit;
    return 0;
}

int hid_parser_global(hid_parser* parser, hid_item* item)
{
    switch (item->tag) {
    case HID_GLOBAL_ITEM_TAG_PUSH:
        if (parser->global_stack_ptr == HID_GLOBAL_STACK_SIZE) {
            hid_err(parser->device, "global environment stack overflow\n");
            return -1;
        }
        parser->global_stack[parser->global_stack_ptr++] = parser->global;
        return 0;
    case HID_GLOBAL_ITEM_TAG_POP:
        if (!parser->global_stack_ptr) {
            hid_err(parser->device, "global environment stack underflow\n");
            return -1;
        }
        parser->global = parser->global_stack[--parser->global_stack_ptr];
        return 0;
    case HID_GLOBAL_ITEM_TAG_USAGE_PAGE:
        parser->global.usage_page = item_udata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_LOGICAL_MINIMUM:
        parser->global.logical_minimum = item_sdata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_LOGICAL_MAXIMUM:
        if (parser->global.logical_minimum < 0)
            parser->global.logical_maximum = item_sdata(item);
        else
            parser->global.logical_maximum = item_udata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_PHYSICAL_MINIMUM:
        parser->global.physical_minimum = item_sdata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_PHYSICAL_MAXIMUM:
        if (parser->global.physical_minimum < 0)
            parser->global.physical_maximum = item_sdata(item);
        else
            parser->global.physical_maximum = item_udata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_UNIT_EXPONENT: {
        u32 raw = item_udata(item);
        // Small values are 4-bit two's-complement numbers.
        parser->global.unit_exponent = raw <= 15 ? (s32)(raw << 28) >> 28 : (s32)raw;
        return 0;
    }
    case HID_GLOBAL_ITEM_TAG_UNIT:
        parser->global.unit = item_udata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_SIZE:
        parser->global.report_size = item_udata(item);
        if (parser->global.report_size > 128) {
            hid_err(parser->device, "invalid report_size %d\n", parser->global.report_size);
            return -1;
        }
        return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_COUNT:
        parser->global.report_count = item_udata(item);
        if (parser->global.report_count > HID_MAX_USAGES) {
            hid_err(parser->device, "invalid report_count %d\n", parser->global.report_count);
            return -1;
        }
        return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_ID:
        parser->global.report_id = item_udata(item);
        if (parser->global.report_id == 0) {
            hid_err(parser->device, "report_id 0 is invalid\n");
            return -1;
        }
        // The report tables hold 256 ids; a larger one cannot be a report.
        if (parser->global.report_id >= HID_MAX_IDS) {
            hid_err(parser->device, "report_id %u is invalid\n", parser->global.report_id);
            return -1;
        }
        return 0;
    default:
        hid_err(parser->device, "unknown global tag 0x%x\n", item->tag);
        return -1;
    }
}

int hid_parser_local(hid_parser* parser, hid_item* item)
{
    u32 data = item_udata(item);
    if (item->size <= 2)
        data = (parser->global.usage_page << 16) + data;

    switch (item->tag) {
    case HID_LOCAL_ITEM_TAG_DELIMITER:
        if (item_udata(item)) {
            if (parser->local.delimiter_depth != 0) {
                hid_err(parser->device, "nested delimiters\n");
                return -1;
            }
            parser->local.delimiter_depth++;
            parser->local.delimiter_branch++;
        } else {
            if (parser->local.delimiter_depth < 1) {
                hid_err(parser->device, "bogus close delimiter\n");
                return -1;
            }
            parser->local.delimiter_depth--;
        }
        return 0;
    case HID_LOCAL_ITEM_TAG_USAGE:
        if (parser->local.delimiter_branch > 1) {
            dbg_hid("%s: alternative usage ignored\n", __func__);
            return 0;
        }
        return hid_add_usage(parser, data);
    case HID_LOCAL_ITEM_TAG_USAGE_MINIMUM:
        if (parser->local.delimiter_branch > 1) {
            dbg_hid("%s: alternative usage ignored\n", __func__);
            return 0;
        }
        parser->local.usage_minimum = data;
        return 0;
    case HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM:
        if (parser->local.delimiter_branch > 1) {
            dbg_hid("%s: alternative usage ignored\n", __func__);
            return 0;
        }
        // Walked with a 64-bit counter so that a maximum of 0xffffffff ends.
        for (unsigned long long n = parser->local.usage_minimum; n <= data; n++) {
            if (hid_add_usage(parser, (unsigned)n)) {
                dbg_hid("%s: hid_add_usage failed\n", __func__);
                return -1;
            }
        }
        return 0;
    default:
        dbg_hid("%s: unknown local item tag 0x%x\n", __func__, item->tag);
        return 0;
    }
}

int hid_parser_main(hid_parser* parser, hid_item* item)
{
    u32 data = item_udata(item);
    int ret;
    switch (item->tag) {
    case HID_MAIN_ITEM_TAG_BEGIN_COLLECTION:
        ret = open_collection(parser, data & 0xff);
        break;
    case HID_MAIN_ITEM_TAG_END_COLLECTION:
        ret = close_collection(parser);
        break;
    case HID_MAIN_ITEM_TAG_INPUT:
        ret = hid_add_field(parser, HID_INPUT_REPORT, data);
        break;
    case HID_MAIN_ITEM_TAG_OUTPUT:
        ret = hid_add_field(parser, HID_OUTPUT_REPORT, data);
        break;
    case HID_MAIN_ITEM_TAG_FEATURE:
        ret = hid_add_field(parser, HID_FEATURE_REPORT, data);
        break;
    default:
        hid_err(parser->device, "unknown main item tag 0x%x\n", item->tag);
        ret = 0;
    }
    memset(&parser->local, 0, sizeof(parser->local));
    return ret;
}

int hid_parser_reserved(hid_parser*, hid_item* item)
{
    dbg_hid("%s: reserved item type, tag 0x%x\n", __func__, item->tag);
    return 0;
}

void hid_free_report(hid_report* report)
{
    for (unsigned n = 0; n < report->maxfield; n++)
        kfree(report->field[n]);
    kfree(report);
}

}  // namespace

extern "C" {

const u8* fetch_item(const u8* start, const u8* end, hid_item* item)
{
    if (end - start <= 0)
        return nullptr;
    u8 b = *start++;
    item->type = (b >> 2) & 3;
    item->tag = (b >> 4) & 15;

    if (item->tag == HID_ITEM_TAG_LONG) {
        item->format = HID_ITEM_FORMAT_LONG;
        if (end - start < 2)
            return nullptr;
        item->size = *start++;
        item->tag = *start++;
        if (end - start < item->size)
            return nullptr;
        item->data.longdata = start;
        start += item->size;
        return start;
    }

    item->format = HID_ITEM_FORMAT_SHORT;
    item->size = b & 3;
    switch (item->size) {
    case 0:
        return start;
    case 1:
        if (end - start < 1)
            return nullptr;
        item->data.u8_ = *start++;
        return start;
    case 2:
        if (end - start < 2)
            return nullptr;
        item->data.u16_ = start[0] | start[1] << 8;
        return start + 2;
    default:
        item->size++;
        if (end - start < 4)
            return nullptr;
        item->data.u32_ = start[0] | start[1] << 8 | start[2] << 16 | (u32)start[3] << 24;
        return start + 4;
    }
}

hid_report* hid_register_report(hid_device* device, unsigned type, unsigned id)
{
    hid_report_enum* report_enum = device->report_enum + type;
    if (id >= HID_MAX_IDS)
        return nullptr;
    if (report_enum->report_id_hash[id])
        return report_enum->report_id_hash[id];

    auto* report = (hid_report*)kzalloc(sizeof(hid_report), GFP_KERNEL);
    if (!report)
        return nullptr;
    if (id != 0)
        report_enum->numbered = 1;
    report->id = id;
    report->type = type;
    report->size = 0;
    report->device = device;
    report_enum->report_id_hash[id] = report;
    list_add_tail(&report->list, &report_enum->report_list);
    return report;
}
EXPORT_SYMBOL(hid_register_report);

void hid_close_report(hid_device* device)
{
    for (unsigned i = 0; i < HID_REPORT_TYPES; i++) {
        hid_report_enum* report_enum = device->report_enum + i;
        for (unsigned j = 0; j < HID_MAX_IDS; j++) {
            hid_report* report = report_enum->report_id_hash[j];
            if (report)
                hid_free_report(report);
        }
        memset(report_enum, 0, sizeof(*report_enum));
        INIT_LIST_HEAD(&report_enum->report_list);
    }
    kfree(device->rdesc);
    device->rdesc = nullptr;
    device->rsize = 0;
    kfree(device->collection);
    device->collection = nullptr;
    device->collection_size = 0;
    device->maxcollection = 0;
    device->maxapplication = 0;
    device->status &= ~HID_STAT_PARSED;
}

int hid_open_report(hid_device* device)
{
    static int (*const dispatch_type[])(hid_parser* parser, hid_item* item) = {
        hid_parser_main, hid_parser_global, hid_parser_local, hid_parser_reserved};

    if (device->status & HID_STAT_PARSED) {
        WARN_ON(1);
        return -EBUSY;
    }
    const u8* start = device->dev_rdesc;
    if (WARN_ON(!start))
        return -ENODEV;
    unsigned size = device->dev_rsize;

    u8* buf = (u8*)kmemdup(start, size, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    if (device->driver && device->driver->report_fixup)
        start = device->driver->report_fixup(device, buf, &size);
    else
        start = buf;
    start = (const u8*)kmemdup(start, size, GFP_KERNEL);
    kfree(buf);
    if (!start)
        return -ENOMEM;
    device->rdesc = (u8*)start;
    device->rsize = size;

    auto* parser = (hid_parser*)vzalloc(sizeof(hid_parser));
    if (!parser) {
        hid_close_report(device);
        return -ENOMEM;
    }
    parser->device = device;

    const u8* end = start + size;
    device->collection = (hid_collection*)kcalloc(HID_DEFAULT_NUM_COLLECTIONS, sizeof(hid_collection), GFP_KERNEL);
    if (!device->collection) {
        vfree(parser);
        hid_close_report(device);
        return -ENOMEM;
    }
    device->collection_size = HID_DEFAULT_NUM_COLLECTIONS;

    int ret = -EINVAL;
    hid_item item;
    const u8* next;
    while ((next = fetch_item(start, end, &item)) != nullptr) {
        if (item.format != HID_ITEM_FORMAT_SHORT) {
            hid_err(device, "unexpected long global item\n");
            goto err;
        }
        if (dispatch_type[item.type](parser, &item)) {
            hid_err(device, "item %u %u %u %u parsing failed\n", item.format, (unsigned)item.size,
                    (unsigned)item.type, (unsigned)item.tag);
            goto err;
        }
        start = next;
        if (start == end) {
            if (parser->collection_stack_ptr) {
                hid_err(device, "unbalanced collection at end of report description\n");
                goto err;
            }
            if (parser->local.delimiter_depth) {
                hid_err(device, "unbalanced delimiter at end of report description\n");
                goto err;
            }
            vfree(parser);
            device->status |= HID_STAT_PARSED;
            return 0;
        }
    }
    hid_err(device, "item fetching failed at offset %d\n", (int)(start - device->rdesc));
err:
    vfree(parser);
    hid_close_report(device);
    return ret;
}
EXPORT_SYMBOL(hid_open_report);

}  // extern "C"
