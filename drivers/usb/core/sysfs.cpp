// The sysfs files of USB devices and interfaces: descriptor fields, state,
// the raw descriptors, and the writable controls (configuration,
// authorisation, removal, reset avoidance).
#include "usb.h"

#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <asm/page.h>

namespace {

// Active-configuration fields read as an empty file when unconfigured.
#define usb_actconfig_show(field, format_string)                                 \
    ssize_t field##_show(device* dev, device_attribute*, char* buf)               \
    {                                                                             \
        usb_device* udev = to_usb_device(dev);                                    \
        usb_host_config* actconfig = udev->actconfig;                             \
        if (!actconfig)                                                           \
            return 0;                                                             \
        return sprintf(buf, format_string, actconfig->desc.field);                \
    }

usb_actconfig_show(bNumInterfaces, "%2d\n")
usb_actconfig_show(bmAttributes, "%2x\n")

ssize_t bConfigurationValue_show(device* dev, device_attribute*, char* buf)
{
    usb_host_config* actconfig = to_usb_device(dev)->actconfig;
    if (!actconfig)
        return 0;
    return sprintf(buf, "%u\n", actconfig->desc.bConfigurationValue);
}

ssize_t bMaxPower_show(device* dev, device_attribute*, char* buf)
{
    usb_device* udev = to_usb_device(dev);
    usb_host_config* actconfig = udev->actconfig;
    if (!actconfig)
        return 0;
    return sprintf(buf, "%dmA\n", actconfig->desc.bMaxPower * (udev->speed == USB_SPEED_SUPER ? 8 : 2));
}

ssize_t configuration_show(device* dev, device_attribute*, char* buf)
{
    usb_host_config* actconfig = to_usb_device(dev)->actconfig;
    if (!actconfig || !actconfig->string)
        return 0;
    return sprintf(buf, "%s\n", actconfig->string);
}

ssize_t bConfigurationValue_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    usb_device* udev = to_usb_device(dev);
    int config, value;
    if (sscanf(buf, "%d", &config) != 1 || config < -1 || config > 255)
        return -EINVAL;
    usb_device_lock_guard g(udev);
    value = usb_set_configuration(udev, config);
    return (value < 0) ? value : (ssize_t)count;
}

ssize_t urbnum_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", atomic_read(&to_usb_device(dev)->urbnum));
}

#define usb_descriptor_attr(field, format_string)                                 \
    ssize_t field##_show(device* dev, device_attribute*, char* buf)               \
    {                                                                             \
        return sprintf(buf, format_string, to_usb_device(dev)->descriptor.field); \
    }

usb_descriptor_attr(idVendor, "%04x\n")
usb_descriptor_attr(idProduct, "%04x\n")
usb_descriptor_attr(bcdDevice, "%04x\n")
usb_descriptor_attr(bDeviceClass, "%02x\n")
usb_descriptor_attr(bDeviceSubClass, "%02x\n")
usb_descriptor_attr(bDeviceProtocol, "%02x\n")
usb_descriptor_attr(bNumConfigurations, "%d\n")
usb_descriptor_attr(bMaxPacketSize0, "%d\n")

ssize_t speed_show(device* dev, device_attribute*, char* buf)
{
    const char* speed;
    switch (to_usb_device(dev)->speed) {
    case USB_SPEED_LOW:
        speed = "1.5";
        break;
    case USB_SPEED_UNKNOWN:
    case USB_SPEED_FULL:
        speed = "12";
        break;
    case USB_SPEED_HIGH:
    case USB_SPEED_WIRELESS:
        speed = "480";
        break;
    case USB_SPEED_SUPER:
        speed = "5000";
        break;
    default:
        speed = "unknown";
    }
    return sprintf(buf, "%s\n", speed);
}

ssize_t busnum_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_usb_device(dev)->bus->busnum);
}

ssize_t devnum_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_usb_device(dev)->devnum);
}

ssize_t devpath_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", to_usb_device(dev)->devpath);
}

ssize_t version_show(device* dev, device_attribute*, char* buf)
{
    u16 bcdUSB = to_usb_device(dev)->descriptor.bcdUSB;
    return sprintf(buf, "%2x.%02x\n", bcdUSB >> 8, bcdUSB & 0xff);
}

ssize_t maxchild_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_usb_device(dev)->maxchild);
}

ssize_t quirks_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "0x%x\n", to_usb_device(dev)->quirks);
}

ssize_t avoid_reset_quirk_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", !!(to_usb_device(dev)->quirks & USB_QUIRK_RESET));
}

