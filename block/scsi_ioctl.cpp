// The SCSI pass-through ioctls of block devices whose drivers speak SCSI
// commands: SG_IO, the older send-command interface, the CD packet
// interface, eject and close-tray, and a few information ioctls.  Commands
// of unprivileged callers pass a filter of read-safe and write-safe
// operation codes.
#include <drelm/blkdev.h>
#include <drelm/bio.h>
#include <drelm/capability.h>
#include <drelm/cdrom.h>
#include <drelm/jiffies.h>
#include <drelm/ratelimit.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>
#include <scsi/sg.h>
#include <scsi/scsi_ioctl.h>

// Carries SCSI commands from ioctl callers to a request queue and brings status, sense and data
// back. scsi_cmd_blk_ioctl first decides whether the command may be used on a partition, then
// scsi_cmd_ioctl dispatches it. SG_IO and the CD packet ioctl meet in sg_io, while the older
// send-command ioctl builds its own request; both routes check the command bytes against the
// filter before executing. The filter is shared and filled once at init. This table gives the
// command length for each of the eight opcode groups, selected by the top three bits.
const unsigned char scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};

namespace {

constexpr unsigned int BLK_DEFAULT_SG_TIMEOUT = 60 * HZ;
// A floor, applied last in blk_fill_sghdr_rq, so it also overrides a shorter timeout asked for by
// the caller.
constexpr unsigned int BLK_MIN_SG_TIMEOUT = 7 * HZ;
constexpr int SCSI_SENSE_BUFFERSIZE = 96;
// The older ioctl copies at most this much sense data back, though the kernel's own buffer holds
// 96 bytes.
constexpr int OMAX_SB_LEN = 16;

// Operation codes an unprivileged caller may send: two sets indexed by
// the first byte of the command.
struct blk_cmd_filter {
    // One bit per opcode, 256 in all, which makes four words where long has 64 bits.
    unsigned long read_ok[256 / (8 * sizeof(unsigned long))];
    unsigned long write_ok[256 / (8 * sizeof(unsigned long))];
};
// Starts out zeroed, so until blk_scsi_ioctl_init has run no opcode passes for a caller without
// CAP_SYS_RAWIO.
blk_cmd_filter blk_default_cmd_filter;

// Opcodes let through whether or not the device was opened for writing.
constexpr unsigned char read_safe_opcodes[] = {
    0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
    0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
static_assert(sizeof(read_safe_opcodes) == 43);

// Opcodes that also need the device to be open for writing.
constexpr unsigned char write_safe_opcodes[] = {
    0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
    0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
static_assert(sizeof(write_safe_opcodes) == 28);

// With 64-bit words, opcode 0x88 (136) lands in word 2, bit 8. test_opcode must use the same
// arithmetic.
void set_opcode(unsigned long* map, unsigned char op)
{
    map[op / (8 * sizeof(unsigned long))] |= 1ul << (op % (8 * sizeof(unsigned long)));
}

bool test_opcode(const unsigned long* map, unsigned char op)
{
    return map[op / (8 * sizeof(unsigned long))] & (1ul << (op % (8 * sizeof(unsigned long))));
}

int __init blk_scsi_ioctl_init(void)
{
    for (unsigned char op : read_safe_opcodes)
        set_opcode(blk_default_cmd_filter.read_ok, op);
    for (unsigned char op : write_safe_opcodes)
        set_opcode(blk_default_cmd_filter.write_ok, op);
    return 0;
}
fs_initcall(blk_scsi_ioctl_init);

// Opcode 0x12 is in group 0 and takes 6 bytes, 0x28 is in group 1 and takes 10, 0x88 is in group 4
// and takes 16.
unsigned int command_size(unsigned char opcode) { return scsi_command_size_tbl[(opcode >> 5) & 7]; }

int sg_get_version(int* p) { return put_user(30527, p); }

// The caller passes clock ticks and the queue keeps jiffies. The value is the fallback for SG_IO
// requests that give no timeout; storing 0 makes those use the 60-second default.
int sg_set_timeout(request_queue* q, int* p)
{
    int timeout;
    int err = get_user(timeout, p);
    if (!err)
        q->sg_timeout = clock_t_to_jiffies(timeout);
    return err;
}

int max_sectors_bytes(request_queue* q)
{
    unsigned int max_sectors = queue_max_sectors(q);
    // Keeps the byte count within an int: the cap is 4194303 sectors, which shifts to 2147483136
    // bytes.
    max_sectors = min(max_sectors, 0x7fffffffu >> 9);
    return max_sectors << 9;
}

int sg_get_reserved_size(request_queue* q, int* p)
{
    // Limited again on reading, so the answer respects the queue's present limit even if that has
    // shrunk since the size was set.
    int val = min((int)q->sg_reserved_size, max_sectors_bytes(q));
    return put_user(val, p);
}

int sg_set_reserved_size(request_queue* q, int* p)
{
    int size;
    int err = get_user(size, p);
    if (err)
        return err;
    // Must come before the min below, which would let a negative size through. A size that is too
    // large is not an error; it is cut to the queue's limit.
    if (size < 0)
        return -EINVAL;
    q->sg_reserved_size = min(size, max_sectors_bytes(q));
    return 0;
}

// Fills the request from the header. The caller must already have limited cmd_len, because the
// copy into rq->cmd does not check it; sg_io does so with its limit of 16.
int blk_fill_sghdr_rq(request_queue* q, request* rq, sg_io_hdr* hdr, fmode_t mode)
{
    if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len))
        return -EFAULT;
    // The check looks at the kernel's copy, the same bytes that will be sent, so a later change in
    // user memory has no effect.
    if (blk_verify_command(rq->cmd, mode & FMODE_WRITE))
        return -EPERM;
    rq->cmd_len = hdr->cmd_len;
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    // The header's timeout in milliseconds comes first, then the queue's, then 60 seconds. The
    // result is finally raised to 7 seconds, so a request for 1000 ms gets 7 s.
    rq->timeout = msecs_to_jiffies(hdr->timeout);
    if (!rq->timeout)
        rq->timeout = q->sg_timeout;
    if (!rq->timeout)
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
    if (rq->timeout < BLK_MIN_SG_TIMEOUT)
        rq->timeout = BLK_MIN_SG_TIMEOUT;
    return 0;
}

// Turns a finished request into header fields, then unmaps the user pages and drops the request;
// the caller must not touch rq afterwards.
int blk_complete_sghdr_rq(request* rq, sg_io_hdr* hdr, bio* b)
{
    // rq->errors packs four bytes, from the lowest: status, message, host, driver. For 0x08000002
    // the status is 2, masked_status is 1, host_status is 0 and driver_status is 8, so
    // SG_INFO_CHECK is set.
    hdr->status = rq->errors & 0xff;
    hdr->masked_status = (rq->errors >> 1) & 0x7f;
    hdr->msg_status = (rq->errors >> 8) & 0xff;
    hdr->host_status = (rq->errors >> 16) & 0xff;
    hdr->driver_status = (rq->errors >> 24) & 0xff;
    hdr->info = 0;
    if (hdr->masked_status || hdr->host_status || hdr->driver_status)
        hdr->info |= SG_INFO_CHECK;
    hdr->resid = rq->resid_len;
    hdr->sb_len_wr = 0;

    int r = 0;
    if (rq->sense_len && hdr->sbp) {
        // The caller's mx_sb_len limits the copy, and sb_len_wr stays 0 unless the copy worked in
        // full.
        int len = (int)min((unsigned int)hdr->mx_sb_len, rq->sense_len);
        if (!copy_to_user(hdr->sbp, rq->sense, len))
            hdr->sb_len_wr = len;
        else
            r = -EFAULT;
    }
    // Done even when the sense copy failed, since the pages would otherwise stay mapped. The
    // earlier error takes precedence over one from unmapping.
    int ret = blk_rq_unmap_user(b);
    if (!r)
        r = ret;
    blk_put_request(rq);
    return r;
}

// A negative result means the request could not be set up or its results not be copied. A command
// that the device rejected still returns 0, with the details in hdr.
int sg_io(request_queue* q, gendisk* bd_disk, sg_io_hdr* hdr, fmode_t mode)
{
    if (hdr->interface_id != 'S')
        return -EINVAL;
    if (hdr->cmd_len > 16)
        return -EINVAL;
    // The queue limit is in 512-byte sectors, hence the shift to bytes.
    if (hdr->dxfer_len > (queue_max_hw_sectors(q) << 9))
        return -EIO;

    int writing = 0;
    // The direction matters only when there is data; with length 0 any value is accepted and the
    // request is a READ. A two-way transfer is also set up as a READ.
    if (hdr->dxfer_len) {
        switch (hdr->dxfer_direction) {
        default:
            return -EINVAL;
        case SG_DXFER_TO_DEV:
            writing = 1;
            break;
        case SG_DXFER_TO_FROM_DEV:
        case SG_DXFER_FROM_DEV:
            break;
        }
    }

    request* rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
    if (!rq)
        return -ENOMEM;
    // Every failure in there, a refused opcode included, is reported as -EFAULT, which makes the
    // callers skip copying results back.
    if (blk_fill_sghdr_rq(q, rq, hdr, mode)) {
        blk_put_request(rq);
        return -EFAULT;
    }

    int ret = 0;
    // With a nonzero count, dxferp points to an array of sg_iovec rather than to the data itself.
    if (hdr->iovec_count) {
        size_t iov_data_len = (size_t)hdr->iovec_count * sizeof(sg_iovec);
        sg_iovec* sg_iov = static_cast<sg_iovec*>(kmalloc(iov_data_len, GFP_KERNEL));
        if (!sg_iov) {
            ret = -ENOMEM;
            goto out;
        }
        if (copy_from_user(sg_iov, hdr->dxferp, iov_data_len)) {
            kfree(sg_iov);
            ret = -EFAULT;
            goto out;
        }
        // The entries are cut down to the transfer length when they hold more.
        unsigned long total = 0;
        int count = hdr->iovec_count;
        for (int i = 0; i < count; i++) {
            // An unsigned sum that comes out smaller than before has wrapped; the comparison with
            // dxfer_len below would then be meaningless.
            if (total + sg_iov[i].iov_len < total) {
                kfree(sg_iov);
                ret = -EINVAL;
                goto out;
            }
            total += sg_iov[i].iov_len;
        }
        // With dxfer_len 5000 and entries of 4096, 4096 and 512 bytes, the first stays whole, the
        // second is cut to 904, and count drops to 2.
        if (hdr->dxfer_len < total) {
            unsigned long left = hdr->dxfer_len;
            int n = 0;
            while (n < count && left) {
                if (sg_iov[n].iov_len > left)
                    sg_iov[n].iov_len = left;
                left -= sg_iov[n].iov_len;
                n++;
            }
            count = n;
        }
        ret = blk_rq_map_user_iov(q, rq, nullptr, sg_iov, count, hdr->dxfer_len, GFP_KERNEL);
        kfree(sg_iov);
    } else if (hdr->dxfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
    }
    if (ret)
        goto out;

    {
        // Remembered before execution because completion moves rq->bio along, and
        // blk_rq_unmap_user needs the first bio.
        bio* b = rq->bio;
        unsigned char sense[SCSI_SENSE_BUFFERSIZE];
        memset(sense, 0, sizeof(sense));
        // The request borrows this stack buffer. That works because blk_execute_rq waits for the
        // end and blk_complete_sghdr_rq copies the sense out before this frame is gone.
        rq->sense = sense;
        rq->sense_len = 0;
        rq->retries = 0;

        unsigned long start_time = jiffies;
        // The command's result is looked at below, not the call's.
        blk_execute_rq(q, bd_disk, rq, 0);
        hdr->duration = jiffies_to_msecs(jiffies - start_time);
        return blk_complete_sghdr_rq(rq, hdr, b);
    }
// Used by failures before execution; after it, blk_complete_sghdr_rq drops the request instead.
out:
    blk_put_request(rq);
    return ret;
}

// sic->data serves both ways: on entry it holds the command followed by in_len bytes of input, and
// on return its start is overwritten with the output or the sense data. A positive result is the
// SCSI status byte, a negative one an error code.
int sg_scsi_ioctl_impl(request_queue* q, gendisk* disk, fmode_t mode, scsi_ioctl_command* sic)
{
    unsigned int in_len, out_len;
    unsigned char opcode;
    if (!sic)
        return -EINVAL;
    if (get_user(in_len, &sic->inlen))
        return -EFAULT;
    if (get_user(out_len, &sic->outlen))
        return -EFAULT;
    if (in_len > PAGE_SIZE || out_len > PAGE_SIZE)
        return -EINVAL;
    if (get_user(opcode, sic->data))
        return -EFAULT;

    // One buffer carries input and output, so it takes the larger length. It is zeroed, so bytes
    // the device does not fill reach the user as zeros.
    unsigned int bytes = max(in_len, out_len);
    char* buffer = nullptr;
    if (bytes) {
        buffer = static_cast<char*>(kzalloc(bytes, q->bounce_gfp | GFP_USER | GFP_QUIET));
        if (!buffer)
            return -ENOMEM;
    }

    request* rq = blk_get_request(q, in_len ? WRITE : READ, GFP_KERNEL);
    // The starting value serves the two user copies below, which jump to the end without setting
    // an error.
    int err = -EFAULT;
    unsigned char sense[SCSI_SENSE_BUFFERSIZE];
    if (!rq) {
        kfree(buffer);
        return -ENOMEM;
    }

    {
        unsigned int cmdlen = command_size(opcode);
        rq->cmd_len = cmdlen;
        if (copy_from_user(rq->cmd, sic->data, cmdlen))
            goto error;
        // The input begins right after the command: for a 10-byte opcode such as 0x28, at
        // sic->data + 10.
        if (in_len && copy_from_user(buffer, sic->data + cmdlen, in_len))
            goto error;
        err = blk_verify_command(rq->cmd, mode & FMODE_WRITE);
        if (err)
            goto error;

        rq->retries = 5;
        // Some commands run far longer than the default minute: formatting gets two hours. It also
        // gets a single retry in place of five.
        switch (opcode) {
        case 0x1d:  // SEND DIAGNOSTIC
        case 0x04:  // FORMAT UNIT
            rq->timeout = 2 * 60 * 60 * HZ;
            rq->retries = 1;
            break;
        case 0x1b:  // START STOP UNIT
            rq->timeout = 60 * HZ;
            break;
        case 0xa5:  // MOVE MEDIUM
        case 0xb8:  // READ ELEMENT STATUS
            rq->timeout = 5 * 60 * HZ;
            break;
        case 0x37:  // READ DEFECT DATA
            rq->timeout = 60 * HZ;
            rq->retries = 1;
            break;
        default:
            rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
            break;
        }

        if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_CAN_SLEEP)) {
            // Nothing is sent, and the caller hears so rather than getting
            // the zeroed buffer back as if the command had run.
            err = -ENOMEM;
            goto error;
        }

