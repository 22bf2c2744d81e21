#include "rawnand.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace qsim::dev {

namespace {

using nand::FlashImage;

[[noreturn]] void bad_setting(const std::string& what) {
    throw std::invalid_argument("--raw-nand: " + what + "\n" + RawNand::settings_help());
}

[[noreturn]] void bad_fault(const std::string& text, const std::string& why) {
    throw std::invalid_argument("raw NAND fault \"" + text + "\": " + why);
}

uint64_t number(const std::string& v, const std::string& what, void (*fail)(const std::string&)) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0' || errno != 0) fail(what + " needs a number, not \"" + v + "\"");
    return n;
}

[[noreturn]] void setting_fail(const std::string& why) { bad_setting(why); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Splits "a=1,b=2" into pairs; items without '=' get an empty value.
std::vector<std::pair<std::string, std::string>> split_settings(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t eq = item.find('=');
        out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        at = comma + 1;
    }
    return out;
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// CRC-16 of the parameter page: polynomial 0x8005, MSB first, seed 0x4F4E.
uint16_t onfi_crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0x4F4E;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    return crc;
}

constexpr uint8_t kCmdRead0 = 0x00, kCmdRead1 = 0x01, kCmdRndOut = 0x05, kCmdPageProg = 0x10, kCmdCacheProg = 0x15,
                  kCmdReadStart = 0x30, kCmdReadOob = 0x50,
                  kCmdErase1 = 0x60, kCmdStatus = 0x70, kCmdStatusMulti = 0x71, kCmdSeqIn = 0x80, kCmdRndIn = 0x85,
                  kCmdReadId = 0x90, kCmdErase2 = 0xD0, kCmdRndOutStart = 0xE0, kCmdParam = 0xEC,
                  kCmdGetFeatures = 0xEE, kCmdSetFeatures = 0xEF, kCmdReset = 0xFF;
constexpr uint8_t kStatusFail = 0x01, kStatusReady = 0x40, kStatusNotProtected = 0x80;

}  // namespace

std::string RawNand::settings_help() {
    return R"(  --raw-nand FILE[,chip=KIND][,id=B0:B1:...][,unstable-id=1][,onfi=1]
             [,onfi-bad=N][,onfi-rev=R]
                        a raw NAND chip on its own latches at 0x10600000 for the
                        generic NAND layer; FILE is opened, or made blank for
                        chip KIND (k9f1g08) when missing ("-": in memory only).
                        id= replaces the ID bytes, unstable-id=1 changes them
                        between reads, onfi=1 answers the ONFI parameter page
                        (its first N copies with a wrong CRC, revision word R)
)";
}

std::string RawNand::fault_help() {
    return R"(    flip,page=P[,byte=B][,bits=K]
                        flip bit 0 of K (1) data bytes from byte B (0) of page P:
                        now if the page holds data, else right after its program
    program-fail,page=P|block=B[,count=N]
                        the next N (1; 0 = all) programs there fail
    erase-fail,block=B[,count=N]
                        the next N (1) erases of block B fail
    bad,block=B         block B is bad from the factory
)";
}

RawNand::RawNand(const RawNandOptions& opts, const Clock& clock) : clock_(clock) {
    std::string chip = "k9f1g08";
    std::vector<std::pair<std::string, std::string>> rest;
    std::string id_text;
    for (const auto& [k, v] : split_settings(opts.settings)) {
        if (k == "chip") chip = v;
        else if (k == "id") id_text = v;
        else if (k == "unstable-id") unstable_id_ = number(v, k, setting_fail) != 0;
        else if (k == "onfi") onfi_ = number(v, k, setting_fail) != 0;
        else if (k == "onfi-bad") onfi_bad_copies_ = static_cast<unsigned>(std::min<uint64_t>(number(v, k, setting_fail), 3));
        else if (k == "onfi-rev") onfi_revision_ = static_cast<uint16_t>(number(v, k, setting_fail));
        else bad_setting("unknown setting \"" + k + "\"");
    }

    if (opts.image.empty() || opts.image == "-") {
        cells_ = FlashImage::blank(nand::chip_by_key(chip));
    } else if (exists(opts.image)) {
        cells_ = FlashImage::open(opts.image, opts.snapshot ? FlashImage::Mode::Snapshot : FlashImage::Mode::ReadWrite);
    } else {
        cells_ = FlashImage::create(opts.image, nand::chip_by_key(chip));
    }

    const auto& info = cells_->info();
    std::copy(info.id.begin(), info.id.end(), id_.begin());
    if (!id_text.empty()) {
        id_.fill(0);
        size_t at = 0;
        for (size_t i = 0; i < id_.size() && at <= id_text.size(); ++i) {
            const size_t colon = std::min(id_text.find(':', at), id_text.size());
            id_[i] = static_cast<uint8_t>(number("0x" + id_text.substr(at, colon - at), "id", setting_fail));
            at = colon + 1;
        }
    }

    const uint64_t hz = clock_.hz();
    t_read_ = hz / 100000;   // 10 us
    t_prog_ = hz / 20000;    // 50 us
    t_erase_ = hz / 5000;    // 200 us
    t_reset_ = hz / 200000;  // 5 us
    page_reg_.assign(geometry().page_stride(), 0xFF);

    for (const std::string& f : opts.faults) inject(f);
}

