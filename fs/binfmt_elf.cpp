// The ELF program loader: 32-bit little-endian MIPS o32 executables, fixed
// (type 2) or position-independent (type 3), with an optional program
// interpreter; it maps the segments, sets up the heap and builds the
// initial user stack with the auxiliary vector.
#include "internal.h"
#include <drelm/binfmts.h>
#include <drelm/coredump.h>
#include <drelm/cred.h>
#include <drelm/elf.h>
#include <drelm/err.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/cpu-info.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <drelm/personality.h>
#include <drelm/file.h>

// Mapping arguments (the processor's values).
static constexpr unsigned long PROT_READ = 0x1;
static constexpr unsigned long PROT_WRITE = 0x2;
static constexpr unsigned long PROT_EXEC = 0x4;
static constexpr unsigned long MAP_PRIVATE = 0x002;
static constexpr unsigned long MAP_FIXED = 0x010;
static constexpr unsigned long MAP_DENYWRITE = 0x2000;
static constexpr unsigned long MAP_EXECUTABLE = 0x4000;

// Personality bits the loader looks at.
static constexpr unsigned int ADDR_NO_RANDOMIZE = 0x0040000;
static constexpr unsigned int MMAP_PAGE_ZERO = 0x0100000;

static constexpr unsigned long ELF_MIN_ALIGN = PAGE_SIZE;
static constexpr unsigned long ELF_EXEC_PAGESIZE = PAGE_SIZE;
static constexpr unsigned long ELF_ET_DYN_BASE = TASK_SIZE / 3 * 2;
static constexpr unsigned long ELF_STACK_TOP = 0x7fff7000UL;
static_assert(ELF_ET_DYN_BASE == 0x55550000UL);

static constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
static constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
static constexpr unsigned long ELF_PAGEALIGN(unsigned long v)
{
    return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1);
}

static inline bool BAD_ADDR(unsigned long x) { return x >= TASK_SIZE; }

// Services of the platform and other parts of the system.
extern "C" {
extern const struct mips_abi mips_abi __attribute__((weak));
}

static pt_regs* current_user_frame(void)
{
    return reinterpret_cast<pt_regs*>((unsigned long)current->kstack + THREAD_SIZE - 32 -
                                      sizeof(pt_regs));
}

// The acceptance test of this processor: 32-bit, little-endian, MIPS, o32
// ABI.  A big-endian file's fields would be read backwards.
static bool elf_check_arch(const elf32_hdr* hdr)
{
    if (hdr->e_machine != EM_MIPS)
        return false;
    if (hdr->e_ident[EI_CLASS] != ELFCLASS32 || hdr->e_ident[EI_DATA] != ELFDATA2LSB)
        return false;
    if (hdr->e_flags & EF_MIPS_ABI2)
        return false;
    unsigned int abi = hdr->e_flags & EF_MIPS_ABI;
    return abi == 0 || abi == EF_MIPS_ABI_O32;
}

static int set_brk(unsigned long start, unsigned long end)
{
    start = ELF_PAGEALIGN(start);
    end = ELF_PAGEALIGN(end);
    if (end > start) {
        unsigned long addr = vm_brk(start, end - start);
        if (BAD_ADDR(addr))
            return (int)addr;
    }
    current->addr_space->heap_start = current->addr_space->heap_end = end;
    return 0;
}

// Zeroes the rest of the page that holds elf_bss, which the file mapping
// filled with whatever followed the segment's file contents.
static int padzero(unsigned long elf_bss)
{
    unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
    if (nbyte) {
        nbyte = ELF_MIN_ALIGN - nbyte;
        if (clear_user(reinterpret_cast<void*>(elf_bss), nbyte))
            return -EFAULT;
    }
    return 0;
}

