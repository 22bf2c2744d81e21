// CD-ROM ioctls on a drive of the RAM test host: the packet commands they
// build, the records they fill, their error numbers, and the SCSI CD-ROM
// driver's handling of drive errors, far error sectors and block lengths.
#include "cd_util.h"
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>

namespace {

// The last command with the opcode, or null.
const u8* last_cdb(kt_host* h, u8 opcode)
{
    for (int i = h->nr_log - 1; i >= 0; i--)
        if (h->log[i].cdb[0] == opcode)
            return h->log[i].cdb;
    return nullptr;
}

// Audio play, pause and speed commands: accepted without data.
int accept_audio(kt_host*, int, const u8* cdb, u8*, unsigned int)
{
    switch (cdb[0]) {
    case GPCMD_PLAY_AUDIO_MSF:
    case GPCMD_PLAY_AUDIO_10:
    case GPCMD_PAUSE_RESUME:
    case GPCMD_SET_SPEED:
        return 0;
    default:
        return -1;
    }
}

struct audio_page {
    u8 bd_len;
    u8 page_code;
};
audio_page g_page;

// MODE SENSE(10) of the audio control page behind g_page.bd_len bytes of
// block descriptors: levels 0x11..0x44, changeable masks ff/0f/ff/00.
int answer_audio_page(kt_host*, int, const u8* cdb, u8* buf, unsigned int len)
{
    if (cdb[0] != GPCMD_MODE_SENSE_10 || (cdb[2] & 0x3f) != 0x0e)
        return -1;
    u8 full[64] = {};
    bool changeable = (cdb[2] >> 6) == 1;
    full[7] = g_page.bd_len;
    u8* p = &full[8 + g_page.bd_len];
    p[0] = g_page.page_code;
    p[1] = 14;
    const u8 cur[4] = {0x11, 0x22, 0x33, 0x44}, mask[4] = {0xff, 0x0f, 0xff, 0x00};
    for (int i = 0; i < 4; i++)
        p[9 + 2 * i] = changeable ? mask[i] : cur[i];
    unsigned int n = 8u + g_page.bd_len + 16u;
    full[1] = u8(n - 2);
    n = n < len ? n : len;
    memcpy(buf, full, n);
    return int(n);
}

int answer_subchannel(kt_host*, int, const u8* cdb, u8* buf, unsigned int len)
{
    if (cdb[0] != GPCMD_READ_SUBCHANNEL)
        return -1;
    u8 a[24] = {};
    if (cdb[3] == 1) {
        // Playing track 2 index 1 at 00:04:16, 00:01:05 into the track.
        const u8 pos[16] = {0, 0x11, 0, 12, 1, 0x14, 2, 1, 0, 0, 4, 16, 0, 0, 1, 5};
        memcpy(a, pos, sizeof(pos));
    } else {
        memcpy(&a[9], "1234567890123", 13);
        a[8] = 0x80;
    }
    unsigned int n = len < sizeof(a) ? len : sizeof(a);
    memcpy(buf, a, n);
    return int(n);
}

int g_bca_len, g_manufact_len;

int answer_dvd(kt_host*, int, const u8* cdb, u8* buf, unsigned int len)
{
    if (cdb[0] != GPCMD_READ_DVD_STRUCTURE)
        return -1;
    unsigned int n = 0;
    switch (cdb[7]) {
    case 0: {
        // Layer cdb[6]: book 0x21, rate 0x32, layer byte with bit 7 set,
        // densities 0x45, sectors 0x030000..0x045678, layer 0 to
        // 0x012345, BCA present.
        const u8 phys[21] = {0, 19, 0, 0, 0x21, 0x32, 0xb1, 0x45, 0, 0x03, 0, 0, 0, 0x04, 0x56, 0x78, 0, 0x01, 0x23, 0x45, 0x80};
        memcpy(buf, phys, sizeof(phys));
        buf[7] = u8(0x45 + cdb[6]);
        n = sizeof(phys);
        break;
    }
    case 3:
        buf[0] = u8(g_bca_len >> 8);
        buf[1] = u8(g_bca_len);
        for (unsigned int i = 4; i < len; i++)
            buf[i] = u8(i);
        n = len;
        break;
    case 4:
        buf[0] = u8(g_manufact_len >> 8);
        buf[1] = u8(g_manufact_len);
        for (unsigned int i = 4; i < len; i++)
            buf[i] = u8(i * 7);
        n = len;
        break;
    default:
        return -1;
    }
    return int(n < len ? n : len);
}

// Disc and track information of a recordable disc whose last track is 2;
// g_track answers READ TRACK INFORMATION (its byte 6 bit 6: blank).
bool g_has_track_info;
u8 g_track[2][32];

int answer_track_info(kt_host*, int, const u8* cdb, u8* buf, unsigned int len)
{
    if (!g_has_track_info || (cdb[0] != GPCMD_READ_DISC_INFO && cdb[0] != GPCMD_READ_TRACK_RZONE_INFO))
        return -1;
    u8 a[34] = {};
    if (cdb[0] == GPCMD_READ_DISC_INFO) {
        a[1] = 32;
        a[6] = 2;
    } else {
        unsigned int track = u32(cdb[4]) << 8 | cdb[5];
        if (track < 1 || track > 2)
            return -1;
        memcpy(a, g_track[track - 1], 32);
        a[1] = 32;
    }
    unsigned int n = len < sizeof(a) ? len : sizeof(a);
    memcpy(buf, a, n);
    return int(n);
}

void put32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, scsi_cdrom, packet_commands)
{
    kt_host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* cd = kt_cd_of(&g.h, 0);
    KASSERT_TRUE(cd != nullptr);
    g.h.answer = accept_audio;

    cdrom_msf msf = {0, 2, 0, 1, 2, 3};
    cdrom_blk blk = {0x01020304, 0x0506};
    struct {
        unsigned int cmd;
        unsigned long arg;
        u8 cdb[10];
    } rows[] = {
        {CDROMPLAYMSF, reinterpret_cast<unsigned long>(&msf), {0x47, 0, 0, 0, 2, 0, 1, 2, 3, 0}},
        {CDROMPLAYBLK, reinterpret_cast<unsigned long>(&blk), {0x45, 0, 1, 2, 3, 4, 0, 5, 6, 0}},
        {CDROMPAUSE, 0, {0x4b, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {CDROMRESUME, 0, {0x4b, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {CDROMSTART, 0, {0x1b, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
        {CDROMSTOP, 0, {0x1b, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {CDROMEJECT, 0, {0x1b, 0, 0, 0, 2, 0, 0, 0, 0, 0}},
        {CDROMCLOSETRAY, 0, {0x1b, 0, 0, 0, 3, 0, 0, 0, 0, 0}},
        {CDROM_SELECT_SPEED, 4, {0xbb, 0, 0x02, 0xc4, 0, 0, 0, 0, 0, 0}},
        {CDROM_SELECT_SPEED, 0, {0xbb, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}},
        // Faster than the field can say: the fastest, not a wrapped value.
        {CDROM_SELECT_SPEED, 400, {0xbb, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}},
    };
    for (auto& r : rows) {
        KEXPECT_EQ(kt_cd_ioctl(cd, r.cmd, r.arg, &g.h), 0);
        const u8* cdb = last_cdb(&g.h, r.cdb[0]);
        KEXPECT_TRUE(cdb != nullptr);
        if (cdb)
            KEXPECT_MEMEQ(cdb, r.cdb, sizeof(r.cdb));
    }

    // Options: 0 reads them; a capability bit the drive lacks is refused.
    int opts = kt_cd_ioctl(cd, CDROM_SET_OPTIONS, 0UL);
    KEXPECT_EQ(opts, int(cd->cdi.options));
    cd->cdi.mask |= CDC_OPEN_TRAY;
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SET_OPTIONS, (unsigned long)(CDO_AUTOEJECT)), -ENOSYS);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROMEJECT_SW, 1UL), -ENOSYS);
    cd->cdi.mask &= ~CDC_OPEN_TRAY;
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SET_OPTIONS, (unsigned long)(CDO_CHECK_TYPE)), opts | CDO_CHECK_TYPE);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_CLEAR_OPTIONS, (unsigned long)(CDO_CHECK_TYPE)), opts);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROMEJECT_SW, 1UL), 0);
    KEXPECT_EQ(int(cd->cdi.options & (CDO_AUTOCLOSE | CDO_AUTOEJECT)), CDO_AUTOCLOSE | CDO_AUTOEJECT);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROMEJECT_SW, 0UL), 0);
    KEXPECT_EQ(int(cd->cdi.options & (CDO_AUTOCLOSE | CDO_AUTOEJECT)), 0);

    // A door locked by the ioctl refuses the soft eject, not the hard one.
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_LOCK_DOOR, 1UL, &g.h), 0);
    const u8* prevent = last_cdb(&g.h, ALLOW_MEDIUM_REMOVAL);
    KEXPECT_TRUE(prevent && prevent[4] == 1);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROMEJECT_SW, 1UL), -EBUSY);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROMEJECT, 0UL, &g.h), 0);
    const u8* eject = last_cdb(&g.h, START_STOP);
    KEXPECT_TRUE(eject && eject[4] == 2);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_LOCK_DOOR, 0UL), 0);
    KEXPECT_FALSE(cd->cdi.keep_locked);

    // Slot numbers of a changer: a negative one is no slot.
    int saved_mask = cd->cdi.mask, saved_slots = cd->cdi.capacity;
    cd->cdi.mask &= ~CDC_SELECT_DISC;
    cd->cdi.capacity = 4;
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SELECT_DISC, 4UL), -EINVAL);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SELECT_DISC, (unsigned long)(-5)), -EINVAL);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_DRIVE_STATUS, (unsigned long)(-5)), -EINVAL);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_MEDIA_CHANGED, 4UL), -EINVAL);
    cd->cdi.mask = saved_mask;
    cd->cdi.capacity = saved_slots;

    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SET_DEBUG, 1UL), 1);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SET_DEBUG, 0UL), 0);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_RESET, 0UL), 0);
    KEXPECT_EQ(kt_cd_ioctl(cd, 0x5315, 0UL), -ENOSYS);
    KEXPECT_EQ(kt_cd_ioctl(cd, 0x5316, 0UL), -ENOSYS);
}

