// UBI under flash faults: corrected bitflips scheduling a scrub, failed
// writes recovered to another PEB and tortured, PEBs going bad against the
// reserve, uncorrectable data, worn-out erase counters and the read-only
// switch.
#include "ubi_fixture.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr int LEB = 15360;

// A flash with one volume "v" of 16 LEBs open for writing.
struct [[nodiscard]] open_vol : fix_guard {
    ubi_volume_desc* d = nullptr;
    char* buf = nullptr;
    char* back = nullptr;
    int setup_err;
    explicit open_vol(int max_beb = 0)
    {
        setup_err = err;
        if (!setup_err)
            setup_err = fix_attach(&f, 0, max_beb) < 0 ? -EIO : 0;
        if (!setup_err)
            setup_err = fix_add_volume(&f, 0, "v", 16);
        if (!setup_err) {
            // The attach's pending erases are done before faults are set.
            ubi_wl_flush(fix_ubi(&f), -1, -1);
            d = ubi_open_volume(f.ubi_num, 0, UBI_READWRITE);
            setup_err = IS_ERR(d) ? PTR_ERR(d) : 0;
        }
        buf = static_cast<char*>(kmalloc(LEB, GFP_KERNEL));
        back = static_cast<char*>(kmalloc(LEB, GFP_KERNEL));
        for (int i = 0; i < LEB; i++)
            buf[i] = (char)(i ^ (i >> 8));
    }
    ~open_vol()
    {
        if (!setup_err)
            ubi_close_volume(d);
        kfree(buf);
        kfree(back);
    }
    ubi_device* ubi() { return fix_ubi(&f); }
    int peb(int lnum) { return d->vol->eba_tbl[lnum]; }
    // The page of the flash holding byte `ofs` of a LEB's data.
    u32 page_of(int lnum, int ofs) { return (u32)(peb(lnum) * 16384 + 1024 + ofs) / 512; }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, ubi_faults, bitflips_move_the_data)
{
    open_vol v;
    KASSERT_EQ(v.setup_err, 0);
    KASSERT_EQ(ubi_leb_write(v.d, 3, v.buf, 0, LEB), 0);
    int old = v.peb(3);
    int old_ec = v.ubi()->lookuptbl[old]->ec;

    // Corrected below the threshold: nothing happens.
    ramflash_add_fault(v.f.rf, ramflash_fault::READ_FLIPS, v.page_of(3, 1024), 1, 3);
    KEXPECT_EQ(ubi_leb_read(v.d, 3, v.back, 0, LEB, 0), 0);
    KEXPECT_EQ(ubi_wl_flush(v.ubi(), -1, -1), 0);
    KEXPECT_EQ(v.peb(3), old);

    // At the threshold the read still succeeds and the PEB is scrubbed.
    ramflash_add_fault(v.f.rf, ramflash_fault::READ_FLIPS, v.page_of(3, 1024), 1, 4);
    KEXPECT_EQ(ubi_leb_read(v.d, 3, v.back, 0, LEB, 0), 0);
    KEXPECT_MEMEQ(v.back, v.buf, LEB);
    KEXPECT_EQ(ubi_wl_flush(v.ubi(), -1, -1), 0);
    KEXPECT_NE(v.peb(3), old);
    KEXPECT_EQ(v.ubi()->lookuptbl[old]->ec, old_ec + 1);
    memset(v.back, 0, LEB);
    KEXPECT_EQ(ubi_leb_read(v.d, 3, v.back, 0, LEB, 0), 0);
    KEXPECT_MEMEQ(v.back, v.buf, LEB);

    // The copy carries its data's CRC, so an attach can judge it.
    ubi_vid_hdr* vid = raw_vid_hdr(v.f.rf, v.peb(3), 512);
    KEXPECT_EQ(vid->copy_flag, 1);
    KEXPECT_EQ(be32_to_cpu(vid->data_size), (u32)LEB);
    KEXPECT_EQ(be32_to_cpu(vid->data_crc), ubi_crc32(v.buf, LEB));

    // Uncorrectable data of a dynamic volume reach the caller; when the
    // flash stops short of them, nothing does and the read fails.
    ramflash_add_fault(v.f.rf, ramflash_fault::READ_ECC, v.page_of(3, 0), 4);
    KEXPECT_EQ(ubi_leb_read(v.d, 3, v.back, 0, 512, 0), -EBADMSG);
    KEXPECT_MEMEQ(v.back, v.buf, 512);
    ramflash_add_fault(v.f.rf, ramflash_fault::READ_ECC_SHORT, v.page_of(3, 2048), 4);
    KEXPECT_EQ(ubi_leb_read(v.d, 3, v.back, 0, 4096, 0), -EIO);
    ramflash_clear_faults(v.f.rf);
    KEXPECT_EQ(v.ubi()->ro_mode, 0);
}