static unsigned long elf_map(file* filep, unsigned long addr, const elf32_phdr* eppnt, int prot,
                             int type, unsigned long total_size)
{
    unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
    unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
    addr = ELF_PAGESTART(addr);
    size = ELF_PAGEALIGN(size);

    // A segment without file contents maps nothing here.
    if (!size)
        return addr;

    // The first segment of an interpreter reserves room for all of them;
    // what lies beyond its own part is given back.
    unsigned long map_addr;
    if (total_size) {
        total_size = ELF_PAGEALIGN(total_size);
        map_addr = vm_mmap(filep, addr, total_size, prot, type, off);
        if (!BAD_ADDR(map_addr))
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap(filep, addr, size, prot, type, off);
    }
    return map_addr;
}

static unsigned long total_mapping_size(const elf32_phdr* cmds, int nr)
{
    int first_idx = -1, last_idx = -1;
    for (int i = 0; i < nr; i++) {
        if (cmds[i].p_type == PT_LOAD) {
            last_idx = i;
            if (first_idx == -1)
                first_idx = i;
        }
    }
    if (first_idx == -1)
        return 0;
    return cmds[last_idx].p_vaddr + cmds[last_idx].p_memsz - ELF_PAGESTART(cmds[first_idx].p_vaddr);
}

static int segment_prot(const elf32_phdr* p)
{
    int prot = 0;
    if (p->p_flags & PF_R)
        prot |= PROT_READ;
    if (p->p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p->p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

// Maps the program interpreter; the result is its load address, or an
// error number (-1 for an interpreter that fails the checks).
static unsigned long load_elf_interp(const elf32_hdr* interp_elf_ex, file* interpreter,
                                     unsigned long no_base)
{
    elf32_phdr* elf_phdata;
    elf32_phdr* eppnt;
    unsigned long load_addr = 0;
    int load_addr_set = 0;
    unsigned long last_bss = 0, elf_bss = 0;
    unsigned long error = ~0UL;
    unsigned long total_size;
    int retval, i, size;

    if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
        goto out;
    if (!elf_check_arch(interp_elf_ex))
        goto out;
    if (!interpreter->f_op || !interpreter->f_op->mmap)
        goto out;

    if (interp_elf_ex->e_phentsize != sizeof(elf32_phdr))
        goto out;
    if (interp_elf_ex->e_phnum < 1 || interp_elf_ex->e_phnum > 65536U / sizeof(elf32_phdr))
        goto out;

    size = sizeof(elf32_phdr) * interp_elf_ex->e_phnum;
    if (size > (int)ELF_MIN_ALIGN)
        goto out;
    elf_phdata = static_cast<elf32_phdr*>(kmalloc(size, GFP_KERNEL));
    if (!elf_phdata)
        goto out;

    retval = kernel_read(interpreter, interp_elf_ex->e_phoff, reinterpret_cast<char*>(elf_phdata),
                         size);
    error = -EIO;
    if (retval != size) {
        if (retval < 0)
            error = retval;
        goto out_close;
    }

    total_size = total_mapping_size(elf_phdata, interp_elf_ex->e_phnum);
    if (!total_size) {
        error = -EINVAL;
        goto out_close;
    }

    eppnt = elf_phdata;
    for (i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
        if (eppnt->p_type != PT_LOAD)
            continue;

        int elf_type = MAP_PRIVATE | MAP_DENYWRITE;
        int elf_prot = segment_prot(eppnt);
        unsigned long vaddr = eppnt->p_vaddr;
        if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
            elf_type |= MAP_FIXED;
        else if (no_base && interp_elf_ex->e_type == ET_DYN)
            load_addr = -vaddr;

        unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, elf_prot, elf_type,
                                         total_size);
        total_size = 0;
        error = map_addr;
        if (BAD_ADDR(map_addr))
            goto out_close;

        if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
            load_addr = map_addr - ELF_PAGESTART(vaddr);
            load_addr_set = 1;
        }

        // The segment must lie inside user space.
        unsigned long k = load_addr + eppnt->p_vaddr;
        if (BAD_ADDR(k) || eppnt->p_filesz > eppnt->p_memsz || eppnt->p_memsz > TASK_SIZE ||
            TASK_SIZE - eppnt->p_memsz < k) {
            error = -ENOMEM;
            goto out_close;
        }

        k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
        if (k > elf_bss)
            elf_bss = k;

        k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
        if (k > last_bss)
            last_bss = k;
    }

    if (last_bss > elf_bss) {
        // The memory part beyond the file contents: zero the tail of the
        // last file page and map the rest anonymously.
        if (padzero(elf_bss)) {
            error = -EFAULT;
            goto out_close;
        }

        elf_bss = ELF_PAGESTART(elf_bss + ELF_MIN_ALIGN - 1);
        error = vm_brk(elf_bss, last_bss - elf_bss);
        if (BAD_ADDR(error))
            goto out_close;
    }

    error = load_addr;

out_close:
    kfree(elf_phdata);
out:
    return error;
}

