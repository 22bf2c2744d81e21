// Values an off-path attacker must not guess, derived from a connection's
// addresses and ports under a key drawn once per boot: initial TCP
// sequence numbers, where the search for a free local port starts, and
// the first IP identifications towards a peer.
#include <net/secure_seq.h>
#include <drelm/cryptohash.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/random.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>

namespace {

// One MD5 block of key material; all zero until late start-up.
u32 net_secret[MD5_MESSAGE_BYTES / 4] __attribute__((aligned(SMP_CACHE_BYTES)));

// The sequence space advances by one every 64 ns of real time.
u32 seq_scale(u32 seq)
{
    timespec ts;
    getnstimeofday(&ts);
    const u64 ns = (u64)ts.tv_sec * 1000000000ull + ts.tv_nsec;
    return seq + (u32)(ns >> 6);
}

int __init net_secret_init(void)
{
    get_random_bytes(net_secret, sizeof(net_secret));
    return 0;
}

}  // namespace

late_initcall(net_secret_init);

extern "C" {

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    u32 hash[MD5_DIGEST_WORDS] = {saddr, daddr, ((u32)sport << 16) + dport, net_secret[15]};
    md5_transform(hash, net_secret);
    return seq_scale(hash[0]);
}

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
    u32 hash[MD5_DIGEST_WORDS] = {saddr, daddr, dport ^ net_secret[14], net_secret[15]};
    md5_transform(hash, net_secret);
    return hash[0];
}

u32 secure_ip_id(u32 daddr)
{
    u32 hash[MD5_DIGEST_WORDS] = {daddr, net_secret[13], net_secret[14], net_secret[15]};
    md5_transform(hash, net_secret);
    return hash[0];
}

// The IPv6 variants add the inputs into a copy of the key block.
u32 secure_tcpv6_sequence_number(const u32* saddr, const u32* daddr, u16 sport, u16 dport)
{
    u32 secret[MD5_MESSAGE_BYTES / 4];
    u32 hash[MD5_DIGEST_WORDS];
    memcpy(hash, saddr, 16);
    for (int i = 0; i < 4; i++)
        secret[i] = net_secret[i] + daddr[i];
    secret[4] = net_secret[4] + (((u32)sport << 16) + dport);
    for (int i = 5; i < MD5_MESSAGE_BYTES / 4; i++)
        secret[i] = net_secret[i];
    md5_transform(hash, secret);
    return seq_scale(hash[0]);
}

u32 secure_ipv6_port_ephemeral(const u32* saddr, const u32* daddr, u16 dport)
{
    u32 secret[MD5_MESSAGE_BYTES / 4];
    u32 hash[MD5_DIGEST_WORDS];
    memcpy(hash, saddr, 16);
    for (int i = 0; i < 4; i++)
        secret[i] = net_secret[i] + daddr[i];
    secret[4] = net_secret[4] + dport;
    for (int i = 5; i < MD5_MESSAGE_BYTES / 4; i++)
        secret[i] = net_secret[i];
    md5_transform(hash, secret);
    return hash[0];
}

u32 secure_ipv6_id(const u32* daddr)
{
    u32 hash[MD5_DIGEST_WORDS];
    memcpy(hash, daddr, 16);
    md5_transform(hash, net_secret);
    return hash[0];
}

}  // extern "C"

EXPORT_SYMBOL(secure_tcp_sequence_number);
EXPORT_SYMBOL(secure_ipv4_port_ephemeral);
EXPORT_SYMBOL(secure_ip_id);
EXPORT_SYMBOL(secure_tcpv6_sequence_number);
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);
EXPORT_SYMBOL(secure_ipv6_id);
