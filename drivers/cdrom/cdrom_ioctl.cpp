// CD-ROM ioctls: the drive-operation commands, the MMC packet commands of
// packet drives, the audio commands of the rest, and the track, slot and
// written-address queries the drivers share.
#include <drelm/blkdev.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>
#include "cdrom_internal.h"
#include <drelm/export.h>

namespace {

// MSF addresses start 150 frames ahead of block 0, so 00:02:00 gives 0 and 00:02:16 gives 166 -
// 150 = 16. An address within the first two seconds comes out negative, which the read commands
// refuse with -EINVAL.
int msf_to_lba(u8 m, u8 s, u8 f) { return (int(m) * 60 + s) * CD_FRAMES + f - CD_MSF_OFFSET; }

// The inverse of msf_to_lba. Block 16 becomes 166 frames, which leaves frame 16, second 2 and
// minute 0.
void lba_to_msf(int lba, u8* m, u8* s, u8* f)
{
    lba += CD_MSF_OFFSET;
    *f = u8(lba % CD_FRAMES);
    lba /= CD_FRAMES;
    *s = u8(lba % 60);
    *m = u8(lba / 60);
}

// Converts an address in place and records the new format in *curr, so a second call with the same
// variable does nothing. Whatever is not CDROM_LBA is treated as MSF, which is why callers check
// the requested format first.
void sanitize_format(cdrom_addr* addr, u8* curr, u8 requested)
{
    if (*curr == requested)
        return;
    if (requested == CDROM_LBA) {
        addr->lba = msf_to_lba(addr->msf.minute, addr->msf.second, addr->msf.frame);
    } else {
        // Both forms of the address share storage, so the block number has to be saved before the
        // first MSF byte is written over it.
        int lba = addr->lba;
        lba_to_msf(lba, &addr->msf.minute, &addr->msf.second, &addr->msf.frame);
    }
    *curr = requested;
}

// copy_from_user returns the number of bytes it could not copy, so a partial copy also counts as
// -EFAULT.
template <typename T>
int copy_in(T* dst, unsigned long arg)
{
    return copy_from_user(dst, reinterpret_cast<void*>(arg), sizeof(T)) ? -EFAULT : 0;
}

// Writes the whole of T back, including fields the command never set, so the caller has to have
// filled the object first.
template <typename T>
int copy_out(unsigned long arg, const T* src)
{
    return copy_to_user(reinterpret_cast<void*>(arg), src, sizeof(T)) ? -EFAULT : 0;
}

// MECHANISM STATUS, or the made-up answer of a changer that switches
// discs by TEST UNIT READY.
int cdrom_read_mech_status(cdrom_device_info* cdi, u8* buf, unsigned int len)
{
    // A nonzero changer_slot marks such a changer and also holds its current slot. Slot 0 is kept
    // as 3, because a stored zero would mean an ordinary drive.
    if (cdi->changer_slot) {
        memset(buf, 0, len);
        buf[0] = u8(cdi->changer_slot == 3 ? 0 : cdi->changer_slot);
        buf[5] = 3;
        // The bound keeps whole four-byte entries inside len. With 20 bytes the three slots are
        // marked at 8, 12 and 16; with the bare 8-byte header that cdrom_number_of_slots asks for,
        // none is.
        for (int i = 0; i < 3 && 8u + 4u * i + 3 < len; i++)
            buf[8 + 4 * i] = 0x80;
        return 0;
    }
    packet_command cgc;
    init_cdrom_command(&cgc, buf, int(len), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_MECHANISM_STATUS;
    put_be16p(&cgc.cmd[8], len);
    return cdi->ops->generic_packet(cdi, &cgc);
}

// Eight header bytes and four for each slot: six slots need 32 bytes. A capacity of zero or less
// leaves the header alone.
unsigned int mech_len(const cdrom_device_info* cdi) { return 8u + 4u * unsigned(cdi->capacity > 0 ? cdi->capacity : 0); }

// The slot must lie between 0 and capacity - 1, since it indexes a buffer sized from capacity;
// cdrom_ioctl_drive_status checks this. The result is a CDS_ value or the error of the allocation
// or the packet.
int cdrom_slot_status(cdrom_device_info* cdi, int slot)
{
    // The answer made up for this changer marks its slots as filled without asking the drive, so
    // it cannot tell whether a disc is there.
    if (cdi->changer_slot)
        return CDS_NO_INFO;
    unsigned int len = mech_len(cdi);
    u8* buf = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = cdrom_read_mech_status(cdi, buf, len);
    if (!ret)
        ret = (buf[8 + 4 * slot] & 0x80) ? CDS_DISC_OK : CDS_NO_DISC;
    kfree(buf);
    return ret;
}

// A negative slot means unload without loading another disc. For the changer driven by TEST UNIT
// READY there is nothing to send in that case, and the call succeeds at once.
int cdrom_load_unload(cdrom_device_info* cdi, int slot)
{
    cd_dbg("entering %s()\n", __func__);
    if (cdi->changer_slot && slot < 0)
        return 0;
    packet_command cgc;
    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    cgc.cmd[0] = GPCMD_LOAD_UNLOAD;
    // Bit 1 asks for the tray movement and bit 0 for a load: slot 4 gives 3, while -1 gives 2, a
    // plain unload.
    cgc.cmd[4] = u8(2 + (slot >= 0));
    cgc.cmd[8] = u8(slot);
    cgc.timeout = 60000;
    if (cdi->changer_slot) {
        cgc.cmd[0] = GPCMD_TEST_UNIT_READY;
        cgc.cmd[7] = u8(slot);
        cgc.cmd[4] = cgc.cmd[8] = 0;
        // Keeps the encoding that cdrom_read_mech_status undoes, with 3 for slot 0. The new slot
        // is recorded before the command is sent, whatever its outcome.
        cdi->changer_slot = slot ? slot : 3;
    }
    return cdi->ops->generic_packet(cdi, &cgc);
}

// The generic slot change for drivers without a select_disc of their own. It returns the slot now
// in use or a negative error; for CDSL_NONE it returns the result of the unload. CDSL_CURRENT
// loads the present slot again, or merely reports it when the drive is busy.
int cdrom_select_disc(cdrom_device_info* cdi, int slot)
{
    cd_dbg("Using generic %s()\n", __func__);
    // The result of the call is dropped. A driver without check_events must supply media_changed,
    // because that pointer is called without a test.
    if (cdi->ops->check_events)
        cdi->ops->check_events(cdi, 0, slot);
    else
        cdi->ops->media_changed(cdi, slot);

    if (slot == CDSL_NONE) {
        // Set before the unload is sent, so the change stays recorded even if the command fails.
        cdi->change_flags = 3;
        return cdrom_load_unload(cdi, -1);
    }
    // Room for the header and 256 slot entries, 1032 bytes, while the read below asks just for the
    // part that capacity calls for.
    unsigned int len = 8 + 4 * 256;
    u8* buf = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = cdrom_read_mech_status(cdi, buf, mech_len(cdi));
    if (ret) {
        kfree(buf);
        return ret;
    }
    // The low five bits of the first byte hold the current slot. They are taken out before the
    // buffer is freed.
    int curslot = buf[0] & 0x1f;
    kfree(buf);

    // With other openers, or with the door kept locked, the disc must stay where it is. The
    // current slot can still be asked for, but a change is refused.
    if (cdi->use_count > 1 || cdi->keep_locked)
        return slot == CDSL_CURRENT ? curslot : -EBUSY;
    if (slot == CDSL_CURRENT)
        slot = curslot;
    cdi->change_flags = 3;
    ret = cdrom_load_unload(cdi, slot);
    return ret ? ret : slot;
}

// Sorts the disc by its track counts, and the order of the tests decides. One data track with ten
// audio tracks is CDS_MIXED; one data track with one XA track and no audio is CDS_XA_2_1.
int cdrom_disc_status(cdrom_device_info* cdi)
{
    tracktype tracks;
    cdrom_count_tracks(cdi, &tracks);
    // cdrom_count_tracks stores CDS_NO_DISC or CDS_NO_INFO here, so the error is already a valid
    // answer for this command.
    if (tracks.error)
        return int(tracks.error);
    if (tracks.audio > 0)
        return (tracks.data == 0 && tracks.cdi == 0 && tracks.xa == 0) ? CDS_AUDIO : CDS_MIXED;
    if (tracks.cdi > 0)
        return CDS_XA_2_2;
    if (tracks.xa > 0)
        return CDS_XA_2_1;
    if (tracks.data > 0)
        return CDS_DATA_1;
    cd_info("This disc doesn't have any tracks I recognize!\n");
    return CDS_NO_INFO;
}

// Gates the audio commands when CDO_CHECK_TYPE is set. One audio track is enough to pass, so a
// mixed disc is accepted; a disc without one gives -EMEDIUMTYPE.
int check_for_audio_disc(cdrom_device_info* cdi)
{
    if (!(cdi->options & CDO_CHECK_TYPE))
        return 0;
    // Without a drive_status operation the readiness test is skipped, and the table of contents
    // alone decides.
    if (cdi->ops->drive_status) {
        int ret = cdrom_close_tray_if_open(cdi, "bummer. this driver can't close the tray.\n",
                                           "bummer. tried to close tray but failed.\n");
        if (ret)
            return ret;
        ret = cdi->ops->drive_status(cdi, CDSL_CURRENT);
        if (ret == CDS_NO_DISC || ret == CDS_TRAY_OPEN)
            return -ENOMEDIUM;
        if (ret != CDS_DISC_OK) {
            cd_dbg("bummer. disc isn't ready.\n");
            return -EIO;
        }
    }
    tracktype tracks;
    cdrom_count_tracks(cdi, &tracks);
    if (tracks.error)
        return int(tracks.error);
    if (tracks.audio == 0)
        return -EMEDIUMTYPE;
    return 0;
}

// Here arg is a kernel address, so callers copy user data in and out themselves. A driver without
// the operation yields -ENOSYS, which cdrom_count_tracks turns into CDS_NO_INFO.
int audio_ioctl(cdrom_device_info* cdi, unsigned int cmd, void* arg)
{
    if (!cdi->ops->audio_ioctl)
        return -ENOSYS;
    return cdi->ops->audio_ioctl(cdi, cmd, arg);
}

// ---------------------------------------------------------------------------
// Commands served by the drive operations.

int cdrom_ioctl_options(cdrom_device_info* cdi, unsigned long arg)
{
    // Zero changes nothing and reads the present options.
    if (arg == 0)
        return int(cdi->options);
    switch (arg) {
    // The lock option and the lock capability are different bits, so this case names the
    // capability. The default case below can use the option value itself as the capability mask.
    case CDO_LOCK:
        if (!cdrom_can(cdi, CDC_LOCK))
            return -ENOSYS;
        break;
    case CDO_HONOR_NONBLOCK:
    case CDO_CHECK_TYPE:
        break;
    default:
        if (!cdrom_can(cdi, int(arg)))
            return -ENOSYS;
    }
    cdi->options |= unsigned(arg);
    return int(cdi->options);
}

int cdrom_ioctl_multisession(cdrom_device_info* cdi, unsigned long arg)
{
    if (!(cdi->ops->capability & CDC_MULTI_SESSION))
        return -ENOSYS;
    cdrom_multisession ms;
    if (copy_in(&ms, arg))
        return -EFAULT;
    // Saved first because addr_format is about to be overwritten. The driver is asked for LBA, but
    // the format it leaves in the structure is what the conversion starts from.
    u8 requested = ms.addr_format;
    if (requested != CDROM_MSF && requested != CDROM_LBA)
        return -EINVAL;
    ms.addr_format = CDROM_LBA;
    int ret = cdi->ops->get_last_session(cdi, &ms);
    if (ret)
        return ret;
    sanitize_format(&ms.addr, &ms.addr_format, requested);
    return copy_out(arg, &ms);
}

int cdrom_ioctl_drive_status(cdrom_device_info* cdi, unsigned long arg)
{
    if (!(cdi->ops->capability & CDC_DRIVE_STATUS))
        return -ENOSYS;
    int slot = int(arg);
    // The two special slots are handled ahead of the range check, which would refuse them. They
    // ask about the drive as a whole, as does each request to a drive that cannot select discs.
    if (!cdrom_can(cdi, CDC_SELECT_DISC) || slot == CDSL_CURRENT || slot == CDSL_NONE)
        return cdi->ops->drive_status(cdi, CDSL_CURRENT);
    if (slot >= cdi->capacity || slot < 0)
        return -EINVAL;
    return cdrom_slot_status(cdi, slot);
}

int cdrom_ioctl_media_changed(cdrom_device_info* cdi, unsigned long arg)
{
    if (!cdrom_can(cdi, CDC_MEDIA_CHANGED))
        return -ENOSYS;
    if (!cdrom_can(cdi, CDC_SELECT_DISC) || int(arg) == CDSL_CURRENT)
        return cdrom_media_changed_path(cdi, 1);
    // The comparison is unsigned on the full argument, so a negative slot passed by the caller
    // turns into a huge number and is refused too.
    if (arg >= unsigned(cdi->capacity))
        return -EINVAL;
    unsigned int len = mech_len(cdi);
    u8* buf = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = cdrom_read_mech_status(cdi, buf, len);
    // The first byte of a slot entry carries two flags: bit 0 for a changed disc, read here, and
    // bit 7 for a disc present, read by cdrom_slot_status.
    if (!ret)
        ret = buf[8 + 4 * arg] & 1;
    kfree(buf);
    return ret;
}

int cdrom_ioctl_lock_door(cdrom_device_info* cdi, unsigned long arg)
{
    if (!cdrom_can(cdi, CDC_LOCK))
        return -EOPNOTSUPP;
    cdi->keep_locked = arg ? 1 : 0;
    // Unlocking a door other openers rely on is for the administrator.
    if (cdi->use_count != 1 && !arg && !capable(CAP_SYS_ADMIN))
        return -EBUSY;
    return cdi->ops->lock_door(cdi, int(arg));
}

// The first of the command tables. -ENOTTY means the command is not served here and makes
// cdrom_ioctl go on to the next table, so a driver operation that returns -ENOTTY has the same
// effect.
int cdrom_first_switch(cdrom_device_info* cdi, block_device* bdev, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case CDROMEJECT_SW:
        if (!cdrom_can(cdi, CDC_OPEN_TRAY))
            return -ENOSYS;
        if (cdi->keep_locked)
            return -EBUSY;
        // Both options are cleared first and set again together, so closing on open and ejecting
        // on release are switched as a pair.
        cdi->options &= ~(CDO_AUTOCLOSE | CDO_AUTOEJECT);
        if (arg)
            cdi->options |= CDO_AUTOCLOSE | CDO_AUTOEJECT;
        return 0;
    case CDROMMULTISESSION:
        return cdrom_ioctl_multisession(cdi, arg);
    case CDROM_GET_MCN: {
        if (!(cdi->ops->capability & CDC_MCN))
            return -ENOSYS;
        cdrom_mcn mcn;
        int ret = cdi->ops->get_mcn(cdi, &mcn);
        return ret ? ret : copy_out(arg, &mcn);
    }
    case CDROM_RESET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!cdrom_can(cdi, CDC_RESET))
            return -ENOSYS;
        // Cached blocks of the device are dropped before the drive is reset, so later reads have
        // to fetch them again.
        invalidate_bdev(bdev);
        return cdi->ops->reset(cdi);
    case CDROM_SET_OPTIONS:
        return cdrom_ioctl_options(cdi, arg);
    case CDROM_CLEAR_OPTIONS:
        // Clearing needs no capability, unlike setting. The options that remain are returned.
        cdi->options &= ~unsigned(arg);
        return int(cdi->options);
    case CDROM_SELECT_SPEED:
        if (!cdrom_can(cdi, CDC_SELECT_SPEED))
            return -ENOSYS;
        return cdi->ops->select_speed(cdi, int(arg));
    case CDROM_SELECT_DISC:
        if (!cdrom_can(cdi, CDC_SELECT_DISC))
            return -ENOSYS;
        // CDSL_CURRENT and CDSL_NONE lie outside the slot range and are let through by name; other
        // values must be real slots.
        if (int(arg) != CDSL_CURRENT && int(arg) != CDSL_NONE && (int(arg) < 0 || int(arg) >= cdi->capacity))
            return -EINVAL;
        // The driver's own operation takes precedence over the generic slot change.
        if (cdi->ops->select_disc)
            return cdi->ops->select_disc(cdi, int(arg));
        return cdrom_select_disc(cdi, int(arg));
    case CDROM_MEDIA_CHANGED:
        return cdrom_ioctl_media_changed(cdi, arg);
    case CDROM_DRIVE_STATUS:
        return cdrom_ioctl_drive_status(cdi, arg);
    case CDROM_DISC_STATUS:
        return cdrom_disc_status(cdi);
    case CDROM_CHANGER_NSLOTS:
        return cdi->capacity;
    case CDROM_LOCK_DOOR:
        return cdrom_ioctl_lock_door(cdi, arg);
    case CDROM_SET_DEBUG:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        cdrom_debug = arg != 0;
        return cdrom_debug ? 1 : 0;
    case CDROM_GET_CAPABILITY:
        return cdi->ops->capability & ~cdi->mask;
    default:
        return -ENOTTY;
    }
}

