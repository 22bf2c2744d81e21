// The ATA library core: operation-table inheritance, link and device
// iteration, messages, taskfiles and FIS, read/write command building,
// queued commands and internal commands.
#include "libata.h"

#include <asm/bitops.h>
#include <asm/delay.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/pci.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/highmem.h>

extern "C" {

ata_port_operations ata_base_port_ops = {
    .prereset = ata_std_prereset,
    .postreset = ata_std_postreset,
    .error_handler = ata_std_error_handler,
    .sched_eh = ata_std_sched_eh,
    .end_eh = ata_std_end_eh,
};

ata_port_operations sata_port_ops = {
    .qc_defer = ata_std_qc_defer,
    .hardreset = sata_std_hardreset,
    .inherits = &ata_base_port_ops,
};

static unsigned int ata_dummy_qc_issue(ata_queued_cmd*) { return AC_ERR_SYSTEM; }

void ata_dummy_error_handler(ata_port*) {}

ata_port_operations ata_dummy_port_ops = {
    .qc_prep = ata_noop_qc_prep,
    .qc_issue = ata_dummy_qc_issue,
    .error_handler = ata_dummy_error_handler,
    .sched_eh = ata_std_sched_eh,
    .end_eh = ata_std_end_eh,
};

const ata_port_info ata_dummy_port_info = {.port_ops = &ata_dummy_port_ops};

void ata_noop_qc_prep(ata_queued_cmd*) {}

atomic_t ata_print_id = ATOMIC_INIT(0);

}  // extern "C"

// ---- Operation tables -----------------------------------------------------------------

static constexpr size_t ATA_OPS_SLOTS = offsetof(ata_port_operations, inherits) / sizeof(void*);
static_assert(offsetof(ata_port_operations, inherits) % sizeof(void*) == 0);
static_assert(sizeof(ata_port_operations) == (ATA_OPS_SLOTS + 1) * sizeof(void*));

static DEFINE_SPINLOCK(ata_finalize_lock);

extern "C" void ata_finalize_port_ops(ata_port_operations* ops)
{
    if (!ops || !ops->inherits)
        return;
    spin_lock_guard g(&ata_finalize_lock);
    void** slots = reinterpret_cast<void**>(ops);
    for (const ata_port_operations* cur = ops->inherits; cur; cur = cur->inherits) {
        void* const* parent = reinterpret_cast<void* const*>(cur);
        for (size_t i = 0; i < ATA_OPS_SLOTS; i++)
            if (!slots[i])
                slots[i] = parent[i];
    }
    for (size_t i = 0; i < ATA_OPS_SLOTS; i++)
        if (IS_ERR(slots[i]))
            slots[i] = nullptr;
    ops->inherits = nullptr;
}

// ---- Iteration ------------------------------------------------------------------------

extern "C" ata_link* ata_link_next(ata_link* link, ata_port* ap, ata_link_iter_mode mode)
{
    BUG_ON(mode != ATA_LITER_EDGE && mode != ATA_LITER_PMP_FIRST && mode != ATA_LITER_HOST_FIRST);
    if (!link) {
        switch (mode) {
        case ATA_LITER_EDGE:
        case ATA_LITER_PMP_FIRST:
            if (sata_pmp_attached(ap))
                return ap->pmp_link;
            [[fallthrough]];
        case ATA_LITER_HOST_FIRST:
            return &ap->link;
        }
    }
    if (link == &ap->link) {
        switch (mode) {
        case ATA_LITER_HOST_FIRST:
            if (sata_pmp_attached(ap))
                return ap->pmp_link;
            [[fallthrough]];
        case ATA_LITER_PMP_FIRST:
            if (ap->slave_link)
                return ap->slave_link;
            [[fallthrough]];
        case ATA_LITER_EDGE:
            return nullptr;
        }
    }
    if (link == ap->slave_link)
        return nullptr;
    if (++link < ap->pmp_link + ap->nr_pmp_links)
        return link;
    if (mode == ATA_LITER_PMP_FIRST)
        return &ap->link;
    return nullptr;
}

