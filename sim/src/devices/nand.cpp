/*
 * Models a NAND controller: a register file and a one-sector cache in front of the flash images on
 * its chip selects. Writing the start register carries the command out on the cells at once, while
 * the status word hides the outcome until the emulated latency has passed. Programs take the cache
 * and the spare-write registers and add ECC; reads check it, then repair the cache or report
 * through the host interface. Injected failures, hangs and power cuts are consulted before a
 * command touches the cells, whereas bit flips are put into the cells themselves.
 */
#include "nand.h"

#include "regs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qsim::dev {

using nand::ChipInfo;
using nand::FlashImage;
using nand::kSectorSize;

namespace {

constexpr uint32_t kReady = 0x80000000, kFlashReady = 0x40000000, kCacheValid = 0x20000000,
                   kSpareValid = 0x10000000, kFailed = 0x00000001;
constexpr uint32_t kReadEccEnable = 0xA0000000;  // ACC bits 31 and 29
constexpr int kNopMessages = 20;

[[noreturn]] void bad_fault(const std::string& text, const std::string& why) {
    throw std::invalid_argument("NAND fault \"" + text + "\": " + why);
}

uint64_t fault_number(const std::string& text, const std::string& key, const std::string& v) {
    // strtoull sets errno on overflow but does not clear it, so it must be zero beforehand. A
    // leading minus is refused by hand because strtoull would wrap it to a huge value. Base 0 also
    // takes 0x and octal numbers.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0) bad_fault(text, key + " needs a number, not \"" + v + "\"");
    return n;
}

}  // namespace

// One parsed fault together with its running counters: the entry in faults_ is changed as commands
// hit it. page and block stay empty when not given, and a stuck fault or a cut with neither
// applies to the whole chip select.
struct NandController::Fault {
    enum class Kind { Flip, ProgramFail, EraseFail, Stuck, Bad, Cut } kind;
    enum class Op { Read, Program, Erase, Any } op = Op::Any;
    enum class CutMode { Before, Half, After } mode = CutMode::Half;
    int cs = 0;
    std::optional<uint64_t> page, block;
    unsigned sector = 0;
    unsigned bits = 1;
    uint64_t count = 1;  // operations it still hits; 0 = every one
    uint64_t after = 1;  // cut: the operation it hits, counted from arming
    // Matching operations met since arming; only cuts advance it.
    uint64_t seen = 0;
    std::string text;

    // Identification and reset match nothing, not even Any; start() finishes both before it looks
    // at faults.
    bool matches_op(uint8_t code) const {
        switch (op) {
        case Op::Read: return code == kReadSector || code == kReadSpare;
        case Op::Program: return code == kProgramSector || code == kProgramSpare;
        case Op::Erase: return code == kErase;
        case Op::Any: return code == kReadSector || code == kReadSpare || code == kProgramSector ||
                             code == kProgramSpare || code == kErase;
        }
        return false;
    }
    bool matches_place(const Target& t, uint8_t code) const {
        if (t.cs != cs) return false;
        // A fault tied to a page does not match an erase, though the erase covers that page:
        // "stuck,page=70" holds up reads and programs of page 70 but not the erase of its block.
        if (page && (code == kErase || *page != t.page)) return false;
        if (block && *block != t.block) return false;
        return true;
    }
};

std::string NandController::fault_help() {
    return R"(    flip,page=P[,sector=S][,bits=K]
                        flip K data bits (1) of sector S (0) of page P: now if
                        the sector holds data, else right after its next program
    program-fail,page=P|block=B[,count=N]
                        the next N (1; 0 = all) programs there report failure
                        and change nothing
    erase-fail,block=B[,count=N]
                        the next N (1) erases of block B fail
    stuck[,op=read|program|erase|any][,page=P|block=B][,count=N]
                        matching commands never become ready (N = 0, forever)
    bad,block=B         block B is bad from the factory: markers in the OOB of
                        its marker pages, and every program and erase fails
    cut,after=N[,op=program|erase|any][,mode=half|before|after]
                        the power fails during the Nth program or erase from
                        now on: half of it done (every other byte of a
                        program's data and spare bytes, the first half of an
                        erased block's pages), none of it, or all of it; the
                        run then ends as "power-cut"
    Every fault takes cs=C for a chip on another chip select (0).
)";
}

