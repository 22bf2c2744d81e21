// Restart, halt and power-off: the reboot call, the kernel's own
// sequences that tell interested code, stop user-mode helpers and shut the
// devices down before handing over to the platform, the Ctrl-Alt-Del
// policy and the orderly power-off through a user program.
#include <drelm/reboot.h>
#include <drelm/argv_split.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/kmsg_dump.h>
#include <drelm/mutex.h>
#include <drelm/notifier.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/workqueue.h>
#include <drelm/writeback.h>
#include <asm/uaccess.h>
#include <drelm/device.h>
#include <drelm/kmod.h>
#include <drelm/syscore_ops.h>

extern "C" {

// Takes the machine down in a fixed order: notifiers, system state, user-mode helpers, devices,
// core system operations, the final log dump and then the platform call. sys_reboot checks the
// caller and picks a sequence under reboot_mutex, while Ctrl-Alt-Del and orderly_poweroff get
// there through work items. emergency_restart skips everything but the dump.
BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);

// 1: Ctrl-Alt-Del restarts at once; 0: it signals cad_pid.
int C_A_D = 1;
pid* cad_pid;

char poweroff_cmd[POWEROFF_CMD_PATH_LEN] = "/sbin/poweroff";
void (*pm_power_off_prepare)(void);
}

namespace {

DEFINE_MUTEX(reboot_mutex);

// User-mode helpers are refused for good once the system is going down.
constexpr int UMH_DISABLED = 2;

// The order matters: notifiers run while helpers and devices still work, and helpers are refused
// before device_shutdown so that no new program starts against devices going away.
void kernel_shutdown_prepare(unsigned long event, system_states state)
{
    blocking_notifier_call_chain(&reboot_notifier_list, event, nullptr);
    system_state = state;
    __usermodehelper_disable(UMH_DISABLED);
    device_shutdown();
}

void kernel_restart_prepare(char* cmd)
{
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
    __usermodehelper_disable(UMH_DISABLED);
    device_shutdown();
}

void run_syscore_shutdown()
{
    syscore_shutdown();
}

void deferred_cad(work_struct*) { kernel_restart(nullptr); }
DECLARE_WORK(cad_work, deferred_cad);

// Nothing sets this back to false, so after one forced request a later orderly_poweroff(false) is
// forced too.
bool poweroff_force;

int __orderly_poweroff(void)
{
    static char* envp[] = {const_cast<char*>("HOME=/"),
                           const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr};
    int argc;
    char** argv = argv_split(GFP_KERNEL, poweroff_cmd, &argc);
    if (!argv) {
        printk(KERN_WARNING "%s failed to allocate memory for \"%s\"\n", __func__, poweroff_cmd);
        return -ENOMEM;
    }
    // UMH_WAIT_EXEC waits until the program has been started, not until it ends, so argv can be
    // freed right after. A result of 0 means that the command began, not that the power-off
    // succeeded.
    int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

void poweroff_work_func(work_struct*)
{
    bool force = poweroff_force;

    if (__orderly_poweroff() && force) {
        printk(KERN_WARNING "Failed to start orderly shutdown: forcing the issue\n");
        emergency_sync();
        kernel_power_off();
    }
}
DECLARE_WORK(poweroff_work, poweroff_work_func);

}  // namespace

extern "C" {

int register_reboot_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

void kernel_restart(char* cmd)
{
    kernel_restart_prepare(cmd);
    run_syscore_shutdown();
    if (!cmd)
        printk(KERN_EMERG "Restarting system.\n");
    else
        printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
    // Comes after the final message so that the dump includes it.
    kmsg_dump(KMSG_DUMP_RESTART);
    machine_restart(cmd);
}

void kernel_halt(void)
{
    kernel_shutdown_prepare(SYS_HALT, SYSTEM_HALT);
    run_syscore_shutdown();
    printk(KERN_EMERG "System halted.\n");
    kmsg_dump(KMSG_DUMP_HALT);
    machine_halt();
}

void kernel_power_off(void)
{
    kernel_shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF);
    // The platform hook is optional. It runs once the devices are down but before the core system
    // operations stop.
    if (pm_power_off_prepare)
        pm_power_off_prepare();
    run_syscore_shutdown();
    printk(KERN_EMERG "Power down.\n");
    kmsg_dump(KMSG_DUMP_POWEROFF);
    machine_power_off();
}

// Restarts without telling anybody: the caller cannot trust the system
// any longer.
void emergency_restart(void)
{
    kmsg_dump(KMSG_DUMP_EMERG);
    machine_restart(nullptr);
}

// Called from the keyboard's interrupt handler: only queue or signal.
void ctrl_alt_del(void)
{
    // kernel_restart runs a blocking notifier chain and may sleep, which an interrupt handler must
    // not do, hence the work item.
    if (C_A_D)
        schedule_work(&cad_work);
    else
        kill_pid(cad_pid, SIGINT, 1);
}

int orderly_poweroff(bool force)
{
    // Set before the work is queued so that the worker sees it. The return value of 0 says only
    // that the request was handed over.
    if (force)
        poweroff_force = true;
    schedule_work(&poweroff_work);
    return 0;
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, void* arg)
{
    char buffer[256];
    int ret = 0;

    if (!ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_BOOT))
        return -EPERM;

    if ((unsigned)magic1 != REBOOT_MAGIC1 ||
        ((unsigned)magic2 != REBOOT_MAGIC2 && (unsigned)magic2 != REBOOT_MAGIC2A &&
         (unsigned)magic2 != REBOOT_MAGIC2B && (unsigned)magic2 != REBOOT_MAGIC2C))
        return -EINVAL;

    // Without a platform power-off handler the request becomes a halt, so the notifiers also see
    // SYS_HALT.
    if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
        cmd = REBOOT_CMD_HALT;

    mutex_lock(&reboot_mutex);
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
        break;

    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        break;

    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        break;

    case REBOOT_CMD_HALT:
        kernel_halt();
        // Reached if the platform call returns. do_exit does not come back, so control never falls
        // into the next case.
        do_exit(0);

    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
        do_exit(0);

    case REBOOT_CMD_RESTART2:
        if (strncpy_from_user(&buffer[0], static_cast<const char*>(arg), sizeof(buffer) - 1) < 0) {
            ret = -EFAULT;
            break;
        }
        // strncpy_from_user adds no terminator when it hits the limit. A 300-character string
        // fills bytes 0 to 254, and this line ends it at 255.
        buffer[sizeof(buffer) - 1] = '\0';
        kernel_restart(buffer);
        break;

    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&reboot_mutex);
    return ret;
}

}  // extern "C"
