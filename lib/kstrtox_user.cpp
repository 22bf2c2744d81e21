// The strict converters over text in user memory: at most one sign, the
// type's binary digits and a line feed are read.
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <asm/uaccess.h>

namespace {

template <typename T, int (*convert)(const char*, unsigned int, T*)>
int from_user(const char* s, size_t count, unsigned int base, T* res)
{
    constexpr size_t limit = 1 + sizeof(T) * 8 + 1;
    char buf[limit + 1];
    count = min(count, limit);
    if (copy_from_user(buf, s, count))
        return -EFAULT;
    buf[count] = '\0';
    return convert(buf, base, res);
}

}  // namespace

extern "C" {

int kstrtoull_from_user(const char* s, size_t count, unsigned int base, unsigned long long* res)
{
    return from_user<unsigned long long, kstrtoull>(s, count, base, res);
}
int kstrtoll_from_user(const char* s, size_t count, unsigned int base, long long* res)
{
    return from_user<long long, kstrtoll>(s, count, base, res);
}
int kstrtoul_from_user(const char* s, size_t count, unsigned int base, unsigned long* res)
{
    return from_user<unsigned long, _kstrtoul>(s, count, base, res);
}
int kstrtol_from_user(const char* s, size_t count, unsigned int base, long* res)
{
    return from_user<long, _kstrtol>(s, count, base, res);
}
int kstrtouint_from_user(const char* s, size_t count, unsigned int base, unsigned int* res)
{
    return from_user<unsigned int, kstrtouint>(s, count, base, res);
}
int kstrtoint_from_user(const char* s, size_t count, unsigned int base, int* res)
{
    return from_user<int, kstrtoint>(s, count, base, res);
}
int kstrtou16_from_user(const char* s, size_t count, unsigned int base, u16* res)
{
    return from_user<u16, kstrtou16>(s, count, base, res);
}
int kstrtos16_from_user(const char* s, size_t count, unsigned int base, s16* res)
{
    return from_user<s16, kstrtos16>(s, count, base, res);
}
int kstrtou8_from_user(const char* s, size_t count, unsigned int base, u8* res)
{
    return from_user<u8, kstrtou8>(s, count, base, res);
}
int kstrtos8_from_user(const char* s, size_t count, unsigned int base, s8* res)
{
    return from_user<s8, kstrtos8>(s, count, base, res);
}

}  // extern "C"
