// Capability lists (standard, HyperTransport, extended) walked with hard
// bounds against looping hardware; function reset by the first method the
// function supports; and the PCI Express and PCI-X features drivers and
// enumeration switch: ARI, ACS, LTR, OBFF, ID-based ordering, the PCI-X
// read byte count, MSI off.
#include "pci.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/log2.h>
#include <drelm/timer.h>

// Upper limit on list steps. Capabilities sit at dword-aligned positions from 0x40 to 0xff, and
// those 192 bytes hold 48 of them, so a longer walk must be going in circles.
#define PCI_FIND_CAP_TTL 48
// Slave and host types are told apart by the top three bits of the type byte, the other
// HyperTransport types by the top five.
#define HT_3BIT_CAP_MASK 0xe0
#define HT_5BIT_CAP_MASK 0xf8
#define HT_CAPTYPE_SLAVE 0x00
#define HT_CAPTYPE_HOST 0x20

extern "C" {
bool pcie_ari_disabled;
bool pci_acs_enable;
}

// ---- Capability lists --------------------------------------------------------

static int __pci_find_next_cap_ttl(pci_bus* bus, unsigned int devfn, u8 pos, int cap, int* ttl)
{
    // On entry pos is the address of a pointer byte, not of a capability. If the pointer at 0x34
    // holds 0x50, the ID is read at 0x50 and the next pointer at 0x51. The budget is passed by
    // address so that repeated calls within one search share it.
    while ((*ttl)--) {
        pci_bus_read_config_byte(bus, devfn, pos, &pos);
        // Covers the terminating 0 and also a pointer into the standard header, where no
        // capability can be.
        if (pos < 0x40)
            break;
        // The low two bits of the pointer are reserved, so they are masked off before it is used
        // as an address.
        pos &= ~3;
        u8 id;
        pci_bus_read_config_byte(bus, devfn, pos + PCI_CAP_LIST_ID, &id);
        // All ones is what a read returns when no device answers.
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos += PCI_CAP_LIST_NEXT;
    }
    return 0;
}

static int __pci_find_next_cap(pci_bus* bus, unsigned int devfn, u8 pos, int cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    return __pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// Returns where the first capability pointer is stored, which is the form of position the walkers
// expect. 0 means there is no list, either because the status bit is clear or because the header
// type is unknown.
static int __pci_bus_find_cap_start(pci_bus* bus, unsigned int devfn, u8 hdr_type)
{
    u16 status;
    pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
    if (!(status & PCI_STATUS_CAP_LIST))
        return 0;
    switch (hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE:
        return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS:
        return PCI_CB_CAPABILITY_LIST;
    default:
        return 0;
    }
}

// Steps through the HyperTransport capabilities and filters them by the type in the byte at offset
// 3. A type byte of 0x2c matches the host type, as 0x2c & 0xe0 is 0x20; the five-bit mask would
// give 0x28 and miss it.
static int __pci_find_next_ht_cap(pci_dev* dev, int pos, int ht_cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    u8 mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? HT_3BIT_CAP_MASK : HT_5BIT_CAP_MASK;
    pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)pos, PCI_CAP_ID_HT, &ttl);
    while (pos) {
        u8 cap;
        if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
            return 0;
        if ((cap & mask) == ht_cap)
            return pos;
        // Continues from the next pointer of the capability just rejected, with what is left of
        // the same ttl, so looping hardware can't renew the budget.
        pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT, &ttl);
    }
    return 0;
}

extern "C" {
// Takes the position of a capability already found and searches behind it, which lets a caller go
// through several capabilities with the same ID.
int pci_find_next_capability(pci_dev* dev, u8 pos, int cap)
{
    return __pci_find_next_cap(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), cap);
}

int pci_find_capability(pci_dev* dev, int cap)
{
    int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    if (pos)
        pos = __pci_find_next_cap(dev->bus, dev->devfn, (u8)pos, cap);
    return pos;
}

// Needs no pci_dev, so it reads the header type from the hardware. The mask removes bit 7, the
// multifunction flag, which would otherwise match none of the known header types.
int pci_bus_find_capability(pci_bus* bus, unsigned int devfn, int cap)
{
    u8 hdr_type;
    pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
    int pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & 0x7f);
    if (pos)
        pos = __pci_find_next_cap(bus, devfn, (u8)pos, cap);
    return pos;
}

int pci_find_next_ht_capability(pci_dev* dev, int pos, int ht_cap)
{
    return __pci_find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}

