// Per-CPU memory: static variables and their copies, dynamic areas in the
// first chunk and in chunks built from kernel virtual areas, the reserved
// chunk, and refused requests.
#include <drelm/ktest.h>
#include <drelm/cpumask.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

namespace {
DEFINE_PER_CPU(int, ktest_counter);
DEFINE_PER_CPU(char[100], ktest_buffer);
}  // namespace

KTEST_STAGE(KTEST_CORE, percpu, static_variables_per_cpu)
{
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(ktest_counter, cpu) = 100 + cpu;
    for_each_possible_cpu(cpu)
        KEXPECT_EQ(per_cpu(ktest_counter, cpu), 100 + cpu);
    this_cpu_inc(ktest_counter);
    KEXPECT_EQ(per_cpu(ktest_counter, smp_processor_id()), 101 + smp_processor_id());

    // The copies are distinct and lie in the first chunk, outside the
    // start-up section the image carries.
    KEXPECT_TRUE(is_kernel_percpu_address((unsigned long)&per_cpu(ktest_buffer, 0)[50]));
    KEXPECT_FALSE(is_kernel_percpu_address((unsigned long)&ktest_counter + 0x100000));
    if (cpumask_weight(cpu_possible_mask) > 1)
        KEXPECT_NE(&per_cpu(ktest_counter, 0), &per_cpu(ktest_counter, 1));
    KEXPECT_EQ(per_cpu_ptr_to_phys(&per_cpu(ktest_counter, 0)),
               (phys_addr_t)__pa(&per_cpu(ktest_counter, 0)));
}

KTEST_STAGE(KTEST_CORE, percpu, dynamic_areas_are_zeroed_and_separate)
{
    int cpu;
    u32 __percpu* a = (u32*)__alloc_percpu(64, 4);
    u32 __percpu* b = (u32*)__alloc_percpu(64, 64);
    KASSERT_TRUE(a && b);
    KEXPECT_EQ(((unsigned long)per_cpu_ptr(b, 0)) % 64, 0ul);
    for_each_possible_cpu(cpu) {
        u32* pa = per_cpu_ptr(a, cpu);
        bool zero = true;
        for (int i = 0; i < 16; i++)
            zero &= pa[i] == 0;
        KEXPECT_TRUE(zero);
        memset(pa, 0xee, 64);
        memset(per_cpu_ptr(b, cpu), cpu, 64);
    }
    for_each_possible_cpu(cpu) {
        KEXPECT_EQ(per_cpu_ptr(a, cpu)[15], 0xeeeeeeeeu);
        KEXPECT_EQ(*(u8*)per_cpu_ptr(b, cpu), (u8)cpu);
    }
    free_percpu(a);
    // Freed areas come back zeroed.
    u32 __percpu* c = (u32*)__alloc_percpu(64, 4);
    KEXPECT_EQ(c, a);
    KEXPECT_EQ(per_cpu_ptr(c, 0)[3], 0u);
    free_percpu(c);
    free_percpu(b);
    free_percpu(nullptr);
}

KTEST_STAGE(KTEST_CORE, percpu, illegal_requests)
{
    KEXPECT_EQ(__alloc_percpu(32769, 4), (void*)nullptr);
    KEXPECT_EQ(__alloc_percpu(0, 4), (void*)nullptr);
    KEXPECT_EQ(__alloc_percpu(16, 8192), (void*)nullptr);
}

KTEST_STAGE(KTEST_CORE, percpu, reserved_chunk_for_modules)
{
    void __percpu* r = __alloc_reserved_percpu(512, 8);
    KASSERT_NE(r, (void*)nullptr);
    // Reserved areas follow the static section in the first chunk.
    KEXPECT_FALSE(is_vmalloc_addr(per_cpu_ptr(r, 0)));
    KEXPECT_GT((unsigned long)per_cpu_ptr(r, 0), (unsigned long)&per_cpu(ktest_counter, 0));
    memset(per_cpu_ptr(r, 0), 1, 512);
    free_percpu(r);
    // More than the reserved area holds is refused.
    KEXPECT_EQ(__alloc_reserved_percpu(PERCPU_MODULE_RESERVE + 4, 4), (void*)nullptr);
}

// A whole unit only fits an entirely free chunk, which is built from kernel
// virtual areas on demand.
KTEST_STAGE(KTEST_CORE, percpu, whole_unit_takes_a_new_chunk)
{
    int cpu;
    char __percpu* big = (char*)__alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
    KASSERT_NE(big, (char*)nullptr);
    for_each_possible_cpu(cpu) {
        char* p = per_cpu_ptr(big, cpu);
        KEXPECT_TRUE(is_vmalloc_addr(p));
        p[0] = 'p';
        p[PCPU_MIN_UNIT_SIZE - 1] = (char)cpu;
    }
    for_each_possible_cpu(cpu)
        KEXPECT_EQ(per_cpu_ptr(big, cpu)[PCPU_MIN_UNIT_SIZE - 1], (char)cpu);
    KEXPECT_EQ(per_cpu_ptr_to_phys(per_cpu_ptr(big, 0)),
               page_to_phys(vmalloc_to_page(per_cpu_ptr(big, 0))));
    free_percpu(big);
}
