// The kernel's own symbol table: every text symbol of the image with its
// address, the names compressed into tokens.  The build makes the table
// from the linked image (tools/kallsyms) and links it in.
#include <drelm/kallsyms.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>

extern "C" {
extern const unsigned long kallsyms_addresses[];
extern const unsigned long kallsyms_num_syms;
extern const u8 kallsyms_names[];
extern const unsigned long kallsyms_markers[];
extern const u8 kallsyms_token_table[];
extern const u16 kallsyms_token_index[];

extern char _stext[], _etext[], _sinittext[], _einittext[];
}

namespace {

bool is_kernel_inittext(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

bool is_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_stext && addr <= (unsigned long)_etext;
}

bool is_ksym_addr(unsigned long addr) { return is_kernel_text(addr) || is_kernel_inittext(addr); }

const char* token(u8 t) { return (const char*)&kallsyms_token_table[kallsyms_token_index[t]]; }

// Expands the name at off into result (at most maxlen bytes with the NUL),
// without its type letter; returns the offset of the next symbol.
unsigned int expand_symbol(unsigned int off, char* result, size_t maxlen)
{
    const u8* data = &kallsyms_names[off];
    int len = *data++;
    off += len + 1;
    bool skipped_first = false;
    while (len--) {
        for (const char* p = token(*data++); *p; p++) {
            if (!skipped_first) {
                skipped_first = true;
                continue;
            }
            if (maxlen <= 1)
                goto done;
            *result++ = *p;
            maxlen--;
        }
    }
done:
    if (maxlen)
        *result = '\0';
    return off;
}

char symbol_type(unsigned int off) { return token(kallsyms_names[off + 1])[0]; }

unsigned int symbol_offset(unsigned long pos)
{
    const u8* name = &kallsyms_names[kallsyms_markers[pos >> 8]];
    for (unsigned long i = 0; i < (pos & 0xff); i++)
        name += *name + 1;
    return name - kallsyms_names;
}

unsigned long get_symbol_pos(unsigned long addr, unsigned long* symbolsize, unsigned long* offset)
{
    unsigned long low = 0, high = kallsyms_num_syms;
    while (high - low > 1) {
        unsigned long mid = low + (high - low) / 2;
        if (kallsyms_addresses[mid] <= addr)
            low = mid;
        else
            high = mid;
    }
    while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
        low--;

    unsigned long end = 0;
    for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
        if (kallsyms_addresses[i] > kallsyms_addresses[low]) {
            end = kallsyms_addresses[i];
            break;
        }
    }
    if (!end)
        end = is_kernel_inittext(addr) ? (unsigned long)_einittext : (unsigned long)_etext;
    if (symbolsize)
        *symbolsize = end - kallsyms_addresses[low];
    if (offset)
        *offset = addr - kallsyms_addresses[low];
    return low;
}

// Writes "name+0xoffset/0xsize [module]"; a return address is looked up
// one byte earlier so that a call at the very end of a function is
// attributed to that function, but its own offset is shown.
enum class symbol_form { plain, with_offset, backtrace };

int format_symbol(char* buffer, unsigned long address, symbol_form form)
{
    char* modname;
    unsigned long offset, size;
    const unsigned long lookup = form == symbol_form::backtrace ? address - 1 : address;
    const char* name = kallsyms_lookup(lookup, &size, &offset, &modname, buffer);
    if (!name)
        return sprintf(buffer, "0x%lx", address);
    if (name != buffer)
        strcpy(buffer, name);
    int len = strlen(buffer);
    if (form != symbol_form::plain)
        len += sprintf(buffer + len, "+%#lx/%#lx", offset + (address - lookup), size);
    if (modname)
        len += sprintf(buffer + len, " [%s]", modname);
    return len;
}

}  // namespace

extern "C" {

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize, unsigned long* offset)
{
    char namebuf[KSYM_NAME_LEN];
    if (is_ksym_addr(addr) && kallsyms_num_syms)
        return get_symbol_pos(addr, symbolsize, offset), 1;
    return !!module_address_lookup(addr, symbolsize, offset, nullptr, namebuf);
}

const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                            char** modname, char* namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = 0;
    namebuf[0] = 0;
    if (is_ksym_addr(addr) && kallsyms_num_syms) {
        unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
        expand_symbol(symbol_offset(pos), namebuf, KSYM_NAME_LEN);
        if (modname)
            *modname = nullptr;
        return namebuf;
    }
    return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

int lookup_symbol_name(unsigned long addr, char* symname)
{
    symname[0] = 0;
    symname[KSYM_NAME_LEN - 1] = 0;
    if (is_ksym_addr(addr) && kallsyms_num_syms) {
        unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
        expand_symbol(symbol_offset(pos), symname, KSYM_NAME_LEN);
        return 0;
    }
    return lookup_module_symbol_name(addr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                        char* name)
{
    name[0] = 0;
    name[KSYM_NAME_LEN - 1] = 0;
    if (is_ksym_addr(addr) && kallsyms_num_syms) {
        unsigned long pos = get_symbol_pos(addr, size, offset);
        expand_symbol(symbol_offset(pos), name, KSYM_NAME_LEN);
        modname[0] = 0;
        return 0;
    }
    return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

unsigned long kallsyms_lookup_name(const char* name)
{
    char namebuf[KSYM_NAME_LEN];
    for (unsigned long i = 0, off = 0; i < kallsyms_num_syms; i++) {
        off = expand_symbol(off, namebuf, sizeof(namebuf));
        if (strcmp(namebuf, name) == 0)
            return kallsyms_addresses[i];
    }
    return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod, unsigned long addr),
                            void* data)
{
    char namebuf[KSYM_NAME_LEN];
    for (unsigned long i = 0, off = 0; i < kallsyms_num_syms; i++) {
        off = expand_symbol(off, namebuf, sizeof(namebuf));
        int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i]);
        if (ret)
            return ret;
    }
    return module_kallsyms_on_each_symbol(fn, data);
}

int sprint_symbol(char* buffer, unsigned long address)
{
    return format_symbol(buffer, address, symbol_form::with_offset);
}

int sprint_symbol_no_offset(char* buffer, unsigned long address)
{
    return format_symbol(buffer, address, symbol_form::plain);
}

int sprint_backtrace(char* buffer, unsigned long address)
{
    return format_symbol(buffer, address, symbol_form::backtrace);
}

void __print_symbol(const char* fmt, unsigned long address)
{
    char buffer[KSYM_SYMBOL_LEN];
    sprint_symbol(buffer, address);
    printk(fmt, buffer);
}

}  // extern "C"

// /proc/kallsyms: the kernel's symbols, then those of the modules.
namespace {

struct kallsym_iter {
    loff_t pos;
    unsigned long value;
    unsigned int nameoff;
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[MODULE_NAME_LEN];
    int exported;
};

bool get_ksymbol_mod(kallsym_iter* iter)
{
    return module_get_kallsym(iter->pos - kallsyms_num_syms, &iter->value, &iter->type, iter->name,
                              iter->module_name, &iter->exported) >= 0;
}

void get_ksymbol_core(kallsym_iter* iter)
{
    unsigned int off = iter->nameoff;
    iter->module_name[0] = '\0';
    iter->value = kallsyms_addresses[iter->pos];
    iter->type = symbol_type(off);
    iter->nameoff = expand_symbol(off, iter->name, sizeof(iter->name));
}

void reset_iter(kallsym_iter* iter, loff_t new_pos)
{
    iter->name[0] = '\0';
    iter->nameoff = symbol_offset(new_pos);
    iter->pos = new_pos;
}

bool update_iter(kallsym_iter* iter, loff_t pos)
{
    if (pos >= (loff_t)kallsyms_num_syms) {
        iter->pos = pos;
        return get_ksymbol_mod(iter);
    }
    if (pos != iter->pos)
        reset_iter(iter, pos);
    get_ksymbol_core(iter);
    iter->pos++;
    return true;
}

void* s_next(seq_file* m, void*, loff_t* pos)
{
    (*pos)++;
    if (!update_iter((kallsym_iter*)m->seq_private, *pos))
        return nullptr;
    return m->seq_private;
}

void* s_start(seq_file* m, loff_t* pos)
{
    if (!update_iter((kallsym_iter*)m->seq_private, *pos))
        return nullptr;
    return m->seq_private;
}

void s_stop(seq_file*, void*) {}

int s_show(seq_file* m, void* p)
{
    kallsym_iter* iter = (kallsym_iter*)p;
    if (!iter->name[0])
        return 0;
    if (iter->module_name[0]) {
        char type = iter->exported ? toupper(iter->type) : tolower(iter->type);
        seq_printf(m, "%pK %c %s\t[%s]\n", (void*)iter->value, type, iter->name, iter->module_name);
    } else {
        seq_printf(m, "%pK %c %s\n", (void*)iter->value, iter->type, iter->name);
    }
    return 0;
}

const seq_operations kallsyms_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

int kallsyms_open(inode*, file* f)
{
    kallsym_iter* iter = (kallsym_iter*)__seq_open_private(f, &kallsyms_op, sizeof(*iter));
    if (!iter)
        return -ENOMEM;
    reset_iter(iter, 0);
    return 0;
}

const file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

int __init kallsyms_init(void)
{
    proc_create("kallsyms", S_IFREG | 0444, nullptr, &kallsyms_operations);
    return 0;
}
device_initcall(kallsyms_init);

}  // namespace

EXPORT_SYMBOL(kallsyms_lookup_name);
EXPORT_SYMBOL(kallsyms_on_each_symbol);
EXPORT_SYMBOL(sprint_symbol);
EXPORT_SYMBOL(__print_symbol);
