// Flexible arrays.  Element e lives in part e / elems_per_part (computed
// with a reciprocal multiplication) at the remainder times the element
// size; in base mode the base page's own storage is part 0.
#include <drelm/flex_array.h>
#include <drelm/errno.h>
#include <drelm/reciprocal_div.h>
#include <drelm/slab.h>
#include <drelm/string.h>

// One separately allocated block of elements. alloc_part makes parts on demand and hangs them off
// the pointer slots in the base, where null means that range has no storage yet. In base mode
// there are no parts and the slot area itself holds the elements.
struct flex_array_part {
    char elements[FLEX_ARRAY_PART_SIZE];
};

namespace {

// Whether the elements fit in the base page after its header.
bool elements_fit_in_base(flex_array* fa)
{
    // The mode is not stored but worked out on each call, so both fields must stay fixed once the
    // array exists: a changed answer would make element bytes be taken for part pointers.
    int data_size = fa->element_size * fa->total_nr_elements;
    return data_size <= (int)FLEX_ARRAY_BASE_BYTES_LEFT;
}

int fa_element_to_part_nr(flex_array* fa, unsigned int element_nr)
{
    return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

unsigned int index_inside_part(flex_array* fa, unsigned int element_nr, unsigned int part_nr)
{
    // With 100 elements per part, element 250 is in part 2 at 250 - 200 = 50 element sizes. In
    // base mode callers pass part 0, so the index is used whole.
    unsigned int part_offset = element_nr - part_nr * fa->elems_per_part;
    return part_offset * fa->element_size;
}

void* part_storage(flex_array* fa, int part_nr)
{
    if (elements_fit_in_base(fa))
        return fa->parts;
    return fa->parts[part_nr];
}

flex_array_part* alloc_part(flex_array* fa, int part_nr, gfp_t flags)
{
    flex_array_part* part = fa->parts[part_nr];
    if (!part) {
        part = static_cast<flex_array_part*>(kmalloc(sizeof(flex_array_part), flags));
        if (!part)
            return nullptr;
        // Unused bytes must hold the free byte for part_is_free to recognise them; a caller
        // passing GFP_ZEROED gets the memory without that fill.
        if (!(flags & GFP_ZEROED))
            memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
        fa->parts[part_nr] = part;
    }
    return part;
}

// No count of used elements is kept. The contents alone decide, so an element whose bytes all
// equal the free byte counts as free.
bool part_is_free(flex_array_part* part)
{
    for (unsigned i = 0; i < sizeof(flex_array_part); i++)
        if ((u8)part->elements[i] != FLEX_ARRAY_FREE)
            return false;
    return true;
}

}  // namespace

extern "C" {

// NULL when the elements would need more than the base's part pointers
// (always for an element above a page) or memory is short.
flex_array* flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
    int elems_per_part = 0;
    u32 reciprocal_elems = 0;
    unsigned long max_size = 0;

    if (element_size > 0) {
        elems_per_part = FLEX_ARRAY_PART_SIZE / element_size;
        // An element larger than a part gives zero per part, which has no reciprocal; max_size is
        // then 0 and only a total of 0 passes.
        if (elems_per_part)
            reciprocal_elems = reciprocal_value(elems_per_part);
        max_size = FLEX_ARRAY_NR_BASE_PTRS * elems_per_part;
    }
    if (total > max_size)
        return nullptr;

    flex_array* ret = static_cast<flex_array*>(kzalloc(sizeof(flex_array), flags));
    if (!ret)
        return nullptr;
    ret->element_size = element_size;
    ret->total_nr_elements = total;
    ret->elems_per_part = elems_per_part;
    ret->reciprocal_elems = reciprocal_elems;
    // The slots may be filled only in base mode: in part mode they must keep the nulls from
    // kzalloc, which alloc_part reads as not yet allocated.
    if (elements_fit_in_base(ret) && !(flags & GFP_ZEROED))
        memset(&ret->parts[0], FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
    return ret;
}

void flex_array_free_parts(flex_array* fa)
{
    // In base mode the slots hold element data, which must not reach kfree as pointers.
    if (elements_fit_in_base(fa))
        return;
    for (unsigned part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++)
        kfree(fa->parts[part_nr]);
}

void flex_array_free(flex_array* fa)
{
    flex_array_free_parts(fa);
    kfree(fa);
}

int flex_array_put(flex_array* fa, unsigned int element_nr, void* src, gfp_t flags)
{
    if (!fa->element_size)
        return 0;
    if (element_nr >= (unsigned)fa->total_nr_elements)
        return -ENOSPC;

    int part_nr = 0;
    void* storage;
    if (elements_fit_in_base(fa)) {
        storage = fa->parts;
    } else {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        storage = alloc_part(fa, part_nr, flags);
        if (!storage)
            return -ENOMEM;
    }
    char* dst = static_cast<char*>(storage) + index_inside_part(fa, element_nr, part_nr);
    memcpy(dst, src, fa->element_size);
    return 0;
}

// The part stays allocated even when its last element is cleared; flex_array_shrink releases it
// later.
int flex_array_clear(flex_array* fa, unsigned int element_nr)
{
    if (!fa->element_size)
        return 0;
    if (element_nr >= (unsigned)fa->total_nr_elements)
        return -ENOSPC;

    int part_nr = 0;
    void* storage;
    if (elements_fit_in_base(fa)) {
        storage = fa->parts;
    } else {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        storage = fa->parts[part_nr];
        if (!storage)
            return -EINVAL;
    }
    char* dst = static_cast<char*>(storage) + index_inside_part(fa, element_nr, part_nr);
    memset(dst, FLEX_ARRAY_FREE, fa->element_size);
    return 0;
}

// Parts allocated before a failure stay.
int flex_array_prealloc(flex_array* fa, unsigned int start, unsigned int nr_elements, gfp_t flags)
{
    // Tested before the range check so that an empty request on an empty array succeeds, where
    // start 0 >= total 0 would give -ENOSPC.
    if (!start && !nr_elements)
        return 0;
    if (start >= (unsigned)fa->total_nr_elements)
        return -ENOSPC;
    if (!nr_elements)
        return 0;

    unsigned int end = start + nr_elements - 1;
    // The second test catches wrap-around: start 10 with 0xffffffff elements gives end 8, which
    // could pass the first.
    if (end >= (unsigned)fa->total_nr_elements || end < start)
        return -ENOSPC;
    if (!fa->element_size || elements_fit_in_base(fa))
        return 0;

    int start_part = fa_element_to_part_nr(fa, start);
    int end_part = fa_element_to_part_nr(fa, end);
    for (int part_nr = start_part; part_nr <= end_part; part_nr++)
        if (!alloc_part(fa, part_nr, flags))
            return -ENOMEM;
    return 0;
}

// Never allocates. The result points straight into the storage, so it holds only until the part or
// the array is freed.
void* flex_array_get(flex_array* fa, unsigned int element_nr)
{
    if (!fa->element_size)
        return nullptr;
    if (element_nr >= (unsigned)fa->total_nr_elements)
        return nullptr;

    int part_nr = 0;
    if (!elements_fit_in_base(fa)) {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        if (!fa->parts[part_nr])
            return nullptr;
    }
    return static_cast<char*>(part_storage(fa, part_nr)) + index_inside_part(fa, element_nr, part_nr);
}

// For arrays whose elements are themselves pointers; null means either no storage or a stored
// null.
void* flex_array_get_ptr(flex_array* fa, unsigned int element_nr)
{
    void** tmp = static_cast<void**>(flex_array_get(fa, element_nr));
    return tmp ? *tmp : nullptr;
}

// Frees every part that holds only the free byte; returns how many.
int flex_array_shrink(flex_array* fa)
{
    if (!fa->total_nr_elements || !fa->element_size || elements_fit_in_base(fa))
        return 0;
    int ret = 0;
    for (unsigned part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
        flex_array_part* part = fa->parts[part_nr];
        if (!part)
            continue;
        if (part_is_free(part)) {
            fa->parts[part_nr] = nullptr;
            kfree(part);
            ret++;
        }
    }
    return ret;
}

}  // extern "C"
