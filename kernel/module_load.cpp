// The module loader: init_module and finit_module check a relocatable ELF
// image, lay its sections out into a core region (kept while the module
// lives) and an init region (dropped after its init function ran), link it
// against the export tables, publish it under /sys/module and run its init
// function.  Every failure unwinds exactly what was set up.
#include <asm/cacheflush.h>
#include <asm/module.h>
#include <asm/pgtable.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <drelm/async.h>
#include <drelm/capability.h>
#include <drelm/elf.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/extable.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kallsyms.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/notifier.h>
#include <drelm/percpu.h>
#include <drelm/printk.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>
#include <drelm/wait.h>
#include "module_internal.h"

extern "C" {
DECLARE_WAIT_QUEUE_HEAD(module_wq);
BLOCKING_NOTIFIER_HEAD(module_notify_list);
const char vermagic[] = VERMAGIC_STRING;

int register_module_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&module_notify_list, nb);
}

int unregister_module_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
}

// "nomodule" on the command line forbids loading and unloading from boot on.
core_param(nomodule, modules_disabled, bint, 0);

namespace {

constexpr unsigned long INIT_OFFSET_MASK = 1UL << 31;
constexpr unsigned long UNPLACED = ~0UL;
constexpr unsigned int MODULE_INIT_IGNORE_MODVERSIONS = 1, MODULE_INIT_IGNORE_VERMAGIC = 2;

bool strstarts(const char* str, const char* prefix) { return strncmp(str, prefix, strlen(prefix)) == 0; }

// The section, symbol and string names of an image are used as C strings;
// a table whose last byte is not NUL would let them run off its end.
bool strtab_ok(const Elf32_Shdr* s) { return s->sh_size && ((const char*)s->sh_addr)[s->sh_size - 1] == '\0'; }

const char* secname(const load_info* info, const Elf32_Shdr* s) { return info->secstrings + s->sh_name; }

unsigned int find_sec(const load_info* info, const char* name)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        if ((s->sh_flags & SHF_ALLOC) && strcmp(secname(info, s), name) == 0)
            return i;
    }
    return 0;
}

void* section_addr(const load_info* info, const char* name)
{
    return (void*)info->sechdrs[find_sec(info, name)].sh_addr;
}

// The address and entry count of a section of records; none when absent.
void* section_objs(const load_info* info, const char* name, size_t object_size, unsigned int* num)
{
    unsigned int sec = find_sec(info, name);
    *num = info->sechdrs[sec].sh_size / object_size;
    return (void*)info->sechdrs[sec].sh_addr;
}

// ".modinfo" is a run of NUL-terminated "tag=value" strings; runs of NULs
// between them are skipped.
char* next_string(char* string, unsigned long* secsize)
{
    while (*secsize && string[0]) {
        string++;
        (*secsize)--;
    }
    while (*secsize && !string[0]) {
        string++;
        (*secsize)--;
    }
    return *secsize ? string : nullptr;
}

}  // namespace

char* get_modinfo(const load_info* info, const char* tag)
{
    if (!info->index.info)
        return nullptr;
    const Elf32_Shdr* infosec = &info->sechdrs[info->index.info];
    unsigned long size = infosec->sh_size;
    size_t taglen = strlen(tag);
    char* p = (char*)infosec->sh_addr;
    // A tag at the very end without a NUL is not a string; the check at
    // image time guarantees one.
    if (!size)
        return nullptr;
    for (; p; p = next_string(p, &size)) {
        if (strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
            return p + taglen + 1;
    }
    return nullptr;
}

namespace {

// The header and section checks: what every later step relies on.
int elf_header_check(load_info* info)
{
    const Elf32_Ehdr* hdr = info->hdr;
    if (info->len < sizeof(*hdr))
        return -ENOEXEC;
    if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || hdr->e_type != ET_REL ||
        hdr->e_ident[EI_CLASS] != ELFCLASS32 || (hdr->e_flags & 0xE020) != 0 ||
        hdr->e_machine != EM_MIPS || hdr->e_shentsize != sizeof(Elf32_Shdr))
        return -ENOEXEC;
    if (hdr->e_shoff >= info->len || info->len - hdr->e_shoff < (unsigned long)hdr->e_shnum * sizeof(Elf32_Shdr))
        return -ENOEXEC;
    // The section headers are used in place and the name table is needed
    // to find anything by name.
    if (hdr->e_shoff % 4 || hdr->e_shnum < 2 || hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum)
        return -ENOEXEC;
    return 0;
}

bool power_of_two_or_zero(u32 x) { return (x & (x - 1)) == 0; }

int rewrite_section_headers(load_info* info, unsigned int flags)
{
    Elf32_Shdr* sechdrs = info->sechdrs;
    sechdrs[0].sh_addr = 0;
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        Elf32_Shdr* s = &sechdrs[i];
        if (s->sh_type != SHT_NOBITS && (s->sh_offset > info->len || info->len - s->sh_offset < s->sh_size)) {
            printk(KERN_ERR "Module len %lu truncated\n", info->len);
            return -ENOEXEC;
        }
        s->sh_addr = (u32)info->hdr + s->sh_offset;
    }

    const Elf32_Shdr* names = &sechdrs[info->hdr->e_shstrndx];
    if (names->sh_type == SHT_NOBITS || !strtab_ok(names)) {
        printk(KERN_ERR "Module has a bad section-name table\n");
        return -ENOEXEC;
    }
    info->secstrings = (char*)names->sh_addr;
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        Elf32_Shdr* s = &sechdrs[i];
        if (s->sh_name >= names->sh_size) {
            printk(KERN_ERR "Module section %u has a bad name\n", i);
            return -ENOEXEC;
        }
        // Alignments place sections; one that is not a power of two or
        // above a page cannot be honoured in a page-aligned region.
        if ((s->sh_flags & SHF_ALLOC) && (!power_of_two_or_zero(s->sh_addralign) || s->sh_addralign > PAGE_SIZE)) {
            printk(KERN_ERR "Module section %s has a bad alignment %u\n", secname(info, s), s->sh_addralign);
            return -ENOEXEC;
        }
        // Tables read as words must be word-aligned in the image.
        if ((s->sh_type == SHT_SYMTAB || s->sh_type == SHT_REL || s->sh_type == SHT_RELA) && s->sh_offset % 4) {
            printk(KERN_ERR "Module section %s is misaligned\n", secname(info, s));
            return -ENOEXEC;
        }
    }

    if (!(flags & MODULE_INIT_IGNORE_MODVERSIONS))
        info->index.vers = find_sec(info, "__versions");
    info->index.info = find_sec(info, ".modinfo");
    sechdrs[info->index.vers].sh_flags &= ~(u32)SHF_ALLOC;
    sechdrs[info->index.info].sh_flags &= ~(u32)SHF_ALLOC;
    if (info->index.info && !strtab_ok(&sechdrs[info->index.info]) && sechdrs[info->index.info].sh_size) {
        printk(KERN_ERR "Module has an unterminated .modinfo\n");
        return -ENOEXEC;
    }
    return 0;
}

// Symbol names and section indices come from the image: a name outside
// the string table or an index naming no section would send the loader
// through memory the image does not own.
int check_symbols(load_info* info, const char* modname)
{
    const Elf32_Shdr* symsec = &info->sechdrs[info->index.sym];
    const Elf32_Shdr* strsec = &info->sechdrs[info->index.str];
    if (info->index.str == 0 || info->index.str >= info->hdr->e_shnum || strsec->sh_type == SHT_NOBITS ||
        !strtab_ok(strsec)) {
        printk(KERN_ERR "%s: module has a bad symbol string table\n", modname);
        return -ENOEXEC;
    }
    const Elf32_Sym* sym = (const Elf32_Sym*)symsec->sh_addr;
    unsigned int n = symsec->sh_size / sizeof(Elf32_Sym);
    for (unsigned int i = 1; i < n; i++) {
        if (sym[i].st_name >= strsec->sh_size) {
            printk(KERN_ERR "%s: symbol %u has a bad name\n", modname, i);
            return -ENOEXEC;
        }
        unsigned int shndx = sym[i].st_shndx;
        if (shndx >= info->hdr->e_shnum && shndx != SHN_ABS && shndx != SHN_COMMON) {
            printk(KERN_ERR "%s: symbol %s has bad section index %u\n", modname,
                   (const char*)strsec->sh_addr + sym[i].st_name, shndx);
            return -ENOEXEC;
        }
    }
    return 0;
}