        memset(sense, 0, sizeof(sense));
        rq->sense = sense;
        rq->sense_len = 0;
        rq->cmd_type = REQ_TYPE_BLOCK_PC;

        blk_execute_rq(q, disk, rq, 0);

        // Keeps just the low byte, the status. On a nonzero status the user gets up to 16 bytes of
        // sense in place of the output.
        err = rq->errors & 0xff;
        if (err) {
            if (rq->sense_len && rq->sense) {
                bytes = min(OMAX_SB_LEN, (int)rq->sense_len);
                if (copy_to_user(sic->data, rq->sense, bytes))
                    err = -EFAULT;
            }
        } else {
            if (copy_to_user(sic->data, buffer, out_len))
                err = -EFAULT;
        }
    }
// buffer is null when both lengths were 0, which kfree accepts.
error:
    kfree(buffer);
    blk_put_request(rq);
    return err;
}

// Sends a 6-byte command without data, with the argument in byte 4. The filter is not consulted,
// as the opcode is chosen by the kernel and not by the user.
int __blk_send_generic(request_queue* q, gendisk* bd_disk, int cmd, int data)
{
    request* rq = blk_get_request(q, WRITE, GFP_CAN_SLEEP);
    if (!rq)
        return -ENOMEM;
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
    rq->cmd[0] = cmd;
    rq->cmd[4] = data;
    rq->cmd_len = 6;
    int err = blk_execute_rq(q, bd_disk, rq, 0);
    blk_put_request(rq);
    return err;
}

