// Assembly helpers of the trap tests (trap_helpers.S).
#pragma once

#include <drelm/types.h>

extern "C" {
// Fills out[26] with the registers the entry code saves, read back after
// an emulated unaligned word load from the given address.
void test_regs_across_ade(u32* out, const void* unaligned);
// Makes system call nr with the o32 convention from kernel mode (args[8]);
// its result, and its error flag in *err.
long test_do_syscall(const long* args, long nr, long* err);
}
