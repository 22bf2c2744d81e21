// Flash maps: a window of directly mapped NOR flash, the bus accessors every
// chip driver talks to the chips through, and the registry of chip drivers
// that turn a map into a flash device.
#pragma once

#include <drelm/types.h>
#include <drelm/bug.h>
#include <drelm/list.h>
#include <drelm/string.h>
#include <asm/barrier.h>
#include <asm/io.h>

extern "C" {
struct mtd_info;
struct module;
struct mtd_chip_driver;

// One bus datum: bankwidth bytes, at most four.
struct map_word {
    u32 x;
};

struct map_info {
    const char* name;
    u32 size;
    u32 phys;
    void __iomem* virt;
    void* cached;
    int swap;       // 0 host order, 1 host order, 2 little-endian, 3 big-endian
    int bankwidth;  // bytes per bus access: 1, 2 or 4
    void (*inval_cache)(map_info* map, unsigned long from, ssize_t len);
    void (*set_vpp)(map_info* map, int on);
    u32 pfow_base;
    unsigned long map_priv_1;
    unsigned long map_priv_2;
    void* fldrv_priv;
    mtd_chip_driver* fldrv;
};

enum : int {
    CFI_HOST_ENDIAN = 1,
    CFI_LITTLE_ENDIAN = 2,
    CFI_BIG_ENDIAN = 3,
};

struct mtd_chip_driver {
    mtd_info* (*probe)(map_info* map);
    void (*destroy)(mtd_info* mtd);
    module* module;
    const char* name;
    list_head list;
};

void register_mtd_chip_driver(mtd_chip_driver* drv);
void unregister_mtd_chip_driver(mtd_chip_driver* drv);
mtd_info* do_map_probe(const char* name, map_info* map);
void map_destroy(mtd_info* mtd);

static inline bool map_bankwidth_supported(int w) { return w == 1 || w == 2 || w == 4; }

static inline map_word map_read(map_info* map, unsigned long ofs)
{
    const volatile void* a = (const volatile char*)map->virt + ofs;
    map_word r;
    switch (map->bankwidth) {
    case 1: r.x = __raw_readb(a); break;
    case 2: r.x = __raw_readw(a); break;
    case 4: r.x = __raw_readl(a); break;
    default: BUG();
    }
    return r;
}

// Command cycles must reach the chip in program order.
static inline void map_write(map_info* map, map_word d, unsigned long ofs)
{
    volatile void* a = (volatile char*)map->virt + ofs;
    switch (map->bankwidth) {
    case 1: __raw_writeb((u8)d.x, a); break;
    case 2: __raw_writew((u16)d.x, a); break;
    case 4: __raw_writel(d.x, a); break;
    default: BUG();
    }
    mb();
}

static inline void map_copy_from(map_info* map, void* to, unsigned long from, ssize_t len)
{
    if (map->cached)
        memcpy(to, (char*)map->cached + from, len);
    else
        memcpy(to, (const char*)map->virt + from, len);
}

static inline bool map_word_equal(map_info*, map_word a, map_word b) { return a.x == b.x; }
static inline map_word map_word_and(map_info*, map_word a, map_word b) { return {a.x & b.x}; }
static inline map_word map_word_or(map_info*, map_word a, map_word b) { return {a.x | b.x}; }
static inline map_word map_word_clr(map_info*, map_word a, map_word b) { return {a.x & ~b.x}; }
// Every bit of mask set in val.
static inline bool map_word_andequal(map_info*, map_word val, map_word mask) { return (val.x & mask.x) == mask.x; }
// Some bit of mask set in val.
static inline bool map_word_bitsset(map_info*, map_word val, map_word mask) { return (val.x & mask.x) != 0; }

// A datum with every bit set: erased cells, and the bytes a partial
// program leaves alone.
static inline map_word map_word_ff(map_info* map)
{
    return {map->bankwidth == 4 ? 0xffffffffu : (1u << (8 * map->bankwidth)) - 1};
}

// Places len bytes at byte position start of a datum (byte k at bits 8k
// to 8k+7 on this little-endian processor).
static inline map_word map_word_load_partial(map_info*, map_word orig, const u8* buf, int start, int len)
{
    for (int i = start; i < start + len; i++) {
        u32 shift = 8 * i;
        orig.x = (orig.x & ~(0xffu << shift)) | ((u32)buf[i - start] << shift);
    }
    return orig;
}

static inline map_word map_word_load(map_info* map, const void* ptr)
{
    map_word r = {0};
    memcpy(&r.x, ptr, map->bankwidth);
    return r;
}

}  // extern "C"
