// The kernel's compressed symbol table: which symbols it holds, and its
// bytes as the kernel reads them (kernel/kallsyms.cpp).
#pragma once

#include "elf.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kimage {

struct Symbol {
    uint32_t addr;
    int rank;          // linker-script markers sort before code symbols at one address
    std::string text;  // type letter followed by the name
};

// The image's text symbols in table order: by address, markers first.
std::vector<Symbol> text_symbols(const ElfFile& image);

// Byte-pair compression of the symbols' texts: 256 tokens (unused ones
// empty) and each text as a string of token numbers.
struct Compressed {
    std::vector<std::string> tokens;
    std::vector<std::vector<uint8_t>> names;
};
Compressed compress(const std::vector<std::string>& texts);
std::vector<std::string> texts_of(const std::vector<Symbol>& syms);

// The table's bytes, laid out as the kernel expects them, and where each
// of its labels starts.
struct Table {
    enum Label { kAddresses, kNumSyms, kMarkers, kTokenIndex, kNames, kTokenTable, kLabels };
    static constexpr std::array<const char*, kLabels> kLabelNames = {
        "kallsyms_addresses", "kallsyms_num_syms", "kallsyms_markers",
        "kallsyms_token_index", "kallsyms_names", "kallsyms_token_table"};

    std::vector<uint8_t> bytes;
    std::array<uint32_t, kLabels> offset{};
};
Table encode_table(const std::vector<Symbol>& syms);
// The same with the symbols' texts already compressed.
Table encode_table(const std::vector<Symbol>& syms, const Compressed& c);

}  // namespace kimage