ssize_t avoid_reset_quirk_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    usb_device* udev = to_usb_device(dev);
    int val;
    if (sscanf(buf, "%d", &val) != 1 || val < 0 || val > 1)
        return -EINVAL;
    usb_device_lock_guard g(udev);
    if (val)
        udev->quirks |= USB_QUIRK_RESET;
    else
        udev->quirks &= ~USB_QUIRK_RESET;
    return count;
}

ssize_t removable_show(device* dev, device_attribute*, char* buf)
{
    const char* state;
    switch (to_usb_device(dev)->removable) {
    case USB_DEVICE_REMOVABLE:
        state = "removable";
        break;
    case USB_DEVICE_FIXED:
        state = "fixed";
        break;
    default:
        state = "unknown";
    }
    return sprintf(buf, "%s\n", state);
}

ssize_t ltm_capable_show(device* dev, device_attribute*, char* buf)
{
    usb_device* udev = to_usb_device(dev);
    bool capable = udev->speed == USB_SPEED_SUPER && udev->bos && udev->bos->ss_cap &&
                   (udev->bos->ss_cap->bmAttributes & USB_LTM_SUPPORT);
    return sprintf(buf, "%s\n", capable ? "yes" : "no");
}

ssize_t authorized_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", to_usb_device(dev)->authorized);
}

ssize_t authorized_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    usb_device* usb_dev = to_usb_device(dev);
    unsigned val;
    ssize_t result;
    if (sscanf(buf, "%u\n", &val) != 1)
        result = -EINVAL;
    else if (val == 0)
        result = usb_deauthorize_device(usb_dev);
    else
        result = usb_authorize_device(usb_dev);
    return result < 0 ? result : (ssize_t)size;
}

ssize_t remove_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    (void)buf;
    usb_device* udev = to_usb_device(dev);
    int rc = 0;
    usb_device_lock_guard g(udev);
    if (udev->state != USB_STATE_NOTATTACHED) {
        usb_set_configuration(udev, -1);
        rc = usb_remove_device(udev);
    }
    if (rc == 0)
        rc = count;
    return rc;
}

DEVICE_ATTR(configuration, 0444, configuration_show, nullptr);
DEVICE_ATTR(bNumInterfaces, 0444, bNumInterfaces_show, nullptr);
DEVICE_ATTR(bConfigurationValue, 0644, bConfigurationValue_show, bConfigurationValue_store);
DEVICE_ATTR(bmAttributes, 0444, bmAttributes_show, nullptr);
DEVICE_ATTR(bMaxPower, 0444, bMaxPower_show, nullptr);
DEVICE_ATTR(urbnum, 0444, urbnum_show, nullptr);
DEVICE_ATTR(idVendor, 0444, idVendor_show, nullptr);
DEVICE_ATTR(idProduct, 0444, idProduct_show, nullptr);
DEVICE_ATTR(bcdDevice, 0444, bcdDevice_show, nullptr);
DEVICE_ATTR(bDeviceClass, 0444, bDeviceClass_show, nullptr);
DEVICE_ATTR(bDeviceSubClass, 0444, bDeviceSubClass_show, nullptr);
DEVICE_ATTR(bDeviceProtocol, 0444, bDeviceProtocol_show, nullptr);
DEVICE_ATTR(bNumConfigurations, 0444, bNumConfigurations_show, nullptr);
DEVICE_ATTR(bMaxPacketSize0, 0444, bMaxPacketSize0_show, nullptr);
DEVICE_ATTR(speed, 0444, speed_show, nullptr);
DEVICE_ATTR(busnum, 0444, busnum_show, nullptr);
DEVICE_ATTR(devnum, 0444, devnum_show, nullptr);
DEVICE_ATTR(devpath, 0444, devpath_show, nullptr);
DEVICE_ATTR(version, 0444, version_show, nullptr);
DEVICE_ATTR(maxchild, 0444, maxchild_show, nullptr);
DEVICE_ATTR(quirks, 0444, quirks_show, nullptr);
DEVICE_ATTR(avoid_reset_quirk, 0644, avoid_reset_quirk_show, avoid_reset_quirk_store);
DEVICE_ATTR(authorized, 0644, authorized_show, authorized_store);
DEVICE_ATTR(remove, 0200, nullptr, remove_store);
DEVICE_ATTR(removable, 0444, removable_show, nullptr);
DEVICE_ATTR(ltm_capable, 0444, ltm_capable_show, nullptr);

