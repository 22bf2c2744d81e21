// NOR windows of other shapes: chips seen twice in windows of twice their
// size, two chip sets one after the other (with the SecSi area), a window
// that answers no identification, a bottom-boot 0001 chip and a chip of a
// single block; the command helpers; and physmap devices made and removed
// here.
//
//   physmap-flash.0  cfi-0002, one block, 16 MiB window
//   physmap-flash.1  cfi-0002, two sets, id 0050
//   physmap-flash.2  rom
//   physmap-flash.3  cfi-0001, bottom boot
//   physmap-flash.4  jedec, 4 MiB window
#include "nor_util.h"

#include <drelm/cpp.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/ioport.h>
#include <drelm/jiffies.h>
#include <drelm/mtd/physmap.h>
#include <drelm/platform_device.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/io.h>

namespace {

constexpr u32 KiB = 1024, MiB = 1024 * KiB;
constexpr u32 CS1_WINDOW = 0x14000000, CS3_WINDOW = 0x16000000, CS4_WINDOW = 0x17000000,
              CS5_WINDOW = 0x18000000;

}  // namespace

KTEST_STAGE(KTEST_LATE, nor_windows, a_repeated_chip_is_counted_once)
{
    static const struct {
        int n;
        u32 window, size;
    } rows[] = {{0, 16 * MiB, 8 * MiB}, {4, 4 * MiB, 2 * MiB}};
    for (const auto& r : rows) {
        nor_dev d(r.n);
        KASSERT_TRUE(d.mtd != nullptr);
        KEXPECT_EQ(d.map()->size, r.window);
        KEXPECT_EQ(d.cfi()->numchips, 1);
        KEXPECT_EQ(d.mtd->size, r.size);
    }
}

// A chip of one block is erased whole, by the chip-erase command.
KTEST_STAGE(KTEST_LATE, nor_windows, single_block_chip_erase)
{
    nor_dev d(0);
    KASSERT_TRUE(d.mtd != nullptr);
    KEXPECT_EQ(d.mtd->numeraseregions, 1);
    KEXPECT_EQ(d.mtd->erasesize, 8 * MiB);
    const u8 mark[4] = {5, 6, 7, 8};
    u8 back[4];
    KEXPECT_EQ(nor_write(d.mtd, 0x123456, 4, mark), 0);
    KEXPECT_EQ(nor_write(d.mtd, 0x7FFFFC, 4, mark), 0);
    erase_info half = {};
    half.mtd = d.mtd;
    half.len = 4 * MiB;
    KEXPECT_EQ(d.mtd->erase(d.mtd, &half), -EINVAL);
    // The emulated chip takes about a second for a chip erase, a
    // sixtieth of that for a block.
    unsigned long start = jiffies;
    KEXPECT_EQ(nor_erase(d.mtd, 0, 8 * MiB), 0);
    KEXPECT_GE(jiffies - start, 1000ul);
    for (u64 at : {0x123456ull, 0x7FFFFCull}) {
        KEXPECT_EQ(nor_read(d.mtd, at, 4, back), 0);
        KEXPECT_TRUE(nor_all(back, 4, 0xff));
    }
}

