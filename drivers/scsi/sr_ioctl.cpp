// The SCSI CD-ROM driver's drive operations: packet commands through the
// midlayer with the drive's retry rules, drive status, tray, door and speed,
// the table of contents, the catalogue number, and the block-length switch.
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/printk.h>
#include <scsi/scsi.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_ioctl.h>
#include "scsi_priv.h"
#include "sr.h"

namespace {

// The cast is unchecked, so handle must already point to the drive's scsi_cd when an operation is
// called.
scsi_cd* cd_of(cdrom_device_info* cdi) { return static_cast<scsi_cd*>(cdi->handle); }

int direction_of(unsigned char dir)
{
    switch (dir) {
    case CGC_DATA_WRITE:
        return DMA_TO_DEVICE;
    case CGC_DATA_READ:
        return DMA_FROM_DEVICE;
    case CGC_DATA_NONE:
        return DMA_NONE;
    default:
        return DMA_BIDIRECTIONAL;
    }
}

// Fills h only on success; after an error the caller's record still holds whatever it held before.
int sr_read_tochdr(cdrom_device_info* cdi, cdrom_tochdr* h)
{
    scsi_cd* cd = cd_of(cdi);
    // The data may arrive by DMA, for which stack memory is not suitable, so the reply goes to a
    // heap buffer and the fields are copied out.
    u8* buffer = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.timeout = SR_TIMEOUT;
    cgc.cmd[0] = GPCMD_READ_TOC_PMA_ATIP;
    cgc.cmd[8] = 12;
    cgc.buffer = buffer;
    cgc.buflen = 12;
    // Silences the disc-change and not-ready messages in sr_do_ioctl. Its default error branch
    // prints regardless.
    cgc.quiet = 1;
    cgc.data_direction = CGC_DATA_READ;
    int ret = sr_do_ioctl(cd, &cgc);
    if (!ret) {
        h->cdth_trk0 = buffer[2];
        h->cdth_trk1 = buffer[3];
    }
    kfree(buffer);
    return ret;
}

// The caller sets cdte_track and cdte_format first. The format decides both the address form
// requested from the drive and how bytes 8 to 11 of the reply are decoded.
int sr_read_tocentry(cdrom_device_info* cdi, cdrom_tocentry* e)
{
    scsi_cd* cd = cd_of(cdi);
    u8* buffer = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.timeout = SR_TIMEOUT;
    cgc.cmd[0] = GPCMD_READ_TOC_PMA_ATIP;
    cgc.cmd[1] = e->cdte_format == CDROM_MSF ? 0x02 : 0;
    cgc.cmd[6] = e->cdte_track;
    cgc.cmd[8] = 12;
    cgc.buffer = buffer;
    cgc.buflen = 12;
    cgc.data_direction = CGC_DATA_READ;
    int ret = sr_do_ioctl(cd, &cgc);
    if (!ret) {
        // One byte carries both values: 0x14 gives control 4 and ADR 1. Control bit 0x04 marks a
        // data track, so cdte_datamode becomes 1.
        e->cdte_ctrl = buffer[5] & 0xf;
        e->cdte_adr = buffer[5] >> 4;
        e->cdte_datamode = (e->cdte_ctrl & 0x04) ? 1 : 0;
        if (e->cdte_format == CDROM_MSF) {
            e->cdte_addr.msf.minute = buffer[9];
            e->cdte_addr.msf.second = buffer[10];
            e->cdte_addr.msf.frame = buffer[11];
        } else {
            // The address is big-endian. Widening to u32 keeps the top byte's shift out of an
            // int's sign bit; bytes 00 00 3a 98 give 15000.
            e->cdte_addr.lba = int(u32(buffer[8]) << 24 | u32(buffer[9]) << 16 | u32(buffer[10]) << 8 | buffer[11]);
        }
    }
    kfree(buffer);
    return ret;
}

// Play by MSF addresses for drives without track/index play.
int sr_fake_playtrkind(cdrom_device_info* cdi, const cdrom_ti* ti)
{
    cdrom_tochdr h;
    int ret = sr_read_tochdr(cdi, &h);
    if (ret)
        return ret;
    int ntracks = h.cdth_trk1 - h.cdth_trk0 + 1;
    cdrom_tocentry start = {}, end = {};
    // Playback stops where the following track starts, so the end entry is one past the last track
    // wanted. On a disc with tracks 1 to 12, a cdti_trk1 of 5 looks up track 6, while 12 has no
    // successor and looks up the lead-out.
    if (ti->cdti_trk1 == ntracks)
        end.cdte_track = CDROM_LEADOUT;
    else if (ti->cdti_trk1 != CDROM_LEADOUT)
        end.cdte_track = u8(ti->cdti_trk1 + 1);
    else
        end.cdte_track = ti->cdti_trk1;
    start.cdte_track = ti->cdti_trk0;
    // Both lookups must use MSF, because the play command below takes minute, second and frame; an
    // LBA lookup would fill the other form of the address.
    start.cdte_format = end.cdte_format = CDROM_MSF;
    ret = sr_read_tocentry(cdi, &start);
    if (!ret)
        ret = sr_read_tocentry(cdi, &end);
    if (ret)
        return ret;
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_PLAY_AUDIO_MSF;
    cgc.cmd[3] = start.cdte_addr.msf.minute;
    cgc.cmd[4] = start.cdte_addr.msf.second;
    cgc.cmd[5] = start.cdte_addr.msf.frame;
    cgc.cmd[6] = end.cdte_addr.msf.minute;
    cgc.cmd[7] = end.cdte_addr.msf.second;
    cgc.cmd[8] = end.cdte_addr.msf.frame;
    cgc.data_direction = CGC_DATA_NONE;
    cgc.timeout = SR_TIMEOUT;
    return sr_do_ioctl(cd_of(cdi), &cgc);
}

int sr_play_trkind(cdrom_device_info* cdi, const cdrom_ti* ti)
{
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_PLAY_AUDIO_TI;
    cgc.cmd[4] = ti->cdti_trk0;
    cgc.cmd[5] = ti->cdti_ind0;
    cgc.cmd[7] = ti->cdti_trk1;
    cgc.cmd[8] = ti->cdti_ind1;
    cgc.data_direction = CGC_DATA_NONE;
    cgc.timeout = SR_TIMEOUT;
    int ret = sr_do_ioctl(cd_of(cdi), &cgc);
    // sr_do_ioctl returns this code only when the drive does not know the opcode. Other failures,
    // such as a missing disc, are passed on, since playing by address would not cure them.
    if (ret == -EOPNOTSUPP)
        ret = sr_fake_playtrkind(cdi, ti);
    return ret;
}

int sr_test_unit_ready(scsi_device* sdev, scsi_sense_hdr* sshdr)
{
    return scsi_test_unit_ready(sdev, SR_TIMEOUT, SR_RETRIES, sshdr);
}

// READ(10) counts in blocks, not bytes, so the drive's block length must equal blksize before one
// block can fill dest exactly. The switch is skipped when sector_size already matches, and is not
// undone afterwards; dest must hold blksize bytes.
int sr_read_sector(scsi_cd* cd, int lba, int blksize, u8* dest)
{
    packet_command cgc;
    if (cd->device->sector_size != unsigned(blksize)) {
        int rc = sr_set_blocklength(cd, blksize);
        if (rc)
            return rc;
    }
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_READ_10;
    cgc.cmd[2] = u8(lba >> 24);
    cgc.cmd[3] = u8(lba >> 16);
    cgc.cmd[4] = u8(lba >> 8);
    cgc.cmd[5] = u8(lba);
    cgc.cmd[8] = 1;
    cgc.buffer = dest;
    cgc.buflen = unsigned(blksize);
    cgc.data_direction = CGC_DATA_READ;
    cgc.timeout = SR_TIMEOUT;
    return sr_do_ioctl(cd, &cgc);
}

// READ CD names the parts of the sector it wants, so unlike sr_read_sector it needs no
// block-length switch first.
int sr_read_cd(scsi_cd* cd, u8* dest, int lba, int format, int blksize)
{
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_READ_CD;
    cgc.cmd[1] = u8((format & 7) << 2);
    cgc.cmd[2] = u8(lba >> 24);
    cgc.cmd[3] = u8(lba >> 16);
    cgc.cmd[4] = u8(lba >> 8);
    cgc.cmd[5] = u8(lba);
    cgc.cmd[8] = 1;
    // The selection in byte 9 must match the buffer size. A raw sector is 2352 bytes; without its
    // 12-byte sync pattern it is 2340, and without the 4-byte header as well it is 2336. Other
    // sizes ask for user data only.
    switch (blksize) {
    case 2336:
        cgc.cmd[9] = 0x58;
        break;
    case 2340:
        cgc.cmd[9] = 0x78;
        break;
    case 2352:
        cgc.cmd[9] = 0xf8;
        break;
    default:
        cgc.cmd[9] = 0x10;
        break;
    }
    cgc.buffer = dest;
    cgc.buflen = unsigned(blksize);
    cgc.data_direction = CGC_DATA_READ;
    cgc.timeout = SR_TIMEOUT;
    return sr_do_ioctl(cd, &cgc);
}

}  // namespace

