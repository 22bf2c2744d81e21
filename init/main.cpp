// The start-up sequence: from the entry routine to the first program.
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/moduleparam.h>
#include <drelm/string.h>

extern "C" {
extern const char drelm_banner[];
void setup_arch(char** cmdline_p);
void trap_init(void);

// Firmware arguments, kept by the entry routine.
unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;
u32 vlb_handle __initdata, vlb_entry __initdata, vlb_seal __initdata;
unsigned long kernelsp[2];

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char* saved_command_line;
enum system_states system_state;
bool early_boot_irqs_disabled;
}

static char* static_command_line;
static char saved_command_line_buf[COMMAND_LINE_SIZE];
static char static_command_line_buf[COMMAND_LINE_SIZE];

static bool parameq(const char* a, const char* b)
{
    for (; *a || *b; a++, b++) {
        char x = *a == '-' ? '_' : *a;
        char y = *b == '-' ? '_' : *b;
        if (x != y)
            return false;
    }
    return true;
}

static int __init do_early_param(char* param, char* val, const char*)
{
    for (const setup_param* p = __setup_start; p < __setup_end; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0)
                printk(KERN_WARNING "Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

static void __init parse_early_options(char* cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, do_early_param);
}

extern "C" void __init parse_early_param(void)
{
    static bool done __initdata;
    static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;
    if (done)
        return;
    strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = true;
}

static void __init setup_command_line(char* command_line)
{
    saved_command_line = saved_command_line_buf;
    static_command_line = static_command_line_buf;
    strcpy(saved_command_line, boot_command_line);
    strcpy(static_command_line, command_line);
}

static int __init loglevel(char* str)
{
    int newlevel = 0;
    for (const char* p = str; p && *p >= '0' && *p <= '9'; p++)
        newlevel = newlevel * 10 + (*p - '0');
    if (!str || *str < '0' || *str > '9')
        return -EINVAL;
    console_loglevel = newlevel;
    return 0;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char*)
{
    console_loglevel = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char*)
{
    console_loglevel = 10;
    return 0;
}
early_param("debug", debug_kernel);

extern "C" __visible void __init start_kernel(void)
{
    char* command_line;

    local_irq_disable();
    early_boot_irqs_disabled = true;
    // tick_init(); set_cpu_online/active/present/possible(boot cpu)

    printk(KERN_NOTICE "%s", drelm_banner);
    setup_arch(&command_line);
    setup_command_line(command_line);
    // setup_nr_cpu_ids(); setup_per_cpu_areas(); smp_prepare_boot_cpu();
    // build_all_zonelists(nullptr, nullptr); page_alloc_init();

    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    parse_early_param();
    // parse_args("Booting kernel", static_command_line, __start___param, ..., unknown_bootoption);

    ktest_run_stage(KTEST_EARLY);

    // setup_log_buf(0); pidhash_init(); vfs_caches_init_early(); sort_main_extable();
    trap_init();
    // mm_init(); sched_init(); ... rest_init();
    ktest_finish();
    panic("start-up ends here: the scheduler is not built yet");
}
