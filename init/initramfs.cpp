// The built-in archive: newc cpio archives, plain or compressed, unpacked
// into rootfs at start-up through the ordinary file calls.  The unpacker is
// a state machine fed in chunks, so that a decompressor can hand it its
// output piece by piece.
#include <drelm/decompress.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/namei.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/vmstat.h>
#include <asm/page.h>
#include <asm/bootinfo.h>
#include <drelm/mm.h>

// A name of up to PATH_MAX bytes with the padding that follows it.
static constexpr unsigned long N_ALIGN(unsigned long len) { return ((len + 1) & ~3UL) + 2; }

static constexpr unsigned CPIO_HEADER_SIZE = 110;

static __initdata const char* message;

static void __init error(const char* x)
{
    if (!message)
        message = x;
}

// Hard links: entries seen with a link count of two or more, by inode,
// device and file type.
struct link_hash {
    link_hash* next;
    int ino, minor, major;
    umode_t mode;
    char name[N_ALIGN(PATH_MAX)];
};

static __initdata link_hash* head[32];

static inline int hash(int major, int minor, int ino)
{
    unsigned long tmp = ino + minor + (major << 3);
    tmp += tmp >> 5;
    return tmp & 31;
}

static char* __init find_link(int major, int minor, int ino, umode_t mode, const char* name)
{
    link_hash** p;
    for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
        if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
            continue;
        if (((*p)->mode ^ mode) & S_IFMT)
            continue;
        return (*p)->name;
    }
    link_hash* q = static_cast<link_hash*>(kmalloc(sizeof(link_hash), GFP_KERNEL));
    if (!q)
        panic("can't allocate link hash entry");
    q->major = major;
    q->minor = minor;
    q->ino = ino;
    q->mode = mode;
    strlcpy(q->name, name, sizeof(q->name));
    q->next = nullptr;
    *p = q;
    return nullptr;
}

static void __init free_hash(void)
{
    for (auto& bucket : head) {
        while (bucket) {
            link_hash* q = bucket;
            bucket = q->next;
            kfree(q);
        }
    }
}

static long __init do_utime(const char* filename, time_t mtime)
{
    timespec t[2];
    t[0].tv_sec = mtime;
    t[0].tv_nsec = 0;
    t[1].tv_sec = mtime;
    t[1].tv_nsec = 0;
    return do_utimes(AT_FDCWD, filename, t, AT_SYMLINK_NOFOLLOW);
}

// Directories get their time stamps only after everything inside them
// exists.
struct dir_entry {
    list_head list;
    char* name;
    time_t mtime;
};

static __initdata LIST_HEAD(dir_list);

static void __init dir_add(const char* name, time_t mtime)
{
    dir_entry* de = static_cast<dir_entry*>(kmalloc(sizeof(dir_entry), GFP_KERNEL));
    if (!de)
        panic("can't allocate dir_entry buffer");
    INIT_LIST_HEAD(&de->list);
    de->name = kstrdup(name, GFP_KERNEL);
    de->mtime = mtime;
    list_add(&de->list, &dir_list);
}

static void __init dir_utime(void)
{
    dir_entry* de;
    dir_entry* tmp;
    list_for_each_entry_safe(de, tmp, &dir_list, list) {
        list_del(&de->list);
        if (de->name)
            do_utime(de->name, de->mtime);
        kfree(de->name);
        kfree(de);
    }
}

// The parsed header of the current entry.
static __initdata time_t mtime;
static __initdata unsigned long ino, major, minor, nlink;
static __initdata umode_t mode;
static __initdata unsigned long body_len, name_len;
static __initdata uid_t uid;
static __initdata gid_t gid;
static __initdata unsigned rdev;

static void __init parse_header(const char* s)
{
    unsigned long parsed[12];
    char buf[9];

    buf[8] = '\0';
    s += 6;
    for (unsigned long& field : parsed) {
        memcpy(buf, s, 8);
        field = simple_strtoul(buf, nullptr, 16);
        s += 8;
    }
    ino = parsed[0];
    mode = parsed[1];
    uid = parsed[2];
    gid = parsed[3];
    nlink = parsed[4];
    mtime = parsed[5];
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    rdev = new_encode_dev(MKDEV(parsed[9], parsed[10]));
    name_len = parsed[11];
}

// The state machine.
enum unpack_state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

static __initdata unpack_state state, next_state;

static __initdata const char* victim;
static __initdata unsigned long byte_count;
static __initdata loff_t this_header, next_header;

static inline void __init eat(unsigned long n)
{
    victim += n;
    this_header += n;
    byte_count -= n;
}

