/*
 * Turns the text options for NOR banks into configured chips, carries CPU accesses on the external
 * bus to them, and makes chosen flash operations fail. ExternalBus parses the latency options,
 * builds a NorBank per populated chip select, fills in the matching register words and then
 * injects the faults. A bank splits an access into bus cycles and spreads each cycle over the
 * chips that sit side by side in one set. The chips call back into the bank's check(), which
 * compares an operation with the armed faults and returns its outcome. Errors in option texts are
 * thrown as std::invalid_argument with the offending text in the message.
 */
#include "nor.h"

#include "regs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qsim::dev {

using nor::ChipKind;
using nor::Outcome;

namespace {

constexpr uint32_t kDefaultBase = 0x14000000;  // chip select 1; each further one 16 MiB higher
constexpr uint32_t kDefaultSpan = 16u << 20;
constexpr uint32_t kMinWindow = 8u << 10;
// 8 KiB shifted by 15 is 256 MiB, so the size code that ebi_base_size() stores runs from 0 to 15
// and fits in four bits.
constexpr uint32_t kMaxWindow = kMinWindow << 15;

// Leaves by exception, so the code after a failed test can rely on the value having passed it.
[[noreturn]] void bad(const std::string& what, const std::string& why) {
    throw std::invalid_argument(what + ": " + why);
}

// Base 0 lets strtoull read decimal, 0x hex and leading-zero octal: "0x20" is 32 and "010" is 8. A
// single K or M at the very end multiplies by 1024 or 1048576, so "8M" gives 8388608.
uint64_t parse_number(const std::string& what, const std::string& key, const std::string& v) {
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    uint64_t scale = 1;
    if (end && *end && end[1] == '\0') {
        if (*end == 'K' || *end == 'k') scale = 1024, ++end;
        else if (*end == 'M' || *end == 'm') scale = 1024 * 1024, ++end;
    }
    // A leading minus is refused by hand because strtoull would wrap "-1" to a huge value. The
    // limit of 2^40 is divided by the scale before the comparison, so the multiplication below
    // cannot overflow.
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > (uint64_t{1} << 40) / scale)
        bad(what, key + " needs a number, not \"" + v + "\"");
    return n * scale;
}

// Returns microseconds: "2ms" has one digit, the unit "ms" and a factor of 1000, which makes 2000.
// The unit is required, so a bare "0" is refused too.
uint64_t parse_us(const std::string& what, const std::string& key, const std::string& v) {
    size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    const std::string unit = v.substr(n);
    const uint64_t per = unit == "s" ? 1'000'000 : unit == "ms" ? 1000 : unit == "us" ? 1 : 0;
    // Twelve digits at most keep the product in range: 999999999999 s is just under 10^18 us,
    // which fits in 64 bits.
    if (n == 0 || n > 12 || per == 0) bad(what, key + " needs a time such as 16us, 2ms or 1s, not \"" + v + "\"");
    return std::strtoull(v.substr(0, n).c_str(), nullptr, 10) * per;
}

// Calls fn(key, value) for each ",key=value" item after the first word.
template <typename Fn>
std::string split_spec(const std::string& what, const std::string& spec, Fn fn) {
    // Without a comma this is npos: the loop does not run and substr(0, npos) below returns the
    // whole text. An empty item, as a trailing comma leaves behind, has no '=' and is refused.
    const size_t comma = spec.find(',');
    for (size_t at = comma; at != std::string::npos;) {
        const size_t next = spec.find(',', at + 1);
        const std::string item = spec.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        at = next;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) bad(what, "\"" + item + "\" is not key=value");
        fn(item.substr(0, eq), item.substr(eq + 1));
    }
    // The first word comes back after the items have been handled, so a bad key is reported before
    // an unknown chip or fault kind.
    return spec.substr(0, comma);
}

