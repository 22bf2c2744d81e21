/*
 * Models a two-port SATA host controller with its drives behind IDE-style shadow registers, a
 * bus-master DMA engine and a PHY. A register write or an elapsed cycle reaches a port through a
 * short-lived SataEngine, which moves the port between phases and sets the cycle of its next step.
 * Nothing runs on its own: each live register access first calls catch_up, and advance must be
 * called by the cycle next_event gives if interrupts are to arrive on time. Injected faults sit in
 * one list that the command, link and DMA paths consult. After a power cut the controller is dead
 * and ignores further accesses.
 */
#include "sata.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qsim::dev {

using sata::AtaDisk;
using sata::AtapiCdrom;
using sata::DiskImage;
using sata::Drive;
using namespace sata;

namespace {

// Port window offsets.
constexpr uint32_t kData = 0x00, kError = 0x04, kCount = 0x08, kLbal = 0x0C, kLbam = 0x10, kLbah = 0x14,
                   kDevice = 0x18, kStatus = 0x1C, kAltStatus = 0x20, kBmCommand = 0x30, kBmStatus = 0x32,
                   kPrd = 0x34, kSStatus = 0x40, kSError = 0x44, kSControl = 0x48, kPhyCommand = 0x8C;
constexpr uint8_t kBmStart = 0x01;
constexpr uint8_t kBmActive = 0x01, kBmErr = 0x02, kBmIntr = 0x04;
constexpr uint8_t kCtlNien = 0x02, kCtlSrst = 0x04;
// The two SError bits a hot-plug event sets. The hot-plug interrupt stays up until software has
// cleared both of them.
constexpr uint32_t kSerrHotplug = 0x04010000;
constexpr uint32_t kPowerDown = 1u << 25;  // word 0x80
constexpr uint32_t kPhySpeed15 = 0x10;      // PHY register 8

constexpr uint64_t kSector = 512;

// Throws in every case, so the parsers can call it in the middle of a check and carry on as if the
// value were good.
[[noreturn]] void bad_fault(const std::string& text, const std::string& why) {
    throw std::invalid_argument("SATA fault \"" + text + "\": " + why);
}

// Base 0 lets the user write 0x25 as well as 37. strtoull would wrap a negative number into a huge
// one without an error, so a leading minus is refused here, and errno catches values too big for
// 64 bits.
uint64_t fault_number(const std::string& text, const std::string& key, const std::string& v) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0) bad_fault(text, key + " needs a number, not \"" + v + "\"");
    return n;
}

// Also decides the DMA direction in dma_done: a disk command outside this set takes data from
// memory.
bool is_read_cmd(uint8_t c) { return c == 0x20 || c == 0x24 || c == 0xC4 || c == 0x29 || c == 0xC8 || c == 0x25; }
bool is_write_cmd(uint8_t c) {
    return c == 0x30 || c == 0x34 || c == 0xC5 || c == 0x39 || c == 0xCE || c == 0xCA || c == 0x35 || c == 0x3D;
}
// DATA SET MANAGEMENT: 512-byte blocks of ranges, sent by DMA.
constexpr uint8_t kCmdDsm = 0x06;
constexpr uint8_t kDsmTrim = 0x01;
bool is_dma_cmd(uint8_t c) { return c == 0xC8 || c == 0x25 || c == 0xCA || c == 0x35 || c == 0x3D || c == kCmdDsm; }
// Commands that take address and count from both the current and the previous byte of the shadow
// registers. DATA SET MANAGEMENT belongs here for its 16-bit count of range blocks. The decoder
// aborts all of these on a drive without LBA48.
bool is_ext_cmd(uint8_t c) {
    return c == kCmdDsm || c == 0x24 || c == 0x29 || c == 0x34 || c == 0x39 || c == 0xCE || c == 0x25 || c == 0x35 || c == 0x3D ||
           c == 0x42 || c == 0x27 || c == 0x37 || c == 0xEA;
}
// These are told apart only to be aborted in media, after they have been decoded like other reads
// and writes.
bool is_multiple_cmd(uint8_t c) { return c == 0xC4 || c == 0x29 || c == 0xC5 || c == 0x39 || c == 0xCE; }

}  // namespace

struct SataController::Fault {
    enum class Kind { Unc, Icrc, Error, Timeout, LostIrq, DmaErr, LinkDown, LinkFlap, Gen2Fail, PllUnlocked, Unplug, Plug, Cut } kind;
    int port = 0;
    std::optional<uint8_t> cmd;
    std::optional<uint64_t> lba;
    uint8_t status = 0x51, error = kErrAbrt;
    uint64_t count = 1;  // commands or link bring-ups it still hits; 0 = every one
    uint64_t after = 1;  // cut: the write command it hits; error: the first command X it hits
    // Matching commands met since the fault was armed, compared with after. An error fault with
    // after=3,count=2 lets two commands pass, then fails the third and the fourth.
    uint64_t seen = 0;
    DiskImage::CutMode mode = DiskImage::CutMode::LoseAll;
    uint64_t seed = 1;
    std::string text;
};

// One port: its link, its shadow registers, the drive's side of the
// command protocols, its DMA engine and its PHY.
struct SataController::Port {
    int index = 0;
    std::unique_ptr<Drive> drive;
    // Whether the drive is plugged in. An unplugged drive keeps its object in drive, so plug can
    // bring it back with its contents; attached must not be true without a drive.
    bool attached = false;

    // Link.
    enum class Link { Down, Training, Up } link = Link::Down;
    uint32_t scontrol = 0, serror = 0;
    Cycle link_at = kNever;  // training ends
    unsigned spd = 0;        // generation of the running link
    // Holds the interrupt line up independently of intrq and is not masked by the device control
    // register. It falls when the hot-plug bits of SError are cleared.
    bool hotplug_irq = false;
    bool hotplug_pending = false;  // the link coming up is a hot-plug event
    bool gen2_failed = false;      // SStatus shows the failed 3 Gbps bring-up
    Cycle flap_until = 0;          // DET flaps until then
    bool stuck_down = false;       // the last bring-up failed (DET stays 1)

    // Shadow registers: [0] current byte, [1] previous byte.
    std::array<uint8_t, 2> feature{}, count{}, lbal{}, lbam{}, lbah{};
    uint8_t device = 0, status = 0x7F, error = 0, devctl = 0x08;
    bool intrq = false;

    // The drive's side of the protocols.
    enum class Phase { Idle, Busy, PioIn, PioOut, DmaWait, DmaRun, CdbOut, Reset, Hung } phase = Phase::Idle;
    // Phase says what the port accepts from the host now; step says what happens by itself at
    // cycle at. A port waiting for the host has step None and at kNever, and so does a hung one,
    // which only a reset gets going again.
    enum class Step { None, Decode, PioInNext, PioOutDone, NonData, DmaDone, Packet, AtapiNext, Signature } step =
        Step::None;
    Cycle at = kNever;
    uint8_t cmd = 0;
    uint64_t lba = 0;
    // done counts the finished sectors of the command and block is the size of one PIO data block,
    // one sector here. The sector being moved is therefore lba + done.
    uint32_t sectors = 0, done = 0, block = 1;
    bool ext = false, fua = false, lost_irq = false;
    // An injected ending chosen when the command is accepted and used by decode, so the command
    // still shows busy for a moment before it fails.
    std::optional<std::pair<uint8_t, uint8_t>> outcome;  // injected status, error
    std::vector<uint8_t> buf;
    size_t pos = 0;
    // ATAPI.
    std::array<uint8_t, 16> cdb{};
    std::vector<uint8_t> atapi_data;
    size_t atapi_pos = 0;
    // End of the current PIO chunk inside atapi_data. Data port reads stop here even when more
    // data follows, until the next chunk is announced.
    size_t atapi_chunk_end = 0;
    uint32_t byte_limit = 0;
    bool atapi_dma = false, atapi_check = false, atapi_identify = false;
    uint8_t atapi_error = 0;

    // DMA engine.
    uint8_t bm_cmd = 0, bm_status = 0;
    uint32_t prd = 0;

    // PHY and power words.
    std::array<uint32_t, 0x40> words{};  // 0x80-0xFF
    // Registers of this port's PHY. The link code reads register 8 at each bring-up, so a new
    // speed setting does not disturb a link that is already up.
    std::array<uint16_t, 32> phy{};

