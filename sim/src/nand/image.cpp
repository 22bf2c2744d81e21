#include "image.h"

#include "ecc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qsim::nand {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string os_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool all_zero(const uint8_t* p, uint64_t len) {
    for (; len && (reinterpret_cast<uintptr_t>(p) & 7); --len, ++p)
        if (*p) return false;
    for (; len >= 8; len -= 8, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w) return false;
    }
    for (; len; --len, ++p)
        if (*p) return false;
    return true;
}

uint64_t number(const std::string& line, int lineno, const std::string& word) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0' || errno != 0)
        fail("description line " + std::to_string(lineno) + ": \"" + word + "\" is not a number in \"" + line + "\"");
    return n;
}

// Writes the image's description beside it under a name of its own and
// renames it into place, so that the old one stays until the new one is
// whole; a description that is a link is written where it leads.  A full
// disk is named as it is for the image's own writes.
void write_description(const std::string& image, const ChipInfo& info) {
    const std::string named = FlashImage::description_path(image);
    struct stat st {};
    const std::string path = ::lstat(named.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? link_target(named) : named;
    const std::string tmp = path + ".tmp";
    {
        // Closed before it is looked at: a full disk refuses the bytes only
        // when they leave the stream's buffer, and an empty description
        // renamed over the image's own would lose the chip.
        std::ofstream d(tmp, std::ios::trunc);
        d << describe(info);
        d.close();
        if (!d) {
            const int err = errno;
            std::remove(tmp.c_str());
            if (err == ENOSPC || err == EDQUOT || err == EFBIG)
                throw ImageFailed("NAND image " + image + " could not grow: " + std::strerror(err));
            errno = err;
            fail(os_error("cannot write", tmp));
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        std::remove(tmp.c_str());
        errno = err;
        fail(os_error("cannot replace", path));
    }
}

}  // namespace

std::string describe(const ChipInfo& c) {
    const Geometry& g = c.geometry;
    char buf[64];
    std::ostringstream o;
    o << "# qsim NAND image description.  The image holds the pages in order, each\n"
         "# page its data and then its OOB bytes, every byte stored complemented\n"
         "# (a zero byte or a hole of the sparse file is an erased 0xFF).\n";
    o << "name " << c.name << "\n";
    std::snprintf(buf, sizeof buf, "id %02x %02x %02x %02x %02x\n", c.id[0], c.id[1], c.id[2], c.id[3], c.id[4]);
    o << buf;
    o << "page-size " << g.page_size << "\noob-size " << g.oob_size << "\npages-per-block " << g.pages_per_block
      << "\nblocks " << g.blocks << "\n";
    std::snprintf(buf, sizeof buf, "acc 0x%08x\nconfig 0x%08x\n", c.acc, c.config);
    o << buf;
    o << "boot-xor " << (c.boot_xor ? 1 : 0) << "\nnop " << c.nop << "\ncells " << (c.mlc ? "mlc" : "slc") << "\n";
    o << "factory-bad";
    for (uint32_t b : c.factory_bad) o << " " << b;
    o << "\n";
    return o.str();
}

ChipInfo parse_description(std::istream& in) {
    ChipInfo c;
    c.name.clear();
    std::string line;
    bool seen_geometry[4] = {};
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string key, w;
        words >> key;
        std::vector<std::string> args;
        while (words >> w) args.push_back(w);
        auto one = [&]() -> uint64_t {
            if (args.size() != 1) fail("description line " + std::to_string(lineno) + ": " + key + " takes one value");
            return number(line, lineno, args[0]);
        };
        auto u32 = [&]() -> uint32_t {
            const uint64_t v = one();
            if (v > 0xFFFFFFFFu) fail("description line " + std::to_string(lineno) + ": " + key + " is too large");
            return static_cast<uint32_t>(v);
        };
        if (key == "name") {
            c.name = line.substr(line.find_first_not_of(' ', 4));
        } else if (key == "id") {
            if (args.size() != 5) fail("description line " + std::to_string(lineno) + ": id needs five bytes");
            for (size_t i = 0; i < 5; ++i) {
                const uint64_t b = number(line, lineno, "0x" + args[i]);
                if (b > 0xFF) fail("description line " + std::to_string(lineno) + ": id bytes are two hex digits");
                c.id[i] = static_cast<uint8_t>(b);
            }
        } else if (key == "page-size") {
            c.geometry.page_size = u32();
            seen_geometry[0] = true;
        } else if (key == "oob-size") {
            c.geometry.oob_size = u32();
            seen_geometry[1] = true;
        } else if (key == "pages-per-block") {
            c.geometry.pages_per_block = u32();
            seen_geometry[2] = true;
        } else if (key == "blocks") {
            c.geometry.blocks = u32();
            seen_geometry[3] = true;
        } else if (key == "acc") {
            c.acc = u32();
        } else if (key == "config") {
            c.config = u32();
        } else if (key == "boot-xor") {
            c.boot_xor = one() != 0;
        } else if (key == "nop") {
            c.nop = u32();
        } else if (key == "cells") {
            if (args.size() != 1 || (args[0] != "slc" && args[0] != "mlc"))
                fail("description line " + std::to_string(lineno) + ": cells is slc or mlc");
            c.mlc = args[0] == "mlc";
        } else if (key == "factory-bad") {
            for (const std::string& a : args) c.factory_bad.push_back(static_cast<uint32_t>(number(line, lineno, a)));
        } else {
            fail("description line " + std::to_string(lineno) + ": unknown key \"" + key + "\"");
        }
    }
    if (!std::all_of(std::begin(seen_geometry), std::end(seen_geometry), [](bool b) { return b; }))
        fail("description lacks page-size, oob-size, pages-per-block or blocks");
    const Geometry& g = c.geometry;
    const bool pow2 = std::has_single_bit(g.page_size) && std::has_single_bit(g.pages_per_block);
    if (!pow2 || g.page_size < 512 || g.page_size > 8192 || g.oob_size < 16 || g.oob_size > 640 || g.blocks == 0 ||
        g.pages_per_block > 1024)
        fail("description has an unsupported geometry");
    for (uint32_t b : c.factory_bad)
        if (b >= g.blocks) fail("factory-bad block " + std::to_string(b) + " is beyond the chip");
    return c;
}

