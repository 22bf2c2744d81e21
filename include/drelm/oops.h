// Helpers of the crash and diagnostic paths.
#pragma once

extern "C" {
// Begins (yes != 0) or ends a stretch of oops output.
void bust_spinlocks(int yes);
// The memory summary of the out-of-memory report and the show-memory key.
void show_mem(unsigned int filter);
}