static __initdata char* vcollected;
static __initdata const char* collected;
static __initdata long remains;
static __initdata char* collect;

// Points `collected` at the next size bytes: in place when the chunk holds
// them all, else gathered into buf across chunks.
static void __init read_into(char* buf, unsigned size, unpack_state next)
{
    if (byte_count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = buf;
        collected = buf;
        remains = size;
        next_state = next;
        state = Collect;
    }
}

static __initdata char* header_buf;
static __initdata char* symlink_buf;
static __initdata char* name_buf;

static int __init do_start(void)
{
    read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
    return 0;
}

static int __init do_collect(void)
{
    unsigned long n = remains;
    if (byte_count < n)
        n = byte_count;
    memcpy(collect, victim, n);
    eat(n);
    collect += n;
    if ((remains -= n) != 0)
        return 1;
    state = next_state;
    return 0;
}

static int __init do_header(void)
{
    if (memcmp(collected, "070707", 6) == 0) {
        error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (memcmp(collected, "070701", 6)) {
        error("no cpio magic");
        return 1;
    }
    parse_header(collected);
    next_header = this_header + N_ALIGN(name_len) + body_len;
    next_header = (next_header + 3) & ~3;
    state = SkipIt;
    if (name_len <= 0 || name_len > PATH_MAX)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > PATH_MAX)
            return 0;
        collect = symlink_buf;
        collected = symlink_buf;
        remains = N_ALIGN(name_len) + body_len;
        next_state = GotSymlink;
        state = Collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, N_ALIGN(name_len), GotName);
    return 0;
}

static int __init do_skip(void)
{
    if (this_header + (loff_t)byte_count < next_header) {
        eat(byte_count);
        return 1;
    }
    eat(next_header - this_header);
    state = next_state;
    return 0;
}

static int __init do_reset(void)
{
    while (byte_count && *victim == '\0')
        eat(1);
    if (byte_count && (this_header & 3))
        error("broken padding");
    return 1;
}

// An existing entry of another file type makes way for the new one.
static void __init clean_path(const char* path, umode_t fmode)
{
    stat_result st;
    if (!vfs_lstat(path, &st) && (st.sr_mode ^ fmode) & S_IFMT) {
        if (S_ISDIR(st.sr_mode))
            sys_rmdir(path);
        else
            sys_unlink(path);
    }
}

// 1: linked to an earlier name, 0: first name of the file, -1: the link
// failed.
static int __init maybe_link(void)
{
    if (nlink >= 2) {
        char* old = find_link(major, minor, ino, mode, collected);
        if (old)
            return sys_link(old, collected) < 0 ? -1 : 1;
    }
    return 0;
}

static __initdata int wfd;

static int __init do_name(void)
{
    state = SkipIt;
    next_state = Reset;
    if (strcmp(collected, "TRAILER!!!") == 0) {
        free_hash();
        return 0;
    }
    clean_path(collected, mode);
    if (S_ISREG(mode)) {
        // rootfs keeps every page in memory: a body larger than the memory
        // left can never be written, and trying would end in the
        // out-of-memory killer with nobody to kill.
        unsigned long free_kb = global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
        if (body_len / 1024 > free_kb) {
            pr_err("Initramfs: %s needs %lu kB, more than the %lu kB of memory left\n", collected,
                   body_len / 1024, free_kb);
            error("write error");
            return 1;
        }
        int ml = maybe_link();
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT;
            if (ml != 1)
                openflags |= O_TRUNC;
            wfd = sys_open(collected, openflags, mode);
            if (wfd >= 0) {
                sys_fchown(wfd, uid, gid);
                sys_fchmod(wfd, mode);
                if (body_len)
                    sys_ftruncate(wfd, body_len);
                vcollected = kstrdup(collected, GFP_KERNEL);
                state = CopyFile;
            }
        }
    } else if (S_ISDIR(mode)) {
        sys_mkdir(collected, mode);
        sys_chown(collected, uid, gid);
        sys_chmod(collected, mode);
        dir_add(collected, mtime);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        if (maybe_link() == 0) {
            sys_mknod(collected, mode, rdev);
            sys_chown(collected, uid, gid);
            sys_chmod(collected, mode);
            do_utime(collected, mtime);
        }
    }
    return 0;
}

