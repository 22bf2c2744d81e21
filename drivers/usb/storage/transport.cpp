// USB mass storage: moving one SCSI command between the control thread and
// the device.  Every transfer uses the device's single URB or its
// scatter-gather request, so an abort from another thread knows exactly
// what to cancel.
#include "transport.h"
#include "scsiglue.h"

#include <drelm/bitops.h>
#include <drelm/blkdev.h>
#include <drelm/byteorder.h>
#include <drelm/genhd.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/scatterlist.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <asm/delay.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>

// Ready-made sense data. usb_stor_Bulk_transport copies it into the command when the data stage
// overran but the status block says OK, and returns USB_STOR_TRANSPORT_NO_SENSE so that
// usb_stor_invoke_transport reports a check condition without asking the device for sense.
const unsigned char usb_stor_sense_invalidCDB[18] = {
    0x70, 0, ILLEGAL_REQUEST, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0,
};

// Sense data that last_sector_hacks puts in place of the real outcome after the third failed
// access to the last sector.
static const unsigned char record_not_found[18] = {
    0x70, 0, MEDIUM_ERROR, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0,
};

// ---- The message core -----------------------------------------------------------------

static void usb_stor_blocking_completion(urb* u) { complete(static_cast<completion*>(u->context)); }

// Submits us->current_urb, which the caller has already filled, and sleeps until it ends. The
// timeout is in jiffies and 0 means no limit. It returns 0 or a negative errno; callers read the
// byte count from current_urb->actual_length themselves.
static int usb_stor_msg_common(us_data* us, int timeout)
{
    // An abort cancels what is active when it runs, so nothing new may be started while one is in
    // progress.
    if (us_flag(us, US_FLIDX_ABORTING))
        return -EIO;

    // The completion lives on this stack frame, so the URB must be finished with it before this
    // function returns.
    completion urb_done;
    init_completion(&urb_done);
    urb* u = us->current_urb;
    u->context = &urb_done;
    u->transfer_flags = 0;
    // iobuf already has a DMA address, so the USB core must not map it again. For other buffers
    // the flag stays clear and the core maps them itself; the address stored below matters when
    // the flag is set.
    if (u->transfer_buffer == us->iobuf)
        u->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    u->transfer_dma = us->iobuf_dma;

    // GFP_NOIO keeps the allocation from starting block I/O, which could end up waiting for this
    // very device.
    int status = usb_submit_urb(u, GFP_NOIO);
    if (status)
        return status;

    // Set before checking aborting: an abort that came in between finds
    // the bit and unlinks, or this thread sees the abort and does.
    set_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
    if (us_flag(us, US_FLIDX_ABORTING)) {
        // usb_stor_stop_transport does the same atomic test and clear, so just one of the two
        // threads unlinks the URB.
        if (test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags))
            usb_unlink_urb(u);
    }

    // A positive value means the URB completed, 0 means the time ran out, and a negative value
    // means a signal arrived.
    long timeleft = wait_for_completion_interruptible_timeout(&urb_done, timeout ? timeout : MAX_SCHEDULE_TIMEOUT);
    // From here on usb_stor_stop_transport finds no active URB and leaves the finished one alone.
    clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
    // After a timeout or signal the URB may still be in flight. usb_kill_urb waits until its
    // completion handler has run, so urb_done can go out of scope. The status then read is
    // normally a cancellation code, which interpret_urb_result turns into USB_STOR_XFER_ERROR.
    if (timeleft <= 0)
        usb_kill_urb(u);
    return u->status;
}

// Control transfer with a time limit, for requests outside the command path such as resets and
// clearing halts. It returns the number of bytes moved or a negative errno, unlike
// usb_stor_ctrl_transfer, which returns a USB_STOR_XFER code.
int usb_stor_control_msg(us_data* us, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                         void* data, u16 size, int timeout)
{
    us->cr->bRequestType = requesttype;
    us->cr->bRequest = request;
    // Setup packet words go out little-endian: 0x1234 is sent as 34 12.
    us->cr->wValue = cpu_to_le16(value);
    us->cr->wIndex = cpu_to_le16(index);
    us->cr->wLength = cpu_to_le16(size);
    usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, reinterpret_cast<unsigned char*>(us->cr), data, size,
                         usb_stor_blocking_completion, nullptr);
    int status = usb_stor_msg_common(us, timeout);
    return status == 0 ? (int)us->current_urb->actual_length : status;
}

// Clears a stalled endpoint on both the device and the host side. It runs through current_urb, so
// whatever the previous transfer left in that URB is gone afterwards.
int usb_stor_clear_halt(us_data* us, unsigned int pipe)
{
    int endp = usb_pipeendpoint(pipe);
    // CLEAR_FEATURE names the endpoint by its address, which includes the direction bit: IN
    // endpoint 2 becomes 0x82, OUT endpoint 2 stays 0x02.
    if (usb_pipein(pipe))
        endp |= USB_DIR_IN;
    int result = usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                      USB_ENDPOINT_HALT, endp, nullptr, 0, 3 * HZ);
    // The device restarts its data toggle when the halt is cleared, so the host must restart its
    // own or the next packet would not match. After a failed request the host state is left as it
    // was.
    if (result >= 0)
        usb_reset_endpoint(us->pusb_dev, endp);
    return result;
}

