#include "phy.h"

namespace qsim::dev {

namespace {
constexpr uint16_t kBmcrReset = 0x8000, kBmcrSpeed100 = 0x2000, kBmcrAnEnable = 0x1000,
                   kBmcrAnRestart = 0x0200, kBmcrFullDuplex = 0x0100;
constexpr uint16_t kBmsrBase = 0x7809, kBmsrLink = 0x0004, kBmsrAnDone = 0x0020;
constexpr uint16_t k10Half = 0x20, k10Full = 0x40, k100Half = 0x80, k100Full = 0x100;
}  // namespace

bool MiiPhy::an_complete() const {
    return cable_ && clock_.now() >= an_start_ + an_time_;
}

uint16_t MiiPhy::common_modes() const { return anar_ & partner_ & 0x01E0; }

bool MiiPhy::link_up() const {
    if (!present_ || !cable_) return false;
    if (bmcr_ & kBmcrAnEnable) return an_complete() && common_modes() != 0;
    const bool speed100 = bmcr_ & kBmcrSpeed100, full = bmcr_ & kBmcrFullDuplex;
    const uint16_t need = speed100 ? (full ? k100Full : k100Half) : (full ? k10Full : k10Half);
    return (partner_ & need) != 0;
}

bool MiiPhy::full_duplex() const {
    if (!(bmcr_ & kBmcrAnEnable)) return bmcr_ & kBmcrFullDuplex;
    const uint16_t c = common_modes();
    if (c & k100Full) return true;
    if (c & (k100Half | 0x200)) return false;
    return c & k10Full;
}

bool MiiPhy::speed100() const {
    if (!(bmcr_ & kBmcrAnEnable)) return bmcr_ & kBmcrSpeed100;
    return (common_modes() & (k100Half | k100Full)) != 0;
}

Cycle MiiPhy::next_change() const {
    if (!present_ || !cable_ || !(bmcr_ & kBmcrAnEnable)) return kNever;
    const Cycle at = an_start_ + an_time_;
    return at > clock_.now() ? at : kNever;
}

void MiiPhy::note_link(bool before) {
    if (before && !link_up()) latched_low_ = true;
}

void MiiPhy::restart_an() { an_start_ = clock_.now(); }

void MiiPhy::set_cable(bool connected) {
    const bool before = link_up();
    if (connected && !cable_) restart_an();
    cable_ = connected;
    note_link(before);
}

void MiiPhy::set_partner(uint16_t abilities) {
    const bool before = link_up();
    partner_ = abilities & 0x1FFF;
    // A partner that changes its abilities renegotiates: the link drops for
    // the negotiation time.
    restart_an();
    if (before && an_time_ == 0) latched_low_ = true;
    note_link(before);
}

uint16_t MiiPhy::read(int reg) {
    if (!present_) return 0xFFFF;
    switch (reg) {
    case 0: return bmcr_;
    case 1: {
        uint16_t v = kBmsrBase;
        if (link_up() && !latched_low_) v |= kBmsrLink;
        latched_low_ = false;
        if ((bmcr_ & kBmcrAnEnable) && an_complete()) v |= kBmsrAnDone;
        return v;
    }
    case 2: return static_cast<uint16_t>(id_ >> 16);
    case 3: return static_cast<uint16_t>(id_);
    case 4: return anar_;
    case 5: return (bmcr_ & kBmcrAnEnable) && an_complete() ? (partner_ | 0x4000 | 1) : 0;
    case 6: return 1;
    default: return 0;
    }
}

void MiiPhy::write(int reg, uint16_t value) {
    if (!present_) return;
    const bool before = link_up();
    switch (reg) {
    case 0:
        if (value & kBmcrReset) {
            bmcr_ = 0x3100;
            anar_ = 0x01E1;
            restart_an();
            break;
        }
        // Reset and restart clear themselves.
        if ((value & kBmcrAnRestart) || ((value & kBmcrAnEnable) && !(bmcr_ & kBmcrAnEnable))) restart_an();
        bmcr_ = value & ~(kBmcrReset | kBmcrAnRestart);
        break;
    case 4: anar_ = (value & 0x0FE0) | 1; break;
    default: break;
    }
    note_link(before);
}

}  // namespace qsim::dev
