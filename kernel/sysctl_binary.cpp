// The binary sysctl call: an old interface that names a /proc/sys variable
// by a path of integers.  It is carried entirely by /proc/sys: the integer
// path becomes a file name, the file is opened in the caller's /proc, and a
// converter for the variable's kind moves between its text and the binary
// values of the caller.
#include <drelm/ctype.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/hexdump.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/netdevice.h>
#include <drelm/nsproxy.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/syscalls.h>
#include <drelm/byteorder.h>
#include <asm/uaccess.h>

namespace {

// Turns a list of integers into a file name under /proc/sys and reads or writes that file.
// sys_sysctl copies in the argument record, do_sysctl bounds and copies the integers, get_sysctl
// walks the tables to build the name, and binary_sysctl opens the file and calls the converter of
// the row found. A converter returns the bytes stored at oldval or a negative error, which
// sys_sysctl splits into return code and length. Converters read the old value before writing the
// new one, so one call can do both. Only the warning bitmap outlives a call.
constexpr int CTL_MAXNAME = 10;

// The call's argument record as user space lays it out.
struct sysctl_args {
    int* name;
    int nlen;
    void* oldval;
    // Points to a length used both ways: the room at oldval on entry, the bytes stored there on
    // return.
    size_t* oldlenp;
    void* newval;
    size_t newlen;
    unsigned long unused[4];
};
// Holds only with four-byte pointers and longs: five fields put newlen at 20, and the spare words
// fill 24 to 40.
static_assert(sizeof(sysctl_args) == 40 && offsetof(sysctl_args, newlen) == 20);

typedef ssize_t bin_convert_t(file* f, void* oldval, size_t oldlen, void* newval, size_t newlen);

// One step of a path. A null convert marks the end of an array, and a null child marks a row where
// the walk stops and its converter is used.
struct bin_table {
    bin_convert_t* convert;
    int ctl_name;
    const char* procname;
    const bin_table* child = nullptr;
};

// Reached as a file, a directory holds no value.
ssize_t bin_dir(file*, void*, size_t, void*, size_t) { return -ENOTDIR; }

// Whitespace-separated decimal numbers in the file, 32-bit values to the
// caller.
ssize_t bin_intvec(file* f, void* oldval, size_t oldlen, void* newval, size_t newlen)
{
    constexpr size_t BUFSZ = 256;
    char* buffer = (char*)kmalloc(BUFSZ, GFP_KERNEL);
    if (!buffer)
        return -ENOMEM;
    ssize_t copied = 0;
    ssize_t result = 0;
    if (oldval && oldlen) {
        result = kernel_read(f, 0, buffer, BUFSZ - 1);
        if (result < 0)
            goto out;
        buffer[result] = '\0';
        u32* vec = (u32*)oldval;
        // Rounds down to whole values: an oldlen of 10 gives room for two, and one below 4 stores
        // nothing.
        u32* end = vec + oldlen / sizeof(*vec);
        char* str = buffer;
        while (vec < end) {
            unsigned long value = simple_strtoul(str, &str, 10);
            while (isspace(*str))
                str++;
            // The value is stored before the next character is tested, so an empty file still
            // yields one zero. For "4 4 1 7" and an oldlen of 12, three values are stored and 12
            // is returned.
            if (put_user((u32)value, vec)) {
                result = -EFAULT;
                goto out;
            }
            vec++;
            copied += sizeof(*vec);
            if (!isdigit(*str))
                break;
        }
    }
    if (newval && newlen) {
        const u32* vec = (const u32*)newval;
        const u32* end = vec + newlen / sizeof(*vec);
        char* str = buffer;
        size_t left = BUFSZ;
        // The buffer is reused here, which is possible because the old values have already been
        // copied out. Stopping at one byte left keeps the place of the closing NUL.
        while (vec < end && left > 1) {
            u32 value;
            if (get_user(value, vec)) {
                result = -EFAULT;
                goto out;
            }
            vec++;
            str += scnprintf(str, left, "%lu\t", (unsigned long)value);
            left = BUFSZ - (str - buffer);
        }
        loff_t pos = 0;
        // All numbers go out in a single write from offset 0, so 5 and 6 reach the file as
        // "5\t6\t".
        result = __kernel_write(f, buffer, str - buffer, &pos);
        if (result < 0)
            goto out;
    }
    result = copied;
out:
    kfree(buffer);
    return result;
}

// unsigned long is the width of int here.
ssize_t bin_ulongvec(file* f, void* oldval, size_t oldlen, void* newval, size_t newlen)
{
    return bin_intvec(f, oldval, oldlen, newval, newlen);
}

ssize_t bin_string(file* f, void* oldval, size_t oldlen, void* newval, size_t newlen)
{
    ssize_t copied = 0;
    if (oldval && oldlen) {
        loff_t pos = 0;
        // oldval is a user pointer, so this goes through vfs_read, while the converters with a
        // kernel buffer use kernel_read.
        ssize_t result = vfs_read(f, (char*)oldval, oldlen, &pos);
        if (result < 0)
            return result;
        copied = result;
        // The file's closing newline is not part of the value.
        if (copied > 0) {
            char* lastp = (char*)oldval + copied - 1;
            char ch;
            if (get_user(ch, lastp))
                return -EFAULT;
            // For "abc\n" the caller gets "abc" and a NUL, and the count is 3. A value cut short
            // by oldlen has no newline at its end and gets no NUL.
            if (ch == '\n') {
                if (put_user('\0', lastp))
                    return -EFAULT;
                copied--;
            }
        }
    }
    if (newval && newlen) {
        loff_t pos = 0;
        ssize_t result = vfs_write(f, (const char*)newval, newlen, &pos);
        if (result < 0)
            return result;
    }
    return copied;
}

// "area.node" in the file, area * 1024 + node as 16 bits to the caller.
ssize_t bin_dn_node_address(file* f, void* oldval, size_t oldlen, void* newval, size_t newlen)
{
    ssize_t copied = 0;
    if (oldval && oldlen) {
        char buf[15];
        ssize_t result = kernel_read(f, 0, buf, sizeof(buf) - 1);
        if (result < 0)
            return result;
        buf[result] = '\0';
        char* nodep = strchr(buf, '.');
        if (!nodep)
            return -EIO;
        *nodep++ = '\0';
        unsigned long area = simple_strtoul(buf, nullptr, 10);
        unsigned long node = simple_strtoul(nodep, nullptr, 10);
        // Area has 6 bits and node 10, which together fill the 16 bits exactly; larger numbers
        // would run into each other.
        if (area > 63 || node > 1023)
            return -EIO;
        // "1.5" becomes 1 * 1024 + 5 = 1029, stored low byte first as 05 04.
        __le16 dnaddr = cpu_to_le16((u16)((area << 10) | node));
        if (copy_to_user(oldval, &dnaddr, sizeof(dnaddr)))
            return -EFAULT;
        copied = sizeof(dnaddr);
    }
    if (newval && newlen) {
        if (newlen != sizeof(__le16))
            return -EINVAL;
        __le16 dnaddr;
        if (copy_from_user(&dnaddr, newval, sizeof(dnaddr)))
            return -EFAULT;
        u16 value = le16_to_cpu(dnaddr);
        char buf[15];
        // Splits the number the opposite way: 1029 >> 10 is 1 and 1029 & 0x3ff is 5, giving "1.5".
        // The longest text, "63.1023", fits the buffer.
        int len = scnprintf(buf, sizeof(buf), "%hu.%hu", (unsigned short)(value >> 10),
                            (unsigned short)(value & 0x3ff));
        loff_t pos = 0;
        ssize_t result = __kernel_write(f, buf, len, &pos);
        if (result < 0)
            return result;
    }
    return copied;
}

// The text form of a UUID in the file, its 16 bytes to the caller.
ssize_t bin_uuid(file* f, void* oldval, size_t oldlen, void*, size_t)
{
    if (!oldval || !oldlen)
        return 0;
    char buf[40];
    ssize_t result = kernel_read(f, 0, buf, sizeof(buf) - 1);
    if (result < 0)
        return result;
    buf[result] = '\0';
    u8 uuid[16];
    const char* str = buf;
    for (u8& byte : uuid) {
        // Testing both characters first also stops at the NUL of a short text, so str does not run
        // past the end of buf.
        if (!isxdigit(str[0]) || !isxdigit(str[1]))
            return -EIO;
        byte = (u8)((hex_to_bin(str[0]) << 4) | hex_to_bin(str[1]));
        str += 2;
        if (*str == '-')
            str++;
    }
    // A caller with less room gets the leading bytes: an oldlen of 4 returns 4.
    size_t len = min(oldlen, sizeof(uuid));
    if (copy_to_user(oldval, uuid, len))
        return -EFAULT;
    return len;
}

#include "sysctl_binary_tables.h"

// The table row the name leads to, with its /proc/sys path written into
// path (which has room for any depth these tables reach).
const bin_table* get_sysctl(const int* name, int nlen, char* path)
{
    const bin_table* table = bin_root_table;
    memcpy(path, "sys/", 4);
    path += 4;
    for (;;) {
        // Integers that run out while still at a directory name no variable, and an empty path
        // ends here at once.
        if (!nlen)
            return ERR_PTR(-ENOTDIR);
        int ctl_name = *name++;
        nlen--;
        const bin_table* row = nullptr;
        size_t len = 0;
        for (; table->convert; table++) {
            // The closing empty row also has number 0, but its null convert ends the loop before
            // this test. An index without a device leaves len at 0 and the scan goes on.
            if (!table->ctl_name) {
                net_device* dev = dev_get_by_index(current->ns_set->net_ns, ctl_name);
                if (dev) {
                    len = strlen(dev->name);
                    memcpy(path, dev->name, len);
                    // Drops the reference dev_get_by_index took, after the name has been copied.
                    dev_put(dev);
                }
            } else if (ctl_name == table->ctl_name) {
                len = strlen(table->procname);
                memcpy(path, table->procname, len);
            }
            if (len) {
                row = table;
                break;
            }
        }
        if (!row)
            return ERR_PTR(-ENOTDIR);
        path += len;
        // The walk ends at the first row without a child, and integers left over are not looked
        // at. The NUL is written only here, so path is a usable string only on success.
        if (!row->child) {
            *path = '\0';
            return row;
        }
        *path++ = '/';
        table = row->child;
    }
}

ssize_t binary_sysctl(const int* name, int nlen, void* oldval, size_t oldlen, void* newval, size_t newlen)
{
    char* pathname = __getname();
    if (!pathname)
        return -ENOMEM;
    ssize_t result;
    const bin_table* table = get_sysctl(name, nlen, pathname);
    if (IS_ERR(table)) {
        result = PTR_ERR(table);
    } else {
        int flags;
        if (oldval && oldlen && newval && newlen)
            flags = O_RDWR;
        else if (newval && newlen)
            flags = O_WRONLY;
        else if (oldval && oldlen)
            flags = O_RDONLY;
        else
            flags = -1;
        // With nothing to read or write the file is not opened, but the name has already been
        // looked up, so an unknown one still fails.
        if (flags < 0) {
            result = 0;
        } else {
            // The mount belongs to the caller's pid namespace, and the relative name starting with
            // "sys/" is resolved from its root.
            vfsmount* mnt = task_active_pid_ns(current)->proc_mnt;
            file* f = file_open_root(mnt->mnt_root, mnt, pathname, flags);
            if (IS_ERR(f)) {
                result = PTR_ERR(f);
            } else {
                result = table->convert(f, oldval, oldlen, newval, newlen);
                fput(f);
            }
        }
    }
    __putname(pathname);
    return result;
}

// One warning per distinct path (by its hash), except for the kernel
// version, which old libraries still read this way.
unsigned long warn_once_bitmap[256 / BITS_PER_LONG];

void deprecated_sysctl_warning(const int* name, int nlen)
{
    constexpr u32 FNV32_OFFSET = 2166136261u, FNV32_PRIME = 16777619u;
    u32 hash = FNV32_OFFSET;
    for (int i = 0; i < nlen; i++)
        hash = (hash ^ (u32)name[i]) * FNV32_PRIME;
    hash %= 256;
    unsigned long bit = 1ul << (hash % BITS_PER_LONG);
    // Eight 32-bit words hold the 256 bits; a hash of 37 is bit 5 of word 1.
    unsigned long& word = warn_once_bitmap[hash / BITS_PER_LONG];
    if (word & bit)
        return;
    word |= bit;
    if (nlen >= 2 && name[0] == 1 && name[1] == 4)
        return;
    if (__printk_ratelimit(__func__)) {
        printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ",
               current->exe_name);
        for (int i = 0; i < nlen; i++)
            printk(KERN_CONT "%d.", name[i]);
        printk(KERN_CONT "\n");
    }
}