NandController::NandController(const NandOptions& opts, const Clock& clock, RunControl& run, HostInterface& hif)
    : clock_(clock), run_(run), hif_(hif) {
    for (int cs = 0; cs < kChipSelects; ++cs) {
        const NandOptions::Slot& slot = opts.cs[static_cast<size_t>(cs)];
        std::unique_ptr<FlashImage> cells;
        if (!slot.image.empty()) {
            if (!slot.chip.empty())
                throw std::invalid_argument("chip select " + std::to_string(cs) +
                                            " has both an image and a chip kind; the image describes its chip");
            cells = FlashImage::open(slot.image, opts.snapshot ? FlashImage::Mode::Snapshot : FlashImage::Mode::ReadWrite);
        } else if (!slot.chip.empty() || cs == 0) {
            // Chip select 0 gets a blank default chip when nothing is configured, because the
            // register defaults below are read from it without a check. Other selects stay empty.
            cells = FlashImage::blank(nand::chip_by_key(slot.chip.empty() ? "k9f1g08" : slot.chip));
        }
        if (cells) {
            // Must come before the move, which leaves cells empty. The counts start at 0 even for
            // an image that already holds data.
            chips_[static_cast<size_t>(cs)].programs.assign(cells->geometry().pages(), 0);
            chips_[static_cast<size_t>(cs)].cells = std::move(cells);
        }
    }
    const ChipInfo& boot = chips_[0].cells->info();
    regs_[kRevision / 4] = 0x00000302;
    regs_[kCsSelect / 4] = 0x40000100;
    regs_[kAccControl / 4] = boot.acc;
    regs_[kNandConfig / 4] = boot.config;
    // With a threshold of 1, one corrected bit is enough to raise the corrected status in
    // read_sector().
    regs_[kCorrThreshold / 4] = 1;
    // A NAND program can only turn ones into zeros, so all ones leave the spare bytes as they are
    // until the kernel sets them.
    for (unsigned k = 0; k < 4; ++k) regs_[kSpareWrite / 4 + k] = 0xFFFFFFFF;
    // Only chip select 0 sits in the boot window.
    regs_[kCsXor / 4] = boot.boot_xor ? 1 : 0;

    if (!opts.latency.empty()) {
        static const struct {
            const char* name;
            std::initializer_list<uint8_t> codes;
        } kOps[] = {{"read", {kReadSector}}, {"spare", {kReadSpare}},   {"program", {kProgramSector, kProgramSpare}},
                    {"erase", {kErase}},    {"id", {kReadId}},          {"reset", {kReset}}};
        size_t at = 0;
        // The test includes the end of the string so that an empty item after a trailing comma is
        // still looked at, and refused. After the last item at is one past the end.
        while (at <= opts.latency.size()) {
            const size_t comma = std::min(opts.latency.find(',', at), opts.latency.size());
            const std::string item = opts.latency.substr(at, comma - at);
            const size_t eq = item.find('=');
            const std::string name = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
            size_t n = 0;
            while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
            const std::string unit = value.substr(n);
            // Units per second; 0 marks an unknown or missing unit.
            const uint64_t per = unit == "s" ? 1 : unit == "ms" ? 1000 : unit == "us" ? 1000000 : 0;
            if (n == 0 || per == 0)
                throw std::invalid_argument("--nand-latency: \"" + item + "\" needs a time such as read=25us");
            // Multiplied before the division, so small times are not rounded away: 25us at 400 MHz
            // is 25 * 400,000,000 / 1,000,000 = 10,000 cycles.
            const Cycle cycles = std::strtoull(value.substr(0, n).c_str(), nullptr, 10) * clock_.hz() / per;
            bool known = false;
            for (const auto& op : kOps)
                if (name == op.name) {
                    // One name can cover several codes: "program" sets both the sector and the
                    // spare command.
                    for (uint8_t c : op.codes) latency_[c] = cycles;
                    known = true;
                }
            if (!known)
                throw std::invalid_argument("--nand-latency: unknown command \"" + name +
                                            "\" (read, spare, program, erase, id, reset)");
            at = comma + 1;
        }
    }
    // Comes last because parsing checks each fault against the chips opened above, and a flip or a
    // bad block changes their cells right away.
    for (const std::string& f : opts.faults) inject(f);
}

