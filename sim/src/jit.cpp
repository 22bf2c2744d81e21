// Translation of straight-line runs to x86-64 code (see jit.h).
#include "jit.h"

#include "machine.h"
#include "ops.h"
#include "threaded.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <initializer_list>
#include <new>
#include <vector>

namespace qsim {

namespace jit {

namespace {

// A run's header sits in the buffer just before its code; the head's imm is
// its offset from the buffer's start.
struct Header {
    OpFn op;     // the first instruction, for what the run cannot take
    Insn fields;
    uint32_t n;
};

struct Buffer {
    uint8_t* base = nullptr;
    size_t size = 0, used = 0;
    uint64_t made = 0;
    std::vector<Ram*> rams;
    bool tried = false;

    bool ready() {
        if (!tried) {
            tried = true;
#if defined(__x86_64__)
            size = size_t{64} << 20;
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) base = static_cast<uint8_t*>(p);
#endif
        }
        return base != nullptr;
    }
};

Buffer g_buffer;

Buffer& buffer() { return g_buffer; }


}  // namespace

bool available() { return buffer().ready(); }

void attach(Ram* ram) { buffer().rams.push_back(ram); }

void detach(Ram* ram) {
    auto& v = buffer().rams;
    v.erase(std::remove(v.begin(), v.end(), ram), v.end());
}

uint64_t runs_made() { return buffer().made; }

bool is_head(const Insn& i) {
    const auto* p = reinterpret_cast<const uint8_t*>(i.fn);
    return g_buffer.base && p >= g_buffer.base && p < g_buffer.base + g_buffer.size;
}

namespace {

// The first instruction of a run alone, through its reference form.
void reference(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    using namespace threaded;
    const auto* h = reinterpret_cast<const Header*>(g_buffer.base + ip->imm);
    c->cycle = c->limit - static_cast<uint64_t>(left) + 1;
    c->pc = pc_of(c, ip);
    c->in_delay = slot != 0;
    const bool jumped = h->op(*c, h->fields);
    c->in_delay = false;
    if (jumped) return;
    left = static_cast<int64_t>(c->limit - c->cycle);
    if (left <= 0) return leave(c, next, left);
    QSIM_TAIL next->fn(c, next, next + 1, left, 0);
}

// ---- The emitter -------------------------------------------------------------

enum : uint8_t { RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7,
                 R8 = 8, R9, R10, R11, R12, R13, R14, R15 };

class Emitter {
public:
    std::vector<uint8_t> b;

