// Device names of the "root=" option turned into device numbers: numbers
// in both notations, the special names, disks and partitions by name with
// and without the "p" separator, and partitions by the UUID of their
// partition table, with an offset.
#include "../block/ramdisk.h"
#include "../klog.h"
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/root_dev.h>
#include <drelm/cpp.h>
#include <drelm/string.h>

namespace {

// An MSDOS partition table with two partitions and a disk signature.
void write_mbr(ramdisk* rd, u32 sig)
{
    u8* mbr = reinterpret_cast<u8*>(rd->data);
    memset(mbr, 0, 512);
    memcpy(mbr + 440, &sig, 4);
    const u32 parts[2][2] = {{64, 512}, {576, 512}};
    for (int i = 0; i < 2; i++) {
        u8* e = mbr + 446 + 16 * i;
        e[4] = 0x83;
        memcpy(e + 8, &parts[i][0], 4);
        memcpy(e + 12, &parts[i][1], 4);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, root_dev, names_to_numbers)
{
    static ramdisk a, b;
    KASSERT_EQ(ramdisk_create(&a, 2048, false, "ktroot1"), 0);
    write_mbr(&a, 0x1234abcd);
    ramdisk_register(&a);
    KASSERT_EQ(ramdisk_create(&b, 2048, false, "ktrootb"), 0);
    write_mbr(&b, 0x0badf00d);
    ramdisk_register(&b);
    dev_t da = disk_devt(a.disk), db = disk_devt(b.disk);
    auto part = [](dev_t disk, int n) { return MKDEV(MAJOR(disk), MINOR(disk) + n); };

    struct {
        const char* name;
        dev_t dev;
    } const cases[] = {
        {"803", MKDEV(8, 3)},
        {"8:3", MKDEV(8, 3)},
        {"fe00", MKDEV(254, 0)},
        {"80g", 0},
        {"8:1048576", 0},  // a minor needs more than 20 bits
        {"4096:0", 0},     // a major more than 12
        {"/dev/nfs", MKDEV(0, 255)},
        {"/dev/ram", MKDEV(1, 0)},
        {"/dev/ktroot1", da},
        {"/dev/ktroot1p2", part(da, 2)},
        {"/dev/ktrootb", db},
        {"/dev/ktrootb1", part(db, 1)},
        {"/dev/ktrootb3", part(db, 3)},  // within the disk's minors
        {"/dev/ktrootb0", 0},
        {"/dev/ktrootc1", 0},
        {"/dev/ktroot1p", 0},
        {"/dev/a-name-longer-than-thirty-one-bytes", 0},
        {"PARTUUID=1234abcd-01", part(da, 1)},
        {"PARTUUID=1234ABCD-02", part(da, 2)},
        {"PARTUUID=0badf00d-01/PARTNROFF=1", part(db, 2)},
        {"PARTUUID=0badf00d-02/PARTNROFF=1", 0},
        {"PARTUUID=deadbeef-01", 0},
    };
    for (const auto& t : cases) {
        dev_t got = name_to_dev_t(t.name);
        if (got != t.dev)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: %u:%u, expected %u:%u", t.name, MAJOR(got), MINOR(got),
                       MAJOR(t.dev), MINOR(t.dev));
    }

    // A malformed PARTUUID is reported.
    for (const char* bad : {"PARTUUID=", "PARTUUID=1234abcd-01/PARTNROFF=1x", "PARTUUID=1234abcd-01/PART"}) {
        u64 mark = klog_mark();
        KEXPECT_EQ(name_to_dev_t(bad), (dev_t)0);
        KEXPECT_TRUE(klog_has(mark, "VFS: PARTUUID= is invalid."));
    }
    ramdisk_destroy(&a);
    ramdisk_destroy(&b);
}
