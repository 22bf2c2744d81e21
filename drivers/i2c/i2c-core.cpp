// The I2C core: adapter numbering and registration, clients created from
// board tables, detection, probing or sysfs, drivers matched by name, and
// plain transfers serialised per physical bus with retries.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/i2c.h>
#include <drelm/idr.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kstrtox.h>
#include <drelm/preempt.h>
#include <drelm/irqflags.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Runs the bus "i2c", on which adapters and their clients are both devices, told apart by device
// type. An adapter gets a number from the idr, is registered, gains the clients of the board list
// and is then shown to the drivers present; a driver registered later is shown the existing
// adapters, so detection happens whichever side comes first. core_lock guards the idr and the
// drivers' lists of detected clients and is held across these walks, so their callbacks must not
// take it. Transfers use another lock, that of the topmost adapter.
DEFINE_MUTEX(core_lock);
idr i2c_adapter_idr = IDR_INIT(i2c_adapter_idr);
// Lowest number handed out dynamically. i2c_register_board_info pushes it above the numbers it is
// given, which keeps those free for i2c_add_numbered_adapter.
int __i2c_first_dynamic_bus_num;
// True while the bus type is registered; adapters and drivers that come earlier are turned away
// with -EAGAIN.
bool i2c_bus_registered;
class_compat* i2c_adapter_compat_class;

DECLARE_RWSEM(__i2c_board_lock);
LIST_HEAD(__i2c_board_list);

struct i2c_devinfo {
    list_head list;
    int busnum;
    i2c_board_info board_info;
};

const i2c_device_id* i2c_match_id(const i2c_device_id* id, const i2c_client* client)
{
    for (; id->name[0]; id++)
        if (!strcmp(client->name, id->name))
            return id;
    return nullptr;
}

// Adapter and client attributes.
ssize_t show_name(device* dev, device_attribute*, char* buf)
{
    const char* name = dev->type == &i2c_client_type ? to_i2c_client(dev)->name : to_i2c_adapter(dev)->name;
    return snprintf(buf, 4096, "%s\n", name);
}

ssize_t show_modalias(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 4096, "i2c:%s\n", to_i2c_client(dev)->name);
}

device_attribute dev_attr_name = {{"name", 0444}, show_name, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, show_modalias, nullptr};

// Parses an address as a 16-bit number with an optional base prefix;
// what follows may only be one newline.
int parse_address(const char* p, size_t count, unsigned short* addr, const char* what, i2c_adapter* adap)
{
    char buf[32];
    size_t len = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    memcpy(buf, p, len);
    buf[len] = 0;
    char* end = buf;
    unsigned long value = 0;
    // Requiring a digit rules out signs and leading blanks. Base 0 lets the prefix decide: "0x50"
    // is 80, "50" is fifty.
    if (buf[0] >= '0' && buf[0] <= '9')
        value = simple_strtoul(buf, &end, 0);
    if (end == buf || value > 0xffff) {
        dev_err(&adap->dev, "%s: Can't parse I2C address\n", what);
        return -EINVAL;
    }
    if (*end == '\n')
        end++;
    // For "0x50\n" end has moved by 5, the whole length; in "0x50 1\n" it stops at the blank after
    // 4 and the input is refused. Text longer than 31 characters was cut above and fails on len <
    // count.
    if (end != buf + len || len < count) {
        dev_err(&adap->dev, "%s: Extra parameters\n", what);
        return -EINVAL;
    }
    *addr = value;
    return 0;
}

