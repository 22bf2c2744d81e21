// I/O cookies: ports and memory-mapped registers are both plain virtual
// addresses on this processor, so every accessor is one load or store (the
// "be" forms swap the bytes of this little-endian core).
#include <asm/io.h>
#include <drelm/kernel.h>

extern "C" {
// Zero until something assigns it. ioport_map adds it to the port number, so a cookie made before
// then is just the bare port.
unsigned long mips_io_port_base;

u8 ioread8(const void __iomem* addr) { return __raw_readb(addr); }
u16 ioread16(const void __iomem* addr) { return __raw_readw(addr); }
u32 ioread32(const void __iomem* addr) { return __raw_readl(addr); }
// The swap follows the load: register bytes 12 34 load as 0x3412 and are returned as 0x1234.
u16 ioread16be(const void __iomem* addr) { return __builtin_bswap16(__raw_readw(addr)); }
u32 ioread32be(const void __iomem* addr) { return __builtin_bswap32(__raw_readl(addr)); }

void iowrite8(u8 val, void __iomem* addr) { __raw_writeb(val, addr); }
void iowrite16(u16 val, void __iomem* addr) { __raw_writew(val, addr); }
void iowrite32(u32 val, void __iomem* addr) { __raw_writel(val, addr); }
// Here the swap comes before the store, so 0x1234 leaves byte 12 at the lower address.
void iowrite16be(u16 val, void __iomem* addr) { __raw_writew(__builtin_bswap16(val), addr); }
void iowrite32be(u32 val, void __iomem* addr) { __raw_writel(__builtin_bswap32(val), addr); }
}

// Reads one fixed address repeatedly while the destination advances, as a device FIFO needs. The
// volatile access keeps the loads from being merged. A count of zero touches nothing, and dst must
// be aligned for T.
template <typename T>
static void read_rep(const void __iomem* addr, void* dst, int count)
{
    T* d = static_cast<T*>(dst);
    for (int i = 0; i < count; i++)
        d[i] = *static_cast<const volatile T*>(addr);
}

// The mirror of read_rep: the source advances, and each element is stored to the same address in
// order.
template <typename T>
static void write_rep(void __iomem* addr, const void* src, int count)
{
    const T* s = static_cast<const T*>(src);
    for (int i = 0; i < count; i++)
        *static_cast<volatile T*>(addr) = s[i];
}

extern "C" {
void ioread8_rep(const void __iomem* addr, void* dst, unsigned long count) { read_rep<u8>(addr, dst, (int)count); }
void ioread16_rep(const void __iomem* addr, void* dst, unsigned long count) { read_rep<u16>(addr, dst, (int)count); }
void ioread32_rep(const void __iomem* addr, void* dst, unsigned long count) { read_rep<u32>(addr, dst, (int)count); }
void iowrite8_rep(void __iomem* addr, const void* src, unsigned long count) { write_rep<u8>(addr, src, (int)count); }
void iowrite16_rep(void __iomem* addr, const void* src, unsigned long count) { write_rep<u16>(addr, src, (int)count); }
void iowrite32_rep(void __iomem* addr, const void* src, unsigned long count) { write_rep<u32>(addr, src, (int)count); }

// Word by word to consecutive addresses, lowest first.
void __iowrite32_copy(void __iomem* to, const void* from, unsigned long count)
{
    // The count is in 32-bit words, not bytes, and volatile keeps every store a separate word
    // access.
    volatile u32* dst = static_cast<volatile u32*>(to);
    const u32* src = static_cast<const u32*>(from);
    for (unsigned long i = 0; i < count; i++)
        dst[i] = src[i];
}

void __iowrite64_copy(void __iomem* to, const void* from, unsigned long count)
{
    // Each 64-bit unit goes out as two 32-bit stores, so a count of 3 writes six words.
    __iowrite32_copy(to, from, count * 2);
}

void __iomem* ioport_map(unsigned long port, unsigned int)
{
    // Port numbers run from 0 to 0xffff; anything above gets a null cookie.
    if (port >= 0x10000)
        return nullptr;
    return (void __iomem*)(mips_io_port_base + port);
}

// Nothing to undo, since ioport_map only adds two numbers.
void ioport_unmap(void __iomem*) {}
}
