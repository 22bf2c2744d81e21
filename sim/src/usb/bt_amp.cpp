// The AMP controller's HCI: set-up reads, the ASSOC exchange, physical and
// logical links, and data with block credits.  Physical links between two
// AMP controllers are settled on the air with four messages of their own
// (the BR/EDR controllers ignore them):
//   kind (1), sender (6), receiver (6), body
//   Connect  key digest (4): the responder, once it holds the initiator's
//            ASSOC, calls the initiator's address
//   Accept   status (1)
//   Detach   reason (1)
//   Data     packet boundary flags (1), flow parameter set id (1), data
// Addresses are the AMPs' own, in the order written.  The link key never
// goes on the air: both sides derive it from their BR/EDR key, and a digest
// shows whether they agree.
#include "bt_amp.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qsim::usb {

namespace {

using hci::op, hci::lo, hci::hi, hci::le32;

constexpr uint8_t EV_CMD_COMPLETE = 0x0e, EV_CMD_STATUS = 0x0f, EV_PHYS_LINK_COMPLETE = 0x40,
                  EV_CHANNEL_SELECTED = 0x41, EV_DISCONN_PHYS_LINK = 0x42, EV_LOGICAL_LINK_COMPLETE = 0x45,
                  EV_DISCONN_LOGICAL_LINK = 0x46, EV_NUM_COMP_BLOCKS = 0x48;

constexpr uint8_t ST_OK = 0x00, ST_UNKNOWN_COMMAND = 0x01, ST_UNKNOWN_CONN = 0x02, ST_PAGE_TIMEOUT = 0x04,
                  ST_AUTH_FAILURE = 0x05, ST_CONN_EXISTS = 0x0b, ST_ACCEPT_TIMEOUT = 0x10,
                  ST_INVALID_PARAMS = 0x12, ST_LOCAL_HOST_TERM = 0x16;

enum : uint8_t { kConnect = 0xa0, kAccept, kDetach, kData };

// How long a responder waits for the initiator's answer, and an initiator
// for the responder's call once it has chosen the channel.
constexpr uint64_t kConnectTimeoutMs = 5000, kAcceptTimeoutMs = 10000;

// ASSOC fields: type (1), length (2, little-endian), value.
enum : uint8_t { kMacAddress = 0x01, kPreferredChannels = 0x02, kConnectedChannel = 0x03, kPalCapabilities = 0x04,
                 kPalVersion = 0x05, kFiller = 0xdd };
// Country "XX ", one regulatory triplet (class 12), then channels 1 to 11
// at 20 dBm; the connected channel is 6.
constexpr uint8_t kChannels[] = {'X', 'X', ' ', 201, 12, 0, 1, 11, 20};
constexpr uint8_t kChannel6[] = {'X', 'X', ' ', 201, 12, 0, 6, 1, 20};

void put_field(std::vector<uint8_t>& v, uint8_t type, std::span<const uint8_t> value) {
    v.insert(v.end(), {type, lo(static_cast<uint32_t>(value.size())), hi(static_cast<uint32_t>(value.size()))});
    v.insert(v.end(), value.begin(), value.end());
}

// The MAC address field of an ASSOC, if it has a well-formed one.
std::optional<AmpController::Addr> assoc_address(std::span<const uint8_t> a) {
    for (size_t at = 0; at + 3 <= a.size();) {
        const size_t len = static_cast<size_t>(a[at + 1] | a[at + 2] << 8);
        if (at + 3 + len > a.size()) return std::nullopt;
        if (a[at] == kMacAddress && len == 6) {
            AmpController::Addr r{};
            std::copy_n(a.begin() + static_cast<ptrdiff_t>(at + 3), 6, r.begin());
            return r;
        }
        at += 3 + len;
    }
    return std::nullopt;
}

uint32_t key_digest(std::span<const uint8_t> key) {
    uint32_t h = 2166136261u;
    for (uint8_t b : key) h = (h ^ b) * 16777619u;
    return h;
}

}  // namespace

AmpController::AmpController(const Addr& addr) : addr_(addr) {
    desc_.device = device_descriptor(0x0200, 0xe0, 0x01, 0x04, 64, 0x3f1a, 0x0b78, 0x0100, 1, 2, 0);
    desc_.config = hci::config_with_interface0(1, 0x04);
    desc_.strings = {"QSIM", "USB AMP"};
    reset_state();
}

