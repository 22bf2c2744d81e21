// Recognising compressed archive members by their first two bytes.
#include <drelm/decompress.h>
#include <drelm/init.h>
#include <drelm/string.h>

// Matches a buffer's first two bytes against a fixed table and returns that format's decompressor
// and, on request, its name. A recognised format with no decompressor gives a name with nullptr,
// which unpack_to_rootfs reports as "not configured" rather than as junk.
struct compress_format {
    unsigned char magic[2];
    const char* name;
    decompress_fn decompressor;
};

static const compress_format compressed_formats[] __initconst = {
    {{0x1f, 0x8b}, "gzip", gunzip}, {{0x1f, 0x9e}, "gzip", gunzip}, {{0x42, 0x5a}, "bzip2", nullptr},
    {{0x5d, 0x00}, "lzma", nullptr}, {{0xfd, 0x37}, "xz", unxz},     {{0x89, 0x4c}, "lzo", nullptr},
    {{0, 0}, nullptr, nullptr},
};

extern "C" decompress_fn __init decompress_method(const char* inbuf, long len, const char** name)
{
    // *name is left untouched here, so callers must preset it.
    if (len < 2)
        return nullptr;

    const compress_format* cf;
    for (cf = compressed_formats; cf->name; cf++)
        if (!memcmp(inbuf, cf->magic, 2))
            break;
    if (name)
        *name = cf->name;
    return cf->decompressor;
}
