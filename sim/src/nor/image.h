// The cells of a NOR flash bank: its bytes exactly as the chips hold them,
// in memory or in an image file (a raw dump of the bank, byte 0 first).
//
// A file shorter than the bank is extended with erased bytes (0xFF); a
// longer one is refused.  Every block of the file is allocated when it is
// opened, so a full disk refuses the image at the start of a run.  Changes go to the file unless the image is a
// snapshot, whose changes stay in memory and are dropped at the end.
#pragma once

#include "image_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace qsim::nor {

class Image {
public:
    // An erased bank in memory.
    static std::unique_ptr<Image> blank(uint32_t size);
    // Throws std::runtime_error naming the file (ImageBusy when another
    // emulator has it).
    static std::unique_ptr<Image> open(const std::string& path, uint32_t size, bool snapshot);

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    uint8_t* data() { return cells_; }
    uint32_t size() const { return size_; }
    const std::string& path() const { return path_; }
    void sync();

private:
    Image(std::string path, uint32_t size) : path_(std::move(path)), size_(size) {}

    std::string path_;
    uint32_t size_;
    ImageFile file_;  // holds the lock; closed for a bank in memory
    bool shared_ = false;  // a mapping of the file itself
    uint8_t* cells_ = nullptr;
};

}  // namespace qsim::nor