// Defined below Fault, since destroying the list of faults needs the complete type.
NandController::~NandController() = default;

// Turns a description into a Fault, checking it against the chips present, and throws on the first
// problem. It changes no state, which is what lets validate_fault() use it as a dry run.
NandController::Fault NandController::parse_fault(const std::string& text) const {
    Fault f{};
    f.text = text;
    const size_t comma = text.find(',');
    const std::string kind = text.substr(0, comma);
    // A stuck fault starts with count 0, meaning forever, unless count= says otherwise; the other
    // kinds keep 1.
    if (kind == "flip") f.kind = Fault::Kind::Flip;
    else if (kind == "program-fail") f.kind = Fault::Kind::ProgramFail;
    else if (kind == "erase-fail") f.kind = Fault::Kind::EraseFail;
    else if (kind == "stuck") f.kind = Fault::Kind::Stuck, f.count = 0;
    else if (kind == "bad") f.kind = Fault::Kind::Bad;
    else if (kind == "cut") f.kind = Fault::Kind::Cut;
    else bad_fault(text, "unknown kind (flip, program-fail, erase-fail, stuck, bad, cut)");

    bool has_after = false;
    // at rests on the comma before the item being read. Without a comma it is npos from the start
    // and the loop is skipped, leaving the checks below to refuse kinds that need settings.
    for (size_t at = comma; at != std::string::npos;) {
        const size_t next = text.find(',', at + 1);
        const std::string item = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        at = next;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) bad_fault(text, "\"" + item + "\" is not key=value");
        const std::string key = item.substr(0, eq), v = item.substr(eq + 1);
        if (key == "op") {
            if (v == "read") f.op = Fault::Op::Read;
            else if (v == "program") f.op = Fault::Op::Program;
            else if (v == "erase") f.op = Fault::Op::Erase;
            else if (v == "any") f.op = Fault::Op::Any;
            else bad_fault(text, "op is read, program, erase or any");
        } else if (key == "mode") {
            if (v == "half") f.mode = Fault::CutMode::Half;
            else if (v == "before") f.mode = Fault::CutMode::Before;
            else if (v == "after") f.mode = Fault::CutMode::After;
            else bad_fault(text, "mode is half, before or after");
        } else {
            const uint64_t n = fault_number(text, key, v);
            // Clamped before the cast so that a huge number cannot wrap onto a valid chip select:
            // 4294967296 would become 0. The clamped value fails the check below. sector and bits
            // are limited for the same reason.
            if (key == "cs") f.cs = static_cast<int>(std::min<uint64_t>(n, kChipSelects));
            else if (key == "page") f.page = n;
            else if (key == "block") f.block = n;
            else if (key == "sector") f.sector = static_cast<unsigned>(std::min<uint64_t>(n, 1u << 20));
            else if (key == "bits") f.bits = static_cast<unsigned>(std::min<uint64_t>(n, 1u << 20));
            else if (key == "count") f.count = n;
            else if (key == "after") f.after = n, has_after = true;
            else bad_fault(text, "unknown key \"" + key + "\"");
        }
    }

    // Has to precede the geometry lookup, which needs a chip on this select.
    if (f.cs >= kChipSelects || !chips_[static_cast<size_t>(f.cs)].cells)
        bad_fault(text, "no chip on chip select " + std::to_string(f.cs));
    const nand::Geometry& g = chips_[static_cast<size_t>(f.cs)].cells->geometry();
    if (f.page && *f.page >= g.pages()) bad_fault(text, "the chip has " + std::to_string(g.pages()) + " pages");
    if (f.block && *f.block >= g.blocks) bad_fault(text, "the chip has " + std::to_string(g.blocks) + " blocks");
    if (f.page && f.block) bad_fault(text, "give page or block, not both");
    switch (f.kind) {
    case Fault::Kind::Flip:
        if (!f.page) bad_fault(text, "flip needs page=");
        if (f.sector >= g.page_size / kSectorSize) bad_fault(text, "the page has fewer sectors");
        if (f.bits == 0 || f.bits > kSectorSize) bad_fault(text, "bits is 1 to 512");
        break;
    case Fault::Kind::ProgramFail:
        if (!f.page && !f.block) bad_fault(text, "program-fail needs page= or block=");
        // Set after the settings are read, so an op= given with this kind has no effect;
        // erase-fail does the same.
        f.op = Fault::Op::Program;
        break;
    case Fault::Kind::EraseFail:
        if (!f.block) bad_fault(text, "erase-fail needs block=");
        f.op = Fault::Op::Erase;
        break;
    case Fault::Kind::Bad:
        if (!f.block) bad_fault(text, "bad needs block=");
        break;
    case Fault::Kind::Cut:
        // has_after tells a given after=1 from the default of 1, so that a bare "cut" is refused
        // instead of striking the first operation.
        if (!has_after || f.after == 0) bad_fault(text, "cut needs after=N with N from 1");
        if (f.op == Fault::Op::Read) bad_fault(text, "a cut counts programs and erases");
        break;
    case Fault::Kind::Stuck: break;
    }
    return f;
}

