// The attach scan over images changed by hand: two PEBs of one LEB, copies
// with good and bad data, damaged EC headers, foreign image sequence
// numbers, corrupted and maybe-bad PEBs, garbage flash, the two volume
// table copies, table records and static volumes.
#include "ubi_fixture.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr int LEB = 15360;
constexpr int VID = 512;

// An image with volume "v" (8 LEBs) whose LEB 0 holds a known pattern; the
// flash is detached when the constructor ends.
struct [[nodiscard]] image : fix_guard {
    int setup_err;
    int peb0 = -1;
    explicit image(int vol_type = UBI_DYNAMIC_VOLUME)
    {
        setup_err = err;
        if (!setup_err)
            setup_err = fix_attach(&f) < 0 ? -EIO : 0;
        if (!setup_err)
            setup_err = fix_add_volume(&f, 0, "v", 8, vol_type);
        if (!setup_err && vol_type == UBI_DYNAMIC_VOLUME) {
            ubi_volume_desc* d = ubi_open_volume(f.ubi_num, 0, UBI_READWRITE);
            setup_err = IS_ERR(d) ? PTR_ERR(d) : ubi_leb_write(d, 0, pattern(), 0, LEB);
            if (!IS_ERR(d)) {
                peb0 = d->vol->eba_tbl[0];
                ubi_close_volume(d);
            }
        }
        if (!setup_err)
            setup_err = ubi_wl_flush(fix_ubi(&f), -1, -1) ?: fix_detach(&f);
    }
    static char* pattern()
    {
        static char p[LEB];
        for (int i = 0; i < LEB; i++)
            p[i] = (char)(i * 13 + 5);
        return p;
    }
    u8* peb(int pnum) { return ramflash_block(f.rf, pnum); }
    ubi_vid_hdr* vid(int pnum) { return raw_vid_hdr(f.rf, pnum, VID); }
    // A PEB with an EC header and nothing else.
    int free_peb(int after = -1)
    {
        for (int p = after + 1; p < 64; p++)
            if (be32_to_cpu(vid(p)->magic) == 0xFFFFFFFF && be32_to_cpu(raw_ec_hdr(f.rf, p)->magic) == UBI_EC_HDR_MAGIC)
                return p;
        return -1;
    }
    // Copies PEB `from` over PEB `to`, keeping `to`'s EC header.
    void copy_peb(int from, int to)
    {
        memcpy(peb(to) + VID, peb(from) + VID, 16384 - VID);
    }
    int read_leb0(char* out)
    {
        ubi_volume_desc* d = ubi_open_volume(f.ubi_num, 0, UBI_READONLY);
        if (IS_ERR(d))
            return PTR_ERR(d);
        int err = ubi_leb_read(d, 0, out, 0, LEB, 0);
        ubi_close_volume(d);
        return err;
    }
    // Patches record `idx` of both volume-table copies on the flash.
    void patch_vtbl(int idx, void (*fn)(ubi_vtbl_record*))
    {
        for (int p = 0; p < 64; p++) {
            if (be32_to_cpu(vid(p)->vol_id) != (u32)UBI_LAYOUT_VOLUME_ID)
                continue;
            ubi_vtbl_record* r = reinterpret_cast<ubi_vtbl_record*>(peb(p) + 1024) + idx;
            fn(r);
            r->crc = cpu_to_be32(ubi_crc32(r, UBI_VTBL_RECORD_SIZE_CRC));
        }
    }
    int layout_peb(int copy)
    {
        for (int p = 0; p < 64; p++)
            if (be32_to_cpu(vid(p)->vol_id) == (u32)UBI_LAYOUT_VOLUME_ID && be32_to_cpu(vid(p)->lnum) == (u32)copy)
                return p;
        return -1;
    }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, ubi_scan, newer_copy_of_a_leb_wins)
{
    char* back = static_cast<char*>(kmalloc(LEB, GFP_KERNEL));
    struct {
        const char* what;
        int copy_flag;
        bool good_crc;
        bool newer_wins;
    } cases[] = {
        {"plain newer", 0, false, true},
        {"copy with good data", 1, true, true},
        {"copy with bad data", 1, false, false},
    };
    for (auto& c : cases) {
        image im;
        KASSERT_EQ(im.setup_err, 0);
        int y = im.free_peb();
        KASSERT_TRUE(y >= 0);
        im.copy_peb(im.peb0, y);
        ubi_vid_hdr* vy = im.vid(y);
        vy->sqnum = cpu_to_be64(be64_to_cpu(vy->sqnum) + 5);
        vy->copy_flag = c.copy_flag;
        if (c.copy_flag) {
            vy->data_size = cpu_to_be32(LEB);
            vy->data_crc = cpu_to_be32(ubi_crc32(image::pattern(), LEB));
        }
        raw_fix_vid_crc(vy);
        // The newer PEB's data differ from the older's in one byte.
        im.peb(y)[1024 + 100] ^= 0x01;
        if (c.good_crc)
            vy->data_crc = cpu_to_be32(ubi_crc32(im.peb(y) + 1024, LEB)), raw_fix_vid_crc(vy);

        KASSERT_TRUE(fix_attach(&im.f) >= 0);
        ubi_device* ubi = fix_ubi(&im.f);
        int want = c.newer_wins ? y : im.peb0;
        if (ubi->volumes[0]->eba_tbl[0] != want)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: LEB 0 in PEB %d, want %d", c.what,
                       ubi->volumes[0]->eba_tbl[0], want);
        KEXPECT_EQ(im.read_leb0(back), 0);
        KEXPECT_EQ(back[100] != image::pattern()[100], c.newer_wins);
        // The loser is erased.
        KEXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        KEXPECT_EQ(be32_to_cpu(im.vid(c.newer_wins ? im.peb0 : y)->magic), 0xFFFFFFFFu);
    }
    kfree(back);
}