// Turns a URB or scatter-gather status into a USB_STOR_XFER code, and clears the halt when a bulk
// or interrupt pipe has stalled. Clearing reuses current_urb, which is why the byte count comes in
// by value.
static int interpret_urb_result(us_data* us, unsigned int pipe, unsigned int length, int result,
                                unsigned int partial)
{
    switch (result) {
    case 0:
        // With 512 bytes asked for, 512 moved is good and 100 moved is short. A short transfer is
        // not an error here; the transports decide what it means.
        return partial == length ? USB_STOR_XFER_GOOD : USB_STOR_XFER_SHORT;
    case -EPIPE:
        // A stalled control endpoint recovers with the next setup packet, so there is no halt to
        // clear.
        if (usb_pipecontrol(pipe))
            return USB_STOR_XFER_STALLED;
        // If the halt cannot be cleared the pipe stays unusable, so this becomes an error and
        // leads to a reset rather than to a sense request.
        if (usb_stor_clear_halt(us, pipe) < 0)
            return USB_STOR_XFER_ERROR;
        return USB_STOR_XFER_STALLED;
    case -EOVERFLOW:
        return USB_STOR_XFER_LONG;
    // The USB core reports a short read this way when short packets were asked to count as errors.
    case -EREMOTEIO:
        return USB_STOR_XFER_SHORT;
    default:
        return USB_STOR_XFER_ERROR;
    }
}

// Control transfer for the command path. It has no time limit, so a device that never answers is
// ended by an abort through usb_stor_stop_transport, and the result is a USB_STOR_XFER code.
int usb_stor_ctrl_transfer(us_data* us, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                           void* data, u16 size)
{
    us->cr->bRequestType = requesttype;
    us->cr->bRequest = request;
    us->cr->wValue = cpu_to_le16(value);
    us->cr->wIndex = cpu_to_le16(index);
    us->cr->wLength = cpu_to_le16(size);
    usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, reinterpret_cast<unsigned char*>(us->cr), data, size,
                         usb_stor_blocking_completion, nullptr);
    int result = usb_stor_msg_common(us, 0);
    return interpret_urb_result(us, pipe, size, result, us->current_urb->actual_length);
}

// The status stage of CBI: two bytes on the interrupt pipe.
static int usb_stor_intr_transfer(us_data* us, void* buf, unsigned int length, unsigned int* act_len)
{
    unsigned int pipe = us->recv_intr_pipe;
    unsigned int maxp = usb_maxpacket(us->pusb_dev, pipe, usb_pipeout(pipe));
    // The request is cut to one packet. With a 1-byte maximum packet a 2-byte request becomes 1
    // byte and can still come back as USB_STOR_XFER_GOOD, so the caller must check act_len as
    // well.
    if (length > maxp)
        length = maxp;
    usb_fill_int_urb(us->current_urb, us->pusb_dev, pipe, buf, length, usb_stor_blocking_completion, nullptr,
                     us->ep_bInterval);
    int result = usb_stor_msg_common(us, 0);
    *act_len = us->current_urb->actual_length;
    return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

// One bulk transfer to or from a flat buffer, without a time limit. act_len may be null when the
// caller does not need the count.
int usb_stor_bulk_transfer_buf(us_data* us, unsigned int pipe, void* buf, unsigned int length, unsigned int* act_len)
{
    usb_fill_bulk_urb(us->current_urb, us->pusb_dev, pipe, buf, length, usb_stor_blocking_completion, nullptr);
    int result = usb_stor_msg_common(us, 0);
    // The count must be saved before interpret_urb_result runs: on a stall that call sends a
    // control message through the same URB and overwrites actual_length.
    if (act_len)
        *act_len = us->current_urb->actual_length;
    return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

// Scatter-gather counterpart of usb_stor_msg_common. It follows the same order with
// US_FLIDX_SG_ACTIVE: check for an abort, prepare, set the bit, check again, wait, clear the bit.
static int usb_stor_bulk_transfer_sglist(us_data* us, unsigned int pipe, scatterlist* sg, int num_sg,
                                         unsigned int length, unsigned int* act_len)
{
    if (us_flag(us, US_FLIDX_ABORTING))
        goto usb_stor_xfer_error;
    // num_sg is the number of list entries and length the total bytes. The 0 is the polling
    // period, which has no meaning for bulk pipes.
    if (usb_sg_init(&us->current_sg, us->pusb_dev, pipe, 0, sg, num_sg, length, GFP_NOIO))
        goto usb_stor_xfer_error;

    set_bit(US_FLIDX_SG_ACTIVE, &us->dflags);
    if (us_flag(us, US_FLIDX_ABORTING)) {
        // An abort that ran before the bit was set found nothing to cancel, so this thread cancels
        // instead. The atomic clear keeps both from doing it.
        if (test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags))
            usb_sg_cancel(&us->current_sg);
    }
    // The wait is needed after a cancel too, because it submits the requests, collects them and
    // releases what usb_sg_init set up.
    usb_sg_wait(&us->current_sg);
    clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags);

    if (act_len)
        *act_len = us->current_sg.bytes;
    return interpret_urb_result(us, pipe, length, us->current_sg.status, us->current_sg.bytes);

// Nothing was transferred on these paths, so the count is 0 and usb_stor_bulk_srb sets the whole
// buffer as residue.
usb_stor_xfer_error:
    if (act_len)
        *act_len = 0;
    return USB_STOR_XFER_ERROR;
}

