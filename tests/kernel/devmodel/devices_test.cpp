// The device directory kept by the kernel (devtmpfs), the dictionaries of
// device messages and the event socket.
#include "../fs/fs_test_util.h"
#include "../../../kernel/printk/internal.h"

#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/ktest.h>
#include <drelm/mount.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <net/af_netlink.h>
#include <net/net_namespace.h>

namespace {

constexpr const char* DIR = "/kt_devtmpfs";

struct [[nodiscard]] devtmpfs_mount_guard {
    // Result of the mount; tests assert that it is 0 before they look at any node, and the
    // destructor unmounts only in that case.
    long err;
    devtmpfs_mount_guard()
    {
        kernel_ds_guard ds;
        // The result is not looked at: if the directory is missing afterwards, the mount fails and
        // err shows it.
        sys_mkdir(DIR, 0755);
        err = sys_mount("devtmpfs", DIR, "devtmpfs", 0, nullptr);
    }
    ~devtmpfs_mount_guard()
    {
        kernel_ds_guard ds;
        // The order matters: the directory can be removed only once nothing is mounted on it.
        fs_settle();
        if (!err)
            sys_umount(DIR, 0);
        sys_rmdir(DIR);
    }
};

struct node_info {
    long err;
    stat_result st;
};

// Looks a name up below DIR without following a final symlink. The empty name gives the root of
// the mount. st is meaningful only when err is 0, so tests for a vanished node check err instead.
node_info node(const char* name)
{
    kernel_ds_guard ds;
    node_info n;
    n.st = fs_lstat(scratch_path(DIR, name), &n.err);
    return n;
}

// A class whose devices name their nodes and modes through their driver
// data: "name mode" with the mode in octal.
struct node_spec {
    const char* name;
    // Zero means that the callback leaves the mode alone, so the node gets the default.
    umode_t mode;
};

// The driver data is the node_spec pointer handed to device_create, so a spec must outlive its
// device; the tests keep theirs static. Returning null leaves the naming to the device's own name.
// The mode pointer may be null when only the name is wanted. The name is returned as an allocated
// copy, which the caller then owns.
char* spec_devnode(device* dev, umode_t* mode)
{
    auto* spec = static_cast<node_spec*>(dev_get_drvdata(dev));
    if (!spec || !spec->name)
        return nullptr;
    if (mode && spec->mode)
        *mode = spec->mode;
    return kstrdup(spec->name, GFP_KERNEL);
}

// The class is made on first use and shared by the tests after that. A failed creation is stored
// as null, so callers need only a null check and a later call tries again.
device_class* test_class()
{
    static device_class* cls;
    if (!cls) {
        cls = class_create(nullptr, "ktdevnode");
        if (IS_ERR(cls))
            cls = nullptr;
        else
            cls->devnode = spec_devnode;
    }
    return cls;
}

// Character devices in these tests use minors 1 to 4 of this major, one each, and the block device
// uses the next major, so their numbers do not collide.
constexpr unsigned int MAJOR_T = 240;

}  // namespace

KTEST_STAGE(KTEST_LATE, devtmpfs, the_boot_devices_have_their_nodes)
{
    devtmpfs_mount_guard mnt;
    KASSERT_EQ(mnt.err, 0);
    struct {
        const char* name;
        umode_t mode;
        unsigned int major, minor;
    } const cases[] = {
        {"console", S_IFCHR | 0600, 5, 1},
        {"tty", S_IFCHR | 0666, 5, 0},
        {"null", S_IFCHR | 0666, 1, 3},
        {"mem", S_IFCHR | 0600, 1, 1},
        {"urandom", S_IFCHR | 0666, 1, 9},
        {"ttyS0", S_IFCHR | 0600, 4, 64},
    };
    for (const auto& c : cases) {
        node_info n = node(c.name);
        KEXPECT_EQ(n.err, 0);
        // One comparison covers both the file type and the permission bits, since sr_mode holds
        // them together.
        KEXPECT_EQ(n.st.sr_mode, c.mode);
        KEXPECT_EQ(n.st.sr_rdev, MKDEV(c.major, c.minor));
        KEXPECT_EQ(n.st.sr_uid, 0u);
        KEXPECT_EQ(n.st.sr_gid, 0u);
    }
    // The root directory of the tree has mode 0755.
    node_info root = node("");
    KEXPECT_EQ(root.st.sr_mode, S_IFDIR | 0755);
}