// ---------------------------------------------------------------------------
// Packet drives.

int cdrom_switch_blocksize(cdrom_device_info* cdi, int size)
{
    // A mode parameter list of a four-byte header and one eight-byte block descriptor. Byte 3
    // gives the descriptor length, and the block length ends in bytes 10 and 11: 2336 is stored as
    // 0x09, 0x20.
    u8 buffer[12];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_WRITE);
    cgc.cmd[0] = GPCMD_MODE_SELECT_6;
    cgc.cmd[1] = 0x10;
    cgc.cmd[4] = sizeof(buffer);
    buffer[3] = 8;
    put_be16p(&buffer[10], unsigned(size));
    return cdi->ops->generic_packet(cdi, &cgc);
}

// Clears just the command bytes, so the buffer and sense pointers the caller put in cgc survive.
// The buffer must hold blocksize * nblocks bytes.
int cdrom_read_cd(cdrom_device_info* cdi, packet_command* cgc, int lba, int blocksize, int nblocks, int format)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = GPCMD_READ_CD;
    // The expected sector type sits in bits 2 to 4: format 2, used for mode 1 sectors, becomes 8,
    // and 0 accepts all types.
    cgc->cmd[1] = u8(format << 2);
    put_be32p(&cgc->cmd[2], u32(lba));
    cgc->cmd[6] = u8(nblocks >> 16);
    cgc->cmd[7] = u8(nblocks >> 8);
    cgc->cmd[8] = u8(nblocks);
    cgc->buflen = unsigned(blocksize * nblocks);
    // Byte 9 selects which parts of a sector the drive returns. It has to agree with blocksize, or
    // the amount sent would not match buflen.
    switch (blocksize) {
    case CD_FRAMESIZE_RAW0:
        cgc->cmd[9] = 0x58;
        break;
    case CD_FRAMESIZE_RAW:
        cgc->cmd[9] = 0xf8;
        break;
    default:
        cgc->cmd[9] = 0x10;
    }
    cgc->data_direction = CGC_DATA_READ;
    return cdi->ops->generic_packet(cdi, cgc);
}

