/*
 * Builds a 32-bit little-endian ELF object in one byte buffer and writes it out in a single go.
 * Contents are appended in file order, and each section header takes its offset from the buffer's
 * length at that moment, so appending and recording must stay in step. The header table follows
 * the contents, and the ELF header, which needs that table's position, is copied into space
 * reserved at the front.
 */
#include "object.h"

#include <fstream>

namespace kimage {

namespace {

constexpr uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtNobits = 8;

struct SectionHeader {
    uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, align = 0,
             entsize = 0;
};

template <typename T> void put(std::vector<uint8_t>& out, T v)
{
    for (size_t i = 0; i < sizeof(T); i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Pads with zeros to the next multiple of `to`, which must not be 0: a length of 65 with `to` 4
// becomes 68.
void align(std::vector<uint8_t>& out, size_t to)
{
    out.resize((out.size() + to - 1) / to * to);
}

// Returns the offset at which the string starts. The tables begin with one zero byte, so offset 0
// is the empty name and the first string lands at 1.
uint32_t add_string(std::vector<uint8_t>& strings, const std::string& s)
{
    const uint32_t at = uint32_t(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    return at;
}

}  // namespace

void write_object(const std::string& path, uint32_t e_flags, const std::vector<ObjectSection>& sections,
                  const std::vector<ObjectSymbol>& symbols)
{
    // Section index 0 is the reserved null header.
    std::vector<SectionHeader> sh(1);
    std::vector<uint8_t> shstr(1), str(1), out(64);

    sh.push_back({add_string(shstr, ".text"), kShtProgbits, kShfAlloc | kShfExec, 0, 64, 0, 0, 0, 16, 0});
    // Index of the caller's first section: 2, after the null header and .text. A symbol's section
    // 0 thus becomes 2 in the file.
    const size_t first = sh.size();
    for (const ObjectSection& s : sections) {
        align(out, s.align);
        sh.push_back({add_string(shstr, s.name), kShtProgbits, s.flags, 0, uint32_t(out.size()),
                      uint32_t(s.bytes.size()), 0, 0, s.align, 0});
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    align(out, 16);
    sh.push_back({add_string(shstr, ".data"), kShtProgbits, kShfAlloc | kShfWrite, 0, uint32_t(out.size()), 0, 0, 0,
                  16, 0});
    sh.push_back({add_string(shstr, ".bss"), kShtNobits, kShfAlloc | kShfWrite, 0, uint32_t(out.size()), 0, 0, 0,
                  16, 0});

    // Fixed before these headers exist, so the pushes below must keep this order. With one caller
    // section they are 5, 6 and 7.
    const uint32_t symtab = uint32_t(sh.size()), strtab = symtab + 1, shstrtab = symtab + 2;
    align(out, 4);
    SectionHeader st{add_string(shstr, ".symtab"), kShtSymtab, 0, 0, uint32_t(out.size()), 0, strtab, 1, 4, 16};
    out.resize(out.size() + 16);  // the null symbol
    for (const ObjectSymbol& s : symbols) {
        put<uint32_t>(out, add_string(str, s.name));
        put<uint32_t>(out, s.value);
        put<uint32_t>(out, s.size);
        put<uint8_t>(out, uint8_t(0x10 | s.type));  // global
        put<uint8_t>(out, 0);
        put<uint16_t>(out, uint16_t(first + s.section));
    }
    st.size = uint32_t(out.size()) - st.offset;
    sh.push_back(st);
    sh.push_back({add_string(shstr, ".strtab"), kShtStrtab, 0, 0, uint32_t(out.size()), uint32_t(str.size()), 0, 0, 1,
                  0});
    out.insert(out.end(), str.begin(), str.end());
    SectionHeader shs{add_string(shstr, ".shstrtab"), kShtStrtab, 0, 0, uint32_t(out.size()), 0, 0, 0, 1, 0};
    // Read only now, because the line above has just added the table's own name.
    shs.size = uint32_t(shstr.size());
    sh.push_back(shs);
    out.insert(out.end(), shstr.begin(), shstr.end());

    align(out, 4);
    const uint32_t shoff = uint32_t(out.size());
    for (const SectionHeader& s : sh)
        for (uint32_t v : {s.name, s.type, s.flags, s.addr, s.offset, s.size, s.link, s.info, s.align, s.entsize})
            put<uint32_t>(out, v);

    std::vector<uint8_t> eh;
    eh.insert(eh.end(), {0x7f, 'E', 'L', 'F', 1, 1, 1});
    eh.resize(16);
    put<uint16_t>(eh, 1);  // relocatable
    put<uint16_t>(eh, 8);  // MIPS
    put<uint32_t>(eh, 1);
    put<uint32_t>(eh, 0);  // entry
    put<uint32_t>(eh, 0);  // no program headers
    put<uint32_t>(eh, shoff);
    put<uint32_t>(eh, e_flags);
    put<uint16_t>(eh, 52);
    put<uint16_t>(eh, 0);
    put<uint16_t>(eh, 0);
    put<uint16_t>(eh, 40);
    put<uint16_t>(eh, uint16_t(sh.size()));
    put<uint16_t>(eh, uint16_t(shstrtab));
    // The header fills 52 of the 64 reserved bytes; the rest stay zero.
    std::copy(eh.begin(), eh.end(), out.begin());

    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    // Closing flushes the stream, so a late write failure shows in the test below.
    f.close();
    if (!f)
        die_os("cannot write " + path);
}

void write_table_object(const std::string& path, const Table& table, uint32_t e_flags)
{
    std::vector<ObjectSymbol> symbols;
    // Label values are offsets into the section; the linker turns them into addresses.
    for (int l = 0; l < Table::kLabels; l++)
        symbols.push_back({Table::kLabelNames[l], 0, table.offset[l], 0, kSttNotype});
    write_object(path, e_flags, {{".kallsyms", kShfAlloc, 4, table.bytes}}, symbols);
}

}  // namespace kimage