// Writes a file's body in pieces, giving the CPU up between them: a large
// member takes long, and the rest of the system (RCU above all) must not
// wait for it.  A file that cannot be written whole (memory runs out) ends
// the unpacking with an error instead of going on without it.
static void __init xwrite(int fd, const char* p, unsigned long count)
{
    constexpr unsigned long PIECE = 256 * 1024;
    while (count && !message) {
        long rv = sys_write(fd, p, min(count, PIECE));
        if (rv <= 0) {
            pr_err("Initramfs: writing %s failed (%ld)\n", vcollected ? vcollected : "a file", rv);
            error("write error");
            break;
        }
        p += rv;
        count -= rv;
        cond_resched();
    }
}

static void __init finish_file(void)
{
    sys_close(wfd);
    if (vcollected)
        do_utime(vcollected, mtime);
    kfree(vcollected);
    vcollected = nullptr;
}

static int __init do_copy(void)
{
    if (byte_count >= body_len) {
        xwrite(wfd, victim, body_len);
        finish_file();
        eat(body_len);
        state = SkipIt;
        return 0;
    }
    xwrite(wfd, victim, byte_count);
    body_len -= byte_count;
    eat(byte_count);
    return 1;
}

static int __init do_symlink(void)
{
    symlink_buf[N_ALIGN(name_len) + body_len] = '\0';
    clean_path(collected, 0);
    sys_symlink(collected + N_ALIGN(name_len), collected);
    sys_lchown(collected, uid, gid);
    do_utime(collected, mtime);
    state = SkipIt;
    next_state = Reset;
    return 0;
}

static int (*const actions[])(void) __initconst = {
    do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};

static unsigned long __init write_buffer(const char* buf, unsigned long len)
{
    byte_count = len;
    victim = buf;

    while (!actions[state]())
        ;
    return len - byte_count;
}

// Takes the output of a decompressor; an archive may end inside one chunk
// and the next one start there.
static long __init flush_buffer(void* bufv, unsigned long len)
{
    const char* buf = static_cast<const char*>(bufv);
    unsigned long orig_len = len;
    unsigned long written;

    if (message)
        return -1;
    cond_resched();
    while ((written = write_buffer(buf, len)) < len && !message) {
        char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= written;
            state = Start;
        } else if (c == 0) {
            buf += written;
            len -= written;
            state = Reset;
        } else {
            error("junk in compressed archive");
        }
    }
    return orig_len;
}

static __initdata char msg_buf[64];

extern "C" const char* __init unpack_to_rootfs(const char* buf, unsigned long len)
{
    header_buf = static_cast<char*>(kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL));
    symlink_buf = static_cast<char*>(kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL));
    name_buf = static_cast<char*>(kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL));

    if (!header_buf || !symlink_buf || !name_buf)
        panic("can't allocate buffers");

    state = Start;
    this_header = 0;
    message = nullptr;
    while (!message && len) {
        loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = Start;
            unsigned long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        this_header = 0;

        const char* compress_name = nullptr;
        long my_inptr = 0;
        decompress_fn decompress = decompress_method(buf, len, &compress_name);
        if (decompress) {
            int res = decompress(reinterpret_cast<unsigned char*>(const_cast<char*>(buf)), len, nullptr, flush_buffer, nullptr,
                                 &my_inptr, error);
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            if (!message) {
                snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
                         compress_name);
                message = msg_buf;
            }
        } else {
            error("junk in compressed archive");
        }
        // A member that stops inside an entry is as bad as junk.
        if (state != Reset)
            error("junk in compressed archive");
        this_header = saved_offset + my_inptr;
        buf += my_inptr;
        len -= my_inptr;
    }
    // A plain archive may end inside an entry too; nothing is cut off
    // unnoticed.
    if (state != Start && state != Reset)
        error("truncated archive");
    // A file left open by a member that stopped inside its body.
    if (state == CopyFile)
        finish_file();
    dir_utime();
    kfree(name_buf);
    kfree(symlink_buf);
    kfree(header_buf);
    return message;
}

static __initdata int do_retain_initrd;

static int __init retain_initrd_param(char* str)
{
    if (*str)
        return 0;
    do_retain_initrd = 1;
    return 1;
}
__setup("retain_initrd", retain_initrd_param);

extern "C" {
extern char __initramfs_start[];
extern unsigned long __initramfs_size;
}

static int __init populate_rootfs(void)
{
    const char* err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
    if (err)
        panic("%s", err);
    if (!initrd_start)
        return 0;

    printk(KERN_INFO "Unpacking initramfs...\n");
    err = unpack_to_rootfs(reinterpret_cast<const char*>(initrd_start), initrd_end - initrd_start);
    if (err)
        printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
    if (!do_retain_initrd)
        free_initrd_mem(initrd_start, initrd_end);
    initrd_start = 0;
    initrd_end = 0;
    load_default_modules();
    return 0;
}
rootfs_initcall(populate_rootfs);
