// Loads and stores, including the unaligned-word pairs and LL/SC.
#include "machine.h"
#include "ops.h"
#include "threaded.h"

namespace qsim::ops {

namespace {

// Moves data between registers and memory in two forms. The reference handlers compute the address
// here and call the Cpu's load and store methods; if an access fails they return true and leave
// the target register unchanged. The threaded handlers look the page up in the translation cache
// and copy straight to or from host memory, and on a miss they start the instruction over in its
// reference form, which is possible because they have changed nothing yet. kMem pairs the two
// forms.
inline uint32_t ea(const Cpu& c, const Insn& i) { return c.r[i.rs] + i.imm; }

}  // namespace

bool lb(Cpu& c, const Insn& i) {
    uint8_t v;
    if (!c.load(ea(c, i), v)) return true;
    // The detour through int8_t extends the sign: a byte of 0x80 gives 0xFFFFFF80, where lbu gives
    // 0x80.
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
    // The access is to the aligned word around the address, so an unaligned address is no error
    // here.
    if (!c.load(va & ~3u, w)) return true;
    const unsigned sh = 8 * (3 - (va & 3));
    // Shifting by 32 would be undefined, so a whole-word load, where sh is 0, keeps nothing by a
    // separate case. With va & 3 = 1 and w = 0x44332211, sh is 16: the upper half becomes 0x2211
    // and the lower half of rt stays.
    const uint32_t keep = sh == 0 ? 0 : 0xFFFFFFFFu >> (32 - sh);
    c.r[i.rt] = (w << sh) | (c.r[i.rt] & keep);
    return false;
}
bool lwr(Cpu& c, const Insn& i) {
    const uint32_t va = ea(c, i);
    uint32_t w;
    if (!c.load(va & ~3u, w)) return true;
    const unsigned sh = 8 * (va & 3);
    // With va & 3 = 1, sh is 8 and the top byte of rt stays. An lwr at address 1 and an lwl at
    // address 4 thus build the unaligned word from bytes 1 to 4, in either order.
    const uint32_t keep = sh == 0 ? 0 : ~(0xFFFFFFFFu >> sh);
    c.r[i.rt] = (w >> sh) | (c.r[i.rt] & keep);
    return false;
}

// The store reports success and the handler reports that pc was set, hence the negation. The cast
// selects the width of the access.
bool sb(Cpu& c, const Insn& i) { return !c.store(ea(c, i), static_cast<uint8_t>(c.r[i.rt])); }
bool sh(Cpu& c, const Insn& i) { return !c.store(ea(c, i), static_cast<uint16_t>(c.r[i.rt])); }
bool sw(Cpu& c, const Insn& i) { return !c.store(ea(c, i), c.r[i.rt]); }
bool swl(Cpu& c, const Insn& i) {
    const uint32_t va = ea(c, i);
    const unsigned sh = 8 * (3 - (va & 3));
    // The mask marks the bytes of the word to be written. With va & 3 = 1, the top two bytes of rt
    // go to the word's low two bytes under the mask 0x0000FFFF.
    return !c.store_partial(va, c.r[i.rt] >> sh, 0xFFFFFFFFu >> sh);
}
bool swr(Cpu& c, const Insn& i) {
    const uint32_t va = ea(c, i);
    const unsigned sh = 8 * (va & 3);
    // With va & 3 = 1, the low three bytes of rt move up one byte and the mask is 0xFFFFFF00.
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
    // A fault and a lost link are different results: a fault returns at once with no flag written,
    // while done says whether the store took place and becomes 1 or 0 in the flag register.
    if (!c.store_conditional(ea(c, i), c.r[i.rt], done)) return true;
    c.r[flag] = done;
    return false;
}

}  // namespace qsim::ops

// ---- Threaded forms --------------------------------------------------------

