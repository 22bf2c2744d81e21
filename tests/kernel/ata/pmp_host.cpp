// The test host of pmp_host.h: commands complete from a work item, which
// answers them from the multiplier's fields under the port lock.
#include "pmp_host.h"

#include <drelm/async.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

namespace pmptest {
namespace {

constexpr u32 kSStatusUp = 0x123;  // device present, PHY up, 3 Gb/s, active
// The PHY-change bit of SError. phy_event sets it, and register 32 of the control port turns it
// into one bit per fan-out port.
constexpr u32 kSErrN = 1u << 16;

// ATA strings hold two characters per word, the first in the high byte.
void id_string(u16* id, int word, int words, const char* s)
{
    // Once set, end stays set, so no character behind the terminator is read and the remaining
    // field becomes blanks.
    bool end = false;
    for (int i = 0; i < words * 2; i++) {
        end = end || !s[i];
        const u16 c = end ? ' ' : (u8)s[i];
        // The bytes are ORed in, so the words have to be zero beforehand; make_identify clears the
        // whole block first.
        id[word + i / 2] |= (i & 1) ? c : c << 8;
    }
}

void make_identify(u16* id)
{
    memset(id, 0, ATA_ID_WORDS * 2);
    id[0] = 0x0040;
    id[1] = 1, id[3] = 16, id[6] = 16;
    id_string(id, 10, 10, "KT-FANOUT-0001");
    id_string(id, 23, 4, "1.0");
    id_string(id, 27, 20, "Drelm fan-out test disk");
    id[47] = 0x8000;
    id[49] = (1 << 9) | (1 << 8);  // LBA and DMA
    // Declares words 64 to 70 and word 88 valid; without it the PIO, cycle-time and UDMA values
    // below would not count.
    id[53] = 0x0006;
    // Only the low word of the capacity is written, here and at word 100, so kDiskSectors has to
    // fit in 16 bits.
    id[60] = kDiskSectors;
    id[63] = 0x0007;
    id[64] = 0x0003;
    id[65] = id[66] = id[67] = id[68] = 120;
    id[76] = (1 << 2) | (1 << 1);  // SATA 1.5 and 3 Gb/s
    id[80] = 0x00f0;
    // Bit 14 set with bit 15 clear marks the word as valid, here and in words 84 and 87.
    id[83] = (1 << 14) | (1 << 10);  // LBA48
    id[84] = 1 << 14;
    id[86] = 1 << 10;
    id[87] = 1 << 14;
    id[88] = 0x007f;
    id[100] = kDiskSectors;
}

// Copies between the command's buffers and `mem`.
void copy_sg(ata_queued_cmd* qc, u8* mem, unsigned int len, bool to_sg)
{
    // A null mem stands for a disk without storage: reads fill the buffers with zeros and writes
    // are dropped. The copy ends at len or at the end of the list, whichever comes first.
    scatterlist* sg;
    unsigned int si, done = 0;
    for_each_sg(qc->sg, sg, qc->n_elem, si) {
        if (done >= len)
            break;
        const unsigned int n = min(sg->length, len - done);
        u8* p = (u8*)sg_virt(sg);
        if (to_sg && mem)
            memcpy(p, mem + done, n);
        else if (to_sg)
            memset(p, 0, n);
        else if (mem)
            memcpy(mem + done, p, n);
        done += n;
    }
}

// Answers as a drive that rejects a command. The feature field of a result taskfile holds the
// error register, and the returned mask ends up in the command's err_mask.
unsigned int abort_cmd(ata_taskfile* r)
{
    r->command = ATA_DRDY | ATA_ERR;
    r->feature = ATA_ABORTED;
    return AC_ERR_DEV;
}

unsigned int pmp_register(host* h, ata_queued_cmd* qc, ata_taskfile* r)
{
    multiplier& m = h->pmp;
    const ata_taskfile& tf = qc->tf;
    // Multiplier commands carry the port in the low four bits of device and the register number in
    // feature.
    const int port = tf.device & 0xf, reg = tf.feature;
    const int nports = m.gscr[2] & 0xf;
    const bool write = tf.command == ATA_CMD_PMP_WRITE;
    // The 32-bit value is spread over four registers, lowest byte in nsect. The cast on lbah keeps
    // the shift by 24 out of the sign bit of an int. Results go back in the same byte order.
    const u32 val = tf.nsect | tf.lbal << 8 | tf.lbam << 16 | (u32)tf.lbah << 24;
    u32 out = 0;
    if (write)
        m.writes++;
    else
        m.reads++;
    // The counters above have already moved, so a read made to fail still counts as a read. Writes
    // are not affected by fail_reads.
    if (!write && m.fail_reads)
        return abort_cmd(r);
    if (port == SATA_PMP_CTRL_PORT) {
        if (reg >= (int)ARRAY_SIZE(m.gscr))
            return abort_cmd(r);
        if (write) {
            // Registers 0 to 2 identify the multiplier; a write to them succeeds but changes
            // nothing.
            if (reg > 2)
                m.gscr[reg] = val;
        } else if (reg == 32) {
            // This register is computed on each read: bit i is set while port i has its PHY-change
            // bit. A change on port 1 alone adds 0x2 to the sticky bits.
            out = m.sticky_error;
            for (int i = 0; i < nports; i++)
                if (m.serror[i] & kSErrN)
                    out |= 1u << i;
        } else {
            out = m.gscr[reg];
        }
    } else if (port < nports && reg <= 2) {
        // Register 0 is the port's status, 1 its error and 2 its control register. Writing to the
        // error register clears the bits that are 1 in the value, and a write to the status
        // register is accepted without effect.
        if (reg == 0 && !write)
            out = m.disks[port].present ? kSStatusUp : 0;
        else if (reg == 1 && write)
            m.serror[port] &= ~val;
        else if (reg == 1)
            out = m.serror[port];
        else if (reg == 2 && write)
            m.scontrol[port] = val;
        else if (reg == 2)
            out = m.scontrol[port];
    } else {
        return abort_cmd(r);
    }
    r->nsect = out & 0xff;
    r->lbal = (out >> 8) & 0xff;
    r->lbam = (out >> 16) & 0xff;
    r->lbah = out >> 24;
    return 0;
}

unsigned int disk_command(host* h, ata_queued_cmd* qc, ata_taskfile* r)
{
    if (ata_is_host_link(qc->dev->link))
        return abort_cmd(r);  // the multiplier's control port takes register commands only
    disk& d = h->pmp.disks[qc->dev->link->pmp];
    if (!d.present)
        return abort_cmd(r);
    const ata_taskfile& tf = qc->tf;
    switch (tf.command) {
    case ATA_CMD_ID_ATA: {
        u16 id[ATA_ID_WORDS];
        make_identify(id);
        copy_sg(qc, (u8*)id, sizeof(id), true);
        return 0;
    }
    case 0x20: case 0x24: case 0x25: case 0x29: case 0xc4: case 0xc8:   // reads
    case 0x30: case 0x34: case 0x35: case 0x39: case 0xc5: case 0xca: {  // writes
        const bool write = tf.flags & ATA_TFLAG_WRITE;
        // The flag, not the opcode, says how the address is spread over the registers.
        const u64 lba = (tf.flags & ATA_TFLAG_LBA48) ? ata_tf_to_lba48(&tf) : ata_tf_to_lba(&tf);
        const unsigned int sectors = qc->nbytes / 512;
        // A request that ends exactly at kDiskSectors still passes; one sector more gets the error
        // for an address not found.
        if (lba + sectors > kDiskSectors) {
            r->command = ATA_DRDY | ATA_ERR;
            r->feature = ATA_IDNF;
            return AC_ERR_DEV;
        }
        // A disk without storage passes null on, so it reads as zeros.
        u8* at = d.data ? d.data + lba * 512 : nullptr;
        copy_sg(qc, at, sectors * 512, !write);
        return 0;
    }
    case ATA_CMD_SET_FEATURES:
    case 0x91:  // initialise device parameters
    case 0xc6:  // set multiple mode
    case 0xe7:  // flush cache
    case 0xea:  // flush cache ext
    case 0xe0:  // standby immediate
    case 0xe1:  // idle immediate
        return 0;
    default:
        return abort_cmd(r);
    }
}

void complete_work(work_struct* w)
{
    host* h = container_of(w, host, work);
    ata_port* ap = h->ap;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    // The pending set is taken and cleared under the port lock in one go. Completing a command may
    // issue the next one, which then sets a fresh bit and schedules the work again.
    const u32 pending = h->pending;
    h->pending = 0;
    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        if (!(pending & (1u << tag)))
            continue;
        ata_queued_cmd* qc = ata_qc_from_tag(ap, tag);
        // Commands of a frozen port are taken back by error handling.
        if (!qc || !(qc->flags & ATA_QCFLAG_ACTIVE) || (ap->pflags & ATA_PFLAG_FROZEN))
            continue;
        ata_taskfile* r = &h->rtf[tag];
        // The result has to be complete before ata_qc_complete, since kt_qc_fill_rtf copies it
        // from here. Ready without an error bit is the answer unless the command handler changes
        // it.
        memset(r, 0, sizeof(*r));
        r->command = ATA_DRDY;
        const u8 cmd = qc->tf.command;
        qc->err_mask |= (cmd == ATA_CMD_PMP_READ || cmd == ATA_CMD_PMP_WRITE) ? pmp_register(h, qc, r)
                                                                               : disk_command(h, qc, r);
        ata_qc_complete(qc);
    }
    spin_unlock_irqrestore(ap->lock, flags);
}

unsigned int kt_qc_issue(ata_queued_cmd* qc)
{
    host* h = host_of(qc->ap);
    // Scheduling work that is already queued adds no second run, but the bit set before it is
    // enough for the queued run to find the command.
    h->pending |= 1u << qc->tag;
    schedule_work(&h->work);
    return 0;
}

bool kt_qc_fill_rtf(ata_queued_cmd* qc)
{
    // Copying the stored result replaces the whole taskfile, and its flags were zeroed in
    // complete_work, so the command's own flags are put back afterwards.
    const unsigned long tf_flags = qc->tf.flags;
    qc->result_tf = host_of(qc->ap)->rtf[qc->tag];
    qc->result_tf.flags = tf_flags;
    return true;
}

int kt_scr_read(ata_link* link, unsigned int reg, u32* val)
{
    host* h = host_of(link->ap);
    switch (reg) {
    case SCR_STATUS: *val = h->pmp.present ? kSStatusUp : 0; return 0;
    case SCR_ERROR: *val = h->serror; return 0;
    case SCR_CONTROL: *val = h->scontrol; return 0;
    case SCR_NOTIFICATION: *val = h->sntf; return 0;
    default: return -EINVAL;
    }
}

int kt_scr_write(ata_link* link, unsigned int reg, u32 val)
{
    host* h = host_of(link->ap);
    switch (reg) {
    case SCR_STATUS: return 0;
    // Writing a 1 clears that bit, as in the SATA error register; the notification register below
    // works the same way.
    case SCR_ERROR: h->serror &= ~val; return 0;
    case SCR_CONTROL: h->scontrol = val; return 0;
    case SCR_NOTIFICATION: h->sntf &= ~val; return 0;
    default: return -EINVAL;
    }
}

// The host link's reset finds the multiplier by its signature.
int kt_softreset(ata_link* link, unsigned int* classes, unsigned long)
{
    classes[0] = host_of(link->ap)->pmp.present ? ATA_DEV_PMP : ATA_DEV_NONE;
    return 0;
}

int kt_pmp_softreset(ata_link* link, unsigned int* classes, unsigned long)
{
    classes[0] = host_of(link->ap)->pmp.disks[link->pmp].present ? ATA_DEV_ATA : ATA_DEV_NONE;
    return 0;
}

// Slots not named here are filled from sata_pmp_port_ops. No descriptor table is prepared, because
// copy_sg moves the data with the CPU.
ata_port_operations kt_pmp_ops = {
    .qc_defer = sata_pmp_qc_defer_cmd_switch,
    .qc_prep = ata_noop_qc_prep,
    .qc_issue = kt_qc_issue,
    .qc_fill_rtf = kt_qc_fill_rtf,
    .softreset = kt_softreset,
    .pmp_softreset = kt_pmp_softreset,
    .scr_read = kt_scr_read,
    .scr_write = kt_scr_write,
    .inherits = &sata_pmp_port_ops,
};

const ata_port_info kt_pmp_info = {
    .flags = ATA_FLAG_SATA | ATA_FLAG_PMP,
    .pio_mask = ATA_PIO4,
    .udma_mask = ATA_UDMA6,
    .port_ops = &kt_pmp_ops,
};

scsi_host_template kt_pmp_sht = {
    .name = "kt-pmp",
    .ioctl = ata_scsi_ioctl,
    .queuecommand = ata_scsi_queuecmd,
    .slave_configure = ata_scsi_slave_config,
    .slave_destroy = ata_scsi_slave_destroy,
    .bios_param = ata_std_bios_param,
    .proc_name = "kt-pmp",
    .can_queue = 1,
    .this_id = ATA_SHT_THIS_ID,
    .sg_tablesize = 128,
    .max_sectors = 0,
    .dma_boundary = ATA_DMA_BOUNDARY,
    .cmd_per_lun = 1,
    .use_clustering = ENABLE_CLUSTERING,
    .emulated = ATA_SHT_EMULATED,
};

}  // namespace

