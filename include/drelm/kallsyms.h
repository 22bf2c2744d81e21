// Code addresses turned into symbol names, for oops reports, stack traces
// and the formatter's %pS conversions, and names turned into addresses.
#pragma once

#include <drelm/types.h>

#define KSYM_NAME_LEN 128
// Longest "name+0xoffset/0xsize [module]" with its terminating NUL.
#define KSYM_SYMBOL_LEN ((KSYM_NAME_LEN - 1) + 2 * (3 + 8) + 2 + (60 - 1) + 1 + 1)

extern "C" {
struct module;

const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                            char** modname, char* namebuf);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize, unsigned long* offset);
int lookup_symbol_name(unsigned long addr, char* symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                        char* name);
unsigned long kallsyms_lookup_name(const char* name);
int kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod, unsigned long addr),
                            void* data);

int sprint_symbol(char* buffer, unsigned long address);
int sprint_symbol_no_offset(char* buffer, unsigned long address);
int sprint_backtrace(char* buffer, unsigned long address);
void __print_symbol(const char* fmt, unsigned long address);

// The symbols of loaded modules.
const char* module_address_lookup(unsigned long addr, unsigned long* symbolsize,
                                  unsigned long* offset, char** modname, char* namebuf);
int lookup_module_symbol_name(unsigned long addr, char* symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset,
                               char* modname, char* name);
int module_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* name,
                       char* module_name, int* exported);
unsigned long module_kallsyms_lookup_name(const char* name);
int module_kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod,
                                             unsigned long addr),
                                   void* data);
}

static inline void print_symbol(const char* fmt, unsigned long addr)
{
    __print_symbol(fmt, addr);
}
