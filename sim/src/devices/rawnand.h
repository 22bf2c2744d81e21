// A raw NAND chip wired to the bus as board designs without a NAND
// controller do: a command latch, an address latch and a data port, each
// a register, and the ready/busy line readable in a status register.  The
// chip decodes the command sequences itself (read ID, ONFI parameter page,
// page read with random data output, page program with random data input,
// block erase, status, features, reset, block lock), over the same cells
// and image files as the SoC controller's chips.
//
// Registers (offsets in the block, 8-bit accesses except STATUS):
//   0x00 DATA    read: next output byte; write: next input byte
//   0x04 CMD     write: latch a command byte
//   0x08 ADDR    write: latch an address byte
//   0x0C STATUS  bit 0: the ready/busy line (1 ready)
//   0x10 CE      bit 0: chip enable
#pragma once

#include "../board.h"
#include "../nand/image.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qsim::dev {

class RawNand final : public Device {
public:
    static constexpr uint32_t kBase = 0x10600000, kSize = 0x20;
    static constexpr uint32_t kData = 0x00, kCmd = 0x04, kAddr = 0x08, kStatus = 0x0C, kEnable = 0x10;

    // Opens or creates the image (or makes a chip in memory) as the options
    // say; throws std::invalid_argument or std::runtime_error for the user.
    RawNand(const RawNandOptions& opts, const Clock& clock);
    ~RawNand() override;

    const char* name() const override { return "raw-nand"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    Cycle read_changes_at(uint32_t offset) const override;

    // Arms (or for "bad", applies) a fault; throws std::invalid_argument.
    void inject(const std::string& text);
    void validate_fault(const std::string& text) const;
    static std::string fault_help();
    static std::string settings_help();

    void flush();
    nand::FlashImage& cells() { return *cells_; }
    // The ONFI parameter page the chip answers with (one copy).
    std::array<uint8_t, 256> onfi_page() const;

private:
    struct Fault {
        enum class Kind { Flip, ProgramFail, EraseFail, Bad } kind = Kind::Flip;
        uint64_t page = ~0ull, block = ~0ull;
        uint32_t byte = 0;
        unsigned bits = 1;
        uint64_t count = 1;  // 0: every time
    };

    Fault parse_fault(const std::string& text) const;
    void command(uint8_t cmd);
    void address(uint8_t a);
    void data_in(uint8_t b);
    uint8_t data_out();
    bool small_page() const { return geometry().page_size <= 512; }
    unsigned column_cycles() const { return small_page() ? 1 : 2; }
    unsigned row_cycles() const;
    const nand::Geometry& geometry() const { return cells_->geometry(); }
    uint32_t column_from(size_t first) const;
    uint64_t row_from(size_t first) const;
    void load_page(uint64_t page, uint32_t column);
    void program();
    void erase();
    bool take(Fault::Kind kind, uint64_t page, uint64_t block);
    void apply_flips(uint64_t page, bool programmed_now);
    void busy_for(Cycle c) { ready_at_ = clock_.now() + c; }
    bool ready() const { return clock_.now() >= ready_at_; }

    const Clock& clock_;
    std::unique_ptr<nand::FlashImage> cells_;
    std::array<uint8_t, 8> id_{};
    bool unstable_id_ = false;
    unsigned id_reads_ = 0;
    bool onfi_ = false;
    unsigned onfi_bad_copies_ = 0;
    uint16_t onfi_revision_ = 0x0006;
    std::vector<Fault> faults_;
    Cycle t_read_, t_prog_, t_erase_, t_reset_;

    bool enabled_ = false;
    uint8_t cmd_ = 0;
    std::vector<uint8_t> addr_;
    uint32_t pointer_ = 0;           // small pages: the area the next read or program starts in
    std::vector<uint8_t> page_reg_;  // page data then OOB
    uint64_t reg_page_ = 0;
    uint32_t in_col_ = 0;
    std::vector<uint8_t> out_;
    size_t out_pos_ = 0;
    bool status_mode_ = false;
    bool failed_ = false;
    std::array<std::array<uint8_t, 4>, 256> features_{};
    uint8_t feature_addr_ = 0;
    unsigned feature_bytes_ = 0;
    Cycle ready_at_ = 0;
};

}  // namespace qsim::dev