// Replaces a uniform layout by one with eight small boot blocks at one end.
void add_boot_blocks(ChipKind& k, bool top, const std::string& what) {
    // The set test keeps out kinds without a command set; at least two blocks are needed so that
    // one large block remains after the other is cut up.
    if (k.layout.size() != 1 || k.layout[0].blocks < 2 || k.set == nor::CommandSet::None)
        bad(what, "boot= needs a kind with uniform blocks");
    // One large block is cut into eight, so the chip keeps its size: 64 blocks of 64 KiB become 63
    // of 64 KiB and 8 of 8 KiB.
    const nor::Region big{k.layout[0].blocks - 1, k.layout[0].size}, small{8, k.layout[0].size / 8};
    k.layout = top ? std::vector<nor::Region>{big, small} : std::vector<nor::Region>{small, big};
    // Only the 0002 query lists a top-boot chip's regions from the bottom up.
    k.top_boot = top && k.set == nor::CommandSet::Standard;
}

}  // namespace

// Collects the keys first and applies them to the chip kind afterwards, so their order in the text
// does not matter. The steps after that do depend on order: blocks= must come before boot=, which
// cuts one of the new blocks, and the window is sized from the finished kind.
NorBank::Config NorBank::parse(const std::string& spec, int cs) {
    const std::string what = "--nor-chip \"" + spec + "\"";
    Config c;
    std::string boot;
    // Optionals separate a key that was not given from one given as 0; the kind's own value stays
    // unless the key appeared.
    std::optional<uint16_t> id, mfr;
    uint32_t blocks = 0;
    std::string pri;
    std::optional<unsigned> parts, burst, protection, regions;
    bool zero_timeouts = false, x8 = false;
    const std::string key = split_spec(what, spec, [&](const std::string& k, const std::string& v) {
        if (k == "boot") {
            if (v != "top" && v != "bottom") bad(what, "boot is top or bottom");
            boot = v;
            return;
        }
        if (k == "pri") {
            if (v.size() != 3 || v[1] != '.') bad(what, "pri is a version such as 1.3");
            pri = v;
            return;
        }
        if (k == "x8") {
            if (v != "1") bad(what, "x8=1 is the only choice");
            x8 = true;
            return;
        }
        if (k == "timeouts") {
            if (v != "0") bad(what, "timeouts=0 is the only choice");
            zero_timeouts = true;
            return;
        }
        // The keys that take words have returned by now. An oversized window is held at 0xFFFFFFFF
        // and then fails the power-of-two test; a plain cast would turn 8192M into 0, which stands
        // for "choose one".
        const uint64_t n = parse_number(what, k, v);
        if (k == "bus") c.bus = static_cast<unsigned>(n);
        else if (k == "interleave") c.interleave = static_cast<unsigned>(n);
        else if (k == "sets") c.sets = static_cast<unsigned>(n);
        else if (k == "window") c.window = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFF));
        else if (k == "base") c.base = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFF));
        else if (k == "id") id = static_cast<uint16_t>(std::min<uint64_t>(n, 0xFFFF));
        else if (k == "blocks") blocks = static_cast<uint32_t>(std::min<uint64_t>(n, 0x10000));
        else if (k == "mfr") mfr = static_cast<uint16_t>(std::min<uint64_t>(n, 0xFFFF));
        else if (k == "parts") parts = static_cast<unsigned>(std::min<uint64_t>(n, 0xFFFF));
        else if (k == "burst") burst = static_cast<unsigned>(std::min<uint64_t>(n, 0xFF));
        else if (k == "protfields") protection = static_cast<unsigned>(std::min<uint64_t>(n, 0xFF));
        else if (k == "regions") regions = static_cast<unsigned>(std::min<uint64_t>(n, 0xFF));
        else bad(what, "unknown key \"" + k + "\" (bus, interleave, sets, window, base, boot, blocks, id, mfr, pri, "
                       "parts, burst, protfields, regions, timeouts, x8)");
    });
    // Works on a copy of the kind, which the keys below then change for this bank. An empty chip
    // name picks the first kind in the table.
    c.kind = nor::chip_by_key(key.empty() ? nor::chip_kinds().front().key : key);
    if (blocks) {
        // The chip keeps its size and the blocks change theirs: 8 MiB with blocks=64 gives 128 KiB
        // blocks. Blocks under 4096 bytes are refused.
        if (c.kind.layout.size() != 1 || !std::has_single_bit(blocks) || c.kind.size() / blocks < 4096)
            bad(what, "blocks= needs a kind with uniform blocks and a power of two");
        c.kind.layout = {{blocks, c.kind.size() / blocks}};
    }
    if (!boot.empty()) add_boot_blocks(c.kind, boot == "top", what);
    if (id) c.kind.ids = {*id};
    if (mfr) c.kind.mfr = *mfr;
    c.kind.zero_timeouts = zero_timeouts;
    if (x8) {
        if (c.kind.set != nor::CommandSet::Extended) bad(what, "x8=1 is for command set 0001 chips");
        c.kind.byte_mode = true;
    }
    const bool extended_table = !pri.empty() || parts || burst || protection || regions;
    if (extended_table && c.kind.set != nor::CommandSet::Extended)
        bad(what, "pri, parts, burst, protfields and regions describe the table of command set 0001");
    if (!pri.empty()) {
        // These are the characters, not their values: "1.3" stores '1' (0x31) and '3' (0x33).
        c.kind.pri_major = pri[0];
        c.kind.pri_minor = pri[2];
    }
    if (parts) {
        if (!std::has_single_bit(*parts)) bad(what, "parts is a power of two");
        c.kind.hw_parts = *parts;
    }
    if (burst) c.kind.burst_bytes = *burst;
    // A count of 0 is raised to 1, here and for the regions below.
    if (protection) c.kind.protection_fields = std::max(1u, *protection);
    if (regions) c.kind.part_regions = std::max(1u, *regions);

    if (c.bus != 8 && c.bus != 16) bad(what, "bus is 8 or 16");
    if (c.interleave != 1 && c.interleave != 2) bad(what, "interleave is 1 or 2");
    if (c.sets < 1 || c.sets > 4) bad(what, "sets is 1 to 4");
    // The width of one chip: 16 for a lone chip on a 16-bit bus, 8 for two side by side or for one
    // on an 8-bit bus. Two chips on an 8-bit bus would get 4 bits each, which the next test
    // refuses.
    const unsigned chip_bits = c.bus / c.interleave;
    if (chip_bits < 8) bad(what, "two chips side by side need the 16-bit bus");
    if (chip_bits == 8 && !c.kind.byte_mode && c.kind.set != nor::CommandSet::None)
        bad(what, c.kind.key + " chips run 16 bits wide only");

    // Computed in 64 bits so that a large bank does not wrap before it is compared with the
    // window.
    const uint64_t bytes = uint64_t{c.kind.size()} * c.interleave * c.sets;
    // Rounds up to a power of two: three sets of two 4 MiB chips hold 24 MiB and get a 32 MiB
    // window. That is above 16 MiB, so such a bank also needs base=.
    if (c.window == 0) c.window = std::max<uint32_t>(kMinWindow, std::bit_ceil(static_cast<uint32_t>(bytes)));
    if (!std::has_single_bit(c.window) || c.window < kMinWindow || c.window > kMaxWindow)
        bad(what, "the window is a power of two from 8K to 256M");
    if (c.window < bytes) bad(what, "the window is smaller than the bank (" + std::to_string(bytes) + " bytes)");
    if (c.base == 0) {
        if (c.window > kDefaultSpan) bad(what, "a window above 16M needs base=");
        // Chip select 1 lands at 0x14000000 and chip select 3 at 0x16000000. The 16 MiB spacing is
        // why a larger window has no default base.
        c.base = kDefaultBase + static_cast<uint32_t>(cs - 1) * kDefaultSpan;
    }
    // Alignment also leaves the low bits of the base clear, where ebi_base_size() puts the size
    // code.
    if (c.base % c.window) bad(what, "the base is not aligned to the window");
    return c;
}