attribute* dev_attrs[] = {
    &dev_attr_configuration.attr, &dev_attr_bNumInterfaces.attr, &dev_attr_bConfigurationValue.attr,
    &dev_attr_bmAttributes.attr, &dev_attr_bMaxPower.attr, &dev_attr_urbnum.attr, &dev_attr_idVendor.attr,
    &dev_attr_idProduct.attr, &dev_attr_bcdDevice.attr, &dev_attr_bDeviceClass.attr,
    &dev_attr_bDeviceSubClass.attr, &dev_attr_bDeviceProtocol.attr, &dev_attr_bNumConfigurations.attr,
    &dev_attr_bMaxPacketSize0.attr, &dev_attr_speed.attr, &dev_attr_busnum.attr, &dev_attr_devnum.attr,
    &dev_attr_devpath.attr, &dev_attr_version.attr, &dev_attr_maxchild.attr, &dev_attr_quirks.attr,
    &dev_attr_avoid_reset_quirk.attr, &dev_attr_authorized.attr, &dev_attr_remove.attr,
    &dev_attr_removable.attr, &dev_attr_ltm_capable.attr, nullptr,
};
const attribute_group dev_attr_grp = {.attrs = dev_attrs};

// Strings are read under the device lock: authorisation replaces them.
#define usb_string_attr(name)                                                    \
    ssize_t name##_show(device* dev, device_attribute*, char* buf)               \
    {                                                                            \
        usb_device* udev = to_usb_device(dev);                                   \
        usb_lock_device(udev);                                                   \
        int retval = udev->name ? sprintf(buf, "%s\n", udev->name) : 0;         \
        usb_unlock_device(udev);                                                 \
        return retval;                                                           \
    }                                                                            \
    DEVICE_ATTR(name, 0444, name##_show, nullptr);

usb_string_attr(product)
usb_string_attr(manufacturer)
usb_string_attr(serial)

attribute* dev_string_attrs[] = {&dev_attr_manufacturer.attr, &dev_attr_product.attr, &dev_attr_serial.attr,
                                 nullptr};

umode_t dev_string_attrs_are_visible(kobject* kobj, attribute* a, int)
{
    usb_device* udev = to_usb_device(kobj_to_dev(kobj));
    if (a == &dev_attr_manufacturer.attr)
        return udev->manufacturer ? a->mode : 0;
    if (a == &dev_attr_product.attr)
        return udev->product ? a->mode : 0;
    if (a == &dev_attr_serial.attr)
        return udev->serial ? a->mode : 0;
    return a->mode;
}

const attribute_group dev_string_attr_grp = {.is_visible = dev_string_attrs_are_visible,
                                             .attrs = dev_string_attrs};

ssize_t read_descriptors(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    return usb_descriptors_read(to_usb_device(kobj_to_dev(kobj)), buf, off, count);
}

bin_attribute dev_bin_attr_descriptors = {
    .attr = {"descriptors", 0444},
    .size = 18 + 65535,
    .read = read_descriptors,
};

// Interface files, all of the current setting.
#define usb_intf_attr(field, format_string)                                       \
    ssize_t field##_show(device* dev, device_attribute*, char* buf)                \
    {                                                                              \
        usb_interface* intf = to_usb_interface(dev);                               \
        return sprintf(buf, format_string, intf->cur_altsetting->desc.field);      \
    }                                                                              \
    DEVICE_ATTR(field, 0444, field##_show, nullptr);

usb_intf_attr(bInterfaceNumber, "%02x\n")
usb_intf_attr(bAlternateSetting, "%2d\n")
usb_intf_attr(bNumEndpoints, "%02x\n")
usb_intf_attr(bInterfaceClass, "%02x\n")
usb_intf_attr(bInterfaceSubClass, "%02x\n")
usb_intf_attr(bInterfaceProtocol, "%02x\n")

ssize_t interface_show(device* dev, device_attribute*, char* buf)
{
    char* string = to_usb_interface(dev)->cur_altsetting->string;
    if (!string)
        return 0;
    return sprintf(buf, "%s\n", string);
}
DEVICE_ATTR(interface, 0444, interface_show, nullptr);

ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    usb_host_interface* alt = intf->cur_altsetting;
    return sprintf(buf, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n",
                   udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
                   udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass,
                   udev->descriptor.bDeviceProtocol, alt->desc.bInterfaceClass, alt->desc.bInterfaceSubClass,
                   alt->desc.bInterfaceProtocol, alt->desc.bInterfaceNumber);
}
DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);

