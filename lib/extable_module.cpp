// A loaded module's exception table once its start-up code is gone.
#include <drelm/extable.h>
#include <drelm/module.h>

extern "C" {

// The loader calls this under module_mutex after the module's init routine
// has run and before the start-up area is freed: entries that point into
// that area would otherwise match whatever is mapped there later.
void trim_init_extable(module* m)
{
    const exception_table_entry* table = m->extable;
    unsigned int count = m->num_exentries;
    trim_extable_range(&table, &count, (unsigned long)m->module_init, m->init_size);
    m->extable = const_cast<exception_table_entry*>(table);
    m->num_exentries = count;
}

}  // extern "C"
