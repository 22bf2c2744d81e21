// The CPU masks, CPU notifiers and bringing the second CPU up.
#include <drelm/cpumask.h>
#include <drelm/compiler.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/mutex.h>
#include <drelm/notifier.h>
#include <drelm/sched.h>
#include <drelm/err.h>
#include <asm/smp-ops.h>
#include <drelm/smpboot.h>
#include <drelm/cpu.h>

static cpumask cpu_possible_bits;
static cpumask cpu_present_bits;
static cpumask cpu_online_bits;
static cpumask cpu_active_bits;

extern "C" {
const cpumask* const cpu_possible_mask = &cpu_possible_bits;
const cpumask* const cpu_present_mask = &cpu_present_bits;
const cpumask* const cpu_online_mask = &cpu_online_bits;
const cpumask* const cpu_active_mask = &cpu_active_bits;
const cpumask cpu_bit_masks[NR_CPUS] = {{{1}}, {{2}}};
int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;

}

static void set_bit_in(cpumask* m, unsigned int cpu, bool on)
{
    // Both CPUs may change their own bits at the same time.
    if (on)
        __atomic_fetch_or(&m->bits[0], 1ul << cpu, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&m->bits[0], ~(1ul << cpu), __ATOMIC_SEQ_CST);
}

static DEFINE_MUTEX(cpu_add_remove_lock);
static RAW_NOTIFIER_HEAD(cpu_chain);

#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_STARTING 0x000A

extern "C" {

void set_cpu_possible(unsigned int cpu, bool possible) { set_bit_in(&cpu_possible_bits, cpu, possible); }
void set_cpu_present(unsigned int cpu, bool present) { set_bit_in(&cpu_present_bits, cpu, present); }
void set_cpu_online(unsigned int cpu, bool online) { set_bit_in(&cpu_online_bits, cpu, online); }
void set_cpu_active(unsigned int cpu, bool active) { set_bit_in(&cpu_active_bits, cpu, active); }

void init_cpu_present(const cpumask* src) { cpumask_copy(&cpu_present_bits, src); }
void init_cpu_possible(const cpumask* src) { cpumask_copy(&cpu_possible_bits, src); }
void init_cpu_online(const cpumask* src) { cpumask_copy(&cpu_online_bits, src); }

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

int register_cpu_notifier(notifier_block* nb)
{
    cpu_maps_update_begin();
    int ret = raw_notifier_chain_register(&cpu_chain, nb);
    cpu_maps_update_done();
    return ret;
}

int __cpu_notify(unsigned long val, void* v, int nr_to_call, int* nr_calls)
{
    int ret = __raw_notifier_call_chain(&cpu_chain, val, v, nr_to_call, nr_calls);
    return notifier_to_errno(ret);
}

void notify_cpu_starting(unsigned int cpu)
{
    __cpu_notify(CPU_STARTING, (void*)(long)cpu, -1, nullptr);
}

int setup_nr_cpu_ids(void)
{
    int highest = -1;
    int cpu;
    for_each_possible_cpu(cpu)
        highest = cpu;
    nr_cpu_ids = highest + 1;
    return nr_cpu_ids;
}

int cpu_up(unsigned int cpu)
{
    if (cpu >= NR_CPUS || !cpu_possible(cpu)) {
        printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
        return -EINVAL;
    }
    cpu_maps_update_begin();
    int ret = -EINVAL;
    void* hcpu = (void*)(long)cpu;
    int nr_calls = 0;
    task_struct* idle;
    if (cpu_online(cpu) || !cpu_present(cpu))
        goto out;

    idle = idle_thread_get(cpu);
    if (IS_ERR(idle)) {
        ret = PTR_ERR(idle);
        goto out;
    }
    ret = smpboot_create_threads(cpu);
    if (ret)
        goto out;
    ret = __cpu_notify(CPU_UP_PREPARE, hcpu, -1, &nr_calls);
    if (ret) {
        nr_calls--;
        printk(KERN_WARNING "%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
        __cpu_notify(CPU_UP_CANCELED, hcpu, nr_calls, nullptr);
        goto out;
    }
    ret = __cpu_up(cpu, idle);
    if (ret) {
        __cpu_notify(CPU_UP_CANCELED, hcpu, nr_calls, nullptr);
        goto out;
    }
    BUG_ON(!cpu_online(cpu));
    smpboot_unpark_threads(cpu);
    __cpu_notify(CPU_ONLINE, hcpu, -1, nullptr);
out:
    cpu_maps_update_done();
    return ret;
}

void __init smp_init(void)
{
    idle_threads_init();
    int cpu;
    for_each_present_cpu(cpu)
    {
        if (num_online_cpus() >= setup_max_cpus)
            break;
        if (!cpu_online(cpu))
            cpu_up(cpu);
    }
    printk(KERN_INFO "Brought up %ld CPUs\n", (long)num_online_cpus());
    smp_cpus_done(setup_max_cpus);
}

}  // extern "C"

static int __init nosmp(char*)
{
    setup_max_cpus = 0;
    return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char* str)
{
    int n;
    if (!str || kstrtoint(str, 0, &n))
        return -EINVAL;
    setup_max_cpus = n;
    return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char* str)
{
    int nr;
    if (!str || kstrtoint(str, 0, &nr))
        return -EINVAL;
    if (nr > 0 && nr < nr_cpu_ids)
        nr_cpu_ids = nr;
    return 0;
}
early_param("nr_cpus", nrcpus);
