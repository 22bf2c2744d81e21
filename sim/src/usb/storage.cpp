// The mass-storage stick: bulk-only transport and its SCSI commands.
#include "storage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qsim::usb {

namespace {

// Plays a USB stick's command transport and answers its SCSI block commands from a disk image.
// With the bulk-only transport data_out() takes the 31-byte wrapper, command() unpacks it and
// execute() leaves a reply, a medium range or a failure with sense; the data handlers then move
// the bytes and end_data() opens the status step. Without a wrapper the block arrives through
// class_request(), and cb_command() works out direction and length from the command itself. phase_
// decides which packets are acceptable, done_ counts the data moved, and commands_ is the count
// against which planned faults are compared.
constexpr uint32_t kCbwSig = 0x43425355;  // "USBC"
constexpr uint32_t kCswSig = 0x53425355;  // "USBS"

// SCSI fields are big-endian and the wrapper's own fields little-endian, hence the two sets of
// helpers. Each shifted byte is widened to 32 unsigned bits first, so a top byte of 0x80 or more
// does not shift into the sign of an int.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_le32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Fixed-width SCSI text: filled with spaces, cut at n and without a terminating zero, so "1.00"
// fills its 4 bytes exactly.
void pad(uint8_t* p, const char* s, size_t n) {
    std::memset(p, ' ', n);
    std::memcpy(p, s, std::min(n, std::strlen(s)));
}

}  // namespace

// The sector count is read through image_, since the parameter has been moved from by then; this
// relies on image_ being declared before sectors_. Bytes past the last full 512 are not
// addressable.
MassStorage::MassStorage(std::unique_ptr<sata::DiskImage> image, Speed speed, Transport transport, bool ufi)
    : image_(std::move(image)), speed_(speed), transport_(transport), ufi_(ufi), sectors_(image_->bytes() / 512) {
    // The stick has no volatile cache: what it acknowledged is on the medium.
    image_->set_cache(false);
    const uint16_t mps = max_packet();
    const bool cbi = transport_ == Transport::CBI;
    // Interface protocol codes: 0x50 is bulk-only, 0x00 is control/bulk with the interrupt stage,
    // 0x01 is control/bulk without it.
    const uint8_t protocol = transport_ == Transport::Bulk ? 0x50 : cbi ? 0x00 : 0x01;
    // Total length of the configuration: 9 + 9 + 7 + 7 = 32, and 7 more for the interrupt
    // endpoint. It has to follow the descriptors appended below.
    const uint8_t length = cbi ? 39 : 32;
    desc_.device = device_descriptor(0x0200, 0, 0, 0, 64, 0x3f1a, 0x0201, 0x0100, 1, 2, 3);
    desc_.config = {9, 2, length, 0, 1, 1, 0, 0x80, 50,
                    9, 4, 0, 0, static_cast<uint8_t>(cbi ? 3 : 2), 8, static_cast<uint8_t>(ufi_ ? 4 : 6), protocol, 0,
                    7, 5, 0x81, 2, static_cast<uint8_t>(mps), static_cast<uint8_t>(mps >> 8), 0,
                    7, 5, 0x02, 2, static_cast<uint8_t>(mps), static_cast<uint8_t>(mps >> 8), 0};
    // The interval is an exponent at high speed, where 4 means 2^3 = 8 microframes or 1 ms, and
    // plain milliseconds at full speed, where 1 is the same 1 ms.
    if (cbi) desc_.config.insert(desc_.config.end(), {7, 5, 0x83, 3, 2, 0, static_cast<uint8_t>(speed_ == Speed::High ? 4 : 1)});
    desc_.strings = {"QSIM", "USB Flash Disk", "0123456789AB"};
    if (speed_ == Speed::High) desc_.qualifier = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
}

// Builds the whole device descriptor again, so the arguments other than the three ids have to stay
// equal to those in the constructor.
void MassStorage::set_ids(uint16_t vendor, uint16_t product, uint16_t bcd_device) {
    desc_.device = device_descriptor(0x0200, 0, 0, 0, 64, vendor, product, bcd_device, 1, 2, 3);
}

