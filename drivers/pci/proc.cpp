// /proc/bus/pci: a "devices" list of every function, and per bus a
// directory with one file per function giving raw access to its
// configuration space, with ioctls and mmap of its BARs.
#include "pci.h"

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/mutex.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <asm/pci.h>
#include <asm/uaccess.h>

namespace {

bool proc_initialized;
proc_dir_entry* proc_bus_pci_dir;

// Ioctl requests of a function file: 'P' 'C' 'I' and a number.
constexpr unsigned int PCIIOC_BASE = ('P' << 24 | 'C' << 16 | 'I' << 8);
constexpr unsigned int PCIIOC_CONTROLLER = PCIIOC_BASE | 0x00;
constexpr unsigned int PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 0x01;
constexpr unsigned int PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 0x02;
constexpr unsigned int PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 0x03;

// What an open function file remembers for its mappings.
struct pci_filp_private {
    enum pci_mmap_state mmap_state;
    int write_combine;
};

pci_dev* file_pci_dev(file* f) { return static_cast<pci_dev*>(PDE_DATA(file_inode(f))); }

loff_t proc_bus_pci_lseek(file* f, loff_t off, int whence)
{
    inode* ino = file_inode(f);
    mutex_guard g(&ino->i_mutex);
    loff_t new_pos;
    switch (whence) {
    case 0:
        new_pos = off;
        break;
    case 1:
        new_pos = f->f_pos + off;
        break;
    case 2:
        new_pos = PDE(ino)->size + off;
        break;
    default:
        return -EINVAL;
    }
    if (new_pos < 0 || new_pos > PDE(ino)->size)
        return -EINVAL;
    f->f_pos = new_pos;
    return new_pos;
}

// The bytes of a transfer of nbytes at pos that lie below size.
size_t clip_to(unsigned int size, unsigned int pos, size_t nbytes)
{
    if (nbytes >= size)
        nbytes = size;
    if (pos + nbytes > size)
        nbytes = size - pos;
    return nbytes;
}

ssize_t proc_bus_pci_read(file* f, char* buf, size_t nbytes, loff_t* ppos)
{
    pci_dev* dev = file_pci_dev(f);
    unsigned int pos = *ppos;
    // Reading undefined registers locks up some functions: unprivileged
    // readers see only the standard header.
    unsigned int size = pci_config_user_size(dev);
    if (pos >= size)
        return 0;
    nbytes = clip_to(size, pos, nbytes);
    if (!access_ok(VERIFY_WRITE, buf, nbytes))
        return -EINVAL;

    u8* data = static_cast<u8*>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    pci_config_read_span(dev, pos, nbytes, data);
    ssize_t ret = copy_to_user(buf, data, nbytes) ? -EFAULT : (ssize_t)nbytes;
    kfree(data);
    if (ret > 0)
        *ppos = pos + nbytes;
    return ret;
}

ssize_t proc_bus_pci_write(file* f, const char* buf, size_t nbytes, loff_t* ppos)
{
    inode* ino = file_inode(f);
    pci_dev* dev = file_pci_dev(f);
    unsigned int pos = *ppos;
    unsigned int size = dev->cfg_size;
    if (pos >= size)
        return 0;
    nbytes = clip_to(size, pos, nbytes);
    if (!access_ok(VERIFY_READ, buf, nbytes))
        return -EINVAL;

    u8* data = static_cast<u8*>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    if (copy_from_user(data, buf, nbytes)) {
        kfree(data);
        return -EFAULT;
    }
    pci_config_write_span(dev, pos, nbytes, data);
    kfree(data);
    *ppos = pos + nbytes;
    i_size_write(ino, PDE(ino)->size);
    return nbytes;
}

long proc_bus_pci_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    pci_dev* dev = file_pci_dev(f);
    auto* fpriv = static_cast<pci_filp_private*>(f->f_private);
    switch (cmd) {
    case PCIIOC_CONTROLLER:
        return pci_domain_nr(dev->bus);
    case PCIIOC_MMAP_IS_IO:
        fpriv->mmap_state = pci_mmap_io;
        return 0;
    case PCIIOC_MMAP_IS_MEM:
        fpriv->mmap_state = pci_mmap_mem;
        return 0;
    case PCIIOC_WRITE_COMBINE:
        fpriv->write_combine = arg ? 1 : 0;
        return 0;
    default:
        return -EINVAL;
    }
}

int proc_bus_pci_mmap(file* f, vm_area_struct* vma)
{
    pci_dev* dev = file_pci_dev(f);
    auto* fpriv = static_cast<pci_filp_private*>(f->f_private);
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;

    int i;
    for (i = 0; i < PCI_ROM_RESOURCE; i++)
        if (pci_mmap_fits(dev, i, vma, PCI_MMAP_PROCFS))
            break;
    if (i >= PCI_ROM_RESOURCE)
        return -ENODEV;

    int ret = pci_mmap_page_range(dev, vma, fpriv->mmap_state, fpriv->write_combine);
    return ret < 0 ? ret : 0;
}