// Takes a name and an address, as in "eeprom 0x50\n": the blank at offset 6 ends the name and the
// 5 characters from offset 7 go to parse_address. No flags can be given, so the client is a 7-bit
// one. Success returns count, telling sysfs that all input was used.
ssize_t i2c_sysfs_new_device(device* dev, device_attribute*, const char* buf, size_t count)
{
    i2c_adapter* adap = to_i2c_adapter(dev);
    i2c_board_info info = {};

    const char* blank = (const char*)memchr(buf, ' ', count);
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    if (blank - buf > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(info.type, buf, blank - buf);
    int res = parse_address(blank + 1, count - (blank + 1 - buf), &info.addr, "new_device", adap);
    if (res)
        return res;

    i2c_client* client = i2c_new_device(adap, &info);
    if (!client)
        return -EINVAL;
    mutex_lock(&adap->userspace_clients_lock);
    list_add_tail(&client->detected, &adap->userspace_clients);
    mutex_unlock(&adap->userspace_clients_lock);
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return count;
}

// Removes the first client on the userspace list with the given address; clients from other
// sources, such as board tables, give -ENOENT. The lock stays held during the unregistering, so a
// second writer can't find the same client.
ssize_t i2c_sysfs_delete_device(device* dev, device_attribute*, const char* buf, size_t count)
{
    i2c_adapter* adap = to_i2c_adapter(dev);
    unsigned short addr;
    int res = parse_address(buf, count, &addr, "delete_device", adap);
    if (res)
        return res;

    res = -ENOENT;
    mutex_lock(&adap->userspace_clients_lock);
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &adap->userspace_clients)
    {
        i2c_client* client = list_entry(pos, i2c_client, detected);
        if (client->addr == addr) {
            dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
            list_del(&client->detected);
            i2c_unregister_device(client);
            res = count;
            break;
        }
    }
    mutex_unlock(&adap->userspace_clients_lock);
    if (res < 0)
        dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return res;
}

device_attribute dev_attr_new_device = {{"new_device", 0200}, nullptr, i2c_sysfs_new_device};
device_attribute dev_attr_delete_device = {{"delete_device", 0200}, nullptr, i2c_sysfs_delete_device};

attribute* i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr, &dev_attr_delete_device.attr,
                                  nullptr};
const attribute_group i2c_adapter_attr_group = {.attrs = i2c_adapter_attrs};
const attribute_group* i2c_adapter_attr_groups[] = {&i2c_adapter_attr_group, nullptr};

attribute* i2c_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
const attribute_group i2c_dev_attr_group = {.attrs = i2c_dev_attrs};
const attribute_group* i2c_dev_attr_groups[] = {&i2c_dev_attr_group, nullptr};

// Gives userspace the same string as the modalias file, so that a module can be loaded by it; a
// client named "eeprom" yields "i2c:eeprom".
int i2c_device_uevent(device* dev, kobj_uevent_env* env)
{
    if (add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(dev)->name))
        return -ENOMEM;
    return 0;
}

// Runs when the last reference to a client is dropped. A registered client is freed here, so
// i2c_unregister_device must not be followed by kfree.
void i2c_client_dev_release(device* dev) { kfree(to_i2c_client(dev)); }
// The adapter's memory is not freed here; i2c_del_adapter waits for this signal before it returns
// the structure to its caller.
void i2c_adapter_dev_release(device* dev) { complete(&to_i2c_adapter(dev)->dev_released); }

// Range for explicitly created clients: 0 to 0x3ff with ten bits, 1 to 0x7f with seven. It is
// wider than the range for probing, so 0x03 can be created but is not probed.
int i2c_check_client_addr_validity(const i2c_client* client)
{
    if (client->flags & I2C_CLIENT_TEN) {
        if (client->addr > 0x3ff)
            return -EINVAL;
    } else {
        if (client->addr == 0x00 || client->addr > 0x7f)
            return -EINVAL;
    }
    return 0;
}

// Addresses a probe may try: the reserved ranges at both ends are out.
int i2c_check_addr_validity(unsigned short addr) { return addr < 0x08 || addr > 0x77 ? -EINVAL : 0; }

// Callback for device_for_each_child, which stops at the first nonzero result. Child adapters
// count as free here, since they fail i2c_verify_client.
int __i2c_check_addr_busy(device* dev, void* addrp)
{
    i2c_client* client = i2c_verify_client(dev);
    int addr = *(int*)addrp;
    return client && client->addr == addr ? -EBUSY : 0;
}

// Walks down: a child that is itself an adapter is a mux segment hanging off this bus, so its
// children are searched as well, to any depth.
int i2c_check_mux_children(device* dev, void* addrp)
{
    if (dev->type == &i2c_adapter_type) {
        int result = device_for_each_child(dev, addrp, i2c_check_mux_children);
        if (result)
            return result;
        return 0;
    }
    return __i2c_check_addr_busy(dev, addrp);
}

