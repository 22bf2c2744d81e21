// Process tracing: the tracing state a task carries and the access check
// that /proc and the address-space code share with the ptrace call.
#pragma once

#include <drelm/types.h>

// trace_flags of a task (the seized bit lives with the signal code).
#define PT_PTRACED 0x00000001u
#define PT_PTRACE_CAP 0x00000004u
#define PT_OPT_FLAG_SHIFT 3
#define PT_TRACE_MASK 0x000003f4u
#define PT_EXITKILL (0x00100000u << PT_OPT_FLAG_SHIFT)

// Access modes of ptrace_may_access.
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04

extern "C" {
struct task_struct;

bool ptrace_may_access(task_struct* task, unsigned int mode);
int __ptrace_may_access(task_struct* task, unsigned int mode);
void __ptrace_link(task_struct* child, task_struct* new_parent);
void __ptrace_unlink(task_struct* child);
void exit_ptrace(task_struct* tracer);
bool __ptrace_detach(task_struct* tracer, task_struct* p);

// The ptrace call and the requests every processor shares (ptrace_request.cpp).
long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
int ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data);
int generic_ptrace_peekdata(task_struct* tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(task_struct* tsk, unsigned long addr, unsigned long data);
int ptrace_readdata(task_struct* tsk, unsigned long src, char* dst, int len);
int ptrace_writedata(task_struct* tsk, char* src, unsigned long dst, int len);

// The processor's part (arch/mips/kernel/ptrace.cpp).
struct pt_regs;
long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(task_struct* child);
void syscall_trace_enter(pt_regs* regs);
void syscall_trace_leave(pt_regs* regs);
}
