// A memory-bound user program for the emulator benchmark: a plain load, add
// and store loop over a 64 KiB buffer in user mode, with no system call
// until it prints its result and exits.
#include "../rt/ulib.h"

namespace {

constexpr unsigned kRounds = 3000;
constexpr unsigned kWords = (64 << 10) / 4;

u32 buffer[kWords];

}  // namespace

int main(int, char**, char**) {
    printf("mem loop: start\n");
    for (unsigned round = 0; round < kRounds; round++)
        for (unsigned i = 0; i < kWords; i++) buffer[i] += i ^ round;
    u32 sum = 0;
    for (unsigned i = 0; i < kWords; i++) sum = sum * 31 + buffer[i];
    printf("mem loop: %u rounds, sum %08x\n", kRounds, sum);
    return 0;
}
