// The length of an expansion ROM's image chain, over ROM contents laid out
// in memory: chains that end properly, and contents that would make the
// walk leave the window or never end.
#include "../devmodel/devmodel_fixture.h"

#include <drelm/pci.h>
#include <drelm/string.h>

namespace {

constexpr size_t kWindow = 0x10000;
u8 rom_img[kWindow];

// One image at `at`: signature, data structure at +0x1c, `units` of 512
// bytes, and the last-image flag.
void put_image(size_t at, unsigned units, bool last, unsigned pcir = 0x1c)
{
    u8* p = rom_img + at;
    p[0] = 0x55;
    p[1] = 0xAA;
    p[24] = pcir & 0xff;
    p[25] = pcir >> 8;
    if (at + pcir + 22 > kWindow)
        return;
    memcpy(p + pcir, "PCIR", 4);
    p[pcir + 16] = units & 0xff;
    p[pcir + 17] = units >> 8;
    p[pcir + 21] = last ? 0x80 : 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, pci_rom, image_chain_length)
{
    pci_dev* dev = pci_get_device(0x1e9b, 0x7e57, nullptr);
    KASSERT_TRUE(dev);

    struct chain_case {
        const char* what;
        void (*lay_out)();
        size_t expected;
    } const cases[] = {
        {"one 32 KB image", [] { put_image(0, 64, true); }, 0x8000},
        {"two chained 16 KB images", [] { put_image(0, 32, false), put_image(0x4000, 32, true); }, 0x8000},
        {"second image without 0xAA", [] { put_image(0, 32, false), put_image(0x4000, 32, true), rom_img[0x4001] = 0; },
         0x4000},
        {"no last flag: the chain ends at the window", [] { put_image(0, 128, false); }, kWindow},
        {"image longer than the window", [] { put_image(0, 0xffff, true); }, kWindow},
        {"image of length 0 without the last flag", [] { put_image(0, 0, false); }, 0},
        {"data structure past the window", [] { put_image(0, 64, true, 0xfff0); }, 0},
        {"chain running into the window's end", [] { put_image(0, 127, false), put_image(0xfe00, 1, false, 0x1f0); },
         0xfe00},
        {"erased ROM", [] { memset(rom_img, 0xff, kWindow); }, 0},
    };
    for (const chain_case& c : cases) {
        memset(rom_img, 0, kWindow);
        c.lay_out();
        size_t got = pci_get_rom_size(dev, (void __iomem*)rom_img, kWindow);
        if (got != c.expected)
            printk(KERN_ERR "rom case \"%s\": %zu\n", c.what, got);
        KEXPECT_EQ(got, c.expected);
    }
    pci_dev_put(dev);
}
