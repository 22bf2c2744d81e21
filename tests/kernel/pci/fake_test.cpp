// The PCI core on hierarchies kept in memory (fakebus.h), each in a domain
// of its own: enumeration edge cases, bridges and bus numbers, window
// sizing and assignment, BAR placement rules, interrupt pins, capability
// walks, PCI Express registers and features, function resets, boot
// options, rescans and removal.
#include "../devmodel/devmodel_fixture.h"
#include "fakebus.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>

using namespace fakepci;

namespace {

constexpr u16 V = 0x1e9c;  // vendor of the functions in memory

// Records the functions of vendor V its remove sees, in order.
char removed[8][16];
int nremoved;

int order_probe(pci_dev*, const pci_device_id*) { return 0; }
void order_remove(pci_dev* d)
{
    if (nremoved < 8)
        strlcpy(removed[nremoved++], pci_name(d), sizeof removed[0]);
}
const pci_device_id order_ids[] = {{V, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                   {0x1e9b, 0x7b00, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                   {}};
pci_driver order_driver = {.name = "pci-fake", .id_table = order_ids, .probe = order_probe, .remove = order_remove};

fn* endpoint(int slot, int func = 0, u32 class_code = 0x0b4000) { return make_fn(slot, func, V, 0x0100 + slot, class_code); }

resource* bar(pci_dev* d, int n) { return &d->resource[n]; }

}  // namespace

KTEST_STAGE(KTEST_LATE, pci_fake, enumeration_edge_cases)
{
    host h(1);
    fn* plain = endpoint(1);
    add_bar(plain, 0, bar_kind::mem32, 0x1000);
    add_bar(plain, 1, bar_kind::io, 0x20);
    add_bar(plain, 2, bar_kind::mem64, 0x1000);
    plain->set8(PCI_INTERRUPT_PIN, 2);
    h.add(plain);
    fn* multi = endpoint(2);
    multi->set8(PCI_HEADER_TYPE, 0x80);
    h.add(multi);
    h.add(endpoint(2, 3));  // function 1 is missing
    fn* slow = endpoint(3);
    slow->crs_left = 3;
    h.add(slow);
    h.add(endpoint(4, 0, 0x060400));  // bridge class, type-0 header
    fn* odd = endpoint(5);
    odd->set8(PCI_HEADER_TYPE, 0x7f);
    h.add(odd);
    h.add(endpoint(6, 0, 0x010180));  // IDE, both channels in legacy mode
    fn* huge = endpoint(7);
    add_bar(huge, 0, bar_kind::mem64, 16);
    huge->writable(PCI_BASE_ADDRESS_0, 0);
    huge->writable(PCI_BASE_ADDRESS_1, 0xfffffffe);  // 8 GB
    add_bar(huge, 2, bar_kind::mem32, 0x100);
    h.add(huge);
    h.add(endpoint(8));
    h.failing_devfn = PCI_DEVFN(8, 0);
    fn* gone = endpoint(9);
    gone->crs_left = 1000000;  // never answers
    h.add(gone);

    pci_bus* b = h.scan();
    KASSERT_TRUE(b);
    KEXPECT_EQ(pci_domain_nr(b), 1);
    KEXPECT_EQ(b->busn_res.start, 0u);
    KEXPECT_EQ(b->busn_res.end, 0u);

    pci_dev* d = h.dev(0, 1);
    KASSERT_TRUE(d);
    KEXPECT_STREQ(pci_name(d), "0001:00:01.0");
    KEXPECT_EQ(d->pin, 2);
    KEXPECT_EQ(resource_size(bar(d, 0)), 0x1000u);
    KEXPECT_EQ(resource_size(bar(d, 1)), 0x20u);
    KEXPECT_TRUE(bar(d, 2)->flags & IORESOURCE_MEM_64);
    KEXPECT_EQ(bar(d, 3)->flags, 0ul);
    KEXPECT_TRUE(bar(d, 2)->parent);
    // A 64-bit BAR that firmware left above 4 GB is moved to 0.
    plain->set32(PCI_BASE_ADDRESS_2, 0x00100004);
    plain->set32(PCI_BASE_ADDRESS_3, 0x1);
    resource r = {};
    KEXPECT_EQ(__pci_read_base(d, 0, &r, PCI_BASE_ADDRESS_2), 1);
    KEXPECT_EQ(r.start, 0u);
    KEXPECT_EQ(r.end, 0xfffu);
    KEXPECT_EQ(plain->get32(PCI_BASE_ADDRESS_2), 0x4u);
    KEXPECT_EQ(plain->get32(PCI_BASE_ADDRESS_3), 0u);
    KEXPECT_EQ(d->cfg_size, 256);
    KEXPECT_EQ(d->current_state, PCI_UNKNOWN);

    KEXPECT_TRUE(h.dev(0, 2, 0));
    KEXPECT_TRUE(h.dev(0, 2, 3));
    KEXPECT_TRUE(h.dev(0, 2, 3)->multifunction);
    KEXPECT_TRUE(h.dev(0, 3));  // answered after three retries
    pci_dev* cls = h.dev(0, 4);
    KASSERT_TRUE(cls);
    KEXPECT_EQ(cls->class_, 0u);
    KEXPECT_EQ(h.dev(0, 5), (pci_dev*)nullptr);
    KEXPECT_EQ(h.dev(0, 8), (pci_dev*)nullptr);
    KEXPECT_EQ(h.dev(0, 9), (pci_dev*)nullptr);

    pci_dev* ide = h.dev(0, 6);
    KASSERT_TRUE(ide);
    struct {
        int n;
        resource_size_t start, end;
    } kLegacy[] = {{0, 0x1f0, 0x1f7}, {1, 0x3f6, 0x3f6}, {2, 0x170, 0x177}, {3, 0x376, 0x376}};
    for (auto& l : kLegacy) {
        KEXPECT_EQ(bar(ide, l.n)->start, l.start);
        KEXPECT_EQ(bar(ide, l.n)->end, l.end);
        KEXPECT_EQ(bar(ide, l.n)->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_PCI_FIXED));
    }

    pci_dev* big = h.dev(0, 7);
    KASSERT_TRUE(big);
    KEXPECT_EQ(bar(big, 0)->flags, 0ul);
    KEXPECT_EQ(bar(big, 1)->flags, 0ul);  // the upper register is no BAR
    KEXPECT_EQ(resource_size(bar(big, 2)), 0x100u);

    // A word at an odd offset never reaches the function.
    int reads = plain->reads;
    u16 w;
    KEXPECT_EQ(pci_read_config_word(d, 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_EQ(plain->reads, reads);
    KEXPECT_EQ(pci_user_read_config_dword(h.dev(0, 2), PCI_VENDOR_ID, (u32*)&reads), 0);
}

KTEST_STAGE(KTEST_LATE, pci_fake, bridges_numbered_and_windows_sized)
{
    pci_register_driver(&order_driver);
    host h(2);
    fn* a = make_bridge(1);
    fn* a1 = make_bridge(0);
    fn* wide = endpoint(0);
    add_bar(wide, 0, bar_kind::mem32, 1 << 20);
    add_bar(wide, 1, bar_kind::mem32, 1 << 20);
    add_bar(wide, 2, bar_kind::mem32, 4 << 20);
    attach(a1, wide);
    attach(a, a1);
    fn* b = make_bridge(2);
    fn* mixed = endpoint(3);
    add_bar(mixed, 0, bar_kind::mem32, 1 << 20);
    add_bar(mixed, 1, bar_kind::mem32, 0x1000);
    add_bar(mixed, 2, bar_kind::io, 0x100);
    add_bar(mixed, 3, bar_kind::mem64_pref, 1 << 20);
    mixed->set8(PCI_INTERRUPT_PIN, 2);
    attach(b, mixed);
    h.add(a);
    h.add(b);

    pci_bus* root = h.scan();
    KASSERT_TRUE(root);
    // Depth first: A gets 1 and A1 gets 2 below it; B continues with 3.
    KEXPECT_EQ(a->get32(PCI_PRIMARY_BUS) & 0xffffff, 0x020100u);
    KEXPECT_EQ(a1->get32(PCI_PRIMARY_BUS) & 0xffffff, 0x020201u);
    KEXPECT_EQ(b->get32(PCI_PRIMARY_BUS) & 0xffffff, 0x030300u);
    KEXPECT_EQ(root->busn_res.end, 3u);
    KEXPECT_EQ(pci_bus_max_busnr(root), 3);
    KEXPECT_EQ(pci_bus_get_depth(root), 2);
    pci_bus* bus3 = pci_find_bus(2, 3);
    KASSERT_TRUE(bus3);
    KEXPECT_STREQ(bus3->name, "PCI Bus 0002:03");
    KEXPECT_EQ(bus3->busn_res.parent, &root->busn_res);

    // Two 1 MB BARs and a 4 MB one: aligned to 2 MB, 6 MB long.
    pci_dev* dA1 = h.dev(1, 0);
    KASSERT_TRUE(dA1);
    resource* w = bar(dA1, PCI_BRIDGE_RESOURCES + 1);
    KEXPECT_EQ(resource_size(w), 6u << 20);
    KEXPECT_EQ(w->start & ((2 << 20) - 1), 0u);
    KEXPECT_EQ(bar(dA1, PCI_BRIDGE_RESOURCES)->flags, 0ul);  // no I/O behind
    pci_dev* dw = h.dev(2, 0);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(bar(dw, i)->parent, w);
    // The memory registers of A1 hold the window.
    u32 mem = a1->get32(PCI_MEMORY_BASE);
    KEXPECT_EQ((mem & 0xfff0) << 16, w->start);
    KEXPECT_EQ((mem & 0xfff00000) | 0xfffff, w->end);

    // A 1 MB and a 4 KB BAR: 2 MB; 256 ports: 4 KB; the 64-bit
    // prefetchable BAR in the prefetchable window.
    pci_dev* dB = h.dev(0, 2);
    pci_dev* dm = h.dev(3, 3);
    KASSERT_TRUE(dB && dm);
    KEXPECT_EQ(resource_size(bar(dB, PCI_BRIDGE_RESOURCES + 1)), 2u << 20);
    KEXPECT_EQ(resource_size(bar(dB, PCI_BRIDGE_RESOURCES)), 0x1000u);
    KEXPECT_EQ(resource_size(bar(dB, PCI_BRIDGE_RESOURCES + 2)), 1u << 20);
    KEXPECT_TRUE(bar(dB, PCI_BRIDGE_RESOURCES + 2)->flags & IORESOURCE_MEM_64);
    KEXPECT_EQ(bar(dm, 3)->parent, bar(dB, PCI_BRIDGE_RESOURCES + 2));
    KEXPECT_EQ(bar(dm, 2)->parent, bar(dB, PCI_BRIDGE_RESOURCES));
    KEXPECT_EQ((u32)(b->get8(PCI_IO_BASE) & 0xf0) << 8, bar(dB, PCI_BRIDGE_RESOURCES)->start);
    KEXPECT_TRUE(pci_is_enabled(dB));  // bridges are enabled with mastering
    KEXPECT_TRUE(dB->is_busmaster);

    // INTB of device 3 behind bridge 2 arrives as INTA of slot 2... rotated.
    u8 pin = 2;
    KEXPECT_EQ(pci_common_swizzle(dm, &pin), 2);
    KEXPECT_EQ(pin, 1);
    pci_dev* via = nullptr;
    KEXPECT_EQ(pci_get_interrupt_pin(dm, &via), 1);
    KEXPECT_EQ(via, dB);
    KEXPECT_EQ(pci_swizzle_interrupt_pin(dm, 2), 1);

    // Walks: a bridge before what lies behind it; a callback can stop.
    static const pci_dev* seen[8];
    static int nseen;
    nseen = 0;
    pci_walk_bus(root, [](pci_dev* d, void*) { seen[nseen++] = d; return 0; }, nullptr);
    KEXPECT_EQ(nseen, 5);
    KEXPECT_EQ(seen[0], h.dev(0, 1));
    KEXPECT_EQ(seen[1], dA1);
    KEXPECT_EQ(seen[2], dw);
    KEXPECT_EQ(seen[3], dB);
    KEXPECT_EQ(seen[4], dm);
    nseen = 0;
    pci_walk_bus(root, [](pci_dev* d, void*) { seen[nseen++] = d; return nseen == 2 ? 1 : 0; }, nullptr);
    KEXPECT_EQ(nseen, 2);

    // The invalid numbering of a bridge is undone in pass 0.
    b->set32(PCI_PRIMARY_BUS, 0x00030500);
    KEXPECT_EQ(pci_scan_bridge(root, dB, 7, 0), 7);
    KEXPECT_EQ(b->get32(PCI_PRIMARY_BUS) & 0xffffff, 0u);
    b->set32(PCI_PRIMARY_BUS, 0x00030300);

    // Removal: what is behind a bridge goes first, then its bus, then it.
    nremoved = 0;
    pci_stop_and_remove_bus_device(dB);
    KEXPECT_EQ(nremoved, 2);
    KEXPECT_STREQ(removed[0], "0002:03:03.0");
    KEXPECT_STREQ(removed[1], "0002:00:02.0");
    KEXPECT_EQ(pci_find_bus(2, 3), (pci_bus*)nullptr);
    KEXPECT_EQ(h.dev(0, 2), (pci_dev*)nullptr);
    h.remove();
    KEXPECT_EQ(pci_find_bus(2, 0), (pci_bus*)nullptr);
    KEXPECT_EQ(h.mem.child, (resource*)nullptr);  // every BAR and window given back
    KEXPECT_EQ(h.io.child, (resource*)nullptr);
    pci_unregister_driver(&order_driver);
}

KTEST_STAGE(KTEST_LATE, pci_fake, hotplug_cardbus_and_port_scans)
{
    host h(3);
    // A hot-plug root port with nothing behind it, a second function of
    // the port's slot that is not probed, and a bridge without a
    // prefetchable window.
    fn* port = make_bridge(1);
    int pos = add_pcie(port, PCI_EXP_TYPE_ROOT_PORT, 1);
    port->set32(pos + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
    h.add(port);
    fn* nopref = make_bridge(2);
    nopref->writable(PCI_PREF_MEMORY_BASE, 0);
    nopref->set32(PCI_PREF_MEMORY_BASE, 0);
    int pos2 = add_pcie(nopref, PCI_EXP_TYPE_ROOT_PORT, 1);
    nopref->set32(pos2 + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
    attach(nopref, endpoint(0));
    attach(nopref, endpoint(1));
    h.add(nopref);
    fn* dec = make_bridge(3);
    dec->set16(PCI_VENDOR_ID, 0x1011);
    dec->set16(PCI_DEVICE_ID, 0x0001);
    fn* pref_ep = endpoint(0);
    add_bar(pref_ep, 0, bar_kind::mem32_pref, 1 << 20);
    attach(dec, pref_ep);
    h.add(dec);
    fn* cb = make_fn(4, 0, V, 0x0607, 0x060700, 2);
    cb->writable(PCI_CB_PRIMARY_BUS, 0xffffffff);
    cb->writable(PCI_CB_BRIDGE_CONTROL, 0xffff, 2);
    for (int off = PCI_CB_MEMORY_BASE_0; off <= PCI_CB_IO_LIMIT_1; off += 4)
        cb->writable(off, 0xffffffff);
    h.add(cb);

    pci_bus* root = h.scan();
    KASSERT_TRUE(root);
    pci_dev* p = h.dev(0, 1);
    KASSERT_TRUE(p);
    KEXPECT_TRUE(p->is_hotplug_bridge);
    KEXPECT_EQ(resource_size(bar(p, PCI_BRIDGE_RESOURCES)), 0x1000u);
    KEXPECT_EQ(resource_size(bar(p, PCI_BRIDGE_RESOURCES + 1)), 2u << 20);
    KEXPECT_EQ(resource_size(bar(p, PCI_BRIDGE_RESOURCES + 2)), 2u << 20);
    pci_dev* np = h.dev(0, 2);
    KASSERT_TRUE(np);
    KEXPECT_EQ(bar(np, PCI_BRIDGE_RESOURCES + 2)->flags, 0ul);
    KEXPECT_EQ(resource_size(bar(np, PCI_BRIDGE_RESOURCES + 1)), 4u << 20);  // twice the extra
    // Below a root port only device 0 exists.
    int sec = nopref->get8(PCI_SECONDARY_BUS);
    KEXPECT_TRUE(h.dev(sec, 0));
    KEXPECT_EQ(h.dev(sec, 1), (pci_dev*)nullptr);
    // No prefetchable window on this bridge: the prefetchable BAR goes
    // into the memory window.
    pci_dev* d = h.dev(0, 3);
    KEXPECT_EQ(bar(d, PCI_BRIDGE_RESOURCES + 2)->flags, 0ul);
    pci_dev* pe = h.dev(dec->get8(PCI_SECONDARY_BUS), 0);
    KASSERT_TRUE(pe);
    KEXPECT_EQ(bar(pe, 0)->parent, bar(d, PCI_BRIDGE_RESOURCES + 1));
    // CardBus: three bus numbers kept for cards with bridges, fixed windows.
    pci_dev* c = h.dev(0, 4);
    KASSERT_TRUE(c);
    u32 buses = cb->get32(PCI_CB_PRIMARY_BUS);
    KEXPECT_EQ((buses >> 16 & 0xff) - (buses >> 8 & 0xff), 3u);
    KEXPECT_EQ(buses >> 24, 176u);
    KEXPECT_STREQ(c->subordinate->name, "PCI CardBus 0003:04");
    KEXPECT_EQ(resource_size(bar(c, PCI_BRIDGE_RESOURCES)), 256u);
    KEXPECT_EQ(resource_size(bar(c, PCI_BRIDGE_RESOURCES + 2)), (resource_size_t)pci_cardbus_mem_size);
    KEXPECT_TRUE(bar(c, PCI_BRIDGE_RESOURCES + 2)->flags & IORESOURCE_PREFETCH);
    KEXPECT_EQ(cb->get32(PCI_CB_IO_BASE_0), bar(c, PCI_BRIDGE_RESOURCES)->start);
    // A rescan numbers every bridge as the first scan did, the CardBus
    // reservation included, though the buses exist already.
    u32 numbers[4];
    for (int slot = 1; slot <= 4; slot++)
        numbers[slot - 1] = h.find(0, PCI_DEVFN(slot, 0))->get32(PCI_PRIMARY_BUS) & 0xffffff;
    KEXPECT_EQ(pci_rescan_bus(root), buses >> 16 & 0xff);
    for (int slot = 1; slot <= 4; slot++)
        KEXPECT_EQ(h.find(0, PCI_DEVFN(slot, 0))->get32(PCI_PRIMARY_BUS) & 0xffffff, numbers[slot - 1]);
    KEXPECT_EQ(c->subordinate->busn_res.end, buses >> 16 & 0xff);
    h.remove();

    // A downstream port scans every device number when asked to.
    host h2(4);
    fn* down = make_bridge(1);
    add_pcie(down, PCI_EXP_TYPE_DOWNSTREAM, 1);
    attach(down, endpoint(0));
    attach(down, endpoint(1));
    h2.add(down);
    pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
    h2.scan();
    pci_flags &= ~PCI_SCAN_ALL_PCIE_DEVS;
    KEXPECT_TRUE(h2.dev(1, 1));
}

KTEST_STAGE(KTEST_LATE, pci_fake, placement_rules)
{
    host h(5);
    fn* t = make_bridge(1, 0, true);  // subtractive decode
    fn* e = endpoint(0);
    add_bar(e, 0, bar_kind::mem32, 1 << 20);
    attach(t, e);
    h.add(t);
    fn* plain = endpoint(2);
    add_bar(plain, 0, bar_kind::mem32, 0x1000);
    plain->writable(PCI_BASE_ADDRESS_0, 0x0ffff000);  // its top bits are stuck at 0
    h.add(plain);
    pci_bus* root = h.scan(true, false, 0x40000000);
    KASSERT_TRUE(root);

    // Bus addresses are CPU addresses less the window's offset.
    pci_dev* pd = h.dev(0, 2);
    pci_bus_region region;
    pcibios_resource_to_bus(pd, &region, bar(pd, 0));
    KEXPECT_EQ(region.start, bar(pd, 0)->start - 0x40000000);
    resource back = {0, 0, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr};
    pcibios_bus_to_resource(pd, &back, &region);
    KEXPECT_EQ(back.start, bar(pd, 0)->start);
    resource outside = {0x90000000, 0x90000fff, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr};
    pcibios_resource_to_bus(pd, &region, &outside);
    KEXPECT_EQ(region.start, 0x90000000u);
    // That BAR's register keeps only its upper bits: the update says so.
    KEXPECT_NE(plain->get32(PCI_BASE_ADDRESS_0), region.start);

    // Behind the transparent bridge a BAR too large for the bridge's own
    // window is placed in the window of the bus above.
    pci_dev* te = h.dev(1, 0);
    pci_dev* tb = h.dev(0, 1);
    KASSERT_TRUE(te && tb);
    KEXPECT_TRUE(tb->transparent);
    resource* r = bar(te, 0);
    KEXPECT_EQ(r->parent, bar(tb, PCI_BRIDGE_RESOURCES + 1));
    release_resource(r);
    r->start = 0;
    r->end = (4 << 20) - 1;
    KEXPECT_EQ(pci_assign_resource(te, 0), 0);
    KEXPECT_EQ(r->parent, &h.mem);

    // A non-prefetchable resource never goes into a prefetchable window;
    // a prefetchable one may use a non-prefetchable one.
    resource np = {0x70000000, 0x70000fff, "np", IORESOURCE_MEM, nullptr, nullptr, nullptr};
    KEXPECT_EQ(pci_find_parent_resource(pd, &np), (resource*)nullptr);
    np.flags |= IORESOURCE_PREFETCH;
    KEXPECT_EQ(pci_find_parent_resource(pd, &np), &h.pref);
    resource pf = {0x60000000, 0x60000fff, "pf", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
    KEXPECT_EQ(pci_find_parent_resource(pd, &pf), &h.mem);

    // A resource without an alignment cannot be placed; claims collide.
    resource* pr = bar(pd, 0);
    resource saved = *pr;
    release_resource(pr);
    pr->flags &= ~IORESOURCE_SIZEALIGN;
    KEXPECT_EQ(pci_assign_resource(pd, 0), -EINVAL);
    *pr = saved;
    pr->parent = pr->sibling = pr->child = nullptr;
    KEXPECT_EQ(pci_claim_resource(pd, 0), 0);
    resource dup = *pr;
    dup.parent = dup.sibling = dup.child = nullptr;
    pd->resource[4] = dup;
    KEXPECT_EQ(pci_claim_resource(pd, 4), -EBUSY);
    pd->resource[4] = {};
    KEXPECT_EQ(pci_reassign_resource(pd, 5, 0x1000, 0x1000), -EINVAL);  // never placed
    KEXPECT_EQ(pci_enable_resources(pd, 1 << 5), 0);  // nothing there
    pd->resource[5] = {0, 0xfff, "ghost", IORESOURCE_MEM, nullptr, nullptr, nullptr};
    KEXPECT_EQ(pci_enable_resources(pd, 1 << 5), -EINVAL);
    pd->resource[5] = {};
    KEXPECT_EQ(pci_resource_bar(pd, 8, (int*)&region), 0);

    // Latency timers: 0 becomes 64, anything sane stays.
    plain->set8(PCI_LATENCY_TIMER, 200);
    pci_set_master(pd);
    KEXPECT_EQ(plain->get8(PCI_LATENCY_TIMER), 200);
    plain->set8(PCI_LATENCY_TIMER, 0);
    pci_set_master(pd);
    KEXPECT_EQ(plain->get8(PCI_LATENCY_TIMER), 64);

    // Interrupt pins: 7 is INTA; a map that answers -1 leaves no line.
    plain->set8(PCI_INTERRUPT_PIN, 7);
    pd->irq = 99;
    static int pin_seen;
    pci_fixup_irqs(pci_common_swizzle, [](const pci_dev* d, u8, u8 pin) {
        if (pci_domain_nr(d->bus) != 5)
            return (int)d->irq;  // leave the real functions as they are
        pin_seen = pin;
        return -1;
    });
    KEXPECT_EQ(pin_seen, 1);
    KEXPECT_EQ(pd->irq, 0u);
    KEXPECT_EQ(plain->get8(PCI_INTERRUPT_LINE), 0);

    // Lost interrupts: the reason follows the interrupt kind.
    KEXPECT_EQ(pci_lost_interrupt(pd), PCI_LOST_IRQ_NO_INFORMATION);
    pd->msi_enabled = 1;
    KEXPECT_EQ(pci_lost_interrupt(pd), PCI_LOST_IRQ_DISABLE_MSI);
    pd->msix_enabled = 1;
    KEXPECT_EQ(pci_lost_interrupt(pd), PCI_LOST_IRQ_DISABLE_MSIX);
    pd->msi_enabled = pd->msix_enabled = 0;

    // A bridge's memory windows switched off in hardware.
    pci_disable_bridge_window(tb);
    KEXPECT_EQ(t->get32(PCI_MEMORY_BASE), 0x0000fff0u);
    KEXPECT_EQ(t->get32(PCI_PREF_BASE_UPPER32), 0xffffffffu);
}

KTEST_STAGE(KTEST_LATE, pci_fake, capability_walks_and_pcie_registers)
{
    host h(6);
    fn* loop = endpoint(1);
    loop->set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
    loop->set8(PCI_CAPABILITY_LIST, 0x40);
    loop->set8(0x40, PCI_CAP_ID_VNDR);
    loop->set8(0x41, 0x40);
    h.add(loop);
    fn* shortp = endpoint(2);
    shortp->set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
    shortp->set8(PCI_CAPABILITY_LIST, 0x3f);
    h.add(shortp);
    fn* ht = endpoint(3);
    int h1 = add_cap(ht, PCI_CAP_ID_HT, 8);
    ht->set8(h1 + 3, 0x20 | 0x1f);  // host type, 3-bit compare
    int h2 = add_cap(ht, PCI_CAP_ID_HT, 8);
    ht->set8(h2 + 3, 0xa8);  // a 5-bit type
    h.add(ht);
    fn* ext = endpoint(4);
    add_pcie(ext, PCI_EXP_TYPE_ENDPOINT, 2);
    add_ext_cap(ext, 0x100, PCI_EXT_CAP_ID_ACS, 0x140);
    add_ext_cap(ext, 0x140, PCI_EXT_CAP_ID_ARI, 0x0fc);
    h.add(ext);
    fn* empty = endpoint(5);
    add_pcie(empty, PCI_EXP_TYPE_ENDPOINT, 2);
    h.add(empty);
    // PCI Express ports of several kinds for the register accessors.
    struct port {
        int slot, type, version;
        bool slot_bit;
    } kPorts[] = {{6, PCI_EXP_TYPE_UPSTREAM, 1, false}, {7, PCI_EXP_TYPE_DOWNSTREAM, 1, false},
                  {8, PCI_EXP_TYPE_ROOT_PORT, 1, false}, {9, PCI_EXP_TYPE_DOWNSTREAM, 1, true}};
    for (auto& p : kPorts) {
        fn* f = endpoint(p.slot);
        int pos = add_pcie(f, p.type, p.version);
        if (p.slot_bit)
            f->set16(pos + PCI_EXP_FLAGS, f->get16(pos + PCI_EXP_FLAGS) | PCI_EXP_FLAGS_SLOT);
        h.add(f);
    }
    KASSERT_TRUE(h.scan());

    int reads = loop->reads;
    KEXPECT_EQ(pci_find_capability(h.dev(0, 1), PCI_CAP_ID_PM), 0);
    KEXPECT_LE(loop->reads - reads, 2 * 48 + 2);  // bounded by 48 entries
    KEXPECT_EQ(pci_find_capability(h.dev(0, 2), PCI_CAP_ID_PM), 0);
    KEXPECT_EQ(pci_find_ht_capability(h.dev(0, 3), 0x20), h1);
    KEXPECT_EQ(pci_find_ht_capability(h.dev(0, 3), 0xa8), h2);
    KEXPECT_EQ(pci_find_next_ht_capability(h.dev(0, 3), h1, 0x20), 0);
    KEXPECT_EQ(pci_find_ht_capability(h.dev(0, 3), 0x00), 0);

    pci_dev* x = h.dev(0, 4);
    KEXPECT_EQ(x->cfg_size, 4096);
    KEXPECT_EQ(pci_find_ext_capability(x, PCI_EXT_CAP_ID_ACS), 0x100);
    KEXPECT_EQ(pci_find_ext_capability(x, PCI_EXT_CAP_ID_ARI), 0x140);
    KEXPECT_EQ(pci_find_next_ext_capability(x, 0x140, PCI_EXT_CAP_ID_ARI), 0);
    KEXPECT_EQ(pci_find_ext_capability(x, PCI_EXT_CAP_ID_LTR), 0);
    KEXPECT_EQ(pci_find_ext_capability(h.dev(0, 5), PCI_EXT_CAP_ID_ACS), 0);  // header 0
    KEXPECT_EQ(pci_find_ext_capability(h.dev(0, 1), PCI_EXT_CAP_ID_ACS), 0);  // 256 bytes

    struct {
        int slot, pos, width;
        bool implemented;
        u32 value;
    } kRegs[] = {
        {6, PCI_EXP_LNKCTL, 2, false, 0},       {6, PCI_EXP_DEVCTL, 2, true, 0},
        {7, PCI_EXP_SLTSTA, 2, false, 0x0040},  {7, PCI_EXP_SLTCTL, 4, false, 0x00400000},
        {8, PCI_EXP_RTCTL, 2, true, 0},         {8, PCI_EXP_DEVCTL2, 2, false, 0},
        {9, PCI_EXP_SLTCTL, 2, true, 0},        {4, PCI_EXP_DEVCTL2, 2, true, 0},
        {4, 60, 2, false, 0},
    };
    for (auto& r : kRegs) {
        pci_dev* d = h.dev(0, r.slot);
        fn* f = h.find(0, PCI_DEVFN(r.slot, 0));
        KEXPECT_EQ(pcie_capability_reg_implemented(d, r.pos), r.implemented);
        int before = f->reads;
        u32 v = 0xdead;
        if (r.width == 2) {
            u16 w;
            KEXPECT_EQ(pcie_capability_read_word(d, r.pos, &w), 0);
            v = w;
        } else {
            KEXPECT_EQ(pcie_capability_read_dword(d, r.pos, &v), 0);
        }
        KEXPECT_EQ(v, r.value);
        KEXPECT_EQ(f->reads - before, r.implemented ? 1 : 0);
    }
    pci_dev* up = h.dev(0, 6);
    fn* upf = h.find(0, PCI_DEVFN(6, 0));
    int writes = upf->writes;
    KEXPECT_EQ(pcie_capability_write_word(up, PCI_EXP_LNKCTL, 0x1234), 0);
    KEXPECT_EQ(upf->writes, writes);  // dropped
    KEXPECT_EQ(pcie_capability_clear_and_set_word(up, PCI_EXP_DEVCTL, 0, 0x20), 0);
    u16 ctl;
    pcie_capability_read_word(up, PCI_EXP_DEVCTL, &ctl);
    KEXPECT_EQ(ctl, 0x20);
    KEXPECT_EQ(pcie_capability_write_dword(up, 2, 0), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, pci_fake, pcie_features_and_payload)
{
    host h(7);
    fn* rp = make_bridge(1);
    int rpos = add_pcie(rp, PCI_EXP_TYPE_ROOT_PORT, 2, 2,
                        PCI_EXP_DEVCAP2_ARI | PCI_EXP_DEVCAP2_LTR | PCI_EXP_DEVCAP2_OBFF_MSG);
    fn* ep = make_fn(0, 0, V, 0x0200, 0x0b4000);
    int epos = add_pcie(ep, PCI_EXP_TYPE_ENDPOINT, 2, 1, PCI_EXP_DEVCAP2_LTR | PCI_EXP_DEVCAP2_OBFF_WAKE);
    add_ext_cap(ep, 0x100, PCI_EXT_CAP_ID_ARI, 0x140);
    ep->set16(0x100 + PCI_ARI_CAP, 4 << 8);  // next function: 4
    add_ext_cap(ep, 0x140, PCI_EXT_CAP_ID_LTR, 0);
    ep->writable(0x140 + 4, 0xffffffff);
    attach(rp, ep);
    fn* ep4 = make_fn(0, 4, V, 0x0204, 0x0b4000);
    attach(rp, ep4);
    h.add(rp);
    fn* px = endpoint(2);
    int xpos = add_cap(px, PCI_CAP_ID_PCIX, 8);
    px->set32(xpos + PCI_X_STATUS, 2 << 21);  // up to 2048 bytes
    px->writable(xpos + PCI_X_CMD, 0xffff, 2);
    int msi = add_cap(px, PCI_CAP_ID_MSI, 8);
    px->set16(msi + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE);
    px->writable(msi + PCI_MSI_FLAGS, 0xffff, 2);
    int msix = add_cap(px, PCI_CAP_ID_MSIX, 8);
    px->set16(msix + PCI_MSIX_FLAGS, PCI_MSIX_FLAGS_ENABLE | 3);
    px->writable(msix + PCI_MSIX_FLAGS, 0xffff, 2);
    h.add(px);
    pci_bus* root = h.scan();
    KASSERT_TRUE(root);

    // ARI: forwarding on at the port, and functions found by the chain.
    pci_dev* port = h.dev(0, 1);
    KEXPECT_TRUE(port->ari_enabled);
    KEXPECT_TRUE(rp->get16(rpos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI);
    pci_dev* e = h.dev(1, 0);
    KASSERT_TRUE(e);
    KEXPECT_TRUE(h.dev(1, 0, 4));
    KEXPECT_EQ(pci_swizzle_interrupt_pin(h.dev(1, 0, 4), 1), 1);  // no slot under ARI

    // LTR: the path up is enabled first; latencies are scaled.
    KEXPECT_EQ(pci_enable_ltr(e), 0);
    KEXPECT_TRUE(rp->get16(rpos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_LTR_EN);
    KEXPECT_TRUE(ep->get16(epos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_LTR_EN);
    KEXPECT_EQ(pci_enable_ltr(h.dev(1, 0, 4)), -EINVAL);
    KEXPECT_EQ(pci_set_ltr(e, 1048576, 100), 0);
    KEXPECT_EQ(ep->get16(0x140 + 4), 32 | 3 << 10);
    KEXPECT_EQ(ep->get16(0x140 + 6), 100);
    KEXPECT_EQ(pci_set_ltr(h.dev(0, 2), 1, 1), -ENOTSUPP);
    pci_disable_ltr(e);
    KEXPECT_FALSE(ep->get16(epos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_LTR_EN);

    // OBFF: WAKE# signalling when the function has it, else by type.
    KEXPECT_EQ(pci_enable_obff(e, PCI_EXP_OBFF_SIGNAL_L0), 0);
    KEXPECT_EQ(ep->get16(epos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_OBFF_WAKE_EN, PCI_EXP_DEVCTL2_OBFF_WAKE_EN);
    KEXPECT_EQ(rp->get16(rpos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_OBFF_WAKE_EN, PCI_EXP_DEVCTL2_OBFF_MSGA_EN);
    KEXPECT_EQ(pci_enable_obff(port, PCI_EXP_OBFF_SIGNAL_ALWAYS), 0);
    KEXPECT_EQ(rp->get16(rpos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_OBFF_WAKE_EN, PCI_EXP_DEVCTL2_OBFF_MSGB_EN);
    KEXPECT_EQ(pci_enable_obff(port, (pci_obff_signal_type)5), -ENOTSUPP);
    pci_disable_obff(e);
    KEXPECT_EQ(ep->get16(epos + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_OBFF_WAKE_EN, 0);
    KEXPECT_EQ(pci_enable_obff(h.dev(0, 2), PCI_EXP_OBFF_SIGNAL_L0), -ENOTSUPP);
    pci_enable_ido(e, PCI_EXP_IDO_REQUEST | PCI_EXP_IDO_COMPLETION);
    KEXPECT_EQ(ep->get16(epos + PCI_EXP_DEVCTL2) & 0x300, 0x300);
    pci_disable_ido(e, PCI_EXP_IDO_REQUEST);
    KEXPECT_EQ(ep->get16(epos + PCI_EXP_DEVCTL2) & 0x300, 0x200);

    // Payload sizes in safe mode: the smallest below the port.
    KEXPECT_EQ(pcie_set_mps(e, 100), -EINVAL);
    KEXPECT_EQ(pcie_set_mps(e, 512), -EINVAL);  // beyond what it supports
    KEXPECT_EQ(pcie_set_readrq(e, 100), -EINVAL);
    KEXPECT_EQ(pcie_set_readrq(e, 4096), 0);
    KEXPECT_EQ(pcie_get_readrq(e), 4096);
    pcie_bus_config = PCIE_BUS_SAFE;
    pcie_bus_configure_settings(port->subordinate, 2);
    KEXPECT_EQ(pcie_get_mps(port), 256);
    KEXPECT_EQ(pcie_get_mps(e), 256);
    pcie_bus_config = PCIE_BUS_PERFORMANCE;
    pcie_bus_configure_settings(port->subordinate, 2);
    KEXPECT_EQ(pcie_get_mps(port), 512);
    KEXPECT_EQ(pcie_get_mps(e), 256);
    KEXPECT_EQ(pcie_get_readrq(e), 256);  // the payload bounds the read request
    pcie_bus_config = PCIE_BUS_TUNE_OFF;

    // PCI-X read byte count and MSI off.
    pci_dev* x = h.dev(0, 2);
    KEXPECT_EQ(pcix_get_max_mmrbc(x), 2048);
    KEXPECT_EQ(pcix_set_mmrbc(x, 1000), -EINVAL);
    KEXPECT_EQ(pcix_set_mmrbc(x, 4096), -E2BIG);
    KEXPECT_EQ(pcix_set_mmrbc(x, 1024), 0);
    KEXPECT_EQ(pcix_get_mmrbc(x), 1024);
    root->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    KEXPECT_EQ(pcix_set_mmrbc(x, 2048), -EIO);
    KEXPECT_EQ(pcix_set_mmrbc(x, 512), 0);
    root->bus_flags &= ~PCI_BUS_FLAGS_NO_MMRBC;
    KEXPECT_EQ(pcix_get_max_mmrbc(e), -EINVAL);
    pci_msi_off(x);
    KEXPECT_EQ(px->get16(msi + PCI_MSI_FLAGS), 0);
    KEXPECT_EQ(px->get16(msix + PCI_MSIX_FLAGS), 3);

    // ACS: requested, enabled on the port, checked along a path.
    KEXPECT_FALSE(pci_acs_enabled(port, PCI_ACS_RR));
    KEXPECT_TRUE(pci_acs_enabled(e, PCI_ACS_RR));  // an endpoint
    KEXPECT_FALSE(pci_acs_enabled(x, PCI_ACS_RR));  // not PCI Express
    KEXPECT_FALSE(pci_acs_path_enabled(e, nullptr, PCI_ACS_RR));
    KEXPECT_TRUE(pci_acs_path_enabled(e, e, PCI_ACS_RR));
}

KTEST_STAGE(KTEST_LATE, pci_fake, function_resets)
{
    host h(8);
    fn* flr = endpoint(1);
    int fpos = add_pcie(flr, PCI_EXP_TYPE_ENDPOINT, 2, PCI_EXP_DEVCAP_FLR);
    int pm1 = add_cap(flr, PCI_CAP_ID_PM, 8);
    flr->set16(pm1 + PCI_PM_PMC, 3);
    flr->writable(pm1 + PCI_PM_CTRL, 0x0103, 2);
    h.add(flr);
    fn* pm = endpoint(2);
    int ppos = add_cap(pm, PCI_CAP_ID_PM, 8);
    pm->set16(ppos + PCI_PM_PMC, 3);
    pm->writable(ppos + PCI_PM_CTRL, 0x0103, 2);
    h.add(pm);
    fn* stuck = endpoint(3);
    int spos = add_pcie(stuck, PCI_EXP_TYPE_ENDPOINT, 2, PCI_EXP_DEVCAP_FLR);
    stuck->set16(spos + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
    h.add(stuck);
    fn* alone = make_bridge(4);
    attach(alone, endpoint(0));
    h.add(alone);
    fn* shared = make_bridge(5);
    attach(shared, endpoint(0));
    attach(shared, endpoint(1));
    h.add(shared);
    KASSERT_TRUE(h.scan());

    // FLR wins over PM reset; probing touches nothing.
    pci_dev* f = h.dev(0, 1);
    int writes = flr->writes;
    KEXPECT_EQ(pci_probe_reset_function(f), 0);
    KEXPECT_EQ(flr->writes, writes);
    KEXPECT_EQ(__pci_reset_function_locked(f), 0);
    KEXPECT_TRUE(flr->get16(fpos + PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_BCR_FLR);
    // The whole reset saves and restores the configuration around it.
    flr->set16(fpos + PCI_EXP_DEVCTL, 0);
    flr->set16(PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    KEXPECT_EQ(pci_reset_function(f), 0);
    KEXPECT_EQ(flr->get16(PCI_COMMAND), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    KEXPECT_FALSE(flr->get16(fpos + PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_BCR_FLR);

    // PM reset: D3hot and back, only from D0.
    pci_dev* p = h.dev(0, 2);
    p->current_state = PCI_D3hot;
    KEXPECT_EQ(__pci_reset_function_locked(p), -EINVAL);
    p->current_state = PCI_D0;
    unsigned long t0 = jiffies;
    KEXPECT_EQ(__pci_reset_function(p), 0);
    KEXPECT_GE(jiffies - t0, 20ul);
    KEXPECT_EQ(pm->get16(ppos + PCI_PM_CTRL) & 3, 0);
    pm->set16(ppos + PCI_PM_CTRL, PCI_PM_CTRL_NO_SOFT_RESET);
    KEXPECT_EQ(pci_probe_reset_function(p), -ENOTTY);  // no method left

    // Pending transactions are waited for 700 ms, then reset anyway.
    t0 = jiffies;
    KEXPECT_EQ(__pci_reset_function_locked(h.dev(0, 3)), 0);
    KEXPECT_GE(jiffies - t0, 800ul);

    // Alone on its bus: the bridge resets the bus; not when shared.
    pci_dev* only = h.dev(alone->get8(PCI_SECONDARY_BUS), 0);
    KASSERT_TRUE(only);
    int bw = alone->writes;
    KEXPECT_EQ(__pci_reset_function_locked(only), 0);
    KEXPECT_EQ(alone->writes - bw, 2);
    KEXPECT_FALSE(alone->get16(PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_BUS_RESET);
    KEXPECT_EQ(pci_probe_reset_function(h.dev(shared->get8(PCI_SECONDARY_BUS), 0)), -ENOTTY);
}

// The device-specific reset table comes first in the reset sequence.
KTEST_STAGE(KTEST_LATE, pci_fake, device_specific_resets)
{
    host h(9);
    // An Intel function of class 0x000c03 with a vendor capability resets
    // through it; another class of Intel function has no such method.
    fn* usb = make_fn(1, 0, 0x8086, 0x1234, 0x000c03);
    int vpos = add_cap(usb, PCI_CAP_ID_VNDR, 8);
    usb->writable(vpos + 4, 0xff, 1);
    h.add(usb);
    fn* other = make_fn(2, 0, 0x8086, 0x1234, 0x020000);
    h.add(other);
    fn* novndr = make_fn(3, 0, 0x8086, 0x1234, 0x000c03);
    h.add(novndr);
    // The 82599 virtual function waits for pending transactions, then FLR.
    fn* vf = make_fn(4, 0, 0x8086, 0x10ed, 0x020000);
    int epos = add_pcie(vf, PCI_EXP_TYPE_ENDPOINT, 2, 0);
    vf->writable(epos + PCI_EXP_DEVCTL, 0xffff, 2);
    h.add(vf);
    h.add(endpoint(5));
    KASSERT_TRUE(h.scan());

    KEXPECT_EQ(pci_dev_specific_reset(h.dev(0, 1), 1), 0);
    KEXPECT_EQ(usb->get8(vpos + 4), 0);
    KEXPECT_EQ(pci_dev_specific_reset(h.dev(0, 1), 0), 0);
    KEXPECT_EQ(usb->get8(vpos + 4), 1);
    KEXPECT_EQ(pci_dev_specific_reset(h.dev(0, 2), 1), -ENOTTY);
    KEXPECT_EQ(pci_dev_specific_reset(h.dev(0, 3), 1), -ENOTTY);
    KEXPECT_EQ(pci_dev_specific_reset(h.dev(0, 4), 1), 0);
    KEXPECT_EQ(pci_dev_specific_reset(h.dev(0, 4), 0), 0);
    KEXPECT_TRUE(vf->get16(epos + PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_BCR_FLR);
    // Any other vendor: no device-specific method.
    KEXPECT_EQ(pci_dev_specific_reset(h.dev(0, 5), 1), -ENOTTY);
    KEXPECT_EQ(pci_dev_specific_acs_enabled(h.dev(0, 1), 0x1f), -ENOTTY);
}

KTEST_STAGE(KTEST_LATE, pci_fake, boot_options_and_forced_alignment)
{
    // The words of "pci=", as the boot parser hands them over.
    unsigned long hp = pci_hotplug_mem_size, cbio = pci_cardbus_io_size;
    static char words[] = "realloc=off,hpmemsize=8M,bogus,cbiosize=0x400,pcie_bus_peer2peer,noari,,pcie_scan_all";
    KEXPECT_EQ(pci_setup(words), 0);
    KEXPECT_EQ(pci_realloc_enable, 0);
    KEXPECT_EQ(pci_hotplug_mem_size, 8ul << 20);
    KEXPECT_EQ(pci_cardbus_io_size, 0x400ul);
    KEXPECT_EQ(pcie_bus_config, PCIE_BUS_PEER2PEER);
    KEXPECT_TRUE(pcie_ari_disabled);
    KEXPECT_TRUE(pci_flags & PCI_SCAN_ALL_PCIE_DEVS);
    static char more[] = "realloc,realloc=on";
    pci_setup(more);
    KEXPECT_EQ(pci_realloc_enable, 2);
    pci_realloc_enable = -1;
    pci_hotplug_mem_size = hp;
    pci_cardbus_io_size = cbio;
    pcie_bus_config = PCIE_BUS_TUNE_OFF;
    pcie_ari_disabled = false;
    pci_flags &= ~PCI_SCAN_ALL_PCIE_DEVS;

    // A request naming one function of domain 9 by all four fields and one
    // by three (domain 0).
    const char* req = "16@0009:00:01.0;12@00:0d.0";
    KEXPECT_EQ(pci_set_resource_alignment_param(req, strlen(req)), 26);
    KEXPECT_EQ(pci_get_resource_alignment_param(dmt::page, 4096), 26);
    KEXPECT_STREQ(dmt::page, req);
    host h(9);
    fn* small = endpoint(1);
    add_bar(small, 0, bar_kind::mem32, 0x100);
    add_bar(small, 1, bar_kind::io, 0x10);
    h.add(small);
    fn* other = endpoint(2);
    add_bar(other, 0, bar_kind::mem32, 0x100);
    h.add(other);
    KASSERT_TRUE(h.scan());
    pci_dev* d = h.dev(0, 1);
    KEXPECT_EQ(pci_specified_resource_alignment(d), 0x10000u);
    KEXPECT_EQ(resource_size(bar(d, 0)), 0x10000u);
    KEXPECT_EQ(bar(d, 0)->start & 0xffff, 0u);
    KEXPECT_EQ(resource_size(bar(d, 1)), 0x10u);  // ports keep their size
    KEXPECT_EQ(resource_size(bar(h.dev(0, 2), 0)), 0x100u);
    KEXPECT_EQ(pci_specified_resource_alignment(h.dev(0, 2)), 0u);
    // Bad text ends the walk; an entry without an order means a page.
    pci_set_resource_alignment_param("12@zz;0009:00:02.0", 18);
    KEXPECT_EQ(pci_specified_resource_alignment(h.dev(0, 2)), 0u);
    pci_set_resource_alignment_param("9:0:2.0", 7);
    KEXPECT_EQ(pci_specified_resource_alignment(h.dev(0, 2)), 4096u);
    pci_set_resource_alignment_param("", 0);
}

KTEST_STAGE(KTEST_LATE, pci_fake, rescans_and_retries)
{
    host h(10);
    fn* br = make_bridge(1);
    int pos = add_pcie(br, PCI_EXP_TYPE_ROOT_PORT, 1);
    (void)pos;
    h.add(br);
    fn* greedy = endpoint(2);
    add_bar(greedy, 0, bar_kind::mem32, 0x20000000);  // larger than the window
    h.add(greedy);
    // Found without assignment; the bus-wide pass places what fits.
    pci_bus* root = h.scan(false, true);
    KASSERT_TRUE(root);
    KEXPECT_EQ(root->busn_res.end, 0xffu);  // the list's range is kept
    pci_assign_unassigned_resources();
    pci_dev* g = h.dev(0, 2);
    KEXPECT_EQ(bar(g, 0)->flags, 0ul);  // failed and reset
    pci_dev* b = h.dev(0, 1);
    KEXPECT_EQ(pci_bus_update_busn_res_end(b->subordinate, 0), -EINVAL);

    // A function appears behind the port: the rescan sizes the port's
    // windows anew and places it.
    fn* late = endpoint(0);
    add_bar(late, 0, bar_kind::mem32, 0x4000);
    attach(br, late);
    pci_rescan_bus_bridge_resize(b);
    pci_dev* l = h.dev(1, 0);
    KASSERT_TRUE(l);
    KEXPECT_EQ(bar(l, 0)->parent, bar(b, PCI_BRIDGE_RESOURCES + 1));
    KEXPECT_EQ(late->get32(PCI_BASE_ADDRESS_0), bar(l, 0)->start);
    KEXPECT_TRUE(l->is_added);
}

namespace {

int probe_answer;
int answering_probe(pci_dev*, const pci_device_id*) { return probe_answer; }

}  // namespace

KTEST_STAGE(KTEST_LATE, pci_fake, driver_matching_probe_answers_and_shutdown)
{
    host h(13);
    fn* f = make_fn(1, 0, V, 0x1234, 0x010601);
    f->set16(PCI_SUBSYSTEM_VENDOR_ID, V);
    f->set16(PCI_SUBSYSTEM_ID, 1);
    h.add(f);
    KASSERT_TRUE(h.scan());
    pci_dev* d = h.dev(0, 1);
    KASSERT_TRUE(d);

    constexpr u32 ANY = PCI_ANY_ID;
    struct {
        pci_device_id id;
        bool match;
    } kRows[] = {
        {{V, ANY, ANY, ANY, 0x010601, 0xffffff, 0}, true}, {{ANY, ANY, ANY, ANY, 0x010000, 0xff0000, 0}, true},
        {{ANY, ANY, ANY, ANY, 0x010000, 0xffff00, 0}, false}, {{V, 0x1234, V, 1, 0, 0, 0}, true},
        {{V, 0x1234, V, 2, 0, 0, 0}, false},                {{V, 0x1235, ANY, ANY, 0, 0, 0}, false},
    };
    for (auto& r : kRows) {
        const pci_device_id table[] = {r.id, {}};
        KEXPECT_EQ(pci_match_id(table, d) != nullptr, r.match);
    }
    // A table ends at its first row without vendor, subvendor and mask.
    const pci_device_id empty_first[] = {{}, {V, ANY, ANY, ANY, 0, 0, 0}, {}};
    KEXPECT_EQ(pci_match_id(empty_first, d), (const pci_device_id*)nullptr);
    KEXPECT_EQ(pci_match_id(nullptr, d), (const pci_device_id*)nullptr);

    auto* env = (kobj_uevent_env*)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
    KEXPECT_EQ(pci_bus_type.uevent(&d->dev, env), 0);
    KASSERT_EQ(env->envp_idx, 5);
    KEXPECT_STREQ(env->envp[0], "PCI_CLASS=10601");
    KEXPECT_STREQ(env->envp[4], "MODALIAS=pci:v00001E9Cd00001234sv00001E9Csd00000001bc01sc06i01");
    kfree(env);

    // A positive probe answer binds nothing, yet is no error; a negative
    // one leaves the function free.
    static const pci_device_id ids[] = {{V, 0x1234, ANY, ANY, 0, 0, 0}, {}};
    static pci_driver answering = {.name = "pci-fake-answer", .id_table = ids, .probe = answering_probe};
    probe_answer = 1;
    KEXPECT_EQ(pci_register_driver(&answering), 0);
    KEXPECT_EQ(d->driver, (pci_driver*)nullptr);
    KEXPECT_EQ(d->dev.driver, &answering.driver);
    device_release_driver(&d->dev);
    probe_answer = -ENXIO;
    device_attach(&d->dev);
    KEXPECT_EQ(d->dev.driver, (device_driver*)nullptr);
    probe_answer = 0;
    KEXPECT_EQ(device_attach(&d->dev), 1);
    KEXPECT_EQ(d->driver, &answering);

    // Shutdown stops bus mastering only of functions whose state is known
    // and not D3cold.
    struct {
        pci_power_t state;
        bool master_after;
    } kStates[] = {{PCI_D3cold, true}, {PCI_UNKNOWN, true}, {PCI_D3hot, false}, {PCI_D0, false}};
    for (auto& s : kStates) {
        pci_set_master(d);
        d->current_state = s.state;
        pci_bus_type.shutdown(&d->dev);
        KEXPECT_EQ((f->get16(PCI_COMMAND) & PCI_COMMAND_MASTER) != 0, s.master_after);
    }
    d->current_state = PCI_D0;
    pci_unregister_driver(&answering);
    KEXPECT_EQ(d->driver, (pci_driver*)nullptr);
}

// Managed BAR mappings of a function without a driver: mapping a set of
// BARs and requesting the rest, undoing a set half done, and refusing masks
// beyond the table.
KTEST_STAGE(KTEST_LATE, pci_fake, managed_bar_mappings)
{
    host h(14);
    fn* f = endpoint(1);
    add_bar(f, 0, bar_kind::mem32, 0x1000);
    add_bar(f, 1, bar_kind::io, 0x20);
    add_bar(f, 2, bar_kind::mem32, 0x1000);
    h.add(f);
    KASSERT_TRUE(h.scan());
    pci_dev* d = h.dev(0, 1);
    KASSERT_TRUE(d);
    void __iomem* const* tbl = pcim_iomap_table(d);
    KASSERT_TRUE(tbl);
    auto busy = [&](int n) {
        if (pci_request_region(d, n, "probe"))
            return true;
        pci_release_region(d, n);
        return false;
    };

    // BAR 0 mapped, BARs 1 and 2 only requested.
    KEXPECT_EQ(pcim_iomap_regions_request_all(d, 1 << 0, "managed"), 0);
    KEXPECT_TRUE(tbl[0] != nullptr);
    KEXPECT_TRUE(tbl[1] == nullptr && tbl[2] == nullptr);
    KEXPECT_TRUE(busy(0) && busy(1) && busy(2));
    KEXPECT_TRUE(pcim_iomap(d, 0, 0) == nullptr);  // already mapped
    pcim_iounmap_regions(d, 1 << 0);
    KEXPECT_TRUE(tbl[0] == nullptr);
    KEXPECT_FALSE(busy(0));
    pci_release_selected_regions(d, (1 << 1) | (1 << 2));

    // A BAR that another user holds fails the request of the rest, and
    // nothing stays requested or mapped.
    KASSERT_EQ(pci_request_region(d, 2, "other"), 0);
    KEXPECT_EQ(pcim_iomap_regions_request_all(d, 1 << 0, "managed"), -EBUSY);
    KEXPECT_TRUE(tbl[0] == nullptr);
    KEXPECT_FALSE(busy(0) || busy(1));
    // A mapping that fails at BAR 2 undoes BARs 0 and 1.
    KEXPECT_EQ(pcim_iomap_regions(d, 0x7, "managed"), -EBUSY);
    KEXPECT_TRUE(tbl[0] == nullptr && tbl[1] == nullptr);
    KEXPECT_FALSE(busy(0) || busy(1));
    pci_release_region(d, 2);
    // A BAR of length 0 is refused after the ones before it are undone.
    KEXPECT_EQ(pcim_iomap_regions(d, (1 << 0) | (1 << 3), "managed"), -EINVAL);
    KEXPECT_TRUE(tbl[0] == nullptr);
    KEXPECT_FALSE(busy(0));

    // Masks naming the ROM or beyond never reach the table.
    KEXPECT_EQ(pcim_iomap_regions(d, 1 << PCI_ROM_RESOURCE, "managed"), -EINVAL);
    KEXPECT_EQ(pcim_iomap_regions_request_all(d, 1 << 7, "managed"), -EINVAL);
    KEXPECT_FALSE(busy(0) || busy(1) || busy(2));
}
