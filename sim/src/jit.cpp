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
#include <initializer_list>
#include <iterator>
#include <vector>

namespace qsim {

namespace jit {

namespace {

// What the head's reference path needs of a run (the head's imm is its
// number).  Kept apart from the code: stores near code the host is running
// cost it dearly.
struct Header {
    OpFn op;     // the first instruction, for what the run cannot take
    Insn fields;
    uint32_t n;
    uint32_t misses;  // times the first access left the run
    // The threaded form of a first instruction that touches nothing but
    // registers (its handler reads only the fields through its Insn).
    Insn plain;
};

// A run whose first access keeps missing the caches (a device register, a
// page with code or a linked word) gives its word back to the handlers.
constexpr uint32_t kMaxMisses = 16;

struct Buffer {
    uint8_t* base = nullptr;
    size_t size = 0, used = 0;
    size_t limit = ~size_t{0};  // the tests' smaller buffer
    uint64_t made = 0;
    std::vector<Ram*> rams;
    std::vector<Header> headers;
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

void limit_buffer(size_t bytes) { buffer().limit = bytes; }

bool is_head(const Insn& i) {
    const auto* p = reinterpret_cast<const uint8_t*>(i.fn);
    return g_buffer.base && p >= g_buffer.base && p < g_buffer.base + g_buffer.size;
}

namespace {

// The first instruction of a run alone: a register-only one through its
// threaded handler, any other through its reference form.
void reference(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    using namespace threaded;
    Header* h = &g_buffer.headers[ip->imm];
    if (h->plain.fn) QSIM_TAIL h->plain.fn(c, &h->plain, next, left, slot);
    // Entered as a whole run, so its first access left it.
    if (next == ip + 1 && left > static_cast<int64_t>(h->n) && slot == 0 && ++h->misses >= kMaxMisses) {
        CodePage* page = c->cur_page;
        const auto idx = static_cast<uint32_t>(ip - page->insns);
        page->insns[idx] = thread_insn(Decoded{h->op, h->fields}, idx);
        Ram::run_dropped(*page);
    }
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

// Bytes written straight into the code buffer.
class Bytes {
public:
    explicit Bytes(uint8_t* p) : p_(p) {}
    void push_back(uint8_t v) { p_[n_++] = v; }
    uint8_t* end() { return p_ + n_; }
    void insert(uint8_t*, std::initializer_list<uint8_t> v) {
        for (uint8_t x : v) p_[n_++] = x;
    }
    size_t size() const { return n_; }
    uint8_t& operator[](size_t i) { return p_[i]; }

private:
    uint8_t* p_;
    size_t n_ = 0;
};

// A vector of fixed capacity (a translation allocates nothing).
template <typename T, size_t N>
class Small {
public:
    void push_back(const T& x) { v_[n_++] = x; }
    T* begin() { return v_; }
    T* end() { return v_ + n_; }
    const T* begin() const { return v_; }
    const T* end() const { return v_ + n_; }
    std::reverse_iterator<T*> rbegin() { return std::reverse_iterator<T*>(end()); }
    std::reverse_iterator<T*> rend() { return std::reverse_iterator<T*>(begin()); }
    size_t size() const { return n_; }
    T& operator[](size_t i) { return v_[i]; }
    const T& operator[](size_t i) const { return v_[i]; }

private:
    T v_[N];
    size_t n_ = 0;
};

// The most code one run can need (a run of loads and stores, each with
// three ways out).
constexpr size_t kMaxCode = 16 << 10;

class Emitter {
public:
    explicit Emitter(uint8_t* at) : b(at) {}
    Bytes b;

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
        } else if (disp >= -128 && disp <= 127) {
            byte(static_cast<uint8_t>(0x40 | ((reg & 7) << 3) | (base & 7)));
            if ((base & 7) == RSP) byte(0x24);
            byte(static_cast<uint8_t>(disp));
        } else {
            byte(static_cast<uint8_t>(0x80 | ((reg & 7) << 3) | (base & 7)));
            if ((base & 7) == RSP) byte(0x24);
            u32(static_cast<uint32_t>(disp));
        }
    }

