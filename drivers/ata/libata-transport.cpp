// The ATA topology in sysfs: port, link and device objects in the classes
// "ata_port", "ata_link" and "ata_device", and libata's SCSI transport.
#include "libata.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
#include <drelm/time.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/transport_class.h>
#include <scsi/scsi_host.h>

// Publishes libata's ports, links and devices as a sysfs tree and supplies the SCSI transport
// template that ties attributes to them. ata_attach_transport builds one ata_internal holding
// three attribute containers and records its template in a static pointer, which the match
// functions use to pair each container with its kind of device. ata_tport_add then registers a
// port, which adds its link, which adds its devices; deletion walks the same tree from the leaves
// up. The classes from libata_transport_init have to be registered before a port is added, as the
// attribute files appear on class devices.
enum { ATA_PORT_ATTRS = 2, ATA_LINK_ATTRS = 3, ATA_DEV_ATTRS = 8 };

// One allocation carries the SCSI template, the three containers and their attribute tables. The
// private arrays hold copies of the static attributes, and the pointer arrays are what the
// containers read. Each pointer array has one slot more than its count: that slot stays null from
// kzalloc and ends the list, so port_attrs has two entries and a terminator. Adding an attribute
// means raising the matching ATA_*_ATTRS constant too.
struct ata_internal {
    scsi_transport_template t;
    device_attribute private_port_attrs[ATA_PORT_ATTRS];
    device_attribute private_link_attrs[ATA_LINK_ATTRS];
    device_attribute private_dev_attrs[ATA_DEV_ATTRS];
    transport_container link_attr_cont;
    transport_container dev_attr_cont;
    device_attribute* link_attrs[ATA_LINK_ATTRS + 1];
    device_attribute* port_attrs[ATA_PORT_ATTRS + 1];
    device_attribute* dev_attrs[ATA_DEV_ATTRS + 1];
};

// Valid only for a template embedded in an ata_internal, such as the one ata_attach_transport
// returns.
static ata_internal* to_ata_internal(scsi_transport_template* tmpl) { return container_of(tmpl, ata_internal, t); }

// The show functions receive the class device, whose parent is the tdev embedded in the libata
// object. Hence the step to dev->parent before container_of.
static ata_port* transport_class_to_port(device* dev) { return container_of(dev->parent, ata_port, tdev); }
static ata_link* transport_class_to_link(device* dev) { return container_of(dev->parent, ata_link, tdev); }
static ata_device* transport_class_to_dev(device* dev) { return container_of(dev->parent, ata_device, tdev); }

// The three null hooks mean that these classes run no setup, remove or configure code of their
// own; the transport calls just manage the class devices and their attributes.
static DECLARE_TRANSPORT_CLASS(ata_port_class, "ata_port", nullptr, nullptr, nullptr);
static DECLARE_TRANSPORT_CLASS(ata_link_class, "ata_link", nullptr, nullptr, nullptr);
static DECLARE_TRANSPORT_CLASS(ata_dev_class, "ata_device", nullptr, nullptr, nullptr);

// Set by ata_attach_transport and read by the match functions, which compare container addresses
// derived from it. It must be set before the first port is added, or no container matches.
static scsi_transport_template* ata_scsi_transport_template_self;

// Indexed by bit number in an error mask, so the order is fixed: bit 0 is "DeviceError", bit 2 is
// "Timeout". ata_show_ering stops at the end of this table and prints nothing for higher bits.
extern "C" const char* const ata_err_names[] = {
    "DeviceError", "HostStateMachineError", "Timeout", "MediaError", "BusError", "HostBusError",
    "SystemError", "InvalidArg", "Unknown", "NoDeviceHint", "NCQError",
};

struct ata_name_row {
    u32 value;
    const char* name;
};

