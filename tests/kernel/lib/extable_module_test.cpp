// A module's exception table trimmed of its start-up code entries.
#include <drelm/ktest.h>
#include <drelm/extable.h>
#include <drelm/module.h>
#include <drelm/string.h>

namespace {

struct trim_case {
    const char* what;
    unsigned int count;        // entries of the table below used
    unsigned long init_start;
    unsigned int init_size;
    unsigned int first;        // expected first entry left
    unsigned int left;         // expected count left
};

const exception_table_entry table[] = {
    {0xC0001000, 0}, {0xC0001008, 0}, {0xC0800000, 0}, {0xC0802000, 0}, {0xC0803ffc, 0},
};

const trim_case cases[] = {
    {"init area holds the first two", 5, 0xC0001000, 0x1000, 2, 3},
    {"init area holds the last two", 5, 0xC0802000, 0x2000, 0, 3},
    // The last entry sits exactly at the end of the area, so nothing goes;
    // one byte more and both of the last two go.
    {"end of the init area is exclusive", 5, 0xC0802000, 0x1ffc, 0, 5},
    {"last byte of the init area", 5, 0xC0802000, 0x1ffd, 0, 3},
    {"every entry is start-up code", 5, 0xC0000000, 0x01000000, 5, 0},
    {"nothing in the init area", 5, 0xD0000000, 0x1000, 0, 5},
    {"no start-up code at all", 5, 0, 0, 0, 5},
    {"empty table", 0, 0xC0000000, 0x01000000, 0, 0},
    // Only the two ends are trimmed: a sorted table cannot have start-up
    // entries in its middle unless the area lies between core entries.
    {"area strictly inside the table", 5, 0xC0800000, 0x1000, 0, 5},
};

}  // namespace

KTEST(extable, module_trim_init)
{
    for (const trim_case& c : cases) {
        module m;
        memset(&m, 0, sizeof(m));
        m.extable = const_cast<exception_table_entry*>(table);
        m.num_exentries = c.count;
        m.module_init = (void*)c.init_start;
        m.init_size = c.init_size;
        trim_init_extable(&m);
        if (m.num_exentries != c.left || (c.left && m.extable != &table[c.first]))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: %u entries from %d left, expected %u from %u", c.what,
                       m.num_exentries, (int)(m.extable - table), c.left, c.first);
    }
}