    bool powered() const { return !(words[0] & kPowerDown); }
    // Builds SStatus from the link state instead of storing it. The order matters: a failed 3 Gbps
    // bring-up hides everything else, then power-down or DET 4 in SControl reports an offline PHY.
    // A running link shows 0x113 at generation 1 and 0x123 at generation 2.
    uint32_t sstatus() const {
        if (gen2_failed) return 0x5;
        if (!powered() || (scontrol & 0xF) == 4) return attached ? 0x4 : 0x0;
        switch (link) {
        case Link::Up: return 0x103 | spd << 4;
        case Link::Training: return 0x1;
        case Link::Down: return attached && (stuck_down || (scontrol & 0xF) == 1) ? 0x1 : 0x0;
        }
        return 0;
    }
    // Current byte in bits 0-7 and previous byte in bits 8-15, the same layout a halfword write
    // uses.
    uint32_t shadow(const std::array<uint8_t, 2>& r) const { return r[0] | r[1] << 8; }
};

// Gives both ports their drives before any fault is armed, because parse_fault checks a fault
// against the drive on its port. An empty image name leaves the port without a drive and detached.
SataController::SataController(const SataOptions& opts, SataHostBus& bus, RunControl& run) : bus_(bus), run_(run) {
    for (int p = 0; p < kPorts; ++p) {
        ports_[static_cast<size_t>(p)] = std::make_unique<Port>();
        Port& P = port(p);
        P.index = p;
        const SataOptions::Slot& slot = opts.port[static_cast<size_t>(p)];
        if (slot.image.empty()) continue;
        std::unique_ptr<DiskImage> img = DiskImage::open(slot.image, opts.snapshot, slot.cdrom);
        if (slot.cdrom) {
            P.drive = std::make_unique<AtapiCdrom>(std::move(img), p);
        } else {
            DriveConfig cfg;
            // key=value settings of the drive.
            const std::string& s = slot.settings;
            for (size_t at = 0; at < s.size();) {
                // find returns npos for the last item, and min turns that into the end of the
                // string, so at then lands past the end and the loop stops.
                const size_t comma = std::min(s.find(',', at), s.size());
                const std::string item = s.substr(at, comma - at);
                at = comma + 1;
                const size_t eq = item.find('=');
                const std::string key = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
                // Throws, so the checks after a call to it can rely on the condition it reported.
                auto bad = [&](const std::string& why) {
                    throw std::invalid_argument("--sata-drive " + std::to_string(p) + ": \"" + item + "\": " + why);
                };
                if (eq == std::string::npos) bad("not key=value");
                if (key == "model") cfg.model = v;
                else if (key == "serial") cfg.serial = v;
                else if (key == "firmware") cfg.firmware = v;
                else if (key == "hpa") {
                    char* end = nullptr;
                    cfg.hpa_sectors = std::strtoull(v.c_str(), &end, 0);
                    if (v.empty() || *end || cfg.hpa_sectors == 0) bad("hpa needs a number of sectors");
                } else if (key == "lba48" || key == "fua") {
                    if (v != "0" && v != "1") bad(key + " is 0 or 1");
                    (key == "fua" ? cfg.fua : cfg.lba48) = v == "1";
                } else {
                    bad("unknown key (model, serial, firmware, hpa, lba48, fua)");
                }
            }
            if (cfg.model.size() > 40 || cfg.serial.size() > 20 || cfg.firmware.size() > 8)
                throw std::invalid_argument("--sata-drive " + std::to_string(p) +
                                            ": model, serial and firmware hold 40, 20 and 8 characters");
            P.drive = std::make_unique<AtaDisk>(std::move(img), p, cfg);
        }
        P.attached = true;
    }
    for (const std::string& f : opts.faults) inject(f);
}

// The board's own write-back, before this, reported a failure; one thrown
// from here would end the process.
SataController::~SataController() {
    try {
        flush();
    } catch (const std::exception&) {
    }
}

// An unplugged drive still counts, since its object and its image stay with the port.
bool SataController::has_drives() const {
    return std::any_of(ports_.begin(), ports_.end(), [](const auto& p) { return p->drive != nullptr; });
}

// Null for a port without a drive. The port keeps ownership.
Drive* SataController::drive(int p) { return port(p).drive.get(); }

// Includes unplugged drives, whose cached writes would otherwise not be written back.
void SataController::flush() {
    for (auto& p : ports_)
        if (p->drive) p->drive->flush();
}

// ---------------------------------------------------------------------------
// Faults.

std::string SataController::fault_help() {
    return R"(    unc,lba=N[,count=C]  reads covering sector N fail with an uncorrectable
                        error (status 0x51, error 0x40, the sector in the LBA
                        registers) until the sector is written (or C times)
    icrc[,cmd=X][,count=C]
                        the next C (1) DMA commands stop half-way with an
                        interface CRC error (error 0x84)
    error,cmd=X[,status=S][,err=E][,after=N][,count=C]
                        the Nth (1st) command X from now and C-1 more (C 1;
                        0 = all from the Nth on) end at once with status S
                        (0x51) and error E (0x04: aborted)
    timeout[,cmd=X][,count=C]
                        the next C (1) commands (X) never complete
    lost-irq[,cmd=X][,count=C]
                        the next C (1) commands (X) complete without an
                        interrupt
    dma-err[,count=C]    the next C (1) DMA transfers end with the engine's
                        error bit (a bus error)
    link-down[,count=C]  the next C (1; 0 = all) link bring-ups fail: SStatus
                        stays at DET 1
    link-flap[,count=C]  after the next C (1) COMRESETs DET flaps between 1
                        and 3 for 2.5 s before the link settles
    gen2-fail            the PHY never comes up at 3.0 Gbps (SStatus 0x5)
    pll-unlocked         the shared PLL never reports lock (PHY register 7
                        reads without bit 15); the links work all the same
    unplug, plug         pull the drive out or put it back (hot-plug events)
    cut,after=N[,mode=lose|random][,seed=S]
                        the power fails at the Nth write command from now on
                        (any port): the disk loses what its write cache held
                        (all of it, or a seeded half of the sectors) and the
                        run ends as "power-cut"
    Every fault takes port=P for the drive on port P (0).
)";
}

// Turns kind,key=value,... into a Fault and refuses combinations that make no sense, without
// arming anything. Keys may come in any order, so the checks that involve more than one of them
// wait until the whole text has been read.
SataController::Fault SataController::parse_fault(const std::string& text) const {
    Fault f{};
    f.text = text;
    const size_t comma = text.find(',');
    const std::string kind = text.substr(0, comma);
    static const struct {
        const char* name;
        Fault::Kind kind;
    } kKinds[] = {{"unc", Fault::Kind::Unc},           {"icrc", Fault::Kind::Icrc},
                  {"error", Fault::Kind::Error},       {"timeout", Fault::Kind::Timeout},
                  {"lost-irq", Fault::Kind::LostIrq},  {"dma-err", Fault::Kind::DmaErr},
                  {"link-down", Fault::Kind::LinkDown}, {"link-flap", Fault::Kind::LinkFlap},
                  {"gen2-fail", Fault::Kind::Gen2Fail}, {"unplug", Fault::Kind::Unplug},
                  {"plug", Fault::Kind::Plug},         {"cut", Fault::Kind::Cut},
                  {"pll-unlocked", Fault::Kind::PllUnlocked}};
    bool known = false;
    for (const auto& k : kKinds)
        if (kind == k.name) f.kind = k.kind, known = true;
    if (!known)
        bad_fault(text, "unknown kind (unc, icrc, error, timeout, lost-irq, dma-err, link-down, link-flap, "
                        "gen2-fail, pll-unlocked, unplug, plug, cut)");
    // An unreadable sector stays bad until it is written, hence the endless default. A count=
    // later in the text replaces it, and such a fault then goes away by hits and not by writes.
    if (f.kind == Fault::Kind::Unc) f.count = 0;
    bool has_after = false;
    // at stands on the comma before the item to parse. With no comma after the kind it is npos and
    // the loop does not run; a trailing comma gives an empty item, which is refused as not
    // key=value.
    for (size_t at = comma; at != std::string::npos;) {
        const size_t next = text.find(',', at + 1);
        const std::string item = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        at = next;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) bad_fault(text, "\"" + item + "\" is not key=value");
        const std::string key = item.substr(0, eq), v = item.substr(eq + 1);
        if (key == "mode") {
            if (v == "lose") f.mode = DiskImage::CutMode::LoseAll;
            else if (v == "random") f.mode = DiskImage::CutMode::Random;
            else bad_fault(text, "mode is lose or random");
            continue;
        }
        const uint64_t n = fault_number(text, key, v);
        if (key == "port") {
            if (n >= kPorts) bad_fault(text, "the ports are 0 and 1");
            f.port = static_cast<int>(n);
        } else if (key == "cmd") {
            if (n > 0xFF) bad_fault(text, "cmd is a command byte");
            f.cmd = static_cast<uint8_t>(n);
        } else if (key == "lba") f.lba = n;
        else if (key == "status") {
            // A completed command with BSY set would look unfinished to the host, so that is left
            // to the timeout fault.
            if (n > 0xFF || (n & kStatusBsy)) bad_fault(text, "status is a byte without BSY");
            f.status = static_cast<uint8_t>(n);
        } else if (key == "err") {
            if (n > 0xFF) bad_fault(text, "err is a byte");
            f.error = static_cast<uint8_t>(n);
        } else if (key == "count") f.count = n;
        else if (key == "after") f.after = n, has_after = true;
        else if (key == "seed") f.seed = n;
        else bad_fault(text, "unknown key \"" + key + "\"");
    }
    // Looked up only now because port= may follow the other keys.
    const Port& P = *ports_[static_cast<size_t>(f.port)];
    switch (f.kind) {
    case Fault::Kind::Unc:
        if (!f.lba) bad_fault(text, "unc needs lba=");
        [[fallthrough]];
    case Fault::Kind::Icrc:
    case Fault::Kind::Error:
    case Fault::Kind::Timeout:
    case Fault::Kind::LostIrq:
    case Fault::Kind::DmaErr:
    case Fault::Kind::LinkDown:
    case Fault::Kind::LinkFlap:
    case Fault::Kind::Gen2Fail:
    case Fault::Kind::Unplug:
    case Fault::Kind::Plug:
        if (!P.drive) bad_fault(text, "no drive on port " + std::to_string(f.port));
        break;
    case Fault::Kind::Cut:
        // The default of after is 1, so has_after is needed to tell a cut at the first write from
        // a forgotten after=.
        if (!has_after || f.after == 0) bad_fault(text, "cut needs after=N with N from 1");
        break;
    case Fault::Kind::PllUnlocked:
        break;
    }
    if (f.kind == Fault::Kind::Error && !f.cmd) bad_fault(text, "error needs cmd=");
    if (f.kind == Fault::Kind::Error && has_after && f.after == 0) bad_fault(text, "after starts at 1");
    if (has_after && f.kind != Fault::Kind::Error && f.kind != Fault::Kind::Cut)
        bad_fault(text, "after= belongs to error and cut");
    if (f.lba && f.kind != Fault::Kind::Unc && f.kind != Fault::Kind::Error) bad_fault(text, "lba= belongs to unc and error");
    // Compared with the native size and not the size software sees, so a fault can be set on a
    // sector hidden behind a lowered maximum address.
    if (f.kind == Fault::Kind::Unc && f.lba && P.drive && !P.drive->atapi() &&
        *f.lba >= static_cast<AtaDisk&>(*P.drive).native_sectors())
        bad_fault(text, "the disk has fewer sectors");
    return f;
}