// The interrupt descriptor is 7 bytes with its packet size starting at index 4, so the low size
// byte lies three from the end: index 36 of the 39-byte configuration. The transport check comes
// first because the other transports end with a bulk endpoint there.
void MassStorage::set_status_packet(uint8_t bytes) {
    if (transport_ != Transport::CBI) throw std::invalid_argument("--usb-storage: status-packet needs transport=cbi");
    if (bytes < 1 || bytes > 2) throw std::invalid_argument("--usb-storage: status-packet is 1 or 2");
    // The interrupt endpoint is the configuration's last descriptor.
    desc_.config[desc_.config.size() - 3] = bytes;
    status_packet_ = bytes;
}

// These names have to match the branches of inject(), which throws for a name it has no branch
// for.
bool MassStorage::is_fault(const std::string& what) {
    return what == "medium" || what == "phase" || what == "bad-csw" || what == "bad-tag" ||
           what == "stall-data" || what == "maxlun-stall" || what == "bad-residue" || what == "zlp-csw" ||
           what == "babble" || what == "sense-limit" || what == "short-status";
}

// For "medium" n is a sector and the sectors add up; for the faults tied to a command it counts
// commands from now. With 5 commands done, n = 1 hits command 6, as the counter is raised before a
// command runs. A trigger left at 0 matches no running command, and injecting the same kind again
// replaces the earlier trigger.
void MassStorage::inject(const std::string& what, uint64_t n) {
    if (what == "medium") bad_lbas_.push_back(n);
    else if (what == "phase") phase_error_at_ = commands_ + n;
    else if (what == "bad-csw") bad_sig_at_ = commands_ + n;
    else if (what == "bad-tag") bad_tag_at_ = commands_ + n;
    else if (what == "stall-data") stall_data_at_ = commands_ + n;
    else if (what == "maxlun-stall") max_lun_stall_ = true;
    else if (what == "bad-residue") bad_residue_at_ = commands_ + n;
    else if (what == "zlp-csw") zlp_csw_at_ = commands_ + n;
    else if (what == "babble") babble_at_ = commands_ + n;
    else if (what == "sense-limit") sense_limit_ = true;
    else if (what == "short-status") short_status_at_ = commands_ + n;
    else throw std::invalid_argument("no mass-storage fault \"" + what + "\"");
}

// Drops the command in progress but keeps the sense data, the command count and the planned
// faults. Endpoint halts are not touched here.
void MassStorage::reset_transport() {
    phase_ = Phase::Command;
    partial_.clear();
    reply_.clear();
    csw_.clear();
}

bool MassStorage::class_request(const Setup& s, std::span<const uint8_t> data, std::vector<uint8_t>& reply) {
    if (!cbw_transport()) {
        // Accept device-specific command: the command block is the data.
        if (s.type != 0x21 || s.request != 0x00 || data.empty()) return false;
        // The request is accepted even if the command fails; the failure shows later, as a stall
        // on the bulk pipe or in the interrupt status.
        cb_command(data);
        return true;
    }
    if (s.type == 0xA1 && s.request == 0xFE && s.value == 0 && s.length == 1) {  // GET MAX LUN
        if (max_lun_stall_) return false;
        // The reply is the highest unit number, so 0 means one unit.
        reply = {0};
        return true;
    }
    if (s.type == 0x21 && s.request == 0xFF && s.value == 0 && s.length == 0) {  // bulk-only reset
        reset_transport();
        return true;
    }
    return false;
}

// Subtracting instead of adding keeps a huge lba from wrapping round. With 1000 sectors, lba 990
// passes with count 10 and fails with 11; lba 1000 passes with count 0. Failure sets the sense
// (illegal request, address out of range), but the caller has to set status_.
bool MassStorage::lba_range(uint64_t lba, uint32_t count) {
    if (lba > sectors_ || count > sectors_ - lba) {
        set_sense(0x05, 0x21);
        return false;
    }
    return true;
}

