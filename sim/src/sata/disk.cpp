/*
 * Answers what a command means for each kind of drive: the ATA disk turns sector numbers into byte
 * offsets in its image, and the CD-ROM decodes command blocks itself and returns data or sense.
 * The disk's size is held twice, as native_, fixed at construction, and visible_, which set_max()
 * can move up to it. IDENTIFY data is built afresh from the current settings at each call. On the
 * CD-ROM, sense_ outlives the command that failed so that REQUEST SENSE can fetch it, and reset()
 * arms a unit attention that packet() delivers once. Multi-word IDENTIFY numbers go low word
 * first, while numbers in packet replies are big-endian.
 */
#include "disk.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qsim::sata {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kLba28Max = 0x0FFFFFFF;

// IDENTIFY text: two characters a word, the first in the high byte, padded
// with blanks.
void put_string(std::array<uint16_t, 256>& id, unsigned word, unsigned words, const std::string& s) {
    // "QS1.0" in four words becomes 0x5153, 0x312E, 0x3020, 0x2020. Text beyond 2 * words
    // characters is dropped. The casts through uint8_t keep a negative char from spilling ones
    // into the other byte.
    for (unsigned i = 0; i < words; ++i) {
        const char hi = 2 * i < s.size() ? s[2 * i] : ' ';
        const char lo = 2 * i + 1 < s.size() ? s[2 * i + 1] : ' ';
        id[word + i] = static_cast<uint16_t>(static_cast<uint8_t>(hi) << 8 | static_cast<uint8_t>(lo));
    }
}

// Low word first: 0x12345678 puts 0x5678 in `word` and 0x1234 in the next.
void put_u32(std::array<uint16_t, 256>& id, unsigned word, uint32_t v) {
    id[word] = static_cast<uint16_t>(v);
    id[word + 1] = static_cast<uint16_t>(v >> 16);
}

// The port number makes the serials of drives on different ports differ; it counts from 1 here,
// from 0 in `port`.
std::string default_serial(int port) {
    std::string s = "QSIM0000000000000";
    return s + std::to_string(port + 1);
}

// Overwrites bytes in place and does not grow the vector, so the caller sizes it to at least at +
// 4 first.
void put_be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}

void put_be16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}

// Each byte is widened to unsigned before the shift, as a byte of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

AtaDisk::AtaDisk(std::unique_ptr<DiskImage> image, int port, const DriveConfig& cfg)
    : image_(std::move(image)), cfg_(cfg) {
    // The division drops a partial sector at the end: 1300 bytes give 2 sectors.
    native_ = image_->bytes() / kSector;
    // The cap comes before the hpa check, so the protected area is measured against the size that
    // LBA28 can reach.
    if (!cfg_.lba48) native_ = std::min(native_, kLba28Max);
    if (cfg_.hpa_sectors) {
        // An equal value is refused too, since it would leave nothing hidden.
        if (cfg_.hpa_sectors >= native_)
            throw std::invalid_argument("port " + std::to_string(port) + ": hpa=" + std::to_string(cfg_.hpa_sectors) +
                                        " must be below the disk's " + std::to_string(native_) + " sectors");
        visible_ = cfg_.hpa_sectors;
    } else {
        visible_ = native_;
    }
    if (cfg_.model.empty()) cfg_.model = "QSIM SATA DISK";
    if (cfg_.serial.empty()) cfg_.serial = default_serial(port);
    if (cfg_.firmware.empty()) cfg_.firmware = "QS1.0";
    // Comes last because it uses image_; it also selects the transfer mode that identify()
    // reports.
    reset();
}

void AtaDisk::reset() {
    // The drive comes back with its fastest modes selected and its write
    // cache on, as it does from power-on.
    xfer_mode_ = 0x46;
    // Switching the cache on does not flush it, so unflushed sectors can still be lost to a power
    // cut after a reset. visible_ is not touched either: a size set by set_max() outlives the
    // reset.
    image_->set_cache(true);
}

