// Hardware-parameter refinement: masks and ranges with their arithmetic, the
// constraints and rules of a runtime, the refinement loop and the choice of
// one configuration.
#include <sound/pcm.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <stdarg.h>

namespace {

// ---- Masks (only the first 64 bits take part) ----

void mask_any(snd_mask* m)
{
    memset(m, 0, sizeof(*m));
    m->bits[0] = m->bits[1] = ~0u;
}
bool mask_empty(const snd_mask* m) { return !m->bits[0] && !m->bits[1]; }
int mask_min(const snd_mask* m)
{
    for (int i = 0; i < 64; i++)
        if (m->bits[i >> 5] & (1u << (i & 31)))
            return i;
    return 0;
}
int mask_max(const snd_mask* m)
{
    for (int i = 63; i >= 0; i--)
        if (m->bits[i >> 5] & (1u << (i & 31)))
            return i;
    return 0;
}
bool mask_single(const snd_mask* m)
{
    int c = __builtin_popcount(m->bits[0]) + __builtin_popcount(m->bits[1]);
    return c <= 1;
}
bool mask_test(const snd_mask* m, int bit) { return m->bits[bit >> 5] & (1u << (bit & 31)); }
void mask_leave(snd_mask* m, int bit)
{
    memset(m, 0, sizeof(*m));
    m->bits[bit >> 5] = 1u << (bit & 31);
}
void mask_reset(snd_mask* m, int bit) { m->bits[bit >> 5] &= ~(1u << (bit & 31)); }
int mask_refine(snd_mask* m, const snd_mask* v)
{
    u32 o0 = m->bits[0], o1 = m->bits[1];
    m->bits[0] &= v->bits[0];
    m->bits[1] &= v->bits[1];
    if (mask_empty(m))
        return -EINVAL;
    return o0 != m->bits[0] || o1 != m->bits[1];
}

// ---- Ranges ----

void interval_any(snd_interval* i)
{
    i->min = 0;
    i->max = ~0u;
    i->openmin = i->openmax = i->integer = i->empty = 0;
}
void interval_none(snd_interval* i) { i->empty = 1; }
bool interval_checkempty(const snd_interval* i)
{
    return i->min > i->max || (i->min == i->max && (i->openmin || i->openmax));
}
bool interval_empty(const snd_interval* i) { return i->empty; }
bool interval_single(const snd_interval* i)
{
    return i->min == i->max || (i->min + 1 == i->max && i->openmax);
}
unsigned int interval_value(const snd_interval* i) { return i->min; }
unsigned int interval_min(const snd_interval* i) { return i->min; }
unsigned int interval_max(const snd_interval* i) { return i->openmax ? i->max - 1 : i->max; }

unsigned int div32(unsigned int a, unsigned int b, unsigned int* r)
{
    if (b == 0) {
        *r = 0;
        return ~0u;
    }
    *r = a % b;
    return a / b;
}
unsigned int div_down(unsigned int a, unsigned int b) { return b == 0 ? ~0u : a / b; }
unsigned int div_up(unsigned int a, unsigned int b)
{
    if (b == 0)
        return ~0u;
    unsigned int r, q = div32(a, b, &r);
    return r ? q + 1 : q;
}
unsigned int mul_sat(unsigned int a, unsigned int b)
{
    if (a == 0)
        return 0;
    if (div_down(~0u, a) < b)
        return ~0u;
    return a * b;
}
unsigned int muldiv32(unsigned int a, unsigned int b, unsigned int c, unsigned int* r)
{
    u64 n = (u64)a * b;
    if (c == 0) {
        *r = 0;
        return ~0u;
    }
    u64 q = n / c;
    if (q >= 0xffffffffULL) {
        *r = 0;
        return ~0u;
    }
    *r = (unsigned int)(n % c);
    return (unsigned int)q;
}

int interval_refine_first(snd_interval* i)
{
    if (interval_empty(i))
        return -EINVAL;
    if (interval_single(i))
        return 0;
    i->max = i->min;
    i->openmax = i->openmin;
    if (i->openmax)
        i->max++;
    return 1;
}

int interval_refine_last(snd_interval* i)
{
    if (interval_empty(i))
        return -EINVAL;
    if (interval_single(i))
        return 0;
    i->min = i->max;
    i->openmin = i->openmax;
    if (i->openmin)
        i->min--;
    return 1;
}

// ---- Rule functions ----

int snd_pcm_hw_rule_mul(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    snd_interval t;
    snd_interval_mul(hw_param_interval(params, rule->deps[0]), hw_param_interval(params, rule->deps[1]), &t);
    return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

int snd_pcm_hw_rule_div(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    snd_interval t;
    snd_interval_div(hw_param_interval(params, rule->deps[0]), hw_param_interval(params, rule->deps[1]), &t);
    return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

int snd_pcm_hw_rule_muldivk(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    snd_interval t;
    snd_interval_muldivk(hw_param_interval(params, rule->deps[0]), hw_param_interval(params, rule->deps[1]),
                         (unsigned long)rule->private_data, &t);
    return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

int snd_pcm_hw_rule_mulkdiv(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    snd_interval t;
    snd_interval_mulkdiv(hw_param_interval(params, rule->deps[0]), (unsigned long)rule->private_data,
                         hw_param_interval(params, rule->deps[1]), &t);
    return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

int snd_pcm_hw_rule_format(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    snd_interval* i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
    snd_mask m;
    mask_any(&m);
    for (int k = 0; k <= SNDRV_PCM_FORMAT_LAST; ++k) {
        if (!mask_test(&m, k))
            continue;
        int bits = snd_pcm_format_physical_width(k);
        if (bits <= 0)
            continue;
        if ((unsigned)bits < i->min || (unsigned)bits > i->max)
            mask_reset(&m, k);
    }
    return mask_refine(hw_param_mask(params, rule->var), &m);
}

int snd_pcm_hw_rule_sample_bits(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    snd_interval t;
    t.min = ~0u;
    t.max = 0;
    t.openmin = t.openmax = 0;
    t.empty = 0;
    const snd_mask* m = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
    for (int k = 0; k <= SNDRV_PCM_FORMAT_LAST; ++k) {
        if (!mask_test(m, k))
            continue;
        int bits = snd_pcm_format_physical_width(k);
        if (bits <= 0)
            continue;
        if (t.min > (unsigned)bits)
            t.min = bits;
        if (t.max < (unsigned)bits)
            t.max = bits;
    }
    t.integer = 1;
    return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

int snd_pcm_hw_rule_rate(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    const snd_pcm_hardware* hw = (const snd_pcm_hardware*)rule->private_data;
    return snd_interval_list(hw_param_interval(params, rule->var), snd_pcm_known_rates.count,
                             snd_pcm_known_rates.list, hw->rates);
}

int snd_pcm_hw_rule_buffer_bytes_max(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)rule->private_data;
    snd_interval t;
    t.min = 0;
    t.max = substream->buffer_bytes_max;
    t.openmin = t.openmax = 0;
    t.integer = 1;
    t.empty = 0;
    return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

int snd_pcm_hw_rule_list(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    const struct snd_pcm_hw_constraint_list* list = (const struct snd_pcm_hw_constraint_list*)rule->private_data;
    return snd_interval_list(hw_param_interval(params, rule->var), list->count, list->list, list->mask);
}

int snd_pcm_hw_rule_ratnums(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    const struct snd_pcm_hw_constraint_ratnums* r = (const struct snd_pcm_hw_constraint_ratnums*)rule->private_data;
    unsigned int num = 0, den = 0;
    int err = snd_interval_ratnum(hw_param_interval(params, rule->var), r->nrats, r->rats, &num, &den);
    if (err >= 0 && den && rule->var == SNDRV_PCM_HW_PARAM_RATE) {
        params->rate_num = num;
        params->rate_den = den;
    }
    return err;
}

int snd_pcm_hw_rule_ratdens(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    const struct snd_pcm_hw_constraint_ratdens* r = (const struct snd_pcm_hw_constraint_ratdens*)rule->private_data;
    unsigned int num = 0, den = 0;
    int err = snd_interval_ratden(hw_param_interval(params, rule->var), r->nrats, r->rats, &num, &den);
    if (err >= 0 && den && rule->var == SNDRV_PCM_HW_PARAM_RATE) {
        params->rate_num = num;
        params->rate_den = den;
    }
    return err;
}

int snd_pcm_hw_rule_msbits(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    unsigned int l = (unsigned long)rule->private_data;
    unsigned int width = l & 0xffff, msbits = l >> 16;
    snd_interval* i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
    if (interval_single(i) && interval_value(i) == width)
        params->msbits = msbits;
    return 0;
}

int snd_pcm_hw_rule_step(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    return snd_interval_step(hw_param_interval(params, rule->var), (unsigned long)rule->private_data);
}

int snd_pcm_hw_rule_pow2(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    static const unsigned int pow2_sizes[] = {
        1 << 0,  1 << 1,  1 << 2,  1 << 3,  1 << 4,  1 << 5,  1 << 6,  1 << 7,  1 << 8,  1 << 9,  1 << 10,
        1 << 11, 1 << 12, 1 << 13, 1 << 14, 1 << 15, 1 << 16, 1 << 17, 1 << 18, 1 << 19, 1 << 20, 1 << 21,
        1 << 22, 1 << 23, 1 << 24, 1 << 25, 1 << 26, 1 << 27, 1 << 28, 1 << 29, 1 << 30};
    return snd_interval_list(hw_param_interval(params, rule->var), 31, pow2_sizes, 0);
}

int snd_pcm_hw_rule_noresample_func(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule)
{
    unsigned int base_rate = (unsigned int)(uintptr_t)rule->private_data;
    return snd_interval_list(hw_param_interval(params, SNDRV_PCM_HW_PARAM_RATE), 1, &base_rate, 0);
}

// ---- First and last values ----

int _snd_pcm_hw_param_first(struct snd_pcm_hw_params* params, int var)
{
    int changed;
    if (hw_is_mask(var)) {
        snd_mask* m = hw_param_mask(params, var);
        if (mask_empty(m))
            changed = -EINVAL;
        else if (mask_single(m))
            changed = 0;
        else {
            mask_leave(m, mask_min(m));
            changed = 1;
        }
    } else if (hw_is_interval(var)) {
        changed = interval_refine_first(hw_param_interval(params, var));
    } else {
        return -EINVAL;
    }
    if (changed) {
        params->cmask |= 1u << var;
        params->rmask |= 1u << var;
    }
    return changed;
}

int _snd_pcm_hw_param_last(struct snd_pcm_hw_params* params, int var)
{
    int changed;
    if (hw_is_mask(var)) {
        snd_mask* m = hw_param_mask(params, var);
        if (mask_empty(m))
            changed = -EINVAL;
        else if (mask_single(m))
            changed = 0;
        else {
            mask_leave(m, mask_max(m));
            changed = 1;
        }
    } else if (hw_is_interval(var)) {
        changed = interval_refine_last(hw_param_interval(params, var));
    } else {
        return -EINVAL;
    }
    if (changed) {
        params->cmask |= 1u << var;
        params->rmask |= 1u << var;
    }
    return changed;
}

// The rule of the standard set: target, function, private word, dependencies.
struct std_rule {
    int var;
    snd_pcm_hw_rule_func_t func;
    unsigned long k;
    int dep1, dep2;
};

}  // namespace

extern "C" {

int snd_interval_refine(snd_interval* i, const snd_interval* v)
{
    int changed = 0;
    if (interval_empty(i))
        return -EINVAL;
    if (i->min < v->min) {
        i->min = v->min;
        i->openmin = v->openmin;
        changed = 1;
    } else if (i->min == v->min && !i->openmin && v->openmin) {
        i->openmin = 1;
        changed = 1;
    }
    if (i->max > v->max) {
        i->max = v->max;
        i->openmax = v->openmax;
        changed = 1;
    } else if (i->max == v->max && !i->openmax && v->openmax) {
        i->openmax = 1;
        changed = 1;
    }
    if (!i->integer && v->integer) {
        i->integer = 1;
        changed = 1;
    }
    if (i->integer) {
        if (i->openmin) {
            i->min++;
            i->openmin = 0;
        }
        if (i->openmax) {
            i->max--;
            i->openmax = 0;
        }
    } else if (!i->openmin && !i->openmax && i->min == i->max) {
        i->integer = 1;
    }
    if (interval_checkempty(i)) {
        interval_none(i);
        return -EINVAL;
    }
    return changed;
}

void snd_interval_mul(const snd_interval* a, const snd_interval* b, snd_interval* c)
{
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    c->min = mul_sat(a->min, b->min);
    c->openmin = a->openmin || b->openmin;
    c->max = mul_sat(a->max, b->max);
    c->openmax = a->openmax || b->openmax;
    c->integer = a->integer && b->integer;
}

void snd_interval_div(const snd_interval* a, const snd_interval* b, snd_interval* c)
{
    unsigned int r;
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    c->min = div32(a->min, b->max, &r);
    c->openmin = r || a->openmin || b->openmax;
    if (b->min > 0) {
        c->max = div32(a->max, b->min, &r);
        if (r) {
            c->max++;
            c->openmax = 1;
        } else {
            c->openmax = a->openmax || b->openmin;
        }
    } else {
        c->max = ~0u;
        c->openmax = 0;
    }
    c->integer = 0;
}

void snd_interval_muldivk(const snd_interval* a, const snd_interval* b, unsigned int k, snd_interval* c)
{
    unsigned int r;
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    c->min = muldiv32(a->min, b->min, k, &r);
    c->openmin = r || a->openmin || b->openmin;
    c->max = muldiv32(a->max, b->max, k, &r);
    if (r) {
        c->max++;
        c->openmax = 1;
    } else {
        c->openmax = a->openmax || b->openmax;
    }
    c->integer = 0;
}

void snd_interval_mulkdiv(const snd_interval* a, unsigned int k, const snd_interval* b, snd_interval* c)
{
    unsigned int r;
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    c->min = muldiv32(a->min, k, b->max, &r);
    c->openmin = r || a->openmin || b->openmax;
    if (b->min > 0) {
        c->max = muldiv32(a->max, k, b->min, &r);
        if (r) {
            c->max++;
            c->openmax = 1;
        } else {
            c->openmax = a->openmax || b->openmin;
        }
    } else {
        c->max = ~0u;
        c->openmax = 0;
    }
    c->integer = 0;
}

int snd_interval_list(snd_interval* i, unsigned int count, const unsigned int* list, unsigned int mask)
{
    if (!count) {
        i->empty = 1;
        return -EINVAL;
    }
    snd_interval list_range;
    list_range.min = ~0u;
    list_range.max = 0;
    list_range.openmin = list_range.openmax = list_range.integer = list_range.empty = 0;
    for (unsigned int k = 0; k < count; k++) {
        if (mask && k < 32 && !(mask & (1u << k)))
            continue;
        unsigned int v = list[k];
        bool contains = !(v < i->min || (v == i->min && i->openmin) || v > i->max || (v == i->max && i->openmax));
        if (!contains)
            continue;
        if (v < list_range.min)
            list_range.min = v;
        if (v > list_range.max)
            list_range.max = v;
    }
    return snd_interval_refine(i, &list_range);
}

int snd_interval_ratnum(snd_interval* i, unsigned int rats_count, const snd_ratnum* rats, unsigned int* nump,
                        unsigned int* denp)
{
    unsigned int best_num = 0, best_den = 0, best_diff = ~0u;
    unsigned int k;
    snd_interval t;
    int err;
    unsigned int result_num = 0, result_den = 0, result_diff = 0;
    bool found;

    unsigned int q = i->min;
    if (q == 0)
        q = 1;
    found = false;
    for (k = 0; k < rats_count; ++k) {
        unsigned int num = rats[k].num;
        unsigned int den = div_up(num, q);
        unsigned int r;
        if (den < rats[k].den_min)
            continue;
        if (den > rats[k].den_max)
            den = rats[k].den_max;
        else {
            r = (den - rats[k].den_min) % (rats[k].den_step ? rats[k].den_step : 1);
            den -= r;
        }
        int d = num - q * den;
        unsigned int diff = d < 0 ? -d : d;
        if (!found || (u64)diff * best_den < (u64)best_diff * den) {
            best_diff = diff;
            best_den = den;
            best_num = num;
            found = true;
        }
    }
    if (!found) {
        i->empty = 1;
        return -EINVAL;
    }
    t.min = div_down(best_num, best_den);
    t.openmin = !!(best_num % best_den);
    result_num = best_num;
    result_diff = best_diff;
    result_den = best_den;

    q = i->max;
    if (q == 0) {
        i->empty = 1;
        return -EINVAL;
    }
    found = false;
    for (k = 0; k < rats_count; ++k) {
        unsigned int num = rats[k].num;
        unsigned int den = div_down(num, q);
        if (den > rats[k].den_max)
            continue;
        if (den < rats[k].den_min)
            den = rats[k].den_min;
        else {
            unsigned int step = rats[k].den_step ? rats[k].den_step : 1;
            unsigned int r = (den - rats[k].den_min) % step;
            if (r != 0)
                den += step - r;
        }
        int d = q * den - num;
        unsigned int diff = d < 0 ? -d : d;
        if (!found || (u64)diff * best_den < (u64)best_diff * den) {
            best_diff = diff;
            best_den = den;
            best_num = num;
            found = true;
        }
    }
    if (!found) {
        i->empty = 1;
        return -EINVAL;
    }
    t.max = div_up(best_num, best_den);
    t.openmax = !!(best_num % best_den);
    t.integer = 0;
    t.empty = 0;
    err = snd_interval_refine(i, &t);
    if (err < 0)
        return err;
    if (interval_single(i)) {
        if ((u64)best_diff * result_den < (u64)result_diff * best_den) {
            result_num = best_num;
            result_den = best_den;
        }
        if (nump)
            *nump = result_num;
        if (denp)
            *denp = result_den;
    }
    return err;
}

int snd_interval_ratden(snd_interval* i, unsigned int rats_count, const snd_ratden* rats, unsigned int* nump,
                        unsigned int* denp)
{
    unsigned int best_num = 0, best_diff = ~0u, best_den = 0;
    unsigned int k;
    snd_interval t;
    int err;
    bool found;

    unsigned int q = i->min;
    found = false;
    for (k = 0; k < rats_count; ++k) {
        unsigned int den = rats[k].den;
        unsigned int num = mul_sat(q, den);
        if (num > rats[k].num_max)
            continue;
        if (num < rats[k].num_min)
            num = rats[k].num_min;
        else {
            unsigned int step = rats[k].num_step ? rats[k].num_step : 1;
            unsigned int r = (num - rats[k].num_min) % step;
            if (r != 0)
                num += step - r;
        }
        unsigned int diff = num - q * den;
        if (!found || (u64)diff * best_den < (u64)best_diff * den) {
            best_diff = diff;
            best_den = den;
            best_num = num;
            found = true;
        }
    }
    if (!found) {
        i->empty = 1;
        return -EINVAL;
    }
    t.min = div_down(best_num, best_den);
    t.openmin = !!(best_num % best_den);

    q = i->max;
    found = false;
    for (k = 0; k < rats_count; ++k) {
        unsigned int den = rats[k].den;
        unsigned int num = mul_sat(q, den);
        if (num < rats[k].num_min)
            continue;
        if (num > rats[k].num_max)
            num = rats[k].num_max;
        else {
            unsigned int step = rats[k].num_step ? rats[k].num_step : 1;
            unsigned int r = (num - rats[k].num_min) % step;
            num -= r;
        }
        unsigned int diff = q * den - num;
        if (!found || (u64)diff * best_den < (u64)best_diff * den) {
            best_diff = diff;
            best_den = den;
            best_num = num;
            found = true;
        }
    }
    if (!found) {
        i->empty = 1;
        return -EINVAL;
    }
    t.max = div_up(best_num, best_den);
    t.openmax = !!(best_num % best_den);
    t.integer = 0;
    t.empty = 0;
    err = snd_interval_refine(i, &t);
    if (err < 0)
        return err;
    if (interval_single(i)) {
        if (nump)
            *nump = best_num;
        if (denp)
            *denp = best_den;
    }
    return err;
}

int snd_interval_step(snd_interval* i, unsigned int step)
{
    int changed = 0;
    if (step == 0)
        return 0;
    unsigned int n = i->min % step;
    if (n != 0 || i->openmin) {
        i->min += step - n;
        changed = 1;
    }
    n = i->max % step;
    if (n != 0 || i->openmax) {
        i->max -= n;
        changed = 1;
    }
    if (interval_checkempty(i)) {
        i->empty = 1;
        return -EINVAL;
    }
    return changed;
}

int snd_pcm_hw_rule_add(snd_pcm_runtime* runtime, unsigned int cond, int var, snd_pcm_hw_rule_func_t func,
                        void* private_data, int dep, ...)
{
    snd_pcm_hw_constraints* constrs = &runtime->hw_constraints;
    if (constrs->rules_num >= constrs->rules_all) {
        unsigned int new_rules = constrs->rules_all + 16;
        if (new_rules > 0xffffffffu / sizeof(snd_pcm_hw_rule))
            return -ENOMEM;
        snd_pcm_hw_rule* n = (snd_pcm_hw_rule*)kcalloc(new_rules, sizeof(*n), GFP_KERNEL);
        if (!n)
            return -ENOMEM;
        if (constrs->rules) {
            memcpy(n, constrs->rules, constrs->rules_num * sizeof(*n));
            kfree(constrs->rules);
        }
        constrs->rules = n;
        constrs->rules_all = new_rules;
    }
    snd_pcm_hw_rule* c = &constrs->rules[constrs->rules_num];
    c->cond = cond;
    c->func = func;
    c->var = var;
    c->private_data = private_data;
    va_list args;
    va_start(args, dep);
    unsigned int k = 0;
    // A fourth real dependency has no slot: the rule is refused.
    for (;;) {
        if (k >= 4) {
            va_end(args);
            return -EINVAL;
        }
        c->deps[k++] = dep;
        if (dep < 0)
            break;
        dep = va_arg(args, int);
    }
    va_end(args);
    constrs->rules_num++;
    return 0;
}

int snd_pcm_hw_constraint_mask(snd_pcm_runtime* runtime, int var, u32 mask)
{
    snd_mask* maskp = &runtime->hw_constraints.masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    maskp->bits[0] &= mask;
    memset(maskp->bits + 1, 0, (SNDRV_MASK_MAX - 32) / 8);
    if (*maskp->bits == 0)
        return -EINVAL;
    return 0;
}

int snd_pcm_hw_constraint_mask64(snd_pcm_runtime* runtime, int var, u64 mask)
{
    snd_mask* maskp = &runtime->hw_constraints.masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    maskp->bits[0] &= (u32)mask;
    maskp->bits[1] &= (u32)(mask >> 32);
    memset(maskp->bits + 2, 0, (SNDRV_MASK_MAX - 64) / 8);
    if (!maskp->bits[0] && !maskp->bits[1])
        return -EINVAL;
    return 0;
}

int snd_pcm_hw_constraint_integer(snd_pcm_runtime* runtime, int var)
{
    snd_interval* i = &runtime->hw_constraints.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
    if (i->integer)
        return 0;
    if (i->openmin && i->openmax && i->min == i->max)
        return -EINVAL;
    i->integer = 1;
    return 1;
}

int snd_pcm_hw_constraint_minmax(snd_pcm_runtime* runtime, int var, unsigned int min, unsigned int max)
{
    snd_interval t;
    t.min = min;
    t.max = max;
    t.openmin = t.openmax = t.integer = t.empty = 0;
    return snd_interval_refine(&runtime->hw_constraints.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL], &t);
}

int snd_pcm_hw_constraint_list(snd_pcm_runtime* runtime, unsigned int cond, int var,
                               const struct snd_pcm_hw_constraint_list* l)
{
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_list, (void*)l, var, -1);
}

int snd_pcm_hw_constraint_ratnums(snd_pcm_runtime* runtime, unsigned int cond, int var,
                                  const struct snd_pcm_hw_constraint_ratnums* r)
{
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_ratnums, (void*)r, var, -1);
}

int snd_pcm_hw_constraint_ratdens(snd_pcm_runtime* runtime, unsigned int cond, int var,
                                  const struct snd_pcm_hw_constraint_ratdens* r)
{
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_ratdens, (void*)r, var, -1);
}

int snd_pcm_hw_constraint_msbits(snd_pcm_runtime* runtime, unsigned int cond, unsigned int width,
                                 unsigned int msbits)
{
    unsigned long l = (msbits << 16) | width;
    return snd_pcm_hw_rule_add(runtime, cond, -1, snd_pcm_hw_rule_msbits, (void*)l,
                               SNDRV_PCM_HW_PARAM_SAMPLE_BITS, -1);
}

int snd_pcm_hw_constraint_step(snd_pcm_runtime* runtime, unsigned int cond, int var, unsigned long step)
{
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_step, (void*)step, var, -1);
}

int snd_pcm_hw_constraint_pow2(snd_pcm_runtime* runtime, unsigned int cond, int var)
{
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_pow2, nullptr, var, -1);
}

