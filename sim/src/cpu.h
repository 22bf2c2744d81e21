// One hardware thread of the QMIPS core: registers, coprocessor 0, its own
// TLB, and the per-thread translation caches that give loads, stores and
// fetches a fast path.
#pragma once

#include "board.h"
#include "busywait.h"
#include "insn.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qsim {

static_assert(std::endian::native == std::endian::little, "the host must be little-endian like the guest");

class Machine;

enum class Exc : uint8_t {
    Int = 0, Mod = 1, TLBL = 2, TLBS = 3, AdEL = 4, AdES = 5, IBE = 6, DBE = 7,
    Sys = 8, Bp = 9, RI = 10, CpU = 11, Ov = 12, Tr = 13, Watch = 23, MCheck = 24,
};
const char* exc_name(unsigned code);

enum class Access : uint8_t { Load, Store, Fetch };

// Status and Cause bits.
namespace sr {
inline constexpr uint32_t IE = 1u << 0, EXL = 1u << 1, ERL = 1u << 2, KSU = 3u << 3, UM = 1u << 4;
inline constexpr uint32_t IM = 0xFFu << 8, NMI = 1u << 19, BEV = 1u << 22;
inline constexpr uint32_t CU0 = 1u << 28, CU1 = 1u << 29;
inline constexpr uint32_t kWritable = 0x3040FF1F;
}  // namespace sr
namespace cr {
inline constexpr uint32_t BD = 1u << 31, CE = 3u << 28, IV = 1u << 23, WP = 1u << 22;
inline constexpr uint32_t IP = 0xFFu << 8, SW = 3u << 8, ExcCode = 0x1Fu << 2;
}  // namespace cr

struct TlbEntry {
    uint32_t hi = 0;    // VPN2 (bits 31..13) and ASID (7..0)
    uint32_t mask = 0;  // PageMask
    uint32_t lo0 = 0, lo1 = 0;  // both carry the entry's G bit
};

// Translation caches: direct-mapped, keyed by virtual page, valid for one
// epoch.  Loads, stores and fetches have separate tables, each mode its own
// set, so a hit needs no permission check.
struct MemEntry {
    uint32_t tag;   // virtual page | epoch << 20
    uint32_t page;  // DRAM page index (for the page flags)
    uint8_t* host;  // host address of the page
};
struct FetchEntry {
    uint32_t tag;
    CodePage* page;
};
inline constexpr unsigned kTcBits = 10;
inline constexpr uint32_t kTcSize = 1u << kTcBits;
inline constexpr uint32_t kTagInvalid = 0xFFFFFFFFu;
inline constexpr uint32_t kEpochMax = 0xFFE;  // epoch 0xFFF would let kTagInvalid match

struct TransTables {
    MemEntry rd[kTcSize];
    MemEntry wr[kTcSize];
    FetchEntry fe[kTcSize];
    void clear();
};

class Cpu {
public:
    Cpu(Machine& m, int id);
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // ---- Hot state, touched by every instruction.
    uint32_t r[33] = {};     // r[32] is the sink for writes to $0
    uint32_t pc = 0;
    uint64_t cycle = 0;      // this thread's time in CPU cycles
    uint64_t limit = 0;      // run() returns once cycle reaches it
    uint32_t hi = 0, lo = 0;
    TransTables* tt = nullptr;  // tables of the current mode
    uint32_t epoch_tag = 0;  // current epoch << 20
    CodePage* cur_page = nullptr;  // page holding pc while it runs
    uint32_t page_va = 0;    // virtual address of cur_page for the threaded handlers
    uint32_t jump_target = 0;  // where the threaded handlers' kJump goes
    bool in_delay = false;   // executing a branch delay slot
    bool user = false;       // user mode (KSU != 0, EXL = ERL = 0)
    uint8_t* page_flags;     // Ram's per-page flags

    Machine& m;
    const int id;

    // ---- Coprocessor 0 (per thread).
    uint32_t index = 0, entrylo0 = 0, entrylo1 = 0, context = 0, pagemask = 0, wired = 0;
    uint32_t badvaddr = 0, entryhi = 0, compare = 0, status = 0, cause = 0;
    uint32_t epc = 0, errorepc = 0, config0 = 0;
    uint32_t watchlo = 0, watchhi = 0, taglo = 0, datalo = 0;
    uint32_t count_offset = 0;   // Count = cycle / 2 + count_offset
    uint64_t random_base = 0;    // cycle at the last Wired write
    bool timer_ip = false;       // Cause.IP7 latch
    uint64_t compare_at = ~uint64_t{0};  // cycle at which Count next reaches Compare
    TlbEntry tlb[32];
    bool llbit = false;
    uint32_t llpage = 0, lloffset = 0;  // DRAM page and offset of the linked word
    uint32_t fpr[32] = {}, fcsr = 0;    // scratch COP1 registers (no FPU)

    // ---- Run state.
    bool running = false;   // released from reset
    bool waiting = false;   // in `wait`
    uint64_t start_cycle = 0, idle_cycles = 0;
    uint32_t spin_pc = 1;   // halt detection: the self-branch being executed
    uint64_t spin_cycles = 0;
    bool skip_break_once = false;  // resume over the breakpoint that stopped us
    // The last device read, to recognise a loop polling a status register.
    uint32_t poll_pc = 1, poll_pa = 0, poll_value = 0;
    uint32_t poll_refused = 1;  // a load whose loop poll_pass refused, until another one reads
    PollMemo poll_memo;         // the last loop poll_pass accepted
    bool fast_forward = true;   // MachineOptions::fast_forward
    uint64_t passed_over = 0;   // cycles of busy-waits counted at once

