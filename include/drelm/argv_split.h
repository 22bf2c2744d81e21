// Splitting a command line into an argument vector of new strings.
#pragma once

#include <drelm/types.h>

extern "C" {
char** argv_split(gfp_t gfp, const char* str, int* argcp);
void argv_free(char** argv);
}