KTEST_STAGE(KTEST_LATE, scsi_cdrom, volume_page)
{
    kt_host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* cd = kt_cd_of(&g.h, 0);
    KASSERT_TRUE(cd != nullptr);
    g.h.answer = answer_audio_page;

    struct {
        audio_page page;
        int result;
    } rows[] = {
        {{0, 0x0e}, 0},
        {{8, 0x0e}, 0},
        {{8, 0x8e}, 0},  // the saveable bit is not part of the code
        {{9, 0x0e}, -E2BIG},
        {{0, 0x0d}, -EINVAL},
    };
    for (auto& r : rows) {
        g_page = r.page;
        cdrom_volctrl v = {};
        KEXPECT_EQ(kt_cd_ioctl(cd, CDROMVOLREAD, &v), r.result);
        if (r.result)
            continue;
        KEXPECT_TRUE(v.channel0 == 0x11 && v.channel1 == 0x22 && v.channel2 == 0x33 && v.channel3 == 0x44);

        // The select sends a cleared header and the page, the levels cut
        // to what the drive can change, nothing of the descriptors and
        // nothing past the sense's buffer.
        v = {0xaa, 0xbb, 0xcc, 0xdd};
        g.h.out_len = 0;
        KEXPECT_EQ(kt_cd_ioctl(cd, CDROMVOLCTRL, &v, &g.h), 0);
        const u8* sel = last_cdb(&g.h, GPCMD_MODE_SELECT_10);
        KASSERT_TRUE(sel != nullptr);
        KEXPECT_EQ(sel[1], 0x10);
        KEXPECT_EQ(u32(sel[7]) << 8 | sel[8], 24u);
        KEXPECT_EQ(g.h.out_len, 24u);
        static const u8 zero[8] = {};
        KEXPECT_MEMEQ(g.h.out, zero, 8);
        KEXPECT_EQ(g.h.out[8] & 0x3f, 0x0e);
        KEXPECT_TRUE(g.h.out[17] == 0xaa && g.h.out[19] == 0x0b && g.h.out[21] == 0xcc && g.h.out[23] == 0);
    }
}

