// The kernel interface on volumes of a test flash: the open modes and
// their exclusivity, lookups by name, the argument checks of every LEB
// operation, data surviving a detach, atomic changes, mapping and the
// volume notifiers.
#include "ubi_fixture.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// A flash with volume 0 "rootfs" (20 LEBs) and volume 3 "data" (4 LEBs).
struct [[nodiscard]] vol_fix : fix_guard {
    // Holds the first error met, starting from the base fixture's own err. Each later step runs
    // only while this is still 0, so a test that asserts it is 0 knows the flash, the attach and
    // both volumes are there.
    int setup_err;
    vol_fix()
    {
        setup_err = err;
        if (!setup_err)
            setup_err = fix_attach(&f) < 0 ? -EIO : 0;
        if (!setup_err)
            setup_err = fix_add_volume(&f, 0, "rootfs", 20);
        if (!setup_err)
            setup_err = fix_add_volume(&f, 3, "data", 4);
    }
};

// Filled by note_volume: each entry is the event code times 1000 plus the volume id, so one int
// comparison checks both. A test sets nr_events to 0 before each phase it wants to count.
int events[8];
int nr_events;
int note_volume(notifier_block*, unsigned long event, void* data)
{
    ubi_notification* nt = static_cast<ubi_notification*>(data);
    // Events past the eighth are dropped, so nr_events stops at 8.
    if (nr_events < 8)
        events[nr_events++] = (int)event * 1000 + nt->vi.vol_id;
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ubi_kapi, open_modes_exclude_each_other)
{
    vol_fix v;
    KASSERT_EQ(v.setup_err, 0);
    int n = v.f.ubi_num;

    ubi_volume_desc* rw = ubi_open_volume(n, 0, UBI_READWRITE);
    KASSERT_TRUE(!IS_ERR(rw));
    // A refused open returns an error pointer, not a descriptor, so there is nothing to close for
    // it.
    KEXPECT_EQ(PTR_ERR(ubi_open_volume(n, 0, UBI_READWRITE)), (long)-EBUSY);
    ubi_volume_desc* ro = ubi_open_volume(n, 0, UBI_READONLY);
    KEXPECT_TRUE(!IS_ERR(ro));
    KEXPECT_EQ(PTR_ERR(ubi_open_volume(n, 0, UBI_EXCLUSIVE)), (long)-EBUSY);
    ubi_close_volume(rw);
    // The writer is gone, but the one reader left is enough to refuse exclusive use.
    KEXPECT_EQ(PTR_ERR(ubi_open_volume(n, 0, UBI_EXCLUSIVE)), (long)-EBUSY);
    ubi_close_volume(ro);
    ubi_volume_desc* ex = ubi_open_volume(n, 0, UBI_EXCLUSIVE);
    KEXPECT_TRUE(!IS_ERR(ex));
    KEXPECT_EQ(PTR_ERR(ubi_open_volume(n, 0, UBI_READONLY)), (long)-EBUSY);

    // A device in use cannot be detached, unless forced.
    KEXPECT_EQ(fix_detach(&v.f), -EBUSY);
    // Closed before the table below, whose rows on volume 0 expect argument errors and not -EBUSY.
    ubi_close_volume(ex);

    // Numbers out of range give -EINVAL, numbers in range with nothing behind them give -ENODEV.
    // This geometry has 89 volume table slots, ids 0 to 88, so id 89 is invalid while id 1 is
    // merely absent. Rows with n + 1 need that device number to be unused.
    struct {
        int ubi_num, vol_id, mode;
        long want;
    } bad[] = {
        {-1, 0, UBI_READONLY, -EINVAL}, {32, 0, UBI_READONLY, -EINVAL}, {n, 0, 0, -EINVAL},
        {n, 0, 4, -EINVAL},             {n + 1, 0, UBI_READONLY, -ENODEV}, {n, 89, UBI_READONLY, -EINVAL},
        {n, -1, UBI_READONLY, -EINVAL},  {n, 1, UBI_READONLY, -ENODEV},
    };
    for (auto& b : bad)
        KEXPECT_EQ(PTR_ERR(ubi_open_volume(b.ubi_num, b.vol_id, b.mode)), b.want);

    // By name: lengths up to 127 are searched, 128 refused.
    char name[130];
    // The buffer is all 'x', so the place of the terminator sets the length: at index 127 the name
    // has 127 characters, at 128 it has 128.
    memset(name, 'x', sizeof(name));
    name[127] = '\0';
    KEXPECT_EQ(PTR_ERR(ubi_open_volume_nm(n, name, UBI_READONLY)), (long)-ENODEV);
    name[127] = 'x';
    name[128] = '\0';
    KEXPECT_EQ(PTR_ERR(ubi_open_volume_nm(n, name, UBI_READONLY)), (long)-EINVAL);
    // A prefix of an existing name must not match.
    KEXPECT_EQ(PTR_ERR(ubi_open_volume_nm(n, "dat", UBI_READONLY)), (long)-ENODEV);
    // The volume exists, so the error comes from the mode alone.
    KEXPECT_EQ(PTR_ERR(ubi_open_volume_nm(n, "data", 7)), (long)-EINVAL);
    ubi_volume_desc* d = ubi_open_volume_nm(n, "data", UBI_READONLY);
    KASSERT_TRUE(!IS_ERR(d));
    ubi_volume_info vi;
    ubi_get_volume_info(d, &vi);
    KEXPECT_EQ(vi.vol_id, 3);
    KEXPECT_EQ(vi.size, 4);
    KEXPECT_EQ(vi.usable_leb_size, 15360);
    KEXPECT_EQ(vi.used_bytes, 4LL * 15360);
    KEXPECT_EQ(vi.vol_type, UBI_DYNAMIC_VOLUME);
    KEXPECT_STREQ(vi.name, "data");
    // The minor number is the volume id plus one: 3 gives 4.
    KEXPECT_EQ(MINOR(vi.cdev), 4u);
    ubi_close_volume(d);

    ubi_device_info di;
    KEXPECT_EQ(ubi_get_device_info(n, &di), 0);
    // A PEB of 16384 bytes less the 1024 before the data leaves 15360.
    KEXPECT_EQ(di.leb_size, 15360);
    KEXPECT_EQ(di.leb_start, 1024);
    KEXPECT_EQ(di.min_io_size, 512);
    KEXPECT_EQ(ubi_get_device_info(32, &di), -EINVAL);
    KEXPECT_EQ(ubi_get_device_info(n + 1, &di), -ENODEV);
    KEXPECT_EQ(ubi_sync(n + 1), -ENODEV);
    KEXPECT_EQ(ubi_sync(n), 0);
}