i2c_adapter* i2c_parent_is_i2c_adapter(const i2c_adapter* adap)
{
    device* parent = adap->dev.parent;
    return parent && parent->type == &i2c_adapter_type ? to_i2c_adapter(parent) : nullptr;
}

// Walks up: checks the clients directly on this adapter, then those of each adapter above it.
// Clients behind sibling segments are left out, so two segments of one mux may use the same
// address.
int i2c_check_mux_parents(i2c_adapter* adapter, int addr)
{
    i2c_adapter* parent = i2c_parent_is_i2c_adapter(adapter);
    int result = device_for_each_child(&adapter->dev, &addr, __i2c_check_addr_busy);
    if (!result && parent)
        result = i2c_check_mux_parents(parent, addr);
    return result;
}

// Combines both walks. The upward one starts at the parent because the downward one covers this
// adapter itself. Returns -EBUSY if the address is taken, otherwise 0.
int i2c_check_addr_busy(i2c_adapter* adapter, int addr)
{
    i2c_adapter* parent = i2c_parent_is_i2c_adapter(adapter);
    int result = 0;
    if (parent)
        result = i2c_check_mux_parents(parent, addr);
    if (!result)
        result = device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
    return result;
}

i2c_adapter* root_adapter(i2c_adapter* adap)
{
    i2c_adapter* parent;
    while ((parent = i2c_parent_is_i2c_adapter(adap)) != nullptr)
        adap = parent;
    return adap;
}

// Tries one address for a driver. Returns 0 where the scan should go on, including for a busy
// address, no answer and -ENODEV from detect; an invalid address or another error ends the scan.
int i2c_detect_address(i2c_client* temp_client, i2c_driver* driver)
{
    i2c_adapter* adapter = temp_client->adapter;
    int addr = temp_client->addr;

    if (i2c_check_addr_validity(addr) < 0) {
        dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
        return -EINVAL;
    }
    if (i2c_check_addr_busy(adapter, addr))
        return 0;
    if (!i2c_default_probe(adapter, addr))
        return 0;

    i2c_board_info info = {};
    info.addr = addr;
    // temp_client is never registered; detect uses it to talk to the chip and must fill in
    // info.type, from which the real client is made.
    int err = driver->detect(temp_client, &info);
    if (err)
        return err == -ENODEV ? 0 : err;

    if (info.type[0] == '\0') {
        dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
    } else {
        i2c_client* client = i2c_new_device(adapter, &info);
        if (client)
            list_add_tail(&client->detected, &driver->clients);
        else
            dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
    }
    return 0;
}

// Skips, without an error, a driver that has no detect method or address list or shares no class
// bit with the adapter. One scratch client serves the whole list up to I2C_CLIENT_END.
int i2c_detect(i2c_adapter* adapter, i2c_driver* driver)
{
    const unsigned short* address_list = driver->address_list;
    if (!driver->detect || !address_list)
        return 0;
    if (!(adapter->class_ & driver->class_))
        return 0;

    auto* temp_client = (i2c_client*)kzalloc(sizeof(i2c_client), GFP_KERNEL);
    if (!temp_client)
        return -ENOMEM;
    temp_client->adapter = adapter;
    int err = 0;
    for (int i = 0; address_list[i] != I2C_CLIENT_END; i++) {
        temp_client->addr = address_list[i];
        err = i2c_detect_address(temp_client, driver);
        if (err)
            break;
    }
    kfree(temp_client);
    return err;
}

// Called with core_lock held, which protects the driver's clients list that detection fills. It
// returns 0 whatever detection yields, so a walk over drivers goes on to the next one.
int i2c_do_add_adapter(i2c_driver* driver, i2c_adapter* adap)
{
    i2c_detect(adap, driver);
    if (driver->attach_adapter) {
        dev_warn(&adap->dev, "%s: attach_adapter method is deprecated\n", driver->driver.name);
        dev_warn(&adap->dev, "Please use another way to instantiate your i2c_client\n");
        driver->attach_adapter(adap);
    }
    return 0;
}

int __process_new_adapter(device_driver* d, void* data)
{
    return i2c_do_add_adapter(to_i2c_driver(d), (i2c_adapter*)data);
}