static constexpr ata_name_row ata_xfer_names[] = {
    {XFER_UDMA_7, "XFER_UDMA_7"},     {XFER_UDMA_6, "XFER_UDMA_6"},     {XFER_UDMA_5, "XFER_UDMA_5"},
    {XFER_UDMA_4, "XFER_UDMA_4"},     {XFER_UDMA_3, "XFER_UDMA_3"},     {XFER_UDMA_2, "XFER_UDMA_2"},
    {XFER_UDMA_1, "XFER_UDMA_1"},     {XFER_UDMA_0, "XFER_UDMA_0"},     {XFER_MW_DMA_4, "XFER_MW_DMA_4"},
    {XFER_MW_DMA_3, "XFER_MW_DMA_3"}, {XFER_MW_DMA_2, "XFER_MW_DMA_2"}, {XFER_MW_DMA_1, "XFER_MW_DMA_1"},
    {XFER_MW_DMA_0, "XFER_MW_DMA_0"}, {XFER_SW_DMA_2, "XFER_SW_DMA_2"}, {XFER_SW_DMA_1, "XFER_SW_DMA_1"},
    {XFER_SW_DMA_0, "XFER_SW_DMA_0"}, {XFER_PIO_6, "XFER_PIO_6"},       {XFER_PIO_5, "XFER_PIO_5"},
    {XFER_PIO_4, "XFER_PIO_4"},       {XFER_PIO_3, "XFER_PIO_3"},       {XFER_PIO_2, "XFER_PIO_2"},
    {XFER_PIO_1, "XFER_PIO_1"},       {XFER_PIO_0, "XFER_PIO_0"},       {XFER_PIO_SLOW, "XFER_PIO_SLOW"},
};
// Pins the row count, so adding or dropping a row breaks the build until this number is changed as
// well.
static_assert(ARRAY_SIZE(ata_xfer_names) == 24);

// Indexed directly by ata_device::class_, so position matters. Neighbouring class values can share
// a name, which makes the output ambiguous between them.
static const char* const ata_class_names[] = {"unknown", "ata", "ata", "atapi", "atapi",
                                              "pmp",     "pmp", "semb", "semb", "none"};

// Looks for an exact value, not a bit mask. A mode that has no row, including one not set yet,
// reads as a blank line instead of an error.
static ssize_t show_mode_name(char* buf, u32 mode)
{
    for (const ata_name_row& r : ata_xfer_names)
        if (r.value == mode)
            return sprintf(buf, "%s\n", r.name);
    return sprintf(buf, "\n");
}

// ---- Port attributes ------------------------------------------------------------------

static ssize_t show_ata_port_nr_pmp_links(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", transport_class_to_port(dev)->nr_pmp_links);
}

static ssize_t show_ata_port_idle_irq(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%ld\n", transport_class_to_port(dev)->stats.idle_irq);
}

static DEVICE_ATTR(nr_pmp_links, 0444, show_ata_port_nr_pmp_links, nullptr);
static DEVICE_ATTR(idle_irq, 0444, show_ata_port_idle_irq, nullptr);

// Returns the parent reference taken in ata_tport_add, once the last reference to the port's tdev
// is gone. It frees no memory, because the tdev is embedded in the ata_port.
static void ata_tport_release(device* dev) { put_device(dev->parent); }

// Only ports get a device_type here. It is not what ata_is_port tests.
static const device_type ata_port_type = {.name = "ata_port"};

// The release callback doubles as the type tag: each kind of tdev has its own, so comparing the
// pointer identifies the kind without another field.
static int ata_is_port(const device* dev) { return dev->release == ata_tport_release; }

// The driver core offers every registered container to a device, including devices of other
// subsystems, so both the kind of device and the container address have to fit.
static int ata_tport_match(attribute_container* cont, device* dev)
{
    if (!ata_is_port(dev))
        return 0;
    return &ata_scsi_transport_template_self->host_attrs.ac == cont;
}

// Undoes a successful ata_tport_add. The link and its devices go first because they sit below the
// port in sysfs. The final put_device drops the reference from device_initialize, and may run
// ata_tport_release.
extern "C" void ata_tport_delete(ata_port* ap)
{
    device* dev = &ap->tdev;
    ata_tlink_delete(&ap->link);
    transport_remove_device(dev);
    device_del(dev);
    transport_destroy_device(dev);
    put_device(dev);
}

