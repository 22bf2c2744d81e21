// Physical slots: the places on a bus into which a card is plugged,
// shown under /sys/bus/pci/slots with their address and bus speeds.
// Hotplug and platform drivers create and destroy them; the functions of
// a slot point at it.
#include "pci.h"

#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>

extern "C" {
kset* pci_slots_kset;
}

namespace {

struct pci_slot_attribute {
    attribute attr;
    ssize_t (*show)(pci_slot* slot, char* buf);
    ssize_t (*store)(pci_slot* slot, const char* buf, size_t count);
};

pci_slot* to_pci_slot(kobject* kobj) { return container_of(kobj, pci_slot, kobj); }

ssize_t pci_slot_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* attribute = container_of(attr, pci_slot_attribute, attr);
    return attribute->show ? attribute->show(to_pci_slot(kobj), buf) : -EIO;
}

ssize_t pci_slot_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len)
{
    auto* attribute = container_of(attr, pci_slot_attribute, attr);
    return attribute->store ? attribute->store(to_pci_slot(kobj), buf, len) : -EIO;
}

const sysfs_ops pci_slot_sysfs_ops = {
    .show = pci_slot_attr_show,
    .store = pci_slot_attr_store,
};

ssize_t address_read_file(pci_slot* slot, char* buf)
{
    if (slot->number == 0xff)
        return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
    return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

// Indexed by the speed code; codes 5 to 8 have no text.
constexpr const char* pci_bus_speed_strings[] = {
    "33 MHz PCI",        "66 MHz PCI",        "66 MHz PCI-X",      "100 MHz PCI-X",     "133 MHz PCI-X",
    nullptr,             nullptr,             nullptr,             nullptr,             "66 MHz PCI-X 266",
    "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP",       "1x AGP",            "2x AGP",
    "4x AGP",            "8x AGP",            "66 MHz PCI-X 533",  "100 MHz PCI-X 533", "133 MHz PCI-X 533",
    "2.5 GT/s PCIe",     "5.0 GT/s PCIe",     "8.0 GT/s PCIe",
};
static_assert(ARRAY_SIZE(pci_bus_speed_strings) == 23);

ssize_t bus_speed_read(unsigned int speed, char* buf)
{
    const char* speed_string = speed < ARRAY_SIZE(pci_bus_speed_strings) ? pci_bus_speed_strings[speed] : "Unknown";
    return sprintf(buf, "%s\n", speed_string ? speed_string : "(null)");
}

ssize_t max_speed_read_file(pci_slot* slot, char* buf) { return bus_speed_read(slot->bus->max_bus_speed, buf); }

ssize_t cur_speed_read_file(pci_slot* slot, char* buf) { return bus_speed_read(slot->bus->cur_bus_speed, buf); }

void pci_slot_release(kobject* kobj)
{
    pci_slot* slot = to_pci_slot(kobj);
    for (pci_dev* dev : list_entries(&slot->bus->devices, &pci_dev::bus_list))
        if (PCI_SLOT(dev->devfn) == slot->number)
            dev->slot = nullptr;
    list_del(&slot->list);
    kfree(slot);
}

pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

attribute* pci_slot_default_attrs[] = {
    &pci_slot_attr_address.attr,
    &pci_slot_attr_max_speed.attr,
    &pci_slot_attr_cur_speed.attr,
    nullptr,
};

kobj_type pci_slot_ktype = {
    .release = pci_slot_release,
    .sysfs_ops = &pci_slot_sysfs_ops,
    .default_attrs = pci_slot_default_attrs,
};

// The name itself when no slot has it, else "name-1", "name-2", ...
char* make_slot_name(const char* name)
{
    size_t len = strlen(name) + 2;
    int max = 1, dup = 1;
    char* new_name = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    if (!new_name)
        return nullptr;
    strcpy(new_name, name);

    for (;;) {
        kobject* dup_slot = kset_find_obj(pci_slots_kset, new_name);
        if (!dup_slot)
            break;
        kobject_put(dup_slot);
        if (dup == max) {
            len++;
            max *= 10;
            kfree(new_name);
            new_name = static_cast<char*>(kmalloc(len, GFP_KERNEL));
            if (!new_name)
                return nullptr;
        }
        sprintf(new_name, "%s-%d", name, dup++);
    }
    return new_name;
}

int rename_slot(pci_slot* slot, const char* name)
{
    char* slot_name = make_slot_name(name);
    if (!slot_name)
        return -ENOMEM;
    int result = kobject_rename(&slot->kobj, slot_name);
    kfree(slot_name);
    return result;
}

pci_slot* get_slot(pci_bus* parent, int slot_nr)
{
    for (pci_slot* slot : list_entries(&parent->slots, &pci_slot::list)) {
        if (slot->number == slot_nr) {
            kobject_get(&slot->kobj);
            return slot;
        }
    }
    return nullptr;
}

pci_slot* slot_error(int err) { return static_cast<pci_slot*>(ERR_PTR(err)); }

}  // namespace

