// The start-up sequence: from the entry routine to the first program.
#include <drelm/root_dev.h>
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/moduleparam.h>
#include <drelm/string.h>
#include <drelm/cpumask.h>
#include <drelm/binfmts.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/elevator.h>
#include <drelm/completion.h>
#include <drelm/jiffies.h>
#include <drelm/kstrtox.h>
#include <drelm/pid.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/gfp.h>
#include <drelm/idr.h>
#include <drelm/mm.h>
#include <drelm/radix-tree.h>
#include <drelm/percpu.h>
#include <drelm/rcupdate.h>
#include <drelm/smp.h>
#include <drelm/extable.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>
#include <drelm/softirq.h>
#include <drelm/hrtimer.h>
#include <drelm/irq.h>
#include <drelm/sched_clock.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/smp-ops.h>
#include <drelm/cpu.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/blkdev.h>
#include <drelm/buffer_head.h>
#include <drelm/key.h>
#include <drelm/kthread.h>
#include <drelm/reboot.h>
#include <drelm/rmap.h>
#include <drelm/shmem_fs.h>
#include <drelm/signal.h>
#include <drelm/writeback.h>
#include <drelm/sprintf.h>
#include <asm/traps.h>
#include <asm/time.h>
#include <asm/delay.h>
#include <drelm/kmod.h>
#include <drelm/file.h>
#include <drelm/async.h>
#include <drelm/device.h>

extern "C" {
extern const char drelm_banner[];

// Firmware arguments, kept by the entry routine.
unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;
u32 vlb_handle __initdata, vlb_entry __initdata, vlb_seal __initdata;
unsigned long kernelsp[2];

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char* saved_command_line;
enum system_states system_state;
bool early_boot_irqs_disabled;
}

static char* static_command_line;
static char saved_command_line_buf[COMMAND_LINE_SIZE];
static char static_command_line_buf[COMMAND_LINE_SIZE];

