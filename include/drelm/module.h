// Module references.  Code and tables that a module may provide carry an
// owner pointer; built-in code has none (THIS_MODULE is null there).
#pragma once

#include <drelm/types.h>

extern "C" {
struct module;

bool try_module_get(module* mod);
void __module_get(module* mod);
void module_put(module* mod);
}

#define THIS_MODULE ((module*)nullptr)
