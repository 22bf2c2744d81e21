// Exception handler functions, the trap set-up, and the oops path with its
// register, stack and code dumps.
#include <asm/module.h>
#include <asm/branch.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <drelm/init.h>
#include <drelm/notifier.h>
#include <drelm/kernel.h>
#include <drelm/mm_types.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/spinlock.h>
#include <asm/bitops.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>

// Services of the task, log and memory subsystems.
extern "C" {
int force_sig(int sig, task_struct* p);
int force_sig_info(int sig, siginfo* info, task_struct* t);
int __kernel_text_address(unsigned long addr);
int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig);
void oops_enter(void);
void oops_exit(void);
void add_taint(unsigned flag, int lockdep_ok);
const char* print_tainted(void);
void print_modules(void);
void bust_spinlocks(int yes);
__noreturn void do_exit(long code);
void msleep(unsigned int msecs);
int fixup_exception(pt_regs* regs);
const exception_table_entry* search_exception_tables(unsigned long addr);
void sort_extable(exception_table_entry* start, exception_table_entry* finish);
// The cache code installs its flush routines as pointers.
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void flush_tlb_handlers(void);
void dump_tlb_all(void);
void qrnl_tlb_init(void);
void cpu_cache_init(void);
int do_dsemulret(pt_regs* regs);
int fpu_emulator_cop1Handler(pt_regs* regs, mips_fpu_struct* ctx, int has_fpu, void** fault_addr);
void fpu_emulator_init_fpu(void);
void _save_fp(task_struct* tsk);
void _restore_fp(task_struct* tsk);
void _init_fpu(void);
extern int panic_on_oops;
extern unsigned long pgd_current[];
extern unsigned long swapper_pg_dir[];
extern mm_struct init_mm;

extern char _stext[], _etext[], _sinittext[], _einittext[];
extern char except_vec3_generic[], except_vec3_r4000[], except_vec4[];
extern char handle_int[], rollback_handle_int[];
extern char handle_tlbm[], handle_tlbl[], handle_tlbs[];
extern char handle_adel[], handle_ades[], handle_ibe[], handle_dbe[], handle_sys[], handle_bp[];
extern char handle_ri[], handle_ri_rdhwr[], handle_cpu[], handle_ov[], handle_tr[];
extern char handle_fpe[], handle_mdmx[], handle_watch[], handle_mcheck[], handle_mt[];
extern char handle_dsp[], handle_reserved[];
extern char ret_from_exception[], ret_from_irq[];
unsigned long qrnl_setup_ebase(void);
}

#define FPE_INTDIV 0x30001
#define FPE_INTOVF 0x30002
#define FPE_FLTDIV 0x30003
#define FPE_FLTOVF 0x30004
#define FPE_FLTUND 0x30005
#define FPE_FLTRES 0x30006
#define FPE_FLTINV 0x30007

extern "C" {
unsigned long exception_handlers[32];
unsigned long ebase;
unsigned long vced_count, vcei_count;
int rdhwr_noopt, noulri, raw_show_trace;
int l1parity = 1, l2parity = 1;
unsigned long ll_bit;
task_struct* ll_task;

void (*board_be_init)(void);
int (*board_be_handler)(pt_regs* regs, int is_fixup);
void (*board_nmi_handler_setup)(void);
void (*board_ejtag_handler_setup)(void);
void (*board_ebase_setup)(void);
void (*board_cache_error_setup)(void);

int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq;
}

static DEFINE_SPINLOCK(die_lock);
static int die_counter;
// The processor reporting an oops, -1 when none is.
static int die_owner = -1;

static inline task_struct* current_task(void) { return current_thread_info()->task; }

static inline void irq_hazard(void)
{
    __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::: "memory");
}

static inline unsigned long xchg_ulong(unsigned long* p, unsigned long v)
{
    irq_save_guard g;
    unsigned long old = *p;
    *p = v;
    return old;
}

#define PAGE_SIZE_4K 4096UL
static inline unsigned int exc_code(const pt_regs* regs) { return (regs->cp0_cause >> 2) & 0x1f; }

static bool offer_die(int event, const char* str, pt_regs* regs, long code, int sig)
{
    return notify_die(event, str, regs, code, exc_code(regs), sig) == NOTIFY_STOP_HANDLED;
}

static void send_sig_plain(int sig)
{
    force_sig(sig, current_task());
}

// A signal with its code and fault address.
static void send_sig_fault(int sig, int code, unsigned long addr)
{
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = code;
    info.si_addr = (void*)addr;
    force_sig_info(sig, &info, current_task());
}

static bool is_kernel_text(unsigned long addr)
{
    return __kernel_text_address(addr);
}

// ---------------------------------------------------------------------------
// Register, stack and code dumps.

#define W 8