// Returns 0 or a negative errno. On failure everything done here is undone, parent reference
// included, so ata_tport_delete must not be called afterwards.
extern "C" int ata_tport_add(device* parent, ata_port* ap)
{
    device* dev = &ap->tdev;
    device_initialize(dev);
    dev->type = &ata_port_type;
    dev->parent = get_device(parent);
    // Has to be set before transport_setup_device, which runs the match functions; with no release
    // pointer ata_is_port would fail and the port would get no attributes.
    dev->release = ata_tport_release;
    dev_set_name(dev, "ata%d", ap->print_id);
    transport_setup_device(dev);
    int error = device_add(dev);
    if (error)
        goto tport_err;
    transport_add_device(dev);
    transport_configure_device(dev);
    error = ata_tlink_add(&ap->link);
    if (error)
        goto tport_link_err;
    return 0;
// ata_tlink_add has already cleaned up its own link and devices, so only the port is left. The
// labels fall through, undoing the steps in reverse.
tport_link_err:
    transport_remove_device(dev);
    device_del(dev);
tport_err:
    transport_destroy_device(dev);
    // After device_initialize the tdev is reference counted, so even a failed add must end in
    // put_device; that also gives back the parent through the release callback.
    put_device(dev);
    return error;
}

// ---- Link attributes ------------------------------------------------------------------

static ssize_t show_ata_link_hw_sata_spd_limit(device* dev, device_attribute*, char* buf)
{
    ata_link* link = transport_class_to_link(dev);
    return sprintf(buf, "%s\n", sata_spd_string(fls(link->hw_sata_spd_limit)));
}

static ssize_t show_ata_link_sata_spd_limit(device* dev, device_attribute*, char* buf)
{
    ata_link* link = transport_class_to_link(dev);
    return sprintf(buf, "%s\n", sata_spd_string(fls(link->sata_spd_limit)));
}

// Unlike the two limits, sata_spd is already a speed number, so it is passed on without fls.
static ssize_t show_ata_link_sata_spd(device* dev, device_attribute*, char* buf)
{
    ata_link* link = transport_class_to_link(dev);
    return sprintf(buf, "%s\n", sata_spd_string(link->sata_spd));
}

static DEVICE_ATTR(hw_sata_spd_limit, 0444, show_ata_link_hw_sata_spd_limit, nullptr);
static DEVICE_ATTR(sata_spd_limit, 0444, show_ata_link_sata_spd_limit, nullptr);
static DEVICE_ATTR(sata_spd, 0444, show_ata_link_sata_spd, nullptr);

static void ata_tlink_release(device* dev) { put_device(dev->parent); }

static int ata_is_link(const device* dev) { return dev->release == ata_tlink_release; }

// Same scheme as ata_tport_match, but the link container lies outside the SCSI template, so the
// enclosing ata_internal is needed to reach it.
static int ata_tlink_match(attribute_container* cont, device* dev)
{
    ata_internal* i = to_ata_internal(ata_scsi_transport_template_self);
    if (!ata_is_link(dev))
        return 0;
    return &i->link_attr_cont.ac == cont;
}

// ---- Device attributes ----------------------------------------------------------------

static ssize_t show_ata_dev_class(device* dev, device_attribute*, char* buf)
{
    ata_device* ata_dev = transport_class_to_dev(dev);
    // Guards the table lookup: a class value past the end gives a blank line.
    if (ata_dev->class_ < ARRAY_SIZE(ata_class_names))
        return sprintf(buf, "%s\n", ata_class_names[ata_dev->class_]);
    return sprintf(buf, "\n");
}

static ssize_t show_ata_dev_pio_mode(device* dev, device_attribute*, char* buf)
{
    return show_mode_name(buf, transport_class_to_dev(dev)->pio_mode);
}

static ssize_t show_ata_dev_dma_mode(device* dev, device_attribute*, char* buf)
{
    return show_mode_name(buf, transport_class_to_dev(dev)->dma_mode);
}

static ssize_t show_ata_dev_xfer_mode(device* dev, device_attribute*, char* buf)
{
    return show_mode_name(buf, transport_class_to_dev(dev)->xfer_mode);
}

