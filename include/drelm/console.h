// Console drivers that receive the kernel log.
#pragma once

#include <drelm/types.h>

#define CON_PRINTBUFFER 1
#define CON_CONSDEV 2
#define CON_ENABLED 4
#define CON_BOOT 8
#define CON_ANYTIME 16

extern "C" {
struct tty_driver;

struct console {
    char name[16];
    void (*write)(console* con, const char* text, unsigned len);
    int (*read)(console* con, char* buf, unsigned len);
    tty_driver* (*device)(console* con, int* index);
    void (*unblank)(void);
    int (*setup)(console* con, char* options);
    int (*early_setup)(void);
    short flags;
    short index;
    int cflag;
    void* data;
    console* next;
};

extern console* console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;

void register_console(console* con);
int unregister_console(console* con);
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
bool console_write_should_stop(console* con, size_t written);
void console_start(console* con);
void console_stop(console* con);
tty_driver* console_device(int* index);
void console_unblank(void);
void console_flush_on_panic(void);
void suspend_console(void);
void resume_console(void);
int add_preferred_console(char* name, int idx, char* options);
int update_console_cmdline(char* name, int idx, char* name_new, int idx_new, char* options);
void console_init(void);
}
