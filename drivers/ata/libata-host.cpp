// The library's start-up, its parameters and the "force" overrides, and the
// life cycle of hosts: allocation, start, registration, probing and detach.
#define MODULE_PARAM_PREFIX "libata."
#include "libata.h"

#include <drelm/async.h>
#include <drelm/bug.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/pci.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

extern "C" {
int atapi_enabled = 1;
int atapi_dmadir = 0;
int atapi_passthru16 = 1;
int libata_fua = 0;
int ata_ignore_hpa = 0;
int libata_dma_mask = ATA_DMA_MASK_ATA | ATA_DMA_MASK_ATAPI | ATA_DMA_MASK_CFA;
int ata_probe_timeout = 0;
int libata_noacpi = 0;
int libata_allow_tpm = 0;
int atapi_an = 0;
scsi_transport_template* ata_scsi_transport_template;
}

static char ata_force_param_buf[4096] __initdata;
module_param_string(force, ata_force_param_buf, sizeof(ata_force_param_buf), 0);
module_param(atapi_enabled, int, 0444);
module_param(atapi_dmadir, int, 0444);
module_param(atapi_passthru16, int, 0444);
module_param_named(fua, libata_fua, int, 0444);
module_param_named(ignore_hpa, ata_ignore_hpa, int, 0644);
module_param_named(dma, libata_dma_mask, int, 0444);
module_param(ata_probe_timeout, int, 0444);
module_param_named(noacpi, libata_noacpi, int, 0444);
module_param_named(allow_tpm, libata_allow_tpm, int, 0444);
module_param(atapi_an, int, 0444);

// ---- The force parameter --------------------------------------------------------------

struct ata_force_param {
    const char* name;
    unsigned int cbl;
    int spd_limit;
    unsigned long xfer_mask;
    unsigned int horkage_on;
    unsigned int horkage_off;
    unsigned int lflags;
};

struct ata_force_ent {
    int port;
    int device;
    ata_force_param param;
};

static ata_force_ent* ata_force_tbl;
static int ata_force_tbl_size;