void AtaDisk::identify(std::array<uint16_t, 256>& id) const {
    id.fill(0);
    id[0] = 0x0040;  // fixed device
    id[1] = 16383;
    id[2] = 0xC837;  // IDENTIFY data complete, no spin-up needed
    id[3] = 16;
    id[6] = 63;
    put_string(id, 10, 10, cfg_.serial);
    put_string(id, 23, 4, cfg_.firmware);
    put_string(id, 27, 20, cfg_.model);
    id[47] = 0x8010;  // READ/WRITE MULTIPLE up to 16 sectors
    id[49] = 0x0300;  // LBA, DMA
    id[53] = 0x0006;  // words 64-70 and 88 valid
    // A larger disk shows the LBA28 cap here and its full count in words 100 to 103.
    put_u32(id, 60, static_cast<uint32_t>(std::min(visible_, kLba28Max)));
    id[63] = 0x0007;
    // The low byte lists the supported modes and the high byte marks the selected one: mode 0x22
    // adds 0x100 << 2, giving 0x0407. Word 88 does the same for UDMA, so at most one of the two
    // words has a mark.
    if (xfer_mode_ >= 0x20 && xfer_mode_ < 0x23) id[63] |= static_cast<uint16_t>(0x100 << (xfer_mode_ - 0x20));
    id[64] = 0x0003;  // PIO 3 and 4
    id[65] = id[66] = id[67] = id[68] = 120;
    id[75] = 31;
    id[76] = 0x0006;  // 1.5 and 3.0 Gbps
    id[80] = 0x01F0;  // ATA-4 to ATA-8
    id[82] = 0x0020;  // write cache
    // LBA48 adds bit 10 (48-bit addresses) and bit 13 (FLUSH CACHE EXT) to the common bits.
    id[83] = cfg_.lba48 ? 0x7400 : 0x5000;
    // Word 84 bit 6: WRITE DMA FUA EXT is supported (and word 87, enabled).
    const uint16_t fua = cfg_.fua && cfg_.lba48 ? 0x0040 : 0;
    id[84] = 0x4000 | fua;
    // Word 82 says the cache exists, word 85 whether it is on now, so a host sees the effect of
    // its SET FEATURES here.
    id[85] = image_->cache_on() ? 0x0020 : 0x0000;
    id[86] = cfg_.lba48 ? 0x3400 : 0x1000;
    id[87] = 0x4000 | fua;
    if (cfg_.hpa_sectors) {
        id[82] |= 0x0400;
        id[85] |= 0x0400;
    }
    id[88] = 0x007F;
    // After a reset the mode is 0x46, which adds 0x100 << 6 and gives 0x407F.
    if (xfer_mode_ >= 0x40 && xfer_mode_ < 0x47) id[88] |= static_cast<uint16_t>(0x100 << (xfer_mode_ - 0x40));
    id[93] = 0;  // a SATA device
    if (cfg_.lba48) {
        // TRIM through DATA SET MANAGEMENT; trimmed sectors read back as zeros.
        id[69] = 0x4020;
        id[169] = 0x0001;
        put_u32(id, 100, static_cast<uint32_t>(visible_));
        put_u32(id, 102, static_cast<uint32_t>(visible_ >> 32));
    }
}

// The range is not checked here: lba + n must already lie within the disk. kSector is 64 bits
// wide, so neither product is computed in 32 bits.
void AtaDisk::read(uint64_t lba, uint32_t n, uint8_t* buf) const { image_->read(lba * kSector, buf, n * kSector); }

void AtaDisk::write(uint64_t lba, uint32_t n, const uint8_t* buf, bool fua) {
    image_->write(lba * kSector, buf, n * kSector, fua);
}

// Writes zeros in runs of at most 64 sectors from one shared buffer: 150 sectors go out as 64, 64
// and 22. The writes pass through the cache, so a power cut before the next flush can bring the
// old contents back.
void AtaDisk::trim(uint64_t lba, uint64_t n) {
    static const std::array<uint8_t, 64 * kSector> zeros{};
    while (n) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n, 64));
        image_->write(lba * kSector, zeros.data(), chunk * kSector, false);
        lba += chunk;
        n -= chunk;
    }
}

bool AtaDisk::set_features(uint8_t feature, uint8_t count) {
    switch (feature) {
    case 0x03: {
        // Transfer modes: PIO default (0x00, 0x01), PIO 0-4, MWDMA 0-2, UDMA 0-6.
        const bool ok = count <= 0x01 || (count >= 0x08 && count <= 0x0C) || (count >= 0x20 && count <= 0x22) ||
                        (count >= 0x40 && count <= 0x46);
        if (!ok) return false;
        // PIO modes are accepted without being recorded, so IDENTIFY goes on marking the last DMA
        // mode chosen.
        if (count >= 0x20) xfer_mode_ = count;
        return true;
    }
    case 0x02: image_->set_cache(true); return true;
    // Switching off also flushes, which makes all earlier writes durable.
    case 0x82: image_->set_cache(false); return true;
    default: return false;
    }
}

