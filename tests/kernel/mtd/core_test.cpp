// The flash device registry over RAM-backed devices: numbering and reuse,
// users, lookups, busy removal, the validating operations with their
// -EUCLEAN rule, /proc/mtd and the class attributes.
#include "ramflash.h"
#include "../proc/proc_test_util.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/mtd/partitions.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uio.h>

namespace {

constexpr ramflash_geometry small_nand = {.eb_size = 16384, .page_size = 512, .oob_size = 16,
                                          .nr_blocks = 8, .ecc_strength = 4};

// A registered device, removed again when the case ends.
struct [[nodiscard]] reg_flash {
    ramflash* rf;
    int err;
    explicit reg_flash(const char* name, ramflash_geometry geo = small_nand)
    {
        rf = ramflash_new(geo, name);
        err = rf ? (add_mtd_device(&rf->mtd) ? -ENODEV : 0) : -ENOMEM;
    }
    ~reg_flash()
    {
        if (!err)
            del_mtd_device(&rf->mtd);
        ramflash_free(rf);
    }
};

struct notified {
    int adds[32], removes[32];  // room for the board's flash partitions too
    int nr_adds, nr_removes;
};
notified note_a, note_b;

void a_add(mtd_info* mtd) { note_a.adds[note_a.nr_adds++ & 31] = mtd->index; }
void a_remove(mtd_info* mtd) { note_a.removes[note_a.nr_removes++ & 31] = mtd->index; }
void b_add(mtd_info* mtd) { note_b.adds[note_b.nr_adds++ & 31] = mtd->index; }
void b_remove(mtd_info* mtd) { note_b.removes[note_b.nr_removes++ & 31] = mtd->index; }

int erase_calls;
void count_erase(erase_info*) { erase_calls++; }

}  // namespace

KTEST_STAGE(KTEST_LATE, mtd_core, numbers_are_smallest_free_and_reused)
{
    ramflash* a = ramflash_new(small_nand, "kt-a");
    KASSERT_TRUE(a != nullptr);
    KASSERT_EQ(add_mtd_device(&a->mtd), 0);
    reg_flash b("kt-b");
    KASSERT_EQ(b.err, 0);
    int ia = a->mtd.index, ib = b.rf->mtd.index;
    KEXPECT_LT(ia, ib);
    KEXPECT_EQ(a->mtd.dev.devt, MKDEV(90, 2 * ia));
    KEXPECT_EQ(a->mtd.erasesize_shift, 14u);
    KEXPECT_EQ(a->mtd.writesize_mask, 511u);
    // 0 at registration takes the ECC strength.
    KEXPECT_EQ(a->mtd.bitflip_threshold, 4u);
    KEXPECT_EQ(del_mtd_device(&a->mtd), 0);
    KEXPECT_EQ(del_mtd_device(&a->mtd), -ENODEV);
    ramflash_free(a);

    reg_flash c("kt-c");
    KASSERT_EQ(c.err, 0);
    KEXPECT_EQ(c.rf->mtd.index, ia);
    KEXPECT_EQ(b.rf->mtd.index, ib);
}

KTEST_STAGE(KTEST_LATE, mtd_core, users_are_told_in_number_order)
{
    reg_flash d0("kt-n0"), d1("kt-n1"), d2("kt-n2");
    KASSERT_EQ(d2.err, 0);
    // A gap: the middle device goes away.
    int gone = d1.rf->mtd.index;
    KASSERT_EQ(del_mtd_device(&d1.rf->mtd), 0);
    d1.err = -1;

    note_a = {};
    note_b = {};
    mtd_notifier na = {a_add, a_remove, {}};
    mtd_notifier nb = {b_add, b_remove, {}};
    register_mtd_user(&na);
    int base = note_a.nr_adds;
    KEXPECT_GE(base, 2);
    // Ascending numbers, without the gap.
    for (int i = 1; i < base; i++)
        KEXPECT_LT(note_a.adds[i - 1], note_a.adds[i]);
    for (int i = 0; i < base; i++)
        KEXPECT_NE(note_a.adds[i], gone);

    register_mtd_user(&nb);
    note_a.nr_adds = note_b.nr_adds = 0;
    reg_flash late("kt-late");
    KASSERT_EQ(late.err, 0);
    KEXPECT_EQ(note_a.nr_adds, 1);
    KEXPECT_EQ(note_b.nr_adds, 1);
    KEXPECT_EQ(note_a.adds[0], late.rf->mtd.index);

    KEXPECT_EQ(unregister_mtd_user(&nb), 0);
    KEXPECT_EQ(unregister_mtd_user(&na), 0);
    KEXPECT_GE(note_a.nr_removes, 3);
}