// The image check: a failure frees nothing but is always -ENOEXEC.
module* setup_load_info(load_info* info, unsigned int flags)
{
    int err = elf_header_check(info);
    if (err)
        return (module*)ERR_PTR(err);
    info->sechdrs = (Elf32_Shdr*)((char*)info->hdr + info->hdr->e_shoff);
    err = rewrite_section_headers(info, flags);
    if (err)
        return (module*)ERR_PTR(err);

    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
            info->index.sym = i;
            info->index.str = info->sechdrs[i].sh_link;
            break;
        }
    }

    info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
    if (!info->index.mod) {
        printk(KERN_WARNING "No module found in object\n");
        return (module*)ERR_PTR(-ENOEXEC);
    }
    const Elf32_Shdr* modsec = &info->sechdrs[info->index.mod];
    module* mod = (module*)modsec->sh_addr;
    // The record is used in place and copied whole: a shorter section, a
    // misplaced one or a name without its NUL is no module.
    if (modsec->sh_type == SHT_NOBITS || modsec->sh_size != sizeof(module) || modsec->sh_offset % 4 ||
        !memchr(mod->name, '\0', sizeof(mod->name))) {
        printk(KERN_WARNING "No module found in object\n");
        return (module*)ERR_PTR(-ENOEXEC);
    }
    // The loader fills every field but the name and the two functions,
    // whose words hold the addends of their relocations.
    {
        char name[MODULE_NAME_LEN];
        memcpy(name, mod->name, sizeof(name));
        auto init = mod->init;
        auto exit = mod->exit;
        memset(mod, 0, sizeof(*mod));
        memcpy(mod->name, name, sizeof(name));
        mod->init = init;
        mod->exit = exit;
    }
    if (info->index.sym == 0) {
        printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", mod->name);
        return (module*)ERR_PTR(-ENOEXEC);
    }
    err = check_symbols(info, mod->name);
    if (err)
        return (module*)ERR_PTR(err);
    info->strtab = (char*)info->sechdrs[info->index.str].sh_addr;
    info->index.pcpu = find_sec(info, ".data..percpu");
    return mod;
}

int check_modinfo(module* mod, load_info* info, unsigned int flags)
{
    const char* modmagic = get_modinfo(info, "vermagic");
    if (flags & MODULE_INIT_IGNORE_VERMAGIC)
        modmagic = nullptr;

    if (!modmagic) {
        if (!test_taint(TAINT_FORCED_MODULE))
            printk(KERN_WARNING "%s: %s: kernel tainted.\n", mod->name, "bad vermagic");
        add_taint(TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
        mod->taints |= 1u << TAINT_FORCED_MODULE;
    } else if (strcmp(modmagic, vermagic) != 0) {
        printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
        return -ENOEXEC;
    }

    if (!get_modinfo(info, "intree")) {
        add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
        mod->taints |= 1u << TAINT_OOT_MODULE;
    }
    if (get_modinfo(info, "staging")) {
        add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
        mod->taints |= 1u << TAINT_CRAP;
        printk(KERN_WARNING "%s: module is from the staging directory, the quality is unknown, "
                            "you have been warned.\n",
               mod->name);
    }
    return 0;
}

void* module_alloc(unsigned long size) { return size ? vmalloc_exec(size) : nullptr; }

void* module_alloc_update_bounds(unsigned long size)
{
    void* ret = module_alloc(size);
    if (ret) {
        mutex_lock(&module_mutex);
        if ((unsigned long)ret < module_addr_min)
            module_addr_min = (unsigned long)ret;
        if ((unsigned long)ret + size > module_addr_max)
            module_addr_max = (unsigned long)ret + size;
        mutex_unlock(&module_mutex);
    }
    return ret;
}

void module_free(module*, void* region) { vfree(region); }

// Region sizes are kept far from the top of the address space, so that
// neither an offset nor a size can wrap.
constexpr unsigned long MAX_REGION = 0x10000000;

long get_offset(unsigned int* size, const Elf32_Shdr* sechdr)
{
    unsigned long align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
    unsigned long ret = ALIGN((unsigned long)*size, align);
    if (sechdr->sh_size > MAX_REGION || ret + sechdr->sh_size > MAX_REGION)
        return -1;
    *size = ret + sechdr->sh_size;
    return (long)ret;
}

constexpr unsigned long masks[][2] = {
    {SHF_EXECINSTR | SHF_ALLOC, 0},
    {SHF_ALLOC, SHF_WRITE},
    {SHF_WRITE | SHF_ALLOC, 0},
    {SHF_ALLOC, 0},
};

int layout_sections(module* mod, load_info* info)
{
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        info->sechdrs[i].sh_entsize = UNPLACED;

    for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
        for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
            Elf32_Shdr* s = &info->sechdrs[i];
            if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
                s->sh_entsize != UNPLACED || strstarts(secname(info, s), ".init"))
                continue;
            long off = get_offset(&mod->core_size, s);
            if (off < 0)
                return -ENOEXEC;
            s->sh_entsize = off;
        }
        if (m == 0)
            mod->core_text_size = mod->core_size;
        if (m == 1)
            mod->core_ro_size = mod->core_size;
    }

    for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
        for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
            Elf32_Shdr* s = &info->sechdrs[i];
            if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
                s->sh_entsize != UNPLACED || !strstarts(secname(info, s), ".init"))
                continue;
            long off = get_offset(&mod->init_size, s);
            if (off < 0)
                return -ENOEXEC;
            s->sh_entsize = off | INIT_OFFSET_MASK;
        }
        if (m == 0)
            mod->init_text_size = mod->init_size;
        if (m == 1)
            mod->init_ro_size = mod->init_size;
    }
    return 0;
}

