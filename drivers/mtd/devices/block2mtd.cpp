// block2mtd: a block device (a disk or a partition) made to look like an
// MTD device, so that the flash users (the MTD nodes, UBI) run on ordinary
// storage.  Everything goes through the block device's page cache; an
// erase fills pages with 0xFF.  Devices come and go through the module
// parameter "block2mtd.block2mtd=<device>[,<erase size>[,<write size>]]"
// and "<device>,remove", on the command line or written at run time.
#define MODULE_PARAM_PREFIX "block2mtd."

#include <drelm/blkdev.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/list.h>
#include <drelm/major.h>
#include <drelm/moduleparam.h>
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/partitions.h>
#include <drelm/mutex.h>
#include <drelm/pagemap.h>
#include <drelm/printk.h>
#include <drelm/root_dev.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/writeback.h>

namespace {

constexpr unsigned B2M_PAGE = 4096;
constexpr size_t BLOCK2MTD_PARAM_MAX_LEN = 104;
constexpr size_t BLOCK2MTD_DEVNAME_MAX = 80;
constexpr char NAME_PREFIX[] = "block2mtd: ";
constexpr size_t NAME_PREFIX_LEN = sizeof(NAME_PREFIX) - 1;
static_assert(NAME_PREFIX_LEN == 11);
constexpr fmode_t B2M_MODE = FMODE_READ | FMODE_WRITE | FMODE_EXCL;

struct block2mtd_device {
    list_head list;
    block_device* blkdev;
    mtd_info mtd;
    mutex write_mutex;
};

LIST_HEAD(blkmtd_device_list);
char block2mtd_paramline[BLOCK2MTD_PARAM_MAX_LEN];
bool block2mtd_init_called;

block2mtd_device* to_dev(mtd_info* mtd) { return static_cast<block2mtd_device*>(mtd->priv); }

address_space* mapping_of(block2mtd_device* dev) { return dev->blkdev->bd_inode->i_mapping; }

page* page_read(address_space* mapping, pgoff_t index) { return read_mapping_page(mapping, index, nullptr); }

// Walks the pages under [from, from + len), handing each piece to `piece`
// (page, offset in the page, bytes); stops at the first error.
template <typename Fn>
int for_each_piece(address_space* mapping, u64 from, size_t len, Fn piece)
{
    pgoff_t index = (pgoff_t)(from / B2M_PAGE);
    unsigned offset = (unsigned)(from % B2M_PAGE);
    while (len) {
        size_t cpylen = len < B2M_PAGE - offset ? len : B2M_PAGE - offset;
        page* pg = page_read(mapping, index);
        if (IS_ERR(pg))
            return PTR_ERR(pg);
        piece(pg, offset, cpylen);
        page_cache_release(pg);
        len -= cpylen;
        offset = 0;
        index++;
    }
    return 0;
}

// Dirties the page with `change` applied, under its lock.
template <typename Fn>
void rewrite_page(address_space* mapping, page* pg, Fn change)
{
    lock_page(pg);
    change((u8*)page_address(pg));
    set_page_dirty(pg);
    unlock_page(pg);
    balance_dirty_pages_ratelimited(mapping);
}

int block2mtd_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    return for_each_piece(mapping_of(to_dev(mtd)), from, len, [&](page* pg, unsigned off, size_t n) {
        memcpy(buf, (u8*)page_address(pg) + off, n);
        buf += n;
        if (retlen)
            *retlen += n;
    });
}

int block2mtd_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    block2mtd_device* dev = to_dev(mtd);
    address_space* mapping = mapping_of(dev);
    mutex_guard g(&dev->write_mutex);
    // Data already in place leave the page clean.
    return for_each_piece(mapping, to, len, [&](page* pg, unsigned off, size_t n) {
        if (memcmp((u8*)page_address(pg) + off, buf, n))
            rewrite_page(mapping, pg, [&](u8* p) { memcpy(p + off, buf, n); });
        buf += n;
        if (retlen)
            *retlen += n;
    });
}