void NandController::validate_fault(const std::string& text) const { (void)parse_fault(text); }

void NandController::inject(const std::string& text) {
    Fault f = parse_fault(text);
    Chip& chip = chips_[static_cast<size_t>(f.cs)];
    if (f.kind == Fault::Kind::Bad) {
        // A bad block is recorded in the chip's image, not in faults_; fails() asks the image
        // about it.
        chip.cells->mark_factory_bad(*f.block);
        return;
    }
    if (f.kind == Fault::Kind::Flip) {
        const nand::Geometry& g = chip.cells->geometry();
        // Built while f is still intact, since the next line moves it away. The block follows from
        // the page: page 130 with 64 pages to a block is in block 2.
        const Target t{f.cs, &chip, *f.page, *f.page / g.pages_per_block, f.sector};
        faults_.push_back(std::move(f));
        // The fault must already be in the list, as apply_flips() searches it. If the sector is
        // still erased the fault stays there and waits for a program.
        apply_flips(t, false);
        return;
    }
    faults_.push_back(std::move(f));
}

// Errors are printed and not passed on, so that one chip that cannot be written does not keep the
// others from being synced.
void NandController::flush() {
    for (Chip& c : chips_) {
        if (!c.cells) continue;
        try {
            c.cells->sync();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qsim: nand: %s\n", e.what());
        }
    }
}

// ---- registers ----------------------------------------------------------

uint32_t NandController::spare_word(const std::array<uint8_t, 16>& b, unsigned k) const {
    // The first spare byte is the top of the word, the reverse of the cache words: bytes 12 34 56
    // 78 read as 0x12345678 here but as 0x78563412 from the cache.
    return uint32_t{b[4 * k]} << 24 | uint32_t{b[4 * k + 1]} << 16 | uint32_t{b[4 * k + 2]} << 8 | b[4 * k + 3];
}

