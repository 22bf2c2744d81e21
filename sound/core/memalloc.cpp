// Physically contiguous sound buffers, the count of pages they hold and the
// reserve of buffers that drivers hand back and pick up again by id.
#include <sound/memalloc.h>
#include <sound/core.h>
#include <drelm/dma-mapping.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kstrtox.h>
#include <drelm/ioport.h>
#include <drelm/log2.h>
#include <drelm/mutex.h>
#include <drelm/pci.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/page.h>

namespace {

// Allocates page-backed sound buffers, keeps a shared count of their pages, and holds a list of
// spare buffers. snd_dma_alloc_pages and snd_dma_free_pages choose the page or the coherent DMA
// allocator from the buffer's type, while snd_dma_reserve_buf and snd_dma_get_reserved_buf hand a
// buffer to the list and take it back by id. Writes to the proc file fill or empty that list
// through the same functions, and a read prints it. Sizes are rounded up to a power-of-two number
// of pages, so a free must be given the size that was allocated.
struct snd_mem_list {
    snd_dma_buffer buffer;
    unsigned int id;
    list_head list;
};

// Held for each walk or change of mem_list_head, because whoever takes an entry's buffer also
// unlinks and frees the entry.
DEFINE_MUTEX(list_mutex);
LIST_HEAD(mem_list_head);

unsigned int order_for(size_t size) { return get_order(size); }

void* snd_malloc_dev_pages(device* dev, size_t size, dma_addr_t* dma)
{
    if (!dma) {
        WARN_ON(1);
        return nullptr;
    }
    // The order is the power of two of the page count. With 4 KiB pages, 20 KiB needs 5 pages, so
    // the order is 3 and 1 << 3 = 8 pages are allocated and counted.
    unsigned int pg = order_for(size);
    gfp_t gfp_flags = GFP_KERNEL | GFP_COMPOUND | GFP_NO_RETRY | GFP_QUIET;
    void* res = dma_alloc_coherent(dev, PAGE_SIZE << pg, dma, gfp_flags);
    if (res)
        snd_allocated_pages += 1 << pg;
    return res;
}

void snd_free_dev_pages(device* dev, size_t size, void* ptr, dma_addr_t dma)
{
    if (!ptr)
        return;
    // Works the order out again, so size must fall in the same order as at allocation, or the
    // count and the coherent free would not match it.
    unsigned int pg = order_for(size);
    snd_allocated_pages -= 1 << pg;
    dma_free_coherent(dev, PAGE_SIZE << pg, ptr, dma);
}

const char* const types[] = {"UNKNOWN", "CONT", "DEV", "DEV-SG"};

int snd_mem_proc_read(seq_file* seq, void*)
{
    long pages = snd_allocated_pages >> (PAGE_SHIFT - 12);
    seq_printf(seq, "pages  : %li bytes (%li pages per %likB)\n", pages * PAGE_SIZE, pages, PAGE_SIZE / 1024);
    mutex_lock(&list_mutex);
    int devno = 0;
    for (snd_mem_list* mem : list_entries(&mem_list_head, &snd_mem_list::list)) {
        devno++;
        int t = mem->buffer.dev.type;
        seq_printf(seq, "buffer %d : ID %08x : type %s\n", devno, mem->id, t >= 0 && t < 4 ? types[t] : "UNKNOWN");
        seq_printf(seq, "  addr = 0x%lx, size = %d bytes\n", (unsigned long)mem->buffer.addr,
                   (int)mem->buffer.bytes);
    }
    mutex_unlock(&list_mutex);
    return 0;
}

int snd_mem_proc_open(inode*, file* f) { return single_open(f, snd_mem_proc_read, nullptr); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next word of a command line, or null at its end.
char* next_token(char** p)
{
    char* s = *p;
    while (is_space(*s))
        s++;
    if (!*s)
        return nullptr;
    char* start = s;
    while (*s && !is_space(*s))
        s++;
    // Ends the word in place and steps past the separator, so the next call goes on from there. At
    // the end of the string the position stays on the final zero and further calls return null.
    if (*s)
        *s++ = 0;
    *p = s;
    return start;
}

// Base 0 accepts decimal, 0x hexadecimal and octal. A missing token counts as 0, which snd_mem_add
// refuses for the vendor, the device and the buffer count.
long token_long(char** p)
{
    char* t = next_token(p);
    return t ? simple_strtol(t, nullptr, 0) : 0;
}

// An allocation failure ends the run and is passed back through failed, so that the caller stops
// too. A buffer that cannot be put on the list is freed here, since nothing else holds it, and the
// loop goes on.
void reserve_buffers(device* dev, size_t size, int buffers, unsigned int id, bool* failed)
{
    for (int i = 0; i < buffers; i++) {
        snd_dma_buffer dmab;
        memset(&dmab, 0, sizeof(dmab));
        if (snd_dma_alloc_pages(SNDRV_DMA_TYPE_DEV, dev, size, &dmab) < 0) {
            printk(KERN_ERR "snd-page-alloc: cannot allocate buffer pages (size = %d)\n", (int)size);
            *failed = true;
            return;
        }
        if (snd_dma_reserve_buf(&dmab, id) < 0)
            snd_dma_free_pages(&dmab);
    }
}

void snd_mem_add(char** p)
{
    // The initialisers run from left to right, which fixes the token order as vendor, device,
    // mask. memparse takes suffixes: 64K becomes 65536, the smallest size accepted.
    long vendor = token_long(p), device_id = token_long(p), mask = token_long(p);
    char* t = next_token(p);
    unsigned long long size = t ? memparse(t, nullptr) : 0;
    long buffers = token_long(p);
    if (vendor <= 0 || device_id <= 0 || mask < 0 || size < 64 * 1024 || size > 16 * 1024 * 1024 || buffers < 1 ||
        buffers > 4) {
        printk(KERN_ERR "snd-page-alloc: invalid proc write format\n");
        return;
    }
    vendor &= 0xffff;
    device_id &= 0xffff;
    bool found = false, failed = false;
    pci_dev* pci = nullptr;
    // pci_get_device drops the reference on the device passed in and returns the next match with
    // one held. Leaving the loop early keeps the last reference, hence the pci_dev_put after it.
    while (!failed && (pci = pci_get_device(vendor, device_id, pci)) != nullptr) {
        found = true;
        if (mask > 0 && (dma_set_mask(&pci->dev, mask) < 0 || dma_set_coherent_mask(&pci->dev, mask) < 0)) {
            printk(KERN_ERR "snd-page-alloc: cannot set DMA mask %lx for pci %04x:%04x\n", (unsigned long)mask,
                   (unsigned)vendor, (unsigned)device_id);
            break;
        }
        reserve_buffers(&pci->dev, size, buffers, ((unsigned)pci->vendor << 16) | pci->device, &failed);
    }
    if (pci)
        pci_dev_put(pci);
    // Without a matching device the buffers are reserved for none, under an id built the same way:
    // vendor 0x1234 and device 0x5678 give 0x12345678.
    if (!found)
        reserve_buffers(nullptr, size, buffers, ((unsigned)vendor << 16) | (unsigned)device_id, &failed);
}

void snd_mem_erase()
{
    mutex_lock(&list_mutex);
    // Takes the head again each time, so no iterator is left pointing into an entry that was just
    // freed.
    while (!list_empty(&mem_list_head)) {
        snd_mem_list* mem = list_first_entry(&mem_list_head, snd_mem_list, list);
        list_del(&mem->list);
        snd_dma_free_pages(&mem->buffer);
        kfree(mem);
    }
    mutex_unlock(&list_mutex);
}

// One command per write: "add vendor device mask size buffers" fills the
// reserve, "erase" empties it; lines starting with "#" are ignored.
ssize_t snd_mem_proc_write(file*, const char* buffer, size_t count, loff_t*)
{
    char buf[128];
    // Leaves room for the terminating zero, so at most 127 bytes are accepted.
    if (count > sizeof(buf) - 1)
        return -EINVAL;
    if (copy_from_user(buf, buffer, count))
        return -EFAULT;
    buf[count] = 0;
    char* p = buf;
    char* cmd = next_token(&p);
    if (!cmd || cmd[0] == '#')
        return count;
    if (!strcmp(cmd, "add"))
        snd_mem_add(&p);
    else if (!strcmp(cmd, "erase"))
        snd_mem_erase();
    else
        printk(KERN_ERR "snd-page-alloc: invalid proc cmd\n");
    return count;
}

const file_operations snd_mem_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = snd_mem_proc_write,
    .open = snd_mem_proc_open,
    .release = single_release,
};

int snd_mem_init(void)
{
    proc_create("driver/snd-page-alloc", 0644, nullptr, &snd_mem_proc_fops);
    return 0;
}
device_initcall(snd_mem_init);

}  // namespace

