// Physical slots on the emulated bus: creation and the references a slot
// holds, the functions that point at it, unique names, claims by hotplug
// drivers, placeholders and the speed texts.
#include "../devmodel/devmodel_fixture.h"

#include <drelm/err.h>
#include <drelm/pci.h>
#include <drelm/string.h>

using namespace dmt;

namespace {

pci_dev* fn_at(pci_bus* bus, int slot, int func)
{
    pci_dev* d = pci_get_slot(bus, PCI_DEVFN(slot, func));
    pci_dev_put(d);
    return d;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, pci_slot, create_share_and_destroy)
{
    pci_bus* bus = pci_find_bus(0, 0);
    KASSERT_TRUE(bus);
    KASSERT_TRUE(pci_slots_kset);

    // Slot 4 holds both functions of the multi-function device.
    pci_slot* s = pci_create_slot(bus, 4, "kt4", nullptr);
    KASSERT_FALSE(IS_ERR(s));
    KEXPECT_EQ(fn_at(bus, 4, 0)->slot, s);
    KEXPECT_EQ(fn_at(bus, 4, 2)->slot, s);
    KEXPECT_EQ(fn_at(bus, 13, 0)->slot, (pci_slot*)nullptr);
    KEXPECT_EQ(attr_read(&s->kobj, "address", dmt::page), 11);
    KEXPECT_STREQ(dmt::page, "0000:00:04\n");
    KEXPECT_TRUE(has(&pci_slots_kset->kobj, "kt4"));

    // The same number again: the same slot, one more reference.
    pci_slot* again = pci_create_slot(bus, 4, "other", nullptr);
    KEXPECT_EQ(again, s);
    pci_destroy_slot(again);
    KEXPECT_TRUE(has(&pci_slots_kset->kobj, "kt4"));

    // A hotplug driver claims it (renaming it); a second claim is refused.
    int hp1, hp2;
    s->hotplug = nullptr;
    pci_slot* claimed = pci_create_slot(bus, 4, "hp4", &hp1);
    KASSERT_EQ(claimed, s);
    KEXPECT_STREQ(pci_slot_name(s), "hp4");
    s->hotplug = &hp1;
    KEXPECT_EQ(PTR_ERR(pci_create_slot(bus, 4, "hp4b", &hp2)), -EBUSY);
    KEXPECT_STREQ(pci_slot_name(s), "hp4");
    pci_destroy_slot(claimed);

    pci_destroy_slot(s);
    KEXPECT_FALSE(has(&pci_slots_kset->kobj, "hp4"));
    KEXPECT_EQ(fn_at(bus, 4, 0)->slot, (pci_slot*)nullptr);
}

KTEST_STAGE(KTEST_LATE, pci_slot, unique_names_placeholders_and_speeds)
{
    pci_bus* bus = pci_find_bus(0, 0);
    KASSERT_TRUE(bus);

    // Eleven placeholders named x: x, x-1 ... x-9, x-10.
    pci_slot* slots[11];
    for (int i = 0; i < 11; i++) {
        slots[i] = pci_create_slot(bus, -1, "x", nullptr);
        KASSERT_FALSE(IS_ERR(slots[i]));
    }
    KEXPECT_STREQ(pci_slot_name(slots[0]), "x");
    KEXPECT_STREQ(pci_slot_name(slots[1]), "x-1");
    KEXPECT_STREQ(pci_slot_name(slots[9]), "x-9");
    KEXPECT_STREQ(pci_slot_name(slots[10]), "x-10");
    // A placeholder has no number and no functions.
    KEXPECT_EQ(attr_read(&slots[0]->kobj, "address", dmt::page), 8);
    KEXPECT_STREQ(dmt::page, "0000:00\n");

    struct {
        unsigned char code;
        const char* text;
    } speeds[] = {{0, "33 MHz PCI\n"}, {6, "(null)\n"}, {22, "8.0 GT/s PCIe\n"}, {23, "Unknown\n"}, {0xff, "Unknown\n"}};
    unsigned char saved_max = bus->max_bus_speed, saved_cur = bus->cur_bus_speed;
    for (auto& sp : speeds) {
        bus->max_bus_speed = sp.code;
        bus->cur_bus_speed = sp.code;
        attr_read(&slots[0]->kobj, "max_bus_speed", dmt::page);
        KEXPECT_STREQ(dmt::page, sp.text);
        attr_read(&slots[0]->kobj, "cur_bus_speed", dmt::page);
        KEXPECT_STREQ(dmt::page, sp.text);
    }
    bus->max_bus_speed = saved_max;
    bus->cur_bus_speed = saved_cur;

    for (pci_slot* s : slots)
        pci_destroy_slot(s);
    KEXPECT_FALSE(has(&pci_slots_kset->kobj, "x"));
}

KTEST_STAGE(KTEST_LATE, pci_slot, renumbering_keeps_numbers_unique)
{
    pci_bus* bus = pci_find_bus(0, 0);
    KASSERT_TRUE(bus);
    pci_slot* five = pci_create_slot(bus, 5, "kt5", nullptr);
    pci_slot* six = pci_create_slot(bus, 6, "kt6", nullptr);
    KASSERT_FALSE(IS_ERR(five));
    KASSERT_FALSE(IS_ERR(six));

    // Another slot of the bus has the number already: nothing changes.
    pci_renumber_slot(six, 5);
    KEXPECT_EQ((int)six->number, 6);
    pci_renumber_slot(five, 7);
    KEXPECT_EQ((int)five->number, 7);
    KEXPECT_EQ(attr_read(&five->kobj, "address", dmt::page), 11);
    KEXPECT_STREQ(dmt::page, "0000:00:07\n");

    pci_destroy_slot(six);
    pci_destroy_slot(five);
}