static int __init do_early_param(char* param, char* val, const char*)
{
    for (const setup_param* p = __setup_start; p < __setup_end; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0)
                printk(KERN_WARNING "Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

extern "C" void __init parse_early_options(char* cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, do_early_param);
}

extern "C" void __init parse_early_param(void)
{
    static bool done __initdata;
    static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;
    if (done)
        return;
    strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = true;
}

static void __init setup_command_line(char* command_line)
{
    saved_command_line = saved_command_line_buf;
    static_command_line = static_command_line_buf;
    strcpy(saved_command_line, boot_command_line);
    strcpy(static_command_line, command_line);
}

static int __init loglevel(char* str)
{
    int newlevel;
    if (!str || !get_option(&str, &newlevel))
        return -EINVAL;
    console_loglevel = newlevel;
    return 0;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char*)
{
    console_loglevel = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char*)
{
    console_loglevel = 10;
    return 0;
}
early_param("debug", debug_kernel);


// First-program arguments and environment; the option pass fills them.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
extern "C" {
const char* argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char* envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=drelm", nullptr};
char* execute_command;
char* ramdisk_execute_command;
}
static const char* panic_later;
static const char* panic_param;

extern "C" {
unsigned int reset_devices;
// The built-in module parameters: 16-byte records placed by the linker.
extern const char __start___param[], __stop___param[];
}

static const kernel_param* builtin_params(void)
{
    return reinterpret_cast<const kernel_param*>(__start___param);
}
static unsigned nr_builtin_params(void) { return (__stop___param - __start___param) / 16; }

static int __init set_reset_devices(char*)
{
    reset_devices = 1;
    return 1;
}
__setup("reset_devices", set_reset_devices);

static int __init init_setup(char* str)
{
    execute_command = str;
    // Words before "init=" were meant for the default program; drop them.
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char* str)
{
    ramdisk_execute_command = str;
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}
__setup("rdinit=", rdinit_setup);

// Puts back the "=" that the parser wrote a NUL over; a quoted value is
// moved over its opening quote.
static int __init repair_env_string(char* param, char* val, const char*)
{
    if (val) {
        if (val == param + strlen(param) + 1) {
            val[-1] = '=';
        } else if (val == param + strlen(param) + 2) {
            val[-2] = '=';
            memmove(val - 1, val, strlen(val) + 1);
        } else {
            BUG();
        }
    }
    return 0;
}

static bool __init obsolete_checksetup(char* line)
{
    bool had_early_param = false;
    for (const setup_param* p = __setup_start; p < __setup_end; p++) {
        int n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            // Already handled in the early pass; a prefix match is not enough.
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
    }
    return had_early_param;
}

// Words that are no built-in module parameter: boot options, or arguments
// and environment of the first program.
static int __init unknown_bootoption(char* param, char* val, const char* doing)
{
    repair_env_string(param, val, doing);
    if (obsolete_checksetup(param))
        return 0;
    // A parameter of a module that is not built in.
    if (strchr(param, '.') && (!val || strchr(param, '.') < val))
        return 0;
    if (panic_later)
        return 0;

    if (val) {
        unsigned i;
        for (i = 0; envp_init[i]; i++) {
            if (i == MAX_INIT_ENVS) {
                panic_later = "Too many boot env vars at `%s'";
                panic_param = param;
            }
            if (!strncmp(param, envp_init[i], val - param))
                break;
        }
        envp_init[i] = param;
    } else {
        unsigned i;
        for (i = 0; argv_init[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                panic_later = "Too many boot init vars at `%s'";
                panic_param = param;
            }
        }
        argv_init[i] = param;
    }
    return 0;
}

// The delay loop.
extern "C" {
unsigned long preset_lpj;
unsigned long cpu_loops_per_jiffy[NR_CPUS];
}

static int __init lpj_setup(char* str)
{
    preset_lpj = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("lpj=", lpj_setup);

extern "C" unsigned long __weak calibrate_delay_is_known(void) { return 0; }

#define LPS_PREC 8

static unsigned long __init calibrate_delay_converge(void)
{
    unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
    int trials = 0, band = 0, trial_in_band = 0;

    lpj = (1 << 12);
    // Wait for the start of a tick, then count how many loop units fit.
    ticks = jiffies;
    while (ticks == jiffies)
        ;
    ticks = jiffies;
    do {
        if (++trial_in_band == (1 << band)) {
            ++band;
            trial_in_band = 0;
        }
        __delay(lpj * band);
        trials += band;
    } while (ticks == jiffies);
    // The count is a clear underestimate: the last trial did not finish.
    trials -= band;
    loopadd_base = lpj * band;
    lpj_base = lpj * trials;

recalibrate:
    lpj = lpj_base;
    loopadd = loopadd_base;
    chop_limit = lpj >> LPS_PREC;
    while (loopadd > chop_limit) {
        lpj += loopadd;
        ticks = jiffies;
        while (ticks == jiffies)
            ;
        ticks = jiffies;
        __delay(lpj);
        if (jiffies != ticks)
            lpj -= loopadd;
        loopadd >>= 1;
    }
    // Every trial fitted: the first estimate was far too low.
    if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
        lpj_base = lpj;
        loopadd_base <<= 2;
        goto recalibrate;
    }
    return lpj;
}

static bool printed;

extern "C" void calibrate_delay(void)
{
    unsigned long lpj;
    int this_cpu = smp_processor_id();

    if (cpu_loops_per_jiffy[this_cpu]) {
        lpj = cpu_loops_per_jiffy[this_cpu];
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
        ;
    } else {
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop... ");
        lpj = calibrate_delay_converge();
    }
    cpu_loops_per_jiffy[this_cpu] = lpj;
    if (!printed)
        printk(KERN_CONT "%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100,
               lpj);
    loops_per_jiffy = lpj;
    printed = true;
}

// Initcalls: the pre-SMP entries, then levels 0 to 7, each level's
// built-in parameters parsed just before it runs.
static initcall_t* initcall_levels[] __initdata = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

static const char* initcall_level_names[] __initdata = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

extern "C" {
bool initcall_debug;
}
core_param(initcall_debug, initcall_debug, bool, 0644);

extern "C" int do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    char msgbuf[64];
    int ret;

    if (initcall_debug) {
        printk(KERN_DEBUG "calling  %pF @ %i\n", (void*)fn, task_pid_nr(current));
        s64 start = ktime_get_ns();
        ret = fn();
        s64 end = ktime_get_ns();
        printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", (void*)fn, ret,
               (long long)((end - start) >> 10));
    } else {
        ret = fn();
    }

    msgbuf[0] = 0;
    if (ret && ret != -ENODEV && initcall_debug)
        snprintf(msgbuf, sizeof(msgbuf), "error code %d ", ret);
    if (preempt_count() != count) {
        strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        preempt_count_ref() = count;
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    if (msgbuf[0])
        printk("initcall %pF returned with %s\n", (void*)fn, msgbuf);
    return ret;
}

