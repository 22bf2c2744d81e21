// Helpers of the NOR flash tests: the "physmap-flash" devices the board
// registers, with their maps and chip records, and erases run in a thread
// of their own so that other operations can meet them.
#pragma once

#include <drelm/completion.h>
#include <drelm/ktest.h>
#include <drelm/mtd/cfi.h>
#include <drelm/mtd/mtd.h>

// A reference on "physmap-flash.N", dropped at the end of the scope.
struct [[nodiscard]] nor_dev {
    mtd_info* mtd;
    explicit nor_dev(int n);
    ~nor_dev();
    nor_dev(const nor_dev&) = delete;
    nor_dev& operator=(const nor_dev&) = delete;
    map_info* map() const { return static_cast<map_info*>(mtd->priv); }
    cfi_private* cfi() const { return static_cast<cfi_private*>(map()->fldrv_priv); }
};

int nor_erase(mtd_info* mtd, u64 addr, u64 len);
// Writes or reads len bytes; a short transfer without an error is -EIO.
int nor_write(mtd_info* mtd, u64 to, size_t len, const u8* buf);
int nor_read(mtd_info* mtd, u64 from, size_t len, u8* buf);
void nor_pattern(u8* buf, size_t len, u32 seed);
bool nor_all(const u8* buf, size_t len, u8 value);

// An erase running in a kernel thread.
struct nor_bg_erase {
    mtd_info* mtd;
    u64 addr, len;
    int ret;
    completion done;
};
void nor_bg_erase_start(nor_bg_erase* e, mtd_info* mtd, u64 addr, u64 len);
int nor_bg_erase_wait(nor_bg_erase* e);