int snd_pcm_hw_rule_noresample(snd_pcm_runtime* runtime, unsigned int base_rate)
{
    return snd_pcm_hw_rule_add(runtime, SNDRV_PCM_HW_PARAMS_NORESAMPLE, SNDRV_PCM_HW_PARAM_RATE,
                               snd_pcm_hw_rule_noresample_func, (void*)(uintptr_t)base_rate,
                               SNDRV_PCM_HW_PARAM_RATE, -1);
}

void _snd_pcm_hw_params_any(struct snd_pcm_hw_params* params)
{
    memset(params, 0, sizeof(*params));
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_MASK; k <= SNDRV_PCM_HW_PARAM_LAST_MASK; k++)
        mask_any(hw_param_mask(params, k));
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; k++)
        interval_any(hw_param_interval(params, k));
    params->rmask = ~0u & 0x000FFF07;
    params->cmask = 0x000FFF07;
    params->info = ~0u;
}

void _snd_pcm_hw_param_setempty(struct snd_pcm_hw_params* params, int var)
{
    if (hw_is_mask(var)) {
        memset(hw_param_mask(params, var), 0, sizeof(snd_mask));
        params->cmask |= 1u << var;
        params->rmask |= 1u << var;
    } else if (hw_is_interval(var)) {
        hw_param_interval(params, var)->empty = 1;
        params->cmask |= 1u << var;
        params->rmask |= 1u << var;
    }
}

