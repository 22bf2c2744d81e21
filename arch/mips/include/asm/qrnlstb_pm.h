// Power-management state of the SoC: clock switching, the CPU clock divider
// and the values the platform's attribute files show and change.
#pragma once

#include <drelm/spinlock.h>
#include <drelm/types.h>

extern "C" {
struct device;

// Bits of qrnl_pm_flags set by the wake-on-LAN clocks.
#define QRNL_PM_ENET_WOL_FL (1 << 1)
#define QRNL_PM_MOCA_WOL_FL (1 << 2)

// Events handed to a clock's power-management callback.
#define QRNL_PM_EVENT_SUSPEND 2
#define QRNL_PM_EVENT_RESUME 16

extern int qrnl_pm_hash_enabled;
extern unsigned long qrnl_pm_flags;
extern int cpu_div;
extern unsigned long qrnl_pm_standby_flags;
extern unsigned long qrnl_pm_standby_timeout;
extern int qrnl_pm_ddr_timeout;
extern int qrnl_pm_halt_mode;
extern u32 qrnl_adj_cpu_khz;
extern unsigned long fixup_ticks_ratio;
extern int fixed_counter_freq;
extern spinlock_t qrnl_pm_clk_lock;

struct qrnl_mem_dma_ops {
    int (*prepare)(void* desc);
    void (*start)(void* desc);
    int (*complete)(void* desc);
};

int qrnl_pm_register_cb(const char* name, int (*fn)(int, void*), void* arg);
int qrnl_pm_unregister_cb(const char* name);
void qrnl_pm_sata3(int on);
int qrnl_pm_deep_sleep(void);
void qrnl_pm_set_dram_encoder(qrnl_mem_dma_ops* ops);
void qrnl_pm_save_restore_rts(unsigned long reg_base, u32* buf, int restore);
int qrnl_mem_dma_simple_transfer(unsigned long dst, unsigned long src, unsigned int len);
int qrnl_mem_dma_transfer(void* desc);

// Changes the CPU clock divider on both CPUs; 1, 2, 4 or 8, else -22.
int qrnl_pm_set_cpu_div(int div);
}
