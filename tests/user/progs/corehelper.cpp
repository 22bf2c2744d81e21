// A core-pattern pipe helper: stores the core image from its standard
// input in /pipecore and its arguments, space-separated, in /pipeargs.
#include "../rt/utest.h"

using namespace utest;

int main(int argc, char** argv, char**)
{
    int out = open("/pipecore", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    static char buf[4096];
    for (;;) {
        int n = read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        write(out, buf, n);
    }
    close(out);
    out = open("/pipeargs", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int i = 0; i < argc; i++) {
        if (i)
            write(out, " ", 1);
        write(out, argv[i], strlen(argv[i]));
    }
    close(out);
    return 0;
}