int snd_pcm_hw_param_value(const struct snd_pcm_hw_params* params, int var, int* dir)
{
    if (hw_is_mask(var)) {
        const snd_mask* mask = hw_param_mask_c(params, var);
        if (!mask_single(mask))
            return -EINVAL;
        if (dir)
            *dir = 0;
        return mask_min(mask);
    }
    if (hw_is_interval(var)) {
        const snd_interval* i = hw_param_interval_c(params, var);
        if (!interval_single(i))
            return -EINVAL;
        if (dir)
            *dir = i->openmin;
        return interval_value(i);
    }
    return -EINVAL;
}

int snd_pcm_hw_param_first(snd_pcm_substream* pcm, struct snd_pcm_hw_params* params, int var, int* dir)
{
    int changed = _snd_pcm_hw_param_first(params, var);
    if (changed < 0)
        return changed;
    if (params->rmask)
        snd_pcm_hw_refine(pcm, params);
    return snd_pcm_hw_param_value(params, var, dir);
}

int snd_pcm_hw_param_last(snd_pcm_substream* pcm, struct snd_pcm_hw_params* params, int var, int* dir)
{
    int changed = _snd_pcm_hw_param_last(params, var);
    if (changed < 0)
        return changed;
    if (params->rmask)
        snd_pcm_hw_refine(pcm, params);
    return snd_pcm_hw_param_value(params, var, dir);
}

