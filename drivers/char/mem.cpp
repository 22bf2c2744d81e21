// The memory devices of major 1: physical and kernel memory, I/O ports,
// null, zero and full, the random devices and the kernel log. One open
// routine picks the operations of each minor. Their set-up also starts the
// terminal core.
#include <drelm/backing-dev.h>
#include <drelm/capability.h>
#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/major.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/shmem_fs.h>
#include <drelm/splice.h>
#include <drelm/syslog.h>
#include <drelm/tty.h>
#include <drelm/vmalloc.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

extern "C" {
int __uncached_access(file* f, unsigned long phys);
int tty_init(void);
// Besides being attached to the mapping, its address is how memory_open recognises the mem and
// kmem minors.
extern backing_dev_info directly_mappable_cdev_bdi;
}

namespace {

// Directly mapped kernel addresses: the first 512 MB of physical memory
// through the cached segment, anything above through the mapped window.
unsigned long phys_to_kernel(unsigned long p)
{
    // Sums wrap at 32 bits: 0x1000 becomes 0x80001000, and 0x20000000 becomes 0xc0000000, where
    // the mapped window begins.
    return p < 0x20000000 ? p + 0x80000000 : p + 0xa0000000;
}

// Turns the high_memory address into the physical end of memory, the limit for mem reads and
// writes. A value of 0x90000000 wraps to 0x10000000, which is 256 MB.
unsigned long high_memory_phys()
{
    unsigned long v = reinterpret_cast<unsigned long>(high_memory);
    return v < 0xc0000000 ? v + 0x80000000 : v + 0x60000000;
}

// The inverse of phys_to_kernel: 0xc0000000 plus 0x60000000 wraps to 0x20000000.
unsigned long kernel_virt_to_phys(unsigned long v)
{
    return v > 0xbfffffff ? v + 0x60000000 : v + 0x80000000;
}

// The bytes up to the next page boundary, at most count.
size_t page_chunk(unsigned long p, size_t count)
{
    // With 4096-byte pages, p = 0x1ff0 and count = 100 give 16 bytes; the next call, at 0x2000,
    // gives the remaining 84.
    size_t sz = PAGE_SIZE - (p & (PAGE_SIZE - 1));
    return sz < count ? sz : count;
}

bool valid_phys_range(unsigned long p, size_t count)
{
    // Added in 64 bits, so a large count can't wrap the sum round to a small value. A range ending
    // exactly at the limit is accepted.
    return static_cast<unsigned long long>(p) + count <= high_memory_phys();
}

ssize_t read_mem(file*, char* buf, size_t count, loff_t* ppos)
{
    unsigned long p = static_cast<unsigned long>(*ppos);
    if (!valid_phys_range(p, count))
        return -EFAULT;
    ssize_t read = 0;
    while (count > 0) {
        size_t sz = page_chunk(p, count);
        unsigned long addr = phys_to_kernel(p);
        // Physical 0x60000000 is the address whose sum wraps to zero.
        if (!addr)
            return -EFAULT;
        // A fault in any chunk fails the whole read, and the position stays put because it is
        // advanced only after the loop.
        if (copy_to_user(buf, reinterpret_cast<void*>(addr), sz))
            return -EFAULT;
        buf += sz;
        p += sz;
        count -= sz;
        read += sz;
    }
    *ppos += read;
    return read;
}

ssize_t write_mem(file*, const char* buf, size_t count, loff_t* ppos)
{
    unsigned long p = static_cast<unsigned long>(*ppos);
    if (!valid_phys_range(p, count))
        return -EFAULT;
    ssize_t written = 0;
    while (count > 0) {
        size_t sz = page_chunk(p, count);
        unsigned long addr = phys_to_kernel(p);
        if (!addr)
            return written ? written : -EFAULT;
        unsigned long left = copy_from_user(reinterpret_cast<void*>(addr), buf, sz);
        // Unlike read_mem, a fault keeps what was stored: the bytes of this chunk that did arrive
        // are added, and -EFAULT is returned only if the total is still zero.
        if (left) {
            written += sz - left;
            if (written)
                break;
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += sz;
    }
    *ppos += written;
    return written;
}

const vm_operations_struct mmap_mem_ops = {};

// The mapping's page offset is used directly as the physical frame number. Caching is switched off
// in the protection bits before remap_pfn_range uses them.
int mmap_mem(file* f, vm_area_struct* vma)
{
    size_t size = vma->end - vma->start;
    if (__uncached_access(f, vma->pgoff << PAGE_SHIFT))
        vma->page_prot = pgprot_noncached(vma->page_prot);
    vma->vm_ops = &mmap_mem_ops;
    if (remap_pfn_range(vma, vma->start, vma->pgoff, size, vma->page_prot))
        return -EAGAIN;
    return 0;
}

int mmap_kmem(file* f, vm_area_struct* vma)
{
    // For kmem the offset is a kernel virtual address. It is converted to a frame number and
    // stored back, so that mmap_mem can treat the mapping like one of mem.
    unsigned long pfn = kernel_virt_to_phys(vma->pgoff << PAGE_SHIFT) >> PAGE_SHIFT;
    if (!pfn_valid(pfn))
        return -EIO;
    vma->pgoff = pfn;
    return mmap_mem(f, vma);
}

// Works in two stages: addresses below high_memory are copied directly, and the rest go through a
// bounce page with vread. A read that crosses the border runs both, with p equal to high_memory
// when the second begins.
ssize_t read_kmem(file*, char* buf, size_t count, loff_t* ppos)
{
    unsigned long p = static_cast<unsigned long>(*ppos);
    ssize_t read = 0;
    ssize_t err = 0;

    unsigned long high = reinterpret_cast<unsigned long>(high_memory);
    if (p < high) {
        size_t low_count = count;
        // Compared as a distance, since p + count could wrap.
        if (count > high - p)
            low_count = high - p;
        while (low_count > 0) {
            size_t sz = page_chunk(p, low_count);
            if (copy_to_user(buf, reinterpret_cast<void*>(p), sz))
                return -EFAULT;
            buf += sz;
            p += sz;
            read += sz;
            low_count -= sz;
            count -= sz;
        }
    }

    if (count > 0) {
        // One page is enough, because page_chunk limits each step to a single page.
        char* kbuf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
        if (!kbuf)
            return -ENOMEM;
        while (count > 0) {
            size_t sz = page_chunk(p, count);
            // Above high_memory only vmalloc and module addresses are accepted; the check is
            // repeated for each page, as the range may run out partway.
            if (!is_vmalloc_or_module_addr(reinterpret_cast<void*>(p))) {
                err = -ENXIO;
                break;
            }
            sz = vread(kbuf, reinterpret_cast<char*>(p), sz);
            // Nothing was read, so the loop stops; continuing would repeat the same address
            // without progress.
            if (!sz)
                break;
            if (copy_to_user(buf, kbuf, sz)) {
                err = -EFAULT;
                break;
            }
            count -= sz;
            buf += sz;
            read += sz;
            p += sz;
        }
        free_page(reinterpret_cast<unsigned long>(kbuf));
    }
    *ppos = p;
    // Bytes already copied take precedence over the error that stopped the loop.
    return read ? read : err;
}

// Mirrors read_kmem: direct copies below high_memory, then vwrite through a bounce page for the
// rest.
ssize_t write_kmem(file*, const char* buf, size_t count, loff_t* ppos)
{
    unsigned long p = static_cast<unsigned long>(*ppos);
    ssize_t wrote = 0;
    ssize_t err = 0;

    unsigned long high = reinterpret_cast<unsigned long>(high_memory);
    if (p < high) {
        size_t to_write = count;
        if (count > high - p)
            to_write = high - p;
        ssize_t done = 0;
        while (to_write > 0) {
            size_t sz = page_chunk(p, to_write);
            unsigned long left = copy_from_user(reinterpret_cast<void*>(p), buf, sz);
            if (left) {
                done += sz - left;
                if (done)
                    break;
                return -EFAULT;
            }
            buf += sz;
            p += sz;
            to_write -= sz;
            done += sz;
        }
        wrote = done;
        // A short direct write is reported as it is.
        if (to_write > 0) {
            *ppos = p;
            return wrote;
        }
        // Reached only when the direct part was stored in full; what remains lies at or above
        // high_memory.
        count -= wrote;
    }

    if (count > 0) {
        char* kbuf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
        // The direct part may already have been written, so its count is reported in preference to
        // the allocation failure.
        if (!kbuf)
            return wrote ? wrote : -ENOMEM;
        while (count > 0) {
            size_t sz = page_chunk(p, count);
            if (!is_vmalloc_or_module_addr(reinterpret_cast<void*>(p))) {
                err = -ENXIO;
                break;
            }
            // The chunk is fetched in full before vwrite, so a fault here leaves that chunk of
            // kernel memory unmodified.
            if (copy_from_user(kbuf, buf, sz)) {
                err = -EFAULT;
                break;
            }
            vwrite(kbuf, reinterpret_cast<char*>(p), sz);
            count -= sz;
            buf += sz;
            wrote += sz;
            p += sz;
        }
        free_page(reinterpret_cast<unsigned long>(kbuf));
    }
    *ppos = p;
    return wrote ? wrote : err;
}

// The port space is 64 KB; a transfer stops at its end. Port n is the byte
// at the platform's I/O-port base plus n.
constexpr unsigned long PORT_SPACE = 0x10000;

u8 port_in(unsigned long port)
{
    return readb(reinterpret_cast<void*>(mips_io_port_base + port));
}

void port_out(u8 value, unsigned long port)
{
    writeb(value, reinterpret_cast<void*>(mips_io_port_base + port));
}

// Reads byte by byte, one port access each. From position 0xfffe a read of 4 returns 2 and leaves
// the position at 0x10000, where the next read returns 0.
ssize_t read_port(file*, char* buf, size_t count, loff_t* ppos)
{
    unsigned long i = static_cast<unsigned long>(*ppos);
    char* tmp = buf;
    // Checks the whole user range once, which __put_user relies on, as it makes no range check of
    // its own.
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    while (count-- > 0 && i < PORT_SPACE) {
        if (__put_user(static_cast<char>(port_in(i)), tmp) < 0)
            return -EFAULT;
        i++;
        tmp++;
    }
    *ppos = i;
    return tmp - buf;
}

ssize_t write_port(file*, const char* buf, size_t count, loff_t* ppos)
{
    unsigned long i = static_cast<unsigned long>(*ppos);
    const char* tmp = buf;
    if (!access_ok(VERIFY_READ, buf, count))
        return -EFAULT;
    while (count-- > 0 && i < PORT_SPACE) {
        char c;
        if (__get_user(c, tmp)) {
            // Bytes already sent to ports can't be taken back, so a later fault returns their
            // count; only a fault on the first byte is an error.
            if (tmp > buf)
                break;
            return -EFAULT;
        }
        port_out(c, i);
        i++;
        tmp++;
    }
    *ppos = i;
    return tmp - buf;
}

// Zero bytes means end of file to the reader.
ssize_t read_null(file*, char*, size_t, loff_t*) { return 0; }

ssize_t write_null(file*, const char*, size_t count, loff_t*) { return count; }

ssize_t read_zero(file*, char* buf, size_t count, loff_t*)
{
    // Without this, an empty read would leave the loop with nothing written and return -EFAULT.
    if (!count)
        return 0;
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    // A signal and the scheduler are looked at between chunks only: the
    // return to user mode does both after the last one.
    size_t written = 0;
    for (;;) {
        // With 4096-byte pages, a read of 10000 clears 4096, 4096 and then 1808 bytes.
        size_t chunk = count > PAGE_SIZE ? PAGE_SIZE : count;
        size_t unwritten = __clear_user(buf, chunk);
        written += chunk - unwritten;
        count -= chunk;
        if (unwritten || !count)
            break;
        if (signal_pending(current))
            return written;
        buf += chunk;
        cond_resched();
    }
    // A fault partway gives a short count; -EFAULT is left for the case where not one byte was
    // cleared.
    return written ? written : -EFAULT;
}

int mmap_zero(file*, vm_area_struct* vma)
{
    // A shared mapping needs an object that its sharers have in common, which shmem supplies. A
    // private one needs no set-up here, as its pages are filled with zeros on demand.
    if (vma->vm_flags & VMA_SHARED)
        return shmem_zero_setup(vma);
    return 0;
}

ssize_t write_full(file*, const char*, size_t, loff_t*) { return -ENOSPC; }

// Position has no meaning for these devices, so any seek succeeds and ends at 0.
loff_t null_lseek(file* f, loff_t, int) { return f->f_pos = 0; }

// Positions are addresses, so a result that reads like an error number is
// refused instead of being returned.
loff_t memory_lseek(file* f, loff_t offset, int orig)
{
    inode* ino = file_inode(f);
    loff_t ret;
    mutex_lock(&ino->i_mutex);
    switch (orig) {
    case SEEK_CUR:
        // Makes the offset absolute, so that both cases share the check below.
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        // The unsigned comparison catches just -4096 to -1. Other negative values pass, since they
        // stand for high addresses. A refused seek leaves the position as it was.
        if (static_cast<unsigned long long>(offset) >= static_cast<unsigned long long>(-4096LL)) {
            ret = -EOVERFLOW;
            break;
        }
        f->f_pos = offset;
        ret = f->f_pos;
        break;
    // SEEK_END lands here too: these devices have no end to seek from.
    default:
        ret = -EINVAL;
    }
    mutex_unlock(&ino->i_mutex);
    return ret;
}

// Opening mem, kmem or port requires the raw I/O capability, whatever the mode of the node.
int open_port(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

const file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .mmap = mmap_mem,
    .open = open_port,
};

const file_operations kmem_fops = {
    .llseek = memory_lseek,
    .read = read_kmem,
    .write = write_kmem,
    .mmap = mmap_kmem,
    .open = open_port,
};

// Claims the whole buffer as written, which makes splice_from_pipe move on to the next one.
int pipe_to_null(pipe_inode_info*, pipe_buffer*, splice_desc* sd) { return sd->len; }

// Spliced data is consumed without being looked at.
ssize_t splice_write_null(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .splice_write = splice_write_null,
};

const file_operations port_fops = {
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
    .open = open_port,
};

const file_operations zero_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .mmap = mmap_zero,
};

// Reads like the zero device, but each write fails as if the disk were full.
const file_operations full_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_full,
};