static void __init do_initcall_level(int level)
{
    strcpy(static_command_line, saved_command_line);
    parse_args(initcall_level_names[level], static_command_line, builtin_params(), nr_builtin_params(), level,
               level, repair_env_string);
    for (initcall_t* fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(*fn);
}

static void __init do_initcalls(void)
{
    for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
        do_initcall_level(level);
}

static void __init do_pre_smp_initcalls(void)
{
    for (initcall_t* fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(*fn);
}

extern "C" void __init load_default_modules(void) { load_default_elevator_module(); }

extern "C" task_struct* kthreadd_task;
task_struct* kthreadd_task;
static DECLARE_COMPLETION(kthreadd_done);

static int run_init_process(const char* init_filename)
{
    argv_init[0] = init_filename;
    return do_execve(init_filename, argv_init, envp_init);
}

static void __init kernel_init_freeable(void)
{
    wait_for_completion(&kthreadd_done);

    gfp_allowed_mask = 0x1ffffff;
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    cad_pid = task_pid(current);

    smp_prepare_cpus(setup_max_cpus);
    do_pre_smp_initcalls();
    smp_init();
    sched_init_smp();

    usermodehelper_init();
    shmem_init();
    driver_init();
    init_irq_proc();
    __usermodehelper_set_disable_depth(0);
    do_initcalls();

    if (sys_open("/dev/console", O_RDWR, 0) < 0)
        printk(KERN_WARNING "Warning: unable to open an initial console.\n");
    sys_dup(0);
    sys_dup(0);

    if (!ramdisk_execute_command)
        ramdisk_execute_command = const_cast<char*>("/init");
    if (sys_access(ramdisk_execute_command, 0) != 0) {
        ramdisk_execute_command = nullptr;
        prepare_namespace();
    }
    load_default_modules();
}

static int __ref kernel_init(void*)
{
    kernel_init_freeable();
    async_synchronize_full();
    free_initmem();
    system_state = SYSTEM_RUNNING;
    flush_delayed_fput();
    // The start-up log goes out before the first program writes to the
    // console: a slow console's backlog would otherwise run into its lines.
    console_lock();
    console_unlock();

    if (ramdisk_execute_command) {
        if (!run_init_process(ramdisk_execute_command))
            return 0;
        printk(KERN_WARNING "Failed to execute %s\n", ramdisk_execute_command);
    }
    if (execute_command) {
        if (!run_init_process(execute_command))
            return 0;
        printk(KERN_WARNING "Failed to execute %s.  Attempting defaults...\n", execute_command);
    }
    if (!run_init_process("/sbin/init") || !run_init_process("/etc/init") ||
        !run_init_process("/bin/init") || !run_init_process("/bin/sh"))
        return 0;
    panic("No init found.  Try passing init= option to kernel. See Drelm Documentation/init.txt for guidance.");
}

// The boot CPU splits into process 1 and kthreadd, then becomes its idle task.
// The test images finish in process context, after every initcall, with
// both CPUs up.
static int __init ktest_late(void)
{
    ktest_finish();
    return 0;
}
late_initcall(ktest_late);

static noinline void __ref rest_init(void)
{
    rcu_scheduler_starting();
    kernel_thread(kernel_init, nullptr, 0x0a00);
    pid_t pid = kernel_thread(kthreadd, nullptr, 0x0600);
    rcu_read_lock();
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    rcu_read_unlock();
    complete(&kthreadd_done);

    init_idle_bootup_task(current);
    schedule_preempt_disabled();
    cpu_idle();
}

static void __init boot_cpu_init(void)
{
    int cpu = smp_processor_id();
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);
}

// The page, slab, per-CPU and vmalloc allocators take over from the boot
// allocator.
static void __init mm_init(void)
{
    mem_init();
    kmem_cache_init();
    percpu_init_late();
    vmalloc_init();
}

extern "C" __visible void __init start_kernel(void)
{
    char* command_line;

    // smp_setup_processor_id() has nothing to do on this platform.
    local_irq_disable();
    early_boot_irqs_disabled = true;
    // The stack-end marker of the first task: every stack carries it.
    *end_of_stack(&init_task) = STACK_END_MAGIC;
    tick_init();
    boot_cpu_init();

    printk(KERN_NOTICE "%s", drelm_banner);
    setup_arch(&command_line);
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    smp_prepare_boot_cpu();
    build_all_zonelists(nullptr, nullptr);
    page_alloc_init();

    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    parse_early_param();
    parse_args("Booting kernel", static_command_line, builtin_params(), nr_builtin_params(), -1, -1,
               unknown_bootoption);

    ktest_run_stage(KTEST_EARLY);

    setup_log_buf(0);
    pidhash_init();
    vfs_caches_init_early();
    sort_main_extable();
    trap_init();
    mm_init();

    sched_init();
    if (!irqs_disabled()) {
        printk(KERN_WARNING "%s(): bug: interrupts were enabled *very* early, fixing it\n", __func__);
        local_irq_disable();
    }
    idr_init_cache();
    rcu_init();
    radix_tree_init();
    early_irq_init();
    init_IRQ();
    init_timers();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();
    call_function_init();
    if (!irqs_disabled())
        printk(KERN_CRIT "%s(): bug: interrupts were enabled early\n", __func__);
    early_boot_irqs_disabled = false;
    local_irq_enable();
    ktest_run_stage(KTEST_CORE);

    kmem_cache_init_late();
    console_init();
    if (panic_later)
        panic(panic_later, panic_param);
    // The boot allocator may have handed out the RAM disk's pages when
    // the disk lies below the memory it manages.
    if (initrd_start && !initrd_below_start_ok && virt_to_pfn(initrd_start) < min_low_pfn) {
        printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
               virt_to_pfn(initrd_start), min_low_pfn);
        initrd_start = 0;
    }

    setup_per_cpu_pageset();
    sched_clock_init();
    calibrate_delay();
    pidmap_init();
    anon_vma_init();
    cred_init();
    fork_init(totalram_pages);
    proc_caches_init();
    buffer_init();
    key_init();
    vfs_caches_init(totalram_pages);
    signals_init();
    page_writeback_init();
    proc_root_init();
    cpu_data[smp_processor_id()].delay_loops = loops_per_jiffy;
    check_bugs32();
    rest_init();
}
