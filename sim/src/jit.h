// Straight-line runs of a decoded page translated to host code.
//
// A run is a sequence of consecutive words of one page that touch nothing
// beyond the registers and cached RAM: the integer arithmetic, logic, shifts
// and multiplies, and the loads and stores that the translation caches serve,
// with pc-relative branches inside the page (and their delay slots) between
// them: one that is taken leaves the run for its target, one that is not
// lets it go on; a branch back into the run, or an unconditional one, ends
// it.  A jump (j, jal, jr, jalr) and its delay slot end it too: the run
// leaves for the target the way the threaded handlers' jumps do.  Its host
// code keeps the guest registers it uses
// in host registers, loaded once on entry and stored once on exit; a memory
// access the caches do not serve leaves the run just before it, with the
// registers stored, so that the threaded handlers take that instruction (and
// raise what it raises) exactly as without translation.
//
// The first word of a run holds the run's code as its handler (imm locates
// the run's record, rs is its length); the words
// after it keep theirs (a jump into the middle of a run starts another one
// there).  A store to any word of a run resets its first word to "decode
// me" (Ram::invalidate_word), the same way a stored word forgets its decoded
// form.  The code of every machine in the process shares one buffer; when it
// is full every run is forgotten and translation starts again.  Translation
// is only for x86-64 hosts; elsewhere runs are never made.
#pragma once

#include "insn.h"

#include <cstddef>
#include <cstdint>

namespace qsim {

class Cpu;
class Ram;

namespace jit {

// The longest run, in instructions (its length is kept in Insn::rs).
inline constexpr uint32_t kMaxRun = 64;

// True when the host can run translated code.
bool available();

// A word just decoded (to op) that may start a run counts its executions
// first (op_warm in place of its handler): code that runs only a few times
// is not worth translating.
void warm_up(CodePage& page, uint32_t idx, OpFn op);

// Translates the run that starts at word idx of the page, if one of at least
// two instructions starts there: the word's entry becomes the run's head.
// False when nothing was translated (the entry is left as it was).
bool translate(const Cpu& c, CodePage& page, uint32_t idx);

// True when the entry is the head of a run.
bool is_head(const Insn& i);

// Every Ram whose pages may hold runs, for emptying the buffer.
void attach(Ram* ram);
void detach(Ram* ram);

// Runs made so far in this process (for the tests).
uint64_t runs_made();

// Empties the buffer whenever less than this is left (for the tests; the
// code of one run takes up to 16 KB of room).
void limit_buffer(size_t bytes);

}  // namespace jit

}  // namespace qsim