KTEST_STAGE(KTEST_LATE, mtd_core, lookups_and_busy_removal)
{
    reg_flash x("kt-same"), y("kt-same");
    KASSERT_EQ(y.err, 0);

    KEXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, -1)), (long)-ENODEV);
    KEXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, -7)), (long)-ENODEV);
    KEXPECT_EQ(PTR_ERR(get_mtd_device(&x.rf->mtd, y.rf->mtd.index)), (long)-ENODEV);
    KEXPECT_EQ(PTR_ERR(get_mtd_device_nm("kt-none")), (long)-ENODEV);

    mtd_info* m = get_mtd_device(&x.rf->mtd, -1);
    KEXPECT_TRUE(m == &x.rf->mtd);
    put_mtd_device(m);

    mtd_info* same = get_mtd_device_nm("kt-same");
    KASSERT_TRUE(!IS_ERR(same));
    KEXPECT_EQ(same->index, min(x.rf->mtd.index, y.rf->mtd.index));
    KEXPECT_EQ(same->usecount, 1);

    note_a = {};
    mtd_notifier na = {a_add, a_remove, {}};
    register_mtd_user(&na);
    note_a.nr_removes = 0;
    KEXPECT_EQ(del_mtd_device(same), -EBUSY);
    // The users were told anyway; the device stays.
    KEXPECT_EQ(note_a.nr_removes, 1);
    KEXPECT_TRUE(get_mtd_device(same, same->index) == same);
    put_mtd_device(same);
    put_mtd_device(same);
    KEXPECT_EQ(same->usecount, 0);
    unregister_mtd_user(&na);
}

KTEST_STAGE(KTEST_LATE, mtd_core, wrappers_check_before_the_driver)
{
    ramflash_geometry geo = small_nand;
    geo.no_bad_blocks = true;
    reg_flash f("kt-wrap", geo);
    KASSERT_EQ(f.err, 0);
    mtd_info* mtd = &f.rf->mtd;
    u8* buf = static_cast<u8*>(kmalloc(1024, GFP_KERNEL));
    size_t retlen = 99;

    u32 reads = f.rf->reads;
    KEXPECT_EQ(mtd_read(mtd, 0, 0, &retlen, buf), 0);
    KEXPECT_EQ(retlen, 0u);
    KEXPECT_EQ(f.rf->reads, reads);
    KEXPECT_EQ(mtd_read(mtd, mtd->size - 512, 512, &retlen, buf), 0);
    KEXPECT_EQ(retlen, 512u);
    KEXPECT_EQ(mtd_read(mtd, mtd->size - 512, 513, &retlen, buf), -EINVAL);
    KEXPECT_EQ(mtd_read(mtd, mtd->size + 1, 0, &retlen, buf), -EINVAL);

    // Write permission comes from the flags, not the slot.
    mtd->flags &= ~MTD_FLAG_WRITEABLE;
    KEXPECT_EQ(mtd_write(mtd, 0, 512, &retlen, buf), -EROFS);
    erase_info ei = {};
    ei.mtd = mtd;
    ei.len = mtd->erasesize;
    KEXPECT_EQ(mtd_erase(mtd, &ei), -EROFS);
    mtd->flags |= MTD_FLAG_WRITEABLE;

    // An empty erase completes at once.
    erase_calls = 0;
    ei = {};
    ei.mtd = mtd;
    ei.callback = count_erase;
    u32 erases = f.rf->erases;
    KEXPECT_EQ(mtd_erase(mtd, &ei), 0);
    KEXPECT_EQ(ei.state, ERASE_STATE_DONE);
    KEXPECT_EQ(erase_calls, 1);
    KEXPECT_EQ(f.rf->erases, erases);
    KEXPECT_EQ(ei.fail_addr, MTD_FAIL_ADDR_UNSET);

    KEXPECT_EQ(mtd_block_isbad(mtd, 12345), 0);
    KEXPECT_EQ(mtd_block_markbad(mtd, 0), -EOPNOTSUPP);
    KEXPECT_EQ(mtd_lock(mtd, 0, 1), -EOPNOTSUPP);
    KEXPECT_EQ(mtd_panic_write(mtd, 0, 1, &retlen, buf), -EOPNOTSUPP);

    // Vectors without a writev slot: written one after the other.
    memset(buf, 0x5a, 1024);
    kvec v[3] = {{buf, 512}, {buf, 0}, {buf + 512, 512}};
    KEXPECT_EQ(mtd_writev(mtd, v, 3, mtd->erasesize, &retlen), 0);
    KEXPECT_EQ(retlen, 1024u);
    KEXPECT_EQ(ramflash_block(f.rf, 1)[1023], 0x5a);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, mtd_core, corrected_bitflips_become_euclean)
{
    reg_flash ecc("kt-ecc");
    ramflash_geometry plain_geo = small_nand;
    plain_geo.ecc_strength = 0;
    reg_flash plain("kt-noecc", plain_geo);
    KASSERT_EQ(plain.err, 0);
    u8 buf[512];
    size_t retlen;

    struct {
        u32 threshold;
        int flips;  // 0: a clean read
        int want;
    } cases[] = {{4, 3, 0}, {4, 4, -EUCLEAN}, {1, 1, -EUCLEAN}, {1, 0, 0}, {0, 0, -EUCLEAN}};
    for (auto& c : cases) {
        ecc.rf->mtd.bitflip_threshold = c.threshold;
        if (c.flips)
            ramflash_add_fault(ecc.rf, ramflash_fault::READ_FLIPS, 2, 1, c.flips);
        KEXPECT_EQ(mtd_read(&ecc.rf->mtd, 1024, 512, &retlen, buf), c.want);
        KEXPECT_EQ(retlen, 512u);
    }
    // Uncorrectable data come back as read, with -EBADMSG.
    ramflash_add_fault(ecc.rf, ramflash_fault::READ_ECC, 2, 1);
    KEXPECT_EQ(mtd_read(&ecc.rf->mtd, 1024, 512, &retlen, buf), -EBADMSG);
    KEXPECT_EQ(retlen, 512u);

    // Without ECC the count never matters.
    plain.rf->mtd.bitflip_threshold = 0;
    ramflash_add_fault(plain.rf, ramflash_fault::READ_FLIPS, 0, 1, 5);
    KEXPECT_EQ(mtd_read(&plain.rf->mtd, 0, 512, &retlen, buf), 0);
}

