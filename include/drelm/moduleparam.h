// Built-in module parameters and the command-line argument parser.
#pragma once

#include <drelm/types.h>

extern "C" {
struct kernel_param;

int parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
               s16 min_level, s16 max_level,
               int (*unknown)(char* param, char* val, const char* doing));
}
