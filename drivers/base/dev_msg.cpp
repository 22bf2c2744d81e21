// Device messages: the driver and device name in front of the text, and a
// dictionary naming the device's subsystem and identity attached to the
// log record; and the stock attribute files that expose one variable.
#include "base.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>

// Builds SUBSYSTEM= and DEVICE= into buf; returns the length handed to the
// log (both texts and the NUL between them), or 0 for no dictionary.
static size_t device_dictionary(const device* dev, char* dict, size_t size)
{
    // The class wins over the bus, so a device that has both is logged under its class. With
    // neither there is no subsystem to name, and the record goes out without a dictionary.
    const char* subsys;
    if (dev->dev_class)
        subsys = dev->dev_class->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return 0;

    // snprintf returns the length the full text needs, even when it did not fit. For "net" that is
    // 13, so after the increment the second text starts at offset 14, behind the NUL at 13.
    size_t pos = snprintf(dict, size, "SUBSYSTEM=%s", subsys);
    // The NUL after the first text separates the two.
    pos++;
    // Must come before the calls below: size - pos is unsigned and would wrap to a huge bound if
    // pos were past the end.
    if (pos >= size)
        return 0;

    // A nonzero major selects the numeric form: 8:1 in class "block" gives DEVICE=b8:1, and 4:64
    // in any other subsystem gives DEVICE=c4:64.
    if (MAJOR(dev->devt)) {
        const char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
        pos += snprintf(dict + pos, size - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt),
                        MINOR(dev->devt));
    } else if (strcmp(subsys, "net") == 0) {
        // A network interface is named by its index.
        pos += snprintf(dict + pos, size - pos, "DEVICE=n%u", to_net_dev(dev)->ifindex);
    } else {
        // No number and no interface index: subsystem and name together identify the device, as in
        // DEVICE=+usb:1-1.
        pos += snprintf(dict + pos, size - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
    }
    // A truncated second text leaves pos at or past size; the clamp keeps the length within what
    // was written, at most 127 for a 128-byte buffer.
    return pos >= size ? size - 1 : pos;
}

extern "C" int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args)
{
    char dict[128];
    size_t dictlen = device_dictionary(dev, dict, sizeof(dict));
    // With length 0 the buffer may be uninitialised, so null is passed in its place.
    return vprintk_emit(0, level, dictlen ? dict : nullptr, dictlen, fmt, args);
}

extern "C" int dev_printk_emit(int level, const device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

// Shared end of dev_printk and the per-level functions. %pV expands the caller's format and
// arguments inside this one, so prefix and text go out in a single call.
static int __dev_printk(const char* level, const device* dev, va_format* vaf)
{
    if (!dev)
        return printk("%s(NULL device *): %pV", level, vaf);
    // The digit is the second character of the level string: '3' - '0' gives 3.
    return dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev),
                           dev_name(dev), vaf);
}

extern "C" int dev_printk(const char* level, const device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Holds the address of args, not a copy, so va_end has to wait until the message is printed.
    va_format vaf = {fmt, &args};
    int r = __dev_printk(level, dev, &vaf);
    va_end(args);
    return r;
}

#define define_dev_printk_level(func, kern_level)                             \
    extern "C" int func(const device* dev, const char* fmt, ...)              \
    {                                                                         \
        va_list args;                                                         \
        va_start(args, fmt);                                                  \
        va_format vaf = {fmt, &args};                                         \
        int r = __dev_printk(kern_level, dev, &vaf);                          \
        va_end(args);                                                         \
        return r;                                                             \
    }

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
define_dev_printk_level(dev_warn, KERN_WARNING)
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

static void* ext_var(device_attribute* attr) { return container_of(attr, dev_ext_attribute, attr)->var; }

extern "C" ssize_t device_store_ulong(device*, device_attribute* attr, const char* buf, size_t size)
{
    char* end;
    unsigned long new_value = simple_strtoul(buf, &end, 0);
    // No digit was consumed: the variable keeps its old value.
    if (end == buf)
        return -EINVAL;
    *static_cast<unsigned long*>(ext_var(attr)) = new_value;
    // Whatever follows the number is ignored.
    return size;
}

extern "C" ssize_t device_show_ulong(device*, device_attribute* attr, char* buf)
{
    // Hexadecimal without a prefix: a stored 255 reads back as "ff".
    return snprintf(buf, PAGE_SIZE, "%lx\n", *static_cast<unsigned long*>(ext_var(attr)));
}

extern "C" ssize_t device_store_int(device*, device_attribute* attr, const char* buf, size_t size)
{
    char* end;
    long new_value = simple_strtol(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *static_cast<int*>(ext_var(attr)) = (int)new_value;
    return size;
}

extern "C" ssize_t device_show_int(device*, device_attribute* attr, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<int*>(ext_var(attr)));
}

extern "C" ssize_t device_store_bool(device*, device_attribute* attr, const char* buf, size_t size)
{
    if (strtobool(buf, static_cast<bool*>(ext_var(attr))) < 0)
        return -EINVAL;
    return size;
}

extern "C" ssize_t device_show_bool(device*, device_attribute* attr, char* buf)
{
    // The bool is promoted to int when passed, so the output is "0" or "1".
    return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<bool*>(ext_var(attr)));
}