KTEST_STAGE(KTEST_LATE, ubi_kapi, leb_argument_checks)
{
    vol_fix v;
    KASSERT_EQ(v.setup_err, 0);
    ubi_volume_desc* rw = ubi_open_volume(v.f.ubi_num, 0, UBI_READWRITE);
    ubi_volume_desc* ro = ubi_open_volume(v.f.ubi_num, 3, UBI_READONLY);
    KASSERT_TRUE(!IS_ERR(rw) && !IS_ERR(ro));
    char* buf = static_cast<char*>(kmalloc(15360, GFP_KERNEL));
    memset(buf, 0xA5, 15360);

    // The calls run in row order while the array is being initialised, before any result is
    // compared. The last row relies on this: the empty write to LEB 1 must have left it unmapped.
    // Volume 0 has LEBs 0 to 19, so 20 is the first bad number.
    struct {
        const char* what;
        int got, want;
    } cases[] = {
        {"write off unit", ubi_leb_write(rw, 0, buf, 100, 512), -EINVAL},
        {"write len unit", ubi_leb_write(rw, 0, buf, 0, 100), -EINVAL},
        {"write past LEB", ubi_leb_write(rw, 0, buf, 15360 - 512, 1024), -EINVAL},
        {"write lnum", ubi_leb_write(rw, 20, buf, 0, 512), -EINVAL},
        {"write negative", ubi_leb_write(rw, -1, buf, 0, 512), -EINVAL},
        {"write ro", ubi_leb_write(ro, 0, buf, 0, 512), -EROFS},
        {"write empty", ubi_leb_write(rw, 1, buf, 0, 0), 0},
        {"read lnum", ubi_leb_read(rw, 20, buf, 0, 512, 0), -EINVAL},
        {"read past LEB", ubi_leb_read(rw, 0, buf, 15000, 1000, 0), -EINVAL},
        // Offsets whose int sum with the length would wrap below the LEB size.
        {"read offset wraps", ubi_leb_read(rw, 0, buf, 0x7ffffff8, 4144, 0), -EINVAL},
        {"write offset wraps", ubi_leb_write(rw, 0, buf, 0x7ffffe00, 1024), -EINVAL},
        {"read empty", ubi_leb_read(rw, 0, buf, 0, 0, 0), 0},
        {"change len", ubi_leb_change(rw, 0, buf, 15360 + 512), -EINVAL},
        {"change unit", ubi_leb_change(rw, 0, buf, 100), -EINVAL},
        {"change ro", ubi_leb_change(ro, 0, buf, 512), -EROFS},
        {"unmap ro", ubi_leb_unmap(ro, 0), -EROFS},
        {"unmap lnum", ubi_leb_unmap(rw, 20), -EINVAL},
        {"map ro", ubi_leb_map(ro, 0), -EROFS},
        {"erase lnum", ubi_leb_erase(rw, -1), -EINVAL},
        {"is_mapped lnum", ubi_is_mapped(rw, 20), -EINVAL},
        {"is_mapped empty", ubi_is_mapped(rw, 1), 0},
    };
    // One check serves all rows, so the message names the row that failed.
    for (auto& c : cases)
        if (c.got != c.want)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: got %d, want %d", c.what, c.got, c.want);

    // An update marker makes every LEB operation refuse.
    rw->vol->upd_marker = 1;
    KEXPECT_EQ(ubi_leb_read(rw, 0, buf, 0, 512, 0), -EBADF);
    KEXPECT_EQ(ubi_leb_write(rw, 0, buf, 0, 512), -EBADF);
    KEXPECT_EQ(ubi_leb_unmap(rw, 0), -EBADF);
    KEXPECT_EQ(ubi_is_mapped(rw, 0), -EBADF);
    // Cleared so that the next checks meet the volume type and not -EBADF.
    rw->vol->upd_marker = 0;

    // Static volumes are read-only through this interface.
    rw->vol->vol_type = UBI_STATIC_VOLUME;
    // The descriptor was opened for writing, so -EROFS here comes from the volume's type, which is
    // changed in memory only.
    KEXPECT_EQ(ubi_leb_write(rw, 0, buf, 0, 512), -EROFS);
    KEXPECT_EQ(ubi_leb_unmap(rw, 0), -EROFS);
    rw->vol->vol_type = UBI_DYNAMIC_VOLUME;

    ubi_close_volume(ro);
    ubi_close_volume(rw);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, ubi_kapi, data_survive_reattach)
{
    vol_fix v;
    KASSERT_EQ(v.setup_err, 0);
    ubi_volume_desc* d = ubi_open_volume(v.f.ubi_num, 0, UBI_READWRITE);
    KASSERT_TRUE(!IS_ERR(d));
    char* buf = static_cast<char*>(kmalloc(15360, GFP_KERNEL));
    char* back = static_cast<char*>(kmalloc(15360, GFP_KERNEL));

    // Unmapped LEBs read as erased flash without touching it.
    u32 reads = v.f.rf->reads;
    KEXPECT_EQ(ubi_leb_read(d, 5, back, 0, 1024, 0), 0);
    KEXPECT_EQ(v.f.rf->reads, reads);
    KEXPECT_TRUE(ubi_check_pattern(back, 0xFF, 1024));

    // Two writes into one LEB, in order; an atomic change of another.
    for (int i = 0; i < 15360; i++)
        buf[i] = (char)(i * 7 + 1);
    KEXPECT_EQ(ubi_leb_write(d, 2, buf, 0, 4096), 0);
    // Continues where the first write ended, so bytes 0 to 6143 of LEB 2 are now written.
    KEXPECT_EQ(ubi_leb_write(d, 2, buf + 4096, 4096, 2048), 0);
    KEXPECT_EQ(ubi_is_mapped(d, 2), 1);
    KEXPECT_EQ(ubi_leb_change(d, 7, buf, 15360), 0);
    // A change replaces the whole LEB, even when the new data are shorter.
    KEXPECT_EQ(ubi_leb_change(d, 7, buf + 512, 1024), 0);
    KEXPECT_EQ(ubi_leb_map(d, 9), 0);
    // LEB 9 already has a PEB, so mapping it again is refused.
    KEXPECT_EQ(ubi_leb_map(d, 9), -EBADMSG);
    KEXPECT_EQ(ubi_leb_write(d, 11, buf, 0, 512), 0);
    KEXPECT_EQ(ubi_leb_erase(d, 11), 0);
    // The detach below would return -EBUSY with the volume still open.
    ubi_close_volume(d);

    KEXPECT_EQ(fix_detach(&v.f), 0);
    KASSERT_TRUE(fix_attach(&v.f) >= 0);
    d = ubi_open_volume_nm(v.f.ubi_num, "rootfs", UBI_READONLY);
    KASSERT_TRUE(!IS_ERR(d));

    // Reads 2048 bytes past the 4096 + 2048 written, to see that the tail still looks erased.
    KEXPECT_EQ(ubi_leb_read(d, 2, back, 0, 8192, 0), 0);
    KEXPECT_MEMEQ(back, buf, 6144);
    KEXPECT_TRUE(ubi_check_pattern(back + 6144, 0xFF, 2048));
    KEXPECT_EQ(ubi_leb_read(d, 7, back, 0, 15360, 0), 0);
    KEXPECT_MEMEQ(back, buf + 512, 1024);
    // Nothing of the first, full-length change may show behind the 1024 new bytes.
    KEXPECT_TRUE(ubi_check_pattern(back + 1024, 0xFF, 15360 - 1024));
    // A mapping without data outlives the detach, and the erased LEB 11 does not come back.
    KEXPECT_EQ(ubi_is_mapped(d, 9), 1);
    KEXPECT_EQ(ubi_is_mapped(d, 11), 0);
    // The sequence continues above the highest number found.
    ubi_device* ubi = fix_ubi(&v.f);
    // Formatting used numbers 1 and 2 for the two volume table copies, so a larger value must come
    // from the later writes.
    KEXPECT_GT(ubi->global_sqnum, 2ull);
    ubi_close_volume(d);
    kfree(buf);
    kfree(back);
}