KTEST_STAGE(KTEST_LATE, ubi_faults, failed_write_is_recovered)
{
    open_vol v;
    KASSERT_EQ(v.setup_err, 0);
    KASSERT_EQ(ubi_leb_write(v.d, 5, v.buf, 0, 4096), 0);
    int old = v.peb(5);
    int old_ec = v.ubi()->lookuptbl[old]->ec;

    // The next program into the PEB fails: the LEB moves, the data below
    // the failed offset with it.
    ramflash_add_fault(v.f.rf, ramflash_fault::WRITE_FAIL, v.page_of(5, 4096), 1);
    KEXPECT_EQ(ubi_leb_write(v.d, 5, v.buf + 4096, 4096, 2048), 0);
    KEXPECT_NE(v.peb(5), old);
    KEXPECT_EQ(ubi_leb_read(v.d, 5, v.back, 0, 8192, 0), 0);
    KEXPECT_MEMEQ(v.back, v.buf, 6144);
    KEXPECT_TRUE(ubi_check_pattern(v.back + 6144, 0xFF, 2048));

    // The old PEB is tortured (three erases), passes and is erased for use.
    KEXPECT_EQ(ubi_wl_flush(v.ubi(), -1, -1), 0);
    KEXPECT_EQ(v.ubi()->lookuptbl[old]->ec, old_ec + 4);
    KEXPECT_EQ(v.f.rf->bad[old], 0);
    KEXPECT_EQ(v.ubi()->ro_mode, 0);
}

KTEST_STAGE(KTEST_LATE, ubi_faults, fresh_pebs_failing_four_times_go_read_only)
{
    open_vol v;
    KASSERT_EQ(v.setup_err, 0);
    // The failures must meet this test's writes, not background work.
    v.ubi()->thread_enabled = 0;
    // Three bad PEBs in a row are survived: the fourth attempt succeeds.
    v.f.rf->fail_next_writes = 3;
    KEXPECT_EQ(ubi_leb_write(v.d, 0, v.buf, 0, 512), 0);
    KEXPECT_EQ(ubi_leb_read(v.d, 0, v.back, 0, 512, 0), 0);
    KEXPECT_MEMEQ(v.back, v.buf, 512);
    KEXPECT_EQ(v.ubi()->ro_mode, 0);
    // The three are tortured and pass.
    KEXPECT_EQ(ubi_wl_flush(v.ubi(), -1, -1), 0);

    v.f.rf->fail_next_writes = 4;
    KEXPECT_EQ(ubi_leb_write(v.d, 1, v.buf, 0, 512), -EIO);
    KEXPECT_EQ(v.ubi()->ro_mode, 1);
    KEXPECT_EQ(ubi_leb_write(v.d, 2, v.buf, 0, 512), -EROFS);
    KEXPECT_EQ(ubi_leb_unmap(v.d, 0), -EROFS);
    v.f.rf->fail_next_writes = 0;
}

