// /sys mounted and used through the file system calls: attribute files,
// binary files, links, groups and directories of test objects, and the
// fixed parts the driver model publishes.
#include "../fs/fs_test_util.h"

#include <drelm/errno.h>
#include <drelm/kobject.h>
#include <drelm/ktest.h>
#include <drelm/mount.h>
#include <drelm/slab.h>
#include <drelm/sysfs.h>

namespace {

constexpr const char* MNT = "/kt-sys";

bool mounted;

void mount_sysfs()
{
    if (mounted)
        return;
    sys_mkdir(MNT, 0755);
    mounted = sys_mount("sysfs", MNT, "sysfs", 0, nullptr) == 0;
}

// Counters and answers of the test attributes.
int shows;
int stores;
size_t stored_len;
char stored_last;
char stored_at_4095;

ssize_t val_show(kobject*, kobj_attribute*, char* buf)
{
    shows++;
    return snprintf(buf, 4096, "value %d\n", shows);
}

ssize_t val_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
    stores++;
    stored_len = count;
    stored_last = count ? buf[count - 1] : 0;
    stored_at_4095 = count >= 4095 ? buf[4095] : 1;
    return count;
}

kobj_attribute val_attr = {{"val", 0644}, val_show, val_store};
kobj_attribute ro_attr = {{"ro", 0444}, val_show, val_store};

size_t bin_asked;
ssize_t bin_read(file*, kobject*, bin_attribute*, char* buf, loff_t off, size_t count)
{
    bin_asked = count;
    for (size_t i = 0; i < count; i++)
        buf[i] = (char)('a' + (off + i) % 26);
    return count;
}
ssize_t bin_write(file*, kobject*, bin_attribute*, char*, loff_t, size_t count) { return count; }

bin_attribute blob = {{"blob", 0644}, 100, nullptr, bin_read, nullptr, nullptr};
bin_attribute wonly = {{"wonly", 0600}, 0, nullptr, nullptr, bin_write, nullptr};

struct [[nodiscard]] test_obj {
    kobject* k;
    explicit test_obj(const char* name, kobject* parent = nullptr)
        : k(kobject_create_and_add(name, parent))
    {
    }
    ~test_obj() { kobject_put(k); }
};

scratch_path sys(const char* rest) { return scratch_path(MNT, rest); }

}  // namespace

KTEST_STAGE(KTEST_LATE, sysfs, mount_and_fixed_tree)
{
    kernel_ds_guard ds;
    mount_sysfs();
    KASSERT_TRUE(mounted);
    static char buf[256];
    static const struct {
        const char* path;
        const char* text;
    } files[] = {
        {"devices/system/cpu/online", "0-1\n"},
        {"devices/system/cpu/possible", "0-1\n"},
        {"devices/system/cpu/offline", "\n"},
        {"devices/system/cpu/kernel_max", "1\n"},
    };
    for (auto& f : files) {
        long n = fs_read_file(sys(f.path), buf, sizeof(buf));
        if (n < 0 || strcmp(buf, f.text))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: %ld \"%s\"", f.path, n, n < 0 ? "" : buf);
    }
    // The system bus of the processors sits in /sys/devices/system.
    KEXPECT_EQ(sys_readlink(sys("bus/cpu"), buf, sizeof(buf)), -EINVAL);
    for (const char* d : {"bus", "class", "dev/char", "dev/block", "firmware", "fs", "devices/platform"}) {
        long err;
        stat_result st = fs_lstat(sys(d), &err);
        if (err || !S_ISDIR(st.sr_mode))
            ktest_fail(__ktest, __FILE__, __LINE__, "/sys/%s: %ld", d, err);
    }
}

// Start-up registers one device per present processor on the cpu bus.
KTEST_STAGE(KTEST_LATE, sysfs, processor_devices)
{
    kernel_ds_guard ds;
    mount_sysfs();
    KASSERT_TRUE(mounted);
    for (const char* d : {"devices/system/cpu/cpu0", "devices/system/cpu/cpu1"}) {
        long err;
        stat_result st = fs_lstat(sys(d), &err);
        if (err || !S_ISDIR(st.sr_mode))
            ktest_fail(__ktest, __FILE__, __LINE__, "/sys/%s: %ld", d, err);
    }
    long err;
    fs_lstat(sys("devices/system/cpu/cpu2"), &err);
    KEXPECT_EQ(err, -ENOENT);
}

