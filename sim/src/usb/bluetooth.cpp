// The Bluetooth controller's HCI command set: what a host reads while it
// sets the controller up and the settings it writes; the link commands go
// to the radio (bt_link.cpp).
#include "bluetooth.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qsim::usb {

namespace {

using hci::op;

constexpr uint8_t EV_CMD_COMPLETE = 0x0e, EV_CMD_STATUS = 0x0f;
constexpr uint8_t ST_OK = 0x00, ST_UNKNOWN_COMMAND = 0x01, ST_INVALID_PARAMS = 0x12;

// Bytes a frame on the isochronous endpoints in each alternate setting of
// interface 1.
constexpr uint8_t kIsoMaxPacket[6] = {0, 9, 17, 25, 33, 49};

// Settings the controller takes without a return value of its own.
constexpr uint16_t kPlainWrites[] = {
    op(1, 0x02),   // inquiry cancel
    op(3, 0x01),   // set event mask
    op(3, 0x05),   // set event filter
    op(3, 0x0d),   // write stored link key
    op(3, 0x16),   // write connection accept timeout
    op(3, 0x18),   // write page timeout
    op(3, 0x1c),   // write page scan activity
    op(3, 0x1e),   // write inquiry scan activity
    op(3, 0x20),   // write authentication enable
    op(3, 0x22),   // write encryption mode
    op(3, 0x3a),   // write current IAC LAP
    op(3, 0x47),   // write page scan type
    op(3, 0x6d),   // write LE host supported
    op(2, 0x0f),   // write default link policy
};

}  // namespace

BtController::BtController(const Addr& addr) : addr_(addr) {
    std::reverse_copy(addr.begin(), addr.end(), air_addr_.begin());
    desc_.device = device_descriptor(0x0200, 0xe0, 0x01, 0x01, 64, 0x3f1a, 0x0b70, 0x0100, 1, 2, 0);
    desc_.config = hci::config_with_interface0(2, 0x01);
    for (uint8_t alt = 0; alt < std::size(kIsoMaxPacket); ++alt) {
        const uint8_t mp = kIsoMaxPacket[alt];
        desc_.config.insert(desc_.config.end(), {9, 4, 1, alt, 2, 0xe0, 0x01, 0x01, 0,
                                                 7, 5, 0x83, 1, mp, 0, 1,
                                                 7, 5, 0x03, 1, mp, 0, 1});
    }
    hci::finish_config(desc_.config);
    desc_.strings = {"QSIM", "USB Bluetooth"};
    reset_state();
}

bool BtController::parse_addr(const std::string& s, Addr& out) {
    unsigned b[6];
    char tail = 0;
    if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(b[i]);
    return true;
}

void BtController::reset_state() {
    name_ = "qsim";
    class_ = {0x00, 0x04, 0x24};
    scan_ = 0;
    ssp_ = 0;
    eir_fec_ = 0;
    eir_.fill(0);
    inquiry_mode_ = 0;
    voice_ = 0x0060;
    links_.clear();
    le_.reset();
    pending_.clear();
    inquiry_end_.reset();
    scan_since_.reset();
    acl_in_.clear();
    acl_out_.clear();
    sco_in_.clear();
    sco_out_.clear();
}

void BtController::on_bus_reset() {
    events_.clear();
    reset_state();
}

void BtController::event(uint8_t code, const std::vector<uint8_t>& params) {
    events_.push(hci::event_packet(code, params));
}

