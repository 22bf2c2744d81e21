// Loaded modules and module references.  Code and tables that a module may
// provide carry an owner pointer; built-in code has none (THIS_MODULE is
// null there), and references on "no module" always succeed.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/sysfs.h>

extern "C" {
struct module;
struct kobject;
struct kobj_type;
struct kset;
struct kernel_symbol;
struct kernel_param;
struct exception_table_entry;
struct module_attribute;
struct module_param_attrs;
struct module_sect_attrs;
struct module_notes_attrs;
struct task_struct;

enum module_state {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
    MODULE_STATE_UNFORMED = 3,
};

#define MODULE_NAME_LEN 60

// The /sys/module object of a module; the kobject occupies the first 36
// bytes, which the module image format fixes.
struct module_kobject {
    alignas(4) unsigned char kobj[36];
    module* mod;
    kobject* drivers_dir;
    module_param_attrs* mp;
};
static_assert(sizeof(module_kobject) == 48);

static inline kobject* module_kobject_kobj(module_kobject* mk) { return reinterpret_cast<kobject*>(mk->kobj); }
static inline module_kobject* to_module_kobject(kobject* kobj)
{
    static_assert(__builtin_offsetof(module_kobject, kobj) == 0);
    return reinterpret_cast<module_kobject*>(kobj);
}

// A file of a /sys/module/<name> directory.  setup, test and free serve
// the files that the loader makes from a module's ".modinfo" tags.
struct module_attribute {
    attribute attr;
    ssize_t (*show)(module_attribute* mattr, module_kobject* mk, char* buf);
    ssize_t (*store)(module_attribute* mattr, module_kobject* mk, const char* buf, size_t count);
    void (*setup)(module* mod, const char* value);
    int (*test)(module* mod);
    void (*free)(module* mod);
};

// The "version" file of built-in code, placed in the "__modver" section.
struct module_version_attribute {
    module_attribute mattr;
    const char* module_name;
    const char* version;
};

// The processor's share: the bus-error fixup table on the global list and
// the HI16 relocations waiting for their LO16 partner.
struct mod_arch_specific {
    list_head dbe_link;
    const exception_table_entry* dbe_first;
    const exception_table_entry* dbe_limit;
    void* hi16_pending;
};
static_assert(sizeof(mod_arch_specific) == 20);

// Per-CPU reference counters: the count is the sum of the gets less the
// sum of the puts over all CPUs.
struct module_ref {
    unsigned int incs;
    unsigned int decs;
};

// The loaded-module record.  A module image carries it as its
// ".gnu.linkonce.this_module" section, so its layout is fixed.
struct module {
    int state;
    list_head list;
    char name[MODULE_NAME_LEN];
    module_kobject mkobj;
    module_attribute* modinfo_attrs;
    const char* version;
    const char* srcversion;
    kobject* holders_dir;
    const kernel_symbol* syms;
    const unsigned long* crcs;
    unsigned int num_syms;
    kernel_param* kp;
    unsigned int num_kp;
    u32 reserved[6];
    unsigned int num_exentries;
    exception_table_entry* extable;
    int (*init)(void);
    void* module_init;
    void* module_core;
    unsigned int init_size, core_size;
    unsigned int init_text_size, core_text_size;
    unsigned int init_ro_size, core_ro_size;
    mod_arch_specific arch;
    unsigned int taints;
    void* symtab;
    void* core_symtab;
    unsigned int num_symtab;
    unsigned int core_num_syms;
    char* strtab;
    char* core_strtab;
    module_sect_attrs* sect_attrs;
    module_notes_attrs* notes_attrs;
    char* args;
    void* percpu;
    unsigned int percpu_size;
    list_head users_list;
    list_head uses_list;
    task_struct* unloader;
    void (*exit)(void);
    module_ref* refptr;
};
static_assert(sizeof(module) == 320);
static_assert(__builtin_offsetof(module, name) == 12 && __builtin_offsetof(module, mkobj) == 72);
static_assert(__builtin_offsetof(module, num_exentries) == 180 && __builtin_offsetof(module, init) == 188);
static_assert(__builtin_offsetof(module, arch) == 224 && __builtin_offsetof(module, taints) == 244);
static_assert(__builtin_offsetof(module, users_list) == 292 && __builtin_offsetof(module, exit) == 312);

// One module using another's symbols; it holds a reference on the used one.
struct module_use {
    list_head users_node;
    list_head uses_node;
    module* user;
    module* used;
};

// /sys/module: the set of module directories, their type, and whether it
// exists yet (loading a module before then makes no directory).
extern kset* module_kset;
extern kobj_type module_ktype;
extern int module_sysfs_initialized;
// The "uevent" file of every module directory: writing an action name
// announces that event for the module.
extern module_attribute module_uevent;
ssize_t __modver_version_show(module_attribute* mattr, module_kobject* mk, char* buf);

extern list_head modules;
// Bounds of every module region ever allocated.
extern unsigned long module_addr_min, module_addr_max;
extern mutex module_mutex;
extern int modules_disabled;

bool try_module_get(module* mod);
void __module_get(module* mod);
void module_put(module* mod);
unsigned long module_refcount(module* mod);
module* find_module(const char* name);
void print_modules(void);
// The formed or unformed module of that name; the caller holds module_mutex.
module* find_module_all(const char* name, bool even_unformed);

// Records that a uses symbols of b, with a reference on b (module_mutex
// held): -EBUSY while b is coming, -ENOENT once it is going.
int ref_module(module* a, module* b);
// The final teardown of a module whose init failed or that is unloaded.
void free_module(module* mod);
// The second half of a load: runs the init function and finishes.
int do_init_module(module* mod);
// Puts a reference and ends the calling thread.
__noreturn void __module_put_and_exit(module* mod, long code);

struct notifier_block;
// Told of each module coming (1), live (0) and going (2).
int register_module_notifier(notifier_block* nb);
int unregister_module_notifier(notifier_block* nb);

long sys_init_module(const void* umod, unsigned long len, const char* uargs);
long sys_finit_module(int fd, const char* uargs, int flags);
long sys_delete_module(const char* name_user, unsigned int flags);
extern const char vermagic[];
#define VERMAGIC_STRING "3.9.6 SMP mod_unload MIPS32_R1 32BIT "

// Run-time symbol lookup: the address of an exported symbol with a
// reference on the module that owns it, or none; the reference is dropped
// by name or by the address.
void* __symbol_get(const char* name);
void __symbol_put(const char* name);
void symbol_put_addr(void* addr);
}

#ifdef MODULE
extern "C" module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((module*)nullptr)
#endif

static inline bool module_is_live(const module* mod) { return mod->state != MODULE_STATE_GOING; }

// A ".modinfo" tag of a loadable module: "tag=value" in the section the
// loader reads.
#define __MODULE_INFO_ID2(a, b) a##b
#define __MODULE_INFO_ID(a, b) __MODULE_INFO_ID2(a, b)
#ifdef MODULE
#define MODULE_INFO(tag, info)                                                \
    static const char __MODULE_INFO_ID(__modinfo_, __COUNTER__)[] __used      \
        __section(".modinfo") __aligned(1) = #tag "=" info
#else
#define MODULE_INFO(tag, info) static_assert(true, "")
#endif
#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)

#ifdef MODULE
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#else
// The version of built-in code: the file defines DRELM_MODNAME, the name
// of its directory under /sys/module, before using this.
#define MODULE_VERSION(_version)                                              \
    static const module_version_attribute __modver_attr __used                \
        __section("__modver") __aligned(4) = {                                \
            {{"version", 0444}, __modver_version_show, nullptr, nullptr, nullptr, nullptr}, \
            DRELM_MODNAME, _version}
#endif
