/*
 * Reserves host memory for the guest's DRAM, keeps the decoded words that shadow its pages, and
 * finds the device window for a physical address. Pages are numbered by their offset in the one
 * host mapping, so the low and high parts join there although their physical addresses do not. A
 * page's decoded count, run count and kCode flag must change together.
 */
#include "memory.h"

#include "jit.h"

#include <sys/mman.h>

#include <algorithm>
#include <stdexcept>

namespace qsim {

Ram::Ram(uint32_t megabytes) {
    // Widened before the shift, or 4096 MB would wrap to 0.
    const uint64_t bytes = uint64_t{megabytes} << 20;
    if (megabytes == 0 || bytes > 2 * uint64_t{kLowMax})
        throw std::invalid_argument("DRAM0 must be 1 to 512 MB");
    low_ = static_cast<uint32_t>(std::min<uint64_t>(bytes, kLowMax));
    high_ = static_cast<uint32_t>(bytes - low_);
    // Anonymous pages cost nothing until the guest touches them.
    void* p = mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot reserve host memory for DRAM0");
    base_ = static_cast<uint8_t*>(p);
    flags_.assign(size() >> kPageShift, 0);
    code_.resize(size() >> kPageShift);
}

Ram::~Ram() {
    if (jit_) jit::detach(this);
    munmap(base_, size());
}

void Ram::enable_jit() {
    if (jit_ || !jit::available()) return;
    jit_ = true;
    jit::attach(this);
}

void Ram::forget_runs() {
    for (auto& p : code_) {
        if (!p || !p->runs) continue;
        for (uint32_t i = 0; i < kPageInsns; ++i)
            if (jit::is_head(p->insns[i])) {
                p->insns[i] = kUndecoded;
                --p->decoded;
            }
        p->runs = 0;
        if (p->decoded == 0) flags_[p->index] &= static_cast<uint8_t>(~kCode);
    }
}

void Ram::forget_runs_over(CodePage& p, uint32_t idx) {
    // A run covers at most kMaxRun words, so no earlier head can reach idx; the word at idx itself
    // is left to the caller. A head at word 4 with rs 3 covers words 4 to 6: a store to word 6
    // drops it, one to word 7 does not.
    const uint32_t first = idx >= jit::kMaxRun ? idx - jit::kMaxRun + 1 : 0;
    for (uint32_t i = first; i < idx; ++i)
        if (jit::is_head(p.insns[i]) && i + p.insns[i].rs > idx) {
            p.insns[i] = kUndecoded;
            --p.decoded;
            --p.runs;
        }
}

uint32_t Ram::span(uint32_t pa) const {
    if (pa < low_) return low_ - pa;
    // Below kHighBase this wraps to a value far above high_, so the hole between the two parts
    // yields 0.
    const uint32_t o = pa - kHighBase;
    return o < high_ ? high_ - o : 0;
}

uint32_t Ram::physical(uint32_t page) const {
    const uint32_t off = page << kPageShift;
    return off < low_ ? off : kHighBase + (off - low_);
}

CodePage& Ram::code_page(uint32_t page) {
    std::unique_ptr<CodePage>& p = code_[page];
    if (!p) {
        p = std::make_unique<CodePage>();
        std::fill(p->insns, p->insns + kPageInsns, kUndecoded);
        std::fill(p->insns + kPageInsns, std::end(p->insns), kPageEnd);
        p->host = base_ + (size_t{page} << kPageShift);
        p->index = page;
    }
    return *p;
}

void PhysBus::map(uint32_t base, uint32_t size, Device& dev) {
    if (size == 0 || uint64_t{base} + size > (uint64_t{1} << 32))
        throw std::invalid_argument(std::string("bad window for ") + dev.name());
    auto at = std::lower_bound(windows_.begin(), windows_.end(), base,
                               [](const Window& w, uint32_t b) { return w.base < b; });
    if ((at != windows_.end() && at->base < base + size) ||
        (at != windows_.begin() && std::prev(at)->base + std::prev(at)->size > base))
        throw std::invalid_argument(std::string("window of ") + dev.name() + " overlaps another device");
    windows_.insert(at, Window{base, size, &dev});
    // The insert may move the elements that the cached pointer refers to.
    last_ = nullptr;
}

const PhysBus::Window* PhysBus::find(uint32_t pa) const {
    // An address below the base wraps to a difference no smaller than the size, so one compare
    // checks both ends.
    if (last_ && pa - last_->base < last_->size) return last_;
    auto at = std::upper_bound(windows_.begin(), windows_.end(), pa,
                               [](uint32_t a, const Window& w) { return a < w.base; });
    if (at == windows_.begin()) return nullptr;
    const Window& w = *std::prev(at);
    if (pa - w.base >= w.size) return nullptr;
    last_ = &w;
    return &w;
}

}  // namespace qsim
