// Architecture start-up: the processor, the firmware, the memory map and the
// command line in force.
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/string.h>

extern "C" {
void prom_init(void);
void cpu_probe(void);
void cpu_report(void);
void parse_early_param(void);
extern const char builtin_cmdline[];
}

static char command_line[COMMAND_LINE_SIZE] __initdata;

extern "C" void __init setup_arch(char** cmdline_p)
{
    cpu_probe();
    prom_init();
    // setup_early_printk();
    cpu_report();
    // conswitchp = &dummy_con;
    // plat_mem_setup();
    // arch_mem_addpart(...) for the image and the start-up memory.
    // pr_info("Determined physical RAM map:\n"); print_memory_map();

    strlcpy(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;

    parse_early_param();
    // bootmem_init(); sparse_init(); paging_init();
    // resource_init();
    // plat_smp_setup(); cpu_cache_init();
}