// Expects the 31 bytes whose size and signature data_out() has checked; the fixed offsets below
// depend on that.
void MassStorage::command(std::span<const uint8_t> cbw) {
    tag_ = le32(&cbw[4]);
    host_len_ = le32(&cbw[8]);
    host_in_ = cbw[12] & 0x80;
    // Zeroed first, so the bytes a short command block leaves out read as 0 in execute().
    std::memset(cdb_.data(), 0, cdb_.size());
    // The masked length can be up to 31, hence the cap at the 16 bytes cdb_ holds.
    std::memcpy(cdb_.data(), &cbw[15], std::min<size_t>(cbw[14] & 0x1F, 16));
    done_ = 0;
    status_ = 0;
    zlp_sent_ = false;
    media_ = false;
    bytes_ = 0;
    reply_.clear();
    partial_.clear();
    // Counted before execution, so that the fault triggers compare equal for the whole life of
    // this command, including its status block.
    ++commands_;
    if (cbw[13] & 0x0F) {  // only LUN 0
        set_sense(0x05, 0x25);
        status_ = 1;
    } else {
        execute();
    }
    // The data the command moves against what the host announced.
    const bool dev_in = media_ ? cdb_[0] == 0x28 || cdb_[0] == 0x88 : !reply_.empty();
    uint32_t dev_len = media_ ? bytes_ : static_cast<uint32_t>(reply_.size());
    // A failed command without medium data sends nothing; the resize further down then empties its
    // reply too.
    if (status_ == 1 && !media_) dev_len = 0;
    // Status 2 is a phase error: wrong direction, or more data than announced. A READ of 8 sectors
    // moves 4096 bytes, so an announced 512 ends here, while an announced 8192 is fine and leaves
    // a residue of 4096.
    if (dev_len && (host_in_ != dev_in || dev_len > host_len_)) status_ = 2;
    if (commands_ == phase_error_at_) status_ = 2;
    if (status_ == 2) {
        // The host recovers with a reset; stop the data phase it expects.
        if (host_len_) set_halt(host_in_ ? 0x81 : 0x02, true);
        phase_ = Phase::Status;
        return;
    }
    if (!media_) reply_.resize(std::min<size_t>(reply_.size(), dev_len));
    // An announced OUT phase is run even when the command failed or takes no data: data_out()
    // swallows the bytes and the status follows.
    if (host_len_ == 0) phase_ = Phase::Status;
    else phase_ = host_in_ ? Phase::DataIn : Phase::DataOut;
    // The host clears the halt and then reads the status block, which is why the phase moves on
    // already.
    if (host_in_ && host_len_ && dev_len == 0) {
        // Nothing to send: end the data phase at once.
        set_halt(0x81, true);
        phase_ = Phase::Status;
    }
}

void MassStorage::cb_command(std::span<const uint8_t> cdb) {
    // SEND DIAGNOSTIC with the self-test bit and 0xff padding: the reset.
    if (cdb.size() >= 12 && cdb[0] == 0x1D && cdb[1] == 0x04 && cdb[2] == 0xFF) {
        reset_transport();
        intr_status_.clear();
        return;
    }
    std::memset(cdb_.data(), 0, cdb_.size());
    std::memcpy(cdb_.data(), cdb.data(), std::min<size_t>(cdb.size(), 16));
    done_ = 0;
    status_ = 0;
    media_ = false;
    bytes_ = 0;
    reply_.clear();
    partial_.clear();
    // Status bytes of an earlier command that were not fetched must not be taken for this one's.
    intr_status_.clear();
    ++commands_;
    execute();
    // Vital product pages already hold 0 in this byte, so only the standard reply changes. A small
    // allocation length may have cut the reply before it.
    if (cdb_[0] == 0x12 && reply_.size() > 2) reply_[2] = 0;  // ANSI version 0
    // The device alone knows how much data the command moves.
    host_in_ = media_ ? cdb_[0] == 0x28 || cdb_[0] == 0x88 : true;
    host_len_ = status_ ? 0 : media_ ? bytes_ : static_cast<uint32_t>(reply_.size());
    // With no data to move the command is over at once; passing 0 keeps the status execute() set,
    // and with CBI the status bytes are posted.
    if (host_len_ == 0) {
        end_data(0);
        return;
    }
    phase_ = host_in_ ? Phase::DataIn : Phase::DataOut;
}