extern "C" void __show_regs(const pt_regs* regs)
{
    const unsigned int cause = regs->cp0_cause;
    printk("Cpu %d\n", (int)current_thread_info()->cpu);

    for (int i = 0; i < 32;) {
        if ((i % 4) == 0)
            printk("$%2d   :", i);
        if (i == 0)
            printk(" %0*lx", W, 0UL);
        else if (i == 26 || i == 27)
            printk(" %*s", W, "");
        else
            printk(" %0*lx", W, regs->regs[i]);
        i++;
        if ((i % 4) == 0)
            printk("\n");
    }

    printk("Hi    : %0*lx\n", W, regs->hi);
    printk("Lo    : %0*lx\n", W, regs->lo);
    printk("epc   : %0*lx %pS\n", W, regs->cp0_epc, (void*)regs->cp0_epc);
    printk("    %s\n", print_tainted());
    printk("ra    : %0*lx %pS\n", W, regs->regs[31], (void*)regs->regs[31]);

    const unsigned int status = regs->cp0_status;
    printk("Status: %08x\t", status);
    if (cpu_data[0].isa_levels == MIPS_CPU_ISA_I) {
        static constexpr struct { unsigned bit; const char* word; } r3k_bits[] = {
            {5, "KUo "}, {4, "IEo "}, {3, "KUp "}, {2, "IEp "}, {1, "KUc "}, {0, "IEc "},
        };
        for (const auto& b : r3k_bits)
            if (status & (1u << b.bit))
                printk("%s", b.word);
    } else {
        static constexpr const char* modes[] = {"KERNEL ", "SUPERVISOR ", "USER ", "BAD_MODE "};
        if (status & 0x80)
            printk("KX ");
        if (status & 0x40)
            printk("SX ");
        if (status & 0x20)
            printk("UX ");
        printk("%s", modes[(status >> 3) & 3]);
        if (status & ST0_ERL)
            printk("ERL ");
        if (status & ST0_EXL)
            printk("EXL ");
        if (status & ST0_IE)
            printk("IE ");
    }
    printk("\n");

    printk("Cause : %08x\n", cause);
    unsigned int code = (cause >> 2) & 0x1f;
    if (code >= 1 && code <= 5)
        printk("BadVA : %0*lx\n", W, regs->cp0_badvaddr);
    printk("PrId  : %08x (%s)\n", read_c0_prid(), cpu_name_string() ? cpu_name_string() : "");
}

extern "C" void show_regs(pt_regs* regs) { __show_regs(regs); }

static void show_raw_backtrace(unsigned long reg29)
{
    unsigned long* sp = (unsigned long*)(reg29 & ~3UL);
    printk("Call Trace:");
    printk("\n");
    while (((unsigned long)sp & (THREAD_SIZE - 1)) != 0) {
        unsigned long addr;
        if (__get_user(addr, sp++)) {
            printk(" (Bad stack address)");
            break;
        }
        if (is_kernel_text(addr))
            printk("[<%p>] %pS\n", (void*)addr, (void*)addr);
    }
    printk("\n");
}

static void show_backtrace(task_struct* task, const pt_regs* regs)
{
    unsigned long sp = regs->regs[29];
    unsigned long ra = regs->regs[31];
    unsigned long pc = regs->cp0_epc;

    if (!task)
        task = current_task();
    if (raw_show_trace || !is_kernel_text(pc)) {
        show_raw_backtrace(sp);
        return;
    }
    printk("Call Trace:\n");
    do {
        printk("[<%p>] %pS\n", (void*)pc, (void*)pc);
        pc = unwind_stack(task, &sp, pc, &ra);
    } while (pc);
    printk("\n");
}

static void show_stacktrace(task_struct* task, const pt_regs* regs)
{
    const int field = W;
    unsigned long* sp = (unsigned long*)regs->regs[29];

    printk("Stack :");
    int i = 0;
    while ((unsigned long)sp & (PAGE_SIZE_4K - 1)) {
        if (i && ((i % 8) == 0))
            printk("\n\t ");
        if (i == 40) {
            printk(" ...");
            break;
        }
        unsigned long stackdata;
        if (__get_user(stackdata, sp++)) {
            printk(" (Bad stack address)");
            break;
        }
        printk(" %0*lx", field, stackdata);
        i++;
    }
    printk("\n");
    show_backtrace(task, regs);
}

extern "C" void show_stack(task_struct* task, unsigned long* sp)
{
    pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    if (sp) {
        regs.regs[29] = (unsigned long)sp;
        regs.regs[31] = 0;
        regs.cp0_epc = 0;
    } else if (task && task != current_task()) {
        regs.regs[29] = task->thread.reg29;
        regs.regs[31] = 0;
        regs.cp0_epc = task->thread.reg31;
    } else {
        prepare_frametrace(&regs);
    }
    show_stacktrace(task, &regs);
}

extern "C" void dump_stack(void)
{
    pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    prepare_frametrace(&regs);
    show_backtrace(nullptr, &regs);
}

extern "C" void show_code(unsigned int* pc)
{
    printk("\nCode:");
    if ((unsigned long)pc & 1) {
        u16* pc16 = (u16*)((unsigned long)pc & ~1UL);
        for (long i = -3; i < 6; i++) {
            u16 insn;
            if (__get_user(insn, pc16 + i)) {
                printk(" (Bad address in epc)\n");
                break;
            }
            printk("%c%0*x%c", i == 0 ? '<' : ' ', 4, insn, i == 0 ? '>' : ' ');
        }
        return;
    }
    for (long i = -3; i < 6; i++) {
        unsigned int insn;
        if (__get_user(insn, pc + i)) {
            printk(" (Bad address in epc)\n");
            break;
        }
        printk("%c%0*x%c", i == 0 ? '<' : ' ', W, insn, i == 0 ? '>' : ' ');
    }
}