uint32_t NandController::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    uint32_t word = 0;
    if (l.word >= kCache && l.word < kSize) {
        const uint32_t o = l.word - kCache;
        word = uint32_t{cache_[o]} | uint32_t{cache_[o + 1]} << 8 | uint32_t{cache_[o + 2]} << 16 |
               uint32_t{cache_[o + 3]} << 24;
    } else if (l.word >= kSpareRead && l.word < kSpareRead + 16) {
        word = spare_word(spare_read_, (l.word - kSpareRead) / 4);
    } else if (l.word == kStatus) {
        // The outcome is already in done_status_, but the word reads 0 until the latency has
        // passed. After a stuck command it stays 0 until another command is started.
        word = (stuck_ || clock_.now() < ready_at_) ? 0 : done_status_;
    } else if (l.word / 4 < regs_.size()) {
        word = regs_[l.word / 4];
    }
    return lane_read(l, word);
}

void NandController::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kCache && l.word < kSize) {
        const uint32_t o = l.word - kCache;
        uint32_t w = uint32_t{cache_[o]} | uint32_t{cache_[o + 1]} << 8 | uint32_t{cache_[o + 2]} << 16 |
                     uint32_t{cache_[o + 3]} << 24;
        // Merged into the old word so that a byte or halfword write leaves its neighbours in the
        // cache alone.
        w = lane_merge(l, w, value);
        for (unsigned i = 0; i < 4; ++i) cache_[o + i] = static_cast<uint8_t>(w >> (8 * i));
        return;
    }
    switch (l.word) {
    case kRevision:
    case kStatus:
    case kDeviceId:
    case kDeviceIdExt:
        return;  // read-only
    default:
        if (l.word >= kSpareRead && l.word < kSpareRead + 16) return;
        if (l.word / 4 >= regs_.size()) return;
        regs_[l.word / 4] = lane_merge(l, regs_[l.word / 4], value);
        // The code is taken from the top byte after merging, so a write of any width to this word
        // starts a command.
        if (l.word == kCmdStart) start(static_cast<uint8_t>(regs_[kCmdStart / 4] >> 24));
    }
}

// ---- commands -----------------------------------------------------------

std::optional<NandController::Target> NandController::target() {
    // The extension register holds the chip select in bits 16-18 and address bits 32-47 below
    // them.
    const uint32_t ext = regs_[kCmdExtAddr / 4];
    const int cs = static_cast<int>((ext >> 16) & 7);
    Chip& chip = chips_[static_cast<size_t>(cs)];
    if (!chip.cells) return std::nullopt;
    const nand::Geometry& g = chip.cells->geometry();
    // Addresses beyond the chip wrap around. With 2048-byte pages, 64 to a block, and 512-byte
    // sectors, address 0x20A00 is page 65, block 1, sector 1.
    const uint64_t addr = (uint64_t{ext & 0xFFFF} << 32 | regs_[kCmdAddr / 4]) % g.chip_size();
    return Target{cs, &chip, addr / g.page_size, addr / g.block_size(),
                  static_cast<unsigned>((addr % g.page_size) / kSectorSize)};
}

void NandController::start(uint8_t code) {
    // A new command ends the hang of a stuck one, unless a fault sets it again below.
    stuck_ = false;
    // Starts out as success; fails() adds the failure bit later, so this must be set before any
    // command is dispatched.
    done_status_ = kReady | kFlashReady;
    // Only the status is delayed. The cells, the cache and the ID registers change right here, and
    // codes beyond the table take no time.
    ready_at_ = clock_.now() + (code < latency_.size() ? latency_[code] : 0);
    if (code == kReadId) {
        read_id();
        return;
    }
    if (code == kReset) return;
    const std::optional<Target> t = target();
    switch (code) {
    case kReadSector:
    case kReadSpare:
        // Set before the chip is looked for, so a read from an empty chip select also reports
        // valid data while the cache keeps its old contents.
        done_status_ |= code == kReadSector ? kCacheValid | kSpareValid : kSpareValid;
        if (t && fails(code, *t)) return;
        if (t) read_sector(*t, code == kReadSpare);
        return;
    case kProgramSector:
    case kProgramSpare:
        if (!t) return;
        if (fails(code, *t)) return;
        // Comes after fails() because it counts the operation: a program that fails does not bring
        // a pending cut any closer.
        if (power_cut(code, *t)) return;
        program(*t, code == kProgramSpare);
        return;
    case kErase:
        if (!t) return;
        if (fails(code, *t)) return;
        if (power_cut(code, *t)) return;
        erase(*t);
        return;
    default:
        std::fprintf(stderr, "qsim: nand: unknown command code %u ignored\n", code);
    }
}