// Decides a command without moving medium data. It ends in one of three ways: reply_ holds the
// data, media_ with lba_ and bytes_ describes a transfer for the data phase, or status_ is 1 with
// the sense set (a refused oversized REQUEST SENSE leaves the sense alone).
void MassStorage::execute() {
    const uint8_t op = cdb_[0];
    const uint8_t* c = cdb_.data();
    auto fail = [this](uint8_t key, uint8_t asc) {
        set_sense(key, asc);
        status_ = 1;
    };
    switch (op) {
    case 0x00:  // TEST UNIT READY
        return;
    case 0x03: {  // REQUEST SENSE
        // A stick that refuses to be asked for more than it has; the sense
        // stays for the next, smaller request.
        if (sense_limit_ && c[4] > 18) {
            status_ = 1;
            return;
        }
        reply_.assign(18, 0);
        reply_[0] = 0x70;
        reply_[2] = sense_[0];
        // Additional length: 18 bytes in all less the first 8.
        reply_[7] = 10;
        reply_[12] = sense_[1];
        reply_[13] = sense_[2];
        reply_.resize(std::min<size_t>(18, c[4]));
        // Sense is handed over once, even if the allocation length cut the reply short.
        sense_ = {};
        return;
    }
    case 0x12: {  // INQUIRY
        const uint16_t alloc = static_cast<uint16_t>(c[3] << 8 | c[4]);
        if (c[1] & 1) {
            if (c[2] == 0x00) reply_ = {0, 0x00, 0, 2, 0x00, 0x80};
            else if (c[2] == 0x80) {
                // The 12 is the length of the serial string that follows, so the two have to
                // change together.
                reply_ = {0, 0x80, 0, 12};
                for (char ch : desc_.strings[2]) reply_.push_back(static_cast<uint8_t>(ch));
            } else return fail(0x05, 0x24);
        } else {
            if (c[2]) return fail(0x05, 0x24);
            reply_.assign(36, 0);
            reply_[1] = 0x80;  // removable
            reply_[2] = 4;
            reply_[3] = 2;
            // Counts the bytes after this one: 36 - 5 = 31.
            reply_[4] = 31;
            pad(&reply_[8], "QSIM", 8);
            pad(&reply_[16], "USB Flash Disk", 16);
            pad(&reply_[32], "1.00", 4);
        }
        if (reply_.size() > alloc) reply_.resize(alloc);
        return;
    }
    case 0x1A:    // MODE SENSE(6)
    case 0x5A: {  // MODE SENSE(10)
        // The mask removes the page-control bits. Page 0x3F asks for all pages, which here is the
        // caching page alone.
        const uint8_t page = c[2] & 0x3F;
        if (page != 0x08 && page != 0x3F) return fail(0x05, 0x24);
        const bool ten = op == 0x5A;
        const uint8_t wp = image_->read_only() ? 0x80 : 0;
        reply_ = ten ? std::vector<uint8_t>{0, 0, 0, wp, 0, 0, 0, 0} : std::vector<uint8_t>{0, 0, wp, 0};
        // Caching page: no write cache, read cache on.
        static constexpr uint8_t kCaching[20] = {0x08, 0x12, 0x00};
        reply_.insert(reply_.end(), std::begin(kCaching), std::end(kCaching));
        // The length leaves out its own field: 8 + 20 - 2 = 26 for the long form, 4 + 20 - 1 = 23
        // for the short one. It is set before the cut below, so the host learns the full size even
        // from a short read.
        if (ten) {
            reply_[1] = static_cast<uint8_t>(reply_.size() - 2);
        } else {
            reply_[0] = static_cast<uint8_t>(reply_.size() - 1);
        }
        const size_t alloc = ten ? static_cast<size_t>(c[7] << 8 | c[8]) : c[4];
        if (reply_.size() > alloc) reply_.resize(alloc);
        return;
    }
    case 0x1B:  // START STOP UNIT
        stopped_ = !(c[4] & 1);
        return;
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
        prevent_ = c[4] & 1;
        return;
    case 0x25: {  // READ CAPACITY(10)
        reply_.assign(8, 0);
        // The reply is the last address, not the count: 2048 sectors give 2047. All ones tells the
        // host to ask with READ CAPACITY(16).
        put_be32(&reply_[0], sectors_ > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors_ - 1));
        put_be32(&reply_[4], 512);
        return;
    }
    case 0x9E: {  // SERVICE ACTION IN: READ CAPACITY(16)
        if ((c[1] & 0x1F) != 0x10) return fail(0x05, 0x20);
        reply_.assign(32, 0);
        put_be32(&reply_[0], static_cast<uint32_t>((sectors_ - 1) >> 32));
        put_be32(&reply_[4], static_cast<uint32_t>(sectors_ - 1));
        put_be32(&reply_[8], 512);
        const uint32_t alloc = be32(&c[10]);
        if (reply_.size() > alloc) reply_.resize(alloc);
        return;
    }
    case 0x28: case 0x2A: case 0x88: case 0x8A: {  // READ/WRITE(10/16)
        const bool sixteen = op & 0x80;
        lba_ = sixteen ? be64(&c[2]) : be32(&c[2]);
        const uint32_t count = sixteen ? be32(&c[10]) : static_cast<uint32_t>(c[7] << 8 | c[8]);
        if (!lba_range(lba_, count)) {
            status_ = 1;
            return;
        }
        // The low digit A marks both writes, 0x2A and 0x8A.
        if ((op & 0x0F) == 0x0A && image_->read_only()) return fail(0x07, 0x27);
        // Keeps the byte count within 32 bits: 2^22 sectors are 2^31 bytes.
        if (count > (1u << 22)) return fail(0x05, 0x24);
        media_ = true;
        bytes_ = count * 512;
        return;
    }
    case 0x2F: {  // VERIFY(10)
        // Checks the range alone; neither the image nor the list of bad sectors is consulted.
        if (!lba_range(be32(&c[2]), static_cast<uint32_t>(c[7] << 8 | c[8]))) status_ = 1;
        return;
    }
    case 0x35:  // SYNCHRONIZE CACHE(10)
        image_->sync();
        return;
    default:
        return fail(0x05, 0x20);
    }
}