int _block2mtd_erase(block2mtd_device* dev, u64 to, size_t len)
{
    address_space* mapping = mapping_of(dev);
    pgoff_t index = (pgoff_t)(to / B2M_PAGE);
    for (size_t pages = len / B2M_PAGE; pages; pages--, index++) {
        page* pg = page_read(mapping, index);
        if (IS_ERR(pg))
            return PTR_ERR(pg);
        const u32* word = (const u32*)page_address(pg);
        for (unsigned k = 0; k < B2M_PAGE / 4; k++) {
            if (word[k] != 0xffffffffu) {
                rewrite_page(mapping, pg, [](u8* p) { memset(p, 0xff, B2M_PAGE); });
                break;
            }
        }
        page_cache_release(pg);
    }
    return 0;
}

int block2mtd_erase(mtd_info* mtd, erase_info* instr)
{
    block2mtd_device* dev = to_dev(mtd);
    instr->state = ERASE_STATE_ERASING;
    int err;
    {
        mutex_guard g(&dev->write_mutex);
        err = _block2mtd_erase(dev, instr->addr, (size_t)instr->len);
    }
    if (err) {
        pr_err("block2mtd: erase failed err = %d\n", err);
        instr->state = ERASE_STATE_FAILED;
    } else {
        instr->state = ERASE_STATE_DONE;
    }
    mtd_erase_callback(instr);
    return err;
}

void block2mtd_sync(mtd_info* mtd) { sync_blockdev(to_dev(mtd)->blkdev); }

void block2mtd_free_device(block2mtd_device* dev)
{
    if (!dev)
        return;
    kfree(dev->mtd.name);
    if (dev->blkdev) {
        invalidate_mapping_pages(mapping_of(dev), 0, ~(pgoff_t)0);
        blkdev_put(dev->blkdev, B2M_MODE);
    }
    kfree(dev);
}

void add_device(const char* devname, unsigned erase_size, unsigned write_size)
{
    auto* dev = static_cast<block2mtd_device*>(kzalloc(sizeof(block2mtd_device), GFP_KERNEL));
    if (!dev)
        return;

    // A path first; failing that, any name the boot code knows a device by.
    block_device* bdev = blkdev_get_by_path(devname, B2M_MODE, dev);
    if (IS_ERR(bdev)) {
        dev_t devt = name_to_dev_t(devname);
        if (devt)
            bdev = blkdev_get_by_dev(devt, B2M_MODE, dev);
    }
    if (IS_ERR(bdev)) {
        pr_err("block2mtd: error: cannot open device %s\n", devname);
        block2mtd_free_device(dev);
        return;
    }
    dev->blkdev = bdev;
    if (MAJOR(bdev->bd_dev) == MTD_BLOCK_MAJOR) {
        pr_err("block2mtd: attempting to use an MTD device as a block device\n");
        block2mtd_free_device(dev);
        return;
    }

    mutex_init(&dev->write_mutex);
    size_t namelen = NAME_PREFIX_LEN + strlen(devname) + 1;
    char* name = static_cast<char*>(kmalloc(namelen, GFP_KERNEL));
    if (!name) {
        block2mtd_free_device(dev);
        return;
    }
    snprintf(name, namelen, "%s%s", NAME_PREFIX, devname);
    dev->mtd.name = name;
    dev->mtd.size = (u64)i_size_read(bdev->bd_inode) & ~(u64)(B2M_PAGE - 1);
    dev->mtd.erasesize = erase_size;
    dev->mtd.writesize = write_size;
    dev->mtd.writebufsize = B2M_PAGE;
    dev->mtd.type = MTD_TYPE_RAM;
    dev->mtd.flags = MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE | MTD_FLAG_NO_ERASE;
    dev->mtd.erase = block2mtd_erase;
    dev->mtd.write = block2mtd_write;
    dev->mtd.read = block2mtd_read;
    dev->mtd.sync = block2mtd_sync;
    dev->mtd.priv = dev;
    dev->mtd.owner = nullptr;
    if (mtd_device_parse_register(&dev->mtd, nullptr, 0, nullptr, 0)) {
        block2mtd_free_device(dev);
        return;
    }

    list_add(&dev->list, &blkmtd_device_list);
    pr_info("block2mtd: mtd%d: [%s] erase_size = %dKiB [%d] write_size = %dKiB [%d]\n", dev->mtd.index,
            dev->mtd.name + NAME_PREFIX_LEN, erase_size >> 10, erase_size, write_size >> 10, write_size);
}

