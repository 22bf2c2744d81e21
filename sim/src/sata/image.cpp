#include "image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace qsim::sata {

namespace {

constexpr uint64_t kSector = 512;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::unique_ptr<DiskImage> DiskImage::open(const std::string& path, bool snapshot, bool read_only) {
    const bool write = !snapshot && !read_only;
    ImageFile f(path, write ? O_RDWR : O_RDONLY);
    if (!f.is_open()) {
        if (write && (errno == EACCES || errno == EROFS))
            throw std::runtime_error("cannot open the disk image " + path + " for writing: " + std::strerror(errno) +
                                     " (--snapshot keeps the writes in memory)");
        fail("cannot open the disk image", path);
    }
    f.lock("disk image", path);
    struct stat st {};
    if (fstat(f.fd(), &st) != 0) fail("cannot stat", path);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        throw std::runtime_error("disk image " + path + " is not a regular file");
    uint64_t bytes = static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        const off_t end = lseek(f.fd(), 0, SEEK_END);
        if (end < 0) fail("cannot size", path);
        bytes = static_cast<uint64_t>(end);
    }
    if (bytes < kSector)
        throw std::runtime_error("disk image " + path + " holds " + std::to_string(bytes) +
                                 " bytes; a disk needs at least one 512-byte sector");

    std::unique_ptr<DiskImage> img(new DiskImage(path, bytes));
    img->read_only_ = read_only;
    img->map_len_ = static_cast<size_t>(bytes);
    // A snapshot maps the file privately: pages are copied on first write
    // and the file never changes.
    void* p = mmap(nullptr, img->map_len_, PROT_READ | (read_only ? 0 : PROT_WRITE),
                   write ? MAP_SHARED : MAP_PRIVATE, f.fd(), 0);
    if (p == MAP_FAILED) fail("cannot map", path);
    img->data_ = static_cast<uint8_t*>(p);
    img->shared_ = write;
    img->file_ = std::move(f);
    return img;
}

std::unique_ptr<DiskImage> DiskImage::memory(uint64_t bytes) {
    std::unique_ptr<DiskImage> img(new DiskImage("", bytes));
    img->map_len_ = static_cast<size_t>(bytes);
    void* p = mmap(nullptr, img->map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot allocate a disk: ") + std::strerror(errno));
    img->data_ = static_cast<uint8_t*>(p);
    return img;
}

DiskImage::~DiskImage() {
    if (!data_) return;
    if (shared_) msync(data_, map_len_, MS_SYNC);
    munmap(data_, map_len_);
}

void DiskImage::read(uint64_t offset, void* buf, size_t len) const {
    std::memcpy(buf, data_ + offset, len);
}

void DiskImage::remember(uint64_t sector) {
    if (undo_.count(sector)) return;
    std::vector<uint8_t> old(data_ + sector * kSector, data_ + (sector + 1) * kSector);
    undo_.emplace(sector, std::move(old));
    order_.push_back(sector);
    // A full cache writes its oldest sectors to the medium.
    while (undo_.size() > cache_limit_ && !order_.empty()) {
        undo_.erase(order_.front());
        order_.pop_front();
    }
}

void DiskImage::forget(uint64_t sector) {
    // The order queue keeps the stale entry; it is skipped when it comes up.
    undo_.erase(sector);
}

void DiskImage::write(uint64_t offset, const void* buf, size_t len, bool durable) {
    if (read_only_) return;
    const uint64_t first = offset / kSector, last = (offset + len - 1) / kSector;
    for (uint64_t s = first; s <= last; ++s) {
        if (cache_on_ && !durable) remember(s);
        else forget(s);
    }
    std::memcpy(data_ + offset, buf, len);
    if (order_.size() > 2 * cache_limit_ + 1024) {
        std::deque<uint64_t> kept;
        for (uint64_t s : order_)
            if (undo_.count(s)) kept.push_back(s);
        order_.swap(kept);
    }
}

void DiskImage::set_cache(bool on) {
    if (!on) flush_cache();
    cache_on_ = on;
}

void DiskImage::flush_cache() {
    undo_.clear();
    order_.clear();
}

size_t DiskImage::power_cut(CutMode mode, uint64_t seed) {
    std::vector<uint64_t> sectors;
    sectors.reserve(undo_.size());
    for (const auto& [s, old] : undo_) sectors.push_back(s);
    std::sort(sectors.begin(), sectors.end());
    std::mt19937_64 rng(seed);
    size_t lost = 0;
    for (uint64_t s : sectors) {
        if (mode == CutMode::Random && (rng() & 1)) continue;
        const std::vector<uint8_t>& old = undo_[s];
        std::memcpy(data_ + s * kSector, old.data(), kSector);
        ++lost;
    }
    flush_cache();
    sync();
    return lost;
}

void DiskImage::sync() {
    if (shared_ && msync(data_, map_len_, MS_SYNC) != 0) fail("cannot write back", path_);
}

}  // namespace qsim::sata
