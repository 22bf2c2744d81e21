#include "elf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die_os("cannot open " + path);
    struct stat st;
    const bool sized = fstat(fd, &st) == 0;
    const size_t len = sized ? size_t(st.st_size) : 0;
    // Mapped rather than read: the tools touch a small part of an image,
    // and write back only what they change.
    void* p = sized && len ? mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) : nullptr;
    const int err = errno;
    close(fd);
    errno = err;
    if (!sized || p == MAP_FAILED)
        die_os("cannot read " + path);
    return ElfFile(path, Mapping(static_cast<uint8_t*>(p), Unmap{len}), len);
}

void ElfFile::Unmap::operator()(uint8_t* p) const
{
    munmap(p, len);
}

ElfFile::ElfFile(std::string path, Mapping map, size_t len)
    : path_(std::move(path)), map_(std::move(map)), bytes_(map_.get(), len)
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

void ElfFile::save(size_t off, size_t len) const
{
    if (off > bytes_.size() || bytes_.size() - off < len)
        die(path_ + ": write outside the file");
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        die_os("cannot write " + path_);
    for (size_t done = 0; done < len;) {
        const ssize_t n = pwrite(fd, bytes_.data() + off + done, len - done, off_t(off + done));
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            close(fd);
            errno = err;
            die_os("cannot write " + path_);
        }
        done += size_t(n);
    }
    // A full disk or a failed device may only be told at the close.
    if (close(fd) != 0)
        die_os("cannot write " + path_);
}

}  // namespace kimage