KTEST_STAGE(KTEST_LATE, ubi_scan, equal_sequence_numbers_refuse)
{
    image im;
    KASSERT_EQ(im.setup_err, 0);
    int y = im.free_peb();
    im.copy_peb(im.peb0, y);
    KEXPECT_EQ(fix_attach(&im.f), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, ubi_scan, damaged_ec_header_with_valid_data)
{
    image im;
    KASSERT_EQ(im.setup_err, 0);
    raw_ec_hdr(im.f.rf, im.peb0)->magic = cpu_to_be32(0x12345678);
    KASSERT_TRUE(fix_attach(&im.f) >= 0);
    char* back = static_cast<char*>(kmalloc(LEB, GFP_KERNEL));
    KEXPECT_EQ(im.read_leb0(back), 0);
    KEXPECT_MEMEQ(back, image::pattern(), LEB);
    // Scrubbed: moved to a PEB with a good header, the old one erased.
    ubi_device* ubi = fix_ubi(&im.f);
    KEXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    KEXPECT_NE(ubi->volumes[0]->eba_tbl[0], im.peb0);
    KEXPECT_EQ(be32_to_cpu(raw_ec_hdr(im.f.rf, im.peb0)->magic), UBI_EC_HDR_MAGIC);
    KEXPECT_EQ(im.read_leb0(back), 0);
    KEXPECT_MEMEQ(back, image::pattern(), LEB);
    kfree(back);
}

KTEST_STAGE(KTEST_LATE, ubi_scan, image_sequence_numbers)
{
    image im;
    KASSERT_EQ(im.setup_err, 0);
    int p = im.free_peb();
    ubi_ec_hdr* ec = raw_ec_hdr(im.f.rf, p);
    u32 seq = be32_to_cpu(ec->image_seq);
    ec->image_seq = cpu_to_be32(seq + 1);
    raw_fix_ec_crc(ec);
    KEXPECT_EQ(fix_attach(&im.f), -EINVAL);
    // 0 means "not set" and fits any image.
    ec->image_seq = 0;
    raw_fix_ec_crc(ec);
    KEXPECT_TRUE(fix_attach(&im.f) >= 0);
}

KTEST_STAGE(KTEST_LATE, ubi_scan, corrupted_pebs_are_kept_up_to_a_limit)
{
    // 64 PEBs: three corrupted PEBs are too many, two are kept.
    for (int n = 1; n <= 3; n++) {
        image im;
        KASSERT_EQ(im.setup_err, 0);
        int p = -1, corrupted[3];
        for (int i = 0; i < n; i++) {
            p = im.free_peb(p);
            corrupted[i] = p;
            memset(im.vid(p), 0x5A, 64);
            memset(im.peb(p) + 1024, 0x42, 100);
        }
        // A bad VID header over erased data is a cut write: erased.
        int cut = im.free_peb(p);
        memset(im.vid(cut), 0x5A, 64);

        int num = fix_attach(&im.f);
        if (n == 3) {
            KEXPECT_EQ(num, -EINVAL);
            continue;
        }
        KASSERT_TRUE(num >= 0);
        ubi_device* ubi = fix_ubi(&im.f);
        KEXPECT_EQ(ubi->corr_peb_count, n);
        KEXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        for (int i = 0; i < n; i++)
            KEXPECT_EQ(im.peb(corrupted[i])[1024], 0x42);
        KEXPECT_EQ(be32_to_cpu(im.vid(cut)->magic), 0xFFFFFFFFu);
    }
}

KTEST_STAGE(KTEST_LATE, ubi_scan, maybe_bad_pebs_on_an_empty_flash)
{
    for (int n = 2; n <= 3; n++) {
        fix_guard g;
        KASSERT_EQ(g.err, 0);
        // Both header pages of n PEBs fail with ECC errors on every retry.
        for (int i = 0; i < n; i++) {
            ramflash_add_fault(g.f.rf, ramflash_fault::READ_ECC, (10 + i) * 32, 4);
            ramflash_add_fault(g.f.rf, ramflash_fault::READ_ECC, (10 + i) * 32 + 1, 4);
            memset(ramflash_block(g.f.rf, 10 + i), 0, 1024);
        }
        int num = fix_attach(&g.f);
        if (n == 3)
            KEXPECT_EQ(num, -EINVAL);
        else
            KEXPECT_TRUE(num >= 0);
        ramflash_clear_faults(g.f.rf);
    }
}

KTEST_STAGE(KTEST_LATE, ubi_scan, garbage_and_cut_images_are_handled)
{
    enum { RANDOM, ERASED } kinds[] = {RANDOM, ERASED};
    struct {
        const char* what;
        int from, to;  // PEBs overwritten; -1 and -2: the table copies
        int kind;
        bool attaches;
    } cases[] = {
        {"random bytes everywhere", 0, 64, RANDOM, false},
        // Both headers destroyed: what a cut erase leaves.
        {"random second half", 32, 64, RANDOM, true},
        {"second half erased", 32, 64, ERASED, true},
        {"table copy 0 erased", -1, -1, ERASED, true},
        {"both table copies erased", -2, -1, ERASED, false},
    };
    (void)kinds;
    for (auto& c : cases) {
        image im;
        KASSERT_EQ(im.setup_err, 0);
        prandom_state st = {0x1234567, 0x89abcdef, 0x5555aaaa};
        int from = c.from, to = c.to;
        if (from < 0) {
            // Table copies: PEB of copy 0, and of copy 1 too for -2.
            int p0 = im.layout_peb(0), p1 = im.layout_peb(1);
            memset(im.peb(p0), 0xFF, 16384);
            if (from == -2)
                memset(im.peb(p1), 0xFF, 16384);
            from = to = 0;
        }
        for (int p = from; p < to; p++) {
            if (c.kind == RANDOM)
                prandom_bytes_state(&st, im.peb(p), 16384);
            else
                memset(im.peb(p), 0xFF, 16384);
        }
        int num = fix_attach(&im.f);
        if ((num >= 0) != c.attaches)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: attach gave %d", c.what, num);
    }
}

KTEST_STAGE(KTEST_LATE, ubi_scan, volume_table_copies)
{
    // A damaged second copy is rewritten from the first, and the other way.
    for (int bad = 0; bad < 3; bad++) {
        image im;
        KASSERT_EQ(im.setup_err, 0);
        if (bad != 1)
            im.peb(im.layout_peb(1))[1024 + 5] ^= 0xFF;
        if (bad != 0)
            im.peb(im.layout_peb(0))[1024 + 5] ^= 0xFF;
        int num = fix_attach(&im.f);
        if (bad == 2) {
            KEXPECT_EQ(num, -EINVAL);
            continue;
        }
        KASSERT_TRUE(num >= 0);
        ubi_device* ubi = fix_ubi(&im.f);
        KEXPECT_TRUE(ubi->volumes[0] != nullptr);
        KEXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        KEXPECT_EQ(fix_detach(&im.f), 0);
        // Both copies agree again.
        KEXPECT_MEMEQ(im.peb(im.layout_peb(0)) + 1024, im.peb(im.layout_peb(1)) + 1024, 172 * 89);
        KEXPECT_TRUE(fix_attach(&im.f) >= 0);
    }
}

KTEST_STAGE(KTEST_LATE, ubi_scan, inconsistent_table_records)
{
    struct {
        const char* what;
        void (*fn)(ubi_vtbl_record*);
        bool attaches;
    } cases[] = {
        {"empty slot with a name", [](ubi_vtbl_record* r) { memset(r, 0, 172); r->name[0] = 'x'; }, false},
        {"duplicate name", [](ubi_vtbl_record* r) {
             r->reserved_pebs = cpu_to_be32(2);
             r->alignment = cpu_to_be32(1);
             r->vol_type = UBI_VID_DYNAMIC;
             r->name_len = cpu_to_be16(1);
             r->name[0] = 'v';
         }, false},
        {"prefix of a name", [](ubi_vtbl_record* r) {
             r->reserved_pebs = cpu_to_be32(2);
             r->alignment = cpu_to_be32(1);
             r->vol_type = UBI_VID_DYNAMIC;
             r->name_len = cpu_to_be16(2);
             memcpy(r->name, "vv", 2);
         }, true},
        {"bad data_pad", [](ubi_vtbl_record* r) {
             r->reserved_pebs = cpu_to_be32(2);
             r->alignment = cpu_to_be32(2048);
             r->vol_type = UBI_VID_DYNAMIC;
             r->name_len = cpu_to_be16(1);
             r->name[0] = 'w';
         }, false},
        {"name_len beyond its name", [](ubi_vtbl_record* r) {
             r->reserved_pebs = cpu_to_be32(2);
             r->alignment = cpu_to_be32(1);
             r->vol_type = UBI_VID_DYNAMIC;
             r->name_len = cpu_to_be16(3);
             r->name[0] = 'w';
         }, false},
        {"more PEBs than the flash", [](ubi_vtbl_record* r) {
             r->reserved_pebs = cpu_to_be32(100);
             r->alignment = cpu_to_be32(1);
             r->vol_type = UBI_VID_DYNAMIC;
             r->name_len = cpu_to_be16(1);
             r->name[0] = 'w';
         }, true},
        // 2^30 LEB entries of 4 bytes: a size of 2^32 would wrap to 0.
        {"LEB table size wraps", [](ubi_vtbl_record* r) {
             r->reserved_pebs = cpu_to_be32(0x40000000);
             r->alignment = cpu_to_be32(1);
             r->vol_type = UBI_VID_DYNAMIC;
             r->name_len = cpu_to_be16(1);
             r->name[0] = 'w';
         }, false},
    };
    for (auto& c : cases) {
        image im;
        KASSERT_EQ(im.setup_err, 0);
        im.patch_vtbl(2, c.fn);
        int num = fix_attach(&im.f);
        if ((num >= 0) != c.attaches)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: attach gave %d", c.what, num);
    }
}

KTEST_STAGE(KTEST_LATE, ubi_scan, static_volumes)
{
    image im(UBI_STATIC_VOLUME);
    KASSERT_EQ(im.setup_err, 0);
    KASSERT_TRUE(fix_attach(&im.f) >= 0);
    ubi_device* ubi = fix_ubi(&im.f);
    ubi_volume* vol = ubi->volumes[0];
    // Three LEBs of data, the last one 1000 bytes.
    for (int l = 0; l < 3; l++)
        KASSERT_EQ(ubi_eba_write_leb_st(ubi, vol, l, image::pattern(), l == 2 ? 1000 : LEB, 3), 0);
    int peb1 = vol->eba_tbl[1];
    KEXPECT_EQ(fix_detach(&im.f), 0);
    KASSERT_TRUE(fix_attach(&im.f) >= 0);
    ubi = fix_ubi(&im.f);
    vol = ubi->volumes[0];
    KEXPECT_EQ(vol->used_ebs, 3);
    KEXPECT_EQ(vol->last_eb_bytes, 1000);
    KEXPECT_EQ(vol->used_bytes, 2LL * LEB + 1000);

    char* back = static_cast<char*>(kmalloc(LEB, GFP_KERNEL));
    ubi_volume_desc* d = ubi_open_volume(im.f.ubi_num, 0, UBI_READONLY);
    KASSERT_TRUE(!IS_ERR(d));
    KEXPECT_EQ((int)vol->checked, 1);
    KEXPECT_EQ((int)vol->corrupted, 0);
    KEXPECT_EQ(ubi_leb_read(d, 2, back, 0, 1000, 1), 0);
    KEXPECT_MEMEQ(back, image::pattern(), 1000);
    KEXPECT_EQ(ubi_leb_read(d, 2, back, 0, 1001, 0), -EINVAL);
    KEXPECT_EQ(ubi_leb_read(d, 3, back, 0, 512, 0), -EINVAL);

    // An uncorrectable read switches to checking; the CRC vouches for the
    // data and the PEB is scrubbed.
    ramflash_add_fault(im.f.rf, ramflash_fault::READ_ECC, (u32)(vol->eba_tbl[0] * 32 + 2), 4);
    KEXPECT_EQ(ubi_leb_read(d, 0, back, 0, LEB, 0), 0);
    KEXPECT_MEMEQ(back, image::pattern(), LEB);

    // Data that do not match their CRC mark the volume corrupted.
    im.peb(vol->eba_tbl[2])[1024 + 10] ^= 0x10;
    KEXPECT_EQ(ubi_leb_read(d, 2, back, 0, 1000, 1), -EBADMSG);
    KEXPECT_EQ((int)vol->corrupted, 1);
    ubi_close_volume(d);
    KEXPECT_EQ(fix_detach(&im.f), 0);

    // A missing LEB is found at attach.
    memset(im.peb(peb1), 0xFF, 16384);
    KASSERT_TRUE(fix_attach(&im.f) >= 0);
    KEXPECT_EQ((int)fix_ubi(&im.f)->volumes[0]->corrupted, 1);
    kfree(back);
}

// The last LEB of a static volume whose header counts more data than a
// LEB holds: the header is refused, and attach with it, before a check of
// the volume reads that much into a buffer of one LEB.
KTEST_STAGE(KTEST_LATE, ubi_scan, static_data_size_past_the_leb)
{
    for (int size : {LEB + 2048, 0x7ffffc00}) {
        image im(UBI_STATIC_VOLUME);
        KASSERT_EQ(im.setup_err, 0);
        KASSERT_TRUE(fix_attach(&im.f) >= 0);
        ubi_device* ubi = fix_ubi(&im.f);
        ubi_volume* vol = ubi->volumes[0];
        for (int l = 0; l < 2; l++)
            KASSERT_EQ(ubi_eba_write_leb_st(ubi, vol, l, image::pattern(), l == 1 ? 1000 : LEB, 2), 0);
        int last = vol->eba_tbl[1];
        KEXPECT_EQ(fix_detach(&im.f), 0);
        ubi_vid_hdr* vh = im.vid(last);
        vh->data_size = cpu_to_be32(size);
        raw_fix_vid_crc(vh);
        int num = fix_attach(&im.f);
        if (num >= 0) {
            ktest_fail(__ktest, __FILE__, __LINE__, "data_size %d: attached, last LEB of %d bytes", size,
                       fix_ubi(&im.f)->volumes[0]->last_eb_bytes);
            KEXPECT_EQ(fix_detach(&im.f), 0);
        }
    }
}
