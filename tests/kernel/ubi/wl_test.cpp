// Wear-levelling on small test flashes whose erase counters the tests set
// by hand: which free PEB a writer gets, the threshold that starts a move,
// flushes of one LEB's works, the background thread giving up after too
// many failed works, and the volume table's renaming of records.
#include "ubi_fixture.h"

#include <drelm/timer.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// 8 PEBs: the two table copies, a volume of `lebs` LEBs written in full,
// and the rest free; every counter then set: used ones to used_ec, the
// free ones from free_ecs in PEB order. Detached when done.
struct [[nodiscard]] counted : fix_guard {
    int setup_err;
    int free_pebs[8];
    int nr_free = 0;
    counted(int lebs, int used_ec, const int* free_ecs, ramflash_geometry geo)
        : fix_guard(geo)
    {
        setup_err = err;
        if (!setup_err)
            setup_err = fix_attach(&f) < 0 ? -EIO : 0;
        if (!setup_err)
            setup_err = fix_add_volume(&f, 0, "v", lebs);
        if (!setup_err) {
            ubi_volume_desc* d = ubi_open_volume(f.ubi_num, 0, UBI_READWRITE);
            char* buf = static_cast<char*>(kzalloc(512, GFP_KERNEL));
            for (int l = 0; !IS_ERR(d) && l < lebs; l++)
                setup_err = setup_err ?: ubi_leb_write(d, l, buf, 0, 512);
            kfree(buf);
            if (!IS_ERR(d))
                ubi_close_volume(d);
            setup_err = setup_err ?: ubi_wl_flush(fix_ubi(&f), -1, -1) ?: fix_detach(&f);
        }
        if (setup_err)
            return;
        for (int p = 0; p < (int)geo.nr_blocks; p++) {
            ubi_ec_hdr* ec = raw_ec_hdr(f.rf, p);
            bool is_free = be32_to_cpu(raw_vid_hdr(f.rf, p, 512)->magic) == 0xFFFFFFFF;
            int value = is_free ? free_ecs[nr_free] : used_ec;
            if (is_free)
                free_pebs[nr_free++] = p;
            ec->ec = cpu_to_be64(value);
            raw_fix_ec_crc(ec);
        }
    }
};

constexpr ramflash_geometry eight = {.eb_size = 16384, .page_size = 512, .oob_size = 16, .nr_blocks = 8,
                                     .ecc_strength = 4};

}  // namespace

KTEST_STAGE(KTEST_LATE, ubi_wl, writers_get_a_middle_or_a_low_counter)
{
    // Free counters 10, 20 and 9000 spread too far: the highest one below
    // the lowest plus 4096 is taken.
    const int spread[] = {10, 20, 9000};
    counted c(3, 15, spread, eight);
    KASSERT_EQ(c.setup_err, 0);
    KASSERT_EQ(c.nr_free, 3);
    KASSERT_TRUE(fix_attach(&c.f) >= 0);
    ubi_device* ubi = fix_ubi(&c.f);
    int pnum = ubi_wl_get_peb(ubi);
    KEXPECT_EQ(pnum, c.free_pebs[1]);
    KEXPECT_EQ(ubi_wl_put_peb(ubi, -1, -1, pnum, 0), 0);
    KEXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    KEXPECT_EQ(fix_detach(&c.f), 0);

    // Close counters: the tree's root, a middle one.
    const int close[] = {100, 150, 200};
    counted m(3, 100, close, eight);
    KASSERT_EQ(m.setup_err, 0);
    KASSERT_TRUE(fix_attach(&m.f) >= 0);
    ubi = fix_ubi(&m.f);
    KEXPECT_EQ(ubi_wl_get_peb(ubi), m.free_pebs[1]);
}

KTEST_STAGE(KTEST_LATE, ubi_wl, threshold_starts_a_move)
{
    // Lowest used counter 100 and one free PEB: 4195 is not enough, 4196 is.
    const int free_counters[] = {4195, 4196};
    for (int free_ec : free_counters) {
        const int ecs[] = {free_ec};
        counted c(5, 100, ecs, eight);
        KASSERT_EQ(c.setup_err, 0);
        KASSERT_EQ(c.nr_free, 1);
        KASSERT_TRUE(fix_attach(&c.f) >= 0);
        KEXPECT_EQ(ubi_wl_flush(fix_ubi(&c.f), -1, -1), 0);
        bool moved = be32_to_cpu(raw_vid_hdr(c.f.rf, c.free_pebs[0], 512)->magic) == UBI_VID_HDR_MAGIC;
        KEXPECT_EQ(moved, free_ec == 4196);
        KEXPECT_EQ(fix_ubi(&c.f)->ro_mode, 0);
    }
}

