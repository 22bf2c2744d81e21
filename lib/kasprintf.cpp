// Formatting into freshly allocated memory.
#include <drelm/sprintf.h>
#include <drelm/slab.h>

extern "C" {

// Runs the formatter twice over the same arguments: once to learn the
// length, then into the new buffer.
char* kvasprintf(gfp_t gfp, const char* fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    unsigned int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    char* p = static_cast<char*>(__kmalloc(len + 1, gfp));
    if (!p)
        return nullptr;
    vsnprintf(p, len + 1, fmt, ap);
    return p;
}

char* kasprintf(gfp_t gfp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

}  // extern "C"