// Moves the command's whole data buffer and records what did not arrive: with a 4096-byte buffer
// and 512 bytes moved, the residue is 3584.
int usb_stor_bulk_srb(us_data* us, unsigned int pipe, scsi_cmnd* srb)
{
    unsigned int partial;
    int result = usb_stor_bulk_transfer_sglist(us, pipe, scsi_sglist(srb), scsi_sg_count(srb), scsi_bufflen(srb),
                                               &partial);
    scsi_set_resid(srb, scsi_bufflen(srb) - partial);
    return result;
}

// use_sg selects how buf is read: 0 means a flat buffer, any other value means buf is a
// scatterlist with that many entries. residual may be null.
int usb_stor_bulk_transfer_sg(us_data* us, unsigned int pipe, void* buf, unsigned int length_left, int use_sg,
                              int* residual)
{
    unsigned int partial;
    int result;
    if (use_sg)
        result = usb_stor_bulk_transfer_sglist(us, pipe, static_cast<scatterlist*>(buf), use_sg, length_left,
                                               &partial);
    else
        result = usb_stor_bulk_transfer_buf(us, pipe, buf, length_left, &partial);
    if (residual)
        *residual = length_left - partial;
    return result;
}

// Copies between a flat buffer and the command's scatter-gather list. The position is kept in
// *sgptr and *offset, so several calls in a row can walk through the list piece by piece. A null
// *sgptr starts at the head of the list.
unsigned int usb_stor_access_xfer_buf(unsigned char* buffer, unsigned int buflen, scsi_cmnd* srb,
                                      scatterlist** sgptr, unsigned int* offset, xfer_buf_dir dir)
{
    unsigned int cnt = 0;
    scatterlist* sg = *sgptr;
    if (!sg)
        sg = scsi_sglist(srb);

    // Page by page from the caller's position in the list.
    while (cnt < buflen && sg) {
        // The entry is used up, so the walk goes on at the start of the next one. After the last
        // entry sg becomes null and the loop ends.
        if (*offset >= sg->length) {
            sg = sg_is_last(sg) ? nullptr : sg_next(sg);
            *offset = 0;
            // Going back to the loop test also handles an empty entry, which is passed over the
            // same way.
            continue;
        }
        unsigned int pos = sg->offset + *offset;
        // An entry may span several pages. The step goes through the page frame number because
        // page structures need not be contiguous in memory.
        page* pg = pfn_to_page(page_to_pfn(sg_page(sg)) + (pos >> PAGE_SHIFT));
        unsigned int poff = pos & (PAGE_SIZE - 1);
        // A piece ends at the page end, the entry end or the buffer end, whichever is first. With
        // 4096-byte pages, an entry at offset 4000 of length 300 is copied as 96 bytes and then
        // 204 from the next page.
        unsigned int n = min<unsigned int>(min<unsigned int>(PAGE_SIZE - poff, sg->length - *offset), buflen - cnt);
        unsigned char* p = static_cast<unsigned char*>(page_address(pg)) + poff;
        if (dir == TO_XFER_BUF)
            memcpy(p, buffer + cnt, n);
        else
            memcpy(buffer + cnt, p, n);
        cnt += n;
        *offset += n;
    }
    *sgptr = sg;
    // Less than buflen when the list ended first.
    return cnt;
}

// Writes a complete answer made up by the driver into the command's buffer from its beginning, and
// sets the residue for the part it does not fill.
void usb_stor_set_xfer_buf(unsigned char* buffer, unsigned int buflen, scsi_cmnd* srb)
{
    unsigned int offset = 0;
    scatterlist* sg = nullptr;
    // An answer longer than the command's buffer is cut to fit.
    buflen = min(buflen, scsi_bufflen(srb));
    buflen = usb_stor_access_xfer_buf(buffer, buflen, srb, &sg, &offset, TO_XFER_BUF);
    // A 36-byte answer to a 96-byte request leaves a residue of 60. When the buffer is filled
    // completely the residue is left as it was.
    if (buflen < scsi_bufflen(srb))
        scsi_set_resid(srb, scsi_bufflen(srb) - buflen);
}