// Members initialise in the order the class declares them, so cfg_ has to come before bus_bytes_,
// and bus_bytes_ before chip_bytes_, which is computed from it. The chips' callbacks capture this,
// so a bank must stay at one address while its chips exist; ExternalBus holds it through a
// unique_ptr.
NorBank::NorBank(int cs, Config cfg, std::unique_ptr<nor::Image> cells, const Clock& clock,
                 const nor::Timing& timing)
    : cs_(cs), cfg_(std::move(cfg)), clock_(clock), name_("nor-cs" + std::to_string(cs)), cells_(std::move(cells)),
      bus_bytes_(cfg_.bus / 8), chip_bytes_(bus_bytes_ / cfg_.interleave),
      set_bytes_(cfg_.kind.size() * cfg_.interleave) {
    for (unsigned s = 0; s < cfg_.sets; ++s)
        for (unsigned k = 0; k < cfg_.interleave; ++k) {
            // Uses the member cells_, because the parameter cells has been moved from and is null
            // by now. With two chips on a 16-bit bus, chip 0 has the even bytes of the set and
            // chip 1 the odd ones.
            const nor::CellView view{cells_->data() + s * set_bytes_, bus_bytes_, k * chip_bytes_, chip_bytes_};
            // Chips are numbered set by set, then by lane. word(), put() and the owner computed in
            // check() use the same numbering and must change with it.
            const unsigned index = s * cfg_.interleave + k;
            chips_.push_back(nor::Chip::make(cfg_.kind, view, chip_bytes_, clock, timing,
                                             [this, index](nor::OpKind op, uint32_t lo, uint32_t hi) {
                                                 return check(index, op, lo, hi);
                                             }));
        }
}

