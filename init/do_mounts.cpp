// Mounting the root filesystem: the "root=" family of boot options, device
// names turned into device numbers, and the mount that becomes "/".
#include <drelm/async.h>
#include <drelm/ctype.h>
#include <drelm/device.h>
#include <drelm/fs.h>
#include <drelm/fs_struct.h>
#include <drelm/genhd.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/mtd/ubi.h>
#include <drelm/printk.h>
#include <drelm/root_dev.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timer.h>

dev_t ROOT_DEV;
int real_root_dev;
// Read-only and silent until the platform or "rw" says otherwise.
unsigned long root_mountflags = MS_RDONLY | MS_SILENT;

static char __initdata saved_root_name[64];
static const char* root_device_name;
static int __initdata root_wait;
static char* __initdata root_mount_data;
static char* __initdata root_fs_names;
static int __initdata root_delay;
static int __initdata rd_doload;
static int __initdata mount_initrd = 1;

static int __init load_ramdisk(char* str)
{
    rd_doload = simple_strtol(str, nullptr, 0) & 3;
    return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init no_initrd(char*)
{
    mount_initrd = 0;
    return 1;
}
__setup("noinitrd", no_initrd);

// "ro" and "rw" are whole words: longer options starting with the same
// letters ("root=", "rootwait") reach their own handlers.
static int __init readonly(char* str)
{
    if (*str)
        return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}
__setup("ro", readonly);

static int __init readwrite(char* str)
{
    if (*str)
        return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}
__setup("rw", readwrite);

static int __init root_dev_setup(char* line)
{
    strlcpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char* str)
{
    if (*str)
        return 0;
    root_wait = 1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_data_setup(char* str)
{
    root_mount_data = str;
    return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char* str)
{
    root_fs_names = str;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char* str)
{
    root_delay = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("rootdelay=", root_delay_setup);

struct uuidcmp {
    const char* uuid;
    int len;
};

static int match_dev_by_uuid(device* dev, const void* data)
{
    const uuidcmp* cmp = static_cast<const uuidcmp*>(data);
    hd_struct* part = dev_to_part(dev);

    if (!part->info)
        return 0;
    if (strncasecmp(cmp->uuid, part->info->uuid, cmp->len))
        return 0;
    return 1;
}

// PARTUUID=<uuid>[/PARTNROFF=<offset>]: a partition by its metadata UUID,
// or the one that many partitions after it on the same disk.
static dev_t devt_from_partuuid(const char* uuid_str)
{
    dev_t res = 0;
    uuidcmp cmp;
    device* dev = nullptr;
    gendisk* disk;
    hd_struct* part;
    int offset = 0;
    bool clear_root_wait = false;
    const char* slash;

    cmp.uuid = uuid_str;

    slash = strchr(uuid_str, '/');
    // Check for optional partition number offset attributes.
    if (slash) {
        char c = 0;

        // Explicitly fail on poor PARTUUID syntax.
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1) {
            clear_root_wait = true;
            goto done;
        }
        cmp.len = slash - uuid_str;
    } else {
        cmp.len = strlen(uuid_str);
    }

    if (!cmp.len) {
        clear_root_wait = true;
        goto done;
    }

    dev = class_find_device(&block_class, nullptr, &cmp, &match_dev_by_uuid);
    if (!dev)
        goto done;

    res = dev->devt;

    // Attempt to find the partition by offset.
    if (!offset)
        goto no_offset;

    res = 0;
    disk = part_to_disk(dev_to_part(dev));
    part = disk_get_part(disk, dev_to_part(dev)->partno + offset);
    if (part) {
        res = part_devt(part);
        put_device(part_to_dev(part));
    }

no_offset:
    put_device(dev);
done:
    if (clear_root_wait) {
        printk(KERN_ERR "VFS: PARTUUID= is invalid.\n"
                        "Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
        if (root_wait)
            printk(KERN_ERR "Disabling rootwait; root= is invalid.\n");
        root_wait = 0;
    }
    return res;
}

extern "C" dev_t name_to_dev_t(const char* name)
{
    char s[32];
    char* p;
    dev_t res = 0;
    int part;

    if (strncmp(name, "PARTUUID=", 9) == 0) {
        name += 9;
        res = devt_from_partuuid(name);
        if (!res)
            goto fail;
        goto done;
    }

    if (strncmp(name, "/dev/", 5) != 0) {
        unsigned maj, min;
        char dummy;

        if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2) {
            res = MKDEV(maj, min);
            if (maj != MAJOR(res) || min != MINOR(res))
                goto fail;
        } else {
            res = new_decode_dev(simple_strtoul(name, &p, 16));
            if (*p)
                goto fail;
        }
        goto done;
    }

    name += 5;
    res = MKDEV(0, 255);
    if (strcmp(name, "nfs") == 0)
        goto done;
    res = MKDEV(1, 0);
    if (strcmp(name, "ram") == 0)
        goto done;

    if (strlen(name) > 31)
        goto fail;
    strcpy(s, name);
    for (p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    res = blk_lookup_devt(s, 0);
    if (res)
        goto done;

    // Try non-existent, but valid partition, which may only exist after
    // revalidating the disk, like partitioned md devices.
    while (p > s && isdigit(p[-1]))
        p--;
    if (p == s || !*p || *p == '0')
        goto fail;

    // Try disk name without <part number>.
    part = simple_strtoul(p, nullptr, 10);
    *p = '\0';
    res = blk_lookup_devt(s, part);
    if (res)
        goto done;

    // Try disk name without p<part number>.
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        goto fail;
    p[-1] = '\0';
    res = blk_lookup_devt(s, part);
    if (res)
        goto done;

fail:
    return 0;
done:
    return res;
}

static void __init get_fs_names(char* page)
{
    char* s = page;

    if (root_fs_names) {
        strcpy(page, root_fs_names);
        while (*s++) {
            if (s[-1] == ',')
                s[-1] = '\0';
        }
    } else {
        int len = get_filesystem_list(page);
        char *p, *next;

        page[len] = '\0';
        for (p = page - 1; p; p = next) {
            next = strchr(++p, '\n');
            if (*p++ != '\t')
                continue;
            while ((*s++ = *p++) != '\n')
                ;
            s[-1] = '\0';
        }
    }
    *s = '\0';
}

static int __init do_mount_root(const char* name, const char* fs, int flags, void* data)
{
    super_block* s;
    int err = sys_mount(name, "/root", fs, flags, data);
    if (err)
        return err;

    sys_chdir("/root");
    s = current->fs_ctx->fs_pwd.dentry->d_sb;
    ROOT_DEV = s->s_dev;
    printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
           s->s_flags & MS_RDONLY ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
    return 0;
}

extern "C" void __init mount_block_root(const char* name, int flags)
{
    char* fs_names = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    char* p;
    char b[BDEVNAME_SIZE];

    if (!fs_names)
        panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));

    get_fs_names(fs_names);
retry:
    for (p = fs_names; *p; p += strlen(p) + 1) {
        int err = do_mount_root(name, p, flags, root_mount_data);
        switch (err) {
        case 0:
            goto out;
        case -EACCES:
            flags |= MS_RDONLY;
            goto retry;
        case -EINVAL:
            continue;
        }
        // Allow the user to distinguish between failed sys_open and bad
        // superblock on root device, and give them a list of the
        // available devices.
        __bdevname(ROOT_DEV, b);
        printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b, err);
        printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");

        printk_all_partitions();
        panic("VFS: Unable to mount root fs on %s", b);
    }

    printk("List of all partitions:\n");
    printk_all_partitions();
    printk("No filesystem could mount root, tried: ");
    for (p = fs_names; *p; p += strlen(p) + 1)
        printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    __bdevname(ROOT_DEV, b);
    panic("VFS: Unable to mount root fs on %s", b);
out:
    free_page(reinterpret_cast<unsigned long>(fs_names));
}

