// The boot keyboard: HID class requests and key reports.
#include "hid.h"

#include <cstring>
#include <optional>

namespace qsim::usb {

namespace {

constexpr uint8_t kReportDescriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

constexpr uint8_t kHidDescriptor[] = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, sizeof kReportDescriptor, 0};

constexpr uint8_t kCtrl = 0x01, kShift = 0x02;

}  // namespace

std::optional<BootKey> boot_key_for(char c) {
    using Key = BootKey;
    if (c >= 'a' && c <= 'z') return Key{0, static_cast<uint8_t>(4 + c - 'a')};
    if (c >= 'A' && c <= 'Z') return Key{kShift, static_cast<uint8_t>(4 + c - 'A')};
    if (c >= '1' && c <= '9') return Key{0, static_cast<uint8_t>(30 + c - '1')};
    switch (c) {
    case '0': return Key{0, 39};
    case '\n': case '\r': return Key{0, 40};
    case '\x1b': return Key{0, 41};
    case '\b': case '\x7f': return Key{0, 42};
    case '\t': return Key{0, 43};
    case ' ': return Key{0, 44};
    default: break;
    }
    static constexpr char kPlain[] = "-=[]\\\0;'`,./";
    static constexpr char kShifted[] = "_+{}|\0:\"~<>?";
    for (int i = 0; i < 12; ++i) {
        if (i == 5) continue;
        if (c == kPlain[i]) return Key{0, static_cast<uint8_t>(45 + i)};
        if (c == kShifted[i]) return Key{kShift, static_cast<uint8_t>(45 + i)};
    }
    static constexpr char kShiftDigits[] = "!@#$%^&*()";
    for (int i = 0; i < 10; ++i)
        if (c == kShiftDigits[i]) return Key{kShift, static_cast<uint8_t>(30 + i)};
    if (c >= 1 && c <= 26) return Key{kCtrl, static_cast<uint8_t>(4 + c - 1)};
    return std::nullopt;
}

Keyboard::Keyboard() {
    desc_.device = device_descriptor(0x0110, 0, 0, 0, 8, 0x3f1a, 0x0301, 0x0100, 1, 2, 0);
    desc_.config = {9, 2, 34, 0, 1, 1, 0, 0xA0, 50,
                    9, 4, 0, 0, 1, 3, 1, 1, 0};
    desc_.config.insert(desc_.config.end(), std::begin(kHidDescriptor), std::end(kHidDescriptor));
    desc_.config.insert(desc_.config.end(), {7, 5, 0x81, 3, 8, 0, 10});
    desc_.strings = {"QSIM", "USB Keyboard"};
}

bool Keyboard::type(const std::string& text) {
    std::deque<Report> add;
    for (char c : text) {
        const std::optional<BootKey> k = boot_key_for(c);
        if (!k) return false;
        add.push_back({k->mod, 0, k->usage, 0, 0, 0, 0, 0});
        add.push_back({});
    }
    reports_.insert(reports_.end(), add.begin(), add.end());
    return true;
}

bool Keyboard::class_request(const Setup& s, std::span<const uint8_t> data, std::vector<uint8_t>& reply) {
    switch (s.type << 8 | s.request) {
    case 0x8106:  // GET_DESCRIPTOR (interface)
        if ((s.value >> 8) == 0x22) reply.assign(std::begin(kReportDescriptor), std::end(kReportDescriptor));
        else if ((s.value >> 8) == 0x21) reply.assign(std::begin(kHidDescriptor), std::end(kHidDescriptor));
        else return false;
        return true;
    case 0xA101:  // GET_REPORT
        reply.assign(current_.begin(), current_.end());
        return true;
    case 0x2109:  // SET_REPORT: the LEDs
        if (!data.empty()) leds_ = data[0];
        return true;
    case 0x210A:  // SET_IDLE
        idle_ = static_cast<uint8_t>(s.value >> 8);
        return true;
    case 0xA102:  // GET_IDLE
        reply = {idle_};
        return true;
    case 0x210B:  // SET_PROTOCOL
        protocol_ = static_cast<uint8_t>(s.value & 1);
        return true;
    case 0xA103:  // GET_PROTOCOL
        reply = {protocol_};
        return true;
    default:
        return false;
    }
}

InResult Keyboard::data_in(uint8_t ep, std::span<uint8_t> buf) {
    if (ep != 1) return {Handshake::Stall};
    if (reports_.empty()) return {Handshake::Nak};
    if (buf.size() < 8) return {Handshake::Babble};
    current_ = reports_.front();
    reports_.pop_front();
    std::memcpy(buf.data(), current_.data(), 8);
    return {Handshake::Ack, 8};
}

}  // namespace qsim::usb
