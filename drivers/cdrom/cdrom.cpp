// The uniform CD-ROM layer: drive registration, the open and close policy
// (tray, door lock, media type, opening rewritable media for write),
// media-change bookkeeping, the MMC packet helpers drivers and ioctls
// share, and /proc/sys/dev/cdrom.
#define MODULE_PARAM_PREFIX "cdrom."

#include <drelm/blkdev.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/moduleparam.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <drelm/sprintf.h>
#include <asm/uaccess.h>
#include "cdrom_internal.h"
#include <drelm/export.h>

bool cdrom_debug;
// Held while cdrom_list is walked or changed, while the info text is built, and while sysctl
// writes rewrite each listed drive's options.
DEFINE_MUTEX(cdrom_mutex);

namespace {

// These defaults are copied into a drive's option bits at registration, so changing one later
// affects listed drives only once cdrom_update_settings runs. The exception is mrw_format_restart,
// which is read directly on each MRW write open.
bool autoclose = true;
bool autoeject;
bool lockdoor = true;
bool check_media_type;
bool mrw_format_restart = true;

// Permission 0 keeps these parameters out of sysfs. The first four can still be changed at run
// time through the sysctl entries below, as can check_media_type, but mrw_format_restart has no
// such entry and stays as set at load.
module_param_named(debug, cdrom_debug, bool, 0);
module_param(autoclose, bool, 0);
module_param(autoeject, bool, 0);
module_param(lockdoor, bool, 0);
module_param(check_media_type, bool, 0);
module_param(mrw_format_restart, bool, 0);

LIST_HEAD(cdrom_list);
bool banner_printed;

// Indexed by the low two bits of disc information byte 7, so it needs exactly four entries in this
// order.
const char* const mrw_format_status[] = {"not mrw", "bgformat inactive", "bgformat active", "mrw complete"};

constexpr int CDROM_TIMEOUT = 7000;

// Stands in for a driver without packet support, so the helpers here can call generic_packet
// without testing for null. The sense data is the standard SCSI "illegal request, invalid command
// code", and -EIO sends each caller down its failure path; cdrom_mmc3_profile, for example, then
// records 0xffff.
int cdrom_dummy_generic_packet(cdrom_device_info*, packet_command* cgc)
{
    if (cgc->sense) {
        cgc->sense->sense_key = 0x05;
        cgc->sense->asc = 0x20;
        cgc->sense->ascq = 0x00;
    }
    cgc->stat = -EIO;
    return -EIO;
}

// ---------------------------------------------------------------------------
// Write-open checks.

int cdrom_get_random_writable(cdrom_device_info* cdi, u8* rfd /* 16 bytes */)
{
    // Eight bytes of reply header followed by the 16-byte descriptor that is copied out.
    u8 buffer[24];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_CONFIGURATION;
    cgc.cmd[3] = 0x20;
    cgc.cmd[8] = sizeof(buffer);
    cgc.quiet = 1;
    int ret = cdi->ops->generic_packet(cdi, &cgc);
    if (ret)
        return ret;
    memcpy(rfd, &buffer[8], 16);
    return 0;
}

bool cdrom_is_random_writable(cdrom_device_info* cdi)
{
    if (cdi->ops->capability & ~cdi->mask & CDC_MO_DRIVE)
        return true;
    u8 rfd[16];
    if (cdrom_get_random_writable(cdi, rfd))
        return false;
    return get_be16p(rfd) == 0x0020;
}

// Finds which of two mode pages the drive answers for MRW and remembers it in mrw_page, which
// cdrom_mrw_set_lba_space later uses. Returns 0 when one was found and 1 otherwise.
int cdrom_mrw_probe_pc(cdrom_device_info* cdi)
{
    u8 buffer[16];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_READ);
    cgc.timeout = 1000;
    cgc.quiet = 1;
    // One packet_command serves both attempts, because cdrom_mode_sense clears only the command
    // bytes; the buffer, timeout and quiet settings carry over.
    if (!cdrom_mode_sense(cdi, &cgc, 0x03, 0)) {
        cdi->mrw_page = 0x03;
        return 0;
    }
    if (!cdrom_mode_sense(cdi, &cgc, 0x2c, 0)) {
        cdi->mrw_page = 0x2c;
        return 0;
    }
    return 1;
}

// MRW capability of the disc: is it MRW, may the drive write it.
void cdrom_is_mrw(cdrom_device_info* cdi, bool* mrw, bool* mrw_write)
{
    u8 buffer[16];
    packet_command cgc;
    *mrw = *mrw_write = false;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_CONFIGURATION;
    cgc.cmd[3] = 0x28;
    cgc.cmd[8] = sizeof(buffer);
    cgc.quiet = 1;
    if (cdi->ops->generic_packet(cdi, &cgc))
        return;
    // A different code here means the drive skipped ahead to a later feature, so the disc is not
    // treated as MRW. Both outputs were set to false beforehand, so each early return reports "not
    // MRW, not writable".
    if (get_be16p(&buffer[8]) != 0x0028)
        return;
    if (cdrom_mrw_probe_pc(cdi))
        return;
    *mrw = true;
    *mrw_write = (buffer[12] & 1) != 0;
}

