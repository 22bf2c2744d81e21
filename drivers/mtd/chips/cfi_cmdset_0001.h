// Command set 0001 (status register, block lock bits): the pieces its
// set-up, its arbitration, its data operations and its other operations
// share.
#pragma once

#include "cfi_cmdset.h"

#include <drelm/mutex.h>

struct kvec;
struct notifier_block;

namespace intelext {

using namespace cfi_cmdset;

// One per physical chip with hardware partitions: the partition that owns
// the program/erase engine, and the one with an erase running or
// suspended.
struct shared_chip {
    mutex lock;
    flchip* write_owner;
    flchip* erase_owner;
};

inline cfi_pri_intelext* extp_of(cfi_private* cfi) { return static_cast<cfi_pri_intelext*>(cfi->cmdset_priv); }

// Some chip's lane has some bit of the mask set.
inline bool any_bit_set(map_info* map, cfi_private* cfi, map_word status, u8 mask)
{
    return map_word_bitsset(map, status, CMD(map, cfi, mask));
}

int chip_ready(map_info* map, flchip* chip, unsigned long adr, int mode);
int get_chip(map_info* map, flchip* chip, unsigned long adr, int mode);
void put_chip(map_info* map, flchip* chip, unsigned long adr);
int inval_cache_and_wait_for_operation(map_info* map, flchip* chip, unsigned long cmd_adr, unsigned long inval_adr,
                                       int inval_len, unsigned int chip_op_time, unsigned int chip_op_time_max);

// chip_ready repeated while it asks for another look.
inline int chip_ready_wait(map_info* map, flchip* chip, unsigned long adr, int mode)
{
    int ret;
    do {
        ret = chip_ready(map, chip, adr, mode);
    } while (ret == -EAGAIN);
    return ret;
}

int cfi_intelext_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int cfi_intelext_point(mtd_info* mtd, u64 from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys);
int cfi_intelext_unpoint(mtd_info* mtd, u64 from, size_t len);
int cfi_intelext_write_words(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int cfi_intelext_write_buffers(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int cfi_intelext_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen);
int cfi_intelext_erase_varsize(mtd_info* mtd, erase_info* instr);

int cfi_intelext_lock(mtd_info* mtd, u64 ofs, u64 len);
int cfi_intelext_unlock(mtd_info* mtd, u64 ofs, u64 len);
int cfi_intelext_is_locked(mtd_info* mtd, u64 ofs, u64 len);
int fwh_lock_varsize(mtd_info* mtd, u64 ofs, u64 len);
int fwh_unlock_varsize(mtd_info* mtd, u64 ofs, u64 len);
void cfi_intelext_sync(mtd_info* mtd);
int cfi_intelext_suspend(mtd_info* mtd);
void cfi_intelext_resume(mtd_info* mtd);
int cfi_intelext_reset(mtd_info* mtd);
int cfi_intelext_reboot(notifier_block* nb, unsigned long val, void* v);
void cfi_intelext_destroy(mtd_info* mtd);

extern mtd_chip_driver cfi_intelext_chipdrv;

}  // namespace intelext
