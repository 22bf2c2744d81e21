// Building transport streams for the digital-TV tests: 188-byte packets
// with continuity counters per PID, sections with their CRC, PES payloads,
// datagram sections and SNDUs.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace mkts {

using bytes = std::vector<uint8_t>;

// The CRC of sections and SNDUs: polynomial 0x04C11DB7, most significant
// bit first, from 0xFFFFFFFF, no final inversion.
uint32_t crc32_mpeg(std::span<const uint8_t> data, uint32_t crc = 0xFFFFFFFF);

// A section: table_id, the syntax bit, and the body that follows the
// 3-byte header; with the syntax bit the CRC is appended (corrupted on
// request).
bytes section(uint8_t table_id, bool syntax, const bytes& body, bool bad_crc = false);

// A long-form section body header: table_id_extension, version, section
// numbers.
bytes long_header(uint16_t ext, uint8_t version, uint8_t number = 0, uint8_t last = 0);

class stream {
public:
    // One packet with the given payload (at most 184 bytes, or fewer with
    // an adaptation field of adaptation_len bytes); stuffed with 0xFF.
    void packet(uint16_t pid, bool pusi, std::span<const uint8_t> payload, int adaptation_len = -1,
                bool tei = false, bool skip_cc = false);
    // Sections back to back on a PID, each starting in a new packet, with
    // pointer_field 0 and the rest of the last packet stuffed.
    void sections(uint16_t pid, const std::vector<bytes>& secs);
    // Units (PES packets, SNDUs) cut into packets, the first with PUSI and
    // a pointer field when with_pointer is set.
    void units(uint16_t pid, const bytes& data, bool with_pointer);
    void null_packets(int n);
    void raw(const bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
    const bytes& data() const { return out; }

private:
    std::map<uint16_t, uint8_t> cc;
    bytes out;
};

bytes ipv4_udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const std::string& payload);
bytes mpe_section(const uint8_t mac[6], const bytes& datagram, uint8_t last_section = 0);
bytes ule_sndu(const uint8_t* mac, uint16_t type, const bytes& pdu);

}  // namespace mkts