    void load32(unsigned dst, unsigned base, int32_t disp) { rm({0x8B}, dst, base, disp); }
    void store32(unsigned src, unsigned base, int32_t disp) { rm({0x89}, src, base, disp); }
    void load64(unsigned dst, unsigned base, int32_t disp) { rm({0x8B}, dst, base, disp, true); }
    void mov(unsigned dst, unsigned src, bool w = false) {
        if (dst != src) rr({0x89}, src, dst, w);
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

// The host registers that hold guest registers.
constexpr std::array<uint8_t, 9> kPool{R9, R10, R11, RBX, RBP, R12, R13, R14, R15};
constexpr bool callee_saved(unsigned r) { return r == RBX || r == RBP || r >= R12; }

// Guest "registers" 33 and 34 are HI and LO.
constexpr unsigned kHi = 33, kLo = 34, kGuestRegs = 35;

enum class K : uint8_t {
    Nop, Addu, Subu, And, Or, Xor, Nor, Slt, Sltu, Addiu, Slti, Sltiu, Andi, Ori, Xori, Lui,
    Sll, Srl, Sra, Sllv, Srlv, Srav, Movz, Movn, Mfhi, Mflo, Mthi, Mtlo, Mult, Multu, Mul,
    B, Beq, Bne, Blez, Bgtz, Bltz, Bgez,
    Lb, Lbu, Lh, Lhu, Lw, Sb, Sh, Sw,
    J, Jal, Jr, Jalr,
};

struct Op {
    K k;
    Insn f;
};
using Ops = Small<Op, kMaxRun + 2>;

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
    // Jumps that may end a run, with their slot.
    std::vector<std::pair<OpFn, K>> jumps{{ops::j, K::J}, {ops::jal, K::Jal}, {ops::jr, K::Jr}, {ops::jalr, K::Jalr}};
    bool find_branch(OpFn op, K& k) const { return lookup(branches, op, k); }
    bool find_jump(OpFn op, K& k) const { return lookup(jumps, op, k); }
    bool find(OpFn op, K& k) const { return lookup(map, op, k); }

private:
    static bool lookup(const std::vector<std::pair<OpFn, K>>& in, OpFn op, K& k) {
        for (const auto& [fn, kind] : in)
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


// Words with a delay slot (the branches and jumps), from their encoding.
bool has_slot(uint32_t w) {
    const unsigned op = w >> 26;
    if (op == 0) return (w & 0x3E) == 0x08;  // jr, jalr
    if (op == 1) {
        const unsigned rt = (w >> 16) & 31;
        return (rt & ~3u) == 0 || (rt & ~3u) == 16;
    }
    return (op >= 2 && op <= 7) || (op >= 20 && op <= 23);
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
    case K::J: break;
    case K::Jal: u.add(31), w.add(31); break;
    case K::Jr: u.add(f.rs); break;
    case K::Jalr: u.add(f.rs), u.add(f.rd), w.add(f.rd); break;
    }
}

// Offsets into the Cpu, taken from a live one.
struct Layout {
    int32_t reg[kGuestRegs];
    int32_t tt, epoch_tag, page_flags, page_va, jump_target, cur_page;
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
        page_va = at(&c.page_va);
        jump_target = at(&c.jump_target);
        cur_page = at(&c.cur_page);
    }
};

static_assert(sizeof(FetchEntry) == 16 && offsetof(FetchEntry, tag) == 0 && offsetof(FetchEntry, page) == 8 &&
              offsetof(CodePage, insns) == 0 && sizeof(Insn) == 16);
static_assert(sizeof(MemEntry) == 16 && offsetof(MemEntry, tag) == 0 && offsetof(MemEntry, page) == 4 &&
              offsetof(MemEntry, host) == 8);

// The code of a run is entered as a threaded handler: rdi the Cpu, rsi the
// head's Insn, rdx next, rcx left, r8d slot.  rdi, rsi and rcx keep their
// meaning throughout (rcx is lowered by the instructions of each pass round
// an inner loop, so that at every point "left at instruction k" is rcx - k);
// rax, rdx and r8 are scratch; the guest registers live in the pool.
class Translator {
public:
    // With a branch, the run's last two operations are the branch and its
    // slot, and target is the branch target's distance from the head.  A
    // conditional branch before them leaves the run when it is taken, with
    // its slot run, and lets it go on after the slot when it is not.
    // With a jump instead, the run's last two operations are the jump and
    // its slot, and the run goes on at the target, whose page it finds in
    // the fetch cache as the handlers find a far one (head is the first word
    // of the run in its page).
    Translator(const Layout& l, const Ops& ops, bool branch, int32_t target, bool jump, uint32_t head,
               uint8_t* at)
        : l_(l), ops_(ops), e_(at), branch_(branch), target_(target), jump_(jump), head_(head) {}

