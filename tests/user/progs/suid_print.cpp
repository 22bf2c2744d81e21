// A set-uid-root program for the tests of writes made for someone else: it
// writes its argument to its standard output in one write, "\xNN" standing
// for the byte NN so that binary requests pass.  Its exit status is 0 when
// the whole argument was written, the error number when the write failed,
// 254 for a short write and 253 without an argument.
#include "../rt/ulib.h"

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char out[4096];

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc != 2)
        return 253;
    size_t n = 0;
    for (const char* p = argv[1]; *p && n < sizeof out; n++) {
        int hi, lo;
        if (p[0] == '\\' && p[1] == 'x' && (hi = hex_digit(p[2])) >= 0 && (lo = hex_digit(p[3])) >= 0) {
            out[n] = (char)(hi << 4 | lo);
            p += 4;
        } else {
            out[n] = *p++;
        }
    }
    ssize_t w = write(1, out, n);
    if (w < 0)
        return (int)-w;
    return (size_t)w == n ? 0 : 254;
}