FlashImage::FlashImage(ChipInfo info, std::string path, Mode mode)
    : info_(std::move(info)), path_(std::move(path)), mode_(mode), size_(info_.geometry.file_size()) {}

FlashImage::~FlashImage() {
    if (cells_) munmap(cells_, size_);
}

void FlashImage::allocate() {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) fail(std::string("cannot allocate a NAND chip: ") + std::strerror(errno));
    cells_ = static_cast<uint8_t*>(p);
    host_page_ = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    touched_.assign((size_ + host_page_ - 1) / host_page_, false);
}

// Marks the host pages that [at, at + len) overlaps as holding data, or,
// with !held, the pages wholly inside it as zeros again.
void FlashImage::touch(uint64_t at, uint64_t len, bool held) {
    if (!len) return;
    const uint64_t first = held ? at / host_page_ : (at + host_page_ - 1) / host_page_;
    const uint64_t end = held ? (at + len - 1) / host_page_ + 1 : (at + len) / host_page_;
    for (uint64_t p = first; p < end; ++p) touched_[p] = held;
}

bool FlashImage::touched(uint64_t at, uint64_t len) const {
    for (uint64_t p = at / host_page_; len && p <= (at + len - 1) / host_page_; ++p)
        if (touched_[p]) return true;
    return false;
}

std::unique_ptr<FlashImage> FlashImage::blank(ChipInfo info) {
    std::unique_ptr<FlashImage> f(new FlashImage(std::move(info), "", Mode::Snapshot));
    f->allocate();
    for (uint32_t b : f->info_.factory_bad) f->mark_factory_bad(b);
    return f;
}

std::unique_ptr<FlashImage> FlashImage::create(const std::string& path, ChipInfo info) {
    UnmadeFiles made;
    // Locked before anything is written, so that an image another emulator
    // uses is refused instead of being made blank under it.
    ImageFile file(path, O_RDWR | O_CREAT | O_EXCL);
    if (file.is_open()) made.add(path);
    else if (errno == EEXIST) file = ImageFile(path, O_RDWR);
    if (!file.is_open()) fail(os_error("cannot create", path));
    file.lock("NAND image", path);
    std::vector<uint32_t> bad = std::move(info.factory_bad);
    info.factory_bad.clear();
    made.add_missing(description_path(path));
    write_description(path, info);
    // Emptied first: every page of the new chip is a hole, so erased.
    if (ftruncate(file.fd(), 0) != 0 || ftruncate(file.fd(), static_cast<off_t>(info.geometry.file_size())) != 0)
        fail(os_error("cannot size", path));
    std::unique_ptr<FlashImage> f(new FlashImage(std::move(info), path, Mode::ReadWrite));
    f->attach(std::move(file));
    for (uint32_t b : bad) f->mark_factory_bad(b);
    f->save_description();
    f->hold_description();
    made.keep();
    return f;
}