static constexpr ata_force_param force_tbl[] = {
    {"40c", ATA_CBL_PATA40, 0, 0, 0, 0, 0},
    {"80c", ATA_CBL_PATA80, 0, 0, 0, 0, 0},
    {"short40c", ATA_CBL_PATA40_SHORT, 0, 0, 0, 0, 0},
    {"unk", ATA_CBL_PATA_UNK, 0, 0, 0, 0, 0},
    {"ign", ATA_CBL_PATA_IGN, 0, 0, 0, 0, 0},
    {"sata", ATA_CBL_SATA, 0, 0, 0, 0, 0},
    {"1.5Gbps", 0, 1, 0, 0, 0, 0},
    {"3.0Gbps", 0, 2, 0, 0, 0, 0},
    {"noncq", 0, 0, 0, ATA_HORKAGE_NONCQ, 0, 0},
    {"ncq", 0, 0, 0, 0, ATA_HORKAGE_NONCQ, 0},
    {"dump_id", 0, 0, 0, ATA_HORKAGE_DUMP_ID, 0, 0},
    {"pio0", 0, 0, 1ul << (ATA_SHIFT_PIO + 0), 0, 0, 0},
    {"pio1", 0, 0, 1ul << (ATA_SHIFT_PIO + 1), 0, 0, 0},
    {"pio2", 0, 0, 1ul << (ATA_SHIFT_PIO + 2), 0, 0, 0},
    {"pio3", 0, 0, 1ul << (ATA_SHIFT_PIO + 3), 0, 0, 0},
    {"pio4", 0, 0, 1ul << (ATA_SHIFT_PIO + 4), 0, 0, 0},
    {"pio5", 0, 0, 1ul << (ATA_SHIFT_PIO + 5), 0, 0, 0},
    {"pio6", 0, 0, 1ul << (ATA_SHIFT_PIO + 6), 0, 0, 0},
    {"mwdma0", 0, 0, 1ul << (ATA_SHIFT_MWDMA + 0), 0, 0, 0},
    {"mwdma1", 0, 0, 1ul << (ATA_SHIFT_MWDMA + 1), 0, 0, 0},
    {"mwdma2", 0, 0, 1ul << (ATA_SHIFT_MWDMA + 2), 0, 0, 0},
    {"mwdma3", 0, 0, 1ul << (ATA_SHIFT_MWDMA + 3), 0, 0, 0},
    {"mwdma4", 0, 0, 1ul << (ATA_SHIFT_MWDMA + 4), 0, 0, 0},
    {"udma0", 0, 0, 1ul << (ATA_SHIFT_UDMA + 0), 0, 0, 0},
    {"udma16", 0, 0, 1ul << (ATA_SHIFT_UDMA + 0), 0, 0, 0},
    {"udma/16", 0, 0, 1ul << (ATA_SHIFT_UDMA + 0), 0, 0, 0},
    {"udma1", 0, 0, 1ul << (ATA_SHIFT_UDMA + 1), 0, 0, 0},
    {"udma25", 0, 0, 1ul << (ATA_SHIFT_UDMA + 1), 0, 0, 0},
    {"udma/25", 0, 0, 1ul << (ATA_SHIFT_UDMA + 1), 0, 0, 0},
    {"udma2", 0, 0, 1ul << (ATA_SHIFT_UDMA + 2), 0, 0, 0},
    {"udma33", 0, 0, 1ul << (ATA_SHIFT_UDMA + 2), 0, 0, 0},
    {"udma/33", 0, 0, 1ul << (ATA_SHIFT_UDMA + 2), 0, 0, 0},
    {"udma3", 0, 0, 1ul << (ATA_SHIFT_UDMA + 3), 0, 0, 0},
    {"udma44", 0, 0, 1ul << (ATA_SHIFT_UDMA + 3), 0, 0, 0},
    {"udma/44", 0, 0, 1ul << (ATA_SHIFT_UDMA + 3), 0, 0, 0},
    {"udma4", 0, 0, 1ul << (ATA_SHIFT_UDMA + 4), 0, 0, 0},
    {"udma66", 0, 0, 1ul << (ATA_SHIFT_UDMA + 4), 0, 0, 0},
    {"udma/66", 0, 0, 1ul << (ATA_SHIFT_UDMA + 4), 0, 0, 0},
    {"udma5", 0, 0, 1ul << (ATA_SHIFT_UDMA + 5), 0, 0, 0},
    {"udma100", 0, 0, 1ul << (ATA_SHIFT_UDMA + 5), 0, 0, 0},
    {"udma/100", 0, 0, 1ul << (ATA_SHIFT_UDMA + 5), 0, 0, 0},
    {"udma6", 0, 0, 1ul << (ATA_SHIFT_UDMA + 6), 0, 0, 0},
    {"udma133", 0, 0, 1ul << (ATA_SHIFT_UDMA + 6), 0, 0, 0},
    {"udma/133", 0, 0, 1ul << (ATA_SHIFT_UDMA + 6), 0, 0, 0},
    {"udma7", 0, 0, 1ul << (ATA_SHIFT_UDMA + 7), 0, 0, 0},
    {"nohrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST},
    {"nosrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_SRST},
    {"norst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST},
    {"rstonce", 0, 0, 0, 0, 0, ATA_LFLAG_RST_ONCE},
};
static_assert(ARRAY_SIZE(force_tbl) == 49);

static bool all_digits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (!isdigit(*s))
            return false;
    return true;
}

// Parses one element "[PORT[.DEVICE]:]VALUE" in place.
static int ata_parse_force_one(char** cur, ata_force_ent* force_ent, const char** reason)
{
    char *start = *cur, *p = *cur;
    char *id, *val, *endp;
    const ata_force_param* match_fp = nullptr;
    int nr_matches = 0;

    while (*p != '\0' && *p != ',')
        p++;
    if (*p == '\0')
        *cur = p;
    else
        *cur = p + 1;
    *p = '\0';

    p = strchr(start, ':');
    if (!p) {
        val = strim(start);
        goto parse_val;
    }
    *p = '\0';
    id = strim(start);
    val = strim(p + 1);

    p = strchr(id, '.');
    if (p) {
        *p++ = '\0';
        p = strim(p);
        if (!all_digits(p)) {
            *reason = "invalid device";
            return -EINVAL;
        }
        force_ent->device = simple_strtoul(p, &endp, 10);
    }
    id = strim(id);
    if (!all_digits(id)) {
        *reason = "invalid port/link";
        return -EINVAL;
    }
    force_ent->port = simple_strtoul(id, &endp, 10);
    if (!p)
        force_ent->device = -1;

parse_val:
    for (const ata_force_param& fp : force_tbl) {
        if (strncasecmp(val, fp.name, strlen(val)))
            continue;
        nr_matches++;
        match_fp = &fp;
        if (strcasecmp(val, fp.name) == 0) {
            nr_matches = 1;
            break;
        }
    }
    if (!nr_matches) {
        *reason = "unknown value";
        return -EINVAL;
    }
    if (nr_matches > 1) {
        *reason = "ambigious value";
        return -EINVAL;
    }
    force_ent->param = *match_fp;
    return 0;
}

// Fills the force table from the parameter text; used at start-up and by
// the in-kernel tests.
extern "C" int ata_parse_force_param(const char* text)
{
    static char buf[4096];
    strlcpy(buf, text, sizeof(buf));
    int size = 1;
    for (const char* p = buf; *p; p++)
        if (*p == ',')
            size++;
    kfree(ata_force_tbl);
    ata_force_tbl_size = 0;
    ata_force_tbl = (ata_force_ent*)kzalloc(sizeof(ata_force_tbl[0]) * size, GFP_KERNEL);
    if (!ata_force_tbl) {
        printk(KERN_WARNING "ata: failed to extend force table, libata.force ignored\n");
        return -ENOMEM;
    }
    int last_port = -1, last_device = -1;
    char* cur = buf;
    while (*cur != '\0') {
        char* next = cur;
        ata_force_ent te = {.port = -1, .device = -1, .param = {}};
        const char* reason = "";
        te.port = last_port;
        te.device = last_device;
        // Parsing cuts the element apart; the message names it whole.
        char element[64];
        size_t len = 0;
        while (cur[len] && cur[len] != ',' && len < sizeof(element) - 1) {
            element[len] = cur[len];
            len++;
        }
        element[len] = '\0';
        if (ata_parse_force_one(&next, &te, &reason)) {
            printk(KERN_WARNING "ata: failed to parse force parameter \"%s\" (%s)\n", strim(element), reason);
            cur = next;
            continue;
        }
        last_port = te.port;
        last_device = te.device;
        ata_force_tbl[ata_force_tbl_size++] = te;
        cur = next;
    }
    return 0;
}

extern "C" void ata_force_cbl(ata_port* ap)
{
    for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
        const ata_force_ent* fe = &ata_force_tbl[i];
        if (fe->port != -1 && fe->port != (int)ap->print_id)
            continue;
        if (fe->param.cbl == ATA_CBL_NONE)
            continue;
        ap->cbl = fe->param.cbl;
        ata_port_notice(ap, "FORCE: cable set to %s\n", fe->param.name);
        return;
    }
}

extern "C" void ata_force_link_limits(ata_link* link)
{
    bool did_spd = false;
    int linkno = link->pmp;
    if (ata_is_host_link(link))
        linkno += 15;
    for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
        const ata_force_ent* fe = &ata_force_tbl[i];
        if (fe->port != -1 && fe->port != (int)link->ap->print_id)
            continue;
        if (fe->device != -1 && fe->device != linkno)
            continue;
        if (!did_spd && fe->param.spd_limit) {
            link->hw_sata_spd_limit = (1 << fe->param.spd_limit) - 1;
            ata_link_notice(link, "FORCE: PHY spd limit set to %s\n", fe->param.name);
            did_spd = true;
        }
        if (fe->param.lflags) {
            link->flags |= fe->param.lflags;
            ata_link_notice(link, "FORCE: link flag 0x%x forced -> 0x%x\n", fe->param.lflags, link->flags);
        }
    }
}