void SataController::validate_fault(const std::string& text) const { (void)parse_fault(text); }

// ---------------------------------------------------------------------------
// The implementation of the port's behaviour lives in one class of helpers
// with access to the controller.

class SataEngine {
public:
    // Holds references only and has no state of its own, so the controller makes one for each
    // access and drops it. All that must survive between calls lives in Port or in the controller.
    SataEngine(SataController& c, SataHostBus& bus, std::vector<SataController::Fault>& faults, uint64_t& writes,
               RunControl& run, bool& dead)
        : c_(c), bus_(bus), faults_(faults), writes_(writes), run_(run), dead_(dead) {}

    using Port = SataController::Port;
    using Fault = SataController::Fault;
    using Phase = Port::Phase;
    using Step = Port::Step;
    using Link = Port::Link;

    // Multiplies before dividing so that clocks that are not a whole number of MHz keep their
    // precision. At 600 MHz, us(2) is 1200 cycles.
    Cycle us(uint64_t n) const { return n * bus_.hz() / 1'000'000; }
    Cycle now() const { return bus_.now(); }

    // Sets the drive's interrupt and the DMA engine's sticky copy. Reading the status register
    // clears the first; the second stays until software writes a one to it. The caller must see to
    // it that update_irq runs afterwards.
    void raise(Port& P) {
        P.intrq = true;
        P.bm_status |= kBmIntr;
    }
    void schedule(Port& P, Phase ph, Step s, Cycle delay) {
        P.phase = ph;
        P.step = s;
        // At least one cycle ahead, so a step that schedules another is not followed by it in the
        // same cycle, however small the delay comes out.
        P.at = now() + std::max<Cycle>(delay, 1);
    }
    // The common end of a command: publishes status and error, cancels the pending step and makes
    // the port ready for a new command. A lost-irq fault swallows the interrupt here and is then
    // used up, so it cannot leak into the next command.
    void idle(Port& P, uint8_t status, uint8_t error, bool irq) {
        P.status = status;
        P.error = error;
        P.phase = Phase::Idle;
        P.step = Step::None;
        P.at = kNever;
        if (irq && !P.lost_irq) raise(P);
        P.lost_irq = false;
    }
    void abort_cmd(Port& P) { idle(P, 0x51, kErrAbrt, true); }

    // Puts an address back into the registers, as the inverse of tf_lba. For the 28-bit address
    // 0x1234567 the three LBA registers get 0x67, 0x45 and 0x23 and the low half of the device
    // register gets 1; its upper half is kept.
    void set_lba(Port& P, uint64_t lba, bool ext) {
        P.lbal[0] = static_cast<uint8_t>(lba);
        P.lbam[0] = static_cast<uint8_t>(lba >> 8);
        P.lbah[0] = static_cast<uint8_t>(lba >> 16);
        if (ext) {
            P.lbal[1] = static_cast<uint8_t>(lba >> 24);
            P.lbam[1] = static_cast<uint8_t>(lba >> 32);
            P.lbah[1] = static_cast<uint8_t>(lba >> 40);
        } else {
            P.device = static_cast<uint8_t>((P.device & 0xF0) | ((lba >> 24) & 0x0F));
        }
    }

    // The register contents after a reset, from which software tells a disk from a packet device:
    // 0x14 and 0xEB in the middle and high LBA registers mean ATAPI. A packet device also shows
    // status 0x00 where a disk shows 0x50. No interrupt goes with it.
    void signature(Port& P) {
        const bool atapi = P.drive && P.drive->atapi();
        P.count = {1, 0};
        P.lbal = {1, 0};
        P.lbam = {static_cast<uint8_t>(atapi ? 0x14 : 0x00), 0};
        P.lbah = {static_cast<uint8_t>(atapi ? 0xEB : 0x00), 0};
        P.feature = {0, 0};
        P.device = 0;
        idle(P, atapi ? 0x00 : 0x50, 0x01, false);
    }

    // The drive sees a reset: whatever it did is dropped.
    void drive_reset(Port& P) {
        // Leaves the port in Reset with no timer, and commands are ignored there. Something else
        // must schedule the Signature step: the end of link training, the release of SRST or the
        // DEVICE RESET command.
        P.phase = Phase::Reset;
        P.step = Step::None;
        P.at = kNever;
        P.intrq = false;
        P.lost_irq = false;
        P.outcome.reset();
        // unplug clears attached before it calls this, so an empty port reads 0x7F and not busy.
        P.status = P.attached ? 0x80 : 0x7F;
        if (P.drive) P.drive->reset();
    }

    // Faults ---------------------------------------------------------------