// The board's own write-back, before this, reported a failure; one thrown
// from here would end the process.
RawNand::~RawNand() {
    try {
        flush();
    } catch (const std::exception&) {
    }
}

void RawNand::flush() {
    if (cells_) cells_->sync();
}

unsigned RawNand::row_cycles() const {
    const uint64_t size = geometry().chip_size();
    if (small_page()) return size > (32ull << 20) ? 3 : 2;
    return size > (128ull << 20) ? 3 : 2;
}

uint32_t RawNand::column_from(size_t first) const {
    uint32_t c = 0;
    for (unsigned i = 0; i < column_cycles() && first + i < addr_.size(); ++i) c |= uint32_t{addr_[first + i]} << (8 * i);
    return c;
}

uint64_t RawNand::row_from(size_t first) const {
    uint64_t r = 0;
    for (unsigned i = 0; i < row_cycles() && first + i < addr_.size(); ++i) r |= uint64_t{addr_[first + i]} << (8 * i);
    return r;
}

std::array<uint8_t, 256> RawNand::onfi_page() const {
    std::array<uint8_t, 256> p{};
    const nand::Geometry& g = geometry();
    std::memcpy(p.data(), "ONFI", 4);
    put16(&p[4], onfi_revision_);
    put16(&p[6], 0);
    std::memset(&p[32], ' ', 32);
    std::memcpy(&p[32], "QSIM", 4);
    const std::string& name = cells_->info().name;
    std::memcpy(&p[44], name.data(), std::min<size_t>(name.size(), 20));
    put32(&p[80], g.page_size);
    put16(&p[84], g.oob_size);
    put32(&p[92], g.pages_per_block);
    put32(&p[96], g.blocks);
    p[100] = 1;
    put16(&p[254], onfi_crc(p.data(), 254));
    return p;
}

bool RawNand::take(Fault::Kind kind, uint64_t page, uint64_t block) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind) continue;
        const bool here = (it->page != ~0ull && it->page == page) || (it->block != ~0ull && it->block == block);
        if (!here) continue;
        if (it->count > 1) --it->count;
        else if (it->count == 1) faults_.erase(it);
        return true;
    }
    return false;
}

void RawNand::apply_flips(uint64_t page, bool programmed_now) {
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->kind != Fault::Kind::Flip || it->page != page) {
            ++it;
            continue;
        }
        const nand::Geometry& g = geometry();
        if (!programmed_now && cells_->is_erased(page, 0, g.page_stride())) {
            ++it;
            continue;
        }
        for (unsigned k = 0; k < it->bits && it->byte + k < g.page_size; ++k) cells_->flip_bit(page, it->byte + k, 0);
        it = faults_.erase(it);
    }
}

