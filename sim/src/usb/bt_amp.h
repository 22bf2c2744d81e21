// A full-speed USB AMP controller (an alternate MAC/PHY beside a
// Bluetooth controller) speaking HCI over the USB transport, as the
// BR/EDR controller does: commands on the control pipe, events on the
// interrupt IN endpoint 0x81, data on the bulk endpoints 0x82 and 0x02;
// the device and its interface say class 0xe0, subclass 0x01, protocol
// 0x04.  It answers the set-up reads of an AMP controller (version, AMP
// information, data block size), hands out its ASSOC in fragments, takes
// the remote one, and builds physical links with the AMP controller of
// another board over the shared air (--bt socket), logical links on them
// and data carried with block-based credits.  With nobody on the air a
// physical link fails at once and data is lost.
#pragma once

#include "../devices/emac.h"
#include "device.h"
#include "hci_usb.h"

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsim::usb {

class AmpController final : public UsbFunction, public dev::FrameSink {
public:
    using Addr = std::array<uint8_t, 6>;  // as written, most significant first

    explicit AmpController(const Addr& addr);

    const char* kind() const override { return "usb-amp"; }
    Speed speed() const override { return Speed::Full; }

    static constexpr size_t kMaxAssoc = 672;
    // One block is one packet, as large as a host's ACL reassembly takes.
    static constexpr uint16_t kBlockLen = 1021, kBlocks = 8;

    // The air to other emulators; frames from it come in through receive().
    void attach(dev::EthernetPort* uplink) { uplink_ = uplink; }
    void receive(std::span<const uint8_t> frame) override;
    // Pads the local ASSOC with a filler field to `len` bytes (from its
    // natural size up to kMaxAssoc), so that hosts read it in several
    // fragments.  Throws std::invalid_argument out of range.
    void set_assoc_len(size_t len);
    std::vector<uint8_t> local_assoc(bool with_channel) const;

    size_t physical_links() const { return phys_.size(); }
    size_t logical_links() const { return logical_.size(); }
    uint64_t data_lost() const { return data_lost_; }

protected:
    const Descriptors& descriptors() const override { return desc_; }
    bool class_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply) override;
    InResult data_in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake data_out(uint8_t ep, std::span<const uint8_t> data) override;
    void on_bus_reset() override;

private:
    enum class PhyState { AwaitAssoc, ChannelSelected, Connecting, Connected };
    struct Physical {
        uint8_t handle = 0;
        bool initiator = false;
        PhyState state = PhyState::AwaitAssoc;
        uint32_t key_digest = 0;
        std::vector<uint8_t> remote_assoc;  // as written so far
        Addr remote{};                      // the peer AMP's address, from its ASSOC
        uint64_t deadline = 0;
    };
    struct Logical {
        uint16_t handle = 0;
        uint8_t phy = 0;
        uint8_t flow_id = 0;  // of the transmit flow parameter set
    };

    void command(std::span<const uint8_t> pkt);
    void complete(uint16_t opcode, const std::vector<uint8_t>& ret);
    void status(uint16_t opcode, uint8_t st);
    void event(uint8_t code, const std::vector<uint8_t>& params);
    void reset_state();
    bool link_command(uint16_t opcode, std::span<const uint8_t> p);
    void assoc_written(Physical& l);
    void physical_complete(uint8_t handle, uint8_t status);
    void drop_physical(uint8_t handle, uint8_t reason, bool tell_peer);
    void air_send(uint8_t kind, const Addr& to, std::vector<uint8_t> body);
    void poll();
    Physical* physical_to(const Addr& remote);
    void data_from_host(std::span<const uint8_t> pkt);
    uint64_t after_ms(uint64_t ms) const;

    Descriptors desc_;
    Addr addr_;
    size_t assoc_len_ = 0;  // 0: the natural size
    hci::InQueue events_{hci::InQueue::End::ByLength, 16};
    hci::InQueue data_in_{hci::InQueue::End::ByShortPacket, 64};  // to the host
    hci::AclAssembler data_out_;                                   // from the host
    std::map<uint8_t, Physical> phys_;
    std::map<uint16_t, Logical> logical_;
    uint16_t next_logical_ = 0x0100;
    dev::EthernetPort* uplink_ = nullptr;
    uint64_t data_lost_ = 0;
};

}  // namespace qsim::usb
