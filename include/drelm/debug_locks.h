// Lock debugging: on until the first detected problem switches it off for
// good.
#pragma once

extern "C" {
extern int debug_locks;
extern int debug_locks_silent;

int debug_locks_off(void);
}