// Must go through bdi_init before an open of the zero device attaches it; chr_dev_init does that
// first.
backing_dev_info zero_bdi = {
    .caps = BDI_CAP_MAP_COPY | BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .dev_label = "char/mem",
};

struct memdev {
    const char* name;
    // Permissions for the device node; 0 leaves the default in place.
    umode_t mode;
    const file_operations* fops;
    // Null keeps the mapping's existing backing device.
    backing_dev_info* dev_info;
};

// Indexed by minor number, so the order is fixed and the empty entries hold unused minors: null is
// 3 and full is 7.
constinit const memdev devlist[] = {
    {},
    {"mem", 0, &mem_fops, &directly_mappable_cdev_bdi},
    {"kmem", 0, &kmem_fops, &directly_mappable_cdev_bdi},
    {"null", 0666, &null_fops, nullptr},
    {"port", 0, &port_fops, nullptr},
    {"zero", 0666, &zero_fops, &zero_bdi},
    {},
    {"full", 0666, &full_fops, nullptr},
    {"random", 0666, &random_fops, nullptr},
    {"urandom", 0666, &urandom_fops, nullptr},
    {},
    {"kmsg", 0644, &kmsg_fops, nullptr},
};
// Catches an entry added or dropped by accident, which would shift the minors after it.
static_assert(ARRAY_SIZE(devlist) == 12);

