// Page faults: what a TLB exception that the generated handlers could not
// satisfy means.  A kernel mapping not yet copied into this address space's
// top-level table is synchronised; a user address goes to the
// memory-management core; what cannot be resolved becomes a signal, a
// fix-up of a kernel access to user memory, or an oops.
#include <asm/cpu-features.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/preempt.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/oom.h>
#include <drelm/extable.h>
#include <drelm/oops.h>
#include <asm/tlbex.h>

extern "C" {
extern mm_struct init_mm;
}

namespace {

// The kernel's virtual areas, synchronised into each top-level table at
// first touch.
constexpr unsigned long VMALLOC_FAULT_START = 0xe0000000UL;
constexpr unsigned long VMALLOC_FAULT_END = 0xfffcd000UL;

// Signals the current task for a fault at address.
void force_fault_signal(int sig, int code, unsigned long address)
{
    siginfo info = {};
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = code;
    info.si_addr = (void*)address;
    force_sig_info(sig, &info, current);
}

bool access_allowed(const vm_area_struct* vma, const pt_regs* regs, unsigned long write,
                    unsigned long address)
{
    if (write)
        return vma->vm_flags & VMA_WRITE;
    if (cpu_has_rixi) {
        if (address == regs->cp0_epc && !(vma->vm_flags & VMA_EXEC))
            return false;
        return vma->vm_flags & VMA_READ;
    }
    return vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC);
}

[[noreturn]] void kernel_paging_oops(pt_regs* regs, unsigned long address)
{
    bust_spinlocks(1);
    printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, "
                      "epc == %0*lx, ra == %0*lx\n",
           smp_processor_id(), 8, address, 8, (unsigned long)regs->cp0_epc, 8,
           (unsigned long)regs->regs[31]);
    die("Oops", regs);
}

// A kernel fault: resume at the fix-up of a user-memory access, or oops.
void no_context(pt_regs* regs, unsigned long address)
{
    if (fixup_exception(regs)) {
        current->thread.cp0_baduaddr = address;
        return;
    }
    kernel_paging_oops(regs, address);
}

// Copies the kernel's top-level entry into this CPU's table; the next
// refill then finds the mapping.
void vmalloc_fault(pt_regs* regs, unsigned long address)
{
    unsigned long index = pgd_index(address);
    pgd_t* pgd = (pgd_t*)pgd_current[smp_processor_id()] + index;
    pgd_t* pgd_k = swapper_pg_dir + index;
    *pgd = *pgd_k;
    pmd_t* pmd_k = pmd_offset(pud_offset(pgd_k, address), address);
    if (pmd_none(*pmd_k)) {
        no_context(regs, address);
        return;
    }
    if (!pte_present(*pte_offset_kernel(pmd_k, address)))
        no_context(regs, address);
}

}  // namespace

extern "C" {

int fixup_exception(pt_regs* regs)
{
    unsigned long epc = regs->cp0_epc + ((regs->cp0_cause & 0x80000000) ? 4 : 0);
    const exception_table_entry* fixup = search_exception_tables(epc);
    if (!fixup)
        return 0;
    regs->cp0_epc = fixup->nxt;
    return 1;
}

void do_page_fault(pt_regs* regs, unsigned long write, unsigned long address)
{
    task_struct* tsk = current;
    mm_struct* mm = tsk->addr_space;
    int code = SEGV_MAPERR;
    // A fault from user mode holds nothing but mmap_sem; one in a copy to
    // or from user memory may hold what its caller took.
    unsigned int flags = FAULT_ALLOW_RETRY | FAULT_KILLABLE | (write ? FAULT_WRITE : 0) |
                         (user_mode(regs) ? FAULT_USER : 0);
    vm_area_struct* vma;
    int fault;

    if (address >= VMALLOC_FAULT_START && address <= VMALLOC_FAULT_END) {
        vmalloc_fault(regs, address);
        return;
    }

    if (in_atomic() || !mm)
        goto bad_area_nosemaphore;

retry:
    down_read(&mm->mmap_sem);
    vma = find_vma(mm, address);
    if (!vma)
        goto bad_area;
    if (vma->start > address) {
        if (!(vma->vm_flags & VMA_GROWS_DOWN))
            goto bad_area;
        if (expand_stack(vma, address))
            goto bad_area;
    }

    code = SEGV_ACCERR;
    if (!access_allowed(vma, regs, write, address))
        goto bad_area;

    fault = handle_mm_fault(mm, vma, address, flags);
    if ((fault & FAULT_RES_RETRY) && fatal_signal_pending(tsk))
        return;

    if (fault & FAULT_RES_ERROR) {
        if (fault & FAULT_RES_OOM) {
            up_read(&mm->mmap_sem);
            pagefault_out_of_memory();
            return;
        }
        if (fault & FAULT_RES_SIGBUS)
            goto do_sigbus;
        // Memory poisoning: this system's memory manager never reports it.
        BUG();
    }
    if (flags & FAULT_ALLOW_RETRY) {
        if (fault & FAULT_RES_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
        if (fault & FAULT_RES_RETRY) {
            // The core has already released the semaphore.
            flags &= ~FAULT_ALLOW_RETRY;
            flags |= FAULT_TRIED;
            goto retry;
        }
    }
    up_read(&mm->mmap_sem);
    return;

bad_area:
    up_read(&mm->mmap_sem);
bad_area_nosemaphore:
    if (user_mode(regs)) {
        tsk->thread.cp0_badvaddr = address;
        tsk->thread.error_code = write;
        force_fault_signal(SIGSEGV, code, address);
        return;
    }
    no_context(regs, address);
    return;

do_sigbus:
    up_read(&mm->mmap_sem);
    if (!user_mode(regs)) {
        no_context(regs, address);
        return;
    }
    tsk->thread.cp0_badvaddr = address;
    force_fault_signal(SIGBUS, BUS_ADRERR, address);
}

}  // extern "C"
