// Stable merge sort of a list_head list.
#pragma once

#include <drelm/types.h>

extern "C" void list_sort(void* priv, list_head* head,
                          int (*cmp)(void* priv, list_head* a, list_head* b));
