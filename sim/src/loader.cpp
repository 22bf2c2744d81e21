#include "loader.h"

#include "machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qsim {

namespace {

// Little-endian field readers that check the bounds of the image.
struct Reader {
    std::span<const uint8_t> d;
    uint32_t u32(size_t at) const {
        need(at, 4);
        return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (uint32_t{d[at + 3]} << 24);
    }
    uint16_t u16(size_t at) const {
        need(at, 2);
        return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
    }
    void need(size_t at, size_t n) const {
        if (at > d.size() || n > d.size() - at) throw std::runtime_error("truncated ELF image");
    }
};

constexpr uint32_t kPtLoad = 1, kShtSymtab = 2;
constexpr uint16_t kEmMips = 8;

uint32_t physical_of(uint32_t va) {
    if (va < 0x80000000u || va >= 0xC0000000u) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "segment at %08x is outside kseg0/kseg1", va);
        throw std::runtime_error(buf);
    }
    return va & 0x1FFFFFFFu;
}

void put(Machine& m, uint32_t pa, const void* data, uint32_t len) {
    if (!m.write(pa, data, len)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "image bytes at physical %08x..%08x do not fit in DRAM0", pa, pa + len);
        throw std::runtime_error(buf);
    }
}

// The symbol tables' bounds are checked now; the tables are copied and read
// only when a dump or trace first names an address.
void load_symbols(Machine& m, const Reader& r) {
    const uint32_t shoff = r.u32(32);
    const uint16_t shentsize = r.u16(46), shnum = r.u16(48);
    if (shoff == 0 || shentsize < 40) return;
    struct Table {
        std::vector<uint8_t> syms;
        std::vector<uint8_t> strs;
    };
    std::vector<Table> tables;
    for (uint16_t i = 0; i < shnum; ++i) {
        const size_t sh = shoff + size_t{i} * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) continue;
        const uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
        const size_t strsh = shoff + size_t{link} * shentsize;
        const uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        r.need(off, size);
        r.need(stroff, strsize);
        tables.push_back({{r.d.begin() + off, r.d.begin() + off + size},
                          {r.d.begin() + stroff, r.d.begin() + stroff + strsize}});
    }
    m.symbols().add_later([tables = std::move(tables)](Symbols& symbols) {
        for (const Table& t : tables) {
            const Reader sr{t.syms};
            const size_t size = t.syms.size(), strsize = t.strs.size();
            for (size_t s = 0; s + 16 <= size; s += 16) {
                const uint32_t name = sr.u32(s), value = sr.u32(s + 4), sz = sr.u32(s + 8);
                const uint8_t type = t.syms[s + 12] & 0xF;
                const uint16_t shndx = sr.u16(s + 14);
                if (shndx == 0 || type > 2 || name >= strsize) continue;  // only NOTYPE, OBJECT, FUNC
                const char* str = reinterpret_cast<const char*>(t.strs.data() + name);
                const size_t n = strnlen(str, strsize - name);
                if (n == 0 || str[0] == '$') continue;
                symbols.add(value, sz, std::string(str, n));
            }
        }
        symbols.finish();
    });
}

}  // namespace

LoadedImage load_image(Machine& m, std::span<const uint8_t> image, bool force_raw) {
    const bool is_elf = !force_raw && image.size() >= 4 && image[0] == 0x7F && image[1] == 'E' &&
                        image[2] == 'L' && image[3] == 'F';
    if (!is_elf) {
        if (image.empty()) throw std::runtime_error("the image is empty");
        put(m, physical_of(kRawLoad), image.data(), static_cast<uint32_t>(image.size()));
        return {kRawEntry, false};
    }
    const Reader r{image};
    r.need(0, 52);
    if (image[4] != 1 || image[5] != 1) throw std::runtime_error("not a 32-bit little-endian ELF image");
    if (r.u16(18) != kEmMips) throw std::runtime_error("not a MIPS ELF image");
    const uint32_t phoff = r.u32(28);
    const uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    if (phentsize < 32) throw std::runtime_error("bad ELF program header size");
    unsigned loaded = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        const size_t ph = phoff + size_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) continue;
        const uint32_t off = r.u32(ph + 4), va = r.u32(ph + 8), filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
        if (memsz == 0) continue;
        if (filesz > memsz) throw std::runtime_error("ELF segment larger in the file than in memory");
        r.need(off, filesz);
        const uint32_t pa = physical_of(va);
        put(m, pa, image.data() + off, filesz);
        if (memsz > filesz) {
            const std::vector<uint8_t> zeros(memsz - filesz, 0);
            put(m, pa + filesz, zeros.data(), memsz - filesz);
        }
        ++loaded;
    }
    if (loaded == 0) throw std::runtime_error("the ELF image has no loadable segment");
    load_symbols(m, r);
    return {r.u32(24), true};
}

namespace {

// The image's mapping while it is loaded.  A file cut short meanwhile (a
// copy written over it) raises SIGBUS at its first page past the new end;
// that page is mapped again as zeros, so the load ends as it would, and
// the load is then refused as a short read.
const uint8_t* volatile g_mapped = nullptr;
size_t g_mapped_size = 0, g_page_size = 0;
volatile std::sig_atomic_t g_cut_short = 0;
struct sigaction g_previous_bus {};

void image_cut_short(int, siginfo_t* info, void*) {
    const auto* at = static_cast<const uint8_t*>(info->si_addr);
    const uint8_t* base = g_mapped;
    if (base && at >= base && at < base + g_mapped_size) {
        void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(g_page_size - 1));
        if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            g_cut_short = 1;
            return;
        }
    }
    // Not the image's: the fault again, as it was handled before.
    sigaction(SIGBUS, &g_previous_bus, nullptr);
}

// Loads the mapped image with the handler above in place.
LoadedImage load_mapped(Machine& m, const std::string& path, const uint8_t* p, size_t size, bool force_raw) {
    g_page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    g_mapped_size = size;
    g_cut_short = 0;
    struct sigaction guard {};
    guard.sa_sigaction = image_cut_short;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    sigaction(SIGBUS, &guard, &g_previous_bus);
    g_mapped = p;
    struct Restore {
        ~Restore() {
            g_mapped = nullptr;
            sigaction(SIGBUS, &g_previous_bus, nullptr);
        }
    } restore;
    try {
        LoadedImage loaded = load_image(m, std::span<const uint8_t>(p, size), force_raw);
        if (!g_cut_short) return loaded;
    } catch (const std::runtime_error&) {
        if (!g_cut_short) throw;
    }
    throw std::runtime_error("cannot read the image " + path + " (it was cut short while read)");
}

}  // namespace

LoadedImage load_image_file(Machine& m, const std::string& path, bool force_raw) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot open the image " + path);
    }
    // The file mapped, not read into a buffer of its own: a test image is
    // megabytes, symbol tables included, and every boot paid for zeroing,
    // filling and faulting in that copy before its segments were copied
    // again into the board's RAM.
    const size_t size = static_cast<size_t>(st.st_size);
    void* p = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    if (p != MAP_FAILED) {
        ::close(fd);
        struct Unmap {
            void* p;
            size_t n;
            ~Unmap() { ::munmap(p, n); }
        } unmap{p, size};
        return load_mapped(m, path, static_cast<const uint8_t*>(p), size, force_raw);
    }
    // A file that cannot be mapped (a pipe, an empty file) is read whole.
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot read the image " + path);
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return load_image(m, data, force_raw);
}

}  // namespace qsim
