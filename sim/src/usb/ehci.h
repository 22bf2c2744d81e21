// An EHCI 1.0 host controller of the SoC's USB block: capability and
// operational registers in a 256-byte window, one root port shared with an
// OHCI companion, and the asynchronous and periodic schedules walked in
// guest memory once per microframe (125 us of emulated time).
//
//   0x00 CAPLENGTH 0x10, HCIVERSION 0x0100   0x10 USBCMD   0x14 USBSTS
//   0x04 HCSPARAMS 0x00001101 (one port,     0x18 USBINTR  0x1C FRINDEX
//        no port power control, companion)   0x24 PERIODICLISTBASE
//   0x08 HCCPARAMS 0x10 (1024-entry frame    0x28 ASYNCLISTADDR
//        list, scheduling threshold 1)       0x50 CONFIGFLAG   0x54 PORTSC
//   0x94, 0x9C: two vendor words, stored
//
// A device shows on PORTSC while CONFIGFLAG is 1 and Port Owner is 0, else
// on the companion's port.  A port reset ends when Port Reset is written 0
// and enables the port only for a high-speed device.  A schedule pointer
// outside RAM raises Host System Error and halts the controller.
#pragma once

#include "host.h"

#include <array>
#include <cstdint>
#include <string>

namespace qsim::usb {

class OhciController;

class EhciController final : public Device {
public:
    static constexpr uint32_t kSize = 0x100;
    static constexpr int kPorts = 1;

    EhciController(std::string name, HostBus bus, RootPort& port, OhciController* companion);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override;
    void advance(Cycle now) override;

    // A device was plugged into or pulled out of the root port.
    void port_changed();
    // The root port is routed to the companion (CONFIGFLAG 0 or Port Owner).
    bool companion_owns(int port = 0) const;
    // Faults of the controller: "hse" (a host system error now), "vanish"
    // (every register reads all ones from now on), "overcurrent".
    void inject(const std::string& what);

    bool irq_level() const { return irq_; }

private:
    struct Port {
        bool enabled = false, enable_change = false, connect_change = false;
        bool oc_active = false, oc_change = false;
        bool suspend = false, resume = false, reset = false, owner = false;
        uint32_t wake = 0, test = 0;
        bool seen = false;  // connect status last reported on this side
    };
    uint32_t portsc(int i) const;
    void write_portsc(int i, uint32_t v);
    void routing_changed();
    void hc_reset();
    uint32_t frindex(Cycle now) const;
    Cycle uframe_cycles() const { return bus_.clock.hz() / 8000; }
    void schedule_from(Cycle now);
    void microframe(uint32_t fr);
    void async_pass();
    void periodic_pass(uint32_t fr);
    // One QH: advance its queue and run transactions.  Returns true when
    // data moved.  budget is in bytes; per_uframe limits a periodic QH to
    // one service opportunity.
    bool run_qh(uint32_t qh, int64_t& budget, bool periodic);
    bool execute(uint32_t qh, uint32_t (&w)[12], int64_t& budget, bool periodic);
    void run_itd(uint32_t itd, unsigned uframe);
    void run_sitd(uint32_t sitd);
    void system_error();
    void update_irq();
    UsbDevice* root() const;
    // The device transactions reach: on an enabled port of this controller.
    UsbDevice* reach() const;

    std::string name_;
    HostBus bus_;
    RootPort& root_;
    OhciController* companion_;
    GuestWords mem_;
    uint32_t cmd_ = 0x00080000, sts_ = 0x1000, intr_ = 0, frindex_ = 0, ctrldsseg_ = 0;
    uint32_t periodic_base_ = 0, async_addr_ = 0, configflag_ = 0;
    uint32_t vendor84_ = 0, vendor8c_ = 0;
    std::array<Port, kPorts> ports_{};
    bool running_ = false;
    Cycle run_start_ = 0;       // cycle of microframe frindex_ while running
    Cycle next_uframe_ = kNever;
    bool vanished_ = false;
    bool irq_ = false;
};

}  // namespace qsim::usb