    // ---- Execution.
    void run();          // until cycle >= limit; picks the threaded or checked loop
    bool do_branch(uint32_t target);  // runs the delay slot, then jumps
    bool exception(Exc code, unsigned ce = 0);
    bool address_error(uint32_t va, Access a);  // raises AdEL/AdES; returns true
    void take_interrupt();
    void reset(uint32_t pc);  // architectural reset state at pc
    void enter_kernel_image(uint32_t entry, const BoardConfig& cfg);

    uint32_t count() const { return static_cast<uint32_t>(cycle >> 1) + count_offset; }
    void set_count(uint32_t v);
    void set_compare(uint32_t v);
    void update_timer() {
        if (cycle >= compare_at) {
            timer_ip = true;
            compare_at += uint64_t{1} << 33;
        }
    }
    uint32_t ip_bits() const;  // Cause.IP7..0 as this thread reads them
    bool irq_pending() const {
        return (status & (sr::IE | sr::EXL | sr::ERL)) == sr::IE && (ip_bits() & status & sr::IM);
    }
    bool wake_pending() const { return ip_bits() & status & sr::IM; }
    bool deferred_watch() const { return (cause & cr::WP) && !(status & (sr::EXL | sr::ERL)); }

    uint32_t read_cause() const { return (cause & ~cr::IP) | ip_bits(); }
    void write_cause(uint32_t v);
    void write_status(uint32_t v);
    void update_mode();
    bool kernel_mode() const { return !user; }

    // Coprocessor 0 moves (select in sel).
    uint32_t mfc0(unsigned reg, unsigned sel);
    void mtc0(unsigned reg, unsigned sel, uint32_t v);

    // TLB instructions.
    void tlbp();
    void tlbr();
    void tlbwi() { tlb_write(index & 31); }
    void tlbwr() { tlb_write(random()); }
    uint32_t random() const;

    // ---- Memory.
    // Memory access: true when it happened; false when it raised an
    // exception (pc is at the vector) or ended the run.
    template <typename T>
    bool load(uint32_t va, T& out) {
        if (va & (sizeof(T) - 1)) [[unlikely]]
            return !address_error(va, Access::Load);
        const MemEntry& e = tt->rd[(va >> kPageShift) & (kTcSize - 1)];
        if (e.tag == ((va >> kPageShift) | epoch_tag)) [[likely]] {
            std::memcpy(&out, e.host + (va & (kPageSize - 1)), sizeof(T));
            return true;
        }
        uint32_t v = 0;
        if (!load_slow(va, v, sizeof(T))) return false;
        out = static_cast<T>(v);
        return true;
    }
    template <typename T>
    bool store(uint32_t va, T v) {
        if (va & (sizeof(T) - 1)) [[unlikely]]
            return !address_error(va, Access::Store);
        const MemEntry& e = tt->wr[(va >> kPageShift) & (kTcSize - 1)];
        if (e.tag == ((va >> kPageShift) | epoch_tag)) [[likely]] {
            if (page_flags[e.page]) [[unlikely]]
                stored(e.page, va);
            std::memcpy(e.host + (va & (kPageSize - 1)), &v, sizeof(T));
            return true;
        }
        return store_slow(va, v, sizeof(T));
    }
    // Stores the bytes of value selected by mask into the aligned word at va
    // (swl/swr).
    bool store_partial(uint32_t va, uint32_t value, uint32_t mask);
    bool load_linked(uint32_t va, uint32_t& out);
    bool store_conditional(uint32_t va, uint32_t v, bool& done);

    // Translation without side effects, for the debugger and dumps.
    bool debug_translate(uint32_t va, bool write, uint32_t& pa) const;
    // The aligned word at a virtual address as the thread sees it, if it is in DRAM.
    bool debug_peek(uint32_t va, uint32_t& w) const;

    // Called when a store hits a DRAM page with decoded code or a linked word.
    void stored(uint32_t page, uint32_t va);

    CodePage* fetch_page();   // page for pc, or nullptr after an exception/stop

    // Translation-cache maintenance.
    void flush_translations();        // new epoch
    void flush_translations(const TlbEntry& e);  // pages an entry mapped

    // Debug and trace support.
    void trace_insn(uint32_t at);
    // Per-instruction checks of the checked loop (trace, breakpoints, step,
    // instruction watch).
    enum { kCheckGo, kCheckStop, kCheckJumped };
    int debug_check();

private:
    void run_threaded();
    void run_checked();
    bool load_slow(uint32_t va, uint32_t& out, unsigned size);
    bool store_slow(uint32_t va, uint32_t v, unsigned size);
    // Translates va; raises the exception and returns false on failure.
    bool translate(uint32_t va, Access a, uint32_t& pa);
    bool tlb_exception(uint32_t va, Access a, bool refill, bool modified);
    void fill(MemEntry* table, uint32_t va, uint8_t* host);
    void tlb_write(unsigned i);
    bool watch_hit(uint32_t va, Access a);
    CodePage* fetch_slow();
    uint32_t vector_for(Exc code, bool refill) const;

    std::unique_ptr<TransTables> kernel_tt_, user_tt_;
    uint32_t epoch_ = 0;
    bool erl_mapped_ = false;  // the ERL state the tables were filled under
};

}  // namespace qsim
