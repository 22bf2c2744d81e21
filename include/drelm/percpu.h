// Per-CPU memory: static per-CPU variables, the running CPU's copy, and the
// dynamic per-CPU allocator.
#pragma once

#include <drelm/types.h>
#include <drelm/percpu-defs.h>
#include <drelm/preempt.h>
#include <drelm/irqflags.h>

// The first chunk's unit layout.
constexpr size_t PERCPU_MODULE_RESERVE = 8192;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12288;
constexpr size_t PERCPU_DYNAMIC_RESERVE = 12288;
constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;
constexpr int PCPU_MIN_ALLOC_SIZE = 4;

// The running CPU's copy.  Without kernel preemption the task cannot move
// to another CPU between reading the offset and using the copy.
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())
#define __this_cpu_ptr(ptr) this_cpu_ptr(ptr)
#define __get_cpu_var(var) (*this_cpu_ptr(&(var)))
#define __raw_get_cpu_var(var) __get_cpu_var(var)
#define get_cpu_var(var) __get_cpu_var(var)
#define put_cpu_var(var) do { (void)&(var); } while (0)
#define get_cpu_ptr(var) this_cpu_ptr(var)
#define put_cpu_ptr(var) do { (void)(var); } while (0)

// Operations on the running CPU's copy.  The __ forms leave interrupt
// safety to the caller; the plain forms are safe against interrupts on the
// same CPU.
#define __this_cpu_read(pcp) (*__this_cpu_ptr(&(pcp)))
#define __this_cpu_write(pcp, val) (*__this_cpu_ptr(&(pcp)) = (val))
#define __this_cpu_add(pcp, val) (*__this_cpu_ptr(&(pcp)) += (val))
#define __this_cpu_sub(pcp, val) (*__this_cpu_ptr(&(pcp)) -= (val))
#define __this_cpu_inc(pcp) __this_cpu_add(pcp, 1)
#define __this_cpu_dec(pcp) __this_cpu_sub(pcp, 1)
#define __this_cpu_add_return(pcp, val) (*__this_cpu_ptr(&(pcp)) += (val))

#define __pcpu_irqsafe(expr)                                                  \
    ({                                                                        \
        unsigned long __pcpu_flags;                                           \
        local_irq_save(__pcpu_flags);                                         \
        auto __pcpu_ret = (expr);                                             \
        local_irq_restore(__pcpu_flags);                                      \
        __pcpu_ret;                                                           \
    })
#define this_cpu_read(pcp) READ_ONCE(*__this_cpu_ptr(&(pcp)))
#define this_cpu_write(pcp, val) ((void)__pcpu_irqsafe(__this_cpu_write(pcp, val)))
#define this_cpu_add(pcp, val) ((void)__pcpu_irqsafe(__this_cpu_add(pcp, val)))
#define this_cpu_sub(pcp, val) ((void)__pcpu_irqsafe(__this_cpu_sub(pcp, val)))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_add_return(pcp, val) __pcpu_irqsafe(__this_cpu_add_return(pcp, val))
#define this_cpu_inc_return(pcp) this_cpu_add_return(pcp, 1)
#define this_cpu_dec_return(pcp) this_cpu_add_return(pcp, -1)

struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int* cpu_map;  // the CPU of each unit; NR_CPUS for none
};

// Description of the first chunk, built at start-up.
struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t __ai_size;  // bytes of this record as allocated
    int nr_groups;
    pcpu_group_info groups[];
};

typedef void* (*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void* ptr, size_t size);
typedef int (*pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

extern "C" {
extern void* pcpu_base_addr;
extern const unsigned long* pcpu_unit_offsets;

void __percpu* __alloc_percpu(size_t size, size_t align);
void __percpu* __alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void __percpu* ptr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void* addr);

void setup_per_cpu_areas(void);
void percpu_init_late(void);
pcpu_alloc_info* pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info* ai);
int pcpu_setup_first_chunk(const pcpu_alloc_info* ai, void* base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
                           pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn);
}

template <typename T>
static inline T __percpu* alloc_percpu_type()
{
    return static_cast<T*>(__alloc_percpu(sizeof(T), __alignof__(T)));
}
#define alloc_percpu(type) alloc_percpu_type<type>()
