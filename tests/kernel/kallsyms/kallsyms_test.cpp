// Symbol lookups of the kernel image and of a module: addresses to names
// with offset and size, names to addresses, the formatter's %pS forms, the
// export table and /proc/kallsyms.
#include <drelm/elf.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/extable.h>
#include <drelm/init.h>
#include <drelm/kallsyms.h>
#include <drelm/ktest.h>
#include <drelm/module.h>
#include <drelm/rcupdate.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include "../proc/proc_test_util.h"

extern "C" {
extern char _stext[], _etext[];
extern const unsigned long kallsyms_num_syms;
extern const kernel_symbol __start___ksymtab[];
extern const kernel_symbol __stop___ksymtab[];

// Global text symbols ("T") for the table to find; nothing calls them by a
// declaration.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmissing-prototypes"
noinline __attribute__((used)) int kallsyms_test_first(int x)
{
    asm volatile("" ::: "memory");
    return x * 3 + 1;
}

noinline __attribute__((used)) int kallsyms_test_second(int x)
{
    asm volatile("" ::: "memory");
    return x * 5 + 2;
}

noinline __attribute__((used)) int __init kallsyms_test_init_fn(int x)
{
    asm volatile("" ::: "memory");
    return x + 7;
}
#pragma clang diagnostic pop
}

namespace {

noinline __attribute__((used)) int kallsyms_test_local(int x)
{
    asm volatile("" ::: "memory");
    return x - 1;
}

unsigned long addr_of(int (*fn)(int)) { return (unsigned long)fn; }

}  // namespace

KTEST(kallsyms, kernel_address_to_name)
{
    struct {
        unsigned long addr;
        const char* name;
        unsigned long offset;
    } cases[] = {
        {addr_of(kallsyms_test_first), "kallsyms_test_first", 0},
        {addr_of(kallsyms_test_first) + 4, "kallsyms_test_first", 4},
        {addr_of(kallsyms_test_second) + 8, "kallsyms_test_second", 8},
        // A file-local C++ function shows its plain name.
        {addr_of(kallsyms_test_local), "kallsyms_test_local", 0},
        {(unsigned long)find_symbol + 4, "find_symbol", 4},
        // Start-up code is found while it exists.
        {addr_of(kallsyms_test_init_fn), "kallsyms_test_init_fn", 0},
    };
    for (const auto& c : cases) {
        char name[KSYM_NAME_LEN];
        unsigned long size = 0, offset = 99;
        char* modname = (char*)"x";
        KEXPECT_STREQ(kallsyms_lookup(c.addr, &size, &offset, &modname, name), c.name);
        KEXPECT_EQ(offset, c.offset);
        KEXPECT_GT(size, offset);
        KEXPECT_TRUE(modname == nullptr);
        KEXPECT_EQ(lookup_symbol_name(c.addr, name), 0);
        KEXPECT_STREQ(name, c.name);
        KEXPECT_EQ(kallsyms_lookup_name(c.name), c.addr - c.offset);
    }
}

KTEST(kallsyms, sizes_and_bounds)
{
    // A function's size reaches the next symbol.
    unsigned long size, offset;
    KASSERT_TRUE(kallsyms_lookup_size_offset(addr_of(kallsyms_test_first), &size, &offset));
    KEXPECT_EQ(offset, 0ul);
    char name[KSYM_NAME_LEN];
    unsigned long next_size, next_offset;
    char* mod;
    kallsyms_lookup(addr_of(kallsyms_test_first) + size, &next_size, &next_offset, &mod, name);
    KEXPECT_EQ(next_offset, 0ul);
    KEXPECT_NE(strcmp(name, "kallsyms_test_first"), 0);

    // The last function of the core text ends at its end, which is still
    // kernel text.
    unsigned long etext = (unsigned long)_etext;
    KASSERT_TRUE(kallsyms_lookup_size_offset(etext - 1, &size, &offset));
    KEXPECT_EQ(etext - 1 - offset + size, etext);
    KEXPECT_TRUE(kallsyms_lookup_size_offset(etext, &size, &offset));

    // Outside kernel text and modules nothing is found.
    for (unsigned long addr : {0x1000ul, (unsigned long)_stext - 1, 0xfffff000ul}) {
        KEXPECT_EQ(kallsyms_lookup_size_offset(addr, &size, &offset), 0);
        KEXPECT_EQ(lookup_symbol_name(addr, name), -ERANGE);
        KEXPECT_TRUE(kallsyms_lookup(addr, &size, &offset, &mod, name) == nullptr);
    }
    KEXPECT_EQ(kallsyms_lookup_name("no_such_symbol_anywhere"), 0ul);
}

