/*
 * Maps addresses to symbols and names to addresses. Symbols are added in any order, and finish()
 * must sort them before covering() can bisect the table. A fill function waiting in later_ runs at
 * the first query.
 */
#include "symbols.h"

#include <algorithm>
#include <cstdio>

namespace qsim {

void Symbols::add(uint32_t addr, uint32_t size, std::string name) {
    if (!name.empty()) syms_.push_back({addr, size, std::move(name)});
}

void Symbols::finish() {
    // Sized symbols win over labels at the same address.
    std::stable_sort(syms_.begin(), syms_.end(), [](const Sym& a, const Sym& b) {
        return a.addr != b.addr ? a.addr < b.addr : a.size > b.size;
    });
}

void Symbols::ready() const {
    if (!later_) return;
    const auto fill = std::move(later_);
    // Cleared before the call, so a query made while filling does not start it again.
    later_ = nullptr;
    fill(const_cast<Symbols&>(*this));
}

const Symbols::Sym* Symbols::covering(uint32_t addr) const {
    ready();
    auto it = std::upper_bound(syms_.begin(), syms_.end(), addr,
                               [](uint32_t a, const Sym& s) { return a < s.addr; });
    // Walk back over symbols at or below addr; take the nearest one that covers
    // it, or the nearest label without a size.
    while (it != syms_.begin()) {
        const Sym& s = *--it;
        // A label without a size reaches 0xFFFF bytes: one at 0x1000 covers 0x10FFF but not
        // 0x11000, where the search ends with nothing.
        if (s.size == 0 || addr - s.addr < s.size) return s.size == 0 && addr - s.addr >= 0x10000 ? nullptr : &s;
        // Bounds the walk when no symbol nearby covers the address.
        if (addr - s.addr >= 0x100000) break;
    }
    return nullptr;
}

std::string Symbols::describe(uint32_t addr) const {
    const Sym* s = covering(addr);
    if (!s) return "";
    if (addr == s->addr) return s->name;
    char off[16];
    std::snprintf(off, sizeof off, "+0x%x", addr - s->addr);
    return s->name + off;
}

bool Symbols::lookup(uint32_t addr, uint32_t& start, uint32_t& size, std::string& name) const {
    const Sym* s = covering(addr);
    if (!s) return false;
    start = s->addr;
    size = s->size;
    name = s->name;
    return true;
}

bool Symbols::find(const std::string& name, uint32_t& addr) const {
    ready();
    // Of several symbols with one name, the first in the table is taken.
    for (const Sym& s : syms_) {
        if (s.name == name) {
            addr = s.addr;
            return true;
        }
    }
    return false;
}

}  // namespace qsim
