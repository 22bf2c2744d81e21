#include "elf.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kimage {

namespace {

constexpr uint32_t kShtSymtab = 2, kShtNobits = 8;
constexpr uint8_t kStbGlobal = 1;

}  // namespace

void die(const std::string& why)
{
    throw Fatal(why);
}

void die_os(const std::string& what)
{
    die(what + ": " + std::strerror(errno));
}

ElfFile ElfFile::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        die_os("cannot open " + path);
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    if (!in.seekg(0) || !in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
        die_os("cannot read " + path);
    return ElfFile(path, std::move(bytes));
}

ElfFile::ElfFile(std::string path, std::vector<uint8_t> bytes) : path_(std::move(path)), bytes_(std::move(bytes))
{
    if (bytes_.size() < 52 || std::memcmp(bytes_.data(), "\177ELF\1\1", 6) != 0)
        die(path_ + " is not a 32-bit little-endian ELF file");

    const uint32_t shoff = get<uint32_t>(32);
    const uint16_t shentsize = get<uint16_t>(46), shnum = get<uint16_t>(48);
    if (shnum && shentsize < 40)
        die(path_ + ": bad section header size");
    for (unsigned i = 0; i < shnum; i++) {
        const size_t sh = shoff + size_t(i) * shentsize;
        sections_.push_back({get<uint32_t>(sh + 4), get<uint32_t>(sh + 12), get<uint32_t>(sh + 16),
                             get<uint32_t>(sh + 20)});
    }

    for (const Section& s : sections_) {
        if (s.type != kShtSymtab)
            continue;
        // The symbol table's string table is named by its sh_link.
        size_t index = &s - sections_.data();
        const uint32_t link = get<uint32_t>(shoff + index * shentsize + 24);
        if (link >= sections_.size())
            die(path_ + ": bad symbol string table index");
        const Section& str = sections_[link];
        if (size_t(str.offset) + str.size > bytes_.size())
            die(path_ + ": truncated symbol names");
        for (uint32_t off = s.offset + 16; off + 16 <= s.offset + s.size; off += 16) {
            const uint32_t name = get<uint32_t>(off);
            if (name >= str.size)
                die(path_ + ": bad symbol name offset");
            const char* text = reinterpret_cast<const char*>(bytes_.data() + str.offset + name);
            symbols_.push_back({std::string_view(text, strnlen(text, str.size - name)), get<uint32_t>(off + 4),
                                get<uint8_t>(off + 12), get<uint16_t>(off + 14)});
        }
    }
    if (symbols_.empty())
        die(path_ + " has no symbol table");
}

std::optional<uint32_t> ElfFile::global(std::string_view name) const
{
    for (const ElfSymbol& s : symbols_)
        if (s.shndx != 0 && (s.info >> 4) == kStbGlobal && s.name == name)
            return s.value;
    return std::nullopt;
}

std::optional<size_t> ElfFile::file_offset(uint32_t addr, size_t len) const
{
    for (const Section& s : sections_) {
        if (s.type == kShtNobits || s.addr == 0 || addr < s.addr || addr - s.addr > s.size ||
            s.size - (addr - s.addr) < len)
            continue;
        const size_t off = size_t(s.offset) + (addr - s.addr);
        if (off + len <= bytes_.size())
            return off;
    }
    return std::nullopt;
}

void ElfFile::save() const
{
    std::ofstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes_.data()), std::streamsize(bytes_.size()));
    // Closed before it is judged: a full disk refuses what is still in the
    // stream's buffer only then.
    out.close();
    if (!out)
        die_os("cannot write " + path_);
}

}  // namespace kimage
