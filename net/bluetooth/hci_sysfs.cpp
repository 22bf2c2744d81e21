// Controllers and links in sysfs: the class "bluetooth", the "host" device
// of every controller and the "link" device of every link, with their
// attribute files.
#include <net/bluetooth/hci_core.h>

#include <drelm/errno.h>
#include <drelm/kstrtox.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

constinit device_class* bt_class = nullptr;

const char* link_typetostr(int type)
{
    switch (type) {
    case ACL_LINK:
        return "ACL";
    case SCO_LINK:
        return "SCO";
    case ESCO_LINK:
        return "eSCO";
    case LE_LINK:
        return "LE";
    default:
        return "UNKNOWN";
    }
}

const char* bus_name(int bus)
{
    constexpr const char* names[] = {"VIRTUAL", "USB", "PCCARD", "UART", "RS232", "PCI", "SDIO"};
    return bus >= 0 && bus < 7 ? names[bus] : "UNKNOWN";
}

const char* host_typetostr(int type)
{
    switch (type) {
    case HCI_BREDR:
        return "BR/EDR";
    case HCI_AMP:
        return "AMP";
    default:
        return "UNKNOWN";
    }
}

ssize_t show_features(const u8* f, char* buf)
{
    return sprintf(buf, "0x%02x%02x%02x%02x%02x%02x%02x%02x\n", f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
}

ssize_t link_type_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", link_typetostr(to_hci_conn(dev)->type));
}
ssize_t link_address_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%pMR\n", &to_hci_conn(dev)->dst);
}
ssize_t link_features_show(device* dev, device_attribute*, char* buf)
{
    return show_features(to_hci_conn(dev)->features, buf);
}

device_attribute link_attr_type = __ATTR(type, 0444, link_type_show, nullptr);
device_attribute link_attr_address = __ATTR(address, 0444, link_address_show, nullptr);
device_attribute link_attr_features = __ATTR(features, 0444, link_features_show, nullptr);

attribute* bt_link_attrs[] = {&link_attr_type.attr, &link_attr_address.attr, &link_attr_features.attr, nullptr};
attribute_group bt_link_group = {.attrs = bt_link_attrs};
const attribute_group* bt_link_groups[] = {&bt_link_group, nullptr};

void bt_link_release(device* dev) { kfree(to_hci_conn(dev)); }

const device_type bt_link = {
    .name = "link",
    .groups = bt_link_groups,
    .release = bt_link_release,
};

ssize_t bus_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", bus_name(to_hci_dev(dev)->bus));
}
ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", host_typetostr(to_hci_dev(dev)->dev_type));
}
ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    hci_dev* hdev = to_hci_dev(dev);
    char name[HCI_MAX_NAME_LENGTH + 1];
    int i;
    for (i = 0; i < HCI_MAX_NAME_LENGTH; i++)
        name[i] = hdev->dev_name[i];
    name[HCI_MAX_NAME_LENGTH] = '\0';
    return sprintf(buf, "%s\n", name);
}
ssize_t class_show(device* dev, device_attribute*, char* buf)
{
    hci_dev* hdev = to_hci_dev(dev);
    return sprintf(buf, "0x%.2x%.2x%.2x\n", hdev->dev_class[2], hdev->dev_class[1], hdev->dev_class[0]);
}
ssize_t address_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%pMR\n", &to_hci_dev(dev)->bdaddr);
}
ssize_t features_show(device* dev, device_attribute*, char* buf)
{
    return show_features(to_hci_dev(dev)->features, buf);
}
ssize_t manufacturer_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_hci_dev(dev)->manufacturer);
}
ssize_t hci_version_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_hci_dev(dev)->hci_ver);
}
ssize_t hci_revision_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_hci_dev(dev)->hci_rev);
}
ssize_t idle_timeout_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_hci_dev(dev)->idle_timeout);
}
ssize_t idle_timeout_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned int val;
    int rv = kstrtouint(buf, 0, &val);
    if (rv < 0)
        return rv;
    if (val != 0 && (val < 500 || val > 3600000))
        return -EINVAL;
    to_hci_dev(dev)->idle_timeout = val;
    return count;
}
ssize_t sniff_max_interval_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_hci_dev(dev)->sniff_max_interval);
}
ssize_t sniff_max_interval_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    hci_dev* hdev = to_hci_dev(dev);
    u16 val;
    int rv = kstrtou16(buf, 0, &val);
    if (rv < 0)
        return rv;
    if (val == 0 || val % 2 || val < hdev->sniff_min_interval)
        return -EINVAL;
    hdev->sniff_max_interval = val;
    return count;
}
ssize_t sniff_min_interval_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_hci_dev(dev)->sniff_min_interval);
}
ssize_t sniff_min_interval_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    hci_dev* hdev = to_hci_dev(dev);
    u16 val;
    int rv = kstrtou16(buf, 0, &val);
    if (rv < 0)
        return rv;
    if (val == 0 || val % 2 || val > hdev->sniff_max_interval)
        return -EINVAL;
    hdev->sniff_min_interval = val;
    return count;
}

