// A PCI hierarchy in memory for the PCI core's tests: functions with
// configuration spaces (write masks, write-one-to-clear bits, BARs that
// size, capabilities), bridges that forward configuration cycles to the
// buses their numbers say, and a host controller of a domain of its own.
#pragma once

#include <asm/pci.h>
#include <drelm/ktest.h>
#include <drelm/pci.h>

namespace fakepci {

enum class bar_kind { io, mem32, mem32_pref, mem64, mem64_pref };

struct fn {
    u8 cfg[4096];
    u8 wmask[4096];
    u8 w1c[4096];
    u8 devfn;
    fn* children[8];  // a bridge's functions on its secondary bus
    int nchildren;
    int crs_left;     // vendor-id reads answered "retry" before the real one
    int next_cap;     // where the next capability goes
    int reads, writes;

    u8 get8(int off) const { return cfg[off]; }
    u16 get16(int off) const { return cfg[off] | cfg[off + 1] << 8; }
    u32 get32(int off) const { return get16(off) | (u32)get16(off + 2) << 16; }
    void set8(int off, u8 v) { cfg[off] = v; }
    void set16(int off, u16 v) { set8(off, v), set8(off + 1, v >> 8); }
    void set32(int off, u32 v) { set16(off, v), set16(off + 2, v >> 16); }
    void writable(int off, u32 bits, int width = 4)
    {
        for (int i = 0; i < width; i++)
            wmask[off + i] = bits >> (8 * i);
    }
};

// A function with ids, class, header type (0, 1 or 2) and the usual
// writable registers.
fn* make_fn(int slot, int func, u16 vendor, u16 device, u32 class_code, u8 hdr_type = 0);
// A PCI-to-PCI bridge with I/O, memory and 64-bit prefetchable windows.
fn* make_bridge(int slot, int func = 0, bool transparent = false);
void add_bar(fn* f, int n, bar_kind kind, u32 size);
// Appends a capability and returns its offset.
int add_cap(fn* f, u8 id, int length);
// A PCI Express capability of the given port type and version.
int add_pcie(fn* f, int type, int version = 2, u32 devcap = 0, u32 devcap2 = 0);
// An extended capability at `off` (0x100 and up) with the next offset.
void add_ext_cap(fn* f, int off, u16 id, int next);
void attach(fn* bridge, fn* child);

// A host controller with its root functions, windows and configuration
// operations; scan() makes the root bus, remove() takes it all down.
struct [[nodiscard]] host {
    pci_controller hose;
    resource mem;
    resource pref;
    resource io;
    resource busn;
    fn* roots[32];
    int nroots;
    pci_bus* bus;
    int failing_devfn = -1;  // configuration reads of this devfn fail

    host(int domain);
    ~host();
    void add(fn* f) { roots[nroots++] = f; }
    // Scans and, unless `assign` is false, sizes and assigns as the
    // platform does at start-up.
    pci_bus* scan(bool assign = true, bool with_busn = false, resource_size_t mem_offset = 0);
    void remove();
    fn* find(int busnr, unsigned int devfn);
    pci_dev* dev(int busnr, int slot, int func = 0);  // without a reference
};

}  // namespace fakepci