extern "C" ata_device* ata_dev_next(ata_device* dev, ata_link* link, ata_dev_iter_mode mode)
{
    BUG_ON(mode != ATA_DITER_ENABLED && mode != ATA_DITER_ENABLED_REVERSE && mode != ATA_DITER_ALL &&
           mode != ATA_DITER_ALL_REVERSE);
    // Only a slave-capable host link has a second device slot to visit.
    const int max = (ata_is_host_link(link) && (link->ap->flags & ATA_FLAG_SLAVE_POSS)) ? 2 : 1;
    for (;;) {
        if (!dev) {
            switch (mode) {
            case ATA_DITER_ENABLED:
            case ATA_DITER_ALL:
                dev = link->device;
                break;
            case ATA_DITER_ENABLED_REVERSE:
            case ATA_DITER_ALL_REVERSE:
                dev = link->device + max - 1;
                break;
            }
        } else {
            switch (mode) {
            case ATA_DITER_ENABLED:
            case ATA_DITER_ALL:
                if (++dev < link->device + max)
                    break;
                return nullptr;
            case ATA_DITER_ENABLED_REVERSE:
            case ATA_DITER_ALL_REVERSE:
                if (--dev >= link->device)
                    break;
                return nullptr;
            }
        }
        if ((mode == ATA_DITER_ENABLED || mode == ATA_DITER_ENABLED_REVERSE) && !ata_dev_enabled(dev))
            continue;
        return dev;
    }
}

extern "C" ata_link* ata_dev_phys_link(ata_device* dev)
{
    ata_port* ap = dev->link->ap;
    if (!ap->slave_link)
        return dev->link;
    if (!dev->devno)
        return &ap->link;
    return ap->slave_link;
}

extern "C" ata_device* ata_dev_pair(ata_device* adev)
{
    ata_device* pair = &adev->link->device[1 - adev->devno];
    return ata_dev_enabled(pair) ? pair : nullptr;
}

// ---- Messages -------------------------------------------------------------------------

extern "C" void ata_port_printk(const ata_port* ap, const char* level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk("%sata%u: %pV", level, ap->print_id, &vaf);
    va_end(args);
}

extern "C" void ata_link_printk(const ata_link* link, const char* level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    if (sata_pmp_attached(link->ap) || link->ap->slave_link)
        printk("%sata%u.%02u: %pV", level, link->ap->print_id, link->pmp, &vaf);
    else
        printk("%sata%u: %pV", level, link->ap->print_id, &vaf);
    va_end(args);
}

extern "C" void ata_dev_printk(const ata_device* dev, const char* level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk("%sata%u.%02u: %pV", level, dev->link->ap->print_id, dev->link->pmp + dev->devno, &vaf);
    va_end(args);
}

extern "C" int ata_ratelimit(void)
{
    static DEFINE_RATELIMIT_STATE(ratelimit, HZ / 5, 1);
    return __ratelimit(&ratelimit);
}

extern "C" void ata_print_version(const device* dev, const char* version)
{
    dev_printk(KERN_DEBUG, dev, "version %s\n", version);
}

extern "C" int pci_test_config_bits(pci_dev* pdev, const pci_bits* bits)
{
    unsigned long tmp = 0;
    switch (bits->width) {
    case 1: {
        u8 tmp8 = 0;
        pci_read_config_byte(pdev, bits->reg, &tmp8);
        tmp = tmp8;
        break;
    }
    case 2: {
        u16 tmp16 = 0;
        pci_read_config_word(pdev, bits->reg, &tmp16);
        tmp = tmp16;
        break;
    }
    case 4: {
        u32 tmp32 = 0;
        pci_read_config_dword(pdev, bits->reg, &tmp32);
        tmp = tmp32;
        break;
    }
    default:
        return -EINVAL;
    }
    tmp &= bits->mask;
    return tmp == bits->val ? 1 : 0;
}

extern "C" {
int ata_cable_40wire(ata_port*) { return ATA_CBL_PATA40; }
int ata_cable_80wire(ata_port*) { return ATA_CBL_PATA80; }
int ata_cable_unknown(ata_port*) { return ATA_CBL_PATA_UNK; }
int ata_cable_ignore(ata_port*) { return ATA_CBL_PATA_IGN; }
int ata_cable_sata(ata_port*) { return ATA_CBL_SATA; }
}

// ---- Taskfiles and FIS ----------------------------------------------------------------

