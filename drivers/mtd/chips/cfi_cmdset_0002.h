// Command set 0002 (unlock cycles, toggle-bit status): the pieces its
// set-up, its program and erase operations and its other operations share.
#pragma once

#include "cfi_cmdset.h"

struct notifier_block;

namespace amdstd {

using namespace cfi_cmdset;

// Waits us microseconds with the chip mutex released.
inline void pause(flchip* chip, int us)
{
    mutex_unlock(&chip->mutex);
    cfi_udelay(us);
    mutex_lock(&chip->mutex);
}

// The same, letting the map drop its cached copy of what was changed.
inline void pause_inval(map_info* map, flchip* chip, unsigned long adr, int len, int us)
{
    mutex_unlock(&chip->mutex);
    if (map->inval_cache)
        map->inval_cache(map, adr, len);
    cfi_udelay(us);
    mutex_lock(&chip->mutex);
}

// Two successive reads equal: the chip is not busy.
inline bool chip_ready(map_info* map, unsigned long addr)
{
    map_word d = map_read(map, addr);
    map_word t = map_read(map, addr);
    return map_word_equal(map, d, t);
}

// Not busy, and showing the expected datum.
inline bool chip_good(map_info* map, unsigned long addr, map_word expected)
{
    map_word oldd = map_read(map, addr);
    map_word curd = map_read(map, addr);
    return map_word_equal(map, oldd, curd) && map_word_equal(map, curd, expected);
}

int get_chip(map_info* map, flchip* chip, unsigned long adr, int mode);
void put_chip(map_info* map, flchip* chip, unsigned long adr);

int cfi_amdstd_write_words(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int cfi_amdstd_write_buffers(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int cfi_amdstd_erase_varsize(mtd_info* mtd, erase_info* instr);
int cfi_amdstd_erase_chip(mtd_info* mtd, erase_info* instr);

int cfi_amdstd_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int cfi_amdstd_secsi_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int cfi_atmel_lock(mtd_info* mtd, u64 ofs, u64 len);
int cfi_atmel_unlock(mtd_info* mtd, u64 ofs, u64 len);
int fwh_lock_varsize(mtd_info* mtd, u64 ofs, u64 len);
int fwh_unlock_varsize(mtd_info* mtd, u64 ofs, u64 len);
int cfi_amdstd_panic_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
void cfi_amdstd_sync(mtd_info* mtd);
int cfi_amdstd_suspend(mtd_info* mtd);
void cfi_amdstd_resume(mtd_info* mtd);
int cfi_amdstd_reset(mtd_info* mtd);
int cfi_amdstd_reboot(notifier_block* nb, unsigned long val, void* v);
void cfi_amdstd_destroy(mtd_info* mtd);

extern mtd_chip_driver cfi_amdstd_chipdrv;

}  // namespace amdstd