namespace qsim::threaded {

namespace {

// A load that hits the translation cache completes here; anything else (a
// miss, a device, a misaligned address) takes the reference path.
template <OpFn Ref, typename T, typename Out>
void load(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    const uint32_t va = c->r[ip->rs] + ip->imm;
    const MemEntry& e = c->tt->rd[(va >> kPageShift) & (kTcSize - 1)];
    // The tag joins the page number with the current epoch, so an entry filled under another epoch
    // misses. The size test is always zero for bytes; a halfword must be even and a word a
    // multiple of 4.
    if (e.tag != ((va >> kPageShift) | c->epoch_tag) || (va & (sizeof(T) - 1))) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, left, slot);
    T v;
    std::memcpy(&v, e.host + (va & (kPageSize - 1)), sizeof(T));
    // Out decides the extension: lb and lh pass a signed type, the others an unsigned one.
    c->r[ip->rt] = static_cast<uint32_t>(static_cast<Out>(v));
    QSIM_NEXT();
}

template <OpFn Ref, typename T>
void store(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    const uint32_t va = c->r[ip->rs] + ip->imm;
    // Stores have their own table, so a page that is cached for reading may still miss here.
    const MemEntry& e = c->tt->wr[(va >> kPageShift) & (kTcSize - 1)];
    if (e.tag != ((va >> kPageShift) | c->epoch_tag) || (va & (sizeof(T) - 1))) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, left, slot);
    // Pages with flags set are reported, with the address, before their bytes change.
    if (c->page_flags[e.page]) [[unlikely]]
        c->stored(e.page, va);
    const T v = static_cast<T>(c->r[ip->rt]);
    std::memcpy(e.host + (va & (kPageSize - 1)), &v, sizeof(T));
    QSIM_NEXT();
}

// lwl/lwr on a cached page: the aligned word, merged as the reference does.
template <OpFn Ref, bool Left>
void load_partial(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    const uint32_t va = c->r[ip->rs] + ip->imm;
    const MemEntry& e = c->tt->rd[(va >> kPageShift) & (kTcSize - 1)];
    // No alignment test here: any address is valid for these two instructions.
    if (e.tag != ((va >> kPageShift) | c->epoch_tag)) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, left, slot);
    uint32_t w;
    // The mask drops the two low bits along with the page number: with 4096-byte pages, 0x1236
    // gives offset 0x234.
    std::memcpy(&w, e.host + (va & (kPageSize - 4)), 4);
    if (Left) {
        const unsigned sh = 8 * (3 - (va & 3));
        const uint32_t keep = sh == 0 ? 0 : 0xFFFFFFFFu >> (32 - sh);
        c->r[ip->rt] = (w << sh) | (c->r[ip->rt] & keep);
    } else {
        const unsigned sh = 8 * (va & 3);
        const uint32_t keep = sh == 0 ? 0 : ~(0xFFFFFFFFu >> sh);
        c->r[ip->rt] = (w >> sh) | (c->r[ip->rt] & keep);
    }
    QSIM_NEXT();
}

// The partial stores and the LL/SC pair have no fast form and always run through their reference
// handlers.
constexpr HandlerFor kMem[] = {
    {ops::lb, load<ops::lb, uint8_t, int8_t>},
    {ops::lbu, load<ops::lbu, uint8_t, uint8_t>},
    {ops::lh, load<ops::lh, uint16_t, int16_t>},
    {ops::lhu, load<ops::lhu, uint16_t, uint16_t>},
    {ops::lw, load<ops::lw, uint32_t, uint32_t>},
    {ops::lwl, load_partial<ops::lwl, true>},
    {ops::lwr, load_partial<ops::lwr, false>},
    {ops::sb, store<ops::sb, uint8_t>},
    {ops::sh, store<ops::sh, uint16_t>},
    {ops::sw, store<ops::sw, uint32_t>},
    {ops::swl, generic<ops::swl>},
    {ops::swr, generic<ops::swr>},
    {ops::ll, generic<ops::ll>},
    {ops::sc, generic<ops::sc>},
};

}  // namespace

std::span<const HandlerFor> mem_handlers() { return kMem; }

}  // namespace qsim::threaded
