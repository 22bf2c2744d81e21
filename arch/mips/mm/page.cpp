// clear_page and copy_page, written at start-up into the space the image
// reserves for them: fully unrolled 64-byte passes with prefetches one
// line ahead, stopping the prefetches early so that nothing outside the
// page is brought into the cache.
//
// Calling convention of the generated code: a0 the destination page, a1
// the source page (copy), a2 the end of the current phase, t0-t3 data, t9
// large constants; they return with jr ra.
#include <asm/cpu-features.h>
#include <asm/cacheops.h>
#include <asm/page-gen.h>
#include <asm/page.h>
#include <asm/uasm.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/string.h>

namespace {

constexpr unsigned ZERO = 0, A0 = 4, A1 = 5, A2 = 6, T0 = 8, T1 = 9, T2 = 10, T3 = 11, T9 = 25,
                   RA = 31;

enum label_id : int {
    label_clear_nopref = 1,
    label_clear_pref = 2,
    label_copy_nopref = 3,
    label_copy_pref_both = 4,
    label_copy_pref_store = 5,
};

uasm_label labels[5] __initdata;
uasm_reloc relocs[5] __initdata;

page_gen_params params __initdata;

bool cpu_type_in(u32 type, std::initializer_list<u32> types)
{
    for (u32 t : types)
        if (type == t)
            return true;
    return false;
}

struct gen {
    u32* buf;
    uasm_label* l;
    uasm_reloc* r;
    const page_gen_params& p;

    // Adds a constant too large for addiu through t9.
    void addiu(unsigned reg1, unsigned reg2, unsigned int off)
    {
        if (off > 0x7fff) {
            uasm_i_lui(&buf, T9, uasm_rel_hi(off));
            uasm_i_addiu(&buf, T9, T9, uasm_rel_lo(off));
            uasm_i_addu(&buf, reg1, reg2, T9);
        } else {
            uasm_i_addiu(&buf, reg1, reg2, off);
        }
    }

    // End of the first phase: the page minus the bias.
    void phase_end(int bias)
    {
        int off = PAGE_SIZE - bias;
        if (off > 0xffff || !bias)
            addiu(A2, A0, off);
        else
            uasm_i_ori(&buf, A2, A0, off);
    }

    bool line_start(int off) const
    {
        return (off & (p.cache_line_size - 1)) == 0;
    }

    // Prepares a destination line: a prefetch for store ahead of the
    // pointer, or, without a bias, a create-dirty-exclusive on the line
    // itself when a line is exactly one loop.
    void dst_pref(int off, int bias, int half_loop)
    {
        if (!line_start(off))
            return;
        if (bias) {
            uasm_i_pref(&buf, p.pref_dst_mode, bias + off, A0);
        } else if (p.cache_line_size == (half_loop << 1)) {
            if (p.options & MIPS_CPU_CACHE_CDEX_S)
                uasm_i_cache(&buf, Create_Dirty_Excl_SD, off, A0);
            else if (p.options & MIPS_CPU_CACHE_CDEX_P)
                uasm_i_cache(&buf, Create_Dirty_Excl_D, off, A0);
        }
    }

    void clear_pref(int off) { dst_pref(off, p.pref_bias_clear_store, p.half_clear_loop_size); }
    void copy_store_pref(int off) { dst_pref(off, p.pref_bias_copy_store, p.half_copy_loop_size); }

    void copy_load_pref(int off)
    {
        if (!line_start(off))
            return;
        if (p.pref_bias_copy_load)
            uasm_i_pref(&buf, p.pref_src_mode, p.pref_bias_copy_load + off, A1);
    }

    void clear_store(int off)
    {
        if (p.clear_word_size == 8)
            uasm_i_sd(&buf, ZERO, off, A0);
        else
            uasm_i_sw(&buf, ZERO, off, A0);
    }

    // Warm-up prefetches for the lines the first pass will meet.
    template <typename Pref>
    void warm_up(int bias, Pref pref)
    {
        int off = p.cache_line_size ? min(8, bias / p.cache_line_size) * p.cache_line_size : 0;
        while (off) {
            pref(-off);
            off -= p.cache_line_size;
        }
    }

    // One clear phase: two half loops, the second closing with the branch
    // back to lid (its last store in the delay slot).
    void clear_phase(int lid, bool prefetch)
    {
        uasm_build_label(&l, buf, lid);
        int off = 0;
        do {
            if (prefetch)
                clear_pref(off);
            clear_store(off);
            off += p.clear_word_size;
        } while (off < p.half_clear_loop_size);
        addiu(A0, A0, 2 * off);
        off = -off;
        do {
            if (prefetch)
                clear_pref(off);
            if (off == -p.clear_word_size)
                uasm_il_bne(&buf, &r, A0, A2, lid);
            clear_store(off);
            off += p.clear_word_size;
        } while (off < 0);
    }

    enum class copy_prefs { both, store, none };

    void copy_group(int off, copy_prefs prefs, int close_lid)
    {
        const int w = p.copy_word_size;
        const unsigned regs[4] = {T0, T1, T2, T3};
        for (int k = 0; k < 4; k++) {
            if (prefs == copy_prefs::both)
                copy_load_pref(off + k * w);
            uasm_i_lw(&buf, regs[k], off + k * w, A1);
        }
        for (int k = 0; k < 4; k++) {
            if (prefs != copy_prefs::none)
                copy_store_pref(off + k * w);
            if (k == 3 && close_lid)
                uasm_il_bne(&buf, &r, A2, A0, close_lid);
            uasm_i_sw(&buf, regs[k], off + k * w, A0);
        }
    }