int memory_open(inode* ino, file* filp)
{
    unsigned int minor = iminor(ino);
    // Two refusals give -ENXIO: a minor beyond the table, and an entry without operations.
    if (minor >= ARRAY_SIZE(devlist))
        return -ENXIO;
    const memdev* dev = &devlist[minor];
    if (!dev->fops)
        return -ENXIO;

    // Later calls on this file go straight to the device's own operations; memory_fops serves only
    // the open.
    filp->f_op = dev->fops;
    if (dev->dev_info)
        filp->f_mapping->a_bdi = dev->dev_info;
    // Physical addresses above 2 GB are positions like any other.
    if (dev->dev_info == &directly_mappable_cdev_bdi)
        filp->f_mode |= FMODE_UNSIGNED_OFFSET;
    // The open that brought us here was the one in memory_fops, so the device's own has to be
    // called by hand. This is where the capability check of mem, kmem and port takes place.
    if (dev->fops->open)
        return dev->fops->open(ino, filp);
    return 0;
}

const file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

// Supplies the node's mode where the table has one; the null result keeps the default node name.
// The mode pointer may be null when only the name is wanted.
char* mem_devnode(device* dev, umode_t* mode)
{
    if (mode && devlist[MINOR(dev->devt)].mode)
        *mode = devlist[MINOR(dev->devt)].mode;
    return nullptr;
}

device_class* mem_class;

int __init chr_dev_init(void)
{
    int err = bdi_init(&zero_bdi);
    if (err)
        return err;

    // A failure is only logged, and set-up continues with the class and the terminal core.
    if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);

    mem_class = class_create(THIS_MODULE, "mem");
    if (IS_ERR(mem_class))
        return PTR_ERR(mem_class);
    // Set before the devices are created, so that their nodes get the modes from the table.
    mem_class->devnode = mem_devnode;

    // Starts at 1 because entry 0 is empty.
    for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
        // The kernel log's operations are not there until the log buffer
        // provides them; its node is left out meanwhile.
        if (!devlist[minor].name || !devlist[minor].fops)
            continue;
        device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s",
                      devlist[minor].name);
    }
    return tty_init();
}

}  // namespace

fs_initcall(chr_dev_init);