// The initial stack: argc, the argument and environment pointers, the
// auxiliary vector, then the random bytes and platform name above it.
static int create_elf_tables(binprm* bprm, const elf32_hdr* exec, unsigned long load_addr,
                             unsigned long interp_load_addr)
{
    unsigned long p = bprm->bp_p;
    int argc = bprm->bp_argc;
    int envc = bprm->bp_envc;
    unsigned long* argv;
    unsigned long* envp;
    unsigned long* sp;
    unsigned long* u_platform = nullptr;
    unsigned long* u_rand_bytes;
    unsigned char k_rand_bytes[16];
    int items;
    unsigned long* elf_info;
    int ei_index = 0;
    const cred* c = current_cred();
    vm_area_struct* vma;
    const char* k_platform = __elf_platform;

    p = arch_align_stack(p);

    if (k_platform) {
        size_t len = strlen(k_platform) + 1;
        u_platform = reinterpret_cast<unsigned long*>(p - len);
        if (copy_to_user(u_platform, k_platform, len))
            return -EFAULT;
        p = (unsigned long)u_platform;
    }

    get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
    u_rand_bytes = reinterpret_cast<unsigned long*>(p - sizeof(k_rand_bytes));
    if (copy_to_user(u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
        return -EFAULT;

    // The vector is kept in the address space for /proc and core dumps.
    elf_info = current->addr_space->saved_aux_vector;
    memset(elf_info, 0, sizeof(current->addr_space->saved_aux_vector));
    auto new_aux_ent = [&](unsigned long id, unsigned long val) {
        elf_info[ei_index++] = id;
        elf_info[ei_index++] = val;
    };
    new_aux_ent(AT_HWCAP, 0);
    new_aux_ent(AT_PAGESZ, ELF_EXEC_PAGESIZE);
    new_aux_ent(AT_CLKTCK, 100);
    new_aux_ent(AT_PHDR, load_addr + exec->e_phoff);
    new_aux_ent(AT_PHENT, sizeof(elf32_phdr));
    new_aux_ent(AT_PHNUM, exec->e_phnum);
    new_aux_ent(AT_BASE, interp_load_addr);
    new_aux_ent(AT_FLAGS, 0);
    new_aux_ent(AT_ENTRY, exec->e_entry);
    new_aux_ent(AT_UID, high_uid_to_uid(c->real_uid));
    new_aux_ent(AT_EUID, high_uid_to_uid(c->eff_uid));
    new_aux_ent(AT_GID, high_gid_to_gid(c->real_gid));
    new_aux_ent(AT_EGID, high_gid_to_gid(c->eff_gid));
    new_aux_ent(AT_SECURE, cap_bprm_secureexec(bprm));
    new_aux_ent(AT_RANDOM, (unsigned long)u_rand_bytes);
    new_aux_ent(AT_EXECFN, bprm->bp_exec);
    if (k_platform)
        new_aux_ent(AT_PLATFORM, (unsigned long)u_platform);
    // The terminating pair is already zero.
    ei_index += 2;

    sp = reinterpret_cast<unsigned long*>(
        ((unsigned long)u_rand_bytes - ei_index * sizeof(unsigned long) -
         ((unsigned long)(argc + envc + 3)) * sizeof(unsigned long)) &
        ~15UL);
    bprm->bp_p = (unsigned long)sp;

    vma = find_extend_vma(current->addr_space, bprm->bp_p);
    if (!vma)
        return -EFAULT;

    if (__put_user((unsigned long)argc, sp++))
        return -EFAULT;
    argv = sp;
    envp = argv + argc + 1;

    // The argument and environment strings lie in order from the
    // argument start.
    p = current->addr_space->args_end = current->addr_space->args_start;
    while (argc-- > 0) {
        if (__put_user(p, argv++))
            return -EFAULT;
        long len = strnlen_user(reinterpret_cast<const char*>(p), MAX_ARG_STRLEN + 1);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        p += len;
    }
    if (__put_user(0UL, argv))
        return -EFAULT;
    current->addr_space->args_end = current->addr_space->environ_start = p;
    while (envc-- > 0) {
        if (__put_user(p, envp++))
            return -EFAULT;
        long len = strnlen_user(reinterpret_cast<const char*>(p), MAX_ARG_STRLEN + 1);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        p += len;
    }
    if (__put_user(0UL, envp))
        return -EFAULT;
    current->addr_space->environ_end = p;

    sp = envp + 1;
    items = ei_index;
    if (copy_to_user(sp, elf_info, items * sizeof(unsigned long)))
        return -EFAULT;
    return 0;
}

static int load_elf_binary(binprm* bprm);
static int load_elf_library(file* f);

static binfmt elf_format = {
    .fmt_list = LIST_HEAD_INIT(elf_format.fmt_list),
    .fmt_module = THIS_MODULE,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = elf_core_dump,
    .min_coredump = ELF_EXEC_PAGESIZE,
};

static int load_elf_binary(binprm* bprm)
{
    file* interpreter = nullptr;
    unsigned long load_addr = 0, load_bias = 0;
    int load_addr_set = 0;
    char* elf_interpreter = nullptr;
    unsigned long error;
    elf32_phdr* elf_ppnt;
    elf32_phdr* elf_phdata = nullptr;
    unsigned long elf_bss, elf_brk;
    int retval, i;
    unsigned int size;
    unsigned long elf_entry;
    unsigned long interp_load_addr = 0;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long reloc_func_desc = 0;
    int executable_stack = EXSTACK_DEFAULT;
    pt_regs* regs = current_user_frame();
    struct loc_t {
        elf32_hdr elf_ex;
        elf32_hdr interp_elf_ex;
    }* loc;
    (void)reloc_func_desc;

    loc = static_cast<loc_t*>(kmalloc(sizeof(*loc), GFP_KERNEL));
    if (!loc) {
        retval = -ENOMEM;
        goto out_ret;
    }

    loc->elf_ex = *reinterpret_cast<elf32_hdr*>(bprm->bp_buf);

    retval = -ENOEXEC;
    if (memcmp(loc->elf_ex.e_ident, ELFMAG, SELFMAG) != 0)
        goto out;
    if (loc->elf_ex.e_type != ET_EXEC && loc->elf_ex.e_type != ET_DYN)
        goto out;
    if (!elf_check_arch(&loc->elf_ex))
        goto out;
    if (!bprm->bp_file->f_op || !bprm->bp_file->f_op->mmap)
        goto out;

    if (loc->elf_ex.e_phentsize != sizeof(elf32_phdr))
        goto out;
    if (loc->elf_ex.e_phnum < 1 || loc->elf_ex.e_phnum > 65536U / sizeof(elf32_phdr))
        goto out;
    size = loc->elf_ex.e_phnum * sizeof(elf32_phdr);
    retval = -ENOMEM;
    elf_phdata = static_cast<elf32_phdr*>(kmalloc(size, GFP_KERNEL));
    if (!elf_phdata)
        goto out;

    retval = kernel_read(bprm->bp_file, loc->elf_ex.e_phoff, reinterpret_cast<char*>(elf_phdata),
                         size);
    if (retval != (int)size) {
        if (retval >= 0)
            retval = -EIO;
        goto out_free_ph;
    }

    elf_ppnt = elf_phdata;
    elf_bss = 0;
    elf_brk = 0;

    start_code = ~0UL;
    end_code = 0;
    start_data = 0;
    end_data = 0;

    for (i = 0; i < loc->elf_ex.e_phnum; i++) {
        if (elf_ppnt->p_type == PT_INTERP) {
            // Only the first interpreter counts; its name must be a
            // terminated string of sensible length.
            retval = -ENOEXEC;
            if (elf_ppnt->p_filesz > PATH_MAX || elf_ppnt->p_filesz < 2)
                goto out_free_ph;

            retval = -ENOMEM;
            elf_interpreter = static_cast<char*>(kmalloc(elf_ppnt->p_filesz, GFP_KERNEL));
            if (!elf_interpreter)
                goto out_free_ph;

            retval = kernel_read(bprm->bp_file, elf_ppnt->p_offset, elf_interpreter,
                                 elf_ppnt->p_filesz);
            if (retval != (int)elf_ppnt->p_filesz) {
                if (retval >= 0)
                    retval = -EIO;
                goto out_free_interp;
            }
            retval = -ENOEXEC;
            if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0')
                goto out_free_interp;

            interpreter = open_exec(elf_interpreter);
            retval = PTR_ERR(interpreter);
            if (IS_ERR(interpreter))
                goto out_free_interp;

            // The program cannot be dumped when its interpreter cannot be
            // read.
            would_dump(bprm, interpreter);

            retval = kernel_read(interpreter, 0, bprm->bp_buf, BINPRM_BUF_SIZE);
            if (retval != BINPRM_BUF_SIZE) {
                if (retval >= 0)
                    retval = -EIO;
                goto out_free_dentry;
            }

            loc->interp_elf_ex = *reinterpret_cast<elf32_hdr*>(bprm->bp_buf);
            break;
        }
        elf_ppnt++;
    }

    elf_ppnt = elf_phdata;
    for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        if (elf_ppnt->p_type == PT_GNU_STACK) {
            if (elf_ppnt->p_flags & PF_X)
                executable_stack = EXSTACK_ENABLE_X;
            else
                executable_stack = EXSTACK_DISABLE_X;
            break;
        }
    }

    if (elf_interpreter) {
        retval = -ELIBBAD;
        if (memcmp(loc->interp_elf_ex.e_ident, ELFMAG, SELFMAG) != 0)
            goto out_free_dentry;
        if (!elf_check_arch(&loc->interp_elf_ex))
            goto out_free_dentry;
    }

    retval = flush_old_exec(bprm);
    if (retval)
        goto out_free_dentry;

    // From here the old program is gone; failures kill the task.
    current->addr_space->default_vma_flags = 0;

    // This program runs in the native execution domain with the o32
    // system-call conventions.
    if ((current->persona & PER_MASK) != 0) {
        unsigned int persona = current->persona & ~PER_MASK;
        __set_personality(persona);
    }
    if (&mips_abi)
        current->thread.abi = &mips_abi;
    if (!(current->persona & ADDR_NO_RANDOMIZE) && randomize_va_space)
        current->task_flags |= TSKF_RANDOMIZE;

    setup_new_exec(bprm);

    current->addr_space->free_area_hint = current->addr_space->map_base;
    current->addr_space->gap_size_hint = 0;

    {
        unsigned long stack_top = ELF_STACK_TOP;
        if ((current->task_flags & TSKF_RANDOMIZE) && !(current->persona & ADDR_NO_RANDOMIZE))
            stack_top -= (unsigned long)(get_random_int() & 0x7ff) << PAGE_SHIFT;
        retval = setup_arg_pages(bprm, stack_top, executable_stack);
    }
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out_free_dentry;
    }

    current->addr_space->stack_start = bprm->bp_p;

    // The loadable segments, in table order.
    for (i = 0, elf_ppnt = elf_phdata; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        int elf_prot, elf_flags;
        unsigned long k, vaddr;

        if (elf_ppnt->p_type != PT_LOAD)
            continue;

        if (unlikely(elf_brk > elf_bss)) {
            // The previous segment has memory beyond its file contents:
            // map it, and clear the file page it starts in.
            retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
            if (retval) {
                send_sig(SIGKILL, current, 0);
                goto out_free_dentry;
            }
            unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
            if (nbyte) {
                nbyte = ELF_MIN_ALIGN - nbyte;
                if (nbyte > elf_brk - elf_bss)
                    nbyte = elf_brk - elf_bss;
                // Faults here are ignored: the page may be read-only data
                // of a segment that shares it.
                (void)clear_user(reinterpret_cast<void*>(elf_bss + load_bias), nbyte);
            }
        }

        elf_prot = segment_prot(elf_ppnt);
        elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;

        vaddr = elf_ppnt->p_vaddr;
        if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
            elf_flags |= MAP_FIXED;
        } else if (loc->elf_ex.e_type == ET_DYN) {
            // A position-independent program goes to a fixed base unless
            // it is placed at random by the mapping code.
            if (!(current->task_flags & TSKF_RANDOMIZE))
                load_bias = ELF_PAGESTART(ELF_ET_DYN_BASE - vaddr);
        }

        error = elf_map(bprm->bp_file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags, 0);
        if (BAD_ADDR(error)) {
            send_sig(SIGKILL, current, 0);
            retval = IS_ERR_VALUE(error) ? (int)error : -EINVAL;
            goto out_free_dentry;
        }

        if (!load_addr_set) {
            load_addr_set = 1;
            load_addr = elf_ppnt->p_vaddr - elf_ppnt->p_offset;
            if (loc->elf_ex.e_type == ET_DYN) {
                load_bias += error - ELF_PAGESTART(load_bias + vaddr);
                load_addr += load_bias;
                reloc_func_desc = load_bias;
            }
        }
        k = elf_ppnt->p_vaddr;
        if (k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;

        // The segment must lie inside user space.
        if (BAD_ADDR(k) || elf_ppnt->p_filesz > elf_ppnt->p_memsz ||
            elf_ppnt->p_memsz > TASK_SIZE || TASK_SIZE - elf_ppnt->p_memsz < k) {
            send_sig(SIGKILL, current, 0);
            retval = -EINVAL;
            goto out_free_dentry;
        }

        k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;

        if (k > elf_bss)
            elf_bss = k;
        if ((elf_ppnt->p_flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
        if (k > elf_brk)
            elf_brk = k;
    }

    loc->elf_ex.e_entry += load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    // The heap starts after the last segment; the tail of the last file
    // page belongs to the zero-filled memory part.
    retval = set_brk(elf_bss, elf_brk);
    if (retval) {
        send_sig(SIGKILL, current, 0);
        goto out_free_dentry;
    }
    if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
        send_sig(SIGSEGV, current, 0);
        retval = -EFAULT;
        goto out_free_dentry;
    }

    if (elf_interpreter) {
        elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias);
        if (!IS_ERR_VALUE(elf_entry)) {
            interp_load_addr = elf_entry;
            elf_entry += loc->interp_elf_ex.e_entry;
        }
        if (BAD_ADDR(elf_entry)) {
            force_sig(SIGSEGV, current);
            retval = IS_ERR_VALUE(elf_entry) ? (int)elf_entry : -EINVAL;
            goto out_free_dentry;
        }
        reloc_func_desc = interp_load_addr;

        allow_write_access(interpreter);
        fput(interpreter);
        kfree(elf_interpreter);
    } else {
        elf_entry = loc->elf_ex.e_entry;
        if (BAD_ADDR(elf_entry)) {
            force_sig(SIGSEGV, current);
            retval = -EINVAL;
            goto out_free_dentry;
        }
    }

    kfree(elf_phdata);

    set_binfmt(&elf_format);

    retval = arch_setup_additional_pages(bprm, elf_interpreter != nullptr);
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out;
    }

    install_exec_creds(bprm);
    retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr);
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out;
    }
    current->addr_space->code_end = end_code;
    current->addr_space->code_start = start_code;
    current->addr_space->data_start = start_data;
    current->addr_space->data_end = end_data;
    current->addr_space->stack_start = bprm->bp_p;

    if ((current->task_flags & TSKF_RANDOMIZE) && (randomize_va_space > 1)) {
        current->addr_space->heap_end = current->addr_space->heap_start =
            arch_randomize_brk(current->addr_space);
        current->brk_randomized = 1;
    }

    if (current->persona & MMAP_PAGE_ZERO) {
        // Some old programs expect to read a page at address 0.
        (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
    }

    // The new program starts with clean registers.
    for (int r = 1; r < 32; r++)
        if (r != 29)
            regs->regs[r] = 0;
    start_thread(regs, elf_entry, bprm->bp_p);
    retval = 0;
out:
    kfree(loc);
out_ret:
    return retval;

out_free_dentry:
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_interp:
    kfree(elf_interpreter);
out_free_ph:
    kfree(elf_phdata);
    goto out;
}