// A symbol stays in the core table when it names core text.
bool is_core_symbol(const Elf32_Sym* src, const Elf32_Shdr* sechdrs, unsigned int shnum)
{
    if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
        return false;
    const Elf32_Shdr* sec = sechdrs + src->st_shndx;
    if (!(sec->sh_flags & SHF_ALLOC) || !(sec->sh_flags & SHF_EXECINSTR) || (sec->sh_entsize & INIT_OFFSET_MASK))
        return false;
    return true;
}

int layout_symtab(module* mod, load_info* info)
{
    Elf32_Shdr* symsect = info->sechdrs + info->index.sym;
    Elf32_Shdr* strsect = info->sechdrs + info->index.str;

    symsect->sh_flags |= SHF_ALLOC;
    long off = get_offset(&mod->init_size, symsect);
    if (off < 0)
        return -ENOEXEC;
    symsect->sh_entsize = off | INIT_OFFSET_MASK;

    const Elf32_Sym* src = (const Elf32_Sym*)symsect->sh_addr;
    unsigned int nsrc = symsect->sh_size / sizeof(*src);
    unsigned int ndst = 0;
    unsigned long strtab_size = 0;
    for (unsigned int i = 0; i < nsrc; i++) {
        if (i == 0 || is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum)) {
            strtab_size += strnlen(info->strtab + src[i].st_name, KSYM_NAME_LEN - 1) + 1;
            ndst++;
        }
    }

    unsigned long align = symsect->sh_addralign ? symsect->sh_addralign : 1;
    info->symoffs = ALIGN((unsigned long)mod->core_size, align);
    info->stroffs = info->symoffs + ndst * sizeof(Elf32_Sym);
    if (info->stroffs + strtab_size > MAX_REGION)
        return -ENOEXEC;
    mod->core_size = info->stroffs + strtab_size;

    strsect->sh_flags |= SHF_ALLOC;
    off = get_offset(&mod->init_size, strsect);
    if (off < 0)
        return -ENOEXEC;
    strsect->sh_entsize = off | INIT_OFFSET_MASK;
    return 0;
}

void percpu_modfree(module* mod)
{
    free_percpu(mod->percpu);
    mod->percpu = nullptr;
}

int percpu_modalloc(module* mod, load_info* info)
{
    Elf32_Shdr* pcpusec = &info->sechdrs[info->index.pcpu];
    unsigned long align = pcpusec->sh_addralign;
    if (!pcpusec->sh_size)
        return 0;
    if (align > PAGE_SIZE) {
        printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", mod->name, align, PAGE_SIZE);
        align = PAGE_SIZE;
    }
    mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align);
    if (!mod->percpu) {
        printk(KERN_WARNING "%s: Could not allocate %lu bytes percpu data\n", mod->name,
               (unsigned long)pcpusec->sh_size);
        return -ENOMEM;
    }
    mod->percpu_size = pcpusec->sh_size;
    return 0;
}

int move_module(module* mod, load_info* info)
{
    void* ptr = module_alloc_update_bounds(mod->core_size);
    if (!ptr)
        return -ENOMEM;
    memset(ptr, 0, mod->core_size);
    mod->module_core = ptr;

    if (mod->init_size) {
        ptr = module_alloc_update_bounds(mod->init_size);
        if (!ptr) {
            module_free(mod, mod->module_core);
            return -ENOMEM;
        }
        memset(ptr, 0, mod->init_size);
        mod->module_init = ptr;
    } else {
        mod->module_init = nullptr;
    }

    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        Elf32_Shdr* s = &info->sechdrs[i];
        if (!(s->sh_flags & SHF_ALLOC))
            continue;
        void* dest;
        if (s->sh_entsize & INIT_OFFSET_MASK)
            dest = (char*)mod->module_init + (s->sh_entsize & ~INIT_OFFSET_MASK);
        else
            dest = (char*)mod->module_core + s->sh_entsize;
        if (s->sh_type != SHT_NOBITS)
            memcpy(dest, (void*)s->sh_addr, s->sh_size);
        s->sh_addr = (u32)dest;
    }
    return 0;
}