RawNand::Fault RawNand::parse_fault(const std::string& text) const {
    Fault f;
    const auto items = split_settings(text);
    if (items.empty()) bad_fault(text, "empty");
    const std::string& kind = items[0].first;
    if (kind == "flip") f.kind = Fault::Kind::Flip;
    else if (kind == "program-fail") f.kind = Fault::Kind::ProgramFail;
    else if (kind == "erase-fail") f.kind = Fault::Kind::EraseFail;
    else if (kind == "bad") f.kind = Fault::Kind::Bad;
    else bad_fault(text, "unknown kind (flip, program-fail, erase-fail, bad)");
    const nand::Geometry& g = geometry();
    for (size_t i = 1; i < items.size(); ++i) {
        const auto& [k, v] = items[i];
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
        if (v.empty() || *end || errno) bad_fault(text, k + " needs a number");
        if (k == "page") f.page = n;
        else if (k == "block") f.block = n;
        else if (k == "byte") f.byte = static_cast<uint32_t>(std::min<unsigned long long>(n, g.page_size));
        else if (k == "bits") f.bits = static_cast<unsigned>(std::min<unsigned long long>(n, g.page_size));
        else if (k == "count") f.count = n;
        else bad_fault(text, "unknown key \"" + k + "\"");
    }
    if (f.page != ~0ull && f.page >= g.pages()) bad_fault(text, "no such page");
    if (f.block != ~0ull && f.block >= g.blocks) bad_fault(text, "no such block");
    if (f.kind == Fault::Kind::Flip && f.page == ~0ull) bad_fault(text, "flip needs page=");
    if ((f.kind == Fault::Kind::EraseFail || f.kind == Fault::Kind::Bad) && f.block == ~0ull)
        bad_fault(text, kind + " needs block=");
    if (f.kind == Fault::Kind::ProgramFail && f.page == ~0ull && f.block == ~0ull)
        bad_fault(text, "program-fail needs page= or block=");
    return f;
}

void RawNand::validate_fault(const std::string& text) const { (void)parse_fault(text); }

void RawNand::inject(const std::string& text) {
    Fault f = parse_fault(text);
    if (f.kind == Fault::Kind::Bad) {
        cells_->mark_factory_bad(f.block);
        return;
    }
    faults_.push_back(f);
    if (f.kind == Fault::Kind::Flip) apply_flips(f.page, false);
}

void RawNand::load_page(uint64_t page, uint32_t column) {
    const nand::Geometry& g = geometry();
    reg_page_ = page % g.pages();
    cells_->read(reg_page_, 0, page_reg_);
    out_ = page_reg_;
    out_pos_ = std::min<size_t>(column, out_.size());
    status_mode_ = false;
    busy_for(t_read_);
}

void RawNand::program() {
    const nand::Geometry& g = geometry();
    const uint64_t page = reg_page_ % g.pages();
    const uint64_t block = page / g.pages_per_block;
    failed_ = cells_->info().factory_bad.end() !=
                  std::find(cells_->info().factory_bad.begin(), cells_->info().factory_bad.end(), block) ||
              take(Fault::Kind::ProgramFail, page, block);
    if (!failed_) {
        cells_->program(page, 0, page_reg_);
        apply_flips(page, true);
    }
    pointer_ = 0;
    busy_for(t_prog_);
}

void RawNand::erase() {
    const nand::Geometry& g = geometry();
    const uint64_t block = (row_from(0) / g.pages_per_block) % g.blocks;
    failed_ = cells_->factory_bad(block) || take(Fault::Kind::EraseFail, ~1ull, block);
    if (!failed_) cells_->erase(block);
    busy_for(t_erase_);
}

void RawNand::command(uint8_t cmd) {
    const nand::Geometry& g = geometry();
    switch (cmd) {
    case kCmdReset:
        out_.clear();
        addr_.clear();
        status_mode_ = false;
        failed_ = false;
        pointer_ = 0;
        cmd_ = cmd;
        busy_for(t_reset_);
        return;
    case kCmdStatus:
    case kCmdStatusMulti:
        status_mode_ = true;
        return;
    case kCmdReadStart:
        if (cmd_ == kCmdRead0 && !small_page()) {
            const uint32_t col = column_from(0);
            load_page(row_from(column_cycles()), col);
        }
        cmd_ = cmd;
        return;
    case kCmdRndOutStart:
        if (cmd_ == kCmdRndOut) {
            out_pos_ = std::min<size_t>(column_from(0), out_.size());
            status_mode_ = false;
        }
        cmd_ = cmd;
        return;
    case kCmdPageProg:
    case kCmdCacheProg:
        if (cmd_ == kCmdSeqIn || cmd_ == kCmdRndIn) program();
        cmd_ = cmd;
        return;
    case kCmdErase2:
        if (cmd_ == kCmdErase1) erase();
        cmd_ = cmd;
        return;
    case kCmdRead0:
    case kCmdRead1:
    case kCmdReadOob:
        if (small_page()) pointer_ = cmd == kCmdRead0 ? 0 : cmd == kCmdRead1 ? 256 : g.page_size;
        break;
    case kCmdSeqIn:
        std::fill(page_reg_.begin(), page_reg_.end(), 0xFF);
        break;
    case kCmdRndIn:
        if (cmd_ != kCmdSeqIn && cmd_ != kCmdRndIn) return;
        break;
    default:
        break;
    }
    status_mode_ = false;
    cmd_ = cmd;
    addr_.clear();
    feature_bytes_ = 0;
}