KTEST_STAGE(KTEST_LATE, sysfs, attribute_files)
{
    kernel_ds_guard ds;
    mount_sysfs();
    KASSERT_TRUE(mounted);
    test_obj o("kt-attr");
    KASSERT_TRUE(o.k);
    KASSERT_EQ(sysfs_create_file(o.k, &val_attr.attr), 0);
    KASSERT_EQ(sysfs_create_file(o.k, &ro_attr.attr), 0);
    KEXPECT_EQ(sysfs_create_file(o.k, &val_attr.attr), -EEXIST);

    // Byte-wise reads return one snapshot; a read at offset 0 refreshes it.
    shows = 0;
    long fd = sys_open(sys("kt-attr/val"), O_RDWR, 0);
    KASSERT_TRUE(fd >= 0);
    char text[16] = {};
    for (int i = 0; i < 8; i++)
        KEXPECT_EQ(sys_read(fd, text + i, 1), 1L);
    KEXPECT_EQ(sys_read(fd, text + 8, 4), 0L);
    KEXPECT_STREQ(text, "value 1\n");
    KEXPECT_EQ(shows, 1);
    KEXPECT_EQ(sys_pread64(fd, text, 8, 0, 0, 0), 8L);
    KEXPECT_EQ(shows, 2);

    // Writes: nothing for 0 bytes, at most 4095 bytes ending in a NUL.
    static char big[5000];
    memset(big, 'x', sizeof(big));
    stores = 0;
    KEXPECT_EQ(sys_write(fd, big, 0), 0L);
    KEXPECT_EQ(stores, 0);
    KEXPECT_EQ(sys_pwrite64(fd, big, sizeof(big), 0, 0, 0), 4095L);
    KEXPECT_EQ(stores, 1);
    KEXPECT_EQ(stored_len, 4095u);
    KEXPECT_EQ(stored_at_4095, 0);
    sys_close(fd);
    fs_settle();

    // A read-only file stays so even with a store routine.
    KEXPECT_EQ(sys_open(sys("kt-attr/ro"), O_WRONLY, 0), -EACCES);
    long err;
    stat_result st = fs_lstat(sys("kt-attr/val"), &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(st.sr_size, 4096);
    KEXPECT_EQ(st.sr_mode & 07777, 0644);

    // A changed mode shows in later lookups.
    KEXPECT_EQ(sysfs_chmod_file(o.k, &ro_attr.attr, 0400), 0);
    st = fs_lstat(sys("kt-attr/ro"), &err);
    KEXPECT_EQ(st.sr_mode & 07777, 0400);

    sysfs_remove_file(o.k, &val_attr.attr);
    KEXPECT_EQ(sys_open(sys("kt-attr/val"), O_RDONLY, 0), -ENOENT);
}

KTEST_STAGE(KTEST_LATE, sysfs, creating_several_files_is_all_or_nothing)
{
    mount_sysfs();
    static kobj_attribute a = {{"a", 0444}, val_show, nullptr};
    static kobj_attribute b = {{"b", 0444}, val_show, nullptr};
    static kobj_attribute dup = {{"val", 0444}, val_show, nullptr};
    static const attribute* list[] = {&a.attr, &b.attr, &dup.attr, nullptr};
    test_obj o("kt-files");
    KASSERT_TRUE(o.k);
    KASSERT_EQ(sysfs_create_file(o.k, &val_attr.attr), 0);
    KEXPECT_EQ(sysfs_create_files(o.k, list), -EEXIST);
    kernel_ds_guard ds;
    long err;
    fs_lstat(sys("kt-files/a"), &err);
    KEXPECT_EQ(err, -ENOENT);
    fs_lstat(sys("kt-files/b"), &err);
    KEXPECT_EQ(err, -ENOENT);
    stat_result st = fs_lstat(sys("kt-files/val"), &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(st.sr_mode & 07777, 0644);
}

KTEST_STAGE(KTEST_LATE, sysfs, binary_files)
{
    kernel_ds_guard ds;
    mount_sysfs();
    test_obj o("kt-bin");
    KASSERT_TRUE(o.k);
    KASSERT_EQ(sysfs_create_bin_file(o.k, &blob), 0);
    KASSERT_EQ(sysfs_create_bin_file(o.k, &wonly), 0);
    long err;
    stat_result st = fs_lstat(sys("kt-bin/blob"), &err);
    KEXPECT_EQ(st.sr_size, 100);

    long fd = sys_open(sys("kt-bin/blob"), O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    char buf[64];
    KEXPECT_EQ(sys_pread64(fd, buf, 50, 0, 90, 0), 10L);
    KEXPECT_EQ(bin_asked, 10u);
    KEXPECT_EQ(buf[0], (char)('a' + 90 % 26));
    KEXPECT_EQ(sys_pread64(fd, buf, 50, 0, 101, 0), 0L);
    sys_close(fd);
    KEXPECT_EQ(sys_open(sys("kt-bin/wonly"), O_RDONLY, 0), -EACCES);
    fd = sys_open(sys("kt-bin/wonly"), O_WRONLY, 0);
    KEXPECT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_write(fd, "abc", 3), 3L);
    sys_close(fd);
    fs_settle();
    sysfs_remove_bin_file(o.k, &blob);
    sysfs_remove_bin_file(o.k, &wonly);
}

KTEST_STAGE(KTEST_LATE, sysfs, links_follow_their_targets)
{
    kernel_ds_guard ds;
    mount_sysfs();
    test_obj top("kt-top");
    test_obj a("kt-a", top.k);
    test_obj b("kt-b", a.k);
    test_obj other("kt-other", top.k);
    KASSERT_TRUE(top.k && a.k && b.k && other.k);
    static char buf[128];
    static const struct {
        kobject** dir;
        kobject** target;
        const char* name;
        const char* path;
        const char* text;
    } cases[] = {
        {nullptr, &top.k, "kt-rootlink", "kt-rootlink", "kt-top"},
        {&other.k, &b.k, "to-b", "kt-top/kt-other/to-b", "../kt-a/kt-b"},
        {&b.k, &other.k, "up", "kt-top/kt-a/kt-b/up", "../../kt-other"},
    };
    for (auto& c : cases) {
        kobject* dir = c.dir ? *c.dir : nullptr;
        KEXPECT_EQ(sysfs_create_link(dir, *c.target, c.name), 0);
        long n = sys_readlink(sys(c.path), buf, sizeof(buf) - 1);
        buf[n > 0 ? n : 0] = '\0';
        if (strcmp(buf, c.text))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: \"%s\"", c.path, buf);
    }
    KEXPECT_EQ(sysfs_create_link_nowarn(other.k, b.k, "to-b"), -EEXIST);

    // After a move the same link reads the new place.
    KEXPECT_EQ(kobject_move(b.k, other.k), 0);
    long n = sys_readlink(sys("kt-top/kt-other/to-b"), buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    KEXPECT_STREQ(buf, "kt-b");
    KEXPECT_EQ(sysfs_rename_link(other.k, b.k, "to-b", "to-b2"), 0);
    KEXPECT_EQ(sys_readlink(sys("kt-top/kt-other/to-b2"), buf, sizeof(buf)), 4L);
    sysfs_remove_link(nullptr, "kt-rootlink");
    sysfs_remove_link(other.k, "to-b2");
    sysfs_remove_link(b.k, "up");
}

namespace {

kobj_attribute g1 = {{"g1", 0444}, val_show, nullptr};
kobj_attribute g2 = {{"g2", 0444}, val_show, nullptr};
attribute* group_attrs[] = {&g1.attr, &g2.attr, nullptr};
umode_t visible_answer[2];

umode_t group_visible(kobject*, attribute*, int n) { return visible_answer[n]; }

attribute_group named_group = {"grp", group_visible, group_attrs};

}  // namespace

KTEST_STAGE(KTEST_LATE, sysfs, groups_and_visibility)
{
    kernel_ds_guard ds;
    mount_sysfs();
    test_obj o("kt-grp");
    KASSERT_TRUE(o.k);
    long err;

    // No visible attribute: only the empty directory.
    visible_answer[0] = visible_answer[1] = 0;
    KEXPECT_EQ(sysfs_create_group(o.k, &named_group), 0);
    stat_result st = fs_lstat(sys("kt-grp/grp"), &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_TRUE(S_ISDIR(st.sr_mode));
    fs_lstat(sys("kt-grp/grp/g1"), &err);
    KEXPECT_EQ(err, -ENOENT);
    KEXPECT_EQ(sysfs_create_group(o.k, &named_group), -EEXIST);

    // The answer's bits are added to the attribute's mode; an update
    // removes what became invisible.
    visible_answer[0] = 0200;
    visible_answer[1] = 0444;
    KEXPECT_EQ(sysfs_update_group(o.k, &named_group), 0);
    st = fs_lstat(sys("kt-grp/grp/g1"), &err);
    KEXPECT_EQ(st.sr_mode & 07777, 0644);
    fs_lstat(sys("kt-grp/grp/g2"), &err);
    KEXPECT_EQ(err, 0L);
    visible_answer[0] = 0;
    KEXPECT_EQ(sysfs_update_group(o.k, &named_group), 0);
    fs_lstat(sys("kt-grp/grp/g1"), &err);
    KEXPECT_EQ(err, -ENOENT);
    fs_lstat(sys("kt-grp/grp/g2"), &err);
    KEXPECT_EQ(err, 0L);

    static attribute_group other = {"nosuch", nullptr, group_attrs};
    KEXPECT_EQ(sysfs_merge_group(o.k, &other), -ENOENT);
    sysfs_remove_group(o.k, &named_group);
    fs_lstat(sys("kt-grp/grp"), &err);
    KEXPECT_EQ(err, -ENOENT);
}

KTEST_STAGE(KTEST_LATE, sysfs, directories)
{
    kernel_ds_guard ds;
    mount_sysfs();
    test_obj d("kt-dir");
    test_obj s1("s1", d.k), s2("s2", d.k), s3("s3", d.k);
    KASSERT_TRUE(d.k && s1.k && s2.k && s3.k);
    long err;
    stat_result st = fs_lstat(sys("kt-dir"), &err);
    KEXPECT_EQ(st.sr_nlink, 5u);
    KEXPECT_EQ(kobject_rename(s1.k, "s1"), 0);
    KEXPECT_EQ(kobject_rename(s1.k, "s2"), -EEXIST);
    KEXPECT_EQ(kobject_rename(s1.k, "s9"), 0);
    fs_lstat(sys("kt-dir/s9"), &err);
    KEXPECT_EQ(err, 0L);
    fs_lstat(sys("kt-dir/s1"), &err);
    KEXPECT_EQ(err, -ENOENT);
}
