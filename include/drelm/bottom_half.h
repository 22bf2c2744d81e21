// Disabling and re-enabling softirq processing on the local CPU.
#pragma once

extern "C" {
void local_bh_disable(void);
void local_bh_enable(void);
void local_bh_enable_ip(unsigned long ip);
void _local_bh_enable(void);
}
