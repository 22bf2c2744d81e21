// The USB 802.11b adapter: firmware load, commands, configuration records,
// joining access points and carrying frames between the host and the uplink.
#include "wifi.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qsim::usb {

namespace {

// Models a wireless adapter that takes firmware over the control pipe and then serves commands on
// bulk endpoint 2 and network frames on endpoint 1. Settings live in records_, which the host
// fills in pieces and commits, and which joining, filtering and fragmenting read when they need
// them. Everything for the host, be it answers, link news or frames, passes through queue() as
// whole transfers that data_in() cuts into packets. Joining is scheduled by time in join_at_, and
// tick(), run by both bulk handlers, carries it out once the clock gets there.
constexpr uint16_t kCmdInit = 0x00, kCmdEnable = 0x01, kCmdDisable = 0x02, kCmdAlloc = 0x0a, kCmdInquire = 0x11,
                   kCmdReadRecord = 0x17, kCmdAccess = 0x21, kAccessWrite = 0x100;

// The four keys occupy consecutive numbers from kRidKey0. Numbers from 0xfd00 up are refused by
// write_record().
constexpr uint16_t kRidPortType = 0xfc00, kRidMac = 0xfc01, kRidDesiredSsid = 0xfc02, kRidChannel = 0xfc03,
                   kRidOwnSsid = 0xfc04, kRidMaxDataLen = 0xfc07, kRidPmEnabled = 0xfc09, kRidPmEps = 0xfc0a,
                   kRidMaxSleep = 0xfc0c, kRidKeyId = 0xfc23, kRidKey0 = 0xfc24, kRidWepFlags = 0xfc28,
                   kRidAuth = 0xfc2a, kRidMaxAssoc = 0xfc2b, kRidHostAuth = 0xfc2e, kRidGroups = 0xfc80,
                   kRidFrag = 0xfc82, kRidRts = 0xfc83, kRidRateCtl = 0xfc84, kRidPromisc = 0xfc85,
                   kRidAuthSta = 0xfce3, kRidBssid = 0xfd42, kRidQuality = 0xfd43, kRidRate = 0xfd44,
                   kRidTxBuffers = 0xfda0;

constexpr uint16_t kInfoScan = 0xf101;
constexpr uint16_t kLinkConnected = 1, kLinkDisconnected = 2, kLinkNoNetwork = 6;

constexpr uint16_t kPortIbss = 0, kPortBss = 1, kPortPseudoIbss = 3, kPortHostAp = 6;

// A limit for network frames alone, applied in deliver(); answers and information frames are
// queued regardless.
constexpr size_t kInQueueMax = 256;
constexpr size_t kFrameMax = 4096;

std::vector<uint8_t> le16v(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// A little-endian length word and 32 bytes of name, the 34-byte form write_record() demands.
// Longer names are cut, and since the length stays at 32 or less its high byte remains 0.
std::vector<uint8_t> ssid_record(const std::string& s) {
    std::vector<uint8_t> r(34, 0);
    const size_t n = std::min<size_t>(s.size(), 32);
    r[0] = static_cast<uint8_t>(n);
    std::memcpy(r.data() + 2, s.data(), n);
    return r;
}

// Keys go to the adapter in whole words; compare them that way.
std::vector<uint8_t> padded(std::vector<uint8_t> k) {
    // A 5-byte key becomes 6 bytes and a 13-byte key 14.
    if (k.size() & 1) k.push_back(0);
    return k;
}

}  // namespace

// Access points without an address get one from their place in the list, the first ending in 01.
// The leading 0x02 marks a locally administered address.
WifiAdapter::WifiAdapter(std::vector<AccessPoint> aps, Mac mac) : aps_(std::move(aps)), factory_mac_(mac) {
    desc_.device = device_descriptor(0x0110, 0xFF, 0xFF, 0xFF, 64, 0x0ace, 0x1201, 0x0100, 1, 2, 0);
    // The 39 is the total length: 9 + 9 + 3 * 7.
    desc_.config = {9, 2, 39, 0, 1, 1, 0, 0x80, 100,
                    9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0,
                    7, 5, 0x81, 2, 64, 0, 0,
                    7, 5, 0x01, 2, 64, 0, 0,
                    7, 5, 0x02, 2, 64, 0, 0};
    desc_.strings = {"QSIM", "USB 802.11b Adapter"};
    for (size_t i = 0; i < aps_.size(); ++i)
        if (aps_[i].bssid == Mac{}) aps_[i].bssid = {0x02, 0x51, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
    power_up();
}

// Back to an adapter without firmware. The access points with their presence, and a refusal
// planned for the next firmware start, are left as they are.
void WifiAdapter::power_up() {
    image_.clear();
    // ap_firmware_ has to be cleared before reset_records(), which picks the default port type by
    // it.
    fw_running_ = fw_refused_ = ap_firmware_ = false;
    in_.clear();
    in_pos_ = 0;
    out_.clear();
    enabled_ = own_cell_ = false;
    joined_ = -1;
    join_at_ = kNever;
    read_faults_.clear();
    reset_records();
}

// Default settings, used at power-up, at firmware start and by the host's initialise command. The
// link is dropped without a report to the host, and planned read faults stay.
void WifiAdapter::reset_records() {
    records_.clear();
    records_[kRidPortType] = le16v(ap_firmware_ ? kPortHostAp : kPortBss);
    records_[kRidMac] = {factory_mac_.begin(), factory_mac_.end()};
    // An empty name lets try_join() take any network.
    records_[kRidDesiredSsid] = ssid_record("");
    records_[kRidChannel] = le16v(6);
    records_[kRidOwnSsid] = ssid_record("");
    records_[kRidMaxDataLen] = le16v(2312);
    records_[kRidPmEnabled] = le16v(0);
    records_[kRidPmEps] = le16v(0);
    records_[kRidMaxSleep] = le16v(100);
    records_[kRidKeyId] = le16v(0);
    for (uint16_t i = 0; i < 4; ++i) records_[static_cast<uint16_t>(kRidKey0 + i)] = {};
    records_[kRidWepFlags] = le16v(0);
    records_[kRidAuth] = le16v(1);
    records_[kRidMaxAssoc] = le16v(0);
    records_[kRidHostAuth] = le16v(0);
    records_[kRidGroups] = {};
    records_[kRidFrag] = le16v(2500);
    records_[kRidRts] = le16v(2500);
    records_[kRidRateCtl] = le16v(0x0f);
    records_[kRidPromisc] = le16v(0);
    // -1 means no record is being assembled, so a commit without pieces is refused.
    piece_seq_ = -1;
    piece_data_.clear();
    enabled_ = own_cell_ = false;
    joined_ = -1;
    join_at_ = kNever;
    tx_buffers_ = 0;
}

// Returns null for a record that does not exist, which differs from one that exists and is empty,
// such as a key not yet set.
const std::vector<uint8_t>* WifiAdapter::record(uint16_t rid) const {
    auto it = records_.find(rid);
    return it == records_.end() ? nullptr : &it->second;
}

// A missing record or one shorter than two bytes reads as 0.
uint16_t WifiAdapter::get16(uint16_t rid) const {
    const std::vector<uint8_t>* r = record(rid);
    return r && r->size() >= 2 ? le16(r->data()) : 0;
}

// inject() does not check names itself: what is neither a firmware refusal nor junk is kept as a
// record-read fault.
bool WifiAdapter::is_fault(const std::string& what) {
    return what == "fw-refuse" || what == "rid-short" || what == "rid-wrong" || what == "rid-silent" ||
           what == "junk";
}

void WifiAdapter::inject(const std::string& what, uint64_t n) {
    if (what == "fw-refuse") {
        refuse_fault_ = true;
    } else if (what == "junk") {
        // What a confused adapter might send: a lone byte, an information
        // frame whose piece claims more than it carries, a transfer that is
        // neither answer nor frame, a fragment of a frame never started, a
        // frame whose length field runs past its end, and an information
        // frame of a type nobody asked for.
        queue({0x05});
        queue({2, 0, 0xff, 0x0f, 1, 0, 0x01, 0xf1});
        queue(std::vector<uint8_t>(40, 0x07));
        // Frames to the host end in a 25-byte trailer: sequence control 2, address 6, frame
        // control 2, destination and source 12, length 2 and a final 1. The final byte is added
        // last, so offsets from the end count within 24 bytes.
        std::vector<uint8_t> frag = {0xAA, 0xAA, 3, 0, 0, 0, 0x08, 0x00};
        frag.resize(8 + 20 + 24, 0x11);
        frag[frag.size() - 24] = 0x05;  // fragment 5 of sequence 0x7ff0
        frag[frag.size() - 23] = 0x7f;
        frag[frag.size() - 2] = 0;
        frag[frag.size() - 1] = 20;
        frag.push_back(1);
        queue(frag);
        std::vector<uint8_t> runs = {0xAA, 0xAA, 3, 0, 0, 0, 0x08, 0x00};
        runs.resize(8 + 4 + 24, 0x22);
        // Frame control sits 8 bytes into the trailer. The length 0xffff set below contrasts with
        // the 4 payload bytes carried.
        runs[runs.size() - 16] = 0x08;
        runs[runs.size() - 15] = 0x02;
        runs[runs.size() - 2] = 0xff;
        runs[runs.size() - 1] = 0xff;
        runs.push_back(1);
        queue(runs);
        info(0xf2ff, {1, 2, 3, 4});
    } else {
        // n counts record reads from now; 0 is taken as 1, the next read.
        read_faults_.push_back({what, n ? n : 1});
    }
}

// Acts on every access point with this name. The result says whether the name exists, even if
// nothing changed.
bool WifiAdapter::set_present(const std::string& ssid, bool present) {
    bool found = false;
    for (size_t i = 0; i < aps_.size(); ++i) {
        if (aps_[i].ssid != ssid) continue;
        found = true;
        if (aps_[i].present == present) continue;
        aps_[i].present = present;
        // Losing the joined access point is reported at once, and a new search starts a fifth of a
        // second later.
        if (!present && joined_ == static_cast<int>(i)) {
            leave(kLinkDisconnected);
            join_at_ = env_ ? env_->now() + env_->hz() / 5 : 0;
        }
        // An idle, enabled adapter looks again at the next tick instead of waiting out its retry
        // time.
        if (present && enabled_ && joined_ < 0 && !own_cell_) join_at_ = env_ ? env_->now() : 0;
    }
    return found;
}

// ---- control pipe: the firmware ----

bool WifiAdapter::class_request(const Setup& s, std::span<const uint8_t> data, std::vector<uint8_t>& reply) {
    switch (s.type << 8 | s.request) {
    case 0x4000:  // a piece of the image
        // Pieces are refused while firmware runs or once the image would pass 256 KiB; what was
        // gathered before stays.
        if (fw_running_ || image_.size() + data.size() > 256 * 1024) return false;
        image_.insert(image_.end(), data.begin(), data.end());
        return true;
    case 0x4002: {  // start it
        // The header is 16 bytes: the mark, then the body's length, the sum of its bytes and the
        // kind, 0 or 1. The size test comes first because the reads below use offsets up to 15. A
        // body of 1, 2, 3, 4 needs length 4 and sum 10.
        bool ok = !refuse_fault_ && image_.size() >= 16 && std::memcmp(image_.data(), "QZD1", 4) == 0;
        if (ok) {
            auto u32 = [this](size_t at) {
                return static_cast<uint32_t>(image_[at] | image_[at + 1] << 8 | image_[at + 2] << 16 |
                                             static_cast<uint32_t>(image_[at + 3]) << 24);
            };
            uint32_t sum = 0;
            for (size_t i = 16; i < image_.size(); ++i) sum += image_[i];
            ok = u32(4) == image_.size() - 16 && u32(8) == sum && u32(12) <= 1;
            ap_firmware_ = ok && u32(12) == 1;
        }
        refuse_fault_ = false;  // one image refused
        fw_running_ = ok;
        fw_refused_ = !ok;
        // Cleared on either outcome, so another attempt starts from an empty image.
        image_.clear();
        // Has to follow the choice of ap_firmware_, on which the default port type depends.
        if (ok) reset_records();
        // Accepted even when the image was bad; the host learns the outcome from the next request
        // type.
        return true;
    }
    case 0xC004:  // the start's outcome
        reply = {static_cast<uint8_t>(fw_running_ ? 0x00 : 0x80)};
        return true;
    default:
        return false;
    }
}

// ---- bulk endpoints ----

void WifiAdapter::tick() {
    if (env_ && join_at_ != kNever && env_->now() >= join_at_) {
        // Cleared before the attempt, because try_join() may set a new time.
        join_at_ = kNever;
        try_join();
    }
}

InResult WifiAdapter::data_in(uint8_t ep, std::span<uint8_t> buf) {
    if (ep != 1) return {Handshake::Stall};
    tick();
    if (in_.empty()) return {Handshake::Nak};
    const std::vector<uint8_t>& t = in_.front();
    // One packet's worth of the transfer at the head of the queue.
    const size_t n = std::min({t.size() - in_pos_, buf.size(), size_t{64}});
    std::memcpy(buf.data(), t.data() + in_pos_, n);
    in_pos_ += n;
    // A packet below 64 bytes ends the transfer. One of 128 bytes goes out as 64, 64 and an empty
    // packet, and is removed with the empty one.
    if (n < 64) {
        in_.pop_front();
        in_pos_ = 0;
    }
    return {Handshake::Ack, static_cast<uint32_t>(n)};
}

Handshake WifiAdapter::data_out(uint8_t ep, std::span<const uint8_t> data) {
    tick();
    if (ep == 2) {
        // Requests before the firmware runs, or shorter than 12 bytes, are acknowledged and
        // dropped. The handlers rely on those 12 bytes when they read fixed offsets.
        if (fw_running_ && data.size() >= 12) {
            if (data[0] == 0) command(data);
            else if (data[0] == 1) record_piece(data);
        }
        return Handshake::Ack;
    }
    if (ep != 1) return Handshake::Stall;
    // Packets are gathered until a short one. An overlong transfer is parked at one byte over the
    // limit, which no later packet can bring back under it, so its end is still recognised and the
    // next transfer starts fresh.
    if (out_.size() + data.size() <= kFrameMax) out_.insert(out_.end(), data.begin(), data.end());
    else out_.resize(kFrameMax + 1);  // too long: dropped at its end
    if (data.size() < 64) {
        if (fw_running_ && out_.size() <= kFrameMax) transmit(out_);
        out_.clear();
    }
    return Handshake::Ack;
}

void WifiAdapter::queue(std::vector<uint8_t> transfer) { in_.push_back(std::move(transfer)); }

// ---- commands and records ----

void WifiAdapter::status(uint16_t code, uint16_t rid, uint16_t length) {
    std::vector<uint8_t> s(16, 0);
    s[4] = static_cast<uint8_t>(code);
    s[5] = static_cast<uint8_t>(code >> 8);
    s[6] = static_cast<uint8_t>(rid);
    s[7] = static_cast<uint8_t>(rid >> 8);
    s[8] = static_cast<uint8_t>(length);
    s[9] = static_cast<uint8_t>(length >> 8);
    queue(std::move(s));
}

void WifiAdapter::command(std::span<const uint8_t> req) {
    const uint16_t code = le16(&req[4]), p0 = le16(&req[6]);
    const Cycle now = env_ ? env_->now() : 0;
    switch (code) {
    case kCmdInit:
        reset_records();
        return;
    case kCmdEnable:
        // A repeated enable must not restart the scan delay or let the failure report out again.
        if (enabled_) return;
        enabled_ = true;
        reported_failure_ = false;
        // Joining takes a few milliseconds of scanning.
        join_at_ = now + (env_ ? env_->hz() / 200 : 0);
        return;
    case kCmdDisable:
        if (!enabled_) return;
        // The host hears of the disconnection if there was a link to lose.
        if (joined_ >= 0 || own_cell_) leave(kLinkDisconnected);
        enabled_ = false;
        join_at_ = kNever;
        return;
    case kCmdAlloc:
        ++tx_buffers_;
        return;
    case kCmdInquire:
        if (p0 == kInfoScan) scan_results();
        return;
    case kCmdReadRecord:
        send_record(p0);
        return;
    // First half of reading a record: it brings live values up to date and answers with the
    // length. The data itself follows on kCmdReadRecord.
    case kCmdAccess: {
        for (auto it = read_faults_.begin(); it != read_faults_.end(); ++it) {
            // Every pending fault reached counts down at each read; one with n = 3 lets two reads
            // through and spoils the third. The first to reach 0 is used up, and those behind it
            // in the list do not count this read.
            if (--it->after) continue;
            // Copied, since erasing the entry destroys its name.
            const std::string kind = it->kind;
            read_faults_.erase(it);
            if (kind == "rid-short") queue({0, 0, 0, 0, static_cast<uint8_t>(kCmdAccess), 0x01});
            else if (kind == "rid-wrong") status(kCmdAccess | kAccessWrite, static_cast<uint16_t>(p0 + 1), 6);
            return;  // rid-silent: no answer at all
        }
        // Records the adapter keeps up to date itself.
        std::vector<uint8_t> live;
        if (p0 == kRidBssid) {
            live.assign(6, 0);
            if (joined_ >= 0 && enabled_) std::copy(aps_[static_cast<size_t>(joined_)].bssid.begin(),
                                                    aps_[static_cast<size_t>(joined_)].bssid.end(), live.begin());
        } else if (p0 == kRidQuality) {
            // Three words: the quality, a level derived from it and a constant. Quality 40 gives
            // 40, 196 and 161; without a link the first two are 0.
            const int q = joined_ >= 0 && enabled_ ? aps_[static_cast<size_t>(joined_)].quality : 0;
            live = le16v(static_cast<uint16_t>(q));
            put_le16(live, static_cast<uint16_t>(q ? 156 + q : 0));
            put_le16(live, 161);
        } else if (p0 == kRidRate) {
            const uint16_t ctl = get16(kRidRateCtl);
            // The highest rate enabled wins: 0x0f gives 11, 0x03 gives 2.
            live = le16v(ctl & 8 ? 11 : ctl & 4 ? 5 : ctl & 2 ? 2 : 1);
        } else if (p0 == kRidTxBuffers) {
            live = le16v(2);
        }
        // Stored because send_record() reads records_ alone and must send the values whose length
        // is announced here.
        if (!live.empty()) records_[p0] = live;
        const std::vector<uint8_t>* r = record(p0);
        if (!r) {
            status(kCmdAccess, p0, 0);  // no such record
            return;
        }
        last_read_ = p0;
        // Success is marked by the write bit in the answer's code. The length includes 4 bytes
        // beyond the data, so a 2-byte record announces 6.
        status(kCmdAccess | kAccessWrite, p0, static_cast<uint16_t>(r->size() + 4));
        return;
    }
    case kCmdAccess | kAccessWrite: {
        bool ok = piece_seq_ >= 0 && piece_rid_ == p0;
        if (ok) {
            // The announced word count includes the record number: 18 words mean 17 * 2 = 34 bytes
            // of data. The resize cuts the padding of the last piece, or fills with zeros if
            // pieces are missing.
            piece_data_.resize(static_cast<size_t>(piece_words_ > 0 ? piece_words_ - 1 : 0) * 2, 0);
            ok = write_record(p0, piece_data_);
        }
        // Whatever the outcome, the next commit needs a new first piece.
        piece_seq_ = -1;
        piece_data_.clear();
        status(code, p0, 0);
        // The answer just queued is the last entry, so nothing may be queued between the two
        // lines.
        in_.back()[2] = ok ? 0 : 1;  // result: 1 when the record was refused
        return;
    }
    default:
        return;
    }
}

// The first piece has an 8-byte header and up to 8 data bytes, later ones a 4-byte header and up
// to 12. A 34-byte record therefore takes four pieces: 8 + 12 + 12 + 2.
void WifiAdapter::record_piece(std::span<const uint8_t> req) {
    const int seq = req[1];
    if (seq == 0) {
        piece_words_ = le16(&req[4]);
        piece_rid_ = le16(&req[6]);
        piece_data_.assign(req.begin() + 8, req.begin() + std::min<size_t>(16, req.size()));
        piece_seq_ = 0;
        return;
    }
    // Besides the order this bounds the memory: no piece is added once more than 512 bytes are
    // held. After a break, pieces are ignored until a new piece 0.
    if (piece_seq_ < 0 || seq != piece_seq_ + 1 || piece_data_.size() > 512) {
        piece_seq_ = -1;  // out of order: the record is dropped at its commit
        return;
    }
    piece_seq_ = seq;
    piece_data_.insert(piece_data_.end(), req.begin() + 4, req.begin() + std::min<size_t>(16, req.size()));
}

// Checks a record and stores it only if it passes, so a refused write leaves the old value. A
// change does not touch an existing link; it counts when the record is next read.
bool WifiAdapter::write_record(uint16_t rid, const std::vector<uint8_t>& data) {
    if (rid >= 0xfd00) return false;  // information records are read-only
    const uint16_t v = data.size() >= 2 ? le16(data.data()) : 0;
    switch (rid) {
    case kRidPortType:
        if (data.size() != 2 || (v != 0 && v != 1 && v != 2 && v != 3 && v != 6)) return false;
        // Access-point firmware runs an access point and nothing else.
        if ((v == kPortHostAp) != ap_firmware_) return false;
        break;
    case kRidMac:
        // The lowest bit of the first byte marks a group address, which an adapter cannot have as
        // its own.
        if (data.size() != 6 || (data[0] & 1)) return false;
        break;
    case kRidDesiredSsid:
    case kRidOwnSsid:
        if (data.size() != 34 || v > 32) return false;
        break;
    case kRidChannel:
        if (data.size() != 2 || v < 1 || v > 14) return false;
        break;
    case kRidKeyId:
        if (data.size() != 2 || v > 3) return false;
        break;
    case kRidFrag:
        if (data.size() != 2 || v < 256 || v > 2500 || (v & 1)) return false;
        break;
    case kRidRts:
        if (data.size() != 2 || v > 2500) return false;
        break;
    case kRidRateCtl:
        if (data.size() != 2 || v == 0 || v > 15) return false;
        break;
    case kRidGroups:
        // Up to 16 group addresses of 6 bytes; an empty record clears the list.
        if (data.size() % 6 || data.size() > 16 * 6) return false;
        break;
    case kRidAuthSta:
        // Accepted by size but not stored.
        return data.size() == 10;
    default:
        if (rid >= kRidKey0 && rid < kRidKey0 + 4) {
            // Room for a 13-byte key padded to whole words.
            if (data.size() > 14) return false;
            break;
        }
        // A record that exists keeps its size; an unknown number is stored with whatever size it
        // has.
        if (records_.count(rid) && records_[rid].size() != data.size()) return false;
        break;
    }
    records_[rid] = data;
    return true;
}

// Sends a record that the last successful access request announced; another number gets an answer
// of length 0.
void WifiAdapter::send_record(uint16_t rid) {
    const std::vector<uint8_t>* r = record(rid);
    if (!r || rid != last_read_) {
        status(kCmdReadRecord, rid, 0);
        return;
    }
    std::vector<uint8_t> t;
    size_t at = 0;
    bool first = true;
    for (;;) {
        const size_t start = t.size();
        t.insert(t.end(), {3, 0, 0, 0});
        if (first) {
            put_le16(t, static_cast<uint16_t>((r->size() + 2) / 2 + 1));
            put_le16(t, rid);
        }
        // Each piece fills one 64-byte packet: 56 data bytes in the first, 60 in the others.
        const size_t room = 64 - (t.size() - start);
        const size_t n = std::min(room, r->size() - at);
        t.insert(t.end(), r->begin() + static_cast<ptrdiff_t>(at), r->begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
        first = false;
        // The last piece is shorter than 64 bytes and ends with a 3.
        if (at == r->size() && t.size() - start < 64) {
            // A 56-byte record fills its first piece exactly, so the loop adds a second one of
            // just the header and this byte, 69 bytes in all.
            t.push_back(3);
            break;
        }
    }
    queue(std::move(t));
}

// The leading word counts the words after it, type included and odd bytes rounded up: a 4-byte
// body gives 3.
void WifiAdapter::info(uint16_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame;
    put_le16(frame, static_cast<uint16_t>((body.size() + 2 + 1) / 2));
    put_le16(frame, type);
    frame.insert(frame.end(), body.begin(), body.end());
    std::vector<uint8_t> t;
    // 60 bytes and a 4-byte header make one packet, so each header starts a packet. One access
    // point's scan result is a 70-byte frame, sent as pieces of 60 and 10.
    for (size_t at = 0; at < frame.size(); at += 60) {
        const size_t n = std::min<size_t>(60, frame.size() - at);
        t.insert(t.end(), {2, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
        t.insert(t.end(), frame.begin() + static_cast<ptrdiff_t>(at), frame.begin() + static_cast<ptrdiff_t>(at + n));
    }
    queue(std::move(t));
}

// Four zero bytes and then 62 bytes for each access point present. The report is sent even if none
// is, and without asking whether the adapter is enabled.
void WifiAdapter::scan_results() {
    std::vector<uint8_t> body(4, 0);
    for (const AccessPoint& ap : aps_) {
        if (!ap.present) continue;
        std::vector<uint8_t> r(62, 0);
        r[0] = static_cast<uint8_t>(ap.channel);
        r[2] = 50;  // noise, -95 dBm
        r[4] = static_cast<uint8_t>(ap.quality);
        std::copy(ap.bssid.begin(), ap.bssid.end(), r.begin() + 6);
        r[12] = 100;  // beacon interval
        // Capability bits: 0x01 for an infrastructure network, 0x10 when a key is required.
        r[14] = static_cast<uint8_t>(0x01 | (ap.key.empty() ? 0 : 0x10));
        const size_t n = std::min<size_t>(ap.ssid.size(), 32);
        r[16] = static_cast<uint8_t>(n);
        std::memcpy(r.data() + 18, ap.ssid.data(), n);
        // Rates in units of 500 kb/s with the top bit marking a basic rate: 1, 2, 5.5 and 11 Mb/s.
        const uint8_t rates[4] = {0x82, 0x84, 0x8b, 0x96};
        std::copy(std::begin(rates), std::end(rates), r.begin() + 50);
        body.insert(body.end(), r.begin(), r.end());
    }
    info(kInfoScan, body);
}

void WifiAdapter::try_join() {
    if (!enabled_ || joined_ >= 0 || own_cell_) return;
    const uint16_t port = get16(kRidPortType);
    // These port types form a cell of their own, so they are connected without any access point.
    if (port == kPortIbss || port == kPortPseudoIbss || port == kPortHostAp) {
        own_cell_ = true;
        link_status(kLinkConnected);
        return;
    }
    if (port != kPortBss) return;
    const std::vector<uint8_t>& want = records_[kRidDesiredSsid];
    // Length 0 stands for any network. The cap matches the 32 name bytes of the record.
    const size_t want_len = std::min<size_t>(want.size() >= 2 ? le16(want.data()) : 0, 32);
    const std::string ssid(want.begin() + 2, want.begin() + 2 + static_cast<ptrdiff_t>(want_len));
    const bool wep = get16(kRidWepFlags) & 1;
    const uint16_t keyid = get16(kRidKeyId) & 3;
    const std::vector<uint8_t> key = padded(records_[static_cast<uint16_t>(kRidKey0 + keyid)]);
    for (size_t i = 0; i < aps_.size(); ++i) {
        const AccessPoint& ap = aps_[i];
        if (!ap.present || (want_len && ap.ssid != ssid)) continue;
        // An open access point is passed over while encryption is on; a protected one needs
        // encryption on and the same selected key. The first match in list order is joined.
        if (ap.key.empty() ? wep : (!wep || padded(ap.key) != key)) continue;
        joined_ = static_cast<int>(i);
        // The channel record follows the access point, replacing what the host wrote.
        records_[kRidChannel] = le16v(static_cast<uint16_t>(ap.channel));
        link_status(kLinkConnected);
        return;
    }
    // Reported once per enable, though the search goes on every fifth of a second.
    if (!reported_failure_) link_status(kLinkNoNetwork);
    reported_failure_ = true;
    // Keep looking.
    join_at_ = env_ ? env_->now() + env_->hz() / 5 : kNever;
}

// Leaves enabled_ and the search time to the callers: disabling cancels the search, a vanished
// access point schedules one.
void WifiAdapter::leave(uint16_t why) {
    joined_ = -1;
    own_cell_ = false;
    link_status(why);
}

// ---- frames ----

void WifiAdapter::transmit(const std::vector<uint8_t>& t) {
    // LLC/SNAP (6), ethertype and payload, a pad byte when the transfer
    // would be a multiple of 64 bytes, destination and source, the
    // big-endian length of the frame less 6, and a 0.
    const size_t n = t.size();
    // The least size guards the fixed offsets used from the end.
    if (n < 6 + 2 + 12 + 3 || t[n - 1] != 0) return;
    const size_t len = static_cast<size_t>(t[n - 3] << 8 | t[n - 2]) + 6;
    // Six bytes before the frame and three after it make len + 9; the pad byte makes one more. A
    // 60-byte frame carries length 54 and takes 69 bytes. One of 119 would take 128 and so is
    // padded to 129.
    if (len < 14 || (n != len + 9 && n != len + 10)) return;
    if (!connected()) return;
    // The two addresses stand just before the last three bytes; putting them in front restores the
    // Ethernet order.
    std::vector<uint8_t> frame(t.end() - 15, t.end() - 3);
    // Counting from len leaves the pad byte out.
    frame.insert(frame.end(), t.begin() + 6, t.begin() + 6 + static_cast<ptrdiff_t>(len - 12));
    if (recorder_) recorder_->record(env_ ? env_->now() : 0, frame);
    ++uplinked_;
    if (uplink_) uplink_->transmit(frame);
}

// Needs six readable bytes at dst, which receive() ensures with its size test. The two records
// fetched with at() exist from reset_records() on.
bool WifiAdapter::accepts(const uint8_t* dst) const {
    if (get16(kRidPromisc)) return true;
    const std::vector<uint8_t>& mac = records_.at(kRidMac);
    if (std::equal(mac.begin(), mac.end(), dst)) return true;
    static constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::equal(dst, dst + 6, kBroadcast)) return true;
    // Single-station addresses other than the adapter's own stop here; what follows concerns
    // groups.
    if (!(dst[0] & 1)) return false;
    const std::vector<uint8_t>& groups = records_.at(kRidGroups);
    for (size_t i = 0; i + 6 <= groups.size(); i += 6)
        if (std::equal(dst, dst + 6, groups.begin() + static_cast<ptrdiff_t>(i))) return true;
    // The host's own IPv4 multicast groups are not filtered out.
    return dst[0] == 0x01 && dst[1] == 0x00 && dst[2] == 0x5e;
}

void WifiAdapter::receive(std::span<const uint8_t> frame) {
    if (frame.size() < 14 || frame.size() > 1514 + 4) return;
    // Recorded before the filter, so the recording also shows frames the host does not get.
    if (recorder_) recorder_->record(env_ ? env_->now() : 0, frame);
    deliver(frame);
}

void WifiAdapter::deliver(std::span<const uint8_t> frame) {
    // The queue is tested once per frame, so a frame is dropped whole or queued with all its
    // fragments, even if these pass the limit.
    if (!fw_running_ || !connected() || !accepts(frame.data()) || in_.size() >= kInQueueMax) return;
    const std::span<const uint8_t> payload = frame.subspan(14);
    // The default 2500 leaves 2464 bytes, so 1500 go out in one piece. A threshold of 256 leaves
    // 220 and makes seven: six of 220 and one of 180.
    const size_t threshold = get16(kRidFrag);
    // Room for payload in one fragment besides the 802.11 header, the
    // LLC/SNAP header and the check sequence.
    const size_t room = threshold > 64 ? threshold - 36 : 28;
    // In a cell of its own the adapter's factory address takes the place of the access point's.
    const Mac& from = joined_ >= 0 ? aps_[static_cast<size_t>(joined_)].bssid : factory_mac_;
    // Twelve bits, shared by all fragments of the frame so the host can put them together.
    const uint16_t seq = seq_++ & 0x0fff;
    size_t at = 0;
    for (uint16_t fragno = 0;; ++fragno) {
        const size_t n = std::min(room, payload.size() - at);
        const bool more = at + n < payload.size();
        std::vector<uint8_t> t = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, frame[12], frame[13]};
        t.insert(t.end(), payload.begin() + static_cast<ptrdiff_t>(at), payload.begin() + static_cast<ptrdiff_t>(at + n));
        put_le16(t, static_cast<uint16_t>(seq << 4 | (fragno & 15)));
        t.insert(t.end(), from.begin(), from.end());
        // Data from the access point to a station; 0x0400 says more fragments follow.
        put_le16(t, static_cast<uint16_t>(0x0208 | (more ? 0x0400 : 0)));
        t.insert(t.end(), frame.begin(), frame.begin() + 12);
        // High byte first, unlike the sequence and frame control words.
        t.push_back(static_cast<uint8_t>(n >> 8));
        t.push_back(static_cast<uint8_t>(n));
        t.push_back(1);
        queue(std::move(t));
        at += n;
        // Tested after queueing, so a frame without payload still goes out as one fragment.
        if (!more) break;
    }
}

}  // namespace qsim::usb
