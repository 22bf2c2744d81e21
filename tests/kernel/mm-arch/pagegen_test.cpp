// The page clear and copy generators: parameters by processor, the code for
// this core, and the generated routines run on real pages.
#include <asm/cpu.h>
#include <asm/page-gen.h>
#include <asm/page.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

namespace {

// Options of this core after the cache probe: TLB, R4000 exceptions and
// caches, counter, dedicated vector, LL/SC, machine check, prefetch.
constexpr u32 core_options = 0x1228b | MIPS_CPU_PREFETCH;
constexpr u32 mips32r1 = 0x23;

page_gen_params core_params(void) { return page_gen_params_for(59, 0x2a044, core_options, mips32r1, {}); }

u32 code[400] __aligned(32);
// A guard page on each side of the page the routines work on.
u8 dst[3 * PAGE_SIZE] __aligned(PAGE_SIZE);
u8 src[PAGE_SIZE] __aligned(PAGE_SIZE);

unsigned int count_bne(unsigned int n)
{
    unsigned int bne = 0;
    for (unsigned int i = 0; i < n; i++)
        if ((code[i] & 0xfc000000) == 0x14000000)
            bne++;
    return bne;
}

bool all_bytes(const u8* p, unsigned long n, u8 v)
{
    for (unsigned long i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// Runs the generated copy on the middle page and checks the page and its
// guards.
void check_copy_runs(ktest_ctx* __ktest)
{
    memset(dst, 0x5a, sizeof(dst));
    for (unsigned long i = 0; i < PAGE_SIZE; i++)
        src[i] = (u8)(i * 7 + 3);
    ((void (*)(void*, void*))code)(dst + PAGE_SIZE, src);
    KEXPECT_MEMEQ(dst + PAGE_SIZE, src, PAGE_SIZE);
    KEXPECT_TRUE(all_bytes(dst, PAGE_SIZE, 0x5a));
    KEXPECT_TRUE(all_bytes(dst + 2 * PAGE_SIZE, PAGE_SIZE, 0x5a));
}

}  // namespace

KTEST(pagegen, parameters_by_processor)
{
    page_gen_params p = core_params();
    KEXPECT_EQ(p.clear_word_size, 4);
    KEXPECT_EQ(p.copy_word_size, 4);
    KEXPECT_EQ(p.cache_line_size, 64);
    KEXPECT_EQ(p.pref_bias_clear_store, 128);
    KEXPECT_EQ(p.pref_bias_copy_load, 256);
    KEXPECT_EQ(p.pref_bias_copy_store, 128);
    KEXPECT_EQ(p.pref_src_mode, 4);
    KEXPECT_EQ(p.pref_dst_mode, 30);
    KEXPECT_EQ(p.half_clear_loop_size, 32);
    KEXPECT_EQ(p.half_copy_loop_size, 32);

    // The R10000 family streams both ways and prefetches further.
    page_gen_params r10k = page_gen_params_for(28, 0, core_options, 0x1f, {});
    KEXPECT_EQ(r10k.pref_bias_clear_store, 512);
    KEXPECT_EQ(r10k.pref_dst_mode, 5);
    KEXPECT_EQ(r10k.clear_word_size, 8);

    // Types 25 and 42 prefetch loads only; the rest keeps earlier values.
    page_gen_params prev = {};
    prev.pref_src_mode = 7;
    page_gen_params r4640 = page_gen_params_for(25, 0, core_options, mips32r1, prev);
    KEXPECT_EQ(r4640.pref_bias_copy_load, 256);
    KEXPECT_EQ(r4640.pref_bias_copy_store, 0);
    KEXPECT_EQ(r4640.pref_src_mode, 7);

    // Early SB1 revisions use the plain load and store hints.
    page_gen_params sb1 = page_gen_params_for(69, 0x0401, core_options, 0x1ff, {});
    KEXPECT_EQ(sb1.pref_src_mode, 0);
    KEXPECT_EQ(sb1.pref_dst_mode, 1);

    // Without prefetch the line size comes from create-dirty-exclusive.
    page_gen_params cdex = page_gen_params_for(11, 0, MIPS_CPU_CACHE_CDEX_P, 0x7, {});
    KEXPECT_EQ(cdex.cache_line_size, 64);
    KEXPECT_EQ(cdex.pref_bias_clear_store, 0);
}

KTEST(pagegen, clear_page_of_this_core)
{
    unsigned int n = page_gen_clear(code, core_params()) - code;
    KASSERT_EQ(n, 43U);
    KEXPECT_EQ(code[0], 0x34860f80U);  // ori a2, a0, 3968
    KEXPECT_EQ(code[1], 0xcc9e0000U);  // pref 30, 0(a0)
    KEXPECT_EQ(code[2], 0xcc9e0040U);  // pref 30, 64(a0)
    KEXPECT_EQ(code[3], 0xcc9e0080U);  // pref 30, 128(a0)
    KEXPECT_EQ(code[4], 0xac800000U);  // sw zero, 0(a0)
    KEXPECT_EQ(code[12], 0x24840040U); // addiu a0, a0, 64
    KEXPECT_EQ(code[20], 0x1486ffeeU); // bne a0, a2, back to the label at code[3]
    KEXPECT_EQ(code[21], 0xac80fffcU); // sw zero, -4(a0) in the delay slot
    KEXPECT_EQ(code[22], 0x24860080U); // addiu a2, a0, 128
    KEXPECT_EQ(code[41], 0x03e00008U);
    KEXPECT_EQ(code[42], 0U);
    KEXPECT_EQ(count_bne(n), 2U);

    memset(dst, 0x5a, sizeof(dst));
    ((void (*)(void*))code)(dst + PAGE_SIZE);
    KEXPECT_TRUE(all_bytes(dst + PAGE_SIZE, PAGE_SIZE, 0));
    KEXPECT_TRUE(all_bytes(dst, PAGE_SIZE, 0x5a));
    KEXPECT_TRUE(all_bytes(dst + 2 * PAGE_SIZE, PAGE_SIZE, 0x5a));
}

KTEST(pagegen, copy_page_of_this_core)
{
    unsigned int n = page_gen_copy(code, core_params()) - code;
    KASSERT_EQ(n, 119U);
    KEXPECT_EQ(code[0], 0x34860f00U);  // ori a2, a0, 3840
    KEXPECT_EQ(code[1], 0xcca40000U);  // pref 4, 0(a1)
    KEXPECT_EQ(code[4], 0xcca400c0U);  // pref 4, 192(a1)
    KEXPECT_EQ(code[5], 0xcc9e0000U);  // pref 30, 0(a0)
    KEXPECT_EQ(code[6], 0xcc9e0040U);  // pref 30, 64(a0)
    KEXPECT_EQ(code[7], 0xcca40100U);  // pref 4, 256(a1) before the first load
    KEXPECT_EQ(code[8], 0x8ca80000U);  // lw t0, 0(a1)
    KEXPECT_EQ(count_bne(n), 3U);
    check_copy_runs(__ktest);
}

KTEST(pagegen, copy_phases_follow_the_biases)
{
    const struct {
        int load_bias, store_bias;
        unsigned int phases;
    } cases[] = {
        {256, 128, 3},
        {128, 128, 2},  // no phase with store prefetches only
        {256, 0, 2},    // no phase without prefetches
        {0, 0, 1},      // one phase over the whole page
    };
    for (const auto& c : cases) {
        page_gen_params p = core_params();
        p.pref_bias_copy_load = c.load_bias;
        p.pref_bias_copy_store = c.store_bias;
        unsigned int n = page_gen_copy(code, p) - code;
        KEXPECT_EQ(count_bne(n), c.phases);
        if (!c.load_bias)
            KEXPECT_EQ(code[0], 0x24861000U);  // addiu a2, a0, 4096
        check_copy_runs(__ktest);
    }
}

KTEST(pagegen, clear_without_bias_runs_to_the_page_end)
{
    page_gen_params p = core_params();
    p.pref_bias_clear_store = 0;
    unsigned int n = page_gen_clear(code, p) - code;
    KEXPECT_EQ(code[0], 0x24861000U);
    KEXPECT_EQ(count_bne(n), 1U);
    memset(dst, 0x5a, sizeof(dst));
    ((void (*)(void*))code)(dst + PAGE_SIZE);
    KEXPECT_TRUE(all_bytes(dst + PAGE_SIZE, PAGE_SIZE, 0));
    KEXPECT_TRUE(all_bytes(dst + 2 * PAGE_SIZE, PAGE_SIZE, 0x5a));
}

KTEST(pagegen, sixty_four_bit_cores_clear_with_doublewords)
{
    page_gen_params p = page_gen_params_for(59, 0, core_options, 0x1ff, {});
    KEXPECT_EQ(p.clear_word_size, 8);
    KEXPECT_EQ(p.half_clear_loop_size, 32);
    page_gen_clear(code, p);
    // pref; sd zero at 0, 8, 16, 24; then the pointer moves by 64.
    KEXPECT_EQ(code[4], 0xfc800000U);
    KEXPECT_EQ(code[5], 0xfc800008U);
    KEXPECT_EQ(code[7], 0xfc800018U);
    KEXPECT_EQ(code[8], 0x24840040U);
}