NorBank::~NorBank() { settle(); }

uint32_t NorBank::ebi_base_size() const {
    // The size code is log2 of the window in units of 8 KiB: 16 MiB is 2048 units, code 11, so a
    // base of 0x14000000 gives 0x1400000B.
    return cfg_.base | static_cast<uint32_t>(std::countr_zero(cfg_.window / kMinWindow));
}

// Gives 0x11 for a 16-bit bus and 0x01 for an 8-bit one.
uint32_t NorBank::ebi_config() const { return 1u | (cfg_.bus == 16 ? 0x10u : 0u); }

// Runs one bus cycle. The offset must be a multiple of the bus width and lie within the bank,
// since it picks the chips without a bounds check; read() takes care of both.
uint16_t NorBank::word(uint32_t offset) {
    const uint32_t set = offset / set_bytes_;
    // Converts to a byte offset inside one chip. At 0x100 on a 16-bit bus, two 8-bit chips both
    // see 0x80, while a lone 16-bit chip sees 0x100.
    const uint32_t addr = offset % set_bytes_ / bus_bytes_ * chip_bytes_;
    uint32_t v = 0;
    for (unsigned k = 0; k < cfg_.interleave; ++k)
        v |= uint32_t{chips_[set * cfg_.interleave + k]->read(addr)} << (8 * chip_bytes_ * k);
    return static_cast<uint16_t>(v);
}

// The counterpart of word(): every chip of the set gets a write, even if the CPU addressed just
// one lane, so write() has to supply a value for the others.
void NorBank::put(uint32_t offset, uint32_t value) {
    const uint32_t set = offset / set_bytes_;
    const uint32_t addr = offset % set_bytes_ / bus_bytes_ * chip_bytes_;
    const uint32_t mask = chip_bytes_ == 2 ? 0xFFFF : 0xFF;
    for (unsigned k = 0; k < cfg_.interleave; ++k)
        chips_[set * cfg_.interleave + k]->write(addr, static_cast<uint16_t>(value >> (8 * chip_bytes_ * k) & mask));
}

// Splits the access at bus-width boundaries and joins the parts in little-endian order. Two bytes
// at offset 1 on a 16-bit bus take the high byte of the word at 0, then the low byte of the word
// at 2. Even a byte access reads every chip of the set.
uint32_t NorBank::read(uint32_t offset, unsigned size) {
    uint32_t result = 0;
    for (unsigned done = 0; done < size;) {
        // Wrapping by bytes() repeats the bank through a window that is larger than it.
        const uint32_t o = (offset + done) % bytes();
        const uint32_t lane = o % bus_bytes_;
        const unsigned n = std::min(size - done, bus_bytes_ - lane);
        const uint32_t w = word(o - lane) >> (8 * lane);
        result |= (w & (n == 2 ? 0xFFFFu : 0xFFu)) << (8 * done);
        done += n;
    }
    return result;
}