// Events a broken or hostile controller might send: lengths that disagree
// with their contents, answers to commands never sent, handles of no
// connection, counts past the end of the event.
void BtController::hostile_event() {
    if (!fuzz_left_) return;
    --fuzz_left_;
    auto byte = [this] { return static_cast<uint8_t>(rng_()); };
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = byte();
        return v;
    };
    // Opcodes the host sends while it sets up and runs the controller.
    static constexpr uint16_t kOpcodes[] = {0x0c03, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1009, 0x0c14,
                                            0x0c23, 0x0c25, 0x0c1a, 0x0c13, 0x0c12, 0x0401, 0x0405, 0x0419,
                                            0x0c58, 0x0c56, 0x2002, 0x2003, 0x1409, 0x140a, 0xfc00, 0x0000};
    const uint16_t opc = kOpcodes[rng_() % std::size(kOpcodes)];
    std::vector<uint8_t> e;
    // With links up or peers in range, one event in four names them, so
    // that malformed link and pairing events reach state that exists.
    if ((!links_.empty() || !peers_.empty()) && rng_() % 4 == 0) {
        if (!le_.supported || rng_() % 2 || !le_hostile_event()) link_hostile_event();
        return;
    }
    switch (rng_() % 8) {
    case 0:  // anything at all
        e = bytes(rng_() % 256);
        event(byte(), e);
        return;
    case 1: {  // an answer with return parameters of a random length
        e = {static_cast<uint8_t>(rng_() % 3), static_cast<uint8_t>(opc), static_cast<uint8_t>(opc >> 8)};
        const auto tail = bytes(rng_() % 12);
        e.insert(e.end(), tail.begin(), tail.end());
        event(EV_CMD_COMPLETE, e);
        return;
    }
    case 2:  // a status for a command never sent
        event(EV_CMD_STATUS, {byte(), static_cast<uint8_t>(rng_() % 3), static_cast<uint8_t>(opc),
                              static_cast<uint8_t>(opc >> 8)});
        return;
    case 3: {  // link events for handles of no connection, some cut short
        static constexpr uint8_t kLinkEvents[] = {0x03, 0x04, 0x05, 0x07, 0x08, 0x0b, 0x0c, 0x12,
                                                  0x13, 0x14, 0x16, 0x17, 0x18, 0x1b, 0x2c, 0x31,
                                                  0x32, 0x33, 0x34, 0x35, 0x3d, 0x3e, 0x48, 0x4c};
        const uint8_t code = kLinkEvents[rng_() % std::size(kLinkEvents)];
        event(code, bytes(rng_() % 20));
        return;
    }
    case 4: {  // more handles or responses than the event holds
        const uint8_t code = rng_() % 2 ? 0x13 : (rng_() % 2 ? 0x02 : 0x22);
        e = {static_cast<uint8_t>(1 + rng_() % 255)};
        const auto tail = bytes(rng_() % 16);
        e.insert(e.end(), tail.begin(), tail.end());
        event(code, e);
        return;
    }
    case 5: {  // LE meta events with random subevents
        e = {static_cast<uint8_t>(rng_() % 12)};
        const auto tail = bytes(rng_() % 40);
        e.insert(e.end(), tail.begin(), tail.end());
        event(0x3e, e);
        return;
    }
    case 6: {  // a length field past the end: the next event's bytes follow
        std::vector<uint8_t> raw{byte(), static_cast<uint8_t>(rng_() % 256)};
        const auto tail = bytes(rng_() % 8);
        raw.insert(raw.end(), tail.begin(), tail.end());
        events_.push(std::move(raw));
        return;
    }
    default:  // an empty event, then nothing
        event(byte(), {});
        return;
    }
}

// Connection and pairing events about a live handle or a peer's address,
// with the rest random and the length anything from cut short to too long.
void BtController::link_hostile_event() {
    static constexpr uint8_t kEvents[] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0b, 0x12, 0x13,
                                          0x14, 0x16, 0x17, 0x18, 0x1c, 0x1d, 0x23, 0x2c, 0x30, 0x31,
                                          0x32, 0x33, 0x34, 0x35, 0x36, 0x3b, 0x3c, 0x3d};
    const uint8_t code = kEvents[rng_() % std::size(kEvents)];
    uint16_t handle = static_cast<uint16_t>(rng_() % 0x0f00);
    if (!links_.empty()) {
        auto it = links_.begin();
        std::advance(it, static_cast<long>(rng_() % links_.size()));
        handle = it->first;
    }
    air::Addr addr{};
    if (!links_.empty() && rng_() % 2) addr = links_.begin()->second.peer;
    else if (!peers_.empty()) addr = peers_[rng_() % peers_.size()]->addr();
    std::vector<uint8_t> e;
    // Events that begin with an address, and those that begin with a
    // status and a handle.
    static constexpr uint8_t kByAddr[] = {0x04, 0x16, 0x17, 0x18, 0x31, 0x32, 0x33, 0x34, 0x35, 0x3b, 0x3c, 0x3d};
    if (std::find(std::begin(kByAddr), std::end(kByAddr), code) != std::end(kByAddr)) {
        e.assign(addr.begin(), addr.end());
    } else if (code == 0x13) {
        e = {1, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(rng_()),
             static_cast<uint8_t>(rng_())};
    } else if (code == 0x12 || code == 0x07) {
        e = {static_cast<uint8_t>(rng_() % 3)};
        e.insert(e.end(), addr.begin(), addr.end());
    } else {
        e = {static_cast<uint8_t>(rng_() % 4 ? 0 : rng_()), static_cast<uint8_t>(handle),
             static_cast<uint8_t>(handle >> 8)};
        if (code == 0x03 || code == 0x2c) e.insert(e.end(), addr.begin(), addr.end());
    }
    const size_t tail = rng_() % 24;
    for (size_t i = 0; i < tail; ++i) e.push_back(static_cast<uint8_t>(rng_()));
    if (rng_() % 4 == 0) e.resize(rng_() % (e.size() + 1));
    event(code, e);
}

