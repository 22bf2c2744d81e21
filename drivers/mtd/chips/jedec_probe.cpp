// The chip driver "jedec_probe": chips that answer no query but report a
// JEDEC manufacturer and device id in autoselect mode.  The ids are looked
// up in a table of known chips, which supplies the geometry and command
// set a query would have given, so the command sets drive such chips like
// any other.
#include <drelm/mtd/cfi.h>
#include <drelm/mtd/mtd.h>

#include <drelm/bitops.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Indexes into unlock_addrs.
enum uaddr : u8 {
    // The values are positions in unlock_addrs, so both lists must keep the same order. Entry zero
    // is never tried: jedec_probe_chip raises its index before the first use, and
    // jedec_rows_consistent rejects a row that names it.
    MTD_UADDR_NOT_SUPPORTED = 0,
    MTD_UADDR_0x0555_0x02AA = 1,
    MTD_UADDR_0x0555_0x0AAA = 2,
    MTD_UADDR_0x5555_0x2AAA = 3,
    MTD_UADDR_0x0AAA_0x0554 = 4,
    MTD_UADDR_0x0AAA_0x0555 = 5,
    MTD_UADDR_0xAAAA_0x5555 = 6,
    // The last index jedec_probe_chip tries. Its pair is zero, so autoselect is sent without
    // unlock cycles. In a table row it means that the pair in use when the ids were read does not
    // matter.
    MTD_UADDR_DONT_CARE = 7,
    // jedec_match treats this like MTD_UADDR_DONT_CARE. It also ends the search in
    // jedec_probe_chip, so a new pair has to be numbered below it to be tried.
    MTD_UADDR_UNNECESSARY = 8,
};

// The addresses that receive 0xaa and 0x55 ahead of a command. They are divided by device_type
// before use, because commands are addressed in chip words: 0x0AAA and 0x0555 become 0x555 and
// 0x2AA for a 16-bit chip.
struct unlock_addr {
    u32 addr1;
    u32 addr2;
};

// Byte addresses in the chip's own address space.
constexpr unlock_addr unlock_addrs[] = {
    {0xffff, 0xffff}, {0x0555, 0x02aa}, {0x0555, 0x0aaa}, {0x5555, 0x2aaa}, {0x0aaa, 0x0554},
    {0x0aaa, 0x0555}, {0xaaaa, 0x5555}, {0x0000, 0x0000}, {0x0000, 0x0000},
};

// These serve as widths in bytes and as mask bits: a row ORs them together, and jedec_match tests
// the result against cfi->device_type.
constexpr u8 X8 = CFI_DEVICETYPE_X8, X16 = CFI_DEVICETYPE_X16;
// Each constant is a power-of-two exponent: 21 stands for 1 << 21, or 2 MiB. It reaches DevSize
// unchanged, and the generic probe uses it as the chip shift.
constexpr u8 SIZE_64KiB = 16, SIZE_128KiB = 17, SIZE_256KiB = 18, SIZE_512KiB = 19, SIZE_1MiB = 20,
             SIZE_2MiB = 21, SIZE_4MiB = 22, SIZE_8MiB = 23;
// check_cmd_set sends 0x0001 and 0x0003 to the same handler. It has no case for 0x0102, so rows
// with that value depend on a cfi_cmdset_0102 symbol being found at run time.
constexpr u16 CMDSET_0001 = 0x0001, CMDSET_0002 = 0x0002, CMDSET_0003 = 0x0003, CMDSET_0102 = 0x0102;

// An erase-region word as the query gives it: block size and count.
constexpr u32 ERASEINFO(u32 size, u32 blocks) { return size << 8 | (blocks - 1); }

// What the probe needs to know about one chip: the ids to recognise it by, and the geometry and
// command set that cfi_jedec_setup copies into a made-up query record.
struct amd_flash_info {
    const char* name;
    u16 mfr_id;
    // Compared with the id as read at the current width. A value above 0xff can therefore never
    // match in byte mode, even if devtypes includes X8.
    u16 dev_id;
    u8 dev_size;
    u8 nr_regions;
    u16 cmd_set;
    // Listed from the chip's lowest address upwards. Only the first nr_regions entries are used;
    // the rest stay zero.
    u32 regions[6];
    u8 devtypes;
    // An index into unlock_addrs. It restricts which pair the row may match with, and it supplies
    // the pair kept for later commands.
    u8 uaddr;
};

// Common layouts: four boot regions at the bottom or the top of the chip,
// and eight 8 KiB blocks at one end.
#define BOOT_BOTTOM(n64) {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, n64)}
// The small blocks add up to 32 + 2 * 8 + 16 = 64 KiB, so n64 is one less than the chip's size in
// 64 KiB units. A 2 MiB chip has 32 units and uses BOOT_TOP(31).
#define BOOT_TOP(n64) {ERASEINFO(0x10000, n64), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}
// Eight blocks of 8 KiB also make up 64 KiB, so n64 is again one below the number of 64 KiB units:
// 63 for a 4 MiB chip.
#define PARAM_BOTTOM(n64) {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, n64)}
#define PARAM_TOP(n64) {ERASEINFO(0x10000, n64), ERASEINFO(0x2000, 8)}