KTEST(kallsyms, printed_forms)
{
    char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
    unsigned long size, offset;
    KASSERT_TRUE(kallsyms_lookup_size_offset(addr_of(kallsyms_test_first), &size, &offset));
    unsigned long f = addr_of(kallsyms_test_first);

    sprint_symbol(buf, f + 8);
    snprintf(want, sizeof(want), "kallsyms_test_first+0x8/%#lx", size);
    KEXPECT_STREQ(buf, want);
    sprint_symbol_no_offset(buf, f + 8);
    KEXPECT_STREQ(buf, "kallsyms_test_first");

    // A return address at the start of the next function still names the
    // caller, with an offset equal to its size.
    sprint_backtrace(buf, f + size);
    snprintf(want, sizeof(want), "kallsyms_test_first+%#lx/%#lx", size, size);
    KEXPECT_STREQ(buf, want);

    sprint_symbol(buf, 0x1234);
    KEXPECT_STREQ(buf, "0x1234");

    // The formatter's conversions use the same lookups.
    snprintf(buf, sizeof(buf), "%pS|%ps", (void*)(f + 8), (void*)(f + 8));
    snprintf(want, sizeof(want), "kallsyms_test_first+0x8/%#lx|kallsyms_test_first", size);
    KEXPECT_STREQ(buf, want);
}

namespace {

struct walk_state {
    unsigned long count;
    unsigned long last;
    bool ordered;
    unsigned long found;
};

int walk_one(void* data, const char* name, module* mod, unsigned long addr)
{
    walk_state* w = (walk_state*)data;
    if (mod)
        return 0;
    if (w->count && addr < w->last)
        w->ordered = false;
    w->last = addr;
    w->count++;
    if (!strcmp(name, "kallsyms_test_second"))
        w->found = addr;
    return 0;
}

int stop_at_third(void* data, const char*, module*, unsigned long)
{
    return ++*(int*)data == 3 ? 42 : 0;
}

}  // namespace

KTEST(kallsyms, walk_over_all_symbols)
{
    walk_state w = {0, 0, true, 0};
    KEXPECT_EQ(kallsyms_on_each_symbol(walk_one, &w), 0);
    KEXPECT_EQ(w.count, kallsyms_num_syms);
    KEXPECT_TRUE(w.ordered);
    KEXPECT_EQ(w.found, addr_of(kallsyms_test_second));
    KEXPECT_GT(kallsyms_num_syms, 1000ul);

    int calls = 0;
    KEXPECT_EQ(kallsyms_on_each_symbol(stop_at_third, &calls), 42);
    KEXPECT_EQ(calls, 3);
}

KTEST(kallsyms, export_table)
{
    // The table is sorted by name, so that lookups can halve it.
    for (const kernel_symbol* s = __start___ksymtab; s + 1 < __stop___ksymtab; s++)
        KEXPECT_LT(strcmp(s->name, (s + 1)->name), 0);
    KEXPECT_GT(__stop___ksymtab - __start___ksymtab, 1);

    module* owner = (module*)1;
    const unsigned long* crc = (const unsigned long*)1;
    const kernel_symbol* sym = find_symbol("find_symbol", &owner, &crc);
    KASSERT_TRUE(sym != nullptr);
    KEXPECT_EQ(sym->value, (unsigned long)find_symbol);
    KEXPECT_TRUE(owner == nullptr);
    KEXPECT_TRUE(crc == nullptr);
    KEXPECT_TRUE(find_symbol("kallsyms_test_first", &owner, &crc) == nullptr);
    KEXPECT_TRUE(find_symbol("", nullptr, nullptr) == nullptr);
}