extern "C" void show_registers(pt_regs* regs)
{
    mm_segment_t old_fs = get_fs();

    __show_regs(regs);
    print_modules();
    task_struct* tsk = current_task();
    printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", tsk ? tsk->exe_name : "",
           tsk ? tsk->tid : 0, current_thread_info(), tsk, W, current_thread_info()->tp_value);
    if (cpu_has_userlocal) {
        unsigned long tls = __read_32bit_c0_register(4, 2);
        if (tls != current_thread_info()->tp_value)
            printk("*HwTLS: %0*lx\n", W, tls);
    }
    // The stack and code dumps read kernel addresses through the user
    // accessors, so that a bad address prints a note instead of faulting.
    if (!user_mode(regs))
        set_fs(KERNEL_DS);
    show_stacktrace(current_task(), regs);
    show_code((unsigned int*)regs->cp0_epc);
    printk("\n");
    set_fs(old_fs);
}

extern "C" void die(const char* str, pt_regs* regs)
{
    int sig = SIGSEGV;

    oops_enter();
    if (offer_die(DIE_OOPS, str, regs, 0, SIGSEGV))
        sig = 0;

    if (console_loglevel)
        console_loglevel = 15;
    unsigned long flags;
    local_irq_save(flags);
    // A fault while this processor reports one would wait for itself with
    // interrupts off, and the other processor for it: stop loudly instead.
    if (!spin_trylock(&die_lock)) {
        if (READ_ONCE(die_owner) == (int)smp_processor_id()) {
            bust_spinlocks(1);
            printk("%s[#%d] while reporting an oops:\n", str, ++die_counter);
            __show_regs(regs);
            panic("Fatal exception in an oops");
        }
        spin_lock(&die_lock);
    }
    die_owner = smp_processor_id();
    bust_spinlocks(1);

    printk("%s[#%d]:\n", str, ++die_counter);
    show_registers(regs);
    add_taint(7, 1);
    die_owner = -1;
    spin_unlock_irqrestore(&die_lock, flags);
    local_irq_enable();
    oops_exit();

    if (current_thread_info()->preempt_count & 0x7ffff00)
        panic("Fatal exception in interrupt");

    if (panic_on_oops) {
        printk(KERN_EMERG "Fatal exception: panic in 5 seconds");
        msleep(5000);
        panic("Fatal exception");
    }

    do_exit(sig);
}

// ---------------------------------------------------------------------------
// Handlers.

// Reads the instruction that raised the exception; 0 or a fault.
static int read_insn(unsigned long addr, unsigned int* insn)
{
    if (!__access_ok(addr, 4))
        return -14;
    return __get_user(*insn, (const unsigned int*)addr);
}

// Reads the break or trap instruction that raised the exception.  One
// raised in kernel mode lies in kernel text, which the address limit of a
// task inside a system call does not cover: it is read with the kernel's
// limit.  0 or a fault.
static int read_trap_insn(pt_regs* regs, unsigned int* insn)
{
    const unsigned long addr = exception_epc(regs);
    if (user_mode(regs))
        return read_insn(addr, insn);
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    int err = __get_user(*insn, (const unsigned int*)addr);
    set_fs(old_fs);
    return err;
}

extern "C" void do_trap_or_bp(pt_regs* regs, unsigned int code, const char* str)
{
    char b[40];

    if (offer_die(DIE_TRAP, str, regs, code, SIGTRAP))
        return;

    switch (code) {
    case BRK_OVERFLOW:
    case BRK_DIVZERO:
        if (!user_mode(regs)) {
            scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
            die(b, regs);
        }
        send_sig_fault(SIGFPE, code == BRK_DIVZERO ? FPE_INTDIV : FPE_INTOVF, regs->cp0_epc);
        break;
    case BRK_BUG:
        die_if_kernel("Kernel bug detected", regs);
        send_sig_plain(SIGTRAP);
        break;
    case BRK_MEMU:
        if (do_dsemulret(regs))
            return;
        die_if_kernel("Math emu break/trap", regs);
        send_sig_plain(SIGTRAP);
        break;
    default:
        if (!user_mode(regs)) {
            scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
            die(b, regs);
        }
        send_sig_plain(SIGTRAP);
    }
}

// A kernel-mode break or trap whose instruction cannot be read is still a
// kernel fault: it goes on with code 0, which ends in the oops.
extern "C" void do_bp(pt_regs* regs)
{
    unsigned int opcode = 0;
    if (read_trap_insn(regs, &opcode) && user_mode(regs)) {
        send_sig_plain(SIGSEGV);
        return;
    }
    // The code sits in bits 25..16 when an assembler put it there, else in
    // bits 15..6.
    unsigned int bcode = (opcode >> 16) & 0x3ff;
    if (bcode == 0)
        bcode = (opcode >> 6) & 0x3ff;

    if (bcode == BRK_KPROBE_BP && offer_die(DIE_BREAK, "debug", regs, bcode, SIGTRAP))
        return;
    if (bcode == BRK_KPROBE_SSTEPBP && offer_die(DIE_SSTEPBP, "single_step", regs, bcode, SIGTRAP))
        return;
    do_trap_or_bp(regs, bcode, "Break");
}