// READ(10) cannot say which sector parts it wants, so the drive's block length must have been set
// with cdrom_switch_blocksize beforehand. It reads a single block.
int cdrom_read_block(cdrom_device_info* cdi, packet_command* cgc, int lba, int blocksize)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = GPCMD_READ_10;
    put_be32p(&cgc->cmd[2], u32(lba));
    cgc->cmd[8] = 1;
    cgc->buflen = unsigned(blocksize);
    cgc->data_direction = CGC_DATA_READ;
    return cdi->ops->generic_packet(cdi, cgc);
}

// The user's buffer works both ways: it brings in the address and takes the sector back, so it
// must have room for a whole block of the chosen size. One frame is read, and the end address in
// the structure is ignored.
int mmc_ioctl_read_data(cdrom_device_info* cdi, unsigned long arg, packet_command* cgc, unsigned int cmd)
{
    cdrom_msf msf;
    if (copy_in(&msf, arg))
        return -EFAULT;
    int blocksize, format;
    switch (cmd) {
    case CDROM_READ_MODE1:
        blocksize = CD_FRAMESIZE;
        format = 2;
        break;
    case CDROM_READ_MODE2:
        blocksize = CD_FRAMESIZE_RAW0;
        format = 0;
        break;
    default:
        blocksize = CD_FRAMESIZE_RAW;
        format = 0;
        break;
    }
    int lba = msf_to_lba(msf.cdmsf_min0, msf.cdmsf_sec0, msf.cdmsf_frame0);
    if (lba < 0)
        return -EINVAL;
    // Zeroed because the full block is copied out, so a short transfer shows zeros instead of old
    // kernel memory.
    u8* buf = static_cast<u8*>(kzalloc(unsigned(blocksize), GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    request_sense sense = {};
    cgc->buffer = buf;
    cgc->sense = &sense;
    cgc->data_direction = CGC_DATA_READ;
    int ret = cdrom_read_cd(cdi, cgc, lba, blocksize, 1, format);
    // This is an illegal request with an unknown operation code. Other failures are returned as
    // they stand, since the plain read would not cure them.
    if (ret && sense.sense_key == 0x05 && sense.asc == 0x20 && sense.ascq == 0x00) {
        // No READ CD: switch the block length and read the plain way.
        ret = cdrom_switch_blocksize(cdi, blocksize);
        if (ret)
            goto out;
        cgc->sense = nullptr;
        cgc->buffer = buf;
        ret = cdrom_read_block(cdi, cgc, lba, blocksize);
        ret |= cdrom_switch_blocksize(cdi, blocksize);
    }
    if (!ret && copy_to_user(reinterpret_cast<void*>(arg), buf, unsigned(blocksize)))
        ret = -EFAULT;
out:
    kfree(buf);
    return ret;
}

// The old way: READ CD packets into a bounce buffer, copied out per chunk.
int cdrom_read_cdda_old(cdrom_device_info* cdi, u8* ubuf, int lba, int nframes)
{
    int nr = nframes;
    u8* buf = nullptr;
    // Halves the chunk until the allocation succeeds: 75 frames, then 37, 18, 9, 4, 2 and 1. When
    // even one frame does not fit, nr reaches 0 and the read fails with -ENOMEM.
    do {
        buf = static_cast<u8*>(kmalloc(unsigned(CD_FRAMESIZE_RAW * nr), GFP_KERNEL));
        if (buf)
            break;
        nr >>= 1;
    } while (nr);
    if (!nr)
        return -ENOMEM;

    cdi->last_sense_key = 0;
    packet_command cgc;
    init_cdrom_command(&cgc, buf, CD_FRAMESIZE_RAW * nr, CGC_DATA_READ);
    request_sense sense = {};
    cgc.sense = &sense;
    int ret = 0;
    while (nframes > 0) {
        // The last chunk may be shorter: 75 frames with a 37-frame buffer are read as 37, 37 and
        // 1.
        if (nr > nframes)
            nr = nframes;
        memset(cgc.cmd, 0, sizeof(cgc.cmd));
        cgc.cmd[0] = GPCMD_READ_CD;
        cgc.cmd[1] = 1 << 2;
        put_be32p(&cgc.cmd[2], u32(lba));
        // One byte is enough for the count, as mmc_ioctl_read_audio lets through at most
        // CD_FRAMES, which is 75.
        cgc.cmd[8] = u8(nr);
        cgc.cmd[9] = 0xf8;
        cgc.buflen = unsigned(CD_FRAMESIZE_RAW * nr);
        cgc.buffer = buf;
        ret = cdi->ops->generic_packet(cdi, &cgc);
        // Chunks already copied stay in the user's buffer, though the call as a whole reports the
        // error.
        if (ret) {
            cdi->last_sense_key = sense.sense_key;
            break;
        }
        if (copy_to_user(ubuf, buf, cgc.buflen)) {
            ret = -EFAULT;
            break;
        }
        ubuf += CD_FRAMESIZE_RAW * nr;
        nframes -= nr;
        lba += nr;
    }
    kfree(buf);
    return ret;
}

// Straight into the caller's buffer through pass-through requests: all
// frames at once (mode 2) or one per request (mode 1).
int cdrom_read_cdda_bpc(cdrom_device_info* cdi, u8* ubuf, int lba, int nframes)
{
    // -ENXIO is not -EIO, so mmc_ioctl_read_audio returns it without trying a slower mode.
    request_queue* q = cdi->disk ? cdi->disk->queue : nullptr;
    if (!q)
        return -ENXIO;
    cdi->last_sense_key = 0;
    int ret = 0;
    while (nframes) {
        int nr = cdi->cdda_mode == 1 ? 1 : nframes;
        // The queue limit is in 512-byte sectors. With 256 sectors, 131072 bytes hold 55 whole
        // frames, so 75 frames go out as 55 and 20.
        int max_frames = int((queue_max_sectors(q) << 9) / CD_FRAMESIZE_RAW);
        if (max_frames > 0 && nr > max_frames)
            nr = max_frames;
        unsigned int len = unsigned(nr * CD_FRAMESIZE_RAW);

        request* rq = blk_get_request(q, READ, GFP_KERNEL);
        if (!rq)
            return -ENOMEM;
        // Maps the user's pages into the request so the data needs no second copy here. If this
        // fails nothing is mapped, and the request alone has to be given back.
        ret = blk_rq_map_user(q, rq, nullptr, ubuf, len, GFP_KERNEL);
        if (ret) {
            blk_put_request(rq);
            break;
        }
        u8 sense[96] = {};
        rq->cmd[0] = GPCMD_READ_CD;
        rq->cmd[1] = 1 << 2;
        put_be32p(&rq->cmd[2], u32(lba));
        rq->cmd[6] = u8(nr >> 16);
        rq->cmd[7] = u8(nr >> 8);
        rq->cmd[8] = u8(nr);
        rq->cmd[9] = 0xf8;
        rq->cmd_len = 12;
        rq->cmd_type = REQ_TYPE_BLOCK_PC;
        rq->timeout = 60000;
        rq->sense = sense;
        rq->sense_len = 0;
        // Kept because the request's own bio pointer may have moved on by the time it completes,
        // and the unmapping needs the original one.
        bio* b = rq->bio;
        if (blk_execute_rq(q, cdi->disk, rq, 0)) {
            // The sense key is the low half of byte 2. The caller uses it to decide whether the
            // bounce buffer is worth trying.
            cdi->last_sense_key = sense[2] & 0xf;
            // This is the one error that makes mmc_ioctl_read_audio step down. An unmapping error
            // below replaces it and ends the read.
            ret = -EIO;
        }
        // A copy that faulted, or a page its filesystem cannot keep dirty.
        if (int err = blk_rq_unmap_user(b))
            ret = err;
        blk_put_request(rq);
        if (ret)
            break;
        nframes -= nr;
        lba += nr;
        ubuf += len;
    }
    return ret;
}

int mmc_ioctl_read_audio(cdrom_device_info* cdi, unsigned long arg)
{
    cdrom_read_audio ra;
    if (copy_in(&ra, arg))
        return -EFAULT;
    int lba;
    if (ra.addr_format == CDROM_MSF)
        lba = msf_to_lba(ra.addr.msf.minute, ra.addr.msf.second, ra.addr.msf.frame);
    else if (ra.addr_format == CDROM_LBA)
        lba = ra.addr.lba;
    else
        return -EINVAL;
    // A request is limited to one second of audio, 75 frames, and must start at block 0 or later.
    if (lba < 0 || ra.nframes <= 0 || ra.nframes > CD_FRAMES)
        return -EINVAL;

    // cdda_mode lives in the device, so a step down made below also holds for later calls.
    if (cdi->cdda_mode == 0)
        return cdrom_read_cdda_old(cdi, ra.buf, lba, ra.nframes);
retry:
    int ret = cdrom_read_cdda_bpc(cdi, ra.buf, lba, ra.nframes);
    if (!ret || ret != -EIO)
        return ret;
    // Step down: first to single frames, then to the bounce buffer.
    if (cdi->cdda_mode == 2 && ra.nframes > 1) {
        cd_info("dropping to single frame dma\n");
        cdi->cdda_mode = 1;
        // Starts over from the first frame, since neither lba nor the frame count has been
        // changed.
        goto retry;
    }
    // A hardware error (0x04) or an aborted command (0x0b) can come from the way the data is
    // transferred. With other keys, such as a medium error (0x03), the bounce buffer would not
    // help, so the error is returned.
    if (cdi->last_sense_key != 0x04 && cdi->last_sense_key != 0x0b)
        return ret;
    cd_info("dropping to old style cdda (sense=%x)\n", cdi->last_sense_key);
    cdi->cdda_mode = 0;
    return cdrom_read_cdda_old(cdi, ra.buf, lba, ra.nframes);
}

// Asks the drive for the position in MSF and converts both addresses to the format the caller
// wanted.
int mmc_ioctl_subchannel(cdrom_device_info* cdi, unsigned long arg)
{
    cdrom_subchnl q;
    if (copy_in(&q, arg))
        return -EFAULT;
    u8 requested = q.cdsc_format;
    if (requested != CDROM_MSF && requested != CDROM_LBA)
        return -EINVAL;
    u8 buf[16];
    packet_command cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_READ_SUBCHANNEL;
    cgc.cmd[1] = 2;
    cgc.cmd[2] = 0x40;
    cgc.cmd[3] = 1;
    cgc.cmd[8] = 16;
    int ret = cdi->ops->generic_packet(cdi, &cgc);
    if (ret)
        return ret;
    q.cdsc_audiostatus = buf[1];
    q.cdsc_ctrl = buf[5] & 0xf;
    q.cdsc_trk = buf[6];
    q.cdsc_ind = buf[7];
    // Each address takes four bytes with the first one unused in MSF form, so the relative one is
    // read from 13 to 15 and the absolute one from 9 to 11.
    q.cdsc_reladdr.msf.minute = buf[13];
    q.cdsc_reladdr.msf.second = buf[14];
    q.cdsc_reladdr.msf.frame = buf[15];
    q.cdsc_absaddr.msf.minute = buf[9];
    q.cdsc_absaddr.msf.second = buf[10];
    q.cdsc_absaddr.msf.frame = buf[11];
    q.cdsc_format = CDROM_MSF;
    u8 fmt = CDROM_MSF;
    sanitize_format(&q.cdsc_absaddr, &fmt, requested);
    // The first conversion has set fmt to the requested format. Without this reset the second
    // address would stay in MSF while being labelled as LBA.
    fmt = CDROM_MSF;
    sanitize_format(&q.cdsc_reladdr, &fmt, requested);
    q.cdsc_format = requested;
    return copy_out(arg, &q);
}

int mmc_ioctl_volume(cdrom_device_info* cdi, unsigned long arg, unsigned int cmd)
{
    cdrom_volctrl volctrl;
    if (copy_in(&volctrl, arg))
        return -EFAULT;
    u8 buffer[32], mask[32];
    packet_command cgc;
    // 24 bytes cover the eight-byte header and the 16 bytes of the page when the drive sends no
    // block descriptors.
    init_cdrom_command(&cgc, buffer, 24, CGC_DATA_READ);
    int ret = cdrom_mode_sense(cdi, &cgc, 0x0e, 0);
    if (ret)
        return ret;
    // Bytes 6 and 7 give the length of the block descriptors in front of the page. One descriptor
    // of 8 bytes puts the page at 16, which just fits the 32-byte buffer but needs a second,
    // longer read. More than that is -E2BIG.
    unsigned int offset = 8 + get_be16p(&buffer[6]);
    if (offset + 16 > sizeof(buffer))
        return -E2BIG;
    if (offset + 16 > cgc.buflen) {
        cgc.buflen = offset + 16;
        ret = cdrom_mode_sense(cdi, &cgc, 0x0e, 0);
        if (ret)
            return ret;
    }
    // The low six bits are the page code. A page length under 14 would leave the volume bytes up
    // to offset + 15 unfilled.
    if ((buffer[offset] & 0x3f) != 0x0e || buffer[offset + 1] < 14)
        return -EINVAL;

    // The volumes sit in every second byte, at 9, 11, 13 and 15 of the page. The bytes between
    // them belong to the channel routing and are left as the drive reported them.
    if (cmd == CDROMVOLREAD) {
        volctrl.channel0 = buffer[offset + 9];
        volctrl.channel1 = buffer[offset + 11];
        volctrl.channel2 = buffer[offset + 13];
        volctrl.channel3 = buffer[offset + 15];
        return copy_out(arg, &volctrl);
    }

    packet_command msgc;
    init_cdrom_command(&msgc, mask, int(cgc.buflen), CGC_DATA_READ);
    // This reads the mask of changeable bits with the same length, so offset is valid in it as
    // well. A volume of 0xff under a mask of 0xf0 is sent as 0xf0.
    ret = cdrom_mode_sense(cdi, &msgc, 0x0e, 1);
    if (ret)
        return ret;
    buffer[offset + 9] = volctrl.channel0 & mask[offset + 9];
    buffer[offset + 11] = volctrl.channel1 & mask[offset + 11];
    buffer[offset + 13] = volctrl.channel2 & mask[offset + 13];
    buffer[offset + 15] = volctrl.channel3 & mask[offset + 15];
    // The select carries a fresh header in front of the page and drops the
    // block descriptors, so its list is shorter than the sense by as much.
    cgc.buffer = buffer + offset - 8;
    // With the page at 16 and 32 bytes read, the list starts at byte 8 and is 24 bytes long, a
    // header of 8 and a page of 16.
    cgc.buflen -= offset - 8;
    memset(cgc.buffer, 0, 8);
    return cdrom_mode_select(cdi, &cgc);
}

int dvd_read_physical(cdrom_device_info* cdi, dvd_struct* s, packet_command* cgc)
{
    u8 buf[21];
    // The layer number comes from the caller and indexes the layer array below, so it has to be
    // checked before use.
    if (s->physical.layer_num >= DVD_LAYERS)
        return -EINVAL;
    init_cdrom_command(cgc, buf, sizeof(buf), CGC_DATA_READ);
    cgc->cmd[0] = GPCMD_READ_DVD_STRUCTURE;
    cgc->cmd[6] = s->physical.layer_num;
    cgc->cmd[7] = s->type;
    // A four-byte header and the 17 bytes of layer data that are decoded here, the last of them
    // base[16].
    cgc->cmd[9] = sizeof(buf);
    cgc->quiet = 1;
    int ret = cdi->ops->generic_packet(cdi, cgc);
    if (ret)
        return ret;
    dvd_layer* layer = &s->physical.layer[s->physical.layer_num];
    const u8* base = &buf[4];
    layer->book_version = base[0] & 0xf;
    layer->book_type = base[0] >> 4;
    layer->min_rate = base[1] & 0xf;
    layer->disc_size = base[1] >> 4;
    layer->layer_type = base[2] & 0xf;
    layer->track_path = (base[2] >> 4) & 1;
    layer->nlayers = (base[2] >> 5) & 3;
    layer->track_density = base[3] & 0xf;
    layer->linear_density = base[3] >> 4;
    // Sector numbers are 24 bits wide, each behind a padding byte, which is why base[4], base[8]
    // and base[12] are skipped.
    layer->start_sector = u32(base[5]) << 16 | u32(base[6]) << 8 | base[7];
    layer->end_sector = u32(base[9]) << 16 | u32(base[10]) << 8 | base[11];
    layer->end_sector_l0 = u32(base[13]) << 16 | u32(base[14]) << 8 | base[15];
    layer->bca = base[16] >> 7;
    return 0;
}

int dvd_read_bca(cdrom_device_info* cdi, dvd_struct* s, packet_command* cgc)
{
    u8 buf[4 + 188];
    init_cdrom_command(cgc, buf, sizeof(buf), CGC_DATA_READ);
    cgc->cmd[0] = GPCMD_READ_DVD_STRUCTURE;
    cgc->cmd[7] = s->type;
    cgc->cmd[9] = cgc->buflen & 0xff;
    int ret = cdi->ops->generic_packet(cdi, cgc);
    if (ret)
        return ret;
    s->bca.len = get_be16p(buf);
    // The upper limit keeps the copy inside the 188 data bytes that follow the header in buf.
    if (s->bca.len < 12 || s->bca.len > 188) {
        cd_info("Received invalid BCA length (%d)\n", s->bca.len);
        return -EIO;
    }
    memcpy(s->bca.value, &buf[4], size_t(s->bca.len));
    return 0;
}

int dvd_read_manufact(cdrom_device_info* cdi, dvd_struct* s, packet_command* cgc)
{
    const int size = 4 + 2048;
    u8* buf = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    init_cdrom_command(cgc, buf, size, CGC_DATA_READ);
    cgc->cmd[0] = GPCMD_READ_DVD_STRUCTURE;
    cgc->cmd[7] = s->type;
    // The size is 2052, or 0x0804, so unlike the other structure reads this one needs both length
    // bytes.
    put_be16p(&cgc->cmd[8], size);
    int ret = cdi->ops->generic_packet(cdi, cgc);
    if (!ret) {
        s->manufact.len = get_be16p(buf);
        if (s->manufact.len < 0) {
            ret = -EIO;
        } else {
            // An oversized length is cut to what was read, and the call still succeeds.
            if (s->manufact.len > 2048) {
                cd_info("Received invalid manufacture info length (%d): truncating to 2048\n", s->manufact.len);
                s->manufact.len = 2048;
            }
            memcpy(s->manufact.value, &buf[4], size_t(s->manufact.len));
        }
    }
    kfree(buf);
    return ret;
}

// Works on a heap copy of the caller's structure and writes it back whole, on success only. Fields
// that the chosen reader does not fill return as the caller passed them.
int mmc_ioctl_dvd_read_struct(cdrom_device_info* cdi, unsigned long arg)
{
    if (!cdrom_can(cdi, CDC_DVD))
        return -ENOSYS;
    dvd_struct* s = static_cast<dvd_struct*>(kmalloc(sizeof(dvd_struct), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    int ret = copy_in(s, arg);
    if (!ret) {
        packet_command cgc;
        switch (s->type) {
        case DVD_STRUCT_PHYSICAL:
            ret = dvd_read_physical(cdi, s, &cgc);
            break;
        case DVD_STRUCT_BCA:
            ret = dvd_read_bca(cdi, s, &cgc);
            break;
        case DVD_STRUCT_MANUFACT:
            ret = dvd_read_manufact(cdi, s, &cgc);
            break;
        default:
            cd_info(": Invalid DVD structure read requested (%d)\n", s->type);
            ret = -EINVAL;
        }
        if (!ret)
            ret = copy_out(arg, s);
    }
    kfree(s);
    return ret;
}

// Reads the disc and last-track information: the track record and its
// length, or a negative number when the caller must fall back.
int last_track_info(cdrom_device_info* cdi, u8* ti)
{
    // Zeroed because some drives return a short record: with 7 to 11 bytes di[11] stays zero, and
    // the track number is the low byte alone.
    u8 di[36] = {};
    int n = cdrom_get_disc_info(cdi, di, sizeof(di));
    if (n < 7)
        return -1;
    u16 last_track = u16(di[11] << 8 | di[6]);
    int tn = cdrom_get_track_info(cdi, last_track, ti, 32);
    if (tn < 8)
        return -1;
    // Bit 6 marks a blank track, so the one before it is the last that holds data. If track 1 is
    // blank there is nothing before it, and the caller falls back.
    if (ti[6] & 0x40) {
        if (last_track == 1)
            return -1;
        last_track--;
        tn = cdrom_get_track_info(cdi, last_track, ti, 32);
        if (tn < 8)
            return -1;
    }
    // Callers compare this length with the end of each field before they read it.
    return tn;
}

// Takes the start of the lead-out from the table of contents as the end of the written area. The
// driver is asked for MSF, and the answer is converted to a block number.
int cdrom_get_last_written_fallback(cdrom_device_info* cdi, long* last_written)
{
    cdrom_tocentry toc = {};
    toc.cdte_format = CDROM_MSF;
    toc.cdte_track = CDROM_LEADOUT;
    int ret = audio_ioctl(cdi, CDROM_READ_TOC_ENTRY, &toc);
    if (ret)
        return ret;
    u8 fmt = toc.cdte_format;
    sanitize_format(&toc.cdte_addr, &fmt, CDROM_LBA);
    *last_written = toc.cdte_addr.lba;
    return 0;
}

int mmc_ioctl_next_writable(cdrom_device_info* cdi, unsigned long arg)
{
    cd_dbg("entering CDROM_NEXT_WRITABLE\n");
    long next = 0;
    u8 ti[32];
    int tn = cdrom_can(cdi, CDC_GENERIC_PACKET) ? last_track_info(cdi, ti) : -1;
    // Bytes 12 to 15 hold the next writable address, present from a length of 16 and valid when
    // bit 0 of byte 7 is set.
    if (tn >= 16 && (ti[7] & 1)) {
        next = long(get_be32p(&ti[12]));
    } else {
        int ret = cdrom_get_last_written(cdi, &next);
        if (ret)
            return ret;
        // The estimate adds the seven blocks that cdrom_get_last_written takes off for a partly
        // free track: a last block of 1000 gives 1007.
        next += 7;
    }
    int out = int(next);
    return copy_out(arg, &out);
}

int cdrom_packet_switch(cdrom_device_info* cdi, unsigned int cmd, unsigned long arg)
{
    packet_command cgc;
    // Cleared once for the whole table, so the cases below fill in just the bytes they need.
    memset(&cgc, 0, sizeof(cgc));
    switch (cmd) {
    case CDROM_READ_RAW:
    case CDROM_READ_MODE1:
    case CDROM_READ_MODE2:
        return mmc_ioctl_read_data(cdi, arg, &cgc, cmd);
    case CDROM_READ_AUDIO:
        return mmc_ioctl_read_audio(cdi, arg);
    case CDROM_SUBCHANNEL:
        return mmc_ioctl_subchannel(cdi, arg);
    case CDROMPLAYMSF: {
        cdrom_msf msf;
        if (copy_in(&msf, arg))
            return -EFAULT;
        cgc.cmd[0] = GPCMD_PLAY_AUDIO_MSF;
        // The six bytes of start and end minute, second and frame have the order the command
        // expects in bytes 3 to 8.
        memcpy(&cgc.cmd[3], &msf, 6);
        cgc.data_direction = CGC_DATA_NONE;
        return cdi->ops->generic_packet(cdi, &cgc);
    }
    case CDROMPLAYBLK: {
        cdrom_blk blk;
        if (copy_in(&blk, arg))
            return -EFAULT;
        cgc.cmd[0] = GPCMD_PLAY_AUDIO_10;
        put_be32p(&cgc.cmd[2], u32(blk.from));
        put_be16p(&cgc.cmd[7], blk.len);
        cgc.data_direction = CGC_DATA_NONE;
        return cdi->ops->generic_packet(cdi, &cgc);
    }
    case CDROMVOLCTRL:
    case CDROMVOLREAD:
        return mmc_ioctl_volume(cdi, arg, cmd);
    case CDROMSTART:
    case CDROMSTOP:
        cgc.cmd[0] = GPCMD_START_STOP_UNIT;
        // Sets the immediate bit, so the drive answers without waiting for the disc to finish
        // spinning up or down.
        cgc.cmd[1] = 1;
        cgc.cmd[4] = cmd == CDROMSTART ? 1 : 0;
        cgc.data_direction = CGC_DATA_NONE;
        return cdi->ops->generic_packet(cdi, &cgc);
    case CDROMPAUSE:
    case CDROMRESUME:
        cgc.cmd[0] = GPCMD_PAUSE_RESUME;
        cgc.cmd[8] = cmd == CDROMRESUME ? 1 : 0;
        cgc.data_direction = CGC_DATA_NONE;
        return cdi->ops->generic_packet(cdi, &cgc);
    case DVD_READ_STRUCT:
        return mmc_ioctl_dvd_read_struct(cdi, arg);
    case CDROM_NEXT_WRITABLE:
        return mmc_ioctl_next_writable(cdi, arg);
    case CDROM_LAST_WRITTEN: {
        long last = 0;
        int ret = cdrom_get_last_written(cdi, &last);
        if (ret)
            return ret;
        int out = int(last);
        return copy_out(arg, &out);
    }
    // Commands not listed here, such as the table of contents reads and CDROMPLAYTRKIND, go on to
    // cdrom_audio_switch even on a packet drive.
    default:
        return -ENOTTY;
    }
}

// The last table, reached by drives without packet support and by commands the packet table does
// not know. Structures are copied to kernel memory before the driver sees them.
int cdrom_audio_switch(cdrom_device_info* cdi, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case CDROM_SUBCHANNEL: {
        cdrom_subchnl q;
        if (copy_in(&q, arg))
            return -EFAULT;
        u8 requested = q.cdsc_format;
        if (requested != CDROM_MSF && requested != CDROM_LBA)
            return -EINVAL;
        // Drivers are asked in MSF whatever the caller wants. The format field is read back
        // afterwards, since the driver may have answered in another one.
        q.cdsc_format = CDROM_MSF;
        int ret = audio_ioctl(cdi, cmd, &q);
        if (ret)
            return ret;
        u8 back = q.cdsc_format;
        sanitize_format(&q.cdsc_absaddr, &back, requested);
        back = q.cdsc_format;
        sanitize_format(&q.cdsc_reladdr, &back, requested);
        q.cdsc_format = requested;
        return copy_out(arg, &q);
    }
    case CDROM_READ_TOC_HEADER: {
        cdrom_tochdr h;
        if (copy_in(&h, arg))
            return -EFAULT;
        int ret = audio_ioctl(cdi, cmd, &h);
        return ret ? ret : copy_out(arg, &h);
    }
    case CDROM_READ_TOC_ENTRY: {
        cdrom_tocentry e;
        if (copy_in(&e, arg))
            return -EFAULT;
        u8 requested = e.cdte_format;
        if (requested != CDROM_MSF && requested != CDROM_LBA)
            return -EINVAL;
        e.cdte_format = CDROM_MSF;
        int ret = audio_ioctl(cdi, cmd, &e);
        if (ret)
            return ret;
        // With a single address the entry's own format field can be handed over, and it ends up
        // holding the requested format.
        sanitize_format(&e.cdte_addr, &e.cdte_format, requested);
        return copy_out(arg, &e);
    }
    case CDROMPLAYMSF: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_msf msf;
        if (copy_in(&msf, arg))
            return -EFAULT;
        return audio_ioctl(cdi, cmd, &msf);
    }
    case CDROMPLAYTRKIND: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_ti ti;
        if (copy_in(&ti, arg))
            return -EFAULT;
        // Track play and the start, stop, pause and resume group go through this check, while
        // CDROMPLAYMSF goes straight to the driver.
        int ret = check_for_audio_disc(cdi);
        return ret ? ret : audio_ioctl(cdi, cmd, &ti);
    }
    case CDROMVOLCTRL: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_volctrl v;
        if (copy_in(&v, arg))
            return -EFAULT;
        return audio_ioctl(cdi, cmd, &v);
    }
    case CDROMVOLREAD: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_volctrl v;
        int ret = audio_ioctl(cdi, cmd, &v);
        return ret ? ret : copy_out(arg, &v);
    }
    case CDROMSTART:
    case CDROMSTOP:
    case CDROMPAUSE:
    case CDROMRESUME: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        int ret = check_for_audio_disc(cdi);
        return ret ? ret : audio_ioctl(cdi, cmd, nullptr);
    }
    default:
        return -ENOSYS;
    }
}

}  // namespace

