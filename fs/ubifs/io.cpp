// The only road from the filesystem to its UBI volume: LEB operations that
// switch to read-only mode on write errors, sequence numbers, node checks
// and preparation, and the write-buffers through which the journal writes.
#include <drelm/crc32.h>
#include <drelm/ktime.h>

#include "ubifs.h"

// Records the first error and stops further flash writes, as the write helpers below test
// c->ro_error. Later calls change nothing. Clearing no_chk_data_crc brings back CRC checks on data
// nodes.
void ubifs_ro_mode(ubifs_info* c, int err)
{
    if (!c->ro_error) {
        c->ro_error = 1;
        c->no_chk_data_crc = 0;
        c->vfs_sb->s_flags |= MS_RDONLY;
        ubifs_warn("switched to read-only mode, error %d", err);
        dump_stack();
    }
}

// Reads raw bytes without checking them as a node. The error code is returned in every case;
// even_ebadmsg decides merely whether an ECC failure is also logged here.
int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg)
{
    int err = ubi_leb_read(c->ubi, lnum, static_cast<char*>(buf), offs, len, 0);
    // -EBADMSG is reported through the node check that follows.
    if (err && (err != -EBADMSG || even_ebadmsg)) {
        ubifs_err("reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
        dump_stack();
    }
    return err;
}

// Writes to a LEB, refusing with -EROFS once an error has been recorded. A failed write leaves the
// flash contents uncertain, so it ends all writing through ubifs_ro_mode. The change, unmap and
// map helpers follow the same pattern.
int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len)
{
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubi_leb_write(c->ubi, lnum, buf, offs, len);
    if (err) {
        ubifs_err("writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// Replaces the whole contents of a LEB in one atomic step: after a power cut the LEB holds either
// the old data or the new.
int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len)
{
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubi_leb_change(c->ubi, lnum, buf, len);
    if (err) {
        ubifs_err("changing %d bytes in LEB %d failed, error %d", len, lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// UBI erases the old block in the background, so after an unclean reboot an unmapped LEB may show
// its old contents again. Code that reuses a LEB has to allow for that.
int ubifs_leb_unmap(ubifs_info* c, int lnum)
{
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubi_leb_unmap(c->ubi, lnum);
    if (err) {
        ubifs_err("unmap LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// Binds the LEB to an erased block at once, unlike an unmap, so old contents cannot come back
// after a power cut.
int ubifs_leb_map(ubifs_info* c, int lnum)
{
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubi_leb_map(c->ubi, lnum);
    if (err) {
        ubifs_err("mapping LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// Returns 1 or 0 for mapped or not and a negative error, so callers cannot treat it as a plain
// boolean.
int ubifs_is_mapped(const ubifs_info* c, int lnum)
{
    int err = ubi_is_mapped(c->ubi, lnum);
    if (err < 0) {
        ubifs_err("ubi_is_mapped failed for LEB %d, error %d", lnum, err);
        dump_stack();
    }
    return err;
}

// Leaves out the first 8 bytes, which hold the magic and the CRC itself. For a 160-byte node it
// covers the 152 bytes from 8 to 159. The other header fields are covered, so they must be filled
// in before this is called.
static u32 node_crc(const void* buf, int len)
{
    return crc32(UBIFS_CRC32_INIT, static_cast<const u8*>(buf) + 8, len - 8);
}

// buf_len: the bytes at buf; a node whose header claims more is refused
// before its CRC is computed over them.
int ubifs_check_node(const ubifs_info* c, const void* buf, int buf_len, int lnum, int offs, int quiet,
                     int must_chk_crc)
{
    // -EINVAL stands for a bad type or length, while a wrong magic or CRC changes it to -EUCLEAN.
    int err = -EINVAL, type, node_len;
    u32 crc, node_crc_v, magic;
    const ubifs_ch* ch = static_cast<const ubifs_ch*>(buf);

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);

    magic = ch->magic;
    if (magic != UBIFS_NODE_MAGIC) {
        if (!quiet)
            ubifs_err("bad magic %#08x, expected %#08x", magic, UBIFS_NODE_MAGIC);
        err = -EUCLEAN;
        goto out;
    }

    type = ch->node_type;
    if (type < 0 || type >= UBIFS_NODE_TYPES_CNT) {
        if (!quiet)
            ubifs_err("bad node type %d", type);
        goto out;
    }

    // The length comes from the flash: added to the offset it could wrap.
    node_len = ch->len;
    // Subtracting offs keeps the comparison within range. In a LEB of 131072 bytes, a node at
    // 126976 may claim up to 4096 bytes, and a huge claimed length fails instead of wrapping to a
    // small sum.
    if (node_len > c->leb_size - offs || node_len > buf_len)
        goto out_len;

    // A zero upper bound marks a node type of fixed size, whose length must equal the first entry
    // exactly. Other types have an inclusive range.
    if (c->ranges[type][1] == 0) {
        if (node_len != c->ranges[type][0])
            goto out_len;
    } else if (node_len < c->ranges[type][0] || node_len > c->ranges[type][1])
        goto out_len;

    // CRC checks are skipped for data nodes alone, and not during mount or the switch to
    // read-write, when the contents have yet to be proved.
    if (!must_chk_crc && type == UBIFS_DATA_NODE && !c->mounting && !c->remounting_rw && c->no_chk_data_crc)
        return 0;

    crc = node_crc(buf, node_len);
    node_crc_v = ch->crc;
    if (crc != node_crc_v) {
        if (!quiet)
            ubifs_err("bad CRC: calculated %#08x, read %#08x", crc, node_crc_v);
        err = -EUCLEAN;
        goto out;
    }
    return 0;

out_len:
    if (!quiet)
        ubifs_err("bad node length %d", node_len);
out:
    if (!quiet) {
        ubifs_err("bad node at LEB %d:%d", lnum, offs);
        ubifs_dump_node(c, buf, buf_len);
        dump_stack();
    }
    return err;
}

// Fills a gap so that a scan can step over it. The gap must be a multiple of 8, and zero does
// nothing.
void ubifs_pad(const ubifs_info*, void* buf, int pad)
{
    ubifs_assert(pad >= 0 && !(pad & 7));

    // A gap large enough gets a padding node that records how many bytes follow it: with a 28-byte
    // node, a gap of 64 stores pad_len 36 and zeroes those bytes. A smaller gap cannot hold the
    // node and is filled with UBIFS_PADDING_BYTE.
    if (pad >= UBIFS_PAD_NODE_SZ) {
        ubifs_ch* ch = static_cast<ubifs_ch*>(buf);
        ubifs_pad_node* pad_node = static_cast<ubifs_pad_node*>(buf);

        ch->magic = UBIFS_NODE_MAGIC;
        ch->node_type = UBIFS_PAD_NODE;
        ch->group_type = UBIFS_NO_NODE_GROUP;
        ch->padding[0] = ch->padding[1] = 0;
        ch->sqnum = 0;
        ch->len = UBIFS_PAD_NODE_SZ;
        pad -= UBIFS_PAD_NODE_SZ;
        pad_node->pad_len = pad;
        ch->crc = node_crc(buf, UBIFS_PAD_NODE_SZ);
        memset(static_cast<u8*>(buf) + UBIFS_PAD_NODE_SZ, 0, pad);
    } else if (pad > 0)
        memset(buf, UBIFS_PADDING_BYTE, pad);
}

// Gives each node a number higher than those before it, which lets replay tell newer from older.
// The spinlock keeps two writers from getting the same one.
unsigned long long ubifs_next_sqnum(ubifs_info* c)
{
    unsigned long long sqnum;

    spin_lock(&c->cnt_lock);
    sqnum = ++c->max_sqnum;
    spin_unlock(&c->cnt_lock);

    if (unlikely(sqnum >= SQNUM_WARN_WATERMARK)) {
        // Past the final watermark writing is stopped, because a wrapped counter would make new
        // nodes look older than existing ones. The number is still returned, and the read-only
        // state then refuses the write.
        if (sqnum >= SQNUM_WATERMARK) {
            ubifs_err("sequence number overflow %llu, end of life", sqnum);
            ubifs_ro_mode(c, -EINVAL);
        }
        ubifs_warn("running out of sequence numbers, end of life soon");
    }
    return sqnum;
}

// Fills in the common header of a node that stands alone; the caller has already set the type and
// the body. Changing the node afterwards would break its CRC.
void ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad)
{
    ubifs_ch* ch = static_cast<ubifs_ch*>(node);
    unsigned long long sqnum = ubifs_next_sqnum(c);

    ubifs_assert(len >= UBIFS_CH_SZ);

    ch->magic = UBIFS_NODE_MAGIC;
    ch->len = len;
    ch->group_type = UBIFS_NO_NODE_GROUP;
    ch->sqnum = sqnum;
    ch->padding[0] = ch->padding[1] = 0;
    // Computed last, because it covers the fields set above.
    ch->crc = node_crc(node, len);

    // The buffer must have room up to the next min_io_size boundary. With len 100 and units of
    // 2048, the node is rounded to 104 bytes and 1944 bytes of padding follow.
    if (pad) {
        len = ALIGN(len, 8);
        pad = ALIGN(len, c->min_io_size) - len;
        ubifs_pad(c, static_cast<u8*>(node) + len, pad);
    }
}

// Like ubifs_prepare_node, but marks the node as part of a group that recovery keeps or drops as a
// whole. Exactly the final node of a group should pass last, as it shows that the group is
// complete. No padding is added.
void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last)
{
    ubifs_ch* ch = static_cast<ubifs_ch*>(node);
    unsigned long long sqnum = ubifs_next_sqnum(c);

    ubifs_assert(len >= UBIFS_CH_SZ);

    ch->magic = UBIFS_NODE_MAGIC;
    ch->len = len;
    ch->group_type = last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP;
    ch->sqnum = sqnum;
    ch->padding[0] = ch->padding[1] = 0;
    ch->crc = node_crc(node, len);
}

// The timer only flags the buffer and wakes the background thread, which
// does the flushing in process context.
static enum hrtimer_restart wbuf_timer_callback_nolock(hrtimer* timer)
{
    ubifs_wbuf* wbuf = container_of(timer, ubifs_wbuf, timer);

    wbuf->need_sync = 1;
    wbuf->c->need_wbuf_sync = 1;
    ubifs_info* c = wbuf->c;
    // need_bgt stays set until the thread takes notice, so several timers firing close together
    // cause one wake-up.
    if (c->bgt && !c->need_bgt) {
        c->need_bgt = 1;
        wake_up_process(c->bgt);
    }
    return HRTIMER_NORESTART;
}

// Starts the countdown to a flush for a buffer that holds data. The timer must not be running
// already, which is why the write path cancels it first.
static void new_wbuf_timer_nolock(ubifs_wbuf* wbuf)
{
    ubifs_assert(!hrtimer_active(&wbuf->timer));

    if (wbuf->no_timer)
        return;
    hrtimer_start_range_ns(&wbuf->timer, wbuf->softlimit, wbuf->delta, HRTIMER_MODE_REL);
}

// Also withdraws a pending request to flush. hrtimer_cancel waits for a running callback, so it
// must not be called with a lock that the callback takes.
static void cancel_wbuf_timer_nolock(ubifs_wbuf* wbuf)
{
    if (wbuf->no_timer)
        return;
    wbuf->need_sync = 0;
    hrtimer_cancel(&wbuf->timer);
}

// Checks that the buffer covers whole minimal I/O units, stays inside the LEB and, away from the
// LEB's tail, ends on a maximal write unit boundary.
static bool wbuf_invariants(const ubifs_info* c, const ubifs_wbuf* wbuf)
{
    if (wbuf->size < c->min_io_size || wbuf->size > c->max_write_size || wbuf->size % c->min_io_size)
        return false;
    if (wbuf->offs % c->min_io_size || wbuf->offs + wbuf->size > c->leb_size)
        return false;
    if (c->leb_size - wbuf->offs >= c->max_write_size && (wbuf->offs + wbuf->size) % c->max_write_size)
        return false;
    return true;
}

// The size rule: a buffer ends on a maximal write unit boundary of the LEB.
static void wbuf_apply_size_rule(ubifs_info* c, ubifs_wbuf* wbuf)
{
    // With LEBs of 131072 bytes and units of 16384: offs 2048 gives a size of 14336, which reaches
    // the boundary; offs 16384 gives a full 16384; offs 118784 leaves 12288, the rest of the LEB.
    if (c->leb_size - wbuf->offs < c->max_write_size)
        wbuf->size = c->leb_size - wbuf->offs;
    else if (wbuf->offs & (c->max_write_size - 1))
        wbuf->size = ALIGN(wbuf->offs, c->max_write_size) - wbuf->offs;
    else
        wbuf->size = c->max_write_size;
}

// Flushes a partly filled buffer, padding it to a minimal I/O unit, and moves the buffer on behind
// the written part. The caller holds io_mutex. An empty buffer, or one with no LEB, is a success
// and touches no flash.
int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf)
{
    ubifs_info* c = wbuf->c;
    int err, dirt, sync_len;

    cancel_wbuf_timer_nolock(wbuf);
    if (!wbuf->used || wbuf->lnum == -1)
        return 0;

    ubifs_assert(!(wbuf->avail & 7));
    ubifs_assert(wbuf->offs + wbuf->size <= c->leb_size);
    ubifs_assert(wbuf_invariants(c, wbuf));
    ubifs_assert(!c->ro_media && !c->ro_mount);

    if (c->ro_error)
        return -EROFS;

    // With 1000 bytes used and units of 512, 1024 bytes are written and 24 of them are padding.
    // That padding is lost space, reported to the callback as dirt.
    sync_len = ALIGN(wbuf->used, c->min_io_size);
    dirt = sync_len - wbuf->used;
    if (dirt)
        ubifs_pad(c, static_cast<u8*>(wbuf->buf) + wbuf->used, dirt);
    err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, sync_len);
    if (err)
        return err;

    // Position and fill level change together under the lock, after the data has reached flash. A
    // reader in ubifs_read_node_wbuf thus finds a node either in the buffer or on flash.
    spin_lock(&wbuf->lock);
    wbuf->offs += sync_len;
    wbuf_apply_size_rule(c, wbuf);
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
    wbuf->next_ino = 0;
    spin_unlock(&wbuf->lock);

    if (wbuf->sync_callback)
        err = wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs, dirt);
    return err;
}

// Attaches an empty buffer to another LEB. It writes nothing, so pending data must be synced
// first, and the offset must lie on a minimal I/O unit.
int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs)
{
    const ubifs_info* c = wbuf->c;

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt);
    ubifs_assert(offs >= 0 && offs <= c->leb_size);
    ubifs_assert(offs % c->min_io_size == 0 && !(offs & 7));
    ubifs_assert(lnum != wbuf->lnum);
    ubifs_assert(wbuf->used == 0);

    spin_lock_guard g(&wbuf->lock);
    wbuf->lnum = lnum;
    wbuf->offs = offs;
    wbuf_apply_size_rule(const_cast<ubifs_info*>(c), wbuf);
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
    return 0;
}

// The background thread's half of the timer mechanism: flushes the buffers whose timer has
// expired.
int ubifs_bg_wbufs_sync(ubifs_info* c)
{
    int err, i;

    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (!c->need_wbuf_sync)
        return 0;
    // Cleared before the walk, so that a timer firing during it sets the flag again and its
    // request is not lost.
    c->need_wbuf_sync = 0;

    if (c->ro_error) {
        err = -EROFS;
        goto out_timers;
    }

    for (i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;

        cond_resched();
        // A held mutex means the buffer is being changed: let it be.
        if (mutex_is_locked(&wbuf->io_mutex))
            continue;

        mutex_lock(&wbuf->io_mutex);
        // Someone may have flushed the buffer since the timer fired; cancel_wbuf_timer_nolock
        // clears need_sync in that case.
        if (!wbuf->need_sync) {
            mutex_unlock(&wbuf->io_mutex);
            continue;
        }
        err = ubifs_wbuf_sync_nolock(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err) {
            ubifs_err("cannot sync write-buffer, error %d", err);
            ubifs_ro_mode(c, err);
            goto out_timers;
        }
    }
    return 0;

// No buffer can be written any more, so the timers are stopped to end pointless wake-ups.
out_timers:
    for (i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        mutex_lock(&wbuf->io_mutex);
        cancel_wbuf_timer_nolock(wbuf);
        mutex_unlock(&wbuf->io_mutex);
    }
    return err;
}

// Appends a prepared node at offs + used of the buffer's LEB. Small nodes gather in the buffer,
// while the middle of large ones goes to flash without being copied. Success does not mean that
// the node is on flash: its tail may wait for a sync or the timer. The caller holds io_mutex.
int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, void* buf_, int len)
{
    ubifs_info* c = wbuf->c;
    u8* buf = static_cast<u8*>(buf_);
    int err, written, n, aligned_len = ALIGN(len, 8);

    ubifs_assert(len > 0 && wbuf->lnum >= 0 && wbuf->lnum < c->leb_cnt);
    ubifs_assert(wbuf->offs >= 0 && wbuf->offs % c->min_io_size == 0);
    ubifs_assert(!(wbuf->offs & 7) && wbuf->offs <= c->leb_size);
    ubifs_assert(wbuf->avail > 0 && wbuf->avail <= wbuf->size);
    ubifs_assert(wbuf->size >= c->min_io_size);
    ubifs_assert(wbuf->size <= c->max_write_size);
    ubifs_assert(wbuf->size % c->min_io_size == 0);
    ubifs_assert(mutex_is_locked(&wbuf->io_mutex));
    ubifs_assert(!c->ro_media && !c->ro_mount);
    ubifs_assert(!c->space_fixup);
    if (c->leb_size - wbuf->offs >= c->max_write_size)
        ubifs_assert(!((wbuf->offs + wbuf->size) % c->max_write_size));

    // Checked before anything changes, so a node that does not fit leaves the buffer and its timer
    // as they were, and the caller can switch to another LEB.
    if (c->leb_size - wbuf->offs - wbuf->used < aligned_len) {
        err = -ENOSPC;
        goto out;
    }

    cancel_wbuf_timer_nolock(wbuf);

    if (c->ro_error)
        return -EROFS;

    if (aligned_len <= wbuf->avail) {
        // The node fits in the buffer.
        memcpy(static_cast<u8*>(wbuf->buf) + wbuf->used, buf, len);

        // A buffer filled exactly is written at once and starts again empty, which keeps avail
        // above zero unless the LEB itself is full.
        if (aligned_len == wbuf->avail) {
            err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
            if (err)
                goto out;

            spin_lock(&wbuf->lock);
            wbuf->offs += wbuf->size;
            if (c->leb_size - wbuf->offs >= c->max_write_size)
                wbuf->size = c->max_write_size;
            else
                wbuf->size = c->leb_size - wbuf->offs;
            wbuf->avail = wbuf->size;
            wbuf->used = 0;
            wbuf->next_ino = 0;
            spin_unlock(&wbuf->lock);
        } else {
            spin_lock(&wbuf->lock);
            wbuf->avail -= aligned_len;
            wbuf->used += aligned_len;
            spin_unlock(&wbuf->lock);
        }
        goto exit;
    }

    written = 0;

    // Example with units of 4096: 1000 bytes used at offs 0 and a node of 9000. The first 3096
    // bytes complete the buffer, 4096 go straight to flash from offs 4096, and the last 1808 stay
    // in the buffer, now at offs 8192.
    if (wbuf->used) {
        // Fill the rest of the buffer and write it whole.
        memcpy(static_cast<u8*>(wbuf->buf) + wbuf->used, buf, wbuf->avail);
        err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
        if (err)
            goto out;

        wbuf->offs += wbuf->size;
        len -= wbuf->avail;
        aligned_len -= wbuf->avail;
        written += wbuf->avail;
    } else if (wbuf->offs & (c->max_write_size - 1)) {
        // Reach the next maximal write unit boundary straight from the
        // caller's buffer.
        err = ubifs_leb_write(c, wbuf->lnum, buf, wbuf->offs, wbuf->size);
        if (err)
            goto out;
        wbuf->offs += wbuf->size;
        len -= wbuf->size;
        aligned_len -= wbuf->size;
        written += wbuf->size;
    }

    // Whole maximal write units go straight to flash.
    n = aligned_len >> c->max_write_shift;
    // Shifting down and up again rounds to whole units: 5904 bytes with a shift of 12 give 1,
    // hence 4096.
    if (n) {
        n <<= c->max_write_shift;
        err = ubifs_leb_write(c, wbuf->lnum, buf + written, wbuf->offs, n);
        if (err)
            goto out;
        wbuf->offs += n;
        aligned_len -= n;
        len -= n;
        written += n;
    }

    spin_lock(&wbuf->lock);
    if (aligned_len)
        // The up to 7 bytes between len and aligned_len keep what the
        // buffer held; they are never covered by a CRC.
        memcpy(wbuf->buf, buf + written, len);

    // Everything before offs is on flash by now, so the buffer takes the next unit, or what is
    // left of the LEB at its tail.
    if (c->leb_size - wbuf->offs >= c->max_write_size)
        wbuf->size = c->max_write_size;
    else
        wbuf->size = c->leb_size - wbuf->offs;
    wbuf->avail = wbuf->size - aligned_len;
    wbuf->used = aligned_len;
    wbuf->next_ino = 0;
    spin_unlock(&wbuf->lock);

exit:
    if (wbuf->sync_callback) {
        // The callback learns the space left behind the node. Dirt is 0, since no padding was
        // written on this path.
        int free = c->leb_size - wbuf->offs - wbuf->used;

        err = wbuf->sync_callback(c, wbuf->lnum, free, 0);
        if (err)
            goto out;
    }

    // Data is waiting in memory, so the countdown starts afresh; an empty buffer needs no timer.
    if (wbuf->used)
        new_wbuf_timer_nolock(wbuf);

    return 0;

out:
    ubifs_err("cannot write %d bytes to LEB %d:%d, error %d", len, wbuf->lnum, wbuf->offs, err);
    ubifs_dump_node(c, buf, len);
    dump_stack();
    ubifs_dump_leb(c, wbuf->lnum);
    return err;
}

// Writes one node directly, bypassing the write-buffers. buf must have room for len rounded up to
// min_io_size, because the padding is built in place: 100 bytes with units of 2048 write 2048.
int ubifs_write_node(ubifs_info* c, void* buf, int len, int lnum, int offs)
{
    int err, buf_len = ALIGN(len, c->min_io_size);

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(offs % c->min_io_size == 0 && offs < c->leb_size);
    ubifs_assert(!c->ro_media && !c->ro_mount);
    ubifs_assert(!c->space_fixup);

    if (c->ro_error)
        return -EROFS;

    ubifs_prepare_node(c, buf, len, 1);
    err = ubifs_leb_write(c, lnum, buf, offs, buf_len);
    if (err)
        ubifs_dump_node(c, buf, len);
    return err;
}

// Reads a node that may lie partly or wholly in a write-buffer, where flash does not have it yet.
// The result passes the same type, CRC and length checks as in ubifs_read_node.
int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int buf_len, int type, int len, int lnum, int offs)
{
    const ubifs_info* c = wbuf->c;
    int err, rlen, overlap;
    ubifs_ch* ch = static_cast<ubifs_ch*>(buf);

    ubifs_assert(wbuf && lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);
    ubifs_assert(type >= 0 && type < UBIFS_NODE_TYPES_CNT);

    if (len > buf_len) {
        ubifs_err("bad node length %d, buffer of %d bytes", len, buf_len);
        ubifs_err("bad node at LEB %d:%d", lnum, offs);
        dump_stack();
        return -EINVAL;
    }

    spin_lock(&wbuf->lock);
    // Bytes from wbuf->offs on exist just in memory. A node ending at or before that point is
    // entirely on flash and takes the ordinary path.
    overlap = (lnum == wbuf->lnum && offs + len > wbuf->offs);
    if (!overlap) {
        spin_unlock(&wbuf->lock);
        return ubifs_read_node(c, buf, buf_len, type, len, lnum, offs);
    }
    // Every indexed node ends within what the buffer holds; a damaged
    // branch reaching past that would copy from beyond the buffer.
    if (offs + len > wbuf->offs + wbuf->used) {
        int held = wbuf->used, wbuf_offs = wbuf->offs;

        spin_unlock(&wbuf->lock);
        ubifs_err("bad node length %d, write-buffer holds %d bytes at %d", len, held, wbuf_offs);
        ubifs_err("bad node at LEB %d:%d", lnum, offs);
        dump_stack();
        return -EINVAL;
    }

    // rlen is the part already on flash. For a buffer at 4096 and a node of 200 bytes at 4000, 96
    // bytes come from flash and 104 from the start of the buffer. A node that begins inside the
    // buffer gives a negative value, raised to 0.
    rlen = wbuf->offs - offs;
    if (rlen < 0)
        rlen = 0;

    memcpy(static_cast<u8*>(buf) + rlen, static_cast<u8*>(wbuf->buf) + offs + rlen - wbuf->offs, len - rlen);
    spin_unlock(&wbuf->lock);

    // The flash read may sleep, so it happens after the spinlock is dropped. These bytes lie
    // before the buffer and were written earlier.
    if (rlen > 0) {
        err = ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
        if (err && err != -EBADMSG)
            return err;
    }

    if (type != ch->node_type) {
        ubifs_err("bad node type (%d but expected %d)", ch->node_type, type);
        goto out;
    }

    err = ubifs_check_node(c, buf, len, lnum, offs, 0, 0);
    if (err) {
        ubifs_err("expected node type %d", type);
        return err;
    }

    rlen = ch->len;
    if (rlen != len) {
        ubifs_err("bad node length %d, expected %d", rlen, len);
        goto out;
    }
    return 0;

out:
    ubifs_err("bad node at LEB %d:%d", lnum, offs);
    ubifs_dump_node(c, buf, len);
    dump_stack();
    return -EINVAL;
}

// Reads a node from flash and accepts it if type, CRC and length match what the caller expects. An
// ECC error alone is not fatal, because the CRC decides whether the data survived.
int ubifs_read_node(const ubifs_info* c, void* buf, int buf_len, int type, int len, int lnum, int offs)
{
    int err, l, got = 0;
    ubifs_ch* ch = static_cast<ubifs_ch*>(buf);

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(len >= UBIFS_CH_SZ && offs <= c->leb_size - len);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);
    ubifs_assert(type >= 0 && type < UBIFS_NODE_TYPES_CNT);

    if (len > buf_len) {
        ubifs_err("bad node length %d, buffer of %d bytes", len, buf_len);
        goto out;
    }

    err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
    if (err && err != -EBADMSG)
        return err;
    // Until here buf holds nothing that was read, and the error path dumps it only when got is
    // set.
    got = len;

    if (type != ch->node_type) {
        ubifs_err("bad node type (%d but expected %d)", ch->node_type, type);
        goto out;
    }

    err = ubifs_check_node(c, buf, len, lnum, offs, 0, 0);
    if (err) {
        ubifs_err("expected node type %d", type);
        return err;
    }

    // A node can be valid in itself and still differ from the length recorded by whoever refers to
    // it.
    l = ch->len;
    if (l != len) {
        ubifs_err("bad node length %d, expected %d", l, len);
        goto out;
    }
    return 0;

out:
    ubifs_err("bad node at LEB %d:%d, LEB mapping status %d", lnum, offs, ubi_is_mapped(c->ubi, lnum));
    if (got)
        ubifs_dump_node(c, buf, got);
    dump_stack();
    return -EINVAL;
}

