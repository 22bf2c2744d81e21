// Directory notification.  The fcntl call that registers a watch is not
// part of the system yet, so no open file carries one and a descriptor's
// close has nothing to remove.
#include <drelm/fs.h>

extern "C" void dnotify_flush(file* filp, void* id)
{
    (void)filp, (void)id;
}