int proc_bus_pci_open(inode*, file* f)
{
    auto* fpriv = static_cast<pci_filp_private*>(kmalloc(sizeof(pci_filp_private), GFP_KERNEL));
    if (!fpriv)
        return -ENOMEM;
    fpriv->mmap_state = pci_mmap_io;
    fpriv->write_combine = 0;
    f->f_private = fpriv;
    return 0;
}

int proc_bus_pci_release(inode*, file* f)
{
    kfree(f->f_private);
    f->f_private = nullptr;
    return 0;
}

const file_operations proc_bus_pci_operations = {
    .owner = THIS_MODULE,
    .llseek = proc_bus_pci_lseek,
    .read = proc_bus_pci_read,
    .write = proc_bus_pci_write,
    .unlocked_ioctl = proc_bus_pci_ioctl,
    .compat_ioctl = proc_bus_pci_ioctl,
    .mmap = proc_bus_pci_mmap,
    .open = proc_bus_pci_open,
    .release = proc_bus_pci_release,
};

// The "devices" listing walks the function list by position.
void* pci_seq_start(seq_file*, loff_t* pos)
{
    pci_dev* dev = nullptr;
    loff_t n = *pos;
    for_each_pci_dev(dev) {
        if (!n--)
            break;
    }
    return dev;
}

void* pci_seq_next(seq_file*, void* v, loff_t* pos)
{
    (*pos)++;
    return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<pci_dev*>(v));
}

void pci_seq_stop(seq_file*, void* v)
{
    if (v)
        pci_dev_put(static_cast<pci_dev*>(v));
}

int show_device(seq_file* m, void* v)
{
    const pci_dev* dev = static_cast<const pci_dev*>(v);
    const pci_driver* drv = pci_dev_driver(dev);

    seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        seq_printf(m, "\t%16llx", (unsigned long long)(dev->resource[i].start | (dev->resource[i].flags & 0xf)));
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        const resource* r = &dev->resource[i];
        seq_printf(m, "\t%16llx", (unsigned long long)(r->start < r->end ? r->end - r->start + 1 : 0));
    }
    seq_putc(m, '\t');
    if (drv)
        seq_printf(m, "%s", drv->name);
    seq_putc(m, '\n');
    return 0;
}

constexpr seq_operations proc_bus_pci_devices_op = {
    .start = pci_seq_start,
    .stop = pci_seq_stop,
    .next = pci_seq_next,
    .show = show_device,
};

int proc_bus_pci_dev_open(inode*, file* f) { return seq_open(f, &proc_bus_pci_devices_op); }

const file_operations proc_bus_pci_dev_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_bus_pci_dev_open,
    .release = seq_release,
};

// A bus's directory: "%04x:%02x" when the host controller wants domains
// in names, else "%02x".
void bus_dir_name(pci_bus* bus, char (&name)[16])
{
    if (pci_proc_domain(bus))
        sprintf(name, "%04x:%02x", pci_domain_nr(bus), bus->number);
    else
        sprintf(name, "%02x", bus->number);
}

}  // namespace

extern "C" {

int pci_proc_attach_device(pci_dev* dev)
{
    pci_bus* bus = dev->bus;
    char name[16];

    if (!proc_initialized)
        return -EACCES;

    if (!bus->procdir) {
        bus_dir_name(bus, name);
        bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
        if (!bus->procdir)
            return -ENOMEM;
    }

    sprintf(name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    proc_dir_entry* e = proc_create_data(name, S_IFREG | S_IRUGO | S_IWUSR, bus->procdir,
                                         &proc_bus_pci_operations, dev);
    if (!e)
        return -ENOMEM;
    e->size = dev->cfg_size;
    dev->procent = e;
    return 0;
}

int pci_proc_detach_device(pci_dev* dev)
{
    if (dev->procent) {
        char name[16];
        sprintf(name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
        remove_proc_entry(name, dev->bus->procdir);
        dev->procent = nullptr;
    }
    return 0;
}

int pci_proc_detach_bus(pci_bus* bus)
{
    if (bus->procdir) {
        char name[16];
        bus_dir_name(bus, name);
        remove_proc_entry(name, proc_bus_pci_dir);
        bus->procdir = nullptr;
    }
    return 0;
}

int __init pci_proc_init(void)
{
    proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
    proc_create("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
    proc_initialized = true;
    pci_dev* dev = nullptr;
    for_each_pci_dev(dev)
        pci_proc_attach_device(dev);
    return 0;
}

}  // extern "C"

device_initcall(pci_proc_init);