// ---- Invocation: the transport, automatic sense, recovery -----------------------------

static void last_sector_hacks(us_data* us, scsi_cmnd* srb)
{
    // Runs when srb->result is already set, both at the normal end of usb_stor_invoke_transport
    // and after recover, because it judges that result and may replace it.
    if (!us->use_last_sector_hacks)
        return;

    // Other commands are not candidates, but they still go through done and so break a run of
    // failures.
    if (srb->cmnd[0] != READ_10 && srb->cmnd[0] != WRITE_10)
        goto done;
    {
        // Commands that did not come from a disk have no capacity to compare with.
        gendisk* disk = srb->request ? srb->request->rq_disk : nullptr;
        if (!disk)
            goto done;
        // READ(10) and WRITE(10) carry the block address big-endian in bytes 2 to 5. Bytes 00 00
        // 03 e7 give 999, which is the last sector of a disk with a capacity of 1000.
        u32 sector = (u32)srb->cmnd[2] << 24 | srb->cmnd[3] << 16 | srb->cmnd[4] << 8 | srb->cmnd[5];
        // The sum is made in 64 bits so that address 0xffffffff does not wrap to 0.
        if ((u64)sector + 1 != get_capacity(disk))
            goto done;

        if (srb->result == SAM_STAT_GOOD && scsi_get_resid(srb) == 0) {
            // The device reads its last sector: no more hacks.
            us->use_last_sector_hacks = 0;
        } else {
            // Devices that cannot read the last sector get an answer the
            // disk driver accepts after a few tries.
            if (++us->last_sector_retries < 3)
                return;
            // Third failure in a row. The first two returned above with their real result and kept
            // the count, so the command could be tried again.
            srb->result = SAM_STAT_CHECK_CONDITION;
            memcpy(srb->sense_buffer, record_not_found, sizeof(record_not_found));
        }
    }
done:
    // TEST UNIT READY may come between retries of the same access, so it does not restart the
    // count.
    if (srb->cmnd[0] != TEST_UNIT_READY)
        us->last_sector_retries = 0;
}

// A port reset; when that fails, a class reset.  dev_mutex is dropped
// around the port reset because the reset hooks take it.
static void recover(us_data* us, scsi_cmnd* srb)
{
    // The caller sets srb->result before calling, holds dev_mutex, and gets it back held on
    // return.
    Scsi_Host* host = us_to_host(us);
    spin_lock_irq(host->host_lock);
    set_bit(US_FLIDX_RESETTING, &us->dflags);
    // With the aborting bit still set, usb_stor_msg_common would refuse each transfer of the
    // reset. Both bits change under the host lock, so a holder of that lock does not see a moment
    // with neither set.
    clear_bit(US_FLIDX_ABORTING, &us->dflags);
    spin_unlock_irq(host->host_lock);

    mutex_unlock(&us->dev_mutex);
    int result = usb_stor_port_reset(us);
    mutex_lock(&us->dev_mutex);

    // A port reset also fails for devices with USB_QUIRK_RESET, which usb_stor_port_reset refuses
    // with -EPERM, so those get the class reset here.
    if (result < 0) {
        spin_lock_irq(host->host_lock);
        usb_stor_report_device_reset(us);
        spin_unlock_irq(host->host_lock);
        // The class reset sends control messages through current_urb, which is why it runs with
        // dev_mutex held again.
        us->transport_reset(us);
    }
    clear_bit(US_FLIDX_RESETTING, &us->dflags);
    last_sector_hacks(us, srb);
}

