// The kernel copy of a path name at the edge of the room beside its record:
// names that move to a buffer of their own must leave the name buffers
// whole, so that every buffer handed out afterwards starts on its own page.
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <asm/page.h>
#include "../../../fs/internal.h"
#include "../../../mm/slab_internal.h"
#include "fs_test_util.h"

KTEST_STAGE(KTEST_LATE, getname, names_at_the_embedded_limit)
{
    kernel_ds_guard ds;
    char* src = static_cast<char*>(kmalloc(PATH_MAX + 16, GFP_KERNEL));
    KASSERT_TRUE(src != nullptr);
    memset(src, 'n', PATH_MAX + 16);
    src[0] = '/';

    // Lengths around the room beside the record (4096 - 12 bytes), the
    // longest name that fits at all, and one without its terminator.
    for (int round = 0; round < 3; round++) {
        for (long len = 4080; len <= PATH_MAX; len++) {
            char saved = src[len];
            src[len] = '\0';
            filename* f = getname(src);
            src[len] = saved;
            if (len >= PATH_MAX) {
                if (!KEXPECT_EQ(PTR_ERR(f), (long)-ENAMETOOLONG))
                    ktest_fail(__ktest, __FILE__, __LINE__, "length %ld", len);
                continue;
            }
            if (!KEXPECT_FALSE(IS_ERR(f))) {
                ktest_fail(__ktest, __FILE__, __LINE__, "length %ld", len);
                continue;
            }
            KEXPECT_EQ((long)strlen(f->fn_name), len);
            // A name that fills the room moves to a whole buffer of its own:
            // the name starts where a names-cache object starts, so all
            // PATH_MAX bytes of it are the name's.
            KEXPECT_EQ(f->fn_separate, len >= (long)(PATH_MAX - sizeof(filename)));
            if (f->fn_separate) {
                char* name = const_cast<char*>(f->fn_name);
                slab* slabp = virt_to_slab(name);
                KEXPECT_TRUE(virt_to_cache(name) == names_cachep);
                KEXPECT_TRUE(name == index_to_obj(names_cachep, slabp,
                                                  obj_to_index(names_cachep, slabp, name)));
                if (!slab_debug_image)
                    KEXPECT_EQ((unsigned long)name & (PAGE_SIZE - 1), 0ul);
            }
            final_putname(f);
        }
    }

    // Every buffer of the cache starts on a page: none was freed from the
    // middle of another.  (With the slab checks of test images the red zone
    // moves buffers off page boundaries, and such a free is reported.)
    void* held[8];
    for (auto& p : held) {
        p = kmem_cache_alloc(names_cachep, GFP_KERNEL);
        KEXPECT_TRUE(p != nullptr);
        if (!slab_debug_image)
            KEXPECT_EQ((unsigned long)p & (PAGE_SIZE - 1), 0ul);
    }
    for (void* p : held)
        if (p)
            kmem_cache_free(names_cachep, p);
    kfree(src);
}
