// A 10/100 Ethernet PHY on a clause 22 management bus: control, status,
// identifier, advertisement, link-partner and expansion registers, with
// autonegotiation that takes emulated time and a link bit latched low.
// The cable, the partner's abilities and the negotiation time are test
// hooks; the PHY can also be absent from its bus.
#pragma once

#include "../device.h"

#include <cstdint>

namespace qsim::dev {

class MiiPhy {
public:
    // Partner abilities: 10/100 half and full, pause, IEEE 802.3 selector.
    static constexpr uint16_t kDefaultPartner = 0x05E1;
    static constexpr int kAddress = 1;

    MiiPhy(const Clock& clock, uint32_t id) : clock_(clock), id_(id) {}

    // Registers at the PHY's own address; other addresses read 0xFFFF.
    uint16_t read(int reg);
    void write(int reg, uint16_t value);

    void set_present(bool present) { present_ = present; }
    bool present() const { return present_; }
    void set_cable(bool connected);
    bool cable() const { return cable_; }
    // The partner's advertised abilities (register 4 layout, bits 0-12).
    void set_partner(uint16_t abilities);
    void set_an_time(Cycle cycles) { an_time_ = cycles; }

    // The link as a receiver sees it (frames pass only with the link up).
    bool link_up() const;
    bool full_duplex() const;
    bool speed100() const;
    // When the link next comes up by itself (negotiation ending), or kNever.
    Cycle next_change() const;

private:
    uint16_t common_modes() const;
    bool an_complete() const;
    void restart_an();
    void note_link(bool before);

    const Clock& clock_;
    uint32_t id_;
    bool present_ = true;
    bool cable_ = true;
    uint16_t bmcr_ = 0x3100;  // 100 Mbit/s, autonegotiation on, full duplex
    uint16_t anar_ = 0x01E1;
    uint16_t partner_ = kDefaultPartner;
    Cycle an_start_ = 0;
    Cycle an_time_ = 0;
    bool latched_low_ = false;
};

}  // namespace qsim::dev