module* layout_and_allocate(load_info* info, unsigned int flags)
{
    (void)flags;
    module* mod = (module*)info->sechdrs[info->index.mod].sh_addr;
    int err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod);
    if (err < 0)
        return (module*)ERR_PTR(err);

    info->sechdrs[info->index.pcpu].sh_flags &= ~(u32)SHF_ALLOC;
    err = percpu_modalloc(mod, info);
    if (err)
        return (module*)ERR_PTR(err);

    err = layout_sections(mod, info);
    if (!err)
        err = layout_symtab(mod, info);
    if (err) {
        printk(KERN_ERR "%s: module sections too large\n", mod->name);
        percpu_modfree(mod);
        return (module*)ERR_PTR(err);
    }

    err = move_module(mod, info);
    if (err) {
        percpu_modfree(mod);
        return (module*)ERR_PTR(err);
    }
    return (module*)info->sechdrs[info->index.mod].sh_addr;
}

void free_module_regions(module* mod)
{
    percpu_modfree(mod);
    void* init = mod->module_init;
    void* core = mod->module_core;
    module_free(mod, init);
    // The record lives in the core region.
    module_free(nullptr, core);
}

// A module of this name still being set up or run makes a second load
// wait; one that is live or on its way out makes it fail.
bool finished_loading(const char* name)
{
    mutex_lock(&module_mutex);
    module* mod = find_module_all(name, true);
    bool ret = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
    mutex_unlock(&module_mutex);
    return ret;
}

int add_unformed_module(module* mod)
{
    mod->state = MODULE_STATE_UNFORMED;
again:
    mutex_lock(&module_mutex);
    module* old = find_module_all(mod->name, true);
    if (old) {
        if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
            mutex_unlock(&module_mutex);
            int err = wait_event_interruptible(module_wq, finished_loading(mod->name));
            if (err)
                return err;
            goto again;
        }
        mutex_unlock(&module_mutex);
        return -EEXIST;
    }
    list_add_rcu(&mod->list, &modules);
    mutex_unlock(&module_mutex);
    return 0;
}

int module_unload_init(module* mod)
{
    mod->refptr = (module_ref*)__alloc_percpu(sizeof(module_ref), 8);
    if (!mod->refptr)
        return -ENOMEM;
    INIT_LIST_HEAD(&mod->users_list);
    INIT_LIST_HEAD(&mod->uses_list);
    // The loader's own reference, dropped once init has run.
    __this_cpu_write(mod->refptr->incs, 1);
    mod->unloader = current;
    return 0;
}

void find_module_sections(module* mod, load_info* info)
{
    mod->kp = (kernel_param*)section_objs(info, "__param", sizeof(*mod->kp), &mod->num_kp);
    mod->syms = (const kernel_symbol*)section_objs(info, "__ksymtab", sizeof(*mod->syms), &mod->num_syms);
    mod->crcs = (const unsigned long*)section_addr(info, "__kcrctab");
    mod->extable =
        (exception_table_entry*)section_objs(info, "__ex_table", 8, &mod->num_exentries);
    if (section_addr(info, "__obsparm"))
        printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
    info->debug = section_objs(info, "__verbose", 24, &info->num_debug);
}

const kernel_symbol* resolve_symbol(module* mod, const load_info*, const char* name, char ownername[])
{
    module* owner = nullptr;
    mutex_lock(&module_mutex);
    const kernel_symbol* sym = find_symbol(name, &owner, nullptr);
    if (sym) {
        int err = ref_module(mod, owner);
        if (err)
            sym = (const kernel_symbol*)ERR_PTR(err);
    }
    strncpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
    ownername[MODULE_NAME_LEN - 1] = '\0';
    mutex_unlock(&module_mutex);
    return sym;
}

const kernel_symbol* resolve_symbol_wait(module* mod, const load_info* info, const char* name)
{
    const kernel_symbol* ksym;
    char owner[MODULE_NAME_LEN];

    if (wait_event_interruptible_timeout(module_wq,
                                         !IS_ERR(ksym = resolve_symbol(mod, info, name, owner)) ||
                                             PTR_ERR(ksym) != -EBUSY,
                                         30 * HZ) <= 0) {
        printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
    }
    return ksym;
}