extern "C" void do_tr(pt_regs* regs)
{
    unsigned int opcode = 0;
    if (read_trap_insn(regs, &opcode) && user_mode(regs)) {
        send_sig_plain(SIGSEGV);
        return;
    }
    unsigned int tcode = 0;
    if ((opcode >> 26) == 0)
        tcode = (opcode >> 6) & 0x3ff;
    do_trap_or_bp(regs, tcode, "Trap");
}

#define OPCODE 0xfc000000
#define BASE 0x03e00000
#define RT 0x001f0000
#define OFFSET 0x0000ffff
#define LL 0xc0000000
#define SC 0xe0000000
#define SPEC0 0x00000000
#define SPEC3 0x7c000000
#define RD 0x0000f800
#define FUNC 0x0000003f
#define SYNC 0x0000000f
#define RDHWR 0x0000003b

static int simulate_ll(pt_regs* regs, unsigned int opcode)
{
    long offset = (s16)(opcode & OFFSET);
    unsigned long vaddr = regs->regs[(opcode & BASE) >> 21] + offset;
    if (vaddr & 3)
        return SIGBUS;

    unsigned long value;
    if (!__access_ok(vaddr, 4) || __get_user(value, (unsigned long*)vaddr))
        return SIGSEGV;

    irq_save_guard g;
    ll_bit = (ll_task == nullptr || ll_task == current_task()) ? 1 : 0;
    ll_task = current_task();
    regs->regs[(opcode & RT) >> 16] = value;
    return 0;
}

static int simulate_sc(pt_regs* regs, unsigned int opcode)
{
    long offset = (s16)(opcode & OFFSET);
    unsigned long vaddr = regs->regs[(opcode & BASE) >> 21] + offset;
    unsigned int reg = (opcode & RT) >> 16;
    if (vaddr & 3)
        return SIGBUS;

    irq_save_guard g;
    if (ll_bit == 0 || ll_task != current_task()) {
        regs->regs[reg] = 0;
        return 0;
    }
    if (!__access_ok(vaddr, 4) || __put_user(regs->regs[reg], (unsigned long*)vaddr))
        return SIGSEGV;
    regs->regs[reg] = 1;
    return 0;
}

extern "C" int simulate_llsc(pt_regs* regs, unsigned int opcode)
{
    if ((opcode & OPCODE) == LL)
        return simulate_ll(regs, opcode);
    if ((opcode & OPCODE) == SC)
        return simulate_sc(regs, opcode);
    return -1;
}

extern "C" __weak int qrnl_simulate_opcode(pt_regs*, unsigned int) { return -1; }

extern "C" int simulate_rdhwr(pt_regs* regs, unsigned int opcode)
{
    if (qrnl_simulate_opcode(regs, opcode) == 0)
        return 0;
    if ((opcode & OPCODE) != SPEC3 || (opcode & FUNC) != RDHWR)
        return -1;

    const int rd = (opcode & RD) >> 11;
    const int rt = (opcode & RT) >> 16;
    switch (rd) {
    case 0:
        regs->regs[rt] = current_thread_info()->cpu;
        return 0;
    case 1:
        regs->regs[rt] = min(current_cpu_data.dcache.line_size, current_cpu_data.icache.line_size);
        return 0;
    case 2:
        regs->regs[rt] = read_c0_count();
        return 0;
    case 3:
        regs->regs[rt] = (current_cpu_data.cpu_type == CPU_20KC || current_cpu_data.cpu_type == CPU_25KF) ? 1 : 2;
        return 0;
    case 29:
        regs->regs[rt] = current_thread_info()->tp_value;
        return 0;
    default:
        return -1;
    }
}

static int simulate_sync(pt_regs*, unsigned int opcode)
{
    if ((opcode & OPCODE) == SPEC0 && (opcode & FUNC) == SYNC)
        return 0;
    return -1;
}

// The emulation steps shared by reserved-instruction and coprocessor-0
// unusable exceptions.  EPC is advanced first (the branch completed when
// in a delay slot) and restored before any signal.
static void emulate_or_signal(pt_regs* regs, bool with_sync)
{
    unsigned long old_epc = regs->cp0_epc;
    unsigned long old31 = regs->regs[31];
    unsigned int opcode;
    int status = -1;

    if (compute_return_epc(regs) < 0)
        return;

    unsigned long insn_addr = (regs->cp0_cause & CAUSEF_BD) ? old_epc + 4 : old_epc;
    if (read_insn(insn_addr, &opcode)) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        send_sig_plain(SIGSEGV);
        return;
    }

    if (!cpu_has_llsc)
        status = simulate_llsc(regs, opcode);
    if (status < 0)
        status = simulate_rdhwr(regs, opcode);
    if (status < 0 && with_sync)
        status = simulate_sync(regs, opcode);
    if (status < 0)
        status = SIGILL;

    if (status > 0) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        send_sig_plain(status);
    }
}

