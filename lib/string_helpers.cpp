// Human-readable sizes.
#include <drelm/string_helpers.h>
#include <drelm/math64.h>
#include <drelm/sprintf.h>

namespace {

const char* const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", nullptr};
const char* const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", nullptr};
const char* const* const units_str[] = {units_10, units_2};
const unsigned int divisor[] = {1000, 1024};

}  // namespace

extern "C" int string_get_size(u64 size, string_size_units units, char* buf, int len)
{
    char fraction[8] = "";
    int i = 0;
    unsigned int d = divisor[units];

    if (size >= d) {
        u32 remainder = 0;
        while (size >= d && units_str[units][i]) {
            remainder = do_div(size, d);
            i++;
        }
        int decimals = size < 10 ? 2 : size < 100 ? 1 : 0;
        if (decimals) {
            snprintf(fraction, sizeof(fraction), ".%03u", remainder * 1000 / d);
            fraction[decimals + 1] = '\0';
        }
    }
    snprintf(buf, len, "%llu%s %s", (unsigned long long)size, fraction, units_str[units][i]);
    return 0;
}