// Reverses i2c_do_add_adapter, also under core_lock. Only clients this driver detected on this
// adapter are removed; the safe walk is needed because unregistering can free the node it stands
// on.
int i2c_do_del_adapter(i2c_driver* driver, i2c_adapter* adapter)
{
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &driver->clients)
    {
        i2c_client* client = list_entry(pos, i2c_client, detected);
        if (client->adapter == adapter) {
            list_del(&client->detected);
            i2c_unregister_device(client);
        }
    }
    if (!driver->detach_adapter)
        return 0;
    dev_warn(&adapter->dev, "%s: detach_adapter method is deprecated\n", driver->driver.name);
    int res = driver->detach_adapter(adapter);
    if (res)
        dev_err(&adapter->dev, "detach_adapter failed (%d) for driver [%s]\n", res, driver->driver.name);
    return res;
}

int __process_removed_adapter(device_driver* d, void* data)
{
    return i2c_do_del_adapter(to_i2c_driver(d), (i2c_adapter*)data);
}

// An entry that fails is logged and the rest are still tried. Entries stay on the list, so an
// adapter added again under the same number gets its clients again.
void i2c_scan_static_board_info(i2c_adapter* adapter)
{
    down_read(&__i2c_board_lock);
    for (i2c_devinfo* devinfo : list_entries(&__i2c_board_list, &i2c_devinfo::list))
        if (devinfo->busnum == adapter->nr && !i2c_new_device(adapter, &devinfo->board_info))
            dev_err(&adapter->dev, "Can't create device at 0x%02x\n", devinfo->board_info.addr);
    up_read(&__i2c_board_lock);
}

// Common end of both add functions, entered with the number already reserved in the idr and
// core_lock not held. A failure goes to out_list, which gives the number back.
int i2c_register_adapter(i2c_adapter* adap)
{
    int res = 0;
    if (WARN_ON(!i2c_bus_registered)) {
        res = -EAGAIN;
        goto out_list;
    }
    if (!adap->name[0]) {
        pr_err("i2c-core: Attempt to register an adapter with no name!\n");
        res = -EINVAL;
        goto out_list;
    }
    if (!adap->algo) {
        pr_err("i2c-core: Attempt to register adapter '%s' with no algo!\n", adap->name);
        res = -EINVAL;
        goto out_list;
    }

    rt_mutex_init(&adap->bus_lock);
    mutex_init(&adap->userspace_clients_lock);
    INIT_LIST_HEAD(&adap->userspace_clients);
    if (adap->timeout == 0)
        adap->timeout = HZ;

    dev_set_name(&adap->dev, "i2c-%d", adap->nr);
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &i2c_adapter_type;
    init_completion(&adap->dev_released);
    res = device_register(&adap->dev);
    if (res)
        goto out_list;

    if (class_compat_create_link(i2c_adapter_compat_class, &adap->dev, adap->dev.parent))
        dev_warn(&adap->dev, "Failed to create compatibility class link\n");

    // Board clients are created before the drivers run their detection, so that their addresses
    // already count as busy.
    if (adap->nr < __i2c_first_dynamic_bus_num)
        i2c_scan_static_board_info(adap);

    mutex_lock(&core_lock);
    bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_new_adapter);
    mutex_unlock(&core_lock);
    return 0;

out_list:
    mutex_lock(&core_lock);
    idr_remove(&i2c_adapter_idr, adap->nr);
    mutex_unlock(&core_lock);
    return res;
}

int __unregister_client(device* dev, void*)
{
    i2c_client* client = i2c_verify_client(dev);
    if (client && strcmp(client->name, "dummy"))
        i2c_unregister_device(client);
    return 0;
}

int __unregister_dummy(device* dev, void*)
{
    i2c_client* client = i2c_verify_client(dev);
    if (client)
        i2c_unregister_device(client);
    return 0;
}

int i2c_do_add_adapter_after(device* dev, void* data)
{
    i2c_adapter* adap = i2c_verify_adapter(dev);
    if (adap)
        i2c_do_add_adapter((i2c_driver*)data, adap);
    return 0;
}