static int __init create_dev(const char* name, dev_t dev)
{
    sys_unlink(name);
    return sys_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

extern "C" void __init mount_root(void)
{
    create_dev("/dev/root", ROOT_DEV);
    mount_block_root("/dev/root", root_mountflags);
}

// This image has no RAM-disk loader: the device node is made for
// compatibility and the boot always goes on with the real root.
extern "C" int __init initrd_load(void)
{
    if (mount_initrd) {
        create_dev("/dev/ram", MKDEV(1, 0));
        sys_unlink("/initrd.image");
    }
    return 0;
}

extern "C" void __init prepare_namespace(void)
{
    if (root_delay) {
        printk(KERN_INFO "Waiting %dsec before mounting root device...\n", root_delay);
        msleep(root_delay * 1000);
    }

    // Wait for the known devices to complete their probing.
    wait_for_device_probe();

    if (saved_root_name[0]) {
        root_device_name = saved_root_name;
        if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
            // The filesystem type resolves these names itself. A blank
            // flash gets its root volume here; the filesystem formats it.
            if (!strncmp(root_device_name, "ubi", 3) && !(root_mountflags & MS_RDONLY))
                ubi_create_root_volume(root_device_name);
            mount_block_root(root_device_name, root_mountflags);
            goto out;
        }
        ROOT_DEV = name_to_dev_t(root_device_name);
        if (strncmp(root_device_name, "/dev/", 5) == 0)
            root_device_name += 5;
    }

    if (initrd_load())
        goto out;

    // Wait for any asynchronous scanning to complete.
    if ((ROOT_DEV == 0) && root_wait) {
        printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
        while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0)
            msleep(100);
        async_synchronize_full();
    }

    mount_root();
out:
    devtmpfs_mount("dev");
    sys_mount(".", "/", nullptr, MS_MOVE, nullptr);
    sys_chroot(".");
}
