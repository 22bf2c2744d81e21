/*
 * Builds a 32-bit little-endian ELF relocatable object in one byte buffer and writes it out in a
 * single call. Room for the file header is reserved first, then section contents are appended,
 * then the section header table; the file header is copied in last, once that table's offset is
 * known. Section offsets are taken from the buffer's size at the moment of appending, so each
 * header must be filled in right where its contents go.
 */
#include "object.h"

#include <fstream>

namespace kallsyms {

namespace {

constexpr uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtNobits = 8;
constexpr uint32_t kShfWrite = 1, kShfAlloc = 2, kShfExec = 4;

struct SectionHeader {
    uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, align = 0,
             entsize = 0;
};

// Shifts rather than copies memory, so the output is little-endian on any host: 0x1234 as uint16_t
// gives 34 12.
template <typename T> void put(std::vector<uint8_t>& out, T v)
{
    for (size_t i = 0; i < sizeof(T); i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Pads with zeros to the next multiple: size 70 aligned to 16 becomes 80, while 80 stays 80.
void align(std::vector<uint8_t>& out, size_t to)
{
    out.resize((out.size() + to - 1) / to * to);
}

// Both string tables start with one zero byte, so offset 0 stays the empty name: ".text" lands at
// 1 and ".kallsyms" at 7.
uint32_t add_string(std::vector<uint8_t>& strings, const char* s)
{
    const uint32_t at = uint32_t(strings.size());
    strings.insert(strings.end(), s, s + std::strlen(s) + 1);
    return at;
}

}  // namespace

void write_object(const std::string& path, const Table& table, uint32_t e_flags)
{
    // Empty .text, .data and .bss aligned to 16 bytes, as an assembled
    // object has: they pad the ends of those output sections, and the
    // image's layout must not depend on how its table was made.
    enum { kNull, kText, kKallsyms, kData, kBss, kSymtab, kStrtab, kShstrtab, kSections };
    std::vector<SectionHeader> sh(kSections);
    std::vector<uint8_t> shstr(1), str(1), out(64);

    sh[kText] = {add_string(shstr, ".text"), kShtProgbits, kShfAlloc | kShfExec, 0, 64, 0, 0, 0, 16, 0};
    sh[kKallsyms] = {add_string(shstr, ".kallsyms"), kShtProgbits, kShfAlloc, 0, 64,
                     uint32_t(table.bytes.size()), 0, 0, 4, 0};
    out.insert(out.end(), table.bytes.begin(), table.bytes.end());
    align(out, 16);
    sh[kData] = {add_string(shstr, ".data"), kShtProgbits, kShfAlloc | kShfWrite, 0, uint32_t(out.size()), 0, 0, 0,
                 16, 0};
    sh[kBss] = {add_string(shstr, ".bss"), kShtNobits, kShfAlloc | kShfWrite, 0, uint32_t(out.size()), 0, 0, 0, 16, 0};

    align(out, 4);
    // The info field, 1, is the index of the first non-local symbol: only the null symbol precedes
    // the global labels.
    sh[kSymtab] = {add_string(shstr, ".symtab"), kShtSymtab, 0, 0, uint32_t(out.size()), 0, kStrtab, 1, 4, 16};
    out.resize(out.size() + 16);  // the null symbol
    for (int l = 0; l < Table::kLabels; l++) {
        put<uint32_t>(out, add_string(str, Table::kLabelNames[l]));
        // In a relocatable object a symbol's value is its offset within its section, so label
        // offsets go in unchanged.
        put<uint32_t>(out, table.offset[l]);
        put<uint32_t>(out, 0);
        put<uint8_t>(out, 0x10);  // global, no type
        put<uint8_t>(out, 0);
        put<uint16_t>(out, kKallsyms);
    }
    sh[kSymtab].size = uint32_t(out.size()) - sh[kSymtab].offset;

    sh[kStrtab] = {add_string(shstr, ".strtab"), kShtStrtab, 0, 0, uint32_t(out.size()), uint32_t(str.size()), 0, 0, 1,
                   0};
    out.insert(out.end(), str.begin(), str.end());
    sh[kShstrtab] = {add_string(shstr, ".shstrtab"), kShtStrtab, 0, 0, uint32_t(out.size()), 0, 0, 0, 1, 0};
    // Taken only after the table has received its own name, which it must also hold.
    sh[kShstrtab].size = uint32_t(shstr.size());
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
    put<uint16_t>(eh, kSections);
    put<uint16_t>(eh, kShstrtab);
    // The 52 header bytes fit in the 64 reserved, so no section contents are overwritten.
    std::copy(eh.begin(), eh.end(), out.begin());

    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The flush brings out a write error still hidden in the stream's buffer, which the destructor
    // would drop silently.
    if (!f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size())) || !f.flush())
        die("cannot write " + path);
}

}  // namespace kallsyms
