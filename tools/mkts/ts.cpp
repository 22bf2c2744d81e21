/*
 * Builds test streams in two layers. The free functions return finished byte strings (sections,
 * datagrams, SNDUs), which nest: a datagram from ipv4_udp can go into mpe_section or ule_sndu. The
 * stream methods cut such strings into 184-byte pieces, and packet() frames each one and appends
 * it to the output. The continuity counters live in the stream, so the order of calls on one PID
 * decides the counter values.
 */
#include "ts.h"

#include <algorithm>
#include <stdexcept>

namespace mkts {

// Each byte is folded into the top of the register and shifted out bit by bit. Passing an earlier
// result as crc continues over further data.
uint32_t crc32_mpeg(std::span<const uint8_t> data, uint32_t crc)
{
    for (uint8_t b : data) {
        crc ^= uint32_t(b) << 24;
        for (int i = 0; i < 8; i++)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The CRC covers everything already in b, so this must be the last append. A bad one differs in
// its lowest bit only, and the length stays right.
static void put_crc(bytes& b, bool bad)
{
    uint32_t crc = crc32_mpeg(b);
    if (bad)
        crc ^= 1;
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(crc >> s));
}

bytes long_header(uint16_t ext, uint8_t version, uint8_t number, uint8_t last)
{
    // 0xC1 sets the two reserved bits and current_next_indicator; the version sits between them,
    // so version 3 gives 0xC7.
    return {uint8_t(ext >> 8), uint8_t(ext), uint8_t(0xC1 | (version & 0x1f) << 1), number, last};
}

bytes section(uint8_t table_id, bool syntax, const bytes& body, bool bad_crc)
{
    size_t len = body.size() + (syntax ? 4 : 0);
    // The length counts what follows the 3-byte header, CRC included; 4093 keeps the whole section
    // within 4096 bytes.
    if (len > 4093)
        throw std::runtime_error("section too long");
    bytes s = {table_id, uint8_t((syntax ? 0x80 : 0) | 0x30 | len >> 8), uint8_t(len)};
    s.insert(s.end(), body.begin(), body.end());
    if (syntax)
        put_crc(s, bad_crc);
    return s;
}

void stream::packet(uint16_t pid, bool pusi, std::span<const uint8_t> payload, int adaptation_len, bool tei,
                    bool skip_cc)
{
    // A PID seen for the first time gets a counter of 0 here.
    uint8_t& counter = cc[pid];
    // Advancing once more before use leaves a gap of one, which a receiver sees as a lost packet.
    if (skip_cc)
        counter = (counter + 1) & 0x0f;
    bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = uint8_t((tei ? 0x80 : 0) | (pusi ? 0x40 : 0) | (pid >> 8 & 0x1f));
    p[2] = uint8_t(pid);
    size_t pos = 4;
    uint8_t afc = 0x10;
    // Negative means no adaptation field, while 0 is a field of just its length byte. A length of
    // 10 moves the payload to byte 15 and leaves room for 173 bytes.
    if (adaptation_len >= 0) {
        afc |= 0x20;
        p[4] = uint8_t(adaptation_len);
        if (adaptation_len > 0)
            p[5] = 0x00;
        pos = 5 + adaptation_len;
    }
    if (payload.size() > 188 - pos)
        throw std::runtime_error("payload too long");
    p[3] = uint8_t(afc | counter);
    counter = (counter + 1) & 0x0f;
    std::copy(payload.begin(), payload.end(), p.begin() + pos);
    out.insert(out.end(), p.begin(), p.end());
}

void stream::sections(uint16_t pid, const std::vector<bytes>& secs)
{
    // The pointer byte takes part in the cutting, so the first packet carries 183 section bytes.
    bytes all = {0};  // pointer_field
    for (const bytes& s : secs)
        all.insert(all.end(), s.begin(), s.end());
    for (size_t off = 0; off < all.size(); off += 184) {
        size_t n = std::min<size_t>(184, all.size() - off);
        packet(pid, off == 0, std::span(all).subspan(off, n));
    }
}

void stream::units(uint16_t pid, const bytes& data, bool with_pointer)
{
    bytes all;
    if (with_pointer)
        all.push_back(0);
    all.insert(all.end(), data.begin(), data.end());
    // Empty data gives no packet without a pointer, and one packet holding just the pointer with
    // it.
    for (size_t off = 0; off < all.size(); off += 184) {
        size_t n = std::min<size_t>(184, all.size() - off);
        packet(pid, off == 0, std::span(all).subspan(off, n));
    }
}

void stream::null_packets(int n)
{
    for (int i = 0; i < n; i++)
        packet(0x1fff, false, {});
}

bytes ipv4_udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const std::string& payload)
{
    size_t total = 20 + 8 + payload.size();
    // The checksum bytes start as 0 because the sum below runs over them too.
    bytes ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0, 64, 17, 0, 0};
    for (uint32_t a : {src, dst})
        for (int s = 24; s >= 0; s -= 8)
            ip.push_back(uint8_t(a >> s));
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    // The complement is stored: a header summing to 0xd944 gets 0x26bb.
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    size_t ulen = 8 + payload.size();
    // A UDP checksum of 0 means none was computed, which IPv4 permits.
    bytes udp = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), uint8_t(ulen >> 8),
                 uint8_t(ulen), 0, 0};
    ip.insert(ip.end(), udp.begin(), udp.end());
    ip.insert(ip.end(), payload.begin(), payload.end());
    return ip;
}

bytes mpe_section(const uint8_t mac[6], const bytes& datagram, uint8_t last_section)
{
    // The address is scattered in reverse: its last two bytes stand where table_id_extension would
    // be, the other four after the section numbers. These 9 bytes and the CRC leave at most 4080
    // for the datagram.
    bytes body = {mac[5], mac[4], 0xC1, 0, last_section, mac[3], mac[2], mac[1], mac[0]};
    body.insert(body.end(), datagram.begin(), datagram.end());
    return section(0x3E, true, body);
}

bytes ule_sndu(const uint8_t* mac, uint16_t type, const bytes& pdu)
{
    // A null mac leaves the address out and sets the top bit of the first byte to say so.
    size_t len = (mac ? 6 : 0) + pdu.size() + 4;
    bytes s = {uint8_t((mac ? 0 : 0x80) | len >> 8), uint8_t(len), uint8_t(type >> 8), uint8_t(type)};
    if (mac)
        s.insert(s.end(), mac, mac + 6);
    s.insert(s.end(), pdu.begin(), pdu.end());
    put_crc(s, false);
    return s;
}

}  // namespace mkts
