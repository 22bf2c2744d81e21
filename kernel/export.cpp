// Lookups in the export tables of the kernel and of the loaded modules.
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/string.h>

extern "C" {
// The linker supplies both bounds of the image's table; the stop symbol lies one past the last
// entry.
extern const kernel_symbol __start___ksymtab[];
extern const kernel_symbol __stop___ksymtab[];
}

namespace {

struct find_symbol_arg {
    const char* name;
    module* owner;
    const unsigned long* crc;
    const kernel_symbol* sym;
};

// Binary search over the half-open range from lo up to hi, so each table must be sorted by name in
// strcmp order; an empty one fails at once. With 5 entries the first probe is index 2: a smaller
// name leaves 0..1, a larger one 3..4.
bool find_symbol_in_section(const symsearch* syms, module* owner, void* data)
{
    find_symbol_arg* fsa = (find_symbol_arg*)data;
    const kernel_symbol* lo = syms->start;
    const kernel_symbol* hi = syms->stop;
    while (lo < hi) {
        const kernel_symbol* mid = lo + (hi - lo) / 2;
        int cmp = strcmp(fsa->name, mid->name);
        if (cmp == 0) {
            fsa->owner = owner;
            fsa->crc = nullptr;
            fsa->sym = mid;
            return true;
        }
        if (cmp < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

}  // namespace

extern "C" {

// Offers the image's table first, with a null owner, then the modules' tables in list order. The
// first callback that returns true ends the walk, so an image symbol wins over a module symbol of
// the same name.
bool each_symbol_section(bool (*fn)(const symsearch* arr, module* owner, void* data), void* data)
{
    const symsearch kernel = {__start___ksymtab, __stop___ksymtab, nullptr};
    if (fn(&kernel, nullptr, data))
        return true;

    module* mod;
    list_for_each_entry(mod, &modules, list)
    {
        // An unformed module is already listed, but its table fields are not ready to be read.
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        const symsearch table = {mod->syms, mod->syms + mod->num_syms, nullptr};
        if (fn(&table, mod, data))
            return true;
    }
    return false;
}

// The caller holds module_mutex or otherwise keeps the module list stable.
const kernel_symbol* find_symbol(const char* name, module** owner, const unsigned long** crc)
{
    find_symbol_arg fsa = {name, nullptr, nullptr, nullptr};
    // On a miss the caller's owner and crc variables are left as they were.
    if (!each_symbol_section(find_symbol_in_section, &fsa))
        return nullptr;
    if (owner)
        *owner = fsa.owner;
    if (crc)
        *crc = fsa.crc;
    return fsa.sym;
}

}  // extern "C"

EXPORT_SYMBOL(find_symbol);
EXPORT_SYMBOL(each_symbol_section);
