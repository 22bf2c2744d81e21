// The SoC NAND controller driver: its records, the register map it drives,
// and the routines its parts share.  One controller serves up to eight chip
// selects; each chip select with NAND gets a device record holding its
// mtd_info and its chip record.
#pragma once

#include <drelm/mtd/bbm.h>
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/partitions.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/wait.h>

extern "C" {

// ---- registers (offsets from 0xb0000000) --------------------------------

constexpr u32 REG_REVISION = 0x2800;
constexpr u32 REG_CMD_START = 0x2804;
constexpr u32 REG_CMD_EXT_ADDR = 0x2808;
constexpr u32 REG_CMD_ADDR = 0x280c;
constexpr u32 REG_CMD_END_ADDR = 0x2810;
constexpr u32 REG_CS_SELECT = 0x2814;
constexpr u32 NAND_CS_NAND_XOR = 0x2818;
constexpr u32 REG_SPARE_READ = 0x2820;
constexpr u32 REG_SPARE_WRITE = 0x2830;
constexpr u32 REG_ACC_CONTROL = 0x2840;
constexpr u32 REG_CONFIG = 0x2848;
constexpr u32 REG_TIMING_1 = 0x2850;
constexpr u32 REG_TIMING_2 = 0x2854;
constexpr u32 REG_DEVICE_ID = 0x2860;
constexpr u32 REG_DEVICE_ID_EXT = 0x2864;
constexpr u32 REG_STATUS = 0x286c;
constexpr u32 REG_ECC_ADDR_0 = 0x2870;  // four ECC error address words
constexpr u32 REG_ECC_ADDR_1 = 0x2874;
constexpr u32 REG_ECC_ADDR_2 = 0x2878;
constexpr u32 REG_ECC_ADDR_3 = 0x287c;
constexpr u32 REG_CORR_THRESHOLD = 0x2884;
constexpr u32 REG_LAST = 0x28c0;
constexpr u32 REG_FLASH_CACHE = 0x2a00;

// The platform resource of the register block.
constexpr unsigned long QRNLNAND_REG_START = 0x10002800;
constexpr unsigned long QRNLNAND_REG_END = 0x10002bff;

// Command codes (bits 24-31 of CMD_START).
enum : u32 {
    CMD_READ_SECTOR = 0x01000000,
    CMD_READ_SPARE = 0x02000000,
    CMD_PROGRAM_SECTOR = 0x04000000,
    CMD_PROGRAM_SPARE = 0x05000000,
    CMD_READ_ID = 0x07000000,
    CMD_ERASE_BLOCK = 0x08000000,
    CMD_RESET = 0x09000000,
};

// INTFC_STATUS bits.
enum : u32 {
    STATUS_CTRL_READY = 0x80000000,
    STATUS_FLASH_READY = 0x40000000,
    STATUS_CACHE_VALID = 0x20000000,
    STATUS_SPARE_VALID = 0x10000000,
    STATUS_FAIL = 0x00000001,
};

// ACC_CONTROL fields.
enum : u32 {
    ACC_READ_ECC = 0x80000000,
    ACC_READ_ECC_BLOCK0 = 0x20000000,
    ACC_PARTIAL_PROGRAMS = 0x14000000,  // bits 28 and 26: off for MLC and low-NOP chips
    ACC_BIT27 = 0x08000000,             // cleared by the scan
    WR_PREEMPT_EN = 0x02000000,
    ACC_LEVEL_MASK = 0x00f00000,
    ACC_LEVEL_SHIFT = 20,
    ACC_LEVEL0_MASK = 0x000f0000,
    ACC_LEVEL0_SHIFT = 16,
    ACC_SPARE_MASK = 0x00003f00,
    ACC_SPARE_SHIFT = 8,
    ACC_SPARE0_MASK = 0x0000003f,
};

// The ECC verdicts in the host-interface interrupt block.
constexpr unsigned long QRNL_HIF_STATUS = 0xb0001000;
constexpr unsigned long QRNL_HIF_CLEAR = 0xb0001008;
constexpr unsigned long QRNL_HIF_MASK_SET = 0xb0001010;
constexpr u32 HIF_ECC_UNCORRECTABLE = 1u << 26;
constexpr u32 HIF_ECC_CORRECTED = 1u << 27;

constexpr int QRNLNAND_MAX_CS = 8;
constexpr int QRNLNAND_ECC_HAMMING = 15;
constexpr int QRNLNAND_MAX_PAGESIZE = 8192;
constexpr int QRNLNAND_MAX_OOBSIZE = 640;

// Controller states.
enum : s32 {
    QRNLNAND_READY = 0,
    QRNLNAND_ERASING = 4,
    QRNLNAND_WRITING = 7,
    QRNLNAND_SUSPENDED = 12,
    QRNLNAND_SYNCING = 13,
    QRNLNAND_SHUTDOWN = 14,  // shut down for good (reboot, removal)
    QRNLNAND_READING = 21,
};

// ---- records ------------------------------------------------------------

struct qrnlnand_chip_desc {
    u8 idBytes[4];     // maker, device, ID bytes 3 and 4 (0 when not matched)
    u32 idByte5;
    const char* chipName;
    u32 eccLevel;
    u32 sectorSize;
    u32 blockCount;
    u32 options;
    u32 idDecode;
    u32 timing1;
    u32 timing2;
    u32 nop;
    u32 minCtrlRev;
};
static_assert(sizeof(qrnlnand_chip_desc) == 48);

// Chip-table options and ID decodings.
constexpr u32 QRNLNAND_OPT_FLASH_BBT = 0x20000;
constexpr u32 QRNLNAND_OPT_SCAN_3_PAGES = 0x100000;
constexpr u32 QRNLNAND_ID_DECODE_A = 0x7;         // bits 0-2: page, block, planes
constexpr u32 QRNLNAND_ID_DECODE_B = 0x39;        // bits 0, 3, 4, 5: MLC with OOB size and ECC
constexpr u32 QRNLNAND_ID_DECODE_C = 0x40000;     // bit 18: pages per block and blocks
constexpr u32 QRNLNAND_ID_PLANE_8MB = 0x10000;    // decoding A: 8 MB plane units
constexpr u32 QRNLNAND_ID_PLANE_128MB = 0x80000;  // decoding A: 128 MB planes

constexpr int QRNLNAND_NUM_CHIPS = 40;
extern qrnlnand_chip_desc qrnlnand_chips[QRNLNAND_NUM_CHIPS];

struct qrnlnand_buffers {
    u8 ecccalc[QRNLNAND_MAX_OOBSIZE];
    u8 ecccode[QRNLNAND_MAX_OOBSIZE];
    u8 databuf[QRNLNAND_MAX_PAGESIZE + QRNLNAND_MAX_OOBSIZE];
};

struct qrnlnand_ctrl {
    spinlock_t chip_lock;
    wait_queue_head wq;
    s32 state;
    qrnlnand_buffers* buffers;
    s32 numchips;
    s32 CS[QRNLNAND_MAX_CS];
};

struct qrnlnand_chip {
    qrnlnand_ctrl* ctrl;
    unsigned long vbase;
    u32 pbase;
    u32 device_id;

    int (*wait)(mtd_info* mtd, int state, u32* pStatus);
    int (*block_markbad)(mtd_info* mtd, u64 ofs);
    int (*scan_bbt)(mtd_info* mtd);
    int (*erase_bbt)(mtd_info* mtd, erase_info* instr, int allowbbt);
    u32 (*ctrl_read)(u32 command);
    void (*ctrl_write)(u32 command, u32 val);
    u32 (*ctrl_writeAddr)(qrnlnand_chip* chip, u64 addr, int use_end);
    int (*read_page)(mtd_info* mtd, u8* outp_buf, u8* outp_oob, u64 page);
    int (*write_page)(mtd_info* mtd, const u8* inp_buf, const u8* inp_oob, u64 page);
    int (*read_page_oob)(mtd_info* mtd, u8* outp_oob, u64 page);
    int (*write_page_oob)(mtd_info* mtd, const u8* inp_oob, u64 page);
    int (*ctrl_write_is_complete)(mtd_info* mtd, int* outp_needBBT);
    int (*read_ops)(mtd_info* mtd, u64 from, mtd_oob_ops* ops);
    int (*write_ops)(mtd_info* mtd, u64 to, mtd_oob_ops* ops);

    u64 chipSize;
    u32 noAddrXor;
    s32 csi;
    s32 chip_shift;
    u64 deviceSize;
    u32 busWidth;
    u32 pageSize;
    u32 blockSize;
    s32 erase_shift;
    s32 page_shift;
    s32 bbt_erase_shift;
    s32 phys_erase_shift;
    u32 page_mask;
    u8 cellinfo;
    u8 nop;
    u8* oob_poi;
    u32 options;
    s32 badblockpos;
    s64 pagebuf;
    nand_ecclayout* ecclayout;
    u32 wantedEccLevel;
    u32 ecclevel;
    u32 eccBytesPerPage;
    u32 eccsize;
    u32 eccbytes;
    u32 eccsteps;
    u32 eccOobSize;
    u32 sectorSize;
    mtd_oob_ops ops;
    u8* bbt;
    u32 reserveSize;
    int (*isbad_bbt)(mtd_info* mtd, u64 ofs, int allowbbt);
    nand_bbt_descr* bbt_td;
    nand_bbt_descr* bbt_md;
    nand_bbt_descr* badblock_pattern;
    struct qrnlnand_info* mtd;
};

// The device record of one chip select.
struct qrnlnand_info {
    mtd_info mtd;
    qrnlnand_chip chip;
    int nr_parts;
    mtd_partition* parts;
};

static inline qrnlnand_chip* mtd_to_chip(mtd_info* mtd) { return static_cast<qrnlnand_chip*>(mtd->priv); }
static inline bool qrnlnand_is_mlc(const qrnlnand_chip* chip) { return chip->cellinfo & 0xc; }

// ---- tables (qrnlnand_tables.cpp) ----------------------------------------

extern const u32 qrnlnand_eccbytes[16];
extern nand_ecclayout qrnlnand_oob_16, qrnlnand_oob_64, qrnlnand_oob_128, qrnlnand_oob_bch4_512,
    qrnlnand_oob_bch4_2k, qrnlnand_oob_bch4_4k, qrnlnand_oob_bch4_8k, qrnlnand_oob_bch8_16_2k,
    qrnlnand_oob_bch8_16_4k, qrnlnand_oob_bch8_16_8k, qrnlnand_oob_bch8_27_4k, qrnlnand_oob_bch8_27_8k,
    qrnlnand_oob_bch12_27_4k, qrnlnand_oob_bch12_27_8k;
extern const nand_bbt_descr bbt_main_descr, bbt_mirror_descr, bbt_slc_bch4_main_descr,
    bbt_slc_bch4_mirror_descr, bbt_bch4_main_descr, bbt_bch4_mirror_descr, bbt_bch8_16_main_descr,
    bbt_bch8_16_mirror_descr;
extern const nand_bbt_descr smallpage_memorybased, smallpage_flashbased, largepage_memorybased,
    largepage_flashbased, bch4_flashbased, agand_flashbased;
// Recomputes a layout's oobavail from its free ranges.
u32 qrnlnand_layout_oobavail(nand_ecclayout* layout);

// ---- configuration (qrnlnand_drv.cpp) ------------------------------------

extern u32 gNandConfig[QRNLNAND_MAX_CS];
extern u32 gAccControl[QRNLNAND_MAX_CS];
extern u32 gNandTiming1[QRNLNAND_MAX_CS];
extern u32 gNandTiming2[QRNLNAND_MAX_CS];
extern int gNumNand;
extern int gNandCS[QRNLNAND_MAX_CS];
extern int gClearBBT;
extern u8 gClearCET;
extern int gdebug;
extern int wr_preempt_en;
extern qrnlnand_buffers* gPageBuffer;
extern int in_verify;
extern u64 gLastKnownGoodEcc;

// gClearBBT actions.
enum : int {
    NANDCMD_RESCAN = 1,
    NANDCMD_SHOWBBT = 2,
    NANDCMD_ERASE = 7,
    NANDCMD_ERASEALL = 8,
    NANDCMD_CLEARBBT = 9,
};

// ---- controller access (qrnlnand_ctrl.cpp) -------------------------------

u32 qrnlnand_ctrl_read(u32 offset);
void qrnlnand_ctrl_write(u32 offset, u32 value);
u32 qrnlnand_ctrl_writeAddr(qrnlnand_chip* chip, u64 offset, int use_end);
int qrnlnand_wait(mtd_info* mtd, int state, u32* status_out);
int qrnlnand_read_id(mtd_info* mtd, int chip_select, u32* id_out);
int qrnlnand_decode_config(qrnlnand_chip* chip, u32 config);
int qrnlnand_ctrl_write_is_complete(mtd_info* mtd, int* need_bbt_out);
u32 qrnlnand_disable_read_ecc(int cs);
void qrnlnand_restore_ecc(int cs, u32 value);
void qrnlnand_post_mortem_dump(mtd_info* mtd, u64 offset);
void print_oobbuf(const u8* buf, int len);
void print_databuf(const u8* buf, int len);
void print_oobreg(qrnlnand_chip* chip);
void print_NandCtrl_Status(void);
u32 qrnlnand_compute_adr_bytes(qrnlnand_chip* chip, u32 config);
u32 qrnlnand_hif_read(unsigned long addr);
void qrnlnand_hif_write(unsigned long addr, u32 value);
// Clears the four ECC address words in the driver's order.
void qrnlnand_clear_ecc_addr(qrnlnand_chip* chip);

// ---- transfers (qrnlnand_io.cpp) ------------------------------------------

int qrnlnand_ctrl_posted_read_cache(mtd_info* mtd, void* buf, u8* oob, u64 offset);
int qrnlnand_ctrl_posted_write_cache(mtd_info* mtd, const void* buf, const u8* oob, u64 offset);
int qrnlnand_read_page(mtd_info* mtd, u8* buf, u8* oob, u64 page);
int qrnlnand_write_page(mtd_info* mtd, const u8* buf, const u8* oob, u64 page);
int qrnlnand_read_page_oob(mtd_info* mtd, u8* oob, u64 page);
int qrnlnand_write_page_oob(mtd_info* mtd, const u8* oob, u64 page);
int qrnlnand_spare_is_valid(qrnlnand_chip* chip);
int qrnlnand_handle_ctrl_timeout(mtd_info* mtd, int retry);
void qrnlnand_Hamming_ecc(const u8* buf, u8* ecc_out);

// ---- controller lock and operations (qrnlnand_ops.cpp) --------------------

int qrnlnand_get_device(qrnlnand_ctrl* ctrl, int new_state);
void qrnlnand_release_device(qrnlnand_ctrl* ctrl);
int qrnlnand_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int qrnlnand_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int qrnlnand_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops);
int qrnlnand_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops);
int qrnlnand_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen);
int qrnlnand_erase(mtd_info* mtd, erase_info* instr);
int qrnlnand_erase_bbt(mtd_info* mtd, erase_info* instr, int allowbbt);
int qrnlnand_block_isbad(mtd_info* mtd, u64 ofs);
int qrnlnand_block_markbad(mtd_info* mtd, u64 ofs);
void qrnlnand_sync(mtd_info* mtd);
int qrnlnand_suspend(mtd_info* mtd);
void qrnlnand_resume(mtd_info* mtd);
int qrnlnand_unlock(mtd_info* mtd, u64 ofs, u64 len);
int qrnlnand_do_read_ops(mtd_info* mtd, u64 from, mtd_oob_ops* ops);
int qrnlnand_do_write_ops(mtd_info* mtd, u64 to, mtd_oob_ops* ops);
u8* qrnlnand_transfer_oob(qrnlnand_chip* chip, u8* dst, mtd_oob_ops* ops, size_t len);
const u8* qrnlnand_fill_oob(qrnlnand_chip* chip, const u8* src, mtd_oob_ops* ops);

