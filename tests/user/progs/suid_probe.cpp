// A set-uid-root program for the capability tests: its exit status says
// what the program load gave it (0: uid 0 effective with every capability
// of the caller's bounding set, 1: no capabilities, 2: anything else).
#include "keys_common.h"

int main(int, char**, char**)
{
    struct {
        u32 version;
        int pid;
    } hdr = {0x20080522, 0};
    struct {
        u32 effective, permitted, inheritable;
    } data[2];
    if (sys(knr::capget, (long)&hdr, (long)data) != 0)
        return 3;
    long euid = sys(4049);
    if (euid == 0 && data[0].effective == 0xffffffff && data[1].effective == 0x1f)
        return 0;
    if (data[0].effective == 0 && data[1].effective == 0 && data[0].permitted == 0)
        return 1;
    return 2;
}
