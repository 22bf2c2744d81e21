// The export table: the kernel functions and data that loadable modules may
// link against.  The linker gathers the entries sorted by name, so lookups
// are binary searches.
#pragma once

#include <drelm/types.h>

extern "C" {
struct module;

struct kernel_symbol {
    unsigned long value;
    const char* name;
};
static_assert(sizeof(kernel_symbol) == 8);

// One export table as the table walk sees it.
struct symsearch {
    const kernel_symbol* start;
    const kernel_symbol* stop;
    const unsigned long* crcs;
};

const kernel_symbol* find_symbol(const char* name, module** owner, const unsigned long** crc);
bool each_symbol_section(bool (*fn)(const symsearch* arr, module* owner, void* data), void* data);
}

// An entry as it is initialised: the address as a pointer, which is a
// constant, where an integer would need code at start-up.
struct __kernel_symbol_init {
    const void* value;
    const char* name;
};
static_assert(sizeof(__kernel_symbol_init) == sizeof(kernel_symbol) &&
              __builtin_offsetof(__kernel_symbol_init, name) == __builtin_offsetof(kernel_symbol, name));

// The section name carries the symbol name, so that sorting the sections by
// name (as the link does) sorts the table.
#define EXPORT_SYMBOL(sym)                                                                   \
    static const char __kstrtab_##sym[] __attribute__((section("__ksymtab_strings"),         \
                                                       aligned(1))) = #sym;                  \
    static const __kernel_symbol_init __ksymtab_##sym                                        \
        __attribute__((used, section("___ksymtab+" #sym), aligned(4))) = {(const void*)&sym, \
                                                                          __kstrtab_##sym}
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