extern "C" void do_ri(pt_regs* regs)
{
    if (offer_die(DIE_RI, "RI Fault", regs, 0, SIGILL))
        return;
    die_if_kernel("Reserved instruction in kernel code", regs);
    emulate_or_signal(regs, true);
}

extern "C" int default_cu2_call(notifier_block*, unsigned long action, void* data)
{
    pt_regs* regs = (pt_regs*)data;
    switch (action) {
    case 0:
        send_sig_plain(SIGILL);
        break;
    default:
        die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
        send_sig_plain(SIGILL);
    }
    return 1;
}

static RAW_NOTIFIER_HEAD(cu2_chain);
static RAW_NOTIFIER_HEAD(nmi_chain);

extern "C" int register_cu2_notifier(notifier_block* nb) { return raw_notifier_chain_register(&cu2_chain, nb); }

extern "C" int cu2_notifier_call_chain(unsigned long action, void* data)
{
    return raw_notifier_call_chain(&cu2_chain, action, data);
}

extern "C" int register_nmi_notifier(notifier_block* nb) { return raw_notifier_chain_register(&nmi_chain, nb); }

extern "C" int process_fpemu_return(int sig, void* fault_addr)
{
    if (sig == SIGSEGV || sig == SIGBUS) {
        int code = BUS_ADRERR;
        // A fault inside a mapping of the task (find_vma of its address
        // space) is an access error; that test joins once address spaces
        // exist, until then every fault reads as an unmapped address.
        if (sig == SIGSEGV)
            code = SEGV_MAPERR;
        send_sig_fault(sig, code, (unsigned long)fault_addr);
        return 1;
    }
    if (sig) {
        send_sig_plain(sig);
        return 1;
    }
    return 0;
}

// The thread takes the FPU: coprocessor 1 usable now and when it returns
// to user mode.
static void take_fpu(pt_regs* regs)
{
    write_c0_status(read_c0_status() | ST0_CU1);
    regs->cp0_status |= ST0_CU1;
    set_bit(TIF_USEDFPU, &current_thread_info()->flags);
}

// ... and gives it back, its registers saved in its FP context.
static void lose_fpu(pt_regs* regs)
{
    if (cpu_has_fpu && test_bit(TIF_USEDFPU, &current_thread_info()->flags)) {
        _save_fp(current_task());
        regs->cp0_status &= ~ST0_CU1;
        clear_bit(TIF_USEDFPU, &current_thread_info()->flags);
        write_c0_status(read_c0_status() & ~ST0_CU1);
    }
}

extern "C" void do_cpu(pt_regs* regs)
{
    die_if_kernel("do_cpu invoked from kernel context!", regs);

    unsigned int cpid = (regs->cp0_cause >> 28) & 3;
    switch (cpid) {
    case 0:
        emulate_or_signal(regs, false);
        return;
    case 3:
        if (cpu_has_fpu) {
            send_sig_plain(SIGILL);
            return;
        }
        [[fallthrough]];
    case 1: {
        task_struct* tsk = current_task();
        unsigned long* tif = &current_thread_info()->flags;
        if (tsk->task_flags & TSKF_USED_MATH) {
            if (cpu_has_fpu && !test_bit(TIF_USEDFPU, tif)) {
                take_fpu(regs);
                _restore_fp(tsk);
            }
        } else {
            if (cpu_has_fpu) {
                take_fpu(regs);
                _init_fpu();
            } else {
                fpu_emulator_init_fpu();
            }
            tsk->task_flags |= TSKF_USED_MATH;
        }
        if (!cpu_has_fpu) {
            void* fault_addr = nullptr;
            int sig = fpu_emulator_cop1Handler(regs, &tsk->thread.fpu, 0, &fault_addr);
            if (!process_fpemu_return(sig, fault_addr) && sig)
                send_sig_plain(sig);
        }
        return;
    }
    case 2:
        cu2_notifier_call_chain(0, regs);
        return;
    }
}

