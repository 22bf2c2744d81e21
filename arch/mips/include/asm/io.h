// Device register access and I/O remapping.  Registers are reached through
// uncached addresses, so the accessors are single loads and stores.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <asm/addrspace.h>
#include <asm/pgtable-bits.h>

#define __iomem

__always_inline u8 __raw_readb(const volatile void* a) { return *(const volatile u8*)a; }
__always_inline u16 __raw_readw(const volatile void* a) { return *(const volatile u16*)a; }
__always_inline u32 __raw_readl(const volatile void* a) { return *(const volatile u32*)a; }
__always_inline void __raw_writeb(u8 v, volatile void* a) { *(volatile u8*)a = v; }
__always_inline void __raw_writew(u16 v, volatile void* a) { *(volatile u16*)a = v; }
__always_inline void __raw_writel(u32 v, volatile void* a) { *(volatile u32*)a = v; }

#define readb __raw_readb
#define readw __raw_readw
#define readl __raw_readl
#define writeb __raw_writeb
#define writew __raw_writew
#define writel __raw_writel

extern "C" {
u8 ioread8(const void __iomem* addr);
u16 ioread16(const void __iomem* addr);
u32 ioread32(const void __iomem* addr);
u16 ioread16be(const void __iomem* addr);
u32 ioread32be(const void __iomem* addr);
void iowrite8(u8 val, void __iomem* addr);
void iowrite16(u16 val, void __iomem* addr);
void iowrite32(u32 val, void __iomem* addr);
void iowrite16be(u16 val, void __iomem* addr);
void iowrite32be(u32 val, void __iomem* addr);
void ioread8_rep(const void __iomem* addr, void* dst, unsigned long count);
void ioread16_rep(const void __iomem* addr, void* dst, unsigned long count);
void ioread32_rep(const void __iomem* addr, void* dst, unsigned long count);
void iowrite8_rep(void __iomem* addr, const void* src, unsigned long count);
void iowrite16_rep(void __iomem* addr, const void* src, unsigned long count);
void iowrite32_rep(void __iomem* addr, const void* src, unsigned long count);
void __iowrite32_copy(void __iomem* to, const void* from, unsigned long count);
void __iowrite64_copy(void __iomem* to, const void* from, unsigned long count);
void __iomem* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem* addr);
extern unsigned long mips_io_port_base;

void __iomem* plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags);
int plat_iounmap(const volatile void __iomem* addr);
void __iomem* __ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void __iomem* addr);
}

static inline void __iomem* ioremap(phys_addr_t phys, unsigned long size)
{
    return __ioremap(phys, size, _CACHE_UNCACHED);
}
#define ioremap_nocache ioremap
static inline void __iomem* ioremap_cachable(phys_addr_t phys, unsigned long size)
{
    return __ioremap(phys, size, _CACHE_CACHABLE_NONCOHERENT);
}
static inline void iounmap(const volatile void __iomem* addr) { __iounmap(addr); }

// Port I/O: loads and stores at the platform's I/O port base.
static inline u8 inb(unsigned long port) { return readb((const volatile void*)(mips_io_port_base + port)); }
static inline u16 inw(unsigned long port) { return readw((const volatile void*)(mips_io_port_base + port)); }
static inline u32 inl(unsigned long port) { return readl((const volatile void*)(mips_io_port_base + port)); }
static inline void outb(u8 v, unsigned long port) { writeb(v, (volatile void*)(mips_io_port_base + port)); }
static inline void outw(u16 v, unsigned long port) { writew(v, (volatile void*)(mips_io_port_base + port)); }
static inline void outl(u32 v, unsigned long port) { writel(v, (volatile void*)(mips_io_port_base + port)); }
