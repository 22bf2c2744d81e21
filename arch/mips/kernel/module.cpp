// The processor's share of module loading: the MIPS REL relocations a
// module's code carries, and the modules' bus-error fixup tables, which
// the bus-error handler searches from exception context.
#include <asm/module.h>
#include <drelm/elf.h>
#include <drelm/errno.h>
#include <drelm/extable.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>

namespace {

// A HI16 relocation waits for the LO16 that completes it: only then is the
// carry of the signed low half known.
struct mips_hi16 {
    mips_hi16* next;
    u32* addr;
    u32 value;
};
static_assert(sizeof(mips_hi16) == 12);

mips_hi16*& pending_hi16(module* me) { return *reinterpret_cast<mips_hi16**>(&me->arch.hi16_pending); }

void free_pending(module* me)
{
    mips_hi16* l = pending_hi16(me);
    while (l) {
        mips_hi16* next = l->next;
        kfree(l);
        l = next;
    }
    pending_hi16(me) = nullptr;
}

}  // namespace

extern "C" {

constinit list_head dbe_list = LIST_HEAD_INIT(dbe_list);
DEFINE_SPINLOCK(dbe_lock);
int (*module_frob_sections)(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* mod);

int apply_r_mips_none(module*, u32*, u32) { return 0; }

int apply_r_mips_32_rel(module*, u32* location, u32 v)
{
    *location += v;
    return 0;
}

int apply_r_mips_26_rel(module* me, u32* location, u32 v)
{
    if (v % 4) {
        printk(KERN_ERR "module %s: dangerous R_MIPS_26 REL relocation\n", me->name);
        return -ENOEXEC;
    }
    if ((v & 0xf0000000) != (((unsigned long)location + 4) & 0xf0000000)) {
        printk(KERN_ERR "module %s: relocation overflow\n", me->name);
        return -ENOEXEC;
    }
    *location = (*location & ~0x03ffffffu) | ((*location + (v >> 2)) & 0x03ffffff);
    return 0;
}

int apply_r_mips_hi16_rel(module* me, u32* location, u32 v)
{
    auto* n = static_cast<mips_hi16*>(kmalloc(sizeof(mips_hi16), GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    n->addr = location;
    n->value = v;
    n->next = pending_hi16(me);
    pending_hi16(me) = n;
    return 0;
}

int apply_r_mips_lo16_rel(module* me, u32* location, u32 v)
{
    u32 insnlo = *location;
    u32 val = v + (s16)(insnlo & 0xffff);

    for (mips_hi16* l = pending_hi16(me); l;) {
        if (l->value != v) {
            free_pending(me);
            printk(KERN_ERR "module %s: dangerous R_MIPS_LO16 REL relocation\n", me->name);
            return -ENOEXEC;
        }
        u32 insn = *l->addr;
        u32 sum = ((insn & 0xffff) << 16) + val;
        // The low half is added signed: a set bit 15 borrows from the high.
        u32 hi = ((sum >> 16) + ((sum >> 15) & 1)) & 0xffff;
        *l->addr = (insn & 0xffff0000) | hi;
        mips_hi16* next = l->next;
        kfree(l);
        l = next;
    }
    pending_hi16(me) = nullptr;
    *location = (insnlo & 0xffff0000) | (val & 0xffff);
    return 0;
}

}  // extern "C"

namespace {

using reloc_handler = int (*)(module* me, u32* location, u32 v);

constexpr reloc_handler reloc_handlers_rel[] = {
    apply_r_mips_none,   nullptr, apply_r_mips_32_rel,   nullptr,
    apply_r_mips_26_rel, apply_r_mips_hi16_rel, apply_r_mips_lo16_rel,
};

}  // namespace

extern "C" {

int apply_relocate(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec,
                   module* me)
{
    const Elf32_Shdr* relhdr = &sechdrs[relsec];
    const Elf32_Rel* rel = (const Elf32_Rel*)relhdr->sh_addr;
    const Elf32_Shdr* target = &sechdrs[relhdr->sh_info];
    const Elf32_Sym* symtab = (const Elf32_Sym*)sechdrs[symindex].sh_addr;
    unsigned int nsyms = sechdrs[symindex].sh_size / sizeof(Elf32_Sym);

    pending_hi16(me) = nullptr;
    for (unsigned int i = 0; i < relhdr->sh_size / sizeof(*rel); i++) {
        u32 type = ELF32_R_TYPE(rel[i].r_info);
        u32 symnr = ELF32_R_SYM(rel[i].r_info);
        // A patched word must lie wholly inside its section, and the
        // symbol inside the table: anything else writes where no part of
        // the module is.
        if (rel[i].r_offset > target->sh_size || target->sh_size - rel[i].r_offset < 4 ||
            rel[i].r_offset % 4) {
            printk(KERN_ERR "module %s: relocation offset %#x out of range\n", me->name, rel[i].r_offset);
            free_pending(me);
            return -ENOEXEC;
        }
        if (symnr >= nsyms) {
            printk(KERN_ERR "module %s: relocation symbol %u out of range\n", me->name, symnr);
            free_pending(me);
            return -ENOEXEC;
        }
        u32* location = (u32*)(target->sh_addr + rel[i].r_offset);
        const Elf32_Sym* sym = &symtab[symnr];
        u32 v = sym->st_value;

        if (IS_ERR_VALUE(v)) {
            if (ELF_ST_BIND(sym->st_info) == STB_WEAK)
                continue;
            printk(KERN_WARNING "%s: Unknown symbol %s\n", me->name, strtab + sym->st_name);
            free_pending(me);
            return -ENOENT;
        }
        if (type >= ARRAY_SIZE(reloc_handlers_rel) || !reloc_handlers_rel[type]) {
            printk(KERN_ERR "module %s: unsupported relocation type %u\n", me->name, type);
            free_pending(me);
            return -ENOEXEC;
        }
        int res = reloc_handlers_rel[type](me, location, v);
        if (res) {
            // The module is refused: HI16s still waiting would be lost.
            free_pending(me);
            return res;
        }
    }

    // A HI16 without the LO16 that completes it cannot be resolved.
    if (pending_hi16(me)) {
        free_pending(me);
        return -ENOEXEC;
    }
    return 0;
}

int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* me)
{
    const char* secstrings = (const char*)sechdrs[hdr->e_shstrndx].sh_addr;

    INIT_LIST_HEAD(&me->arch.dbe_link);
    for (const Elf32_Shdr* s = sechdrs; s < sechdrs + hdr->e_shnum; s++) {
        if (strcmp("__dbe_table", secstrings + s->sh_name) != 0)
            continue;
        me->arch.dbe_first = (const exception_table_entry*)s->sh_addr;
        me->arch.dbe_limit = (const exception_table_entry*)(s->sh_addr + s->sh_size);
        spin_lock_irq(&dbe_lock);
        list_add(&me->arch.dbe_link, &dbe_list);
        spin_unlock_irq(&dbe_lock);
        break;
    }
    return 0;
}

void module_arch_cleanup(module* mod)
{
    spin_lock_irq(&dbe_lock);
    list_del_init(&mod->arch.dbe_link);
    spin_unlock_irq(&dbe_lock);
}

const exception_table_entry* search_module_dbetables(unsigned long addr)
{
    const exception_table_entry* e = nullptr;
    spin_lock_irqsave_guard g(&dbe_lock);
    for (list_head* l = dbe_list.next; l != &dbe_list; l = l->next) {
        const mod_arch_specific* dbe = container_of(l, mod_arch_specific, dbe_link);
        if (dbe->dbe_limit > dbe->dbe_first)
            e = search_extable(dbe->dbe_first, dbe->dbe_limit - 1, addr);
        if (e)
            break;
    }
    return e;
}

int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* mod)
{
    if (module_frob_sections) {
        int err = module_frob_sections(hdr, sechdrs, secstrings, mod);
        if (err <= 0)
            return err;
    }
    return 0;
}

}  // extern "C"
