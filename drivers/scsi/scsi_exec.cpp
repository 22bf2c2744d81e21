// Synchronous SCSI commands: a pass-through request built around a CDB,
// put at the head of the device's queue (so that it also passes a
// quiesced device) and waited for; MODE SENSE, MODE SELECT and TEST UNIT
// READY on top of it.
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/errno.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include "scsi_priv.h"

extern "C" {

// Turns a caller's CDB into a block request, sleeps until it has run and returns the packed result
// word that scsi_io_completion() leaves in the request. The other functions stack on top: mode
// sense, mode select and test unit ready call scsi_execute_req(), which adds a sense buffer and
// decodes it into a header, and that calls scsi_execute(), which owns the request from allocation
// to put. Because callers sleep, none of this may run in atomic context. A command that could not
// be issued returns DRIVER_ERROR << 24, while mode select also returns negative errno values.
int scsi_execute(scsi_device* sdev, const unsigned char* cmd, int data_direction, void* buffer, unsigned int bufflen,
                 unsigned char* sense, int timeout, int retries, int flags, int* resid)
{
    int write = data_direction == DMA_TO_DEVICE;
    int ret = DRIVER_ERROR << 24;

    request* req = blk_get_request(sdev->request_queue, write, GFP_CAN_SLEEP);
    if (!req)
        return ret;

    if (bufflen && blk_rq_map_kern(sdev->request_queue, req, buffer, bufflen, GFP_CAN_SLEEP))
        goto out;

    // The top three bits of the opcode are its group and select the CDB length: 0x28 >> 5 gives
    // entry 1, 0x5a >> 5 gives entry 2.
    req->cmd_len = scsi_command_size_tbl[(cmd[0] >> 5) & 7];
    memcpy(req->cmd, cmd, req->cmd_len);
    // Valid sense is copied here on completion, up to SCSI_SENSE_BUFFERSIZE bytes, so a non-null
    // buffer has to be that large.
    req->sense = sense;
    req->sense_len = 0;
    req->retries = retries;
    req->timeout = timeout;
    req->cmd_type = REQ_TYPE_BLOCK_PC;
    // REQ_PREEMPT is what scsi_prep_state_check() tests before it lets a request pass a held
    // device. REQ_QUIET keeps scsi_io_completion() from logging a failure that the caller sees in
    // the result anyway.
    req->cmd_flags |= flags | REQ_QUIET | REQ_PREEMPT;

    // At the head, so that a quiesced device still takes it.
    blk_execute_rq(req->q, nullptr, req, 1);

    // A device may send garbage together with a residual: it is not
    // handed to the caller.
    if (unlikely(req->resid_len > 0 && req->resid_len <= bufflen))
        memset(static_cast<char*>(buffer) + (bufflen - req->resid_len), 0, req->resid_len);
    // With bufflen 36 and a residual of 12, bytes 24 to 35 have just been zeroed; the residual
    // lets the caller tell these zeros from data.
    if (resid)
        *resid = req->resid_len;
    ret = req->errors;
// A failed mapping arrives here with ret still at DRIVER_ERROR << 24 and *resid unwritten; the
// request has to be put on this path too.
out:
    blk_put_request(req);
    return ret;
}

// Once the command has run, sshdr is filled in whatever the result. If the sense buffer cannot be
// allocated, no command is sent and sshdr keeps its old contents.
int scsi_execute_req(scsi_device* sdev, const unsigned char* cmd, int data_direction, void* buffer,
                     unsigned int bufflen, scsi_sense_hdr* sshdr, int timeout, int retries, int* resid)
{
    unsigned char* sense = nullptr;
    if (sshdr) {
        // GFP_NOIO keeps the allocation from starting I/O that could wait for this very device.
        // The zeroing counts as well: a command without sense leaves the buffer untouched, and
        // zeros do not decode as valid sense.
        sense = static_cast<unsigned char*>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO));
        if (!sense)
            return DRIVER_ERROR << 24;
    }
    int result = scsi_execute(sdev, cmd, data_direction, buffer, bufflen, sense, timeout, retries, 0, resid);
    if (sshdr)
        scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, sshdr);
    kfree(sense);
    return result;
}

