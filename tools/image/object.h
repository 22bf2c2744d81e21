// Relocatable MIPS objects that carry data into a kernel link: the symbol
// table, and an image's command line and built-in archive.
#pragma once

#include "table.h"

#include <string>
#include <vector>

namespace kimage {

struct ObjectSection {
    std::string name;
    uint32_t flags;  // SHF_* bits
    uint32_t align;
    std::vector<uint8_t> bytes;
};

struct ObjectSymbol {
    std::string name;
    size_t section;  // index into the sections given
    uint32_t value, size;
    uint8_t type;  // STT_NOTYPE or STT_OBJECT
};

constexpr uint32_t kShfWrite = 1, kShfAlloc = 2, kShfExec = 4;
constexpr uint8_t kSttNotype = 0, kSttObject = 1;

// Writes an object with the given sections and global symbols, and with
// empty .text, .data and .bss aligned to 16 bytes, as a compiler's object
// has: they pad the ends of those output sections, and an image's layout
// must not depend on how its pieces were made.  E_FLAGS should be those of
// the objects it is linked with, so that it changes nothing in the flags
// the linker merges.
void write_object(const std::string& path, uint32_t e_flags, const std::vector<ObjectSection>& sections,
                  const std::vector<ObjectSymbol>& symbols);

// TABLE as section .kallsyms with its labels.
void write_table_object(const std::string& path, const Table& table, uint32_t e_flags);

}  // namespace kimage