void NorBank::write(uint32_t offset, uint32_t value, unsigned size) {
    for (unsigned done = 0; done < size;) {
        const uint32_t o = (offset + done) % bytes();
        const uint32_t lane = o % bus_bytes_;
        const unsigned n = std::min(size - done, bus_bytes_ - lane);
        const uint32_t mask = (n == 2 ? 0xFFFFu : 0xFFu) << (8 * lane);
        // Lanes without data carry 0xFF, and programming ones clears no flash bits. Writing the
        // byte 0x40 at offset 1 puts 0x40FF on a 16-bit bus.
        const uint32_t bus = (value >> (8 * done) << (8 * lane) & mask) | (0xFFFFu & ~mask);
        put(o - lane, bus & (bus_bytes_ == 2 ? 0xFFFF : 0xFF));
        done += n;
    }
}

// Called by a chip with its own index and the half-open range [lo, hi) of chip bytes the operation
// touches. The first match in arming order decides, and later faults are neither applied nor
// counted. A default Outcome means no fault matched.
Outcome NorBank::check(unsigned chip, nor::OpKind op, uint32_t lo, uint32_t hi) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault& f = *it;
        // A continue in this switch moves on to the next fault; a break goes on to the address
        // test.
        switch (f.kind) {
        case Fault::Kind::ProgramFail:
            if (op != nor::OpKind::Program) continue;
            break;
        case Fault::Kind::EraseFail:
            if (op != nor::OpKind::Erase) continue;
            break;
        // inject() carries this kind out at once, so it has no operation to match here.
        case Fault::Kind::PowerCycle: continue;
        case Fault::Kind::Stuck:
        case Fault::Kind::Vpp:
            if ((f.op == Fault::Op::Program && op != nor::OpKind::Program) ||
                (f.op == Fault::Op::Erase && op != nor::OpKind::Erase))
                continue;
            break;
        }
        // Tests whether an address was given, not its value, so addr=0 aims at the first byte and
        // a missing address matches anywhere.
        if (f.addr) {
            // The chip and the chip byte that hold the bank byte.
            const uint32_t o = *f.addr % bytes();
            const uint32_t lane = o % bus_bytes_;
            // For addr=5 on a 16-bit bus, the lane is 1. With two 8-bit chips, this gives chip 1
            // and chip byte 2; with one 16-bit chip, it gives chip 0 and byte 5.
            const unsigned owner = o / set_bytes_ * cfg_.interleave + lane / chip_bytes_;
            const uint32_t at = o % set_bytes_ / bus_bytes_ * chip_bytes_ + lane % chip_bytes_;
            if (owner != chip || at < lo || at >= hi) continue;
        }
        Outcome out;
        switch (f.kind) {
        case Fault::Kind::Stuck:
            out.kind = Outcome::Kind::Stuck;
            // kNever is a marker and must not be scaled. Other times need the 128-bit product,
            // since microseconds times the clock rate can exceed 64 bits; at 100 MHz, 2ms becomes
            // 200000 cycles.
            out.stuck_for = f.time_us == kNever ? kNever
                                                : static_cast<Cycle>(static_cast<unsigned __int128>(f.time_us) *
                                                                     clock_.hz() / 1'000'000);
            break;
        case Fault::Kind::Vpp: out.kind = Outcome::Kind::Vpp; break;
        default: out.kind = Outcome::Kind::Fail; break;
        }
        // A count of 0 never runs out. Erasing ends the life of f and it, which is allowed here
        // because out is already filled in and the loop is left at once.
        if (f.count && --f.count == 0) faults_.erase(it);
        return out;
    }
    return {};
}

void NorBank::arm(const Fault& f) { faults_.push_back(f); }