static ssize_t show_ata_dev_spdn_cnt(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", transport_class_to_dev(dev)->spdn_cnt);
}

// State carried from one ata_show_ering call to the next: the start of the output buffer and the
// bytes written so far, which is where the next entry begins.
struct ata_show_ering_arg {
    char* buf;
    int written;
};

// Callback for ata_ering_map that appends one line per entry: a time in brackets, then the names
// of the bits set in err_mask. A mask of 0x14 has bits 2 and 4 and prints "Timeout, BusError".
static int ata_show_ering(ata_ering_entry* ent, void* void_arg)
{
    auto* arg = (ata_show_ering_arg*)void_arg;
    u64 seconds = ent->timestamp;
    // do_div overwrites seconds with the quotient and returns the remainder, hence the local copy
    // of the timestamp. With HZ at 250, 1010 ticks become 4 seconds and a remainder of 10.
    const u32 rem = do_div(seconds, HZ);
    arg->written += sprintf(arg->buf + arg->written, "[%5llu.%06lu]", (unsigned long long)seconds,
                            (unsigned long)rem * (NSEC_PER_SEC / HZ));
    bool first = true;
    for (unsigned int i = 0; i < ARRAY_SIZE(ata_err_names); i++) {
        if (!(ent->err_mask & (1u << i)))
            continue;
        arg->written += sprintf(arg->buf + arg->written, "%s%s", first ? "" : ", ", ata_err_names[i]);
        first = false;
    }
    arg->written += sprintf(arg->buf + arg->written, "\n");
    return 0;
}

extern "C" ssize_t ata_ering_show(ata_ering* ering, char* buf)
{
    ata_show_ering_arg arg = {buf, 0};
    ata_ering_map(ering, ata_show_ering, &arg);
    return arg.written;
}

static ssize_t show_ata_dev_ering(device* dev, device_attribute*, char* buf)
{
    return ata_ering_show(&transport_class_to_dev(dev)->ering, buf);
}

static ssize_t show_ata_dev_id(device* dev, device_attribute*, char* buf)
{
    ata_device* ata_dev = transport_class_to_dev(dev);
    int written = 0;
    // Port multipliers show an empty file here and use gscr instead; show_ata_dev_gscr does the
    // opposite.
    if (ata_dev->class_ == ATA_DEV_PMP)
        return 0;
    // Each word takes five characters, four hex digits and a separator. The separator is a newline
    // when i + 1 is a multiple of 8, so i = 7 ends the first row of eight words.
    for (unsigned int i = 0; i < ATA_ID_WORDS; i++)
        written += scnprintf(buf + written, 20, "%04x%c", ata_dev->id[i], ((i + 1) & 7) ? ' ' : '\n');
    return written;
}

static ssize_t show_ata_dev_gscr(device* dev, device_attribute*, char* buf)
{
    ata_device* ata_dev = transport_class_to_dev(dev);
    int written = 0;
    if (ata_dev->class_ != ATA_DEV_PMP)
        return 0;
    // Four registers per row at nine characters each, so the 128 registers take 1152 bytes.
    for (int i = 0; i < 128; i++)
        written += scnprintf(buf + written, 20, "%08x%c", ata_dev->gscr[i], ((i + 1) & 3) ? ' ' : '\n');
    return written;
}

// The macro only pastes and stringifies its first argument, so the keyword class works as a name
// and yields dev_attr_class.
static DEVICE_ATTR(class, 0444, show_ata_dev_class, nullptr);
static DEVICE_ATTR(pio_mode, 0444, show_ata_dev_pio_mode, nullptr);
static DEVICE_ATTR(dma_mode, 0444, show_ata_dev_dma_mode, nullptr);
static DEVICE_ATTR(xfer_mode, 0444, show_ata_dev_xfer_mode, nullptr);
static DEVICE_ATTR(spdn_cnt, 0444, show_ata_dev_spdn_cnt, nullptr);
static DEVICE_ATTR(ering, 0444, show_ata_dev_ering, nullptr);
static DEVICE_ATTR(id, 0444, show_ata_dev_id, nullptr);
static DEVICE_ATTR(gscr, 0444, show_ata_dev_gscr, nullptr);

