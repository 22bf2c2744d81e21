// Keyed derivations of sequence numbers, port offsets and identifiers.
#pragma once

#include <drelm/types.h>

extern "C" {
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u32 secure_ip_id(u32 daddr);
u32 secure_tcpv6_sequence_number(const u32* saddr, const u32* daddr, u16 sport, u16 dport);
u32 secure_ipv6_port_ephemeral(const u32* saddr, const u32* daddr, u16 dport);
u32 secure_ipv6_id(const u32* daddr);
}
