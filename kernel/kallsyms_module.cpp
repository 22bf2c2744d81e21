// Symbols of loaded modules: each module keeps an ELF symbol table whose
// st_info byte holds the symbol's type letter.  The address lookups run
// without module_mutex, in oops context too; they rely on a module being
// unformed before its tables go away.
#include <drelm/kallsyms.h>
#include <drelm/elf.h>
#include <drelm/errno.h>
#include <drelm/extable.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/rcupdate.h>
#include <drelm/string.h>
#include <drelm/export.h>

namespace {

const Elf32_Sym* symtab_of(const module* mod) { return (const Elf32_Sym*)mod->symtab; }

const char* symname(const module* mod, unsigned int i)
{
    return mod->strtab + symtab_of(mod)[i].st_name;
}

bool within(unsigned long addr, const void* base, unsigned long size)
{
    return addr >= (unsigned long)base && addr - (unsigned long)base < size;
}

// Mapping symbols name no code: "$" then one of "atd", then the end or ".".
bool is_arm_mapping_symbol(const char* str)
{
    return str[0] == '$' && strchr("atd", str[1]) && (str[2] == '\0' || str[2] == '.');
}

const char* get_ksymbol(const module* mod, unsigned long addr, unsigned long* size,
                        unsigned long* offset)
{
    unsigned long nextval;
    if (within(addr, mod->module_init, mod->init_size))
        nextval = (unsigned long)mod->module_init + mod->init_text_size;
    else
        nextval = (unsigned long)mod->module_core + mod->core_text_size;

    const Elf32_Sym* syms = symtab_of(mod);
    unsigned int best = 0;
    for (unsigned int i = 1; i < mod->num_symtab; i++) {
        if (syms[i].st_shndx == 0)
            continue;
        const char* name = symname(mod, i);
        if (!*name || is_arm_mapping_symbol(name))
            continue;
        if (syms[i].st_value <= addr && (!best || syms[i].st_value > syms[best].st_value))
            best = i;
        if (syms[i].st_value > addr && syms[i].st_value < nextval)
            nextval = syms[i].st_value;
    }
    if (!best)
        return nullptr;
    if (size)
        *size = nextval - syms[best].st_value;
    if (offset)
        *offset = addr - syms[best].st_value;
    return symname(mod, best);
}

// Whether the module exports name with exactly this value.
bool is_exported(const char* name, unsigned long value, const module* mod)
{
    for (unsigned int i = 0; i < mod->num_syms; i++)
        if (strcmp(mod->syms[i].name, name) == 0)
            return mod->syms[i].value == value;
    return false;
}

unsigned long mod_find_symname(const module* mod, const char* name)
{
    const Elf32_Sym* syms = symtab_of(mod);
    for (unsigned int i = 0; i < mod->num_symtab; i++)
        if (strcmp(name, symname(mod, i)) == 0 && syms[i].st_info != 'U')
            return syms[i].st_value;
    return 0;
}

void copy_bounded(char* dst, const char* src, size_t n)
{
    strncpy(dst, src, n - 1);
    dst[n - 1] = '\0';
}

}  // namespace

extern "C" {

const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset,
                                  char** modname, char* namebuf)
{
    const char* ret = nullptr;
    rcu_read_lock();
    module* mod = __module_address(addr);
    if (mod) {
        if (modname)
            *modname = mod->name;
        const char* name = get_ksymbol(mod, addr, size, offset);
        if (name) {
            copy_bounded(namebuf, name, KSYM_NAME_LEN);
            ret = namebuf;
        }
    }
    rcu_read_unlock();
    return ret;
}

int lookup_module_symbol_name(unsigned long addr, char* symname_out)
{
    int ret = -ERANGE;
    rcu_read_lock();
    module* mod = __module_address(addr);
    if (mod) {
        const char* name = get_ksymbol(mod, addr, nullptr, nullptr);
        if (name) {
            copy_bounded(symname_out, name, KSYM_NAME_LEN);
            ret = 0;
        }
    }
    rcu_read_unlock();
    return ret;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset,
                               char* modname, char* name)
{
    int ret = -ERANGE;
    rcu_read_lock();
    module* mod = __module_address(addr);
    if (mod) {
        const char* sym = get_ksymbol(mod, addr, size, offset);
        if (sym) {
            if (modname)
                copy_bounded(modname, mod->name, MODULE_NAME_LEN);
            if (name)
                copy_bounded(name, sym, KSYM_NAME_LEN);
            ret = 0;
        }
    }
    rcu_read_unlock();
    return ret;
}

int module_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* name,
                       char* module_name, int* exported)
{
    rcu_read_lock();
    module* mod;
    list_for_each_entry(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (symnum < mod->num_symtab) {
            const Elf32_Sym* sym = &symtab_of(mod)[symnum];
            *value = sym->st_value;
            *type = (char)sym->st_info;
            copy_bounded(name, symname(mod, symnum), KSYM_NAME_LEN);
            copy_bounded(module_name, mod->name, MODULE_NAME_LEN);
            *exported = is_exported(name, *value, mod);
            rcu_read_unlock();
            return 0;
        }
        symnum -= mod->num_symtab;
    }
    rcu_read_unlock();
    return -ERANGE;
}

unsigned long module_kallsyms_lookup_name(const char* name)
{
    unsigned long ret = 0;
    rcu_read_lock();
    // "module:symbol" looks only in that module.  The caller's string is
    // only read: it may well be constant.
    const char* colon = strchr(name, ':');
    if (colon) {
        char modname[MODULE_NAME_LEN];
        size_t len = colon - name;
        if (len < sizeof(modname)) {
            memcpy(modname, name, len);
            modname[len] = '\0';
            module* mod = find_module(modname);
            if (mod && mod->state != MODULE_STATE_UNFORMED)
                ret = mod_find_symname(mod, colon + 1);
        }
    } else {
        module* mod;
        list_for_each_entry(mod, &modules, list)
        {
            if (mod->state == MODULE_STATE_UNFORMED)
                continue;
            ret = mod_find_symname(mod, name);
            if (ret)
                break;
        }
    }
    rcu_read_unlock();
    return ret;
}

int module_kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod,
                                             unsigned long addr),
                                   void* data)
{
    module* mod;
    list_for_each_entry(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        for (unsigned int i = 0; i < mod->num_symtab; i++) {
            int ret = fn(data, symname(mod, i), mod, symtab_of(mod)[i].st_value);
            if (ret)
                return ret;
        }
    }
    return 0;
}

}  // extern "C"