int snd_pcm_hw_params_choose(snd_pcm_substream* pcm, struct snd_pcm_hw_params* params)
{
    static const int vars[] = {
        SNDRV_PCM_HW_PARAM_ACCESS,   SNDRV_PCM_HW_PARAM_FORMAT,      SNDRV_PCM_HW_PARAM_SUBFORMAT,
        SNDRV_PCM_HW_PARAM_CHANNELS, SNDRV_PCM_HW_PARAM_RATE,        SNDRV_PCM_HW_PARAM_PERIOD_TIME,
        SNDRV_PCM_HW_PARAM_BUFFER_SIZE, SNDRV_PCM_HW_PARAM_TICK_TIME,
    };
    for (int v : vars) {
        if (v == SNDRV_PCM_HW_PARAM_BUFFER_SIZE)
            snd_pcm_hw_param_last(pcm, params, v, nullptr);
        else
            snd_pcm_hw_param_first(pcm, params, v, nullptr);
    }
    return 0;
}

int snd_pcm_hw_refine(snd_pcm_substream* substream, struct snd_pcm_hw_params* params)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_hw_constraints* constrs = &runtime->hw_constraints;
    params->info = 0;
    params->fifo_size = 0;
    if (params->rmask & (1u << SNDRV_PCM_HW_PARAM_SAMPLE_BITS))
        params->msbits = 0;
    if (params->rmask & (1u << SNDRV_PCM_HW_PARAM_RATE)) {
        params->rate_num = 0;
        params->rate_den = 0;
    }
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_MASK; k <= SNDRV_PCM_HW_PARAM_LAST_MASK; k++) {
        snd_mask* m = hw_param_mask(params, k);
        if (mask_empty(m))
            return -EINVAL;
        if (!(params->rmask & (1u << k)))
            continue;
        int changed = mask_refine(m, &constrs->masks[k - SNDRV_PCM_HW_PARAM_FIRST_MASK]);
        if (changed)
            params->cmask |= 1u << k;
        if (changed < 0)
            return -EINVAL;
    }
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; k++) {
        snd_interval* i = hw_param_interval(params, k);
        if (interval_empty(i))
            return -EINVAL;
        if (!(params->rmask & (1u << k)))
            continue;
        int changed = snd_interval_refine(i, &constrs->intervals[k - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL]);
        if (changed)
            params->cmask |= 1u << k;
        if (changed < 0)
            return changed;
    }

    // The stamps let a rule run only when one of its inputs changed since
    // its last run; they live on the stack so that refinement allocates
    // nothing.
    unsigned int rstamps[constrs->rules_num ? constrs->rules_num : 1];
    unsigned int vstamps[SNDRV_PCM_HW_PARAM_LAST_INTERVAL + 1];
    for (unsigned int k = 0; k < constrs->rules_num; k++)
        rstamps[k] = 0;
    for (int k = 0; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; k++)
        vstamps[k] = (params->rmask & (1u << k)) ? 1 : 0;
    unsigned int stamp = 2;
    bool again;
    do {
        again = false;
        for (unsigned int k = 0; k < constrs->rules_num; k++) {
            snd_pcm_hw_rule* r = &constrs->rules[k];
            if (r->cond && !(r->cond & params->flags))
                continue;
            bool doit = false;
            for (int d = 0; d < 4 && r->deps[d] >= 0; d++) {
                if (vstamps[r->deps[d]] > rstamps[k]) {
                    doit = true;
                    break;
                }
            }
            if (!doit)
                continue;
            int changed = r->func(params, r);
            rstamps[k] = stamp;
            if (changed && r->var >= 0) {
                params->cmask |= 1u << r->var;
                vstamps[r->var] = stamp;
                again = true;
            }
            if (changed < 0)
                return changed;
            stamp++;
        }
    } while (again);

    if (!params->msbits) {
        snd_interval* i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
        if (interval_single(i))
            params->msbits = interval_value(i);
    }
    if (!params->rate_den) {
        snd_interval* i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_RATE);
        if (interval_single(i)) {
            params->rate_num = interval_value(i);
            params->rate_den = 1;
        }
    }
    if (!params->info)
        params->info = runtime->hw.info & ~SNDRV_PCM_INFO_FIFO_IN_FRAMES;
    if (!params->fifo_size) {
        snd_mask* m = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
        snd_interval* i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_CHANNELS);
        if (mask_min(m) == mask_max(m) && interval_min(i) == interval_max(i)) {
            int changed = substream->ops->ioctl(substream, SNDRV_PCM_IOCTL1_FIFO_SIZE, params);
            if (changed < 0)
                return changed;
        }
    }
    params->rmask = 0;
    return 0;
}