extern "C" void ata_tf_to_fis(const ata_taskfile* tf, u8 pmp, int is_cmd, u8* fis)
{
    fis[0] = SATA_FIS_TYPE_REG_H2D;
    fis[1] = pmp & 0xf;
    if (is_cmd)
        fis[1] |= 1 << 7;
    fis[2] = tf->command;
    fis[3] = tf->feature;
    fis[4] = tf->lbal;
    fis[5] = tf->lbam;
    fis[6] = tf->lbah;
    fis[7] = tf->device;
    fis[8] = tf->hob_lbal;
    fis[9] = tf->hob_lbam;
    fis[10] = tf->hob_lbah;
    fis[11] = tf->hob_feature;
    fis[12] = tf->nsect;
    fis[13] = tf->hob_nsect;
    fis[14] = 0;
    fis[15] = tf->ctl;
    fis[16] = fis[17] = fis[18] = fis[19] = 0;
}

extern "C" void ata_tf_from_fis(const u8* fis, ata_taskfile* tf)
{
    tf->command = fis[2];
    tf->feature = fis[3];
    tf->lbal = fis[4];
    tf->lbam = fis[5];
    tf->lbah = fis[6];
    tf->device = fis[7];
    tf->hob_lbal = fis[8];
    tf->hob_lbam = fis[9];
    tf->hob_lbah = fis[10];
    tf->nsect = fis[12];
    tf->hob_nsect = fis[13];
}

static constexpr u8 ata_rw_cmds[] = {
    // PIO multiple
    ATA_CMD_READ_MULTI, ATA_CMD_WRITE_MULTI, ATA_CMD_READ_MULTI_EXT, ATA_CMD_WRITE_MULTI_EXT, 0, 0, 0,
    ATA_CMD_WRITE_MULTI_FUA_EXT,
    // PIO single
    ATA_CMD_PIO_READ, ATA_CMD_PIO_WRITE, ATA_CMD_PIO_READ_EXT, ATA_CMD_PIO_WRITE_EXT, 0, 0, 0, 0,
    // DMA
    ATA_CMD_READ, ATA_CMD_WRITE, ATA_CMD_READ_EXT, ATA_CMD_WRITE_EXT, 0, 0, 0, ATA_CMD_WRITE_FUA_EXT};
static_assert(sizeof(ata_rw_cmds) == 24);

// Chooses the read/write opcode and protocol for a taskfile.
static int ata_rwcmd_protocol(ata_taskfile* tf, ata_device* dev)
{
    const int fua = (tf->flags & ATA_TFLAG_FUA) ? 4 : 0;
    const int lba48 = (tf->flags & ATA_TFLAG_LBA48) ? 2 : 0;
    const int write = (tf->flags & ATA_TFLAG_WRITE) ? 1 : 0;
    int index;
    if (dev->flags & ATA_DFLAG_PIO) {
        tf->protocol = ATA_PROT_PIO;
        index = dev->multi_count ? 0 : 8;
    } else if (lba48 && (dev->link->ap->flags & ATA_FLAG_PIO_LBA48)) {
        tf->protocol = ATA_PROT_PIO;
        index = dev->multi_count ? 0 : 8;
    } else {
        tf->protocol = ATA_PROT_DMA;
        index = 16;
    }
    const u8 cmd = ata_rw_cmds[index + fua + lba48 + write];
    if (cmd) {
        tf->command = cmd;
        return 0;
    }
    return -1;
}

extern "C" u64 ata_tf_to_lba48(const ata_taskfile* tf)
{
    return ((u64)tf->hob_lbah << 40) | ((u64)tf->hob_lbam << 32) | ((u64)tf->hob_lbal << 24) |
           ((u64)tf->lbah << 16) | ((u64)tf->lbam << 8) | tf->lbal;
}

extern "C" u64 ata_tf_to_lba(const ata_taskfile* tf)
{
    return ((u64)(tf->device & 0xf) << 24) | ((u64)tf->lbah << 16) | ((u64)tf->lbam << 8) | tf->lbal;
}

extern "C" u64 ata_tf_read_block(ata_taskfile* tf, ata_device* dev)
{
    if (tf->flags & ATA_TFLAG_LBA) {
        if (tf->flags & ATA_TFLAG_LBA48)
            return ata_tf_to_lba48(tf);
        return ata_tf_to_lba(tf);
    }
    const u32 cyl = tf->lbam | (tf->lbah << 8);
    const u32 head = tf->device & 0xf;
    u32 sect = tf->lbal;
    if (!sect) {
        ata_dev_warn(dev, "device reported invalid CHS sector 0\n");
        sect = 1;
    }
    return ((u64)cyl * dev->heads + head) * dev->sectors + sect - 1;
}

extern "C" int ata_build_rw_tf(ata_taskfile* tf, ata_device* dev, u64 block, u32 n_block, unsigned int tf_flags,
                               unsigned int tag)
{
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf->flags |= tf_flags;

    if (ata_ncq_enabled(dev) && !ata_tag_internal(tag)) {
        if (!lba_48_ok(block, n_block))
            return -ERANGE;
        tf->protocol = ATA_PROT_NCQ;
        tf->flags |= ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
        tf->command = (tf->flags & ATA_TFLAG_WRITE) ? ATA_CMD_FPDMA_WRITE : ATA_CMD_FPDMA_READ;
        tf->nsect = tag << 3;
        tf->hob_feature = (n_block >> 8) & 0xff;
        tf->feature = n_block & 0xff;
        tf->hob_lbah = (block >> 40) & 0xff;
        tf->hob_lbam = (block >> 32) & 0xff;
        tf->hob_lbal = (block >> 24) & 0xff;
        tf->lbah = (block >> 16) & 0xff;
        tf->lbam = (block >> 8) & 0xff;
        tf->lbal = block & 0xff;
        tf->device = ATA_LBA;
        if (tf->flags & ATA_TFLAG_FUA)
            tf->device |= 1 << 7;
    } else if (dev->flags & ATA_DFLAG_LBA) {
        tf->flags |= ATA_TFLAG_LBA;
        // Forced unit access exists only in the 48-bit commands: a FUA
        // write near the start of the disk takes their form too.
        bool fua48 = (tf->flags & ATA_TFLAG_FUA) && (dev->flags & ATA_DFLAG_LBA48);
        if (lba_28_ok(block, n_block) && !fua48) {
            tf->device |= (block >> 24) & 0xf;
        } else if (lba_48_ok(block, n_block)) {
            if (!(dev->flags & ATA_DFLAG_LBA48))
                return -ERANGE;
            tf->flags |= ATA_TFLAG_LBA48;
            tf->hob_nsect = (n_block >> 8) & 0xff;
            tf->hob_lbah = (block >> 40) & 0xff;
            tf->hob_lbam = (block >> 32) & 0xff;
            tf->hob_lbal = (block >> 24) & 0xff;
        } else {
            return -ERANGE;
        }
        if (ata_rwcmd_protocol(tf, dev) < 0)
            return -EINVAL;
        tf->nsect = n_block & 0xff;
        tf->lbah = (block >> 16) & 0xff;
        tf->lbam = (block >> 8) & 0xff;
        tf->lbal = block & 0xff;
        tf->device |= ATA_LBA;
    } else {
        if (!lba_28_ok(block, n_block))
            return -ERANGE;
        if (ata_rwcmd_protocol(tf, dev) < 0)
            return -EINVAL;
        const u32 sect32 = (u32)block;
        const u32 track = sect32 / dev->sectors;
        const u32 cyl = track / dev->heads;
        const u32 head = track % dev->heads;
        const u32 sect = sect32 % dev->sectors + 1;
        if ((cyl >> 16) || (head >> 4) || (sect >> 8) || !sect)
            return -ERANGE;
        tf->nsect = n_block & 0xff;
        tf->lbal = sect;
        tf->lbam = cyl;
        tf->lbah = cyl >> 8;
        tf->device |= head;
    }
    return 0;
}

extern "C" int atapi_cmd_type(u8 opcode)
{
    switch (opcode) {
    case 0x28:  // READ(10)
    case 0xa8:  // READ(12)
        return ATAPI_READ;
    case 0x2a:  // WRITE(10)
    case 0xaa:  // WRITE(12)
    case 0x2e:  // WRITE AND VERIFY(10)
        return ATAPI_WRITE;
    case 0xbe:  // READ CD
    case 0xb9:  // READ CD MSF
        return ATAPI_READ_CD;
    case 0x85:  // ATA PASS-THROUGH(16)
    case 0xa1:  // ATA PASS-THROUGH(12)
        if (atapi_passthru16)
            return ATAPI_PASS_THRU;
        [[fallthrough]];
    default:
        return ATAPI_MISC;
    }
}

extern "C" void ata_id_string(const u16* id, unsigned char* s, unsigned int ofs, unsigned int len)
{
    BUG_ON(len & 1);
    while (len > 0) {
        const unsigned int c = id[ofs] >> 8;
        *s++ = c;
        *s++ = id[ofs] & 0xff;
        ofs++;
        len -= 2;
    }
}

extern "C" void ata_id_c_string(const u16* id, unsigned char* s, unsigned int ofs, unsigned int len)
{
    BUG_ON(!(len & 1));
    ata_id_string(id, s, ofs, len - 1);
    unsigned char* p = s + strnlen((char*)s, len - 1);
    while (p > s && p[-1] == ' ')
        p--;
    *p = '\0';
}

extern "C" u64 ata_id_n_sectors(const u16* id)
{
    if (ata_id_has_lba(id)) {
        if (ata_id_has_lba48(id))
            return ata_id_u64(id, ATA_ID_LBA_CAPACITY_2);
        return ata_id_u32(id, ATA_ID_LBA_CAPACITY);
    }
    if (ata_id_current_chs_valid(id))
        return (u64)id[ATA_ID_CUR_CYLS] * id[ATA_ID_CUR_HEADS] * id[ATA_ID_CUR_SECTORS];
    return (u64)id[ATA_ID_CYLS] * id[ATA_ID_HEADS] * id[ATA_ID_SECTORS];
}

// IDENTIFY words are little-endian, as is this machine.
extern "C" void swap_buf_le16(u16*, unsigned int) {}

extern "C" void ata_tf_init(ata_device* dev, ata_taskfile* tf)
{
    ata_port* ap = dev->link->ap;
    memset(tf, 0, sizeof(*tf));
    tf->ctl = ap->ctl;
    tf->device = dev->devno ? ATA_DEVICE_OBS | ATA_DEV1 : ATA_DEVICE_OBS;
}

// ---- Queued commands ------------------------------------------------------------------

extern "C" ata_queued_cmd* ata_qc_from_tag(ata_port* ap, unsigned int tag)
{
    ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
    if (!ap->ops->error_handler)
        return qc;
    if (qc && (qc->flags & (ATA_QCFLAG_ACTIVE | ATA_QCFLAG_FAILED)) == ATA_QCFLAG_ACTIVE)
        return qc;
    return nullptr;
}

extern "C" void ata_qc_reinit(ata_queued_cmd* qc)
{
    qc->dma_dir = DMA_NONE;
    qc->sg = nullptr;
    qc->flags = 0;
    qc->cursg = nullptr;
    qc->cursg_ofs = 0;
    qc->nbytes = qc->extrabytes = qc->curbytes = 0;
    qc->n_elem = 0;
    qc->err_mask = 0;
    qc->sect_size = ATA_SECT_SIZE;
    ata_tf_init(qc->dev, &qc->tf);
    // A command that completes without reading registers reports success.
    qc->result_tf.command = ATA_DRDY;
    qc->result_tf.feature = 0;
}

extern "C" ata_queued_cmd* ata_qc_new_init(ata_device* dev)
{
    ata_port* ap = dev->link->ap;
    if (unlikely(ap->pflags & ATA_PFLAG_FROZEN))
        return nullptr;
    ata_queued_cmd* qc = nullptr;
    for (unsigned int i = 0; i < ATA_MAX_QUEUE - 1; i++)
        if (!test_and_set_bit(i, &ap->qc_allocated)) {
            qc = __ata_qc_from_tag(ap, i);
            qc->tag = i;
            break;
        }
    if (!qc)
        return nullptr;
    qc->scsicmd = nullptr;
    qc->ap = ap;
    qc->dev = dev;
    ata_qc_reinit(qc);
    return qc;
}

extern "C" void ata_qc_free(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    qc->flags = 0;
    const unsigned int tag = qc->tag;
    if (likely(ata_tag_valid(tag))) {
        qc->tag = ATA_TAG_POISON;
        clear_bit(tag, &ap->qc_allocated);
    }
}

extern "C" void ata_sg_init(ata_queued_cmd* qc, scatterlist* sg, unsigned int n_elem)
{
    qc->sg = sg;
    qc->n_elem = n_elem;
    qc->cursg = qc->sg;
}

static void ata_sg_clean(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    WARN_ON_ONCE(!qc->sg);
    if (qc->n_elem)
        dma_unmap_sg(ap->dev, qc->sg, qc->orig_n_elem, qc->dma_dir);
    qc->flags &= ~ATA_QCFLAG_DMAMAP;
    qc->sg = nullptr;
}