ssize_t do_sysctl(int* args_name, int nlen, void* oldval, size_t oldlen, void* newval, size_t newlen)
{
    int name[CTL_MAXNAME];
    // Checked before the multiplication below, where a negative count would turn into a huge size,
    // and it keeps the copy within name.
    if (nlen < 0 || nlen > CTL_MAXNAME)
        return -ENOTDIR;
    if (copy_from_user(name, args_name, nlen * sizeof(int)))
        return -EFAULT;
    deprecated_sysctl_warning(name, nlen);
    return binary_sysctl(name, nlen, oldval, oldlen, newval, newlen);
}

}  // namespace

extern "C" long sys_sysctl(void* args)
{
    sysctl_args tmp;
    if (copy_from_user(&tmp, args, sizeof(tmp)))
        return -EFAULT;
    // Without a length there is no telling how much room oldval has.
    if (tmp.oldval && !tmp.oldlenp)
        return -EFAULT;
    size_t oldlen = 0;
    if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp))
        return -EFAULT;

    ssize_t result = do_sysctl(tmp.name, tmp.nlen, tmp.oldval, oldlen, tmp.newval, tmp.newlen);
    long ret = 0;
    if (result < 0) {
        ret = result;
        result = 0;
    }
    // Runs after failures too, storing a length of 0, and a fault here replaces any earlier error.
    if (tmp.oldlenp && put_user((size_t)result, tmp.oldlenp))
        ret = -EFAULT;
    return ret;
}