int __process_removed_driver(device* dev, void* data)
{
    i2c_adapter* adap = i2c_verify_adapter(dev);
    if (adap)
        i2c_do_del_adapter((i2c_driver*)data, adap);
    return 0;
}

int dummy_probe(i2c_client*, const i2c_device_id*) { return 0; }
int dummy_remove(i2c_client*) { return 0; }

const i2c_device_id dummy_id[] = {{"dummy", 0}, {}};
// Binds to the clients made by i2c_new_dummy, which only need to occupy an address. There is
// nothing to set up, so both methods just succeed.
i2c_driver dummy_driver = {
    .probe = dummy_probe,
    .remove = dummy_remove,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
};

int __init i2c_init(void)
{
    int retval = bus_register(&i2c_bus_type);
    if (retval)
        return retval;
    // Must be set before i2c_register_driver below, which refuses to work without it. The labels
    // at the end undo the steps in reverse order.
    i2c_bus_registered = true;
    i2c_adapter_compat_class = class_compat_register("i2c-adapter");
    if (!i2c_adapter_compat_class) {
        retval = -ENOMEM;
        goto bus_err;
    }
    retval = i2c_register_driver(nullptr, &dummy_driver);
    if (retval)
        goto class_err;
    return 0;
class_err:
    class_compat_unregister(i2c_adapter_compat_class);
bus_err:
    i2c_bus_registered = false;
    bus_unregister(&i2c_bus_type);
    return retval;
}
postcore_initcall(i2c_init);

// Adapters sit on the same bus but fail i2c_verify_client, so no driver is bound to them. Clients
// match by name through the id table; a driver without a table matches nothing.
int i2c_device_match(device* dev, device_driver* drv)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client)
        return 0;
    i2c_driver* driver = to_i2c_driver(drv);
    return driver->id_table && i2c_match_id(driver->id_table, client) != nullptr;
}

int i2c_device_probe(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client)
        return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    if (!driver->probe || !driver->id_table)
        return -ENODEV;
    // Set before the probe so that the driver can rely on it there, and cleared if the probe
    // fails, so that i2c_cmd doesn't call into a driver that is not bound.
    client->driver = driver;
    if (!dev->power.can_wakeup)
        dev->power.can_wakeup = !!(client->flags & I2C_CLIENT_WAKE);
    int status = driver->probe(client, i2c_match_id(driver->id_table, client));
    if (status) {
        client->driver = nullptr;
        i2c_set_clientdata(client, nullptr);
    }
    return status;
}

int i2c_device_remove(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    int status = 0;
    if (driver->remove)
        status = driver->remove(client);
    if (status == 0) {
        client->driver = nullptr;
        i2c_set_clientdata(client, nullptr);
    }
    return status;
}

void i2c_device_shutdown(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    if (driver->shutdown)
        driver->shutdown(client);
}

}  // namespace

extern "C" {

bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};
EXPORT_SYMBOL(i2c_bus_type);

const device_type i2c_adapter_type = {
    .groups = i2c_adapter_attr_groups,
    .release = i2c_adapter_dev_release,
};
EXPORT_SYMBOL(i2c_adapter_type);

const device_type i2c_client_type = {
    .groups = i2c_dev_attr_groups,
    .uevent = i2c_device_uevent,
    .release = i2c_client_dev_release,
};

i2c_client* i2c_verify_client(device* dev)
{
    return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}
EXPORT_SYMBOL(i2c_verify_client);

i2c_adapter* i2c_verify_adapter(device* dev)
{
    return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}
EXPORT_SYMBOL(i2c_verify_adapter);

// Locks the whole tree of mux segments through its topmost adapter. The holder must use
// __i2c_transfer, as i2c_transfer would wait for the same lock.
void i2c_lock_adapter(i2c_adapter* adap) { rt_mutex_lock(&root_adapter(adap)->bus_lock); }
EXPORT_SYMBOL(i2c_lock_adapter);

void i2c_unlock_adapter(i2c_adapter* adap) { rt_mutex_unlock(&root_adapter(adap)->bus_lock); }
EXPORT_SYMBOL(i2c_unlock_adapter);

