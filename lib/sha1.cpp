// The SHA-1 compression function.  The 64 input bytes are read one byte at
// a time as big-endian words, so any alignment is fine; the message
// schedule is a rolling window of 16 words in the caller's workspace.
#include <drelm/cryptohash.h>
#include <drelm/bitops.h>

extern "C" {

void sha_init(u32* buf)
{
    buf[0] = 0x67452301;
    buf[1] = 0xefcdab89;
    buf[2] = 0x98badcfe;
    buf[3] = 0x10325476;
    buf[4] = 0xc3d2e1f0;
}

void sha_transform(u32* digest, const char* data, u32* W)
{
    const u8* in = reinterpret_cast<const u8*>(data);
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

    for (int t = 0; t < 80; t++) {
        u32 w;
        if (t < 16) {
            w = (u32)in[4 * t] << 24 | (u32)in[4 * t + 1] << 16 | (u32)in[4 * t + 2] << 8 | in[4 * t + 3];
        } else {
            w = rol32(W[(t + 13) & 15] ^ W[(t + 8) & 15] ^ W[(t + 2) & 15] ^ W[t & 15], 1);
        }
        W[t & 15] = w;

        u32 f, k;
        if (t < 20) {
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        u32 temp = rol32(a, 5) + f + e + k + w;
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = temp;
    }

    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

}  // extern "C"
