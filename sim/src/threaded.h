// The building blocks of the threaded handlers (see Handler in insn.h).
//
// Between the run loop's entry and exit, cycle and pc live in the handlers'
// arguments: cycle is limit - left, pc follows from the slot's place in the
// current page.  Everything that may look at them (exceptions, device
// models, the machine) is reached only through the reference operations, so
// a handler stores both before it calls one (sync) and takes left again from
// the limit afterwards: the operation may have moved the limit or the clock.
#pragma once

#include "cpu.h"

#include <span>

#if !defined(__clang__)
#error "the threaded handlers need clang's guaranteed tail calls"
#endif

namespace qsim::threaded {

#define QSIM_TAIL [[clang::musttail]] return

// Address of a slot of the current page (the slots past the end give the
// next page's first words).
inline uint32_t pc_of(const Cpu* c, const Insn* ip) {
    return c->page_va + (static_cast<uint32_t>(ip - c->cur_page->insns) << 2);
}

// Stores cycle and pc and returns to the run loop, which goes on at next.
void leave(Cpu* c, const Insn* next, int64_t left);

// The continuation that goes to c->jump_target, wherever it is.
extern const Insn kJump;

// Picks the continuation for a jump to target: the slot itself when the
// target lies in the current page, else kJump.
inline const Insn* jump_to(Cpu* c, uint32_t target) {
    if (((target ^ c->page_va) & 0xFFFFF003u) == 0) [[likely]]
        return &c->cur_page->insns[(target & (kPageSize - 1)) >> 2];
    c->jump_target = target;
    return &kJump;
}

// Ends an instruction: on to next unless the limit is reached.
#define QSIM_NEXT()                                               \
    do {                                                          \
        if (--left <= 0) [[unlikely]]                             \
            return ::qsim::threaded::leave(c, next, left);        \
        QSIM_TAIL next->fn(c, next, next + 1, left, 0);           \
    } while (0)

// An operation that never raises an exception, never reads pc and never
// touches anything outside the registers.
template <OpFn F>
void pure(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t) {
    F(*c, *ip);
    QSIM_NEXT();
}

// Any operation, through its reference form.  With ExitAfter the chain
// returns to the run loop afterwards, which then fetches again: the
// operation may have changed the mode or the translations.
template <OpFn F, bool ExitAfter = false>
[[gnu::noinline]] void generic(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    c->cycle = c->limit - static_cast<uint64_t>(left) + 1;
    c->pc = pc_of(c, ip);
    c->in_delay = slot != 0;
    const bool jumped = F(*c, *ip);
    c->in_delay = false;
    if (jumped) return;  // pc and cycle are where the operation put them
    left = static_cast<int64_t>(c->limit - c->cycle);
    if (ExitAfter || left <= 0) return leave(c, next, left);
    QSIM_TAIL next->fn(c, next, next + 1, left, 0);
}

// The threaded form of a reference operation.
struct HandlerFor {
    OpFn op;
    Handler fn;
    bool relative = false;  // a branch with a pc-relative target
};

// The tables of the three instruction groups (exec_int, exec_mem, exec_sys).
std::span<const HandlerFor> int_handlers();
std::span<const HandlerFor> mem_handlers();
std::span<const HandlerFor> sys_handlers();

}  // namespace qsim::threaded