extern "C" void do_ov(pt_regs* regs)
{
    die_if_kernel("Integer overflow", regs);
    send_sig_fault(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

extern "C" void do_be(pt_regs* regs)
{
    const int field = W;
    const bool data = regs->cp0_cause & 4;
    int action = 2;  // fatal
    const exception_table_entry* fixup = nullptr;

    if (data && !user_mode(regs)) {
        // The bus-error fixup table is empty; only modules may bring one.
        fixup = search_module_dbetables(exception_epc(regs));
    }
    if (fixup)
        action = 1;
    if (board_be_handler)
        action = board_be_handler(regs, fixup != nullptr);

    switch (action) {
    case 0:
        return;
    case 1:
        if (fixup) {
            regs->cp0_epc = fixup->nxt;
            return;
        }
        break;
    default:
        break;
    }

    printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction",
           field, regs->cp0_epc, field, regs->regs[31]);
    if (offer_die(DIE_OOPS, "bus error", regs, 0, SIGBUS))
        return;
    die_if_kernel("Oops", regs);
    send_sig_plain(SIGBUS);
}

extern "C" void do_fpe(pt_regs* regs, unsigned long fcr31)
{
    if (offer_die(DIE_FP, "FP exception", regs, 0, SIGFPE))
        return;
    die_if_kernel("FP exception in kernel code", regs);

    if (fcr31 & (1u << 17)) {
        // Unimplemented operation: the emulator completes the instruction.
        void* fault_addr = nullptr;
        int sig = SIGILL;
        mips_fpu_struct* ctx = &current_task()->thread.fpu;
        lose_fpu(regs);
        sig = fpu_emulator_cop1Handler(regs, ctx, 1, &fault_addr);
        // The emulated instruction leaves no cause bit behind.
        ctx->fcr31 &= ~(0x3fu << 12);
        if (cpu_has_fpu) {
            take_fpu(regs);
            _restore_fp(current_task());
        }
        if (!process_fpemu_return(sig, fault_addr) && sig)
            send_sig_plain(sig);
        return;
    }

    static constexpr struct { unsigned bit; int code; } fpe_codes[] = {
        {16, FPE_FLTINV}, {15, FPE_FLTDIV}, {14, FPE_FLTOVF}, {13, FPE_FLTUND}, {12, FPE_FLTRES},
    };
    int code = 0x30000;
    for (const auto& c : fpe_codes) {
        if (fcr31 & (1u << c.bit)) {
            code = c.code;
            break;
        }
    }
    send_sig_fault(SIGFPE, code, regs->cp0_epc);
}

extern "C" void do_mdmx(pt_regs*) { send_sig_plain(SIGILL); }

extern "C" void do_dsp(pt_regs*)
{
    if (cpu_has_dsp)
        panic("Unexpected DSP exception");
    send_sig_plain(SIGILL);
}

extern "C" void do_mt(pt_regs* regs)
{
    static constexpr const char* subcodes[] = {
        "Thread Underflow\n",          "Thread Overflow\n",
        "Invalid YIELD Qualifier\n",   "Gating Storage Exception\n",
        "YIELD Scheduler Exception\n", "Gating Storage Scheduler Exception\n",
    };
    // VPEControl is CP0 register 1, select 1.
    unsigned int subcode = (__read_32bit_c0_register(1, 1) >> 16) & 7;
    if (subcode < ARRAY_SIZE(subcodes))
        printk(KERN_DEBUG "%s", subcodes[subcode]);
    else
        printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
    die_if_kernel("MIPS MT Thread exception in kernel", regs);
    send_sig_plain(SIGILL);
}

extern "C" void do_mcheck(pt_regs* regs)
{
    const int field = W;
    const bool multi_match = regs->cp0_status & (1u << 21);

    show_regs(regs);
    if (multi_match) {
        printk("Index\t: %0x\n", read_c0_index());
        printk("Pagemask: %0x\n", read_c0_pagemask());
        printk("EntryHi : %0*lx\n", field, (unsigned long)read_c0_entryhi());
        printk("EntryLo0: %0*lx\n", field, (unsigned long)read_c0_entrylo0());
        printk("EntryLo1: %0*lx\n", field, (unsigned long)read_c0_entrylo1());
        printk("\n");
        dump_tlb_all();
    }
    show_code((unsigned int*)regs->cp0_epc);
    panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
          multi_match ? "" : "not ");
}

extern "C" void do_reserved(pt_regs* regs)
{
    show_regs(regs);
    panic("Caught reserved exception %ld - should not happen.", (long)exc_code(regs));
}

extern "C" void nmi_exception_handler(pt_regs* regs)
{
    raw_notifier_call_chain(&nmi_chain, 0, regs);
    bust_spinlocks(1);
    printk("NMI taken!!!!\n");
    die("NMI", regs);
}

extern "C" void ejtag_exception_handler(pt_regs* regs)
{
    const int field = W;
    unsigned long depc = __read_32bit_c0_register(24, 0);
    unsigned int debug = __read_32bit_c0_register(23, 0);

    printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
    printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", field, depc, debug);
    if (debug & 0x80000000) {
        unsigned long old_epc = regs->cp0_epc;
        regs->cp0_epc = depc;
        __compute_return_epc(regs);
        depc = regs->cp0_epc;
        regs->cp0_epc = old_epc;
    } else {
        depc += 4;
    }
    __write_32bit_c0_register(24, 0, depc);
}

extern "C" void cache_parity_error(void)
{
    const int field = W;
    unsigned int reg_val = __read_32bit_c0_register(27, 0);

    printk("Cache error exception:\n");
    printk("cp0_errorepc == %0*lx\n", field, (unsigned long)read_c0_errorepc());
    printk("c0_cacheerr == %08x\n", reg_val);
    printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n",
           reg_val & (1u << 30) ? "secondary" : "primary", reg_val & (1u << 31) ? "data" : "insn");
    printk("Error bits: %s%s%s%s%s%s%s\n", reg_val & (1u << 29) ? "ED " : "",
           reg_val & (1u << 28) ? "ET " : "", reg_val & (1u << 26) ? "EE " : "",
           reg_val & (1u << 25) ? "EB " : "", reg_val & (1u << 24) ? "EI " : "",
           reg_val & (1u << 23) ? "E1 " : "", reg_val & (1u << 22) ? "E0 " : "");
    printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
    if (reg_val & (1u << 22))
        printk("DErrAddr0: 0x%0*lx\n", field, (unsigned long)__read_32bit_c0_register(26, 1));
    if (reg_val & (1u << 23))
        printk("DErrAddr1: 0x%0*lx\n", field, (unsigned long)__read_32bit_c0_register(26, 2));
    panic("Can't handle the cache error!");
}

