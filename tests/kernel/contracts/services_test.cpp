// Entry points of later services as start-up, fork, exit and the system
// calls reach them: module references, log dumpers, the reboot call's
// guards, personalities, interval timers, namespace sets, semaphore undo
// lists and the out-of-memory badness of exempt tasks.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/ipc_namespace.h>
#include <drelm/kmsg_dump.h>
#include <drelm/module.h>
#include <drelm/nsproxy.h>
#include <drelm/oom.h>
#include <drelm/percpu.h>
#include <drelm/personality.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <asm/atomic.h>
#include <drelm/posix-timers.h>

namespace {

int dumps;
int lines_seen;

void count_dump(kmsg_dumper* dumper, kmsg_dump_reason)
{
    char line[128];
    size_t len;
    dumps++;
    while (kmsg_dump_get_line(dumper, false, line, sizeof(line), &len))
        lines_seen++;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, module, references_of_a_module)
{
    KEXPECT_TRUE(try_module_get(nullptr));
    __module_get(nullptr);
    module_put(nullptr);

    module* mod = static_cast<module*>(kzalloc(sizeof(module), GFP_KERNEL));
    KASSERT_NE(mod, nullptr);
    mod->refptr = alloc_percpu(module_ref);
    KASSERT_NE(mod->refptr, nullptr);
    strcpy(mod->name, "fake");
    mod->state = MODULE_STATE_LIVE;

    KEXPECT_TRUE(try_module_get(mod));
    __module_get(mod);
    KEXPECT_EQ(module_refcount(mod), 2ul);
    module_put(mod);
    KEXPECT_EQ(module_refcount(mod), 1ul);

    // A going module takes no new references.
    mod->state = MODULE_STATE_GOING;
    KEXPECT_FALSE(try_module_get(mod));
    module_put(mod);
    KEXPECT_EQ(module_refcount(mod), 0ul);

    KEXPECT_EQ(find_module("fake"), nullptr);
    free_percpu(mod->refptr);
    kfree(mod);
}

KTEST_STAGE(KTEST_LATE, kmsg_dump, dumpers_by_reason)
{
    kmsg_dumper dumper = {};
    dumper.dump = count_dump;

    kmsg_dumper no_callback = {};
    KEXPECT_EQ(kmsg_dump_register(&no_callback), -EINVAL);
    KASSERT_EQ(kmsg_dump_register(&dumper), 0);
    KEXPECT_EQ(kmsg_dump_register(&dumper), -EBUSY);

    dumps = lines_seen = 0;
    printk(KERN_INFO "kmsg_dump test line\n");
    kmsg_dump(KMSG_DUMP_OOPS);
    KEXPECT_EQ(dumps, 1);
    KEXPECT_GT(lines_seen, 0);
    KEXPECT_FALSE(dumper.active);

    // Restarts are dumped only when asked for.
    kmsg_dump(KMSG_DUMP_RESTART);
    KEXPECT_EQ(dumps, 1);

    // A dumper limited to panics skips oopses.
    dumper.max_reason = KMSG_DUMP_PANIC;
    kmsg_dump(KMSG_DUMP_OOPS);
    KEXPECT_EQ(dumps, 1);

    // Outside a dump the iterator yields nothing.
    char line[64];
    size_t len = 99;
    KEXPECT_FALSE(kmsg_dump_get_line(&dumper, false, line, sizeof(line), &len));
    KEXPECT_EQ(len, 0u);

    KEXPECT_EQ(kmsg_dump_unregister(&dumper), 0);
    KEXPECT_EQ(kmsg_dump_unregister(&dumper), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, reboot, guard_words_and_ctrl_alt_del)
{
    struct {
        unsigned int magic1, magic2, cmd;
        long expected;
    } const cases[] = {
        {0x12345678, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, -EINVAL},
        {REBOOT_MAGIC1, 1, REBOOT_CMD_CAD_ON, -EINVAL},
        {REBOOT_MAGIC1, REBOOT_MAGIC2, 0x11111111, -EINVAL},
        {REBOOT_MAGIC1, REBOOT_MAGIC2A, REBOOT_CMD_CAD_OFF, 0},
        {REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_ON, 0},
        {REBOOT_MAGIC1, REBOOT_MAGIC2C, REBOOT_CMD_CAD_OFF, 0},
    };
    int saved = C_A_D;
    for (const auto& c : cases)
        KEXPECT_EQ(sys_reboot(c.magic1, c.magic2, c.cmd, nullptr), c.expected);
    KEXPECT_EQ(C_A_D, 0);
    KEXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, nullptr), 0);
    KEXPECT_EQ(C_A_D, 1);
    C_A_D = saved;
}

