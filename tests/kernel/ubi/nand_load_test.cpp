// A write load on UBI over the emulated NAND (MTD device 0), for power cuts
// the emulator makes: every boot attaches the flash, checks that every LEB
// of the volume "load" holds a complete record, then changes each LEB
// atomically, twice. A cut anywhere in a boot must leave the next boot's
// check passing.
#include "ubi_fixture.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr int NR_LEBS = 12;
constexpr int REC = 8192;
constexpr u32 MAGIC = 0x4c4f4144;

struct record {
    u32 magic;
    u32 lnum;
    u32 gen;
    u32 crc;
};

void make_record(char* buf, int lnum, u32 gen)
{
    record* r = reinterpret_cast<record*>(buf);
    for (int i = sizeof(record); i < REC; i++)
        buf[i] = (char)(lnum * 31 + gen * 7 + i);
    r->magic = MAGIC;
    r->lnum = lnum;
    r->gen = gen;
    r->crc = ubi_crc32(buf + sizeof(record), REC - sizeof(record));
}

bool valid_record(const char* buf, int lnum, u32* gen)
{
    const record* r = reinterpret_cast<const record*>(buf);
    if (r->magic != MAGIC || r->lnum != (u32)lnum)
        return false;
    if (r->crc != ubi_crc32(buf + sizeof(record), REC - sizeof(record)))
        return false;
    *gen = r->gen;
    return true;
}

int attach_mtd0(void)
{
    mtd_info* mtd = get_mtd_device(nullptr, 0);
    if (IS_ERR(mtd))
        return PTR_ERR(mtd);
    mutex_lock(&ubi_devices_mutex);
    int num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0);
    mutex_unlock(&ubi_devices_mutex);
    if (num < 0)
        put_mtd_device(mtd);
    return num;
}

int detach(int num)
{
    mutex_lock(&ubi_devices_mutex);
    int err = ubi_detach_mtd_dev(num, 0);
    mutex_unlock(&ubi_devices_mutex);
    return err;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ubi_nand, load_survives_power_cuts)
{
    KASSERT_EQ(ubi_fix_layer_init(), 0);
    int num = attach_mtd0();
    KASSERT_TRUE(num >= 0);

    ubi_volume_desc* d = ubi_open_volume_nm(num, "load", UBI_READWRITE);
    if (PTR_ERR(d) == -ENODEV) {
        // First boot: the volume is entered into the table.
        ubi_device* ubi = ubi_get_device(num);
        ubi_vtbl_record rec = {};
        rec.reserved_pebs = cpu_to_be32(NR_LEBS);
        rec.alignment = cpu_to_be32(1);
        rec.vol_type = UBI_VID_DYNAMIC;
        rec.name_len = cpu_to_be16(4);
        memcpy(rec.name, "load", 4);
        mutex_lock(&ubi->device_mutex);
        int err = ubi_change_vtbl_record(ubi, 1, &rec);
        mutex_unlock(&ubi->device_mutex);
        ubi_put_device(ubi);
        KASSERT_EQ(err, 0);
        KASSERT_EQ(detach(num), 0);
        num = attach_mtd0();
        KASSERT_TRUE(num >= 0);
        d = ubi_open_volume_nm(num, "load", UBI_READWRITE);
    }
    KASSERT_TRUE(!IS_ERR(d));

    char* buf = static_cast<char*>(kmalloc(REC, GFP_KERNEL));
    u32 gen[NR_LEBS];
    for (int l = 0; l < NR_LEBS; l++) {
        int mapped = ubi_is_mapped(d, l);
        KEXPECT_TRUE(mapped >= 0);
        if (!mapped) {
            // Written once, before any change: later changes always have
            // an old copy to fall back to.
            make_record(buf, l, 0);
            KEXPECT_EQ(ubi_leb_write(d, l, buf, 0, REC), 0);
            gen[l] = 0;
            continue;
        }
        KEXPECT_EQ(ubi_leb_read(d, l, buf, 0, REC, 0), 0);
        if (!valid_record(buf, l, &gen[l])) {
            ktest_fail(__ktest, __FILE__, __LINE__, "LEB %d holds no complete record", l);
            gen[l] = 0;
        }
    }

    for (int round = 0; round < 2; round++) {
        for (int l = 0; l < NR_LEBS; l++) {
            make_record(buf, l, ++gen[l]);
            KEXPECT_EQ(ubi_leb_change(d, l, buf, REC), 0);
        }
    }

    ubi_close_volume(d);
    ubi_device* ubi = ubi_get_device(num);
    KEXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    ubi_put_device(ubi);
    kfree(buf);
    KEXPECT_EQ(detach(num), 0);
}
