// The RAM test host registered at start-up, for the user-space tests: a
// disk with a write-back cache at target 0 and a CD-ROM drive with a data
// disc at target 1, whose block i holds the byte i + 7.
#include "ramhost.h"
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/string.h>

namespace {

kt_host boot_host;

int __init kt_boot_host_init(void)
{
    boot_host.unit[0] = kt_disk(4096);
    boot_host.unit[0].wce = true;
    boot_host.unit[1] = kt_cdrom(64);
    int err = kt_host_add(&boot_host);
    if (err) {
        printk(KERN_ERR "ktscsi: no boot host (%d)\n", err);
        return err;
    }
    for (int i = 0; i < 64; i++)
        memset(boot_host.data[1] + i * 2048, i + 7, 2048);
    return 0;
}

}  // namespace

late_initcall(kt_boot_host_init);
