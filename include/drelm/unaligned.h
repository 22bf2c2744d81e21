// Loads and stores of fixed-order words at any address.
#pragma once

#include <drelm/byteorder.h>
#include <drelm/types.h>

static inline u32 get_unaligned_le32(const void* p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return le32_to_cpu(v);
}
static inline u32 get_unaligned_be32(const void* p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return be32_to_cpu(v);
}
static inline u64 get_unaligned_be64(const void* p)
{
    u64 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return be64_to_cpu(v);
}
static inline void put_unaligned_le32(u32 val, void* p)
{
    u32 v = cpu_to_le32(val);
    __builtin_memcpy(p, &v, sizeof(v));
}
static inline void put_unaligned_be32(u32 val, void* p)
{
    u32 v = cpu_to_be32(val);
    __builtin_memcpy(p, &v, sizeof(v));
}
static inline void put_unaligned_le64(u64 val, void* p)
{
    u64 v = cpu_to_le64(val);
    __builtin_memcpy(p, &v, sizeof(v));
}
static inline void put_unaligned_be64(u64 val, void* p)
{
    u64 v = cpu_to_be64(val);
    __builtin_memcpy(p, &v, sizeof(v));
}
static inline u16 get_unaligned_be16(const void* p)
{
    u16 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return be16_to_cpu(v);
}
static inline void put_unaligned_be16(u16 val, void* p)
{
    u16 v = cpu_to_be16(val);
    __builtin_memcpy(p, &v, sizeof(v));
}
static inline u16 get_unaligned_le16(const void* p)
{
    u16 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return le16_to_cpu(v);
}
static inline void put_unaligned_le16(u16 val, void* p)
{
    u16 v = cpu_to_le16(val);
    __builtin_memcpy(p, &v, sizeof(v));
}
