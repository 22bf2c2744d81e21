// NOR chips behind a flash map: the per-map record of the probed chips, the
// query data chips report, the vendor extended tables of the command sets,
// the helpers that turn a command byte and a chip address into bus cycles
// for any bank width, interleave, chip width and byte order, and the query
// utilities and generic probe the chip drivers share.
#pragma once

#include <drelm/types.h>
#include <drelm/bug.h>
#include <drelm/sched.h>
#include <drelm/timer.h>
#include <drelm/mtd/flashchip.h>
#include <drelm/mtd/map.h>
#include <asm/delay.h>

extern "C" {
struct mtd_info;

// The chip's query area from query offset 0x10 on, byte for byte.
struct __attribute__((packed)) cfi_ident {
    u8 qry[3];
    u16 P_ID;
    u16 P_ADR;
    u16 A_ID;
    u16 A_ADR;
    u8 VccMin;
    u8 VccMax;
    u8 VppMin;
    u8 VppMax;
    u8 WordWriteTimeoutTyp;
    u8 BufWriteTimeoutTyp;
    u8 BlockEraseTimeoutTyp;
    u8 ChipEraseTimeoutTyp;
    u8 WordWriteTimeoutMax;
    u8 BufWriteTimeoutMax;
    u8 BlockEraseTimeoutMax;
    u8 ChipEraseTimeoutMax;
    u8 DevSize;
    u16 InterfaceDesc;
    u16 MaxBufWriteSize;
    u8 NumEraseRegions;
    u32 EraseRegionInfo[0];
};
static_assert(sizeof(cfi_ident) == 29 && __builtin_offsetof(cfi_ident, P_ID) == 3 &&
              __builtin_offsetof(cfi_ident, WordWriteTimeoutTyp) == 15 &&
              __builtin_offsetof(cfi_ident, DevSize) == 23 && __builtin_offsetof(cfi_ident, MaxBufWriteSize) == 26);

// Command set 0001's extended query table; the variable tail follows.
struct __attribute__((packed)) cfi_pri_intelext {
    u8 pri[3];
    u8 major_version;
    u8 minor_version;
    u32 feature_support;
    u8 after_suspend_support;
    u16 block_status_mask;
    u8 vcc_optimum;
    u8 vpp_optimum;
    u8 protection_field_count;
    u16 protection_reg_addr;
    u8 factory_prot_size;
    u8 user_prot_size;
    u8 extra[0];
};
static_assert(sizeof(cfi_pri_intelext) == 19 && __builtin_offsetof(cfi_pri_intelext, feature_support) == 5 &&
              __builtin_offsetof(cfi_pri_intelext, protection_field_count) == 14);

// One hardware-partition region of a 0001 table of version 1.3 or later.
struct __attribute__((packed)) cfi_intelext_regioninfo {
    u16 num_identical_partitions;
    u8 num_program_stages;
    u8 num_erase_stages;
    u8 num_pending_operations;
    u8 num_block_types;
    u8 block_types[1][8];
};
static_assert(sizeof(cfi_intelext_regioninfo) == 14);

// The program region of a 0001 table of version 1.4 or later.
struct __attribute__((packed)) cfi_intelext_programming_regioninfo {
    u8 program_region_shift;
    u8 reserved1;
    u8 control_valid;
    u8 reserved2;
    u8 control_invalid;
    u8 reserved3;
};
static_assert(sizeof(cfi_intelext_programming_regioninfo) == 6);

// Command set 0002's extended query table.
struct __attribute__((packed)) cfi_pri_amdstd {
    u8 pri[3];
    u8 major_version;
    u8 minor_version;
    u8 silicon_revision;
    u8 erase_suspend;
    u8 blk_prot;
    u8 tmp_blk_unprotect;
    u8 blk_prot_unprot;
    u8 simultaneous_ops;
    u8 burst_mode;
    u8 page_mode;
    u8 vpp_min;
    u8 vpp_max;
    u8 top_bottom;
};
static_assert(sizeof(cfi_pri_amdstd) == 16 && __builtin_offsetof(cfi_pri_amdstd, top_bottom) == 15);

// The table that chips of manufacturer 0x001F place where set 0002's is.
struct __attribute__((packed)) cfi_pri_atmel {
    u8 pri[3];
    u8 major_version;
    u8 minor_version;
    u8 features;
    u8 bottom_boot;
    u8 burst_mode;
    u8 page_mode;
};
static_assert(sizeof(cfi_pri_atmel) == 9);

// The probed chips of one map.
struct cfi_private {
    void* cmdset_priv;
    int interleave;
    int device_type;  // bytes of one chip's data bus
    int cfi_mode;     // CFI_MODE_CFI or CFI_MODE_JEDEC
    int addr_unlock1;
    int addr_unlock2;
    cfi_ident* cfiq;
    int mfr;
    int id;
    int numchips;
    map_word sector_erase_cmd;
    u32 chipshift;
    flchip chips[];
};

enum : int {
    CFI_MODE_JEDEC = 0,
    CFI_MODE_CFI = 1,
};

enum : int {
    CFI_DEVICETYPE_X8 = 1,
    CFI_DEVICETYPE_X16 = 2,
    CFI_DEVICETYPE_X32 = 4,
};

// A row of a fixup table; a table ends at the first row without a routine.
struct cfi_fixup_entry {
    u16 mfr;
    u16 id;
    void (*fixup)(mtd_info* mtd);
};

constexpr u16 CFI_MFR_ANY = 0xffff;
constexpr u16 CFI_ID_ANY = 0xffff;

// The per-base test of a generic probe.
struct chip_probe {
    const char* name;
    int (*probe_chip)(map_info* map, u32 base, unsigned long* chip_map, cfi_private* cfi);
};

// Query utilities.
int cfi_qry_present(map_info* map, u32 base, cfi_private* cfi);
int cfi_qry_mode_on(u32 base, map_info* map, cfi_private* cfi);
void cfi_qry_mode_off(u32 base, map_info* map, cfi_private* cfi);
void* cfi_read_pri(map_info* map, u16 adr, u16 size, const char* name);
void cfi_fixup(mtd_info* mtd, const cfi_fixup_entry* fixups);

// Applies frob to every erase block of [ofs, ofs + len): the block's
// offset inside its chip set and its size; the first non-zero result ends
// the walk.
typedef int (*varsize_frob_t)(map_info* map, flchip* chip, unsigned long adr, int len, void* thunk);
int cfi_varsize_frob(mtd_info* mtd, varsize_frob_t frob, loff_t ofs, size_t len, void* thunk);

// The generic probe: width and interleave search, chip counting and the
// hand-over to the command set.
mtd_info* mtd_do_chip_probe(map_info* map, const chip_probe* cp);

// Command-set entries.
mtd_info* cfi_cmdset_0001(map_info* map, int primary);
mtd_info* cfi_cmdset_0003(map_info* map, int primary);
mtd_info* cfi_cmdset_0200(map_info* map, int primary);
mtd_info* cfi_cmdset_0002(map_info* map, int primary);
mtd_info* cfi_cmdset_0006(map_info* map, int primary);
mtd_info* cfi_cmdset_0701(map_info* map, int primary);
mtd_info* cfi_cmdset_0020(map_info* map, int primary);

static inline int cfi_interleave(const cfi_private* cfi) { return cfi->interleave; }

// A chip-relative command address as a bus offset.
static inline u32 cfi_build_cmd_addr(u32 cmd_ofs, map_info* map, cfi_private* cfi)
{
    unsigned bankwidth = map->bankwidth;
    unsigned interleave = cfi_interleave(cfi);
    unsigned type = cfi->device_type;
    u32 addr = cmd_ofs * type * interleave;
    // A 16-bit chip in byte mode takes A-1 as its lowest address line, so
    // the address bit below the word address moves with it.
    if (type * interleave > bankwidth && (cmd_ofs & 0xff) == 0xaa)
        addr |= (type >> 1) * interleave;
    return addr;
}

// A command byte in each chip's lane of a bus word.
static inline map_word cfi_build_cmd(u8 cmd, map_info* map, cfi_private* cfi)
{
    unsigned chip_mode = map->bankwidth / cfi_interleave(cfi);
    u32 onecmd;
    switch (chip_mode) {
    case 1: onecmd = cmd; break;
    case 2: onecmd = map->swap == CFI_BIG_ENDIAN ? (u32)cmd << 8 : cmd; break;
    case 4: onecmd = map->swap == CFI_BIG_ENDIAN ? (u32)cmd << 24 : cmd; break;
    default: BUG();
    }
    switch (cfi_interleave(cfi)) {
    case 1: break;
    case 2: onecmd |= onecmd << (chip_mode * 8); break;
    case 4:
        onecmd |= onecmd << (chip_mode * 16);
        onecmd |= onecmd << (chip_mode * 8);
        break;
    default: BUG();
    }
    return {onecmd};
}

// One status value from the status bytes of every chip of the interleave.
static inline unsigned long cfi_merge_status(map_word val, map_info* map, cfi_private* cfi)
{
    int wordwidth = map->bankwidth;
    int chipwidth = wordwidth / cfi_interleave(cfi);
    unsigned long res = val.x;
    switch (cfi_interleave(cfi)) {
    case 1: break;
    case 2: res |= res >> (chipwidth * 8); break;
    case 4:
        res |= res >> (chipwidth * 16);
        res |= res >> (chipwidth * 8);
        break;
    default: BUG();
    }
    if (map->swap == CFI_BIG_ENDIAN) {
        if (chipwidth == 2)
            res = __builtin_bswap16((u16)res);
        else if (chipwidth == 4)
            res = __builtin_bswap32((u32)res);
    }
    return res;
}

static inline void cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, map_info* map, cfi_private* cfi)
{
    map_write(map, cfi_build_cmd(cmd, map, cfi), base + cfi_build_cmd_addr(cmd_addr, map, cfi));
}

static inline u8 cfi_read_query(map_info* map, u32 addr)
{
    map_word val = map_read(map, addr);
    switch (map->bankwidth) {
    case 1: return (u8)val.x;
    case 2: return map->swap == CFI_BIG_ENDIAN ? (u8)(val.x >> 8) : (u8)val.x;
    default: return map->swap == CFI_BIG_ENDIAN ? (u8)(val.x >> 24) : (u8)val.x;
    }
}

static inline u16 cfi_read_query16(map_info* map, u32 addr)
{
    map_word val = map_read(map, addr);
    switch (map->bankwidth) {
    case 1: return (u8)val.x;
    case 2: return map->swap == CFI_BIG_ENDIAN ? __builtin_bswap16((u16)val.x) : (u16)val.x;
    default: return map->swap == CFI_BIG_ENDIAN ? (u16)__builtin_bswap32(val.x) : (u16)val.x;
    }
}

static inline void cfi_udelay(int us)
{
    if (us >= 1000) {
        msleep((us + 999) / 1000);
    } else {
        udelay(us);
        cond_resched();
    }
}

}  // extern "C"