// Runs one command through us->transport and settles srb->result. Timeouts and transport errors
// end in recover; a failed command is followed by a REQUEST SENSE on the same srb; the remaining
// steps correct the result for particular devices and for short data.
void usb_stor_invoke_transport(scsi_cmnd* srb, us_data* us)
{
    scsi_set_resid(srb, 0);
    int result = us->transport(srb, us);

    // Checked before the transport's return value, since after an abort that value reflects the
    // cancelled transfer and not the device's answer.
    if (us_flag(us, US_FLIDX_TIMED_OUT)) {
        srb->result = DID_ABORT << 16;
        return recover(us, srb);
    }
    if (result == USB_STOR_TRANSPORT_ERROR) {
        srb->result = DID_ERROR << 16;
        return recover(us, srb);
    }
    // The transport has already filled the sense buffer, so asking the device would overwrite it.
    if (result == USB_STOR_TRANSPORT_NO_SENSE) {
        srb->result = SAM_STAT_CHECK_CONDITION;
        last_sector_hacks(us, srb);
        return;
    }

    srb->result = SAM_STAT_GOOD;

    bool need_auto_sense = false;
    // Plain CB has no status stage, so usb_stor_CB_transport returns good once the data has moved.
    // For commands that do not read data, asking for sense is how a failure is noticed.
    if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_BULK_AUTOSENSE) &&
        srb->sc_data_direction != DMA_FROM_DEVICE)
        need_auto_sense = true;
    if (result == USB_STOR_TRANSPORT_FAILED)
        need_auto_sense = true;

    // ATA pass-through that succeeded: the device understands full sense.
    if ((srb->cmnd[0] == 0x85 || srb->cmnd[0] == 0xa1) && result == USB_STOR_TRANSPORT_GOOD &&
        !(us->fflags & (US_FL_SANE_SENSE | US_FL_BAD_SENSE)) && !(srb->cmnd[2] & 0x20))
        us->fflags |= US_FL_SANE_SENSE;

    if (need_auto_sense) {
        // 18 bytes is the size used unless the device is known to handle more. US_FL_SANE_SENSE
        // and US_FL_BAD_SENSE remember what was learnt, so later commands start with the right
        // size.
        int sense_size = us->fflags & US_FL_SANE_SENSE ? SCSI_SENSE_BUFFERSIZE : 18;
        int temp_result;
        scsi_eh_save ses;
        for (;;) {
            // Saves the command in ses and rewrites srb as a REQUEST SENSE into its own sense
            // buffer. scsi_eh_restore_cmnd must follow before srb->cmnd, the data buffer or the
            // residue are used again.
            scsi_eh_prep_cmnd(srb, &ses, nullptr, 0, sense_size);
            // Overrides the command length: these command sets get a 6-byte command, the others a
            // 12-byte one.
            if (us->subclass == USB_SC_RBC || us->subclass == USB_SC_SCSI || us->subclass == USB_SC_CYP_ATACB)
                srb->cmd_len = 6;
            else
                srb->cmd_len = 12;
            scsi_set_resid(srb, 0);
            temp_result = us->transport(srb, us);
            scsi_eh_restore_cmnd(srb, &ses);

            if (us_flag(us, US_FLIDX_TIMED_OUT)) {
                srb->result = DID_ABORT << 16;
                // The larger request may have caused the hang, so later commands go back to 18
                // bytes.
                if (sense_size != 18) {
                    us->fflags &= ~US_FL_SANE_SENSE;
                    us->fflags |= US_FL_BAD_SENSE;
                }
                return recover(us, srb);
            }
            if (temp_result == USB_STOR_TRANSPORT_FAILED && sense_size != 18) {
                // Too big a request for this device: ask again with 18 bytes.
                sense_size = 18;
                us->fflags &= ~US_FL_SANE_SENSE;
                us->fflags |= US_FL_BAD_SENSE;
                // sense_size is now 18, so this branch cannot be taken again and the loop runs at
                // most twice.
                continue;
            }
            break;
        }
        // Without sense the reason for the failure is unknown, so the command ends as a host
        // error.
        if (temp_result != USB_STOR_TRANSPORT_GOOD) {
            srb->result = DID_ERROR << 16;
            // With several targets a failed sense is expected.
            if (!(us->fflags & US_FL_SCM_MULT_TARG))
                return recover(us, srb);
            return;
        }

        // Byte 7 counts the bytes after the first eight, so 18 bytes hold 10 of them. A value of
        // 24 means the device has 32 bytes to give: larger requests are used from now on, and the
        // length is cut to 10 to match what was read this time.
        if (srb->sense_buffer[7] > 10 && !(us->fflags & (US_FL_SANE_SENSE | US_FL_BAD_SENSE)) &&
            (srb->sense_buffer[0] & 0x7c) == 0x70) {
            us->fflags |= US_FL_SANE_SENSE;
            srb->sense_buffer[7] = 10;
        }

        scsi_sense_hdr sshdr;
        scsi_normalize_sense(srb->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
        // Assumed for now; empty sense data changes it below.
        srb->result = SAM_STAT_CHECK_CONDITION;

        const u8* scdd = scsi_sense_desc_find(srb->sense_buffer, SCSI_SENSE_BUFFERSIZE, 4);
        // Filemark and incorrect-length bits report a condition even when the sense key is 0, so
        // sense with either of them is not treated as empty. In descriptor sense they sit in a
        // descriptor of their own, not in byte 2.
        const u8 fm_ili = (scdd ? scdd[3] : srb->sense_buffer[2]) & 0xa0;
        if (sshdr.sense_key == 0 && sshdr.asc == 0 && sshdr.ascq == 0 && fm_ili == 0) {
            // The command itself went well and sense was fetched as a precaution, so empty sense
            // confirms success. Clearing byte 0 marks the sense buffer as not valid.
            if (result == USB_STOR_TRANSPORT_GOOD) {
                srb->result = SAM_STAT_GOOD;
                srb->sense_buffer[0] = 0x0;
            } else {
                // The device reported a failure but gives no reason. The command must not pass as
                // good, so it gets a host error and a hardware error key.
                srb->result = DID_ERROR << 16;
                // Descriptor sense, response codes 0x72 and 0x73, keeps the key in byte 1; fixed
                // sense keeps it in byte 2.
                if ((sshdr.response_code & 0x72) == 0x72)
                    srb->sense_buffer[1] = HARDWARE_ERROR;
                else
                    srb->sense_buffer[2] = HARDWARE_ERROR;
            }
        }
    }

    // Devices whose first READ(10)s return wrong data until one works.
    if (us->fflags & US_FL_INITIAL_READ10 && srb->cmnd[0] == READ_10) {
        if (srb->result == SAM_STAT_GOOD) {
            set_bit(US_FLIDX_READ10_WORKED, &us->dflags);
        } else if (us_flag(us, US_FLIDX_READ10_WORKED)) {
            clear_bit(US_FLIDX_READ10_WORKED, &us->dflags);
            set_bit(US_FLIDX_REDO_READ10, &us->dflags);
        }
        // The bit is cleared as it is used, so one request gives one immediate retry. The sense is
        // dropped so that the retry is not judged by it.
        if (us_flag(us, US_FLIDX_REDO_READ10)) {
            clear_bit(US_FLIDX_REDO_READ10, &us->dflags);
            srb->result = DID_IMM_RETRY << 16;
            srb->sense_buffer[0] = 0;
        }
    }

    // Less data moved than the caller requires, with no sense key to explain it. With a buffer and
    // underflow of 4096 and a residue of 512, 3584 bytes moved and the command fails. An underflow
    // of 0 turns the check off.
    if ((srb->result == SAM_STAT_GOOD || srb->sense_buffer[2] == 0) &&
        scsi_bufflen(srb) - scsi_get_resid(srb) < srb->underflow)
        srb->result = DID_ERROR << 16;

    last_sector_hacks(us, srb);
}