    void copy_phase(int lid, copy_prefs prefs)
    {
        const int group = 4 * p.copy_word_size;
        uasm_build_label(&l, buf, lid);
        int off = 0;
        do {
            copy_group(off, prefs, 0);
            off += group;
        } while (off < p.half_copy_loop_size);
        addiu(A1, A1, 2 * off);
        addiu(A0, A0, 2 * off);
        off = -off;
        do {
            copy_group(off, prefs, off == -group ? lid : 0);
            off += group;
        } while (off < 0);
    }
};

}  // namespace

page_gen_params __init page_gen_params_for(u32 cpu_type, u32 prid, u32 options, u32 isa_levels,
                                           const page_gen_params& prev)
{
    page_gen_params p = prev;
    p.options = options;
    p.clear_word_size = (isa_levels & 0x19c) ? 8 : 4;
    p.copy_word_size = 4;

    if (options & MIPS_CPU_PREFETCH) {
        p.cache_line_size = 64;
        if (cpu_type_in(cpu_type, {25, 42})) {
            // No store prefetches on these.
            p.pref_bias_copy_load = 256;
        } else if (cpu_type_in(cpu_type, {28, 29, 30})) {
            p.pref_bias_clear_store = 512;
            p.pref_bias_copy_load = 256;
            p.pref_bias_copy_store = 256;
            p.pref_src_mode = 4;
            p.pref_dst_mode = 5;
        } else if (cpu_type_in(cpu_type, {69, 70})) {
            p.pref_bias_clear_store = 128;
            p.pref_bias_copy_load = 128;
            p.pref_bias_copy_store = 128;
            bool old_sb1 = cpu_type == 69 && (prid & 0xff) < 2;
            p.pref_src_mode = old_sb1 ? 0 : 4;
            p.pref_dst_mode = old_sb1 ? 1 : 5;
        } else {
            p.pref_bias_clear_store = 128;
            p.pref_bias_copy_load = 256;
            p.pref_bias_copy_store = 128;
            p.pref_src_mode = 4;
            p.pref_dst_mode = 30;
        }
    } else if (options & MIPS_CPU_CACHE_CDEX_S) {
        p.cache_line_size = 0;
    } else if (options & MIPS_CPU_CACHE_CDEX_P) {
        p.cache_line_size = 64;
    }

    p.half_clear_loop_size =
        min(16 * p.clear_word_size, max(p.cache_line_size >> 1, 4 * p.clear_word_size));
    p.half_copy_loop_size =
        min(16 * p.copy_word_size, max(p.cache_line_size >> 1, 4 * p.copy_word_size));
    return p;
}

u32* __init page_gen_clear(u32* buf, const page_gen_params& p)
{
    BUG_ON(p.pref_bias_clear_store % (2 * p.clear_word_size));
    BUG_ON(PAGE_SIZE < (unsigned long)p.pref_bias_clear_store);

    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    gen g{buf, labels, relocs, p};

    g.phase_end(p.pref_bias_clear_store);
    g.warm_up(p.pref_bias_clear_store, [&](int off) { g.clear_pref(off); });
    g.clear_phase(label_clear_pref, true);
    if (p.pref_bias_clear_store) {
        g.addiu(A2, A0, p.pref_bias_clear_store);
        g.clear_phase(label_clear_nopref, false);
    }
    uasm_i_jr(&g.buf, RA);
    uasm_i_nop(&g.buf);
    uasm_resolve_relocs(relocs, labels);
    return g.buf;
}

u32* __init page_gen_copy(u32* buf, const page_gen_params& p)
{
    BUG_ON(p.pref_bias_copy_load % (8 * p.copy_word_size));
    BUG_ON(p.pref_bias_copy_store % (8 * p.copy_word_size));
    BUG_ON(PAGE_SIZE < (unsigned long)p.pref_bias_copy_load);
    BUG_ON(p.pref_bias_copy_store > p.pref_bias_copy_load);

    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    gen g{buf, labels, relocs, p};

    g.phase_end(p.pref_bias_copy_load);
    g.warm_up(p.pref_bias_copy_load, [&](int off) { g.copy_load_pref(off); });
    g.warm_up(p.pref_bias_copy_store, [&](int off) { g.copy_store_pref(off); });
    g.copy_phase(label_copy_pref_both, gen::copy_prefs::both);
    if (p.pref_bias_copy_load - p.pref_bias_copy_store) {
        g.addiu(A2, A0, p.pref_bias_copy_load - p.pref_bias_copy_store);
        g.copy_phase(label_copy_pref_store, gen::copy_prefs::store);
    }
    if (p.pref_bias_copy_store) {
        g.addiu(A2, A0, p.pref_bias_copy_store);
        g.copy_phase(label_copy_nopref, gen::copy_prefs::none);
    }
    uasm_i_jr(&g.buf, RA);
    uasm_i_nop(&g.buf);
    uasm_resolve_relocs(relocs, labels);
    return g.buf;
}

static void __init set_prefetch_parameters(void)
{
    const cpuinfo_mips& c = current_cpu_data;
    params = page_gen_params_for(c.cpu_type, c.prid, c.options, c.isa_levels, params);
}

extern "C" void __init build_clear_page(void)
{
    set_prefetch_parameters();
    u32* end = page_gen_clear(__clear_page_start, params);
    BUG_ON(end > __clear_page_end);
}

extern "C" void __init build_copy_page(void)
{
    set_prefetch_parameters();
    u32* end = page_gen_copy(__copy_page_start, params);
    BUG_ON(end > __copy_page_end);
}
