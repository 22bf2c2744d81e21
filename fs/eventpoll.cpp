// epoll.  Files join an epoll set only through epoll_ctl, which is not part
// of the system yet; the final release of a file calls in here only when
// its f_epoll_links list is non-empty, which cannot happen until then.
#include <drelm/bug.h>
#include <drelm/fs.h>

extern "C" void eventpoll_release_file(file* f)
{
    WARN_ON(!list_empty(&f->f_epoll_links));
}