static int ata_sg_setup(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    const int n_elem = dma_map_sg(ap->dev, qc->sg, qc->n_elem, qc->dma_dir);
    if (n_elem < 1)
        return -1;
    qc->orig_n_elem = qc->n_elem;
    qc->n_elem = n_elem;
    qc->flags |= ATA_QCFLAG_DMAMAP;
    return 0;
}

extern "C" int atapi_check_dma(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    // Lengths that are not a multiple of 16 upset many ATAPI DMA engines.
    if (!(qc->dev->horkage & ATA_HORKAGE_ATAPI_MOD16_DMA) && unlikely(qc->nbytes & 15))
        return 1;
    if (ap->ops->check_atapi_dma)
        return ap->ops->check_atapi_dma(qc);
    return 0;
}

extern "C" int ata_std_qc_defer(ata_queued_cmd* qc)
{
    ata_link* link = qc->dev->link;
    if (qc->tf.protocol == ATA_PROT_NCQ) {
        if (!ata_tag_valid(link->active_tag))
            return 0;
    } else {
        if (!ata_tag_valid(link->active_tag) && !link->sactive)
            return 0;
    }
    return ATA_DEFER_LINK;
}

static void fill_result_tf(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    qc->result_tf.flags = qc->tf.flags;
    ap->ops->qc_fill_rtf(qc);
}

static void ata_verify_xfer(ata_queued_cmd* qc)
{
    ata_device* dev = qc->dev;
    if (!ata_is_data(qc->tf.protocol))
        return;
    if ((dev->mwdma_mask || dev->udma_mask) && ata_is_pio(qc->tf.protocol))
        return;
    dev->flags &= ~ATA_DFLAG_DUBIOUS_XFER;
}

extern "C" void __ata_qc_complete(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;
    WARN_ON_ONCE(!(qc->flags & ATA_QCFLAG_ACTIVE));
    if (likely(qc->flags & ATA_QCFLAG_DMAMAP))
        ata_sg_clean(qc);
    if (qc->tf.protocol == ATA_PROT_NCQ) {
        link->sactive &= ~(1u << qc->tag);
        if (!link->sactive)
            ap->nr_active_links--;
    } else {
        link->active_tag = ATA_TAG_POISON;
        ap->nr_active_links--;
    }
    if (unlikely((qc->flags & ATA_QCFLAG_CLEAR_EXCL) && ap->excl_link == link))
        ap->excl_link = nullptr;
    qc->flags &= ~ATA_QCFLAG_ACTIVE;
    ap->qc_active &= ~(1u << qc->tag);
    qc->complete_fn(qc);
}

extern "C" void ata_qc_complete(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    if (ap->ops->error_handler) {
        ata_device* dev = qc->dev;
        ata_eh_info* ehi = &dev->link->eh_info;
        if (unlikely(qc->err_mask))
            qc->flags |= ATA_QCFLAG_FAILED;
        if (unlikely(ata_tag_internal(qc->tag))) {
            fill_result_tf(qc);
            __ata_qc_complete(qc);
            return;
        }
        if (unlikely(qc->flags & ATA_QCFLAG_FAILED)) {
            fill_result_tf(qc);
            ata_qc_schedule_eh(qc);
            return;
        }
        WARN_ON_ONCE(ap->pflags & ATA_PFLAG_FROZEN);
        if (qc->flags & ATA_QCFLAG_RESULT_TF)
            fill_result_tf(qc);
        // Commands that change what IDENTIFY reports call for revalidation.
        switch (qc->tf.command) {
        case ATA_CMD_SET_FEATURES:
            if (qc->tf.feature != SETFEATURES_WC_ON && qc->tf.feature != SETFEATURES_WC_OFF)
                break;
            [[fallthrough]];
        case ATA_CMD_INIT_DEV_PARAMS:
        case ATA_CMD_SET_MULTI:
            ehi->dev_action[dev->devno] |= ATA_EH_REVALIDATE;
            ata_port_schedule_eh(ap);
            break;
        case ATA_CMD_SLEEP:
            dev->flags |= ATA_DFLAG_SLEEPING;
            break;
        }
        if (unlikely(dev->flags & ATA_DFLAG_DUBIOUS_XFER))
            ata_verify_xfer(qc);
        __ata_qc_complete(qc);
    } else {
        if (qc->flags & ATA_QCFLAG_EH_SCHEDULED)
            return;
        if (qc->err_mask || (qc->flags & ATA_QCFLAG_RESULT_TF))
            fill_result_tf(qc);
        __ata_qc_complete(qc);
    }
}

