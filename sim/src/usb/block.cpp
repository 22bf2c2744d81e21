// The USB block: controllers, root ports, the device tree and its faults.
#include "block.h"

#include "bt_amp.h"
#include "bluetooth.h"
#include "hid.h"
#include "iso_test.h"
#include "storage.h"
#include "wifi.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace qsim::usb {

// One device from the options, with its place in the tree. The constructor makes it and place()
// gives it a path; until then path is empty, which is how the searches tell an unplaced slot. A
// device that is pulled out keeps its slot, its path and its object and only has present cleared,
// so that it can be plugged in again at the same port.
struct UsbBlock::Slot {
    std::string kind;   // "storage", "keyboard", "hub", "wifi"
    // place() fills this in when it picks a port itself, so that the rest of its work is the same
    // for both cases.
    std::string want;   // the port= asked for, or ""
    std::string path;   // where it was placed
    std::unique_ptr<UsbDevice> dev;
    // Points into dev, which owns the object. It is taken before the hub is moved there, and null
    // is what marks a device that is no hub.
    Hub* hub = nullptr;        // this device, when it is a hub
    Hub* parent = nullptr;     // the hub it hangs on, or null for a root port
    // Counted from 1 in both cases, so a root port's index into roots_ and ehci_ is port - 1.
    int port = 0;              // port of the parent hub, or root port number
    // Devices start plugged in. Later changes go through set_present(), which compares against
    // this to ignore a repeated plug or unplug.
    bool present = true;
};