// Reads the MRW mode page, clears one byte in it and sends the same buffer back. It depends on
// mrw_page from cdrom_mrw_probe_pc, which cdrom_open_write runs earlier by way of cdrom_is_mrw.
int cdrom_mrw_set_lba_space(cdrom_device_info* cdi)
{
    u8 buffer[16];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_READ);
    int ret = cdrom_mode_sense(cdi, &cgc, cdi->mrw_page, 0);
    if (ret)
        return ret;
    unsigned int offset = get_be16p(&buffer[6]) + 3;
    // The answer places the address-space byte; one outside what was read
    // is a failed selection.
    if (offset >= sizeof(buffer))
        return -EIO;
    buffer[offset] = 0;
    // The length word does not count its own two bytes: a value of 14 means 16 bytes to send back.
    // The clamp matters when the page is longer than the buffer, since the drive reports the full
    // length even if it returned less.
    cgc.buflen = get_be16p(&buffer[0]) + 2;
    if (cgc.buflen > sizeof(buffer))
        cgc.buflen = sizeof(buffer);
    ret = cdrom_mode_select(cdi, &cgc);
    if (ret)
        return ret;
    cd_info("%s: mrw address space %s selected\n", cdi->name, "DMA");
    return 0;
}

// Starts a background format, or resumes one when restart is 1. The parameter list is a 4-byte
// header plus the 8-byte descriptor whose length is stored in buffer[3], which makes up the 12
// bytes sent.
int cdrom_mrw_bgformat(cdrom_device_info* cdi, int restart)
{
    u8 buffer[12] = {};
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_WRITE);
    cgc.cmd[0] = GPCMD_FORMAT_UNIT;
    cgc.cmd[1] = 0x11;
    buffer[1] = 0x02;
    buffer[3] = 8;
    buffer[4] = buffer[5] = buffer[6] = buffer[7] = 0xff;
    buffer[8] = 0x24 << 2;
    buffer[11] = u8(restart);
    cgc.timeout = 300000;
    cd_info("%sstarting format\n", restart ? "Re" : "");
    int ret = cdi->ops->generic_packet(cdi, &cgc);
    if (ret)
        cd_info("bgformat failed\n");
    return ret;
}

// Returns 0 when the MRW disc may be written and 1 otherwise. Status 1 (format inactive) restarts
// the format if mrw_format_restart is set, and the open then depends on that command succeeding;
// with the setting off, status 1 is accepted as it stands, like 2 and 3.
int cdrom_mrw_open_write(cdrom_device_info* cdi)
{
    u8 di[36];
    if (cdrom_mrw_set_lba_space(cdi)) {
        printk(KERN_ERR "cdrom: failed setting lba address space\n");
        return 1;
    }
    // Byte 7 is read below, so at least eight bytes must have arrived. A negative error code also
    // fails this test.
    if (cdrom_get_disc_info(cdi, di, sizeof(di)) < 8)
        return 1;
    if (!(di[2] & 0x10))
        return 1;
    int status = di[7] & 3;
    cd_info("open: mrw_status '%s'\n", mrw_format_status[status]);
    if (status == 0)
        return 1;
    if (status == 1 && mrw_format_restart)
        return cdrom_mrw_bgformat(cdi, 1) ? 1 : 0;
    return 0;
}

int cdrom_has_defect_mgt(cdrom_device_info* cdi)
{
    u8 buffer[16];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_CONFIGURATION;
    cgc.cmd[3] = 0x24;
    cgc.cmd[8] = sizeof(buffer);
    cgc.quiet = 1;
    if (cdi->ops->generic_packet(cdi, &cgc))
        return 0;
    return get_be16p(&buffer[8]) == 0x0024;
}

// Needs both defect management and the random-writable feature. Unlike cdrom_is_random_writable,
// it also checks the descriptor's "current" bit, so a drive that supports the feature but not with
// the loaded disc is refused.
int cdrom_ram_open_write(cdrom_device_info* cdi)
{
    if (!cdrom_has_defect_mgt(cdi))
        return 1;
    u8 rfd[16];
    if (cdrom_get_random_writable(cdi, rfd))
        return 1;
    if (get_be16p(rfd) == 0x0020 && !(rfd[2] & 1))
        return 1;
    cd_dbg("can open for random write\n");
    return 0;
}

// Three-way answer: 1 erasable, 0 not erasable, -1 unknown. The caller must keep unknown apart
// from "no", because it lets an unknown disc be opened for writing.
int cdrom_media_erasable(cdrom_device_info* cdi)
{
    u8 di[36];
    int n = cdrom_get_disc_info(cdi, di, sizeof(di));
    // Not every drive answers READ DISC INFORMATION.
    if (n < 3)
        return -1;
    return (di[2] & 0x10) != 0;
}

// Returns 1 when the write-protect bit is set. Only the 4 leading bytes are asked for at first, as
// the bit is in byte 3; drives that refuse are tried with page 0 and then with the full 255-byte
// length. If all three attempts fail, the disc is assumed writable.
int cdrom_mo_open_write(cdrom_device_info* cdi)
{
    u8 buffer[255];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, 4, CGC_DATA_READ);
    cgc.quiet = 1;
    int ret = cdrom_mode_sense(cdi, &cgc, 0x3f, 0);
    if (ret)
        ret = cdrom_mode_sense(cdi, &cgc, 0x00, 0);
    if (ret) {
        cgc.buflen = 255;
        ret = cdrom_mode_sense(cdi, &cgc, 0x3f, 0);
    }
    if (ret)
        return 0;
    return (buffer[3] & 0x80) != 0;
}