KTEST_STAGE(KTEST_LATE, personality, query_and_default_domain)
{
    unsigned int old = current->persona;
    KEXPECT_EQ(sys_personality(0xffffffff), (long)old);
    KEXPECT_EQ(current->persona, old);

    // The name calls' flag keeps the default domain (low byte 0).
    KEXPECT_EQ(sys_personality(UNAME26), (long)old);
    KEXPECT_EQ(current->persona, (unsigned int)UNAME26);
    KEXPECT_EQ(current_thread_info()->exec_domain, &default_exec_domain);
    sys_personality(old);
    KEXPECT_EQ(current->persona, old);
}

KTEST_STAGE(KTEST_LATE, itimer, values_and_alarm)
{
    itimerval bad = {};
    bad.it_value.tv_usec = 1000000;
    KEXPECT_EQ(do_setitimer(0, &bad, nullptr), -EINVAL);
    bad.it_value.tv_usec = 0;
    bad.it_interval.tv_sec = -1;
    KEXPECT_EQ(do_setitimer(1, &bad, nullptr), -EINVAL);
    itimerval v;
    KEXPECT_EQ(do_getitimer(3, &v), -EINVAL);

    // No alarm pending: 0; a pending one reports its seconds.
    KEXPECT_EQ(alarm_setitimer(0), 0u);
    KEXPECT_EQ(alarm_setitimer(5), 0u);
    KEXPECT_EQ(do_getitimer(0, &v), 0);
    KEXPECT_LE(v.it_value.tv_sec, 5);
    KEXPECT_GT(v.it_value.tv_sec * 1000000 + v.it_value.tv_usec, 4000000);
    KEXPECT_EQ(alarm_setitimer(0), 5u);
    KEXPECT_EQ(do_getitimer(0, &v), 0);
    KEXPECT_EQ(v.it_value.tv_sec, 0);
    KEXPECT_EQ(v.it_value.tv_usec, 0);

    // A virtual timer reports at least what was left on it.
    itimerval virt = {};
    virt.it_value.tv_sec = 2;
    KEXPECT_EQ(do_setitimer(1, &virt, nullptr), 0);
    KEXPECT_EQ(do_getitimer(1, &v), 0);
    KEXPECT_GT(v.it_value.tv_sec * 1000 + v.it_value.tv_usec / 1000, 1900);
    itimerval off = {};
    itimerval old;
    KEXPECT_EQ(do_setitimer(1, &off, &old), 0);
    KEXPECT_GT(old.it_value.tv_sec * 1000 + old.it_value.tv_usec / 1000, 1900);
}

KTEST_STAGE(KTEST_LATE, nsproxy, only_mount_namespaces_are_new)
{
    task_struct* fake = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    KASSERT_NE(fake, nullptr);
    fake->ns_set = current->ns_set;
    fake->object_cred = current->object_cred;
    fake->fs_ctx = current->fs_ctx;
    int count = atomic_read(&current->ns_set->ns_count);

    // Without new-namespace flags the set is shared.
    KEXPECT_EQ(copy_namespaces(0, fake), 0);
    KEXPECT_EQ(fake->ns_set, current->ns_set);
    KEXPECT_EQ(atomic_read(&current->ns_set->ns_count), count + 1);
    atomic_dec(&current->ns_set->ns_count);

    struct {
        unsigned long flags;
        int expected;
    } const refused[] = {
        {0x04000000, -EINVAL},               // host names
        {0x20000000, -EINVAL},               // process ids
        {0x40000000, -EINVAL},               // networks
        {0x08000000 | 0x00040000, -EINVAL},  // IPC with shared undo lists
    };
    for (const auto& c : refused) {
        KEXPECT_EQ(copy_namespaces(c.flags, fake), c.expected);
        KEXPECT_EQ(atomic_read(&current->ns_set->ns_count), count);
    }
    kfree(fake);
}

KTEST_STAGE(KTEST_LATE, ipc, shared_undo_lists)
{
    task_struct* child = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    KASSERT_NE(child, nullptr);
    sem_undo_list* saved = current->sysv_undo;
    current->sysv_undo = nullptr;

    KEXPECT_EQ(copy_semundo(0, child), 0);
    KEXPECT_EQ(child->sysv_undo, nullptr);
    KEXPECT_EQ(copy_semundo(0x00040000, child), 0);
    KASSERT_NE(child->sysv_undo, nullptr);
    KEXPECT_EQ(child->sysv_undo, current->sysv_undo);
    KEXPECT_EQ(atomic_read(&child->sysv_undo->refcnt), 2);

    exit_sem(child);
    KEXPECT_EQ(child->sysv_undo, nullptr);
    KEXPECT_EQ(atomic_read(&current->sysv_undo->refcnt), 1);
    exit_sem(current);
    KEXPECT_EQ(current->sysv_undo, nullptr);
    current->sysv_undo = saved;
    kfree(child);
}

KTEST_STAGE(KTEST_LATE, oom, exempt_tasks_score_zero)
{
    // Kernel threads and process 1 are never chosen.
    KEXPECT_EQ(oom_badness(current, 1000), 0ul);
    task_struct* init = find_task_by_vpid(1);
    if (init)
        KEXPECT_EQ(oom_badness(init, 1000), 0ul);
}