static void ata_tdev_release(device* dev) { put_device(dev->parent); }

static int ata_is_ata_dev(const device* dev) { return dev->release == ata_tdev_release; }

static int ata_tdev_match(attribute_container* cont, device* dev)
{
    ata_internal* i = to_ata_internal(ata_scsi_transport_template_self);
    if (!ata_is_ata_dev(dev))
        return 0;
    return &i->dev_attr_cont.ac == cont;
}

// Shared by ata_tdev_delete and the failure path of ata_tdev_add. It expects a tdev that is
// initialized but not, or no longer, in sysfs.
static void ata_tdev_free(ata_device* dev)
{
    transport_destroy_device(&dev->tdev);
    put_device(&dev->tdev);
}

static void ata_tdev_delete(ata_device* ata_dev)
{
    device* dev = &ata_dev->tdev;
    transport_remove_device(dev);
    device_del(dev);
    ata_tdev_free(ata_dev);
}

// Cleans up after itself on failure, so the caller must not delete a device whose add failed.
static int ata_tdev_add(ata_device* ata_dev)
{
    device* dev = &ata_dev->tdev;
    ata_link* link = ata_dev->link;
    ata_port* ap = link->ap;
    device_initialize(dev);
    dev->parent = get_device(&link->tdev);
    dev->release = ata_tdev_release;
    // On port 3, device 0 of the host link is "dev3.0", while the device behind multiplier port 2
    // is "dev3.2.0".
    if (ata_is_host_link(link))
        dev_set_name(dev, "dev%d.%d", ap->print_id, ata_dev->devno);
    else
        dev_set_name(dev, "dev%d.%d.0", ap->print_id, link->pmp);
    transport_setup_device(dev);
    const int error = device_add(dev);
    if (error) {
        ata_tdev_free(ata_dev);
        return error;
    }
    transport_add_device(dev);
    transport_configure_device(dev);
    return 0;
}

extern "C" void ata_tlink_delete(ata_link* link)
{
    device* dev = &link->tdev;
    ata_device* ata_dev;
    // ALL visits every device slot, enabled or not, matching the loop in ata_tlink_add that
    // registered them.
    ata_for_each_dev(ata_dev, link, ALL)
        ata_tdev_delete(ata_dev);
    transport_remove_device(dev);
    device_del(dev);
    transport_destroy_device(dev);
    put_device(dev);
}

// Needs the port's tdev to be registered already, as it becomes the parent. On failure the link
// and the devices added so far are removed again.
extern "C" int ata_tlink_add(ata_link* link)
{
    device* dev = &link->tdev;
    ata_port* ap = link->ap;
    ata_device* ata_dev;
    int error;

    device_initialize(dev);
    dev->parent = get_device(&ap->tdev);
    dev->release = ata_tlink_release;
    // With port 3, the host link is "link3" and the link at multiplier port 2 is "link3.2".
    if (ata_is_host_link(link))
        dev_set_name(dev, "link%d", ap->print_id);
    else
        dev_set_name(dev, "link%d.%d", ap->print_id, link->pmp);
    transport_setup_device(dev);
    error = device_add(dev);
    if (error)
        goto tlink_err;
    transport_add_device(dev);
    transport_configure_device(dev);

    ata_for_each_dev(ata_dev, link, ALL) {
        error = ata_tdev_add(ata_dev);
        if (error)
            goto tlink_dev_err;
    }
    return 0;
tlink_dev_err:
    // ata_dev points at the device that failed and has already released itself, so the decrement
    // comes first. If slot 1 fails, only slot 0 is deleted; if slot 0 fails, the loop body never
    // runs.
    while (--ata_dev >= link->device)
        ata_tdev_delete(ata_dev);
    transport_remove_device(dev);
    device_del(dev);
tlink_err:
    transport_destroy_device(dev);
    put_device(dev);
    return error;
}

// ---- The transport --------------------------------------------------------------------

