// UBI over a RAM-backed test flash: attach and detach as the boot option
// and the control device do, volumes entered into the volume table the
// way volume management writes them, and raw access to the headers.
#pragma once

#include "../mtd/ramflash.h"
#include "../../../drivers/mtd/ubi/ubi.h"

struct ubi_fix {
    ramflash* rf;
    int ubi_num;  // -1 while detached
    // The arguments of the last attach, used again by fix_add_volume.
    int vid_hdr_offset;
    int max_beb_per1024;
};

// 64 blocks of 16 KiB with 512-byte pages: VID header at 512, data at
// 1024, LEBs of 15360 bytes.
extern const ramflash_geometry ubi_small_nand;

// The layer's class and entry cache, made as its start-up makes them.
int ubi_fix_layer_init(void);

// A registered test flash; 0 or an error.
int fix_create(ubi_fix* f, const ramflash_geometry& geo = ubi_small_nand, const char* name = "kt-ubi");
void fix_destroy(ubi_fix* f);

// The device number, or a negative error.
int fix_attach(ubi_fix* f, int vid_hdr_offset = 0, int max_beb_per1024 = 0);
int fix_detach(ubi_fix* f);
ubi_device* fix_ubi(ubi_fix* f);  // valid while attached

// Writes a volume-table record for the volume and attaches again, so the
// volume exists as a fresh attach finds it.
int fix_add_volume(ubi_fix* f, int vol_id, const char* name, int reserved_pebs,
                   int vol_type = UBI_DYNAMIC_VOLUME, bool autoresize = false);

// Guards a fixture for the length of a case.
struct [[nodiscard]] fix_guard {
    ubi_fix f;
    int err;
    explicit fix_guard(const ramflash_geometry& geo = ubi_small_nand, const char* name = "kt-ubi")
    {
        err = fix_create(&f, geo, name);
    }
    ~fix_guard() { fix_destroy(&f); }
};

// Raw headers of a PEB, read straight from the test flash.
ubi_ec_hdr* raw_ec_hdr(ramflash* rf, int pnum);
ubi_vid_hdr* raw_vid_hdr(ramflash* rf, int pnum, int vid_hdr_offset);
// Recomputes a header's CRC after a test changed it.
void raw_fix_ec_crc(ubi_ec_hdr* h);
void raw_fix_vid_crc(ubi_vid_hdr* h);