KTEST_STAGE(KTEST_LATE, ubi_kapi, notifiers_hear_of_volumes)
{
    vol_fix v;
    KASSERT_EQ(v.setup_err, 0);
    notifier_block nb = {note_volume, nullptr, 0};
    nr_events = 0;
    // With 0 as the second argument, the volumes that already exist are announced before the call
    // returns, in order of id.
    KEXPECT_EQ(ubi_register_volume_notifier(&nb, 0), 0);
    KEXPECT_EQ(nr_events, 2);
    KEXPECT_EQ(events[0], UBI_VOLUME_ADDED * 1000 + 0);
    KEXPECT_EQ(events[1], UBI_VOLUME_ADDED * 1000 + 3);

    nr_events = 0;
    KEXPECT_EQ(fix_detach(&v.f), 0);
    KEXPECT_EQ(nr_events, 2);
    KEXPECT_EQ(events[0], UBI_VOLUME_REMOVED * 1000 + 0);
    KEXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);

    // Registered without the existing volumes: only later events.
    nr_events = 0;
    KEXPECT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
    KEXPECT_EQ(nr_events, 0);
    // The attach finds both volumes in the flash's table and announces each as it would a new one.
    KASSERT_TRUE(fix_attach(&v.f) >= 0);
    KEXPECT_EQ(nr_events, 2);
    KEXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);
}

