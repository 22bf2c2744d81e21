// Attaching UBI to RAM-backed test flashes: formatting an empty device,
// the geometry derived from the flash, refused arguments, the volume
// table's two copies and their repair, and the choices the scan makes.
#include "ubi_fixture.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/mtd/partitions.h>
#include <drelm/slab.h>
#include <drelm/string.h>

KTEST_STAGE(KTEST_LATE, ubi_attach, empty_flash_is_formatted)
{
    fix_guard g;
    KASSERT_EQ(g.err, 0);
    int num = fix_attach(&g.f);
    KASSERT_TRUE((num) >= (0));
    ubi_device* ubi = fix_ubi(&g.f);
    KASSERT_TRUE(ubi != nullptr);

    KEXPECT_EQ(ubi->vid_hdr_offset, 512);
    KEXPECT_EQ(ubi->leb_start, 1024);
    KEXPECT_EQ(ubi->leb_size, 15360);
    KEXPECT_EQ(ubi->vtbl_slots, 89);
    KEXPECT_EQ(ubi->good_peb_count, 64);
    // Layout volume, wear-levelling and EBA reserves.
    KEXPECT_EQ(ubi->avail_pebs, 60);
    KEXPECT_EQ(ubi->vol_count, 1);
    KEXPECT_NE(ubi->image_seq, 0);

    // The two table copies: the first two PEBs of the erase list, with
    // the mean counter plus one and sequence numbers 1 and 2.
    for (int copy = 0; copy < 2; copy++) {
        ubi_ec_hdr* ec = raw_ec_hdr(g.f.rf, copy);
        ubi_vid_hdr* vid = raw_vid_hdr(g.f.rf, copy, 512);
        KEXPECT_EQ(be32_to_cpu(ec->magic), UBI_EC_HDR_MAGIC);
        KEXPECT_EQ(be64_to_cpu(ec->ec), 1ull);
        KEXPECT_EQ((int)be32_to_cpu(ec->image_seq), ubi->image_seq);
        KEXPECT_EQ(be32_to_cpu(vid->vol_id), (u32)UBI_LAYOUT_VOLUME_ID);
        KEXPECT_EQ(be32_to_cpu(vid->lnum), (u32)copy);
        KEXPECT_EQ(be64_to_cpu(vid->sqnum), (u64)copy + 1);
        KEXPECT_EQ(vid->compat, UBI_COMPAT_REJECT);
    }

    // The rest is erased in the background.
    KEXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    KEXPECT_EQ(be64_to_cpu(raw_ec_hdr(g.f.rf, 63)->ec), 1ull);
    KEXPECT_EQ(be32_to_cpu(raw_vid_hdr(g.f.rf, 63, 512)->magic), 0xFFFFFFFFu);

    // A second attach finds the same image.
    int seq = ubi->image_seq;
    KEXPECT_EQ(fix_detach(&g.f), 0);
    KASSERT_TRUE((fix_attach(&g.f)) >= (0));
    ubi = fix_ubi(&g.f);
    KEXPECT_EQ(ubi->image_seq, seq);
    KEXPECT_EQ(ubi->avail_pebs, 60);
    KEXPECT_EQ(ubi->mean_ec, 1);
}

KTEST_STAGE(KTEST_LATE, ubi_attach, geometry_from_the_flash)
{
    struct {
        ramflash_geometry geo;
        int vid_hdr_offset;  // requested
        int want_vid, want_aligned, want_data, want_err;
    } cases[] = {
        // 2048-byte pages with 512-byte sub-pages, and without.
        {{.eb_size = 0x20000, .page_size = 2048, .oob_size = 64, .nr_blocks = 8, .ecc_strength = 4, .subpage_shift = 2},
         0, 512, 512, 2048, 0},
        {{.eb_size = 0x20000, .page_size = 2048, .oob_size = 64, .nr_blocks = 8, .ecc_strength = 4}, 0, 2048, 2048, 4096, 0},
        // NOR: byte writes.
        {{.eb_size = 0x20000, .page_size = 1, .oob_size = 0, .nr_blocks = 8, .type = MTD_TYPE_NOR, .no_bad_blocks = true},
         0, 64, 64, 128, 0},
        // A VID header shift must be a multiple of 4.
        {{.eb_size = 0x20000, .page_size = 2048, .oob_size = 64, .nr_blocks = 8, .ecc_strength = 4, .subpage_shift = 2},
         2049, 0, 0, 0, -EINVAL},
        {{.eb_size = 0x20000, .page_size = 2048, .oob_size = 64, .nr_blocks = 8, .ecc_strength = 4, .subpage_shift = 2},
         2052, 2052, 2048, 4096, 0},
    };
    for (auto& c : cases) {
        fix_guard g(c.geo);
        KASSERT_EQ(g.err, 0);
        int num = fix_attach(&g.f, c.vid_hdr_offset);
        if (c.want_err) {
            KEXPECT_EQ(num, c.want_err);
            continue;
        }
        KASSERT_TRUE((num) >= (0));
        ubi_device* ubi = fix_ubi(&g.f);
        KEXPECT_EQ(ubi->vid_hdr_offset, c.want_vid);
        KEXPECT_EQ(ubi->vid_hdr_aloffset, c.want_aligned);
        KEXPECT_EQ(ubi->leb_start, c.want_data);
        KEXPECT_EQ(ubi->leb_size, 0x20000 - c.want_data);
        KEXPECT_EQ(ubi->max_erroneous, 16);
    }
}