extern "C" {

int xa_test;

// Runs one packet command and turns the outcome into an errno, which is both returned and stored
// in cgc->stat. It may sleep, for error recovery or between retries, so it must not be called in
// atomic context.
int sr_do_ioctl(scsi_cd* cd, packet_command* cgc)
{
    scsi_device* sdev = cd->device;
    scsi_sense_hdr sshdr;
    int retries = 0;
    int err = 0;

    // The midlayer fills a full sense buffer; the caller's record may be
    // shorter, so it gets a copy.
    u8* sense = static_cast<u8*>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
    if (!sense) {
        err = -ENOMEM;
        goto out;
    }

retry:
    // Waits until error recovery on the host is over; a false result means the device is offline.
    // The retry label sits above it, so the wait and the check are repeated before each attempt.
    if (!scsi_block_when_processing_errors(sdev)) {
        err = -ENODEV;
        goto out;
    }
    // Cleared for each attempt, so sense data from the previous one cannot be taken for this
    // one's.
    memset(sense, 0, SCSI_SENSE_BUFFERSIZE);
    {
        int result = scsi_execute(sdev, cgc->cmd, direction_of(cgc->data_direction), cgc->buffer, cgc->buflen, sense,
                                  cgc->timeout, SR_RETRIES, 0, nullptr);
        scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, &sshdr);
        if (cgc->sense)
            memcpy(cgc->sense, sense, sizeof(*cgc->sense));

        if (driver_byte(result) != 0) {
            switch (sshdr.sense_key) {
            case UNIT_ATTENTION:
                sdev->changed = 1;
                if (!cgc->quiet)
                    printk(KERN_INFO "%s: disc change detected.\n", cd->cdi.name);
                // The counter allows ten retries, so a command is issued here at most eleven
                // times. It is shared with the not-ready case below, and a mix of both conditions
                // does not extend the limit.
                if (retries++ < 10)
                    goto retry;
                err = -ENOMEDIUM;
                break;
            case NOT_READY:
                // Sense 04/01 means the drive is becoming ready, which passes with time. Ten
                // pauses of two seconds give it about 20 seconds before the result is -ENOMEDIUM;
                // other not-ready states fail at once.
                if (sshdr.asc == 0x04 && sshdr.ascq == 0x01) {
                    if (!cgc->quiet)
                        printk(KERN_INFO "%s: CDROM not ready yet.\n", cd->cdi.name);
                    if (retries++ < 10) {
                        msleep(2000);
                        goto retry;
                    }
                    err = -ENOMEDIUM;
                    break;
                }
                if (!cgc->quiet)
                    printk(KERN_INFO "%s: CDROM not ready.  Make sure there is a disc in the drive.\n", cd->cdi.name);
                err = -ENOMEDIUM;
                break;
            case ILLEGAL_REQUEST:
                // Sense 20/00 is an invalid opcode. It has its own error because sr_play_trkind
                // and sr_is_xa switch to another command on it; other illegal requests, such as a
                // bad field, become -EIO.
                err = (sshdr.asc == 0x20 && sshdr.ascq == 0x00) ? -EOPNOTSUPP : -EIO;
                break;
            default:
                printk(KERN_ERR "%s: CDROM (ioctl) error, command: ", cd->cdi.name);
                __scsi_print_command(cgc->cmd);
                scsi_print_sense_hdr("sr", &sshdr);
                err = -EIO;
            }
        } else if (result) {
            // No sense to judge by (the host or the link failed, or a bad
            // status): still a failure, never a success with no data.
            err = -EIO;
        }
    }
out:
    // Every exit passes here, so stat is set even when no command was sent. kfree accepts the null
    // pointer left by a failed allocation.
    cgc->stat = err;
    kfree(sense);
    return err;
}