    Fault* take(Port& P, Fault::Kind kind, std::optional<uint8_t> cmd = {}) {
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->kind != kind || it->port != P.index) continue;
            if (it->cmd && cmd && *it->cmd != *cmd) continue;
            if (it->cmd && !cmd) continue;
            if (it->lba && (!cmd || !covers(P, *cmd, *it->lba))) continue;
            return &*it;
        }
        return nullptr;
    }
    // Whether the read or write command in the shadow registers covers
    // sector lba (an error fault given lba= hits only those).
    bool covers(const Port& P, uint8_t cmd, uint64_t lba) const {
        // Other commands use the address registers for something else or not at all, so they
        // cannot hit a fault by sector.
        if (!is_read_cmd(cmd) && !is_write_cmd(cmd)) return false;
        const bool ext = is_ext_cmd(cmd);
        const uint64_t first = tf_lba(P, ext);
        return lba >= first && lba < first + tf_count(P, ext);
    }
    // Uses up one hit of a fault; true when it is gone.
    void spend(Fault* f) {
        // A count of 0 means endless and is left alone. Erasing shifts the list, so callers must
        // take what they need out of the fault first and not touch it afterwards.
        if (f->count && --f->count == 0)
            faults_.erase(faults_.begin() + (f - faults_.data()));
    }
    // The first sector of [lba, lba+n) with a pending uncorrectable error.
    std::optional<uint64_t> unc_in(Port& P, uint64_t lba, uint64_t n) {
        // Looks through the whole list for the lowest sector, because faults stand in the order
        // they were armed and the drive must report the first bad sector it meets.
        std::optional<uint64_t> first;
        for (const Fault& f : faults_)
            if (f.kind == Fault::Kind::Unc && f.port == P.index && *f.lba >= lba && *f.lba < lba + n)
                if (!first || *f.lba < *first) first = *f.lba;
        return first;
    }
    void unc_hit(Port& P, uint64_t lba) {
        for (auto it = faults_.begin(); it != faults_.end(); ++it)
            if (it->kind == Fault::Kind::Unc && it->port == P.index && *it->lba == lba) {
                spend(&*it);
                return;
            }
    }
    void heal(Port& P, uint64_t lba, uint64_t n) {
        // Only endless faults are cured by a write. One with a count stays until its reads have
        // used it up, so a test can have a sector fail C times whatever is written in between.
        std::erase_if(faults_, [&](const Fault& f) {
            return f.kind == Fault::Kind::Unc && f.port == P.index && f.count == 0 && *f.lba >= lba && *f.lba < lba + n;
        });
    }

    // Power cut at a write command; true when the run ends now.
    bool power_cut(Port& P) {
        // Called once for each write or trim command that passed its checks, before any of its
        // data moves. The write at which the power fails therefore leaves nothing on the disk.
        ++writes_;
        for (Fault& f : faults_) {
            if (f.kind != Fault::Kind::Cut || ++f.seen < f.after) continue;
            // All drives lose power together, whichever port the write went to.
            for (int p = 0; p < SataController::kPorts; ++p)
                if (Drive* d = c_.drive(p)) d->power_cut(f.mode, f.seed);
            // Callers must return at once when this function gives true. From here on the
            // controller reads as all ones and drops writes.
            dead_ = true;
            P.phase = Phase::Hung;
            run_.stop(Ending::PowerCut, 0,
                      "power cut at write command " + std::to_string(f.seen) + " (" + std::string(1, 'p') + "ort " +
                          std::to_string(P.index) + ", command 0x" + hex(P.cmd) + ", " + f.text + ")");
            return true;
        }
        return false;
    }
    static std::string hex(unsigned v) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x", v);
        return b;
    }

    // Link -------------------------------------------------------------------

    void link_down(Port& P) {
        P.link = Link::Down;
        P.link_at = kNever;
        P.spd = 0;
    }

    // A COMRESET was released, or the PHY or a drive came back: start
    // training when there is a partner.
    void try_link(Port& P, bool hotplug) {
        // All conditions must hold: a drive, power, DET 0 in SControl and no link yet. Each event
        // that may complete the set calls this function, so their order does not matter.
        if (!P.attached || !P.powered() || (P.scontrol & 0xF) != 0 || P.link != Link::Down) return;
        const bool gen1 = (P.phy[8] & kPhySpeed15) != 0;
        // The gen2-fail fault is not used up: it stops each attempt at 3 Gbps until software sets
        // the 1.5 Gbps bit in PHY register 8 and tries again.
        if (!gen1) {
            if (Fault* f = take(P, Fault::Kind::Gen2Fail)) {
                (void)f;
                P.gen2_failed = true;
                return;
            }
        }
        P.gen2_failed = false;
        if (Fault* f = take(P, Fault::Kind::LinkDown)) {
            spend(f);
            // Keeps DET at 1 with no timer running, so the link stays down until a new COMRESET or
            // another attempt.
            P.stuck_down = true;
            return;
        }
        P.stuck_down = false;
        if (Fault* f = take(P, Fault::Kind::LinkFlap)) {
            spend(f);
            P.flap_until = now() + us(2'500'000);
        }
        // Remembered and not reported yet: SError and the interrupt follow when training ends, so
        // software that reacts to them finds a link.
        P.hotplug_pending = hotplug;
        P.link = Link::Training;
        P.link_at = now() + us(2000);
    }

    void link_trained(Port& P) {
        P.link_at = kNever;
        const bool gen1 = (P.phy[8] & kPhySpeed15) != 0;
        // The speed limit in SControl, where 0 means none. With limit 1 a PHY capable of
        // generation 2 still comes up at generation 1.
        const unsigned limit = (P.scontrol >> 4) & 0xF;
        P.spd = gen1 ? 1 : 2;
        if (limit && limit < P.spd) P.spd = limit;
        // While flapping the link looks up but the drive stays busy and sends no signature, so no
        // command gets through. The link_at set here brings the next toggle.
        if (P.flap_until > now()) {
            // Up for a moment, then down again: DET alternates every 3 ms.
            P.link = Link::Up;
            P.status = 0x80;
            P.link_at = now() + us(3000);
            return;
        }
        P.link = Link::Up;
        if (P.hotplug_pending) {
            P.hotplug_pending = false;
            P.serror |= kSerrHotplug;
            P.hotplug_irq = true;
        }
        // The drive answers with its signature after a short while.
        drive_reset(P);
        schedule(P, Phase::Reset, Step::Signature, us(500));
    }

    void flap(Port& P) {
        // Called at link_at while flapping: toggle.
        if (P.flap_until <= now()) {
            P.link = Link::Training;
            P.link_at = now() + 1;
            P.flap_until = 0;
            return;
        }
        if (P.link == Link::Up) {
            P.link = Link::Training;
            P.link_at = now() + us(3000);
        } else {
            link_trained(P);
        }
    }

    // A COMRESET is two writes: DET 1 takes the link down and resets the drive, and the return to
    // 0 starts training. Writing DET 0 over 0 changes nothing on the link, so a new speed limit
    // takes effect only with the next COMRESET.
    void write_scontrol(Port& P, uint32_t v) {
        const unsigned old_det = P.scontrol & 0xF, det = v & 0xF;
        P.scontrol = v;
        if (det == 1 || det == 4) {
            link_down(P);
            P.flap_until = 0;
            P.gen2_failed = false;
            drive_reset(P);
        } else if (det == 0 && old_det != 0) {
            try_link(P, false);
        }
    }

    void set_power_word(Port& P, uint32_t v) {
        // Only a change of the power-down bit acts on the link. Writes to the other bits of the
        // word must not drop a running link.
        const bool was = P.powered();
        P.words[0] = v;
        if (was && !P.powered()) {
            link_down(P);
            drive_reset(P);
        } else if (!was && P.powered()) {
            try_link(P, false);
        }
    }

    void unplug(Port& P) {
        if (!P.attached) return;
        P.attached = false;
        // Read before link_down overwrites it. A drive pulled while its link was already down
        // raises no event.
        const bool was_up = P.link != Link::Down;
        link_down(P);
        drive_reset(P);
        P.status = 0x7F;
        // drive_reset left the port in Reset, waiting for a signature that an absent drive does
        // not send.
        P.phase = Phase::Idle;
        if (was_up) {
            P.serror |= kSerrHotplug;
            P.hotplug_irq = true;
        }
    }

    void plug(Port& P) {
        if (P.attached) return;
        P.attached = true;
        try_link(P, true);
    }

    // Commands -----------------------------------------------------------

    void command(Port& P, uint8_t cmd) {
        // A link that is up implies an attached drive, so the code from here on uses P.drive
        // without a null check.
        if (P.link != Link::Up || P.phase == Phase::Reset) return;
        // Accepted even while the drive is busy or hung, which makes it the way to recover a
        // packet device without a link reset.
        if (cmd == 0x08 && P.drive->atapi()) {  // DEVICE RESET
            drive_reset(P);
            schedule(P, Phase::Reset, Step::Signature, us(1000));
            return;
        }
        if (P.phase != Phase::Idle) return;  // busy: the drive ignores it
        P.cmd = cmd;
        P.intrq = false;
        P.status = 0x80;
        P.lost_irq = false;
        // Clears leftovers of the last command before the faults are consulted, since those set
        // the same fields again.
        P.outcome.reset();
        if (Fault* f = take(P, Fault::Kind::Timeout, cmd)) {
            spend(f);
            // Busy stays set and no step is scheduled, so the host has to run into its own timeout
            // and reset the drive.
            P.phase = Phase::Hung;
            return;
        }
        if (Fault* f = take(P, Fault::Kind::LostIrq, cmd)) {
            spend(f);
            P.lost_irq = true;
        }
        // seen goes up for each matching command, also for those let through, which is how after=N
        // counts. The status and error are copied out before spend, which may erase the fault.
        if (Fault* f = take(P, Fault::Kind::Error, cmd); f && ++f->seen >= f->after) {
            P.outcome = std::make_pair(f->status, f->error);
            spend(f);
        }
        schedule(P, Phase::Busy, Step::Decode, us(2));
    }

    uint64_t tf_lba(const Port& P, bool ext) const {
        if (ext)
            return uint64_t{P.lbah[1]} << 40 | uint64_t{P.lbam[1]} << 32 | uint64_t{P.lbal[1]} << 24 |
                   uint64_t{P.lbah[0]} << 16 | uint64_t{P.lbam[0]} << 8 | P.lbal[0];
        return uint64_t{P.device & 0x0Fu} << 24 | uint64_t{P.lbah[0]} << 16 | uint64_t{P.lbam[0]} << 8 | P.lbal[0];
    }
    uint32_t tf_count(const Port& P, bool ext) const {
        if (ext) {
            // A count register of 0 stands for the largest transfer, 65536 sectors with 48-bit
            // commands and 256 with the older ones.
            const uint32_t n = uint32_t{P.count[1]} << 8 | P.count[0];
            return n ? n : 65536;
        }
        return P.count[0] ? P.count[0] : 256;
    }

    void decode(Port& P) {
        // An injected error ends the command before it has any effect: nothing is transferred, and
        // it does not count as a write for a power cut.
        if (P.outcome) {
            idle(P, P.outcome->first, P.outcome->second, true);
            return;
        }
        if (P.drive->atapi()) return decode_atapi(P);
        AtaDisk& d = static_cast<AtaDisk&>(*P.drive);
        const uint8_t c = P.cmd;
        P.ext = is_ext_cmd(c);
        if (P.ext && !d.lba48()) return abort_cmd(P);
        switch (c) {
        case 0xEC: {  // IDENTIFY DEVICE
            std::array<uint16_t, 256> id;
            d.identify(id);
            P.buf.assign(512, 0);
            // The words go out low byte first, the order in which data_read hands bytes to the
            // host.
            for (size_t i = 0; i < 256; ++i) {
                P.buf[2 * i] = static_cast<uint8_t>(id[i]);
                P.buf[2 * i + 1] = static_cast<uint8_t>(id[i] >> 8);
            }
            P.pos = 0;
            P.sectors = 1;
            P.done = 0;
            P.block = 1;
            P.cmd = c;
            P.phase = Phase::PioIn;
            P.at = kNever;
            P.step = Step::None;
            P.status = 0x58;
            if (!P.lost_irq) raise(P);
            return;
        }
        case 0x20: case 0x24: case 0xC4: case 0x29:
        case 0x30: case 0x34: case 0xC5: case 0x39: case 0xCE:
        case 0xC8: case 0x25: case 0xCA: case 0x35: case 0x3D:
            return media(P, d);
        case 0x40: case 0x42: {  // READ VERIFY SECTORS (EXT)
            const uint64_t lba = tf_lba(P, P.ext);
            const uint32_t n = tf_count(P, P.ext);
            // Checked before anything is read, so a range that runs over the end fails as a whole
            // with the start address in the registers.
            if (lba + n > d.sectors()) {
                set_lba(P, lba, P.ext);
                return idle(P, 0x51, kErrIdnf, true);
            }
            // No data moves in a verify, but it hits bad sectors just like a read and uses up
            // their counts.
            if (auto bad = unc_in(P, lba, n)) {
                unc_hit(P, *bad);
                set_lba(P, *bad, P.ext);
                return idle(P, 0x51, kErrUnc, true);
            }
            return schedule(P, Phase::Busy, Step::NonData, us(20) + n / 64);
        }
        case kCmdDsm: {
            if (!(P.feature[0] & kDsmTrim)) return abort_cmd(P);
            P.lba = 0;
            // Here the count is the number of 512-byte blocks of ranges and not of sectors to
            // trim. Stored in sectors, it gives dma_bytes the right length.
            P.sectors = tf_count(P, true);
            P.done = 0;
            P.fua = false;
            P.block = 1;
            if (power_cut(P)) return;
            P.phase = Phase::DmaWait;
            P.step = Step::None;
            P.at = kNever;
            // Software may start the DMA engine before or after it writes the command. If the
            // engine is running already the transfer begins here, otherwise the write to the
            // bus-master command register begins it.
            if (P.bm_status & kBmActive) start_dma(P);
            return;
        }
        case 0xE7: case 0xEA:  // FLUSH CACHE (EXT)
            d.flush_cache();
            return schedule(P, Phase::Busy, Step::NonData, us(200));
        case 0xE0:  // STANDBY IMMEDIATE: the cache is written first
            d.flush_cache();
            return schedule(P, Phase::Busy, Step::NonData, us(200));
        case 0xE1:  // IDLE IMMEDIATE (no head unload)
            if (P.feature[0] == 0x44) return abort_cmd(P);
            return schedule(P, Phase::Busy, Step::NonData, us(10));
        case 0xE5:  // CHECK POWER MODE: active
            P.count[0] = 0xFF;
            return schedule(P, Phase::Busy, Step::NonData, us(10));
        case 0x91:  // INITIALIZE DEVICE PARAMETERS
            return schedule(P, Phase::Busy, Step::NonData, us(10));
        case 0xEF:  // SET FEATURES
            if (!d.set_features(P.feature[0], P.count[0])) return abort_cmd(P);
            return schedule(P, Phase::Busy, Step::NonData, us(10));
        case 0xF8: case 0x27: {  // READ NATIVE MAX ADDRESS (EXT)
            if (!d.hpa()) return abort_cmd(P);
            // The last valid address and not the number of sectors, hence the minus one.
            set_lba(P, d.native_sectors() - 1, P.ext);
            return schedule(P, Phase::Busy, Step::NonData, us(10));
        }
        case 0xF9: case 0x37: {  // SET MAX ADDRESS (EXT)
            if (!d.hpa()) return abort_cmd(P);
            const uint64_t last = tf_lba(P, P.ext);
            if (!d.set_max(last)) {
                return idle(P, 0x51, kErrIdnf, true);
            }
            return schedule(P, Phase::Busy, Step::NonData, us(10));
        }
        default:
            return abort_cmd(P);
        }
    }

    void media(Port& P, AtaDisk& d) {
        const uint8_t c = P.cmd;
        P.lba = tf_lba(P, P.ext);
        P.sectors = tf_count(P, P.ext);
        P.done = 0;
        P.fua = c == 0x3D || c == 0xCE;
        P.block = 1;
        if (is_multiple_cmd(c)) return abort_cmd(P);  // no SET MULTIPLE: multiple mode is off
        // The sum cannot overflow, with 48 address bits and at most 65536 sectors. On a disk of
        // 1000 sectors, address 996 with count 4 passes and count 5 is refused before any data
        // moves.
        if (P.lba + P.sectors > d.sectors()) {
            set_lba(P, P.lba, P.ext);
            return idle(P, 0x51, kErrIdnf, true);
        }
        // After the range check, so refused writes are not counted towards a power cut.
        if (is_write_cmd(c) && power_cut(P)) return;
        if (is_dma_cmd(c)) {
            P.phase = Phase::DmaWait;
            P.step = Step::None;
            P.at = kNever;
            if (P.bm_status & kBmActive) start_dma(P);
            return;
        }
        if (is_read_cmd(c)) return pio_in_block(P, d);
        // PIO out: the first block is asked for at once, without an interrupt.
        P.buf.assign(P.block * kSector, 0);
        P.pos = 0;
        P.phase = Phase::PioOut;
        P.step = Step::None;
        P.at = kNever;
        P.status = 0x58;
    }

    void pio_in_block(Port& P, AtaDisk& d) {
        const uint64_t lba = P.lba + P.done;
        // Checked block by block: in a read of 8 sectors whose sixth is bad, the host gets five
        // good ones and then the error with the address of the sixth.
        if (auto bad = unc_in(P, lba, P.block)) {
            unc_hit(P, *bad);
            set_lba(P, *bad, P.ext);
            return idle(P, 0x51, kErrUnc, true);
        }
        P.buf.resize(P.block * kSector);
        d.read(lba, P.block, P.buf.data());
        P.pos = 0;
        P.phase = Phase::PioIn;
        P.step = Step::None;
        P.at = kNever;
        P.status = 0x58;
        // The interrupt says that a block is ready. For the last block it is also the completion
        // interrupt, the one a lost-irq fault has to swallow; earlier ones still come.
        if (!P.lost_irq || P.done + P.block < P.sectors) raise(P);
    }

    void pio_out_done(Port& P) {
        AtaDisk& d = static_cast<AtaDisk&>(*P.drive);
        // Each block goes to the drive as soon as it is full, so a command broken off by a reset
        // leaves its earlier sectors written.
        d.write(P.lba + P.done, P.block, P.buf.data(), P.fua);
        heal(P, P.lba + P.done, P.block);
        P.done += P.block;
        if (P.done < P.sectors) {
            P.pos = 0;
            P.phase = Phase::PioOut;
            P.step = Step::None;
            P.at = kNever;
            P.status = 0x58;
            raise(P);
            return;
        }
        idle(P, 0x50, 0, true);
    }

    // The host read or wrote the data register.
    uint32_t data_read(Port& P, unsigned size) {
        if (P.phase != Phase::PioIn) return 0;
        uint32_t v = 0;
        std::vector<uint8_t>& src = P.drive->atapi() ? P.atapi_data : P.buf;
        size_t& pos = P.drive->atapi() ? P.atapi_pos : P.pos;
        const size_t end = P.drive->atapi() ? P.atapi_chunk_end : src.size();
        for (unsigned i = 0; i < size && pos < end; ++i, ++pos) v |= uint32_t{src[pos]} << (8 * i);
        if (pos >= end) {
            // The comma expression runs the step and still returns the data just read.
            if (P.drive->atapi()) return atapi_chunk_read(P), v;
            pio_in_consumed(P);
        }
        return v;
    }

    void pio_in_consumed(Port& P) {
        P.done += P.block;
        if (P.cmd == 0xEC || P.cmd == 0xA1 || P.done >= P.sectors) {
            // No interrupt at the end of a PIO read, as the one for the last block was raised when
            // its data became ready.
            idle(P, 0x50, 0, false);
            return;
        }
        P.status = 0x80;
        schedule(P, Phase::Busy, Step::PioInNext, us(10));
    }

    void data_write(Port& P, uint32_t v, unsigned size) {
        if (P.phase == Phase::CdbOut) {
            // A command packet is 12 bytes. Bytes beyond that in the same access are dropped, and
            // the phase change that follows makes later writes have no effect.
            for (unsigned i = 0; i < size && P.pos < 12; ++i) P.cdb[P.pos++] = static_cast<uint8_t>(v >> (8 * i));
            if (P.pos >= 12) {
                P.status = 0x80;
                schedule(P, Phase::Busy, Step::Packet, us(20));
            }
            return;
        }
        if (P.phase != Phase::PioOut) return;
        for (unsigned i = 0; i < size && P.pos < P.buf.size(); ++i) P.buf[P.pos++] = static_cast<uint8_t>(v >> (8 * i));
        if (P.pos >= P.buf.size()) {
            P.status = 0x80;
            schedule(P, Phase::Busy, Step::PioOutDone, us(10));
        }
    }

    // DMA ------------------------------------------------------------------

    uint32_t dma_bytes(const Port& P) const {
        // A packet command has its data ready before the transfer starts, so its size is known; a
        // disk command moves whole sectors, at most 32 MiB.
        return P.drive->atapi() ? static_cast<uint32_t>(P.atapi_data.size()) : P.sectors * static_cast<uint32_t>(kSector);
    }

    // Only sets the time of the end. Memory and disk stay untouched until dma_done moves
    // everything in one go, so an engine stopped early has transferred nothing. 64 KiB take about
    // 437 us plus the 10 us of set-up.
    void start_dma(Port& P) {
        const uint64_t bytes = dma_bytes(P);
        // About 150 MB/s after a short set-up.
        schedule(P, Phase::DmaRun, Step::DmaDone, us(10) + bytes * bus_.hz() / 150'000'000);
    }

    // Moves `data` between memory and the buffer through the PRD table.
    // Returns false on a bus error or a table shorter than the data.
    bool prd_walk(Port& P, std::vector<uint8_t>& data, bool to_memory, size_t limit) {
        size_t at = 0;
        uint32_t entry = P.prd;
        // The bound on n ends the walk of a table that has no end mark; reaching limit ends it
        // too, so a table may describe more memory than needed.
        for (int n = 0; n < 4096 && at < limit; ++n, entry += 8) {
            uint32_t e[2];
            if (!bus_.dma_read(entry, e, 8)) return false;
            // The length field has 16 bits and 0 stands for 64 KiB. The word 0x80000000 is thus a
            // last entry of 65536 bytes.
            const uint32_t addr = e[0], len = (e[1] & 0xFFFF) ? (e[1] & 0xFFFF) : 0x10000;
            const size_t take = std::min<size_t>(len, limit - at);
            const bool ok = to_memory ? bus_.dma_write(addr, data.data() + at, static_cast<uint32_t>(take))
                                      : bus_.dma_read(addr, data.data() + at, static_cast<uint32_t>(take));
            if (!ok) return false;
            at += take;
            if (e[1] & 0x80000000u) break;
        }
        return at >= limit;
    }

    void dma_done(Port& P) {
        const bool atapi = P.drive->atapi();
        const bool to_memory = atapi || is_read_cmd(P.cmd);
        std::vector<uint8_t> data;
        size_t good = dma_bytes(P);
        std::optional<std::pair<uint8_t, uint8_t>> end;
        std::optional<uint64_t> bad_lba;
        if (Fault* f = take(P, Fault::Kind::Icrc, P.cmd)) {
            spend(f);
            // For a write, half the data, rounded down to whole sectors, still reaches the disk: 4
            // sectors of 8, and 1 of 3.
            good = good / 2 & ~size_t{511};
            end = std::pair<uint8_t, uint8_t>(0x51, kErrIcrc | kErrAbrt);
        }
        bool bus_error = false;
        if (Fault* f = take(P, Fault::Kind::DmaErr, P.cmd)) {
            spend(f);
            bus_error = true;
        }
        if (atapi) {
            data = P.atapi_data;
        } else {
            AtaDisk& d = static_cast<AtaDisk&>(*P.drive);
            data.resize(dma_bytes(P));
            if (to_memory) {
                // Lowers nothing in memory: the error and the address of the first bad sector tell
                // the host how far the data is good.
                if (auto bad = unc_in(P, P.lba, P.sectors)) {
                    unc_hit(P, *bad);
                    bad_lba = bad;
                    good = std::min<size_t>(good, (*bad - P.lba) * kSector);
                    end = std::pair<uint8_t, uint8_t>(0x51, kErrUnc);
                }
                d.read(P.lba, P.sectors, data.data());
            }
        }
        // An injected bus error skips the walk, so memory stays as it was. Otherwise the walk
        // covers the full length even when the drive reports an error.
        if (!bus_error) bus_error = !prd_walk(P, data, to_memory, bus_error ? 0 : dma_bytes(P));
        if (P.cmd == kCmdDsm && !bus_error && !end) {
            if (!trim_ranges(P, data)) end = std::pair<uint8_t, uint8_t>(0x51, kErrAbrt);
        } else if (!to_memory && !atapi && !bus_error) {
            AtaDisk& d = static_cast<AtaDisk&>(*P.drive);
            const uint32_t n = static_cast<uint32_t>(good / kSector);
            if (n) {
                d.write(P.lba, n, data.data(), P.fua);
                // Rewriting a bad sector cures it, but only for the sectors that were really
                // written.
                heal(P, P.lba, n);
            }
        }
        // The engine goes inactive, but the start bit in bm_cmd stays as software set it. Software
        // must clear it and set it again before the next transfer, because only a rising edge
        // starts the engine.
        P.bm_status &= static_cast<uint8_t>(~kBmActive);
        if (bus_error) {
            P.bm_status |= kBmErr;
            // A bus error takes precedence: the drive ends with a good status and only the
            // engine's error bit tells, so a driver has to look at both.
            end.reset();
        }
        if (bad_lba) set_lba(P, *bad_lba, P.ext);
        if (atapi) P.count[0] = 0x03;
        if (end) idle(P, end->first, end->second, true);
        else if (atapi && P.atapi_check) idle(P, 0x51, P.atapi_error, true);
        else idle(P, 0x50, 0, true);
    }

    // The TRIM ranges of a DATA SET MANAGEMENT block: 48-bit LBA and a
    // 16-bit count per entry, an empty count ends nothing but is skipped.
    // A range beyond the disk refuses the whole command before any trim.
    bool trim_ranges(Port& P, const std::vector<uint8_t>& data) {
        AtaDisk& d = static_cast<AtaDisk&>(*P.drive);
        auto entry = [&](size_t i) {
            uint64_t v = 0;
            // Reads eight bytes, lowest first. An entry of 0x0008000000001000 means 8 sectors from
            // address 0x1000.
            for (int b = 7; b >= 0; --b) v = v << 8 | data[i * 8 + b];
            return std::pair<uint64_t, uint64_t>(v & 0xFFFFFFFFFFFFull, v >> 48);
        };
        const size_t n = data.size() / 8;
        // The first pass only checks and the second one trims. In a single pass a bad range late
        // in the list would be refused after earlier ranges were already gone.
        for (size_t i = 0; i < n; ++i) {
            auto [lba, count] = entry(i);
            if (count && lba + count > d.sectors()) return false;
        }
        for (size_t i = 0; i < n; ++i) {
            auto [lba, count] = entry(i);
            if (count) {
                d.trim(lba, count);
                heal(P, lba, static_cast<uint32_t>(count));
            }
        }
        return true;
    }

    // ATAPI ------------------------------------------------------------------

    void decode_atapi(Port& P) {
        AtapiCdrom& cd = static_cast<AtapiCdrom&>(*P.drive);
        switch (P.cmd) {
        case 0xEC:  // IDENTIFY DEVICE: aborted, with the signature in place
            P.lbam[0] = 0x14;
            P.lbah[0] = 0xEB;
            P.count[0] = 1;
            P.lbal[0] = 1;
            return abort_cmd(P);
        case 0xA1: {  // IDENTIFY PACKET DEVICE
            std::array<uint16_t, 256> id;
            cd.identify(id);
            P.atapi_data.assign(512, 0);
            for (size_t i = 0; i < 256; ++i) {
                P.atapi_data[2 * i] = static_cast<uint8_t>(id[i]);
                P.atapi_data[2 * i + 1] = static_cast<uint8_t>(id[i] >> 8);
            }
            P.atapi_pos = 0;
            P.atapi_chunk_end = 512;
            P.atapi_identify = true;
            P.phase = Phase::PioIn;
            P.step = Step::None;
            P.at = kNever;
            P.status = 0x58;
            if (!P.lost_irq) raise(P);
            return;
        }
        case 0xA0:  // PACKET: ask for the command bytes (no interrupt)
            P.atapi_dma = P.feature[0] & 0x01;
            // The largest chunk the host will take in one go, used by atapi_chunk. The same two
            // registers later carry the real chunk size back, so the limit has to be saved now.
            P.byte_limit = uint32_t{P.lbah[0]} << 8 | P.lbam[0];
            P.pos = 0;
            P.count[0] = 0x01;  // C/D = 1, I/O = 0
            P.phase = Phase::CdbOut;
            P.step = Step::None;
            P.at = kNever;
            P.status = 0x58;
            return;
        case 0xEF:  // SET FEATURES: transfer modes only
            if (P.feature[0] != 0x03) return abort_cmd(P);
            return schedule(P, Phase::Busy, Step::NonData, us(10));
        default:
            return abort_cmd(P);
        }
    }

    void packet(Port& P) {
        AtapiCdrom& cd = static_cast<AtapiCdrom&>(*P.drive);
        AtapiCdrom::Result r = cd.packet(P.cdb.data());
        P.atapi_check = !r.ok();
        // The sense key goes into the upper half of the error register: key 5 gives 0x54.
        P.atapi_error = static_cast<uint8_t>(r.sense_key << 4 | kErrAbrt);
        P.atapi_identify = false;
        P.atapi_data = std::move(r.data);
        P.atapi_pos = 0;
        // Also the way a failed command without data ends. If a failed result does carry data, the
        // data goes out first and the error follows.
        if (P.atapi_data.empty()) {
            P.count[0] = 0x03;
            if (P.atapi_check) return idle(P, 0x51, P.atapi_error, true);
            return idle(P, 0x50, 0, true);
        }
        if (P.atapi_dma) {
            P.phase = Phase::DmaWait;
            P.step = Step::None;
            P.at = kNever;
            if (P.bm_status & kBmActive) start_dma(P);
            return;
        }
        atapi_chunk(P);
    }

    // The next PIO data chunk of an ATAPI command: at most the byte-count
    // limit (an odd limit is rounded down; 0 is taken as 0xFFFE).
    void atapi_chunk(Port& P) {
        // With a limit of 2048 and 5000 bytes of data the host gets chunks of 2048, 2048 and 904
        // bytes, each with its own interrupt and its size in the LBA registers.
        uint32_t limit = P.byte_limit & ~1u;
        if (limit == 0) limit = 0xFFFE;
        const size_t left = P.atapi_data.size() - P.atapi_pos;
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, limit));
        P.atapi_chunk_end = P.atapi_pos + n;
        P.lbam[0] = static_cast<uint8_t>(n);
        P.lbah[0] = static_cast<uint8_t>(n >> 8);
        P.count[0] = 0x02;  // I/O = 1: to the host
        P.phase = Phase::PioIn;
        P.step = Step::None;
        P.at = kNever;
        P.status = 0x58;
        raise(P);
    }

    void atapi_chunk_read(Port& P) {
        // IDENTIFY has a single chunk whose interrupt has already been raised, so it ends quietly.
        // A packet command goes busy and gets a separate completion interrupt from atapi_next.
        if (P.atapi_identify) {
            P.atapi_identify = false;
            idle(P, 0x50, 0, false);
            return;
        }
        P.status = 0x80;
        schedule(P, Phase::Busy, Step::AtapiNext, us(10));
    }

    void atapi_next(Port& P) {
        if (P.atapi_pos < P.atapi_data.size()) return atapi_chunk(P);
        P.count[0] = 0x03;
        if (P.atapi_check) return idle(P, 0x51, P.atapi_error, true);
        idle(P, 0x50, 0, true);
    }

    // Time -------------------------------------------------------------------

    void step(Port& P) {
        // Copied and cleared first, because the handlers set the next step themselves and clearing
        // afterwards would wipe it out.
        const Step s = P.step;
        P.step = Step::None;
        P.at = kNever;
        switch (s) {
        case Step::None: break;
        case Step::Decode: decode(P); break;
        case Step::PioInNext: pio_in_block(P, static_cast<AtaDisk&>(*P.drive)); break;
        case Step::PioOutDone: pio_out_done(P); break;
        case Step::NonData: idle(P, 0x50, 0, true); break;
        case Step::DmaDone: dma_done(P); break;
        case Step::Packet: packet(P); break;
        case Step::AtapiNext: atapi_next(P); break;
        case Step::Signature: signature(P); break;
        }
    }

    // Runs what is due up to cycle t, earliest first. When both timers fall on the same cycle the
    // link goes first, since a link that comes up resets the drive and cancels its pending step.
    void advance(Port& P, Cycle t) {
        for (int guard = 0; guard < 64; ++guard) {
            const Cycle next = std::min(P.at, P.link_at);
            if (next > t || next == kNever) return;
            if (P.link_at <= P.at) {
                if (P.link == Link::Training) link_trained(P);
                else if (P.link == Link::Up && P.flap_until) flap(P);
                else P.link_at = kNever;
            } else {
                step(P);
            }
        }
    }