void NandController::read_id() {
    const int cs = static_cast<int>((regs_[kCmdExtAddr / 4] >> 16) & 7);
    const Chip& chip = chips_[static_cast<size_t>(cs)];
    if (!chip.cells) {
        // An empty chip select identifies itself as all zeros, replacing the ID left by an earlier
        // chip.
        regs_[kDeviceId / 4] = regs_[kDeviceIdExt / 4] = 0;
        return;
    }
    const auto& id = chip.cells->info().id;
    regs_[kDeviceId / 4] = uint32_t{id[0]} << 24 | uint32_t{id[1]} << 16 | uint32_t{id[2]} << 8 | id[3];
    regs_[kDeviceIdExt / 4] = uint32_t{id[4]} << 24;
}

bool NandController::fails(uint8_t code, const Target& t) {
    const bool is_program = code == kProgramSector || code == kProgramSpare;
    // Tested before the fault list, so a command on a factory-bad block does not use up the count
    // of an injected fault. Reads are let through, which keeps the bad-block markers readable.
    if ((is_program || code == kErase) && t.chip->cells->factory_bad(t.block)) {
        done_status_ |= kFailed;
        return true;
    }
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault& f = *it;
        const bool kind = f.kind == Fault::Kind::Stuck || f.kind == Fault::Kind::ProgramFail ||
                          f.kind == Fault::Kind::EraseFail;
        // Flips and cuts share the list but are handled elsewhere. The first fault that matches
        // decides the outcome, and only its count goes down.
        if (!kind || !f.matches_op(code) || !f.matches_place(t, code)) continue;
        if (f.kind == Fault::Kind::Stuck) stuck_ = true;
        else done_status_ |= kFailed;
        // A count of 0 lasts forever. With count=2 the first hit leaves 1 and the second removes
        // the entry; f and it are invalid after that, so the function must return at once.
        if (f.count && --f.count == 0) faults_.erase(it);
        return true;
    }
    return false;
}

bool NandController::power_cut(uint8_t code, const Target& t) {
    for (Fault& f : faults_) {
        // The increment stands last in the chain, so only operations of the right kind on this
        // chip select are counted. With after=3 the first two give 1 and 2 and move on, and the
        // third strikes.
        if (f.kind != Fault::Kind::Cut || f.cs != t.cs || !f.matches_op(code) || ++f.seen < f.after) continue;
        const nand::Geometry& g = t.chip->cells->geometry();
        std::string what;
        if (code == kErase) {
            if (f.mode == Fault::CutMode::After) t.chip->cells->erase(t.block);
            else if (f.mode == Fault::CutMode::Half) t.chip->cells->erase(t.block, 0, g.pages_per_block / 2);
            what = "erase of block " + std::to_string(t.block);
        } else {
            // A finished program takes the normal path, with its program count and flips; a
            // half-done one only stores its bytes.
            if (f.mode == Fault::CutMode::After) program(t, code == kProgramSpare);
            else if (f.mode == Fault::CutMode::Half) store(t, code == kProgramSpare, true);
            what = std::string(code == kProgramSpare ? "spare program" : "program") + " of page " +
                   std::to_string(t.page) + " sector " + std::to_string(t.sector);
        }
        // The status never turns ready again for this command, so the kernel cannot take it as
        // finished. The images are synced before the run is stopped, so that files opened for
        // writing hold the state the cut left.
        stuck_ = true;
        flush();
        run_.stop(Ending::PowerCut, 0,
                  "power cut during the " + what + " on CS" + std::to_string(t.cs) + ", operation " +
                      std::to_string(f.seen) + " (" + f.text + ")");
        return true;
    }
    return false;
}