int sr_packet(cdrom_device_info* cdi, packet_command* cgc)
{
    scsi_cd* cd = cd_of(cdi);
    // The device is flagged as not supporting this command, so it is refused here without being
    // sent.
    if (cgc->cmd[0] == GPCMD_READ_DISC_INFO && cd->device->no_read_disc_info)
        return -EOPNOTSUPP;
    if (cgc->timeout <= 0)
        cgc->timeout = SR_TIMEOUT;
    sr_do_ioctl(cd, cgc);
    return cgc->stat;
}

int sr_tray_move(cdrom_device_info* cdi, int pos)
{
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_START_STOP_UNIT;
    // The low bit is start and the next is load/eject: 0x03 pulls the tray in and starts the disc,
    // while 0x02 stops it and opens the tray.
    cgc.cmd[4] = pos == 0 ? 0x03 : 0x02;
    cgc.data_direction = CGC_DATA_NONE;
    cgc.timeout = SR_TIMEOUT;
    return sr_do_ioctl(cd_of(cdi), &cgc);
}

int sr_lock_door(cdrom_device_info* cdi, int lock)
{
    return scsi_set_medium_removal(cd_of(cdi)->device, lock ? SCSI_REMOVAL_PREVENT : SCSI_REMOVAL_ALLOW);
}