// Called from another thread to end the transfer in progress. The aborting bit has to be set
// first: a transfer that was submitted but has not yet set its active bit is missed here, and its
// own thread cancels it after seeing the aborting bit.
void usb_stor_stop_transport(us_data* us)
{
    if (test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags))
        usb_unlink_urb(us->current_urb);
    if (test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags))
        usb_sg_cancel(&us->current_sg);
}

// ---- Control/Bulk(/Interrupt) ---------------------------------------------------------

int usb_stor_CB_transport(scsi_cmnd* srb, us_data* us)
{
    unsigned int transfer_length = scsi_bufflen(srb);
    // 0 stands for no data stage, which the halt clearing at the end tests for.
    unsigned int pipe = 0;

    // The SCSI command travels as the data of a class request on the control pipe.
    int result = usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                                        0, us->ifnum, srb->cmnd, srb->cmd_len);
    // A stall is how the device rejects a command. It counts as a failure, so sense is fetched,
    // and not as an error, which would reset the device.
    if (result == USB_STOR_XFER_STALLED)
        return USB_STOR_TRANSPORT_FAILED;
    if (result != USB_STOR_XFER_GOOD)
        return USB_STOR_TRANSPORT_ERROR;

    if (transfer_length) {
        pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = usb_stor_bulk_srb(us, pipe, srb);
        if (result == USB_STOR_XFER_STALLED)
            return USB_STOR_TRANSPORT_FAILED;
        // Relies on the numeric order of the transfer codes: USB_STOR_XFER_LONG and
        // USB_STOR_XFER_ERROR lie above the stall. Short data passes, with the residue already set
        // by usb_stor_bulk_srb.
        if (result > USB_STOR_XFER_STALLED)
            return USB_STOR_TRANSPORT_ERROR;
    }

    // The other protocols served here have no interrupt status; usb_stor_invoke_transport covers
    // that with automatic sense.
    if (us->protocol != USB_PR_CBI)
        return USB_STOR_TRANSPORT_GOOD;

    // Both status bytes or nothing: a byte left over from an earlier
    // status must not pass for this command's.
    unsigned int status_len;
    result = usb_stor_intr_transfer(us, us->iobuf, 2, &status_len);
    if (result != USB_STOR_XFER_GOOD || status_len != 2)
        return USB_STOR_TRANSPORT_ERROR;

    int status;
    // UFI devices send a sense code and qualifier in place of a status. REQUEST SENSE and INQUIRY
    // do not change that sense data, so after them the bytes may describe an earlier command and
    // are ignored.
    if (us->subclass == USB_SC_UFI) {
        if (srb->cmnd[0] == REQUEST_SENSE || srb->cmnd[0] == INQUIRY)
            return USB_STOR_TRANSPORT_GOOD;
        status = us->iobuf[0] ? USB_STOR_TRANSPORT_FAILED : USB_STOR_TRANSPORT_GOOD;
    } else if (us->iobuf[0]) {
        // Outside UFI the first byte is expected to be 0, and any other value is taken as a
        // failure.
        status = USB_STOR_TRANSPORT_FAILED;
    } else {
        // Just the low four bits carry the status. Values other than 0 and 1 are treated as a
        // transport error and lead to a reset.
        switch (us->iobuf[1] & 0x0f) {
        case 0x00:
            return USB_STOR_TRANSPORT_GOOD;
        case 0x01:
            status = USB_STOR_TRANSPORT_FAILED;
            break;
        default:
            return USB_STOR_TRANSPORT_ERROR;
        }
    }
    // A failed command may have left its data pipe halted, which would stall the next command, so
    // the halt is cleared before sense is requested.
    if (status == USB_STOR_TRANSPORT_FAILED && pipe)
        usb_stor_clear_halt(us, pipe);
    return status;
}