device_attribute host_attr_bus = __ATTR(bus, 0444, bus_show, nullptr);
device_attribute host_attr_type = __ATTR(type, 0444, type_show, nullptr);
device_attribute host_attr_name = __ATTR(name, 0444, name_show, nullptr);
device_attribute host_attr_class = __ATTR(class, 0444, class_show, nullptr);
device_attribute host_attr_address = __ATTR(address, 0444, address_show, nullptr);
device_attribute host_attr_features = __ATTR(features, 0444, features_show, nullptr);
device_attribute host_attr_manufacturer = __ATTR(manufacturer, 0444, manufacturer_show, nullptr);
device_attribute host_attr_hci_version = __ATTR(hci_version, 0444, hci_version_show, nullptr);
device_attribute host_attr_hci_revision = __ATTR(hci_revision, 0444, hci_revision_show, nullptr);
device_attribute host_attr_idle_timeout = __ATTR(idle_timeout, 0644, idle_timeout_show, idle_timeout_store);
device_attribute host_attr_sniff_max = __ATTR(sniff_max_interval, 0644, sniff_max_interval_show,
                                              sniff_max_interval_store);
device_attribute host_attr_sniff_min = __ATTR(sniff_min_interval, 0644, sniff_min_interval_show,
                                              sniff_min_interval_store);

attribute* bt_host_attrs[] = {
    &host_attr_bus.attr,          &host_attr_type.attr,         &host_attr_name.attr,
    &host_attr_class.attr,        &host_attr_address.attr,      &host_attr_features.attr,
    &host_attr_manufacturer.attr, &host_attr_hci_version.attr,  &host_attr_hci_revision.attr,
    &host_attr_idle_timeout.attr, &host_attr_sniff_max.attr,    &host_attr_sniff_min.attr,
    nullptr,
};
attribute_group bt_host_group = {.attrs = bt_host_attrs};
const attribute_group* bt_host_groups[] = {&bt_host_group, nullptr};

void bt_host_release(device* dev) { kfree(to_hci_dev(dev)); }

const device_type bt_host = {
    .name = "host",
    .groups = bt_host_groups,
    .release = bt_host_release,
};

int match_tty(device* dev, void*) { return !strncmp(dev_name(dev), "rfcomm", 6); }

} // namespace

extern "C" {

void hci_conn_init_sysfs(hci_conn* conn)
{
    conn->dev.type = &bt_link;
    conn->dev.dev_class = bt_class;
    conn->dev.parent = &conn->hdev->dev;
    device_initialize(&conn->dev);
}

void hci_conn_add_sysfs(hci_conn* conn)
{
    hci_dev* hdev = conn->hdev;
    dev_set_name(&conn->dev, "%s:%d", hdev->name, conn->handle);
    if (device_add(&conn->dev) < 0) {
        BT_ERR("Failed to register connection device\n");
        return;
    }
    hci_dev_hold(hdev);
}

void hci_conn_del_sysfs(hci_conn* conn)
{
    hci_dev* hdev = conn->hdev;
    if (!device_is_registered(&conn->dev)) {
        // Never shown: the record has only its initial reference.
        put_device(&conn->dev);
        return;
    }
    while (device* dev = device_find_child(&conn->dev, nullptr, match_tty)) {
        device_move(dev, nullptr, 0);
        put_device(dev);
    }
    device_del(&conn->dev);
    put_device(&conn->dev);
    hci_dev_put(hdev);
}

void hci_init_sysfs(hci_dev* hdev)
{
    hdev->dev.type = &bt_host;
    hdev->dev.dev_class = bt_class;
    __module_get(THIS_MODULE);
    device_initialize(&hdev->dev);
}

int hci_add_sysfs(hci_dev* hdev)
{
    dev_set_name(&hdev->dev, "%s", hdev->name);
    return device_add(&hdev->dev);
}

void hci_del_sysfs(hci_dev* hdev) { device_del(&hdev->dev); }

int bt_sysfs_init(void)
{
    bt_class = class_create(THIS_MODULE, "bluetooth");
    return PTR_RET(bt_class);
}

void bt_sysfs_cleanup(void) { class_destroy(bt_class); }

} // extern "C"
