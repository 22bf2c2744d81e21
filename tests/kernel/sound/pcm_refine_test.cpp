// Hardware-parameter refinement against a substream built by hand: the
// standard rules plus a driver description, refined from "any" and then
// narrowed to one configuration; range arithmetic at its edges.
#include <sound/pcm.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Checks how hardware-parameter ranges shrink under constraint rules, with no sound card or driver
// behind them. One test builds a substream and runtime through make, refines an unrestricted
// parameter set against stereo_hw, lets the core choose a single configuration from it, and
// compares each stage with a table through expect_ranges. The same parameter set is carried from
// refining to choosing, so those steps depend on their order. The other test needs no substream:
// it feeds intervals built by iv straight to the range helpers, then converts a request mask to
// the old record layout and back.
const snd_pcm_ops lib_ops = {.ioctl = snd_pcm_lib_ioctl};

// 16-bit stereo at 44.1 or 48 kHz, periods of 1-32 KiB, 2-32 of them in at
// most 64 KiB.
const snd_pcm_hardware stereo_hw = {
    .info = SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_INTERLEAVED,
    .formats = 1ull << SNDRV_PCM_FORMAT_S16_LE,
    .rates = SNDRV_PCM_RATE_44100 | SNDRV_PCM_RATE_48000,
    .rate_min = 44100,
    .rate_max = 48000,
    .channels_min = 2,
    .channels_max = 2,
    .buffer_bytes_max = 65536,
    .period_bytes_min = 1024,
    .period_bytes_max = 32768,
    .periods_min = 2,
    .periods_max = 32,
    .fifo_size = 0,
};

struct fixture {
    snd_pcm_substream* sub;
    snd_pcm_runtime* rt;
};

// Returns false at the first failed step and leaves whatever was allocated in the fixture. The
// description is stored in the runtime after the standard rules are set up but before the
// constraints are completed, because completing them is what turns its limits into constraints.
bool make(fixture* f)
{
    f->sub = (snd_pcm_substream*)kzalloc(sizeof(*f->sub), GFP_KERNEL);
    f->rt = (snd_pcm_runtime*)kzalloc(sizeof(*f->rt), GFP_KERNEL);
    if (!f->sub || !f->rt)
        return false;
    f->sub->runtime = f->rt;
    f->sub->ops = &lib_ops;
    // All ones, so the substream's own limit takes nothing away and the 64 KiB bound expected
    // later comes from stereo_hw alone.
    f->sub->buffer_bytes_max = ~0u;
    if (snd_pcm_hw_constraints_init(f->sub) < 0)
        return false;
    f->rt->hw = stereo_hw;
    return snd_pcm_hw_constraints_complete(f->sub) == 0;
}

// Copes with a half-built fixture. The rules array is reached through the runtime, so it has to be
// freed first.
void drop(fixture* f)
{
    if (f->rt)
        kfree(f->rt->hw_constraints.rules);
    kfree(f->rt);
    kfree(f->sub);
}

// One expected interval. An open end is itself excluded: 5333 to 185760 with both ends open means
// strictly between the two.
struct range_case {
    int var;
    unsigned min, max;
    bool openmin, openmax, integer;
};

void expect_ranges(ktest_ctx* __ktest, struct snd_pcm_hw_params* p, const range_case* cases, int n)
{
    for (int k = 0; k < n; k++) {
        const range_case& c = cases[k];
        const snd_interval* i = hw_param_interval(p, c.var);
        KEXPECT_EQ(i->min, c.min);
        KEXPECT_EQ(i->max, c.max);
        KEXPECT_EQ((bool)i->openmin, c.openmin);
        KEXPECT_EQ((bool)i->openmax, c.openmax);
        KEXPECT_EQ((bool)i->integer, c.integer);
        // An emptied range must fail here even if its bounds happen to match.
        KEXPECT_FALSE(i->empty);
    }
}

