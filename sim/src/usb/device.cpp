// The device core: address, configuration, the control pipe and the state of
// every endpoint.
#include "device.h"

#include <algorithm>
#include <cstring>

namespace qsim::usb {

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> device_descriptor(uint16_t bcd_usb, uint8_t cls, uint8_t subclass, uint8_t protocol,
                                       uint8_t ep0_max, uint16_t vendor, uint16_t product, uint16_t bcd_device,
                                       uint8_t manufacturer, uint8_t product_str, uint8_t serial) {
    std::vector<uint8_t> d = {18, 1};
    put16(d, bcd_usb);
    d.insert(d.end(), {cls, subclass, protocol, ep0_max});
    put16(d, vendor);
    put16(d, product);
    put16(d, bcd_device);
    d.insert(d.end(), {manufacturer, product_str, serial, 1});
    return d;
}

std::vector<uint8_t> string_descriptor(const std::string& ascii) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * ascii.size()), 3};
    for (char c : ascii) put16(d, static_cast<uint8_t>(c));
    return d;
}

bool UsbDevice::link_fault(uint8_t ep, Handshake& hs, bool setup) {
    for (auto it = link_faults_.begin(); it != link_faults_.end(); ++it) {
        LinkFault& f = *it;
        if (f.ep >= 0 && f.ep != ep) continue;
        if (setup && (f.kind == LinkFault::Kind::Nak || f.kind == LinkFault::Kind::Stall)) continue;
        if (++f.seen < f.after) continue;
        switch (f.kind) {
        case LinkFault::Kind::Crc: hs = Handshake::Crc; break;
        case LinkFault::Kind::Timeout: hs = Handshake::Timeout; break;
        case LinkFault::Kind::Nak: hs = Handshake::Nak; break;
        case LinkFault::Kind::Stall:
            halt_endpoint(ep);
            hs = Handshake::Stall;
            break;
        }
        if (f.seen - f.after + 1 >= f.count) link_faults_.erase(it);
        return true;
    }
    return false;
}

namespace {

UsbDevice* target(UsbDevice* root, uint8_t addr, Speed speed) {
    UsbDevice* d = root ? root->route(addr) : nullptr;
    return d && d->speed() == speed ? d : nullptr;
}

}  // namespace

Handshake bus_setup(UsbDevice* root, uint8_t addr, Speed speed, std::span<const uint8_t, 8> packet) {
    UsbDevice* d = target(root, addr, speed);
    if (!d) return Handshake::Timeout;
    Handshake hs;
    if (d->link_fault(0, hs, true)) return hs;
    return d->setup(packet);
}

InResult bus_in(UsbDevice* root, uint8_t addr, uint8_t ep, Speed speed, std::span<uint8_t> buf) {
    UsbDevice* d = target(root, addr, speed);
    if (!d) return {Handshake::Timeout};
    Handshake hs;
    if (d->link_fault(static_cast<uint8_t>(ep ? ep | 0x80 : 0), hs)) return {hs};
    return d->in(ep, buf);
}

Handshake bus_out(UsbDevice* root, uint8_t addr, uint8_t ep, Speed speed, std::span<const uint8_t> data, bool toggle) {
    UsbDevice* d = target(root, addr, speed);
    if (!d) return Handshake::Timeout;
    Handshake hs;
    if (d->link_fault(ep, hs)) return hs;
    return d->out(ep, data, toggle);
}

bool UsbFunction::has_endpoint(uint8_t ep) const {
    const std::vector<uint8_t>& c = descriptors().config;
    for (size_t i = 0; i + 2 < c.size() && c[i] >= 2; i += c[i])
        if (c[i + 1] == 5 && c[i + 2] == ep) return true;
    return false;
}

bool UsbFunction::isochronous(uint8_t ep) const {
    const std::vector<uint8_t>& c = descriptors().config;
    for (size_t i = 0; i + 3 < c.size() && c[i] >= 2; i += c[i])
        if (c[i + 1] == 5 && c[i + 2] == ep) return (c[i + 3] & 3) == 1;
    return false;
}

void UsbFunction::reset_toggles() {
    for (EpState& s : in_) s = {};
    for (EpState& s : out_) s = {};
}

void UsbFunction::bus_reset() {
    stage_ = Stage::Idle;
    address_ = 0;
    pending_address_ = -1;
    config_ = 0;
    alt_ = {};
    reset_toggles();
    on_bus_reset();
}

bool UsbFunction::standard_request(const Setup& s, std::span<const uint8_t>, std::vector<uint8_t>& reply) {
    const Descriptors& d = descriptors();
    const uint8_t recipient = s.type & 0x1F;
    switch (s.request) {
    case 0:  // GET_STATUS
        if (!s.in()) return false;
        if (recipient == 2) {
            if ((s.index & 0x7F) && !has_endpoint(static_cast<uint8_t>(s.index))) return false;
            reply = {static_cast<uint8_t>(state(static_cast<uint8_t>(s.index)).halted), 0};
        } else {
            reply = {0, 0};
        }
        return true;
    case 1:  // CLEAR_FEATURE
    case 3:  // SET_FEATURE
        if (s.in()) return false;
        if (recipient == 2 && s.value == 0) {
            const uint8_t ep = static_cast<uint8_t>(s.index);
            if ((ep & 0x7F) && !has_endpoint(ep)) return false;
            if ((ep & 0x7F) == 0) return true;
            set_halt(ep, s.request == 3);
            return true;
        }
        return recipient == 0 && (s.value == 1 || s.value == 2);  // remote wakeup, test mode
    case 5:  // SET_ADDRESS
        if (s.in() || s.value > 127 || config_) return false;
        pending_address_ = s.value;
        return true;
    case 6: {  // GET_DESCRIPTOR
        if (!s.in() || recipient != 0) return false;
        const uint8_t type = static_cast<uint8_t>(s.value >> 8), idx = static_cast<uint8_t>(s.value);
        if (type == 1) reply = d.device;
        else if (type == 2 && idx == 0) reply = d.config;
        else if (type == 3 && idx == 0) reply = {4, 3, 0x09, 0x04};
        else if (type == 3 && idx <= d.strings.size()) reply = string_descriptor(d.strings[idx - 1u]);
        else if (type == 6 && !d.qualifier.empty()) reply = d.qualifier;
        else if (type == 7 && !d.qualifier.empty()) {
            reply = d.config;
            reply[1] = 7;
        } else return false;
        return true;
    }
    case 8:  // GET_CONFIGURATION
        if (!s.in()) return false;
        reply = {config_};
        return true;
    case 9:  // SET_CONFIGURATION
        if (s.in() || address_ == 0) return false;
        if (s.value != 0 && (d.config.size() < 6 || s.value != d.config[5])) return false;
        config_ = static_cast<uint8_t>(s.value);
        alt_ = {};
        reset_toggles();
        configured();
        return true;
    case 10:  // GET_INTERFACE
        if (!s.in() || !config_ || s.index >= alt_.size()) return false;
        reply = {alt_[s.index]};
        return true;
    case 11: {  // SET_INTERFACE
        if (s.in() || !config_) return false;
        const std::vector<uint8_t>& c = d.config;
        for (size_t i = 0; i + 3 < c.size() && c[i] >= 2; i += c[i]) {
            if (c[i + 1] == 4 && c[i + 2] == s.index && c[i + 3] == s.value) {
                alt_.at(s.index & 15) = static_cast<uint8_t>(s.value);
                // Only this interface's endpoints start again at DATA0: the
                // other interfaces' transfers go on undisturbed.
                int iface = -1;
                for (size_t j = 0; j + 2 < c.size() && c[j] >= 2; j += c[j]) {
                    if (c[j + 1] == 4) iface = c[j + 2];
                    else if (c[j + 1] == 5 && iface == s.index) state(c[j + 2]) = {};
                }
                configured();
                return true;
            }
        }
        return false;
    }
    default:
        return false;
    }
}

