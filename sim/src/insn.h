// A pre-decoded instruction and the page of them that caches one physical
// page of code.
#pragma once

#include <cstdint>
#include <memory>

namespace qsim {

class Cpu;
struct Insn;

// The reference form of an instruction: executes it with pc pointing at it.
// Returns true when it set the program counter itself (taken branch,
// exception, stop); false means "continue at pc + 4".  The checked loop (trace,
// breakpoints, single-step) runs these, and the threaded handlers fall back
// to them for everything out of the ordinary.
using OpFn = bool (*)(Cpu&, const Insn&);

// A threaded handler: executes the instruction at ip, then jumps straight to
// the handler of next (normally ip + 1; a branch passes its target as the
// delay slot's next).  left counts the cycles to the thread's limit before
// this instruction; slot is 1 while executing a delay slot.  The chain returns
// to the run loop only when the limit is reached, the code leaves the page
// through something the handlers cannot follow, or an instruction needs the
// loop (exceptions, mode changes); cycle and pc are then stored in the Cpu.
using Handler = void (*)(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot);

// Register numbers are pre-resolved: a destination of $0 is redirected to the
// scratch register 32, so handlers never test for it.
struct Insn {
    Handler fn;
    uint32_t imm;  // extended immediate, branch byte offset or jump target bits
    uint8_t rs, rt, rd, sa;
};
static_assert(sizeof(Insn) == 16);

// What the decoder makes of a word: the reference operation and its fields
// (fields.fn is left empty).
struct Decoded {
    OpFn op;
    Insn fields;
};

inline constexpr unsigned kPageShift = 12;
inline constexpr uint32_t kPageSize = 1u << kPageShift;
inline constexpr unsigned kPageInsns = kPageSize / 4;

// A word that may start a translated run, counting its executions first
// (see jit.h): handler is its threaded handler's number (handler_at()).
struct WarmWord {
    uint16_t handler;
    uint16_t heat;
};

// Decoded instructions of one RAM page.  Entries start as "decode me" and are
// reset to it whenever the word they came from is stored to, so code written
// at run time is always seen.  Two entries past the end lead to the next page
// (a branch-likely in the last word skips to the second).
struct CodePage {
    Insn insns[kPageInsns + 2];
    const uint8_t* host = nullptr;  // the RAM the words come from
    uint32_t index = 0;  // its DRAM page (Ram::page_index)
    // Entries that are not "decode me", run heads included: a page with
    // none has nothing for a store to forget (Ram::invalidate_word).
    uint32_t decoded = 0;
    uint32_t runs = 0;  // heads of translated runs here (see jit.h)
    std::unique_ptr<WarmWord[]> warm;  // for the words that hold op_warm
};

Decoded decode(uint32_t word);
// The threaded form of a decoded instruction at word index idx of its page.
Insn thread_insn(const Decoded& d, uint32_t idx);
// The threaded handlers by number, for WarmWord.
uint16_t handler_number(OpFn op);
Handler handler_at(uint16_t number);

void op_decode(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot);
void op_page_end(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot);
inline constexpr Insn kUndecoded{op_decode, 0, 0, 0, 0, 0};
inline constexpr Insn kPageEnd{op_page_end, 0, 0, 0, 0, 0};

// True for encodings that do nothing at all (nop, ssnop, ehb and other
// shifts into $0).
inline bool is_nop_word(uint32_t w) { return (w & 0xFFE0F83Cu) == 0 && (w & 0x3Fu) != 1; }

}  // namespace qsim
