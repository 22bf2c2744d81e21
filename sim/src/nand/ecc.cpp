/*
 * Computes and checks the ECC of 512-byte sectors, with a Hamming code for level 15 and binary BCH
 * codes for levels 1 to 12. Both decoders compare the stored check bytes with freshly computed
 * ones and locate the errors from the difference. They repair the data in place and leave the
 * stored check bytes alone, even when the error is in those. The BCH codes are built on first use,
 * one per strength, and share a single set of field tables.
 */
#include "ecc.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <memory>
#include <mutex>
#include <vector>

namespace qsim::nand {

namespace {

// Indexed by level. BCH needs 13 bits per correctable error, rounded up to bytes: level 4 has 52
// bits in 7 bytes, level 12 has 156 bits in 20. Levels 13 and 14 carry no ECC.
constexpr std::array<uint8_t, 16> kEccBytes = {0, 2, 4, 5, 7, 9, 10, 12, 13, 15, 17, 18, 20, 0, 0, 3};
constexpr unsigned kHamming = 15;

bool all_ff(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
}

// ---- Hamming ------------------------------------------------------------

uint32_t hamming_code(std::span<const uint8_t, kSectorSize> data) {
    // Masks come in pairs, one pair for each bit of a bit's number within its word: the even entry
    // selects the positions where that bit is 0, the odd entry those where it is 1.
    static constexpr uint32_t kColumn[10] = {0x55555555, 0xAAAAAAAA, 0x33333333, 0xCCCCCCCC, 0x0F0F0F0F,
                                             0xF0F0F0F0, 0x00FF00FF, 0xFF00FF00, 0x0000FFFF, 0xFFFF0000};
    uint32_t all = 0;
    uint32_t rows = 0;  // bit 2k: words with index bit k clear; bit 2k+1: set
    for (unsigned i = 0; i < kSectorSize / 4; ++i) {
        const uint32_t w = uint32_t{data[4 * i]} | uint32_t{data[4 * i + 1]} << 8 |
                           uint32_t{data[4 * i + 2]} << 16 | uint32_t{data[4 * i + 3]} << 24;
        all ^= w;
        // A word with even parity cancels out of the row parities. An odd word 5 (binary 101)
        // toggles row bits 1, 2 and 5, then 6, 8, 10 and 12 for its zero index bits.
        if (std::popcount(w) & 1)
            for (unsigned k = 0; k < 7; ++k) rows ^= 1u << (2 * k + ((i >> k) & 1));
    }
    uint32_t code = 0;
    for (unsigned j = 0; j < 10; ++j) code |= static_cast<uint32_t>(std::popcount(all & kColumn[j]) & 1) << j;
    return code | rows << 10;
}

EccResult hamming_correct(std::span<uint8_t, kSectorSize> data, std::span<const uint8_t> ecc) {
    const uint32_t stored = uint32_t{ecc[0]} | uint32_t{ecc[1]} << 8 | uint32_t{ecc[2]} << 16;
    const uint32_t syndrome = stored ^ hamming_code(data);
    if (syndrome == 0) return {};
    if (std::popcount(syndrome) == 1) return {EccStatus::Corrected, 1};  // a check bit itself
    // One flipped data bit changes exactly one parity of every pair, so a pair of 0 or 3 means
    // more than one error. A pair of 2 sets that address bit. For bit 9 of word 3 the result is
    // byte 13, mask 0x02.
    unsigned bit = 0, word = 0;
    for (unsigned pair = 0; pair < 12; ++pair) {
        const uint32_t p = (syndrome >> (2 * pair)) & 3;
        if (p != 1 && p != 2) return {EccStatus::Uncorrectable, 0};
        if (p == 2) {
            if (pair < 5) bit |= 1u << pair;
            else word |= 1u << (pair - 5);
        }
    }
    data[4 * word + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    return {EccStatus::Corrected, 1};
}

// ---- BCH over GF(2^13) --------------------------------------------------

constexpr unsigned kM = 13;
constexpr unsigned kN = (1u << kM) - 1;  // 8191, a prime
constexpr unsigned kPrimitive = 0x201B;  // x^13 + x^4 + x^3 + x + 1
constexpr unsigned kDataBits = kSectorSize * 8;

class Field {
public:
    // The powers are stored twice over so that mul and div can index with a sum of logs without
    // reducing it; the largest index is 16381.
    Field() : exp_(2 * kN), log_(kN + 1) {
        unsigned x = 1;
        for (unsigned i = 0; i < kN; ++i) {
            exp_[i] = exp_[i + kN] = static_cast<uint16_t>(x);
            log_[x] = static_cast<uint16_t>(i);
            x <<= 1;
            if (x & (1u << kM)) x ^= kPrimitive;
        }
        // Back at 1 after 8191 steps, and 8191 is prime, so every non-zero element was visited
        // once and has a log.
        assert(x == 1);
    }
    uint16_t exp(unsigned i) const { return exp_[i % kN]; }
    unsigned log(uint16_t x) const { return log_[x]; }
    uint16_t mul(uint16_t a, uint16_t b) const { return a && b ? exp_[log_[a] + log_[b]] : 0; }
    // Adding kN keeps the index from going negative. The divisor must not be 0, which has no log.
    uint16_t div(uint16_t a, uint16_t b) const { return a ? exp_[log_[a] + kN - log_[b]] : 0; }

private:
    std::vector<uint16_t> exp_, log_;
};

const Field& field() {
    static const Field f;
    return f;
}

// A polynomial over GF(2) of degree below 192, bit i the coefficient of x^i.
struct Bits {
    std::array<uint64_t, 3> w{};
    bool get(unsigned i) const { return (w[i / 64] >> (i % 64)) & 1; }
    void flip(unsigned i) { w[i / 64] ^= uint64_t{1} << (i % 64); }
    Bits& operator^=(const Bits& o) {
        for (size_t i = 0; i < w.size(); ++i) w[i] ^= o.w[i];
        return *this;
    }
    bool zero() const { return (w[0] | w[1] | w[2]) == 0; }
    void shl8() {
        // From the top word down, since each word takes bits from the one below before that is
        // shifted.
        w[2] = w[2] << 8 | w[1] >> 56;
        w[1] = w[1] << 8 | w[0] >> 56;
        w[0] <<= 8;
    }
    void truncate(unsigned bits) {
        for (unsigned i = 0; i < 3; ++i) {
            const unsigned lo = 64 * i;
            // With 104 bits, word 0 stays whole, word 1 keeps its low 40 bits and word 2 is
            // cleared.
            if (bits <= lo) w[i] = 0;
            else if (bits < lo + 64) w[i] &= (uint64_t{1} << (bits - lo)) - 1;
        }
    }
};

// Treats the sector as a polynomial whose highest coefficient is the top bit of byte 0. The check
// bits are the remainder after multiplying by x^P and dividing by the generator, where P is
// parity_.
class Bch {
public:
    explicit Bch(unsigned t) : t_(t), parity_(kM * t) {
        const Field& f = field();
        // The generator: the product of the minimal polynomials of
        // alpha^1, alpha^3, ..., alpha^(2t-1).
        std::vector<uint16_t> g{1};
        std::vector<bool> used(kN, false);
        for (unsigned j = 1; j < 2 * t; j += 2) {
            // Doubling the exponent walks through all the roots of one minimal polynomial. The
            // even powers are reached this way too, so the outer loop takes odd ones only.
            for (unsigned c = j; !used[c]; c = (2 * c) % kN) {
                used[c] = true;
                std::vector<uint16_t> next(g.size() + 1, 0);  // g * (x + alpha^c)
                for (size_t i = 0; i < g.size(); ++i) {
                    next[i + 1] ^= g[i];
                    next[i] ^= f.mul(g[i], f.exp(c));
                }
                g = std::move(next);
            }
        }
        assert(g.size() == parity_ + 1);
        for (unsigned i = 0; i < parity_; ++i)
            if (g[i]) generator_.flip(i);
        // Remainders of v(x) x^P mod g for every byte v.
        for (unsigned v = 0; v < 256; ++v) {
            Bits r;
            for (int b = 7; b >= 0; --b) {
                const bool feedback = ((v >> b) & 1) ^ r.get(parity_ - 1);
                shift1(r);
                // The dropped x^P term equals the rest of the generator modulo g. For v = 1 only
                // the last step feeds back, so table_[1] is generator_ itself.
                if (feedback) r ^= generator_;
            }
            table_[v] = r;
        }
    }

    unsigned bytes() const { return (parity_ + 7) / 8; }

    Bits remainder(std::span<const uint8_t, kSectorSize> data) const {
        Bits r;
        for (uint8_t byte : data) {
            unsigned top = 0;
            // The top eight remainder bits have to be read before the shift and truncate discard
            // them. They select the table entry together with the new data byte.
            for (unsigned b = 0; b < 8; ++b) top |= static_cast<unsigned>(r.get(parity_ - 1 - b)) << (7 - b);
            r.shl8();
            r.truncate(parity_);
            r ^= table_[top ^ byte];
        }
        return r;
    }

    // The highest coefficient goes into the top bit of the first byte. For 52 bits the low four
    // bits of the seventh byte stay 0, and unpack ignores them.
    void pack(const Bits& r, std::span<uint8_t> ecc) const {
        std::fill(ecc.begin(), ecc.begin() + bytes(), 0);
        for (unsigned k = 0; k < parity_; ++k)
            if (r.get(parity_ - 1 - k)) ecc[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
    }

    Bits unpack(std::span<const uint8_t> ecc) const {
        Bits r;
        for (unsigned k = 0; k < parity_; ++k)
            if (ecc[k / 8] & (0x80 >> (k % 8))) r.flip(parity_ - 1 - k);
        return r;
    }

    EccResult correct(std::span<uint8_t, kSectorSize> data, std::span<const uint8_t> ecc) const {
        Bits e = remainder(data);
        // Valid codewords cancel out, so what remains is the error pattern modulo the generator.
        // It has the same values at the generator's roots as the errors themselves.
        e ^= unpack(ecc);
        if (e.zero()) return {};
        const Field& f = field();
        // Syndromes S_1..S_2t of the received word, from its remainder.
        std::vector<uint16_t> s(2 * t_ + 1, 0);
        for (unsigned i = 0; i < parity_; ++i)
            if (e.get(i))
                for (unsigned j = 1; j <= 2 * t_; ++j) s[j] ^= f.exp(i * j);
        // Berlekamp-Massey: the error locator.
        std::vector<uint16_t> c(2 * t_ + 2, 0), b(2 * t_ + 2, 0), tmp;
        // c is the locator so far and l its length; b is the locator from before the last length
        // change, bd the discrepancy at that point and m the steps since.
        c[0] = b[0] = 1;
        unsigned l = 0, m = 1;
        uint16_t bd = 1;
        for (unsigned n = 0; n < 2 * t_; ++n) {
            uint16_t d = s[n + 1];
            for (unsigned i = 1; i <= l; ++i) d ^= f.mul(c[i], s[n + 1 - i]);
            if (d == 0) {
                ++m;
                continue;
            }
            const uint16_t coef = f.div(d, bd);
            if (2 * l <= n) {
                // Copied first, because b must receive the locator as it was before this update.
                tmp = c;
                for (size_t i = 0; i + m < c.size(); ++i) c[i + m] ^= f.mul(coef, b[i]);
                l = n + 1 - l;
                b = tmp;
                bd = d;
                m = 1;
            } else {
                for (size_t i = 0; i + m < c.size(); ++i) c[i + m] ^= f.mul(coef, b[i]);
                ++m;
            }
        }
        if (l > t_) return {EccStatus::Uncorrectable, 0};
        // Chien search over the positions of the shortened code.
        const unsigned length = kDataBits + parity_;
        std::vector<unsigned> positions;
        for (unsigned p = 0; p < length && positions.size() <= l; ++p) {
            uint16_t sum = c[0];
            // An error at position p shows as a root at alpha^-p; this is -p modulo 8191.
            const unsigned inv = (kN - p % kN) % kN;
            for (unsigned i = 1; i <= l; ++i)
                if (c[i]) sum ^= f.exp(f.log(c[i]) + inv * i % kN);
            if (sum == 0) positions.push_back(p);
        }
        // Too few roots means that the locator does not describe l distinct errors inside the
        // sector and its check bits. Every failing return comes before the first change to the
        // data.
        if (positions.size() != l) return {EccStatus::Uncorrectable, 0};
        for (unsigned p : positions) {
            if (p < parity_) continue;  // a check bit
            // Position parity_ is the lowest bit of byte 511, and position parity_ + 4095 the top
            // bit of byte 0.
            const unsigned bit = kDataBits - 1 - (p - parity_);
            data[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        return {EccStatus::Corrected, static_cast<int>(l)};
    }

private:
    void shift1(Bits& r) const {
        r.w[2] = r.w[2] << 1 | r.w[1] >> 63;
        r.w[1] = r.w[1] << 1 | r.w[0] >> 63;
        r.w[0] <<= 1;
        r.truncate(parity_);
    }

    unsigned t_;
    unsigned parity_;
    Bits generator_;  // without its x^P term
    std::array<Bits, 256> table_;
};

const Bch& bch(unsigned t) {
    static std::array<std::unique_ptr<Bch>, 13> codes;
    static std::once_flag once[13];
    // Concurrent first callers wait for a single construction. t indexes both 13-entry arrays, so
    // it must not exceed 12.
    std::call_once(once[t], [t] { codes[t] = std::make_unique<Bch>(t); });
    return *codes[t];
}

}  // namespace

unsigned ecc_bytes(unsigned level) { return level < kEccBytes.size() ? kEccBytes[level] : 0; }

unsigned ecc_strength(unsigned level) {
    if (level == kHamming) return 1;
    return level >= 1 && level <= 12 ? level : 0;
}

std::array<uint8_t, 3> hamming_ecc(std::span<const uint8_t, kSectorSize> data) {
    const uint32_t c = hamming_code(data);
    return {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)};
}

void ecc_compute(unsigned level, std::span<const uint8_t, kSectorSize> data, std::span<uint8_t> ecc) {
    if (ecc_bytes(level) == 0) return;
    assert(ecc.size() >= ecc_bytes(level));
    if (level == kHamming) {
        const auto h = hamming_ecc(data);
        std::copy(h.begin(), h.end(), ecc.begin());
        return;
    }
    const Bch& code = bch(level);
    code.pack(code.remainder(data), ecc);
}

EccResult ecc_correct(unsigned level, std::span<uint8_t, kSectorSize> data, std::span<const uint8_t> ecc) {
    const unsigned n = ecc_bytes(level);
    if (n == 0) return {};
    assert(ecc.size() >= n);
    // An erased sector, all 0xFF with its check bytes, counts as uncorrectable and is left as it
    // is. Hamming would reach the same answer: the computed code is 0, so every syndrome pair is
    // 3.
    if (all_ff(ecc.first(n)) && all_ff(data)) return {EccStatus::Uncorrectable, 0};
    if (level == kHamming) return hamming_correct(data, ecc);
    return bch(level).correct(data, ecc);
}

}  // namespace qsim::nand
