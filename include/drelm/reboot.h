// Ending the running system: restart, halt and power-off with their
// notifier chain, the reboot call's guard words and commands, and the
// Ctrl-Alt-Del policy.
#pragma once

#include <drelm/types.h>

// The guard words every reboot call carries.
#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 672274793u
#define REBOOT_MAGIC2A 85072278u
#define REBOOT_MAGIC2B 369367448u
#define REBOOT_MAGIC2C 537993216u

// Commands of the reboot call.
#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_CAD_ON 0x89abcdefu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u

// Events of the reboot notifier chain.
#define SYS_RESTART 0x0001
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

#define POWEROFF_CMD_PATH_LEN 256

extern "C" {
struct notifier_block;
struct pid;

extern int C_A_D;
extern pid* cad_pid;
extern char poweroff_cmd[POWEROFF_CMD_PATH_LEN];

int register_reboot_notifier(notifier_block* nb);
int unregister_reboot_notifier(notifier_block* nb);

void kernel_restart(char* cmd);
void kernel_halt(void);
void kernel_power_off(void);
void emergency_restart(void);
void ctrl_alt_del(void);
int orderly_poweroff(bool force);
long sys_reboot(int magic1, int magic2, unsigned int cmd, void* arg);

// The platform's final operations.
void machine_restart(char* cmd);
void machine_halt(void);
void machine_power_off(void);
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);
}