// A module on the list with a small symbol table and a code region made of
// a static buffer.
namespace {

alignas(16) u8 fake_core[0x100];
const char fake_strtab[] = "\0alpha\0beta\0$a\0gamma\0undef\0exported\0";
enum { S_ALPHA = 1, S_BETA = 7, S_MAP = 12, S_GAMMA = 15, S_UNDEF = 21, S_EXP = 27 };

Elf32_Sym fake_syms[7];
kernel_symbol fake_exports[1];
module fake_mod;

unsigned long core(unsigned long off) { return (unsigned long)fake_core + off; }

struct [[nodiscard]] fake_module_guard {
    unsigned long old_min, old_max;
    fake_module_guard()
    {
        auto sym = [](unsigned name, unsigned long value, char type, u16 shndx) {
            Elf32_Sym s = {};
            s.st_name = name;
            s.st_value = value;
            s.st_info = (unsigned char)type;
            s.st_shndx = shndx;
            return s;
        };
        fake_syms[0] = Elf32_Sym{};
        fake_syms[1] = sym(S_ALPHA, core(0x10), 't', 1);
        fake_syms[2] = sym(S_BETA, core(0x40), 't', 1);
        fake_syms[3] = sym(S_MAP, core(0x50), 't', 1);  // a mapping symbol: skipped
        fake_syms[4] = sym(S_GAMMA, core(0x60), 'd', 2);
        fake_syms[5] = sym(S_UNDEF, 0, 'U', 0);
        fake_syms[6] = sym(S_EXP, core(0x70), 'T', 1);
        fake_exports[0] = {core(0x70), "exported"};

        memset(&fake_mod, 0, sizeof(fake_mod));
        strcpy(fake_mod.name, "ktfake");
        fake_mod.state = MODULE_STATE_LIVE;
        fake_mod.module_core = fake_core;
        fake_mod.core_size = sizeof(fake_core);
        fake_mod.core_text_size = 0x80;
        fake_mod.symtab = fake_syms;
        fake_mod.num_symtab = 7;
        fake_mod.strtab = const_cast<char*>(fake_strtab);
        fake_mod.syms = fake_exports;
        fake_mod.num_syms = 1;
        old_min = module_addr_min;
        old_max = module_addr_max;
        module_addr_min = core(0);
        module_addr_max = core(sizeof(fake_core) - 1);
        list_add(&fake_mod.list, &modules);
    }
    ~fake_module_guard()
    {
        list_del(&fake_mod.list);
        module_addr_min = old_min;
        module_addr_max = old_max;
    }
};

}  // namespace