extern "C" {

pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, void* hotplug)
{
    down_write(&pci_bus_sem);
    pci_slot* slot = nullptr;
    int err = 0;

    if (slot_nr != -1) {
        // An existing slot of that number is handed out again, or claimed
        // by the hotplug driver that names it.
        slot = get_slot(parent, slot_nr);
        if (slot) {
            if (hotplug) {
                if (slot->hotplug)
                    err = -EBUSY;
                else if (strcmp(pci_slot_name(slot), name))
                    err = rename_slot(slot, name);
                if (err) {
                    kobject_put(&slot->kobj);
                    slot = slot_error(err);
                }
            }
            up_write(&pci_bus_sem);
            return slot;
        }
    }

    slot = static_cast<pci_slot*>(kzalloc(sizeof(*slot), GFP_KERNEL));
    if (!slot) {
        up_write(&pci_bus_sem);
        return slot_error(-ENOMEM);
    }
    slot->bus = parent;
    slot->number = slot_nr;
    slot->kobj.kset = pci_slots_kset;

    char* slot_name = make_slot_name(name);
    if (!slot_name) {
        kfree(slot);
        up_write(&pci_bus_sem);
        return slot_error(-ENOMEM);
    }
    err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
    kfree(slot_name);
    if (err) {
        // The object owns the slot now: its release frees it.
        INIT_LIST_HEAD(&slot->list);
        kobject_put(&slot->kobj);
        up_write(&pci_bus_sem);
        return slot_error(err);
    }

    list_add(&slot->list, &parent->slots);
    for (pci_dev* dev : list_entries(&parent->devices, &pci_dev::bus_list))
        if (PCI_SLOT(dev->devfn) == slot_nr)
            dev->slot = slot;

    up_write(&pci_bus_sem);
    return slot;
}

// Renumbering is for platform code that learns the number late; a slot
// whose new number another slot of the bus already has keeps its own, so
// that no two slots of a bus share a number.
void pci_renumber_slot(pci_slot* slot, int slot_nr)
{
    down_write(&pci_bus_sem);
    bool first = true, taken = false;
    for (pci_slot* tmp : list_entries(&slot->bus->slots, &pci_slot::list)) {
        if (tmp->number == slot_nr) {
            WARN_ON(first);
            taken = true;
            break;
        }
        first = false;
    }
    if (!taken)
        slot->number = slot_nr;
    up_write(&pci_bus_sem);
}

void pci_destroy_slot(pci_slot* slot)
{
    down_write(&pci_bus_sem);
    kobject_put(&slot->kobj);
    up_write(&pci_bus_sem);
}

}  // extern "C"

namespace {

int __init pci_slot_init(void)
{
    kset* pci_bus_kset = bus_get_kset(&pci_bus_type);
    pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
    if (!pci_slots_kset) {
        printk(KERN_ERR "PCI: Slot initialization failure\n");
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

subsys_initcall(pci_slot_init);

EXPORT_SYMBOL_GPL(pci_slots_kset);
EXPORT_SYMBOL_GPL(pci_create_slot);
EXPORT_SYMBOL_GPL(pci_renumber_slot);
EXPORT_SYMBOL_GPL(pci_destroy_slot);