KTEST_STAGE(KTEST_LATE, devtmpfs, nodes_follow_devices)
{
    devtmpfs_mount_guard mnt;
    KASSERT_EQ(mnt.err, 0);
    device_class* cls = test_class();
    KASSERT_NE(cls, nullptr);

    // Without a mode the node gets 0600; with a name in a subdirectory the
    // directories are made with 0755.
    static node_spec plain = {"ktplain", 0};
    // The node's path comes from the spec and not from the device name, which is "ktdeep" for this
    // one.
    static node_spec deep = {"ktsub/deeper/ktnode", 0640};
    device* d1 = device_create(cls, nullptr, MKDEV(MAJOR_T, 1), &plain, "ktplain");
    device* d2 = device_create(cls, nullptr, MKDEV(MAJOR_T, 2), &deep, "ktdeep");
    KASSERT_TRUE(!IS_ERR(d1) && !IS_ERR(d2));
    KEXPECT_EQ(node("ktplain").st.sr_mode, S_IFCHR | 0600);
    KEXPECT_EQ(node("ktplain").st.sr_rdev, MKDEV(MAJOR_T, 1));
    KEXPECT_EQ(node("ktsub").st.sr_mode, S_IFDIR | 0755);
    KEXPECT_EQ(node("ktsub/deeper").st.sr_mode, S_IFDIR | 0755);
    KEXPECT_EQ(node("ktsub/deeper/ktnode").st.sr_mode, S_IFCHR | 0640);

    // A device of the block class gets a block node.
    device* b = device_create(&block_class, nullptr, MKDEV(MAJOR_T + 1, 0), nullptr, "ktblk");
    KASSERT_TRUE(!IS_ERR(b));
    KEXPECT_EQ(node("ktblk").st.sr_mode, S_IFBLK | 0600);

    // Nodes and the directories the kernel made go with their devices.
    device_unregister(d1);
    device_unregister(d2);
    device_unregister(b);
    KEXPECT_EQ(node("ktplain").err, -ENOENT);
    KEXPECT_EQ(node("ktsub/deeper/ktnode").err, -ENOENT);
    // With ktsub gone, ktsub/deeper must be gone too, as a directory that still has entries cannot
    // be removed.
    KEXPECT_EQ(node("ktsub").err, -ENOENT);
    KEXPECT_EQ(node("ktblk").err, -ENOENT);
}

KTEST_STAGE(KTEST_LATE, devtmpfs, user_entries_are_left_alone)
{
    devtmpfs_mount_guard mnt;
    KASSERT_EQ(mnt.err, 0);
    device_class* cls = test_class();
    KASSERT_NE(cls, nullptr);
    kernel_ds_guard ds;

    // A node that user space replaced with one of its own stays.
    static node_spec keep = {"ktkeep", 0};
    device* d = device_create(cls, nullptr, MKDEV(MAJOR_T, 3), &keep, "ktkeep");
    KASSERT_TRUE(!IS_ERR(d));
    KEXPECT_EQ(sys_unlink(scratch_path(DIR, "ktkeep")), 0);
    // The new node has the same type and number as the kernel's, so those cannot tell the two
    // apart. The mode can: 0644 here against the 0600 the kernel gave, which is how the check
    // after the unregistering knows whose node it sees.
    KEXPECT_EQ(sys_mknod(scratch_path(DIR, "ktkeep"), S_IFCHR | 0644, MKDEV(MAJOR_T, 3)), 0);
    device_unregister(d);
    KEXPECT_EQ(node("ktkeep").st.sr_mode, S_IFCHR | 0644);
    sys_unlink(scratch_path(DIR, "ktkeep"));

    // A device whose name is taken leaves the existing entry as it was.
    KEXPECT_EQ(fs_make_file(scratch_path(DIR, "ktdup"), "mine", 0600), 0);
    static node_spec dup = {"ktdup", 0};
    d = device_create(cls, nullptr, MKDEV(MAJOR_T, 4), &dup, "ktdup");
    // The device itself is created even though its node could not be. The direct call below brings
    // out the -EEXIST that device_create does not report.
    KASSERT_TRUE(!IS_ERR(d));
    KEXPECT_EQ(devtmpfs_create_node(d), -EEXIST);
    // The file type is what matters here: a kernel-made node would also have permissions 0600, but
    // would be S_IFCHR and not S_IFREG.
    KEXPECT_EQ(node("ktdup").st.sr_mode, S_IFREG | 0600);
    device_unregister(d);
    KEXPECT_EQ(node("ktdup").st.sr_mode, S_IFREG | 0600);
    sys_unlink(scratch_path(DIR, "ktdup"));
    fs_settle();
}

