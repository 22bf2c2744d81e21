/*
 * Emulates SCSI units in kernel memory and gives tests the calls to register them, move data
 * through them and inspect what they were sent. After kt_host_add has allocated the buffers and
 * scanned the host, commands enter at kt_queuecommand, which logs them, lets injected spoil or
 * swallow them, and otherwise has handle answer them through a reply. That path runs under
 * kt_lock, which guards the log, the injection count and the media. Swallowed commands stay
 * counted in hung until a recovery hook ends them. kt_host_remove detaches the host before freeing
 * the buffers.
 */
#include "ramhost.h"
#include <drelm/async.h>
#include <drelm/bio.h>
#include <drelm/completion.h>
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/unaligned.h>
#include <drelm/vmalloc.h>
#include <scsi/scsi_eh.h>
#include "../../../drivers/scsi/scsi_priv.h"
#include "../../../drivers/scsi/sd.h"

namespace {

// The medium buffer is capped: huge units read zeroes past it.
constexpr u64 max_data_bytes = 4u << 20;

// One lock serves all hosts, so it also covers the static answer buffer in handle. Code that runs
// under it cannot sleep, which is why the allocations there use GFP_ATOMIC.
DEFINE_SPINLOCK(kt_lock);

// The midlayer's private area holds only a pointer to the test's kt_host, which the test owns and
// must keep alive until kt_host_remove returns.
kt_host* host_of(Scsi_Host* shost) { return *static_cast<kt_host**>(shost_priv(shost)); }

// Size of the backing buffer, not of the unit: 64 blocks of 512 bytes give 32768 bytes, while any
// capacity above 4 MiB gives 4 MiB. Code that indexes h->data must stay below this value, since a
// block number valid for the unit may lie past it.
u64 data_bytes(const kt_unit_cfg& u)
{
    u64 n = u.blocks * u.block_size;
    return n < max_data_bytes ? n : max_data_bytes;
}

void put_be16(u8* p, u16 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

// Finishes one command on behalf of the handlers. It starts with the result at 0 (good), so a
// handler that returns without calling sense reports success.
struct reply {
    scsi_cmnd* cmd;
    void sense(u8 key, u8 asc, u8 ascq, bool has_info = false, u64 info = 0)
    {
        memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
        scsi_build_sense_buffer(0, cmd->sense_buffer, key, asc, ascq);
        // The information field of fixed sense counts only when bit 7 of byte 0 is set, and it has
        // room for 32 bits, so the upper half of a larger info is dropped.
        if (has_info) {
            cmd->sense_buffer[0] |= 0x80;
            put_unaligned_be32(u32(info), &cmd->sense_buffer[3]);
        }
        cmd->result = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;
    }
    void data_in(const void* buf, unsigned int len)
    {
        // The reply is cut to what the command has room for, and the shortfall becomes the
        // residual: 8 bytes answered into a 32-byte buffer leave a residual of 24, and 60 bytes
        // into a 36-byte buffer copy 36 and leave 0.
        unsigned int n = len < scsi_bufflen(cmd) ? len : scsi_bufflen(cmd);
        sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), const_cast<void*>(buf), n);
        scsi_set_resid(cmd, int(scsi_bufflen(cmd) - n));
    }
};