// Needs no bank, so a text can be checked before it is applied. The chip select is returned
// through cs and is 1 if the text names none; whether a bank sits there is for the caller to
// check.
NorBank::Fault NorBank::parse_fault(const std::string& spec, int* cs) {
    const std::string what = "NOR fault \"" + spec + "\"";
    Fault f;
    f.spec = spec;
    *cs = 1;
    const std::string kind = split_spec(what, spec, [&](const std::string& k, const std::string& v) {
        if (k == "op") {
            if (v == "program") f.op = Fault::Op::Program;
            else if (v == "erase") f.op = Fault::Op::Erase;
            else if (v == "any") f.op = Fault::Op::Any;
            else bad(what, "op is program, erase or any");
        } else if (k == "time") {
            // Handled apart from the numeric keys because its value carries a unit, which
            // parse_number() would refuse.
            f.time_us = parse_us(what, k, v);
        } else {
            const uint64_t n = parse_number(what, k, v);
            if (k == "cs") {
                // The upper limit keeps cs a valid index into banks_ for the callers.
                if (n < 1 || n >= ExternalBus::kChipSelects) bad(what, "NOR banks sit on chip selects 1 to 5");
                *cs = static_cast<int>(n);
            } else if (k == "addr") {
                f.addr = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFF));
            } else if (k == "count") {
                f.count = n;
            } else {
                bad(what, "unknown key \"" + k + "\"");
            }
        }
    });
    if (kind == "stuck") f.kind = Fault::Kind::Stuck;
    else if (kind == "program-fail") f.kind = Fault::Kind::ProgramFail;
    else if (kind == "erase-fail") f.kind = Fault::Kind::EraseFail;
    else if (kind == "vpp") f.kind = Fault::Kind::Vpp;
    else if (kind == "power-cycle") f.kind = Fault::Kind::PowerCycle;
    else bad(what, "unknown kind (stuck, program-fail, erase-fail, vpp, power-cycle)");
    return f;
}

std::string NorBank::fault_help() {
    return R"(    stuck[,op=program|erase|any][,addr=A][,count=N][,time=T]
                        matching operations stay busy: for time T, or
                        until a reset once past their normal time (0002
                        chips) or for ever
    program-fail[,addr=A][,count=N]
                        programs end without changing the cells (0001
                        chips report SR.4)
    erase-fail[,addr=A][,count=N]
                        erases end with the block not erased (SR.5)
    vpp[,op=...][,addr=A][,count=N]
                        the programming voltage is too low (0001: SR.3;
                        0002: as a failure)
    power-cycle         the bank loses power now and gets it back: running
                        operations end unfinished and 0001 chips lock every
                        block (best as a script action)
    A is a byte offset in the bank the operation must touch; N operations
    are hit (1; 0 = every one); cs=C for a bank on another chip select (1).
)";
}

// Banks are built in chip-select order, and the constructor throws at the first option that does
// not fit.
ExternalBus::ExternalBus(const NorOptions& opts, const Clock& clock) {
    nor::Timing latency;
    // Records which latencies the user gave. The others in latency hold defaults, which must not
    // replace the timing of a chip kind.
    bool latency_given[5] = {};
    if (!opts.latency.empty()) {
        // The names, both pointer arrays and the given values below share one index order; a new
        // latency has to be added at the same place in each.
        static const char* const kNames[] = {"program", "buffer", "erase", "chip-erase", "suspend"};
        uint64_t* fields[] = {&latency.program_us, &latency.buffer_us, &latency.erase_us, &latency.chip_erase_us,
                              &latency.suspend_us};
        // split_spec() passes over the first word, so a dummy "x" stands in front of the list,
        // which has no leading word of its own.
        split_spec("--nor-latency", "x," + opts.latency, [&](const std::string& k, const std::string& v) {
            for (size_t i = 0; i < 5; ++i)
                if (k == kNames[i]) {
                    *fields[i] = parse_us("--nor-latency", k, v);
                    latency_given[i] = true;
                    return;
                }
            bad("--nor-latency", "unknown operation \"" + k + "\" (program, buffer, erase, chip-erase, suspend)");
        });
    }

    for (int cs = 1; cs < kChipSelects; ++cs) {
        const NorOptions::Slot& slot = opts.cs[static_cast<size_t>(cs)];
        if (slot.chip == "none") {
            if (!slot.image.empty()) bad("--nor", "chip select " + std::to_string(cs) + " has an image but no chip");
            continue;
        }
        // Chip select 1 gets a default chip even with no options; the others stay empty unless an
        // image or a chip is named. Use "none" to leave chip select 1 empty.
        if (slot.image.empty() && slot.chip.empty() && cs != 1) continue;
        NorBank::Config cfg = NorBank::parse(slot.chip, cs);
        nor::Timing timing = cfg.kind.timing;
        const uint64_t given[] = {latency.program_us, latency.buffer_us, latency.erase_us, latency.chip_erase_us,
                                  latency.suspend_us};
        uint64_t* fields[] = {&timing.program_us, &timing.buffer_us, &timing.erase_us, &timing.chip_erase_us,
                              &timing.suspend_us};
        for (size_t i = 0; i < 5; ++i)
            if (latency_given[i]) *fields[i] = given[i];
        const uint32_t bytes = cfg.kind.size() * cfg.interleave * cfg.sets;
        std::unique_ptr<nor::Image> cells = slot.image.empty() ? nor::Image::blank(bytes)
                                                               : nor::Image::open(slot.image, bytes, opts.snapshot);
        // Compares half-open ranges, so neighbours may touch: a 16 MiB window at 0x14000000 ends
        // where one at 0x15000000 begins. This must run before cfg is moved into the bank.
        for (const auto& other : banks_)
            if (other && cfg.base < other->base() + other->window() && other->base() < cfg.base + cfg.window)
                bad("--nor-chip", "the windows of chip selects " + std::to_string(other->chip_select()) + " and " +
                                      std::to_string(cs) + " overlap");
        banks_[static_cast<size_t>(cs)] = std::make_unique<NorBank>(cs, std::move(cfg), std::move(cells), clock, timing);
        // cfg has been moved from, so the register values are taken from the bank itself.
        NorBank& b = *banks_[static_cast<size_t>(cs)];
        // Two words per chip select, the base first and the configuration second: chip select 1
        // uses words 2 and 3, at byte offsets 8 and 12.
        regs_.words[2 * static_cast<size_t>(cs)] = b.ebi_base_size();
        regs_.words[2 * static_cast<size_t>(cs) + 1] = b.ebi_config();
    }
    // Comes after all banks are built, because inject() refuses a fault for a chip select without
    // one.
    for (const std::string& f : opts.faults) inject(f);
}