extern "C" int ata_qc_complete_multiple(ata_port* ap, u32 qc_active)
{
    u32 done_mask = ap->qc_active ^ qc_active;
    if (unlikely(done_mask & qc_active)) {
        ata_port_err(ap, "illegal qc_active transition (%08x->%08x)\n", ap->qc_active, qc_active);
        return -EINVAL;
    }
    int nr_done = 0;
    while (done_mask) {
        const unsigned int tag = __builtin_ctz(done_mask);
        ata_queued_cmd* qc = ata_qc_from_tag(ap, tag);
        if (qc) {
            ata_qc_complete(qc);
            nr_done++;
        }
        done_mask &= ~(1u << tag);
    }
    return nr_done;
}

extern "C" void ata_qc_issue(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;
    const u8 prot = qc->tf.protocol;

    WARN_ON_ONCE(ap->ops->error_handler && ata_tag_valid(link->active_tag));
    if (ata_is_ncq(prot)) {
        WARN_ON_ONCE(link->sactive & (1u << qc->tag));
        if (!link->sactive)
            ap->nr_active_links++;
        link->sactive |= 1u << qc->tag;
    } else {
        WARN_ON_ONCE(link->sactive);
        ap->nr_active_links++;
        link->active_tag = qc->tag;
    }
    qc->flags |= ATA_QCFLAG_ACTIVE;
    ap->qc_active |= 1u << qc->tag;

    if (WARN_ON_ONCE(ata_is_data(prot) && (!qc->sg || !qc->n_elem || !qc->nbytes)))
        goto sys_err;
    if (ata_is_dma(prot) || (ata_is_pio(prot) && (ap->flags & ATA_FLAG_PIO_DMA)))
        if (ata_sg_setup(qc))
            goto sys_err;
    if (unlikely(qc->dev->flags & ATA_DFLAG_SLEEPING)) {
        link->eh_info.action |= ATA_EH_RESET;
        ata_ehi_push_desc(&link->eh_info, "waking up from sleep");
        ata_link_abort(link);
        return;
    }
    ap->ops->qc_prep(qc);
    qc->err_mask |= ap->ops->qc_issue(qc);
    if (unlikely(qc->err_mask))
        goto err;
    return;

sys_err:
    qc->err_mask |= AC_ERR_SYSTEM;
err:
    ata_qc_complete(qc);
}

static void ata_qc_complete_internal(ata_queued_cmd* qc)
{
    complete((completion*)qc->private_data);
}

