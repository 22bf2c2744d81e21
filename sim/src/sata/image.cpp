/*
 * Serves reads and writes from one of two places, chosen by whether data_ is set: the file itself,
 * or a memory mapping that load() fills from the file for a snapshot. A cached write saves the old
 * sectors in undo_ and then stores the new contents at once, in that order, as the old ones are
 * gone afterwards. A flush therefore only drops records, while power_cut() stores them back.
 */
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
constexpr uint64_t kChunk = 64 * 1024;  // what a snapshot reads of its file at once

// Reads errno, so call it before anything else can change it.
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
    // st_size does not give the capacity of a block device, so that is found by seeking to the
    // end.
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
    // A snapshot reads the file into memory a chunk at a time as the disk
    // first touches it, and keeps its writes there: the file never changes.
    if (snapshot) {
        img->allocate();
        // Rounded up, so 100000 bytes take 2 chunks. A non-empty loaded_ is also what tells load()
        // that this is a snapshot.
        img->loaded_.assign((bytes + kChunk - 1) / kChunk, false);
    }
    // A snapshot keeps its file open too, as load() goes on reading from it.
    img->file_ = std::move(f);
    return img;
}

void DiskImage::allocate() {
    map_len_ = static_cast<size_t>(bytes_);
    // Anonymous pages start as zeros and take up memory only when touched, so a large disk costs
    // what is used of it.
    void* p = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot allocate a disk: ") + std::strerror(errno));
    data_ = static_cast<uint8_t*>(p);
}

std::unique_ptr<DiskImage> DiskImage::memory(uint64_t bytes) {
    std::unique_ptr<DiskImage> img(new DiskImage("", bytes));
    img->allocate();
    return img;
}

DiskImage::~DiskImage() {
    if (data_) munmap(data_, map_len_);
}

void DiskImage::load(uint64_t offset, size_t len) const {
    if (loaded_.empty() || len == 0) return;
    // Covers each chunk the range touches: offset 65000 with length 1000 needs chunks 0 and 1.
    for (uint64_t c = offset / kChunk; c <= (offset + len - 1) / kChunk; ++c) {
        if (loaded_[c]) continue;
        // The last chunk may be short. It is marked loaded only after the read, so a read that
        // throws is tried again.
        file_.read_at(c * kChunk, data_ + c * kChunk, std::min<uint64_t>(kChunk, bytes_ - c * kChunk));
        loaded_[c] = true;
    }
}

void DiskImage::read(uint64_t offset, void* buf, size_t len) const {
    if (!data_) return file_.read_at(offset, buf, len);
    load(offset, len);
    std::memcpy(buf, data_ + offset, len);
}

void DiskImage::store(uint64_t offset, const void* buf, size_t len) {
    if (!data_) return file_.write_at(offset, buf, len);
    // Needed even though the bytes are about to be overwritten: a chunk loaded after the write
    // would put the file's old contents over it.
    load(offset, len);
    std::memcpy(data_ + offset, buf, len);
}

void DiskImage::remember(uint64_t sector, const uint8_t* old) {
    // The first record stays, since it holds the durable contents; a later one would hold
    // unflushed data.
    if (undo_.count(sector)) return;
    undo_.emplace(sector, std::vector<uint8_t>(old, old + kSector));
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
    // Both ends are inclusive: offset 512 with length 1024 is sectors 1 and 2. `len` must not be
    // 0.
    const uint64_t first = offset / kSector, last = (offset + len - 1) / kSector;
    if (cache_on_ && !durable) {
        // What the sectors held before, read in one go rather than a
        // sector at a time, and not at all when the cache holds them all
        // (a block rewritten again and again).
        bool all_held = true;
        for (uint64_t s = first; s <= last && all_held; ++s) all_held = undo_.count(s) != 0;
        if (!all_held) {
            std::vector<uint8_t> old((last - first + 1) * kSector);
            read(first * kSector, old.data(), old.size());
            for (uint64_t s = first; s <= last; ++s) remember(s, old.data() + (s - first) * kSector);
        }
    } else {
        // A durable write leaves nothing to undo, so older records of these sectors go.
        for (uint64_t s = first; s <= last; ++s) forget(s);
    }
    store(offset, buf, len);
    // Entries left stale by forget() would pile up; the rebuild keeps those that still have a
    // record, in order. With the default limit it runs past 66560 entries.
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
    // The map's order is unspecified; sorting ties each random draw to a fixed sector, so a seed
    // repeats its result.
    std::sort(sectors.begin(), sectors.end());
    std::mt19937_64 rng(seed);
    size_t lost = 0;
    for (uint64_t s : sectors) {
        // An odd draw lets the sector's new contents survive.
        if (mode == CutMode::Random && (rng() & 1)) continue;
        const std::vector<uint8_t>& old = undo_[s];
        // store() rather than write(), which would record the sector in the cache again.
        store(s * kSector, old.data(), kSector);
        ++lost;
    }
    flush_cache();
    sync();
    return lost;
}

void DiskImage::sync() {
    if (!data_) file_.sync();
}

}  // namespace qsim::sata