KTEST_STAGE(KTEST_LATE, ubi_faults, bad_pebs_use_the_reserve)
{
    // 64 PEBs and 20 per 1024: a reserve of 2.
    open_vol v(20);
    KASSERT_EQ(v.setup_err, 0);
    KEXPECT_EQ(v.ubi()->beb_rsvd_pebs, 2);
    int avail = v.ubi()->avail_pebs;

    for (int round = 0; round < 3; round++) {
        KASSERT_EQ(ubi_leb_write(v.d, 4, v.buf, 0, 512), 0);
        int pnum = v.peb(4);
        // Every erase of the PEB fails from now on.
        ramflash_add_fault(v.f.rf, ramflash_fault::ERASE_FAIL, pnum, -1);
        KEXPECT_EQ(ubi_leb_unmap(v.d, 4), 0);
        KEXPECT_EQ(ubi_wl_flush(v.ubi(), -1, -1), 0);
        KEXPECT_EQ(v.f.rf->bad[pnum], 1);
        KEXPECT_EQ(v.ubi()->bad_peb_count, round + 1);
        KEXPECT_EQ(v.ubi()->good_peb_count, 64 - round - 1);
    }
    // Two from the reserve, the third from the available PEBs.
    KEXPECT_EQ(v.ubi()->beb_rsvd_pebs, 0);
    KEXPECT_EQ(v.ubi()->avail_pebs, avail - 1);
    KEXPECT_EQ(v.ubi()->ro_mode, 0);

    // The next attach knows them as bad.
    ramflash_clear_faults(v.f.rf);
    ubi_close_volume(v.d);
    KEXPECT_EQ(fix_detach(&v.f), 0);
    KASSERT_TRUE(fix_attach(&v.f, 0, 20) >= 0);
    KEXPECT_EQ(v.ubi()->bad_peb_count, 3);
    v.d = ubi_open_volume(v.f.ubi_num, 0, UBI_READWRITE);
    KASSERT_TRUE(!IS_ERR(v.d));
}

KTEST_STAGE(KTEST_LATE, ubi_faults, no_reserve_and_no_free_peb_goes_read_only)
{
    open_vol v;
    KASSERT_EQ(v.setup_err, 0);
    v.ubi()->avail_pebs = 0;
    KASSERT_EQ(ubi_leb_write(v.d, 4, v.buf, 0, 512), 0);
    int pnum = v.peb(4);
    ramflash_add_fault(v.f.rf, ramflash_fault::ERASE_FAIL, pnum, -1);
    KEXPECT_EQ(ubi_leb_unmap(v.d, 4), 0);
    KEXPECT_NE(ubi_wl_flush(v.ubi(), -1, -1), 0);
    KEXPECT_EQ(v.ubi()->ro_mode, 1);
    KEXPECT_EQ(v.f.rf->bad[pnum], 0);
    ramflash_clear_faults(v.f.rf);
}

KTEST_STAGE(KTEST_LATE, ubi_faults, worn_out_counter_goes_read_only)
{
    open_vol v;
    KASSERT_EQ(v.setup_err, 0);
    KASSERT_EQ(ubi_leb_write(v.d, 6, v.buf, 0, 512), 0);
    int pnum = v.peb(6);
    ubi_close_volume(v.d);
    KASSERT_EQ(fix_detach(&v.f), 0);

    ubi_ec_hdr* ec = raw_ec_hdr(v.f.rf, pnum);
    ec->ec = cpu_to_be64(UBI_MAX_ERASECOUNTER);
    raw_fix_ec_crc(ec);
    KASSERT_TRUE(fix_attach(&v.f) >= 0);
    v.d = ubi_open_volume(v.f.ubi_num, 0, UBI_READWRITE);
    KASSERT_TRUE(!IS_ERR(v.d));
    KEXPECT_EQ(v.ubi()->max_ec, (int)UBI_MAX_ERASECOUNTER);

    KEXPECT_EQ(ubi_leb_unmap(v.d, 6), 0);
    KEXPECT_EQ(ubi_wl_flush(v.ubi(), -1, -1), -EINVAL);
    KEXPECT_EQ(v.ubi()->ro_mode, 1);
}
