// An OHCI 1.0a host controller, the companion of an EHCI controller: it
// sees the root port while the EHCI side has handed the port over (Port
// Owner, or CONFIGFLAG 0).  While operational it runs one frame per
// millisecond of emulated time: the frame number goes to the HCCA, the
// interrupt tree and isochronous EDs, then the control and bulk lists are
// served, and retired TDs go to the done queue.
//
// Reset values: HcControl 0 (IR clear: no firmware owns the controller),
// HcFmInterval 0x00002EDF, HcRhDescriptorA 0x01001201 (one port, no power
// switching, no over-current protection, 2 ms power-on time).
#pragma once

#include "host.h"

#include <cstdint>
#include <string>

namespace qsim::usb {

class EhciController;

class OhciController final : public Device {
public:
    static constexpr uint32_t kSize = 0x100;

    OhciController(std::string name, HostBus bus, RootPort& port);
    void set_owner(EhciController* ehci) { ehci_ = ehci; }

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override;
    void advance(Cycle now) override;

    // The device on the root port, or its routing, changed.
    void port_changed();
    // Faults: "firmware" (firmware owns the controller: IR set, released on
    // an ownership change request), "firmware-stuck" (never released), "ue"
    // (an unrecoverable error now), "vanish" (registers read all ones).
    void inject(const std::string& what);
    bool irq_level() const { return irq_; }

private:
    UsbDevice* root() const;
    UsbDevice* reach() const;
    void hc_reset();
    void frame();
    // Serves one ED; returns true when it holds a TD to work on.
    bool run_ed(uint32_t ed, int64_t& budget, bool periodic);
    bool run_iso_td(uint32_t ed, uint32_t (&e)[4], uint32_t td);
    void retire(uint32_t ed, uint32_t (&e)[4], uint32_t td, uint32_t (&t)[4], unsigned cc, bool toggle);
    void serve_list(uint32_t head, uint32_t filled_bit, int64_t& budget);
    void update_irq();
    bool operational() const { return ((control_ >> 6) & 3) == 2; }

    std::string name_;
    HostBus bus_;
    RootPort& root_;
    EhciController* ehci_ = nullptr;
    GuestWords mem_;
    uint32_t control_ = 0, cmdsts_ = 0, intsts_ = 0, inten_ = 0, hcca_ = 0;
    uint32_t ctrl_head_ = 0, ctrl_cur_ = 0, bulk_head_ = 0, bulk_cur_ = 0, period_cur_ = 0;
    uint32_t fm_interval_ = 0x2EDF, fm_number_ = 0, periodic_start_ = 0, ls_threshold_ = 0x628;
    uint32_t rh_desc_b_ = 0, rh_status_ = 0;
    // The root port.
    bool connected_ = false, enabled_ = false, suspended_ = false;
    uint32_t changes_ = 0;  // bits 16-20 of the port status
    Cycle reset_until_ = kNever;
    // Done queue.
    uint32_t done_head_ = 0;
    unsigned done_delay_ = 7;
    Cycle next_frame_ = kNever;
    bool firmware_stuck_ = false;
    bool vanished_ = false;
    bool irq_ = false;
};

}  // namespace qsim::usb