// Builds the mode header, then appends the requested pages at n; page 0x3f collects the caching
// and control pages, and page 0 returns the header alone. Each step of n is the page's length byte
// plus the two bytes before the page body, so 0x12 gives 20.
void mode_sense(kt_unit_cfg& u, scsi_cmnd* cmd, reply& r)
{
    u8 buf[128] = {};
    bool ten = cmd->cmnd[0] == MODE_SENSE_10;
    int page = cmd->cmnd[2] & 0x3f;
    unsigned int alloc = ten ? get_unaligned_be16(&cmd->cmnd[7]) : cmd->cmnd[4];
    int hdr = ten ? 8 : 4;
    int n = hdr;
    if (page == 0x08 || page == 0x3f) {
        buf[n] = 0x08;
        buf[n + 1] = 0x12;
        buf[n + 2] = u8((u.wce ? 0x04 : 0));
        n += 20;
    }
    if (page == 0x0a || page == 0x3f) {
        buf[n] = 0x0a;
        buf[n + 1] = 0x0a;
        n += 12;
    }
    if (page == 0x2a && u.mmc_caps) {
        u8* p = &buf[n];
        p[0] = 0x2a;
        p[1] = 0x14;
        p[2] = 0x08;              // reads DVD-ROM
        p[5] = 0x01;              // CD-DA commands
        p[6] = 1 << 5 | 0x08 | 1; // tray, eject, lock
        put_be16(&p[8], 176 * 24);
        put_be16(&p[14], 176 * 8);
        n += 22;
    } else if (page == 0x2a) {
        r.sense(ILLEGAL_REQUEST, 0x24, 0);
        return;
    }
    if (page != 0 && page != 0x08 && page != 0x0a && page != 0x2a && page != 0x3f) {
        r.sense(ILLEGAL_REQUEST, 0x24, 0);
        return;
    }
    // The device-specific byte sits at index 3 of the 10-byte command's header and at index 2 of
    // the 6-byte one.
    u8 specific = u8((u.write_protect ? 0x80 : 0) | (u.dpofua ? 0x10 : 0));
    // The length field does not count itself: 2 bytes in the long header, 1 in the short. Page
    // 0x08 in the short form makes n = 4 + 20 = 24 and the field 23. It tells the full length even
    // when the allocation length cuts the reply below.
    if (ten) {
        put_be16(buf, u16(n - 2));
        buf[3] = specific;
    } else {
        buf[0] = u8(n - 1);
        buf[2] = specific;
    }
    r.data_in(buf, n < int(alloc) ? unsigned(n) : alloc);
}

// Takes over only the write cache bit, and only when the caching page comes first in the list, so
// a later MODE SENSE shows the new setting. Other pages are accepted and ignored.
void mode_select(kt_unit_cfg& u, scsi_cmnd* cmd)
{
    u8 buf[64] = {};
    sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, sizeof(buf));
    bool ten = cmd->cmnd[0] == MODE_SELECT_10;
    // Skips the header and any block descriptors, whose length the header gives. The bound on off
    // below keeps the reads of the page code and of the byte two after it inside buf.
    int off = ten ? 8 + get_unaligned_be16(&buf[6]) : 4 + buf[3];
    if (off < int(sizeof(buf)) - 3 && (buf[off] & 0x3f) == 0x08)
        u.wce = (buf[off + 2] & 0x04) != 0;
}

void inquiry(kt_unit_cfg& u, scsi_cmnd* cmd, reply& r)
{
    u8 buf[96] = {};
    const u8* c = cmd->cmnd;
    buf[0] = u.type;
    // Vital product data pages. Byte 3 of each is the count of bytes after the 4-byte header,
    // which is why the reply is sent with 4 + buf[3] bytes; page 0 of a thin unit thus takes 8.
    if (c[1] & 1) {
        buf[1] = c[2];
        switch (c[2]) {
        case 0x00:
            buf[3] = 3;
            buf[4] = 0x00;
            buf[5] = 0xb0;
            buf[6] = 0xb1;
            if (u.thin) {
                buf[7] = 0xb2;
                buf[3] = 4;
            }
            break;
        case 0xb0:
            buf[3] = 0x3c;
            put_be16(&buf[6], 8);
            put_unaligned_be32(128, &buf[12]);
            put_unaligned_be32(u.max_unmap_blocks, &buf[20]);
            put_unaligned_be32(u.max_unmap_blocks ? 1 : 0, &buf[24]);
            put_unaligned_be64(u.max_ws_blocks, &buf[36]);
            break;
        case 0xb1:
            buf[3] = 0x3c;
            put_be16(&buf[4], 1);
            break;
        case 0xb2:
            if (!u.thin) {
                r.sense(ILLEGAL_REQUEST, 0x24, 0);
                return;
            }
            buf[3] = 4;
            buf[5] = 0xc0;
            break;
        default:
            r.sense(ILLEGAL_REQUEST, 0x24, 0);
            return;
        }
        // Without vpd only the list of pages is answered. The check follows the switch, so unknown
        // pages have been refused by then in either case.
        if (!u.vpd && c[2] != 0) {
            r.sense(ILLEGAL_REQUEST, 0x24, 0);
            return;
        }
        r.data_in(buf, 4u + buf[3]);
        return;
    }
    // Imitates devices that reject a long INQUIRY. Exactly 36 bytes still passes, so the scan can
    // fall back to that length.
    if (u.long_inquiry_fails && c[4] > 36) {
        r.sense(ILLEGAL_REQUEST, 0x24, 0);
        return;
    }
    buf[1] = u.removable ? 0x80 : 0;
    buf[2] = u.version;
    buf[3] = 2;
    // The additional length counts the bytes after this one: 31 + 5 makes the basic 36, and an
    // inq_extra of 24 gives 55, from which a reader works out 60.
    buf[4] = u8(31 + u.inq_extra);
    buf[5] = u.inq_byte5;
    buf[7] = 0x02;
    memcpy(&buf[8], "KTEST   ", 8);
    memcpy(&buf[16], u.type == TYPE_ROM ? "RAM CDROM       " : "RAM DISK        ", 16);
    // The model field is padded with spaces and has no terminator; a longer name is cut at 16
    // characters.
    if (u.model) {
        memset(&buf[16], ' ', 16);
        memcpy(&buf[16], u.model, strnlen(u.model, 16));
    }
    memcpy(&buf[32], "0001", 4);
    r.data_in(buf, 36u + u.inq_extra);
}

