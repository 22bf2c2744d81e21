// The SoC's 10/100 Ethernet MAC ("qnlemac"): the MAC registers with an
// 8-entry perfect-match filter, the management (MDIO) port to its PHY, a
// receive and a transmit DMA channel, and the descriptor memory of both
// rings inside the register window.  Frames leave through an EthernetPort
// (a host back-end or the other MAC) and come in through receive().
//
// Both directions run at the negotiated speed: each frame holds the line for
// the time of its bits (preamble, check sequence and gap included) before the
// next one starts, and in half duplex the two directions share the line.
//
// Faults for tests come from inject() (options and script actions): frame
// loss, duplication, reordering and corruption at seeded rates, cable pulls
// at set times, partner abilities, negotiation time, an absent PHY, a stalled
// transmit engine and receive error bits.
#pragma once

#include "../device.h"
#include "phy.h"

#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace qsim::dev {

class EthernetPort {
public:
    virtual ~EthernetPort() = default;
    // A frame as it goes on the wire, without its check sequence.
    virtual void transmit(std::span<const uint8_t> frame) = 0;
};

// Whatever takes frames coming off a segment: a MAC, or a wireless
// adapter's access points.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void receive(std::span<const uint8_t> frame) = 0;
};

// Something that records every frame on the wire (a pcap file).
class FrameRecorder {
public:
    virtual ~FrameRecorder() = default;
    virtual void record(Cycle at, std::span<const uint8_t> frame) = 0;
};

class EthernetMac final : public Device, public FrameSink {
public:
    static constexpr uint32_t kSize = 0x34F8;
    static constexpr uint32_t kDma = 0x2400, kRxChan = 0x2500, kTxChan = 0x2580;
    static constexpr uint32_t kRxRing = 0x2800, kRxRingEnd = 0x2B40, kTxRingEnd = 0x3000;
    static constexpr size_t kRxFifo = 16;
    // Frames a back-end handed over faster than the line carries them.
    static constexpr size_t kWireQueue = 1024;

    struct Counters {
        uint64_t tx_frames = 0, rx_frames = 0, rx_filtered = 0, rx_no_desc = 0, rx_link_down = 0,
                 tx_link_down = 0, lost = 0, duplicated = 0, reordered = 0, corrupted = 0, wire_overflow = 0;
    };

    EthernetMac(const char* name, uint32_t base, int irq, bool external_phy, const Clock& clock, IrqSink& irqs,
                PhysicalMemory& mem);

    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override;
    void advance(Cycle now) override;

    void attach(EthernetPort* port) { port_ = port; }
    void set_recorder(FrameRecorder* rec) { recorder_ = rec; }
    // A frame from the cable (no check sequence).  Frames come in no faster
    // than the link's line rate: a back-end handing over a whole burst at
    // once does not overrun the receive ring while the driver refills it.
    void receive(std::span<const uint8_t> frame) override;

    // "loss=P", "down@2s", ...; throws std::invalid_argument on a bad item.
    void inject(const std::string& list);
    static void validate_fault(const std::string& list, uint64_t hz);
    static std::string fault_help();

    MiiPhy& phy() { return phy_; }
    const Counters& counters() const { return counters_; }
    uint32_t rx_index() const { return rx_.index; }
    uint32_t tx_index() const { return tx_.index; }

private:
    struct Channel {
        uint32_t config = 0, status = 0, mask = 0, reg0c = 0, base = 0;
        uint32_t index = 0;
    };
    struct OnWire {
        Cycle at;
        std::vector<uint8_t> frame;
    };
    struct Timed {
        Cycle at;
        std::string item;
    };

    uint32_t& mac_reg(uint32_t offset) { return regs_[offset / 4]; }
    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
    bool desc_addr(const Channel& ch, uint32_t& off) const;
    uint32_t sram_word(uint32_t off) const;
    void set_sram_word(uint32_t off, uint32_t v);
    Channel* channel(uint32_t offset);
    void channel_write(Channel& ch, bool rx, uint32_t reg, uint32_t value);
    uint32_t dma_status() const;
    void update_irq();
    void mac_reset();
    bool accepts(std::span<const uint8_t> frame) const;
    bool rx_running() const;
    void drain_rx();
    bool deliver(const std::vector<uint8_t>& frame);
    void run_tx();
    Cycle line_time(size_t frame_bytes) const;
    Cycle tx_line_free() const;
    void send_out(std::vector<uint8_t> frame);
    void arrive(std::vector<uint8_t> frame);
    void from_wire(std::vector<uint8_t> frame);
    void apply(const std::string& item);
    void finish_mdio();
    bool link_frames() const { return phy_.present() ? phy_.link_up() : phy_.cable(); }

    const char* name_;
    uint32_t base_;
    int irq_;
    const Clock& clock_;
    IrqSink& irqs_;
    PhysicalMemory& mem_;
    EthernetPort* port_ = nullptr;
    FrameRecorder* recorder_ = nullptr;
    MiiPhy phy_;

    std::vector<uint32_t> regs_;  // MAC block and plain stores, by word
    uint32_t dma_config_ = 0, dma_mask_ = 0, dma_select_ = 0, dma_regs_[6] = {};
    Channel rx_, tx_;
    Cycle mdio_done_ = kNever;
    bool irq_level_ = false;

    std::deque<OnWire> wire_;  // frames still on their way in, by arrival time
    Cycle wire_free_ = 0;      // when the line carries the next frame
    Cycle tx_free_ = 0;        // when the transmitter may start its next frame
    bool tx_waiting_ = false;  // owned descriptors wait for the line
    std::deque<std::vector<uint8_t>> fifo_;  // frames waiting for a receive descriptor
    bool tx_stall_ = false;
    uint32_t rx_error_bits_ = 0;
    unsigned rx_error_frames_ = 0;

    double loss_ = 0, dup_ = 0, reorder_ = 0, corrupt_ = 0;
    std::mt19937_64 rng_{1};
    std::vector<uint8_t> held_in_, held_out_;  // frames held back for reordering
    bool have_held_in_ = false, have_held_out_ = false;
    std::vector<Timed> timed_;
    Counters counters_;
};

}  // namespace qsim::dev
