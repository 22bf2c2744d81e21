// The memory summary: free areas, then the page frames of every node
// counted as reserved, shared or not shared.  Takes no locks.
#include <drelm/oops.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>

extern "C" void show_mem(unsigned int filter)
{
    unsigned long total = 0, reserved = 0, shared = 0, nonshared = 0;

    printk("Mem-Info:\n");
    show_free_areas(filter);

    for (pgdat* pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat)) {
        unsigned long pfn = pgdat->first_pfn;
        unsigned long end = pfn + pgdat->frames_spanned;
        for (; pfn < end; pfn++) {
            if (!pfn_valid(pfn))
                continue;
            page* p = pfn_to_page(pfn);
            total++;
            if (PageReserved(p)) {
                reserved++;
                continue;
            }
            int count = page_count(p);
            if (count == 1)
                nonshared++;
            else if (count > 1)
                shared += count - 1;
        }
    }

    printk("%lu pages RAM\n", total);
    printk("%lu pages reserved\n", reserved);
    printk("%lu pages shared\n", shared);
    printk("%lu pages non-shared\n", nonshared);
}