std::vector<uint8_t> AmpController::local_assoc(bool with_channel) const {
    std::vector<uint8_t> a;
    put_field(a, kMacAddress, addr_);
    put_field(a, kPreferredChannels, kChannels);
    if (with_channel) put_field(a, kConnectedChannel, kChannel6);
    put_field(a, kPalCapabilities, std::array<uint8_t, 4>{});
    put_field(a, kPalVersion, std::array<uint8_t, 5>{0x01, 0x3f, 0x00, 0x01, 0x00});
    // The filler brings both forms, with and without the connected
    // channel, to the length asked for.
    if (assoc_len_ >= a.size() + 3) {
        std::vector<uint8_t> fill(assoc_len_ - a.size() - 3, 0);
        put_field(a, kFiller, fill);
    }
    return a;
}

void AmpController::set_assoc_len(size_t len) {
    const size_t least = local_assoc(true).size() + 3;
    if (len != 0 && (len < least || len > kMaxAssoc))
        throw std::invalid_argument("--usb-amp: assoc is 0 or " + std::to_string(least) + " to " +
                                    std::to_string(kMaxAssoc) + " bytes");
    assoc_len_ = len;
}

void AmpController::reset_state() {
    // Physical links end with the controller's state: their peers learn
    // of it as a lost link.
    for (const auto& [h, l] : phys_)
        if (l.state == PhyState::Connected || l.state == PhyState::Connecting) air_send(kDetach, l.remote, {0x08});
    phys_.clear();
    logical_.clear();
    next_logical_ = 0x0100;
    data_in_.clear();
    data_out_.clear();
}

void AmpController::on_bus_reset() {
    events_.clear();
    reset_state();
}

uint64_t AmpController::after_ms(uint64_t ms) const { return env_ ? env_->now() + env_->hz() / 1000 * ms : 0; }

void AmpController::event(uint8_t code, const std::vector<uint8_t>& params) {
    events_.push(hci::event_packet(code, params));
}

void AmpController::complete(uint16_t opcode, const std::vector<uint8_t>& ret) {
    event(EV_CMD_COMPLETE, hci::complete_params(opcode, ret));
}

void AmpController::status(uint16_t opcode, uint8_t st) { event(EV_CMD_STATUS, hci::status_params(opcode, st)); }