namespace {

// Cuts a text at its commas and keeps empty pieces, so "a,,b" gives three. The result has at least
// one piece even for an empty text, which parse_args relies on when it takes the first one
// unchecked.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t comma = s.find(',', at);
        // For the last piece comma is npos, and npos - at is a count at least as large as what is
        // left; substr cuts it to the end of the text.
        out.push_back(s.substr(at, comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

struct Args {
    std::string first;  // a leading word without "="
    std::map<std::string, std::string> kv;
};

// Turns "disk.img,port=2" into first = "disk.img" and kv = {port: 2} when leading is set; without
// it each piece has to be KEY=VALUE. The leading word is taken as it is, even if it holds an "=".
// A key given twice keeps its last value. Which keys are allowed is for the caller to check, and
// what only names the option or fault in error messages.
Args parse_args(const std::string& what, const std::string& text, bool leading) {
    Args a;
    std::vector<std::string> parts = split(text);
    size_t i = 0;
    if (leading) a.first = parts[i++];
    for (; i < parts.size(); ++i) {
        // An empty text splits into one empty piece, which just means no settings. An empty piece
        // in a longer text, as after a trailing comma, falls through to the error.
        if (parts[i].empty() && text.empty()) continue;
        const size_t eq = parts[i].find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument(what + ": \"" + parts[i] + "\" is not KEY=VALUE");
        // Only the first "=" separates, so a value may contain more of them.
        a.kv[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
    }
    return a;
}

// Reads an unsigned number in C notation: base 0 lets stoull take 0x81 as well as 129. The whole
// text has to be used up, so "12k" is refused: stoull stops after 2 of its 3 characters.
uint64_t parse_number(const std::string& what, const std::string& v) {
    size_t used = 0;
    uint64_t n = 0;
    try {
        n = std::stoull(v, &used, 0);
    } catch (const std::exception&) {
        // stoull throws both when there are no digits and when the value does not fit in 64 bits;
        // used = 0 sends both to the one error below.
        used = 0;
    }
    if (used == 0 || used != v.size()) throw std::invalid_argument(what + ": \"" + v + "\" is not a number");
    return n;
}

// Converts a whole number with a unit into clock cycles at hz. For "500ms" the unit starts at
// index 3, n is 500, and with hz = 1000000 the result is 500 * 1000 = 500000 cycles. Fractions are
// not understood: "1.5s" has the unit ".5s" and is refused as unknown.
Cycle parse_time(const std::string& what, const std::string& v, uint64_t hz) {
    size_t unit = v.find_first_not_of("0123456789");
    // unit is 0 when the text does not start with a digit and npos when it is digits alone or
    // empty; neither can be cut into number and unit.
    if (unit == 0 || unit == std::string::npos)
        throw std::invalid_argument(what + ": the time \"" + v + "\" needs a unit (s, ms or us)");
    const uint64_t n = parse_number(what, v.substr(0, unit));
    const std::string u = v.substr(unit);
    if (u == "s") return n * hz;
    // The division comes first, so an hz that is no multiple of 1000 loses its remainder for each
    // millisecond; the microseconds below work the same way.
    if (u == "ms") return n * (hz / 1000);
    if (u == "us") return n * (hz / 1'000'000);
    throw std::invalid_argument(what + ": unknown time unit \"" + u + "\" (s, ms or us)");
}

// A port path: "1", "2", "1.3", "2.1.4".
bool valid_path(const std::string& p) {
    // Checks only the form of the path; whether the port exists is found out in place(). Refusing
    // a dot at the front here is also what makes p[i - 1] in the loop valid, because a dot can
    // then only be met at i >= 1.
    if (p.empty() || p.front() == '.' || p.back() == '.') return false;
    for (size_t i = 0; i < p.size(); ++i) {
        // A dot must not follow another dot, and anything else has to be a digit: "1.3" passes,
        // "1..3" and "1.a" do not.
        if (p[i] == '.' ? p[i - 1] == '.' : (p[i] < '0' || p[i] > '9')) return false;
    }
    return true;
}

// Takes the text between the outer quotes and resolves its escapes. Blanks and tabs after the
// closing quote are dropped first, but anything before the opening one is an error. A bare quote
// inside the text is copied like any other character, since only the first and last characters of
// s count as the delimiters.
std::string unquote(const std::string& text) {
    std::string s = text;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        throw std::invalid_argument("usbkey takes a text in double quotes, e.g. usbkey \"ls\\n\"");
    std::string out;
    // Index 0 and the last index are the quotes, so the loop covers what lies between them.
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // Steps onto the character after the backslash. If that is the closing quote, as in "ls\",
        // the escape has nothing to act on and the text is refused.
        if (++i + 1 >= s.size()) throw std::invalid_argument("usbkey: a lone \\ at the end of the text");
        switch (s[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'e': out.push_back('\x1b'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'x': {
            // Near the end of the text this piece can be short or include the closing quote. The
            // size check and the digit check catch those cases, so stoi sees exactly two hex
            // digits: \x1b gives the byte 27.
            const std::string hex = s.substr(i + 1, 2);
            if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                throw std::invalid_argument("usbkey: \\x needs two hex digits");
            out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
            // Skips the two digits; the loop's own step then moves past the last of them.
            i += 2;
            break;
        }
        default: throw std::invalid_argument(std::string("usbkey: unknown escape \\") + s[i]);
        }
    }
    return out;
}

// SSID[:CHANNEL[:KEY[:QUALITY]]], KEY in hexadecimal (10 or 26 digits).
WifiAdapter::AccessPoint parse_ap(const std::string& opt, const std::string& spec) {
    // Split by hand at the colons, with empty fields kept: in "lab::0123456789" the channel is
    // empty and keeps its default while the key is still the third field. An SSID with a colon in
    // it cannot be written this way.
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t colon = spec.find(':', at);
        f.push_back(spec.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    const std::string what = opt + ": ap=" + spec;
    if (f.size() > 4) throw std::invalid_argument(what + " is not SSID[:CHANNEL[:KEY[:QUALITY]]]");
    WifiAdapter::AccessPoint ap;
    ap.ssid = f[0];
    // 32 is the longest SSID that 802.11 allows.
    if (ap.ssid.empty() || ap.ssid.size() > 32) throw std::invalid_argument(what + ": the SSID is 1 to 32 characters");
    if (f.size() > 1 && !f[1].empty()) {
        ap.channel = static_cast<int>(parse_number(what, f[1]));
        if (ap.channel < 1 || ap.channel > 14) throw std::invalid_argument(what + ": the channel is 1 to 14");
    }
    if (f.size() > 2 && !f[2].empty()) {
        const std::string& k = f[2];
        if ((k.size() != 10 && k.size() != 26) || k.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw std::invalid_argument(what + ": the WEP key is 10 or 26 hex digits");
        // Two digits make one byte, so 10 digits give a 5-byte key and 26 give 13. The check above
        // leaves only even lengths, so each substr is a full pair.
        for (size_t i = 0; i < k.size(); i += 2) ap.key.push_back(static_cast<uint8_t>(std::stoi(k.substr(i, 2), nullptr, 16)));
    }
    if (f.size() > 3 && !f[3].empty()) {
        ap.quality = static_cast<int>(parse_number(what, f[3]));
        if (ap.quality > 100) throw std::invalid_argument(what + ": the quality is 0 to 100");
    }
    return ap;
}

// Builds the adapter from its ap= texts and its optional mac=. The access points have to differ in
// their SSID, because faults such as ap-gone name them by it.
std::unique_ptr<WifiAdapter> make_wifi(const std::string& opt, const std::vector<std::string>& aps, const std::string& mac) {
    std::vector<WifiAdapter::AccessPoint> list;
    for (const std::string& a : aps) {
        list.push_back(parse_ap(opt, a));
        // The newest entry is compared with those before it only, hence the bound i + 1, which
        // leaves out the entry itself.
        for (size_t i = 0; i + 1 < list.size(); ++i)
            if (list[i].ssid == list.back().ssid) throw std::invalid_argument(opt + ": two access points are called " + list[i].ssid);
    }
    // With no ap= at all the adapter still hears one network, the open "qsim" on channel 6.
    if (aps.empty()) list.push_back({"qsim", 6, {}, 80, {}, true});
    if (mac.empty()) return std::make_unique<WifiAdapter>(std::move(list));
    WifiAdapter::Mac m{};
    unsigned b[6];
    char tail = 0;
    // Six conversions mean six bytes and nothing behind them: a further character would be read
    // into tail and make it 7, and a short address gives fewer. The lowest bit of the first byte
    // marks a group address, so 02 passes (02 & 1 = 0) and 01 is refused.
    if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6 || (b[0] & 1))
        throw std::invalid_argument(opt + ": mac=" + mac + " is not a unicast address such as 02:5a:44:00:00:01");
    for (size_t i = 0; i < 6; ++i) m[i] = static_cast<uint8_t>(b[i]);
    return std::make_unique<WifiAdapter>(std::move(list), m);
}

}  // namespace

// Builds the whole block in an order that matters: controllers, then devices from the options,
// then their places in the tree, then the faults given at the start. Bad options end in
// std::invalid_argument with the option's name in the text. slots_ keeps the order of the options,
// and that order decides which device is the first one for faults, for typing and for wifi(), bt()
// and amp().
UsbBlock::UsbBlock(const UsbOptions& opts, Clock& clock, IrqSink& irqs, PhysicalMemory& mem) : clock_(clock) {
    for (int i = 0; i < 2; ++i) {
        const auto n = static_cast<size_t>(i);
        ohci_[n] = std::make_unique<OhciController>("ohci" + std::to_string(i), HostBus{clock, irqs, kOhciIrq[n], mem},
                                                    roots_[n]);
        // The EHCI and OHCI controllers with the same index share one root port. The OHCI one is
        // made first because EHCI takes a pointer to it; the pointer the other way has to wait for
        // set_owner below.
        ehci_[n] = std::make_unique<EhciController>("ehci" + std::to_string(i), HostBus{clock, irqs, kEhciIrq[n], mem},
                                                    roots_[n], ohci_[n].get());
        ohci_[n]->set_owner(ehci_[n].get());
    }
    for (const UsbOptions::Dev& d : opts.devices) {
        auto s = std::make_unique<Slot>();
        s->kind = d.kind;
        const std::string opt = "--usb-" + d.kind;
        // An adapter hears any number of access points: ap= repeats.
        std::vector<std::string> aps;
        std::string args = d.args;
        // The ap= pieces are taken out before parse_args sees the text, because its map holds one
        // value for a key and would keep only the last access point. What remains is parsed like
        // any other device's settings.
        if (d.kind == "wifi") {
            std::string rest;
            for (const std::string& part : split(d.args)) {
                if (part.rfind("ap=", 0) == 0) aps.push_back(part.substr(3));
                else rest += (rest.empty() ? "" : ",") + part;
            }
            args = rest;
        }
        // Only storage has a leading word, the image file; the other kinds take nothing but
        // KEY=VALUE.
        const Args a = parse_args(opt, args, d.kind == "storage");
        // Each kind has its own list of keys, with port common to all, so a misspelt or misplaced
        // key is reported and not ignored. A new setting has to be added here as well as where it
        // is read below.
        for (const auto& [k, v] : a.kv) {
            const bool known = k == "port" || (d.kind == "storage" && (k == "speed" || k == "ro" || k == "transport" || k == "cmdset" || k == "id" || k == "status-packet")) ||
                               (d.kind == "hub" && k == "ports") || (d.kind == "wifi" && k == "mac") ||
                               (d.kind == "iso-test" && k == "speed") ||
                               (d.kind == "bt" && (k == "addr" || k == "fuzz" || k == "fuzz-count" || k == "mute-after" || k == "le")) ||
                               (d.kind == "amp" && (k == "addr" || k == "assoc"));
            if (!known) throw std::invalid_argument(opt + ": unknown setting \"" + k + "\"");
        }
        if (auto it = a.kv.find("port"); it != a.kv.end()) {
            // Only the form is tested now. The hub named may be one that comes later in the
            // options, so its existence is left to place().
            if (!valid_path(it->second)) throw std::invalid_argument(opt + ": port=" + it->second + " is not a port such as 1, 2 or 1.3");
            s->want = it->second;
        }
        if (d.kind == "storage") {
            if (a.first.empty()) throw std::invalid_argument("--usb-storage needs an image file");
            Speed speed = Speed::High;
            if (auto it = a.kv.find("speed"); it != a.kv.end()) {
                if (it->second == "full") speed = Speed::Full;
                else if (it->second != "high") throw std::invalid_argument("--usb-storage: speed is high or full");
            }
            bool ro = false;
            if (auto it = a.kv.find("ro"); it != a.kv.end()) {
                if (it->second != "on" && it->second != "off") throw std::invalid_argument("--usb-storage: ro is on or off");
                ro = it->second == "on";
            }
            MassStorage::Transport transport = MassStorage::Transport::Bulk;
            if (auto it = a.kv.find("transport"); it != a.kv.end()) {
                if (it->second == "cb") transport = MassStorage::Transport::CB;
                else if (it->second == "cbi") transport = MassStorage::Transport::CBI;
                else if (it->second != "bulk") throw std::invalid_argument("--usb-storage: transport is bulk, cb or cbi");
            }
            bool ufi = false;
            if (auto it = a.kv.find("cmdset"); it != a.kv.end()) {
                if (it->second != "scsi" && it->second != "ufi") throw std::invalid_argument("--usb-storage: cmdset is scsi or ufi");
                ufi = it->second == "ufi";
            }
            // speed, ro, transport and cmdset are checked before this, so a mistake in one of them
            // is reported without opening the image.
            auto image = sata::DiskImage::open(a.first, opts.snapshot, ro);
            if (image->bytes() < 512) throw std::invalid_argument("--usb-storage: " + a.first + " holds no whole sector");
            auto ms = std::make_unique<MassStorage>(std::move(image), speed, transport, ufi);
            if (auto it = a.kv.find("id"); it != a.kv.end()) {
                // VVVV:PPPP or VVVV:PPPP:BBBB in hexadecimal.
                unsigned v = 0, p = 0, b = 0x0100;
                char tail = 0;
                // Two conversions are enough, and b then keeps its preset 0x0100. A character
                // after the third number is read into tail and makes the count 4, which is
                // refused.
                const int n = std::sscanf(it->second.c_str(), "%4x:%4x:%4x%c", &v, &p, &b, &tail);
                if (n != 2 && n != 3) throw std::invalid_argument("--usb-storage: id is VVVV:PPPP[:BBBB] in hexadecimal");
                ms->set_ids(static_cast<uint16_t>(v), static_cast<uint16_t>(p), static_cast<uint16_t>(b));
            }
            if (auto it = a.kv.find("status-packet"); it != a.kv.end())
            {
                const uint64_t n = parse_number(opt, it->second);
                ms->set_status_packet(static_cast<uint8_t>(n > 2 ? 0 : n));
            }
            s->dev = std::move(ms);
        } else if (d.kind == "keyboard") {
            s->dev = std::make_unique<Keyboard>();
        } else if (d.kind == "bt") {
            BtController::Addr addr{0x00, 0x1a, 0x3f, 0x00, 0x00, 0x01};
            // parse_addr writes into addr, so the preset address holds only when addr= is absent.
            if (auto it = a.kv.find("addr"); it != a.kv.end() && !BtController::parse_addr(it->second, addr))
                throw std::invalid_argument("--usb-bt: addr is a BD_ADDR such as 00:1A:3F:00:00:01");
            auto bt = std::make_unique<BtController>(addr);
            if (auto it = a.kv.find("fuzz"); it != a.kv.end()) {
                // The count matters only together with fuzz=; it is read inside this branch, and
                // fuzz-count alone starts nothing.
                uint64_t count = 300;
                if (auto c = a.kv.find("fuzz-count"); c != a.kv.end()) count = parse_number(opt, c->second);
                bt->set_fuzz(parse_number(opt, it->second), count);
            }
            if (auto it = a.kv.find("mute-after"); it != a.kv.end()) bt->mute_after(parse_number(opt, it->second));
            if (auto it = a.kv.find("le"); it != a.kv.end()) {
                if (it->second != "on" && it->second != "off") throw std::invalid_argument("--usb-bt: le is on or off");
                bt->set_le(it->second == "on");
            }
            s->dev = std::move(bt);
        } else if (d.kind == "amp") {
            AmpController::Addr addr{0x00, 0x1a, 0x3f, 0x00, 0x01, 0x01};
            if (auto it = a.kv.find("addr"); it != a.kv.end() && !BtController::parse_addr(it->second, addr))
                throw std::invalid_argument("--usb-amp: addr is an address such as 00:1A:3F:00:01:01");
            auto amp = std::make_unique<AmpController>(addr);
            if (auto it = a.kv.find("assoc"); it != a.kv.end()) amp->set_assoc_len(parse_number(opt, it->second));
            s->dev = std::move(amp);
        } else if (d.kind == "iso-test") {
            Speed speed = Speed::High;
            if (auto it = a.kv.find("speed"); it != a.kv.end()) {
                if (it->second == "full") speed = Speed::Full;
                else if (it->second != "high") throw std::invalid_argument("--usb-iso-test: speed is high or full");
            }
            s->dev = std::make_unique<IsoLoopback>(speed);
        } else if (d.kind == "hub") {
            int ports = 4;
            if (auto it = a.kv.find("ports"); it != a.kv.end()) {
                ports = static_cast<int>(parse_number(opt, it->second));
                if (ports < 1 || ports > 7) throw std::invalid_argument("--usb-hub: ports is 1 to 7");
            }
            auto hub = std::make_unique<Hub>(ports);
            // Taken before the move, as hub is empty afterwards. The raw pointer stays valid
            // because dev goes on owning the same object.
            s->hub = hub.get();
            s->dev = std::move(hub);
        } else if (d.kind == "wifi") {
            s->dev = make_wifi(opt, aps, a.kv.count("mac") ? a.kv.at("mac") : "");
        } else {
            throw std::invalid_argument("no USB device kind \"" + d.kind + "\"");
        }
        // The devices get their environment here, before place() connects them to a port.
        s->dev->set_env(this);
        slots_.push_back(std::move(s));
    }
    // Hubs first, so that devices can go behind them; ports asked for
    // before the first free ones.
    std::vector<Slot*> order;
    // Makes four groups in this order: hubs with a port asked for, other hubs, devices with a port
    // asked for, other devices. With --usb-storage x.img,port=1.3 --usb-hub the hub is placed
    // first and takes root port 1, and the stick then finds it there, although it was named first.
    // slots_ itself is not reordered.
    for (bool hubs : {true, false})
        for (bool asked : {true, false}) {
            std::vector<Slot*> group;
            for (auto& s : slots_)
                if ((s->hub != nullptr) == hubs && !s->want.empty() == asked) group.push_back(s.get());
            // The number of dots is the depth in the tree, so a hub at 1 is placed before one at
            // 1.2, which needs it as its parent. The stable sort leaves equals in the order of the
            // options.
            std::stable_sort(group.begin(), group.end(), [](Slot* a, Slot* b) {
                return std::count(a->want.begin(), a->want.end(), '.') < std::count(b->want.begin(), b->want.end(), '.');
            });
            order.insert(order.end(), group.begin(), group.end());
        }
    for (Slot* s : order) place(*s);
    // Told once, after all devices are in place, so the controllers see the finished state of
    // their root ports and not each step towards it.
    for (int i = 0; i < 2; ++i) ehci_[static_cast<size_t>(i)]->port_changed();
    // Comes last because device faults are looked up by port path, and the paths exist only after
    // place().
    for (const std::string& f : opts.faults) inject(f);
}

// Defined here because destroying the slots needs the complete Slot, which only this file has.
UsbBlock::~UsbBlock() = default;

// Gives a slot its port and connects the device there. With no port asked for it tries the root
// ports, then the ports of the hubs already placed, in option order and from port 1 up. A port
// that is taken, does not exist or has no hub above it is an error. Hubs have to be placed before
// what hangs on them; the constructor's order sees to that.
void UsbBlock::place(Slot& s) {
    const std::string opt = "--usb-" + s.kind;
    auto taken = [this](const std::string& path) { return slot_at(path) != nullptr; };
    if (s.want.empty()) {
        for (const char* r : {"1", "2"})
            if (!taken(r)) {
                s.want = r;
                break;
            }
        for (size_t i = 0; s.want.empty() && i < slots_.size(); ++i) {
            const Slot& h = *slots_[i];
            // A hub without a path is not in the tree yet. This also skips s itself when it is a
            // hub, which would otherwise be offered its own ports.
            if (!h.hub || h.path.empty()) continue;
            for (int p = 1; p <= h.hub->ports() && s.want.empty(); ++p)
                if (!taken(h.path + "." + std::to_string(p))) s.want = h.path + "." + std::to_string(p);
        }
        if (s.want.empty()) throw std::invalid_argument(opt + ": every USB port is taken (add --usb-hub)");
    }
    if (taken(s.want)) throw std::invalid_argument(opt + ": USB port " + s.want + " already has a device");
    const size_t dot = s.want.rfind('.');
    // The number behind the last dot is the port, and what stands before it names the hub: "2.1.4"
    // is port 4 of the hub at "2.1". Without a dot the whole text is the root port.
    const int port = static_cast<int>(parse_number(opt, s.want.substr(dot == std::string::npos ? 0 : dot + 1)));
    if (dot == std::string::npos) {
        if (port < 1 || port > 2) throw std::invalid_argument(opt + ": USB port " + s.want + " does not exist (root ports are 1 and 2)");
        roots_[static_cast<size_t>(port - 1)].device = s.dev.get();
        roots_[static_cast<size_t>(port - 1)].present = true;
    } else {
        const std::string up = s.want.substr(0, dot);
        Slot* parent = slot_at(up);
        if (!parent || !parent->hub) throw std::invalid_argument(opt + ": no hub at USB port " + up + " for port " + s.want);
        if (port < 1 || port > parent->hub->ports())
            throw std::invalid_argument(opt + ": the hub at " + up + " has ports 1 to " + std::to_string(parent->hub->ports()));
        s.parent = parent->hub;
        s.parent->attach(port, s.dev.get());
        s.parent->set_present(port, true);
    }
    s.port = port;
    // Set last: from here on slot_at() finds the slot, and its port counts as taken for the
    // devices placed after it.
    s.path = s.want;
}

// Finds a slot by its full path, or gives null. A device that is pulled out is still found, which
// is what lets a plug fault bring it back. Slots not placed yet have an empty path and so do not
// match a real one.
UsbBlock::Slot* UsbBlock::slot_at(const std::string& path) const {
    for (const auto& s : slots_)
        if (s->path == path) return s.get();
    return nullptr;
}

// The first adapter in option order, or null when there is none; the block keeps ownership. amp()
// and bt() work the same way for their types.
WifiAdapter* UsbBlock::wifi() const {
    for (const auto& s : slots_)
        if (auto* w = dynamic_cast<WifiAdapter*>(s->dev.get())) return w;
    return nullptr;
}

AmpController* UsbBlock::amp() const {
    for (const auto& s : slots_)
        if (auto* a = dynamic_cast<AmpController*>(s->dev.get())) return a;
    return nullptr;
}

BtController* UsbBlock::bt() const {
    for (const auto& s : slots_)
        if (auto* b = dynamic_cast<BtController*>(s->dev.get())) return b;
    return nullptr;
}

// Does not look at present, so a device that is pulled out is returned too.
UsbDevice* UsbBlock::device_at(const std::string& path) const {
    Slot* s = slot_at(path);
    return s ? s->dev.get() : nullptr;
}

// Plugs a device in or pulls it out, for the timed events. The device object stays alive
// throughout; only its state and the port's view of it change. Nothing happens when the state is
// already the one wanted, so a second unplug causes neither a reset nor a port change.
void UsbBlock::set_present(Slot& s, bool present) {
    if (s.present == present) return;
    s.present = present;
    // Pulled out, the device loses its power and all its state.
    s.dev->bus_reset();
    // A device behind a hub is reported through that hub. On a root port there is no such device
    // in between, so the flag is set here and the EHCI controller of that port is told to look.
    if (s.parent) {
        s.parent->set_present(s.port, present);
    } else {
        const auto i = static_cast<size_t>(s.port - 1);
        roots_[i].present = present;
        ehci_[i]->port_changed();
    }
}

// The earliest time in timed_, or kNever when nothing waits. The list is not sorted, so all of it
// is searched.
Cycle UsbBlock::next_event() const {
    Cycle next = kNever;
    for (const Timed& t : timed_) next = std::min(next, t.at);
    return next;
}

// Carries out the timed plug, unplug and access point events that are due, with t.at == now
// counting as due, and leaves the later ones waiting. An entry is used once; its counterpart from
// for= is an entry of its own.
void UsbBlock::advance(Cycle now) {
    for (size_t i = 0; i < timed_.size();) {
        if (timed_[i].at > now) {
            ++i;
            continue;
        }
        // A copy, not a reference: the erase on the next line removes the element from the vector,
        // and its path and ssid are still needed after it.
        const Timed t = timed_[i];
        timed_.erase(timed_.begin() + static_cast<ptrdiff_t>(i));
        if (Slot* s = slot_at(t.path)) {
            // An empty ssid marks an event of the device itself; otherwise only the named access
            // point comes or goes and the adapter stays plugged in.
            if (t.ssid.empty()) set_present(*s, t.present);
            else if (auto* w = dynamic_cast<WifiAdapter*>(s->dev.get())) w->set_present(t.ssid, t.present);
        }
        i = 0;
    }
}

// Parses a fault and checks it against the present device tree, and throws as inject() does, but
// stops before anything is changed. It therefore needs the devices to be in place already.
void UsbBlock::validate(const std::string& text) { apply(text, true); }

void UsbBlock::inject(const std::string& text) { apply(text, false); }

// Handles the kinds group by group: controller faults first, as they need no device, then those
// for any device, for storage and for wireless adapters. Each group checks its own keys, and with
// dry set returns before it injects or queues something. A new kind needs a branch here and a line
// in fault_help().
void UsbBlock::apply(const std::string& text, bool dry) {
    const std::string what = "USB fault \"" + text + "\"";
    const Args a = parse_args(what, text, true);
    const std::string& kind = a.first;
    auto get = [&](const char* k, const std::string& def) {
        auto it = a.kv.find(k);
        return it == a.kv.end() ? def : it->second;
    };
    // Refuses settings that the kind at hand does not use, such as lba= with crc, so that a
    // mistake does not pass unnoticed.
    auto check_keys = [&](std::initializer_list<const char*> keys) {
        for (const auto& kv : a.kv)
            if (std::find_if(keys.begin(), keys.end(), [&](const char* x) { return kv.first == x; }) == keys.end())
                throw std::invalid_argument(what + ": unknown setting \"" + kv.first + "\"");
    };
    if (kind == "hse" || kind == "vanish" || kind == "overcurrent" || kind == "overcurrent-end" || kind == "firmware" ||
        kind == "firmware-stuck" || kind == "ue") {
        check_keys({"ctrl"});
        // Without ctrl= the fault goes to controller 0 of the type it belongs to; vanish, which
        // either type can have, goes to ehci0.
        const std::string c = get("ctrl", kind == "firmware" || kind == "firmware-stuck" || kind == "ue" ? "ohci0" : "ehci0");
        const bool ehci = c == "ehci0" || c == "ehci1";
        if (!ehci && c != "ohci0" && c != "ohci1") throw std::invalid_argument(what + ": ctrl is ehci0, ehci1, ohci0 or ohci1");
        // vanish is in neither list, so it is accepted for all four controllers. The others are
        // tied to one type: hse,ctrl=ohci0 is refused.
        const bool for_ehci = kind == "hse" || kind == "overcurrent" || kind == "overcurrent-end";
        const bool for_ohci = kind == "firmware" || kind == "firmware-stuck" || kind == "ue";
        if ((for_ehci && !ehci) || (for_ohci && ehci)) throw std::invalid_argument(what + ": not a fault of " + c);
        if (dry) return;
        // c is one of four known names by now, so its last character is 0 or 1 and gives the
        // index.
        const auto i = static_cast<size_t>(c.back() - '0');
        if (ehci) ehci_[i]->inject(kind);
        else ohci_[i]->inject(kind);
        return;
    }
    // Device faults name the device by its port (the first device by default).
    const std::string path = get("port", slots_.empty() ? "1" : slots_.front()->path);
    Slot* s = slot_at(path);
    if (!s) throw std::invalid_argument(what + ": no device at USB port " + path);
    if (kind == "unplug" || kind == "plug") {
        check_keys({"port", "at", "for"});
        const uint64_t hz = clock_.hz();
        // A time since the start of emulation, not from now. Without at= it is 0, which is already
        // due, so the advance() below carries the event out at once.
        const Cycle at = a.kv.count("at") ? parse_time(what, get("at", ""), hz) : 0;
        const bool back = a.kv.count("for");
        const Cycle span = back ? parse_time(what, get("for", ""), hz) : 0;
        if (dry) return;
        timed_.push_back({at, s->path, kind == "plug", {}});
        // The opposite event is counted from when the first one really happens. With the clock at
        // 5 s, no at= and for=500ms it is due at 5.5 s; without the max it would be 0.5 s, already
        // past, and both would happen together.
        if (back) timed_.push_back({std::max(at, clock_.now()) + span, s->path, kind != "plug", {}});
        advance(clock_.now());
        return;
    }
    if (kind == "crc" || kind == "timeout" || kind == "nak" || kind == "stall") {
        check_keys({"port", "ep", "after", "count"});
        UsbDevice::LinkFault f{kind == "crc" ? UsbDevice::LinkFault::Kind::Crc
                               : kind == "timeout" ? UsbDevice::LinkFault::Kind::Timeout
                               : kind == "nak" ? UsbDevice::LinkFault::Kind::Nak
                                                   : UsbDevice::LinkFault::Kind::Stall};
        if (a.kv.count("ep")) {
            const uint64_t ep = parse_number(what, get("ep", ""));
            // An endpoint address has its number in the low bits, 0 to 15, and the direction in
            // bit 7. 0x81 gives 1 and passes, 0x10 gives 16 and is refused, and 0x100 is stopped
            // by the second test although its low bits are 0.
            if ((ep & 0x7F) > 15 || ep > 0xFF) throw std::invalid_argument(what + ": ep is an endpoint address such as 0x81 or 2");
            f.ep = static_cast<int>(ep);
        } else if (kind == "stall") {
            // The other three kinds can apply to the device as a whole, but a halt belongs to one
            // endpoint, so it has to be named.
            throw std::invalid_argument(what + ": stall needs ep=");
        }
        f.after = parse_number(what, get("after", "1"));
        f.count = parse_number(what, get("count", "1"));
        // after is the number of the transaction that fails first, and count is how many fail from
        // there; after=3,count=2 hits the 3rd and the 4th. Neither has a meaning for 0.
        if (f.after == 0 || f.count == 0) throw std::invalid_argument(what + ": after and count start at 1");
        if (!dry) s->dev->add_link_fault(f);
        return;
    }
    if (MassStorage::is_fault(kind)) {
        check_keys({"port", "lba", "after"});
        const uint64_t n = kind == "medium" ? parse_number(what, get("lba", "")) : parse_number(what, get("after", "1"));
        // For medium n is a sector number, where 0 is a valid one. For the other kinds it counts
        // commands from 1.
        if (kind != "medium" && n == 0) throw std::invalid_argument(what + ": after starts at 1");
        if (dry) return;
        auto* ms = dynamic_cast<MassStorage*>(s->dev.get());
        if (!ms) throw std::invalid_argument(what + ": the device at USB port " + path + " is not a storage stick");
        ms->inject(kind, n);
        return;
    }
    if (WifiAdapter::is_fault(kind) || kind == "ap-gone" || kind == "ap-back") {
        auto* w = dynamic_cast<WifiAdapter*>(s->dev.get());
        if (!w) throw std::invalid_argument(what + ": the device at USB port " + path + " is not a wireless adapter");
        if (kind == "ap-gone" || kind == "ap-back") {
            check_keys({"port", "ssid", "at", "for"});
            const std::string ssid = get("ssid", "");
            // Must not be empty: advance() reads an empty ssid as an event of the device, and
            // would pull out the whole adapter and not one access point.
            if (ssid.empty()) throw std::invalid_argument(what + ": needs ssid=");
            const uint64_t hz = clock_.hz();
            const Cycle at = a.kv.count("at") ? parse_time(what, get("at", ""), hz) : 0;
            const bool back = a.kv.count("for");
            const Cycle span = back ? parse_time(what, get("for", ""), hz) : 0;
            // Asked before the dry return, so a wrong SSID is already found by validate() and not
            // only when the event comes due.
            if (!w->has_access_point(ssid)) throw std::invalid_argument(what + ": the adapter hears no access point " + ssid);
            if (dry) return;
            const bool present = kind == "ap-back";
            timed_.push_back({at, s->path, present, ssid});
            // Counted from the later of at and now, as for unplug above, and with the opposite
            // state for the access point.
            if (back) timed_.push_back({std::max(at, clock_.now()) + span, s->path, !present, ssid});
            advance(clock_.now());
            return;
        }
        check_keys({"port", "after"});
        const uint64_t n = parse_number(what, get("after", "1"));
        if (n == 0) throw std::invalid_argument(what + ": after starts at 1");
        if (!dry) w->inject(kind, n);
        return;
    }
    throw std::invalid_argument(what + ": unknown fault (see --help)");
}

// Types a quoted text on the first USB keyboard in option order. With dry set the quotes, the
// escapes, the characters and the presence of a keyboard are all checked, but nothing is typed.
void UsbBlock::type_keys(const std::string& action, bool dry) {
    const std::string text = unquote(action);
    for (const auto& s : slots_) {
        if (auto* k = dynamic_cast<Keyboard*>(s->dev.get())) {
            // The text is tried on a throwaway keyboard first, so one with an untypable character
            // is refused before the real keyboard has been given any of it.
            Keyboard probe;
            if (!probe.type(text)) throw std::invalid_argument("usbkey: the text has a character no key types");
            if (!dry) k->type(text);
            return;
        }
    }
    throw std::invalid_argument("usbkey: no USB keyboard (--usb-keyboard)");
}

// Passes the flush on to each storage stick, plugged in or not; the other devices are left alone.
void UsbBlock::flush() {
    for (const auto& s : slots_)
        if (auto* ms = dynamic_cast<MassStorage*>(s->dev.get())) ms->flush();
}

// The text for the device options. Its defaults repeat those set in the constructor, such as 4 hub
// ports, a fuzz-count of 300 and full speed only on request, so a change there has to be made here
// too.
std::string UsbBlock::device_help() {
    return R"(  --usb-storage FILE[,port=P][,speed=high|full][,ro=on][,transport=bulk|cb|cbi][,cmdset=scsi|ufi]
                [,id=VVVV:PPPP[:BBBB]][,status-packet=1|2]
                        a mass-storage stick (bulk-only transport, SCSI
                        block commands) on the raw image FILE of 512-byte
                        sectors, written in place unless --snapshot.  High
                        speed by default; a full-speed stick on a root port
                        is handed to the OHCI companion.  ro=on: the stick's
                        write-protect switch is on.  transport=cb or cbi:
                        commands come on the control pipe (Control/Bulk,
                        with an interrupt status endpoint for cbi);
                        cmdset=ufi: the floppy command set.  id: another
                        vendor, product and release (bcdDevice) in hex.
                        status-packet: the largest packet of the cbi status
                        endpoint (2).
  --usb-keyboard[=port=P]
                        a low-speed HID boot keyboard (on a root port it
                        goes to the OHCI companion); the script types on it
                        with: at 2s usbkey "ls\n" (also \r \t \b \e \xHH)
  --usb-wifi[=port=P][,mac=MAC][,ap=SSID[:CH[:KEY[:QUALITY]]]]...
                        a full-speed 802.11b adapter that hears the access
                        points named (one open network "qsim" on channel 6
                        by default): KEY is a WEP key of 10 or 26 hex
                        digits, QUALITY 0 to 100 (80).  Its driver loads the
                        firmware file zd1201.fw (zd1201-ap.fw for access
                        point mode).  --net wifi:BACKEND cables the access
                        points to a host back-end (the first adapter's)
  --usb-bt[=port=P][,addr=BD_ADDR][,le=on|off][,fuzz=SEED[,fuzz-count=N]][,mute-after=N]
                        a full-speed Bluetooth controller (HCI over USB:
                        commands on the control pipe, events on interrupt
                        IN, ACL data on bulk) with the address BD_ADDR
                        (00:1A:3F:00:00:01); what is in range is set with
                        --bt, --bt-peer and --bt-loss.  le=on: it is also
                        an LE controller (advertising, scanning, LE links
                        and their encryption); off (the default) makes it
                        BR/EDR only.
                        fuzz=SEED: the controller also sends hostile
                        events (bad lengths, answers to commands never
                        sent, handles of no connection), fuzz-count (300)
                        of them, after one answer in four and on one poll
                        of an empty event queue in sixteen.  mute-after=N:
                        the controller answers N commands, then none
  --usb-amp[=port=P][,addr=ADDR][,assoc=N]
                        a full-speed AMP controller (HCI over USB, class
                        0xe0/0x01/0x04) with the address ADDR
                        (00:1A:3F:00:01:01): it sets up physical links
                        with the AMP controller of another emulator on the
                        same --bt socket, logical links on them, and
                        carries their data with block credits (8 blocks of
                        1021 bytes); with nobody there a physical link
                        fails and data is lost.  assoc=N: its ASSOC is
                        padded to N bytes (up to 672), read in fragments
  --usb-iso-test[=port=P][,speed=high|full]
                        a test device with isochronous endpoints: setting 1
                        of its interface has an OUT endpoint 1 and an IN
                        endpoint 0x82 of 256 bytes a (micro)frame; IN
                        returns the OUT packets in order (up to 64 kept),
                        or zero-length packets when none are kept
  --usb-hub[=port=P][,ports=N]
                        a high-speed hub with N (4) ports
                        Ports: 1 and 2 are the root ports (EHCI and OHCI 0,
                        EHCI and OHCI 1); 1.3 is port 3 of a hub on root port
                        1.  Without port= a device takes the first free root
                        port, then the first free hub port.
)";
}

// The text for the faults that apply() takes, laid out with the indentation of the help it is
// printed in. The string is raw, so its line breaks and blanks appear exactly as written.
std::string UsbBlock::fault_help() {
    return R"(                          unplug[,port=P][,at=TIME][,for=TIME]
                              pull the device out at TIME (now), and put it
                              back FOR later; plug[,port=P][,at=TIME] puts it back
                          crc|timeout|nak[,port=P][,ep=EP][,after=N][,count=N]
                              the Nth transaction to the device (or to its
                              endpoint EP: 0 control, 0x81 IN 1, 2 OUT 2) and
                              COUNT-1 more fail with a CRC error, no answer or NAK
                          stall,ep=EP[,port=P][,after=N]
                              the device halts the endpoint at its Nth transaction
                          medium,lba=N[,port=P]   reads of the sector fail
                          phase|bad-csw|bad-tag|bad-residue|stall-data|zlp-csw|babble
                                  [,port=P][,after=N]
                              the stick's Nth command from now ends in a phase
                              error, a bad CSW signature, a wrong CSW tag, a
                              residue larger than the transfer, a stall in the
                              middle of its data, a zero-length packet ahead of
                              its CSW, or babble in its data stage
                          short-status[,port=P][,after=N]
                              a CBI stick sends one byte of the Nth command's
                              two status bytes
                          maxlun-stall[,port=P]   GET MAX LUN is stalled
                          sense-limit[,port=P]    REQUEST SENSE for more than
                              18 bytes fails
                          fw-refuse[,port=P]      the wireless adapter refuses
                              the next firmware image
                          rid-short|rid-wrong|rid-silent[,port=P][,after=N]
                              the adapter's Nth record read from now is
                              answered short, for another record, or not at all
                          junk[,port=P]           the adapter sends malformed
                              answers, information and data frames now
                          ap-gone|ap-back,ssid=S[,port=P][,at=TIME][,for=TIME]
                              the access point S goes off the air (comes back)
                          hse[,ctrl=ehciN]        host system error
                          overcurrent|overcurrent-end[,ctrl=ehciN]
                          firmware|firmware-stuck[,ctrl=ohciN]
                              firmware owns the OHCI controller (and never
                              gives it up)
                          ue[,ctrl=ohciN]         OHCI unrecoverable error
                          vanish,ctrl=C           every register reads all ones
                        P is the device's port (the first device's by
                        default); TIME is emulated time such as 2s or 500ms.
)";
}

}  // namespace qsim::usb
