// Boot and module parameters: splitting the command line into words,
// matching them against parameter tables, and the standard parameter types.
#include <drelm/export.h>
#include <drelm/moduleparam.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>
#include <limits.h>

static DEFINE_MUTEX(param_lock);

// Heap copies of text parameters, so that setting one again frees the
// previous copy.
namespace {
struct kmalloced_param {
    list_head list;
    char val[];
};
}  // namespace
static LIST_HEAD(kmalloced_params);

static void* kmalloc_parameter(unsigned int size)
{
    auto* p = static_cast<kmalloced_param*>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    list_add(&p->list, &kmalloced_params);
    return p->val;
}

// Frees a copy made above; does nothing for text that points into the
// command line.
static void maybe_kfree_parameter(void* param)
{
    kmalloced_param* p;
    list_for_each_entry(p, &kmalloced_params, list)
    {
        if (p->val == param) {
            list_del(&p->list);
            kfree(p);
            break;
        }
    }
}

static char dash2underscore(char c) { return c == '-' ? '_' : c; }

extern "C" {

bool parameqn(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

bool parameq(const char* a, const char* b) { return parameqn(a, b, strlen(a) + 1); }

void __kernel_param_lock(void) { mutex_lock(&param_lock); }
void __kernel_param_unlock(void) { mutex_unlock(&param_lock); }

}  // extern "C"

static int parse_one(char* param, char* val, const char* doing, const kernel_param* params, unsigned num_params,
                     s16 min_level, s16 max_level, int (*handle_unknown)(char*, char*, const char*))
{
    for (unsigned i = 0; i < num_params; i++) {
        if (!parameq(param, params[i].name))
            continue;
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        // Only the boolean types may go without a value.
        if (!val && params[i].ops->set != param_set_bool && params[i].ops->set != param_set_bint)
            return -EINVAL;
        mutex_lock(&param_lock);
        int err = params[i].ops->set(val, &params[i]);
        mutex_unlock(&param_lock);
        return err;
    }
    if (handle_unknown)
        return handle_unknown(param, val, doing);
    return -ENOENT;
}

// Splits one word off the line: a name and, after "=", an optional value in
// which quotes may protect blanks.
static char* next_arg(char* args, char** param, char** val)
{
    unsigned int i, equals = 0;
    int in_quote = 0, quoted = 0;

    if (*args == '"') {
        args++;
        in_quote = 1;
        quoted = 1;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && args[i - 1] == '"')
        args[i - 1] = '\0';

    char* next = args + i;
    if (*next) {
        *next = '\0';
        next++;
    }
    while (isspace(*next))
        next++;
    return next;
}

extern "C" int parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                          s16 min_level, s16 max_level, int (*unknown)(char*, char*, const char*))
{
    char *param, *val;
    while (isspace(*args))
        args++;
    while (*args) {
        bool irq_was_disabled = irqs_disabled();
        args = next_arg(args, &param, &val);
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
        if (irq_was_disabled && !irqs_disabled())
            printk(KERN_WARNING "%s: option '%s' enabled irq's!\n", doing, param);

        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            printk(KERN_ERR "%s: Unknown parameter `%s'\n", doing, param);
            return ret;
        case -ENOSPC:
            printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            return ret;
        default:
            printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The standard types.

namespace {

template <typename T>
int set_unsigned(const char* val, const kernel_param* kp, unsigned long limit)
{
    unsigned long l;
    int ret = _kstrtoul(val, 0, &l);
    if (ret)
        return ret;
    if (l > limit)
        return -EINVAL;
    *static_cast<T*>(kp->arg) = (T)l;
    return 0;
}

template <typename T>
int set_signed(const char* val, const kernel_param* kp, long lo, long hi)
{
    long l;
    int ret = _kstrtol(val, 0, &l);
    if (ret)
        return ret;
    if (l < lo || l > hi)
        return -EINVAL;
    *static_cast<T*>(kp->arg) = (T)l;
    return 0;
}

}  // namespace

#define STANDARD_PARAM_OPS(name, getfmt, type)                                \
    int param_get_##name(char* buffer, const kernel_param* kp)                \
    {                                                                         \
        return scnprintf(buffer, PAGE_SIZE, getfmt, *static_cast<type*>(kp->arg)); \
    }                                                                         \
    const kernel_param_ops param_ops_##name = {param_set_##name, param_get_##name, nullptr};

extern "C" {

int param_set_byte(const char* val, const kernel_param* kp) { return set_unsigned<u8>(val, kp, 255); }
int param_set_short(const char* val, const kernel_param* kp) { return set_signed<short>(val, kp, SHRT_MIN, SHRT_MAX); }
int param_set_ushort(const char* val, const kernel_param* kp)
{
    return set_unsigned<unsigned short>(val, kp, USHRT_MAX);
}
int param_set_int(const char* val, const kernel_param* kp) { return set_signed<int>(val, kp, INT_MIN, INT_MAX); }
int param_set_uint(const char* val, const kernel_param* kp) { return set_unsigned<unsigned int>(val, kp, UINT_MAX); }
int param_set_long(const char* val, const kernel_param* kp) { return set_signed<long>(val, kp, LONG_MIN, LONG_MAX); }
int param_set_ulong(const char* val, const kernel_param* kp)
{
    return set_unsigned<unsigned long>(val, kp, ULONG_MAX);
}

STANDARD_PARAM_OPS(byte, "%c", unsigned char)
STANDARD_PARAM_OPS(short, "%hi", short)
STANDARD_PARAM_OPS(ushort, "%hu", unsigned short)
STANDARD_PARAM_OPS(int, "%i", int)
STANDARD_PARAM_OPS(uint, "%u", unsigned int)
STANDARD_PARAM_OPS(long, "%li", long)
STANDARD_PARAM_OPS(ulong, "%lu", unsigned long)

int param_set_charp(const char* val, const kernel_param* kp)
{
    if (strlen(val) > 1024) {
        printk(KERN_ERR "%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    char** slot = static_cast<char**>(kp->arg);
    maybe_kfree_parameter(*slot);
    // Early on the text stays where it is, in the command line.
    if (slab_is_available()) {
        *slot = static_cast<char*>(kmalloc_parameter(strlen(val) + 1));
        if (!*slot)
            return -ENOMEM;
        strcpy(*slot, val);
    } else {
        *slot = const_cast<char*>(val);
    }
    return 0;
}

int param_get_charp(char* buffer, const kernel_param* kp)
{
    return sprintf(buffer, "%s", *static_cast<char**>(kp->arg));
}

void param_free_charp(void* arg) { maybe_kfree_parameter(*static_cast<char**>(arg)); }

const kernel_param_ops param_ops_charp = {param_set_charp, param_get_charp, param_free_charp};

int param_set_bool(const char* val, const kernel_param* kp)
{
    // No value means "set".
    if (!val)
        val = "1";
    return strtobool(val, static_cast<bool*>(kp->arg));
}

int param_get_bool(char* buffer, const kernel_param* kp)
{
    return sprintf(buffer, "%c", *static_cast<bool*>(kp->arg) ? 'Y' : 'N');
}

const kernel_param_ops param_ops_bool = {param_set_bool, param_get_bool, nullptr};

int param_set_invbool(const char* val, const kernel_param* kp)
{
    bool v;
    kernel_param dummy = *kp;
    dummy.arg = &v;
    int ret = param_set_bool(val, &dummy);
    if (ret == 0)
        *static_cast<bool*>(kp->arg) = !v;
    return ret;
}

int param_get_invbool(char* buffer, const kernel_param* kp)
{
    return sprintf(buffer, "%c", *static_cast<bool*>(kp->arg) ? 'N' : 'Y');
}

const kernel_param_ops param_ops_invbool = {param_set_invbool, param_get_invbool, nullptr};

int param_set_bint(const char* val, const kernel_param* kp)
{
    bool v;
    kernel_param dummy = *kp;
    dummy.arg = &v;
    int ret = param_set_bool(val, &dummy);
    if (ret == 0)
        *static_cast<int*>(kp->arg) = v;
    return ret;
}

int param_get_bint(char* buffer, const kernel_param* kp) { return param_get_int(buffer, kp); }

const kernel_param_ops param_ops_bint = {param_set_bint, param_get_int, nullptr};

int param_set_copystring(const char* val, const kernel_param* kp)
{
    const kparam_string* kps = kp->str;
    if (strlen(val) + 1 > kps->maxlen) {
        printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}

int param_get_string(char* buffer, const kernel_param* kp)
{
    const kparam_string* kps = kp->str;
    return strlcpy(buffer, kps->string, kps->maxlen);
}

const kernel_param_ops param_ops_string = {param_set_copystring, param_get_string, nullptr};

}  // extern "C"

// Arrays: a comma-separated list, one element per piece.
static int param_array(const char* name, const char* val, unsigned int min, unsigned int max, void* elem,
                       int elemsize, int (*set)(const char*, const kernel_param*), s16 level, unsigned int* num)
{
    kernel_param kp = {name, nullptr, 0, level, {elem}};
    *num = 0;
    int ret;
    do {
        if (*num == max) {
            printk(KERN_ERR "%s: can only take %i arguments\n", name, max);
            return -EINVAL;
        }
        int len = strcspn(val, ",");
        // The comma becomes a terminator for the element's set.
        char save = val[len];
        const_cast<char*>(val)[len] = '\0';
        ret = set(val, &kp);
        if (ret != 0)
            return ret;
        kp.arg = static_cast<char*>(kp.arg) + elemsize;
        val += len + 1;
        (*num)++;
        if (!save)
            break;
    } while (true);

    if (*num < min) {
        printk(KERN_ERR "%s: needs at least %i arguments\n", name, min);
        return -EINVAL;
    }
    return 0;
}

static int param_array_set(const char* val, const kernel_param* kp)
{
    const kparam_array* arr = kp->arr;
    unsigned int temp_num;
    return param_array(kp->name, val, 1, arr->max, arr->elem, arr->elemsize, arr->ops->set, kp->level,
                       arr->num ?: &temp_num);
}

static int param_array_get(char* buffer, const kernel_param* kp)
{
    const kparam_array* arr = kp->arr;
    kernel_param p = *kp;
    int off = 0, ret = 0;
    for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++) {
        if (i)
            buffer[off++] = ',';
        p.arg = static_cast<char*>(arr->elem) + arr->elemsize * i;
        ret = arr->ops->get(buffer + off, &p);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}

static void param_array_free(void* arg)
{
    const kparam_array* arr = static_cast<const kparam_array*>(arg);
    if (arr->ops->free)
        for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
            arr->ops->free(static_cast<char*>(arr->elem) + arr->elemsize * i);
}

extern "C" {
const kernel_param_ops param_array_ops = {param_array_set, param_array_get, param_array_free};

void destroy_params(const kernel_param* params, unsigned num)
{
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}
}

EXPORT_SYMBOL(param_ops_byte);
EXPORT_SYMBOL(param_ops_short);
EXPORT_SYMBOL(param_ops_ushort);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_long);
EXPORT_SYMBOL(param_ops_ulong);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_ops_string);
EXPORT_SYMBOL(param_array_ops);
EXPORT_SYMBOL(param_set_int);
EXPORT_SYMBOL(param_get_int);
EXPORT_SYMBOL(param_set_charp);
EXPORT_SYMBOL(param_get_charp);
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_get_string);
EXPORT_SYMBOL(__kernel_param_lock);
EXPORT_SYMBOL(__kernel_param_unlock);