std::unique_ptr<FlashImage> FlashImage::open(const std::string& path, Mode mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // make nand-image is named only where it can make the image.
        const std::string::size_type slash = path.find_last_of('/');
        const std::string where = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat dir {};
        if (::stat(where.c_str(), &dir) != 0)
            fail("NAND image " + path + " is missing, and so is its directory " + where);
        if (!S_ISDIR(dir.st_mode)) fail("NAND image " + path + " is missing: " + where + " is not a directory");
        fail("NAND image " + path + " is missing (make nand-image ROOT=<dir> NAND=" + path + " makes one from a tree)");
    }
    if (S_ISDIR(st.st_mode))
        fail("NAND image " + path + " is a directory, not an image file: name an image in it (e.g. " +
             (path.back() == '/' ? path : path + "/") + "my.img)");
    std::ifstream d(description_path(path));
    if (!d) fail(os_error("cannot read the NAND description", description_path(path)) +
                 " (make images with nandimg create or nandimg import)");
    ImageFile file(path, mode == Mode::ReadWrite ? O_RDWR : O_RDONLY);
    if (!file.is_open()) fail(os_error("cannot open the NAND image", path));
    file.lock("NAND image", path);
    ChipInfo info;
    try {
        info = parse_description(d);
    } catch (const std::exception& e) {
        fail(description_path(path) + ": " + e.what());
    }
    std::unique_ptr<FlashImage> f(new FlashImage(std::move(info), path, mode));
    f->attach(std::move(file));
    f->hold_description();
    return f;
}

// The description is part of the image: held with it, so that an output
// opened over it is refused as one opened over the image is.  A shared
// lock, since only the image's own lock decides who may use the chip.
void FlashImage::hold_description() {
    ImageFile d(description_path(path_), O_RDONLY);
    if (!d.is_open()) fail(os_error("cannot read the NAND description", description_path(path_)));
    d.lock("NAND image description", description_path(path_));
    description_ = std::move(d);
}

// A snapshot's cells are a copy in memory of the file's data; a writer and
// a reader use the file itself (image_file.h says why not through a mapping).
void FlashImage::attach(ImageFile file) {
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) fail(os_error("cannot stat", path_));
    if (static_cast<uint64_t>(st.st_size) != size_)
        fail("NAND image " + path_ + " holds " + std::to_string(st.st_size) + " bytes; its description needs " +
             std::to_string(size_));
    if (mode_ == Mode::Snapshot) {
        allocate();
        file.load_data(cells_, size_, [this](uint64_t at, uint64_t len) { touch(at, len, true); });
    }
    file_ = std::move(file);
}

uint64_t FlashImage::offset_of(uint64_t page, uint32_t offset, size_t len) const {
    const Geometry& g = geometry();
    if (page >= g.pages() || offset + len > g.page_stride())
        throw std::out_of_range("NAND access outside the chip: page " + std::to_string(page) + " offset " +
                                std::to_string(offset) + " length " + std::to_string(len));
    return page * g.page_stride() + offset;
}

const uint8_t* FlashImage::load(uint64_t at, size_t len) const {
    if (cells_ && touched(at, len)) return cells_ + at;
    if (cells_) {
        scratch_.assign(len, 0);
        return scratch_.data();
    }
    if (scratch_.size() < len) scratch_.resize(len);
    file_.read_at(at, scratch_.data(), len);
    return scratch_.data();
}

void FlashImage::store(uint64_t at, const uint8_t* bytes, size_t len) {
    if (!cells_) return file_.write_at(at, bytes, len);
    std::memmove(cells_ + at, bytes, len);
    touch(at, len, true);
}