// READ TOC: the session form, or the header and the entry of one track
// (0xaa: the lead-out).  Tracks are 16 blocks long.
void read_toc(kt_unit_cfg& u, scsi_cmnd* cmd, reply& r)
{
    const u8* c = cmd->cmnd;
    u8 buf[12] = {};
    if (c[9] == 0x40) {
        buf[1] = 0x0a;
        buf[2] = buf[3] = 1;
        buf[5] = 0x14;
        buf[6] = 1;
        r.data_in(buf, sizeof(buf));
        return;
    }
    u8 track = c[6];
    if (track != 0xaa && (track < 1 || track > u.cd_tracks)) {
        // Track 0 asks for the first track, so it is answered as track 1; other numbers outside
        // the disc are refused.
        if (track == 0) {
            track = 1;
        } else {
            r.sense(ILLEGAL_REQUEST, 0x24, 0);
            return;
        }
    }
    buf[1] = 10;
    buf[2] = 1;
    buf[3] = u.cd_tracks;
    bool audio = track != 0xaa && (u.cd_audio_mask >> (track - 1)) & 1;
    buf[5] = u8(0x10 | (audio ? 0 : 0x04));
    buf[6] = track;
    int lba = track == 0xaa ? int(u.blocks) : (track - 1) * 16;
    // The minute/second/frame form counts 75 frames a second and starts 150 frames before block 0.
    // Track 2 begins at block 16, so l is 166 and the address reads 0 minutes, 2 seconds, 16
    // frames.
    if (c[1] & 2) {
        int l = lba + 150;
        buf[9] = u8(l / (60 * 75));
        buf[10] = u8(l / 75 % 60);
        buf[11] = u8(l % 75);
    } else {
        put_unaligned_be32(u32(lba), &buf[8]);
    }
    r.data_in(buf, sizeof(buf));
}

// Reads and writes: 6-, 10- and 16-byte forms.
void read_write(kt_host* h, int t, scsi_cmnd* cmd, reply& r)
{
    kt_unit_cfg& u = h->unit[t];
    const u8* c = cmd->cmnd;
    u64 lba;
    u32 count;
    switch (c[0]) {
    case READ_6:
    case WRITE_6:
        lba = u64(c[1] & 0x1f) << 16 | c[2] << 8 | c[3];
        // A zero count means 256 blocks in the 6-byte form only; in the longer forms it means no
        // blocks at all.
        count = c[4] ? c[4] : 256;
        break;
    case READ_10:
    case WRITE_10:
        lba = get_unaligned_be32(&c[2]);
        count = get_unaligned_be16(&c[7]);
        break;
    default:
        lba = get_unaligned_be64(&c[2]);
        count = get_unaligned_be32(&c[10]);
        break;
    }
    bool write = c[0] == WRITE_6 || c[0] == WRITE_10 || c[0] == WRITE_16;
    // The range is checked against the advertised capacity, not the buffer, so a unit larger than
    // its buffer still accepts its last block.
    if (lba + count > u.blocks) {
        r.sense(ILLEGAL_REQUEST, 0x21, 0);
        return;
    }
    if (write && u.write_protect) {
        r.sense(DATA_PROTECT, 0x27, 0);
        return;
    }
    u64 off = lba * u.block_size;
    u64 len = u64(count) * u.block_size;
    u64 cap = data_bytes(u);
    // The copy never exceeds the data the command carries, whatever block count the CDB claims.
    if (len > scsi_bufflen(cmd))
        len = scsi_bufflen(cmd);
    // A transfer that only partly crosses the cap is handled like one wholly past it: none of its
    // bytes touch the buffer.
    if (off + len > cap) {
        // Past the buffer only zeroes are read and writes vanish.
        if (!write) {
            u8* z = static_cast<u8*>(kzalloc(unsigned(len), GFP_ATOMIC));
            if (z)
                sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), z, unsigned(len));
            kfree(z);
        }
        return;
    }
    if (write)
        sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), h->data[t] + off, unsigned(len));
    else
        sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), h->data[t] + off, unsigned(len));
}

