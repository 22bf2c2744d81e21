// Binary search lives with the sort routines.
#pragma once

#include <drelm/sort.h>