KTEST_STAGE(KTEST_LATE, snd_pcm_refine, description_refines_and_chooses_one_configuration)
{
    fixture f{};
    KASSERT_TRUE(make(&f));
    auto* p = (struct snd_pcm_hw_params*)kzalloc(sizeof(struct snd_pcm_hw_params), GFP_KERNEL);
    KASSERT_TRUE(p);
    _snd_pcm_hw_params_any(p);
    KEXPECT_EQ(snd_pcm_hw_refine(f.sub, p), 0);
    // Bits 0 and 3 are the mmap and the read/write interleaved access modes; the description
    // allows no other layout.
    KEXPECT_EQ(p->masks[0].bits[0], 0x9u);
    KEXPECT_EQ(p->masks[1].bits[0], 1u << SNDRV_PCM_FORMAT_S16_LE);
    KEXPECT_EQ(p->masks[1].bits[1], 0u);
    KEXPECT_EQ(p->masks[2].bits[0], 1u);
    // A frame is 4 bytes, so periods of 1024 to 32768 bytes are 256 to 8192 frames, and the
    // smallest buffer is 2 * 256 = 512 frames. Times are in microseconds and rarely whole: 256
    // frames at 48000 Hz last 5333.3 and 8192 at 44100 Hz last 185759.6, hence the open ends 5333
    // and 185760.
    static const range_case refined[] = {
        {SNDRV_PCM_HW_PARAM_SAMPLE_BITS, 16, 16, false, false, true},
        {SNDRV_PCM_HW_PARAM_FRAME_BITS, 32, 32, false, false, true},
        {SNDRV_PCM_HW_PARAM_CHANNELS, 2, 2, false, false, true},
        {SNDRV_PCM_HW_PARAM_RATE, 44100, 48000, false, false, false},
        {SNDRV_PCM_HW_PARAM_PERIOD_TIME, 5333, 185760, true, true, false},
        {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 256, 8192, false, false, true},
        {SNDRV_PCM_HW_PARAM_PERIOD_BYTES, 1024, 32768, false, false, false},
        {SNDRV_PCM_HW_PARAM_PERIODS, 2, 32, false, false, false},
        {SNDRV_PCM_HW_PARAM_BUFFER_TIME, 10666, 371520, true, true, false},
        {SNDRV_PCM_HW_PARAM_BUFFER_SIZE, 512, 16384, false, false, true},
        {SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 2048, 65536, false, false, true},
        {SNDRV_PCM_HW_PARAM_TICK_TIME, 0, ~0u, false, false, false},
    };
    expect_ranges(__ktest, p, refined, sizeof(refined) / sizeof(refined[0]));
    KEXPECT_EQ(p->msbits, 16u);
    // The rate is still a range here, so there is no exact fraction to report; it becomes 44100/1
    // once one rate is chosen.
    KEXPECT_EQ(p->rate_num, 0u);
    KEXPECT_EQ(p->rate_den, 0u);
    KEXPECT_EQ(p->info, 0x101u);
    KEXPECT_EQ(p->fifo_size, 0ul);
    KEXPECT_EQ(p->rmask, 0u);

    KEXPECT_EQ(snd_pcm_hw_params_choose(f.sub, p), 0);
    KEXPECT_EQ(p->masks[0].bits[0], 1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED);
    // The lowest rate and shortest period win, then the largest buffer that still fits: 16384
    // frames would need 64 periods of 256, over the limit of 32, so it stops at 32 * 256 = 8192.
    static const range_case chosen[] = {
        {SNDRV_PCM_HW_PARAM_CHANNELS, 2, 2, false, false, true},
        {SNDRV_PCM_HW_PARAM_RATE, 44100, 44100, false, false, true},
        {SNDRV_PCM_HW_PARAM_PERIOD_TIME, 5804, 5805, true, true, false},
        {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 256, 256, false, false, true},
        {SNDRV_PCM_HW_PARAM_PERIOD_BYTES, 1024, 1024, false, false, true},
        {SNDRV_PCM_HW_PARAM_PERIODS, 32, 32, false, false, true},
        {SNDRV_PCM_HW_PARAM_BUFFER_SIZE, 8192, 8192, false, false, true},
        {SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 32768, 32768, false, false, true},
        {SNDRV_PCM_HW_PARAM_BUFFER_TIME, 185759, 185760, true, true, false},
        {SNDRV_PCM_HW_PARAM_TICK_TIME, 0, 0, false, false, true},
    };
    expect_ranges(__ktest, p, chosen, sizeof(chosen) / sizeof(chosen[0]));
    KEXPECT_EQ(p->rate_num, 44100u);
    KEXPECT_EQ(p->rate_den, 1u);

    // A request mask of 0 narrows nothing and only fills the outputs.
    _snd_pcm_hw_params_any(p);
    p->rmask = 0;
    KEXPECT_EQ(snd_pcm_hw_refine(f.sub, p), 0);
    KEXPECT_EQ(p->masks[0].bits[0], ~0u);
    KEXPECT_EQ(hw_param_interval(p, SNDRV_PCM_HW_PARAM_RATE)->max, ~0u);
    KEXPECT_EQ(p->info, 0x101u);
    kfree(p);
    drop(&f);
}