extern "C" unsigned int ata_exec_internal_sg(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir,
                                             scatterlist* sgl, unsigned int n_elem, unsigned long timeout)
{
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    const u8 command = tf->command;
    const int auto_timeout = 0;
    unsigned long flags;

    spin_lock_irqsave(ap->lock, flags);
    if (ap->pflags & ATA_PFLAG_FROZEN) {
        spin_unlock_irqrestore(ap->lock, flags);
        return AC_ERR_SYSTEM;
    }

    unsigned int tag = ap->ops->error_handler ? ATA_TAG_INTERNAL : 0;
    BUG_ON(test_and_set_bit(tag, &ap->qc_allocated));
    ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
    qc->tag = tag;
    qc->scsicmd = nullptr;
    qc->ap = ap;
    qc->dev = dev;
    ata_qc_reinit(qc);

    // The internal command runs alone even while EH holds other commands.
    const unsigned int preempted_tag = link->active_tag;
    const u32 preempted_sactive = link->sactive;
    const unsigned int preempted_qc_active = ap->qc_active;
    const int preempted_nr_active_links = ap->nr_active_links;
    link->active_tag = ATA_TAG_POISON;
    link->sactive = 0;
    ap->qc_active = 0;
    ap->nr_active_links = 0;

    qc->tf = *tf;
    if (cdb)
        memcpy(qc->cdb, cdb, ATAPI_CDB_LEN);
    if (tf->protocol == ATAPI_PROT_DMA && (dev->flags & ATA_DFLAG_DMADIR) && dma_dir == DMA_FROM_DEVICE)
        qc->tf.feature |= ATAPI_DMADIR;
    qc->flags |= ATA_QCFLAG_RESULT_TF;
    qc->dma_dir = dma_dir;
    if (dma_dir != DMA_NONE) {
        unsigned int buflen = 0;
        scatterlist* sg = sgl;
        for (unsigned int i = 0; i < n_elem; i++, sg = sg_next(sg))
            buflen += sg->length;
        ata_sg_init(qc, sgl, n_elem);
        qc->nbytes = buflen;
    }

    DECLARE_COMPLETION_ONSTACK(wait);
    qc->private_data = &wait;
    qc->complete_fn = ata_qc_complete_internal;
    ata_qc_issue(qc);
    spin_unlock_irqrestore(ap->lock, flags);

    bool automatic = auto_timeout;
    if (!timeout) {
        if (ata_probe_timeout) {
            timeout = ata_probe_timeout * 1000;
        } else {
            timeout = ata_internal_cmd_timeout(dev, command);
            automatic = true;
        }
    }

    if (ap->ops->error_handler)
        ata_eh_release(ap);
    unsigned long rc = wait_for_completion_timeout(&wait, msecs_to_jiffies(timeout));
    if (ap->ops->error_handler)
        ata_eh_acquire(ap);
    ata_sff_flush_pio_task(ap);

    if (!rc) {
        spin_lock_irqsave(ap->lock, flags);
        // The command may have completed just as the wait ran out.
        if (qc->flags & ATA_QCFLAG_ACTIVE) {
            qc->err_mask |= AC_ERR_TIMEOUT;
            if (ap->ops->error_handler)
                ata_port_freeze(ap);
            else
                ata_qc_complete(qc);
            if (ata_msg_warn(ap))
                ata_dev_warn(dev, "qc timeout (cmd 0x%x)\n", command);
        }
        spin_unlock_irqrestore(ap->lock, flags);
    }

    if (ap->ops->post_internal_cmd)
        ap->ops->post_internal_cmd(qc);

    if (qc->flags & ATA_QCFLAG_FAILED) {
        if (qc->result_tf.command & (ATA_ERR | ATA_DF))
            qc->err_mask |= AC_ERR_DEV;
        if (!qc->err_mask)
            qc->err_mask |= AC_ERR_OTHER;
        if (qc->err_mask & ~AC_ERR_OTHER)
            qc->err_mask &= ~AC_ERR_OTHER;
    }

    spin_lock_irqsave(ap->lock, flags);
    *tf = qc->result_tf;
    const unsigned int err_mask = qc->err_mask;
    ata_qc_free(qc);
    link->active_tag = preempted_tag;
    link->sactive = preempted_sactive;
    ap->qc_active = preempted_qc_active;
    ap->nr_active_links = preempted_nr_active_links;
    spin_unlock_irqrestore(ap->lock, flags);

    if ((err_mask & AC_ERR_TIMEOUT) && automatic)
        ata_internal_cmd_timed_out(dev, command);
    return err_mask;
}

extern "C" unsigned int ata_exec_internal(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir,
                                          void* buf, unsigned int buflen, unsigned long timeout)
{
    scatterlist* psg = nullptr;
    scatterlist sg;
    unsigned int n_elem = 0;
    if (dma_dir != DMA_NONE) {
        WARN_ON(!buf);
        sg_init_one(&sg, buf, buflen);
        psg = &sg;
        n_elem++;
    }
    return ata_exec_internal_sg(dev, tf, cdb, dma_dir, psg, n_elem, timeout);
}

extern "C" unsigned int ata_do_dev_read_id(ata_device* dev, ata_taskfile* tf, u16* id)
{
    return ata_exec_internal(dev, tf, nullptr, DMA_FROM_DEVICE, id, sizeof(id[0]) * ATA_ID_WORDS, 0);
}

extern "C" unsigned int ata_dev_set_feature(ata_device* dev, u8 enable, u8 feature)
{
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_SET_FEATURES;
    tf.feature = enable;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.protocol = ATA_PROT_NODATA;
    tf.nsect = feature;
    return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
}

extern "C" unsigned int ata_do_simple_cmd(ata_device* dev, u8 cmd)
{
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.command = cmd;
    tf.flags |= ATA_TFLAG_DEVICE;
    tf.protocol = ATA_PROT_NODATA;
    return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
}