int snd_pcm_hw_constraints_init(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_hw_constraints* constrs = &runtime->hw_constraints;
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_MASK; k <= SNDRV_PCM_HW_PARAM_LAST_MASK; k++)
        mask_any(&constrs->masks[k - SNDRV_PCM_HW_PARAM_FIRST_MASK]);
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; k++)
        interval_any(&constrs->intervals[k - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL]);
    for (int v : {SNDRV_PCM_HW_PARAM_CHANNELS, SNDRV_PCM_HW_PARAM_BUFFER_SIZE, SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
                  SNDRV_PCM_HW_PARAM_SAMPLE_BITS, SNDRV_PCM_HW_PARAM_FRAME_BITS})
        constrs->intervals[v - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL].integer = 1;

    using enum_t = int;
    static constexpr enum_t SB = SNDRV_PCM_HW_PARAM_SAMPLE_BITS, FB = SNDRV_PCM_HW_PARAM_FRAME_BITS,
                            CH = SNDRV_PCM_HW_PARAM_CHANNELS, RATE = SNDRV_PCM_HW_PARAM_RATE,
                            PT = SNDRV_PCM_HW_PARAM_PERIOD_TIME, PS = SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
                            PB = SNDRV_PCM_HW_PARAM_PERIOD_BYTES, PER = SNDRV_PCM_HW_PARAM_PERIODS,
                            BT = SNDRV_PCM_HW_PARAM_BUFFER_TIME, BS = SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
                            BB = SNDRV_PCM_HW_PARAM_BUFFER_BYTES;
    static const std_rule std_rules[] = {
        {SNDRV_PCM_HW_PARAM_FORMAT, snd_pcm_hw_rule_format, 0, SB, -1},
        {SB, snd_pcm_hw_rule_sample_bits, 0, SNDRV_PCM_HW_PARAM_FORMAT, SB},
        {SB, snd_pcm_hw_rule_div, 0, FB, CH},
        {FB, snd_pcm_hw_rule_mul, 0, SB, CH},
        {FB, snd_pcm_hw_rule_mulkdiv, 8, PB, PS},
        {FB, snd_pcm_hw_rule_mulkdiv, 8, BB, BS},
        {CH, snd_pcm_hw_rule_div, 0, FB, SB},
        {RATE, snd_pcm_hw_rule_mulkdiv, 1000000, PS, PT},
        {RATE, snd_pcm_hw_rule_mulkdiv, 1000000, BS, BT},
        {PER, snd_pcm_hw_rule_div, 0, BS, PS},
        {PS, snd_pcm_hw_rule_div, 0, BS, PER},
        {PS, snd_pcm_hw_rule_mulkdiv, 8, PB, FB},
        {PS, snd_pcm_hw_rule_muldivk, 1000000, PT, RATE},
        {BS, snd_pcm_hw_rule_mul, 0, PS, PER},
        {BS, snd_pcm_hw_rule_mulkdiv, 8, BB, FB},
        {BS, snd_pcm_hw_rule_muldivk, 1000000, BT, RATE},
        {PB, snd_pcm_hw_rule_muldivk, 8, PS, FB},
        {BB, snd_pcm_hw_rule_muldivk, 8, BS, FB},
        {PT, snd_pcm_hw_rule_mulkdiv, 1000000, PS, RATE},
        {BT, snd_pcm_hw_rule_mulkdiv, 1000000, BS, RATE},
    };
    for (const std_rule& r : std_rules) {
        int err = snd_pcm_hw_rule_add(runtime, 0, r.var, r.func, (void*)r.k, r.dep1, r.dep2, -1);
        if (err < 0)
            return err;
    }
    return 0;
}

