// Physical memory: the DRAM (with the decoded-code pages that shadow it) and
// the bus that routes every other physical address to a device window.
#pragma once

#include "board.h"
#include "insn.h"
#include "jit.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qsim {

// DRAM0: the part below 256 MB at physical 0, the rest at 0x20000000.
class Ram {
public:
    static constexpr uint32_t kHighBase = 0x20000000;
    static constexpr uint32_t kLowMax = 256u << 20;
    // Page flags: the page has decoded code / holds a thread's linked word.
    static constexpr uint8_t kCode = 1, kLinked = 2;

    explicit Ram(uint32_t megabytes);
    ~Ram();
    Ram(const Ram&) = delete;
    Ram& operator=(const Ram&) = delete;

    uint32_t low_size() const { return low_; }
    uint32_t high_size() const { return high_; }
    size_t size() const { return size_t{low_} + high_; }

    // Host address of a physical address, or nullptr outside DRAM.
    uint8_t* host(uint32_t pa) const {
        if (pa < low_) return base_ + pa;
        const uint32_t o = pa - kHighBase;
        return o < high_ ? base_ + low_ + o : nullptr;
    }
    // Bytes from pa to the end of its part of DRAM (0 outside DRAM).
    uint32_t span(uint32_t pa) const;
    uint32_t page_index(const uint8_t* host) const {
        return static_cast<uint32_t>((host - base_) >> kPageShift);
    }
    uint32_t physical(uint32_t page_index) const;

    uint8_t& flags(uint32_t page) { return flags_[page]; }
    // The decoded page shadowing a DRAM page, created on first use.
    CodePage& code_page(uint32_t page);
    CodePage* code_page_if(uint32_t page) const { return code_[page].get(); }
    // Forgets the decoded form of the word at this offset of a page with
    // code, and any translated run that covers it.  Once no decoded word is
    // left the page is plain data again: stores to it take the fast path
    // (a page that held code and then became a buffer would otherwise pay
    // at every store), until a word of it is decoded again.
    void invalidate_word(uint32_t page, uint32_t offset) {
        CodePage& p = *code_[page];
        const uint32_t idx = (offset & (kPageSize - 1)) >> 2;
        Insn& w = p.insns[idx];
        if (w.fn != op_decode) {
            if (p.runs && jit::is_head(w)) --p.runs;
            w = kUndecoded;
            --p.decoded;
        }
        if (p.runs) [[unlikely]]
            forget_runs_over(p, idx);
        if (p.decoded == 0) flags_[page] &= static_cast<uint8_t>(~kCode);
    }
    // A word of the page has just been decoded: stores to it must be seen.
    void word_decoded(CodePage& p) {
        if (p.decoded++ == 0) flags_[p.index] |= kCode;
    }
    // A run head given back to the threaded handlers.
    static void run_dropped(CodePage& p) { --p.runs; }

    // Translation of straight-line runs to host code (off by default).
    void enable_jit();
    bool jit() const { return jit_; }
    // Forgets every translated run (their code is about to be reused).
    void forget_runs();

private:
    void forget_runs_over(CodePage& p, uint32_t idx);

    uint8_t* base_ = nullptr;
    bool jit_ = false;
    uint32_t low_ = 0, high_ = 0;
    std::vector<uint8_t> flags_;
    std::vector<std::unique_ptr<CodePage>> code_;
};

// Device windows of the physical address space.
class PhysBus final : public Bus {
public:
    struct Window {
        uint32_t base, size;
        Device* dev;
    };

    void map(uint32_t base, uint32_t size, Device& dev) override;
    const Window* find(uint32_t pa) const;
    const std::vector<Window>& windows() const { return windows_; }

private:
    std::vector<Window> windows_;  // sorted by base, never overlapping
    mutable const Window* last_ = nullptr;
};

}  // namespace qsim