static int ata_force_devno(ata_device* dev)
{
    int devno = dev->link->pmp + dev->devno;
    return devno;
}

static bool ata_force_dev_match(const ata_force_ent* fe, ata_device* dev)
{
    const int devno = ata_force_devno(dev);
    const int alt_devno = ata_is_host_link(dev->link) ? devno + 15 : devno;
    if (fe->port != -1 && fe->port != (int)dev->link->ap->print_id)
        return false;
    if (fe->device != -1 && fe->device != devno && fe->device != alt_devno)
        return false;
    return true;
}

extern "C" void ata_force_xfermask(ata_device* dev)
{
    for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
        const ata_force_ent* fe = &ata_force_tbl[i];
        if (!ata_force_dev_match(fe, dev) || !fe->param.xfer_mask)
            continue;
        unsigned long pio_mask, mwdma_mask, udma_mask;
        ata_unpack_xfermask(fe->param.xfer_mask, &pio_mask, &mwdma_mask, &udma_mask);
        if (udma_mask) {
            dev->udma_mask = udma_mask;
        } else if (mwdma_mask) {
            dev->udma_mask = 0;
            dev->mwdma_mask = mwdma_mask;
        } else {
            dev->udma_mask = 0;
            dev->mwdma_mask = 0;
            dev->pio_mask = pio_mask;
        }
        ata_dev_notice(dev, "FORCE: xfer_mask set to %s\n", fe->param.name);
        return;
    }
}