// Clears the part of the range that the buffer backs and ignores the rest. With 512-byte blocks
// and a 4 MiB buffer (8192 blocks), lba 8190 with count 10 clears just the last two blocks, 1024
// bytes.
void zero_range(kt_host* h, int t, u64 lba, u64 count)
{
    kt_unit_cfg& u = h->unit[t];
    u64 cap = data_bytes(u);
    u64 off = lba * u.block_size, len = count * u.block_size;
    if (off >= cap)
        return;
    if (off + len > cap)
        len = cap - off;
    memset(h->data[t] + off, 0, size_t(len));
}

// Answers one command; the caller holds kt_lock. The order of the stages matters: a due unit
// attention comes first, then the test's own answer hook, then commands that need no medium, then
// the medium check, and last the commands that need one.
void handle(kt_host* h, int t, scsi_cmnd* cmd)
{
    kt_unit_cfg& u = h->unit[t];
    const u8* c = cmd->cmnd;
    reply r{cmd};
    cmd->result = 0;

    // The attention replaces the command, which is not carried out, and is cleared once reported,
    // so a retry gets through. INQUIRY and REPORT LUNS are answered normally and leave it pending.
    if (h->pending_ua_asc[t] && c[0] != INQUIRY && c[0] != REPORT_LUNS) {
        r.sense(UNIT_ATTENTION, h->pending_ua_asc[t], 0);
        h->pending_ua_asc[t] = 0;
        return;
    }
    if (h->answer) {
        static u8 answer_buf[4096];
        // The hook sees a zeroed buffer no longer than the command's own or 4096 bytes, so bytes
        // it counts but does not set read as zero. A count of 0 still means answered; only a
        // negative one passes the command on to the model.
        unsigned int len = scsi_bufflen(cmd) < sizeof(answer_buf) ? scsi_bufflen(cmd) : sizeof(answer_buf);
        memset(answer_buf, 0, len);
        int n = h->answer(h, t, c, answer_buf, len);
        if (n >= 0) {
            r.data_in(answer_buf, unsigned(n));
            return;
        }
    }
    bool no_medium = u.removable && !u.medium;
    // Answered ahead of the medium check, because an empty drive must be able to report that it is
    // empty.
    if (c[0] == 0x4a) {
        // GET EVENT STATUS NOTIFICATION, media class.
        u8 buf[8] = {0, 6, 4, 0x10};
        if (u.new_media_event) {
            buf[4] = 2;
            u.new_media_event = false;
        }
        buf[5] = no_medium ? 0 : 0x02;
        r.data_in(buf, sizeof(buf));
        return;
    }
    switch (c[0]) {
    case INQUIRY:
        inquiry(u, cmd, r);
        return;
    case REPORT_LUNS: {
        u8 buf[8 + 8 * 16] = {};
        // Eight bytes are listed per unit, after an 8-byte header: three units give a list length
        // of 24 and a reply of 32 bytes. The list stops at 16 units, which is what buf holds.
        unsigned int n = u.luns ? (u.luns < 16 ? u.luns : 16) : 1;
        put_unaligned_be32(8 * n, &buf[0]);
        for (unsigned int i = 0; i < n; i++)
            buf[8 + 8 * i + 1] = u8(i);
        r.data_in(buf, 8 + 8 * n);
        return;
    }
    // Sense data is delivered along with the failing command, so nothing is stored for a later
    // request and the reply carries no error.
    case REQUEST_SENSE: {
        u8 buf[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
        r.data_in(buf, sizeof(buf));
        return;
    }
    case MODE_SENSE:
    case MODE_SENSE_10:
        mode_sense(u, cmd, r);
        return;
    case MODE_SELECT:
    case MODE_SELECT_10:
        mode_select(u, cmd);
        return;
    case START_STOP:
    case ALLOW_MEDIUM_REMOVAL:
        return;
    default:
        break;
    }
    // Everything answered above works on an empty drive; a command added below this point needs a
    // loaded medium.
    if (no_medium) {
        r.sense(NOT_READY, 0x3a, 0);
        return;
    }
    switch (c[0]) {
    case TEST_UNIT_READY:
    case SYNCHRONIZE_CACHE:
    case VERIFY:
        return;
    case 0x43:
        read_toc(u, cmd, r);
        return;
    case 0xbe: {
        // READ CD of raw frames: each the 2048 bytes of its block, then
        // zeroes.
        u32 lba = get_unaligned_be32(&c[2]);
        u32 frames = u32(c[6]) << 16 | u32(c[7]) << 8 | c[8];
        unsigned int fsize = c[9] == 0xf8 ? 2352 : 2048;
        if (lba + frames > u.blocks || u.block_size != 2048) {
            r.sense(ILLEGAL_REQUEST, 0x21, 0);
            return;
        }
        u8* out = static_cast<u8*>(kzalloc(frames * fsize, GFP_ATOMIC));
        if (!out) {
            cmd->result = DID_ERROR << 16;
            return;
        }
        // Frames that the buffer does not back are left as the zeroes from kzalloc. With 2352-byte
        // frames, the 304 bytes after each block stay zero too.
        for (u32 i = 0; i < frames; i++)
            if ((lba + i + 1) * 2048ull <= data_bytes(u))
                memcpy(out + i * fsize, h->data[t] + (lba + i) * 2048, 2048);
        r.data_in(out, frames * fsize);
        kfree(out);
        return;
    }
    case 0x46: {
        // GET CONFIGURATION: the header with the CD-ROM profile only.
        u8 buf[8] = {0, 0, 0, 4, 0, 0, 0, 0x08};
        r.data_in(buf, sizeof(buf));
        return;
    }
    case READ_CAPACITY: {
        u8 buf[8];
        // The reply names the last block, not the count: 64 blocks give 63. A value too large for
        // 32 bits is reported as 0xffffffff, which tells the reader to use READ CAPACITY(16).
        u64 last = u.rc10_last_lba ? u.rc10_last_lba : u.blocks - 1;
        put_unaligned_be32(last > 0xffffffffULL ? 0xffffffffu : u32(last), &buf[0]);
        put_unaligned_be32(u.block_size, &buf[4]);
        r.data_in(buf, 8);
        return;
    }
    case SERVICE_ACTION_IN: {
        if ((c[1] & 0x1f) != SAI_READ_CAPACITY_16 || u.no_rc16) {
            r.sense(ILLEGAL_REQUEST, 0x20, 0);
            return;
        }
        u8 buf[32] = {};
        put_unaligned_be64(u.blocks - 1, &buf[0]);
        put_unaligned_be32(u.block_size, &buf[8]);
        buf[12] = u.protect_byte12;
        buf[13] = u.phys_exp;
        buf[14] = u8((u.thin ? 0x80 : 0) | (u.lbprz ? 0x40 : 0));
        r.data_in(buf, sizeof(buf));
        return;
    }
    case READ_6:
    case WRITE_6:
    case READ_10:
    case WRITE_10:
    case READ_16:
    case WRITE_16:
        read_write(h, t, cmd, r);
        return;
    case UNMAP: {
        if (!u.thin) {
            r.sense(ILLEGAL_REQUEST, 0x20, 0);
            return;
        }
        // The list is read as an 8-byte header and one descriptor: the first block at byte 8 and
        // the count at byte 16.
        u8 buf[24] = {};
        sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, sizeof(buf));
        zero_range(h, t, get_unaligned_be64(&buf[8]), get_unaligned_be32(&buf[16]));
        return;
    }
    case WRITE_SAME:
    case WRITE_SAME_16: {
        if (u.refuse_write_same) {
            r.sense(ILLEGAL_REQUEST, 0x20, 0);
            return;
        }
        bool sixteen = c[0] == WRITE_SAME_16;
        u64 lba = sixteen ? get_unaligned_be64(&c[2]) : get_unaligned_be32(&c[2]);
        u64 count = sixteen ? get_unaligned_be32(&c[10]) : get_unaligned_be16(&c[7]);
        // With the unmap bit set, the range is cleared without looking at the data block sent.
        if (c[1] & 0x08) {
            zero_range(h, t, lba, count);
            return;
        }
        u8* block = static_cast<u8*>(kmalloc(u.block_size, GFP_ATOMIC));
        if (!block) {
            cmd->result = DID_ERROR << 16;
            return;
        }
        sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), block, u.block_size);
        // The one block sent is repeated over the range, stopping at the end of the buffer, so
        // blocks past it are dropped without an error.
        for (u64 i = 0; i < count && (lba + i + 1) * u.block_size <= data_bytes(u); i++)
            memcpy(h->data[t] + (lba + i) * u.block_size, block, u.block_size);
        kfree(block);
        return;
    }
    default:
        r.sense(ILLEGAL_REQUEST, 0x20, 0);
        return;
    }
}

