// Module references and the module list as oops reports show it.  Built-in
// code has no owning module, so its references are free; a loaded module
// counts gets and puts per CPU so that the common path takes no lock and
// no atomic instruction.
#include <drelm/module.h>
#include <drelm/kobject.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/cpumask.h>
#include <drelm/string.h>
#include <drelm/bug.h>
#include <drelm/export.h>
#include <drelm/extable.h>
#include <drelm/preempt.h>
#include <asm/barrier.h>

extern "C" {

constinit list_head modules = LIST_HEAD_INIT(modules);
// The loader widens these as it allocates module regions.
unsigned long module_addr_min = -1UL, module_addr_max = 0;
DEFINE_MUTEX(module_mutex);
int modules_disabled;

// The name of the most recently unloaded module, for oops reports.
static char last_unloaded_module[MODULE_NAME_LEN + 1];

bool try_module_get(module* mod)
{
    if (!mod)
        return true;
    if (!module_is_live(mod))
        return false;
    __this_cpu_inc(mod->refptr->incs);
    return true;
}

void __module_get(module* mod)
{
    if (mod)
        __this_cpu_inc(mod->refptr->incs);
}

void module_put(module* mod)
{
    if (!mod)
        return;
    // The unloader reads the puts before the gets; ordering our earlier
    // work before the put keeps it from seeing this put without its get.
    smp_wmb();
    __this_cpu_inc(mod->refptr->decs);
    if (unlikely(!module_is_live(mod)) && mod->unloader)
        wake_up_process(mod->unloader);
}

unsigned long module_refcount(module* mod)
{
    unsigned long incs = 0, decs = 0;
    int cpu;

    for_each_possible_cpu(cpu)
        decs += per_cpu_ptr(mod->refptr, cpu)->decs;
    // Puts first, then gets: a racing get-then-put is never seen as a put
    // without its get, so the count cannot dip below the truth.
    smp_rmb();
    for_each_possible_cpu(cpu)
        incs += per_cpu_ptr(mod->refptr, cpu)->incs;
    return incs - decs;
}

void* __symbol_get(const char* name)
{
    module* owner = nullptr;
    // The module list only changes with preemption off on every CPU.
    preempt_disable();
    const kernel_symbol* sym = find_symbol(name, &owner, nullptr);
    if (sym && owner && (owner->state != MODULE_STATE_LIVE || !try_module_get(owner)))
        sym = nullptr;
    preempt_enable();
    return sym ? (void*)sym->value : nullptr;
}

void __symbol_put(const char* name)
{
    module* owner = nullptr;
    preempt_disable();
    const kernel_symbol* sym = find_symbol(name, &owner, nullptr);
    BUG_ON(!sym);
    module_put(owner);
    preempt_enable();
}

void symbol_put_addr(void* addr)
{
    unsigned long a = (unsigned long)addr;
    if (core_kernel_text(a))
        return;
    preempt_disable();
    module* mod = __module_text_address(a);
    BUG_ON(!mod);
    module_put(mod);
    preempt_enable();
}

module* find_module(const char* name)
{
    for (module* mod : list_entries(&modules, &module::list)) {
        if (mod->state != MODULE_STATE_UNFORMED && strcmp(mod->name, name) == 0)
            return mod;
    }
    return nullptr;
}

}  // extern "C"

static ssize_t store_uevent(module_attribute*, module_kobject* mk, const char* buf, size_t count)
{
    kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(module_kobject_kobj(mk), action);
    return count;
}

extern "C" {
module_attribute module_uevent = {{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr};
}

namespace {

struct taint_letter {
    unsigned int bit;
    char letter;
};

constexpr taint_letter module_taint_letters[] = {
    {12, 'O'},  // out of tree
    {1, 'F'},   // forced load
    {10, 'C'},  // staging
};

// "(letters-)" or "(letters+)" for a tainted module, empty otherwise.
char* module_flags(const module* mod, char* buf)
{
    int n = 0;

    if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
        buf[n++] = '(';
        for (const taint_letter& t : module_taint_letters) {
            if (mod->taints & (1u << t.bit))
                buf[n++] = t.letter;
        }
        if (mod->state == MODULE_STATE_GOING)
            buf[n++] = '-';
        if (mod->state == MODULE_STATE_COMING)
            buf[n++] = '+';
        buf[n++] = ')';
    }
    buf[n] = '\0';
    return buf;
}

}  // namespace

extern "C" void print_modules(void)
{
    char buf[8];

    printk(KERN_DEFAULT "Modules linked in:");
    // The list is walked without the mutex: an oops may come from any
    // context, and records leave the list only with every CPU stopped.
    for (module* mod : list_entries(&modules, &module::list)) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        printk(KERN_CONT " %s%s", mod->name, module_flags(mod, buf));
    }
    if (last_unloaded_module[0])
        printk(KERN_CONT " [last unloaded: %s]", last_unloaded_module);
    printk(KERN_CONT "\n");
}