extern "C" {

// Counts the tracks by kind from the table of contents. Callers must look at error first, because
// a failure halfway leaves partial counts behind.
void cdrom_count_tracks(cdrom_device_info* cdi, tracktype* tracks)
{
    cd_dbg("entering %s\n", __func__);
    tracks->data = tracks->audio = tracks->cdi = tracks->xa = 0;
    tracks->error = 0;

    cdrom_tochdr header;
    int ret = audio_ioctl(cdi, CDROM_READ_TOC_HEADER, &header);
    if (ret) {
        tracks->error = ret == -ENOMEDIUM ? CDS_NO_DISC : CDS_NO_INFO;
        cd_dbg("bummer. no disc.\n");
        return;
    }
    cdrom_tocentry entry;
    // The counter is an int so that a last track of 255 still ends the loop; a u8 would wrap to 0.
    for (int i = header.cdth_trk0; i <= header.cdth_trk1; i++) {
        memset(&entry, 0, sizeof(entry));
        entry.cdte_track = u8(i);
        entry.cdte_format = CDROM_MSF;
        if (audio_ioctl(cdi, CDROM_READ_TOC_ENTRY, &entry)) {
            tracks->error = CDS_NO_INFO;
            return;
        }
        // Bit 2 of the control field marks a data track. The kind of data depends on the driver
        // putting 0x10 or 0x20 in cdte_format; if it leaves the requested MSF value there, the
        // track counts as plain data.
        if (entry.cdte_ctrl & 0x04) {
            if (entry.cdte_format == 0x10)
                tracks->cdi++;
            else if (entry.cdte_format == 0x20)
                tracks->xa++;
            else
                tracks->data++;
        } else {
            tracks->audio++;
        }
        cd_dbg("track %d: format=%d, ctrl=%d\n", i, entry.cdte_format, entry.cdte_ctrl);
    }
    cd_dbg("disc has %d tracks: %d=audio %d=data %d=Cd-I %d=XA\n", header.cdth_trk1, tracks->audio, tracks->data,
           tracks->cdi, tracks->xa);
}

// Reads just the eight-byte header, whose byte 5 is the slot count, and returns it without storing
// it. Capacity is left at 0, and a drive that fails the command counts as having one slot.
int cdrom_number_of_slots(cdrom_device_info* cdi)
{
    cd_dbg("entering %s()\n", __func__);
    cdi->capacity = 0;
    u8 buf[8];
    if (cdrom_read_mech_status(cdi, buf, sizeof(buf)))
        return 1;
    return buf[5];
}

int cdrom_get_last_written(cdrom_device_info* cdi, long* last_written)
{
    if (cdrom_can(cdi, CDC_GENERIC_PACKET)) {
        u8 ti[32];
        int tn = last_track_info(cdi, ti);
        // 28 bytes reach to the end of the track size at 24 to 27. A shorter record cannot support
        // the estimate below, so the lead-out is used instead.
        if (tn >= 28) {
            // Bit 1 of byte 7 says that the last recorded address in bytes 28 to 31 is valid,
            // which also takes a full 32-byte record.
            if ((ti[7] & 0x02) && tn >= 32) {
                *last_written = long(get_be32p(&ti[28]));
            } else {
                u32 free_blocks = get_be32p(&ti[16]);
                // Start plus size, less the free part: a track at 0 with 10000 blocks, 2000 of
                // them free, gives 10000 - 2007 = 7993.
                long lw = long(get_be32p(&ti[8]) + get_be32p(&ti[24]));
                if (free_blocks)
                    lw -= long(free_blocks + 7);
                *last_written = lw;
            }
            return 0;
        }
    }
    return cdrom_get_last_written_fallback(cdi, last_written);
}

int cdrom_ioctl(cdrom_device_info* cdi, block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    // The generic SCSI commands come first, then the drive operations, the packet table and the
    // audio table. -ENOTTY alone passes a command on; each other result, success or error, is
    // final.
    int ret = scsi_cmd_blk_ioctl(bdev, mode, cmd, reinterpret_cast<void*>(arg));
    if (ret != -ENOTTY)
        return ret;
    ret = cdrom_first_switch(cdi, bdev, cmd, arg);
    if (ret != -ENOTTY)
        return ret;
    // Commands in both tables, such as CDROM_SUBCHANNEL, are served by packets when the drive can
    // take them. An error there does not fall through to the driver's audio operation.
    if (cdrom_can(cdi, CDC_GENERIC_PACKET)) {
        ret = cdrom_packet_switch(cdi, cmd, arg);
        if (ret != -ENOTTY)
            return ret;
    }
    return cdrom_audio_switch(cdi, cmd, arg);
}

}  // extern "C"

EXPORT_SYMBOL(cdrom_get_last_written);
EXPORT_SYMBOL(cdrom_number_of_slots);
