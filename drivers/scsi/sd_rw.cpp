// SCSI disk I/O: block requests become READ/WRITE CDBs of the smallest form
// the request and the device allow, discards become UNMAP or WRITE SAME,
// flushes SYNCHRONIZE CACHE; completion works out how many bytes succeeded
// and what the device's answer means for the disk's capabilities.
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/unaligned.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"
#include "sd.h"

namespace {

// The value goes out byte by byte through shifts, so the field is big-endian on any CPU and the
// pointer needs no alignment. Bits above the low 16 are dropped without a check: 0x12345 is stored
// as 23 45, so a count has to fit 16 bits before it gets here.
void put_be16(u8* p, u32 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
void put_be32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
void put_be64(u8* p, u64 v)
{
    put_be32(p, u32(v >> 32));
    put_be32(p + 4, u32(v));
}

// Shift from 512-byte sectors to logical blocks (block sizes of 512 and up).
unsigned int sector_shift(unsigned int sector_size) { return unsigned(__builtin_ctz(sector_size)) - 9; }

// Builds the command in rq->cmd and its parameter data in one freshly allocated page, which
// travels as the request's payload. On success the page belongs to the request until sd_unprep_fn
// frees it; each failing return gives it back here.
int sd_setup_discard_cmnd(scsi_device* sdp, request* rq)
{
    scsi_disk* sdkp = scsi_disk_of(rq->rq_disk);
    unsigned int shift = sector_shift(sdp->sector_size);
    sector_t sector = blk_rq_pos(rq) >> shift;
    unsigned int nr_sectors = blk_rq_sectors(rq) >> shift;
    unsigned int nr_bytes = blk_rq_bytes(rq);
    unsigned int len;

    rq->timeout = SD_TIMEOUT;
    memset(rq->cmd, 0, rq->cmd_len);

    // The page must start out zeroed: UNMAP leaves its reserved bytes untouched, and both WRITE
    // SAME forms send the first logical block of the page as the pattern without filling it in.
    page* pg = alloc_page(GFP_ATOMIC | GFP_ZEROED);
    if (!pg)
        return BLKPREP_DEFER;
    u8* buf = static_cast<u8*>(page_address(pg));

    switch (sdkp->provisioning_mode) {
    case SD_LBP_UNMAP:
        rq->cmd_len = 10;
        rq->cmd[0] = UNMAP;
        rq->cmd[8] = 24;
        // Each length counts what follows it: 6 remaining header bytes plus one 16-byte descriptor
        // give 22, and the descriptor alone gives 16. With the two bytes of the first field itself
        // the list is 24 bytes, the length put in cmd[8]. The descriptor starts at byte 8 with the
        // address, then the block count.
        put_be16(&buf[0], 6 + 16);
        put_be16(&buf[2], 16);
        put_be64(&buf[8], sector);
        put_be32(&buf[16], nr_sectors);
        len = 24;
        break;
    case SD_LBP_WS16:
        rq->cmd_len = 16;
        rq->cmd[0] = WRITE_SAME_16;
        rq->cmd[1] = 0x8;
        put_be64(&rq->cmd[2], sector);
        put_be32(&rq->cmd[10], nr_sectors);
        len = sdp->sector_size;
        break;
    case SD_LBP_WS10:
    case SD_LBP_ZERO:
        rq->cmd_len = 10;
        rq->cmd[0] = WRITE_SAME;
        // The two modes share the opcode and differ in this bit alone. In SD_LBP_ZERO it stays
        // clear, so the range is overwritten with the zero block instead of being unmapped.
        if (sdkp->provisioning_mode == SD_LBP_WS10)
            rq->cmd[1] = 0x8;
        put_be32(&rq->cmd[2], u32(sector));
        put_be16(&rq->cmd[7], nr_sectors);
        len = sdp->sector_size;
        break;
    default:
        __free_page(pg);
        return BLKPREP_KILL;
    }

    blk_add_request_payload(rq, pg, len);
    int ret = scsi_setup_blk_pc_cmnd(sdp, rq);
    // rq->buffer is how sd_unprep_fn finds the page again, so it has to hold the page's address on
    // success and null once the page has been freed here.
    rq->buffer = static_cast<char*>(page_address(pg));
    // The setup call sees only the payload length, but the request has to complete for the whole
    // range. A 1 MiB discard sends 24 bytes with UNMAP and is still accounted as 1048576.
    rq->__data_len = nr_bytes;
    if (ret != BLKPREP_OK) {
        __free_page(pg);
        rq->buffer = nullptr;
    }
    return ret;
}

// The request covers many blocks but carries the data of one. Its length is therefore lowered to
// one block while the command is set up, then raised again to the full range, whatever the setup
// returned.
int sd_setup_write_same_cmnd(scsi_device* sdp, request* rq)
{
    scsi_disk* sdkp = scsi_disk_of(rq->rq_disk);
    bio* b = rq->bio;
    unsigned int shift = sector_shift(sdp->sector_size);
    sector_t sector = blk_rq_pos(rq) >> shift;
    unsigned int nr_sectors = blk_rq_sectors(rq) >> shift;
    unsigned int nr_bytes = blk_rq_bytes(rq);

    if (sdp->write_same_unsupported)
        return BLKPREP_KILL;
    // The one block of data that is written over the range.
    BUG_ON(b->bi_vcnt != 1 || b->bi_io_vec->bv_len != sdp->sector_size);

    rq->__data_len = sdp->sector_size;
    rq->timeout = SD_WRITE_SAME_TIMEOUT;
    memset(rq->cmd, 0, rq->cmd_len);

    // The 10-byte form has 32 bits for the address and 16 for the count. A count of 0x10000 would
    // be stored as 0, so anything larger takes the 16-byte form even if ws16_supported is clear.
    if (sdkp->ws16_supported || sector > 0xffffffffULL || nr_sectors > 0xffff) {
        rq->cmd_len = 16;
        rq->cmd[0] = WRITE_SAME_16;
        put_be64(&rq->cmd[2], sector);
        put_be32(&rq->cmd[10], nr_sectors);
    } else {
        rq->cmd_len = 10;
        rq->cmd[0] = WRITE_SAME;
        put_be32(&rq->cmd[2], u32(sector));
        put_be16(&rq->cmd[7], nr_sectors);
    }
    int ret = scsi_setup_blk_pc_cmnd(sdp, rq);
    rq->__data_len = nr_bytes;
    return ret;
}

int scsi_setup_flush_cmnd(scsi_device* sdp, request* rq)
{
    rq->timeout = SD_FLUSH_TIMEOUT;
    rq->retries = SD_MAX_RETRIES;
    rq->cmd[0] = SYNCHRONIZE_CACHE;
    rq->cmd_len = 10;
    return scsi_setup_blk_pc_cmnd(sdp, rq);
}

// Turns a request in 512-byte sectors into a CDB in logical blocks. BLKPREP_KILL is for requests
// that can never be valid as they stand, BLKPREP_DEFER for a shortage of memory that may pass.
// scsi_setup_fs_cmnd has to run first, since the command is taken from rq->special.
int sd_setup_read_write(scsi_device* sdp, request* rq)
{
    gendisk* disk = rq->rq_disk;
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_cmnd* cmd = static_cast<scsi_cmnd*>(rq->special);
    sector_t block = blk_rq_pos(rq);
    unsigned int this_count = blk_rq_sectors(rq);
    unsigned int sector_size = sdp->sector_size;
    bool write = rq_data_dir(rq) == WRITE;
    bool fua = rq->cmd_flags & REQ_FUA;

    if (!scsi_device_online(sdp) || block + blk_rq_sectors(rq) > get_capacity(disk))
        return BLKPREP_KILL;
    // The medium changed under an open file: nothing goes to the new one
    // until the change has been noticed.
    if (sdp->changed)
        return BLKPREP_KILL;

    if (sdp->last_sectors_buggy) {
        sector_t threshold = get_capacity(disk) - SD_LAST_BUGGY_SECTORS * (sector_size / 512);
        // Transfers are cut so that none crosses the threshold, and past it they go one logical
        // block at a time. With 512-byte blocks and a threshold of 1000, 16 sectors at 992 become
        // 8, and a request starting at 1000 becomes 1.
        if (block + this_count > threshold) {
            if (block < threshold)
                this_count = unsigned(threshold - block);
            else
                this_count = sector_size / 512;
        }
    }

    if (sector_size > 512) {
        unsigned int per_block = sector_size / 512;
        // The block size is a power of two, so the mask finds what is left over. With 4096-byte
        // blocks per_block is 8: sector 24 with 16 sectors becomes block 3 with 2 blocks, while
        // sector 25 is refused, as the shift would silently move it.
        if ((block & (per_block - 1)) || (blk_rq_sectors(rq) & (per_block - 1))) {
            scmd_printk(KERN_ERR, cmd, "Bad block number requested\n");
            return BLKPREP_KILL;
        }
        block >>= sector_shift(sector_size);
        this_count >>= sector_shift(sector_size);
    }

    if (write && !sdp->writeable)
        return BLKPREP_KILL;
    cmd->sc_data_direction = write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;

    unsigned int host_dif = scsi_host_dif_capable(sdp->host, sdkp->protection_type);
    u8 protect = host_dif ? 0x20 : 0;
    u8 fua_bit = fua ? 0x8 : 0;

    if (host_dif == 2) {
        u8* cdb = static_cast<u8*>(mempool_alloc(sd_cdb_pool, GFP_ATOMIC));
        if (!cdb)
            return BLKPREP_DEFER;
        memset(cdb, 0, 32);
        // The 32-byte CDB gets a buffer from the pool in place of the one the command had. sd_done
        // recognises it by its length, its address and the protection type, and returns it to the
        // pool, so all three must still match by then.
        cmd->cmnd = cdb;
        cmd->cmd_len = 32;
        cdb[0] = VARIABLE_LENGTH_CMD;
        cdb[7] = 0x18;
        cdb[9] = write ? WRITE_32 : READ_32;
        cdb[10] = protect | fua_bit;
        put_be64(&cdb[12], block);
        // The low 32 bits of the address go out a second time, as the reference tag the device
        // should expect for the first block.
        put_be32(&cdb[20], u32(block));
        put_be32(&cdb[28], this_count);
    } else if (sdp->use_16_byte_rw) {
        cmd->cmnd[0] = write ? WRITE_16 : READ_16;
        cmd->cmnd[1] = protect | fua_bit;
        put_be64(&cmd->cmnd[2], block);
        put_be32(&cmd->cmnd[10], this_count);
        cmd->cmnd[14] = cmd->cmnd[15] = 0;
        cmd->cmd_len = 16;
    } else if (this_count > 0xff || block > 0x1fffff || scsi_device_protection(sdp) || sdp->use_10_for_rw) {
        // What is cut off here is prepared again as the rest of the request.
        if (this_count > 0xffff)
            this_count = 0xffff;
        cmd->cmnd[0] = write ? WRITE_10 : READ_10;
        cmd->cmnd[1] = protect | fua_bit;
        put_be32(&cmd->cmnd[2], u32(block));
        cmd->cmnd[6] = cmd->cmnd[9] = 0;
        put_be16(&cmd->cmnd[7], this_count);
        cmd->cmd_len = 10;
    } else {
        // The 6-byte form holds a 21-bit address and an 8-bit count, which is why the branch above
        // takes larger values. It has no bit for FUA, and dropping the flag would report data as
        // durable that may only be cached.
        if (fua) {
            scmd_printk(KERN_ERR, cmd, "FUA write on READ/WRITE(6) drive\n");
            return BLKPREP_KILL;
        }
        cmd->cmnd[0] = write ? WRITE_6 : READ_6;
        cmd->cmnd[1] = u8((block >> 16) & 0x1f);
        cmd->cmnd[2] = u8(block >> 8);
        cmd->cmnd[3] = u8(block);
        cmd->cmnd[4] = u8(this_count);
        cmd->cmnd[5] = 0;
        cmd->cmd_len = 6;
    }
    // Computed from this_count after it has been cut, so the command covers only the part that its
    // CDB names.
    cmd->sdb.length = this_count * sector_size;

    bool prot_list = scsi_prot_sg_count(cmd) != 0;
    unsigned char op = SCSI_PROT_NORMAL;
    // host_dif says that protection data travels between host and device, prot_list that it is
    // also present in memory. Both together pass it through. With only the first it is inserted on
    // writes and stripped on reads; with only the second it is the other way round.
    if (host_dif || prot_list) {
        if (write)
            op = host_dif && prot_list ? SCSI_PROT_WRITE_PASS : host_dif ? SCSI_PROT_WRITE_INSERT : SCSI_PROT_WRITE_STRIP;
        else
            op = host_dif && prot_list ? SCSI_PROT_READ_PASS : host_dif ? SCSI_PROT_READ_STRIP : SCSI_PROT_READ_INSERT;
    }
    scsi_set_prot_op(cmd, op);
    scsi_set_prot_type(cmd, u8(host_dif));

    cmd->transfersize = sector_size;
    cmd->underflow = this_count << 9;
    cmd->allowed = SD_MAX_RETRIES;
    return BLKPREP_OK;
}

// Opcodes that touch the medium: a timeout of one of these counts towards
// taking the disk offline.
bool scsi_medium_access_command(const scsi_cmnd* scmd)
{
    switch (scmd->cmnd[0]) {
    case READ_6:
    case WRITE_6:
    case READ_10:
    case WRITE_10:
    case VERIFY:
    case SYNCHRONIZE_CACHE:
    case WRITE_SAME:
    case UNMAP:
    case READ_16:
    case WRITE_16:
    case VERIFY_16:
    case WRITE_SAME_16:
    case READ_12:
    case WRITE_12:
    case VERIFY_12:
        return true;
    case VARIABLE_LENGTH_CMD:
        // The opcode is shared by all commands of variable length; byte 9 tells them apart, the
        // same byte where sd_setup_read_write stores READ_32 or WRITE_32.
        switch (scmd->cmnd[9]) {
        case READ_32:
        case VERIFY_32:
        case WRITE_32:
        case WRITE_SAME_32:
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Works out how much arrived before the failing block that the sense data names. It returns 0 when
// that can't be told: no address in the sense data, an address outside the transfer, or a transfer
// of one block, which has no good part.
unsigned int sd_completed_bytes(scsi_cmnd* scmd)
{
    request* req = scmd->request;
    u64 bad_lba;
    unsigned int sector_size = scmd->device->sector_size;

    if (req->cmd_type != REQ_TYPE_FS)
        return 0;
    if (!scsi_get_sense_info_fld(scmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad_lba))
        return 0;
    if (scsi_bufflen(scmd) <= sector_size)
        return 0;

    u64 start_lba = blk_rq_pos(req);
    u64 end_lba = start_lba + (scsi_bufflen(scmd) >> 9);
    // bad_lba counts logical blocks while the request counts 512-byte sectors, so both ends are
    // converted. sector_shift can't serve blocks below 512 bytes; for 256-byte blocks the sector
    // numbers double.
    if (sector_size < 512) {
        start_lba <<= 1;
        end_lba <<= 1;
    } else {
        start_lba >>= sector_shift(sector_size);
        end_lba >>= sector_shift(sector_size);
    }
    if (bad_lba < start_lba || bad_lba >= end_lba)
        return 0;

    // For 32768 bytes from sector 800 on 4096-byte blocks, the range is blocks 100 to 107. A bad
    // block 103 gives 3 * 4096 = 12288 good bytes, but if the residual shows that only 8192 were
    // moved, 8192 is returned.
    u64 good = (bad_lba - start_lba) * sector_size;
    unsigned int transferred = scsi_bufflen(scmd) - unsigned(scsi_get_resid(scmd));
    return good < transferred ? unsigned(good) : transferred;
}

}  // namespace

extern "C" {

// The flags are tested before cmd_type, so that a flagged request gets its own command and not a
// plain read or write. Whatever the outcome, it goes through scsi_prep_return, which turns it into
// the queue's answer.
int sd_prep_fn(request_queue* q, request* rq)
{
    scsi_device* sdp = static_cast<scsi_device*>(q->queuedata);
    int ret;

    if (rq->cmd_flags & REQ_DISCARD)
        ret = sd_setup_discard_cmnd(sdp, rq);
    else if (rq->cmd_flags & REQ_WRITE_SAME)
        ret = sd_setup_write_same_cmnd(sdp, rq);
    else if (rq->cmd_flags & REQ_FLUSH)
        ret = scsi_setup_flush_cmnd(sdp, rq);
    else if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
        ret = scsi_setup_blk_pc_cmnd(sdp, rq);
    else if (rq->cmd_type != REQ_TYPE_FS)
        ret = BLKPREP_KILL;
    else {
        ret = scsi_setup_fs_cmnd(sdp, rq);
        if (ret == BLKPREP_OK)
            ret = sd_setup_read_write(sdp, rq);
    }
    return scsi_prep_return(q, rq, ret);
}

void sd_unprep_fn(request_queue*, request* rq)
{
    if (rq->cmd_flags & REQ_DISCARD) {
        free_page(reinterpret_cast<unsigned long>(rq->buffer));
        rq->buffer = nullptr;
    }
}

// Returns the number of bytes that count as done. It starts from all or nothing, according to the
// result, and the sense key may then change that number, cmd->result, or what the disk is believed
// to support.
int sd_done(scsi_cmnd* cmd)
{
    int result = cmd->result;
    unsigned int good_bytes = result ? 0 : scsi_bufflen(cmd);
    request* req = cmd->request;
    scsi_disk* sdkp = scsi_disk_of(req->rq_disk);
    scsi_sense_hdr sshdr;
    bool sense_valid = false;
    bool sense_deferred = false;
    u8 op = cmd->cmnd[0];
    bool unmap = cmd->cmnd[1] & 8;

    // The buffer holds only the payload, so its length says nothing about the range. Such a
    // request succeeds or fails as a whole, and the residual is set to agree with that.
    if (req->cmd_flags & (REQ_DISCARD | REQ_WRITE_SAME)) {
        if (!result) {
            good_bytes = blk_rq_bytes(req);
            scsi_set_resid(cmd, 0);
        } else {
            good_bytes = 0;
            scsi_set_resid(cmd, int(blk_rq_bytes(req)));
        }
    }

    if (result) {
        sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
        if (sense_valid)
            sense_deferred = scsi_sense_is_deferred(&sshdr);
    }
    // Without usable sense data there is nothing to interpret. Deferred sense concerns an earlier
    // command, so it must not decide how many bytes of this one are good.
    if (driver_byte(result) != DRIVER_SENSE && (!sense_valid || sense_deferred))
        goto out;

    sdkp->medium_timeouts_seen = 0;
    switch (sshdr.sense_key) {
    case HARDWARE_ERROR:
    case MEDIUM_ERROR:
        good_bytes = sd_completed_bytes(cmd);
        break;
    case RECOVERED_ERROR:
        good_bytes = scsi_bufflen(cmd);
        break;
    case NO_SENSE:
        // The device reported nothing wrong after all.
        scsi_print_sense("sd", cmd);
        // good_bytes stays 0 here, because the result was non-zero on entry: the error is cleared,
        // yet no byte is counted as done.
        cmd->result = 0;
        memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
        break;
    case ABORTED_COMMAND:
        if (sshdr.asc == 0x10)
            good_bytes = sd_completed_bytes(cmd);
        break;
    case ILLEGAL_REQUEST:
        if (sshdr.asc == 0x10)
            good_bytes = sd_completed_bytes(cmd);
        if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
            switch (op) {
            case UNMAP:
                sd_config_discard(sdkp, SD_LBP_DISABLE);
                break;
            case WRITE_SAME_16:
            case WRITE_SAME:
                // The bit separates a rejected unmap from a rejected plain WRITE SAME. A discard
                // in SD_LBP_ZERO mode is sent without it, so its rejection turns off WRITE SAME
                // and not discards.
                if (unmap) {
                    sd_config_discard(sdkp, SD_LBP_DISABLE);
                } else {
                    sdkp->lun->write_same_unsupported = 1;
                    sd_config_write_same(sdkp);
                    good_bytes = 0;
                    req->cmd_flags |= REQ_QUIET;
                }
                break;
            }
        }
        break;
    default:
        break;
    }
out:
    // Gives back the CDB that sd_setup_read_write took from the pool. A failed command is printed
    // first, while its bytes still exist, and the pointer is cleared so that nothing follows it
    // later.
    if (cmd->cmnd && cmd->cmd_len == 32 && cmd->cmnd != req->cmd &&
        scsi_host_dif_capable(sdkp->lun->host, sdkp->protection_type) == 2) {
        if (result)
            scsi_print_command(cmd);
        mempool_free(cmd->cmnd, sd_cdb_pool);
        cmd->cmnd = nullptr;
        cmd->cmd_len = 0;
    }
    return int(good_bytes);
}

// Passes the error handler's verdict through unchanged unless the count of medium timeouts reaches
// the disk's limit; then the device goes offline and the verdict becomes FAILED. Commands that
// don't touch the medium, and devices already offline, are left alone.
int sd_eh_action(scsi_cmnd* scmd, unsigned char* eh_cmnd, int eh_cmnd_len, int eh_disp)
{
    scsi_disk* sdkp = scsi_disk_of(scmd->request->rq_disk);
    scsi_device* sdev = scmd->device;

    if (!scsi_device_online(sdev) || !scsi_medium_access_command(scmd))
        return eh_disp;

    // Timed-out medium access whose device then answered TEST UNIT READY:
    // the unit is there but cannot reach its medium.
    if (host_byte(scmd->result) == DID_TIME_OUT && eh_disp == SUCCESS && eh_cmnd_len && eh_cmnd[0] == TEST_UNIT_READY)
        sdkp->medium_timeouts_seen++;

    if (sdkp->medium_timeouts_seen >= sdkp->max_medium_access_timeouts) {
        scmd_printk(KERN_ERR, scmd, "Medium access timeout failure. Offlining disk!\n");
        scsi_device_set_state(sdev, SDEV_OFFLINE);
        return FAILED;
    }
    return eh_disp;
}

}  // extern "C"
