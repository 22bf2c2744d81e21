// Shared by the pieces of the file-event core.
#pragma once

#include <drelm/fsnotify_backend.h>
#include <drelm/srcu.h>

extern "C" {
// Dispatchers walk mark lists inside it; marks are freed after its grace
// periods.
extern srcu_struct fsnotify_mark_srcu;
}
