// Execution domains.  The default one serves personality 0 and maps every
// signal to itself; others may register for a range of personalities.
#include <drelm/personality.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/signal.h>
#include <drelm/spinlock.h>
#include <asm/thread_info.h>
#include <drelm/export.h>

namespace {

// Declared ahead: default_handler and default_exec_domain refer to each other.
void default_handler(int segment, pt_regs* regp);

unsigned long ident_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

DEFINE_RWLOCK(exec_domains_lock);

}  // namespace

extern "C" {
exec_domain default_exec_domain = {
    .name = "Drelm",
    .handler = default_handler,
    .pers_low = 0,
    .pers_high = 0,
    .signal_map = ident_map,
    .signal_invmap = ident_map,
};
}

namespace {

exec_domain* exec_domains = &default_exec_domain;

// A system call of a foreign convention: back to personality 0, and to
// that domain's handler when it has another one.
void default_handler(int segment, pt_regs* regp)
{
    if (current->persona != 0)
        __set_personality(0);

    handler_t h = current_thread_info()->exec_domain->handler;
    if (h != default_handler) {
        h(segment, regp);
        return;
    }
    send_sig(SIGSEGV, current, 1);
}

exec_domain* find_domain(unsigned int pers)
{
    unsigned int low = personality(pers);

    read_lock(&exec_domains_lock);
    for (exec_domain* ep = exec_domains; ep; ep = ep->next) {
        if (low >= ep->pers_low && low <= ep->pers_high && try_module_get(ep->module)) {
            read_unlock(&exec_domains_lock);
            return ep;
        }
    }
    read_unlock(&exec_domains_lock);
    return nullptr;
}

exec_domain* lookup_exec_domain(unsigned int pers)
{
    exec_domain* ep = find_domain(pers);
    if (ep)
        return ep;

    // A module may serve the personality; ask for it once.
    request_module("personality-%d", personality(pers));
    ep = find_domain(pers);
    return ep ? ep : &default_exec_domain;
}

int execdomains_proc_show(seq_file* m, void*)
{
    read_lock(&exec_domains_lock);
    for (exec_domain* e = exec_domains; e; e = e->next)
        seq_printf(m, "%d-%d\t%-16s\t[%s]\n", e->pers_low, e->pers_high, e->name,
                   e->module ? e->module->name : "kernel");
    read_unlock(&exec_domains_lock);
    return 0;
}

int execdomains_proc_open(inode*, file* f) { return single_open(f, execdomains_proc_show, nullptr); }

const file_operations execdomains_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = execdomains_proc_open,
    .release = single_release,
};

int __init proc_execdomains_init(void)
{
    proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
    return 0;
}
module_init(proc_execdomains_init);

}  // namespace

extern "C" {

int register_exec_domain(exec_domain* ed)
{
    if (!ed)
        return -EINVAL;
    if (ed->next)
        return -EBUSY;

    int err = -EBUSY;
    write_lock(&exec_domains_lock);
    exec_domain* tmp;
    for (tmp = exec_domains; tmp; tmp = tmp->next) {
        if (tmp == ed)
            break;
    }
    if (!tmp) {
        ed->next = exec_domains;
        exec_domains = ed;
        err = 0;
    }
    write_unlock(&exec_domains_lock);
    return err;
}

int unregister_exec_domain(exec_domain* ed)
{
    write_lock(&exec_domains_lock);
    for (exec_domain** epp = &exec_domains; *epp; epp = &(*epp)->next) {
        if (ed == *epp) {
            *epp = ed->next;
            ed->next = nullptr;
            write_unlock(&exec_domains_lock);
            return 0;
        }
    }
    write_unlock(&exec_domains_lock);
    return -EINVAL;
}

int __set_personality(unsigned int personality)
{
    exec_domain* oep = current_thread_info()->exec_domain;

    current_thread_info()->exec_domain = lookup_exec_domain(personality);
    current->persona = personality;
    module_put(oep->module);
    return 0;
}

long sys_personality(unsigned int personality)
{
    unsigned int old = current->persona;

    if (personality != 0xffffffff && personality != old)
        __set_personality(personality);
    return old;
}

}  // extern "C"

EXPORT_SYMBOL(register_exec_domain);
EXPORT_SYMBOL(unregister_exec_domain);