// Prepares a buffer that is not yet attached to a LEB; ubifs_wbuf_seek_nolock must give it one
// before the first write. If the second allocation fails, the first is undone.
int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf)
{
    size_t size;

    wbuf->buf = kmalloc(c->max_write_size, GFP_KERNEL);
    if (!wbuf->buf)
        return -ENOMEM;

    // One slot for each node header that would fit in the largest buffer, plus one spare.
    size = (c->max_write_size / UBIFS_CH_SZ + 1) * sizeof(ino_t);
    wbuf->inodes = static_cast<ino_t*>(kmalloc(size, GFP_KERNEL));
    if (!wbuf->inodes) {
        kfree(wbuf->buf);
        wbuf->buf = nullptr;
        return -ENOMEM;
    }

    wbuf->used = 0;
    wbuf->lnum = wbuf->offs = -1;
    // The first flush ends on a maximal write unit boundary of the flash,
    // which lies leb_start bytes before the LEB's data.
    size = c->max_write_size - (c->leb_start % c->max_write_size);
    wbuf->avail = wbuf->size = size;
    wbuf->sync_callback = nullptr;
    mutex_init(&wbuf->io_mutex);
    spin_lock_init(&wbuf->lock);
    wbuf->c = c;
    wbuf->next_ino = 0;

    hrtimer_init(&wbuf->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    wbuf->timer.function = wbuf_timer_callback_nolock;
    wbuf->softlimit = ktime_set(WBUF_TIMEOUT_SOFTLIMIT, 0);
    // The difference of the two limits is in seconds, while hrtimer wants its slack in
    // nanoseconds: 2 seconds become 2000000000. The slack lets the kernel combine wake-ups.
    wbuf->delta = WBUF_TIMEOUT_HARDLIMIT - WBUF_TIMEOUT_SOFTLIMIT;
    wbuf->delta *= 1000000000ULL;
    return 0;
}

// Notes that the buffer holds a node of this inode, so that fsync can find it. It is meant to
// follow the write: if the buffer is empty by then, the node has gone to flash and there is
// nothing to note.
void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, ino_t inum)
{
    if (!wbuf->buf)
        return;

    spin_lock_guard g(&wbuf->lock);
    if (wbuf->used)
        wbuf->inodes[wbuf->next_ino++] = inum;
}

