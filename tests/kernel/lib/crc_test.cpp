// Checksums and digest transforms against the published check values.
#include <drelm/ktest.h>
#include <drelm/crc-ccitt.h>
#include <drelm/crc-itu-t.h>
#include <drelm/crc16.h>
#include <drelm/crc32.h>
#include <drelm/cryptohash.h>
#include <drelm/string.h>

namespace {
// The usual input for CRC check values. Callers pass a length of 9 because the terminating NUL is
// not part of it.
const u8 check[] = "123456789";
}

KTEST(crc, check_values)
{
    // The 32-bit functions apply no inversion themselves, so the caller supplies the all-ones seed
    // and inverts the result.
    KEXPECT_EQ(crc32_le(~0u, check, 9) ^ ~0u, 0xCBF43926u);
    KEXPECT_EQ(__crc32c_le(~0u, check, 9) ^ ~0u, 0xE3069283u);
    KEXPECT_EQ(crc32_be(~0u, check, 9) ^ ~0u, 0xFC891918u);
    KEXPECT_EQ(crc16(0, check, 9), 0xBB3D);
    KEXPECT_EQ(crc_ccitt(0, check, 9), 0x2189);
    KEXPECT_EQ((u16)(crc_ccitt(0xffff, check, 9) ^ 0xffff), 0x906E);
    // Same polynomial as crc_ccitt, but taking the most significant bit first, so the same input
    // and seed give a different value.
    KEXPECT_EQ(crc_itu_t(0, check, 9), 0x31C3);
    KEXPECT_EQ(crc_itu_t(0xffff, check, 9), 0x29B1);

    // With no input the seed comes back unchanged, which is what lets a checksum be continued from
    // an earlier result.
    KEXPECT_EQ(crc32_le(0x1234, check, 0), 0x1234u);
    KEXPECT_EQ(crc32_be(0x1234, check, 0), 0x1234u);
    KEXPECT_EQ(crc16(0x55, check, 0), 0x55);
}

KTEST(crc, alignment_and_pieces_do_not_matter)
{
    // Long buffers at every offset, whole and in two pieces, against a
    // bit-at-a-time reference.
    static u8 area[80];
    for (int i = 0; i < 80; i++)
        area[i] = (u8)(i * 29 + 7);
    // The highest offset, 7, plus the longest length reached, 60, stays within the 80 bytes.
    for (int off = 0; off < 8; off++) {
        for (int len = 0; len <= 64; len += 5) {
            const u8* p = area + off;
            u32 ref_le = ~0u, ref_be = ~0u;
            for (int i = 0; i < len; i++) {
                // The little-endian form feeds each byte in at the low end and shifts right with
                // the bit-reversed polynomial; the big-endian form feeds it in at the top and
                // shifts left.
                ref_le ^= p[i];
                ref_be ^= (u32)p[i] << 24;
                for (int b = 0; b < 8; b++) {
                    ref_le = (ref_le >> 1) ^ ((ref_le & 1) ? 0xEDB88320u : 0);
                    ref_be = (ref_be << 1) ^ ((ref_be & 0x80000000u) ? 0x04C11DB7u : 0);
                }
            }
            KASSERT_EQ(crc32_le(~0u, p, len), ref_le);
            KASSERT_EQ(crc32_be(~0u, p, len), ref_be);
            // An uneven split, such as 6 and 14 bytes for a length of 20, makes the second call
            // start at a different alignment from the first.
            int half = len / 3;
            KASSERT_EQ(crc32_le(crc32_le(~0u, p, half), p + half, len - half), ref_le);
            KASSERT_EQ(crc32_be(crc32_be(~0u, p, half), p + half, len - half), ref_be);
        }
    }
    static u8 odd[12];
    memcpy(odd + 1, check, 9);
    KEXPECT_EQ(crc32_le(~0u, odd + 1, 9) ^ ~0u, 0xCBF43926u);
}

KTEST(digest, md5_sha1_half_md4)
{
    // One padded block of "abc".
    static u8 block[64 + 3];
    memset(block, 0, sizeof(block));
    memcpy(block, "abc", 3);
    // Padding is a single 1 bit right after the message, then zeros up to the 64-bit length in
    // bytes 56 to 63. The value 24 is 3 bytes times 8.
    block[3] = 0x80;
    block[56] = 24;  // length in bits, little-endian for MD5

    u32 in[16];
    memcpy(in, block, 64);
    u32 md5[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5_transform(md5, in);
    u8 digest[16];
    memcpy(digest, md5, 16);
    const u8 md5_abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                            0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    KEXPECT_MEMEQ(digest, md5_abc, 16);

    // SHA-1 wants the length big-endian; the block may sit at any address.
    const u32 sha_abc[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    for (int off = 0; off < 4; off++) {
        u8* b = block + off;
        // The previous pass left its padding and length one byte lower, so the whole buffer is
        // cleared again.
        memset(block, 0, sizeof(block));
        memcpy(b, "abc", 3);
        b[3] = 0x80;
        b[63] = 24;
        u32 sha[5], work[SHA_WORKSPACE_WORDS];
        sha_init(sha);
        sha_transform(sha, reinterpret_cast<const char*>(b), work);
        KEXPECT_MEMEQ(sha, sha_abc, sizeof(sha));
    }

    u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    u8 bytes[32];
    for (int i = 0; i < 32; i++)
        bytes[i] = (u8)i;
    u32 words[8];
    memcpy(words, bytes, 32);
    // The state is updated in place and its second word is also returned, so the result equals
    // expected[1].
    KEXPECT_EQ(half_md4_transform(buf, words), 0x8EAD9692u);
    const u32 expected[4] = {0x87BFEFB0, 0x8EAD9692, 0x97F88537, 0xE01134F0};
    KEXPECT_MEMEQ(buf, expected, sizeof(buf));
}
