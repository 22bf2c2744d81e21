// UBI's only way to the flash: reads with retries, writes, erases with the
// optional torture test, bad-block queries and marking, and the two
// per-PEB headers read, classified, checked and written.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/wait.h>
#include <asm/traps.h>

namespace {

const char* ecc_text(int err) { return mtd_is_eccerr(err) ? " (ECC error)" : ""; }

void erase_callback(erase_info* ei)
{
    // priv carries the address of the wait queue in do_sync_erase. The state of the erase is read
    // there, not here.
    wake_up_interruptible(reinterpret_cast<wait_queue_head*>(ei->priv));
}

// One erase of one PEB, retried up to UBI_IO_RETRIES times.
int do_sync_erase(ubi_device* ubi, int pnum)
{
    int retries = 0;
    if (ubi->ro_mode) {
        ubi_err("read-only mode");
        return -EROFS;
    }

retry:
    wait_queue_head wq;
    init_waitqueue_head(&wq);
    erase_info ei = {};
    ei.mtd = ubi->mtd;
    // Widened before the multiplication: PEB 20000 of 262144 bytes starts at 5242880000, which
    // does not fit in 32 bits.
    ei.addr = (u64)pnum * ubi->peb_size;
    ei.len = ubi->peb_size;
    ei.callback = erase_callback;
    ei.priv = reinterpret_cast<unsigned long>(&wq);

    int err = mtd_erase(ubi->mtd, &ei);
    if (err) {
        // Counts failures to start the erase together with erases that started and failed, so both
        // draw on the same number of retries.
        if (retries++ < UBI_IO_RETRIES) {
            ubi_warn("error %d while erasing PEB %d, retry", err, pnum);
            yield();
            goto retry;
        }
        ubi_err("cannot erase PEB %d, error %d", pnum, err);
        dump_stack();
        return err;
    }

    // A successful mtd_erase call means that the request was accepted. The outcome shows up in
    // ei.state, which has to be looked at after the wait.
    err = wait_event_interruptible(wq, ei.state == ERASE_STATE_DONE || ei.state == ERASE_STATE_FAILED);
    if (err) {
        ubi_err("interrupted PEB %d erasure", pnum);
        return -EINTR;
    }

    if (ei.state == ERASE_STATE_FAILED) {
        if (retries++ < UBI_IO_RETRIES) {
            ubi_warn("error while erasing PEB %d, retry", pnum);
            yield();
            goto retry;
        }
        ubi_err("cannot erase PEB %d", pnum);
        dump_stack();
        return -EIO;
    }
    return 0;
}

// The first two values are complements, so between them each bit is programmed both ways; 0x0 then
// programs all bits at once.
const u8 patterns[] = {0xa5, 0x5a, 0x0};

// Erases and writes a PEB with test patterns to decide whether it is bad.
// 3 erasures when it passes, a negative error when it must be marked bad.
int torture_peb(ubi_device* ubi, int pnum)
{
    int err = 0, i;

    ubi_msg("run torture test for PEB %d", pnum);
    // Held for the whole test, as peb_buf carries the data of all three rounds. The erasure and
    // the I/O functions called below do not take this mutex themselves.
    mutex_lock(&ubi->buf_mutex);
    for (i = 0; i < (int)ARRAY_SIZE(patterns); i++) {
        err = do_sync_erase(ubi, pnum);
        if (err)
            goto out;

        // Corrected bit-flips return a positive code and stop the test here as well: the standard
        // for a block under test is a perfect read.
        err = ubi_io_read(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;
        if (!ubi_check_pattern(ubi->peb_buf, 0xFF, ubi->peb_size)) {
            ubi_err("erased PEB %d, but a non-0xFF byte found", pnum);
            err = -EIO;
            goto out;
        }

        memset(ubi->peb_buf, patterns[i], ubi->peb_size);
        err = ubi_io_write(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;

        // The complement is put into the buffer so that a read which delivers nothing cannot match
        // the pattern just written.
        memset(ubi->peb_buf, ~patterns[i], ubi->peb_size);
        err = ubi_io_read(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;
        if (!ubi_check_pattern(ubi->peb_buf, patterns[i], ubi->peb_size)) {
            ubi_err("pattern %x checking failed for PEB %d", patterns[i], pnum);
            err = -EIO;
            goto out;
        }
    }
    // i is 3 at this point, one erasure per pattern, and ubi_io_sync_erase adds it to its own
    // count. The last pattern is still on the flash and needs that further erase.
    err = i;
    ubi_msg("PEB %d passed torture test, do not mark it as bad", pnum);

out:
    mutex_unlock(&ubi->buf_mutex);
    if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err)) {
        // Bit-flips on a freshly erased and written PEB: it is bad.
        ubi_err("read problems on freshly erased PEB %d, must be bad", pnum);
        err = -EIO;
    }
    return err;
}

// A NOR erase cut by a power loss may leave headers that still look valid
// over half-erased data: both magics are destroyed first.
int nor_erase_prepare(ubi_device* ubi, int pnum)
{
    size_t written;
    // Zeros can be written over existing data without an erase, because programming NOR flash only
    // clears bits.
    u32 data = 0;
    u64 addr = (u64)pnum * ubi->peb_size;

    int err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<u8*>(&data));
    if (!err) {
        addr += ubi->vid_hdr_aloffset;
        err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<u8*>(&data));
        if (!err)
            return 0;
    }