bool AtaDisk::set_max(uint64_t last_lba) {
    // The argument is an address, so the size is one more: with 1000 native sectors 999 is
    // accepted and 1000 refused. A refusal leaves visible_ as it was, and native_ never changes
    // here, so the full size can be set again later.
    if (last_lba + 1 > native_) return false;
    visible_ = last_lba + 1;
    return true;
}

// ---------------------------------------------------------------------------

AtapiCdrom::AtapiCdrom(std::unique_ptr<DiskImage> image, int port) : image_(std::move(image)), port_(port) {
    // With no whole block, blocks() would be 0 and the last address in READ CAPACITY would wrap.
    if (image_->bytes() < 2048)
        throw std::invalid_argument("port " + std::to_string(port) + ": an ISO image holds at least one 2048-byte block");
    reset();
}

// Leaves fixed-format sense with no error: 0x70 is the format and byte 7 counts the bytes after
// it, 8 + 10 = 18 in all. media_event_ is kept, so a reset does not announce the medium again.
void AtapiCdrom::reset() {
    sense_.fill(0);
    sense_[0] = 0x70;
    sense_[7] = 10;
    unit_attention_ = true;
    locked_ = false;
}

void AtapiCdrom::identify(std::array<uint16_t, 256>& id) const {
    id.fill(0);
    id[0] = 0x85C0;  // ATAPI, CD-ROM, removable, DRQ within 50 us, 12-byte CDBs
    put_string(id, 10, 10, "QSIMCD000000000" + std::to_string(port_ + 1));
    put_string(id, 23, 4, "QS1.0");
    put_string(id, 27, 20, "QSIM SATA CD-ROM");
    id[49] = 0x0300;
    id[53] = 0x0006;
    id[63] = 0x0007;
    id[64] = 0x0003;
    id[65] = id[66] = id[67] = id[68] = 120;
    id[80] = 0x0070;  // ATA/ATAPI-4 to 6
    // UDMA 0 to 5 are supported; none is marked selected, as this class records no transfer mode.
    id[88] = 0x003F;
    id[93] = 0;
}

// Records the error twice: in `r` for the command under way, and in sense_ for a later REQUEST
// SENSE. Clearing sense_ first leaves nothing of an earlier error.
void AtapiCdrom::set_sense(Result& r, uint8_t key, uint8_t asc, uint8_t ascq) {
    r.sense_key = key;
    r.asc = asc;
    r.ascq = ascq;
    sense_.fill(0);
    sense_[0] = 0x70;
    sense_[2] = key;
    sense_[7] = 10;
    sense_[12] = asc;
    sense_[13] = ascq;
}

