// A full-speed USB 802.11b adapter and the access points it can hear.
//
// The adapter runs firmware the host loads at every power-up through
// vendor requests on the control pipe (request 0 carries the image in
// pieces, request 2 starts it, request 4 reads back one status byte whose
// bit 7 says the image was refused).  The image is "QZD1", its payload
// length, the byte sum of the payload and a mode word (0 station, 1 access
// point: the only port type it takes is 6), all 32-bit little-endian, then
// the payload.
//
// Once it runs, endpoint 0x02 takes 16-byte requests: commands (byte 0 = 0,
// code at 4, parameters at 6, 8 and 10) and pieces of configuration records
// (byte 0 = 1, byte 1 its sequence number; the first names the record's
// length in words and its number (RID) and carries 8 data bytes, later ones
// 12).  Endpoint 0x01 takes outgoing frames and endpoint 0x81 brings every
// answer, information frame and received frame, each transfer ending with a
// short packet:
//   status        byte 0 = 0, code at 4 (bit 8 set for a record access),
//                 RID at 6, record length (data + 4) at 8
//   record        pieces of 64 bytes starting with 3, the first with the
//                 record's length and RID at 4 and data from 8, later ones
//                 data from 4; the last piece is shorter and ends in a 3
//   information   pieces of 64 bytes [2, 0, count(2)] + count bytes of a
//                 frame: length in words, type, body
//   data          LLC/SNAP header, ethertype, payload, a 24-byte trailer
//                 (sequence, address, frame control, destination, source,
//                 big-endian payload length) and a final 1
//
// The adapter joins an access point when it is enabled in station mode and
// the desired SSID (empty: any) and its WEP settings match one, and says so
// with a link-status information frame (1 connected, 2 disconnected, 6 no
// network to join).  Joined (or running its own cell or access point) it
// bridges frames to the uplink, the segment the access points are cabled
// to; frames from the uplink for it come back fragmented at its
// fragmentation threshold, as the access point would send them.
#pragma once

#include "../devices/emac.h"
#include "device.h"

#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace qsim::usb {

class WifiAdapter final : public UsbFunction, public dev::FrameSink {
public:
    using Mac = std::array<uint8_t, 6>;
    struct AccessPoint {
        std::string ssid;
        int channel = 6;
        std::vector<uint8_t> key;  // WEP key of 5 or 13 bytes; empty for an open network
        int quality = 80;          // 0..100
        Mac bssid{};
        bool present = true;
    };

    explicit WifiAdapter(std::vector<AccessPoint> aps, Mac mac = {0x02, 0x5a, 0x44, 0x00, 0x00, 0x01});

    const char* kind() const override { return "usb-wifi"; }
    Speed speed() const override { return Speed::Full; }

    // The segment behind the access points, and a recorder of its frames.
    void attach(dev::EthernetPort* uplink) { uplink_ = uplink; }
    void set_recorder(dev::FrameRecorder* r) { recorder_ = r; }
    // A frame from the uplink.
    void receive(std::span<const uint8_t> frame) override;

    // Faults (see fault_help() of the USB block).  `n` is the Nth record
    // read from now for the rid-* faults.
    static bool is_fault(const std::string& what);
    void inject(const std::string& what, uint64_t n);
    // An access point goes off the air (or comes back).  False when there
    // is no access point with that SSID.
    bool set_present(const std::string& ssid, bool present);
    bool has_access_point(const std::string& ssid) const {
        for (const AccessPoint& ap : aps_)
            if (ap.ssid == ssid) return true;
        return false;
    }

    // For tests.
    bool firmware_running() const { return fw_running_; }
    bool enabled() const { return enabled_; }
    int joined() const { return joined_; }  // index of the access point, -1 when none
    const std::vector<uint8_t>* record(uint16_t rid) const;
    size_t sent_to_uplink() const { return uplinked_; }

protected:
    const Descriptors& descriptors() const override { return desc_; }
    bool class_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply) override;
    InResult data_in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake data_out(uint8_t ep, std::span<const uint8_t> data) override;
    void on_bus_reset() override { power_up(); }

private:
    static constexpr uint16_t kLinkInfo = 0xf200;
    void power_up();
    void reset_records();
    void tick();
    void command(std::span<const uint8_t> req);
    void record_piece(std::span<const uint8_t> req);
    void send_frame(std::vector<uint8_t> frame);
    void transmit(const std::vector<uint8_t>& transfer);
    void queue(std::vector<uint8_t> transfer);
    void status(uint16_t code, uint16_t rid, uint16_t length);
    void send_record(uint16_t rid);
    void info(uint16_t type, const std::vector<uint8_t>& body);
    void link_status(uint16_t s) { info(kLinkInfo, {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)}); }
    void scan_results();
    void try_join();
    void leave(uint16_t why);
    bool connected() const { return enabled_ && (joined_ >= 0 || own_cell_); }
    bool write_record(uint16_t rid, const std::vector<uint8_t>& data);
    uint16_t get16(uint16_t rid) const;
    bool accepts(const uint8_t* dst) const;
    void deliver(std::span<const uint8_t> frame);

    Descriptors desc_;
    std::vector<AccessPoint> aps_;
    Mac factory_mac_;
    dev::EthernetPort* uplink_ = nullptr;
    dev::FrameRecorder* recorder_ = nullptr;

    // Firmware.
    std::vector<uint8_t> image_;
    bool fw_running_ = false, fw_refused_ = false, ap_firmware_ = false;
    bool refuse_fault_ = false;

    // Running state.
    std::map<uint16_t, std::vector<uint8_t>> records_;
    std::vector<uint8_t> piece_data_;  // a record being written in pieces
    uint16_t piece_rid_ = 0, piece_words_ = 0;
    int piece_seq_ = -1;
    uint16_t last_read_ = 0;
    bool enabled_ = false, own_cell_ = false;
    int joined_ = -1;
    bool reported_failure_ = false;
    Cycle join_at_ = kNever;
    int tx_buffers_ = 0;
    uint16_t seq_ = 0;

    // Endpoint 0x81: whole transfers, sent in 64-byte packets; a transfer
    // that is a multiple of 64 bytes ends with an empty packet.
    std::deque<std::vector<uint8_t>> in_;
    size_t in_pos_ = 0;
    std::vector<uint8_t> out_;  // a frame arriving on endpoint 0x01
    size_t uplinked_ = 0;

    // Faults on record reads: the Nth read from now answers short, names
    // another record, or is not answered at all.
    struct ReadFault {
        std::string kind;
        uint64_t after;
    };
    std::vector<ReadFault> read_faults_;
};

}  // namespace qsim::usb