int pci_find_ht_capability(pci_dev* dev, int ht_cap)
{
    int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    if (pos)
        pos = __pci_find_next_ht_cap(dev, pos, ht_cap);
    return pos;
}

// A start of 0 searches from the first extended capability; any other start must be the position
// of one and resumes behind it. The step limit is (4096 - 256) / 8 = 480, as an extended
// capability takes at least 8 bytes.
int pci_find_next_ext_capability(pci_dev* dev, int start, int cap)
{
    int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
    if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
        return 0;
    int pos = start ? start : PCI_CFG_SPACE_SIZE;
    u32 header;
    // A zero header at the first position means the device has no extended capabilities.
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
        return 0;
    while (ttl-- > 0) {
        // The comparison with start keeps a resumed search from returning the capability it began
        // at. With start 0 the test is true for each position, so the first capability can match
        // too.
        if ((int)PCI_EXT_CAP_ID(header) == cap && pos != start)
            return pos;
        pos = PCI_EXT_CAP_NEXT(header);
        if (pos < PCI_CFG_SPACE_SIZE)
            break;
        if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
            break;
    }
    return 0;
}

int pci_find_ext_capability(pci_dev* dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }
}

// ---- Function reset -------------------------------------------------------------

static void pci_reset_d3_sleep(pci_dev* dev)
{
    // The device's own delay counts only when it is longer than the global minimum.
    unsigned int delay = dev->d3_delay;
    if (delay < pci_pm_d3_delay)
        delay = pci_pm_d3_delay;
    msleep(delay);
}

// Waits for pending transactions to drain: four checks, 100, 200 and 400 ms
// apart; a reset follows whatever the result.
template <typename Read>
static void wait_for_transactions(pci_dev* dev, Read pending)
{
    // Returns at the first check that finds nothing pending. In the worst case the waits add up to
    // 700 ms.
    for (int i = 0; i < 4; i++) {
        if (i)
            msleep((1 << (i - 1)) * 100);
        if (!pending())
            return;
    }
    dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
}

// The reset methods share one contract: -ENOTTY means the function lacks this method and the next
// may be tried, and a nonzero probe stops before anything is written, with 0 for a usable method.
static int pcie_flr(pci_dev* dev, int probe)
{
    u32 cap;
    pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
    if (!(cap & PCI_EXP_DEVCAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    wait_for_transactions(dev, [&] {
        u16 status;
        pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &status);
        return status & PCI_EXP_DEVSTA_TRPND;
    });
    pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
    // The function gets 100 ms to finish its reset before its configuration space is used again.
    msleep(100);
    return 0;
}

static int pci_af_flr(pci_dev* dev, int probe)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
    if (!pos)
        return -ENOTTY;
    u8 cap;
    pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
    // Both bits are required: one announces the reset itself, the other the pending-transactions
    // status that is polled below.
    if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    wait_for_transactions(dev, [&] {
        u8 status;
        pci_read_config_byte(dev, pos + PCI_AF_STATUS, &status);
        return status & PCI_AF_STATUS_TP;
    });
    pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
    msleep(100);
    return 0;
}

// D3hot and back resets a function whose No_Soft_Reset is clear.
static int pci_pm_reset(pci_dev* dev, int probe)
{
    if (!dev->pm_cap)
        return -ENOTTY;
    u16 csr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
    if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
        return -ENOTTY;
    if (probe)
        return 0;
    // Any state other than D0 gives -EINVAL instead of -ENOTTY, so __pci_dev_reset stops here and
    // doesn't go on to the bus reset.
    if (dev->current_state != PCI_D0)
        return -EINVAL;
    // Only the state field changes between the two writes. Each transition is followed by the D3
    // delay, since the function must not be accessed until it has settled.
    csr = (csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    pci_reset_d3_sleep(dev);
    csr = (csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D0;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    pci_reset_d3_sleep(dev);
    return 0;
}

// The bridge above resets its whole secondary bus: only when the function
// is alone there.
static int pci_parent_bus_reset(pci_dev* dev, int probe)
{
    // A root bus has no bridge above it to do the reset, and neither has a bus whose self is null.
    // A device with a subordinate bus is refused because the buses below it would be reset as
    // well.
    if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self)
        return -ENOTTY;
    pci_dev* pdev;
    list_for_each_entry(pdev, &dev->bus->devices, bus_list)
    {
        if (pdev != dev)
            return -ENOTTY;
    }
    if (probe)
        return 0;
    u16 ctrl;
    pci_read_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, &ctrl);
    // The reset lasts as long as the bit is set: it is held for 100 ms, cleared, and the device
    // gets another 100 ms to recover.
    ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
    pci_write_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, ctrl);
    msleep(100);
    ctrl &= ~PCI_BRIDGE_CTL_BUS_RESET;
    pci_write_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, ctrl);
    msleep(100);
    return 0;
}

