// Page-table entry bits.
#pragma once

// Cache attribute field of a page-table entry (bits 9-11) without the
// read/execute-inhibit option.
#define _CACHE_SHIFT 9
#define _CACHE_MASK (7 << _CACHE_SHIFT)
#define _CACHE_UNCACHED (2 << _CACHE_SHIFT)
#define _CACHE_CACHABLE_NONCOHERENT (3 << _CACHE_SHIFT)
