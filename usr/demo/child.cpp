// The second program of the product image: started by init through fork and
// exec, it reports its identity and arguments and exits with a known code.
#include "../../tests/user/rt/ulib.h"

int main(int argc, char** argv, char**)
{
    printf("child: pid %d, parent %d, %d arguments:", getpid(), getppid(), argc);
    for (int i = 0; i < argc; i++)
        printf(" %s", argv[i]);
    printf("\n");
    return 42;
}