void remove_device(const char* devname)
{
    for (block2mtd_device* dev : list_entries(&blkmtd_device_list, &block2mtd_device::list)) {
        if (strcmp(dev->mtd.name + NAME_PREFIX_LEN, devname))
            continue;
        block2mtd_sync(&dev->mtd);
        int err = mtd_device_unregister(&dev->mtd);
        if (err) {
            pr_info("block2mtd: mtd%d: [%s] cannot remove: %d\n", dev->mtd.index, devname, err);
            return;
        }
        pr_info("block2mtd: mtd%d: [%s] removed\n", dev->mtd.index, devname);
        list_del(&dev->list);
        block2mtd_free_device(dev);
        return;
    }
    pr_info("block2mtd: no such device: %s\n", devname);
}

// An unsigned number (decimal, 0x hexadecimal or 0 octal) with an optional
// binary unit: Ki, Mi or Gi, each optionally followed by B.
int parse_num(size_t* num, const char* token)
{
    char* endp;
    size_t n = (size_t)simple_strtoul(token, &endp, 0);
    unsigned shift = 0;
    switch (*endp) {
    case 'G':
        shift += 10;
        [[fallthrough]];
    case 'M':
        shift += 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        shift += 10;
        if (endp[1] != 'i')
            return -EINVAL;
        endp += 2;
        if (*endp == 'B')
            endp++;
        break;
    default:
        break;
    }
    if (*endp || endp == token)
        return -EINVAL;
    *num = (u32)((u32)n << shift);
    return 0;
}

// Sizes of 0 would leave the flash core dividing by zero.
int parse_size(size_t* num, const char* token)
{
    size_t v;
    if (parse_num(&v, token) || v == 0)
        return -EINVAL;
    *num = v;
    return 0;
}

int block2mtd_setup2(const char* val)
{
    char buf[BLOCK2MTD_PARAM_MAX_LEN];
    size_t len = strnlen(val, sizeof(buf));
    if (len >= sizeof(buf)) {
        pr_err("block2mtd: parameter too long\n");
        return 0;
    }
    memcpy(buf, val, len + 1);
    if (len && buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    char* token[3] = {};
    char* rest = buf;
    for (int k = 0; k < 3; k++)
        token[k] = strsep(&rest, ",");
    if (rest) {
        pr_err("block2mtd: too many arguments\n");
        return 0;
    }
    if (!token[0] || !*token[0]) {
        pr_err("block2mtd: no argument\n");
        return 0;
    }
    if (strlen(token[0]) + 1 > BLOCK2MTD_DEVNAME_MAX) {
        pr_err("block2mtd: device name too long\n");
        return 0;
    }

    size_t erase_size = B2M_PAGE, write_size = 1;
    if (token[1]) {
        if (!strcmp(token[1], "remove")) {
            remove_device(token[0]);
            return 0;
        }
        if (parse_size(&erase_size, token[1])) {
            pr_err("block2mtd: illegal erase size\n");
            return 0;
        }
    }
    if (token[2] && parse_size(&write_size, token[2])) {
        pr_err("illegal write size");
        write_size = 1;
    }
    add_device(token[0], (unsigned)erase_size, (unsigned)write_size);
    return 0;
}

int block2mtd_setup(const char* val, const kernel_param*)
{
    // The block layer is not up when the command line is read: the value
    // waits for the initcall.
    if (block2mtd_init_called)
        return block2mtd_setup2(val);
    strlcpy(block2mtd_paramline, val, sizeof(block2mtd_paramline));
    return 0;
}

const kernel_param_ops block2mtd_param_ops = {.set = block2mtd_setup, .get = nullptr, .free = nullptr};

int __init block2mtd_init(void)
{
    if (block2mtd_paramline[0])
        block2mtd_setup2(block2mtd_paramline);
    block2mtd_init_called = true;
    return 0;
}

void block2mtd_exit(void)
{
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &blkmtd_device_list) {
        block2mtd_device* dev = list_entry(pos, block2mtd_device, list);
        block2mtd_sync(&dev->mtd);
        mtd_device_unregister(&dev->mtd);
        pr_info("block2mtd: mtd%d: [%s] removed\n", dev->mtd.index, dev->mtd.name + NAME_PREFIX_LEN);
        list_del(&dev->list);
        block2mtd_free_device(dev);
    }
}

}  // namespace

module_param_cb(block2mtd, &block2mtd_param_ops, nullptr, 0200);
module_init(block2mtd_init);
module_exit(block2mtd_exit);
