// A loadable module that others link against: it exports an adder and a
// counter of calls, and takes parameters at load and through sysfs.
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include "modtest_base.h"

static int scale = 1;
module_param(scale, int, 0644);
static char* tag = (char*)"none";
module_param(tag, charp, 0444);
static int vals[4];
static unsigned int nvals;
module_param_array(vals, int, &nvals, 0444);

extern "C" {
int modtest_base_calls;
EXPORT_SYMBOL(modtest_base_calls);

int modtest_base_add(int a, int b)
{
    modtest_base_calls++;
    return (a + b) * scale;
}
EXPORT_SYMBOL(modtest_base_add);
}

static int __init modtest_base_init(void)
{
    int sum = 0;
    for (unsigned int i = 0; i < nvals; i++)
        sum += vals[i];
    printk(KERN_INFO "modtest_base: scale %d tag %s vals %u sum %d\n", scale, tag, nvals, sum);
    return 0;
}

static void __exit modtest_base_exit(void)
{
    printk(KERN_INFO "modtest_base: exit after %d calls\n", modtest_base_calls);
}

module_init(modtest_base_init);
module_exit(modtest_base_exit);
MODULE_VERSION("1.2");
MODULE_INFO(srcversion, "0123456789ABCDEF");
