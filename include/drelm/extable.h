// Exception tables: pairs of a kernel instruction that may fault and the
// fix-up that recovers from the fault, sorted by instruction address.
#pragma once

#include <asm/uaccess.h>

extern "C" {
void sort_extable(exception_table_entry* start, exception_table_entry* finish);
const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, unsigned long value);

// Drops the entries whose instruction lies in [start, start + size) from
// both ends of a sorted table: a module's table once its start-up code is
// gone.
void trim_extable_range(const exception_table_entry** table, unsigned int* count, unsigned long start,
                        unsigned long size);

struct module;
// The same for a loaded module's own table and start-up area.
void trim_init_extable(module* m);

// The image's table and the loaded modules' tables.
void sort_main_extable(void);
const exception_table_entry* search_exception_tables(unsigned long addr);
const exception_table_entry* search_module_extables(unsigned long addr);

// Whether an address lies in the image's text or data or in a module.
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void* ptr);
module* __module_address(unsigned long addr);
bool is_module_address(unsigned long addr);
module* __module_text_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
}
