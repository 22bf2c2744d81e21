// A pre-decoded instruction and the page of them that caches one physical
// page of code.
#pragma once

#include <cstdint>

namespace qsim {

class Cpu;
struct Insn;

// Executes one instruction.  Returns true when it set the program counter
// itself (taken branch, exception, stop); false means "continue at pc + 4".
using Handler = bool (*)(Cpu&, const Insn&);

// Register numbers are pre-resolved: a destination of $0 is redirected to the
// scratch register 32, so handlers never test for it.
struct Insn {
    Handler fn;
    uint32_t imm;  // extended immediate, branch byte offset or jump target bits
    uint8_t rs, rt, rd, sa;
};
static_assert(sizeof(Insn) == 16);

inline constexpr unsigned kPageShift = 12;
inline constexpr uint32_t kPageSize = 1u << kPageShift;
inline constexpr unsigned kPageInsns = kPageSize / 4;

// Decoded instructions of one RAM page.  Entries start as "decode me" and are
// reset to it whenever the word they came from is stored to, so code written
// at run time is always seen.
struct CodePage {
    Insn insns[kPageInsns];
    const uint8_t* host = nullptr;  // the RAM the words come from
};

Insn decode(uint32_t word);
bool op_decode(Cpu& c, const Insn& i);
inline constexpr Insn kUndecoded{op_decode, 0, 0, 0, 0, 0};

// True for encodings that do nothing at all (nop, ssnop, ehb and other
// shifts into $0).
inline bool is_nop_word(uint32_t w) { return (w & 0xFFE0F83Cu) == 0 && (w & 0x3Fu) != 1; }

}  // namespace qsim
