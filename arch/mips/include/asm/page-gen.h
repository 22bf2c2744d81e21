// Generation of the page clear and copy routines at start-up.
#pragma once

#include <drelm/types.h>

// How the generated routines are unrolled and where they prefetch; derived
// from the processor record by the cache start-up.
struct page_gen_params {
    int clear_word_size;
    int copy_word_size;
    int cache_line_size;
    int pref_bias_clear_store;
    int pref_bias_copy_load;
    int pref_bias_copy_store;
    int pref_src_mode;
    int pref_dst_mode;
    int half_clear_loop_size;
    int half_copy_loop_size;
    u32 options;  // the processor's options (create-dirty-exclusive variants)
};

extern "C" {
void build_clear_page(void);
void build_copy_page(void);
extern u32 __clear_page_start[], __clear_page_end[];
extern u32 __copy_page_start[], __copy_page_end[];
}

// The parameters the processor described by its record would get; prev
// holds the values a rule leaves unchanged.
page_gen_params page_gen_params_for(u32 cpu_type, u32 prid, u32 options, u32 isa_levels,
                                    const page_gen_params& prev);

// Writes a clear or copy routine for the parameters at buf, with its
// branches resolved; returns the end of the code.
u32* page_gen_clear(u32* buf, const page_gen_params& p);
u32* page_gen_copy(u32* buf, const page_gen_params& p);