// Decides whether the injection applies and, if so, spends one of its count and sets the result;
// false leaves the command to handle. With a count of 2, two matching commands fail and the third
// runs normally. Only negative values of opcode and target are wildcards: a zeroed target means
// target 0. A hang gets no result here, as kt_queuecommand must withhold its completion.
bool injected(kt_host* h, int t, scsi_cmnd* cmd)
{
    kt_injection& in = h->inject;
    if (in.kind == kt_fault::none || in.count <= 0)
        return false;
    if (in.opcode >= 0 && cmd->cmnd[0] != in.opcode)
        return false;
    if (in.target >= 0 && in.target != t)
        return false;
    in.count--;
    reply r{cmd};
    switch (in.kind) {
    case kt_fault::sense:
        // The data moves as far as the device got, then the check condition.
        handle(h, t, cmd);
        // Must follow handle, which sets a result of its own; this one replaces it, while the data
        // already moved stays moved.
        r.sense(in.key, in.asc, in.ascq, in.has_info, in.info);
        break;
    case kt_fault::host_error:
        cmd->result = in.host_byte << 16;
        break;
    default:
        break;
    }
    return true;
}

// Completes a command before returning unless it is to hang. Logging and the copy of outgoing data
// come first, so that commands to absent units and commands that fail or hang are recorded as
// well.
int kt_queuecommand(Scsi_Host* shost, scsi_cmnd* cmd)
{
    kt_host* h = host_of(shost);
    int t = int(cmd->device->id);
    unsigned long flags;

    spin_lock_irqsave(&kt_lock, flags);
    // A full log drops later commands instead of overwriting old ones, so a test that looks for a
    // command after much traffic clears the log first.
    if (h->nr_log < kt_host::max_log) {
        kt_cdb& l = h->log[h->nr_log++];
        memset(&l, 0, sizeof(l));
        memcpy(l.cdb, cmd->cmnd, cmd->cmd_len < 16 ? cmd->cmd_len : 16);
        l.len = u8(cmd->cmd_len);
        l.target = u8(t);
    }
    if (cmd->sc_data_direction == DMA_TO_DEVICE) {
        // out_len is the full transfer length and may exceed the 64 bytes kept in out.
        h->out_len = scsi_bufflen(cmd);
        memset(h->out, 0, sizeof(h->out));
        sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), h->out, sizeof(h->out));
    }
    if (t >= kt_host::max_units || !h->unit[t].present ||
        cmd->device->lun >= (h->unit[t].luns ? h->unit[t].luns : 1u)) {
        cmd->result = DID_NO_CONNECT << 16;
    } else if (injected(h, t, cmd)) {
        // Returning 0 without calling scsi_done means accepted but never finished, which leaves
        // the command to the midlayer's timeout and recovery.
        if (h->inject.kind == kt_fault::hang) {
            h->hung++;
            spin_unlock_irqrestore(&kt_lock, flags);
            return 0;
        }
    } else {
        handle(h, t, cmd);
    }
    spin_unlock_irqrestore(&kt_lock, flags);
    // Called after the unlock, since a completion that led to another command for this driver
    // would otherwise deadlock on kt_lock.
    cmd->scsi_done(cmd);
    return 0;
}