// In START STOP UNIT, bit 0 of byte 4 means start and bit 1 means load or eject: 0x03 closes the
// tray and 0x02 opens it.
int blk_send_start_stop(request_queue* q, gendisk* bd_disk, int data)
{
    return __blk_send_generic(q, bd_disk, 0x1b, data);
}

// Translates the CD packet record into an sg_io_hdr, lets sg_io do the work and writes the status
// and remaining length back into the user's record.
int cdrom_send_packet(request_queue* q, gendisk* bd_disk, fmode_t mode, cdrom_generic_command* ucgc)
{
    cdrom_generic_command cgc;
    if (copy_from_user(&cgc, ucgc, sizeof(cgc)))
        return -EFAULT;
    cgc.timeout = clock_t_to_jiffies(cgc.timeout);

    sg_io_hdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.interface_id = 'S';
    hdr.cmd_len = sizeof(cgc.cmd);
    hdr.dxfer_len = cgc.buflen;
    switch (cgc.data_direction) {
    case CGC_DATA_UNKNOWN:
        // sg_io refuses this direction, and SG_DXFER_NONE too, unless the length is 0.
        hdr.dxfer_direction = SG_DXFER_UNKNOWN;
        break;
    case CGC_DATA_WRITE:
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case CGC_DATA_READ:
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case CGC_DATA_NONE:
        hdr.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        return -EINVAL;
    }
    hdr.dxferp = cgc.buffer;
    hdr.sbp = cgc.sense;
    if (hdr.sbp)
        hdr.mx_sb_len = sizeof(request_sense);
    hdr.timeout = jiffies_to_msecs(cgc.timeout);
    // The command is read from the user's record, as SG_IO reads its own.
    hdr.cmdp = ucgc->cmd;

    // After -EFAULT the record is left as the user wrote it; with other results it is copied back
    // below.
    int err = sg_io(q, bd_disk, &hdr, mode);
    if (err == -EFAULT)
        return err;
    if (hdr.status)
        err = -EIO;
    cgc.stat = err;
    cgc.buflen = hdr.resid;
    if (copy_to_user(ucgc, &cgc, sizeof(cgc)))
        err = -EFAULT;
    return err;
}

}  // namespace