    // A failed write is fine as long as neither header can pass for valid.
    ubi_ec_hdr ec_hdr;
    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr)
        return -ENOMEM;
    // Read quietly, since a broken header is the hoped-for result. A header that reads as valid,
    // or a read that fails outright, leads to -EIO below.
    int err1 = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 0);
    ubi_free_vid_hdr(ubi, vid_hdr);
    if (err1 == UBI_READ_BAD_HDR_ECC || err1 == UBI_READ_BAD_HDR || err1 == UBI_READ_ALL_FF) {
        int err2 = ubi_io_read_ec_hdr(ubi, pnum, &ec_hdr, 0);
        if (err2 == UBI_READ_BAD_HDR_ECC || err2 == UBI_READ_BAD_HDR || err2 == UBI_READ_ALL_FF)
            return 0;
    }

    ubi_err("cannot invalidate PEB %d, write returned %d read returned %d", pnum, err, err1);
    ubi_dump_flash(ubi, pnum, 0, ubi->peb_size);
    return -EIO;
}

int validate_ec_hdr(const ubi_device* ubi, const ubi_ec_hdr* ec_hdr)
{
    // The offsets must equal those this device was attached with; otherwise the VID header and the
    // data would be looked for in the wrong places. This runs after the CRC check, so a mismatch
    // means a foreign or incompatible image and not a flipped bit.
    long long ec = be64_to_cpu(ec_hdr->ec);
    int vid_hdr_offset = be32_to_cpu(ec_hdr->vid_hdr_offset);
    int leb_start = be32_to_cpu(ec_hdr->data_offset);

    if (ec_hdr->version != UBI_VERSION) {
        ubi_err("node with incompatible UBI version found: this UBI version is %d, image version is %d",
                UBI_VERSION, (int)ec_hdr->version);
        goto bad;
    }
    if (vid_hdr_offset != ubi->vid_hdr_offset) {
        ubi_err("bad VID header offset %d, expected %d", vid_hdr_offset, ubi->vid_hdr_offset);
        goto bad;
    }
    if (leb_start != ubi->leb_start) {
        ubi_err("bad data offset %d, expected %d", leb_start, ubi->leb_start);
        goto bad;
    }
    if (ec < 0 || ec > UBI_MAX_ERASECOUNTER) {
        ubi_err("bad erase counter %lld", ec);
        goto bad;
    }
    return 0;

bad:
    ubi_err("bad EC header");
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return 1;
}