// Reads up to byte 9 of `cdb`. A result with no data and a zero sense key is a success. Success
// does not clear sense_; REQUEST SENSE or a reset does, and the next error replaces it.
AtapiCdrom::Result AtapiCdrom::packet(const uint8_t* cdb) {
    Result r;
    const uint8_t op = cdb[0];
    // A unit attention is reported once, to any command but INQUIRY, REQUEST
    // SENSE and GET EVENT STATUS NOTIFICATION.
    if (unit_attention_ && op != 0x12 && op != 0x03 && op != 0x4A) {
        // The command is not carried out, so the host has to send it again. Sense 06/29/00 means a
        // power-on or reset occurred.
        unit_attention_ = false;
        set_sense(r, 0x06, 0x29, 0x00);
        return r;
    }
    // Limits a reply to the host's allocation length; a shorter reply keeps its own length and is
    // not padded.
    auto cut = [](std::vector<uint8_t> v, uint32_t alloc) {
        if (v.size() > alloc) v.resize(alloc);
        return v;
    };
    switch (op) {
    case 0x00:  // TEST UNIT READY
        break;
    case 0x03: {  // REQUEST SENSE
        std::vector<uint8_t> s(sense_.begin(), sense_.end());
        // Copied out before it is cleared, so the same error is not reported twice.
        r.data = cut(s, cdb[4]);
        sense_.fill(0);
        sense_[0] = 0x70;
        sense_[7] = 10;
        return r;
    }
    case 0x12: {  // INQUIRY
        // This bit asks for a vital product data page; there are none, hence 05/24/00, invalid
        // field in the command.
        if (cdb[1] & 0x01) {
            set_sense(r, 0x05, 0x24, 0x00);
            break;
        }
        std::vector<uint8_t> d(36, 0);
        d[0] = 0x05;  // CD/DVD
        d[1] = 0x80;  // removable
        d[2] = 0x00;  // version 0: libata fixes it up
        d[3] = 0x21;
        // Counts the bytes after this one: 36 - 5.
        d[4] = 31;
        std::memcpy(&d[8], "QSIM    ", 8);
        std::memcpy(&d[16], "SATA CD-ROM     ", 16);
        std::memcpy(&d[32], "1.0 ", 4);
        r.data = cut(d, be16(cdb + 3));
        break;
    }
    case 0x1A: case 0x5A:  // MODE SENSE (6)/(10)
        r.data = cut(mode_sense(cdb), op == 0x1A ? cdb[4] : be16(cdb + 7));
        // An unsupported page comes back empty and is refused. Pages 0x2A and 0x3F are empty only
        // when the allocation length is 0, which is not an error.
        if (r.data.empty() && (cdb[2] & 0x3F) != 0x3F && (cdb[2] & 0x3F) != 0x2A) set_sense(r, 0x05, 0x24, 0x00);
        break;
    case 0x1B:  // START STOP UNIT: no eject while the medium is locked
        // The low bits are load/eject and start; 0x02 is an eject. 05/53/02 says that removal is
        // prevented.
        if ((cdb[4] & 0x03) == 0x02 && locked_) set_sense(r, 0x05, 0x53, 0x02);
        break;
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
        locked_ = cdb[4] & 1;
        break;
    case 0x25: {  // READ CAPACITY
        std::vector<uint8_t> d(8, 0);
        // The address of the last block, not the count: a 20480-byte image has 10 blocks and
        // reports 9.
        put_be32(d, 0, blocks() - 1);
        put_be32(d, 4, 2048);
        r.data = d;
        break;
    }
    case 0x28: case 0xA8: {  // READ (10)/(12)
        const uint32_t lba = be32(cdb + 2);
        const uint32_t n = op == 0x28 ? be16(cdb + 7) : be32(cdb + 6);
        // Added in 64 bits, so a huge lba and count cannot wrap round and pass the check.
        if (uint64_t{lba} + n > blocks()) {
            set_sense(r, 0x05, 0x21, 0x00);
            break;
        }
        r.data.resize(uint64_t{n} * 2048);
        image_->read(uint64_t{lba} * 2048, r.data.data(), r.data.size());
        break;
    }
    case 0x43:  // READ TOC/PMA/ATIP
        r.data = cut(read_toc(cdb), be16(cdb + 7));
        if (r.data.empty()) set_sense(r, 0x05, 0x24, 0x00);
        break;
    case 0x46:  // GET CONFIGURATION
        r.data = cut(get_configuration(cdb), be16(cdb + 7));
        break;
    case 0x4A:  // GET EVENT STATUS NOTIFICATION (polled only)
        if (!(cdb[1] & 1)) {
            set_sense(r, 0x05, 0x24, 0x00);
            break;
        }
        r.data = cut(event_status(cdb), be16(cdb + 7));
        break;
    case 0x51: {  // READ DISC INFORMATION
        std::vector<uint8_t> d(34, 0);
        put_be16(d, 0, 32);
        d[2] = 0x0E;  // complete disc, complete last session
        d[3] = d[4] = d[5] = d[6] = 1;
        r.data = cut(d, be16(cdb + 7));
        break;
    }
    case 0xBB:  // SET CD SPEED
        break;
    default:
        // 05/20/00: unknown operation code.
        set_sense(r, 0x05, 0x20, 0x00);
        break;
    }
    return r;
}

