// Strict text-to-integer conversion: the whole text (and at most one trailing
// line feed) must be a number of the type's range.  Failure leaves the
// result untouched: -22 for invalid text, -34 out of range, -14 for a bad
// user buffer.
#pragma once

#include <drelm/compiler.h>

#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {
const char* _parse_integer_fixup_radix(const char* s, unsigned int* base);
unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* res);

int __must_check kstrtoull(const char* s, unsigned int base, unsigned long long* res);
int __must_check kstrtoll(const char* s, unsigned int base, long long* res);
int __must_check _kstrtoul(const char* s, unsigned int base, unsigned long* res);
int __must_check _kstrtol(const char* s, unsigned int base, long* res);
int __must_check kstrtouint(const char* s, unsigned int base, unsigned int* res);
int __must_check kstrtoint(const char* s, unsigned int base, int* res);
int __must_check kstrtou16(const char* s, unsigned int base, u16* res);
int __must_check kstrtos16(const char* s, unsigned int base, s16* res);
int __must_check kstrtou8(const char* s, unsigned int base, u8* res);
int __must_check kstrtos8(const char* s, unsigned int base, s8* res);

int __must_check kstrtoull_from_user(const char* s, size_t count, unsigned int base, unsigned long long* res);
int __must_check kstrtoll_from_user(const char* s, size_t count, unsigned int base, long long* res);
int __must_check kstrtoul_from_user(const char* s, size_t count, unsigned int base, unsigned long* res);
int __must_check kstrtol_from_user(const char* s, size_t count, unsigned int base, long* res);
int __must_check kstrtouint_from_user(const char* s, size_t count, unsigned int base, unsigned int* res);
int __must_check kstrtoint_from_user(const char* s, size_t count, unsigned int base, int* res);
int __must_check kstrtou16_from_user(const char* s, size_t count, unsigned int base, u16* res);
int __must_check kstrtos16_from_user(const char* s, size_t count, unsigned int base, s16* res);
int __must_check kstrtou8_from_user(const char* s, size_t count, unsigned int base, u8* res);
int __must_check kstrtos8_from_user(const char* s, size_t count, unsigned int base, s8* res);

int get_option(char** str, int* pint);
char* get_options(const char* str, int nints, int* ints);
unsigned long long memparse(const char* ptr, char** retptr);
}

static inline int __must_check kstrtoul(const char* s, unsigned int base, unsigned long* res)
{
    return _kstrtoul(s, base, res);
}
static inline int __must_check kstrtol(const char* s, unsigned int base, long* res)
{
    return _kstrtol(s, base, res);
}
static inline int __must_check kstrtou64(const char* s, unsigned int base, u64* res)
{
    return kstrtoull(s, base, reinterpret_cast<unsigned long long*>(res));
}
static inline int __must_check kstrtos64(const char* s, unsigned int base, s64* res)
{
    return kstrtoll(s, base, reinterpret_cast<long long*>(res));
}
static inline int __must_check kstrtou32(const char* s, unsigned int base, u32* res)
{
    return kstrtouint(s, base, reinterpret_cast<unsigned int*>(res));
}
static inline int __must_check kstrtos32(const char* s, unsigned int base, s32* res)
{
    return kstrtoint(s, base, reinterpret_cast<int*>(res));
}
