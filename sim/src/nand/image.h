// The cells of a NAND chip, kept in memory or in an image file.
//
// An image is two files.  IMAGE holds the pages in ascending order, each
// page its data bytes followed by its raw OOB bytes (ECC bytes and markers
// included), and every byte is stored complemented: a zero byte, and so a
// hole of a sparse file, is an erased 0xFF.  A blank 128 MiB chip therefore
// takes no disk space, and erasing gives the space back.  IMAGE.chip is a
// short text description of the chip (identification, geometry, straps,
// factory-bad blocks).
//
// The array behaves as NAND cells do: programming can only clear bits
// (the new bytes are ANDed in) and only an erase of a whole block sets
// them again.
#pragma once

#include "chip.h"
#include "image_file.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qsim::nand {

class FlashImage {
public:
    enum class Mode {
        ReadWrite,  // changes go to the file
        Snapshot,   // changes are kept in memory and dropped at the end
        ReadOnly,
    };

    // A blank chip that lives in memory only.
    static std::unique_ptr<FlashImage> blank(ChipInfo info);
    // Writes a blank image and its description, replacing existing files.
    static std::unique_ptr<FlashImage> create(const std::string& path, ChipInfo info);
    // Opens an image; throws std::runtime_error with a message that names
    // the file when it is missing, malformed or of the wrong size, and
    // ImageBusy when another emulator has it (image_file.h).
    static std::unique_ptr<FlashImage> open(const std::string& path, Mode mode);
    static std::string description_path(const std::string& image) { return image + ".chip"; }

    ~FlashImage();
    FlashImage(const FlashImage&) = delete;
    FlashImage& operator=(const FlashImage&) = delete;

    const ChipInfo& info() const { return info_; }
    const Geometry& geometry() const { return info_.geometry; }
    const std::string& path() const { return path_; }

    // Bytes of a page from a byte offset (data then OOB); the range must lie
    // inside the page.
    void read(uint64_t page, uint32_t offset, std::span<uint8_t> out) const;
    // Programs bytes: each cell keeps only the bits both values have.
    void program(uint64_t page, uint32_t offset, std::span<const uint8_t> in);
    // Sets bytes to exactly these values (the image tool's edits).
    void overwrite(uint64_t page, uint32_t offset, std::span<const uint8_t> in);
    void flip_bit(uint64_t page, uint32_t offset, unsigned bit);
    // Flips `bits` data bits of a 512-byte sector, each in a byte of its own,
    // at the same places every time.
    void flip_sector_bits(uint64_t page, unsigned sector, unsigned bits);
    // Erases pages [first, first + count) of a block (all of them by default).
    void erase(uint64_t block, uint32_t first = 0, uint32_t count = ~0u);
    bool is_erased(uint64_t page, uint32_t offset, uint32_t len) const;

    bool factory_bad(uint64_t block) const;
    // Zeroes the OOB of the block's marker pages and lists the block.
    void mark_factory_bad(uint64_t block);

    // Rewrites IMAGE.chip (after mark_factory_bad).
    void save_description() const;
    // Writes the cells back to the disk.
    void sync();

    // Reading and writing throw ImageFailed (image_file.h) when the file
    // refuses them; the cells then take no more writes.

private:
    FlashImage(ChipInfo info, std::string path, Mode mode);
    uint64_t offset_of(uint64_t page, uint32_t offset, size_t len) const;
    const uint8_t* load(uint64_t at, size_t len) const;
    void store(uint64_t at, const uint8_t* bytes, size_t len);
    template <typename Cell>
    void change(uint64_t at, size_t len, Cell cell);
    void zero_range(uint64_t start, uint64_t len);
    void touch(uint64_t at, uint64_t len, bool held);
    bool touched(uint64_t at, uint64_t len) const;
    void allocate();
    void attach(ImageFile file);
    void hold_description();

    ChipInfo info_;
    std::string path_;  // empty for a chip in memory
    Mode mode_;
    ImageFile file_;  // closed for a chip in memory
    ImageFile description_;  // IMAGE.chip, held with the image
    uint8_t* cells_ = nullptr;  // complemented bytes in memory (a snapshot), or none
    uint64_t size_ = 0;
    // The host pages of the cells in memory that may hold a byte other than
    // zero: a look at the others (an erase checking that its block is not
    // erased already) would fault each in only to find zeros.
    std::vector<bool> touched_;
    uint64_t host_page_ = 4096;
    mutable std::vector<uint8_t> scratch_;  // bytes read from the file
};

std::string describe(const ChipInfo& info);
// Throws std::runtime_error naming the line of the first mistake.
ChipInfo parse_description(std::istream& in);

}  // namespace qsim::nand
