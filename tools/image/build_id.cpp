#include "build_id.h"

#include <algorithm>
#include <bit>

namespace kimage {

namespace {

constexpr size_t kPiece = 1 << 20;

uint32_t load_be(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void sha1_block(std::array<uint32_t, 5>& h, const uint8_t* block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be(block + 4 * i);
    for (int i = 16; i < 80; i++)
        w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

Digest sha1(std::span<const uint8_t> data)
{
    std::array<uint32_t, 5> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    size_t full = data.size() / 64 * 64;
    for (size_t off = 0; off < full; off += 64)
        sha1_block(h, data.data() + off);
    uint8_t tail[128] = {};
    const size_t rest = data.size() - full;
    std::memcpy(tail, data.data() + full, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest + 9 <= 64 ? 64 : 128;
    const uint64_t bits = uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; i++)
        tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    for (size_t off = 0; off < tail_len; off += 64)
        sha1_block(h, tail + off);
    Digest d;
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            d[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
    return d;
}

std::optional<size_t> build_id_offset(const ElfFile& image)
{
    const auto start = image.global("__start_notes"), stop = image.global("__stop_notes");
    if (!start || !stop || *stop < *start)
        return std::nullopt;
    const auto base = image.file_offset(*start, *stop - *start);
    if (!base)
        return std::nullopt;
    auto align4 = [](size_t n) { return (n + 3) & ~size_t(3); };
    for (size_t at = *base, end = *base + (*stop - *start); at + 12 <= end;) {
        const uint32_t namesz = image.get<uint32_t>(at), descsz = image.get<uint32_t>(at + 4),
                       type = image.get<uint32_t>(at + 8);
        const size_t desc = at + 12 + align4(namesz);
        if (desc > end || end - desc < descsz)
            break;
        if (type == 3 && namesz == 4 && descsz == 20 && std::memcmp(image.bytes().data() + at + 12, "GNU", 4) == 0)
            return desc;
        at = desc + align4(descsz);
    }
    return std::nullopt;
}

Digest linker_build_id(const ElfFile& image, size_t at)
{
    // Only the pieces holding the digest are copied to zero it: the image
    // is megabytes.
    const std::vector<uint8_t>& bytes = image.bytes();
    std::vector<uint8_t> digests, zeroed;
    for (size_t off = 0; off < bytes.size(); off += kPiece) {
        std::span<const uint8_t> piece(bytes.data() + off, std::min(kPiece, bytes.size() - off));
        if (at < off + piece.size() && at + 20 > off) {
            zeroed.assign(piece.begin(), piece.end());
            for (size_t i = std::max(at, off); i < std::min(at + 20, off + piece.size()); i++)
                zeroed[i - off] = 0;
            piece = zeroed;
        }
        const Digest d = sha1(piece);
        digests.insert(digests.end(), d.begin(), d.end());
    }
    return sha1(digests);
}

}  // namespace kimage