unsigned NandController::slice_size(uint64_t block) const {
    // Worked out from the register at each use, so a write to ACC control changes the spare layout
    // from the next command on.
    return ChipInfo::slice(regs_[kAccControl / 4], block);
}

std::vector<uint8_t> NandController::slice_bytes(const Target& t) const {
    const nand::Geometry& g = t.chip->cells->geometry();
    const unsigned s = slice_size(t.block);
    // At least 16 bytes, because read_sector() copies that many whatever the slice size. Bytes
    // past the end of the OOB stay 0xFF.
    std::vector<uint8_t> b(std::max(s, 16u), 0xFF);
    // Slices lie one after another in the OOB: with 16-byte slices, sector 2 starts at OOB byte
    // 32.
    const uint32_t at = t.sector * s;
    if (at < g.oob_size) {
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(b.size()), g.oob_size - at);
        t.chip->cells->read(t.page, g.page_size + at, std::span(b).first(n));
    }
    return b;
}

void NandController::read_sector(const Target& t, bool spare_only) {
    const std::vector<uint8_t> slice = slice_bytes(t);
    std::copy_n(slice.begin(), spare_read_.size(), spare_read_.begin());
    if (spare_only) return;
    // The raw data goes into the cache first, so it is what the kernel finds when checking is off
    // or the errors cannot be corrected.
    t.chip->cells->read(t.page, t.sector * kSectorSize, cache_);

    const uint32_t acc = regs_[kAccControl / 4];
    const nand::SectorLayout l = nand::sector_layout(acc, t.block);
    // Both enable bits must be set; one of them alone leaves the data unchecked.
    if ((acc & kReadEccEnable) != kReadEccEnable || nand::ecc_bytes(l.level) == 0) return;
    // The level asks for ECC bytes but the slice has no room for them. The message is printed once
    // per controller, not per read.
    if (l.ecc_len == 0) {
        if (!warned_slice_)
            std::fprintf(stderr, "qsim: nand: ECC level %u does not fit %u spare bytes; reads are not checked\n",
                         l.level, l.slice);
        warned_slice_ = true;
        return;
    }
    // Correction works on a copy, and the cache takes it over only when it succeeded, so a failed
    // attempt cannot leave half-changed data there.
    std::array<uint8_t, kSectorSize> data = cache_;
    const nand::EccResult r = nand::ecc_correct(l.level, data, std::span(slice).subspan(l.ecc_offset, l.ecc_len));
    if (r.status == nand::EccStatus::Uncorrectable) {
        hif_.raise(kHifUncorrectable);
    } else if (r.status == nand::EccStatus::Corrected) {
        cache_ = data;
        // The data is repaired whatever the threshold; only the report depends on it. With a
        // threshold of 4, three corrected bits go unmentioned.
        if (static_cast<uint32_t>(r.bits) >= regs_[kCorrThreshold / 4]) hif_.raise(kHifCorrected);
    }
}