void BtController::complete(uint16_t opcode, const std::vector<uint8_t>& ret) {
    event(EV_CMD_COMPLETE, hci::complete_params(opcode, ret));
}

void BtController::complete(uint16_t opcode, std::initializer_list<uint8_t> ret) {
    complete(opcode, std::vector<uint8_t>(ret));
}

void BtController::status(uint16_t opcode, uint8_t st) {
    event(EV_CMD_STATUS, hci::status_params(opcode, st));
}

bool BtController::have_params(uint16_t opcode, std::span<const uint8_t> p, size_t n, bool status_event) {
    if (p.size() >= n) return true;
    if (status_event) status(opcode, ST_INVALID_PARAMS);
    else complete(opcode, {ST_INVALID_PARAMS});
    return false;
}

void BtController::command(std::span<const uint8_t> pkt) {
    if (mute_ || pkt.size() < 3) return;
    if (mute_after_ != UINT64_MAX && mute_after_-- == 0) {
        mute_ = true;
        return;
    }
    const uint16_t opcode = static_cast<uint16_t>(pkt[0] | pkt[1] << 8);
    const std::span<const uint8_t> p = pkt.subspan(3);
    if (p.size() != pkt[2]) {
        complete(opcode, {ST_INVALID_PARAMS});
        return;
    }
    auto need = [&](size_t n) { return have_params(opcode, p, n, false); };
    std::vector<uint8_t> r{ST_OK};
    switch (opcode) {
    case op(3, 0x03):  // reset
        events_.clear();
        reset_state();
        complete(opcode, r);
        return;
    case op(4, 0x01):  // read local version: HCI 2.1, LMP 2.1
        complete(opcode, {ST_OK, 4, 0x01, 0x00, 4, 0x3f, 0x00, 0x01, 0x00});
        return;
    case op(4, 0x02):  // read local supported commands
        r.resize(65, 0xff);
        complete(opcode, r);
        return;
    case op(4, 0x03): {  // read local features
        const auto f = features(0);
        r.insert(r.end(), f.begin(), f.end());
        complete(opcode, r);
        return;
    }
    case op(4, 0x04): {  // read local extended features
        if (!need(1)) return;
        const uint8_t page = p[0];
        r.push_back(page);
        r.push_back(1);
        const auto f = features(page);
        r.insert(r.end(), f.begin(), f.end());
        complete(opcode, r);
        return;
    }
    case op(4, 0x05):  // read buffer size: ACL 1021 x 8, SCO 64 x 8
        complete(opcode, {ST_OK, 0xfd, 0x03, 64, 8, 0, 8, 0});
        return;
    case op(4, 0x09):  // read BD_ADDR, least significant byte first on the wire
        for (int i = 5; i >= 0; --i) r.push_back(addr_[static_cast<size_t>(i)]);
        complete(opcode, r);
        return;
    case op(3, 0x12):  // delete stored link key: none stored
        complete(opcode, {ST_OK, 0, 0});
        return;
    case op(3, 0x13):  // write local name
        if (!need(248)) return;
        name_.assign(reinterpret_cast<const char*>(p.data()), strnlen(reinterpret_cast<const char*>(p.data()), 248));
        complete(opcode, r);
        return;
    case op(3, 0x14):  // read local name
        r.resize(249, 0);
        std::memcpy(r.data() + 1, name_.data(), std::min<size_t>(name_.size(), 248));
        complete(opcode, r);
        return;
    case op(3, 0x19):  // read scan enable
        complete(opcode, {ST_OK, scan_});
        return;
    case op(3, 0x1a):  // write scan enable
        if (!need(1)) return;
        if (p[0] > 3) {
            complete(opcode, {ST_INVALID_PARAMS});
            return;
        }
        scan_ = p[0];
        if (scan_ & 2) {
            if (!scan_since_) scan_since_ = now();
        } else {
            scan_since_.reset();
        }
        complete(opcode, r);
        return;
    case op(3, 0x23):  // read class of device
        r.insert(r.end(), class_.begin(), class_.end());
        complete(opcode, r);
        return;
    case op(3, 0x24):  // write class of device
        if (!need(3)) return;
        std::copy_n(p.begin(), 3, class_.begin());
        complete(opcode, r);
        return;
    case op(3, 0x25):  // read voice setting
        complete(opcode, {ST_OK, static_cast<uint8_t>(voice_), static_cast<uint8_t>(voice_ >> 8)});
        return;
    case op(3, 0x26):  // write voice setting
        if (!need(2)) return;
        voice_ = static_cast<uint16_t>(p[0] | p[1] << 8);
        complete(opcode, r);
        return;
    case op(3, 0x44):  // read inquiry mode
        complete(opcode, {ST_OK, inquiry_mode_});
        return;
    case op(3, 0x45):  // write inquiry mode
        if (!need(1)) return;
        if (p[0] > 2) {
            complete(opcode, {ST_INVALID_PARAMS});
            return;
        }
        inquiry_mode_ = p[0];
        complete(opcode, r);
        return;
    case op(3, 0x55):  // read simple pairing mode
        complete(opcode, {ST_OK, ssp_});
        return;
    case op(3, 0x56):  // write simple pairing mode
        if (!need(1)) return;
        ssp_ = p[0];
        complete(opcode, r);
        return;
    case op(3, 0x51):  // read extended inquiry response
        r.push_back(eir_fec_);
        r.insert(r.end(), eir_.begin(), eir_.end());
        complete(opcode, r);
        return;
    case op(3, 0x52):  // write extended inquiry response
        if (!need(241)) return;
        eir_fec_ = p[0];
        std::copy_n(p.begin() + 1, 240, eir_.begin());
        complete(opcode, r);
        return;
    case op(3, 0x58):  // read inquiry response transmit power
        complete(opcode, {ST_OK, 4});
        return;
    default:
        break;
    }
    if (le_command(opcode, p)) return;
    if (link_command(opcode, p)) return;
    if (std::find(std::begin(kPlainWrites), std::end(kPlainWrites), opcode) != std::end(kPlainWrites)) {
        complete(opcode, r);
        return;
    }
    // Commands of the inquiry and link groups, and the LE commands that
    // start a procedure, answer with a status event.
    static constexpr uint16_t kLeStatusCommands[] = {op(8, 0x0d), op(8, 0x13), op(8, 0x19)};
    const bool by_status = (opcode >> 10) == 1 || (opcode >> 10) == 2 ||
                           std::find(std::begin(kLeStatusCommands), std::end(kLeStatusCommands), opcode) !=
                               std::end(kLeStatusCommands);
    if (by_status) status(opcode, ST_UNKNOWN_COMMAND);
    else complete(opcode, {ST_UNKNOWN_COMMAND});
}

