// Boot and module parameters: typed variables that the command line, the
// arguments of a module load and /sys/module/<module>/parameters can set.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

extern "C" {
struct kernel_param;
struct module;

struct kernel_param_ops {
    int (*set)(const char* val, const kernel_param* kp);
    int (*get)(char* buffer, const kernel_param* kp);
    void (*free)(void* arg);
};

struct kparam_string {
    unsigned int maxlen;
    char* string;
};

struct kparam_array {
    unsigned int max;
    unsigned int elemsize;
    unsigned int* num;
    const kernel_param_ops* ops;
    void* elem;
};

struct kernel_param {
    const char* name;
    const kernel_param_ops* ops;
    u16 perm;
    s16 level;
    union {
        void* arg;
        const kparam_string* str;
        const kparam_array* arr;
    };
};
static_assert(sizeof(kernel_param) == 16);

int parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
               s16 min_level, s16 max_level,
               int (*unknown)(char* param, char* val, const char* doing));
bool parameq(const char* name1, const char* name2);
bool parameqn(const char* name1, const char* name2, size_t n);

void __kernel_param_lock(void);
void __kernel_param_unlock(void);

int module_param_sysfs_setup(module* mod, const kernel_param* kparam, unsigned int num_params);
void module_param_sysfs_remove(module* mod);
void destroy_params(const kernel_param* params, unsigned num);

#define __PARAM_OPS(type)                                                     \
    extern const kernel_param_ops param_ops_##type;                           \
    int param_set_##type(const char* val, const kernel_param* kp);            \
    int param_get_##type(char* buffer, const kernel_param* kp);
__PARAM_OPS(byte)
__PARAM_OPS(short)
__PARAM_OPS(ushort)
__PARAM_OPS(int)
__PARAM_OPS(uint)
__PARAM_OPS(long)
__PARAM_OPS(ulong)
__PARAM_OPS(charp)
__PARAM_OPS(bool)
__PARAM_OPS(invbool)
__PARAM_OPS(bint)
#undef __PARAM_OPS
void param_free_charp(void* arg);

extern const kernel_param_ops param_ops_string;
int param_set_copystring(const char* val, const kernel_param* kp);
int param_get_string(char* buffer, const kernel_param* kp);

extern const kernel_param_ops param_array_ops;

}

// The parameters of built-in code are named "<module>.<name>"; a file sets
// MODULE_PARAM_PREFIX to its module name and a point before using the
// macros below.  Core parameters have no prefix.
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

// Every built-in parameter is set by the boot command line before the
// initcall levels run.
#define __module_param_call(prefix, name, ops, arg, perm, level)              \
    static const char __param_str_##name[] = prefix #name;                    \
    static const kernel_param __param_##name __used __section("__param")      \
        __aligned(4) = {__param_str_##name, ops, perm, level, {(void*)(arg)}}

#define module_param_cb(name, ops, arg, perm)                                 \
    __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1)

#define module_param_named(name, value, type, perm)                           \
    module_param_cb(name, &param_ops_##type, &(value), perm)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

#define core_param(name, var, type, perm)                                     \
    __module_param_call("", name, &param_ops_##type, &(var), perm, -1)

#define module_param_string(name, string, len, perm)                          \
    static const kparam_string __param_string_##name = {len, string};         \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string,         \
                        &__param_string_##name, perm, -1)

#define module_param_array_named(name, array, type, nump, perm)               \
    static const kparam_array __param_arr_##name = {                          \
        sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump,         \
        &param_ops_##type, array};                                            \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,          \
                        &__param_arr_##name, perm, -1)

#define module_param_array(name, type, nump, perm)                            \
    module_param_array_named(name, name, type, nump, perm)

#define MODULE_PARM_DESC(var, desc)