KTEST_STAGE(KTEST_CORE, kallsyms, module_symbols)
{
    fake_module_guard g;
    struct {
        unsigned long off;
        const char* name;
        unsigned long offset, size;
    } cases[] = {
        {0x10, "alpha", 0, 0x30},
        {0x3c, "alpha", 0x2c, 0x30},
        {0x44, "beta", 4, 0x20},  // the mapping symbol at 0x50 is no symbol
        {0x58, "beta", 0x18, 0x20},
        {0x7c, "exported", 0xc, 0x10},  // its size reaches the end of text
    };
    for (const auto& c : cases) {
        char name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN];
        unsigned long size = 0, offset = 0;
        KEXPECT_EQ(lookup_symbol_attrs(core(c.off), &size, &offset, modname, name), 0);
        KEXPECT_STREQ(name, c.name);
        KEXPECT_STREQ(modname, "ktfake");
        KEXPECT_EQ(offset, c.offset);
        KEXPECT_EQ(size, c.size);
    }
    char buf[KSYM_SYMBOL_LEN];
    sprint_symbol(buf, core(0x44));
    KEXPECT_STREQ(buf, "beta+0x4/0x20 [ktfake]");
    char name[KSYM_NAME_LEN];
    KEXPECT_EQ(lookup_module_symbol_name(core(0x8), name), -ERANGE);  // before the first symbol

    // Names to addresses, qualified or not; the caller's text is left alone.
    char qualified[] = "ktfake:gamma";
    KEXPECT_EQ(kallsyms_lookup_name(qualified), core(0x60));
    KEXPECT_STREQ(qualified, "ktfake:gamma");
    KEXPECT_EQ(kallsyms_lookup_name("beta"), core(0x40));
    KEXPECT_EQ(kallsyms_lookup_name("other:beta"), 0ul);
    KEXPECT_EQ(kallsyms_lookup_name("undef"), 0ul);

    // The numbered walk gives every module symbol, exported ones marked.
    unsigned long value;
    char type, modname[MODULE_NAME_LEN];
    int exported;
    KEXPECT_EQ(module_get_kallsym(6, &value, &type, name, modname, &exported), 0);
    KEXPECT_STREQ(name, "exported");
    KEXPECT_EQ(exported, 1);
    KEXPECT_EQ(module_get_kallsym(2, &value, &type, name, modname, &exported), 0);
    KEXPECT_STREQ(name, "beta");
    KEXPECT_EQ(exported, 0);
    KEXPECT_EQ(module_get_kallsym(7, &value, &type, name, modname, &exported), -ERANGE);

    // The module's export table answers after the kernel's.
    module* owner = nullptr;
    const kernel_symbol* sym = find_symbol("exported", &owner, nullptr);
    KEXPECT_TRUE(sym == &fake_exports[0]);
    KEXPECT_TRUE(owner == &fake_mod);

    // An unformed module is invisible.
    fake_mod.state = MODULE_STATE_UNFORMED;
    KEXPECT_EQ(lookup_module_symbol_name(core(0x44), name), -ERANGE);
    KEXPECT_TRUE(find_symbol("exported", &owner, nullptr) == nullptr);
    fake_mod.state = MODULE_STATE_LIVE;
}

KTEST_STAGE(KTEST_LATE, kallsyms, proc_file)
{
    static char text[1024 * 1024];
    fake_module_guard g;
    proc_mount_guard m("/kt-kallsyms");
    KASSERT_EQ(m.err, 0l);
    long n = 0;
    {
        kernel_ds_guard ds;
        long fd = sys_open("/kt-kallsyms/kallsyms", O_RDONLY, 0);
        if (!KEXPECT_GE(fd, 0l))
            return;
        long got;
        while ((got = sys_read(fd, text + n, 1000)) > 0 && n + got < (long)sizeof(text) - 1001)
            n += got;
        sys_close(fd);
        // The whole file, or the checks below would miss its end.
        if (!KEXPECT_EQ(got, 0l))
            return;
    }
    if (!KEXPECT_GT(n, 0l))
        return;
    text[n] = '\0';

    char line[128];
    snprintf(line, sizeof(line), "%08lx T kallsyms_test_first\n", addr_of(kallsyms_test_first));
    KEXPECT_TRUE(strstr(text, line) != nullptr);
    snprintf(line, sizeof(line), "%08lx t kallsyms_test_local\n", addr_of(kallsyms_test_local));
    KEXPECT_TRUE(strstr(text, line) != nullptr);
    // Module symbols: exported ones upper case, others lower case, the
    // unnamed first symbol not at all.
    snprintf(line, sizeof(line), "%08lx T exported\t[ktfake]\n", core(0x70));
    KEXPECT_TRUE(strstr(text, line) != nullptr);
    snprintf(line, sizeof(line), "%08lx t beta\t[ktfake]\n", core(0x40));
    KEXPECT_TRUE(strstr(text, line) != nullptr);
    snprintf(line, sizeof(line), "%08lx u undef\t[ktfake]\n", 0ul);
    KEXPECT_TRUE(strstr(text, line) != nullptr);
    KEXPECT_TRUE(strstr(text, " \t[ktfake]") == nullptr);

    // Every kernel symbol has its line.
    unsigned long lines = 0;
    for (const char* p = text; (p = strchr(p, '\n')); p++)
        lines++;
    KEXPECT_EQ(lines, kallsyms_num_syms + 6);
}
