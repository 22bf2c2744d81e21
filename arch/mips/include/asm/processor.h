// Processor-wide helpers.
#pragma once

#include <asm/barrier.h>

#define cpu_relax() barrier()