// Tells whether unwritten data of the inode may be in the buffer. A flush resets next_ino and
// thereby forgets all entries.
static int wbuf_has_ino(ubifs_wbuf* wbuf, ino_t inum)
{
    int i, ret = 0;

    spin_lock_guard g(&wbuf->lock);
    for (i = 0; i < wbuf->next_ino; i++)
        if (inum == wbuf->inodes[i]) {
            ret = 1;
            break;
        }
    return ret;
}

// Flushes the buffers that hold nodes of the inode and leaves the others alone. The first failure
// switches to read-only mode and ends the walk.
int ubifs_sync_wbufs_by_inode(ubifs_info* c, inode* i)
{
    int j, err = 0;

    // The data heads go before the base head: an inode node that records a
    // larger size then never reaches the flash before the data it covers.
    for (j = c->jhead_cnt - 1; j >= 0; j--) {
        ubifs_wbuf* wbuf = &c->jheads[j].wbuf;

        if (j == GC_HEAD)
            // The GC head holds only moved nodes, which are also on flash
            // in their old places until the next commit.
            continue;

        if (!wbuf_has_ino(wbuf, i->i_ino))
            continue;

        mutex_lock(&wbuf->io_mutex);
        // The first look was made without io_mutex, and the buffer may have been flushed while
        // this task waited for it. Asking again avoids a needless sync that would waste space on
        // padding.
        if (wbuf_has_ino(wbuf, i->i_ino))
            err = ubifs_wbuf_sync_nolock(wbuf);
        mutex_unlock(&wbuf->io_mutex);

        if (err) {
            ubifs_ro_mode(c, err);
            return err;
        }
    }
    return 0;
}
