// Strict text-to-integer conversion: the whole text (and at most one trailing
// line feed) must be a number of the type's range.
#pragma once

#include <drelm/compiler.h>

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
#define KSTRTOX_OVERFLOW (1U << 31)