// Builds the 13-byte status block. Residue is the announced length less what was used: a host that
// announced 8192 for a 4096-byte READ gets 4096. An OUT phase without a medium command counts as
// entirely unused.
void MassStorage::make_csw() {
    csw_.clear();
    put_le32(csw_, commands_ == bad_sig_at_ ? 0x42535553u : kCswSig);
    put_le32(csw_, commands_ == bad_tag_at_ ? tag_ ^ 0xFFFFFFFFu : tag_);
    // The residue counts what the stick did not process: data written to
    // no sector is not processed.
    const uint32_t used = host_in_ ? done_ : media_ ? std::min(done_, bytes_) : 0;
    // A broken residue claims more than the host ever asked for.
    put_le32(csw_, commands_ == bad_residue_at_ ? host_len_ + 0x10000u : host_len_ - std::min(used, host_len_));
    csw_.push_back(status_);
}

// A status of 0 means nothing new went wrong and keeps an earlier failure. Bulk-only goes on to
// the status block; the other transports are ready for the next command at once.
void MassStorage::end_data(uint8_t status) {
    if (status) status_ = status;
    if (cbw_transport()) {
        phase_ = Phase::Status;
        return;
    }
    phase_ = Phase::Command;
    if (transport_ == Transport::CBI) {
        // UFI reports the ASC and ASCQ; others a type byte and the status.
        if (ufi_) intr_status_ = {status_ ? std::max<uint8_t>(sense_[1], 1) : uint8_t{0}, status_ ? sense_[2] : uint8_t{0}};
        else intr_status_ = {0, status_};
        if (commands_ == short_status_at_) intr_status_.resize(1);
    }
}

