// Start-up sections, initcall levels and boot-option records.
#pragma once

#include <drelm/compiler.h>

// Code and data used only during start-up; freed once the first program runs.
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __section(".exit.text") __used __cold
#define __exitdata __section(".exit.data")
#define __ref
#define __refdata

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#define __define_initcall(fn, id)                                             \
    static initcall_t __initcall_##fn##id __used                              \
        __section(".initcall" #id ".init") = fn

// Pre-SMP entries run by process 1 before the second CPU starts.
#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
// Runs after every level-7 call.
#define late_initcall_sync(fn) __define_initcall(fn, 7s)

// The console initcalls are run by console_init, not by the level passes.
#define console_initcall(fn)                                                  \
    static initcall_t __initcall_##fn##con __used                             \
        __section(".con_initcall.init") = fn

#ifndef MODULE
#define module_init(fn) device_initcall(fn)
#define module_exit(fn)                                                       \
    static exitcall_t __exitcall_##fn __used __section(".exitcall.exit") = fn
#else
// In a loadable module the two functions are reached through the names
// that its record (made by the module build) points at.
extern "C" int init_module(void);
extern "C" void cleanup_module(void);
#define module_init(fn)                                                       \
    extern "C" int init_module(void) { return fn(); }
#define module_exit(fn)                                                       \
    extern "C" void cleanup_module(void) { fn(); }
#endif

// Boot-option record.  Ordinary handlers return 1 when they consumed the
// option; early handlers return 0 on success.
extern "C" {
struct setup_param {
    const char* str;
    int (*setup_func)(char*);
    int early;
};
}
static_assert(sizeof(setup_param) == 12 && offsetof(setup_param, early) == 8);

#define __setup_param(str, unique_id, fn, early)                              \
    static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
    static const setup_param __setup_##unique_id __used                        \
        __section(".init.setup") __aligned(4) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern const setup_param __setup_start[], __setup_end[];
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern char __init_begin[], __init_end[];
extern char boot_command_line[];
// Runs one init function as start-up does (and the module loader for a
// module's init function); its result.
int do_one_initcall(initcall_t fn);
extern char* saved_command_line;
// Loads the modules start-up wants once files can be read: the default I/O
// scheduler's.
void load_default_modules(void);

// Start-up (init/main.cpp) and the architecture's part of it.
void start_kernel(void);
void setup_arch(char** cmdline_p);
void parse_early_param(void);
// Runs the early options of a command line (the platform bus's early
// devices parse their own).
void parse_early_options(char* cmdline);
void calibrate_delay(void);
// The loops per jiffy when the platform knows them, else 0.
unsigned long calibrate_delay_is_known(void);
// Unpacks a cpio archive (newc, possibly compressed) into the root
// filesystem; null, or the message of the first fault.
const char* unpack_to_rootfs(const char* buf, unsigned long len);
}

#define COMMAND_LINE_SIZE 4096