extern "C" void ata_force_horkage(ata_device* dev)
{
    for (int i = 0; i < ata_force_tbl_size; i++) {
        const ata_force_ent* fe = &ata_force_tbl[i];
        if (!ata_force_dev_match(fe, dev))
            continue;
        if (!(~dev->horkage & fe->param.horkage_on) && !(dev->horkage & fe->param.horkage_off))
            continue;
        dev->horkage |= fe->param.horkage_on;
        dev->horkage &= ~fe->param.horkage_off;
        ata_dev_notice(dev, "FORCE: horkage modified (%s)\n", fe->param.name);
    }
}

// ---- Start-up -------------------------------------------------------------------------

static int __init ata_init(void)
{
    ata_parse_force_param(ata_force_param_buf);
    int rc = ata_sff_init();
    if (rc) {
        kfree(ata_force_tbl);
        ata_force_tbl = nullptr;
        ata_force_tbl_size = 0;
        return rc;
    }
    libata_transport_init();
    ata_scsi_transport_template = ata_attach_transport();
    if (!ata_scsi_transport_template) {
        ata_sff_exit();
        return -ENOMEM;
    }
    printk(KERN_DEBUG "libata version 3.00 loaded.\n");
    return 0;
}
subsys_initcall(ata_init);

static void __exit ata_exit(void)
{
    ata_release_transport(ata_scsi_transport_template);
    libata_transport_exit();
    ata_sff_exit();
    kfree(ata_force_tbl);
}
module_exit(ata_exit);

// ---- Host life cycle ------------------------------------------------------------------

extern "C" void ata_host_init(ata_host* host, device* dev, ata_port_operations* ops)
{
    spin_lock_init(&host->lock);
    mutex_init(&host->eh_mutex);
    host->dev = dev;
    host->ops = ops;
}

extern "C" void ata_link_init(ata_port* ap, ata_link* link, int pmp)
{
    memset((char*)link + offsetof(ata_link, active_tag), 0,
           offsetof(ata_link, device) - offsetof(ata_link, active_tag));
    link->ap = ap;
    link->pmp = pmp;
    link->active_tag = ATA_TAG_POISON;
    link->hw_sata_spd_limit = UINT32_MAX;
    for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++) {
        ata_device* dev = &link->device[i];
        dev->link = link;
        dev->devno = i;
        ata_dev_init(dev);
    }
}

extern "C" ata_port* ata_port_alloc(ata_host* host)
{
    ata_port* ap = (ata_port*)kzalloc(sizeof(*ap), GFP_KERNEL);
    if (!ap)
        return nullptr;
    ap->pflags |= ATA_PFLAG_INITIALIZING | ATA_PFLAG_FROZEN;
    ap->lock = &host->lock;
    ap->print_id = -1;
    ap->host = host;
    ap->dev = host->dev;
    ap->msg_enable = ATA_MSG_DRV | ATA_MSG_ERR | ATA_MSG_WARN;
    mutex_init(&ap->scsi_scan_mutex);
    INIT_DELAYED_WORK(&ap->hotplug_task, ata_scsi_hotplug);
    INIT_WORK(&ap->scsi_rescan_task, ata_scsi_dev_rescan);
    INIT_LIST_HEAD(&ap->eh_done_q);
    init_waitqueue_head(&ap->eh_wait_q);
    init_completion(&ap->park_req_pending);
    setup_timer(&ap->fastdrain_timer, ata_eh_fastdrain_timerfn, (unsigned long)ap);
    ap->cbl = ATA_CBL_NONE;
    ata_link_init(ap, &ap->link, 0);
    ata_sff_port_init(ap);
    return ap;
}

static void ata_host_release(device* gendev, void*)
{
    ata_host* host = (ata_host*)dev_get_drvdata(gendev);
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (!ap)
            continue;
        if (ap->scsi_host)
            ata_scsi_host_put(ap);
        kfree(ap->pmp_link);
        kfree(ap->slave_link);
        kfree(ap);
        host->ports[i] = nullptr;
    }
    dev_set_drvdata(gendev, nullptr);
}

