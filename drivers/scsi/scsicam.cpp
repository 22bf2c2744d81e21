// A BIOS-style disk geometry (heads, sectors per track, cylinders) taken
// from the disk's MSDOS partition table or, failing that, from the
// capacity alone.
#include <drelm/blkdev.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>
#include <scsi/scsi_ioctl.h>
#include "../../block/partitions/check.h"
#include <drelm/export.h>

namespace {

// One entry of the MSDOS partition table.
struct partition {
    unsigned char boot_ind;
    unsigned char head;
    unsigned char sector;
    unsigned char cyl;
    unsigned char sys_ind;
    unsigned char end_head;
    unsigned char end_sector;
    unsigned char end_cyl;
    unsigned char start_sect[4];
    unsigned char nr_sects[4];
};
static_assert(sizeof(partition) == 16);

// The standard mapping: at most 1024 cylinders and 62 sectors per track.
int setsize(unsigned long capacity, unsigned int* cyls, unsigned int* hds, unsigned int* secs)
{
    int rv = 0;
    unsigned long cylinders = 1024, sectors = 62;
    unsigned long temp = cylinders * sectors;
    unsigned long heads = capacity / temp;
    if (capacity % temp) {
        heads++;
        temp = cylinders * heads;
        sectors = capacity / temp;
        if (capacity % temp) {
            sectors++;
            temp = heads * sectors;
            cylinders = capacity / temp;
        }
    }
    if (cylinders == 0)
        rv = -1;
    *cyls = cylinders;
    *secs = sectors;
    *hds = heads;
    return rv;
}

}  // namespace

extern "C" {

unsigned char* scsi_bios_ptable(block_device* dev)
{
    unsigned char* res = static_cast<unsigned char*>(kmalloc(66, GFP_KERNEL));
    if (!res)
        return nullptr;
    dev_sector_handle sect;
    unsigned char* data = read_dev_sector(dev->bd_contains, 0, &sect);
    if (!data) {
        kfree(res);
        return nullptr;
    }
    memcpy(res, data + 0x1be, 66);
    put_dev_sector(sect);
    return res;
}

int scsi_partsize(unsigned char* buf, sector_t capacity, unsigned int* cyls, unsigned int* hds,
                  unsigned int* secs)
{
    if ((buf[64] | buf[65] << 8) != 0xaa55)
        return -1;

    partition* p = reinterpret_cast<partition*>(buf);
    partition* largest = nullptr;
    int largest_cyl = -1;
    for (int i = 0; i < 4; ++i, ++p) {
        if (!p->sys_ind)
            continue;
        int cyl = p->cyl + ((p->sector & 0xc0) << 2);
        if (cyl > largest_cyl) {
            largest_cyl = cyl;
            largest = p;
        }
    }
    if (!largest)
        return -1;

    unsigned int end_cyl = largest->end_cyl + ((largest->end_sector & 0xc0) << 2);
    unsigned int end_head = largest->end_head;
    unsigned int end_sector = largest->end_sector & 0x3f;
    if (end_sector == 0)
        return -1;

    unsigned int physical_end = end_cyl * (end_head + 1) * end_sector + end_head * end_sector + end_sector;
    unsigned int logical_end = get_unaligned_le32(largest->start_sect) + get_unaligned_le32(largest->nr_sects);
    // For disks past cylinder 1023.
    unsigned int ext_cyl = (logical_end - (end_head * end_sector + end_sector)) / (end_head + 1) / end_sector;
    unsigned int ext_physical_end = ext_cyl * (end_head + 1) * end_sector + end_head * end_sector + end_sector;

    if (logical_end == physical_end || (end_cyl == 1023 && ext_physical_end == logical_end)) {
        *secs = end_sector;
        *hds = end_head + 1;
        *cyls = unsigned(capacity / ((end_head + 1) * end_sector));
        return 0;
    }
    return -1;
}

int scsicam_bios_param(block_device* bdev, sector_t capacity, int* ip)
{
    unsigned char* p = scsi_bios_ptable(bdev);
    if (!p)
        return -1;
    unsigned int* geom = reinterpret_cast<unsigned int*>(ip);

    int ret = scsi_partsize(p, capacity, geom + 2, geom + 0, geom + 1);
    kfree(p);
    if (ret == -1 && capacity < (1ULL << 32))
        ret = setsize((unsigned long)capacity, geom + 2, geom + 0, geom + 1);

    // Beyond what a BIOS mapping can say: more than 1024 cylinders.
    if (ret || geom[0] > 255 || geom[1] > 63) {
        if ((capacity >> 11) > 65534) {
            geom[0] = 255;
            geom[1] = 63;
        } else {
            geom[0] = 64;
            geom[1] = 32;
        }
        if (capacity > 65535ULL * 63 * 255)
            geom[2] = 65535;
        else
            geom[2] = unsigned(capacity / (geom[0] * geom[1]));
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(scsi_bios_ptable);
EXPORT_SYMBOL(scsi_partsize);
EXPORT_SYMBOL(scsicam_bios_param);