// Queues clients for adapters registered later; one already registered is not revisited. With
// busnum 2 the dynamic numbers start at 3 or higher. After -ENOMEM the entries added so far
// remain.
int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned len)
{
    int status = 0;
    down_write(&__i2c_board_lock);
    if (busnum >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = busnum + 1;
    for (; len; len--, info++) {
        auto* devinfo = (i2c_devinfo*)kzalloc(sizeof(i2c_devinfo), GFP_KERNEL);
        if (!devinfo) {
            pr_debug("i2c-core: can't register boardinfo!\n");
            status = -ENOMEM;
            break;
        }
        devinfo->busnum = busnum;
        devinfo->board_info = *info;
        list_add_tail(&devinfo->list, &__i2c_board_list);
    }
    up_write(&__i2c_board_lock);
    return status;
}

// Builds a client from info and registers it, which can bind a driver before the function returns.
// Returns null on failure, with the reason only in the log.
i2c_client* i2c_new_device(i2c_adapter* adap, const i2c_board_info* info)
{
    auto* client = (i2c_client*)kzalloc(sizeof(i2c_client), GFP_KERNEL);
    if (!client)
        return nullptr;
    client->adapter = adap;
    client->dev.platform_data = info->platform_data;
    if (info->archdata)
        client->dev.archdata = *info->archdata;
    client->flags = info->flags;
    client->addr = info->addr;
    client->irq = info->irq;
    strncpy(client->name, info->type, sizeof(client->name) - 1);
    INIT_LIST_HEAD(&client->detected);

    int status = i2c_check_client_addr_validity(client);
    if (status) {
        dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CLIENT_TEN ? 10 : 7,
                client->addr);
        kfree(client);
        return nullptr;
    }
    status = i2c_check_addr_busy(adap, client->addr);
    if (status)
        goto out_err;

    client->dev.parent = &client->adapter->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.type = &i2c_client_type;
    client->dev.of_node = info->of_node;
    // On bus 1 the 7-bit address 0x50 gives "1-0050" and the ten-bit address 0x150 gives "1-a150",
    // so the two kinds never share a name.
    dev_set_name(&client->dev, "%d-%04x", adap->nr,
                 client->addr | ((client->flags & I2C_CLIENT_TEN) ? 0xa000 : 0));
    status = device_register(&client->dev);
    if (status) {
        // Once device_register has run, the reference count owns the client and put_device frees
        // it through the release method. The message therefore reads info, while out_err may still
        // read client and kfree it.
        put_device(&client->dev);
        dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", info->type, info->addr,
                status);
        return nullptr;
    }
    return client;

out_err:
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    kfree(client);
    return nullptr;
}
EXPORT_SYMBOL(i2c_new_device);

void i2c_unregister_device(i2c_client* client) { device_unregister(&client->dev); }
EXPORT_SYMBOL(i2c_unregister_device);

i2c_client* i2c_new_dummy(i2c_adapter* adapter, u16 address)
{
    i2c_board_info info = {};
    strcpy(info.type, "dummy");
    info.addr = address;
    return i2c_new_device(adapter, &info);
}
EXPORT_SYMBOL(i2c_new_dummy);

// Creates a client at the first address in the list that is valid, free and answers the probe, a
// nonzero result meaning yes. That address is written into the caller's info. Unlike in detection,
// an invalid address is skipped and doesn't end the scan.
i2c_client* i2c_new_probed_device(i2c_adapter* adap, i2c_board_info* info, const unsigned short* addr_list,
                                  int (*probe)(i2c_adapter* adap, unsigned short addr))
{
    if (!probe)
        probe = i2c_default_probe;
    int i;
    for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
        if (i2c_check_addr_validity(addr_list[i]) < 0) {
            dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
            continue;
        }
        if (i2c_check_addr_busy(adap, addr_list[i]))
            continue;
        if (probe(adap, addr_list[i]))
            break;
    }
    if (addr_list[i] == I2C_CLIENT_END)
        return nullptr;
    info->addr = addr_list[i];
    return i2c_new_device(adap, info);
}
EXPORT_SYMBOL(i2c_new_probed_device);

// Takes a reference that keeps the client's memory until i2c_release_client; it does not stop the
// client from being unregistered. Null passes through.
i2c_client* i2c_use_client(i2c_client* client)
{
    if (client && get_device(&client->dev))
        return client;
    return nullptr;
}
EXPORT_SYMBOL(i2c_use_client);