// Counts the call and takes one command off hung, which never drops below zero. An abort_answer of
// 0, the value in a zeroed host, stands for SUCCESS.
int kt_eh_abort(scsi_cmnd* cmd)
{
    kt_host* h = host_of(cmd->device->host);
    unsigned long flags;
    spin_lock_irqsave(&kt_lock, flags);
    h->aborts++;
    if (h->hung)
        h->hung--;
    spin_unlock_irqrestore(&kt_lock, flags);
    return h->abort_answer ? h->abort_answer : SUCCESS;
}

// A reset that works ends every swallowed command.
int reset_answer(kt_host* h, int answer)
{
    if (answer && answer != SUCCESS)
        return answer;
    h->hung = 0;
    return SUCCESS;
}

int kt_eh_device_reset(scsi_cmnd* cmd)
{
    kt_host* h = host_of(cmd->device->host);
    h->device_resets++;
    return reset_answer(h, h->device_reset_answer);
}

int kt_eh_bus_reset(scsi_cmnd* cmd)
{
    kt_host* h = host_of(cmd->device->host);
    h->bus_resets++;
    return reset_answer(h, h->bus_reset_answer);
}

int kt_eh_host_reset(scsi_cmnd* cmd)
{
    kt_host* h = host_of(cmd->device->host);
    h->host_resets++;
    return reset_answer(h, h->host_reset_answer);
}

