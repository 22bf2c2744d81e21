// The relocatable object that carries a symbol table into a kernel link.
#pragma once

#include "table.h"

#include <string>

namespace kallsyms {

// Writes TABLE as section .kallsyms of a MIPS object with the header flags
// E_FLAGS (those of the objects it is linked with, so that it changes
// nothing in the flags the linker merges).
void write_object(const std::string& path, const Table& table, uint32_t e_flags);

}  // namespace kallsyms