// Returns 0 if the command may be sent and -EPERM if not, judging by its first byte. CAP_SYS_RAWIO
// bypasses both sets.
int blk_verify_command(const unsigned char* cmd, fmode_t has_write_perm)
{
    if (capable(CAP_SYS_RAWIO))
        return 0;
    // Tested first, so an opcode present in both sets, such as 0xa3, does not need write
    // permission.
    if (test_opcode(blk_default_cmd_filter.read_ok, cmd[0]))
        return 0;
    if (test_opcode(blk_default_cmd_filter.write_ok, cmd[0]) && has_write_perm)
        return 0;
    return -EPERM;
}

int sg_scsi_ioctl(request_queue* q, gendisk* disk, fmode_t mode, scsi_ioctl_command* sic)
{
    return sg_scsi_ioctl_impl(q, disk, mode, sic);
}

int scsi_cmd_ioctl(request_queue* q, gendisk* bd_disk, fmode_t mode, unsigned int cmd, void* arg)
{
    if (!q)
        return -ENXIO;

    int err;
    switch (cmd) {
    case SG_GET_VERSION_NUM:
        err = sg_get_version(static_cast<int*>(arg));
        break;
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        err = put_user(0, static_cast<int*>(arg));
        break;
    case SG_SET_TIMEOUT:
        err = sg_set_timeout(q, static_cast<int*>(arg));
        break;
    case SG_GET_TIMEOUT:
        // The timeout is handed back as the ioctl's result and not through arg.
        err = jiffies_to_clock_t(q->sg_timeout);
        break;
    case SG_GET_RESERVED_SIZE:
        err = sg_get_reserved_size(q, static_cast<int*>(arg));
        break;
    case SG_SET_RESERVED_SIZE:
        err = sg_set_reserved_size(q, static_cast<int*>(arg));
        break;
    case SG_EMULATED_HOST:
        err = put_user(1, static_cast<int*>(arg));
        break;
    case SG_IO: {
        sg_io_hdr hdr;
        if (copy_from_user(&hdr, arg, sizeof(hdr))) {
            err = -EFAULT;
            break;
        }
        err = sg_io(q, bd_disk, &hdr, mode);
        // On other errors, such as -EINVAL, the header is still copied back to the caller.
        if (err == -EFAULT)
            break;
        if (copy_to_user(arg, &hdr, sizeof(hdr)))
            err = -EFAULT;
        break;
    }
    case CDROM_SEND_PACKET:
        err = cdrom_send_packet(q, bd_disk, mode, static_cast<cdrom_generic_command*>(arg));
        break;
    case SCSI_IOCTL_SEND_COMMAND:
        printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
               current->exe_name);
        // Set ahead of the test, so a null argument yields -EINVAL.
        err = -EINVAL;
        if (!arg)
            break;
        err = sg_scsi_ioctl(q, bd_disk, mode, static_cast<scsi_ioctl_command*>(arg));
        break;
    case CDROMCLOSETRAY:
        err = blk_send_start_stop(q, bd_disk, 0x03);
        break;
    case CDROMEJECT:
        err = blk_send_start_stop(q, bd_disk, 0x02);
        break;
    default:
        err = -ENOTTY;
    }
    return err;
}