KTEST_STAGE(KTEST_LATE, scsi_cdrom, subchannel_catalogue_and_drive_errors)
{
    kt_host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* cd = kt_cd_of(&g.h, 0);
    KASSERT_TRUE(cd != nullptr);
    g.h.answer = answer_subchannel;

    cdrom_subchnl q = {};
    q.cdsc_format = CDROM_LBA;
    q.cdsc_adr = 3;
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SUBCHANNEL, &q, &g.h), 0);
    const u8* cdb = last_cdb(&g.h, GPCMD_READ_SUBCHANNEL);
    KASSERT_TRUE(cdb != nullptr);
    KEXPECT_TRUE(cdb[1] == 2 && cdb[2] == 0x40 && cdb[3] == 1 && cdb[8] == 16);
    KEXPECT_EQ(q.cdsc_format, CDROM_LBA);
    KEXPECT_EQ(q.cdsc_audiostatus, 0x11);
    KEXPECT_TRUE(q.cdsc_ctrl == 4);
    KEXPECT_TRUE(q.cdsc_adr == 3);  // the caller's
    KEXPECT_TRUE(q.cdsc_trk == 2 && q.cdsc_ind == 1);
    KEXPECT_EQ(q.cdsc_absaddr.lba, 166);
    KEXPECT_EQ(q.cdsc_reladdr.lba, -70);
    q.cdsc_format = CDROM_MSF;
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SUBCHANNEL, &q), 0);
    KEXPECT_TRUE(q.cdsc_absaddr.msf.minute == 0 && q.cdsc_absaddr.msf.second == 4 && q.cdsc_absaddr.msf.frame == 16);
    q.cdsc_format = 3;
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_SUBCHANNEL, &q), -EINVAL);

    cdrom_mcn mcn;
    memset(&mcn, 0xee, sizeof(mcn));
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_GET_MCN, &mcn, &g.h), 0);
    KEXPECT_MEMEQ(mcn.medium_catalog_number, "1234567890123", 14);
    cdb = last_cdb(&g.h, GPCMD_READ_SUBCHANNEL);
    KEXPECT_TRUE(cdb && cdb[2] == 0x40 && cdb[3] == 2 && cdb[8] == 24);

    // How drive failures come back, the catalogue number as the carrier.
    struct {
        kt_injection fault;
        int result;
    } rows[] = {
        {{kt_fault::sense, GPCMD_READ_SUBCHANNEL, 100, ILLEGAL_REQUEST, 0x20, 0, false, 0, 0, -1}, -EOPNOTSUPP},
        {{kt_fault::sense, GPCMD_READ_SUBCHANNEL, 100, ILLEGAL_REQUEST, 0x24, 0, false, 0, 0, -1}, -EIO},
        {{kt_fault::sense, GPCMD_READ_SUBCHANNEL, 100, NOT_READY, 0x3a, 0, false, 0, 0, -1}, -ENOMEDIUM},
        {{kt_fault::sense, GPCMD_READ_SUBCHANNEL, 100, MEDIUM_ERROR, 0x11, 0, false, 0, 0, -1}, -EIO},
        // A disc change is noted and the command tried again.
        {{kt_fault::sense, GPCMD_READ_SUBCHANNEL, 1, UNIT_ATTENTION, 0x28, 0, false, 0, 0, -1}, 0},
        {{kt_fault::sense, GPCMD_READ_SUBCHANNEL, 100, UNIT_ATTENTION, 0x28, 0, false, 0, 0, -1}, -ENOMEDIUM},
        // Without sense data a failure is still a failure.
        {{kt_fault::host_error, GPCMD_READ_SUBCHANNEL, 100, 0, 0, 0, false, 0, DID_ERROR, -1}, -EIO},
        {{kt_fault::host_error, GPCMD_READ_SUBCHANNEL, 100, 0, 0, 0, false, 0, DID_BAD_TARGET, -1}, -EIO},
    };
    for (auto& r : rows) {
        g.h.inject = r.fault;
        KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_GET_MCN, &mcn), r.result);
        g.h.inject = {};
    }
}