// Searched from the top, and the first row that passes jedec_match wins. A new row needs regions
// that add up to its dev_size, and the count asserted below the table has to change with it.
constexpr amd_flash_info jedec_table[] = {
    {"AMD AM29F032B", 0x0001, 0x0041, SIZE_4MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 64)}, X8, MTD_UADDR_0x0555_0x02AA},
    {"AMD AM29LV160DT", 0x0001, 0x22C4, SIZE_2MiB, 4, CMDSET_0002, BOOT_TOP(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29LV160DB", 0x0001, 0x2249, SIZE_2MiB, 4, CMDSET_0002, BOOT_BOTTOM(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29LV400BB", 0x0001, 0x22BA, SIZE_512KiB, 4, CMDSET_0002, BOOT_BOTTOM(7), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29LV400BT", 0x0001, 0x22B9, SIZE_512KiB, 4, CMDSET_0002, BOOT_TOP(7), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29LV800BB", 0x0001, 0x225B, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29DL800BB", 0x0001, 0x22CB, SIZE_1MiB, 6, CMDSET_0002,
     {ERASEINFO(0x4000, 1), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 4), ERASEINFO(0x8000, 1), ERASEINFO(0x4000, 1),
      ERASEINFO(0x10000, 14)},
     X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29DL800BT", 0x0001, 0x224A, SIZE_1MiB, 6, CMDSET_0002,
     {ERASEINFO(0x10000, 14), ERASEINFO(0x4000, 1), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 4), ERASEINFO(0x8000, 1),
      ERASEINFO(0x4000, 1)},
     X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29F800BB", 0x0001, 0x2258, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29LV800BT", 0x0001, 0x22DA, SIZE_1MiB, 4, CMDSET_0002, BOOT_TOP(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29F800BT", 0x0001, 0x22D6, SIZE_1MiB, 4, CMDSET_0002, BOOT_TOP(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29F017D", 0x0001, 0x003D, SIZE_2MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 32)}, X8, MTD_UADDR_DONT_CARE},
    {"AMD AM29F016D", 0x0001, 0x00AD, SIZE_2MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 32)}, X8, MTD_UADDR_0x0555_0x02AA},
    {"AMD AM29F080", 0x0001, 0x00D5, SIZE_1MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_0x0555_0x02AA},
    {"AMD AM29F040", 0x0001, 0x00A4, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_0x0555_0x02AA},
    {"AMD AM29LV040B", 0x0001, 0x004F, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_0x0555_0x02AA},
    {"AMD AM29F002T", 0x0001, 0x00B0, SIZE_256KiB, 4, CMDSET_0002, BOOT_TOP(3), X8, MTD_UADDR_DONT_CARE},
    {"AMD AM29SL800DT", 0x0001, 0x22EA, SIZE_1MiB, 4, CMDSET_0002, BOOT_TOP(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29SL800DB", 0x0001, 0x226B, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Atmel AT49BV512", 0x001F, 0x0003, SIZE_64KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 1)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"Atmel AT29LV512", 0x001F, 0x003D, SIZE_64KiB, 2, CMDSET_0002, {ERASEINFO(0x80, 256), ERASEINFO(0x80, 256)}, X8,
     MTD_UADDR_0x5555_0x2AAA},
    {"Atmel AT49BV16X", 0x001F, 0x00C0, SIZE_2MiB, 2, CMDSET_0002, PARAM_BOTTOM(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Atmel AT49BV16XT", 0x001F, 0x00C2, SIZE_2MiB, 2, CMDSET_0002, PARAM_TOP(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Atmel AT49BV32X", 0x001F, 0x00C8, SIZE_4MiB, 2, CMDSET_0002, PARAM_BOTTOM(63), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Atmel AT49BV32XT", 0x001F, 0x00C9, SIZE_4MiB, 2, CMDSET_0002, PARAM_TOP(63), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Eon EN29SL800BT", 0x001C, 0x22EA, SIZE_1MiB, 4, CMDSET_0002, BOOT_TOP(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Eon EN29SL800BB", 0x001C, 0x226B, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29F040C", 0x0004, 0x00A4, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8,
     MTD_UADDR_0x0555_0x02AA},
    {"Fujitsu MBM29F800BA", 0x0004, 0x2258, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV650UE", 0x0004, 0x22D7, SIZE_8MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 128)}, X16,
     MTD_UADDR_DONT_CARE},
    {"Fujitsu MBM29LV320TE", 0x0004, 0x22F6, SIZE_4MiB, 2, CMDSET_0002, PARAM_TOP(63), X16, MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV320BE", 0x0004, 0x22F9, SIZE_4MiB, 2, CMDSET_0002, PARAM_BOTTOM(63), X16, MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV160TE", 0x0004, 0x22C4, SIZE_2MiB, 4, CMDSET_0002, BOOT_TOP(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV160BE", 0x0004, 0x2249, SIZE_2MiB, 4, CMDSET_0002, BOOT_BOTTOM(31), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV800BA", 0x0004, 0x225B, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV800TA", 0x0004, 0x22DA, SIZE_1MiB, 4, CMDSET_0002, BOOT_TOP(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV400BC", 0x0004, 0x22BA, SIZE_512KiB, 4, CMDSET_0002, BOOT_BOTTOM(7), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Fujitsu MBM29LV400TC", 0x0004, 0x22B9, SIZE_512KiB, 4, CMDSET_0002, BOOT_TOP(7), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Hyundai HY29F002T", 0x00AD, 0x00B0, SIZE_256KiB, 4, CMDSET_0002, BOOT_TOP(3), X8, MTD_UADDR_0x0555_0x02AA},
    {"Intel 28F004B3B", 0x0089, 0x00D5, SIZE_512KiB, 2, CMDSET_0003, PARAM_BOTTOM(7), X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F004B3T", 0x0089, 0x00D4, SIZE_512KiB, 2, CMDSET_0003, PARAM_TOP(7), X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F400B3B", 0x0089, 0x8895, SIZE_512KiB, 2, CMDSET_0003, PARAM_BOTTOM(7), X8 | X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F400B3T", 0x0089, 0x8894, SIZE_512KiB, 2, CMDSET_0003, PARAM_TOP(7), X8 | X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F008B3B", 0x0089, 0x00D3, SIZE_1MiB, 2, CMDSET_0003, PARAM_BOTTOM(15), X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F008B3T", 0x0089, 0x00D2, SIZE_1MiB, 2, CMDSET_0003, PARAM_TOP(15), X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F008S5", 0x0089, 0x00A6, SIZE_1MiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F016S5", 0x0089, 0x00A0, SIZE_2MiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 32)}, X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F008SA", 0x0089, 0x00A2, SIZE_1MiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F800B3B", 0x0089, 0x8893, SIZE_1MiB, 2, CMDSET_0003, PARAM_BOTTOM(15), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F800B3T", 0x0089, 0x8892, SIZE_1MiB, 2, CMDSET_0003, PARAM_TOP(15), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F016B3B", 0x0089, 0x00D1, SIZE_2MiB, 2, CMDSET_0003, PARAM_BOTTOM(31), X8, MTD_UADDR_UNNECESSARY},
    {"Intel I28F016S3", 0x0089, 0x00AA, SIZE_2MiB, 1, CMDSET_0003, {ERASEINFO(0x10000, 32)}, X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F016B3T", 0x0089, 0x00D0, SIZE_2MiB, 2, CMDSET_0003, PARAM_TOP(31), X8, MTD_UADDR_UNNECESSARY},
    {"Intel 28F160B3B", 0x0089, 0x8891, SIZE_2MiB, 2, CMDSET_0003, PARAM_BOTTOM(31), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F160B3T", 0x0089, 0x8890, SIZE_2MiB, 2, CMDSET_0003, PARAM_TOP(31), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F320B3B", 0x0089, 0x8897, SIZE_4MiB, 2, CMDSET_0003, PARAM_BOTTOM(63), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F320B3T", 0x0089, 0x8896, SIZE_4MiB, 2, CMDSET_0003, PARAM_TOP(63), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F640B3B", 0x0089, 0x8899, SIZE_8MiB, 2, CMDSET_0003, PARAM_BOTTOM(127), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F640B3T", 0x0089, 0x8898, SIZE_8MiB, 2, CMDSET_0003, PARAM_TOP(127), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 28F640C3B", 0x0089, 0x88CD, SIZE_8MiB, 2, CMDSET_0003, PARAM_BOTTOM(127), X16, MTD_UADDR_UNNECESSARY},
    {"Intel 82802AB", 0x0089, 0x00AD, SIZE_512KiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_UNNECESSARY},
    {"Intel 82802AC", 0x0089, 0x00AC, SIZE_1MiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_UNNECESSARY},
    {"Macronix MX29LV040C", 0x00C2, 0x004F, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8,
     MTD_UADDR_0x0555_0x02AA},
    {"MXIC MX29LV160T", 0x00C2, 0x22C4, SIZE_2MiB, 4, CMDSET_0002, BOOT_TOP(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"NEC uPD29F064115", 0x0010, 0x221C, SIZE_8MiB, 3, CMDSET_0002,
     {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 126), ERASEINFO(0x2000, 8)}, X16, MTD_UADDR_0xAAAA_0x5555},
    {"MXIC MX29LV160B", 0x00C2, 0x2249, SIZE_2MiB, 4, CMDSET_0002, BOOT_BOTTOM(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Macronix MX29F040", 0x00C2, 0x00A4, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8,
     MTD_UADDR_0x0555_0x02AA},
    {"Macronix MX29F016", 0x00C2, 0x00AD, SIZE_2MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 32)}, X8,
     MTD_UADDR_0x0555_0x02AA},
    {"Macronix MX29F004T", 0x00C2, 0x0045, SIZE_512KiB, 4, CMDSET_0002, BOOT_TOP(7), X8, MTD_UADDR_0x0555_0x02AA},
    {"Macronix MX29F004B", 0x00C2, 0x0046, SIZE_512KiB, 4, CMDSET_0002, BOOT_BOTTOM(7), X8, MTD_UADDR_0x0555_0x02AA},
    {"Macronix MX29F002T", 0x00C2, 0x00B0, SIZE_256KiB, 4, CMDSET_0002, BOOT_TOP(3), X8, MTD_UADDR_0x0555_0x02AA},
    {"PMC Pm49FL002", 0x009D, 0x006D, SIZE_256KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 64)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"PMC Pm49FL004", 0x009D, 0x006E, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 128)}, X8,
     MTD_UADDR_0x5555_0x2AAA},
    {"PMC Pm49FL008", 0x009D, 0x006A, SIZE_1MiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 256)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"LH28F640BF", 0x00B0, 0x00B0, SIZE_8MiB, 2, CMDSET_0001, PARAM_TOP(127), X16, MTD_UADDR_UNNECESSARY},
    {"SST 39LF512", 0x00BF, 0x00D4, SIZE_64KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 16)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39LF010", 0x00BF, 0x00D5, SIZE_128KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 32)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 29EE020", 0x00BF, 0x0010, SIZE_256KiB, 1, CMDSET_0102, {ERASEINFO(0x1000, 64)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 29LE020", 0x00BF, 0x0012, SIZE_256KiB, 1, CMDSET_0102, {ERASEINFO(0x1000, 64)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39LF020", 0x00BF, 0x00D6, SIZE_256KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 64)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39LF040", 0x00BF, 0x00D7, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 128)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39SF010A", 0x00BF, 0x00B5, SIZE_128KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 32)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39SF020A", 0x00BF, 0x00B6, SIZE_256KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 64)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39SF040", 0x00BF, 0x00B7, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x1000, 128)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 49LF040B", 0x00BF, 0x0050, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 49LF004B", 0x00BF, 0x0060, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 49LF008A", 0x00BF, 0x005A, SIZE_1MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_0x5555_0x2AAA},
    // A 3 Mbit chip: its six 64 KiB blocks cannot fill a power-of-two size,
    // so the command set refuses it (the "Sum of regions" warning).
    {"SST 49LF030A", 0x00BF, 0x001C, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 6)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 49LF040A", 0x00BF, 0x0051, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 49LF080A", 0x00BF, 0x005B, SIZE_1MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39LF160", 0x00BF, 0x2782, SIZE_2MiB, 2, CMDSET_0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, X16,
     MTD_UADDR_0xAAAA_0x5555},
    {"SST 39VF1601", 0x00BF, 0x234B, SIZE_2MiB, 2, CMDSET_0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, X16,
     MTD_UADDR_0xAAAA_0x5555},
    {"SST 39WF1601", 0x00BF, 0x274B, SIZE_2MiB, 2, CMDSET_0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, X16,
     MTD_UADDR_0xAAAA_0x5555},
    {"SST 39WF1602", 0x00BF, 0x274A, SIZE_2MiB, 2, CMDSET_0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, X16,
     MTD_UADDR_0xAAAA_0x5555},
    {"SST 39VF3201", 0x00BF, 0x235B, SIZE_4MiB, 4, CMDSET_0002,
     {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, X16,
     MTD_UADDR_0xAAAA_0x5555},
    {"SST 36VF3203", 0x00BF, 0x7354, SIZE_4MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 64)}, X16, MTD_UADDR_0xAAAA_0x5555},
    {"ST M29F800AB", 0x0020, 0x0058, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"ST M29W800DT", 0x0020, 0x22D7, SIZE_1MiB, 4, CMDSET_0002, BOOT_TOP(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"ST M29W800DB", 0x0020, 0x225B, SIZE_1MiB, 4, CMDSET_0002, BOOT_BOTTOM(15), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"ST M29W400DT", 0x0020, 0x00EE, SIZE_512KiB, 4, CMDSET_0002, BOOT_TOP(7), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"ST M29W400DB", 0x0020, 0x00EF, SIZE_512KiB, 4, CMDSET_0002, BOOT_BOTTOM(7), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"ST M29W160DT", 0x0020, 0x22C4, SIZE_2MiB, 4, CMDSET_0002, BOOT_TOP(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"ST M29W160DB", 0x0020, 0x2249, SIZE_2MiB, 4, CMDSET_0002, BOOT_BOTTOM(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"ST M29W040B", 0x0020, 0x00E3, SIZE_512KiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_0x0555_0x02AA},
    {"ST M50FW040", 0x0020, 0x002C, SIZE_512KiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_UNNECESSARY},
    {"ST M50FW080", 0x0020, 0x002D, SIZE_1MiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_UNNECESSARY},
    {"ST M50FW016", 0x0020, 0x002E, SIZE_2MiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 32)}, X8, MTD_UADDR_UNNECESSARY},
    {"ST M50LPW080", 0x0020, 0x002F, SIZE_1MiB, 1, CMDSET_0001, {ERASEINFO(0x10000, 16)}, X8, MTD_UADDR_UNNECESSARY},
    {"ST M50FLW080A", 0x0020, 0x0080, SIZE_1MiB, 4, CMDSET_0001,
     {ERASEINFO(0x1000, 16), ERASEINFO(0x10000, 13), ERASEINFO(0x1000, 16), ERASEINFO(0x1000, 16)}, X8,
     MTD_UADDR_UNNECESSARY},
    {"ST M50FLW080B", 0x0020, 0x0081, SIZE_1MiB, 4, CMDSET_0001,
     {ERASEINFO(0x1000, 16), ERASEINFO(0x1000, 16), ERASEINFO(0x10000, 13), ERASEINFO(0x1000, 16)}, X8,
     MTD_UADDR_UNNECESSARY},
    {"ST PSD4256G6V", 0xFF20, 0xFFE9, SIZE_1MiB, 1, CMDSET_0002, {ERASEINFO(0x10000, 16)}, X16,
     MTD_UADDR_0x0AAA_0x0554},
    {"Toshiba TC58FVT160", 0x0098, 0x00C2, SIZE_2MiB, 4, CMDSET_0002, BOOT_TOP(31), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Toshiba TC58FVB160", 0x0098, 0x0043, SIZE_2MiB, 4, CMDSET_0002, BOOT_BOTTOM(31), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Toshiba TC58FVB321", 0x0098, 0x009C, SIZE_4MiB, 2, CMDSET_0002, PARAM_BOTTOM(63), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Toshiba TC58FVT321", 0x0098, 0x009A, SIZE_4MiB, 2, CMDSET_0002, PARAM_TOP(63), X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Toshiba TC58FVB641", 0x0098, 0x0095, SIZE_8MiB, 2, CMDSET_0002, PARAM_BOTTOM(127), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Toshiba TC58FVT641", 0x0098, 0x0093, SIZE_8MiB, 2, CMDSET_0002, PARAM_TOP(127), X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"Winbond W49V002A", 0x00DA, 0x00B0, SIZE_256KiB, 4, CMDSET_0002, BOOT_TOP(3), X8, MTD_UADDR_0x5555_0x2AAA},
};
// Fixes the number of rows, so a row added or lost by accident stops the build.
static_assert(ARRAY_SIZE(jedec_table) == 118);

// Every row's regions, decoded as the command sets decode them, cover its
// chip exactly, with 1 to 6 regions, a width and a usable unlock pair.
// Two chips cannot be described so and are refused by the command set
// ("Sum of regions"), never driven with a wrong geometry: one of 3 Mbit,
// no power of two, and one of 128-byte sectors, below the 256-byte unit.
constexpr const char* jedec_rows_refused[] = {"Atmel AT29LV512", "SST 49LF030A"};

// Evaluated while compiling, so a row with wrong geometry breaks the build instead of reaching a
// chip.
constexpr bool jedec_rows_consistent()
{
    // The upper limit of 6 is the length of regions[], which keeps the sum below from reading past
    // the array.
    for (const amd_flash_info& row : jedec_table) {
        if (row.nr_regions < 1 || row.nr_regions > 6 || !row.devtypes || row.uaddr > MTD_UADDR_UNNECESSARY ||
            row.uaddr == MTD_UADDR_NOT_SUPPORTED)
            return false;
        u64 sum = 0;
        // Undoes ERASEINFO: the upper half of the word is the block size in 256-byte units and the
        // lower half is the block count less one. For 64 KiB by 32 the word is 0x0100001F, giving
        // 0x10000 * 32, or 2 MiB. A size below 256 bytes decodes to zero.
        for (int i = 0; i < row.nr_regions; i++)
            sum += (u64)((row.regions[i] >> 8) & ~0xffu) * ((row.regions[i] & 0xffff) + 1);
        bool refused = false;
        for (const char* name : jedec_rows_refused)
            refused |= __builtin_strcmp(name, row.name) == 0;
        // Fails in both directions: for a row that does not add up and is not listed as refused,
        // and for a listed row that does add up. Six 64 KiB blocks make 384 KiB against 512 KiB,
        // so that row passes only because it is listed.
        if ((sum == (u64)1 << row.dev_size) == refused)
            return false;
    }
    return true;
}
static_assert(jedec_rows_consistent());

#undef BOOT_BOTTOM
#undef BOOT_TOP
#undef PARAM_BOTTOM
#undef PARAM_TOP

// Read in place of a manufacturer id, this means that the id lies in a later bank.
constexpr u32 CFI_MFR_CONTINUATION = 0x007F;

// Keeps one chip's share of a bus read: 0xff for type 1 and 0xffff for type 2. Four bytes are
// handled apart because shifting a 32-bit value by 32 is undefined.
u32 id_mask(const cfi_private* cfi)
{
    return cfi->device_type >= 4 ? 0xffffffffu : (1u << (cfi->device_type * 8)) - 1;
}

// The manufacturer id follows one continuation code per bank of 128 ids;
// the walk stops at the end of the map.
u32 jedec_read_mfr(map_info* map, u32 base, cfi_private* cfi)
{
    u32 mask = id_mask(cfi);
    u32 result;
    int bank = 0;
    do {
        // Each bank lies 0x100 chip addresses after the last. Reads of 0x7F, 0x7F and 0x1C return
        // 0x1C from the third bank; how many banks were passed is not reported.
        u32 ofs = cfi_build_cmd_addr(0 + (bank << 8), map, cfi);
        // Without this limit, memory that reads as 0x7F throughout would carry the walk past the
        // end of the map. The zero returned equals no manufacturer id in the table.
        if (base + ofs >= map->size)
            return 0;
        result = map_read(map, base + ofs).x & mask;
        bank++;
    } while (result == CFI_MFR_CONTINUATION);
    return result;
}

// The device id is at chip address 1, and unlike the manufacturer id it is read without any bank
// walk. The chip must already be in autoselect mode, or this returns ordinary data.
u32 jedec_read_id(map_info* map, u32 base, cfi_private* cfi)
{
    return map_read(map, base + cfi_build_cmd_addr(1, map, cfi)).x & id_mask(cfi);
}

// Returns the chip at base to read mode, using whichever unlock pair cfi currently holds. The
// probe relies on this to tell ids from data and to tell separate chips from repeated images.
void jedec_reset(u32 base, map_info* map, cfi_private* cfi)
{
    // Reset for chips that want the unlock cycles first, then read array
    // for chips that take 0xFF instead of 0xF0.
    if (cfi->addr_unlock1) {
        cfi_send_gen_cmd(0xaa, cfi->addr_unlock1, base, map, cfi);
        cfi_send_gen_cmd(0x55, cfi->addr_unlock2, base, map, cfi);
    }
    // With a zero addr_unlock1 no unlock cycles were sent, and this write goes to chip address 0.
    cfi_send_gen_cmd(0xF0, cfi->addr_unlock1, base, map, cfi);
    cfi_send_gen_cmd(0xFF, 0, base, map, cfi);
}

// Makes the chip at base show its ids in place of data until jedec_reset. Callers that reach this
// with a wrong unlock pair simply read whatever the chip still shows, which is why the ids are
// checked against the table afterwards.
void jedec_autoselect(u32 base, map_info* map, cfi_private* cfi)
{
    if (cfi->addr_unlock1) {
        cfi_send_gen_cmd(0xaa, cfi->addr_unlock1, base, map, cfi);
        cfi_send_gen_cmd(0x55, cfi->addr_unlock2, base, map, cfi);
    }
    cfi_send_gen_cmd(0x90, cfi->addr_unlock1, base, map, cfi);
}

// Fills cfi from the matched row as if a query had been answered, so the generic probe and the
// command sets need no special path. Returns 0 only if the allocation fails. The new cfiq belongs
// to cfi, and the generic probe frees it on its own failure paths.
int cfi_jedec_setup(map_info* map, cfi_private* cfi, int index)
{
    const amd_flash_info& row = jedec_table[index];
    int num_erase_regions = row.nr_regions;

    printk(KERN_INFO "Found: %s\n", row.name);

    // The region words follow the fixed part of the record, four bytes each.
    cfi->cfiq = static_cast<cfi_ident*>(kmalloc(sizeof(cfi_ident) + num_erase_regions * 4, GFP_KERNEL));
    if (!cfi->cfiq)
        return 0;
    // Clears only the fixed part; the loop below writes every region word. A_ID stays zero, which
    // check_cmd_set takes as no alternate command set.
    memset(cfi->cfiq, 0, sizeof(cfi_ident));

    cfi->cfiq->P_ID = row.cmd_set;
    cfi->cfiq->NumEraseRegions = (u8)num_erase_regions;
    cfi->cfiq->DevSize = row.dev_size;
    cfi->cfi_mode = CFI_MODE_JEDEC;
    cfi->sector_erase_cmd = cfi_build_cmd(0x30, map, cfi);
    for (int i = 0; i < num_erase_regions; i++)
        cfi->cfiq->EraseRegionInfo[i] = row.regions[i];
    cfi->cmdset_priv = nullptr;

    // The table's 16-bit ids, not the masked ones read.
    cfi->mfr = row.mfr_id;
    cfi->id = row.dev_id;

    // A row that needs no unlock cycles stores zeros here, whatever pair was in use when it
    // matched. From then on jedec_reset and jedec_autoselect skip the cycles, including for the
    // later chip sets.
    cfi->addr_unlock1 = (int)(unlock_addrs[row.uaddr].addr1 / cfi->device_type);
    cfi->addr_unlock2 = (int)(unlock_addrs[row.uaddr].addr2 / cfi->device_type);
    return 1;
}

// Decides whether a row describes the chip whose raw ids are in cfi. The comparisons that touch no
// hardware come first, and the reset test runs only for a row that passed them all. On success the
// chip is left in autoselect mode.
bool jedec_match(u32 base, map_info* map, cfi_private* cfi, const amd_flash_info& finfo)
{
    u16 mfr, id;
    // In byte mode a row with dev_id 0x22C4 is turned away though it may list X8; it can match
    // only at type 2. One with dev_id 0x00C2 and both widths can match at either.
    switch (cfi->device_type) {
    case CFI_DEVICETYPE_X8:
        // A chip in byte mode shows only the low byte of its id.
        if (finfo.dev_id > 0xff)
            return false;
        mfr = finfo.mfr_id & 0xff;
        id = finfo.dev_id & 0xff;
        break;
    case CFI_DEVICETYPE_X16:
    case CFI_DEVICETYPE_X32:
        mfr = finfo.mfr_id;
        id = finfo.dev_id;
        break;
    default:
        printk(KERN_WARNING "MTD %s(): Unsupported device type %d\n", __func__, cfi->device_type);
        return false;
    }

    // Both sides are widened to 32 bits, so stray high bits in a wide read make the comparison
    // fail instead of being cut off.
    if ((u32)cfi->mfr != mfr || (u32)cfi->id != id)
        return false;

    // The chip set must fit in the map from here.
    if ((u64)base + (u64)cfi_interleave(cfi) * (1u << finfo.dev_size) > map->size)
        return false;

    // No row lists a 32-bit width, so nothing matches at type 4.
    if (!(finfo.devtypes & cfi->device_type))
        return false;

    switch (finfo.uaddr) {
    case MTD_UADDR_DONT_CARE:
    case MTD_UADDR_UNNECESSARY:
        break;
    default:
        // Compared after division, so different pairs can be equal. At type 2, 0x0AAA/0x0554 and
        // 0x0AAA/0x0555 both give 0x555/0x2AA, and a row naming the second already matches while
        // the first is being tried.
        if (unlock_addrs[finfo.uaddr].addr1 / cfi->device_type != (u32)cfi->addr_unlock1 ||
            unlock_addrs[finfo.uaddr].addr2 / cfi->device_type != (u32)cfi->addr_unlock2)
            return false;
        break;
    }

    // Ids that stay readable in read mode are data, not ids.
    jedec_reset(base, map, cfi);
    // Reads through the same unlock pair and width as before, so only the mode of the chip has
    // changed. The row is refused only if both ids are still there.
    if (jedec_read_mfr(map, base, cfi) == (u32)cfi->mfr && jedec_read_id(map, base, cfi) == (u32)cfi->id)
        return false;

    // Restores the mode the chip was in on entry.
    jedec_autoselect(base, map, cfi);
    return true;
}

// Works in two ways, chosen by cfi->numchips. At zero it identifies the first chip set by trying
// each unlock pair against the table, and chip_map may be null. Otherwise it checks that base
// holds another chip set with the same ids, one that is not a repeated image, and records it in
// chip_map.
int jedec_probe_chip(map_info* map, u32 base, unsigned long* chip_map, cfi_private* cfi)
{
    int uaddr_idx = MTD_UADDR_NOT_SUPPORTED;

retry:
    // Moves on to the next unlock pair, from index 1 up to the zero pair at 7. Once a chip is
    // known, its own pair in cfi is kept instead.
    if (!cfi->numchips) {
        uaddr_idx++;
        if (uaddr_idx == MTD_UADDR_UNNECESSARY)
            return 0;
        cfi->addr_unlock1 = (int)(unlock_addrs[uaddr_idx].addr1 / cfi->device_type);
        cfi->addr_unlock2 = (int)(unlock_addrs[uaddr_idx].addr2 / cfi->device_type);
    }

    // Guards the reads and writes below; base does not change between retries, so this ends the
    // probe rather than trying another pair.
    if (base >= map->size) {
        printk(KERN_NOTICE "Probe at base(0x%08x) past the end of the map(0x%08lx)\n", base,
               (unsigned long)map->size - 1);
        return 0;
    }
    // Command cycles must stay inside the map; later chips have no other
    // pair to try.
    if (base + cfi_build_cmd_addr(cfi->addr_unlock1, map, cfi) + map->bankwidth >= map->size ||
        base + cfi_build_cmd_addr(cfi->addr_unlock2, map, cfi) + map->bankwidth >= map->size) {
        if (cfi->numchips)
            return 0;
        goto retry;
    }

    // The reset comes first because the chip may have been left in another mode by an earlier
    // attempt with a different pair or width.
    jedec_reset(base, map, cfi);
    jedec_autoselect(base, map, cfi);

    if (!cfi->numchips) {
        // Raw ids, held here only for jedec_match to compare; cfi_jedec_setup replaces them with
        // the row's values.
        cfi->mfr = (int)jedec_read_mfr(map, base, cfi);
        cfi->id = (int)jedec_read_id(map, base, cfi);
        pr_debug("Search for id:(%02x %02x) interleave(%d) type(%d)\n", cfi->mfr, cfi->id, cfi_interleave(cfi),
                 cfi->device_type);
        for (size_t i = 0; i < ARRAY_SIZE(jedec_table); i++) {
            if (jedec_match(base, map, cfi, jedec_table[i])) {
                if (!cfi_jedec_setup(map, cfi, (int)i))
                    return 0;
                // Skips the image check and the bookkeeping, which the first chip set cannot use:
                // chip_map is null and chipshift is not yet set. The generic probe sets numchips
                // to 1 and marks bit 0 itself.
                goto ok_out;
            }
        }
        // No row fits this pair. The loop ends when the index reaches MTD_UADDR_UNNECESSARY, and
        // genprobe_new_chip then goes on to the next width or interleave.
        goto retry;
    } else {
        u32 mfr = jedec_read_mfr(map, base, cfi);
        u32 id = jedec_read_id(map, base, cfi);
        // Every chip set in a map must be the same part, because they share one geometry and one
        // command set.
        if (mfr != (u32)cfi->mfr || id != (u32)cfi->id) {
            pr_debug("%s: Found different chip or no chip at all (mfr 0x%x, id 0x%x) at 0x%x\n", map->name, mfr, id,
                     base);
            // Whatever answered at base should not be left showing ids.
            jedec_reset(base, map, cfi);
            return 0;
        }
    }

    // A repeated image of an earlier chip set?
    for (unsigned long i = 0; i < (base >> cfi->chipshift); i++) {
        // Slots with a clear bit held no chip set of their own, so there is nothing there to
        // compare with.
        if (!test_bit(i, chip_map))
            continue;
        u32 start = (u32)(i << cfi->chipshift);
        // Earlier sets were left in read mode, so ids at start suggest that the commands sent to
        // base arrived there too. If no earlier set shows them, base is a separate chip set.
        if (jedec_read_mfr(map, start, cfi) == (u32)cfi->mfr && jedec_read_id(map, start, cfi) == (u32)cfi->id) {
            // The earlier chip is in autoselect too: reset it and see
            // whether this base follows.
            jedec_reset(start, map, cfi);
            // A 1 MiB chip in a 4 MiB map may ignore the upper address lines. The probe at
            // 0x100000 then puts the chip at 0 into autoselect, and resetting it at 0 makes the
            // ids at 0x100000 vanish, so this slot is not counted.
            if (jedec_read_mfr(map, base, cfi) != (u32)cfi->mfr || jedec_read_id(map, base, cfi) != (u32)cfi->id) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, (unsigned long)start);
                return 0;
            }
            // Ids still here after resetting this base are data.
            jedec_reset(base, map, cfi);
            // Reached when start shows the ids even after its reset, or when it is a separate
            // chip. If base also keeps them in read mode, the two cannot be told apart, and the
            // slot is taken as a repeat.
            if (jedec_read_mfr(map, base, cfi) == (u32)cfi->mfr && jedec_read_id(map, base, cfi) == (u32)cfi->id) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, (unsigned long)start);
                return 0;
            }
        }
    }
    // The bit and the count must change together: the generic probe sizes chips[] by numchips and
    // fills it from the bits.
    set_bit(base >> cfi->chipshift, chip_map);
    cfi->numchips++;