void RawNand::address(uint8_t a) {
    const nand::Geometry& g = geometry();
    // No command takes more than five cycles; extra ones change nothing.
    if (addr_.size() >= 8) return;
    addr_.push_back(a);
    const size_t n = addr_.size();
    const unsigned cc = column_cycles(), rc = row_cycles();
    switch (cmd_) {
    case kCmdReadId:
        if (n == 1) {
            out_.clear();
            if (a == 0x20) {
                if (onfi_) out_ = {'O', 'N', 'F', 'I'};
                else out_.assign(4, 0);
            } else {
                out_.assign(id_.begin(), id_.end());
                if (unstable_id_ && (id_reads_++ & 1)) out_[1] ^= 0x5A;
            }
            out_pos_ = 0;
        }
        break;
    case kCmdParam:
        if (n == 1) {
            out_.clear();
            for (unsigned copy = 0; copy < 3; ++copy) {
                std::array<uint8_t, 256> p = onfi_ ? onfi_page() : std::array<uint8_t, 256>{};
                if (copy < onfi_bad_copies_) p[254] ^= 0xFF;
                out_.insert(out_.end(), p.begin(), p.end());
            }
            out_pos_ = 0;
            busy_for(t_read_);
        }
        break;
    case kCmdGetFeatures:
        if (n == 1) {
            out_.assign(features_[a].begin(), features_[a].end());
            out_pos_ = 0;
            busy_for(t_read_);
        }
        break;
    case kCmdSetFeatures:
        if (n == 1) {
            feature_addr_ = a;
            feature_bytes_ = 0;
        }
        break;
    case kCmdRead0:
    case kCmdRead1:
    case kCmdReadOob:
        // Small pages start the read with the last address cycle; large
        // pages wait for the read-start command.
        if (small_page() && n == cc + rc) load_page(row_from(cc), pointer_ + column_from(0));
        break;
    case kCmdSeqIn:
        if (n == cc + rc) {
            reg_page_ = row_from(cc) % g.pages();
            in_col_ = (small_page() ? pointer_ : 0) + column_from(0);
        }
        break;
    case kCmdRndIn:
    case kCmdRndOut:
        if (n == cc) in_col_ = column_from(0);
        break;
    default:
        break;
    }
}

void RawNand::data_in(uint8_t b) {
    if (cmd_ == kCmdSetFeatures) {
        if (feature_bytes_ < 4) features_[feature_addr_][feature_bytes_++] = b;
        if (feature_bytes_ == 4) busy_for(t_read_);
        return;
    }
    if (cmd_ != kCmdSeqIn && cmd_ != kCmdRndIn) return;
    if (in_col_ < page_reg_.size()) page_reg_[in_col_] = b;
    ++in_col_;
}

uint8_t RawNand::data_out() {
    if (status_mode_)
        return static_cast<uint8_t>(kStatusNotProtected | (ready() ? kStatusReady : 0) | (failed_ ? kStatusFail : 0));
    if (out_pos_ < out_.size()) return out_[out_pos_++];
    return 0xFF;
}

uint32_t RawNand::read(uint32_t offset, unsigned /*size*/) {
    switch (offset) {
    case kData:
        return data_out();
    case kStatus:
        return ready() ? 1 : 0;
    case kEnable:
        return enabled_ ? 1 : 0;
    default:
        return 0;
    }
}

void RawNand::write(uint32_t offset, uint32_t value, unsigned /*size*/) {
    const uint8_t b = static_cast<uint8_t>(value);
    switch (offset) {
    case kData:
        data_in(b);
        break;
    case kCmd:
        command(b);
        break;
    case kAddr:
        address(b);
        break;
    case kEnable:
        enabled_ = value & 1;
        break;
    default:
        break;
    }
}

Cycle RawNand::read_changes_at(uint32_t offset) const {
    if ((offset == kStatus || (offset == kData && status_mode_)) && !ready()) return ready_at_;
    return kNever;
}

}  // namespace qsim::dev