// ---------------------------------------------------------------------------
// Set-up.

static int __init set_rdhwr_noopt(char*)
{
    rdhwr_noopt = 1;
    return 1;
}
__setup("rdhwr_noopt", set_rdhwr_noopt);

static int __init ulri_disable(char*)
{
    printk(KERN_INFO "Disabling ulri\n");
    noulri = 1;
    return 1;
}
__setup("noulri", ulri_disable);

static int __init nol1parity(char*)
{
    l1parity = 0;
    return 1;
}
__setup("nol1par", nol1parity);

static int __init nol2parity(char*)
{
    l2parity = 0;
    return 1;
}
__setup("nol2par", nol2parity);

static int __init set_raw_show_trace(char*)
{
    raw_show_trace = 1;
    return 1;
}
__setup("raw_show_trace", set_raw_show_trace);

static void flush_icache_range(unsigned long start, unsigned long end)
{
    if (local_flush_icache_range)
        local_flush_icache_range(start, end);
}

extern "C" void* set_except_vector(int n, void* addr)
{
    unsigned long handler = (unsigned long)addr;
    unsigned long old_handler = xchg_ulong(&exception_handlers[n], handler);

    if (n == 0 && cpu_has_divec) {
        u32* buf = (u32*)(ebase + 0x200);
        unsigned long jump_mask = ~((1UL << 28) - 1);
        if ((handler & jump_mask) == ((ebase + 0x200) & jump_mask)) {
            buf[0] = 0x08000000 | ((handler & ~jump_mask) >> 2);  // j handler
            buf[1] = 0;                                          // nop
        } else {
            buf[0] = 0x3c1a0000 | (handler >> 16);     // lui k0, %hi
            buf[1] = 0x375a0000 | (handler & 0xffff);  // ori k0, k0, %lo
            buf[2] = 0x03400008;                       // jr k0
            buf[3] = 0;
        }
        flush_icache_range(ebase + 0x200, ebase + 0x200 + 16);
    }
    return (void*)old_handler;
}

extern "C" void set_vi_handler(int, void*)
{
    // This processor has no vectored interrupts.
    BUG();
}

extern "C" void set_handler(unsigned long offset, void* addr, unsigned long size)
{
    memcpy((void*)(ebase + offset), addr, size);
    flush_icache_range(ebase + offset, ebase + offset + size);
}

extern "C" void set_uncached_handler(unsigned long offset, void* addr, unsigned long size)
{
    unsigned long uncached_ebase = (ebase & 0x1fffffff) | 0xa0000000;
    if (!addr)
        panic("Trying to set NULL cache error exception handler");
    memcpy((void*)(uncached_ebase + offset), addr, size);
}

static void configure_status(void)
{
    unsigned int status_set = ST0_CU0;
    if (current_cpu_data.isa_levels & MIPS_CPU_ISA_IV)
        status_set |= 0x80000000;  // XX
    if (cpu_has_dsp)
        status_set |= 0x01000000;  // MX
    write_c0_status((read_c0_status() & ~0xf76000e0u) | status_set);
    irq_hazard();
}

static void configure_hwrena(void)
{
    if (!noulri && cpu_has_userlocal)
        __write_32bit_c0_register(7, 0, 0x20000000);
}

static void configure_exception_vector(void)
{
    if (cpu_has_divec) {
        // With the MT extension the other virtual processors would have to
        // be stopped around this write; no processor of that kind is
        // supported here.
        write_c0_cause(read_c0_cause() | CAUSEF_IV);
    }
}

extern "C" void per_cpu_trap_init(bool is_boot_cpu)
{
    unsigned int cpu = current_thread_info()->cpu;

    configure_status();
    configure_hwrena();
    configure_exception_vector();

    cp0_compare_irq = 7;
    cp0_compare_irq_shift = 7;
    cp0_perfcount_irq = -1;

    if (!cpu_data[cpu].asid_cache)
        cpu_data[cpu].asid_cache = 0x100;

    // The kernel's address space becomes this CPU's active one; the task
    // setting up a CPU never has a user address space.
    atomic_inc(&init_mm.ref_count);
    if (current_task()) {
        current_task()->active_addr_space = &init_mm;
        BUG_ON(current_task()->addr_space);
    }

    if (!is_boot_cpu)
        cpu_cache_init();
    qrnl_tlb_init();

    write_c0_context(cpu << 25);
    pgd_current[cpu] = (unsigned long)swapper_pg_dir;
}