extern "C" {

long snd_allocated_pages;

void* snd_malloc_pages(size_t size, gfp_t gfp_flags)
{
    if (WARN_ON(!size) || WARN_ON(!gfp_flags))
        return nullptr;
    unsigned int pg = order_for(size);
    void* res = (void*)__get_free_pages(gfp_flags | GFP_COMPOUND, pg);
    if (res)
        snd_allocated_pages += 1 << pg;
    return res;
}

void snd_free_pages(void* ptr, size_t size)
{
    if (!ptr)
        return;
    unsigned int pg = order_for(size);
    snd_allocated_pages -= 1 << pg;
    free_pages((unsigned long)ptr, pg);
}

// Once the arguments pass, bytes stays 0 until memory was obtained. A failed buffer therefore has
// a null area, which both free routines ignore.
int snd_dma_alloc_pages(int type, device* dev, size_t size, snd_dma_buffer* dmab)
{
    if (WARN_ON(!size) || WARN_ON(!dmab))
        return -ENXIO;
    dmab->dev.type = type;
    dmab->dev.dev = dev;
    dmab->bytes = 0;
    switch (type) {
    // Here dev is not a device: the pointer value carries the gfp flags, and snd_malloc_pages
    // refuses 0.
    case SNDRV_DMA_TYPE_CONTINUOUS:
        dmab->area = (unsigned char*)snd_malloc_pages(size, (gfp_t)(unsigned long)dev);
        dmab->addr = 0;
        break;
    case SNDRV_DMA_TYPE_DEV: dmab->area = (unsigned char*)snd_malloc_dev_pages(dev, size, &dmab->addr); break;
    default:
        printk(KERN_ERR "snd-malloc: invalid device type %d\n", type);
        dmab->area = nullptr;
        dmab->addr = 0;
        return -ENXIO;
    }
    if (!dmab->area)
        return -ENOMEM;
    dmab->bytes = size;
    return 0;
}

int snd_dma_alloc_pages_fallback(int type, device* dev, size_t size, snd_dma_buffer* dmab)
{
    // Only -ENOMEM leads to another try. A size that is no whole order is first rounded up, then
    // halved: with 4 KiB pages, 20 KiB goes on to 32, 16, 8 and 4 KiB. The caller finds the size
    // obtained in dmab->bytes.
    int err;
    while ((err = snd_dma_alloc_pages(type, dev, size, dmab)) < 0) {
        if (err != -ENOMEM)
            return err;
        if (size <= PAGE_SIZE)
            return -ENOMEM;
        size_t aligned = PAGE_SIZE << get_order(size);
        if (size != aligned)
            size = aligned;
        else
            size >>= 1;
    }
    if (!dmab->area)
        return -ENOMEM;
    return 0;
}

void snd_dma_free_pages(snd_dma_buffer* dmab)
{
    switch (dmab->dev.type) {
    case SNDRV_DMA_TYPE_CONTINUOUS: snd_free_pages(dmab->area, dmab->bytes); break;
    case SNDRV_DMA_TYPE_DEV: snd_free_dev_pages(dmab->dev.dev, dmab->bytes, dmab->area, dmab->addr); break;
    default: printk(KERN_ERR "snd-malloc: invalid device type %d\n", dmab->dev.type);
    }
}

size_t snd_dma_get_reserved_buf(snd_dma_buffer* dmab, unsigned int id)
{
    if (WARN_ON(!dmab))
        return 0;
    mutex_lock(&list_mutex);
    for (snd_mem_list* mem : list_entries(&mem_list_head, &snd_mem_list::list)) {
        // Type and device are compared only when both sides name a device. An entry reserved
        // without one suits any caller with the right id.
        if (mem->id == id && (!mem->buffer.dev.dev || !dmab->dev.dev ||
                              (mem->buffer.dev.type == dmab->dev.type && mem->buffer.dev.dev == dmab->dev.dev))) {
            // Saved before dmab is overwritten, so that an entry without a device takes on the
            // caller's.
            device* dev = dmab->dev.dev;
            list_del(&mem->list);
            *dmab = mem->buffer;
            if (!dmab->dev.dev)
                dmab->dev.dev = dev;
            kfree(mem);
            mutex_unlock(&list_mutex);
            return dmab->bytes;
        }
    }
    mutex_unlock(&list_mutex);
    return 0;
}

// On success the pages belong to the list; on failure they stay with the caller, which has to free
// them.
int snd_dma_reserve_buf(snd_dma_buffer* dmab, unsigned int id)
{
    if (WARN_ON(!dmab))
        return -EINVAL;
    snd_mem_list* mem = (snd_mem_list*)kmalloc(sizeof(*mem), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    mutex_lock(&list_mutex);
    mem->buffer = *dmab;
    mem->id = id;
    list_add_tail(&mem->list, &mem_list_head);
    mutex_unlock(&list_mutex);
    return 0;
}

int copy_to_user_fromio(void* dst, const volatile void* src, size_t count)
{
    char buf[256];
    // Moves the data through the stack buffer in pieces: 600 bytes go as 256, 256 and 88. On a
    // fault, earlier pieces have already been copied.
    while (count) {
        size_t c = count > sizeof(buf) ? sizeof(buf) : count;
        memcpy(buf, (const void*)src, c);
        if (copy_to_user(dst, buf, c))
            return -EFAULT;
        count -= c;
        dst = (char*)dst + c;
        src = (const char*)src + c;
    }
    return 0;
}

int copy_from_user_toio(volatile void* dst, const void* src, size_t count)
{
    char buf[256];
    while (count) {
        size_t c = count > sizeof(buf) ? sizeof(buf) : count;
        if (copy_from_user(buf, src, c))
            return -EFAULT;
        memcpy((void*)dst, buf, c);
        count -= c;
        dst = (char*)dst + c;
        src = (const char*)src + c;
    }
    return 0;
}

const snd_pci_quirk* snd_pci_quirk_lookup_id(u16 vendor, u16 device, const snd_pci_quirk* list)
{
    // The list ends at an entry with subvendor 0 and the first match wins, so narrow entries must
    // come before wide ones. A subdevice of 0 matches any device of the vendor; otherwise device
    // 0x1234 under mask 0xff00 matches subdevice 0x1200.
    for (const snd_pci_quirk* q = list; q->subvendor; q++) {
        if (q->subvendor != vendor)
            continue;
        if (!q->subdevice || (device & q->subdevice_mask) == q->subdevice)
            return q;
    }
    return nullptr;
}

const snd_pci_quirk* snd_pci_quirk_lookup(pci_dev* pci, const snd_pci_quirk* list)
{
    return snd_pci_quirk_lookup_id(pci->subsystem_vendor, pci->subsystem_device, list);
}

void release_and_free_resource(resource* res)
{
    if (res) {
        release_resource(res);
        kfree(res);
    }
}

}  // extern "C"