void i2c_release_client(i2c_client* client)
{
    if (client)
        put_device(&client->dev);
}
EXPORT_SYMBOL(i2c_release_client);

struct i2c_cmd_arg {
    unsigned cmd;
    void* arg;
};

static int i2c_cmd(device* dev, void* _arg)
{
    i2c_client* client = i2c_verify_client(dev);
    auto* arg = (i2c_cmd_arg*)_arg;
    if (client && client->driver && client->driver->command)
        client->driver->command(client, arg->cmd, arg->arg);
    return 0;
}

void i2c_clients_command(i2c_adapter* adap, unsigned int cmd, void* arg)
{
    i2c_cmd_arg cmd_arg = {cmd, arg};
    device_for_each_child(&adap->dev, &cmd_arg, i2c_cmd);
}
EXPORT_SYMBOL(i2c_clients_command);

// Passes both adapters and clients to fn, which has to tell them apart by type. fn runs under
// core_lock and so must not add or remove adapters or i2c drivers.
int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data))
{
    mutex_lock(&core_lock);
    int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
    mutex_unlock(&core_lock);
    return res;
}
EXPORT_SYMBOL(i2c_for_each_dev);

int i2c_add_adapter(i2c_adapter* adapter)
{
    mutex_lock(&core_lock);
    int id = idr_alloc(&i2c_adapter_idr, adapter, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
    mutex_unlock(&core_lock);
    if (id < 0)
        return id;
    adapter->nr = id;
    return i2c_register_adapter(adapter);
}
EXPORT_SYMBOL(i2c_add_adapter);

int i2c_add_numbered_adapter(i2c_adapter* adap)
{
    if (adap->nr == -1)
        return i2c_add_adapter(adap);
    mutex_lock(&core_lock);
    // The range holds one number, nr up to but excluding nr + 1, so -ENOSPC means that it is taken
    // and is reported as -EBUSY.
    int id = idr_alloc(&i2c_adapter_idr, adap, adap->nr, adap->nr + 1, GFP_KERNEL);
    mutex_unlock(&core_lock);
    if (id < 0)
        return id == -ENOSPC ? -EBUSY : id;
    return i2c_register_adapter(adap);
}
EXPORT_SYMBOL(i2c_add_numbered_adapter);

// Removes an adapter and blocks until the last reference to its device is gone, so a caller still
// holding one from i2c_get_adapter would wait for itself. If a driver's detach_adapter fails, that
// error is returned and the adapter stays registered.
int i2c_del_adapter(i2c_adapter* adap)
{
    mutex_lock(&core_lock);
    i2c_adapter* found = (i2c_adapter*)idr_find(&i2c_adapter_idr, adap->nr);
    mutex_unlock(&core_lock);
    if (found != adap) {
        pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adap->name);
        return -EINVAL;
    }

    mutex_lock(&core_lock);
    int res = bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
    mutex_unlock(&core_lock);
    if (res)
        return res;

    // This list and the drivers' lists are emptied before the sweep over the children below, which
    // frees clients without taking them off a list.
    mutex_lock(&adap->userspace_clients_lock);
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &adap->userspace_clients)
    {
        i2c_client* client = list_entry(pos, i2c_client, detected);
        list_del(&client->detected);
        i2c_unregister_device(client);
    }
    mutex_unlock(&adap->userspace_clients_lock);

    // Dummies are removed last: the drivers of the others may use them.
    device_for_each_child(&adap->dev, nullptr, __unregister_client);
    device_for_each_child(&adap->dev, nullptr, __unregister_dummy);
    class_compat_remove_link(i2c_adapter_compat_class, &adap->dev, adap->dev.parent);

    // Armed before device_unregister, as the release method may signal it before the wait begins.
    init_completion(&adap->dev_released);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->dev_released);

    mutex_lock(&core_lock);
    // The number is freed only now that the device named after it is gone, so a new adapter can't
    // collide with that name.
    idr_remove(&i2c_adapter_idr, adap->nr);
    mutex_unlock(&core_lock);
    memset(&adap->dev, 0, sizeof(adap->dev));
    return 0;
}
EXPORT_SYMBOL(i2c_del_adapter);