// A SCSI command addresses the whole device and ignores partition bounds, so on a partition just
// the listed ioctls pass, or a caller with CAP_SYS_RAWIO. A device that contains itself is a whole
// disk and passes everything.
int scsi_verify_blk_ioctl(block_device* bd, unsigned int cmd)
{
    if (bd && bd == bd->bd_contains)
        return 0;

    // These commands are harmless on a partition.
    switch (cmd) {
    case SG_GET_VERSION_NUM:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SCSI_IOCTL_GET_PCI:
    case SCSI_IOCTL_PROBE_HOST:
        return 0;
    case CDROM_GET_CAPABILITY:
        // Asked by volume managers on every partition: refused silently.
        return -ENOIOCTLCMD;
    default:
        break;
    }
    if (capable(CAP_SYS_RAWIO))
        return 0;

    // Static, so all callers share one limit and a program that keeps retrying cannot flood the
    // log.
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (__ratelimit(&rs))
        printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->exe_name, cmd);
    return -ENOIOCTLCMD;
}

// The entry point for callers holding a block device. The partition check must come first, because
// scsi_cmd_ioctl receives just the disk's queue and cannot tell that a partition was opened.
int scsi_cmd_blk_ioctl(block_device* bd, fmode_t mode, unsigned int cmd, void* arg)
{
    int ret = scsi_verify_blk_ioctl(bd, cmd);
    if (ret < 0)
        return ret;
    return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}