// Asks in order of reliability: the ready test first, then the drive's media event, and sense data
// only when there is no event.
int sr_drive_status(cdrom_device_info* cdi, int slot)
{
    scsi_cd* cd = cd_of(cdi);
    scsi_sense_hdr sshdr;

    if (slot != CDSL_CURRENT)
        return -EINVAL;
    // The ready test can fail without giving sense data, and one check below reads the sense key
    // without testing validity. Zeroing makes it compare as no error.
    memset(&sshdr, 0, sizeof(sshdr));
    if (!sr_test_unit_ready(cd->device, &sshdr))
        return CDS_DISC_OK;
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == NOT_READY && sshdr.asc == 0x04 && sshdr.ascq == 0x01)
        return CDS_DRIVE_NOT_READY;

    u8 med[4];
    if (!cdrom_get_media_event(cdi, med)) {
        // The disc bit is tested before the open-door bit, so a status of 0x03 counts as a disc
        // present.
        if (med[1] & 2)
            return CDS_DISC_OK;
        if (med[1] & 1)
            return CDS_TRAY_OPEN;
        return CDS_NO_DISC;
    }
    // No media event: judge by the sense data.
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == NOT_READY && sshdr.asc == 0x04 && sshdr.ascq == 0x02)
        return CDS_TRAY_OPEN;
    // Codes 04/01 and 04/02 have returned by now. What remains under 04, such as 04/04 for a
    // format in progress, implies a disc in the drive.
    if (sshdr.sense_key == NOT_READY && sshdr.asc == 0x04)
        return CDS_DISC_OK;
    if (scsi_sense_valid(&sshdr) && sshdr.asc == 0x3a)
        return CDS_NO_DISC;
    return CDS_TRAY_OPEN;
}

int sr_disk_status(cdrom_device_info* cdi)
{
    scsi_cd* cd = cd_of(cdi);
    cdrom_tochdr toc_h;
    int ret = sr_read_tochdr(cdi, &toc_h);
    if (ret)
        return ret == -ENOMEDIUM ? CDS_NO_DISC : CDS_NO_INFO;
    // The first data track settles the answer, so a mixed disc counts as data and only one without
    // data tracks as audio. The index is an int because a u8 could never pass a last track of 255.
    for (int i = toc_h.cdth_trk0; i <= toc_h.cdth_trk1; i++) {
        cdrom_tocentry toc_e = {};
        toc_e.cdte_track = u8(i);
        toc_e.cdte_format = CDROM_LBA;
        if (sr_read_tocentry(cdi, &toc_e))
            return CDS_NO_INFO;
        if (toc_e.cdte_ctrl & 0x04)
            return cd->xa_flag ? CDS_XA_2_1 : CDS_DATA_1;
    }
    return CDS_AUDIO;
}

int sr_get_last_session(cdrom_device_info* cdi, cdrom_multisession* ms_info)
{
    scsi_cd* cd = cd_of(cdi);
    ms_info->addr.lba = int(cd->multisession_offset);
    ms_info->xa_flag = cd->xa_flag || cd->multisession_offset > 0;
    return 0;
}

