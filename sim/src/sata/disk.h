// The drives a SATA port can carry: an ATA disk backed by a raw image of
// 512-byte sectors, or an ATAPI CD-ROM reading an ISO image.  The port
// (devices/sata.h) runs the command protocols; a drive answers what a
// command means for it: its IDENTIFY data, its media, its settings.
#pragma once

#include "image.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qsim::sata {

inline constexpr uint8_t kStatusBsy = 0x80, kStatusDrdy = 0x40, kStatusDf = 0x20, kStatusDsc = 0x10,
                         kStatusDrq = 0x08, kStatusErr = 0x01;
inline constexpr uint8_t kErrIcrc = 0x80, kErrUnc = 0x40, kErrIdnf = 0x10, kErrAbrt = 0x04;

// Per-drive settings from the command line ("--sata-drive N:key=value,...").
struct DriveConfig {
    std::string model, serial, firmware;
    uint64_t hpa_sectors = 0;  // non-zero: a host protected area, this many sectors visible
    bool lba48 = true;         // clear: an LBA28-only disk (capacity capped at 2^28 - 1)
    bool fua = false;          // set: IDENTIFY announces WRITE DMA FUA EXT
};

class Drive {
public:
    virtual ~Drive() = default;
    virtual bool atapi() const = 0;
    virtual void identify(std::array<uint16_t, 256>& id) const = 0;
    virtual void flush() {}
    virtual void power_cut(DiskImage::CutMode, uint64_t) {}
    // A reset (COMRESET, SRST) puts the settings a reset clears back.
    virtual void reset() {}
};

class AtaDisk final : public Drive {
public:
    AtaDisk(std::unique_ptr<DiskImage> image, int port, const DriveConfig& cfg);

    bool atapi() const override { return false; }
    void identify(std::array<uint16_t, 256>& id) const override;
    void flush() override { image_->sync(); }
    void power_cut(DiskImage::CutMode mode, uint64_t seed) override { image_->power_cut(mode, seed); }
    void reset() override;

    uint64_t sectors() const { return visible_; }
    uint64_t native_sectors() const { return native_; }
    bool lba48() const { return cfg_.lba48; }
    bool hpa() const { return cfg_.hpa_sectors != 0; }
    DiskImage& image() { return *image_; }

    void read(uint64_t lba, uint32_t n, uint8_t* buf) const;
    void write(uint64_t lba, uint32_t n, const uint8_t* buf, bool fua);
    void flush_cache() { image_->flush_cache(); }
    // Unmaps sectors: they read back as zeros, as IDENTIFY promises.
    void trim(uint64_t lba, uint64_t n);

    // SET FEATURES: false when the subcommand is refused (abort).
    bool set_features(uint8_t feature, uint8_t count);
    // SET MAX ADDRESS: false when the address is beyond the native size.
    bool set_max(uint64_t last_lba);

private:
    std::unique_ptr<DiskImage> image_;
    DriveConfig cfg_;
    uint64_t native_, visible_;
    uint8_t xfer_mode_ = 0;  // selected by SET FEATURES 0x03 (0: default PIO)
};

// The PACKET commands of a CD-ROM drive: a small MMC subset over an ISO
// image of 2048-byte blocks.
class AtapiCdrom final : public Drive {
public:
    explicit AtapiCdrom(std::unique_ptr<DiskImage> image, int port);

    bool atapi() const override { return true; }
    void identify(std::array<uint16_t, 256>& id) const override;
    void reset() override;

    // The outcome of one command descriptor block.
    struct Result {
        std::vector<uint8_t> data;  // data for the host (reads), already cut to the allocation length
        uint32_t expect_out = 0;    // bytes the host must send (none of the commands here)
        uint8_t sense_key = 0, asc = 0, ascq = 0;
        bool ok() const { return sense_key == 0; }
    };
    Result packet(const uint8_t* cdb);
    uint8_t sense_key() const { return sense_[2] & 0xF; }

private:
    void set_sense(Result& r, uint8_t key, uint8_t asc, uint8_t ascq);
    std::vector<uint8_t> read_toc(const uint8_t* cdb) const;
    std::vector<uint8_t> get_configuration(const uint8_t* cdb) const;
    std::vector<uint8_t> event_status(const uint8_t* cdb);
    std::vector<uint8_t> mode_sense(const uint8_t* cdb) const;
    uint32_t blocks() const { return static_cast<uint32_t>(image_->bytes() / 2048); }

    std::unique_ptr<DiskImage> image_;
    int port_;
    std::array<uint8_t, 18> sense_{};
    bool unit_attention_ = true;  // a new medium after power-on or reset
    bool media_event_ = true;     // reported once by GET EVENT STATUS NOTIFICATION
    bool locked_ = false;
};

}  // namespace qsim::sata