std::vector<uint8_t> AtapiCdrom::read_toc(const uint8_t* cdb) const {
    const bool msf = cdb[1] & 0x02;
    // The format may come in the top two bits of byte 9 or in byte 2, and byte 9 wins when
    // non-zero: 0x40 there selects format 1 whatever byte 2 holds.
    const uint8_t format = cdb[9] >> 6 ? static_cast<uint8_t>(cdb[9] >> 6) : static_cast<uint8_t>(cdb[2] & 0x0F);
    auto address = [msf](std::vector<uint8_t>& d, size_t at, uint32_t lba) {
        if (msf) {
            // Minute, second, frame at 75 frames a second, with block 0 at two seconds (150
            // frames). Block 4500 becomes frame 4650, which is 1:02:00.
            const uint32_t f = lba + 150;
            d[at] = 0;
            d[at + 1] = static_cast<uint8_t>(f / (75 * 60));
            d[at + 2] = static_cast<uint8_t>(f / 75 % 60);
            d[at + 3] = static_cast<uint8_t>(f % 75);
        } else {
            put_be32(d, at, lba);
        }
    };
    if (format == 0) {
        // One data track and the lead-out.
        const uint8_t start = cdb[6];
        // Track 0 or 1 lists the track and the lead-out, 0xAA the lead-out alone. An empty return
        // makes packet() refuse the command.
        if (start > 1 && start != 0xAA) return {};
        std::vector<uint8_t> d(4, 0);
        d[2] = 1;
        d[3] = 1;
        if (start <= 1) {
            std::vector<uint8_t> t(8, 0);
            t[1] = 0x14;  // data track, copy permitted
            t[2] = 1;
            address(t, 4, 0);
            d.insert(d.end(), t.begin(), t.end());
        }
        std::vector<uint8_t> lo(8, 0);
        lo[1] = 0x14;
        lo[2] = 0xAA;
        // The lead-out starts at the first block past the data, so its address gives the disc's
        // size.
        address(lo, 4, blocks());
        d.insert(d.end(), lo.begin(), lo.end());
        // The length leaves out its own two bytes: 18 with the track, 10 with the lead-out alone.
        put_be16(d, 0, static_cast<uint16_t>(d.size() - 2));
        return d;
    }
    if (format == 1) {
        // Session information: one session starting at track 1.
        std::vector<uint8_t> d(12, 0);
        put_be16(d, 0, 10);
        d[2] = d[3] = 1;
        d[5] = 0x14;
        d[6] = 1;
        address(d, 8, 0);
        return d;
    }
    return {};
}

std::vector<uint8_t> AtapiCdrom::get_configuration(const uint8_t* cdb) const {
    // The header (current profile CD-ROM 0x0008) and the profile list feature.
    (void)cdb;
    std::vector<uint8_t> d(8 + 8, 0);
    put_be16(d, 6, 0x0008);
    put_be16(d, 8, 0x0000);  // feature 0: profile list
    d[10] = 0x03;            // persistent, current
    d[11] = 4;
    put_be16(d, 12, 0x0008);
    d[14] = 0x01;  // current
    // This length leaves out its own four bytes, so it is 12.
    put_be32(d, 0, static_cast<uint32_t>(d.size() - 4));
    return d;
}

std::vector<uint8_t> AtapiCdrom::event_status(const uint8_t* cdb) {
    // Media class (bit 4 of the request) only.
    std::vector<uint8_t> d(4, 0);
    d[3] = 0x10;  // supported classes: media
    if (!(cdb[4] & 0x10)) {
        d[2] = 0x80;  // no event available
        put_be16(d, 0, 2);
        return d;
    }
    d[2] = 0x04;
    std::vector<uint8_t> ev(4, 0);
    ev[0] = media_event_ ? 0x02 : 0x00;  // new media
    ev[1] = 0x02;                         // media present
    // Later polls then report no change but still show the medium as present.
    media_event_ = false;
    d.insert(d.end(), ev.begin(), ev.end());
    put_be16(d, 0, 6);
    return d;
}

std::vector<uint8_t> AtapiCdrom::mode_sense(const uint8_t* cdb) const {
    const uint8_t page = cdb[2] & 0x3F;
    const bool ten = cdb[0] == 0x5A;
    std::vector<uint8_t> d(ten ? 8 : 4, 0);
    // 0x3F asks for all pages, and this is the only one there is.
    if (page == 0x2A || page == 0x3F) {
        // CD capabilities and mechanical status.
        std::vector<uint8_t> p(22, 0);
        p[0] = 0x2A;
        p[1] = 20;
        p[2] = 0x00;  // reads CD-R/RW: no
        p[4] = 0x71;  // audio play, mode 2 form 1/2, multi-session
        p[5] = 0x00;
        p[6] = 0x29;  // lock, eject, tray
        put_be16(p, 8, 706 * 8);
        p[11] = 0;
        put_be16(p, 12, 2048 / 1024);
        put_be16(p, 14, 706 * 8);
        d.insert(d.end(), p.begin(), p.end());
    }
    // Nothing was added to the header, so the page is unknown; packet() turns the empty reply into
    // an error.
    if (d.size() == (ten ? 8u : 4u) && page != 0x3F) return {};
    // The length leaves out its own field: 30 - 2 = 28 for the 10-byte command, 26 - 1 = 25 for
    // the 6-byte one.
    if (ten) put_be16(d, 0, static_cast<uint16_t>(d.size() - 2));
    else d[0] = static_cast<uint8_t>(d.size() - 1);
    return d;
}

}  // namespace qsim::sata