void AmpController::command(std::span<const uint8_t> pkt) {
    if (pkt.size() < 3) return;
    const uint16_t opcode = static_cast<uint16_t>(pkt[0] | pkt[1] << 8);
    const std::span<const uint8_t> p = pkt.subspan(3);
    if (p.size() != pkt[2]) {
        if ((opcode >> 10) == 1) status(opcode, ST_INVALID_PARAMS);
        else complete(opcode, {ST_INVALID_PARAMS});
        return;
    }
    switch (opcode) {
    case op(3, 0x03):  // reset
        events_.clear();
        reset_state();
        complete(opcode, {ST_OK});
        return;
    case op(3, 0x01):  // set event mask
    case op(3, 0x63):  // set event mask page 2
        complete(opcode, {ST_OK});
        return;
    case op(4, 0x01):  // read local version: HCI 3.0, PAL version 1
        complete(opcode, {ST_OK, 5, 0x00, 0x00, 1, 0x3f, 0x00, 0x01, 0x00});
        return;
    case op(4, 0x02): {  // read local supported commands
        std::vector<uint8_t> r(65, 0xff);
        r[0] = ST_OK;
        complete(opcode, r);
        return;
    }
    case op(4, 0x09): {  // read BD_ADDR, least significant byte first
        std::vector<uint8_t> r{ST_OK};
        r.insert(r.end(), addr_.rbegin(), addr_.rend());
        complete(opcode, r);
        return;
    }
    case op(4, 0x0a):  // read data block size
        complete(opcode, {ST_OK, lo(kBlockLen), hi(kBlockLen), lo(kBlockLen), hi(kBlockLen), lo(kBlocks), hi(kBlocks)});
        return;
    case op(5, 0x09): {  // read local AMP info
        std::vector<uint8_t> r{ST_OK, 0x01};  // in use by Bluetooth only
        for (uint32_t v : {30000u, 20000u, 28u, uint32_t{kBlockLen}}) {  // bandwidths (kb/s), latency (us), PDU
            const auto b = le32(v);
            r.insert(r.end(), b.begin(), b.end());
        }
        r.insert(r.end(), {0x01, 0x00, 0x00, lo(kMaxAssoc), hi(kMaxAssoc)});  // 802.11, PAL capabilities
        for (int i = 0; i < 8; ++i) r.push_back(0xff);                        // flush time-outs: none
        complete(opcode, r);
        return;
    }
    case op(5, 0x0a): {  // read local AMP ASSOC
        if (p.size() != 5) {
            complete(opcode, {ST_INVALID_PARAMS});
            return;
        }
        const uint8_t handle = p[0];
        const size_t so_far = static_cast<size_t>(p[1] | p[2] << 8), max = static_cast<size_t>(p[3] | p[4] << 8);
        if (handle && !phys_.count(handle)) {
            complete(opcode, {ST_UNKNOWN_CONN, handle});
            return;
        }
        const std::vector<uint8_t> a = local_assoc(handle != 0);
        if (so_far > a.size() || a.size() > max) {
            complete(opcode, {ST_INVALID_PARAMS, handle});
            return;
        }
        const size_t rem = a.size() - so_far, n = std::min<size_t>(rem, 248);
        std::vector<uint8_t> r{ST_OK, handle, lo(static_cast<uint32_t>(rem)), hi(static_cast<uint32_t>(rem))};
        r.insert(r.end(), a.begin() + static_cast<ptrdiff_t>(so_far), a.begin() + static_cast<ptrdiff_t>(so_far + n));
        complete(opcode, r);
        return;
    }
    case op(5, 0x0b): {  // write remote AMP ASSOC
        if (p.size() < 5) {
            complete(opcode, {ST_INVALID_PARAMS, p.empty() ? uint8_t{0} : p[0]});
            return;
        }
        const uint8_t handle = p[0];
        const size_t so_far = static_cast<size_t>(p[1] | p[2] << 8), rem = static_cast<size_t>(p[3] | p[4] << 8);
        const std::span<const uint8_t> frag = p.subspan(5);
        const auto it = phys_.find(handle);
        if (it == phys_.end() || it->second.state != PhyState::AwaitAssoc) {
            complete(opcode, {ST_UNKNOWN_CONN, handle});
            return;
        }
        Physical& l = it->second;
        if (so_far == 0) l.remote_assoc.clear();
        if (so_far != l.remote_assoc.size() || frag.size() > rem || so_far + rem > kMaxAssoc) {
            l.remote_assoc.clear();
            complete(opcode, {ST_INVALID_PARAMS, handle});
            return;
        }
        l.remote_assoc.insert(l.remote_assoc.end(), frag.begin(), frag.end());
        const bool last = frag.size() == rem;
        std::optional<Addr> remote;
        if (last && (!(remote = assoc_address(l.remote_assoc)) || *remote == addr_)) {
            l.remote_assoc.clear();
            complete(opcode, {ST_INVALID_PARAMS, handle});
            return;
        }
        complete(opcode, {ST_OK, handle});
        if (last) {
            l.remote = *remote;
            assoc_written(l);
        }
        return;
    }
    default:
        break;
    }
    if (link_command(opcode, p)) return;
    if ((opcode >> 10) == 1) status(opcode, ST_UNKNOWN_COMMAND);
    else complete(opcode, {ST_UNKNOWN_COMMAND});
}