// ---- Bulk-only ------------------------------------------------------------------------

int usb_stor_Bulk_max_lun(us_data* us)
{
    // The return value is the highest LUN number and not a count: 0 means one LUN, 3 means four.
    us->iobuf[0] = 0;
    int result = usb_stor_control_msg(us, us->recv_ctrl_pipe, US_BULK_GET_MAX_LUN,
                                      USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf,
                                      1, 10 * HZ);
    // Many devices stall the request or answer nothing: one LUN.
    if (result > 0)
        return us->iobuf[0];
    return 0;
}

int usb_stor_Bulk_transport(scsi_cmnd* srb, us_data* us)
{
    // Both wrappers lie over the same iobuf, so reading the status overwrites the command block.
    // Anything needed later, such as the tag and the transfer length, must come from us or a local
    // variable.
    bulk_cb_wrap* bcb = reinterpret_cast<bulk_cb_wrap*>(us->iobuf);
    bulk_cs_wrap* bcs = reinterpret_cast<bulk_cs_wrap*>(us->iobuf);
    const unsigned int transfer_length = scsi_bufflen(srb);
    unsigned int cswlen = 0, cbwlen = US_BULK_CB_WRAP_LEN;
    bool fake_sense = false;

    // These devices want a command block of 32 bytes, so one zero byte is added after the 31 of
    // the structure.
    if (us->fflags & US_FL_BULK32) {
        cbwlen = 32;
        us->iobuf[31] = 0;
    }
    bcb->Signature = cpu_to_le32(US_BULK_CB_SIGN);
    bcb->DataTransferLength = cpu_to_le32(transfer_length);
    bcb->Flags = srb->sc_data_direction == DMA_FROM_DEVICE ? US_BULK_FLAG_IN : 0;
    // The device sends the tag back unchanged, so it is stored and compared in the host's byte
    // order without a swap.
    bcb->Tag = ++us->tag;
    bcb->Lun = srb->device->lun;
    // The target id goes into the upper four bits beside the LUN: target 2, LUN 1 gives 0x21.
    if (us->fflags & US_FL_SCM_MULT_TARG)
        bcb->Lun |= srb->device->id << 4;
    bcb->Length = srb->cmd_len;
    // Bytes after the command must be 0, and a longer command is cut to the 16 bytes of the field.
    memset(bcb->CDB, 0, sizeof(bcb->CDB));
    memcpy(bcb->CDB, srb->cmnd, min<unsigned>(srb->cmd_len, sizeof(bcb->CDB)));

    int result = usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, bcb, cbwlen, nullptr);
    // The command block must arrive whole. Even a stall here leads to a reset, since the device
    // and the driver may no longer agree on the stage.
    if (result != USB_STOR_XFER_GOOD)
        return USB_STOR_TRANSPORT_ERROR;

    // Gives slow bridges a pause of 125 microseconds between the command and the data.
    if (us->fflags & US_FL_GO_SLOW)
        udelay(125);

    if (transfer_length) {
        unsigned int pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = usb_stor_bulk_srb(us, pipe, srb);
        // A stall or short data is not final: the status block must still be read, and the halt
        // was already cleared by interpret_urb_result.
        if (result == USB_STOR_XFER_ERROR)
            return USB_STOR_TRANSPORT_ERROR;
        // A device that sent more than asked: the command block was wrong.
        if (result == USB_STOR_XFER_LONG)
            fake_sense = true;
    }

    result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
    // A zero-length packet left over from the data stage comes first.
    if (result == USB_STOR_XFER_SHORT && cswlen == 0)
        result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
    // A stall before the status: the halt is cleared, try once more.
    if (result == USB_STOR_XFER_STALLED)
        result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, nullptr);
    // After the retries the status must be all 13 bytes, so a short one is an error too.
    if (result != USB_STOR_XFER_GOOD)
        return USB_STOR_TRANSPORT_ERROR;

    unsigned int residue = le32_to_cpu(bcs->Residue);
    // A different tag means the status belongs to another command, so the two sides are out of
    // step and a reset is needed. Devices flagged US_FL_BULK_IGNORE_TAG skip that test, but the
    // status range is checked for them as well.
    if ((!(us->fflags & US_FL_BULK_IGNORE_TAG) && bcs->Tag != us->tag) || bcs->Status > US_BULK_STAT_PHASE)
        return USB_STOR_TRANSPORT_ERROR;

    // Some devices sign their status blocks their own way; keep to the
    // first signature seen.
    if (!us->bcs_signature)
        us->bcs_signature = bcs->Signature;
    else if (bcs->Signature != us->bcs_signature)
        return USB_STOR_TRANSPORT_ERROR;

    if (residue && !(us->fflags & US_FL_IGNORE_RESIDUE)) {
        if (bcs->Status == US_BULK_STAT_OK && scsi_get_resid(srb) == 0 &&
            ((srb->cmnd[0] == INQUIRY && transfer_length == 36) ||
             (srb->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
            // The whole answer came: the device miscounts its residue.
            us->fflags |= US_FL_IGNORE_RESIDUE;
        } else {
            // The reported residue is limited to the transfer length: 0xffffffff for a 512-byte
            // transfer becomes 512. The larger of it and the shortfall seen on the bus is kept, so
            // a device that pads its data and reports 100 unused bytes gives 100.
            residue = min(residue, transfer_length);
            scsi_set_resid(srb, max<int>(scsi_get_resid(srb), residue));
        }
    }

    switch (bcs->Status) {
    case US_BULK_STAT_OK:
        // The data overran its buffer although the device reports success, so the prepared sense
        // takes the place of the good status.
        if (fake_sense) {
            memcpy(srb->sense_buffer, usb_stor_sense_invalidCDB, sizeof(usb_stor_sense_invalidCDB));
            return USB_STOR_TRANSPORT_NO_SENSE;
        }
        return USB_STOR_TRANSPORT_GOOD;
    case US_BULK_STAT_FAIL:
        // Leads to automatic sense in usb_stor_invoke_transport, without a reset.
        return USB_STOR_TRANSPORT_FAILED;
    default:
        // Phase error: only a reset brings the device back in step.
        return USB_STOR_TRANSPORT_ERROR;
    }
}

// ---- Resets ---------------------------------------------------------------------------

static int usb_stor_reset_common(us_data* us, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                                 u16 size)
{
    // Common part of both class resets: send the request, let the device settle, then clear both
    // bulk pipes. It returns a negative value on failure.
    if (us_flag(us, US_FLIDX_DISCONNECTING))
        return -EIO;

    int result = usb_stor_control_msg(us, us->send_ctrl_pipe, request, requesttype, value, index, data, size, 5 * HZ);
    if (result < 0)
        return result;

    // The device needs time to recover; disconnection ends the wait.
    wait_event_interruptible_timeout(us->delay_wait, us_flag(us, US_FLIDX_DISCONNECTING), 6 * HZ);
    // The wait also ends early on disconnection, and then the device must not be sent anything
    // more.
    if (us_flag(us, US_FLIDX_DISCONNECTING))
        return -EIO;

    // Both pipes are cleared even if the first one fails, and the first failure is the one
    // returned.
    result = usb_stor_clear_halt(us, us->recv_bulk_pipe);
    int result2 = usb_stor_clear_halt(us, us->send_bulk_pipe);
    return result < 0 ? result : result2;
}

int usb_stor_CB_reset(us_data* us)
{
    // SEND DIAGNOSTIC with the self-test bit, padded with 0xff.
    memset(us->iobuf, 0xff, 12);
    us->iobuf[0] = SEND_DIAGNOSTIC;
    us->iobuf[1] = 4;
    // The reset is sent as an ordinary 12-byte command through the same class request that
    // usb_stor_CB_transport uses.
    return usb_stor_reset_common(us, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 12);
}

// The Bulk-only reset is a class request without data. The halt clearing in usb_stor_reset_common
// completes it, as both bulk pipes must start afresh before the next command block.
int usb_stor_Bulk_reset(us_data* us)
{
    return usb_stor_reset_common(us, US_BULK_RESET_REQUEST, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum,
                                 nullptr, 0);
}

// Resets the whole device through its port. recover calls it without dev_mutex, and any negative
// return makes recover fall back to the class reset.
int usb_stor_port_reset(us_data* us)
{
    // These devices do not survive a port reset, so the refusal sends recover to the class reset.
    if (us->pusb_dev->quirks & USB_QUIRK_RESET)
        return -EPERM;

    int result = usb_lock_device_for_reset(us->pusb_dev, us->pusb_intf);
    if (result < 0)
        return result;
    // Checked once the device lock is held, as a disconnection may have begun while waiting for
    // it.
    if (us_flag(us, US_FLIDX_DISCONNECTING))
        result = -EIO;
    else
        result = usb_reset_device(us->pusb_dev);
    // Reached on both paths above, so the lock taken for the reset is released whether or not the
    // reset was made.
    usb_unlock_device(us->pusb_dev);
    return result;
}