// Zero when the disc in the drive may be opened for writing.
int cdrom_open_write(cdrom_device_info* cdi)
{
    bool mrw, mrw_write;
    cdrom_is_mrw(cdi, &mrw, &mrw_write);
    bool ram_write = cdrom_is_random_writable(cdi);

    // These mask bits describe the disc now loaded, not the drive, so both directions are needed:
    // without the clearing, a disc change could never bring a capability back. They must be
    // settled before the chain below, which picks its check from them.
    if (mrw)
        cdi->mask &= ~CDC_MRW;
    else
        cdi->mask |= CDC_MRW;
    if (mrw_write)
        cdi->mask &= ~CDC_MRW_W;
    else
        cdi->mask |= CDC_MRW_W;
    if (ram_write)
        cdi->mask &= ~CDC_RAM;
    else
        cdi->mask |= CDC_RAM;

    // Refusal is the default, so a disc that matches no branch cannot be opened for writing. Only
    // the first matching branch decides; a refusal from it does not fall through to later ones.
    int ret = 1;
    if (cdrom_can(cdi, CDC_MRW_W)) {
        ret = cdrom_mrw_open_write(cdi);
    } else if (cdrom_can(cdi, CDC_DVD_RAM)) {
        int e = cdrom_media_erasable(cdi);
        ret = e < 0 ? 0 : !e;
    } else if (cdrom_can(cdi, CDC_RAM) &&
               !cdrom_can(cdi, CDC_CD_R | CDC_CD_RW | CDC_DVD | CDC_DVD_R | CDC_MRW | CDC_MO_DRIVE)) {
        ret = cdrom_ram_open_write(cdi);
    } else if (cdrom_can(cdi, CDC_MO_DRIVE)) {
        // The last branch relies on current_profile, so cdrom_mmc3_profile must have run for this
        // disc first, as cdrom_open does.
        ret = cdrom_mo_open_write(cdi);
    } else if (cdi->current_profile == 0x12 || cdi->current_profile == 0x1a) {
        ret = 0;
    }
    return ret;
}

void cdrom_mmc3_profile(cdrom_device_info* cdi)
{
    u8 buffer[32];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_CONFIGURATION;
    cgc.cmd[8] = sizeof(buffer);
    cgc.quiet = 1;
    // On failure the profile is overwritten with 0xffff rather than kept, so a value from the
    // previous disc cannot steer the write checks or the closing of a DVD+RW.
    if (cdi->ops->generic_packet(cdi, &cgc))
        cdi->current_profile = 0xffff;
    else
        cdi->current_profile = get_be16p(&buffer[6]);
}

// Runs at last release, while the driver is still open. It flushes the drive's cache before
// closing the track, then closes with cmd[2] set to 2. The results are not looked at, and
// media_dirty is cleared whatever they were, so a failed step is not retried at the next release.
void cdrom_dvd_rw_close_write(cdrom_device_info* cdi)
{
    if (cdi->current_profile != 0x1a) {
        cd_dbg("%s: No DVD+RW\n", cdi->name);
        return;
    }
    if (!cdi->media_dirty) {
        cd_dbg("%s: DVD+RW media clean\n", cdi->name);
        return;
    }
    cd_info("%s: dirty DVD+RW media, \"finalizing\"\n", cdi->name);

    packet_command cgc;
    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    cgc.cmd[0] = GPCMD_FLUSH_CACHE;
    cgc.timeout = 30000;
    cdi->ops->generic_packet(cdi, &cgc);

    // The whole command is set up afresh each time, since settings such as timeout, quiet and the
    // command bytes would otherwise leak from the previous one.
    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    cgc.cmd[0] = GPCMD_CLOSE_TRACK;
    cgc.timeout = 3000000;
    cgc.quiet = 1;
    cdi->ops->generic_packet(cdi, &cgc);

    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    cgc.cmd[0] = GPCMD_CLOSE_TRACK;
    cgc.cmd[2] = 2;
    cgc.quiet = 1;
    cgc.timeout = 3000000;
    cdi->ops->generic_packet(cdi, &cgc);
    cdi->media_dirty = 0;
}

// Installed as cdi->exit for drives that can write MRW and called from unregister_cdrom. A running
// format (status 2) is suspended first; if that fails, the cache flush is skipped and the error is
// returned.
int cdrom_mrw_exit(cdrom_device_info* cdi)
{
    u8 di[36];
    if (cdrom_get_disc_info(cdi, di, sizeof(di)) < 8)
        return 1;
    int ret = 0;
    if ((di[7] & 3) == 2) {
        cd_info("issuing MRW background format suspend\n");
        packet_command cgc;
        init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
        cgc.cmd[0] = GPCMD_CLOSE_TRACK;
        cgc.cmd[2] = 2;
        cgc.timeout = 300000;
        ret = cdi->ops->generic_packet(cdi, &cgc);
    }
    if (!ret && cdi->media_dirty) {
        packet_command cgc;
        init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
        cgc.cmd[0] = GPCMD_FLUSH_CACHE;
        cgc.timeout = 300000;
        ret = cdi->ops->generic_packet(cdi, &cgc);
    }
    return ret;
}