// Returns false for a command this layer does not know.
bool AmpController::link_command(uint16_t opcode, std::span<const uint8_t> p) {
    switch (opcode) {
    case op(1, 0x35):    // create physical link
    case op(1, 0x36): {  // accept physical link
        if (p.size() != 35 || p[0] == 0 || p[1] == 0 || p[1] > 32) {
            status(opcode, ST_INVALID_PARAMS);
            return true;
        }
        if (phys_.count(p[0])) {
            status(opcode, ST_CONN_EXISTS);
            return true;
        }
        status(opcode, ST_OK);
        Physical& l = phys_[p[0]];
        l.handle = p[0];
        l.initiator = opcode == op(1, 0x35);
        l.key_digest = key_digest(p.subspan(3, p[1]));
        return true;
    }
    case op(1, 0x37): {  // disconnect physical link
        if (p.size() != 2) {
            status(opcode, ST_INVALID_PARAMS);
            return true;
        }
        if (!phys_.count(p[0])) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        const Physical l = phys_[p[0]];
        if (l.state == PhyState::Connected || l.state == PhyState::Connecting) air_send(kDetach, l.remote, {p[1]});
        drop_physical(p[0], ST_LOCAL_HOST_TERM, false);
        return true;
    }
    case op(1, 0x38):    // create logical link
    case op(1, 0x39): {  // accept logical link
        if (p.size() != 33) {
            status(opcode, ST_INVALID_PARAMS);
            return true;
        }
        const auto it = phys_.find(p[0]);
        if (it == phys_.end() || it->second.state != PhyState::Connected) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        while (logical_.count(next_logical_) || next_logical_ > 0x0eff)
            next_logical_ = static_cast<uint16_t>(next_logical_ >= 0x0eff ? 0x0100 : next_logical_ + 1);
        const uint16_t h = next_logical_++;
        logical_[h] = {h, p[0], p[1]};
        status(opcode, ST_OK);
        event(EV_LOGICAL_LINK_COMPLETE, {ST_OK, lo(h), hi(h), p[0], p[1]});
        return true;
    }
    case op(1, 0x3a): {  // disconnect logical link
        if (p.size() != 2) {
            status(opcode, ST_INVALID_PARAMS);
            return true;
        }
        const uint16_t h = static_cast<uint16_t>(p[0] | p[1] << 8);
        if (!logical_.erase(h)) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        event(EV_DISCONN_LOGICAL_LINK, {ST_OK, lo(h), hi(h), ST_LOCAL_HOST_TERM});
        return true;
    }
    default:
        return false;
    }
}

// The whole remote ASSOC is in.  The initiator chooses the channel and
// waits to be called; the responder calls the initiator.
void AmpController::assoc_written(Physical& l) {
    if (l.initiator) {
        l.state = PhyState::ChannelSelected;
        l.deadline = after_ms(kAcceptTimeoutMs);
        event(EV_CHANNEL_SELECTED, {l.handle});
        if (!uplink_) physical_complete(l.handle, ST_ACCEPT_TIMEOUT);
        return;
    }
    l.state = PhyState::Connecting;
    l.deadline = after_ms(kConnectTimeoutMs);
    const uint8_t h = l.handle;
    air_send(kConnect, l.remote, le32(l.key_digest));
    if (!uplink_) physical_complete(h, ST_PAGE_TIMEOUT);
}

void AmpController::physical_complete(uint8_t handle, uint8_t st) {
    const auto it = phys_.find(handle);
    if (it == phys_.end()) return;
    event(EV_PHYS_LINK_COMPLETE, {st, handle});
    if (st == ST_OK) it->second.state = PhyState::Connected;
    else phys_.erase(it);
}

// A physical link ends: its logical links first, each with its own event.
void AmpController::drop_physical(uint8_t handle, uint8_t reason, bool tell_peer) {
    const auto it = phys_.find(handle);
    if (it == phys_.end()) return;
    if (tell_peer) air_send(kDetach, it->second.remote, {reason});
    for (auto l = logical_.begin(); l != logical_.end();) {
        if (l->second.phy != handle) {
            ++l;
            continue;
        }
        event(EV_DISCONN_LOGICAL_LINK, {ST_OK, lo(l->first), hi(l->first), reason});
        l = logical_.erase(l);
    }
    phys_.erase(it);
    event(EV_DISCONN_PHYS_LINK, {ST_OK, handle, reason});
}

AmpController::Physical* AmpController::physical_to(const Addr& remote) {
    for (auto& [h, l] : phys_)
        if (l.remote == remote && l.state != PhyState::AwaitAssoc) return &l;
    return nullptr;
}

void AmpController::air_send(uint8_t kind, const Addr& to, std::vector<uint8_t> body) {
    if (!uplink_) {
        if (kind == kData) ++data_lost_;
        return;
    }
    std::vector<uint8_t> f{kind};
    f.insert(f.end(), addr_.begin(), addr_.end());
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), body.begin(), body.end());
    uplink_->transmit(f);
}