// ---- bad-block table (qrnlnand_bbt.cpp) -----------------------------------

int qrnlnand_default_bbt(mtd_info* mtd);
int qrnlnand_scan_bbt(mtd_info* mtd, nand_bbt_descr* bd);
int qrnlnand_isbad_bbt(mtd_info* mtd, u64 ofs, int allowbbt);
int qrnlnand_update_bbt(mtd_info* mtd, u64 ofs);
int qrnlnand_default_block_markbad(mtd_info* mtd, u64 ofs);
int qrnlnand_isbad_raw(mtd_info* mtd, u64 ofs);
void qrnlnand_displayBBT(mtd_info* mtd);
int qrnlnand_postprocessKernelArg(mtd_info* mtd);
nand_bbt_descr* qrnlnand_bbt_desc_init(const nand_bbt_descr* templ);
int check_pattern(const u8* buf, int paglen, int offs, const nand_bbt_descr* td);
int check_short_pattern(const u8* buf, const nand_bbt_descr* td);

// ---- scan and platform driver ------------------------------------------------

int qrnlnand_scan(mtd_info* mtd, int chip_select);
// The chip-table row of an ID (bytes 1-4, byte 5); the last row when none.
int qrnlnand_find_chip(u32 device_id, u8 id5);
int qrnlnand_reboot_cb(notifier_block* nb, unsigned long event, void* data);
void qrnlnand_prepare_reboot_priv(void);
void qrnlnand_release(mtd_info* mtd);

}  // extern "C"