int snd_pcm_hw_constraints_complete(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_hardware* hw = &runtime->hw;
    unsigned int mask = 0;
    if (hw->info & SNDRV_PCM_INFO_INTERLEAVED)
        mask |= 1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED)
        mask |= 1u << SNDRV_PCM_ACCESS_RW_NONINTERLEAVED;
    if (hw->info & SNDRV_PCM_INFO_MMAP) {
        if (hw->info & SNDRV_PCM_INFO_INTERLEAVED)
            mask |= 1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
        if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED)
            mask |= 1u << SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED;
        if (hw->info & SNDRV_PCM_INFO_COMPLEX)
            mask |= 1u << SNDRV_PCM_ACCESS_MMAP_COMPLEX;
    }
    int err = snd_pcm_hw_constraint_mask(runtime, SNDRV_PCM_HW_PARAM_ACCESS, mask);
    if (err < 0)
        return err;
    err = snd_pcm_hw_constraint_mask64(runtime, SNDRV_PCM_HW_PARAM_FORMAT, hw->formats);
    if (err < 0)
        return err;
    err = snd_pcm_hw_constraint_mask(runtime, SNDRV_PCM_HW_PARAM_SUBFORMAT, 1u << SNDRV_PCM_SUBFORMAT_STD);
    if (err < 0)
        return err;
    struct minmax {
        int var;
        unsigned int min, max;
    };
    const minmax ranges[] = {
        {SNDRV_PCM_HW_PARAM_CHANNELS, hw->channels_min, hw->channels_max},
        {SNDRV_PCM_HW_PARAM_RATE, hw->rate_min, hw->rate_max},
        {SNDRV_PCM_HW_PARAM_PERIOD_BYTES, hw->period_bytes_min, hw->period_bytes_max},
        {SNDRV_PCM_HW_PARAM_PERIODS, hw->periods_min, hw->periods_max},
        {SNDRV_PCM_HW_PARAM_BUFFER_BYTES, hw->period_bytes_min, hw->buffer_bytes_max},
    };
    for (const minmax& r : ranges) {
        err = snd_pcm_hw_constraint_minmax(runtime, r.var, r.min, r.max);
        if (err < 0)
            return err;
    }
    err = snd_pcm_hw_rule_add(runtime, 0, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, snd_pcm_hw_rule_buffer_bytes_max,
                              substream, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, -1);
    if (err < 0)
        return err;
    if (runtime->dma_bytes) {
        err = snd_pcm_hw_constraint_minmax(runtime, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 0, runtime->dma_bytes);
        if (err < 0)
            return err;
    }
    if (!(hw->rates & (SNDRV_PCM_RATE_KNOT | SNDRV_PCM_RATE_CONTINUOUS))) {
        err = snd_pcm_hw_rule_add(runtime, 0, SNDRV_PCM_HW_PARAM_RATE, snd_pcm_hw_rule_rate, hw,
                                  SNDRV_PCM_HW_PARAM_RATE, -1);
        if (err < 0)
            return err;
    }
    snd_pcm_hw_constraint_integer(runtime, SNDRV_PCM_HW_PARAM_PERIOD_SIZE);
    return 0;
}