int validate_vid_hdr(const ubi_device* ubi, const ubi_vid_hdr* vid_hdr)
{
    // Fields are copied into signed ints, so a stored 0xFFFFFFFF turns into -1 and is caught by
    // the test for negative values.
    int vol_type = vid_hdr->vol_type;
    int copy_flag = vid_hdr->copy_flag;
    int vol_id = be32_to_cpu(vid_hdr->vol_id);
    int lnum = be32_to_cpu(vid_hdr->lnum);
    int compat = vid_hdr->compat;
    int data_size = be32_to_cpu(vid_hdr->data_size);
    int used_ebs = be32_to_cpu(vid_hdr->used_ebs);
    int data_pad = be32_to_cpu(vid_hdr->data_pad);
    int data_crc = be32_to_cpu(vid_hdr->data_crc);
    int usable_leb_size = ubi->leb_size - data_pad;

    if (copy_flag != 0 && copy_flag != 1) {
        ubi_err("bad copy_flag");
        goto bad;
    }
    if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0) {
        ubi_err("negative values");
        goto bad;
    }
    // Valid numbers form two ranges: user volumes below UBI_MAX_VOLUMES and internal ones from
    // UBI_INTERNAL_VOL_START. The gap between them belongs to nobody.
    if (vol_id >= UBI_MAX_VOLUMES && vol_id < UBI_INTERNAL_VOL_START) {
        ubi_err("bad vol_id");
        goto bad;
    }
    if (vol_id < UBI_INTERNAL_VOL_START && compat != 0) {
        ubi_err("bad compat");
        goto bad;
    }
    // An internal volume has to say what an implementation that does not know it should do, so
    // compat must be one of the four defined values.
    if (vol_id >= UBI_INTERNAL_VOL_START && compat != UBI_COMPAT_DELETE && compat != UBI_COMPAT_RO &&
        compat != UBI_COMPAT_PRESERVE && compat != UBI_COMPAT_REJECT) {
        ubi_err("bad compat");
        goto bad;
    }
    if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
        ubi_err("bad vol_type");
        goto bad;
    }
    if (data_pad >= ubi->leb_size / 2) {
        ubi_err("bad data_pad");
        goto bad;
    }
    // No LEB holds more than its usable size: a larger count would have
    // the data read past the PEB and past buffers of one LEB.
    if (data_size > usable_leb_size) {
        ubi_err("bad data_size");
        goto bad;
    }

    if (vol_type == UBI_VID_STATIC) {
        // The last LEB of a static volume may hold any amount of data up to
        // a full LEB, the others are full.
        if (used_ebs == 0) {
            ubi_err("zero used_ebs");
            goto bad;
        }
        if (data_size == 0) {
            ubi_err("zero data_size");
            goto bad;
        }
        // Example with used_ebs 3 and a usable size of 126976: LEBs 0 and 1 must hold exactly
        // 126976 bytes, LEB 2 between 1 and 126976, and LEB 3 is refused.
        if (lnum < used_ebs - 1) {
            if (data_size != usable_leb_size) {
                ubi_err("bad data_size");
                goto bad;
            }
        } else if (lnum != used_ebs - 1) {
            ubi_err("too high lnum");
            goto bad;
        }
    } else {
        // Size and CRC go together with copy_flag on dynamic volumes. ubi_eba_write_leb leaves all
        // three at zero; the atomic change and the copy of a LEB that holds data set them.
        if (copy_flag == 0) {
            if (data_crc != 0) {
                ubi_err("non-zero data CRC");
                goto bad;
            }
            if (data_size != 0) {
                ubi_err("non-zero data_size");
                goto bad;
            }
        } else if (data_size == 0) {
            ubi_err("zero data_size of copy");
            goto bad;
        }
        if (used_ebs != 0) {
            ubi_err("bad used_ebs");
            goto bad;
        }
    }
    return 0;

bad:
    ubi_err("bad VID header");
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return 1;
}

}  // namespace

ubi_ec_hdr* ubi_alloc_ec_hdr(const ubi_device* ubi, gfp_t gfp)
{
    // Allocates the aligned size and not just the structure, because ubi_io_write_ec_hdr writes
    // ec_hdr_alsize bytes from this address. The zeroing keeps stray memory off the flash.
    return static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, gfp));
}

ubi_vid_hdr* ubi_zalloc_vid_hdr(const ubi_device* ubi, gfp_t gfp)
{
    char* vid_hdr = static_cast<char*>(kzalloc(ubi->vid_hdr_alsize, gfp));
    if (!vid_hdr)
        return nullptr;
    // The header may start in the middle of a minimal I/O unit. The buffer covers the whole
    // aligned area and the returned pointer lies vid_hdr_shift bytes into it, so it must be freed
    // with ubi_free_vid_hdr and not with kfree.
    return reinterpret_cast<ubi_vid_hdr*>(vid_hdr + ubi->vid_hdr_shift);
}

void ubi_free_vid_hdr(const ubi_device* ubi, ubi_vid_hdr* vid_hdr)
{
    if (!vid_hdr)
        return;
    kfree(reinterpret_cast<char*>(vid_hdr) - ubi->vid_hdr_shift);
}

