// CPU stopper threads: short functions run on a CPU's "migration/%u" thread,
// which preempts everything else there, and stop_machine, which runs one
// function while every other online CPU spins with interrupts disabled.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/cpumask.h>

extern "C" {
typedef int (*cpu_stop_fn_t)(void* arg);

struct cpu_stop_done;

struct cpu_stop_work {
    list_head list;
    cpu_stop_fn_t fn;
    void* arg;
    cpu_stop_done* done;
};

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void* arg);
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void* arg, cpu_stop_work* work_buf);
int stop_cpus(const cpumask* cpumask, cpu_stop_fn_t fn, void* arg);
int try_stop_cpus(const cpumask* cpumask, cpu_stop_fn_t fn, void* arg);

int stop_machine(int (*fn)(void*), void* data, const cpumask* cpus);
int __stop_machine(int (*fn)(void*), void* data, const cpumask* cpus);
int stop_machine_from_inactive_cpu(int (*fn)(void*), void* data, const cpumask* cpus);
}