ssize_t supports_autosuspend_show(device* dev, device_attribute*, char* buf)
{
    device_lock(dev->parent);
    int s = !dev->driver || to_usb_driver(dev->driver)->supports_autosuspend;
    device_unlock(dev->parent);
    return sprintf(buf, "%u\n", s);
}
DEVICE_ATTR(supports_autosuspend, 0444, supports_autosuspend_show, nullptr);

attribute* intf_attrs[] = {
    &dev_attr_bInterfaceNumber.attr, &dev_attr_bAlternateSetting.attr, &dev_attr_bNumEndpoints.attr,
    &dev_attr_bInterfaceClass.attr, &dev_attr_bInterfaceSubClass.attr, &dev_attr_bInterfaceProtocol.attr,
    &dev_attr_modalias.attr, &dev_attr_supports_autosuspend.attr, nullptr,
};
const attribute_group intf_attr_grp = {.attrs = intf_attrs};

#define usb_intf_assoc_attr(field, format_string)                                 \
    ssize_t iad_##field##_show(device* dev, device_attribute*, char* buf)          \
    {                                                                              \
        usb_interface* intf = to_usb_interface(dev);                               \
        return sprintf(buf, format_string, intf->intf_assoc->field);               \
    }                                                                              \
    DEVICE_ATTR(iad_##field, 0444, iad_##field##_show, nullptr);

usb_intf_assoc_attr(bFirstInterface, "%02x\n")
usb_intf_assoc_attr(bInterfaceCount, "%02d\n")
usb_intf_assoc_attr(bFunctionClass, "%02x\n")
usb_intf_assoc_attr(bFunctionSubClass, "%02x\n")
usb_intf_assoc_attr(bFunctionProtocol, "%02x\n")

attribute* intf_assoc_attrs[] = {
    &dev_attr_iad_bFirstInterface.attr, &dev_attr_iad_bInterfaceCount.attr, &dev_attr_iad_bFunctionClass.attr,
    &dev_attr_iad_bFunctionSubClass.attr, &dev_attr_iad_bFunctionProtocol.attr, nullptr,
};

umode_t intf_assoc_attrs_are_visible(kobject* kobj, attribute* a, int)
{
    usb_interface* intf = to_usb_interface(kobj_to_dev(kobj));
    return intf->intf_assoc ? a->mode : 0;
}

const attribute_group intf_assoc_attr_grp = {.is_visible = intf_assoc_attrs_are_visible,
                                             .attrs = intf_assoc_attrs};

} // namespace

extern "C" {

const attribute_group* usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, nullptr};
const attribute_group* usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp, nullptr};

ssize_t usb_descriptors_read(usb_device* udev, char* buf, loff_t off, size_t count)
{
    size_t nleft = count;
    size_t srclen, n;
    int cfgno;
    const char* src;

    // The device descriptor, then each configuration's raw set as parsed.
    for (cfgno = -1; cfgno < udev->descriptor.bNumConfigurations && nleft > 0; ++cfgno) {
        if (cfgno < 0) {
            src = (const char*)&udev->descriptor;
            srclen = sizeof(usb_device_descriptor);
        } else {
            src = udev->rawdescriptors[cfgno];
            srclen = udev->config[cfgno].desc.wTotalLength;
        }
        if (off < (loff_t)srclen) {
            n = min(nleft, srclen - (size_t)off);
            memcpy(buf, src + off, n);
            nleft -= n;
            buf += n;
            off = 0;
        } else {
            off -= srclen;
        }
    }
    return count - nleft;
}

int usb_create_sysfs_dev_files(usb_device* udev)
{
    return device_create_bin_file(&udev->dev, &dev_bin_attr_descriptors);
}

void usb_remove_sysfs_dev_files(usb_device* udev)
{
    device_remove_bin_file(&udev->dev, &dev_bin_attr_descriptors);
}

void usb_create_sysfs_intf_files(usb_interface* intf)
{
    usb_device* udev = interface_to_usbdev(intf);
    usb_host_interface* alt = intf->cur_altsetting;

    if (intf->sysfs_files_created || intf->unregistering)
        return;
    if (!alt->string && !(udev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
        alt->string = usb_cache_string(udev, alt->desc.iInterface);
    if (alt->string && device_create_file(&intf->dev, &dev_attr_interface))
        ; // the file is a courtesy: the interface works without it
    intf->sysfs_files_created = 1;
}

void usb_remove_sysfs_intf_files(usb_interface* intf)
{
    if (!intf->sysfs_files_created)
        return;
    device_remove_file(&intf->dev, &dev_attr_interface);
    intf->sysfs_files_created = 0;
}

} // extern "C"
