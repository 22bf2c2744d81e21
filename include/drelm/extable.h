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
}