int simplify_symbols(module* mod, const load_info* info)
{
    Elf32_Shdr* symsec = &info->sechdrs[info->index.sym];
    Elf32_Sym* sym = (Elf32_Sym*)symsec->sh_addr;
    unsigned long secbase;
    int ret = 0;

    for (unsigned int i = 1; i < symsec->sh_size / sizeof(Elf32_Sym); i++) {
        const char* name = info->strtab + sym[i].st_name;
        switch (sym[i].st_shndx) {
        case SHN_COMMON:
            printk("%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
            break;
        case SHN_UNDEF: {
            const kernel_symbol* ksym = resolve_symbol_wait(mod, info, name);
            if (ksym && !IS_ERR(ksym)) {
                sym[i].st_value = ksym->value;
                break;
            }
            if (!ksym && ELF_ST_BIND(sym[i].st_info) == STB_WEAK)
                break;
            printk(KERN_WARNING "%s: Unknown symbol %s (err %li)\n", mod->name, name, PTR_ERR(ksym));
            ret = ksym ? PTR_ERR(ksym) : -ENOENT;
            break;
        }
        default:
            if (sym[i].st_shndx == info->index.pcpu && info->index.pcpu)
                secbase = (unsigned long)mod->percpu;
            else
                secbase = info->sechdrs[sym[i].st_shndx].sh_addr;
            sym[i].st_value += secbase;
            break;
        }
    }
    return ret;
}

int apply_relocations(module* mod, const load_info* info)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        unsigned int infosec = info->sechdrs[i].sh_info;
        if (infosec >= info->hdr->e_shnum)
            continue;
        if (!(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
            continue;
        int err = 0;
        if (info->sechdrs[i].sh_type == SHT_REL) {
            err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod);
        } else if (info->sechdrs[i].sh_type == SHT_RELA) {
            printk(KERN_ERR "module %s: REL relocation unsupported\n", mod->name);
            err = -ENOEXEC;
        }
        if (err < 0)
            return err;
    }
    return 0;
}

char elf_type(const Elf32_Sym* sym, const load_info* info)
{
    const Elf32_Shdr* sechdrs = info->sechdrs;
    if (ELF_ST_BIND(sym->st_info) == STB_WEAK)
        return ELF_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
    if (sym->st_shndx == SHN_UNDEF)
        return 'U';
    if (sym->st_shndx == SHN_ABS)
        return 'a';
    if (sym->st_shndx >= SHN_LORESERVE)
        return '?';
    const Elf32_Shdr* s = sechdrs + sym->st_shndx;
    if (s->sh_flags & SHF_EXECINSTR)
        return 't';
    if ((s->sh_flags & SHF_ALLOC) && s->sh_type != SHT_NOBITS)
        return (s->sh_flags & SHF_WRITE) ? 'd' : 'r';
    if (s->sh_type == SHT_NOBITS)
        return 'b';
    if (strstarts(secname(info, s), ".debug"))
        return 'n';
    return '?';
}

void add_kallsyms(module* mod, const load_info* info)
{
    Elf32_Shdr* symsec = &info->sechdrs[info->index.sym];
    mod->symtab = (void*)symsec->sh_addr;
    mod->num_symtab = symsec->sh_size / sizeof(Elf32_Sym);
    mod->strtab = (char*)info->sechdrs[info->index.str].sh_addr;

    Elf32_Sym* syms = (Elf32_Sym*)mod->symtab;
    for (unsigned int i = 0; i < mod->num_symtab; i++)
        syms[i].st_info = elf_type(&syms[i], info);

    Elf32_Sym* dst = (Elf32_Sym*)((char*)mod->module_core + info->symoffs);
    char* s = (char*)mod->module_core + info->stroffs;
    mod->core_symtab = dst;
    mod->core_strtab = s;
    unsigned int ndst = 0;
    for (unsigned int i = 0; i < mod->num_symtab; i++) {
        if (i != 0 && !is_core_symbol(&syms[i], info->sechdrs, info->hdr->e_shnum))
            continue;
        dst[ndst] = syms[i];
        dst[ndst].st_name = s - mod->core_strtab;
        s += strlcpy(s, mod->strtab + syms[i].st_name, KSYM_NAME_LEN) + 1;
        ndst++;
    }
    mod->core_num_syms = ndst;
}

int post_relocation(module* mod, const load_info* info)
{
    sort_extable(mod->extable, mod->extable + mod->num_exentries);

    if (mod->percpu) {
        int cpu;
        for_each_possible_cpu(cpu)
            memcpy(per_cpu_ptr(mod->percpu, cpu), (void*)info->sechdrs[info->index.pcpu].sh_addr,
                   info->sechdrs[info->index.pcpu].sh_size);
    }
    add_kallsyms(mod, info);
    return module_finalize(info->hdr, info->sechdrs, mod);
}

void flush_module_icache(const module* mod)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    if (mod->module_init)
        flush_icache_range((unsigned long)mod->module_init,
                           (unsigned long)mod->module_init + mod->init_size);
    flush_icache_range((unsigned long)mod->module_core, (unsigned long)mod->module_core + mod->core_size);
    set_fs(old_fs);
}