// The device id goes in the upper half of register 0 and the vendor id in the lower: vendor 1 and
// device 2 give 0x00020001. The port count is read back through four bits, so it can be at most
// 15.
void multiplier::make(u16 vendor, u16 device, int ports)
{
    present = true;
    memset(gscr, 0, sizeof(gscr));
    gscr[0] = (u32)device << 16 | vendor;
    gscr[1] = (1 << 8) | (1 << 3);  // revision 1, multiplier protocol 1.2
    gscr[2] = ports;
}

void multiplier::add_disk(int port, bool with_data)
{
    disks[port].present = true;
    if (with_data) {
        // If this allocation fails, the disk stays present and behaves like one added without
        // data.
        disks[port].data = (u8*)vmalloc(kDiskSectors * 512);
        if (disks[port].data)
            memset(disks[port].data, 0, kDiskSectors * 512);
    }
}

// The zeroed memory is the initial state: no multiplier, no disks and nothing pending. The result
// is null if the allocation fails.
host* make_host(void) { return (host*)kzalloc(sizeof(host), GFP_KERNEL); }

host* host_of(ata_port* ap) { return (host*)ap->private_data; }

// The first probe runs in here and sees the multiplier as it is at that moment, so make and
// add_disk have to come before it.
bool host::start(const char* name, unsigned long port_flags)
{
    pdev = platform_device_register_simple(name, -1, nullptr, 0);
    if (IS_ERR_OR_NULL(pdev))
        return false;
    pdev->dev.coherent_dma_mask = 0xffffffffu;
    pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
    // The work item and private_data must be set before ata_host_start, since probing issues
    // commands and reads registers, and both paths reach this object through host_of.
    INIT_WORK(&work, complete_work);
    const ata_port_info* ppi[] = {&kt_pmp_info, nullptr};
    ah = ata_host_alloc_pinfo(&pdev->dev, ppi, 1);
    if (!ah)
        return false;
    ap = ah->ports[0];
    ap->private_data = this;
    ap->flags |= port_flags;
    if (ata_host_start(ah) || ata_host_register(ah, &kt_pmp_sht))
        return false;
    // Error handling does the probing and the SCSI scan follows from it, so they are waited for in
    // that order. Afterwards the disks found can be used.
    wait_eh();
    async_synchronize_full();
    return true;
}

