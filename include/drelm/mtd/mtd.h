// Raw flash devices: the device record every flash driver fills and
// registers, erase requests, combined data and out-of-band transfers, the
// registry of devices and users, and the validating operations that users
// call instead of the driver's slots.
#pragma once

#include <drelm/types.h>
#include <drelm/errno.h>
#include <drelm/device.h>
#include <drelm/list.h>
#include <drelm/notifier.h>
#include <drelm/math64.h>

struct module;
struct kvec;
struct backing_dev_info;

extern "C" {

// Device type codes.
enum : u8 {
    MTD_TYPE_ABSENT = 0,
    MTD_TYPE_RAM = 1,
    MTD_TYPE_ROM = 2,
    MTD_TYPE_NOR = 3,
    MTD_TYPE_NAND = 4,
    MTD_TYPE_DATAFLASH = 6,
    MTD_TYPE_UBI = 7,
};

// Capability bits of mtd_info::flags.
enum : u32 {
    MTD_FLAG_WRITEABLE = 0x400,
    MTD_FLAG_BIT_WRITEABLE = 0x800,
    MTD_FLAG_NO_ERASE = 0x1000,
    MTD_FLAG_POWERUP_LOCK = 0x2000,
};

constexpr u64 MTD_FAIL_ADDR_UNSET = ~0ull;

// Erase request states.
enum : u8 {
    ERASE_STATE_PENDING = 0x01,
    ERASE_STATE_ERASING = 0x02,
    ERASE_STATE_SUSPENDED = 0x04,
    ERASE_STATE_DONE = 0x08,
    ERASE_STATE_FAILED = 0x10,
};

// Placement of out-of-band bytes in mtd_oob_ops::mode.
enum : u32 {
    OOB_MODE_PLACE = 0,
    OOB_MODE_AUTO = 1,
    OOB_MODE_RAW = 2,
};

struct mtd_info;

struct erase_info {
    mtd_info* mtd;
    u64 addr;
    u64 len;
    u64 fail_addr;
    unsigned long time;
    unsigned long retries;
    unsigned int dev;
    unsigned int cell;
    void (*callback)(erase_info* self);
    unsigned long priv;
    u8 state;
    erase_info* next;
};

struct mtd_erase_region {
    u64 offset;
    u32 erasesize;
    u32 numblocks;
    unsigned long* lockmap;
};

struct mtd_oob_ops {
    u32 mode;
    u32 len;
    u32 retlen;
    u32 ooblen;
    u32 oobretlen;
    u32 ooboffs;
    u8* datbuf;
    u8* oobbuf;
};

struct mtd_ecc_stats {
    u32 corrected;
    u32 failed;
    u32 badblocks;
    u32 bbtblocks;
};
static_assert(sizeof(mtd_ecc_stats) == 16);

// Placement of ECC and client bytes in the out-of-band area of one page;
// sized for pages up to 8 KB with 640 out-of-band bytes.
constexpr int MTD_MAX_OOBFREE_ENTRIES_LARGE = 32;
constexpr int MTD_MAX_ECCPOS_ENTRIES_LARGE = 640;

struct nand_oobfree {
    u32 offset;
    u32 length;
};

struct nand_ecclayout {
    u32 eccbytes;
    u32 eccpos[MTD_MAX_ECCPOS_ENTRIES_LARGE];
    u32 oobavail;
    nand_oobfree oobfree[MTD_MAX_OOBFREE_ENTRIES_LARGE];
};

// One-time-programmable region descriptor returned by the *_prot_info slots.
struct otp_info {
    u32 start;
    u32 length;
    u32 locked;
};
static_assert(sizeof(otp_info) == 12);

struct mtd_info {
    u8 type;
    u32 flags;
    u64 size;
    u32 erasesize;
    u32 writesize;
    u32 writebufsize;
    u32 oobsize;
    u32 oobavail;
    u32 erasesize_shift;
    u32 writesize_shift;
    u32 erasesize_mask;
    u32 writesize_mask;
    u32 bitflip_threshold;
    const char* name;
    int index;
    nand_ecclayout* ecclayout;
    u32 ecc_strength;
    int numeraseregions;
    mtd_erase_region* eraseregions;

    int (*erase)(mtd_info* mtd, erase_info* instr);
    int (*point)(mtd_info* mtd, u64 from, size_t len, size_t* retlen, void** virt,
                 phys_addr_t* phys);
    int (*unpoint)(mtd_info* mtd, u64 from, size_t len);
    unsigned long (*get_unmapped_area)(mtd_info* mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags);
    int (*read)(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
    int (*write)(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
    int (*panic_write)(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
    int (*read_oob)(mtd_info* mtd, u64 from, mtd_oob_ops* ops);
    int (*write_oob)(mtd_info* mtd, u64 to, mtd_oob_ops* ops);
    int (*get_fact_prot_info)(mtd_info* mtd, otp_info* buf, size_t len);
    int (*read_fact_prot_reg)(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
    int (*get_user_prot_info)(mtd_info* mtd, otp_info* buf, size_t len);
    int (*read_user_prot_reg)(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
    int (*write_user_prot_reg)(mtd_info* mtd, u64 to, size_t len, size_t* retlen, u8* buf);
    int (*lock_user_prot_reg)(mtd_info* mtd, u64 from, size_t len);
    int (*writev)(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen);
    void (*sync)(mtd_info* mtd);
    int (*lock)(mtd_info* mtd, u64 ofs, u64 len);
    int (*unlock)(mtd_info* mtd, u64 ofs, u64 len);
    int (*is_locked)(mtd_info* mtd, u64 ofs, u64 len);
    int (*block_isbad)(mtd_info* mtd, u64 ofs);
    int (*block_markbad)(mtd_info* mtd, u64 ofs);
    int (*suspend)(mtd_info* mtd);
    void (*resume)(mtd_info* mtd);
    int (*get_device)(mtd_info* mtd);
    void (*put_device)(mtd_info* mtd);

    backing_dev_info* bdi;
    notifier_block reboot_notifier;
    mtd_ecc_stats ecc_stats;
    int subpage_shift;
    void* priv;
    module* owner;
    device dev;
    int usecount;
};

static inline mtd_info* dev_to_mtd(device* dev) { return container_of(dev, mtd_info, dev); }

// A registered user of the registry, told about every device that comes
// and goes.
struct mtd_notifier {
    void (*add)(mtd_info* mtd);
    void (*remove)(mtd_info* mtd);
    list_head list;
};

// Registration.
int add_mtd_device(mtd_info* mtd);
int del_mtd_device(mtd_info* mtd);

// Users.
void register_mtd_user(mtd_notifier* n);
int unregister_mtd_user(mtd_notifier* n);
mtd_info* get_mtd_device(mtd_info* mtd, int num);
mtd_info* get_mtd_device_nm(const char* name);
int __get_mtd_device(mtd_info* mtd);
void put_mtd_device(mtd_info* mtd);
void __put_mtd_device(mtd_info* mtd);
mtd_info* __mtd_next_device(int start);

// Validating operations.
int mtd_erase(mtd_info* mtd, erase_info* instr);
int mtd_point(mtd_info* mtd, u64 from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys);
int mtd_unpoint(mtd_info* mtd, u64 from, size_t len);
unsigned long mtd_get_unmapped_area(mtd_info* mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags);
int mtd_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int mtd_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int mtd_panic_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int mtd_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops);
int mtd_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops);
int mtd_get_fact_prot_info(mtd_info* mtd, otp_info* buf, size_t len);
int mtd_read_fact_prot_reg(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int mtd_get_user_prot_info(mtd_info* mtd, otp_info* buf, size_t len);
int mtd_read_user_prot_reg(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int mtd_write_user_prot_reg(mtd_info* mtd, u64 to, size_t len, size_t* retlen, u8* buf);
int mtd_lock_user_prot_reg(mtd_info* mtd, u64 from, size_t len);
int mtd_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen);
int mtd_lock(mtd_info* mtd, u64 ofs, u64 len);
int mtd_unlock(mtd_info* mtd, u64 ofs, u64 len);
int mtd_is_locked(mtd_info* mtd, u64 ofs, u64 len);
int mtd_block_isbad(mtd_info* mtd, u64 ofs);
int mtd_block_markbad(mtd_info* mtd, u64 ofs);
void mtd_sync(mtd_info* mtd);
int mtd_suspend(mtd_info* mtd);
void mtd_resume(mtd_info* mtd);

static inline bool mtd_has_oob(const mtd_info* mtd) { return mtd->read_oob && mtd->write_oob; }
static inline bool mtd_can_have_bb(const mtd_info* mtd) { return mtd->block_isbad != nullptr; }

// Completion of an erase, called by drivers once the request is done or
// has failed.
void mtd_erase_callback(erase_info* instr);

// A transfer buffer of at most *size bytes, as large as memory allows but
// not below a page or one write unit; *size gets the size allocated.
void* mtd_kmalloc_up_to(const mtd_info* mtd, size_t* size);

// Device numbers of registered devices: minor 2N read-write, 2N+1 read-only.
constexpr unsigned int MTD_CHAR_MAJOR_NR = 90;

// Eraseblock and page arithmetic on byte offsets.
static inline u32 mtd_div_by_eb(u64 sz, const mtd_info* mtd)
{
    if (mtd->erasesize_shift)
        return (u32)(sz >> mtd->erasesize_shift);
    return (u32)div_u64(sz, mtd->erasesize);
}

static inline u32 mtd_mod_by_eb(u64 sz, const mtd_info* mtd)
{
    if (mtd->erasesize_shift)
        return (u32)sz & mtd->erasesize_mask;
    u32 rem;
    div_u64_rem(sz, mtd->erasesize, &rem);
    return rem;
}

static inline u32 mtd_div_by_ws(u64 sz, const mtd_info* mtd)
{
    if (mtd->writesize_shift)
        return (u32)(sz >> mtd->writesize_shift);
    return (u32)div_u64(sz, mtd->writesize);
}

static inline u32 mtd_mod_by_ws(u64 sz, const mtd_info* mtd)
{
    if (mtd->writesize_shift)
        return (u32)sz & mtd->writesize_mask;
    u32 rem;
    div_u64_rem(sz, mtd->writesize, &rem);
    return rem;
}

static inline u32 mtd_eb_index(u64 ofs, const mtd_info* mtd) { return mtd_div_by_eb(ofs, mtd); }
static inline u32 mtd_eb_offset(u64 ofs, const mtd_info* mtd) { return mtd_mod_by_eb(ofs, mtd); }
static inline u32 mtd_page_index(u64 ofs, const mtd_info* mtd) { return mtd_div_by_ws(ofs, mtd); }
static inline u32 mtd_page_offset(u64 ofs, const mtd_info* mtd) { return mtd_mod_by_ws(ofs, mtd); }

static inline bool mtd_is_bitflip(int err) { return err == -EUCLEAN; }
static inline bool mtd_is_eccerr(int err) { return err == -EBADMSG; }
static inline bool mtd_is_bitflip_or_eccerr(int err)
{
    return mtd_is_bitflip(err) || mtd_is_eccerr(err);
}

}  // extern "C"
