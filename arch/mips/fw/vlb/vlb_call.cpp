// The firmware's single call entry: an I/O control block per request.
#include <asm/vlb.h>
#include <drelm/string.h>

static u64 fw_handle;
static int (*fw_entry)(long handle, vlb_iocb* iocb);

enum vlb_function : s64 {
    VLB_FW_GETINFO = 0,
    VLB_FW_RESTART = 1,
    VLB_FW_CPUCTL = 3,
    VLB_FW_GETTIME = 4,
    VLB_FW_MEMENUM = 5,
    VLB_FW_FLUSHCACHE = 6,
    VLB_DEV_GETHANDLE = 9,
    VLB_DEV_OPEN = 11,
    VLB_DEV_INPSTAT = 12,
    VLB_DEV_READ = 13,
    VLB_DEV_WRITE = 14,
    VLB_DEV_IOCTL = 15,
    VLB_DEV_CLOSE = 16,
    VLB_DEV_GETINFO = 17,
    VLB_ENV_GET = 22,
    VLB_ENV_SET = 23,
    VLB_ENV_ENUM = 23,
};

static inline s64 ptr_arg(const void* p) { return (s64)(long)p; }

static vlb_iocb make_iocb(s64 fcode, s64 handle, s64 flags, s64 psize)
{
    vlb_iocb iocb;
    memset(&iocb, 0, sizeof(iocb));
    iocb.fcode = fcode;
    iocb.handle = handle;
    iocb.flags = flags;
    iocb.psize = psize;
    return iocb;
}