// Translates either header layout into *data, which stays zeroed if the command fails. A len below
// the header size is raised to 8 or 4 before the buffer is cleared, so the buffer must have at
// least that much room.
int scsi_mode_sense(scsi_device* sdev, int dbd, int modepage, unsigned char* buffer, int len, int timeout,
                    int retries, scsi_mode_data* data, scsi_sense_hdr* sshdr)
{
    unsigned char cmd[12];
    int use_10_for_ms;
    int header_length;
    int result;
    scsi_sense_hdr my_sshdr;

    memset(data, 0, sizeof(*data));
    memset(&cmd[0], 0, 12);
    cmd[1] = dbd & 0x18;  // DBD and LLBA
    cmd[2] = modepage;
    // The fallback below needs the sense header even when the caller does not want it.
    if (!sshdr)
        sshdr = &my_sshdr;

retry:
    use_10_for_ms = sdev->use_10_for_ms;
    if (use_10_for_ms) {
        if (len < 8)
            len = 8;
        cmd[0] = MODE_SENSE_10;
        cmd[8] = len;
        header_length = 8;
    } else {
        if (len < 4)
            len = 4;
        cmd[0] = MODE_SENSE;
        cmd[4] = len;
        header_length = 4;
    }
    memset(buffer, 0, len);

    result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, sshdr, timeout, retries, nullptr);

    // A device that refuses the 10-byte form is asked the 6-byte way,
    // now and from then on.
    if (use_10_for_ms && !scsi_status_is_good(result) && (driver_byte(result) & DRIVER_SENSE)) {
        if (scsi_sense_valid(sshdr)) {
            // 0x20/0x00 means that the opcode itself is unknown, not that the page is unsupported,
            // so the shorter command is worth trying. With the flag cleared the second pass cannot
            // come back here.
            if (sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 && sshdr->ascq == 0) {
                sdev->use_10_for_ms = 0;
                goto retry;
            }
        }
    }

    if (scsi_status_is_good(result)) {
        if (unlikely(buffer[0] == 0x86 && buffer[1] == 0x0b && (modepage == 6 || modepage == 8))) {
            // A known broken bridge: no header at all.
            header_length = 0;
            data->length = 13;
            data->medium_type = 0;
            data->device_specific = 0;
            data->longlba = 0;
            data->block_descriptor_length = 0;
        } else if (use_10_for_ms) {
            // The big-endian length does not count its own two bytes: 0x01 0x0a gives 256 + 10 + 2
            // = 268.
            data->length = buffer[0] * 256 + buffer[1] + 2;
            data->medium_type = buffer[2];
            data->device_specific = buffer[3];
            data->longlba = buffer[4] & 0x01;
            data->block_descriptor_length = buffer[6] * 256 + buffer[7];
        } else {
            // A length byte of 0x17 means 24 bytes in total. This header has no long-LBA bit, so
            // longlba keeps its zero from the memset.
            data->length = buffer[0] + 1;
            data->medium_type = buffer[1];
            data->device_specific = buffer[2];
            data->block_descriptor_length = buffer[3];
        }
        data->header_length = header_length;
    }
    return result;
}

// Sends the caller's block descriptors and pages behind a header built from *data, in a temporary
// copy. The form follows use_10_for_ms, which an earlier scsi_mode_sense() may have cleared; there
// is no fallback here.
int scsi_mode_select(scsi_device* sdev, int pf, int sp, int, unsigned char* buffer, int len, int timeout,
                     int retries, scsi_mode_data* data, scsi_sense_hdr* sshdr)
{
    unsigned char cmd[10];
    unsigned char* real_buffer;
    int ret;

    memset(cmd, 0, sizeof(cmd));
    cmd[1] = (pf ? 0x10 : 0) | (sp ? 0x01 : 0);

    if (sdev->use_10_for_ms) {
        if (len > 65535)
            return -EINVAL;
        real_buffer = static_cast<unsigned char*>(kmalloc(8 + len, GFP_KERNEL));
        if (!real_buffer)
            return -ENOMEM;
        memcpy(real_buffer + 8, buffer, len);
        len += 8;
        // The mode data length is reserved in MODE SELECT and goes out as zero; the CDB carries
        // the real length.
        real_buffer[0] = 0;
        real_buffer[1] = 0;
        real_buffer[2] = data->medium_type;
        real_buffer[3] = data->device_specific;
        real_buffer[4] = data->longlba ? 0x01 : 0;
        real_buffer[5] = 0;
        real_buffer[6] = data->block_descriptor_length >> 8;
        real_buffer[7] = data->block_descriptor_length;
        cmd[0] = MODE_SELECT_10;
        cmd[7] = len >> 8;
        cmd[8] = len;
    } else {
        // The short header has one byte for the descriptor length and no long-LBA bit, so a
        // request that needs more is refused instead of being cut down.
        if (len > 255 || data->block_descriptor_length > 255 || data->longlba)
            return -EINVAL;
        real_buffer = static_cast<unsigned char*>(kmalloc(4 + len, GFP_KERNEL));
        if (!real_buffer)
            return -ENOMEM;
        memcpy(real_buffer + 4, buffer, len);
        len += 4;
        real_buffer[0] = 0;
        real_buffer[1] = data->medium_type;
        real_buffer[2] = data->device_specific;
        real_buffer[3] = data->block_descriptor_length;
        cmd[0] = MODE_SELECT;
        cmd[4] = len;
    }

    ret = scsi_execute_req(sdev, cmd, DMA_TO_DEVICE, real_buffer, len, sshdr, timeout, retries, nullptr);
    kfree(real_buffer);
    return ret;
}

// Repeats the command while UNIT ATTENTION comes back, since reporting that condition normally
// clears it. The falling retries count is the bound: starting from 5, at most five calls are made.
int scsi_test_unit_ready(scsi_device* sdev, int timeout, int retries, scsi_sense_hdr* sshdr_external)
{
    const unsigned char cmd[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    scsi_sense_hdr* sshdr = sshdr_external;
    int result;

    if (!sshdr_external)
        sshdr = static_cast<scsi_sense_hdr*>(kzalloc(sizeof(*sshdr), GFP_KERNEL));

    // Without a header the sense is not looked at.
    do {
        result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, sshdr, timeout, retries, nullptr);
        if (sdev->removable && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION)
            sdev->changed = 1;
    } while (scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION && --retries);

    if (!sshdr_external)
        kfree(sshdr);
    return result;
}

}  // extern "C"