KTEST_STAGE(KTEST_LATE, scsi_cdrom, dvd_structures)
{
    kt_host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* cd = kt_cd_of(&g.h, 0);
    KASSERT_TRUE(cd != nullptr);
    g.h.answer = answer_dvd;
    dvd_struct* s = static_cast<dvd_struct*>(kzalloc(sizeof(dvd_struct), GFP_KERNEL));
    KASSERT_TRUE(s != nullptr);

    s->type = DVD_STRUCT_PHYSICAL;
    s->physical.layer_num = 1;
    KEXPECT_EQ(kt_cd_ioctl(cd, DVD_READ_STRUCT, s, &g.h), 0);
    const u8* cdb = last_cdb(&g.h, GPCMD_READ_DVD_STRUCTURE);
    KEXPECT_TRUE(cdb && cdb[6] == 1 && cdb[7] == 0 && cdb[9] == 21);
    const dvd_layer& l = s->physical.layer[1];
    KEXPECT_TRUE(l.book_version == 1 && l.book_type == 2 && l.min_rate == 2 && l.disc_size == 3);
    KEXPECT_TRUE(l.layer_type == 1 && l.track_path == 1 && l.nlayers == 1);
    KEXPECT_TRUE(l.track_density == 6 && l.linear_density == 4);
    KEXPECT_EQ(l.start_sector, 0x030000u);
    KEXPECT_EQ(l.end_sector, 0x045678u);
    KEXPECT_EQ(l.end_sector_l0, 0x012345u);
    KEXPECT_TRUE(l.bca == 1);
    s->physical.layer_num = 4;
    KEXPECT_EQ(kt_cd_ioctl(cd, DVD_READ_STRUCT, s), -EINVAL);

    struct {
        int len;
        int result;
        int copied;
    } bca[] = {{12, 0, 12}, {188, 0, 188}, {11, -EIO, 0}, {200, -EIO, 0}};
    for (auto& r : bca) {
        memset(s, 0, sizeof(*s));
        s->type = DVD_STRUCT_BCA;
        g_bca_len = r.len;
        KEXPECT_EQ(kt_cd_ioctl(cd, DVD_READ_STRUCT, s), r.result);
        if (!r.result) {
            KEXPECT_EQ(s->bca.len, r.copied);
            KEXPECT_EQ(s->bca.value[0], 4);
            KEXPECT_EQ(s->bca.value[r.copied - 1], u8(r.copied + 3));
        }
    }

    // A manufacturer record longer than the record is cut to fit.
    memset(s, 0, sizeof(*s));
    s->type = DVD_STRUCT_MANUFACT;
    g_manufact_len = 3000;
    KEXPECT_EQ(kt_cd_ioctl(cd, DVD_READ_STRUCT, s), 0);
    KEXPECT_EQ(s->manufact.len, 2048);
    KEXPECT_EQ(s->manufact.value[2047], u8((2047 + 4) * 7));

    s->type = 7;
    KEXPECT_EQ(kt_cd_ioctl(cd, DVD_READ_STRUCT, s), -EINVAL);
    // A drive that cannot read DVDs does not know the command.
    cd->cdi.mask |= CDC_DVD;
    s->type = DVD_STRUCT_PHYSICAL;
    s->physical.layer_num = 0;
    KEXPECT_EQ(kt_cd_ioctl(cd, DVD_READ_STRUCT, s), -ENOSYS);
    cd->cdi.mask &= ~CDC_DVD;
    kfree(s);
}

