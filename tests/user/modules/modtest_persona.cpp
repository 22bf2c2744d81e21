// A loadable module that serves an execution domain (personality 0x42):
// every task in the domain holds a reference on the module.
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/personality.h>

// System calls of a foreign convention: the domain serves none.
static void persona_handler(int, pt_regs*) {}

static exec_domain persona_domain = {
    .name = "modtest",
    .handler = persona_handler,
    .pers_low = 0x42,
    .pers_high = 0x42,
    .module = THIS_MODULE,
};

static int __init modtest_persona_init(void) { return register_exec_domain(&persona_domain); }

static void __exit modtest_persona_exit(void) { unregister_exec_domain(&persona_domain); }

module_init(modtest_persona_init);
module_exit(modtest_persona_exit);