extern "C" ata_host* ata_host_alloc(device* dev, int max_ports)
{
    const size_t sz = sizeof(ata_host) + (max_ports + 1) * sizeof(void*);
    if (!devres_open_group(dev, nullptr, GFP_KERNEL))
        return nullptr;
    ata_host* host = (ata_host*)devres_alloc(ata_host_release, sz, GFP_KERNEL);
    if (!host)
        goto err_out;
    devres_add(dev, host);
    dev_set_drvdata(dev, host);
    spin_lock_init(&host->lock);
    mutex_init(&host->eh_mutex);
    host->dev = dev;
    host->n_ports = max_ports;
    for (int i = 0; i < max_ports; i++) {
        ata_port* ap = ata_port_alloc(host);
        if (!ap)
            goto err_out;
        ap->port_no = i;
        host->ports[i] = ap;
    }
    devres_remove_group(dev, nullptr);
    return host;
err_out:
    devres_release_group(dev, nullptr);
    return nullptr;
}

extern "C" ata_host* ata_host_alloc_pinfo(device* dev, const ata_port_info* const* ppi, int n_ports)
{
    ata_host* host = ata_host_alloc(dev, n_ports);
    if (!host)
        return nullptr;
    const ata_port_info* pi = nullptr;
    for (int i = 0, j = 0; i < (int)host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (ppi[j])
            pi = ppi[j++];
        ap->pio_mask = pi->pio_mask;
        ap->mwdma_mask = pi->mwdma_mask;
        ap->udma_mask = pi->udma_mask;
        ap->flags |= pi->flags;
        ap->link.flags |= pi->link_flags;
        ap->ops = pi->port_ops;
        if (!host->ops && pi->port_ops != &ata_dummy_port_ops)
            host->ops = pi->port_ops;
    }
    return host;
}

extern "C" int ata_slave_link_init(ata_port* ap)
{
    WARN_ON(ap->slave_link);
    WARN_ON(ap->flags & ATA_FLAG_PMP);
    ata_link* link = (ata_link*)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link)
        return -ENOMEM;
    ata_link_init(ap, link, 1);
    ap->slave_link = link;
    return 0;
}

static void ata_host_stop(device* gendev, void*)
{
    ata_host* host = (ata_host*)dev_get_drvdata(gendev);
    WARN_ON(!(host->flags & ATA_HOST_STARTED));
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (ap->ops->port_stop)
            ap->ops->port_stop(ap);
    }
    if (host->ops->host_stop)
        host->ops->host_stop(host);
}

extern "C" int ata_host_start(ata_host* host)
{
    int have_stop = 0;
    void* start_dr = nullptr;
    int rc;

    if (host->flags & ATA_HOST_STARTED)
        return 0;
    ata_finalize_port_ops(host->ops);
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        ata_finalize_port_ops(ap->ops);
        if (!host->ops && !ata_port_is_dummy(ap))
            host->ops = ap->ops;
        if (ap->ops->port_stop)
            have_stop = 1;
    }
    if (host->ops->host_stop)
        have_stop = 1;
    if (have_stop) {
        start_dr = devres_alloc(ata_host_stop, 0, GFP_KERNEL);
        if (!start_dr)
            return -ENOMEM;
    }
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (ap->ops->port_start) {
            rc = ap->ops->port_start(ap);
            if (rc) {
                if (rc != -ENODEV)
                    dev_err(host->dev, "failed to start port %d (errno=%d)\n", i, rc);
                while (i-- > 0) {
                    ata_port* prev = host->ports[i];
                    if (prev->ops->port_stop)
                        prev->ops->port_stop(prev);
                }
                devres_free(start_dr);
                return rc;
            }
        }
        ata_eh_freeze_port(ap);
    }
    if (start_dr)
        devres_add(host->dev, start_dr);
    host->flags |= ATA_HOST_STARTED;
    return 0;
}