extern "C" {

void vlb_init(u64 handle, u64 entry)
{
    fw_handle = handle;
    fw_entry = (int (*)(long, vlb_iocb*))(long)entry;
}

int vlb_iocb_dispatch(vlb_iocb* iocb)
{
    if (!fw_entry)
        return -1;
    return fw_entry((long)fw_handle, iocb);
}

static int status_or(const vlb_iocb& iocb, int result) { return iocb.status < 0 ? (int)iocb.status : result; }

int vlb_getfwinfo(s64* info)
{
    vlb_iocb iocb = make_iocb(VLB_FW_GETINFO, 0, 0, 80);
    vlb_iocb_dispatch(&iocb);
    if (iocb.status < 0)
        return (int)iocb.status;
    memcpy(info, iocb.p.fwinfo.w, 7 * sizeof(s64));
    return 0;
}

int vlb_exit(int warm, int status)
{
    vlb_iocb iocb = make_iocb(VLB_FW_RESTART, 0, warm ? 1 : 0, 8);
    iocb.p.val.value = status;
    vlb_iocb_dispatch(&iocb);
    return (int)iocb.status;
}

static int cpu_control(int cpu, int cmd, void (*fn)(void), long sp, long gp, long a1)
{
    vlb_iocb iocb = make_iocb(VLB_FW_CPUCTL, 0, 0, 48);
    iocb.p.cpuctl.cpu = cpu;
    iocb.p.cpuctl.cmd = cmd;
    iocb.p.cpuctl.start = ptr_arg((const void*)fn);
    iocb.p.cpuctl.gp = gp;
    iocb.p.cpuctl.sp = sp;
    iocb.p.cpuctl.a1 = a1;
    vlb_iocb_dispatch(&iocb);
    return (int)iocb.status;
}

int vlb_cpu_start(int cpu, void (*fn)(void), long sp, long gp, long a1)
{
    return cpu_control(cpu, 1, fn, sp, gp, a1);
}

int vlb_cpu_stop(int cpu) { return cpu_control(cpu, 0, nullptr, 0, 0, 0); }

s64 vlb_getticks(void)
{
    vlb_iocb iocb = make_iocb(VLB_FW_GETTIME, 0, 0, 8);
    vlb_iocb_dispatch(&iocb);
    return iocb.p.val.value;
}

int vlb_enummem(int index, int flags, u64* start, u64* length, u64* type)
{
    vlb_iocb iocb = make_iocb(VLB_FW_MEMENUM, 0, flags, 32);
    iocb.p.mem.index = index;
    vlb_iocb_dispatch(&iocb);
    if (iocb.status < 0)
        return (int)iocb.status;
    *start = iocb.p.mem.start;
    *length = iocb.p.mem.length;
    *type = iocb.p.mem.type;
    return 0;
}

int vlb_flushcache(int flags)
{
    vlb_iocb iocb = make_iocb(VLB_FW_FLUSHCACHE, 0, flags, 0);
    vlb_iocb_dispatch(&iocb);
    return (int)iocb.status;
}

int vlb_getstdhandle(int which)
{
    vlb_iocb iocb = make_iocb(VLB_DEV_GETHANDLE, 0, which, 0);
    vlb_iocb_dispatch(&iocb);
    return status_or(iocb, (int)iocb.handle);
}

int vlb_open(const char* name)
{
    vlb_iocb iocb = make_iocb(VLB_DEV_OPEN, 0, 0, 40);
    iocb.p.buffer.buf = ptr_arg(name);
    iocb.p.buffer.len = strlen(name);
    vlb_iocb_dispatch(&iocb);
    return status_or(iocb, (int)iocb.handle);
}

int vlb_inpstat(int handle)
{
    vlb_iocb iocb = make_iocb(VLB_DEV_INPSTAT, handle, 0, 8);
    vlb_iocb_dispatch(&iocb);
    return status_or(iocb, (int)iocb.p.val.value);
}

static int block_call(s64 fcode, int handle, s64 offset, const void* buf, int len)
{
    vlb_iocb iocb = make_iocb(fcode, handle, 0, 40);
    iocb.p.buffer.offset = offset;
    iocb.p.buffer.buf = ptr_arg(buf);
    iocb.p.buffer.len = len;
    vlb_iocb_dispatch(&iocb);
    return status_or(iocb, (int)iocb.p.buffer.retlen);
}

int vlb_readblk(int handle, s64 offset, void* buf, int len) { return block_call(VLB_DEV_READ, handle, offset, buf, len); }
int vlb_writeblk(int handle, s64 offset, const void* buf, int len) { return block_call(VLB_DEV_WRITE, handle, offset, buf, len); }
int vlb_read(int handle, void* buf, int len) { return vlb_readblk(handle, 0, buf, len); }
int vlb_write(int handle, const void* buf, int len) { return vlb_writeblk(handle, 0, buf, len); }

int vlb_ioctl(int handle, unsigned int cmd, void* buf, int len, int* retlen, s64 offset)
{
    vlb_iocb iocb = make_iocb(VLB_DEV_IOCTL, handle, 0, 40);
    iocb.p.buffer.offset = offset;
    iocb.p.buffer.ioctl = cmd;
    iocb.p.buffer.buf = ptr_arg(buf);
    iocb.p.buffer.len = len;
    vlb_iocb_dispatch(&iocb);
    if (retlen)
        *retlen = (int)iocb.p.buffer.retlen;
    return (int)iocb.status;
}

int vlb_close(int handle)
{
    vlb_iocb iocb = make_iocb(VLB_DEV_CLOSE, handle, 0, 0);
    vlb_iocb_dispatch(&iocb);
    return (int)iocb.status;
}

int vlb_getdevinfo(const char* name)
{
    vlb_iocb iocb = make_iocb(VLB_DEV_GETINFO, 0, 0, 40);
    iocb.p.buffer.buf = ptr_arg(name);
    iocb.p.buffer.len = strlen(name);
    vlb_iocb_dispatch(&iocb);
    return status_or(iocb, (int)iocb.p.buffer.ioctl);
}

int vlb_getenv(const char* name, char* buf, int size)
{
    vlb_iocb iocb = make_iocb(VLB_ENV_GET, 0, 0, 40);
    *buf = '\0';
    iocb.p.env.index = 0;
    iocb.p.env.name = ptr_arg(name);
    iocb.p.env.namelen = strlen(name);
    iocb.p.env.value = ptr_arg(buf);
    iocb.p.env.valuelen = size;
    vlb_iocb_dispatch(&iocb);
    return (int)iocb.status;
}

int vlb_setenv(const char* name, const char* value)
{
    vlb_iocb iocb = make_iocb(VLB_ENV_SET, 0, 0, 40);
    iocb.p.env.name = ptr_arg(name);
    iocb.p.env.namelen = strlen(name);
    iocb.p.env.value = ptr_arg(value);
    iocb.p.env.valuelen = strlen(value);
    vlb_iocb_dispatch(&iocb);
    return (int)iocb.status;
}

int vlb_enumenv(int index, char* name, int namelen, char* value, int valuelen)
{
    vlb_iocb iocb = make_iocb(VLB_ENV_ENUM, 0, 0, 40);
    iocb.p.env.index = index;
    iocb.p.env.name = ptr_arg(name);
    iocb.p.env.namelen = namelen;
    iocb.p.env.value = ptr_arg(value);
    iocb.p.env.valuelen = valuelen;
    vlb_iocb_dispatch(&iocb);
    return (int)iocb.status;
}

}  // extern "C"
