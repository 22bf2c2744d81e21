// The initial host-name namespace: the names uname reports.
#include <drelm/utsname.h>

extern "C" {
extern user_namespace init_user_ns;

uts_namespace init_uts_ns = {
    ATOMIC_INIT(2),
    {
        "Drelm",
        "(none)",
        "3.9.6",
        "#1 SMP Wed Mar 12 08:27:05 UTC 2014",
        "mips",
        "(none)",
    },
    &init_user_ns,
};
}
