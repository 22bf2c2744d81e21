// Conversions between the processor's little-endian byte order and the
// fixed byte orders of storage formats and protocols.
#pragma once

#include <drelm/types.h>

// Reverses bytes where the stored order differs from the processor's and passes values through
// where it does not. Being constexpr, the conversions also work in constant initialisers and case
// labels.
static constexpr inline u16 swab16(u16 x) { return __builtin_bswap16(x); }
static constexpr inline u32 swab32(u32 x) { return __builtin_bswap32(x); }
static constexpr inline u64 swab64(u64 x) { return __builtin_bswap64(x); }

static constexpr inline __le16 cpu_to_le16(u16 x) { return x; }
static constexpr inline __le32 cpu_to_le32(u32 x) { return x; }
static constexpr inline __le64 cpu_to_le64(u64 x) { return x; }
static constexpr inline u16 le16_to_cpu(__le16 x) { return x; }
static constexpr inline u32 le32_to_cpu(__le32 x) { return x; }
static constexpr inline u64 le64_to_cpu(__le64 x) { return x; }

// Swapping is its own inverse, so both directions share one operation: cpu_to_be32(1) is
// 0x01000000, which lies in memory as 00 00 00 01.
static constexpr inline __be16 cpu_to_be16(u16 x) { return swab16(x); }
static constexpr inline __be32 cpu_to_be32(u32 x) { return swab32(x); }
static constexpr inline __be64 cpu_to_be64(u64 x) { return swab64(x); }
static constexpr inline u16 be16_to_cpu(__be16 x) { return swab16(x); }
static constexpr inline u32 be32_to_cpu(__be32 x) { return swab32(x); }
static constexpr inline u64 be64_to_cpu(__be64 x) { return swab64(x); }

// Network byte order.
static constexpr inline u16 htons(u16 x) { return swab16(x); }
static constexpr inline u16 ntohs(u16 x) { return swab16(x); }
static constexpr inline u32 htonl(u32 x) { return swab32(x); }
static constexpr inline u32 ntohl(u32 x) { return swab32(x); }

static inline void le32_add_cpu(__le32* var, u32 val) { *var = cpu_to_le32(le32_to_cpu(*var) + val); }
// The sum is computed as int, and the cast drops the carry: 0xffff + 1 stores 0. The update is a
// separate load and store, not atomic.
static inline void le16_add_cpu(__le16* var, u16 val) { *var = cpu_to_le16((u16)(le16_to_cpu(*var) + val)); }
static inline void le64_add_cpu(__le64* var, u64 val) { *var = cpu_to_le64(le64_to_cpu(*var) + val); }
// The addition must happen in processor order for carries to move the right way: bytes 00 00 00 ff
// plus 1 become 00 00 01 00.
static inline void be32_add_cpu(__be32* var, u32 val) { *var = cpu_to_be32(be32_to_cpu(*var) + val); }