bool BtController::class_request(const Setup& s, std::span<const uint8_t> data, std::vector<uint8_t>&) {
    // HCI commands: class request 0 to the device or to interface 0.
    if ((s.type != 0x20 && s.type != 0x21) || s.request != 0) return false;
    command(data);
    if (fuzz_left_ && rng_() % 4 == 0) hostile_event();
    return true;
}

InResult BtController::data_in(uint8_t ep, std::span<uint8_t> buf) {
    if (ep == 2) {
        poll_radio();
        // Data that reached the controller after an event follows it: a
        // peer's first frame on a link it has just encrypted finds the host
        // told of the encryption.
        return acl_in_.next(buf, &events_);
    }
    if (ep == 3) {
        // Isochronous: a frame of what is there, or an empty one.
        const size_t n = std::min<size_t>({sco_in_.size(), buf.size(), kIsoMaxPacket[alt_setting(1) % 6]});
        std::memcpy(buf.data(), sco_in_.data(), n);
        sco_in_.erase(sco_in_.begin(), sco_in_.begin() + static_cast<ptrdiff_t>(n));
        return {Handshake::Ack, static_cast<uint32_t>(n)};
    }
    if (ep != 1) return {Handshake::Stall};
    poll_radio();
    if (events_.empty() && fuzz_left_ && rng_() % 16 == 0) hostile_event();
    return events_.next(buf);
}

Handshake BtController::data_out(uint8_t ep, std::span<const uint8_t> data) {
    if (ep == 3) {
        sco_out_.insert(sco_out_.end(), data.begin(), data.end());
        while (sco_out_.size() >= 3 && sco_out_.size() >= 3u + sco_out_[2]) {
            sco_from_host({sco_out_.data(), 3u + sco_out_[2]});
            sco_out_.erase(sco_out_.begin(), sco_out_.begin() + 3 + sco_out_[2]);
        }
        return Handshake::Ack;
    }
    if (ep != 2) return Handshake::Stall;
    acl_out_.feed(data, [this](std::span<const uint8_t> pkt) { acl_from_host(pkt); });
    return Handshake::Ack;
}

}  // namespace qsim::usb
