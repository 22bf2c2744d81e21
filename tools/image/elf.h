// Just enough of 32-bit little-endian ELF to read a linked kernel image's
// symbols and to rewrite bytes of its loaded contents in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kimage {

// Refusals of bad input: the tools' mains print them and fail.
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& why);
// A refusal by the file system, with its cause ("cannot write x: No space
// left on device"): errno of the call that failed.
[[noreturn]] void die_os(const std::string& what);

struct ElfSymbol {
    std::string_view name;
    uint32_t value;
    uint8_t info;  // binding in the high nibble, type in the low one
    uint16_t shndx;
};

class ElfFile {
public:
    static ElfFile load(const std::string& path);
    ElfFile(ElfFile&&) = default;
    ElfFile(const ElfFile&) = delete;  // the symbols' names point into bytes_

    const std::string& path() const { return path_; }
    uint32_t flags() const { return get<uint32_t>(36); }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }
    // The value of the defined global NAME, if the image has one.
    std::optional<uint32_t> global(std::string_view name) const;
    // Where the LEN bytes at address ADDR lie in the file, if a section
    // with file contents holds them all.
    std::optional<size_t> file_offset(uint32_t addr, size_t len) const;

    // The file's bytes, mapped copy-on-write: changes stay in memory until
    // they are saved.
    std::span<uint8_t> bytes() { return bytes_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    // Writes the LEN bytes at OFF back to the file: the rest of it is left
    // as it is on disk.
    void save(size_t off, size_t len) const;

    template <typename T> T get(size_t off) const
    {
        if (off > bytes_.size() || bytes_.size() - off < sizeof(T))
            die(path_ + ": truncated ELF file");
        T v;
        std::memcpy(&v, bytes_.data() + off, sizeof(T));
        return v;
    }

private:
    struct Unmap {
        size_t len;
        void operator()(uint8_t* p) const;
    };
    using Mapping = std::unique_ptr<uint8_t[], Unmap>;
    ElfFile(std::string path, Mapping map, size_t len);

    struct Section {
        uint32_t type, addr, offset, size;
    };
    std::string path_;
    Mapping map_;
    std::span<uint8_t> bytes_;
    std::vector<Section> sections_;
    std::vector<ElfSymbol> symbols_;
};

}  // namespace kimage
