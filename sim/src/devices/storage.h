// A register block that only stores what is written: the blocks the kernel
// programs at boot whose effect this board does not model.
#pragma once

#include "../device.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qsim::dev {

class StorageBlock final : public Device {
public:
    struct Word {
        uint32_t offset;
        uint32_t value;
    };

    // size is in bytes; resets lists the words that do not start at zero;
    // read_zero lists words that read 0 and ignore writes.
    StorageBlock(std::string name, uint32_t size, std::initializer_list<Word> resets = {},
                 std::initializer_list<uint32_t> read_zero = {});

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t size() const { return static_cast<uint32_t>(words_.size() * 4); }

private:
    bool reads_zero(uint32_t word) const;

    std::string name_;
    std::vector<uint32_t> words_;
    std::vector<uint32_t> read_zero_;
};

}  // namespace qsim::dev
