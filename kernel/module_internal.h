// What the loader, the unloader and the module views share.
#pragma once

#include <drelm/elf.h>
#include <drelm/module.h>
#include <drelm/wait.h>

struct kernel_param;

// Taint numbers that loading a module may set, and add_taint's word on
// whether lock debugging stays trustworthy.
constexpr unsigned TAINT_FORCED_MODULE = 1, TAINT_CRAP = 10, TAINT_OOT_MODULE = 12;
constexpr int LOCKDEP_STILL_OK = 0, LOCKDEP_NOW_UNRELIABLE = 1;

// The state of one load, on the loading call's stack.
struct load_info {
    Elf32_Ehdr* hdr;
    unsigned long len;
    Elf32_Shdr* sechdrs;
    char* secstrings;
    char* strtab;
    unsigned long symoffs, stroffs;
    void* debug;
    unsigned int num_debug;
    struct {
        unsigned int sym, str, mod, vers, info, pcpu;
    } index;
};

extern "C" {
extern wait_queue_head module_wq;
}

// The files of a module directory made from ".modinfo" and the module's
// state, ending with a null entry.
extern module_attribute* const modinfo_attrs[];

char* get_modinfo(const load_info* info, const char* tag);
// /sys/module/<name>: its object, holders, parameters, attribute files,
// sections and notes; undone by mod_sysfs_teardown.
int mod_sysfs_setup(module* mod, const load_info* info, kernel_param* kparam, unsigned int num_params);
void mod_sysfs_teardown(module* mod);
// Drops every usage link of the module and the references they hold
// (module_mutex held).
void drop_module_uses(module* mod);
// Frees the per-CPU area, the init region and the core region.
void module_free_regions(module* mod);