static void parity_protection_init(void)
{
    switch (current_cpu_data.cpu_type) {
    case CPU_24K:
    case CPU_QRNL1300_MIPS:
    case CPU_1004K:
    case CPU_74K: {
        unsigned long errctl = __read_32bit_c0_register(26, 0) & ~((1UL << 31) | (1UL << 23));
        __write_32bit_c0_register(26, 0, errctl | (1UL << 31));
        irq_hazard();
        bool l1parity_present = __read_32bit_c0_register(26, 0) & (1UL << 31);
        __write_32bit_c0_register(26, 0, errctl | (1UL << 23));
        irq_hazard();
        bool l2parity_present = __read_32bit_c0_register(26, 0) & (1UL << 23);

        if (l1parity_present && l2parity_present) {
            if (l1parity)
                errctl |= 1UL << 31;
            if (l1parity ^ l2parity)
                errctl |= 1UL << 23;
        } else if (l1parity_present) {
            if (l1parity)
                errctl |= 1UL << 31;
        } else if (l2parity_present) {
            if (l2parity)
                errctl |= 1UL << 23;
        }
        printk(KERN_INFO "Writing ErrCtl register=%08lx\n", errctl);
        __write_32bit_c0_register(26, 0, errctl);
        irq_hazard();
        errctl = __read_32bit_c0_register(26, 0);
        printk(KERN_INFO "Readback ErrCtl register=%08lx\n", errctl);
        if (l1parity_present)
            printk(KERN_INFO "Cache parity protection %sabled\n", (errctl & (1UL << 31)) ? "en" : "dis");
        if (l2parity_present) {
            if (l1parity_present && l1parity)
                errctl ^= 1UL << 23;
            printk(KERN_INFO "L2 cache parity protection %sabled\n", (errctl & (1UL << 23)) ? "en" : "dis");
        }
        break;
    }
    case CPU_LOONGSON1:
    case CPU_5KC:
    case CPU_5KE:
        __write_32bit_c0_register(26, 0, 0x80000000);
        irq_hazard();
        printk(KERN_INFO "Cache parity protection %sabled\n",
               (__read_32bit_c0_register(26, 0) & 0x80000000) ? "en" : "dis");
        break;
    case CPU_20KC:
    case CPU_25KF:
        printk(KERN_INFO "Enable cache parity protection for MIPS 20KC/25KF CPUs.\n");
        write_c0_status(read_c0_status() & ~(1u << 16));
        break;
    default:
        break;
    }
}

extern "C" void __init trap_init(void)
{
    check_wait();
    const bool rollback = cpu_wait == r4k_wait;

    ebase = qrnl_setup_ebase();
    if (board_ebase_setup)
        board_ebase_setup();
    per_cpu_trap_init(true);

    set_handler(0x180, except_vec3_generic, 0x80);

    for (int i = 0; i <= 31; i++)
        set_except_vector(i, handle_reserved);

    if (cpu_has_ejtag && board_ejtag_handler_setup)
        board_ejtag_handler_setup();
    if (cpu_has_watch)
        set_except_vector(23, handle_watch);
    if (cpu_has_divec)
        set_handler(0x200, except_vec4, 0x8);

    parity_protection_init();

    if (board_be_init)
        board_be_init();

    set_except_vector(0, rollback ? rollback_handle_int : handle_int);
    set_except_vector(1, handle_tlbm);
    set_except_vector(2, handle_tlbl);
    set_except_vector(3, handle_tlbs);
    set_except_vector(4, handle_adel);
    set_except_vector(5, handle_ades);
    set_except_vector(6, handle_ibe);
    set_except_vector(7, handle_dbe);
    set_except_vector(8, handle_sys);
    set_except_vector(9, handle_bp);
    set_except_vector(10, rdhwr_noopt ? handle_ri : handle_ri_rdhwr);
    set_except_vector(11, handle_cpu);
    set_except_vector(12, handle_ov);
    set_except_vector(13, handle_tr);

    if (board_nmi_handler_setup)
        board_nmi_handler_setup();

    if (cpu_has_fpu && !cpu_has_nofpuex)
        set_except_vector(15, handle_fpe);

    set_except_vector(22, handle_mdmx);
    if (cpu_has_mcheck)
        set_except_vector(24, handle_mcheck);
    if (cpu_has_mipsmt)
        set_except_vector(25, handle_mt);
    set_except_vector(26, handle_dsp);

    if (board_cache_error_setup)
        board_cache_error_setup();

    if (cpu_has_vce)
        memcpy((void*)(ebase + 0x180), except_vec3_r4000, 0x100);
    else if (cpu_has_4kex)
        memcpy((void*)(ebase + 0x180), except_vec3_generic, 0x80);
    else
        memcpy((void*)(ebase + 0x080), except_vec3_generic, 0x80);

    flush_icache_range(ebase, ebase + 0x400);
    flush_tlb_handlers();

    // The bus-error fixup table has no entries of its own, so there is
    // nothing to sort.  The default coprocessor-2 handler runs last.
    static notifier_block default_cu2_notifier = {
        .notifier_call = default_cu2_call,
        .priority = (int)0x80000000,
    };
    register_cu2_notifier(&default_cu2_notifier);
}