// The bus keeps ownership; the pointers are valid as long as it exists and come in chip-select
// order.
std::vector<NorBank*> ExternalBus::banks() {
    std::vector<NorBank*> all;
    for (auto& b : banks_)
        if (b) all.push_back(b.get());
    return all;
}

void ExternalBus::validate_fault(const std::string& spec) const {
    int cs;
    NorBank::parse_fault(spec, &cs);
    if (!banks_[static_cast<size_t>(cs)])
        throw std::invalid_argument("NOR fault \"" + spec + "\": no NOR bank on chip select " + std::to_string(cs));
}

void ExternalBus::inject(const std::string& spec) {
    // Throws on a bad text or an empty chip select before any bank is touched, so the pointer used
    // below is not null.
    validate_fault(spec);
    int cs;
    const NorBank::Fault f = NorBank::parse_fault(spec, &cs);
    // A power cycle happens now and is not kept; other kinds wait in the bank until an operation
    // matches.
    if (f.kind == NorBank::Fault::Kind::PowerCycle) banks_[static_cast<size_t>(cs)]->power_cycle();
    else banks_[static_cast<size_t>(cs)]->arm(f);
}

void ExternalBus::flush() {
    for (auto& b : banks_)
        if (b) b->flush();
}

uint32_t ExternalBus::Registers::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    // Offsets past the last word read as 0, and writes to them are dropped.
    return l.word / 4 < words.size() ? lane_read(l, words[l.word / 4]) : 0;
}

void ExternalBus::Registers::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word / 4 >= words.size()) return;
    const uint32_t old = words[l.word / 4];
    // The new value is stored even if it moves a window, so software reads back what it wrote.
    words[l.word / 4] = lane_merge(l, old, value);
    // Moving a bank's window is not modelled.
    if (words[l.word / 4] != old && (l.word / 4) % 2 == 0 && old != 0 && !warned) {
        warned = true;
        // A chip select covers eight bytes of registers, so the byte offset divided by 8 is its
        // number. The test above picks even words, which hold the bases, and passes over the first
        // setting of a word that was 0.
        std::fprintf(stderr, "qsim: EBI chip select %u moved; its window stays where it started\n", l.word / 8);
    }
}

}  // namespace qsim::dev