    // Writes the code; returns its size.
    size_t emit() {
        for (const Op& o : ops_) {
            Uses u, w;
            uses(o, u, w);
            for (unsigned i = 0; i < u.n; ++i) host(u.regs[i]);
            for (unsigned i = 0; i < w.n; ++i) written_[w.regs[i]] = true;
        }
        frozen_ = true;
        for (unsigned g = 0; g < kGuestRegs; ++g)
            if (map_[g] && callee_saved(map_[g] - 1)) saved_.push_back(static_cast<uint8_t>(map_[g] - 1));

        // Only a run that fits before the limit and is entered from the word
        // before it: otherwise (and when its first access leaves it) the
        // first instruction goes alone through its reference form.
        const auto n = static_cast<uint32_t>(ops_.size());
        e_.rm({0x8D}, RAX, RSI, static_cast<int32_t>(sizeof(Insn)), true);  // lea rax, [ip + 1]
        e_.alu(0x39, RDX, RAX, true);                                       // cmp next, rax
        const size_t not_next = e_.jcc(kJne);
        e_.alu_imm(7, RCX, n, true);                                        // cmp left, n
        const size_t too_late = e_.jcc(kJle);
        e_.test(R8, R8);
        const size_t in_slot = e_.jcc(kJne);
        for (uint8_t r : saved_) e_.push(r);
        for (unsigned g = 0; g < kGuestRegs; ++g)
            if (map_[g]) e_.load32(map_[g] - 1, RDI, l_.reg[g]);

        for (uint32_t i = 0; i < n; ++i) {
            start_.push_back(e_.b.size());
            if (branch_ && i + 2 == n) {
                branch(i, ops_[i]);
                break;
            }
            if (jump_ && i + 2 == n) {
                jump(i, ops_[i]);
                break;
            }
            if (ops_[i].k >= K::B && ops_[i].k <= K::Bgez) {
                side_branch(i, ops_[i]);
                start_.push_back(e_.b.size());  // its slot: no way in
                slots_[i + 1] = true;
                ++i;
                continue;
            }
            op(i, ops_[i]);
        }
        if (!branch_ && !jump_) leave_at(n, n);
        // eax instructions done since rcx's base, edx the distance from the
        // head of the next one: store, restore, on to its handler.
        const size_t epilogue = e_.b.size();
        write_back();
        e_.alu(0x29, RCX, RAX, true);                                       // left -= done
        e_.test(RDX, RDX);
        const size_t at_head = e_.jcc(kJe);
        e_.shift_imm(4, RDX, 4, true);
        e_.alu(0x01, RSI, RDX, true);                                       // ip += distance
        e_.rm({0x8D}, RDX, RSI, static_cast<int32_t>(sizeof(Insn)), true);  // next = ip + 1
        e_.alu(0x31, R8, R8);                                               // slot = 0
        e_.rm({0xFF}, 4, RSI, 0);                                           // jmp [ip]
        e_.bind(at_head, e_.b.size());
        e_.rm({0x8D}, RDX, RSI, static_cast<int32_t>(sizeof(Insn)), true);
        e_.alu(0x31, R8, R8);
        const size_t slow = e_.b.size();
        e_.byte(0x48);
        e_.byte(0xB8);                                                      // mov rax, reference
        const auto to = reinterpret_cast<uint64_t>(&reference);
        for (int i = 0; i < 8; ++i) e_.byte(static_cast<uint8_t>(to >> (8 * i)));
        e_.b.insert(e_.b.end(), {0xFF, 0xE0});                              // jmp rax
        for (size_t at : {not_next, too_late, in_slot}) e_.bind(at, slow);
        for (size_t at : leaves_) e_.bind(at, epilogue);
        // The ways out before an access the caches do not serve.
        for (const Exit& x : exits_) {
            const auto [at, index, pop] = x;
            e_.bind(at, e_.b.size());
            if (pop) e_.alu_imm(0, RSP, 8, true);  // the branch's condition
            leave_at(index, index);
        }
        for (const Taken& t : taken_) {
            e_.bind(t.at, e_.b.size());
            leave_at(t.done, t.target);
        }
        for (size_t at : leaves_) e_.bind(at, epilogue);
        return e_.b.size();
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

    // Stores the guest registers the run writes and gives the host back
    // the registers it saved.
    void write_back() {
        for (unsigned g = 0; g < kGuestRegs; ++g)
            if (map_[g] && written_[g]) e_.store32(map_[g] - 1, RDI, l_.reg[g]);
        for (auto r = saved_.rbegin(); r != saved_.rend(); ++r) e_.pop(*r);
    }

    // Out to the epilogue with done instructions and the next one at the
    // given distance from the head.
    void leave_at(uint32_t done, int32_t distance) {
        e_.mov_imm(RAX, done);
        e_.b.insert(e_.b.end(), {0x48, 0xC7, 0xC2});  // mov rdx, imm32 (sign-extended)
        e_.u32(static_cast<uint32_t>(distance));
        leaves_.push_back(e_.jmp());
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
        e_.mov(R8, RCX, true);  // the count must be in cl
        e_.mov(RCX, host(f.rs));
        e_.mov(RAX, host(f.rt));
        e_.shift_cl(ext, RAX);
        e_.mov(RCX, R8, true);
        e_.mov(host(f.rd), RAX);
    }

    // rdx := the cache entry for the address, rax := its host address, or
    // out before instruction i.
    void lookup(uint32_t i, const Insn& f, unsigned size, int32_t table) {
        e_.mov(RAX, host(f.rs));
        if (f.imm) e_.alu_imm(0, RAX, f.imm);
        if (size > 1) {
            e_.b.insert(e_.b.end(), {0xA8, static_cast<uint8_t>(size - 1)});  // test al, size - 1
            exit_at(i);
        }
        cache_entry(table);
        exit_at(i);
        e_.alu_imm(4, RAX, kPageSize - 1);
        e_.rm({0x03}, RAX, RDX, table + 8, true);    // add rax, [rdx + host]
    }

    // rdx := the entry of the translation table at offset table in
    // TransTables for the address in eax, compared with its tag (equal:
    // a hit); rax is kept.
    void cache_entry(int32_t table) {
        e_.mov(R8, RAX);
        e_.shift_imm(5, R8, kPageShift);
        e_.mov(RDX, R8);
        e_.alu_imm(4, RDX, kTcSize - 1);
        e_.rm({0x0B}, R8, RDI, l_.epoch_tag);        // or r8d, [epoch_tag]
        e_.shift_imm(4, RDX, 4, true);               // shl rdx, 4
        e_.rm({0x03}, RDX, RDI, l_.tt, true);        // add rdx, [tt]
        e_.rm({0x3B}, R8, RDX, table);               // cmp r8d, [rdx + tag]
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
        e_.load64(R8, RDI, l_.page_flags);
        e_.b.insert(e_.b.end(), {0x41, 0x80, 0x3C, 0x10, 0x00});  // cmp byte [r8 + rdx], 0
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
                e_.rr({0x63}, RDX, host(f.rt), true);
            } else {
                e_.mov(RAX, host(f.rs));  // a 32-bit move clears the upper half
                e_.mov(RDX, host(f.rt));
            }
            e_.rr({0x0F, 0xAF}, RAX, RDX, true);  // imul rax, rdx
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

    void exit_at(uint32_t i) {
        // A slot that cannot complete: the branch again, by the handlers.
        if (slot_of_ >= 0)
            exits_.push_back(Exit{e_.jcc(kJne), static_cast<uint32_t>(slot_of_), cond_pushed_});
        else
            exits_.push_back(Exit{e_.jcc(kJne), i, false});
    }

    // The branch's condition as the setcc of "taken"; compare() sets the flags.
    static uint8_t taken_cc(K k) {
        switch (k) {
        case K::Beq: return 0x94;
        case K::Bne: return 0x95;
        case K::Blez: return 0x9E;
        case K::Bgtz: return 0x9F;
        case K::Bltz: return 0x9C;
        case K::Bgez: return 0x9D;
        default: return 0;
        }
    }
    void compare(const Op& o) {
        if (o.k == K::Beq || o.k == K::Bne)
            e_.alu(0x39, host(o.f.rs), host(o.f.rt));
        else
            e_.alu_imm(7, host(o.f.rs), 0);
    }
    // True when the slot writes a register the branch reads: the condition
    // is then taken before the slot (and kept on the stack across it).
    bool condition_first(uint32_t i, const Op& o) const {
        Uses su, sw;
        uses(ops_[i + 1], su, sw);
        bool early = false;
        for (unsigned k = 0; k < sw.n; ++k) early |= sw.regs[k] == o.f.rs || sw.regs[k] == o.f.rt;
        return early;
    }

    // A conditional branch inside the run at index i and its slot: out to
    // the target when taken, with i + 2 instructions done; on after the
    // slot when not.
    void side_branch(uint32_t i, const Op& o) {
        const uint8_t cc = taken_cc(o.k);
        const bool early = condition_first(i, o);
        if (early) {
            e_.alu(0x31, RAX, RAX);
            compare(o);
            e_.setcc_al(cc);
            e_.push(RAX);
            cond_pushed_ = true;
        }
        slot_of_ = static_cast<int>(i);
        op(i + 1, ops_[i + 1]);
        slot_of_ = -1;
        cond_pushed_ = false;
        size_t taken;
        if (early) {
            e_.pop(RAX);
            e_.test(RAX, RAX);
            taken = e_.jcc(kJne);
        } else {
            compare(o);
            taken = e_.jcc(static_cast<uint8_t>(cc - 0x10));
        }
        const int32_t to = static_cast<int32_t>(i) + 1 + (static_cast<int32_t>(o.f.imm) >> 2);
        taken_.push_back(Taken{taken, i + 2, to});
    }

    // The branch at index i, its slot after it, then the target or the word
    // after the slot.  A target inside the run loops there while the limit
    // allows a whole pass from it.
    void branch(uint32_t i, const Op& o) {
        const auto n = static_cast<uint32_t>(ops_.size());
        const uint8_t cc = taken_cc(o.k);  // 0 for b, always taken
        // The condition is taken before the slot when the slot may change
        // what it reads, else after it.
        const bool early = condition_first(i, o);
        if (cc && early) {
            e_.alu(0x31, RAX, RAX);
            compare(o);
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
            if (early) {
                e_.pop(RAX);
                e_.test(RAX, RAX);
                not_taken = e_.jcc(kJe);
            } else {
                compare(o);
                not_taken = e_.jcc(static_cast<uint8_t>((cc ^ 1) - 0x10));  // jcc of the opposite
            }
        }
        // (Not into a slot of the run: its code belongs to its branch.)
        if (target_ >= 0 && target_ < static_cast<int32_t>(i) && !slots_[static_cast<uint32_t>(target_)]) {
            const auto t = static_cast<uint32_t>(target_);
            e_.alu_imm(5, RCX, n - t, true);  // sub rcx, n - t: rcx counts from t now
            e_.alu_imm(7, RCX, n, true);
            const size_t again = e_.jcc(0x8F);  // jg: a whole pass from t still fits
            e_.bind(again, start_[t]);
            leave_at(t, target_);
        } else {
            leave_at(n, target_);
        }
        if (cc) {
            e_.bind(not_taken, e_.b.size());
            leave_at(n, static_cast<int32_t>(n));
        }
    }

    // The jump at index i and its slot.  Its target goes to jump_target
    // before the slot runs (the slot may change the register it comes
    // from); the link is written first, as the slot sees it.  A slot that
    // leaves the run leaves it before the jump, whose handler then runs
    // both: the link it writes again is the same.  The address of a jump
    // comes from page_va, since a page of code may be run at more than
    // one address.
    void jump(uint32_t i, const Op& o) {
        const auto n = static_cast<uint32_t>(ops_.size());
        const uint32_t at = (head_ + i) << 2;  // the jump's offset in the page
        if (o.k == K::J || o.k == K::Jal) {
            e_.load32(RDX, RDI, l_.page_va);
            e_.mov(RAX, RDX);
            e_.alu_imm(4, RAX, 0xF0000000u);
            if (o.f.imm) e_.alu_imm(1, RAX, o.f.imm);
            e_.alu_imm(0, RDX, at);
            // A jump to itself: the handlers tell a spin from a call.
            e_.alu(0x39, RAX, RDX);
            exits_.push_back(Exit{e_.jcc(kJe), i, false});
            e_.rm({0x89}, RAX, RDI, l_.jump_target);
            if (o.k == K::Jal) {
                e_.alu_imm(0, RDX, 8);
                e_.mov(host(31), RDX);
            }
        } else {
            e_.mov(RAX, host(o.f.rs));
            e_.rm({0x89}, RAX, RDI, l_.jump_target);
            if (o.k == K::Jalr) {
                e_.load32(RDX, RDI, l_.page_va);
                e_.alu_imm(0, RDX, at + 8);
                e_.mov(host(o.f.rd), RDX);
            }
        }
        slot_of_ = static_cast<int>(i);
        op(i + 1, ops_[i + 1]);
        slot_of_ = -1;
        write_back();
        e_.alu_imm(5, RCX, n, true);  // left -= n
        // The target's page from the fetch cache, as the handlers' way to a
        // jump target finds it (an indirect jump of this run's own predicts
        // better than theirs, which every jump shares); when the cache does
        // not know it, that way itself, which leaves for the run loop.
        e_.load32(RAX, RDI, l_.jump_target);
        const auto fe = static_cast<int32_t>(offsetof(TransTables, fe));
        cache_entry(fe);
        const size_t miss = e_.jcc(kJne);
        e_.b.insert(e_.b.end(), {0xA8, 0x03});                                    // test al, 3
        const size_t odd = e_.jcc(kJne);
        e_.rm({0x8B}, RDX, RDX, fe + 8, true);                                    // rdx := the page
        e_.b.insert(e_.b.end(), {0x48, 0x85, 0xD2});                              // test rdx, rdx
        const size_t none = e_.jcc(kJe);
        e_.rm({0x89}, RDX, RDI, l_.cur_page, true);
        e_.mov(R8, RAX);
        e_.alu_imm(4, R8, ~(kPageSize - 1));
        e_.rm({0x89}, R8, RDI, l_.page_va);
        e_.alu_imm(4, RAX, kPageSize - 4);
        e_.shift_imm(4, RAX, 2, true);                                            // the slot: offset * 4
        e_.alu(0x01, RDX, RAX, true);
        e_.mov(RSI, RDX, true);                                                   // ip
        e_.rm({0x8D}, RDX, RSI, static_cast<int32_t>(sizeof(Insn)), true);       // next = ip + 1
        e_.alu(0x31, R8, R8);                                                     // slot = 0
        e_.rm({0xFF}, 4, RSI, 0);                                                 // jmp [ip]
        const size_t slow = e_.b.size();
        for (size_t at : {miss, odd, none}) e_.bind(at, slow);
        e_.byte(0x48);
        e_.byte(0xB8);  // mov rax, the way to jump_target
        const auto to = reinterpret_cast<uint64_t>(threaded::kJump.fn);
        for (int k = 0; k < 8; ++k) e_.byte(static_cast<uint8_t>(to >> (8 * k)));
        e_.b.insert(e_.b.end(), {0xFF, 0xE0});  // jmp rax
    }

    const Layout& l_;
    const Ops& ops_;
    Emitter e_;
    uint8_t map_[kGuestRegs] = {};  // host register + 1, or 0
    bool written_[kGuestRegs] = {};
    unsigned next_ = 0;
    bool frozen_ = false;
    Small<uint8_t, kPool.size()> saved_;
    Small<size_t, kMaxRun + 2> start_;  // where each instruction's code starts
    Small<size_t, 4 * kMaxRun> leaves_;  // jumps to the epilogue
    // Ways out: the jump to patch, the instruction to go on at, whether the
    // branch's condition is on the stack.
    struct Exit {
        size_t at;
        uint32_t index;
        bool pop;
    };
    Small<Exit, 3 * kMaxRun + 8> exits_;
    // The conditional branches inside the run, taken: the jump to patch, the
    // instructions done and the target's distance from the head.
    struct Taken {
        size_t at;
        uint32_t done;
        int32_t target;
    };
    Small<Taken, kMaxRun> taken_;
    bool slots_[kMaxRun + 2] = {};  // the slots of those branches
    bool branch_ = false;
    int32_t target_ = 0;
    bool jump_ = false;
    uint32_t head_ = 0;
    int slot_of_ = -1;  // while emitting a delay slot: its branch's index
    bool cond_pushed_ = false;
};

}  // namespace

namespace {

// Executions of a word before its run is translated.
constexpr uint16_t kHot = 32;

// Per handler number: known yet, what a run makes of it, its handler.
struct Candidate {
    bool known;
    enum : uint8_t { None, Body, Branch, Jump } role;
    K kind;
    Handler fn;
};
Candidate g_candidates[1u << 16];

const Candidate& candidate(OpFn op) {
    const uint16_t number = handler_number(op);
    Candidate& c = g_candidates[number];
    if (!c.known) {
        K k{};
        const auto role = kinds().find(op, k)          ? Candidate::Body
                          : kinds().find_branch(op, k) ? Candidate::Branch
                          : kinds().find_jump(op, k)   ? Candidate::Jump
                                                       : Candidate::None;
        c = Candidate{true, role, k, handler_at(number)};
    }
    return c;
}

void op_warm(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    CodePage* page = c->cur_page;
    const auto idx = static_cast<uint32_t>(ip - page->insns);
    WarmWord& w = page->warm[idx];
    const Handler fn = g_candidates[w.handler].fn;
    if (++w.heat >= kHot) [[unlikely]] {
        Insn& at = page->insns[idx];
        at.fn = fn;
        translate(*c, *page, idx);
        QSIM_TAIL at.fn(c, ip, next, left, slot);
    }
    QSIM_TAIL fn(c, ip, next, left, slot);
}

}  // namespace

void warm_up(CodePage& page, uint32_t idx, OpFn op) {
    const uint16_t number = handler_number(op);
    const auto role = candidate(op).role;
    if ((role != Candidate::Body && role != Candidate::Branch) || !buffer().ready()) return;
    // A delay slot is mostly entered with a branch target after it: the run
    // starts after it instead, where the branch not taken goes on.
    if (idx > 0) {
        uint32_t w;
        std::memcpy(&w, page.host + (idx - 1) * 4, 4);
        if (has_slot(w)) return;
    }
    if (!page.warm) page.warm = std::make_unique<WarmWord[]>(kPageInsns);
    page.warm[idx] = WarmWord{number, 0};
    page.insns[idx].fn = op_warm;
}

bool translate(const Cpu& c, CodePage& page, uint32_t idx) {
    Buffer& buf = buffer();
    if (!buf.ready()) return false;
    Ops ops;
    std::array<bool, kGuestRegs> used{};
    unsigned count = 0;
    const auto word = [&](uint32_t i) {
        uint32_t w;
        std::memcpy(&w, page.host + i * 4, 4);
        return decode(w);
    };
    uint32_t i = idx;
    // A branch within the page (not to itself: that may halt thread 0) and
    // its slot end the run, unless it is conditional, goes forward or out of
    // the run, and more follows: the run then goes on where it is not taken.
    bool branch = false, jump = false;
    int32_t target = 0;
    // A jump or branch and its slot join the run when their registers fit.
    const auto take_pair = [&](const Candidate& cj, const Decoded& d, const Decoded& s) {
        const Op jo{cj.kind, d.fields}, slot{candidate(s.op).kind, s.fields};
        auto used2 = used;
        unsigned count2 = count;
        if (!Translator::fits(used2, count2, jo) || !Translator::fits(used2, count2, slot)) return false;
        used = used2;
        count = count2;
        ops.push_back(jo);
        ops.push_back(slot);
        return true;
    };
    for (;;) {
        for (; i < kPageInsns && ops.size() < kMaxRun; ++i) {
            const Decoded d = word(i);
            Op o{};
            const Candidate& cd = candidate(d.op);
            if (cd.role != Candidate::Body) break;
            o.k = cd.kind;
            o.f = d.fields;
            if (!Translator::fits(used, count, o)) break;
            ops.push_back(o);
            branch = false;
        }
        if (i + 1 >= kPageInsns || ops.size() + 2 > kMaxRun) break;
        const Decoded d = word(i);
        const Candidate& cb = candidate(d.op);
        if (cb.role == Candidate::Jump) {
            // (jalr into the register it jumps through: its handler.)
            const Decoded s = word(i + 1);
            if (candidate(s.op).role != Candidate::Body || (cb.kind == K::Jalr && d.fields.rd == d.fields.rs) ||
                !take_pair(cb, d, s))
                break;
            branch = false;
            jump = true;
            break;
        }
        if (cb.role != Candidate::Branch) break;
        const int32_t to = static_cast<int32_t>(i) + 1 + (static_cast<int32_t>(d.fields.imm) >> 2);
        const Decoded s = word(i + 1);
        if (to < 0 || to >= static_cast<int32_t>(kPageInsns) || to == static_cast<int32_t>(i) ||
            candidate(s.op).role != Candidate::Body || !take_pair(cb, d, s))
            break;
        branch = true;
        target = to - static_cast<int32_t>(idx);
        // b never falls through; a branch back into the run ends it, to
        // loop inside its code.
        if (cb.kind == K::B || (to >= static_cast<int32_t>(idx) && to < static_cast<int32_t>(i))) break;
        i += 2;
    }
    if (ops.size() < 2) return false;

    if (buf.used + kMaxCode > std::min(buf.size, buf.limit) || buf.headers.size() > 0xFFFFFFF0u) {
        for (Ram* r : buf.rams) r->forget_runs();
        buf.used = 0;
        buf.headers.clear();
    }
    const size_t at = buf.used;
    const size_t size = Translator(Layout(c), ops, branch, target, jump, idx, buf.base + at).emit();
    buf.used += (size + 15) & ~size_t{15};
    ++buf.made;
    uint32_t first;
    std::memcpy(&first, page.host + idx * 4, 4);
    const Decoded d = decode(first);
    const auto number = static_cast<uint32_t>(buf.headers.size());
    const Insn plain = ops[0].k < K::B ? thread_insn(d, idx) : Insn{};
    buf.headers.push_back(Header{d.op, d.fields, static_cast<uint32_t>(ops.size()), 0, plain});
    page.insns[idx] = Insn{reinterpret_cast<Handler>(buf.base + at), number, static_cast<uint8_t>(ops.size()), 0, 0, 0};
    ++page.runs;
    // The words inside the run stop counting: a run of their own would
    // mostly repeat this one.
    for (uint32_t k = 1; k < ops.size(); ++k) {
        Insn& w = page.insns[idx + k];
        if (w.fn == op_warm) w.fn = g_candidates[page.warm[idx + k].handler].fn;
    }
    return true;
}

}  // namespace jit

}  // namespace qsim
