// The generic raw NAND layer: a board driver describes a chip by its
// electrical access (command and address latches, the data register, the
// ready line) and this layer issues the command sequences, identifies the
// chip, protects pages with ECC, exports it as a flash device and keeps its
// bad-block table.
#pragma once

#include <drelm/mtd/bbm.h>
#include <drelm/mtd/mtd.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/wait.h>

extern "C" {

struct nand_chip_info;

// Chip options (nand_chip_info::options).
enum : u32 {
    NAND_BUS16 = 0x2,
    NAND_LP_OPTIONS = 0x1c,
    NAND_AND_CHIP = 0x20,
    NAND_FOUR_PAGE_ERASE = 0x40,
    NAND_BBT_REFRESH = 0x80,
    NAND_READY_AFTER_READ = 0x100,
    NAND_WHOLE_PAGE_WRITES = 0x200,
    NAND_NO_WP_BIT = 0x400,
    NAND_READ_ONLY = 0x800,
    NAND_SUBPAGE_READS = 0x1000,
    NAND_NO_BBT_SCAN = 0x10000,
    NAND_DRIVER_BUFFERS = 0x20000,
    NAND_QUIET_PROBE = 0x40000,
    NAND_BUS_AUTO = 0x80000,
};

// Bad-block options that only the generic layer reads (nand_chip_info::bbt_options),
// combined with those of nand_bbt_descr.
constexpr u32 BBT_ON_FLASH = 0x20000;
constexpr u32 BBT_NO_MARKER_WRITE = 0x80000;
// The layer allocated this descriptor and frees it at release.
constexpr u32 BBT_DESCR_ALLOCATED = 0x80000000;

// What a chip is busy with.
enum nand_state : int {
    FL_READY = 0,
    FL_ERASING = 4,
    FL_WRITING = 7,
    FL_PM_SUSPENDED = 12,
    FL_SYNCING = 13,
    FL_LOCKING = 15,
    FL_UNLOCKING = 16,
    FL_READING = 21,
};

// Lines set by cmd_ctrl.
enum : unsigned int {
    NAND_NCE = 0x01,
    NAND_CLE = 0x02,
    NAND_ALE = 0x04,
    NAND_CTRL_CHANGE = 0x80,
    NAND_CTRL_CLE = NAND_NCE | NAND_CLE,
    NAND_CTRL_ALE = NAND_NCE | NAND_ALE,
};
constexpr int NAND_CMD_NONE = -1;

// Status byte.
enum : u8 {
    NAND_STATUS_FAIL = 0x01,
    NAND_STATUS_READY = 0x40,
    NAND_STATUS_WP = 0x80,
};

// Command bytes.
enum : unsigned int {
    NAND_CMD_READ0 = 0x00,
    NAND_CMD_READ1 = 0x01,
    NAND_CMD_RNDOUT = 0x05,
    NAND_CMD_PAGEPROG = 0x10,
    NAND_CMD_CACHEDPROG = 0x15,
    NAND_CMD_UNLOCK1 = 0x23,
    NAND_CMD_UNLOCK2 = 0x24,
    NAND_CMD_LOCK = 0x2a,
    NAND_CMD_READSTART = 0x30,
    NAND_CMD_READOOB = 0x50,
    NAND_CMD_ERASE1 = 0x60,
    NAND_CMD_STATUS = 0x70,
    NAND_CMD_STATUS_MULTI = 0x71,
    NAND_CMD_SEQIN = 0x80,
    NAND_CMD_RNDIN = 0x85,
    NAND_CMD_READID = 0x90,
    NAND_CMD_ERASE2 = 0xd0,
    NAND_CMD_RNDOUTSTART = 0xe0,
    NAND_CMD_PARAM = 0xec,
    NAND_CMD_GET_FEATURES = 0xee,
    NAND_CMD_SET_FEATURES = 0xef,
    NAND_CMD_RESET = 0xff,
};

// ECC modes.
enum nand_ecc_mode : int {
    NAND_ECC_NONE = 0,
    NAND_ECC_SOFT = 1,
    NAND_ECC_HW = 2,
    NAND_ECC_HW_SYNDROME = 3,
    NAND_ECC_HW_OOB_FIRST = 4,
    NAND_ECC_SOFT_BCH = 5,
};

// hwctl modes.
enum : int {
    NAND_ECC_READ = 0,
    NAND_ECC_WRITE = 1,
    NAND_ECC_READSYN = 2,
};

constexpr int NAND_MAX_OOBSIZE = 640;
constexpr int NAND_MAX_PAGESIZE = 8192;
constexpr int NAND_MAX_CHIPS = 8;
constexpr int ONFI_PARAM_PAGE_SIZE = 256;
constexpr int ONFI_SUBFEATURE_PARAM_LEN = 4;

// One arbiter per controller: the chip that holds it, and the chips
// waiting for it.
struct nand_controller {
    spinlock_t lock;
    nand_chip_info* active;
    wait_queue_head wq;
};

struct nand_ecc_settings {
    int mode;
    int steps;
    int size;
    int bytes;
    int total;
    int strength;
    int prepad;
    int postpad;
    nand_ecclayout* layout;
    void (*hwctl)(mtd_info* mtd, int mode);
    int (*calculate)(mtd_info* mtd, const u8* dat, u8* ecc_code);
    int (*correct)(mtd_info* mtd, u8* dat, u8* read_ecc, u8* calc_ecc);
    int (*read_page_raw)(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
    int (*write_page_raw)(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required);
    int (*read_page)(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
    int (*read_subpage)(mtd_info* mtd, nand_chip_info* chip, u32 offs, u32 len, u8* buf);
    int (*write_page)(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required);
    int (*write_oob_raw)(mtd_info* mtd, nand_chip_info* chip, int page);
    int (*read_oob_raw)(mtd_info* mtd, nand_chip_info* chip, int page);
    int (*read_oob)(mtd_info* mtd, nand_chip_info* chip, int page);
    int (*write_oob)(mtd_info* mtd, nand_chip_info* chip, int page);
};

struct nand_page_buffers {
    u8 ecccalc[NAND_MAX_OOBSIZE];
    u8 ecccode[NAND_MAX_OOBSIZE];
    u8 databuf[NAND_MAX_PAGESIZE + NAND_MAX_OOBSIZE];
};

struct nand_chip_info {
    void* read_addr;
    void* write_addr;

    u8 (*read_byte)(mtd_info* mtd);
    u16 (*read_word)(mtd_info* mtd);
    void (*write_buf)(mtd_info* mtd, const u8* buf, int len);
    void (*read_buf)(mtd_info* mtd, u8* buf, int len);
    void (*select_chip)(mtd_info* mtd, int chip);
    int (*block_bad)(mtd_info* mtd, u64 ofs, int getchip);
    int (*block_markbad)(mtd_info* mtd, u64 ofs);
    void (*cmd_ctrl)(mtd_info* mtd, int dat, unsigned int ctrl);
    int (*init_size)(mtd_info* mtd, nand_chip_info* chip, u8* id_data);
    int (*dev_ready)(mtd_info* mtd);
    void (*command)(mtd_info* mtd, unsigned int command, int column, int page_addr);
    int (*wait)(mtd_info* mtd, nand_chip_info* chip);
    void (*erase_cmd)(mtd_info* mtd, int page);
    int (*scan_bbt)(mtd_info* mtd);
    int (*errstat)(mtd_info* mtd, nand_chip_info* chip, int state, int status, int page);
    int (*write_page)(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required, int page,
                      int cached, int raw);
    int (*onfi_set_features)(mtd_info* mtd, nand_chip_info* chip, int feature_addr, u8* subfeature_param);
    int (*onfi_get_features)(mtd_info* mtd, nand_chip_info* chip, int feature_addr, u8* subfeature_param);

    int chip_delay;
    u32 options;
    u32 bbt_options;

    int page_shift;
    int phys_erase_shift;
    int bbt_erase_shift;
    int chip_shift;
    int numchips;
    u64 chipsize;
    int pagemask;
    int pagebuf;
    u32 pagebuf_bitflips;
    int subpagesize;
    u8 cellinfo;
    int badblockpos;
    int badblockbits;

    int onfi_version;
    u8 onfi_params[ONFI_PARAM_PAGE_SIZE];

    int state;

    u8* oob_poi;
    nand_controller* controller;

    nand_ecc_settings ecc;
    nand_page_buffers* buffers;
    nand_controller hwcontrol;

    u8* bbt;
    nand_bbt_descr* bbt_td;
    nand_bbt_descr* bbt_md;
    nand_bbt_descr* badblock_pattern;
    // bbt_td and bbt_md are this chip's copies of the layer's default
    // descriptors, freed at release (a board's own stay the board's).
    bool bbt_descrs_allocated;

    void* priv;
};

// One row of the device ID table.
struct nand_flash_dev {
    const char* name;
    u32 id;
    u32 pagesize;
    u32 chipsize;   // MiB
    u32 erasesize;
    u32 options;
};

struct nand_manufacturers {
    u32 id;
    const char* name;
};

extern const nand_flash_dev nand_flash_ids[];
extern const nand_manufacturers nand_manuf_ids[];

static inline nand_chip_info* mtd_to_nand(const mtd_info* mtd)
{
    return static_cast<nand_chip_info*>(mtd->priv);
}

// Chip record, command layer and small chip operations.
void nand_set_defaults(nand_chip_info* chip, int busw);
u8 nand_read_byte(mtd_info* mtd);
u8 nand_read_byte16(mtd_info* mtd);
u16 nand_read_word(mtd_info* mtd);
void nand_write_buf(mtd_info* mtd, const u8* buf, int len);
void nand_read_buf(mtd_info* mtd, u8* buf, int len);
void nand_write_buf16(mtd_info* mtd, const u8* buf, int len);
void nand_read_buf16(mtd_info* mtd, u8* buf, int len);
void nand_select_chip(mtd_info* mtd, int chipnr);
int nand_check_wp(mtd_info* mtd);
void nand_command(mtd_info* mtd, unsigned int command, int column, int page_addr);
void nand_command_lp(mtd_info* mtd, unsigned int command, int column, int page_addr);
void nand_wait_ready(mtd_info* mtd);
int nand_wait(mtd_info* mtd, nand_chip_info* chip);
void nand_get_device(nand_chip_info* chip, int new_state);
void nand_release_device(nand_chip_info* chip);
void single_erase_cmd(mtd_info* mtd, int page);
void multi_erase_cmd(mtd_info* mtd, int page);
int nand_lock(mtd_info* mtd, u64 ofs, u64 len);
int nand_unlock(mtd_info* mtd, u64 ofs, u64 len);
int nand_onfi_get_features(mtd_info* mtd, nand_chip_info* chip, int addr, u8* params);
int nand_onfi_set_features(mtd_info* mtd, nand_chip_info* chip, int addr, u8* params);
int nand_suspend(mtd_info* mtd);
void nand_resume(mtd_info* mtd);
void nand_sync(mtd_info* mtd);
void nand_release(mtd_info* mtd);

// Identification.
int nand_scan_ident(mtd_info* mtd, int maxchips, const nand_flash_dev* table);
int nand_scan(mtd_info* mtd, int maxchips);
void sanitize_string(u8* s, size_t len);
u16 onfi_crc16(u16 crc, const u8* p, size_t len);

// ECC set-up and the page methods.
int nand_scan_tail(mtd_info* mtd);
int nand_read_page_raw(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
int nand_read_page_raw_syndrome(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
int nand_read_page_swecc(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
int nand_read_subpage(mtd_info* mtd, nand_chip_info* chip, u32 data_offs, u32 readlen, u8* bufpoi);
int nand_read_page_hwecc(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
int nand_read_page_hwecc_oob_first(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
int nand_read_page_syndrome(mtd_info* mtd, nand_chip_info* chip, u8* buf, int oob_required, int page);
int nand_read_oob_std(mtd_info* mtd, nand_chip_info* chip, int page);
int nand_read_oob_syndrome(mtd_info* mtd, nand_chip_info* chip, int page);
int nand_write_page_raw(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required);
int nand_write_page_raw_syndrome(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required);
int nand_write_page_swecc(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required);
int nand_write_page_hwecc(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required);
int nand_write_page_syndrome(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required);
int nand_write_oob_std(mtd_info* mtd, nand_chip_info* chip, int page);
int nand_write_oob_syndrome(mtd_info* mtd, nand_chip_info* chip, int page);

// The flash-device operations.
int nand_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int nand_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int panic_nand_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int nand_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops);
int nand_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops);
int nand_erase(mtd_info* mtd, erase_info* instr);
int nand_erase_nand(mtd_info* mtd, erase_info* instr, int allowbbt);
int nand_block_isbad(mtd_info* mtd, u64 offs);
int nand_block_markbad(mtd_info* mtd, u64 ofs);
int nand_block_bad(mtd_info* mtd, u64 ofs, int getchip);
int nand_default_block_markbad(mtd_info* mtd, u64 ofs);
int nand_write_page(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required, int page,
                    int cached, int raw);

// Bad-block table.
int nand_default_bbt(mtd_info* mtd);
int nand_scan_bbt(mtd_info* mtd, nand_bbt_descr* bd);
int nand_update_bbt(mtd_info* mtd, u64 offs);
int nand_isbad_bbt(mtd_info* mtd, u64 offs, int allowbbt);

}  // extern "C"