extern "C" scsi_transport_template* ata_attach_transport(void)
{
    ata_internal* i = (ata_internal*)kzalloc(sizeof(ata_internal), GFP_KERNEL);
    if (!i)
        return nullptr;
    i->t.eh_strategy_handler = ata_scsi_error;
    i->t.eh_timed_out = ata_scsi_timed_out;
    i->t.user_scan = ata_scsi_user_scan;

    // Ports use the host_attrs container inside the SCSI template; links and devices have
    // containers of their own in ata_internal. Each one is filled in completely before it is
    // registered.
    i->t.host_attrs.ac.attrs = &i->port_attrs[0];
    i->t.host_attrs.ac.cls = &ata_port_class.cls;
    i->t.host_attrs.ac.match = ata_tport_match;
    i->private_port_attrs[0] = dev_attr_nr_pmp_links;
    i->private_port_attrs[1] = dev_attr_idle_irq;
    for (int k = 0; k < ATA_PORT_ATTRS; k++)
        i->port_attrs[k] = &i->private_port_attrs[k];
    transport_container_register(&i->t.host_attrs);

    i->link_attr_cont.ac.cls = &ata_link_class.cls;
    i->link_attr_cont.ac.attrs = &i->link_attrs[0];
    i->link_attr_cont.ac.match = ata_tlink_match;
    i->private_link_attrs[0] = dev_attr_hw_sata_spd_limit;
    i->private_link_attrs[1] = dev_attr_sata_spd_limit;
    i->private_link_attrs[2] = dev_attr_sata_spd;
    for (int k = 0; k < ATA_LINK_ATTRS; k++)
        i->link_attrs[k] = &i->private_link_attrs[k];
    transport_container_register(&i->link_attr_cont);

    i->dev_attr_cont.ac.cls = &ata_dev_class.cls;
    i->dev_attr_cont.ac.attrs = &i->dev_attrs[0];
    i->dev_attr_cont.ac.match = ata_tdev_match;
    // Must list exactly ATA_DEV_ATTRS entries: if the constant grows without a new entry here, the
    // spare slot is null and the copy loop dereferences it.
    const device_attribute* dattrs[ATA_DEV_ATTRS] = {&dev_attr_class,    &dev_attr_pio_mode, &dev_attr_dma_mode,
                                                     &dev_attr_xfer_mode, &dev_attr_spdn_cnt, &dev_attr_ering,
                                                     &dev_attr_id,       &dev_attr_gscr};
    for (int k = 0; k < ATA_DEV_ATTRS; k++) {
        i->private_dev_attrs[k] = *dattrs[k];
        i->dev_attrs[k] = &i->private_dev_attrs[k];
    }
    transport_container_register(&i->dev_attr_cont);

    ata_scsi_transport_template_self = &i->t;
    return &i->t;
}

// The containers live inside the allocation, so all three must be unregistered before kfree;
// otherwise the driver core's list would point into freed memory.
extern "C" void ata_release_transport(scsi_transport_template* t)
{
    ata_internal* i = to_ata_internal(t);
    transport_container_unregister(&i->t.host_attrs);
    transport_container_unregister(&i->link_attr_cont);
    transport_container_unregister(&i->dev_attr_cont);
    kfree(i);
}

// Registers the three classes or none: each failure label falls through to unregister the classes
// that had already succeeded, in reverse order.
extern "C" int libata_transport_init(void)
{
    int error = transport_class_register(&ata_link_class);
    if (error)
        goto out_unregister_transport;
    error = transport_class_register(&ata_port_class);
    if (error)
        goto out_unregister_link;
    error = transport_class_register(&ata_dev_class);
    if (error)
        goto out_unregister_port;
    return 0;
out_unregister_port:
    transport_class_unregister(&ata_port_class);
out_unregister_link:
    transport_class_unregister(&ata_link_class);
out_unregister_transport:
    return error;
}

extern "C" void libata_transport_exit(void)
{
    transport_class_unregister(&ata_link_class);
    transport_class_unregister(&ata_port_class);
    transport_class_unregister(&ata_dev_class);
}