void host::phy_event(int n)
{
    // The port's error bit is set before the notification, because error handling reads it to find
    // out which port changed.
    pmp.serror[n] |= kSErrN;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    sntf |= 1u << SATA_PMP_CTRL_PORT;
    sata_async_notification(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    wait_eh();
    // The order matters: error handling queues the hotplug task, which in turn may start
    // asynchronous scans.
    flush_delayed_work(&ap->hotplug_task);
    async_synchronize_full();
}

int disk_rw(ata_device* dev, bool write, unsigned int lba, void* buf, unsigned int sectors)
{
    if (!dev->sdev)
        return -ENODEV;
    // The block address is big-endian in bytes 2 to 5 and the count in bytes 7 and 8, so sectors
    // must fit in 16 bits. Block 0x1234 gives 0, 0, 0x12, 0x34.
    const u8 cdb[10] = {(u8)(write ? WRITE_10 : READ_10), 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8),
                        (u8)lba, 0, (u8)(sectors >> 8), (u8)sectors, 0};
    // The request takes the whole way through the SCSI layer and the ATA translation to
    // disk_command. It sleeps until the work item has answered, so the caller must be able to
    // sleep.
    return scsi_execute_req(dev->sdev, cdb, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, buf, sectors * 512, nullptr,
                            10 * HZ, 1, nullptr);
}

}  // namespace pmptest
