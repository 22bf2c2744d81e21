// A Timedia function whose subdevice marks it as a parallel-port card, on
// a bus kept in memory: the PCI serial driver refuses it in its probe,
// before enabling it, and it gets no line.
#include <drelm/ktest.h>
#include <drelm/pci.h>
#include <drelm/pci_regs.h>

#include "../klog.h"
#include "fakebus.h"

using namespace fakepci;

namespace {

KTEST_STAGE(KTEST_LATE, pci_serial, timedia_parport_refused)
{
    host h(7);
    fn* timedia = make_fn(1, 0, 0x1409, 0x7168, 0x070002);
    timedia->set16(PCI_SUBSYSTEM_VENDOR_ID, 0x1409);
    timedia->set16(PCI_SUBSYSTEM_ID, 0x0070);
    add_bar(timedia, 0, bar_kind::io, 8);
    h.add(timedia);

    u64 mark = klog_mark();
    KASSERT_TRUE(h.scan() != nullptr);
    KEXPECT_TRUE(klog_has(mark, "ignoring Timedia subdevice 0070 for parport_serial"));
    pci_dev* d = h.dev(0, 1);
    if (KEXPECT_TRUE(d != nullptr))
        KEXPECT_TRUE(d->driver == nullptr);
    KEXPECT_EQ(timedia->get16(PCI_COMMAND) & PCI_COMMAND_IO, 0);
    KEXPECT_FALSE(klog_has(mark, "ttyS"));
    h.remove();
}

}  // namespace