ok_out:
    // Read mode is required here, not just tidy: the image check for later slots takes ids seen at
    // an earlier set as a sign of shared hardware.
    jedec_reset(base, map, cfi);
    printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi_interleave(cfi),
           cfi->device_type * 8, base, map->bankwidth * 8);
    return 1;
}

// The generic probe reaches this code only through probe_chip. It uses the return value for the
// first chip set and ignores it for later ones, where chip_map and numchips carry the result.
const chip_probe jedec_chip_probe = {
    .name = "JEDEC",
    .probe_chip = jedec_probe_chip,
};

// Returns null both when no chip is recognised and when its command set is unavailable;
// mtd_do_chip_probe has released its record by then.
mtd_info* jedec_probe(map_info* map) { return mtd_do_chip_probe(map, &jedec_chip_probe); }

// do_map_probe finds this entry by comparing name, and takes a reference on module before it calls
// probe. It cannot be const, since the registry links it in through list.
constinit mtd_chip_driver jedec_chipdrv = {
    .probe = jedec_probe,
    .destroy = nullptr,
    .module = THIS_MODULE,
    .name = "jedec_probe",
    .list = {},
};

// Registration reports no failure, so neither does this.
int __init jedec_probe_init(void)
{
    register_mtd_chip_driver(&jedec_chipdrv);
    return 0;
}

// The entry must leave the registry before the module's memory goes away, as the list points
// straight at it.
void __exit jedec_probe_exit(void) { unregister_mtd_chip_driver(&jedec_chipdrv); }

}  // namespace

module_init(jedec_probe_init);
module_exit(jedec_probe_exit);
