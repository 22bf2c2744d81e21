#include "busywait.h"

#include "machine.h"
#include "ops.h"

#include <cstring>

namespace qsim {

namespace {

bool register_op(OpFn op) {
#define QSIM_IS(name) op == ops::name ||
    return QSIM_REGISTER_OPS(QSIM_IS) op == ops::sync || op == ops::pref;
#undef QSIM_IS
}

bool transfers(OpFn op) {
#define QSIM_IS(name) op == ops::name ||
    return QSIM_BRANCH_OPS(QSIM_IS) false;
#undef QSIM_IS
}

// The register operations of the pass run on the thread's own registers,
// which are put back afterwards.
class Scratch {
public:
    explicit Scratch(Cpu& c) : c_(c), hi_(c.hi), lo_(c.lo) { std::memcpy(r_, c.r, sizeof r_); }
    ~Scratch() {
        std::memcpy(c_.r, r_, sizeof r_);
        c_.hi = hi_;
        c_.lo = lo_;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // $0 and the sink of writes to it left aside.
    bool unchanged() const {
        return std::memcmp(c_.r + 1, r_ + 1, 31 * sizeof r_[0]) == 0 && c_.hi == hi_ && c_.lo == lo_;
    }

    // The registers as the pass found them.
    void remember(PollMemo& m) const {
        std::memcpy(m.r, r_, sizeof m.r);
        m.hi = hi_;
        m.lo = lo_;
    }

private:
    Cpu& c_;
    uint32_t r_[33];
    uint32_t hi_, lo_;
};

// Kernel segments 0 and 1 map to physical memory without the TLB.
bool unmapped(uint32_t va) { return va - 0x80000000u < 0x40000000u; }

struct Pass {
    Cpu& c;
    uint32_t start, pa;
    unsigned size;
    uint32_t value;
    PollMemo& memo;  // the words read so far; memo.words past kWords: too many to remember
    bool mapped = false;  // a word was read through the TLB

    // A word read at va, whose bytes lie at host.
    void note(uint32_t va, const uint8_t* host) {
        if (!unmapped(va)) mapped = true;
        const uint8_t* word = host - (va & 3);
        if (memo.words < PollMemo::kWords) {
            uint32_t w;
            std::memcpy(&w, word, 4);
            memo.word[memo.words] = {word, w};
        }
        ++memo.words;
    }

    bool fetch(uint32_t va, Decoded& d) {
        uint32_t at;
        if ((va & 3) || !c.debug_translate(va, false, at)) return false;
        const uint8_t* h = c.m.ram().host(at);
        if (!h) return false;
        uint32_t w;
        std::memcpy(&w, h, 4);
        note(va, h);
        d = decode(w);
        return true;
    }

    // A load from RAM, or the polled word by the load at start.
    bool load(uint32_t at, const Decoded& d) {
        using namespace ops;
        const unsigned n = d.op == lw ? 4 : d.op == lh || d.op == lhu ? 2 : d.op == lb || d.op == lbu ? 1 : 0;
        if (!n) return false;
        const uint32_t va = c.r[d.fields.rs] + d.fields.imm;
        uint32_t to;
        if ((va & (n - 1)) || !c.debug_translate(va, false, to)) return false;
        uint32_t v = 0;
        if (at == start) {
            if (to != pa || n != size) return false;
            v = value;
        } else {
            const uint8_t* h = c.m.ram().host(to);
            if (!h) return false;
            std::memcpy(&v, h, n);
            note(va, h);
        }
        if (d.op == lb) v = static_cast<uint32_t>(int32_t{static_cast<int8_t>(v)});
        if (d.op == lh) v = static_cast<uint32_t>(int32_t{static_cast<int16_t>(v)});
        c.r[d.fields.rt] = v;
        return true;
    }

    // Anything but a branch or a jump; at start, the polled load.
    bool simple(uint32_t at, const Decoded& d) {
        if (at != start && register_op(d.op)) {
            d.op(c, d.fields);
            return true;
        }
        return load(at, d);
    }

    // Where the branch or jump at pc goes (its link written, as before its
    // slot); false for the kinds a pass may not hold.
    bool branch(uint32_t pc, const Decoded& d, uint32_t& to) const {
        using namespace ops;
        const Insn& f = d.fields;
        const auto s = [&](unsigned r) { return static_cast<int32_t>(c.r[r]); };
        if (d.op == j || d.op == jal) {
            to = ((pc + 4) & 0xF0000000u) | f.imm;
            if (d.op == jal) c.r[31] = pc + 8;
            return true;
        }
        if (d.op == jr || d.op == jalr) {
            to = c.r[f.rs];
            if (d.op == jalr) c.r[f.rd] = pc + 8;
            return true;
        }
        bool taken;
        if (d.op == b)
            taken = true;
        else if (d.op == beq)
            taken = c.r[f.rs] == c.r[f.rt];
        else if (d.op == bne)
            taken = c.r[f.rs] != c.r[f.rt];
        else if (d.op == blez)
            taken = s(f.rs) <= 0;
        else if (d.op == bgtz)
            taken = s(f.rs) > 0;
        else if (d.op == bltz)
            taken = s(f.rs) < 0;
        else if (d.op == bgez)
            taken = s(f.rs) >= 0;
        else
            return false;
        to = taken ? pc + 4 + f.imm : pc + 8;
        return true;
    }
};

bool remembered(const Cpu& c, uint32_t pa, unsigned size, uint32_t value) {
    const PollMemo& m = c.poll_memo;
    if (!m.cycles || m.pc != c.pc || m.pa != pa || m.size != size || m.value != value || c.user) return false;
    if (std::memcmp(m.r, c.r, sizeof m.r) != 0 || m.hi != c.hi || m.lo != c.lo) return false;
    for (unsigned i = 0; i < m.words; ++i) {
        uint32_t w;
        std::memcpy(&w, m.word[i].host, 4);
        if (w != m.word[i].value) return false;
    }
    return true;
}

}  // namespace

unsigned poll_pass(Cpu& c, uint32_t pa, unsigned size, uint32_t value) {
    if (c.in_delay) return 0;
    if (remembered(c, pa, size, value)) return c.poll_memo.cycles;
    PollMemo& memo = c.poll_memo;
    memo.cycles = 0;
    memo.words = 0;
    const bool user = c.user;
    Scratch keep(c);
    Pass p{c, c.pc, pa, size, value, memo};
    uint32_t pc = p.start;
    unsigned cycles = 0;
    while (cycles < kMaxPollPass) {
        if (cycles && pc == p.start) {
            if (!keep.unchanged()) return 0;
            if (!user && !p.mapped && memo.words <= PollMemo::kWords) {
                memo.pc = p.start;
                memo.pa = pa;
                memo.size = size;
                memo.value = value;
                keep.remember(memo);
                memo.cycles = cycles;
            }
            return cycles;
        }
        Decoded d;
        if (!p.fetch(pc, d)) return 0;
        ++cycles;
        if (!transfers(d.op)) {
            if (!p.simple(pc, d)) return 0;
            pc += 4;
            continue;
        }
        uint32_t to;
        Decoded slot;
        if (!p.branch(pc, d, to) || pc + 4 == p.start || !p.fetch(pc + 4, slot) || transfers(slot.op) ||
            !p.simple(pc + 4, slot))
            return 0;
        ++cycles;
        pc = to;
    }
    return 0;
}

}  // namespace qsim