int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len)
{
    // Returns 0, UBI_READ_BITFLIPS when the data were corrected, or a negative error. An ECC error
    // that survives the retries still leaves the full data in buf.
    int err, retries = 0;
    size_t read;

    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ubi_assert(len > 0 && offset >= 0 && offset <= ubi->peb_size - len);

    // Stale contents must never pass for data the driver did not deliver.
    *static_cast<u8*>(buf) ^= 0xFF;

    u64 addr = (u64)pnum * ubi->peb_size + offset;
retry:
    err = mtd_read(ubi->mtd, addr, len, &read, static_cast<u8*>(buf));
    // A short read without an error code counts as a failure, so 0 promises that len bytes
    // arrived.
    if (!err && read != (size_t)len)
        err = -EIO;
    if (err) {
        // Corrected data are good, so no retry is spent on them; the positive code tells the
        // caller to have the PEB scrubbed.
        if (mtd_is_bitflip(err)) {
            ubi_msg("fixable bit-flip detected at PEB %d", pnum);
            return UBI_READ_BITFLIPS;
        }
        if (retries++ < UBI_IO_RETRIES) {
            ubi_warn("error %d%s while reading %d bytes from PEB %d:%d, read only %zd bytes, retry", err,
                     ecc_text(err), len, pnum, offset, read);
            yield();
            goto retry;
        }
        ubi_err("error %d%s while reading %d bytes from PEB %d:%d, read %zd bytes", err, ecc_text(err), len,
                pnum, offset, read);
        dump_stack();
        // Uncorrectable data reach the caller, which decides what they
        // are worth, only when all of them came; otherwise the read failed.
        if (read != (size_t)len && mtd_is_eccerr(err))
            err = -EIO;
    }
    return err;
}

int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len)
{
    size_t written;

    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ubi_assert(len > 0 && offset >= 0 && offset <= ubi->peb_size - len);
    // Flash is programmed in whole units: with a unit of 512, offset 1024 and len 1536 are
    // accepted, len 1000 is not. Rounding up is the task of the callers.
    ubi_assert(offset % ubi->hdrs_min_io_size == 0);
    ubi_assert(len % ubi->hdrs_min_io_size == 0);

    if (ubi->ro_mode) {
        ubi_err("read-only mode");
        return -EROFS;
    }

    u64 addr = (u64)pnum * ubi->peb_size + offset;
    int err = mtd_write(ubi->mtd, addr, len, &written, static_cast<const u8*>(buf));
    if (err) {
        ubi_err("error %d while writing %d bytes to PEB %d:%d, written %zd bytes", err, len, pnum, offset,
                written);
        dump_stack();
        ubi_dump_flash(ubi, pnum, offset, len);
    } else {
        ubi_assert(written == (size_t)len);
    }
    return err;
}

int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture)
{
    // Returns the number of erasures done, which is 1 normally and 4 after a passed torture test,
    // or a negative error.
    int err, ret = 0;

    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (ubi->ro_mode) {
        ubi_err("read-only mode");
        return -EROFS;
    }

    if (ubi->nor_flash) {
        // Comes before the torture test as well, because that test erases the PEB too.
        err = nor_erase_prepare(ubi, pnum);
        if (err)
            return err;
    }

    if (torture) {
        ret = torture_peb(ubi, pnum);
        if (ret < 0)
            return ret;
    }

    err = do_sync_erase(ubi, pnum);
    if (err)
        return err;
    return ret + 1;
}

int ubi_io_is_bad(const ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    // Flash without bad blocks is not asked at all. Otherwise the result is positive for a bad
    // PEB, 0 for a good one and negative when the query failed.
    if (!ubi->bad_allowed)
        return 0;

    int ret = mtd_block_isbad(ubi->mtd, (u64)pnum * ubi->peb_size);
    if (ret < 0)
        ubi_err("error %d while checking if PEB %d is bad", ret, pnum);
    return ret;
}

int ubi_io_mark_bad(const ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (ubi->ro_mode) {
        ubi_err("read-only mode");
        return -EROFS;
    }
    // Success without doing anything: such flash has no place to record a bad block.
    if (!ubi->bad_allowed)
        return 0;

    int err = mtd_block_markbad(ubi->mtd, (u64)pnum * ubi->peb_size);
    if (err)
        ubi_err("cannot mark PEB %d bad, error %d", pnum, err);
    return err;
}

