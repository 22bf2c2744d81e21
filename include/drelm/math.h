// Small numeric routines.
#pragma once

#include <drelm/types.h>

extern "C" unsigned long int_sqrt(unsigned long x);