KTEST_STAGE(KTEST_LATE, mtd_core, proc_and_class_attributes)
{
    reg_flash f("kt-attrs");
    KASSERT_EQ(f.err, 0);
    f.rf->mtd.type = 5;
    kernel_ds_guard ds;
    sys_mkdir("/kt-mtd-proc", 0755);
    KASSERT_EQ(sys_mount("proc", "/kt-mtd-proc", "proc", 0, nullptr), 0);
    sys_mkdir("/kt-mtd-sys", 0755);
    KASSERT_EQ(sys_mount("sysfs", "/kt-mtd-sys", "sysfs", 0, nullptr), 0);

    char* text = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    char line[80];
    KEXPECT_GT(fs_read_file("/kt-mtd-proc/mtd", text, 4096), 0);
    KEXPECT_TRUE(!strncmp(text, "dev:    size   erasesize  name\n", 31));
    snprintf(line, sizeof(line), "mtd%d: 00020000 00004000 \"kt-attrs\"\n", f.rf->mtd.index);
    KEXPECT_TRUE(strstr(text, line) != nullptr);

    struct {
        const char* attr;
        const char* want;
    } cases[] = {
        {"type", "unknown\n"},   {"flags", "0x400\n"},     {"size", "131072\n"},
        {"erasesize", "16384\n"}, {"writesize", "512\n"},   {"subpagesize", "512\n"},
        {"oobsize", "16\n"},      {"numeraseregions", "0\n"}, {"name", "kt-attrs\n"},
        {"ecc_strength", "4\n"},  {"bitflip_threshold", "4\n"},
    };
    char path[96];
    for (auto& c : cases) {
        snprintf(path, sizeof(path), "/kt-mtd-sys/class/mtd/mtd%d/%s", f.rf->mtd.index, c.attr);
        KEXPECT_GT(fs_read_file(path, text, 4096), 0);
        KEXPECT_STREQ(text, c.want);
    }
    snprintf(path, sizeof(path), "/kt-mtd-sys/class/mtd/mtd%dro/dev", f.rf->mtd.index);
    KEXPECT_GT(fs_read_file(path, text, 4096), 0);
    snprintf(line, sizeof(line), "90:%d\n", 2 * f.rf->mtd.index + 1);
    KEXPECT_STREQ(text, line);

    // The threshold takes any base and refuses text.
    snprintf(path, sizeof(path), "/kt-mtd-sys/class/mtd/mtd%d/bitflip_threshold", f.rf->mtd.index);
    KEXPECT_EQ(proc_write(path, "0x10", 4), 4);
    KEXPECT_EQ(f.rf->mtd.bitflip_threshold, 16u);
    KEXPECT_EQ(proc_write(path, "010\n", 4), 4);
    KEXPECT_EQ(f.rf->mtd.bitflip_threshold, 8u);
    KEXPECT_EQ(proc_write(path, "many", 4), -EINVAL);
    KEXPECT_EQ(f.rf->mtd.bitflip_threshold, 8u);

    sys_umount("/kt-mtd-sys", 0);
    sys_umount("/kt-mtd-proc", 0);
    fs_settle();
    kfree(text);
}

KTEST_STAGE(KTEST_LATE, mtd_core, transfer_buffer_size)
{
    ramflash_geometry geo = small_nand;
    geo.page_size = 2048;
    ramflash* rf = ramflash_new(geo);
    KASSERT_TRUE(rf != nullptr);
    size_t size = 10 << 20;
    void* p = mtd_kmalloc_up_to(&rf->mtd, &size);
    KEXPECT_TRUE(p != nullptr);
    // Never above the largest allocation; memory is plentiful here.
    KEXPECT_EQ(size, (size_t)(4 << 20));
    kfree(p);
    size = 100;
    p = mtd_kmalloc_up_to(&rf->mtd, &size);
    KEXPECT_EQ(size, 100u);
    kfree(p);
    ramflash_free(rf);
}