KTEST_STAGE(KTEST_LATE, ubi_wl, flush_of_one_leb)
{
    fix_guard g;
    KASSERT_EQ(g.err, 0);
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    KASSERT_EQ(fix_add_volume(&g.f, 0, "v", 4), 0);
    ubi_device* ubi = fix_ubi(&g.f);
    KASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    ubi_volume_desc* d = ubi_open_volume(g.f.ubi_num, 0, UBI_READWRITE);
    KASSERT_TRUE(!IS_ERR(d));
    char* buf = static_cast<char*>(kzalloc(512, GFP_KERNEL));
    KEXPECT_EQ(ubi_leb_write(d, 1, buf, 0, 512), 0);
    KEXPECT_EQ(ubi_leb_write(d, 2, buf, 0, 512), 0);
    int p1 = d->vol->eba_tbl[1], p2 = d->vol->eba_tbl[2];

    // The thread is held off: the erases wait in the queue.
    ubi->thread_enabled = 0;
    KEXPECT_EQ(ubi_leb_unmap(d, 1), 0);
    KEXPECT_EQ(ubi_leb_unmap(d, 2), 0);
    KEXPECT_EQ(ubi->works_count, 2);
    KEXPECT_EQ(ubi_wl_flush(ubi, 0, 2), 0);
    KEXPECT_EQ(ubi->works_count, 1);
    KEXPECT_EQ(be32_to_cpu(raw_vid_hdr(g.f.rf, p2, 512)->magic), 0xFFFFFFFFu);
    KEXPECT_EQ(be32_to_cpu(raw_vid_hdr(g.f.rf, p1, 512)->magic), UBI_VID_HDR_MAGIC);
    // ubi_leb_erase waits for its own erase.
    KEXPECT_EQ(ubi_leb_write(d, 3, buf, 0, 512), 0);
    int p3 = d->vol->eba_tbl[3];
    KEXPECT_EQ(ubi_leb_erase(d, 3), 0);
    KEXPECT_EQ(be32_to_cpu(raw_vid_hdr(g.f.rf, p3, 512)->magic), 0xFFFFFFFFu);
    KEXPECT_EQ(ubi_flush(g.f.ubi_num, -1, -1), 0);
    KEXPECT_EQ(ubi->works_count, 0);
    ubi->thread_enabled = 1;
    ubi_close_volume(d);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, ubi_wl, thread_gives_up_after_failed_works)
{
    fix_guard g;
    KASSERT_EQ(g.err, 0);
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    ubi_device* ubi = fix_ubi(&g.f);
    KASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);

    // An erase refused as busy is queued again, and fails again.
    g.f.rf->erase_error = -EBUSY;
    int pnum = ubi_wl_get_peb(ubi);
    KASSERT_TRUE(pnum >= 0);
    KEXPECT_EQ(ubi_wl_put_peb(ubi, -1, -1, pnum, 0), 0);
    // Each failed erase is retried with pauses first: the thread needs a
    // few seconds for its failures in a row.
    for (int i = 0; i < 1000 && ubi->thread_enabled; i++)
        msleep(10);
    KEXPECT_EQ(ubi->thread_enabled, 0);
    KEXPECT_EQ(ubi->ro_mode, 1);
    g.f.rf->erase_error = 0;
}

KTEST_STAGE(KTEST_LATE, ubi_wl, table_records_renamed_and_removed)
{
    fix_guard g;
    KASSERT_EQ(g.err, 0);
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    KASSERT_EQ(fix_add_volume(&g.f, 0, "old", 2), 0);
    KASSERT_EQ(fix_add_volume(&g.f, 1, "gone", 2), 0);
    ubi_device* ubi = fix_ubi(&g.f);

    ubi_rename_entry re[2] = {};
    LIST_HEAD(rename_list);
    re[0].desc = ubi_open_volume(g.f.ubi_num, 0, UBI_EXCLUSIVE);
    re[0].new_name_len = 3;
    memcpy(re[0].new_name, "new", 4);
    re[1].desc = ubi_open_volume(g.f.ubi_num, 1, UBI_EXCLUSIVE);
    re[1].remove = 1;
    KASSERT_TRUE(!IS_ERR(re[0].desc) && !IS_ERR(re[1].desc));
    list_add_tail(&re[0].list, &rename_list);
    list_add_tail(&re[1].list, &rename_list);
    mutex_lock(&ubi->device_mutex);
    KEXPECT_EQ(ubi_vtbl_rename_volumes(ubi, &rename_list), 0);
    mutex_unlock(&ubi->device_mutex);
    ubi_close_volume(re[0].desc);
    ubi_close_volume(re[1].desc);

    KEXPECT_EQ(fix_detach(&g.f), 0);
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    ubi = fix_ubi(&g.f);
    KASSERT_TRUE(ubi->volumes[0] != nullptr);
    KEXPECT_STREQ(ubi->volumes[0]->name, "new");
    KEXPECT_TRUE(ubi->volumes[1] == nullptr);
    KEXPECT_EQ(ubi->vol_count, 2);
}