KTEST_STAGE(KTEST_LATE, scsi_cdrom, written_addresses)
{
    kt_host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* cd = kt_cd_of(&g.h, 0);
    KASSERT_TRUE(cd != nullptr);
    g.h.answer = answer_track_info;

    // Without track information: the lead-out's address, and 7 more.
    g_has_track_info = false;
    int addr = -1;
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_LAST_WRITTEN, &addr), 0);
    KEXPECT_EQ(addr, 64);
    KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_NEXT_WRITABLE, &addr), 0);
    KEXPECT_EQ(addr, 71);

    // Track 2: starts at 1000, 3000 long, next writable 5000, last
    // recorded 3990; track 1: starts at 0, 500 long.
    g_has_track_info = true;
    struct {
        u8 flags7;   // bit 1: last recorded valid, bit 0: next writable valid
        u32 free;
        bool blank;  // track 2 is blank: track 1 counts
        int last, next;
    } rows[] = {
        {0x03, 0, false, 3990, 5000},
        {0x00, 0, false, 4000, 4007},
        {0x00, 100, false, 3893, 3900},
        {0x00, 0, true, 500, 507},
    };
    for (auto& r : rows) {
        memset(g_track, 0, sizeof(g_track));
        put32(&g_track[0][24], 500);
        put32(&g_track[1][8], 1000);
        put32(&g_track[1][12], 5000);
        put32(&g_track[1][16], r.free);
        put32(&g_track[1][24], 3000);
        put32(&g_track[1][28], 3990);
        g_track[1][7] = r.flags7;
        g_track[1][6] = r.blank ? 0x40 : 0;
        KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_LAST_WRITTEN, &addr), 0);
        KEXPECT_EQ(addr, r.last);
        KEXPECT_EQ(kt_cd_ioctl(cd, CDROM_NEXT_WRITABLE, &addr), 0);
        KEXPECT_EQ(addr, r.next);
    }
    g_has_track_info = false;
}

