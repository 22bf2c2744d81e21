// A loadable module without an exit function, whose init function returns
// what its parameter says: it stays for good, or fails to load.
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>

static int ret;
module_param(ret, int, 0444);

static int __init modtest_perm_init(void)
{
    printk(KERN_INFO "modtest_perm: init returns %d\n", ret);
    return ret;
}

module_init(modtest_perm_init);