void FlashImage::read(uint64_t page, uint32_t offset, std::span<uint8_t> out) const {
    const uint8_t* p = load(offset_of(page, offset, out.size()), out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(~p[i]);
}

// Stores only the bytes from the first that changes to the last, so that
// cells left as they were stay holes.
template <typename Cell>
void FlashImage::change(uint64_t at, size_t len, Cell cell) {
    const uint8_t* old = load(at, len);
    std::vector<uint8_t> v(old, old + len);
    size_t first = len, last = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t n = cell(v[i], i);
        if (n == v[i]) continue;
        v[i] = n;
        first = std::min(first, i);
        last = i;
    }
    if (first < len) store(at + first, v.data() + first, last + 1 - first);
}

void FlashImage::program(uint64_t page, uint32_t offset, std::span<const uint8_t> in) {
    change(offset_of(page, offset, in.size()), in.size(),
           [&](uint8_t old, size_t i) { return static_cast<uint8_t>(old | ~in[i]); });  // ~(old & new)
}

void FlashImage::overwrite(uint64_t page, uint32_t offset, std::span<const uint8_t> in) {
    change(offset_of(page, offset, in.size()), in.size(), [&](uint8_t, size_t i) { return static_cast<uint8_t>(~in[i]); });
}

void FlashImage::flip_bit(uint64_t page, uint32_t offset, unsigned bit) {
    change(offset_of(page, offset, 1), 1, [&](uint8_t old, size_t) { return static_cast<uint8_t>(old ^ (1u << (bit & 7))); });
}

void FlashImage::flip_sector_bits(uint64_t page, unsigned sector, unsigned bits) {
    for (unsigned i = 0; i < bits && i < kSectorSize; ++i)
        flip_bit(page, sector * kSectorSize + (i * 97 + 13) % kSectorSize, (i * 5 + 3) % 8);
}

bool FlashImage::is_erased(uint64_t page, uint32_t offset, uint32_t len) const {
    return all_zero(load(offset_of(page, offset, len), len), len);
}

void FlashImage::zero_range(uint64_t start, uint64_t len) {
    if (all_zero(load(start, len), len)) return;
    const uint64_t pg = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t lo = std::min(start + len, (start + pg - 1) / pg * pg), hi = std::max(lo, (start + len) / pg * pg);
    bool holes = false;
    if (hi > lo) holes = cells_ ? madvise(cells_ + lo, hi - lo, MADV_DONTNEED) == 0 : file_.punch_hole(lo, hi - lo);
    if (holes && cells_) touch(lo, hi - lo, false);
    const std::vector<uint8_t> zeros(holes ? std::max(lo - start, start + len - hi) : len, 0);
    if (!holes) {
        store(start, zeros.data(), len);
        return;
    }
    if (lo > start) store(start, zeros.data(), lo - start);
    if (start + len > hi) store(hi, zeros.data(), start + len - hi);
}

void FlashImage::erase(uint64_t block, uint32_t first, uint32_t count) {
    const Geometry& g = geometry();
    if (block >= g.blocks) throw std::out_of_range("NAND erase outside the chip: block " + std::to_string(block));
    first = std::min(first, g.pages_per_block);
    count = std::min(count, g.pages_per_block - first);
    const uint64_t page = block * g.pages_per_block + first;
    zero_range(page * g.page_stride(), uint64_t{count} * g.page_stride());
}

bool FlashImage::factory_bad(uint64_t block) const {
    return std::find(info_.factory_bad.begin(), info_.factory_bad.end(), block) != info_.factory_bad.end();
}

void FlashImage::mark_factory_bad(uint64_t block) {
    const Geometry& g = geometry();
    if (block >= g.blocks) throw std::out_of_range("no block " + std::to_string(block) + " on this chip");
    const std::vector<uint8_t> zeros(g.oob_size, 0);
    for (uint32_t p : info_.marker_pages())
        if (p < g.pages_per_block) overwrite(block * g.pages_per_block + p, g.page_size, zeros);
    if (!factory_bad(block)) {
        info_.factory_bad.push_back(static_cast<uint32_t>(block));
        std::sort(info_.factory_bad.begin(), info_.factory_bad.end());
    }
}

void FlashImage::save_description() const {
    if (!path_.empty()) write_description(path_, info_);
}

void FlashImage::sync() {
    if (mode_ == Mode::ReadWrite) file_.sync();
}

}  // namespace qsim::nand