KTEST_STAGE(KTEST_LATE, ubi_kapi, auto_resize_takes_every_free_peb)
{
    fix_guard g;
    KASSERT_EQ(g.err, 0);
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    // The volume asks for 4 PEBs but carries the auto-resize flag.
    KASSERT_EQ(fix_add_volume(&g.f, 1, "grow", 4, UBI_DYNAMIC_VOLUME, true), 0);
    ubi_device* ubi = fix_ubi(&g.f);
    // 60 available PEBs before the volume; all of them now belong to it.
    KEXPECT_EQ(ubi->volumes[1]->reserved_pebs, 60);
    KEXPECT_EQ(ubi->avail_pebs, 0);
    // The flag must be cleared once the volume has grown, or a later attach would resize it again.
    KEXPECT_EQ(ubi->vtbl[1].flags & UBI_VTBL_AUTORESIZE_FLG, 0);
    // The table is kept in the flash's big-endian form, hence the conversion.
    KEXPECT_EQ(be32_to_cpu(ubi->vtbl[1].reserved_pebs), 60u);

    // The flag is gone from the flash too: the next attach keeps the size.
    KEXPECT_EQ(fix_detach(&g.f), 0);
    KASSERT_TRUE(fix_attach(&g.f) >= 0);
    // Looked up again, as the pointer from before the detach no longer stands for the attached
    // device.
    ubi = fix_ubi(&g.f);
    KEXPECT_EQ(ubi->volumes[1]->reserved_pebs, 60);
    // -1 means that no volume is waiting to be resized.
    KEXPECT_EQ(ubi->autoresize_vol_id, -1);
}
