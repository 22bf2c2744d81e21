// Calls into the resident VLB boot firmware.
#pragma once

#include <drelm/types.h>

#define VLB_SEAL 0x564C4231

extern "C" {
extern u32 vlb_handle;
extern u32 vlb_entry;
extern u32 vlb_seal;

struct vlb_iocb {
    s64 fcode;
    s64 status;
    s64 handle;
    s64 flags;
    s64 psize;
    union {
        struct {
            s64 offset;
            s64 buf;
            s64 len;
            s64 retlen;
            s64 ioctl;
        } buffer;
        struct {
            s64 index;
            s64 name;
            s64 namelen;
            s64 value;
            s64 valuelen;
        } env;
        struct {
            s64 cpu;
            s64 cmd;
            s64 start;
            s64 gp;
            s64 sp;
            s64 a1;
        } cpuctl;
        struct {
            s64 index;
            s64 type;
            s64 start;
            s64 length;
        } mem;
        struct {
            s64 value;
        } val;
        struct {
            s64 w[10];
        } fwinfo;
    } p;
};

void vlb_init(u64 handle, u64 entry);
int vlb_iocb_dispatch(vlb_iocb* iocb);
int vlb_getfwinfo(s64* info);
int vlb_exit(int warm, int status);
int vlb_cpu_start(int cpu, void (*fn)(void), long sp, long gp, long a1);
int vlb_cpu_stop(int cpu);
s64 vlb_getticks(void);
int vlb_enummem(int index, int flags, u64* start, u64* length, u64* type);
int vlb_flushcache(int flags);
int vlb_getstdhandle(int which);
int vlb_open(const char* name);
int vlb_inpstat(int handle);
int vlb_readblk(int handle, s64 offset, void* buf, int len);
int vlb_writeblk(int handle, s64 offset, const void* buf, int len);
int vlb_read(int handle, void* buf, int len);
int vlb_write(int handle, const void* buf, int len);
int vlb_ioctl(int handle, unsigned int cmd, void* buf, int len, int* retlen, s64 offset);
int vlb_close(int handle);
int vlb_getdevinfo(const char* name);
int vlb_getenv(const char* name, char* buf, int size);
int vlb_setenv(const char* name, const char* value);
int vlb_enumenv(int index, char* name, int namelen, char* value, int valuelen);
__attribute__((noreturn, format(printf, 1, 2))) void vlb_die(const char* fmt, ...);
}
