// AES-128 and the LE legacy pairing functions built on it: see bt_le.h.
#include "bt_le.h"

#include <algorithm>

namespace qsim::usb::le {

namespace {

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>(x << 1 ^ (x & 0x80 ? 0x1b : 0)); }

Block reversed(const Block& b) {
    Block r;
    std::reverse_copy(b.begin(), b.end(), r.begin());
    return r;
}

}  // namespace

Block aes128(const Block& key, const Block& block) {
    // The round keys: 11 of 16 bytes, the state column by column as the
    // bytes come.
    std::array<uint8_t, 176> w{};
    std::copy(key.begin(), key.end(), w.begin());
    uint8_t rcon = 1;
    for (size_t i = 16; i < w.size(); i += 4) {
        std::array<uint8_t, 4> t{w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
        if (i % 16 == 0) {
            t = {static_cast<uint8_t>(kSbox[t[1]] ^ rcon), kSbox[t[2]], kSbox[t[3]], kSbox[t[0]]};
            rcon = xtime(rcon);
        }
        for (size_t j = 0; j < 4; ++j) w[i + j] = w[i - 16 + j] ^ t[j];
    }
    Block s = block;
    auto add_round_key = [&](size_t round) {
        for (size_t i = 0; i < 16; ++i) s[i] ^= w[round * 16 + i];
    };
    add_round_key(0);
    for (size_t round = 1; round <= 10; ++round) {
        for (auto& b : s) b = kSbox[b];
        // Row r moves r columns to the left; byte (row r, column c) is s[4c + r].
        Block t = s;
        for (size_t r = 1; r < 4; ++r)
            for (size_t c = 0; c < 4; ++c) s[4 * c + r] = t[4 * ((c + r) % 4) + r];
        if (round != 10)
            for (size_t c = 0; c < 4; ++c) {
                uint8_t* col = &s[4 * c];
                const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3], all = a0 ^ a1 ^ a2 ^ a3;
                col[0] ^= all ^ xtime(a0 ^ a1);
                col[1] ^= all ^ xtime(a1 ^ a2);
                col[2] ^= all ^ xtime(a2 ^ a3);
                col[3] ^= all ^ xtime(a3 ^ a0);
            }
        add_round_key(round);
    }
    return s;
}

Block e(const Block& k, const Block& plain) { return reversed(aes128(reversed(k), reversed(plain))); }

Block c1(const Block& k, const Block& r, const Command& preq, const Command& pres, uint8_t iat, const air::Addr& ia,
         uint8_t rat, const air::Addr& ra) {
    // p1 = pres || preq || rat || iat and p2 = 0 || ia || ra, most
    // significant first; here least significant first.
    Block p1{};
    p1[0] = iat;
    p1[1] = rat;
    std::copy(preq.begin(), preq.end(), p1.begin() + 2);
    std::copy(pres.begin(), pres.end(), p1.begin() + 9);
    Block p2{};
    std::copy(ra.begin(), ra.end(), p2.begin());
    std::copy(ia.begin(), ia.end(), p2.begin() + 6);
    Block x = r;
    for (size_t i = 0; i < 16; ++i) x[i] ^= p1[i];
    x = e(k, x);
    for (size_t i = 0; i < 16; ++i) x[i] ^= p2[i];
    return e(k, x);
}

Block s1(const Block& k, const Block& r1, const Block& r2) {
    // The low halves: r1's above r2's.
    Block r{};
    std::copy_n(r2.begin(), 8, r.begin());
    std::copy_n(r1.begin(), 8, r.begin() + 8);
    return e(k, r);
}

Method method(uint8_t remote_io, uint8_t local_io, bool mitm, bool master) {
    enum : uint8_t { JW, JC, EN, DI, OV };
    static constexpr uint8_t kTable[5][5] = {
        {JW, JC, EN, JW, EN}, {JW, JC, EN, JW, EN}, {DI, DI, EN, JW, DI}, {JW, JC, JW, JW, JC}, {DI, DI, EN, JW, OV},
    };
    if (!mitm || remote_io > 4 || local_io > 4) return Method::JustWorks;
    switch (kTable[remote_io][local_io]) {
    case EN: return Method::Enter;
    case DI: return Method::Display;
    case OV: return master ? Method::Display : Method::Enter;
    default: return Method::JustWorks;
    }
}

}  // namespace qsim::usb::le