// The hook pointer is read before the call, so a hook may clear h->unit_removed from within to run
// only once.
void kt_slave_destroy(scsi_device* sdev)
{
    kt_host* h = host_of(sdev->host);
    if (h->unit_removed)
        h->unit_removed(h, sdev);
}

// Shared by all test hosts. The host's own id, 7, lies above the target ids 0 to 3, so the scan,
// which skips that id, leaves none of them out.
scsi_host_template kt_template = {
    .name = "ktscsi",
    .queuecommand = kt_queuecommand,
    .eh_abort = kt_eh_abort,
    .eh_device_reset = kt_eh_device_reset,
    .eh_bus_reset = kt_eh_bus_reset,
    .eh_host_reset = kt_eh_host_reset,
    .slave_destroy = kt_slave_destroy,
    .proc_name = "ktscsi",
    .can_queue = 32,
    .this_id = 7,
    .sg_tablesize = 128,
    .max_sectors = 1024,
    .cmd_per_lun = 4,
    .use_clustering = ENABLE_CLUSTERING,
};

// Lives on the stack of kt_rw, which waits for done before it returns.
struct rw_wait {
    completion done;
    int error;
};

void kt_bio_end(bio* b, int error)
{
    rw_wait* w = static_cast<rw_wait*>(b->bi_private);
    // The error is stored before complete, because the waiter may return at once and its stack
    // frame, with w in it, is then gone.
    w->error = error;
    complete(&w->done);
}

}  // namespace

// Fields not set here stay zero, which means one logical unit, no thin provisioning, no write
// protection and the default model.
kt_unit_cfg kt_disk(u64 blocks, u32 block_size)
{
    kt_unit_cfg u = {};
    u.present = true;
    u.type = TYPE_DISK;
    u.version = 5;
    u.medium = true;
    u.block_size = block_size;
    u.blocks = blocks;
    u.vpd = true;
    return u;
}

kt_unit_cfg kt_cdrom(u64 blocks)
{
    kt_unit_cfg u = kt_disk(blocks, 2048);
    u.type = TYPE_ROM;
    u.removable = true;
    u.mmc_caps = true;
    u.cd_tracks = 1;
    u.vpd = false;
    return u;
}

// Needs a kt_host that was zeroed before its units were configured. After an error the caller
// still calls kt_host_remove: buffers allocated before the failure stay in h->data, and h->shost
// is null, so only they are freed.
int kt_host_add(kt_host* h)
{
    for (int i = 0; i < kt_host::max_units; i++) {
        if (!h->unit[i].present)
            continue;
        // The buffers must exist before the scan, because the scan and the disk probes already
        // send commands that may read them.
        h->data[i] = static_cast<u8*>(vzalloc(unsigned(data_bytes(h->unit[i]))));
        if (!h->data[i])
            return -ENOMEM;
    }
    Scsi_Host* shost = scsi_host_alloc(&kt_template, sizeof(kt_host*));
    if (!shost)
        return -ENOMEM;
    *static_cast<kt_host**>(shost_priv(shost)) = h;
    shost->max_id = kt_host::max_units;
    shost->max_lun = h->max_lun ? h->max_lun : 1;
    shost->reverse_ordering = h->reverse_ordering;
    shost->max_channel = 0;
    // Lets the 16-byte commands through; the log keeps the same number of bytes for each command.
    shost->max_cmd_len = 16;
    int err = scsi_add_host(shost, nullptr);
    if (err) {
        scsi_host_put(shost);
        return err;
    }
    // Set before the scan, so that code running during it can already look up units through h.
    h->shost = shost;
    scsi_scan_host(shost);
    // Disks are probed asynchronously. Without both waits, kt_disk_of could find no disk yet, and
    // probe commands could still be arriving in the log.
    async_synchronize_full();
    async_synchronize_full_domain(&scsi_sd_probe_domain);
    return 0;
}