Handshake UsbFunction::setup(std::span<const uint8_t, 8> packet) {
    req_ = Setup::parse(packet);
    buf_.clear();
    pos_ = 0;
    ctl_toggle_ = true;
    pending_address_ = -1;
    if (req_.in() && req_.length) {
        std::vector<uint8_t> reply;
        const bool standard = (req_.type & 0x60) == 0 && !(req_.request == 6 && (req_.type & 0x1F) != 0);
        const bool ok = standard ? standard_request(req_, {}, reply) : class_request(req_, {}, reply);
        if (!ok) {
            stage_ = Stage::Stalled;
            return Handshake::Ack;
        }
        if (reply.size() > req_.length) reply.resize(req_.length);
        buf_ = std::move(reply);
        stage_ = Stage::DataIn;
    } else {
        stage_ = req_.length ? Stage::DataOut : Stage::StatusIn;
    }
    return Handshake::Ack;
}

bool UsbFunction::finish_out_request() {
    std::vector<uint8_t> unused;
    const bool standard = (req_.type & 0x60) == 0;
    return standard ? standard_request(req_, buf_, unused) : class_request(req_, buf_, unused);
}

InResult UsbFunction::in(uint8_t ep, std::span<uint8_t> buf) {
    if (ep == 0) {
        switch (stage_) {
        case Stage::DataIn: {
            const size_t n = std::min({buf_.size() - pos_, buf.size(), static_cast<size_t>(ep0_max())});
            std::memcpy(buf.data(), buf_.data() + pos_, n);
            pos_ += n;
            InResult r{Handshake::Ack, static_cast<uint32_t>(n), ctl_toggle_};
            ctl_toggle_ = !ctl_toggle_;
            return r;
        }
        case Stage::DataOut:
        case Stage::StatusIn:
            if (!finish_out_request()) {
                stage_ = Stage::Stalled;
                return {Handshake::Stall};
            }
            if (pending_address_ >= 0) address_ = static_cast<uint8_t>(pending_address_);
            pending_address_ = -1;
            stage_ = Stage::Idle;
            return {Handshake::Ack, 0, true};
        case Stage::Stalled:
        case Stage::Idle:
        case Stage::StatusOut:
            return {Handshake::Stall};
        }
    }
    const uint8_t addr = static_cast<uint8_t>(0x80 | ep);
    if (!config_ || !has_endpoint(addr)) return {Handshake::Stall};
    EpState& st = state(addr);
    if (st.halted) return {Handshake::Stall};
    InResult r = data_in(ep, buf);
    if (r.hs == Handshake::Ack) {
        r.toggle = st.toggle;
        st.toggle = !st.toggle;
    }
    if (r.hs == Handshake::Stall) st.halted = true;
    return r;
}

Handshake UsbFunction::out(uint8_t ep, std::span<const uint8_t> data, bool toggle) {
    if (ep == 0) {
        switch (stage_) {
        case Stage::DataIn:  // the status stage of a read, or a read cut short
            stage_ = Stage::Idle;
            return Handshake::Ack;
        case Stage::DataOut:
            if (toggle != ctl_toggle_) return Handshake::Ack;  // a repeat of a packet already taken
            ctl_toggle_ = !ctl_toggle_;
            buf_.insert(buf_.end(), data.begin(), data.end());
            if (buf_.size() >= req_.length) {
                buf_.resize(req_.length);
                stage_ = Stage::StatusIn;
            }
            return Handshake::Ack;
        case Stage::Stalled:
            return Handshake::Stall;
        default:
            return Handshake::Ack;
        }
    }
    if (!config_ || !has_endpoint(ep)) return Handshake::Stall;
    EpState& st = state(ep);
    if (st.halted) return Handshake::Stall;
    // Isochronous packets carry no sequence: every one is new data.
    if (isochronous(ep)) return data_out(ep, data);
    if (toggle != st.toggle) return Handshake::Ack;
    const Handshake h = data_out(ep, data);
    if (h == Handshake::Ack) st.toggle = !st.toggle;
    if (h == Handshake::Stall) st.halted = true;
    return h;
}

}  // namespace qsim::usb