InResult MassStorage::data_in(uint8_t ep, std::span<uint8_t> buf) {
    if (ep == 3 && transport_ == Transport::CBI) {
        if (intr_status_.empty()) return {Handshake::Nak};
        // With a status packet of 1 the two bytes leave in two reads, then the endpoint answers
        // NAK again.
        const uint32_t n = static_cast<uint32_t>(std::min({buf.size(), intr_status_.size(), size_t{status_packet_}}));
        std::memcpy(buf.data(), intr_status_.data(), n);
        intr_status_.erase(intr_status_.begin(), intr_status_.begin() + n);
        return {Handshake::Ack, n};
    }
    if (ep != 1) return {Handshake::Stall};
    // Without a command wrapper the host reads only what a command sends:
    // a command that sends nothing (it failed) answers with a stall.
    if (phase_ == Phase::Command) return {cbw_transport() ? Handshake::Nak : Handshake::Stall};
    if (phase_ == Phase::DataOut) return {Handshake::Stall};
    if (phase_ == Phase::Status) {
        if (commands_ == zlp_csw_at_ && !zlp_sent_) {
            // A zero-length packet left over ahead of the status block.
            zlp_sent_ = true;
            return {Handshake::Ack, 0};
        }
        // The block is kept until it has been delivered whole, so a read with too small a buffer
        // can be repeated.
        if (csw_.empty()) make_csw();
        if (buf.size() < csw_.size()) return {Handshake::Babble};
        std::memcpy(buf.data(), csw_.data(), csw_.size());
        const uint32_t n = static_cast<uint32_t>(csw_.size());
        csw_.clear();
        phase_ = Phase::Command;
        return {Handshake::Ack, n};
    }
    if (commands_ == babble_at_) {
        // The stick sends more than a packet: the host sees babble.
        end_data(0);
        return {Handshake::Babble};
    }
    const uint32_t total = std::min(media_ ? bytes_ : static_cast<uint32_t>(reply_.size()), host_len_);
    // At high speed, 512 bytes for an announced 1024 go out as one full packet that does not end
    // the phase; the next read lands here. The stall fault waits until some data has moved.
    if (done_ >= total || (commands_ == stall_data_at_ && done_ > 0)) {
        // The data ended on a full packet short of what the host asked for.
        end_data(0);
        return {Handshake::Stall};
    }
    const uint32_t n = std::min({total - done_, static_cast<uint32_t>(max_packet()), static_cast<uint32_t>(buf.size())});
    if (media_) {
        // The sectors this packet touches, checked before reading: with lba_ 100 and 512 bytes
        // done, a 512-byte packet covers sector 101. Earlier packets have already gone out, so the
        // host sees a partial read.
        const uint64_t first = lba_ + done_ / 512, last = lba_ + (done_ + n - 1) / 512;
        for (uint64_t bad : bad_lbas_) {
            if (bad >= first && bad <= last) {
                set_sense(0x03, 0x11);
                end_data(1);
                return {Handshake::Stall};
            }
        }
        image_->read(lba_ * 512 + done_, buf.data(), n);
    } else {
        std::memcpy(buf.data(), reply_.data() + done_, n);
    }
    done_ += n;
    // The phase ends at the announced length or with a short packet, which tells the host that no
    // more follows.
    if (done_ == host_len_ || n < max_packet()) end_data(0);
    return {Handshake::Ack, n};
}

Handshake MassStorage::data_out(uint8_t ep, std::span<const uint8_t> data) {
    if (ep != 2) return Handshake::Stall;
    if (phase_ == Phase::Command && !cbw_transport()) return Handshake::Stall;
    if (phase_ == Phase::Command) {
        // The size is tested first, as the signature read needs 4 bytes.
        if (data.size() != 31 || le32(data.data()) != kCbwSig) {
            // Not a valid command block: both pipes stall until a reset.
            set_halt(0x81, true);
            return Handshake::Stall;
        }
        command(data);
        return Handshake::Ack;
    }
    if (phase_ != Phase::DataOut) return Handshake::Stall;
    if (commands_ == stall_data_at_ && done_ > 0) {
        end_data(0);
        return Handshake::Stall;
    }
    const uint32_t n = std::min(static_cast<uint32_t>(data.size()), host_len_ - done_);
    if (media_) {
        // Bytes beyond the command's own length are acknowledged but not stored.
        const uint32_t useful = done_ < bytes_ ? std::min(n, bytes_ - done_) : 0;
        partial_.insert(partial_.end(), data.begin(), data.begin() + useful);
        const size_t whole = partial_.size() / 512 * 512;
        if (whole) {
            // The start of the gathered bytes on the medium. At full speed the eighth 64-byte
            // packet finds done_ 448 and completes 512 gathered bytes: 448 + 64 - 512 = 0, the
            // command's first sector.
            const uint64_t at = lba_ * 512 + (done_ + useful - partial_.size());
            image_->write(at, partial_.data(), whole, true);
            partial_.erase(partial_.begin(), partial_.begin() + static_cast<ptrdiff_t>(whole));
        }
    }
    // Raised after the write, because the offset above counts from the old value.
    done_ += n;
    if (done_ >= host_len_ || data.size() < max_packet()) end_data(0);
    return Handshake::Ack;
}

}  // namespace qsim::usb
