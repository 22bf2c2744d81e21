/* Loaded into the emulator (LD_PRELOAD) by image_input.py: the file named
   by IMAGE_CUT_PATH is cut to its first page right after the emulator maps
   it, as a copy written over the image while the emulator starts does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    void* (*real)(void*, size_t, int, int, int, off_t) =
        (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    void* p = real(addr, length, prot, flags, fd, offset);
    const char* path = getenv("IMAGE_CUT_PATH");
    if (p != MAP_FAILED && path && fd >= 0 && prot == PROT_READ) {
        int w = open(path, O_WRONLY);
        if (w >= 0) {
            if (ftruncate(w, 4096) != 0)
                abort();
            close(w);
        }
    }
    return p;
}