void snd_pcm_hw_convert_from_old_params(struct snd_pcm_hw_params* params, const snd_pcm_hw_params_old* oparams)
{
    memset(params, 0, sizeof(*params));
    params->flags = oparams->flags;
    for (unsigned int i = 0; i < 3; i++)
        params->masks[i].bits[0] = oparams->masks[i];
    memcpy(params->intervals, oparams->intervals, sizeof(oparams->intervals));
    params->rmask = (oparams->rmask & 7) | ((oparams->rmask >> 3) << 8);
    params->cmask = (oparams->cmask & 7) | ((oparams->cmask >> 3) << 8);
    params->info = oparams->info;
    params->msbits = oparams->msbits;
    params->rate_num = oparams->rate_num;
    params->rate_den = oparams->rate_den;
    params->fifo_size = oparams->fifo_size;
}

void snd_pcm_hw_convert_to_old_params(snd_pcm_hw_params_old* oparams, const struct snd_pcm_hw_params* params)
{
    memset(oparams, 0, sizeof(*oparams));
    oparams->flags = params->flags;
    for (unsigned int i = 0; i < 3; i++)
        oparams->masks[i] = params->masks[i].bits[0];
    memcpy(oparams->intervals, params->intervals, sizeof(oparams->intervals));
    oparams->rmask = (params->rmask & 7) | ((params->rmask >> 8) << 3);
    oparams->cmask = (params->cmask & 7) | ((params->cmask >> 8) << 3);
    oparams->info = params->info;
    oparams->msbits = params->msbits;
    oparams->rate_num = params->rate_num;
    oparams->rate_den = params->rate_den;
    oparams->fifo_size = params->fifo_size;
}

}  // extern "C"