int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose)
{
    // Positive results classify the header, negative ones are errors. The order of the tests
    // matters: magic first, then CRC, then the fields, which mean something only once the CRC
    // matches.
    int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    // Bit-flips and ECC errors do not stop here, since the header bytes may still be intact; the
    // magic and the CRC below decide that.
    if (read_err && read_err != UBI_READ_BITFLIPS && !mtd_is_eccerr(read_err))
        return read_err;

    u32 magic = be32_to_cpu(ec_hdr->magic);
    if (magic != UBI_EC_HDR_MAGIC) {
        // After an ECC error the bytes are not worth examining for 0xFF. The separate code tells
        // the caller that damage in the flash, and not foreign contents, explains the bad header.
        if (mtd_is_eccerr(read_err))
            return UBI_READ_BAD_HDR_ECC;

        // Nothing was ever written here.
        if (ubi_check_pattern(ec_hdr, 0xFF, UBI_EC_HDR_SIZE)) {
            if (verbose)
                ubi_warn("no EC header found at PEB %d, only 0xFF bytes", pnum);
            // An ECC error has left already, so a non-zero read_err means corrected bit-flips
            // here.
            return read_err ? UBI_READ_ALL_FF_BITFLIPS : UBI_READ_ALL_FF;
        }

        if (verbose) {
            ubi_warn("bad magic number at PEB %d: %08x instead of %08x", pnum, magic, UBI_EC_HDR_MAGIC);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return UBI_READ_BAD_HDR;
    }

    u32 crc = ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC);
    u32 hdr_crc = be32_to_cpu(ec_hdr->hdr_crc);
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_warn("bad EC header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return read_err ? UBI_READ_BAD_HDR_ECC : UBI_READ_BAD_HDR;
    }

    // The CRC matched, so the header was written this way on purpose and does not fit this device:
    // an error and not a bad-header code.
    if (validate_ec_hdr(ubi, ec_hdr)) {
        ubi_err("validation failed for PEB %d", pnum);
        return -EINVAL;
    }

    // A header that passes its CRC after an ECC error is trusted; the PEB
    // only needs scrubbing.
    return read_err ? UBI_READ_BITFLIPS : 0;
}

int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr)
{
    ec_hdr->magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
    ec_hdr->version = UBI_VERSION;
    ec_hdr->vid_hdr_offset = cpu_to_be32(ubi->vid_hdr_offset);
    ec_hdr->data_offset = cpu_to_be32(ubi->leb_start);
    ec_hdr->image_seq = cpu_to_be32(ubi->image_seq);
    // Computed last, since it covers the fields set above. The caller supplies the erase counter
    // in ec beforehand.
    ec_hdr->hdr_crc = cpu_to_be32(ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC));
    // Writes ec_hdr_alsize bytes, more than the structure may hold, so ec_hdr has to come from
    // ubi_alloc_ec_hdr.
    return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_alsize);
}

int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr, int verbose)
{
    // Steps back to the start of the aligned buffer, undoing the shift added by
    // ubi_zalloc_vid_hdr. With a shift of 512, for example, the read fills the 512 bytes in front
    // of vid_hdr too, so a plain structure on the stack must not be passed.
    void* p = reinterpret_cast<char*>(vid_hdr) - ubi->vid_hdr_shift;
    int read_err = ubi_io_read(ubi, p, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
    if (read_err && read_err != UBI_READ_BITFLIPS && !mtd_is_eccerr(read_err))
        return read_err;

    u32 magic = be32_to_cpu(vid_hdr->magic);
    if (magic != UBI_VID_HDR_MAGIC) {
        // From here the classification follows ubi_io_read_ec_hdr step by step, and callers of
        // both interpret the codes alike.
        if (mtd_is_eccerr(read_err))
            return UBI_READ_BAD_HDR_ECC;

        if (ubi_check_pattern(vid_hdr, 0xFF, UBI_VID_HDR_SIZE)) {
            if (verbose)
                ubi_warn("no VID header found at PEB %d, only 0xFF bytes", pnum);
            return read_err ? UBI_READ_ALL_FF_BITFLIPS : UBI_READ_ALL_FF;
        }

        if (verbose) {
            ubi_warn("bad magic number at PEB %d: %08x instead of %08x", pnum, magic, UBI_VID_HDR_MAGIC);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return UBI_READ_BAD_HDR;
    }

    u32 crc = ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC);
    u32 hdr_crc = be32_to_cpu(vid_hdr->hdr_crc);
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_warn("bad CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return read_err ? UBI_READ_BAD_HDR_ECC : UBI_READ_BAD_HDR;
    }

    if (validate_vid_hdr(ubi, vid_hdr)) {
        ubi_err("validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    // An ECC error is downgraded to bit-flips once CRC and fields are right. Callers such as
    // ubi_eba_read_leb then use the header and schedule the PEB for scrubbing.
    return read_err ? UBI_READ_BITFLIPS : 0;
}

int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr)
{
    // As in the read, the whole aligned area goes to the flash, starting ahead of the header when
    // there is a shift.
    void* p = reinterpret_cast<char*>(vid_hdr) - ubi->vid_hdr_shift;
    vid_hdr->magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
    vid_hdr->version = UBI_VERSION;
    // Covers the magic and version set just above and whatever the caller filled in, so a field
    // changed later, such as a new sqnum for a retry, needs another call of this function to get a
    // valid CRC.
    vid_hdr->hdr_crc = cpu_to_be32(ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC));
    return ubi_io_write(ubi, p, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
}
