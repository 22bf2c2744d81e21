// A loadable module that uses another one: its character device reports
// what the other module's adder makes of its own parameters, and a weak
// reference to a symbol nobody exports stays null.
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/miscdevice.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>

#include "modtest_base.h"

extern "C" {
// Nothing exports this: the reference stays null.
__attribute__((weak)) int modtest_nobody_exports(void);
}

static int a = 2, b = 3;
module_param(a, int, 0644);
module_param(b, int, 0644);

static ssize_t modtest_read(file*, char* buf, size_t count, loff_t* ppos)
{
    char text[48];
    int sum = modtest_base_add(a, b);
    int n = snprintf(text, sizeof text, "sum %d calls %d\n", sum, modtest_base_calls);
    return simple_read_from_buffer(buf, count, ppos, text, n);
}

static const file_operations modtest_fops = {
    .owner = THIS_MODULE,
    .read = modtest_read,
};

static miscdevice modtest_dev = {
    .minor = 240,
    .name = "modtest",
    .fops = &modtest_fops,
};

static int __init modtest_user_init(void)
{
    printk(KERN_INFO "modtest_user: weak %s, first sum %d\n", modtest_nobody_exports ? "resolved" : "null",
           modtest_base_add(a, b));
    return misc_register(&modtest_dev);
}

static void __exit modtest_user_exit(void)
{
    misc_deregister(&modtest_dev);
}

module_init(modtest_user_init);
module_exit(modtest_user_exit);