// An export's name is read by every later lookup: it must lie in the
// module's own memory.
bool exports_sane(const module* mod)
{
    unsigned long core = (unsigned long)mod->module_core;
    for (unsigned int i = 0; i < mod->num_syms; i++) {
        unsigned long name = (unsigned long)mod->syms[i].name;
        if (name < core || name - core >= mod->core_size ||
            !memchr((const void*)name, '\0', core + mod->core_size - name))
            return false;
    }
    return true;
}

int verify_export_symbols(module* mod)
{
    for (unsigned int i = 0; i < mod->num_syms; i++) {
        module* owner = nullptr;
        if (find_symbol(mod->syms[i].name, &owner, nullptr)) {
            printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, mod->syms[i].name,
                   owner ? owner->name : "kernel");
            return -ENOEXEC;
        }
    }
    return 0;
}

int complete_formation(module* mod)
{
    mutex_lock(&module_mutex);
    int err = verify_export_symbols(mod);
    if (!err)
        mod->state = MODULE_STATE_COMING;
    mutex_unlock(&module_mutex);
    return err;
}

int unknown_module_param_cb(char* param, char*, const char*)
{
    if (strstr(param, "dyndbg")) {
        printk(KERN_WARNING "dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
        return 0;
    }
    return -EINVAL;
}

void setup_modinfo(module* mod, load_info* info)
{
    for (unsigned int i = 0; modinfo_attrs[i]; i++) {
        module_attribute* attr = modinfo_attrs[i];
        if (attr->setup)
            attr->setup(mod, get_modinfo(info, attr->attr.name));
    }
}

void free_modinfo(module* mod)
{
    for (unsigned int i = 0; modinfo_attrs[i]; i++) {
        module_attribute* attr = modinfo_attrs[i];
        if (attr->free)
            attr->free(mod);
    }
}

void module_unload_free(module* mod)
{
    mutex_lock(&module_mutex);
    drop_module_uses(mod);
    mutex_unlock(&module_mutex);
    free_percpu(mod->refptr);
    mod->refptr = nullptr;
}

int load_module(load_info* info, const char* uargs, unsigned int flags)
{
    module* mod = setup_load_info(info, flags);
    long err;
    if (IS_ERR(mod)) {
        err = PTR_ERR(mod);
        goto free_copy;
    }
    err = check_modinfo(mod, info, flags);
    if (err)
        goto free_copy;

    mod = layout_and_allocate(info, flags);
    if (IS_ERR(mod)) {
        err = PTR_ERR(mod);
        goto free_copy;
    }

    err = add_unformed_module(mod);
    if (err)
        goto free_module;

    err = module_unload_init(mod);
    if (err)
        goto unlink_mod;

    find_module_sections(mod, info);
    setup_modinfo(mod, info);

    err = simplify_symbols(mod, info);
    if (err < 0)
        goto free_modinfo;
    err = apply_relocations(mod, info);
    if (err < 0)
        goto free_modinfo;
    err = post_relocation(mod, info);
    if (err < 0)
        goto free_modinfo;
    if (!exports_sane(mod)) {
        printk(KERN_ERR "%s: export table names lie outside the module\n", mod->name);
        err = -ENOEXEC;
        goto free_modinfo;
    }

    flush_module_icache(mod);

    mod->args = strndup_user(uargs, 0x7fffffff);
    if (IS_ERR(mod->args)) {
        err = PTR_ERR(mod->args);
        mod->args = nullptr;
        goto free_arch_cleanup;
    }

    err = complete_formation(mod);
    if (err)
        goto ddebug_cleanup;

    err = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, unknown_module_param_cb);
    if (err < 0)
        goto bug_cleanup;

    err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
    if (err < 0)
        goto bug_cleanup;

    vfree(info->hdr);
    return do_init_module(mod);

bug_cleanup:
    mutex_lock(&module_mutex);
    mutex_unlock(&module_mutex);
ddebug_cleanup:
    synchronize_sched();
    kfree(mod->args);
free_arch_cleanup:
    module_arch_cleanup(mod);
free_modinfo:
    free_modinfo(mod);
    module_unload_free(mod);
unlink_mod:
    mutex_lock(&module_mutex);
    list_del_rcu(&mod->list);
    wake_up_all(&module_wq);
    mutex_unlock(&module_mutex);
    // Lookups walk the list without the mutex; none may still stand on
    // the record when its region goes.
    synchronize_sched();
free_module:
    free_module_regions(mod);
free_copy:
    vfree(info->hdr);
    return err;
}

// The buffer for an image's copy.  An image larger than memory, or than the
// vmalloc area that must also hold the module's own regions, can never be
// loaded: it is refused before anything is allocated.  Any length is the
// caller's to choose, so a failing allocation is quiet and kills nobody:
// the caller gets -ENOMEM, the console no memory report, and no other
// process is sacrificed to make room for it.
bool module_image_fits(unsigned long len)
{
    unsigned long limit = VMALLOC_END - VMALLOC_START;
    if (totalram_pages < limit >> PAGE_SHIFT)
        limit = totalram_pages << PAGE_SHIFT;
    return len <= limit;
}

