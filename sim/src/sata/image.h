// The medium of an emulated SATA drive: a raw image file of 512-byte
// sectors (or 2048-byte blocks of a CD-ROM's ISO image).  Changes go to the
// file unless the image is a snapshot, whose changes stay in memory and are
// dropped at the end.  A write the file refuses (a full disk) throws
// ImageFailed (image_file.h), and the image takes no more writes.
//
// A disk's volatile write cache is modelled as an undo record: a write lands
// in the file at once, and the contents each sector had when it was last
// made durable are kept until a cache flush, a forced-unit-access write or
// the cache running full (oldest first) makes the new contents durable.  A
// power cut puts back what the cache still held, so the file ends as the
// medium of a disk that lost its power: everything written since the last
// flush is gone, or, in the "random" mode, a seeded choice of the unflushed
// sectors survives.
#pragma once

#include "image_file.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qsim::sata {

class DiskImage {
public:
    // Throws std::runtime_error naming the file (ImageBusy when another
    // emulator has it).
    static std::unique_ptr<DiskImage> open(const std::string& path, bool snapshot, bool read_only = false);
    // An image of `bytes` zero bytes in memory (unit tests).
    static std::unique_ptr<DiskImage> memory(uint64_t bytes);

    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    const std::string& path() const { return path_; }
    uint64_t bytes() const { return bytes_; }
    bool read_only() const { return read_only_; }
    // The bytes of a disk in memory (memory()).
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }

    void read(uint64_t offset, void* buf, size_t len) const;
    // A write through the cache (when enabled) or straight to the medium.
    void write(uint64_t offset, const void* buf, size_t len, bool durable);

    // The write cache: on by default; switching it off flushes it.
    void set_cache(bool on);
    bool cache_on() const { return cache_on_; }
    void set_cache_limit(size_t sectors) { cache_limit_ = sectors; }
    size_t cached_sectors() const { return undo_.size(); }
    void flush_cache();

    enum class CutMode { LoseAll, Random };
    // Undoes what the cache held (all, or a seeded half of the sectors) and
    // writes the file back.  Returns the number of sectors lost.
    size_t power_cut(CutMode mode, uint64_t seed);
    void sync();

private:
    DiskImage(std::string path, uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}
    void allocate();
    void load(uint64_t offset, size_t len) const;
    void store(uint64_t offset, const void* buf, size_t len);
    void remember(uint64_t sector, const uint8_t* old);
    void forget(uint64_t sector);

    std::string path_;
    uint64_t bytes_;
    ImageFile file_;  // holds the lock; closed for a disk in memory
    bool read_only_ = false;
    uint8_t* data_ = nullptr;  // a disk in memory or a snapshot; else the file is read and written
    size_t map_len_ = 0;
    mutable std::vector<bool> loaded_;  // the chunks of a snapshot read from its file

    bool cache_on_ = true;
    size_t cache_limit_ = 32768;  // 16 MiB of sectors
    // The durable contents of every sector the cache holds, and the order in
    // which they entered it.
    std::unordered_map<uint64_t, std::vector<uint8_t>> undo_;
    std::deque<uint64_t> order_;
};

}  // namespace qsim::sata
