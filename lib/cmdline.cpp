// Numbers and sizes in boot options.
#include <drelm/kstrtox.h>
#include <drelm/sprintf.h>

extern "C" {

// 0: no number; 1: a number ends the text; 2: a number and a comma;
// 3: a number followed by "-" (the start of a range; the cursor stays on it).
int get_option(char** str, int* pint)
{
    char* cur = *str;
    if (!cur || !*cur)
        return 0;
    *pint = simple_strtol(cur, str, 0);
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

// Element 0 receives the count of numbers stored from element 1 on.  A
// range "a-b" stores a up to b - 1 here; b is read by the next pass.  A
// range that would run past the array fills what is left and ends the parse.
char* get_options(const char* str, int nints, int* ints)
{
    char* cur = const_cast<char*>(str);
    int i = 1;

    while (i < nints) {
        int res = get_option(&cur, ints + i);
        if (res == 0)
            break;
        if (res == 3) {
            int lower = ints[i];
            cur++;
            int upper = simple_strtol(cur, nullptr, 0);
            if (upper < lower)
                break;
            long long span = (long long)upper - lower;
            if (span > nints - i) {
                for (int x = lower; i < nints; x++)
                    ints[i++] = x;
                break;
            }
            for (int x = lower; x < upper; x++)
                ints[i++] = x;
            // The upper bound itself is the next pass's number.
            continue;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return cur;
}

unsigned long long memparse(const char* ptr, char** retptr)
{
    char* endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    switch (*endptr) {
    case 'G':
    case 'g':
        ret <<= 30;
        endptr++;
        break;
    case 'M':
    case 'm':
        ret <<= 20;
        endptr++;
        break;
    case 'K':
    case 'k':
        ret <<= 10;
        endptr++;
        break;
    default:
        break;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

}  // extern "C"
