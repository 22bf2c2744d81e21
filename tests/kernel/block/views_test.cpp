// Disk media events and the files of disks: polling, pending and announced
// events, the events files, the system default interval, the disk's
// attributes and the boot-time partition list.
#include "part_disk.h"
#include "../devmodel/devmodel_fixture.h"
#include <drelm/moduleparam.h>

using namespace ktblk;

extern const kernel_param __start___param[], __stop___param[];

namespace {

// What the fake drive reports, and how often it was asked.
volatile unsigned int drive_events;
int nr_checks;
unsigned int last_clearing;

unsigned int fake_check_events(gendisk*, unsigned int clearing)
{
    last_clearing = clearing;
    WRITE_ONCE(nr_checks, nr_checks + 1);
    return drive_events;
}

bool wait_checks(int n)
{
    for (int i = 0; i < 500 && READ_ONCE(nr_checks) < n; i++)
        msleep(1);
    return nr_checks >= n;
}

// A disk with media events, registered once set up.
struct [[nodiscard]] event_disk {
    ramdisk rd;
    int err;
    event_disk(unsigned int events, unsigned int async_events, const char* name = "ktev0")
    {
        drive_events = 0;
        nr_checks = 0;
        err = ramdisk_create(&rd, 64, false, name);
        if (err)
            return;
        rd.fops.check_events = fake_check_events;
        rd.disk->events = events;
        rd.disk->async_events = async_events;
        ramdisk_register(&rd);
    }
    ~event_disk() { ramdisk_destroy(&rd); }
    kobject* kobj() { return &disk_to_dev(rd.disk)->kobj; }
};

const kernel_param* find_param(const char* name)
{
    for (const kernel_param* kp = __start___param; kp < __stop___param; kp++)
        if (!strcmp(kp->name, name))
            return kp;
    return nullptr;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, disk_events, announced_once_until_cleared)
{
    dmt::uevent_capture cap;
    event_disk d(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, 0);
    KASSERT_EQ(d.err, 0);
    // Polling starts with a check at once.
    KEXPECT_TRUE(wait_checks(1));
    const char* change = "change@/block/ktev0";

    drive_events = DISK_EVENT_MEDIA_CHANGE;
    disk_flush_events(d.rd.disk, 0);
    KEXPECT_TRUE(wait_checks(2));
    msleep(5);
    KEXPECT_EQ(cap.count(change), 1);
    KEXPECT_TRUE(strstr(cap.text(cap.find(change)), "|DISK_MEDIA_CHANGE=1|") != nullptr);

    // Still pending: no second announcement.
    disk_flush_events(d.rd.disk, DISK_EVENT_EJECT_REQUEST);
    KEXPECT_TRUE(wait_checks(3));
    msleep(5);
    KEXPECT_EQ(last_clearing, (unsigned int)DISK_EVENT_EJECT_REQUEST);
    KEXPECT_EQ(cap.count(change), 1);

    // Clearing hands the pending event over; the next report is new.
    drive_events = 0;
    KEXPECT_EQ(disk_clear_events(d.rd.disk, DISK_EVENT_MEDIA_CHANGE), (unsigned int)DISK_EVENT_MEDIA_CHANGE);
    KEXPECT_EQ(disk_clear_events(d.rd.disk, DISK_EVENT_MEDIA_CHANGE), 0u);
    drive_events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    int before = nr_checks;
    disk_flush_events(d.rd.disk, 0);
    KEXPECT_TRUE(wait_checks(before + 1));
    msleep(5);
    // Both in one event, media change first.
    KEXPECT_EQ(cap.count(change), 2);
    KEXPECT_TRUE(strstr(cap.text(cap.n - 1), "|DISK_MEDIA_CHANGE=1|DISK_EJECT_REQUEST=1|") != nullptr);

    // Blocked, a flush only records what to clear.
    disk_block_events(d.rd.disk);
    before = nr_checks;
    disk_flush_events(d.rd.disk, 0);
    msleep(10);
    KEXPECT_EQ(nr_checks, before);
    disk_unblock_events(d.rd.disk);
}

KTEST_STAGE(KTEST_LATE, disk_events, files_and_intervals)
{
    {
        event_disk d(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, 0);
        KASSERT_EQ(d.err, 0);
        char* page = dmt::page;
        KEXPECT_EQ(dmt::attr_read(d.kobj(), "events", page), 27);
        KEXPECT_STREQ(page, "media_change eject_request\n");
        KEXPECT_EQ(dmt::attr_read(d.kobj(), "events_async", page), 0);
        KEXPECT_STREQ(page, "");
        dmt::attr_read(d.kobj(), "events_poll_msecs", page);
        KEXPECT_STREQ(page, "-1\n");
        struct {
            const char* text;
            long result;
        } const writes[] = {{"-1", 2}, {"0", 1}, {"-2", -EINVAL}, {"", -EINVAL}, {"abc", -EINVAL}};
        for (const auto& w : writes)
            KEXPECT_EQ(dmt::attr_write(d.kobj(), "events_poll_msecs", w.text), w.result);

        // An interval of its own: polled every 100 ms.
        KEXPECT_EQ(dmt::attr_write(d.kobj(), "events_poll_msecs", "100\n"), 4);
        int before = nr_checks;
        msleep(1050);
        KEXPECT_GE(nr_checks - before, 8);
        KEXPECT_LE(nr_checks - before, 12);
    }

    // Events the drive reports by itself are not polled at the default
    // interval; setting the default makes unblocked disks check at once.
    const kernel_param* kp = find_param("block.events_dfl_poll_msecs");
    KASSERT_TRUE(kp != nullptr);
    KEXPECT_EQ(kp->perm, 0644);
    {
        event_disk d(DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_MEDIA_CHANGE);
        KASSERT_EQ(d.err, 0);
        KEXPECT_TRUE(wait_checks(1));
        KEXPECT_EQ(kp->ops->set("50", kp), 0);
        KEXPECT_TRUE(wait_checks(2));
        int before = nr_checks;
        msleep(300);
        KEXPECT_EQ(nr_checks, before);
        KEXPECT_EQ(dmt::attr_write(d.kobj(), "events_poll_msecs", "50"), 2);
        msleep(300);
        KEXPECT_GE(nr_checks - before, 4);
        KEXPECT_EQ(kp->ops->set("x", kp), -EINVAL);
        KEXPECT_EQ(kp->ops->set("0", kp), 0);
    }

    // A disk without the operation has no events files.
    part_disk plain(64, nullptr);
    KASSERT_EQ(plain.err, 0);
    KEXPECT_FALSE(dmt::has(&disk_to_dev(plain.rd.disk)->kobj, "events"));
    KEXPECT_EQ(disk_clear_events(plain.rd.disk, DISK_EVENT_MEDIA_CHANGE), 0u);
}

KTEST_STAGE(KTEST_LATE, disk_files, attributes_and_boot_list)
{
    part_disk d(32768, "/images/msdos.img");
    KASSERT_EQ(d.err, 0);
    d.rd.disk->flags |= GENHD_FL_EXT_DEVT;
    KASSERT_EQ(d.rescan(), 0);
    // A partition of the extended major, for the boot-time list.
    KASSERT_FALSE(IS_ERR(add_partition(d.rd.disk, 20, 30000, 100, nullptr)));

    kobject* kobj = &disk_to_dev(d.rd.disk)->kobj;
    char* page = dmt::page;
    struct {
        const char* file;
        const char* shows;
    } const files[] = {
        {"range", "16\n"}, {"ext_range", "256\n"}, {"removable", "0\n"}, {"ro", "0\n"}, {"size", "32768\n"},
        {"alignment_offset", "0\n"}, {"discard_alignment", "0\n"}, {"capability", "50\n"},
        {"inflight", "       0        0\n"},
    };
    for (const auto& f : files) {
        KEXPECT_GT(dmt::attr_read(kobj, f.file, page), 0);
        KEXPECT_STREQ(page, f.shows);
    }
    // The scan's reads count on the whole disk.
    dmt::attr_read(kobj, "stat", page);
    const char* p = page;
    while (*p == ' ')
        p++;
    unsigned long reads = simple_strtoul(p, nullptr, 10);
    KEXPECT_GT(reads, 0ul);

    u64 mark = log_mark();
    printk_all_partitions();
    const char* log = log_since(mark);
    hd_struct* p20 = disk_get_part(d.rd.disk, 20);
    KASSERT_TRUE(p20 != nullptr);
    char want[96];
    auto line = [&](const char* indent, dev_t devt, unsigned long long blocks, const char* name, const char* uuid) {
        char num[16];
        if (devt & 0xf00fff00)
            snprintf(num, sizeof(num), "%03x:%05x", MAJOR(devt), MINOR(devt));
        else
            snprintf(num, sizeof(num), "%02x%02x", MAJOR(devt), MINOR(devt));
        snprintf(want, sizeof(want), "%s%-9s %10llu %s %s", indent, num, blocks, name, uuid);
        return want;
    };
    // The disk has no parent device, so no driver to name.
    KEXPECT_TRUE(strstr(log, line("", disk_devt(d.rd.disk), 16384, "ktpart0", "")) != nullptr);
    KEXPECT_TRUE(strstr(log, strcat(want, " (driver?)\n")) != nullptr);
    hd_struct* p5 = disk_get_part(d.rd.disk, 5);
    KASSERT_TRUE(p5 != nullptr);
    KEXPECT_TRUE(strstr(log, strcat(line("  ", part_devt(p5), 512, "ktpart0p5", "1234abcd-05"), "\n")) != nullptr);
    put_device(part_to_dev(p5));
    // Numbers of the extended major take the long form.
    KEXPECT_EQ(MAJOR(part_devt(p20)), BLOCK_EXT_MAJOR);
    KEXPECT_TRUE(strstr(log, strcat(line("  ", part_devt(p20), 50, "ktpart0p20", ""), "\n")) != nullptr);
    put_device(part_to_dev(p20));
}
