// The two passes over the boot command line and the initcall runner, seen
// from an image whose command line is
//   word0 rdinit=/rd word1 quiet loglevel=7 FOO=1 BAR=x FOO=2 mod.param=1
//   a.b initcall_debug reset_devices lpj=0x20000 init=/bin/foo a b
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/preempt.h>
#include <drelm/string.h>

extern "C" {
extern const char* argv_init[];
extern const char* envp_init[];
extern char* execute_command;
extern char* ramdisk_execute_command;
extern unsigned int reset_devices;
extern bool initcall_debug;
extern unsigned long preset_lpj;
extern unsigned long loops_per_jiffy;
}

// The early pass calls the handlers in command-line order.
KTEST(bootopts, quiet_then_loglevel_leaves_level_seven)
{
    KEXPECT_EQ(console_loglevel, 7);
}

// Words before "init=" are dropped; words after it become the program's
// arguments; options, module parameters and dotted words never reach it.
KTEST(bootopts, first_program_arguments)
{
    static const char* const expect[] = {"init", "a", "b"};
    for (unsigned i = 0; i < ARRAY_SIZE(expect); i++)
        KEXPECT_STREQ(argv_init[i], expect[i]);
    KEXPECT_EQ(argv_init[ARRAY_SIZE(expect)], nullptr);
    KEXPECT_STREQ(execute_command, "/bin/foo");
    KEXPECT_STREQ(ramdisk_execute_command, "/rd");
}

// A later word of the same name replaces the earlier entry in place.
KTEST(bootopts, first_program_environment)
{
    static const char* const expect[] = {"HOME=/", "TERM=drelm", "FOO=2", "BAR=x"};
    for (unsigned i = 0; i < ARRAY_SIZE(expect); i++)
        KEXPECT_STREQ(envp_init[i], expect[i]);
    KEXPECT_EQ(envp_init[ARRAY_SIZE(expect)], nullptr);
}

KTEST(bootopts, flags_and_core_parameters)
{
    KEXPECT_EQ(reset_devices, 1u);
    KEXPECT_TRUE(initcall_debug);
    KEXPECT_EQ(preset_lpj, 0x20000ul);
}

// A preset delay value skips the measurement.
KTEST_STAGE(KTEST_LATE, bootopts, preset_delay_value_is_used)
{
    KEXPECT_EQ(loops_per_jiffy, 0x20000ul);
}

static int initcall_fails(void) { return -5; }
static int initcall_not_present(void) { return -19; }
static int initcall_leaves_preemption_off(void)
{
    add_preempt_count(1);
    return 0;
}
static int initcall_leaves_interrupts_off(void)
{
    local_irq_disable();
    return 3;
}

// The runner returns the initcall's result and repairs what it left behind;
// its reports ("error code", "preemption imbalance", "disabled interrupts")
// are checked on the console.
KTEST_STAGE(KTEST_LATE, bootopts, initcall_runner_repairs_state)
{
    struct {
        initcall_t fn;
        int result;
    } const cases[] = {
        {initcall_fails, -5},
        {initcall_not_present, -19},
        {initcall_leaves_preemption_off, 0},
        {initcall_leaves_interrupts_off, 3},
    };
    int count = preempt_count();
    for (const auto& c : cases) {
        KEXPECT_EQ(do_one_initcall(c.fn), c.result);
        KEXPECT_EQ(preempt_count(), count);
        KEXPECT_FALSE(irqs_disabled());
    }
}