extern "C" int ata_port_probe(ata_port* ap)
{
    int rc = 0;
    if (ap->ops->error_handler) {
        ata_eh_info* ehi = &ap->link.eh_info;
        unsigned long flags;
        spin_lock_irqsave(ap->lock, flags);
        ehi->probe_mask |= ATA_ALL_DEVICES;
        ehi->action |= ATA_EH_RESET;
        ehi->flags |= ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET;
        ap->pflags &= ~ATA_PFLAG_INITIALIZING;
        ap->pflags |= ATA_PFLAG_LOADING;
        ata_port_schedule_eh(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ata_port_wait_eh(ap);
    } else {
        rc = ata_bus_probe(ap);
    }
    return rc;
}

static void async_port_probe(void* data, async_cookie_t cookie)
{
    ata_port* ap = (ata_port*)data;
    // Ports are probed in order unless the host allows parallel scans.
    if (!(ap->host->flags & ATA_HOST_PARALLEL_SCAN) && ap->port_no != 0)
        async_synchronize_cookie(cookie);
    (void)ata_port_probe(ap);
    // SCSI scanning keeps the port order.
    async_synchronize_cookie(cookie);
    ata_scsi_scan_host(ap, 1);
}

extern "C" int ata_host_register(ata_host* host, scsi_host_template* sht)
{
    int rc;
    if (!(host->flags & ATA_HOST_STARTED)) {
        dev_err(host->dev, "BUG: trying to register unstarted host\n");
        WARN_ON(1);
        return -EINVAL;
    }
    // A driver may lower n_ports after allocation.
    for (unsigned int i = host->n_ports; host->ports[i]; i++) {
        kfree(host->ports[i]);
        host->ports[i] = nullptr;
    }
    for (unsigned int i = 0; i < host->n_ports; i++)
        host->ports[i]->print_id = atomic_inc_return(&ata_print_id);
    for (unsigned int i = 0; i < host->n_ports; i++) {
        rc = ata_tport_add(host->dev, host->ports[i]);
        if (rc) {
            while (i-- > 0)
                ata_tport_delete(host->ports[i]);
            return rc;
        }
    }
    rc = ata_scsi_add_hosts(host, sht);
    if (rc) {
        for (unsigned int i = host->n_ports; i-- > 0;)
            ata_tport_delete(host->ports[i]);
        return rc;
    }
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if ((ap->flags & ATA_FLAG_SATA) && ap->cbl == ATA_CBL_NONE)
            ap->cbl = ATA_CBL_SATA;
        sata_link_init_spd(&ap->link);
        if (ap->slave_link)
            sata_link_init_spd(ap->slave_link);
        const unsigned long xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
        if (!ata_port_is_dummy(ap))
            ata_port_info(ap, "%cATA max %s %s\n", (ap->flags & ATA_FLAG_SATA) ? 'S' : 'P',
                          ata_mode_string(xfer_mask), ap->link.eh_info.desc);
        else
            ata_port_info(ap, "DUMMY\n");
        ata_ehi_clear_desc(&ap->link.eh_info);
    }
    for (unsigned int i = 0; i < host->n_ports; i++)
        async_schedule(async_port_probe, host->ports[i]);
    return 0;
}

extern "C" int ata_host_activate(ata_host* host, int irq, irq_handler_t irq_handler, unsigned long irq_flags,
                                 scsi_host_template* sht)
{
    int rc = ata_host_start(host);
    if (rc)
        return rc;
    if (!irq) {
        WARN_ON(irq_handler);
        return ata_host_register(host, sht);
    }
    rc = devm_request_irq(host->dev, irq, irq_handler, irq_flags, dev_driver_string(host->dev), host);
    if (rc)
        return rc;
    for (unsigned int i = 0; i < host->n_ports; i++)
        ata_port_desc(host->ports[i], "irq %d", irq);
    rc = ata_host_register(host, sht);
    if (rc)
        devm_free_irq(host->dev, irq, host);
    return rc;
}

static void ata_port_detach(ata_port* ap)
{
    if (ap->ops->error_handler) {
        unsigned long flags;
        spin_lock_irqsave(ap->lock, flags);
        ap->pflags |= ATA_PFLAG_UNLOADING;
        ata_port_schedule_eh(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ata_port_wait_eh(ap);
        WARN_ON(!(ap->pflags & ATA_PFLAG_UNLOADED));
        cancel_delayed_work_sync(&ap->hotplug_task);
    }
    if (ap->pmp_link)
        for (unsigned int i = 0; i < SATA_PMP_MAX_PORTS; i++)
            ata_tlink_delete(&ap->pmp_link[i]);
    ata_tport_delete(ap);
    ata_scsi_remove_host(ap);
}

extern "C" void ata_host_detach(ata_host* host)
{
    for (unsigned int i = 0; i < host->n_ports; i++)
        ata_port_detach(host->ports[i]);
}

extern "C" void ata_pci_remove_one(pci_dev* pdev)
{
    ata_host* host = (ata_host*)pci_get_drvdata(pdev);
    ata_host_detach(host);
}

extern "C" int ata_platform_remove_one(platform_device* pdev)
{
    ata_host* host = (ata_host*)platform_get_drvdata(pdev);
    ata_host_detach(host);
    return 0;
}
