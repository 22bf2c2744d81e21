// Build limits on CPUs.
#pragma once

#ifndef NR_CPUS
#define NR_CPUS 2
#endif