void kt_host_remove(kt_host* h)
{
    // The host goes first, since its removal can still send commands to the units. Clearing the
    // pointers makes a second call harmless.
    if (h->shost) {
        scsi_remove_host(h->shost);
        scsi_host_put(h->shost);
        h->shost = nullptr;
    }
    for (int i = 0; i < kt_host::max_units; i++) {
        vfree(h->data[i]);
        h->data[i] = nullptr;
    }
}

// Returns the unit with a reference that the caller drops with scsi_device_put, or null if there
// is none.
scsi_device* kt_sdev(kt_host* h, int target, unsigned int lun)
{
    return scsi_device_lookup(h->shost, 0, unsigned(target), lun);
}

// Looks at LUN 0 only. The reference on the unit is dropped before returning, so the disk may be
// used only while the unit stays attached.
gendisk* kt_disk_of(kt_host* h, int target)
{
    scsi_device* sdev = kt_sdev(h, target);
    if (!sdev)
        return nullptr;
    // A unit bound to another upper driver keeps that driver's record here.
    scsi_disk* sdkp = sdev->sdev_gendev.driver == &sd_template.gendrv
                          ? static_cast<scsi_disk*>(dev_get_drvdata(&sdev->sdev_gendev))
                          : nullptr;
    scsi_device_put(sdev);
    return sdkp ? sdkp->gd : nullptr;
}

// Builds a single bio over buf, submits it and sleeps until it ends, so it cannot be called in
// atomic context. The buffer must come from the kernel's linear mapping, such as kmalloc memory,
// because virt_to_page does not work on vmalloc addresses.
int kt_rw(gendisk* disk, int rw, sector_t sector, void* buf, unsigned int len, unsigned int flags)
{
    block_device* bdev = bdget_disk(disk, 0);
    if (!bdev)
        return -ENODEV;
    fmode_t mode = (rw & WRITE) ? FMODE_READ | FMODE_WRITE : FMODE_READ;
    int err = blkdev_get(bdev, mode, nullptr);
    if (err)
        return err;
    char* p = static_cast<char*>(buf);
    unsigned int nvec = 0;
    // Counts the pages the buffer touches, which depends on its alignment: with 4096-byte pages,
    // 1024 bytes starting at offset 3584 need two segments of 512. The loop that fills the vectors
    // must split the buffer in the same way.
    for (unsigned int off = 0; off < len;) {
        unsigned int in_page = PAGE_SIZE - ((unsigned long)(p + off) & (PAGE_SIZE - 1));
        off += in_page < len - off ? in_page : len - off;
        nvec++;
    }
    bio* b = bio_kmalloc(GFP_KERNEL, nvec);
    for (unsigned int off = 0; b && off < len;) {
        unsigned long addr = (unsigned long)p + off;
        unsigned int in_page = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
        unsigned int n = in_page < len - off ? in_page : len - off;
        bio_vec* bv = &b->bi_io_vec[b->bi_vcnt++];
        bv->bv_page = virt_to_page((void*)addr);
        bv->bv_offset = addr & (PAGE_SIZE - 1);
        bv->bv_len = n;
        off += n;
    }
    if (!b) {
        blkdev_put(bdev, mode);
        return -ENOMEM;
    }
    rw_wait w;
    init_completion(&w.done);
    w.error = 0;
    b->bi_size = len;
    b->bi_sector = sector;
    b->bi_bdev = bdev;
    b->bi_end_io = kt_bio_end;
    b->bi_private = &w;
    submit_bio(rw | int(flags), b);
    wait_for_completion(&w.done);
    bio_put(b);
    blkdev_put(bdev, mode);
    return w.error;
}

// Matches the opcode for any target; callers check the entry's target themselves and pass the last
// index + 1 as from to find the next one.
int kt_find_cdb(kt_host* h, u8 opcode, int from)
{
    for (int i = from; i < h->nr_log; i++)
        if (h->log[i].cdb[0] == opcode)
            return i;
    return -1;
}

// Resetting the count is enough, as each entry is zeroed when it is used again. Indexes found
// earlier no longer apply.
void kt_clear_log(kt_host* h)
{
    unsigned long flags;
    spin_lock_irqsave(&kt_lock, flags);
    h->nr_log = 0;
    spin_unlock_irqrestore(&kt_lock, flags);
}
