// A small MIPS32 disassembler for traces, dumps and the debugger.
#pragma once

#include <cstdint>
#include <string>

namespace qsim {

// One instruction word at address pc, e.g. "addiu sp,sp,-32".
std::string disassemble(uint32_t word, uint32_t pc);
extern const char* const kRegNames[32];

}  // namespace qsim