KTEST_STAGE(KTEST_LATE, scsi_cdrom, far_error_sector_and_block_length_switch)
{
    kt_host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.h.unit[1] = kt_cdrom(8);
    g.h.unit[1].block_size = 65536;
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* cd = kt_cd_of(&g.h, 0);
    KASSERT_TRUE(cd != nullptr);
    char* buf = static_cast<char*>(kzalloc(16384, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);
    KEXPECT_EQ(kt_rw(cd->disk, READ, 0, buf, 2048), 0);
    KEXPECT_EQ(get_capacity(cd->disk), sector_t(256));

    // A medium error reported at 2K block 0x40000014 lies far past the
    // disc: nothing of the request is good and the disc keeps its size.
    g.h.inject = {kt_fault::sense, READ_10, 100, MEDIUM_ERROR, 0x11, 0, true, 0x40000014, 0, -1};
    KEXPECT_NE(kt_rw(cd->disk, READ, 64, buf, 16384), 0);
    g.h.inject = {};
    KEXPECT_EQ(get_capacity(cd->disk), sector_t(256));

    // A drive left at raw 2340-byte blocks: the request is refused and the
    // switch back to 2048 is made, after which reads work again.
    cd->device->sector_size = 2340;
    kt_clear_log(&g.h);
    KEXPECT_EQ(kt_rw(cd->disk, READ, 4, buf, 2048), -EIO);
    flush_work(&cd->blocklength_work);
    KEXPECT_EQ(cd->device->sector_size, 2048u);
    const u8* sel = last_cdb(&g.h, MODE_SELECT);
    KEXPECT_TRUE(sel && sel[1] == 0x10 && sel[4] == 12);
    KEXPECT_TRUE(g.h.out[3] == 8 && g.h.out[10] == 0x08 && g.h.out[11] == 0);
    KEXPECT_EQ(kt_rw(cd->disk, READ, 4, buf, 2048), 0);

    // A disc of 64 KB blocks is unusable; the queue keeps a block size the
    // block layer can work with, and opening it returns.
    scsi_cd* odd = kt_cd_of(&g.h, 1);
    KASSERT_TRUE(odd != nullptr);
    KEXPECT_NE(kt_rw(odd->disk, READ, 0, buf, 2048), 0);
    KEXPECT_EQ(get_capacity(odd->disk), sector_t(0));
    KEXPECT_EQ(queue_logical_block_size(odd->disk->queue), 2048);
    kfree(buf);
}