// The part of open that checks the tray and the disc.
int open_for_data(cdrom_device_info* cdi)
{
    const cdrom_device_ops* cdo = cdi->ops;
    tracktype tracks;
    int ret;

    cd_dbg("entering %s\n", __func__);
    if (cdo->drive_status) {
        ret = cdrom_close_tray_if_open(cdi, "bummer. this drive can't close the tray.\n",
                                       "bummer. tried to close the tray but failed.\n");
        if (ret)
            goto clean_up_and_return;
        // Asked again because cdrom_close_tray_if_open also returns 0 for a closed but empty
        // drive. Whatever the status, anything but CDS_DISC_OK becomes -ENOMEDIUM.
        ret = cdo->drive_status(cdi, CDSL_CURRENT);
        if (ret != CDS_DISC_OK) {
            ret = -ENOMEDIUM;
            goto clean_up_and_return;
        }
    }
    cdrom_count_tracks(cdi, &tracks);
    if (tracks.error == CDS_NO_DISC) {
        cd_dbg("bummer. no disc.\n");
        ret = -ENOMEDIUM;
        goto clean_up_and_return;
    }
    // A disc without data tracks, such as an audio CD, is refused only under CDO_CHECK_TYPE. A
    // non-blocking open gets round this, as cdrom_open then skips this function.
    if (tracks.data == 0) {
        if (cdi->options & CDO_CHECK_TYPE) {
            cd_dbg("bummer. wrong media type.\n");
            cd_info("pid %d must open device O_NONBLOCK!\n", task_pid_nr(current));
            ret = -EMEDIUMTYPE;
            goto clean_up_and_return;
        }
        cd_dbg("wrong media type, but CDO_CHECK_TYPE not set.\n");
    }
    cd_dbg("all seems well, opening the device.\n");
    ret = cdo->open(cdi, 0);
    cd_dbg("opening the device gave me %d.\n", ret);
    if (ret) {
        cd_dbg("open device failed.\n");
        goto clean_up_and_return;
    }
    if (cdrom_can(cdi, CDC_LOCK) && (cdi->options & CDO_LOCK)) {
        cdo->lock_door(cdi, 1);
        cd_dbg("door locked.\n");
    }
    cd_dbg("device opened successfully.\n");
    return 0;

// Reached only when the driver's open was not called or failed, so there is nothing to release
// here. Failures after a successful return are undone by cdrom_open itself.
clean_up_and_return:
    if (cdrom_can(cdi, CDC_LOCK) && (cdi->options & CDO_LOCK)) {
        cdo->lock_door(cdi, 0);
        cd_dbg("door unlocked.\n");
    }
    return ret;
}

// ---------------------------------------------------------------------------
// /proc/sys/dev/cdrom.

struct cdrom_sysctl_settings {
    int autoclose;
    int autoeject;
    int debug;
    int lock;
    int check;
};
// Integer copies of the bool settings. proc_dointvec reads and writes whole ints, so pointing it
// at the bools would touch neighbouring memory. The variable hides the type of the same name from
// here on.
cdrom_sysctl_settings cdrom_sysctl_settings;
constexpr int CDROM_INFO_SIZE = 1000;
char cdrom_info_text[CDROM_INFO_SIZE];
ctl_table_header* cdrom_sysctl_header;