// Returns the adapter with a reference that the caller gives back through i2c_put_adapter, or null
// if the number is unused.
i2c_adapter* i2c_get_adapter(int nr)
{
    mutex_lock(&core_lock);
    auto* adapter = (i2c_adapter*)idr_find(&i2c_adapter_idr, nr);
    if (adapter)
        get_device(&adapter->dev);
    mutex_unlock(&core_lock);
    return adapter;
}
EXPORT_SYMBOL(i2c_get_adapter);

void i2c_put_adapter(i2c_adapter* adap)
{
    if (adap)
        put_device(&adap->dev);
}
EXPORT_SYMBOL(i2c_put_adapter);

int i2c_register_driver(module* owner, i2c_driver* driver)
{
    if (WARN_ON(!i2c_bus_registered))
        return -EAGAIN;
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    INIT_LIST_HEAD(&driver->clients);
    int res = driver_register(&driver->driver);
    if (res)
        return res;
    if (driver->suspend)
        pr_warn("i2c-core: driver [%s] using legacy suspend method\n", driver->driver.name);
    if (driver->resume)
        pr_warn("i2c-core: driver [%s] using legacy resume method\n", driver->driver.name);
    mutex_lock(&core_lock);
    bus_for_each_dev(&i2c_bus_type, nullptr, driver, i2c_do_add_adapter_after);
    mutex_unlock(&core_lock);
    return 0;
}
EXPORT_SYMBOL(i2c_register_driver);

// Detected clients go first, while the driver is still registered, since they hang on its clients
// list. Its other clients stay on the bus and are merely unbound.
void i2c_del_driver(i2c_driver* driver)
{
    mutex_lock(&core_lock);
    bus_for_each_dev(&i2c_bus_type, nullptr, driver, __process_removed_driver);
    mutex_unlock(&core_lock);
    driver_unregister(&driver->driver);
}
EXPORT_SYMBOL(i2c_del_driver);

// Transfers without locking; the caller must hold the root adapter's lock. Only -EAGAIN is
// retried: with retries at 3 there are at most 4 attempts, and no further one starts once timeout
// jiffies have passed.
int __i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    unsigned long orig_jiffies = jiffies;
    int ret = 0;
    for (int tries = 0; tries <= adap->retries; tries++) {
        ret = adap->algo->master_xfer(adap, msgs, num);
        if (ret != -EAGAIN)
            break;
        if (time_after(jiffies, orig_jiffies + adap->timeout))
            break;
    }
    return ret;
}
EXPORT_SYMBOL(__i2c_transfer);

int i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    if (!adap->algo->master_xfer) {
        dev_dbg(&adap->dev, "I2C level transfers not supported\n");
        return -EOPNOTSUPP;
    }
    i2c_adapter* root = root_adapter(adap);
    // Sleeping for the lock is not allowed here, so it is only tried; -EAGAIN then means that the
    // bus is in use.
    if (in_atomic() || irqs_disabled()) {
        if (!rt_mutex_trylock(&root->bus_lock))
            return -EAGAIN;
    } else {
        rt_mutex_lock(&root->bus_lock);
    }
    int ret = __i2c_transfer(adap, msgs, num);
    rt_mutex_unlock(&root->bus_lock);
    return ret;
}
EXPORT_SYMBOL(i2c_transfer);

// Writes the buffer as a single message. A transfer returns the number of messages done, so 1 is
// turned into count and other results are passed on.
int i2c_master_send(const i2c_client* client, const char* buf, int count)
{
    i2c_msg msg = {client->addr, (u16)(client->flags & I2C_M_TEN), (u16)count, (u8*)buf};
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}
EXPORT_SYMBOL(i2c_master_send);

int i2c_master_recv(const i2c_client* client, char* buf, int count)
{
    // Masking the client's flags with a message flag works because the ten-bit flag uses the same
    // bit in both; I2C_M_RD turns the message into a read.
    i2c_msg msg = {client->addr, (u16)((client->flags & I2C_M_TEN) | I2C_M_RD), (u16)count, (u8*)buf};
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}
EXPORT_SYMBOL(i2c_master_recv);

}  // extern "C"