    void byte(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void rex(bool w, unsigned reg, unsigned rm, bool force = false) {
        const uint8_t r = static_cast<uint8_t>(0x40 | (w << 3) | ((reg >> 3) << 2) | (rm >> 3));
        if (r != 0x40 || force) byte(r);
    }
    // op reg, rm (register to register).
    void rr(std::initializer_list<uint8_t> op, unsigned reg, unsigned rm, bool w = false, bool force = false) {
        rex(w, reg, rm, force);
        for (uint8_t o : op) byte(o);
        byte(static_cast<uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }
    // op reg, [base + disp32].
    void rm(std::initializer_list<uint8_t> op, unsigned reg, unsigned base, int32_t disp, bool w = false,
            bool force = false, uint8_t prefix = 0) {
        if (prefix) byte(prefix);
        rex(w, reg, base, force);
        for (uint8_t o : op) byte(o);
        if (disp == 0 && (base & 7) != RBP) {
            byte(static_cast<uint8_t>(((reg & 7) << 3) | (base & 7)));
            if ((base & 7) == RSP) byte(0x24);
        } else {
            byte(static_cast<uint8_t>(0x80 | ((reg & 7) << 3) | (base & 7)));
            if ((base & 7) == RSP) byte(0x24);
            u32(static_cast<uint32_t>(disp));
        }
    }

    void load32(unsigned dst, unsigned base, int32_t disp) { rm({0x8B}, dst, base, disp); }
    void store32(unsigned src, unsigned base, int32_t disp) { rm({0x89}, src, base, disp); }
    void load64(unsigned dst, unsigned base, int32_t disp) { rm({0x8B}, dst, base, disp, true); }
    void mov(unsigned dst, unsigned src) {
        if (dst != src) rr({0x89}, src, dst);
    }
    // add 01, or 09, and 21, sub 29, xor 31, cmp 39: dst op= src.
    void alu(uint8_t op, unsigned dst, unsigned src, bool w = false) { rr({op}, src, dst, w); }
    // /0 add, /1 or, /4 and, /5 sub, /6 xor, /7 cmp, with an immediate.
    void alu_imm(unsigned ext, unsigned dst, uint32_t imm, bool w = false) {
        const auto s = static_cast<int32_t>(imm);
        if (s >= -128 && s <= 127) {
            rr({0x83}, ext, dst, w);
            byte(static_cast<uint8_t>(s));
        } else {
            rr({0x81}, ext, dst, w);
            u32(imm);
        }
    }
    void mov_imm(unsigned dst, uint32_t imm) {
        rex(false, 0, dst);
        byte(static_cast<uint8_t>(0xB8 + (dst & 7)));
        u32(imm);
    }
    // /4 shl, /5 shr, /7 sar.
    void shift_imm(unsigned ext, unsigned dst, uint8_t n, bool w = false) {
        rr({0xC1}, ext, dst, w);
        byte(n);
    }
    void shift_cl(unsigned ext, unsigned dst) { rr({0xD3}, ext, dst); }
    void not_(unsigned dst) { rr({0xF7}, 2, dst); }
    void test(unsigned a, unsigned b2) { rr({0x85}, b2, a); }
    void setcc_al(uint8_t cc) { b.insert(b.end(), {0x0F, cc, 0xC0}); }
    void cmov(uint8_t cc, unsigned dst, unsigned src) { rr({0x0F, cc}, dst, src); }
    void push(unsigned r) {
        rex(false, 0, r);
        byte(static_cast<uint8_t>(0x50 + (r & 7)));
    }
    void pop(unsigned r) {
        rex(false, 0, r);
        byte(static_cast<uint8_t>(0x58 + (r & 7)));
    }
    // jcc rel32 to a label fixed up later; returns the place of the offset.
    size_t jcc(uint8_t cc) {
        b.insert(b.end(), {0x0F, cc, 0, 0, 0, 0});
        return b.size() - 4;
    }
    size_t jmp() {
        b.insert(b.end(), {0xE9, 0, 0, 0, 0});
        return b.size() - 4;
    }
    void bind(size_t at, size_t to) {
        const auto rel = static_cast<int32_t>(static_cast<int64_t>(to) - static_cast<int64_t>(at + 4));
        std::memcpy(&b[at], &rel, 4);
    }
};

constexpr uint8_t kJne = 0x85, kJe = 0x84, kJle = 0x8E, kCmove = 0x44, kCmovne = 0x45, kSetl = 0x9C, kSetb = 0x92;

// The host registers that hold guest registers; rbp holds the translation
// tables, rdi the Cpu, rax, rcx and rdx are scratch.
constexpr std::array<uint8_t, 10> kPool{RSI, R8, R9, R10, R11, RBX, R12, R13, R14, R15};
constexpr bool callee_saved(unsigned r) { return r == RBX || r == RBP || r >= R12; }

// Guest "registers" 33 and 34 are HI and LO.
constexpr unsigned kHi = 33, kLo = 34, kGuestRegs = 35;

enum class K : uint8_t {
    Nop, Addu, Subu, And, Or, Xor, Nor, Slt, Sltu, Addiu, Slti, Sltiu, Andi, Ori, Xori, Lui,
    Sll, Srl, Sra, Sllv, Srlv, Srav, Movz, Movn, Mfhi, Mflo, Mthi, Mtlo, Mult, Multu, Mul,
    B, Beq, Bne, Blez, Bgtz, Bltz, Bgez,
    Lb, Lbu, Lh, Lhu, Lw, Sb, Sh, Sw,
};

struct Op {
    K k;
    Insn f;
};

struct Kinds {
    std::vector<std::pair<OpFn, K>> map;
    Kinds() {
        using namespace ops;
        map = {{nop, K::Nop},   {addu, K::Addu},   {subu, K::Subu}, {and_, K::And},   {or_, K::Or},
               {xor_, K::Xor},  {nor, K::Nor},     {slt, K::Slt},   {sltu, K::Sltu},  {addiu, K::Addiu},
               {slti, K::Slti}, {sltiu, K::Sltiu}, {andi, K::Andi}, {ori, K::Ori},    {xori, K::Xori},
               {lui, K::Lui},   {sll, K::Sll},     {srl, K::Srl},   {sra, K::Sra},    {sllv, K::Sllv},
               {srlv, K::Srlv}, {srav, K::Srav},   {movz, K::Movz}, {movn, K::Movn},  {mfhi, K::Mfhi},
               {mflo, K::Mflo}, {mthi, K::Mthi},   {mtlo, K::Mtlo}, {mult, K::Mult},  {multu, K::Multu},
               {mul, K::Mul},   {lb, K::Lb},       {lbu, K::Lbu},   {lh, K::Lh},      {lhu, K::Lhu},
               {lw, K::Lw},     {sb, K::Sb},       {sh, K::Sh},     {sw, K::Sw}};
    }
    // Branches that may end a run: pc-relative, no link.
    std::vector<std::pair<OpFn, K>> branches{{ops::b, K::B},       {ops::beq, K::Beq},   {ops::bne, K::Bne},
                                             {ops::blez, K::Blez}, {ops::bgtz, K::Bgtz}, {ops::bltz, K::Bltz},
                                             {ops::bgez, K::Bgez}};
    bool find_branch(OpFn op, K& k) const {
        for (const auto& [fn, kind] : branches)
            if (fn == op) {
                k = kind;
                return true;
            }
        return false;
    }
    bool find(OpFn op, K& k) const {
        for (const auto& [fn, kind] : map)
            if (fn == op) {
                k = kind;
                return true;
            }
        return false;
    }
};

const Kinds& kinds() {
    static const Kinds k;
    return k;
}

bool is_memory(K k) { return k >= K::Lb; }

// Instructions with a delay slot.
bool has_slot(OpFn op) {
    using namespace ops;
    static constexpr OpFn kBranches[] = {b,    beq,   bne,   blez,  bgtz,  bltz,    bltzal,  bgezal, bgez,
                                         beql, bnel,  blezl, bgtzl, bltzl, bgezl,   bltzall, bgezall, j,
                                         jal,  jr,    jalr};
    return std::find(std::begin(kBranches), std::end(kBranches), op) != std::end(kBranches);
}

// The guest registers an operation reads and writes (at most four).
struct Uses {
    uint8_t regs[4];
    unsigned n = 0;
    void add(unsigned r) {
        for (unsigned i = 0; i < n; ++i)
            if (regs[i] == r) return;
        regs[n++] = static_cast<uint8_t>(r);
    }
};

// Registers used; which of them written.
void uses(const Op& o, Uses& u, Uses& w) {
    const Insn& f = o.f;
    switch (o.k) {
    case K::Nop: break;
    case K::Addu: case K::Subu: case K::And: case K::Or: case K::Xor: case K::Nor: case K::Slt:
    case K::Sltu: case K::Sllv: case K::Srlv: case K::Srav: case K::Mul:
        u.add(f.rs), u.add(f.rt), u.add(f.rd), w.add(f.rd);
        break;
    case K::Movz: case K::Movn:
        u.add(f.rs), u.add(f.rt), u.add(f.rd), w.add(f.rd);
        break;
    case K::Addiu: case K::Slti: case K::Sltiu: case K::Andi: case K::Ori: case K::Xori:
    case K::Lb: case K::Lbu: case K::Lh: case K::Lhu: case K::Lw:
        u.add(f.rs), u.add(f.rt), w.add(f.rt);
        break;
    case K::Lui: u.add(f.rt), w.add(f.rt); break;
    case K::Sll: case K::Srl: case K::Sra: u.add(f.rt), u.add(f.rd), w.add(f.rd); break;
    case K::Mfhi: u.add(kHi), u.add(f.rd), w.add(f.rd); break;
    case K::Mflo: u.add(kLo), u.add(f.rd), w.add(f.rd); break;
    case K::Mthi: u.add(f.rs), u.add(kHi), w.add(kHi); break;
    case K::Mtlo: u.add(f.rs), u.add(kLo), w.add(kLo); break;
    case K::Mult: case K::Multu:
        u.add(f.rs), u.add(f.rt), u.add(kHi), u.add(kLo), w.add(kHi), w.add(kLo);
        break;
    case K::Sb: case K::Sh: case K::Sw: u.add(f.rs), u.add(f.rt); break;
    case K::B: break;
    case K::Beq: case K::Bne: u.add(f.rs), u.add(f.rt); break;
    case K::Blez: case K::Bgtz: case K::Bltz: case K::Bgez: u.add(f.rs); break;
    }
}

// Offsets into the Cpu, taken from a live one.
struct Layout {
    int32_t reg[kGuestRegs];
    int32_t tt, epoch_tag, page_flags;
    explicit Layout(const Cpu& c) {
        const auto at = [&](const void* p) {
            return static_cast<int32_t>(static_cast<const char*>(p) - reinterpret_cast<const char*>(&c));
        };
        for (unsigned i = 0; i < 33; ++i) reg[i] = at(&c.r[i]);
        reg[kHi] = at(&c.hi);
        reg[kLo] = at(&c.lo);
        tt = at(&c.tt);
        epoch_tag = at(&c.epoch_tag);
        page_flags = at(&c.page_flags);
    }
};

static_assert(sizeof(MemEntry) == 16 && offsetof(MemEntry, tag) == 0 && offsetof(MemEntry, page) == 4 &&
              offsetof(MemEntry, host) == 8);

class Translator {
public:
    // With a branch, the run's last two operations are the branch and its
    // slot, and target is the branch target's distance from the head.
    Translator(const Layout& l, const std::vector<Op>& ops, bool branch, int32_t target)
        : l_(l), ops_(ops), branch_(branch), target_(target) {}

    std::vector<uint8_t> emit() {
        bool memory = false;
        for (const Op& o : ops_) {
            Uses u, w;
            uses(o, u, w);
            for (unsigned i = 0; i < u.n; ++i) host(u.regs[i]);
            for (unsigned i = 0; i < w.n; ++i) written_[w.regs[i]] = true;
            memory |= is_memory(o.k);
        }
        frozen_ = true;
        if (memory) saved_.push_back(RBP);
        for (unsigned g = 0; g < kGuestRegs; ++g)
            if (map_[g] && callee_saved(map_[g] - 1)) saved_.push_back(static_cast<uint8_t>(map_[g] - 1));

        // Only a run that fits before the limit and is entered from the word
        // before it: otherwise (and when its first access leaves it) the
        // first instruction goes alone through its reference form.
        e_.rm({0x8D}, RAX, RSI, static_cast<int32_t>(sizeof(Insn)), true);  // lea rax, [ip + 1]
        e_.alu(0x39, RDX, RAX, true);                                       // cmp next, rax
        const size_t not_next = e_.jcc(kJne);
        e_.alu_imm(7, RCX, static_cast<uint32_t>(ops_.size()), true);      // cmp left, n
        const size_t too_late = e_.jcc(kJle);
        e_.test(R8, R8);
        const size_t in_slot = e_.jcc(kJne);
        e_.push(RSI);
        e_.push(RCX);
        for (uint8_t r : saved_) e_.push(r);
        if (memory) e_.load64(RBP, RDI, l_.tt);
        for (unsigned g = 0; g < kGuestRegs; ++g)
            if (map_[g]) e_.load32(map_[g] - 1, RDI, l_.reg[g]);

        for (uint32_t i = 0; i < ops_.size(); ++i) {
            if (branch_ && i + 2 == ops_.size()) {
                branch(i, ops_[i], target_);
                break;
            }
            op(i, ops_[i]);
        }
        if (!branch_) {
            e_.mov_imm(RAX, static_cast<uint32_t>(ops_.size()));
            e_.mov_imm(RDX, static_cast<uint32_t>(ops_.size()));
        }
        // eax instructions done, rdx the next one's distance from the head:
        // on to its handler.
        const size_t epilogue = e_.b.size();
        for (unsigned g = 0; g < kGuestRegs; ++g)
            if (map_[g] && written_[g]) e_.store32(map_[g] - 1, RDI, l_.reg[g]);
        for (auto r = saved_.rbegin(); r != saved_.rend(); ++r) e_.pop(*r);
        e_.pop(RCX);
        e_.pop(RSI);
        e_.test(RAX, RAX);
        const size_t none = e_.jcc(kJe);
        e_.alu(0x29, RCX, RAX, true);                                       // left -= done
        e_.shift_imm(4, RDX, 4, true);
        e_.alu(0x01, RSI, RDX, true);                                       // ip += distance
        e_.rm({0x8D}, RDX, RSI, static_cast<int32_t>(sizeof(Insn)), true);  // next = ip + 1
        e_.alu(0x31, R8, R8);                                               // slot = 0
        e_.rm({0xFF}, 4, RSI, 0);                                           // jmp [ip]
        e_.bind(none, e_.b.size());
        e_.rm({0x8D}, RDX, RSI, static_cast<int32_t>(sizeof(Insn)), true);
        e_.alu(0x31, R8, R8);
        const size_t slow = e_.b.size();
        e_.byte(0x48);
        e_.byte(0xB8);                                                      // mov rax, reference
        const auto target = reinterpret_cast<uint64_t>(&reference);
        for (int i = 0; i < 8; ++i) e_.byte(static_cast<uint8_t>(target >> (8 * i)));
        e_.b.insert(e_.b.end(), {0xFF, 0xE0});                              // jmp rax
        for (size_t at : {not_next, too_late, in_slot}) e_.bind(at, slow);
        // The ways out before an access the caches do not serve.
        for (const auto& [at, index, pop] : exits_) {
            e_.bind(at, e_.b.size());
            if (pop) e_.alu_imm(0, RSP, 8, true);  // the branch's condition
            e_.mov_imm(RAX, index);
            e_.mov_imm(RDX, index);
            e_.bind(e_.jmp(), epilogue);
        }
        return std::move(e_.b);
    }

    // Counts the host registers a run needs; false when o does not fit.
    static bool fits(std::array<bool, kGuestRegs>& used, unsigned& count, const Op& o) {
        Uses u, w;
        uses(o, u, w);
        unsigned more = 0;
        for (unsigned i = 0; i < u.n; ++i) more += !used[u.regs[i]];
        if (count + more > kPool.size()) return false;
        for (unsigned i = 0; i < u.n; ++i) used[u.regs[i]] = true;
        count += more;
        return true;
    }

private:
    unsigned host(unsigned g) {
        if (!map_[g]) {
            if (frozen_) std::abort();  // uses() missed a register
            map_[g] = static_cast<uint8_t>(kPool[next_++] + 1);
        }
        return map_[g] - 1u;
    }

    void rr3(uint8_t alu, const Insn& f) {
        e_.mov(RAX, host(f.rs));
        e_.alu(alu, RAX, host(f.rt));
        e_.mov(host(f.rd), RAX);
    }
    void ri(unsigned ext, const Insn& f) {
        e_.mov(RAX, host(f.rs));
        e_.alu_imm(ext, RAX, f.imm);
        e_.mov(host(f.rt), RAX);
    }
    void set(uint8_t cc, unsigned a, unsigned dst, const Insn& f, bool imm) {
        e_.alu(0x31, RAX, RAX);  // xor eax, eax ahead of the compare
        if (imm)
            e_.alu_imm(7, a, f.imm);
        else
            e_.alu(0x39, a, host(f.rt));
        e_.setcc_al(cc);
        e_.mov(dst, RAX);
    }
    void shift_imm(unsigned ext, const Insn& f) {
        e_.mov(RAX, host(f.rt));
        if (f.sa) e_.shift_imm(ext, RAX, f.sa);
        e_.mov(host(f.rd), RAX);
    }
    void shift_var(unsigned ext, const Insn& f) {
        e_.mov(RCX, host(f.rs));
        e_.mov(RAX, host(f.rt));
        e_.shift_cl(ext, RAX);
        e_.mov(host(f.rd), RAX);
    }

    // rdx := the cache entry for the address in eax, or out at index i.
    void lookup(uint32_t i, const Insn& f, unsigned size, int32_t table) {
        e_.mov(RAX, host(f.rs));
        if (f.imm) e_.alu_imm(0, RAX, f.imm);
        if (size > 1) {
            e_.b.insert(e_.b.end(), {0xA8, static_cast<uint8_t>(size - 1)});  // test al, size - 1
            exit_at(i);
        }
        e_.mov(RCX, RAX);
        e_.shift_imm(5, RCX, kPageShift);
        e_.mov(RDX, RCX);
        e_.alu_imm(4, RDX, kTcSize - 1);
        e_.rm({0x0B}, RCX, RDI, l_.epoch_tag);       // or ecx, [epoch_tag]
        e_.shift_imm(4, RDX, 4, true);                // shl rdx, 4
        e_.alu(0x01, RDX, RBP, true);                 // add rdx, rbp
        e_.rm({0x3B}, RCX, RDX, table);               // cmp ecx, [rdx + tag]
        exit_at(i);
        e_.alu_imm(4, RAX, kPageSize - 1);
        e_.rm({0x03}, RAX, RDX, table + 8, true);     // add rax, [rdx + host]
    }

    void load(uint32_t i, const Insn& f, unsigned size, bool sign) {
        lookup(i, f, size, static_cast<int32_t>(offsetof(TransTables, rd)));
        const unsigned dst = host(f.rt);
        if (size == 4)
            e_.rm({0x8B}, dst, RAX, 0);
        else if (size == 2)
            e_.rm({0x0F, static_cast<uint8_t>(sign ? 0xBF : 0xB7)}, dst, RAX, 0);
        else
            e_.rm({0x0F, static_cast<uint8_t>(sign ? 0xBE : 0xB6)}, dst, RAX, 0);
    }

    void store(uint32_t i, const Insn& f, unsigned size) {
        const auto table = static_cast<int32_t>(offsetof(TransTables, wr));
        lookup(i, f, size, table);
        // Code or a linked word in the page: the threaded handler tells them.
        e_.load32(RDX, RDX, table + 4);
        e_.load64(RCX, RDI, l_.page_flags);
        e_.b.insert(e_.b.end(), {0x80, 0x3C, 0x11, 0x00});  // cmp byte [rcx + rdx], 0
        exit_at(i);
        const unsigned src = host(f.rt);
        if (size == 4)
            e_.rm({0x89}, src, RAX, 0);
        else if (size == 2)
            e_.rm({0x89}, src, RAX, 0, false, false, 0x66);
        else
            e_.rm({0x88}, src, RAX, 0, false, true);
    }

    void op(uint32_t i, const Op& o) {
        const Insn& f = o.f;
        switch (o.k) {
        case K::Nop: break;
        case K::Addu: rr3(0x01, f); break;
        case K::Subu: rr3(0x29, f); break;
        case K::And: rr3(0x21, f); break;
        case K::Or: rr3(0x09, f); break;
        case K::Xor: rr3(0x31, f); break;
        case K::Nor:
            e_.mov(RAX, host(f.rs));
            e_.alu(0x09, RAX, host(f.rt));
            e_.not_(RAX);
            e_.mov(host(f.rd), RAX);
            break;
        case K::Slt: set(kSetl, host(f.rs), host(f.rd), f, false); break;
        case K::Sltu: set(kSetb, host(f.rs), host(f.rd), f, false); break;
        case K::Addiu: ri(0, f); break;
        case K::Slti: set(kSetl, host(f.rs), host(f.rt), f, true); break;
        case K::Sltiu: set(kSetb, host(f.rs), host(f.rt), f, true); break;
        case K::Andi: ri(4, f); break;
        case K::Ori: ri(1, f); break;
        case K::Xori: ri(6, f); break;
        case K::Lui: e_.mov_imm(host(f.rt), f.imm); break;
        case K::Sll: shift_imm(4, f); break;
        case K::Srl: shift_imm(5, f); break;
        case K::Sra: shift_imm(7, f); break;
        case K::Sllv: shift_var(4, f); break;
        case K::Srlv: shift_var(5, f); break;
        case K::Srav: shift_var(7, f); break;
        case K::Movz:
        case K::Movn:
            e_.test(host(f.rt), host(f.rt));
            e_.cmov(o.k == K::Movz ? kCmove : kCmovne, host(f.rd), host(f.rs));
            break;
        case K::Mfhi: e_.mov(host(f.rd), host(kHi)); break;
        case K::Mflo: e_.mov(host(f.rd), host(kLo)); break;
        case K::Mthi: e_.mov(host(kHi), host(f.rs)); break;
        case K::Mtlo: e_.mov(host(kLo), host(f.rs)); break;
        case K::Mult:
        case K::Multu:
            if (o.k == K::Mult) {
                e_.rr({0x63}, RAX, host(f.rs), true);  // movsxd rax, rs
                e_.rr({0x63}, RCX, host(f.rt), true);
            } else {
                e_.mov(RAX, host(f.rs));  // a 32-bit move clears the upper half
                e_.mov(RCX, host(f.rt));
            }
            e_.rr({0x0F, 0xAF}, RAX, RCX, true);  // imul rax, rcx
            e_.mov(host(kLo), RAX);
            e_.shift_imm(5, RAX, 32, true);
            e_.mov(host(kHi), RAX);
            break;
        case K::Mul:
            e_.mov(RAX, host(f.rs));
            e_.rr({0x0F, 0xAF}, RAX, host(f.rt));  // imul eax, rt
            e_.mov(host(f.rd), RAX);
            break;
        case K::Lb: load(i, f, 1, true); break;
        case K::Lbu: load(i, f, 1, false); break;
        case K::Lh: load(i, f, 2, true); break;
        case K::Lhu: load(i, f, 2, false); break;
        case K::Lw: load(i, f, 4, false); break;
        case K::Sb: store(i, f, 1); break;
        case K::Sh: store(i, f, 2); break;
        case K::Sw: store(i, f, 4); break;
        default: break;  // branches: branch()
        }
    }

    const Layout& l_;
    const std::vector<Op>& ops_;
    Emitter e_;
    uint8_t map_[kGuestRegs] = {};  // host register + 1, or 0
    bool written_[kGuestRegs] = {};
    unsigned next_ = 0;
    bool frozen_ = false;
    std::vector<uint8_t> saved_;
    // Ways out: the jump to patch, the instruction to go on at, whether the
    // branch's condition is on the stack.
    std::vector<std::tuple<size_t, uint32_t, bool>> exits_;
    bool branch_ = false;
    int32_t target_ = 0;
    int slot_of_ = -1;  // while emitting a delay slot: its branch's index
    bool cond_pushed_ = false;

    void exit_at(uint32_t i) {
        // A slot that cannot complete: the branch again, by the handlers.
        if (slot_of_ >= 0)
            exits_.emplace_back(e_.jcc(kJne), static_cast<uint32_t>(slot_of_), cond_pushed_);
        else
            exits_.emplace_back(e_.jcc(kJne), i, false);
    }

    // The branch at index i, its slot after it, then the target or the word
    // after the slot.
    void branch(uint32_t i, const Op& o, int32_t target) {
        const Insn& f = o.f;
        const uint32_t n = static_cast<uint32_t>(ops_.size());
        uint8_t cc = 0;
        switch (o.k) {
        case K::Beq: cc = 0x94; break;
        case K::Bne: cc = 0x95; break;
        case K::Blez: cc = 0x9E; break;
        case K::Bgtz: cc = 0x9F; break;
        case K::Bltz: cc = 0x9C; break;
        case K::Bgez: cc = 0x9D; break;
        default: break;
        }
        if (cc) {
            e_.alu(0x31, RAX, RAX);
            if (o.k == K::Beq || o.k == K::Bne)
                e_.alu(0x39, host(f.rs), host(f.rt));
            else
                e_.alu_imm(7, host(f.rs), 0);
            e_.setcc_al(cc);
            e_.push(RAX);
            cond_pushed_ = true;
        }
        slot_of_ = static_cast<int>(i);
        op(i + 1, ops_[i + 1]);
        slot_of_ = -1;
        cond_pushed_ = false;
        size_t not_taken = 0;
        if (cc) {
            e_.pop(RAX);
            e_.test(RAX, RAX);
            not_taken = e_.jcc(kJe);
        }
        e_.mov_imm(RAX, n);
        e_.b.insert(e_.b.end(), {0x48, 0xC7, 0xC2});  // mov rdx, imm32 (sign-extended)
        e_.u32(static_cast<uint32_t>(target));
        if (cc) {
            const size_t taken = e_.jmp();
            e_.bind(not_taken, e_.b.size());
            e_.mov_imm(RAX, n);
            e_.mov_imm(RDX, n);
            e_.bind(taken, e_.b.size());
        }
    }
};

}  // namespace

bool translate(Ram& ram, const Cpu& c, CodePage& page, uint32_t idx) {
    Buffer& buf = buffer();
    if (!buf.ready()) return false;
    // A delay slot is mostly entered with a branch target after it: the run
    // starts after it instead, where the branch not taken goes on.
    if (idx > 0) {
        uint32_t w;
        std::memcpy(&w, page.host + (idx - 1) * 4, 4);
        if (has_slot(decode(w).op)) return false;
    }
    std::vector<Op> ops;
    std::array<bool, kGuestRegs> used{};
    unsigned count = 0;
    const auto word = [&](uint32_t i) {
        uint32_t w;
        std::memcpy(&w, page.host + i * 4, 4);
        return decode(w);
    };
    uint32_t i = idx;
    for (; i < kPageInsns && ops.size() < kMaxRun; ++i) {
        const Decoded d = word(i);
        Op o{};
        if (!kinds().find(d.op, o.k)) break;
        o.f = d.fields;
        if (!Translator::fits(used, count, o)) break;
        ops.push_back(o);
    }
    // A branch within the page (not to itself: that may halt thread 0) and
    // its slot end the run.
    bool branch = false;
    int32_t target = 0;
    if (i + 1 < kPageInsns && ops.size() < kMaxRun) {
        const Decoded d = word(i);
        Op br{}, slot{};
        if (kinds().find_branch(d.op, br.k)) {
            br.f = d.fields;
            const int32_t to = static_cast<int32_t>(i) + 1 + (static_cast<int32_t>(br.f.imm) >> 2);
            const Decoded s = word(i + 1);
            if (to >= 0 && to < static_cast<int32_t>(kPageInsns) && to != static_cast<int32_t>(i) &&
                kinds().find(s.op, slot.k)) {
                slot.f = s.fields;
                auto used2 = used;
                unsigned count2 = count;
                if (Translator::fits(used2, count2, br) && Translator::fits(used2, count2, slot)) {
                    ops.push_back(br);
                    ops.push_back(slot);
                    branch = true;
                    target = to - static_cast<int32_t>(idx);
                }
            }
        }
    }
    if (ops.size() < 2) return false;

    const Layout layout(c);
    std::vector<uint8_t> code = Translator(layout, ops, branch, target).emit();
    const size_t need = (sizeof(Header) + code.size() + 15) & ~size_t{15};
    if (buf.used + need > buf.size) {
        for (Ram* r : buf.rams) r->forget_runs();
        buf.used = 0;
    }
    static_assert(alignof(Header) <= 16);
    const size_t at = buf.used;
    buf.used += need;
    ++buf.made;
    uint32_t first;
    std::memcpy(&first, page.host + idx * 4, 4);
    const Decoded d = decode(first);
    new (buf.base + at) Header{d.op, d.fields, static_cast<uint32_t>(ops.size())};
    std::memcpy(buf.base + at + sizeof(Header), code.data(), code.size());
    (void)ram;
    page.insns[idx] = Insn{reinterpret_cast<Handler>(buf.base + at + sizeof(Header)), static_cast<uint32_t>(at), static_cast<uint8_t>(ops.size()), 0, 0, 0};
    ++page.runs;
    return true;
}

}  // namespace jit

}  // namespace qsim
