// The signal trampoline page: sigreturn and rt_sigreturn as two
// instruction pairs, mapped once into every process as "[vdso]".
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/uasm.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/binfmts.h>

#define NR_sigreturn 4119
#define NR_rt_sigreturn 4193

static page* vdso_page;

// A load of the call number into v0, then syscall.
static void emit_sigreturn(u32** p, int nr)
{
    uasm_i_addiu(p, 2, 0, nr);
    uasm_i_syscall(p, 0);
}

static int __init init_vdso(void)
{
    vdso_page = alloc_page(GFP_KERNEL);
    if (!vdso_page)
        panic("Cannot allocate vdso");
    void* vdso = vmap(&vdso_page, 1, 0, PAGE_KERNEL);
    if (!vdso)
        panic("Cannot map vdso");
    memset(vdso, 0, PAGE_SIZE);

    u32* p = (u32*)vdso + 2;
    emit_sigreturn(&p, NR_rt_sigreturn);
    p = (u32*)vdso;
    emit_sigreturn(&p, NR_sigreturn);

    vunmap(vdso);
    return 0;
}
subsys_initcall(init_vdso);

extern "C" int arch_setup_additional_pages(struct binprm*, int)
{
    mm_struct* mm = current->addr_space;
    down_write(&mm->mmap_sem);
    unsigned long addr = get_unmapped_area(nullptr, 0x7fff7000, PAGE_SIZE, 0, 0);
    int ret;
    if (IS_ERR_VALUE(addr)) {
        ret = (int)addr;
    } else {
        ret = install_special_mapping(mm, addr, PAGE_SIZE, 0x75, &vdso_page);
        if (!ret)
            mm->mmu_context.vdso = (void*)addr;
    }
    up_write(&mm->mmap_sem);
    return ret;
}

extern "C" const char* arch_vma_name(vm_area_struct* vma)
{
    if (vma->mm && vma->start == (unsigned long)vma->mm->mmu_context.vdso)
        return "[vdso]";
    return nullptr;
}
