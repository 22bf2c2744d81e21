// The lowest address a user mapping may start at, and its sysctl.
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/security.h>
#include <drelm/sysctl.h>

extern "C" {
unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr;
}

static void update_mmap_min_addr(void) { mmap_min_addr = dac_mmap_min_addr; }

// Only the raw-I/O capability may move the limit; the value in force is
// refreshed after reads too.
extern "C" int mmap_min_addr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    update_mmap_min_addr();
    return ret;
}

static int __init init_mmap_min_addr(void)
{
    update_mmap_min_addr();
    return 0;
}
pure_initcall(init_mmap_min_addr);
