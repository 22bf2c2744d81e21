// System-core operations: shut down last registered first.
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/syscore_ops.h>

// Keeps a mutex-guarded list of syscore_ops, linked through the node embedded in each, and runs
// their shutdown hooks with that mutex held, so a hook that registers or unregisters ops would
// deadlock.
extern "C" bool initcall_debug;

static LIST_HEAD(syscore_ops_list);
static DEFINE_MUTEX(syscore_ops_lock);

extern "C" void register_syscore_ops(syscore_ops* ops)
{
    mutex_lock(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
    mutex_unlock(&syscore_ops_lock);
}

extern "C" void unregister_syscore_ops(syscore_ops* ops)
{
    mutex_lock(&syscore_ops_lock);
    list_del(&ops->node);
    mutex_unlock(&syscore_ops_lock);
}

extern "C" void syscore_shutdown(void)
{
    mutex_lock(&syscore_ops_lock);
    // Registration appends at the tail, so following prev from the head visits A, B, C as C, B, A.
    for (list_head* l = syscore_ops_list.prev; l != &syscore_ops_list; l = l->prev) {
        syscore_ops* ops = container_of(l, syscore_ops, node);
        if (ops->shutdown) {
            if (initcall_debug)
                printk(KERN_INFO "PM: Calling %pF\n", (void*)ops->shutdown);
            ops->shutdown();
        }
    }
    mutex_unlock(&syscore_ops_lock);
}