KTEST_STAGE(KTEST_LATE, ubi_attach, refused_arguments)
{
    fix_guard g;
    KASSERT_EQ(g.err, 0);
    KEXPECT_EQ(fix_attach(&g.f, 0, 769), -EINVAL);
    KASSERT_TRUE((fix_attach(&g.f, 0, 768)) >= (0));

    // One MTD device, one UBI device.
    mtd_info* mtd = get_mtd_device(&g.f.rf->mtd, -1);
    mutex_lock(&ubi_devices_mutex);
    KEXPECT_EQ(ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0), -EEXIST);
    KEXPECT_EQ(ubi_attach_mtd_dev(mtd, g.f.ubi_num, 0, 0), -EEXIST);
    KEXPECT_EQ(ubi_detach_mtd_dev(32, 0), -EINVAL);
    KEXPECT_EQ(ubi_detach_mtd_dev(31, 0), -EINVAL);
    mutex_unlock(&ubi_devices_mutex);
    put_mtd_device(mtd);

    // A volume emulated as flash cannot carry UBI again.
    fix_guard emu;
    KASSERT_EQ(emu.err, 0);
    mtd = get_mtd_device(&emu.f.rf->mtd, -1);
    mutex_lock(&ubi_devices_mutex);
    KEXPECT_EQ(ubi_attach_mtd_dev(mtd, 32, 0, 0), -EINVAL);
    KEXPECT_EQ(ubi_attach_mtd_dev(mtd, g.f.ubi_num, 0, 0), -EEXIST);
    mutex_unlock(&ubi_devices_mutex);
    put_mtd_device(mtd);
    emu.f.rf->mtd.type = MTD_TYPE_UBI;
    KEXPECT_EQ(fix_attach(&emu.f), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, ubi_attach, bad_peb_limit_rounds_up)
{
    // The limit counts PEBs of the whole chip a partition lies on.
    struct {
        u32 blocks;
        int per1024, want;
    } cases[] = {{2048, 20, 40}, {2000, 20, 40}, {2048, 0, 0}, {1024, 1, 1}};
    for (auto& c : cases) {
        ramflash_geometry geo = {.eb_size = 4096, .page_size = 512, .oob_size = 16, .nr_blocks = c.blocks,
                                 .ecc_strength = 4};
        ramflash* master = ramflash_new(geo, "kt-chip");
        KASSERT_TRUE(master != nullptr);
        const mtd_partition part[] = {{"kt-ubipart", 64 * 4096, 0, 0, nullptr}};
        KASSERT_EQ(add_mtd_partitions(&master->mtd, part, 1), 0);
        mtd_info* mtd = get_mtd_device_nm("kt-ubipart");
        KASSERT_TRUE(!IS_ERR(mtd));
        mutex_lock(&ubi_devices_mutex);
        int num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, c.per1024);
        if (KEXPECT_GE(num, 0)) {
            ubi_device* ubi = ubi_get_device(num);
            KEXPECT_EQ(ubi->bad_peb_limit, c.want);
            // The reserve takes what it can of the 60 available PEBs.
            KEXPECT_EQ(ubi->beb_rsvd_pebs, min(c.want, 60));
            ubi_put_device(ubi);
            KEXPECT_EQ(ubi_detach_mtd_dev(num, 0), 0);
        } else {
            put_mtd_device(mtd);
        }
        mutex_unlock(&ubi_devices_mutex);
        KEXPECT_EQ(del_mtd_partitions(&master->mtd), 0);
        ramflash_free(master);
    }
}