// uselib: a library of exactly one loadable segment at its own address.
static int load_elf_library(file* f)
{
    elf32_phdr* elf_phdata;
    elf32_phdr* eppnt;
    unsigned long elf_bss, bss, len;
    int retval, error, i, j;
    elf32_hdr elf_ex;

    error = -ENOEXEC;
    retval = kernel_read(f, 0, reinterpret_cast<char*>(&elf_ex), sizeof(elf_ex));
    if (retval != sizeof(elf_ex))
        goto out;

    if (memcmp(elf_ex.e_ident, ELFMAG, SELFMAG) != 0)
        goto out;

    if (elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 || !elf_check_arch(&elf_ex) || !f->f_op ||
        !f->f_op->mmap)
        goto out;

    j = sizeof(elf32_phdr) * elf_ex.e_phnum;

    error = -ENOMEM;
    elf_phdata = static_cast<elf32_phdr*>(kmalloc(j, GFP_KERNEL));
    if (!elf_phdata)
        goto out;

    eppnt = elf_phdata;
    error = -ENOEXEC;
    retval = kernel_read(f, elf_ex.e_phoff, reinterpret_cast<char*>(eppnt), j);
    if (retval != j)
        goto out_free_ph;

    for (j = 0, i = 0; i < elf_ex.e_phnum; i++)
        if ((eppnt + i)->p_type == PT_LOAD)
            j++;
    if (j != 1)
        goto out_free_ph;

    while (eppnt->p_type != PT_LOAD)
        eppnt++;

    {
        unsigned long addr = ELF_PAGESTART(eppnt->p_vaddr);
        unsigned long got = vm_mmap(f, addr, eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr),
                                    PROT_READ | PROT_WRITE | PROT_EXEC,
                                    MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
                                    eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr));
        if (got != addr) {
            error = (int)got;
            goto out_free_ph;
        }
    }

    elf_bss = eppnt->p_vaddr + eppnt->p_filesz;
    if (padzero(elf_bss)) {
        error = -EFAULT;
        goto out_free_ph;
    }

    len = ELF_PAGESTART(eppnt->p_filesz + eppnt->p_vaddr + ELF_MIN_ALIGN - 1);
    bss = eppnt->p_memsz + eppnt->p_vaddr;
    if (bss > len)
        vm_brk(len, bss - len);
    error = 0;

out_free_ph:
    kfree(elf_phdata);
out:
    return error;
}

static int __init init_elf_binfmt(void)
{
    register_binfmt(&elf_format);
    return 0;
}

static void __exit exit_elf_binfmt(void) { unregister_binfmt(&elf_format); }

core_initcall(init_elf_binfmt);
module_exit(exit_elf_binfmt);