KTEST_STAGE(KTEST_LATE, devtmpfs, mount_on_a_directory)
{
    kernel_ds_guard ds;
    sys_mkdir("/kt_devmnt", 0755);
    KEXPECT_EQ(devtmpfs_mount("/kt_devmnt"), 0);
    long err;
    stat_result st = fs_lstat("/kt_devmnt/null", &err);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(st.sr_rdev, MKDEV(1, 3));
    fs_settle();
    sys_umount("/kt_devmnt", 0);
    sys_rmdir("/kt_devmnt");
}

namespace {

// Records vary in length, so the newest cannot be reached by stepping back from the end. The walk
// starts at the oldest and moves index and sequence number together until log_next_seq, which is
// one past the newest. An empty log gives null.
log_record* last_record(void)
{
    u32 idx = log_first_idx;
    log_record* last = nullptr;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        last = log_from_idx(idx);
        idx = log_next(idx);
    }
    return last;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, dev_msg, dictionary_names_subsystem_and_device)
{
    static device_class block_like = {.name = "block"};
    static device_class tty_like = {.name = "tty"};
    static device_class net_like = {.name = "net"};
    static bus_type platform_like = {.name = "platform"};
    // These devices are never registered; only the fields filled in below matter to the message.
    // bare has neither class nor bus, so its subsystem name is empty and its text begins with a
    // space.
    static device disk = {}, tty = {}, plat = {}, bare = {};
    static net_device eth = {};

    disk.init_name = "sda1";
    disk.dev_class = &block_like;
    disk.devt = MKDEV(8, 1);
    tty.init_name = "ttyS0";
    tty.dev_class = &tty_like;
    tty.devt = MKDEV(4, 64);
    plat.init_name = "serial8250";
    plat.bus = &platform_like;
    eth.dev.init_name = "eth0";
    eth.dev.dev_class = &net_like;
    eth.ifindex = 7;
    bare.init_name = "loner";

    struct {
        device* dev;
        const char* dict;
        // Given by hand because the dictionary has a NUL between its two entries, where strlen
        // would stop. For sda1 that is 15 for "SUBSYSTEM=block", 1 for the NUL and 11 for
        // "DEVICE=b8:1", 27 in all; the literal's final NUL is not counted.
        size_t dict_len;
        const char* text;
    } const cases[] = {
        {&disk, "SUBSYSTEM=block\0DEVICE=b8:1", 27, "block sda1: hello"},
        {&tty, "SUBSYSTEM=tty\0DEVICE=c4:64", 26, "tty ttyS0: hello"},
        {&plat, "SUBSYSTEM=platform\0DEVICE=+platform:serial8250", 46, "platform serial8250: hello"},
        {&eth.dev, "SUBSYSTEM=net\0DEVICE=n7", 23, "net eth0: hello"},
        {&bare, nullptr, 0, " loner: hello"},
    };
    for (const auto& c : cases) {
        dev_info(c.dev, "hello\n");
        // Must follow the message directly, since any record logged in between would be picked up
        // instead.
        log_record* r = last_record();
        KASSERT_TRUE(r);
        // The trailing newline of the message is not stored, so the expected text has none.
        KEXPECT_EQ(r->text_len, strlen(c.text));
        KEXPECT_MEMEQ(r->text(), c.text, strlen(c.text));
        KEXPECT_EQ(r->dict_len, c.dict_len);
        if (c.dict)
            KEXPECT_MEMEQ(r->dict(), c.dict, c.dict_len);
    }
}

KTEST_STAGE(KTEST_LATE, uevent, event_socket_is_open)
{
    // Port 0 of the event protocol belongs to the event socket.
    netlink_kernel_cfg cfg = {.groups = 1};
    // Null means that the creation was refused. Were the event socket not open, this call could
    // claim the protocol and return a socket.
    KEXPECT_EQ(__netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, nullptr, &cfg), nullptr);
}
