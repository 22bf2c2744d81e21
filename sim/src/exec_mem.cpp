// Loads and stores, including the unaligned-word pairs and LL/SC.
#include "machine.h"
#include "ops.h"

namespace qsim::ops {

namespace {

inline uint32_t ea(const Cpu& c, const Insn& i) { return c.r[i.rs] + i.imm; }

}  // namespace

bool lb(Cpu& c, const Insn& i) {
    uint8_t v;
    if (!c.load(ea(c, i), v)) return true;
    c.r[i.rt] = static_cast<uint32_t>(int32_t{static_cast<int8_t>(v)});
    return false;
}
bool lbu(Cpu& c, const Insn& i) {
    uint8_t v;
    if (!c.load(ea(c, i), v)) return true;
    c.r[i.rt] = v;
    return false;
}
bool lh(Cpu& c, const Insn& i) {
    uint16_t v;
    if (!c.load(ea(c, i), v)) return true;
    c.r[i.rt] = static_cast<uint32_t>(int32_t{static_cast<int16_t>(v)});
    return false;
}
bool lhu(Cpu& c, const Insn& i) {
    uint16_t v;
    if (!c.load(ea(c, i), v)) return true;
    c.r[i.rt] = v;
    return false;
}
bool lw(Cpu& c, const Insn& i) {
    uint32_t v;
    if (!c.load(ea(c, i), v)) return true;
    c.r[i.rt] = v;
    return false;
}

// Little-endian lwl fills the high bytes of rt with the bytes from the word's
// start up to the address; lwr fills the low bytes from the address to the
// word's end.
bool lwl(Cpu& c, const Insn& i) {
    const uint32_t va = ea(c, i);
    uint32_t w;
    if (!c.load(va & ~3u, w)) return true;
    const unsigned sh = 8 * (3 - (va & 3));
    const uint32_t keep = sh == 0 ? 0 : 0xFFFFFFFFu >> (32 - sh);
    c.r[i.rt] = (w << sh) | (c.r[i.rt] & keep);
    return false;
}
bool lwr(Cpu& c, const Insn& i) {
    const uint32_t va = ea(c, i);
    uint32_t w;
    if (!c.load(va & ~3u, w)) return true;
    const unsigned sh = 8 * (va & 3);
    const uint32_t keep = sh == 0 ? 0 : ~(0xFFFFFFFFu >> sh);
    c.r[i.rt] = (w >> sh) | (c.r[i.rt] & keep);
    return false;
}

bool sb(Cpu& c, const Insn& i) { return !c.store(ea(c, i), static_cast<uint8_t>(c.r[i.rt])); }
bool sh(Cpu& c, const Insn& i) { return !c.store(ea(c, i), static_cast<uint16_t>(c.r[i.rt])); }
bool sw(Cpu& c, const Insn& i) { return !c.store(ea(c, i), c.r[i.rt]); }
bool swl(Cpu& c, const Insn& i) {
    const uint32_t va = ea(c, i);
    const unsigned sh = 8 * (3 - (va & 3));
    return !c.store_partial(va, c.r[i.rt] >> sh, 0xFFFFFFFFu >> sh);
}
bool swr(Cpu& c, const Insn& i) {
    const uint32_t va = ea(c, i);
    const unsigned sh = 8 * (va & 3);
    return !c.store_partial(va, c.r[i.rt] << sh, 0xFFFFFFFFu << sh);
}

bool ll(Cpu& c, const Insn& i) {
    uint32_t v;
    if (!c.load_linked(ea(c, i), v)) return true;
    c.r[i.rt] = v;
    return false;
}
bool sc(Cpu& c, const Insn& i) {
    const uint8_t flag = i.rd;  // the store may overwrite this very instruction
    bool done;
    if (!c.store_conditional(ea(c, i), c.r[i.rt], done)) return true;
    c.r[flag] = done;
    return false;
}

}  // namespace qsim::ops