Elf32_Ehdr* alloc_module_image(unsigned long len)
{
    if (!module_image_fits(len))
        return nullptr;
    return (Elf32_Ehdr*)__vmalloc(len, GFP_KERNEL | GFP_ZONE_HIGH | GFP_QUIET | GFP_NO_RETRY, PAGE_KERNEL);
}

// Whether every page of a user range can be read, tried before memory is
// set aside for its copy.
bool user_range_readable(const void* uaddr, unsigned long len)
{
    const char* p = static_cast<const char*>(uaddr);
    if (!access_ok(VERIFY_READ, p, len))
        return false;
    for (unsigned long off = 0; off < len; off = (off | ~PAGE_MASK) + 1) {
        char c;
        if (__get_user(c, p + off))
            return false;
        if (fatal_signal_pending(current))
            return false;
    }
    return true;
}

int copy_module_from_user(const void* umod, unsigned long len, load_info* info)
{
    info->len = len;
    if (info->len < sizeof(*info->hdr))
        return -ENOEXEC;
    if (!module_image_fits(len))
        return -ENOMEM;
    if (!user_range_readable(umod, len))
        return -EFAULT;
    info->hdr = alloc_module_image(info->len);
    if (!info->hdr)
        return -ENOMEM;
    if (copy_from_user(info->hdr, umod, info->len) != 0) {
        vfree(info->hdr);
        return -EFAULT;
    }
    return 0;
}

int copy_module_from_fd(int fd, load_info* info)
{
    file* f = fget(fd);
    if (!f)
        return -ENOEXEC;

    stat_result st;
    int err = vfs_getattr(&f->f_path, &st);
    if (err)
        goto out;
    if (st.sr_size > 0x7fffffff) {
        err = -EFBIG;
        goto out;
    }
    if (st.sr_size == 0) {
        err = -EINVAL;
        goto out;
    }
    info->hdr = alloc_module_image(st.sr_size);
    if (!info->hdr) {
        err = -ENOMEM;
        goto out;
    }
    {
        unsigned long pos = 0;
        while (pos < (unsigned long)st.sr_size) {
            int n = kernel_read(f, pos, (char*)info->hdr + pos, st.sr_size - pos);
            if (n < 0) {
                vfree(info->hdr);
                err = n;
                goto out;
            }
            if (n == 0)
                break;
            pos += n;
        }
        info->len = pos;
    }
out:
    fput(f);
    return err;
}

int may_init_module(void)
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    return 0;
}

}  // namespace

extern "C" {

int do_init_module(module* mod)
{
    int ret = 0;

    current->task_flags &= ~TSKF_USED_ASYNC;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);

    if (mod->init)
        ret = do_one_initcall(mod->init);
    if (ret < 0) {
        mod->state = MODULE_STATE_GOING;
        synchronize_sched();
        module_put(mod);
        blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
        free_module(mod);
        wake_up_all(&module_wq);
        return ret;
    }
    if (ret > 0) {
        printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                            "%s: loading module anyway...\n",
               __func__, mod->name, ret, __func__);
        dump_stack();
    }

    mod->state = MODULE_STATE_LIVE;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
    if (current->task_flags & TSKF_USED_ASYNC)
        async_synchronize_full();

    mutex_lock(&module_mutex);
    module_put(mod);
    trim_init_extable(mod);
    mod->symtab = mod->core_symtab;
    mod->num_symtab = mod->core_num_syms;
    mod->strtab = mod->core_strtab;
    module_free(mod, mod->module_init);
    mod->module_init = nullptr;
    mod->init_size = 0;
    mod->init_ro_size = 0;
    mod->init_text_size = 0;
    mutex_unlock(&module_mutex);
    wake_up_all(&module_wq);
    return 0;
}

long sys_init_module(const void* umod, unsigned long len, const char* uargs)
{
    load_info info = {};
    int err = may_init_module();
    if (err)
        return err;
    err = copy_module_from_user(umod, len, &info);
    if (err)
        return err;
    return load_module(&info, uargs, 0);
}

long sys_finit_module(int fd, const char* uargs, int flags)
{
    load_info info = {};
    int err = may_init_module();
    if (err)
        return err;
    if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
        return -EINVAL;
    err = copy_module_from_fd(fd, &info);
    if (err)
        return err;
    return load_module(&info, uargs, flags);
}

}  // extern "C"

void module_free_regions(module* mod) { free_module_regions(mod); }