KTEST_STAGE(KTEST_LATE, nor_windows, two_chip_sets)
{
    nor_dev d(1);
    KASSERT_TRUE(d.mtd != nullptr);
    cfi_private* cfi = d.cfi();
    KEXPECT_EQ(cfi->numchips, 2);
    KEXPECT_EQ(cfi->chips[1].start, 8 * MiB);
    KEXPECT_EQ(d.mtd->size, 16 * MiB);
    KEXPECT_EQ(d.mtd->numeraseregions, 2);
    KEXPECT_EQ(d.mtd->eraseregions[1].offset, 8 * MiB);

    // One erase, one write and one read across the two chips.
    u8 data[10], back[12];
    nor_pattern(data, sizeof(data), 7);
    KEXPECT_EQ(nor_erase(d.mtd, 8 * MiB - 64 * KiB, 128 * KiB), 0);
    KEXPECT_EQ(nor_write(d.mtd, 8 * MiB - 3, 10, data), 0);
    KEXPECT_EQ(nor_read(d.mtd, 8 * MiB - 4, 12, back), 0);
    KEXPECT_EQ(back[0], 0xff);
    KEXPECT_MEMEQ(back + 1, data, 10);
    KEXPECT_EQ(back[11], 0xff);

    // Eight SecSi bytes per chip set: from offset 4, the first set's last
    // four and the second set's eight.
    u8 otp[16];
    size_t retlen;
    memset(otp, 0, sizeof(otp));
    KEXPECT_EQ(mtd_read_fact_prot_reg(d.mtd, 4, 16, &retlen, otp), 0);
    KEXPECT_EQ(retlen, 12u);
    const u8 want[12] = {0xa4, 0xa5, 0xa6, 0xa7, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
    KEXPECT_MEMEQ(otp, want, 12);
    // The chips show their arrays again.
    KEXPECT_EQ(nor_read(d.mtd, 8 * MiB - 4, 12, back), 0);
    KEXPECT_MEMEQ(back + 1, data, 10);
}

KTEST_STAGE(KTEST_LATE, nor_windows, a_silent_window_becomes_a_rom)
{
    nor_dev d(2);
    KASSERT_TRUE(d.mtd != nullptr);
    KEXPECT_EQ(d.mtd->type, MTD_TYPE_ROM);
    KEXPECT_EQ(d.mtd->flags, 0u);
    KEXPECT_EQ(d.mtd->size, 8 * MiB);
    KEXPECT_EQ(d.mtd->erasesize, 8 * MiB);
    u8 buf[16];
    size_t retlen = 0;
    KEXPECT_EQ(nor_read(d.mtd, 0x1000, 16, buf), 0);
    KEXPECT_TRUE(nor_all(buf, 16, 0xff));
    KEXPECT_EQ(mtd_write(d.mtd, 0, 16, &retlen, buf), -EROFS);
    KEXPECT_EQ(d.mtd->write(d.mtd, 0, 16, &retlen, buf), -EROFS);
    erase_info ei = {};
    ei.mtd = d.mtd;
    ei.len = d.mtd->size;
    KEXPECT_EQ(d.mtd->erase(d.mtd, &ei), -EROFS);
    KEXPECT_EQ(mtd_get_unmapped_area(d.mtd, 4096, 0x2000, 0), (unsigned long)d.map()->virt + 0x2000);
}

KTEST_STAGE(KTEST_LATE, nor_windows, bottom_boot_erase_across_regions)
{
    nor_dev d(3);
    KASSERT_TRUE(d.mtd != nullptr);
    // Eight 16 KiB blocks, then 128 KiB ones.
    KEXPECT_EQ(d.mtd->numeraseregions, 2);
    KEXPECT_EQ(d.mtd->eraseregions[0].erasesize, 16 * KiB);
    KEXPECT_EQ(d.mtd->eraseregions[1].offset, 128 * KiB);
    const u8 mark[2] = {0x12, 0x34};
    u8 back[2];
    for (u64 at : {0xC000ull, 0x10000ull, 0x1C000ull, 0x20000ull, 0x3F000ull, 0x40000ull})
        KEXPECT_EQ(nor_write(d.mtd, at, 2, mark), 0);
    KEXPECT_EQ(nor_erase(d.mtd, 0x10000, 0x30000), 0);
    for (u64 at : {0x10000ull, 0x1C000ull, 0x20000ull, 0x3F000ull}) {
        KEXPECT_EQ(nor_read(d.mtd, at, 2, back), 0);
        KEXPECT_TRUE(nor_all(back, 2, 0xff));
    }
    for (u64 at : {0xC000ull, 0x40000ull}) {
        KEXPECT_EQ(nor_read(d.mtd, at, 2, back), 0);
        KEXPECT_MEMEQ(back, mark, 2);
    }
}

// The helpers that turn commands into bus cycles, for each bus layout.
KTEST_STAGE(KTEST_LATE, nor_windows, command_cycles_for_each_layout)
{
    static const struct {
        int bankwidth, interleave, device_type, swap;
        u32 addr, bus;
        u8 cmd;
        u32 word;
    } rows[] = {
        {2, 1, 2, 0, 0x2AA, 0x554, 0x98, 0x0098},    // one x16 chip on a 16-bit bus
        {2, 1, 2, 0, 0x555, 0xAAA, 0xAA, 0x00AA},
        {1, 1, 2, 0, 0x2AA, 0x555, 0x55, 0x55},      // x16 in byte mode: A-1 moves
        {1, 1, 2, 0, 0x555, 0xAAA, 0x55, 0x55},
        {2, 2, 1, 0, 0x55, 0xAA, 0x98, 0x9898},      // two x8 chips side by side
        {2, 2, 2, 0, 0x2AA, 0xAAA, 0x55, 0x5555},    // two x16 chips in byte mode
        {4, 2, 2, 0, 0x555, 0x1554, 0xF0, 0x00F000F0}, // two x16 chips on a 32-bit bus
        {2, 1, 2, 3, 0x55, 0xAA, 0x98, 0x9800},      // big-endian bus
    };
    for (const auto& r : rows) {
        map_info map = {};
        map.bankwidth = r.bankwidth;
        map.swap = r.swap;
        cfi_private cfi = {};
        cfi.interleave = r.interleave;
        cfi.device_type = r.device_type;
        KEXPECT_EQ(cfi_build_cmd_addr(r.addr, &map, &cfi), r.bus);
        KEXPECT_EQ(cfi_build_cmd(r.cmd, &map, &cfi).x, r.word);
    }
    // Status bytes of two chips merged into one value.
    map_info map = {};
    map.bankwidth = 2;
    cfi_private cfi = {};
    cfi.interleave = 2;
    cfi.device_type = 1;
    KEXPECT_EQ(cfi_merge_status({0x1080}, &map, &cfi) & 0xff, 0x90u);
}

// Direct probes of windows the board's devices also use: a map smaller
// than the chip, a JEDEC row that does not fit, unknown and absent chip
// drivers.
KTEST_STAGE(KTEST_LATE, nor_windows, probes_by_name)
{
    map_info map = {};
    map.name = "kt-nor";
    map.bankwidth = 2;
    map.phys = CS4_WINDOW;
    map.size = 4 * MiB;
    map.virt = ioremap(CS4_WINDOW, map.size);
    KASSERT_TRUE(map.virt != nullptr);
    mtd_info* mtd = do_map_probe("cfi_probe", &map);
    KASSERT_TRUE(mtd != nullptr);
    KEXPECT_EQ(mtd->size, 4 * MiB);
    map_destroy(mtd);
    iounmap(map.virt);

    // The JEDEC row's 2 MiB do not fit into a 1 MiB map.
    map.phys = CS5_WINDOW;
    map.size = 1 * MiB;
    map.virt = ioremap(CS5_WINDOW, map.size);
    map.fldrv = nullptr;
    map.fldrv_priv = nullptr;
    KEXPECT_TRUE(do_map_probe("jedec_probe", &map) == nullptr);
    KEXPECT_TRUE(map.fldrv_priv == nullptr);

    KEXPECT_TRUE(do_map_probe("kt-no-such-chip-driver", &map) == nullptr);
    KEXPECT_TRUE(map.fldrv == nullptr);

    mtd = do_map_probe("map_absent", &map);
    KASSERT_TRUE(mtd != nullptr);
    KEXPECT_EQ(mtd->type, MTD_TYPE_ABSENT);
    KEXPECT_EQ(mtd->erasesize, 4096u);
    u8 buf[4];
    size_t retlen = 77;
    KEXPECT_EQ(mtd->read(mtd, 0, 4, &retlen, buf), -ENODEV);
    KEXPECT_EQ(retlen, 77u);
    map_destroy(mtd);
    iounmap(map.virt);
}

namespace {

struct physmap_hooks {
    int inits, exits, vpp_on, vpp_off, level;
};
physmap_hooks hooks;

int hook_init(platform_device*)
{
    hooks.inits++;
    return 0;
}
void hook_exit(platform_device*) { hooks.exits++; }
void hook_set_vpp(platform_device*, int on)
{
    if (on)
        hooks.vpp_on++;
    else
        hooks.vpp_off++;
    hooks.level = on;
}

// A "physmap-flash" device of our own over the given windows.
platform_device* add_physmap(int id, const u32* bases, const u32* sizes, int nr)
{
    resource res[4] = {};
    for (int i = 0; i < nr; i++) {
        res[i].start = bases[i];
        res[i].end = bases[i] + sizes[i] - 1;
        res[i].flags = IORESOURCE_MEM;
    }
    physmap_flash_data data = {};
    data.width = 2;
    data.init = hook_init;
    data.exit = hook_exit;
    data.set_vpp = hook_set_vpp;
    platform_device* pdev = platform_device_alloc("physmap-flash", id);
    if (!pdev)
        return nullptr;
    if (platform_device_add_resources(pdev, res, nr) || platform_device_add_data(pdev, &data, sizeof(data)) ||
        platform_device_add(pdev)) {
        platform_device_put(pdev);
        return nullptr;
    }
    return pdev;
}

platform_device* board_physmap(int id)
{
    char name[24];
    snprintf(name, sizeof(name), "physmap-flash.%d", id);
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
    return dev ? to_platform_device(dev) : nullptr;
}

}  // namespace

// Two of the board's banks (chip selects 1 and 5) are taken back and given
// to devices made here: one bank with its programming-voltage hook, then
// both banks joined into one device.
KTEST_STAGE(KTEST_LATE, nor_windows, physmap_banks_voltage_and_removal)
{
    for (int id : {0, 4}) {
        platform_device* board = board_physmap(id);
        KASSERT_TRUE(board != nullptr);
        put_device(&board->dev);
        platform_device_unregister(board);
    }

    const u32 bases[2] = {CS1_WINDOW, CS5_WINDOW}, sizes[2] = {8 * MiB, 2 * MiB};
    platform_device* one = add_physmap(8, bases + 1, sizes + 1, 1);
    KASSERT_TRUE(one != nullptr);
    KEXPECT_EQ(hooks.inits, 1);
    {
        nor_dev d(8);
        KASSERT_TRUE(d.mtd != nullptr);
        // Two overlapping requests switch the voltage on once, and off
        // only with the second release.
        map_info* map = d.map();
        int on = hooks.vpp_on, off = hooks.vpp_off;
        map->set_vpp(map, 1);
        map->set_vpp(map, 1);
        map->set_vpp(map, 0);
        KEXPECT_EQ(hooks.vpp_on, on + 1);
        KEXPECT_EQ(hooks.vpp_off, off);
        map->set_vpp(map, 0);
        KEXPECT_EQ(hooks.vpp_off, off + 1);
        KEXPECT_EQ(hooks.level, 0);
        // Programs and erases ask for it too.
        u8 data[4] = {1, 2, 3, 4};
        KEXPECT_EQ(nor_erase(d.mtd, 0x100000, 0x10000), 0);
        KEXPECT_EQ(nor_write(d.mtd, 0x100000, 4, data), 0);
        KEXPECT_GT(hooks.vpp_on, on + 1);
        KEXPECT_EQ(hooks.vpp_on - on, hooks.vpp_off - off);
    }
    platform_device_unregister(one);
    KEXPECT_EQ(hooks.exits, 1);

    // A bank whose window is taken (chip select 3's) fails the probe
    // half-way: the bank probed before is freed again and exit runs once.
    const u32 clash_bases[2] = {CS5_WINDOW, CS3_WINDOW}, clash_sizes[2] = {2 * MiB, 8 * MiB};
    platform_device* clash = add_physmap(10, clash_bases, clash_sizes, 2);
    KEXPECT_TRUE(clash != nullptr);
    KEXPECT_EQ(hooks.inits, 2);
    KEXPECT_EQ(hooks.exits, 2);
    if (clash)
        platform_device_unregister(clash);
    KEXPECT_EQ(hooks.exits, 2);

    // Both banks: one device, named after the platform device.
    platform_device* both = add_physmap(9, bases, sizes, 2);
    KASSERT_TRUE(both != nullptr);
    {
        nor_dev d(9);
        KASSERT_TRUE(d.mtd != nullptr);
        KEXPECT_EQ(d.mtd->size, 10 * MiB);
        u8 data[8], back[8];
        nor_pattern(data, sizeof(data), 9);
        // The first bank's one block and the second's first 64 KiB.
        KEXPECT_EQ(nor_erase(d.mtd, 0, 8 * MiB + 64 * KiB), 0);
        KEXPECT_EQ(nor_write(d.mtd, 8 * MiB - 4, 8, data), 0);
        KEXPECT_EQ(nor_read(d.mtd, 8 * MiB - 4, 8, back), 0);
        KEXPECT_MEMEQ(back, data, 8);
    }

    platform_device_unregister(both);
    KEXPECT_EQ(hooks.exits, 3);
}