// Tries the device-specific method first and the bus reset last. Only -ENOTTY leads on to the next
// method; success or any other error is final. No locks are taken here.
extern "C" int __pci_dev_reset(pci_dev* dev, int probe)
{
    int rc = pci_dev_specific_reset(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    rc = pcie_flr(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    rc = pci_af_flr(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    rc = pci_pm_reset(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    return pci_parent_bus_reset(dev, probe);
}

// A reset excludes user configuration access and driver binding.
static int pci_dev_reset(pci_dev* dev, int probe)
{
    // A probe changes nothing in the device and goes without the locks. For a real reset they are
    // released in the reverse order of taking.
    if (!probe) {
        pci_cfg_access_lock(dev);
        device_lock(&dev->dev);
    }
    int rc = __pci_dev_reset(dev, probe);
    if (!probe) {
        device_unlock(&dev->dev);
        pci_cfg_access_unlock(dev);
    }
    return rc;
}

extern "C" {
int __pci_reset_function(pci_dev* dev) { return pci_dev_reset(dev, 0); }
// For callers that already hold the locks; going through pci_dev_reset would take them a second
// time and deadlock.
int __pci_reset_function_locked(pci_dev* dev) { return __pci_dev_reset(dev, 0); }
int pci_probe_reset_function(pci_dev* dev) { return pci_dev_reset(dev, 1); }

int pci_reset_function(pci_dev* dev)
{
    int rc = pci_dev_reset(dev, 1);
    // The probe comes first, so a function that can't be reset returns with its state and Command
    // register untouched.
    if (rc)
        return rc;
    pci_save_state(dev);
    // INTx off and bus mastering off: nothing can interrupt or write to
    // memory while the function resets.
    pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
    rc = pci_dev_reset(dev, 0);
    // Runs after a failed reset too, because the Command register was overwritten above and must
    // get its saved value back.
    pci_restore_state(dev);
    return rc;
}
}

// ---- PCI Express features -----------------------------------------------------------

static bool pci_ltr_supported(pci_dev* dev)
{
    u32 cap;
    pcie_capability_read_dword(dev, PCI_EXP_DEVCAP2, &cap);
    return cap & PCI_EXP_DEVCAP2_LTR;
}

// Reduces a latency to the 10-bit value and power-of-32 scale used by the LTR registers, rounding
// up so that the encoded latency is never below the requested one. 100000 ns becomes 3125, then
// 98, with scale 2: 98 * 1024 = 100352 ns.
static int __pci_ltr_scale(int* val)
{
    int scale = 0;
    while (*val > 1023) {
        *val = (*val + 31) / 32;
        scale++;
    }
    return scale;
}

extern "C" {
// Function 0 decides for the whole device, but the switch is in the bridge above it. The bit is
// actively cleared for a device without ARI, as the bridge may still have it set for another
// device.
void pci_configure_ari(pci_dev* dev)
{
    if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
        return;
    pci_dev* bridge = dev->bus->self;
    if (!bridge)
        return;
    u32 cap;
    pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
    if (!(cap & PCI_EXP_DEVCAP2_ARI))
        return;
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
        pcie_capability_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
        bridge->ari_enabled = 1;
    } else {
        pcie_capability_clear_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
        bridge->ari_enabled = 0;
    }
}

// Only sets the flag that pci_enable_acs tests. Devices that pci_enable_acs has already passed
// over are not revisited, so the request has to come before they are set up.
void pci_request_acs(void) { pci_acs_enable = true; }

void pci_enable_acs(pci_dev* dev)
{
    if (!pci_acs_enable)
        return;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
    if (!pos)
        return;
    u16 cap, ctrl;
    pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
    pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
    // Masking with the capability register turns on only those controls the device implements;
    // controls already on stay on.
    ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
    pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

bool pci_acs_enabled(pci_dev* pdev, u16 acs_flags)
{
    // A negative result means there is no device-specific answer and the generic rules apply; 0 is
    // a no and a positive value a yes.
    int ret = pci_dev_specific_acs_enabled(pdev, acs_flags);
    if (ret >= 0)
        return ret > 0;
    if (!pci_is_pcie(pdev))
        return false;
    // Flags outside this set are dropped for multifunction devices, so they aren't required. A
    // request for SV and RR is then judged on RR alone.
    if (pdev->multifunction)
        acs_flags &= (PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC | PCI_ACS_DT);
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_DOWNSTREAM || pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT ||
        pdev->multifunction) {
        int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
        if (!pos)
            return false;
        u16 ctrl;
        pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
        if ((ctrl & acs_flags) != acs_flags)
            return false;
    }
    // Reached without looking at the ACS registers by single-function devices that are neither
    // root nor downstream ports.
    return true;
}

// Checks start, then each bridge above it, up to and including end. Arriving at a root bus ends
// the walk, and counts as success only if end is null.
bool pci_acs_path_enabled(pci_dev* start, pci_dev* end, u16 acs_flags)
{
    pci_dev* pdev;
    pci_dev* parent = start;
    do {
        pdev = parent;
        if (!pci_acs_enabled(pdev, acs_flags))
            return false;
        if (pci_is_root_bus(pdev->bus))
            return end == nullptr;
        parent = pdev->bus->self;
    } while (pdev != end);
    return true;
}

int pci_enable_ltr(pci_dev* dev)
{
    // Only function 0 controls LTR.
    if (PCI_FUNC(dev->devfn) != 0)
        return -EINVAL;
    if (!pci_ltr_supported(dev))
        return -ENOTSUPP;
    // Bridges come before the device, so messages are accepted upstream before it can send them.
    // The function and support checks run on the way up and the bits are set on the way back down,
    // so an unsuitable bridge anywhere on the path leaves all registers untouched.
    if (dev->bus->self) {
        int ret = pci_enable_ltr(dev->bus->self);
        if (ret)
            return ret;
    }
    return pcie_capability_set_word(dev, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_LTR_EN);
}

// Affects this device alone; the bridges above keep LTR on, since other devices below them may use
// it.
void pci_disable_ltr(pci_dev* dev)
{
    if (PCI_FUNC(dev->devfn) != 0 || !pci_ltr_supported(dev))
        return;
    pcie_capability_clear_word(dev, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_LTR_EN);
}

// Both latencies are validated before the first write. Scale and value share a 16-bit register: 98
// with scale 2 is stored as (2 << 10) | 98 = 0x862. If the second write fails, the snoop latency
// has already been changed.
int pci_set_ltr(pci_dev* dev, int snoop_lat_ns, int nosnoop_lat_ns)
{
    if (!pci_ltr_supported(dev))
        return -ENOTSUPP;
    int snoop_scale = __pci_ltr_scale(&snoop_lat_ns);
    int nosnoop_scale = __pci_ltr_scale(&nosnoop_lat_ns);
    if (snoop_scale > 7 || nosnoop_scale > 7)
        return -EINVAL;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
    if (!pos)
        return -ENOTSUPP;
    u16 val = (u16)((snoop_scale << PCI_LTR_SCALE_SHIFT) | snoop_lat_ns);
    if (pci_write_config_word(dev, pos + PCI_LTR_MAX_SNOOP_LAT, val))
        return -EIO;
    val = (u16)((nosnoop_scale << PCI_LTR_SCALE_SHIFT) | nosnoop_lat_ns);
    if (pci_write_config_word(dev, pos + PCI_LTR_MAX_NOSNOOP_LAT, val))
        return -EIO;
    return 0;
}

int pci_enable_obff(pci_dev* dev, enum pci_obff_signal_type type)
{
    u32 cap;
    pcie_capability_read_dword(dev, PCI_EXP_DEVCAP2, &cap);
    if (!(cap & PCI_EXP_DEVCAP2_OBFF_MASK))
        return -ENOTSUPP;
    // As with LTR, the path above is enabled first, and a bridge without OBFF fails the call
    // before anything is written.
    if (dev->bus->self) {
        int ret = pci_enable_obff(dev->bus->self, type);
        if (ret)
            return ret;
    }
    u16 ctrl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL2, &ctrl);
    // WAKE# signalling is preferred wherever the device supports it, and type is then ignored.
    if (cap & PCI_EXP_DEVCAP2_OBFF_WAKE) {
        ctrl |= PCI_EXP_DEVCTL2_OBFF_WAKE_EN;
    } else {
        switch (type) {
        case PCI_EXP_OBFF_SIGNAL_L0:
            // WAKE_EN covers both bits of the OBFF field, so this tests for any existing setting
            // and leaves it in place.
            if (!(ctrl & PCI_EXP_DEVCTL2_OBFF_WAKE_EN))
                ctrl |= PCI_EXP_DEVCTL2_OBFF_MSGA_EN;
            break;
        case PCI_EXP_OBFF_SIGNAL_ALWAYS:
            // The field holds one of several values, so it is emptied first; adding MSGB to a
            // leftover MSGA bit would select WAKE# instead.
            ctrl &= ~PCI_EXP_DEVCTL2_OBFF_WAKE_EN;
            ctrl |= PCI_EXP_DEVCTL2_OBFF_MSGB_EN;
            break;
        default:
            WARN(1, "bad OBFF signal type\n");
            return -ENOTSUPP;
        }
    }
    pcie_capability_write_word(dev, PCI_EXP_DEVCTL2, ctrl);
    return 0;
}

void pci_disable_obff(pci_dev* dev)
{
    // Clearing the WAKE_EN bits empties the whole field and so ends the message modes as well.
    pcie_capability_clear_word(dev, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_OBFF_WAKE_EN);
}

// Only adds bits: a kind of traffic not named in type keeps its present setting. pci_disable_ido
// mirrors this by clearing just the bits named.
void pci_enable_ido(pci_dev* dev, unsigned long type)
{
    u16 ctrl = 0;
    if (type & PCI_EXP_IDO_REQUEST)
        ctrl |= PCI_EXP_DEVCTL2_IDO_REQ_EN;
    if (type & PCI_EXP_IDO_COMPLETION)
        ctrl |= PCI_EXP_DEVCTL2_IDO_CMP_EN;
    if (ctrl)
        pcie_capability_set_word(dev, PCI_EXP_DEVCTL2, ctrl);
}

void pci_disable_ido(pci_dev* dev, unsigned long type)
{
    u16 ctrl = 0;
    if (type & PCI_EXP_IDO_REQUEST)
        ctrl |= PCI_EXP_DEVCTL2_IDO_REQ_EN;
    if (type & PCI_EXP_IDO_COMPLETION)
        ctrl |= PCI_EXP_DEVCTL2_IDO_CMP_EN;
    if (ctrl)
        pcie_capability_clear_word(dev, PCI_EXP_DEVCTL2, ctrl);
}

int pcix_get_max_mmrbc(pci_dev* dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!cap)
        return -EINVAL;
    u32 stat;
    if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    // The field counts in powers of two from 512 bytes: 0 is 512, 2 is 2048 and 3 is 4096.
    return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(pci_dev* dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!cap)
        return -EINVAL;
    u16 cmd;
    if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

int pcix_set_mmrbc(pci_dev* dev, int mmrbc)
{
    if (mmrbc < 512 || mmrbc > 4096 || !is_power_of_2(mmrbc))
        return -EINVAL;
    // The inverse of 512 << v: 2048 gives 11 - 9 = 2. The range check above keeps v between 0 and
    // 3, which fits the two-bit field.
    u32 v = ilog2(mmrbc) - 9;
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!cap)
        return -EINVAL;
    u32 stat;
    if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    // The status register holds the largest count the device is designed for; a request above it
    // is refused, not reduced.
    if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
        return -E2BIG;
    u16 cmd;
    if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    u32 o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
    if (o != v) {
        // On a bus with this flag the count may be lowered but not raised. An unchanged value
        // skips both this test and the write.
        if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
            return -EIO;
        cmd &= ~PCI_X_CMD_MAX_READ;
        cmd |= (u16)(v << 2);
        if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
            return -EIO;
    }
    return 0;
}

// Clears only the enable bit of MSI and of MSI-X, each if present; the rest of both control words
// is written back as read.
void pci_msi_off(pci_dev* dev)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
    u16 control;
    if (pos) {
        pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
        control &= ~PCI_MSI_FLAGS_ENABLE;
        pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
    }
    pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
    if (pos) {
        pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
        control &= ~PCI_MSIX_FLAGS_ENABLE;
        pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
    }
}

// The platform has no PCI Express reset control.
int pci_set_pcie_reset_state(pci_dev*, enum pcie_reset_state) { return -EINVAL; }

// The highest bus number in this subtree. Children are searched as well, because a child's range
// may end above that of its parent.
unsigned char pci_bus_max_busnr(pci_bus* bus)
{
    unsigned char max = (unsigned char)bus->busn_res.end;
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node)) {
        unsigned char n = pci_bus_max_busnr(child);
        if (n > max)
            max = n;
    }
    return max;
}

int pci_ext_cfg_avail(pci_dev*) { return 1; }
}