snd_interval iv(unsigned min, unsigned max, bool omin = false, bool omax = false, bool integer = false)
{
    snd_interval i{};
    i.min = min;
    i.max = max;
    i.openmin = omin;
    i.openmax = omax;
    i.integer = integer;
    return i;
}

KTEST_STAGE(KTEST_LATE, snd_pcm_refine, range_arithmetic_edges)
{
    // Open ends of an integer range close inward.
    snd_interval i = iv(2, 5, true, true, true), any = iv(0, ~0u);
    // The full range removes nothing, so 0 is returned although the ends move: 2 and 5 are
    // excluded, leaving 3 to 4.
    KEXPECT_EQ(snd_interval_refine(&i, &any), 0);
    KEXPECT_EQ(i.min, 3u);
    KEXPECT_EQ(i.max, 4u);
    // Above 3 but at most 3 leaves no value, which is reported as an error and marked in the
    // interval.
    snd_interval one = iv(3, 3, true);
    KEXPECT_EQ(snd_interval_refine(&one, &any), -EINVAL);
    KEXPECT_TRUE(one.empty);
    // A closed single value turns integer without counting as a change.
    snd_interval four = iv(4, 4);
    KEXPECT_EQ(snd_interval_refine(&four, &any), 0);
    KEXPECT_TRUE(four.integer);

    // 70000 * 70000 is 4900000000, more than 32 bits hold, so the product sticks at the largest
    // value instead of wrapping.
    snd_interval big = iv(70000, 70000), prod{};
    snd_interval_mul(&big, &big, &prod);
    KEXPECT_EQ(prod.min, ~0u);
    KEXPECT_EQ(prod.max, ~0u);
    // A divisor range that includes 0 has no finite upper quotient; the maximum becomes the
    // largest value, as a closed end.
    snd_interval num = iv(10, 20), den = iv(0, 4), quot{};
    snd_interval_div(&num, &den, &quot);
    KEXPECT_EQ(quot.max, ~0u);
    KEXPECT_FALSE(quot.openmax);

    static const unsigned pow2[] = {1, 2, 4, 8, 16, 32, 64, 128};
    snd_interval r = iv(3, 100);
    // The ends move to the nearest listed values inside the range, 3 up to 4 and 100 down to 64,
    // and 1 reports the change. An empty list allows no value and is an error.
    KEXPECT_EQ(snd_interval_list(&r, 8, pow2, 0), 1);
    KEXPECT_EQ(r.min, 4u);
    KEXPECT_EQ(r.max, 64u);
    KEXPECT_EQ(snd_interval_list(&r, 0, pow2, 0), -EINVAL);

    // The old record numbers the ranges from bit 3.
    auto* p = (struct snd_pcm_hw_params*)kzalloc(sizeof(struct snd_pcm_hw_params), GFP_KERNEL);
    auto* o = (snd_pcm_hw_params_old*)kzalloc(sizeof(snd_pcm_hw_params_old), GFP_KERNEL);
    KASSERT_TRUE(p && o);
    // Bit 3 stands for a range and must move to the new number of the sample bits, while bit 1
    // stands for a mask and keeps its place in both directions.
    o->rmask = 1u << 3 | 1u << 1;
    snd_pcm_hw_convert_from_old_params(p, o);
    KEXPECT_EQ(p->rmask, 1u << SNDRV_PCM_HW_PARAM_SAMPLE_BITS | 1u << 1);
    snd_pcm_hw_convert_to_old_params(o, p);
    KEXPECT_EQ(o->rmask, 1u << 3 | 1u << 1);
    kfree(o);
    kfree(p);
}

}  // namespace
