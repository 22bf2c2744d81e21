#include "build_id.h"

#include <algorithm>
#include <bit>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// The x86 SHA instructions, four rounds an instruction.  ABCD is kept with
// A in the highest lane, as the instructions take it, and E in the highest
// lane of a register of its own.
__attribute__((target("sha,sse4.1"))) void sha1_blocks_sha_ni(std::array<uint32_t, 5>& h, const uint8_t* data,
                                                              size_t blocks)
{
    // Reverses the 16 bytes: the first big-endian word lands in the highest lane.
    const __m128i swap = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data())), 0x1b);
    __m128i e = _mm_set_epi32(int(h[4]), 0, 0, 0);
    for (; blocks--; data += 64) {
        const __m128i abcd_in = abcd, e_in = e;
        __m128i w[4], before = abcd;
        // Group g holds W[4g..4g+3]; its rounds use function g / 5.
        auto group = [&]<int F>(int g) __attribute__((target("sha,sse4.1"))) {
            __m128i& m = w[g % 4];
            if (g < 4)
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), swap);
            else
                m = _mm_sha1msg2_epu32(
                    _mm_xor_si128(_mm_sha1msg1_epu32(m, w[(g + 1) % 4]), w[(g + 2) % 4]), w[(g + 3) % 4]);
            // The E of these four rounds is the A of four rounds back, turned.
            const __m128i ew = g == 0 ? _mm_add_epi32(e, m) : _mm_sha1nexte_epu32(before, m);
            before = abcd;
            abcd = _mm_sha1rnds4_epu32(abcd, ew, F);
        };
        for (int g = 0; g < 5; g++)
            group.template operator()<0>(g);
        for (int g = 5; g < 10; g++)
            group.template operator()<1>(g);
        for (int g = 10; g < 15; g++)
            group.template operator()<2>(g);
        for (int g = 15; g < 20; g++)
            group.template operator()<3>(g);
        e = _mm_sha1nexte_epu32(before, e_in);
        abcd = _mm_add_epi32(abcd, abcd_in);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), _mm_shuffle_epi32(abcd, 0x1b));
    h[4] = uint32_t(_mm_extract_epi32(e, 3));
}
#endif

void sha1_blocks_scalar(std::array<uint32_t, 5>& h, const uint8_t* data, size_t blocks)
{
    for (; blocks--; data += 64)
        sha1_block(h, data);
}

using Sha1Blocks = void (*)(std::array<uint32_t, 5>&, const uint8_t*, size_t);

Sha1Blocks blocks_of(Sha1Path path)
{
#if defined(__x86_64__)
    if (path == Sha1Path::kExtensions)
        return sha1_blocks_sha_ni;
#endif
    (void)path;
    return sha1_blocks_scalar;
}

}  // namespace

bool sha1_extensions_available()
{
#if defined(__x86_64__)
    // By CPUID itself: this compiler's __builtin_cpu_supports knows no "sha".
    static const bool available = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3))
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
    }();
    return available;
#else
    return false;
#endif
}

Digest sha1(std::span<const uint8_t> data, Sha1Path path)
{
    const Sha1Blocks blocks = blocks_of(path);
    std::array<uint32_t, 5> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    size_t full = data.size() / 64 * 64;
    blocks(h, data.data(), full / 64);
    uint8_t tail[128] = {};
    const size_t rest = data.size() - full;
    if (rest)
        std::memcpy(tail, data.data() + full, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest + 9 <= 64 ? 64 : 128;
    const uint64_t bits = uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; i++)
        tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    blocks(h, tail, tail_len / 64);
    Digest d;
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            d[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
    return d;
}

Digest sha1(std::span<const uint8_t> data)
{
    return sha1(data, sha1_extensions_available() ? Sha1Path::kExtensions : Sha1Path::kScalar);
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
    const std::span<const uint8_t> bytes = image.bytes();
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