void AmpController::receive(std::span<const uint8_t> frame) {
    if (frame.size() < 13 || frame[0] < kConnect || frame[0] > kData) return;
    Addr from{}, to{};
    std::copy_n(frame.begin() + 1, 6, from.begin());
    std::copy_n(frame.begin() + 7, 6, to.begin());
    if (to != addr_) return;
    const std::span<const uint8_t> body = frame.subspan(13);
    auto at = [&](size_t i) { return i < body.size() ? body[i] : uint8_t{0}; };
    Physical* l = physical_to(from);
    switch (frame[0]) {
    case kConnect: {
        if (!l || !l->initiator || l->state != PhyState::ChannelSelected) {
            air_send(kAccept, from, {ST_PAGE_TIMEOUT});
            return;
        }
        const uint32_t digest = static_cast<uint32_t>(at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24);
        const uint8_t st = digest == l->key_digest ? ST_OK : ST_AUTH_FAILURE;
        air_send(kAccept, from, {st});
        physical_complete(l->handle, st);
        return;
    }
    case kAccept:
        if (l && !l->initiator && l->state == PhyState::Connecting) physical_complete(l->handle, at(0));
        return;
    case kDetach:
        if (l && l->state == PhyState::Connected) drop_physical(l->handle, at(0), false);
        return;
    case kData: {
        if (!l || l->state != PhyState::Connected || body.size() < 2) {
            ++data_lost_;
            return;
        }
        // The logical link of the same flow on this physical link, or its
        // first one.
        const Logical* to_host = nullptr;
        for (const auto& [h, g] : logical_) {
            if (g.phy != l->handle) continue;
            if (!to_host || (g.flow_id == body[1] && to_host->flow_id != body[1])) to_host = &g;
        }
        if (!to_host) {
            ++data_lost_;
            return;
        }
        const size_t n = body.size() - 2;
        std::vector<uint8_t> a{lo(to_host->handle), static_cast<uint8_t>(hi(to_host->handle) | (body[0] & 3) << 4),
                               lo(static_cast<uint32_t>(n)), hi(static_cast<uint32_t>(n))};
        a.insert(a.end(), body.begin() + 2, body.end());
        data_in_.push(std::move(a));
        return;
    }
    default:
        return;
    }
}

void AmpController::poll() {
    if (!env_) return;
    const uint64_t t = env_->now();
    for (auto it = phys_.begin(); it != phys_.end();) {
        Physical& l = it->second;
        ++it;
        if (t < l.deadline) continue;
        if (l.state == PhyState::ChannelSelected) physical_complete(l.handle, ST_ACCEPT_TIMEOUT);
        else if (l.state == PhyState::Connecting) physical_complete(l.handle, ST_PAGE_TIMEOUT);
    }
}

void AmpController::data_from_host(std::span<const uint8_t> pkt) {
    const uint16_t handle = static_cast<uint16_t>((pkt[0] | pkt[1] << 8) & 0x0fff);
    const uint8_t pb = (pkt[1] >> 4) & 3;
    const auto it = logical_.find(handle);
    if (it == logical_.end()) return;  // a handle of no logical link: dropped
    const Physical& l = phys_.at(it->second.phy);
    const size_t len = pkt.size() - 4;
    const uint16_t blocks = static_cast<uint16_t>(std::max<size_t>(1, (len + kBlockLen - 1) / kBlockLen));
    // The block goes on the air and its buffer is free again.
    event(EV_NUM_COMP_BLOCKS, {lo(kBlocks), hi(kBlocks), 1, lo(handle), hi(handle), 1, 0, lo(blocks), hi(blocks)});
    if (len > kBlockLen) {
        ++data_lost_;
        return;
    }
    std::vector<uint8_t> body{pb, it->second.flow_id};
    body.insert(body.end(), pkt.begin() + 4, pkt.end());
    air_send(kData, l.remote, std::move(body));
}

bool AmpController::class_request(const Setup& s, std::span<const uint8_t> data, std::vector<uint8_t>&) {
    if ((s.type != 0x20 && s.type != 0x21) || s.request != 0) return false;
    command(data);
    return true;
}

InResult AmpController::data_in(uint8_t ep, std::span<uint8_t> buf) {
    poll();
    if (ep == 2) return data_in_.next(buf);
    if (ep != 1) return {Handshake::Stall};
    return events_.next(buf);
}

Handshake AmpController::data_out(uint8_t ep, std::span<const uint8_t> data) {
    if (ep != 2) return Handshake::Stall;
    data_out_.feed(data, [this](std::span<const uint8_t> pkt) { data_from_host(pkt); });
    return Handshake::Ack;
}

}  // namespace qsim::usb