private:
    SataController& c_;
    SataHostBus& bus_;
    std::vector<SataController::Fault>& faults_;
    uint64_t& writes_;
    RunControl& run_;
    bool& dead_;
};

}  // namespace qsim::dev

namespace qsim::dev {

void SataController::inject(const std::string& text) {
    Fault f = parse_fault(text);
    // Brings the ports up to the present first, so that events which were already due are not hit
    // by the new fault.
    catch_up();
    SataEngine e(*this, bus_, faults_, writes_, run_, dead_);
    Port& P = port(f.port);
    switch (f.kind) {
    case Fault::Kind::Unplug: e.unplug(P); break;
    case Fault::Kind::Plug: e.plug(P); break;
    default: faults_.push_back(f); break;
    }
    update_irq();
}

void SataController::catch_up() { advance(bus_.now()); }

// True once such a fault is armed and from then on, as nothing takes this kind off the list.
bool SataController::pll_unlocked() const {
    return std::any_of(faults_.begin(), faults_.end(),
                       [](const Fault& f) { return f.kind == Fault::Kind::PllUnlocked; });
}

// kNever when no port has anything pending. The value changes with register writes and data reads,
// so it must be asked for again after them.
Cycle SataController::next_event() const {
    Cycle t = kNever;
    for (const auto& p : ports_) t = std::min({t, p->at, p->link_at});
    return t;
}

void SataController::advance(Cycle now) {
    if (dead_) return;
    SataEngine e(*this, bus_, faults_, writes_, run_, dead_);
    for (auto& p : ports_) e.advance(*p, now);
    update_irq();
}

// Until this cycle the port's registers do not change by themselves, only through an access or an
// injected fault.
Cycle SataController::read_changes_at(uint32_t offset) const {
    const Port& P = *ports_[(offset >> 8) & 1];
    return std::min(P.at, P.link_at);
}

void SataController::update_irq() {
    bool level = false;
    for (const auto& p : ports_)
        level |= (p->intrq && !(p->devctl & kCtlNien)) || p->hotplug_irq;
    // The bus hears only of changes, so this can be called after each access at little cost.
    if (level != irq_) {
        irq_ = level;
        bus_.set_irq(level);
    }
}

uint32_t SataController::read(uint32_t offset, unsigned size) {
    // All ones in the width of the access, 0xFFFF for a halfword.
    if (dead_ || offset >= kPorts * 0x100u) return size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    catch_up();
    Port& P = port(static_cast<int>(offset >> 8));
    SataEngine e(*this, bus_, faults_, writes_, run_, dead_);
    const uint32_t r = offset & 0xFF;
    // Compared with the exact offset, since a data read takes bytes out of the buffer. The other
    // registers are read as the aligned word and cut down to the bytes asked for.
    if (r == kData) {
        const uint32_t v = e.data_read(P, size);
        update_irq();
        return v;
    }
    const uint32_t base = r & ~3u;
    uint32_t v = 0;
    switch (base) {
    case kError: v = P.error; break;
    case kCount: v = P.shadow(P.count); break;
    case kLbal: v = P.shadow(P.lbal); break;
    case kLbam: v = P.shadow(P.lbam); break;
    case kLbah: v = P.shadow(P.lbah); break;
    case kDevice: v = P.device; break;
    case kStatus:
        v = P.status;
        // Reading the low byte of the status acknowledges the drive's interrupt. The alternate
        // status register gives the same value without this effect, so polling there loses no
        // interrupt.
        if ((r & 3) == 0 && P.intrq) {
            P.intrq = false;
            update_irq();
        }
        break;
    case kAltStatus: v = P.status; break;
    // The engine's status sits in bits 16-23, so a byte read at its own offset 0x32 and a word
    // read at 0x30 both find it.
    case kBmCommand: v = P.bm_cmd | uint32_t{P.bm_status} << 16; break;
    case kPrd: v = P.prd; break;
    case kSStatus: v = P.sstatus(); break;
    case kSError: v = P.serror; break;
    case kSControl: v = P.scontrol; break;
    case kPhyCommand:
        if (P.index == 0) {
            v = phy_cmd_;
            break;
        }
        [[fallthrough]];
    case 0xB0: case 0xB8: v = 0; break;  // the command queue never runs
    default:
        v = base >= 0x80 ? P.words[(base - 0x80) / 4] : 0;
        break;
    }
    v >>= 8 * (r & 3);
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void SataController::write(uint32_t offset, uint32_t value, unsigned size) {
    if (dead_ || offset >= kPorts * 0x100u) return;
    catch_up();
    Port& P = port(static_cast<int>(offset >> 8));
    SataEngine e(*this, bus_, faults_, writes_, run_, dead_);
    const uint32_t r = offset & 0xFF;
    auto shadow = [&](std::array<uint8_t, 2>& reg) {
        if (size == 1) {
            // Two byte writes fill both halves, high part first: for address 0x12345678 the low
            // LBA register gets 0x12, then 0x78. A halfword write of 0x1278 has the same result at
            // once.
            reg[1] = reg[0];
            reg[0] = static_cast<uint8_t>(value);
        } else {
            reg[0] = static_cast<uint8_t>(value);
            reg[1] = static_cast<uint8_t>(value >> 8);
        }
    };
    switch (r) {
    case kData: e.data_write(P, value, size); break;
    case kError: shadow(P.feature); break;
    case kCount: shadow(P.count); break;
    case kLbal: shadow(P.lbal); break;
    case kLbam: shadow(P.lbam); break;
    case kLbah: shadow(P.lbah); break;
    case kDevice: P.device = static_cast<uint8_t>(value); break;
    case kStatus: e.command(P, static_cast<uint8_t>(value)); break;
    case kAltStatus: {
        const uint8_t old = P.devctl;
        P.devctl = static_cast<uint8_t>(value) | 0x08;
        // SRST acts on its edges: setting it stops the drive and clearing it brings the signature
        // 1 ms later. While the link is down no drive would see it, so only the bit is stored.
        if (P.link == Port::Link::Up) {
            if (!(old & kCtlSrst) && (P.devctl & kCtlSrst)) {
                e.drive_reset(P);
            } else if ((old & kCtlSrst) && !(P.devctl & kCtlSrst)) {
                e.schedule(P, Port::Phase::Reset, Port::Step::Signature, e.us(1000));
            }
        }
        break;
    }
    case kBmCommand: {
        const uint8_t old = P.bm_cmd;
        P.bm_cmd = static_cast<uint8_t>(value);
        if (size == 4) {
            // A word write covers the status byte as well, where ones clear bits: 0x00040001
            // clears the interrupt and starts the engine.
            P.bm_status &= static_cast<uint8_t>(~((value >> 16) & (kBmErr | kBmIntr)));
        }
        // If no command is waiting yet, the active bit stays set and the decoder starts the
        // transfer when the command arrives.
        if (!(old & kBmStart) && (P.bm_cmd & kBmStart)) {
            P.bm_status |= kBmActive;
            if (P.phase == Port::Phase::DmaWait) e.start_dma(P);
        } else if ((old & kBmStart) && !(P.bm_cmd & kBmStart)) {
            P.bm_status &= static_cast<uint8_t>(~kBmActive);
            // The engine stopped under a running transfer: the drive waits
            // for data that never comes.
            if (P.phase == Port::Phase::DmaRun) {
                // Busy stays set and no interrupt follows; the host has to reset the drive.
                P.phase = Port::Phase::Hung;
                P.step = Port::Step::None;
                P.at = kNever;
            }
        }
        break;
    }
    case kBmStatus:
        // Ones clear the error and interrupt bits, bits 5 and 6 are stored as written, and the
        // active bit cannot be changed from here.
        P.bm_status &= static_cast<uint8_t>(~(value & (kBmErr | kBmIntr)));
        P.bm_status = static_cast<uint8_t>((P.bm_status & ~0x60) | (value & 0x60));
        break;
    case kPrd: P.prd = value & ~3u; break;
    case kSStatus: break;
    case kSError:
        P.serror &= ~value;
        // Clearing one of the two hot-plug bits is not enough to release the interrupt.
        if (!(P.serror & kSerrHotplug)) P.hotplug_irq = false;
        break;
    case kSControl: e.write_scontrol(P, value); break;
    case 0x80: e.set_power_word(P, value); break;
    case kPhyCommand:
        if (P.index == 0) {
            const uint32_t reg = value & 0x1F;
            // Both PHYs are reached through port 0, and bit 1 of the selection picks the port. The
            // target is taken before register 7 is written, so a new selection counts from the
            // next command on.
            Port& target = port(phy_select_ & 2 ? 1 : 0);
            // Bits 13-15 give the operation, the low five bits the register and the upper half the
            // data. Writing 0x00102008 puts 0x10 into register 8, and the command then reads back
            // as 0xA008, with bit 15 set at once because no time passes.
            if ((value & 0xE000) == 0x2000) {
                const uint16_t data = static_cast<uint16_t>(value >> 16);
                if (reg == 7) phy_select_ = data;
                else target.phy[reg] = data;
                phy_cmd_ = (value & 0xFFFF) | 0x8000;
            } else if ((value & 0xE000) == 0x4000) {
                const uint16_t lock = pll_unlocked() ? 0 : 0x8000;
                // Register 7 is shared by both ports and returns the selection together with the
                // PLL lock in bit 15. With selection 0 and a locked PLL the command 0x4007 reads
                // back as 0x8000C007.
                const uint16_t data = reg == 7 ? static_cast<uint16_t>(phy_select_ | lock) : target.phy[reg];
                phy_cmd_ = uint32_t{data} << 16 | (value & 0xFFFF) | 0x8000;
            } else {
                phy_cmd_ = (value & 0xFFFF) | 0x8000;
            }
            break;
        }
        [[fallthrough]];
    default:
        // Plain storage for the remaining words. Unaligned offsets and the two command queue
        // registers are dropped.
        if (r >= 0x80 && r != 0xB0 && r != 0xB8 && !(r & 3)) P.words[(r - 0x80) / 4] = value;
        break;
    }
    // Almost any write can change the interrupt state, so the line is worked out again after all
    // of them.
    update_irq();
}

}  // namespace qsim::dev

namespace qsim::dev {

// The function itself is the bus the controller works on. The controller's constructor may already
// call back into it, for example for the time when a fault is given at start, so it is made last.
SataFunction::SataFunction(const SataOptions& opts, RunControl& run) : PciFunction("sata") {
    cfg_.set_ids(0x1E9B, 0x7C3E, 0x01010F);
    cfg_.add_bar(5, BarKind::Mem32, SataController::kBarSize);
    cfg_.set_interrupt_pin(1);
    cfg_.save_defaults();
    SataHostBus& bus = *this;
    ctl_ = std::make_unique<SataController>(opts, bus, run);
}

uint32_t SataFunction::bar_read(int bar, uint32_t offset, unsigned size) {
    // The registers are behind BAR 5 alone; reads through another BAR give all ones and writes
    // there are dropped.
    if (bar != 5) return size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    return ctl_->read(offset, size);
}

void SataFunction::bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) {
    if (bar == 5) ctl_->write(offset, value, size);
}

}  // namespace qsim::dev
