/*
 * Sets up an emulated NAND flash for UBI tests and takes it through attach, detach and teardown.
 * fix_create registers the flash as an MTD device, fix_attach stores the UBI number and its
 * arguments in ubi_fix, and fix_add_volume reuses those arguments to attach again. The raw_
 * helpers reach straight into flash memory, so tests can alter headers between a detach and the
 * next attach.
 */
#include "ubi_fixture.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/string.h>

// 16384 / 512 gives 32 pages per block; with one page each for the EC and VID headers, a LEB holds
// 16384 - 2 * 512 = 15360 bytes.
const ramflash_geometry ubi_small_nand = {.eb_size = 16384, .page_size = 512, .oob_size = 16,
                                          .nr_blocks = 64, .ecc_strength = 4};

// Test images run their cases before the layer's own start-up: its class
// and entry cache are made here the same way.
int ubi_fix_layer_init(void)
{
    // Each object is made only if absent, so repeated calls are harmless.
    if (!ubi_class) {
        device_class* cls = class_create(THIS_MODULE, "ubi");
        if (IS_ERR(cls))
            return PTR_ERR(cls);
        ubi_class = cls;
    }
    if (!ubi_wl_entry_slab) {
        ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
        if (!ubi_wl_entry_slab)
            return -ENOMEM;
    }
    return 0;
}

int fix_create(ubi_fix* f, const ramflash_geometry& geo, const char* name)
{
    // Set before anything can fail, so fix_destroy does nothing after a failed create.
    f->ubi_num = -1;
    f->rf = nullptr;
    int err = ubi_fix_layer_init();
    if (err)
        return err;
    f->rf = ramflash_new(geo, name);
    if (!f->rf)
        return -ENOMEM;
    if (add_mtd_device(&f->rf->mtd)) {
        ramflash_free(f->rf);
        f->rf = nullptr;
        return -ENODEV;
    }
    return 0;
}

void fix_destroy(ubi_fix* f)
{
    if (!f->rf)
        return;
    fix_detach(f);
    del_mtd_device(&f->rf->mtd);
    ramflash_free(f->rf);
    f->rf = nullptr;
}

int fix_attach(ubi_fix* f, int vid_hdr_offset, int max_beb_per1024)
{
    f->vid_hdr_offset = vid_hdr_offset;
    f->max_beb_per1024 = max_beb_per1024;
    mtd_info* mtd = get_mtd_device(&f->rf->mtd, -1);
    if (IS_ERR(mtd))
        return PTR_ERR(mtd);
    // The attach and detach calls run under ubi_devices_mutex.
    mutex_lock(&ubi_devices_mutex);
    int ret = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, vid_hdr_offset, max_beb_per1024);
    mutex_unlock(&ubi_devices_mutex);
    if (ret < 0) {
        // A failed attach leaves the MTD reference with this function, which must drop it.
        put_mtd_device(mtd);
        return ret;
    }
    f->ubi_num = ret;
    return ret;
}

int fix_detach(ubi_fix* f)
{
    if (f->ubi_num < 0)
        return 0;
    mutex_lock(&ubi_devices_mutex);
    int err = ubi_detach_mtd_dev(f->ubi_num, 0);
    mutex_unlock(&ubi_devices_mutex);
    // The number is kept when detaching fails, so a later call tries again.
    if (!err)
        f->ubi_num = -1;
    return err;
}

ubi_device* fix_ubi(ubi_fix* f)
{
    ubi_device* ubi = ubi_get_device(f->ubi_num);
    // The reference is dropped before returning: use the pointer only while the device stays
    // attached, and fetch it again after fix_add_volume.
    if (ubi)
        ubi_put_device(ubi);
    return ubi;
}

int fix_add_volume(ubi_fix* f, int vol_id, const char* name, int reserved_pebs, int vol_type, bool autoresize)
{
    ubi_device* ubi = fix_ubi(f);
    if (!ubi)
        return -ENODEV;
    ubi_vtbl_record rec = {};
    rec.reserved_pebs = cpu_to_be32(reserved_pebs);
    rec.alignment = cpu_to_be32(1);
    rec.data_pad = cpu_to_be32(0);
    rec.vol_type = vol_type == UBI_DYNAMIC_VOLUME ? UBI_VID_DYNAMIC : UBI_VID_STATIC;
    rec.name_len = cpu_to_be16(strlen(name));
    strcpy(rec.name, name);
    rec.flags = autoresize ? UBI_VTBL_AUTORESIZE_FLG : 0;
    mutex_lock(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol_id, &rec);
    mutex_unlock(&ubi->device_mutex);
    if (err)
        return err;
    // Attaching again builds the volume from the changed table.
    err = fix_detach(f);
    if (err)
        return err;
    err = fix_attach(f, f->vid_hdr_offset, f->max_beb_per1024);
    // fix_attach returns a device number, which may be above 0; callers here expect 0 for success.
    return err < 0 ? err : 0;
}

ubi_ec_hdr* raw_ec_hdr(ramflash* rf, int pnum)
{
    return reinterpret_cast<ubi_ec_hdr*>(ramflash_block(rf, pnum));
}

ubi_vid_hdr* raw_vid_hdr(ramflash* rf, int pnum, int vid_hdr_offset)
{
    return reinterpret_cast<ubi_vid_hdr*>(ramflash_block(rf, pnum) + vid_hdr_offset);
}

void raw_fix_ec_crc(ubi_ec_hdr* h) { h->hdr_crc = cpu_to_be32(ubi_crc32(h, UBI_EC_HDR_SIZE_CRC)); }
void raw_fix_vid_crc(ubi_vid_hdr* h) { h->hdr_crc = cpu_to_be32(ubi_crc32(h, UBI_VID_HDR_SIZE_CRC)); }