int sr_get_mcn(cdrom_device_info* cdi, cdrom_mcn* mcn)
{
    scsi_cd* cd = cd_of(cdi);
    u8* buffer = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_READ_SUBCHANNEL;
    cgc.cmd[2] = 0x40;
    cgc.cmd[3] = 0x02;
    cgc.cmd[8] = 24;
    cgc.buffer = buffer;
    cgc.buflen = 24;
    cgc.data_direction = CGC_DATA_READ;
    cgc.timeout = SR_TIMEOUT;
    int ret = sr_do_ioctl(cd, &cgc);
    if (!ret) {
        // The 13 digits occupy bytes 9 to 21 of the 24-byte reply and carry no terminator, so the
        // destination needs 14 bytes.
        memcpy(mcn->medium_catalog_number, buffer + 9, 13);
        mcn->medium_catalog_number[13] = 0;
    }
    kfree(buffer);
    return ret;
}

int sr_reset(cdrom_device_info*) { return 0; }

// The drive takes kilobytes per second in 16 bits, at 177 for each speed step. Speed 4 gives 708,
// sent as 0x02 and 0xc4. The highest step that fits is 370, or 65490; zero, negative and larger
// values send 0xffff, the maximum.
int sr_select_speed(cdrom_device_info* cdi, int speed)
{
    // Beyond the field's range the fastest speed is what was asked for.
    unsigned int kbs = speed <= 0 || speed > 0xffff / 177 ? 0xffff : unsigned(speed) * 177;
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_SET_SPEED;
    cgc.cmd[2] = u8(kbs >> 8);
    cgc.cmd[3] = u8(kbs);
    cgc.data_direction = CGC_DATA_NONE;
    cgc.timeout = SR_TIMEOUT;
    return sr_do_ioctl(cd_of(cdi), &cgc) ? -EIO : 0;
}

int sr_audio_ioctl(cdrom_device_info* cdi, unsigned int cmd, void* arg)
{
    switch (cmd) {
    case CDROM_READ_TOC_HEADER:
        return sr_read_tochdr(cdi, static_cast<cdrom_tochdr*>(arg));
    case CDROM_READ_TOC_ENTRY:
        return sr_read_tocentry(cdi, static_cast<cdrom_tocentry*>(arg));
    case CDROMPLAYTRKIND:
        return sr_play_trkind(cdi, static_cast<cdrom_ti*>(arg));
    default:
        return -EINVAL;
    }
}

int sr_set_blocklength(scsi_cd* cd, int blocklength)
{
    u8* buffer = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = MODE_SELECT;
    cgc.cmd[1] = 1 << 4;
    cgc.cmd[4] = 12;
    // The 12 bytes are a 4-byte mode header, whose last byte gives the descriptor length, and one
    // 8-byte block descriptor. The descriptor ends with the block length, big-endian: 2340 is
    // stored as 0x09 and 0x24.
    buffer[3] = 8;
    buffer[10] = u8(blocklength >> 8);
    buffer[11] = u8(blocklength);
    cgc.buffer = buffer;
    cgc.buflen = 12;
    cgc.data_direction = CGC_DATA_WRITE;
    cgc.timeout = SR_TIMEOUT;
    int rc = sr_do_ioctl(cd, &cgc);
    // Recorded only once the drive has accepted the change, because sr_read_sector relies on
    // sector_size to decide whether a switch is needed.
    if (!rc)
        cd->device->sector_size = unsigned(blocklength);
    kfree(buffer);
    return rc;
}

// Returns 1 for a mode 2 sector, 0 for another mode or when xa_test is off, and a negative value
// when the sector could not be read, so callers must not treat the result as a plain boolean.
int sr_is_xa(scsi_cd* cd)
{
    if (!xa_test)
        return 0;
    u8* raw_sector = static_cast<u8*>(kmalloc(2048 + 2340 - 2048, GFP_KERNEL));
    if (!raw_sector)
        return -ENOMEM;
    int lba = int(cd->multisession_offset) + 16;
    int rc = -1;
    // Only a rejected opcode clears readcd_known and leads to the READ(10) attempt. After other
    // errors the flag stays set, the fallback is skipped and the result is -1.
    if (cd->readcd_known) {
        rc = sr_read_cd(cd, raw_sector, lba, 0, 2340);
        if (rc == -EOPNOTSUPP) {
            cd->readcd_known = 0;
            sr_printk(KERN_INFO, cd, "CDROM does'nt support READ CD (0xbe) command\n");
        }
    }
    if (!cd->readcd_known)
        rc = sr_read_sector(cd, lba, 2340, raw_sector);
    // With the sync pattern left out, the sector starts with its header: minute, second, frame,
    // then the mode in byte 3.
    int is_xa = rc ? -1 : (raw_sector[3] == 2 ? 1 : 0);
    kfree(raw_sector);
    return is_xa;
}

}  // extern "C"