// The bytes of one program command go into the cells together: the
// sector's data (none for a spare program) and its OOB slice with the ECC.
// A program cut by a power failure leaves every other byte done.
void NandController::store(const Target& t, bool spare_only, bool half) {
    FlashImage& cells = *t.chip->cells;
    const nand::Geometry& g = cells.geometry();
    const unsigned s = slice_size(t.block);
    std::vector<uint8_t> spare(std::max(s, 16u), 0xFF);
    // Takes the bytes from the top of each register down, matching spare_word() on the way back:
    // byte 5 is in the second word, shifted down by 16.
    for (unsigned i = 0; i < 16; ++i)
        spare[i] = static_cast<uint8_t>(regs_[kSpareWrite / 4 + i / 4] >> (24 - 8 * (i % 4)));
    // A copy, so that a half-done program does not spoil the cache itself.
    std::array<uint8_t, kSectorSize> data = cache_;
    if (spare_only) {
        spare.resize(16);  // the controller moves only these
    } else {
        const nand::SectorLayout l = nand::sector_layout(regs_[kAccControl / 4], t.block);
        // The ECC replaces whatever the spare-write registers held at its place in the slice.
        if (l.ecc_len) nand::ecc_compute(l.level, data, std::span(spare).subspan(l.ecc_offset, l.ecc_len));
    }
    // Runs after the ECC has been computed, so the cells receive a torn sector beside ECC bytes
    // that belong to the whole one. Odd bytes become 0xFF, which programs nothing: 11 22 33 44
    // goes in as 11 FF 33 FF.
    if (half) {
        for (size_t i = 1; i < data.size(); i += 2) data[i] = 0xFF;
        for (size_t i = 1; i < spare.size(); i += 2) spare[i] = 0xFF;
    }
    if (!spare_only) cells.program(t.page, t.sector * kSectorSize, data);
    const uint32_t at = t.sector * s;
    if (at < g.oob_size) {
        // Cut off at the end of the OOB, so that a slice reaching past it does not run out of the
        // page.
        const size_t len = std::min<size_t>(spare.size(), g.oob_size - at);
        cells.program(t.page, g.page_size + at, std::span(spare).first(len));
    }
}

void NandController::program(const Target& t, bool spare_only) {
    store(t, spare_only, false);
    count_program(t);
    // Has to follow the store: the flipped bits must differ from the data the ECC was computed
    // for, or a later read would find nothing to correct.
    apply_flips(t, true);
}

void NandController::erase(const Target& t) {
    FlashImage& cells = *t.chip->cells;
    const nand::Geometry& g = cells.geometry();
    cells.erase(t.block);
    // The limit on programs applies between erases, so the pages of this block start from zero
    // again. With 64 pages to a block, block 2 clears the counts of pages 128 to 191.
    std::fill_n(t.chip->programs.begin() + static_cast<ptrdiff_t>(t.block * g.pages_per_block), g.pages_per_block, 0);
}

void NandController::count_program(const Target& t) {
    uint8_t& n = t.chip->programs[t.page];
    // Stops at 255, since wrapping to 0 would make a page programmed too often look fresh.
    if (n < 255) ++n;
    const uint32_t nop = t.chip->cells->info().nop;
    // A limit of 0 turns the check off. The program has already been carried out; going over the
    // limit only produces a message.
    if (nop && n > nop) {
        // The first 20 violations are printed, the next one announces the silence, and later ones
        // are only counted.
        if (nop_violations_ < kNopMessages)
            std::fprintf(stderr, "qsim: nand: page %llu of CS%d programmed %u times since its erase (NOP %u)\n",
                         static_cast<unsigned long long>(t.page), t.cs, n, nop);
        else if (nop_violations_ == kNopMessages)
            std::fprintf(stderr, "qsim: nand: further NOP violations are not shown\n");
        ++nop_violations_;
    }
}

// Flips land on a sector that holds data: at once, or after its next program.
void NandController::apply_flips(const Target& t, bool programmed_now) {
    FlashImage& cells = *t.chip->cells;
    // No step in the loop header: erase() already returns the entry after the removed one, and the
    // skipped cases advance by themselves.
    for (auto it = faults_.begin(); it != faults_.end();) {
        const Fault& f = *it;
        if (f.kind != Fault::Kind::Flip || f.cs != t.cs || *f.page != t.page || f.sector != t.sector) {
            ++it;
            continue;
        }
        // Right after a program the flip lands without this test, so it also strikes a sector
        // whose data was all 0xFF.
        if (!programmed_now && cells.is_erased(t.page, t.sector * kSectorSize, kSectorSize)) {
            ++it;
            continue;
        }
        cells.flip_sector_bits(t.page, t.sector, f.bits);
        // A flip is used up once it has landed; the changed bits then stay in the cells like any
        // other data.
        it = faults_.erase(it);
    }
}

}  // namespace qsim::dev
