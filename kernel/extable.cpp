// Fault fixups of the image and the modules, and the questions whether an
// address is kernel text, kernel data or module code.
#include <drelm/extable.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/percpu.h>
#include <drelm/rcupdate.h>

extern "C" {
// Bounds of the image's fixup table, set by the linker; the stop symbol is one past the last
// entry.
extern const exception_table_entry __start___ex_table[];
extern const exception_table_entry __stop___ex_table[];
extern char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];

// The image's table is gathered in link order; a build step that sorts it
// clears this flag.
u32 main_extable_sort_needed = 1;
}

extern "C" {

// Sorts the image's table in place, which is why const is cast away. Clearing the flag afterwards
// makes a second call print the notice instead of sorting again.
void __init sort_main_extable(void)
{
    if (main_extable_sort_needed) {
        sort_extable(const_cast<exception_table_entry*>(__start___ex_table),
                     const_cast<exception_table_entry*>(__stop___ex_table));
        main_extable_sort_needed = 0;
    } else {
        printk(KERN_NOTICE "__ex_table already sorted, skipping sort\n");
    }
}

// The entry is returned after the read section has ended, so the caller must have its own reason
// why the module stays loaded, such as running in that module's code.
const exception_table_entry* search_module_extables(unsigned long addr)
{
    const exception_table_entry* e = nullptr;
    rcu_read_lock();
    module* mod;
    list_for_each_entry(mod, &modules, list)
    {
        // A module without entries is skipped because the search takes an inclusive last entry,
        // and with a count of 0 that would point before the table.
        if (mod->state == MODULE_STATE_UNFORMED || mod->num_exentries == 0)
            continue;
        e = search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr);
        if (e)
            break;
    }
    rcu_read_unlock();
    return e;
}

const exception_table_entry* search_exception_tables(unsigned long addr)
{
    const exception_table_entry* e = nullptr;
    // The bounds are linker symbols: compared as addresses, not as arrays.
    unsigned long start = (unsigned long)__start___ex_table, stop = (unsigned long)__stop___ex_table;
    // The search takes its last entry inclusively, so an empty image table must not reach it. The
    // modules are asked when the image has no match.
    if (stop > start)
        e = search_extable(__start___ex_table, (const exception_table_entry*)stop - 1, addr);
    if (!e)
        e = search_module_extables(addr);
    return e;
}

static bool init_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
    if (addr >= (unsigned long)_stext && addr <= (unsigned long)_etext)
        return 1;
    // Start-up text counts as kernel text during booting alone, since its memory may serve other
    // uses later.
    return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr)
{
    return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata;
}

// The caller must keep the module list stable, and must keep doing so for as long as it uses the
// returned module.
module* __module_address(unsigned long addr)
{
    // Addresses outside the span of module memory are turned away without walking the list.
    if (addr < module_addr_min || addr > module_addr_max)
        return nullptr;
    module* mod;
    list_for_each_entry(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        // Comparing the offset with the size avoids an overflow in base plus size, and a region of
        // size 0 matches nothing. With base 0x1000 and size 0x200, 0x11ff matches and 0x1200 does
        // not.
        if ((addr >= (unsigned long)mod->module_core && addr - (unsigned long)mod->module_core < mod->core_size) ||
            (addr >= (unsigned long)mod->module_init && addr - (unsigned long)mod->module_init < mod->init_size))
            return mod;
    }
    return nullptr;
}

bool is_module_address(unsigned long addr)
{
    rcu_read_lock();
    // The pointer is reduced to a yes or no inside the read section, so no module reference leaks
    // out of it.
    bool ret = __module_address(addr) != nullptr;
    rcu_read_unlock();
    return ret;
}

module* __module_text_address(unsigned long addr)
{
    module* mod = __module_address(addr);
    if (mod) {
        // The text lies at the start of each region, so the same offset test is repeated with the
        // smaller text size; an address in the module's data yields null.
        bool in_init = addr >= (unsigned long)mod->module_init &&
                       addr - (unsigned long)mod->module_init < mod->init_text_size;
        bool in_core = addr >= (unsigned long)mod->module_core &&
                       addr - (unsigned long)mod->module_core < mod->core_text_size;
        if (!in_init && !in_core)
            mod = nullptr;
    }
    return mod;
}

bool is_module_text_address(unsigned long addr)
{
    rcu_read_lock();
    bool ret = __module_text_address(addr) != nullptr;
    rcu_read_unlock();
    return ret;
}

bool is_module_percpu_address(unsigned long addr)
{
    bool ret = false;
    rcu_read_lock();
    module* mod;
    list_for_each_entry(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
            continue;
        int cpu;
        for_each_possible_cpu(cpu)
        {
            // Each CPU has its own copy of the module's per-CPU area at its own address, so one
            // range test is needed for each possible CPU.
            unsigned long start = (unsigned long)per_cpu_ptr(mod->percpu, cpu);
            if (addr >= start && addr - start < mod->percpu_size) {
                ret = true;
                break;
            }
        }
        // The inner break leaves just the CPU loop; this one ends the module walk.
        if (ret)
            break;
    }
    rcu_read_unlock();
    return ret;
}

// Saved stack traces may still hold start-up addresses after the start-up
// text is gone.
int __kernel_text_address(unsigned long addr)
{
    if (core_kernel_text(addr))
        return 1;
    if (is_module_text_address(addr))
        return 1;
    // Accepts start-up text whatever the system state, unlike core_kernel_text.
    return init_kernel_text(addr);
}

// The stricter test: once booting is over, start-up addresses no longer count as text.
int kernel_text_address(unsigned long addr)
{
    if (core_kernel_text(addr))
        return 1;
    return is_module_text_address(addr);
}

int func_ptr_is_kernel_text(void* ptr) { return kernel_text_address((unsigned long)ptr); }

}  // extern "C"
