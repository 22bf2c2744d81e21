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
#include <drelm/async.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/moduleparam.h>
#include <drelm/notifier.h>
#include <drelm/proc_fs.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/stop_machine.h>
#include <drelm/uaccess.h>
#include <asm/barrier.h>
#include <asm/module.h>
#include "module_internal.h"

extern "C" {

constinit list_head modules = LIST_HEAD_INIT(modules);
// The loader widens these as it allocates module regions.
unsigned long module_addr_min = -1UL, module_addr_max = 0;
DEFINE_MUTEX(module_mutex);
int modules_disabled;

// The name of the most recently unloaded module, for oops reports.
static char last_unloaded_module[MODULE_NAME_LEN + 1];

}  // extern "C"
// The loader's wait queue and notifier chain live with the loader.
extern blocking_notifier_head module_notify_list;
extern "C" {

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

module* find_module_all(const char* name, bool even_unformed)
{
    for (module* mod : list_entries(&modules, &module::list)) {
        if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (strcmp(mod->name, name) == 0)
            return mod;
    }
    return nullptr;
}

module* find_module(const char* name) { return find_module_all(name, false); }

void __module_put_and_exit(module* mod, long code)
{
    module_put(mod);
    do_exit(code);
}

int ref_module(module* a, module* b)
{
    if (!b)
        return 0;
    for (module_use* use : list_entries(&b->users_list, &module_use::users_node)) {
        if (use->user == a)
            return 0;
    }
    if (b->state == MODULE_STATE_COMING)
        return -EBUSY;
    if (b->state == MODULE_STATE_GOING)
        return -ENOENT;

    __module_get(b);
    auto* use = static_cast<module_use*>(kmalloc(sizeof(module_use), GFP_ATOMIC));
    if (!use) {
        printk(KERN_WARNING "%s: out of memory loading\n", a->name);
        module_put(b);
        return -ENOMEM;
    }
    use->user = a;
    use->used = b;
    list_add(&use->users_node, &b->users_list);
    list_add(&use->uses_node, &a->uses_list);
    return 0;
}

}  // extern "C"

void drop_module_uses(module* mod)
{
    list_head* pos = mod->uses_list.next;
    while (pos != &mod->uses_list) {
        module_use* use = container_of(pos, module_use, uses_node);
        pos = pos->next;
        module_put(use->used);
        list_del(&use->users_node);
        list_del(&use->uses_node);
        kfree(use);
    }
}

namespace {

struct stopref {
    module* mod;
    int flags;
    int* forced;
};

// Runs with every other CPU stopped: no get can slip in between the test
// of the count and the change of state.
int try_stop_module_locked(void* arg)
{
    auto* sref = static_cast<stopref*>(arg);
    if (module_refcount(sref->mod) != 0)
        return -EWOULDBLOCK;
    sref->mod->state = MODULE_STATE_GOING;
    return 0;
}

int try_stop_module(module* mod, int flags)
{
    if (flags & O_NONBLOCK) {
        stopref sref = {mod, flags, nullptr};
        return stop_machine(try_stop_module_locked, &sref, nullptr);
    }
    mod->state = MODULE_STATE_GOING;
    synchronize_sched();
    return 0;
}

void wait_for_zero_refcount(module* mod)
{
    mutex_unlock(&module_mutex);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (module_refcount(mod) == 0)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    mutex_lock(&module_mutex);
}

int unlink_module_stopped(void* arg)
{
    list_del_rcu(&static_cast<module*>(arg)->list);
    return 0;
}

}  // namespace

extern "C" {

void free_module(module* mod)
{
    mod_sysfs_teardown(mod);
    mod->state = MODULE_STATE_UNFORMED;
    module_arch_cleanup(mod);

    mutex_lock(&module_mutex);
    drop_module_uses(mod);
    mutex_unlock(&module_mutex);
    free_percpu(mod->refptr);
    mod->refptr = nullptr;

    destroy_params(mod->kp, mod->num_kp);

    // Readers walk the list without the mutex.
    mutex_lock(&module_mutex);
    stop_machine(unlink_module_stopped, mod, nullptr);
    mutex_unlock(&module_mutex);

    kfree(mod->args);
    module_free_regions(mod);
}

long sys_delete_module(const char* name_user, unsigned int flags)
{
    char name[MODULE_NAME_LEN];

    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
        return -EFAULT;
    name[MODULE_NAME_LEN - 1] = '\0';

    if (mutex_lock_interruptible(&module_mutex) != 0)
        return -EINTR;

    module* mod = find_module(name);
    int ret;
    if (!mod) {
        ret = -ENOENT;
        goto out;
    }
    if (!list_empty(&mod->users_list)) {
        ret = -EWOULDBLOCK;
        goto out;
    }
    if (mod->state != MODULE_STATE_LIVE) {
        ret = -EBUSY;
        goto out;
    }
    // Without an exit function a module that has an init cannot go.
    if (mod->init && !mod->exit) {
        ret = -EBUSY;
        goto out;
    }

    mod->unloader = current;
    ret = try_stop_module(mod, flags);
    if (ret != 0)
        goto out;
    if (module_refcount(mod) != 0)
        wait_for_zero_refcount(mod);

    mutex_unlock(&module_mutex);
    if (mod->exit)
        mod->exit();
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    async_synchronize_full();
    strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
    free_module(mod);
    return 0;
out:
    mutex_unlock(&module_mutex);
    return ret;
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

namespace {

void* m_start(seq_file*, loff_t* pos)
{
    mutex_lock(&module_mutex);
    return seq_list_start(&modules, *pos);
}

void* m_next(seq_file*, void* p, loff_t* pos) { return seq_list_next(p, &modules, pos); }

void m_stop(seq_file*, void*) { mutex_unlock(&module_mutex); }

void print_unload_info(seq_file* m, module* mod)
{
    bool printed_something = false;
    seq_printf(m, " %lu ", module_refcount(mod));
    for (module_use* use : list_entries(&mod->users_list, &module_use::users_node)) {
        printed_something = true;
        seq_printf(m, "%s,", use->user->name);
    }
    if (mod->init && !mod->exit) {
        printed_something = true;
        seq_printf(m, "[permanent],");
    }
    if (!printed_something)
        seq_printf(m, "-");
}

int m_show(seq_file* m, void* p)
{
    module* mod = list_entry((list_head*)p, module, list);
    char buf[8];

    if (mod->state == MODULE_STATE_UNFORMED)
        return 0;
    seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
    print_unload_info(m, mod);
    seq_printf(m, " %s", mod->state == MODULE_STATE_GOING    ? "Unloading"
                         : mod->state == MODULE_STATE_COMING ? "Loading"
                                                             : "Live");
    seq_printf(m, " 0x%pK", mod->module_core);
    if (mod->taints)
        seq_printf(m, " %s", module_flags(mod, buf));
    seq_printf(m, "\n");
    return 0;
}

const seq_operations modules_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

int modules_open(inode*, file* f) { return seq_open(f, &modules_op); }

const file_operations proc_modules_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = modules_open,
    .release = seq_release,
};

}  // namespace

static int __init proc_modules_init(void)
{
    proc_create("modules", 0, nullptr, &proc_modules_operations);
    return 0;
}
device_initcall(proc_modules_init);
