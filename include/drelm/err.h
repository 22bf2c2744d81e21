// Error numbers carried in pointers: the top 4095 addresses are errors.
#pragma once

#include <drelm/compiler.h>
#include <drelm/errno.h>

#define IS_ERR_VALUE(x) unlikely((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

// An error pointer converts to whatever pointer type the caller returns.
struct error_pointer {
    long error;
    template <typename T>
    constexpr operator T*() const { return reinterpret_cast<T*>(error); }
};

__always_inline error_pointer ERR_PTR(long error) { return {error}; }
__always_inline long PTR_ERR(const volatile void* ptr) { return reinterpret_cast<long>(ptr); }
__always_inline bool IS_ERR(const volatile void* ptr) { return IS_ERR_VALUE(ptr); }
__always_inline bool IS_ERR_OR_NULL(const volatile void* ptr) { return !ptr || IS_ERR_VALUE(ptr); }
__always_inline error_pointer ERR_CAST(const volatile void* ptr) { return {PTR_ERR(ptr)}; }
__always_inline int PTR_RET(const volatile void* ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }
