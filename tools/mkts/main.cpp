// mkts OUTDIR: writes the transport streams that the digital-TV user test
// feeds through the DVR device: psi.ts (sections, PES, null packets, a lost
// packet, an errored packet, leading garbage), mpe.ts and ule.ts
// (UDP datagrams for the adapter's network interfaces).
#include "ts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace mkts;

namespace {

const uint8_t adapter_mac[6] = {0x02, 0x44, 0x56, 0x42, 0x00, 0x01};
const uint8_t other_mac[6] = {0x02, 0x44, 0x56, 0x42, 0x00, 0x99};

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i);
    return b;
}

bytes with_header(const bytes& hdr, const bytes& rest)
{
    bytes b = hdr;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

bytes psi()
{
    stream s;
    s.raw({0x00, 0x12, 0x47 ^ 0xff, 0x00, 0x00});
    bytes a = section(0x42, true, with_header(long_header(1, 1), pattern(10, 0xa0)));
    bytes b = section(0x46, true, with_header(long_header(2, 1), pattern(6, 0xb0)));
    s.sections(0x100, {a, b});
    s.null_packets(1);
    s.sections(0x100, {section(0x42, true, with_header(long_header(3, 2), pattern(400, 0xc0)))});
    s.sections(0x100, {section(0x42, true, with_header(long_header(4, 1), pattern(20, 0xd0)), true)});
    s.sections(0x100, {section(0x4E, false, pattern(12, 0xe0))});

    // Section F loses its second packet: its counter jumps.
    bytes f = with_header({0}, section(0x42, true, with_header(long_header(6, 1), pattern(300, 0xf0))));
    s.packet(0x100, true, std::span(f).subspan(0, 184));
    s.packet(0x100, false, std::span(f).subspan(184), -1, false, true);
    s.sections(0x100, {section(0x42, true, with_header(long_header(7, 1), pattern(30, 0x10)))});

    // PES on 0x200: a unit over two packets, a packet with an adaptation
    // field, one with the transport error indicator.
    s.units(0x200, with_header({0, 0, 1, 0xe0, 0, 0}, pattern(300, 0x20)), false);
    bytes tail = pattern(100, 0x30);
    s.packet(0x200, false, tail, 10);
    bytes err = pattern(184, 0x40);
    s.packet(0x200, false, err, -1, true);
    s.null_packets(2);
    return s.data();
}

constexpr uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

bytes mpe()
{
    stream s;
    s.sections(0x300, {mpe_section(adapter_mac, ipv4_udp(ip(10, 9, 0, 1), ip(10, 9, 0, 2), 4000, 5000, "hello over mpe"))});
    s.sections(0x300, {mpe_section(other_mac, ipv4_udp(ip(10, 9, 0, 1), ip(10, 9, 0, 2), 4000, 5000, "not for us"))});
    s.sections(0x300, {mpe_section(adapter_mac, ipv4_udp(ip(10, 9, 0, 1), ip(10, 9, 0, 2), 4000, 5000, "split"), 1)});
    s.sections(0x300, {mpe_section(adapter_mac, ipv4_udp(ip(10, 9, 0, 1), ip(10, 9, 0, 2), 4000, 5000, "second mpe"))});
    return s.data();
}

bytes ule()
{
    stream s;
    bytes one = ule_sndu(adapter_mac, 0x0800, ipv4_udp(ip(10, 9, 1, 1), ip(10, 9, 1, 2), 4001, 5001, "hello over ule"));
    bytes two = ule_sndu(nullptr, 0x0800, ipv4_udp(ip(10, 9, 1, 1), ip(10, 9, 1, 2), 4001, 5001, "dbit ule"));
    bytes both = one;
    both.insert(both.end(), two.begin(), two.end());
    s.units(0x301, both, true);
    // A long SNDU over three packets.
    std::string big(400, 'u');
    s.units(0x301, ule_sndu(adapter_mac, 0x0800, ipv4_udp(ip(10, 9, 1, 1), ip(10, 9, 1, 2), 4001, 5001, big)), true);
    return s.data();
}

bool write(const std::string& path, const bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    f.close();
    if (!f)
        std::fprintf(stderr, "mkts: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return bool(f);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkts OUTDIR\n");
        return 2;
    }
    std::string dir = argv[1];
    if (!write(dir + "/psi.ts", psi()) || !write(dir + "/mpe.ts", mpe()) || !write(dir + "/ule.ts", ule()))
        return 1;
    return 0;
}