// Appends to the info text; false once it is full.
bool info_append(int* pos, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int room = CDROM_INFO_SIZE - *pos;
    int n = vsnprintf(cdrom_info_text + *pos, size_t(room), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so n equal to room already means the last character
    // was lost to the terminator. For example, at position 990 room is 10: nine characters fit,
    // ten do not. The position is then parked on the terminator.
    if (n >= room) {
        *pos = CDROM_INFO_SIZE - 1;
        return false;
    }
    *pos += n;
    return true;
}

bool info_row_names(int* pos, const char* label)
{
    if (!info_append(pos, "%s", label))
        return false;
    for (cdrom_device_info* cdi : list_entries(&cdrom_list, &cdrom_device_info::list))
        if (!info_append(pos, "\t%s", cdi->name))
            return false;
    return true;
}

bool info_row_int(int* pos, const char* label, int cdrom_device_info::* field)
{
    if (!info_append(pos, "%s", label))
        return false;
    for (cdrom_device_info* cdi : list_entries(&cdrom_list, &cdrom_device_info::list))
        if (!info_append(pos, "\t%d", cdi->*field))
            return false;
    return true;
}

bool info_row_cap(int* pos, const char* label, int bit)
{
    if (!info_append(pos, "%s", label))
        return false;
    for (cdrom_device_info* cdi : list_entries(&cdrom_list, &cdrom_device_info::list))
        if (!info_append(pos, "\t%d", cdrom_can(cdi, bit) ? 1 : 0))
            return false;
    return true;
}

// Each label starts a new row, and info_row_cap adds one 0 or 1 per drive. The columns line up
// with the names only because every row walks cdrom_list in the same order under one hold of
// cdrom_mutex.
constexpr struct {
    const char* label;
    int bit;
} info_caps[] = {
    {"\nCan close tray:\t", CDC_CLOSE_TRAY},     {"\nCan open tray:\t", CDC_OPEN_TRAY},
    {"\nCan lock tray:\t", CDC_LOCK},            {"\nCan change speed:", CDC_SELECT_SPEED},
    {"\nCan select disk:", CDC_SELECT_DISC},     {"\nCan read multisession:", CDC_MULTI_SESSION},
    {"\nCan read MCN:\t", CDC_MCN},              {"\nReports media changed:", CDC_MEDIA_CHANGED},
    {"\nCan play audio:\t", CDC_PLAY_AUDIO},     {"\nCan write CD-R:\t", CDC_CD_R},
    {"\nCan write CD-RW:", CDC_CD_RW},           {"\nCan read DVD:\t", CDC_DVD},
    {"\nCan write DVD-R:", CDC_DVD_R},           {"\nCan write DVD-RAM:", CDC_DVD_RAM},
    {"\nCan read MRW:\t", CDC_MRW},              {"\nCan write MRW:\t", CDC_MRW_W},
    {"\nCan write RAM:\t", CDC_RAM},
};

int cdrom_sysctl_info(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // A read at a nonzero offset returns nothing, which ends the reader's loop after the first
    // call.
    if (!*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    mutex_lock(&cdrom_mutex);
    int pos = 0;
    bool ok = info_append(&pos, "CD-ROM information, Id: cdrom 3.20 2003/12/17\n") &&
              info_row_names(&pos, "\ndrive name:\t") &&
              info_row_int(&pos, "\ndrive speed:\t", &cdrom_device_info::speed) &&
              info_row_int(&pos, "\ndrive # of slots:", &cdrom_device_info::capacity);
    // Once a row has failed, ok keeps the later ones from being added, so the text stops at the
    // truncation point instead of continuing with gaps.
    for (const auto& c : info_caps)
        ok = ok && info_row_cap(&pos, c.label, c.bit);
    ok = ok && info_append(&pos, "\n\n");
    if (!ok)
        cd_info("info buffer too small\n");
    mutex_unlock(&cdrom_mutex);
    return proc_dostring(ctl, write, buffer, lenp, ppos);
}

// Pushes the global settings into every registered drive, replacing per-drive changes to these
// bits. Switching a setting on reaches only drives with the matching capability; for others the
// bit is left alone. Switching it off clears the bit everywhere.
void cdrom_update_settings(void)
{
    mutex_lock(&cdrom_mutex);
    for (cdrom_device_info* cdi : list_entries(&cdrom_list, &cdrom_device_info::list)) {
        if (autoclose && cdrom_can(cdi, CDC_CLOSE_TRAY))
            cdi->options |= CDO_AUTOCLOSE;
        else if (!autoclose)
            cdi->options &= ~CDO_AUTOCLOSE;
        if (autoeject && cdrom_can(cdi, CDC_OPEN_TRAY))
            cdi->options |= CDO_AUTOEJECT;
        else if (!autoeject)
            cdi->options &= ~CDO_AUTOEJECT;
        if (lockdoor && cdrom_can(cdi, CDC_LOCK))
            cdi->options |= CDO_LOCK;
        else if (!lockdoor)
            cdi->options &= ~CDO_LOCK;
        if (check_media_type)
            cdi->options |= CDO_CHECK_TYPE;
        else
            cdi->options &= ~CDO_CHECK_TYPE;
    }
    mutex_unlock(&cdrom_mutex);
}

int cdrom_sysctl_handler(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    // A write to one entry reloads all five settings, which is harmless to the other four as long
    // as the integer copies match the bools. Any nonzero value counts as on: writing 5 sets the
    // bool to true, while the entry still reads back 5.
    if (write) {
        autoclose = !!cdrom_sysctl_settings.autoclose;
        autoeject = !!cdrom_sysctl_settings.autoeject;
        cdrom_debug = !!cdrom_sysctl_settings.debug;
        lockdoor = !!cdrom_sysctl_settings.lock;
        check_media_type = !!cdrom_sysctl_settings.check;
        cdrom_update_settings();
    }
    return ret;
}

// The empty entry ends the table, as register_sysctl_table expects; the same holds for the two
// parent tables below, which nest this one under dev/cdrom.
ctl_table cdrom_table[] = {
    {.procname = "info", .data = cdrom_info_text, .maxlen = CDROM_INFO_SIZE, .mode = 0444,
     .proc_handler = cdrom_sysctl_info},
    {.procname = "autoclose", .data = &cdrom_sysctl_settings.autoclose, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "autoeject", .data = &cdrom_sysctl_settings.autoeject, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "debug", .data = &cdrom_sysctl_settings.debug, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "lock", .data = &cdrom_sysctl_settings.lock, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "check_media", .data = &cdrom_sysctl_settings.check, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {},
};

ctl_table cdrom_cdrom_table[] = {
    {.procname = "cdrom", .mode = 0555, .child = cdrom_table},
    {},
};

ctl_table cdrom_root_table[] = {
    {.procname = "dev", .mode = 0555, .child = cdrom_cdrom_table},
    {},
};

// Called from both the initcall and the first register_cdrom, whichever comes first; the flag
// turns the second call into a no-op.
void cdrom_sysctl_register(void)
{
    static bool initialized;
    if (initialized)
        return;
    cdrom_sysctl_header = register_sysctl_table(cdrom_root_table);
    cdrom_sysctl_settings.autoclose = autoclose;
    cdrom_sysctl_settings.autoeject = autoeject;
    cdrom_sysctl_settings.debug = cdrom_debug;
    cdrom_sysctl_settings.lock = lockdoor;
    cdrom_sysctl_settings.check = check_media_type;
    initialized = true;
}

int __init cdrom_init(void)
{
    cdrom_sysctl_register();
    return 0;
}

}  // namespace

device_initcall(cdrom_init);

extern "C" {

// Must come before any other field is set, since it wipes the whole structure, including sense and
// quiet. It also zeroes the first len bytes of the buffer, so bytes the drive does not fill read
// as zero. A null buffer is allowed for commands without data.
void init_cdrom_command(packet_command* cgc, void* buf, int len, int type)
{
    memset(cgc, 0, sizeof(*cgc));
    if (buf)
        memset(buf, 0, size_t(len));
    cgc->buffer = static_cast<unsigned char*>(buf);
    cgc->buflen = unsigned(len);
    cgc->data_direction = u8(type);
    cgc->timeout = CDROM_TIMEOUT;
}

// Builds the command in a cgc already prepared by init_cdrom_command. The page control goes in the
// top two bits of byte 2: page 0x2c with control 1 gives 0x6c. The length is stored big-endian, so
// 16 puts 0 in cmd[7] and 16 in cmd[8].
int cdrom_mode_sense(cdrom_device_info* cdi, packet_command* cgc, int page_code, int page_control)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = GPCMD_MODE_SENSE_10;
    cgc->cmd[2] = u8(page_code | (page_control << 6));
    put_be16p(&cgc->cmd[7], cgc->buflen);
    cgc->data_direction = CGC_DATA_READ;
    return cdi->ops->generic_packet(cdi, cgc);
}

int cdrom_mode_select(cdrom_device_info* cdi, packet_command* cgc)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    // The first two bytes hold the data length in a sense reply but are reserved in a select, so a
    // buffer that came from cdrom_mode_sense must have them cleared. The buffer therefore has to
    // exist and hold at least two bytes.
    memset(cgc->buffer, 0, 2);
    cgc->cmd[0] = GPCMD_MODE_SELECT_10;
    cgc->cmd[1] = 0x10;
    put_be16p(&cgc->cmd[7], cgc->buflen);
    cgc->data_direction = CGC_DATA_WRITE;
    return cdi->ops->generic_packet(cdi, cgc);
}

// Returns 0 with the 4 event bytes in med, or 1 with med untouched.
int cdrom_get_media_event(cdrom_device_info* cdi, u8* med /* 4 bytes */)
{
    u8 buffer[8];
    packet_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_EVENT_STATUS_NOTIFICATION;
    cgc.cmd[1] = 1;
    // The request is a bit mask of event classes, so bit 4 asks for class 4, the class number the
    // reply is checked against below.
    cgc.cmd[4] = 1 << 4;
    cgc.cmd[8] = sizeof(buffer);
    cgc.quiet = 1;
    if (cdi->ops->generic_packet(cdi, &cgc))
        return 1;
    // The reply counts only if it carries four bytes or more beyond the length word, does not have
    // the "no event available" bit set, and is of the class requested.
    if (get_be16p(buffer) < 4 || (buffer[2] & 0x80) || (buffer[2] & 7) != 4)
        return 1;
    memcpy(med, &buffer[4], 4);
    return 0;
}

// Reads twice: first the 2-byte length word, then as much as the drive has, capped by len and by
// 36. A length word of 32 gives 34 bytes; one of 256 gives 258, cut to 36. Returns the byte count
// or the driver's error, so callers must check the count before using later bytes. di must hold at
// least 2 bytes.
int cdrom_get_disc_info(cdrom_device_info* cdi, u8* di, int len)
{
    packet_command cgc;
    init_cdrom_command(&cgc, di, 2, CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_READ_DISC_INFO;
    cgc.cmd[8] = 2;
    cgc.quiet = 1;
    int ret = cdi->ops->generic_packet(cdi, &cgc);
    if (ret)
        return ret;
    unsigned int want = get_be16p(di) + 2u;
    if (want > unsigned(len))
        want = unsigned(len);
    if (want > 36)
        want = 36;
    cgc.cmd[8] = u8(want);
    cgc.buflen = want;
    ret = cdi->ops->generic_packet(cdi, &cgc);
    return ret ? ret : int(want);
}

// Same two-step read as cdrom_get_disc_info, but the first request already takes 8 bytes, so ti
// must be at least that large whatever len says. The second is capped at 32.
int cdrom_get_track_info(cdrom_device_info* cdi, u16 track, u8* ti, int len)
{
    packet_command cgc;
    init_cdrom_command(&cgc, ti, 8, CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_READ_TRACK_RZONE_INFO;
    cgc.cmd[1] = 1;
    put_be16p(&cgc.cmd[4], track);
    cgc.cmd[8] = 8;
    cgc.quiet = 1;
    int ret = cdi->ops->generic_packet(cdi, &cgc);
    if (ret)
        return ret;
    unsigned int want = get_be16p(ti) + 2u;
    if (want > unsigned(len))
        want = unsigned(len);
    if (want > 32)
        want = 32;
    cgc.cmd[8] = u8(want);
    cgc.buflen = want;
    ret = cdi->ops->generic_packet(cdi, &cgc);
    return ret ? ret : int(want);
}

// Closes an open tray when the drive may; -ENOMEDIUM when it stays open
// or holds no disc.
int cdrom_close_tray_if_open(cdrom_device_info* cdi, const char* cannot_close, const char* close_failed)
{
    const cdrom_device_ops* cdo = cdi->ops;
    int ret = cdo->drive_status(cdi, CDSL_CURRENT);
    cd_dbg("drive_status=%d\n", ret);
    // Any other state returns 0, including a closed tray without a disc, so callers that need a
    // disc must still check for one. The driver must provide drive_status, as it is called without
    // a test.
    if (ret != CDS_TRAY_OPEN)
        return 0;
    cd_dbg("the tray is open...\n");
    if (cdrom_can(cdi, CDC_CLOSE_TRAY) && (cdi->options & CDO_AUTOCLOSE)) {
        cd_dbg("trying to close the tray.\n");
        if (cdo->tray_move(cdi, 0)) {
            cd_dbg("%s", close_failed);
            return -ENOMEDIUM;
        }
    } else {
        cd_dbg("%s", cannot_close);
        return -ENOMEDIUM;
    }
    ret = cdo->drive_status(cdi, CDSL_CURRENT);
    if (ret == CDS_NO_DISC || ret == CDS_TRAY_OPEN) {
        cd_dbg("bummer. the tray is still not closed.\n");
        cd_dbg("tray might not contain a medium.\n");
        return -ENOMEDIUM;
    }
    cd_dbg("the tray is now closed.\n");
    return 0;
}

int register_cdrom(cdrom_device_info* cdi)
{
    cdrom_device_ops* cdo = cdi->ops;
    cd_dbg("entering %s\n", __func__);
    if (!cdo->open || !cdo->release)
        return -EINVAL;
    if (!banner_printed) {
        cd_info("Uniform CD-ROM driver Revision: 3.20\n");
        banner_printed = true;
        cdrom_sysctl_register();
    }

    // Drops capability bits that have no method behind them, so later code can test the bit
    // instead of the pointer. The bits live in the ops structure, so drives sharing one ops are
    // all affected.
    if (!cdo->drive_status)
        cdo->capability &= ~CDC_DRIVE_STATUS;
    if (!cdo->check_events && !cdo->media_changed)
        cdo->capability &= ~(CDC_MEDIA_CHANGED | CDC_SELECT_DISC);
    if (!cdo->tray_move)
        cdo->capability &= ~(CDC_CLOSE_TRAY | CDC_OPEN_TRAY);
    if (!cdo->lock_door)
        cdo->capability &= ~CDC_LOCK;
    if (!cdo->select_speed)
        cdo->capability &= ~CDC_SELECT_SPEED;
    if (!cdo->get_last_session)
        cdo->capability &= ~CDC_MULTI_SESSION;
    if (!cdo->get_mcn)
        cdo->capability &= ~CDC_MCN;
    if (!cdo->reset)
        cdo->capability &= ~CDC_RESET;
    if (!cdo->generic_packet)
        cdo->capability &= ~CDC_GENERIC_PACKET;

    cdi->change_flags = 0;
    cdo->minor_count = 0;
    // Options start from scratch, so anything set in cdi->options before registration is lost.
    // CDO_LOCK is added without looking at the drive; the code here that locks the door tests
    // CDC_LOCK as well.
    cdi->options = CDO_HONOR_NONBLOCK;
    if (autoclose && cdrom_can(cdi, CDC_CLOSE_TRAY))
        cdi->options |= CDO_AUTOCLOSE;
    if (autoeject && cdrom_can(cdi, CDC_OPEN_TRAY))
        cdi->options |= CDO_AUTOEJECT;
    if (lockdoor)
        cdi->options |= CDO_LOCK;
    if (check_media_type)
        cdi->options |= CDO_CHECK_TYPE;

    if (cdrom_can(cdi, CDC_MRW_W))
        cdi->exit = cdrom_mrw_exit;
    cdi->cdda_mode = cdi->disk ? 2 : 0;
    if (!cdo->generic_packet)
        cdo->generic_packet = cdrom_dummy_generic_packet;

    cd_dbg("drive \"/dev/%s\" registered\n", cdi->name);
    // The drive is listed last, once its options and methods are complete, because a sysctl write
    // can reach it from this point on. New drives go to the front, so they appear in the leftmost
    // column of the info text.
    mutex_lock(&cdrom_mutex);
    list_add(&cdi->list, &cdrom_list);
    mutex_unlock(&cdrom_mutex);
    return 0;
}

void unregister_cdrom(cdrom_device_info* cdi)
{
    cd_dbg("entering %s\n", __func__);
    mutex_lock(&cdrom_mutex);
    list_del(&cdi->list);
    mutex_unlock(&cdrom_mutex);
    // Called after the drive has left the list and outside the mutex. The hook may send commands,
    // so the driver's generic_packet must still work at this point.
    if (cdi->exit)
        cdi->exit(cdi);
    cdi->ops->minor_count--;
    cd_dbg("drive \"/dev/%s\" unregistered\n", cdi->name);
}

int cdrom_open(cdrom_device_info* cdi, block_device* bdev, fmode_t mode)
{
    int ret;
    cd_dbg("entering %s\n", __func__);
    check_disk_change(bdev);
    cdi->use_count++;

    // A non-blocking open lets a caller reach the drive without a usable disc. It skips the tray,
    // disc and write checks, and current_profile is not refreshed.
    if ((mode & FMODE_NDELAY) && (cdi->options & CDO_HONOR_NONBLOCK)) {
        ret = cdi->ops->open(cdi, 1);
    } else {
        ret = open_for_data(cdi);
        if (ret)
            goto err;
        cdrom_mmc3_profile(cdi);
        if (mode & FMODE_WRITE) {
            // Both ways of failing here report a read-only medium. A disc that passes
            // cdrom_open_write is still refused without CDC_RAM, the bit that function has just
            // set or cleared from the random-writable test.
            ret = -EROFS;
            if (cdrom_open_write(cdi) || !cdrom_can(cdi, CDC_RAM))
                goto err_release;
            cdi->media_dirty = 0;
        }
    }
    if (ret)
        goto err;
    cd_dbg("Use count for \"/dev/%s\" now %d\n", cdi->name, cdi->use_count);
    return 0;

// Undoes in reverse what open_for_data did, the door lock and then the driver's open. The err
// label below is for failures where the driver was not left open, so only the use count is taken
// back.
err_release:
    if (cdrom_can(cdi, CDC_LOCK) && (cdi->options & CDO_LOCK)) {
        cdi->ops->lock_door(cdi, 0);
        cd_dbg("door unlocked.\n");
    }
    cdi->ops->release(cdi);
err:
    cdi->use_count--;
    return ret;
}

void cdrom_release(cdrom_device_info* cdi, fmode_t mode)
{
    const cdrom_device_ops* cdo = cdi->ops;
    cd_dbg("entering %s\n", __func__);
    if (cdi->use_count > 0)
        cdi->use_count--;
    if (cdi->use_count == 0) {
        cd_dbg("Use count for \"/dev/%s\" now zero\n", cdi->name);
        // The disc is finished before the door is unlocked and before the driver's release, since
        // it needs the drive working and the disc in place.
        cdrom_dvd_rw_close_write(cdi);
        if ((cdo->capability & CDC_LOCK) && !cdi->keep_locked) {
            cd_dbg("Unlocking door!\n");
            cdo->lock_door(cdi, 0);
        }
    }
    cdo->release(cdi);

    // The opposite of the test in cdrom_open that picks the non-blocking path, so closing such a
    // descriptor does not eject the disc. Ejection waits for the last user and follows the
    // driver's release.
    bool opened_for_data = !(cdi->options & CDO_HONOR_NONBLOCK) || !(mode & FMODE_NDELAY);
    if (cdi->use_count == 0 && opened_for_data && (cdi->options & CDO_AUTOEJECT) && cdrom_can(cdi, CDC_OPEN_TRAY))
        cdo->tray_move(cdi, 1);
}

// Adds new events to two pending sets, one per consumer, then returns and empties only the
// block-device set. The ioctl set keeps them until cdrom_media_changed_path reads it, so this poll
// does not use up a change the other consumer has yet to see.
unsigned int cdrom_check_events(cdrom_device_info* cdi, unsigned int clearing)
{
    unsigned int events = cdi->ops->check_events(cdi, clearing, CDSL_CURRENT);
    cdi->block_events |= events;
    cdi->ioctl_events |= events;
    events = cdi->block_events;
    cdi->block_events = 0;
    return events;
}

// Media-changed answer of one path (0 block device, 1 ioctl); each path
// sees every change once.
int cdrom_media_changed_path(cdrom_device_info* cdi, int path)
{
    unsigned int mask = 1u << path;
    int ret = (cdi->change_flags & mask) ? 1 : 0;
    if (!cdrom_can(cdi, CDC_MEDIA_CHANGED))
        return ret;

    bool changed;
    if (cdi->ops->check_events) {
        cdi->ioctl_events |= cdi->ops->check_events(cdi, DISK_EVENT_MEDIA_CHANGE, CDSL_CURRENT);
        changed = cdi->ioctl_events & DISK_EVENT_MEDIA_CHANGE;
        cdi->ioctl_events = 0;
    } else {
        changed = cdi->ops->media_changed(cdi, CDSL_CURRENT) != 0;
    }
    if (changed) {
        // Sets one bit per path. If path 0 finds the change, 3 becomes 2 below, and the next call
        // for path 1 still returns 1 and clears the rest. The dirty mark goes too, as it belonged
        // to the previous disc.
        cdi->change_flags = 3;
        ret = 1;
        cdi->media_dirty = 0;
    }
    cdi->change_flags &= ~mask;
    return ret;
}

// Answers for the block-device path. It returns 0 for a null drive and for a driver without a
// media_changed method, even one that provides check_events.
int cdrom_media_changed(cdrom_device_info* cdi)
{
    if (!cdi || !cdi->ops->media_changed)
        return 0;
    if (!cdrom_can(cdi, CDC_MEDIA_CHANGED))
        return 0;
    return cdrom_media_changed_path(cdi, 0);
}

}  // extern "C"

EXPORT_SYMBOL(cdrom_get_media_event);
EXPORT_SYMBOL(cdrom_mode_select);
EXPORT_SYMBOL(cdrom_mode_sense);
EXPORT_SYMBOL(init_cdrom_command);
