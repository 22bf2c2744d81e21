// Probes: instruction addresses at which the emulator logs registers and
// memory words without stopping, so a run keeps the interleaving of its two
// threads that a debugger's breakpoints would change.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qsim {

class Cpu;

struct ProbeItem {
    int reg = 0;             // general register
    bool deref = false;      // the word at reg + offset, not the register
    int32_t offset = 0;
    bool filter = false;     // log the hit only when the value equals `value`
    uint32_t value = 0;
    std::string name;        // as given, without the filter
};

struct Probe {
    uint32_t pc = 0;
    std::vector<ProbeItem> items;
};

// "ADDR[:ITEM,...]": ITEM is a register (a0, s8, r4 ...), or REG+OFF / REG-OFF
// for the word at that address, either optionally followed by =VALUE to log
// only the hits where it holds.  Numbers are decimal or 0x-prefixed hex.
// Throws std::invalid_argument naming what is wrong.
Probe parse_probe(const std::string& arg);

// Writes one line for a hit of `p` by thread `c` if its filters hold: the
// thread's cycle, the thread, the address and each item as name=value (an
// unreadable word as name=?).
void log_probe_hit(std::FILE* out, const Cpu& c, const Probe& p);

}  // namespace qsim
