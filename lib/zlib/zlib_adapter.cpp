// The kernel's interface to the zlib library.  A work area holds the
// library's stream record followed by an arena from which the library's
// own allocations are served; freeing the work area frees everything.
#include <drelm/zlib.h>
#include <drelm/kernel.h>
#include <drelm/string.h>

#include <stddef.h>
#include <limits.h>
namespace zlib_lib {
#undef Z_OK
#undef Z_STREAM_END
#undef Z_NEED_DICT
#undef Z_ERRNO
#undef Z_STREAM_ERROR
#undef Z_DATA_ERROR
#undef Z_MEM_ERROR
#undef Z_BUF_ERROR
#undef Z_VERSION_ERROR
#include "zlib.h"
}  // namespace zlib_lib

// The library's init macros name an unqualified z_stream, which here is
// the kernel's record: its entry points are called directly instead.
extern "C" {
extern const unsigned int zlib_glue_deflate_state_size;
extern const unsigned int zlib_glue_inflate_state_size;
}

namespace {

constexpr size_t ARENA_ALIGN = 8;

// The head of every work area.
struct zlib_work {
    zlib_lib::z_stream zs;
    size_t size;  // of the arena
    size_t used;
    unsigned char arena[] __aligned(ARENA_ALIGN);
};

constexpr size_t round_up_arena(size_t n) { return (n + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1); }

zlib_lib::voidpf arena_alloc(zlib_lib::voidpf opaque, zlib_lib::uInt items, zlib_lib::uInt size)
{
    zlib_work* w = static_cast<zlib_work*>(opaque);
    if (size && items > UINT_MAX / size)
        return nullptr;
    size_t n = round_up_arena((size_t)items * size);
    if (n > w->size - w->used)
        return nullptr;
    void* p = w->arena + w->used;
    w->used += n;
    return p;
}

// Everything goes with the work area.
void arena_free(zlib_lib::voidpf, zlib_lib::voidpf) {}

size_t deflate_arena_size(int windowBits, int memLevel)
{
    if (windowBits < 0)
        windowBits = -windowBits;
    if (windowBits == 8)
        windowBits = 9;
    size_t w_size = 1u << windowBits;
    size_t hash_size = 1u << (memLevel + 7);
    size_t lit_bufsize = 1u << (memLevel + 6);
    return round_up_arena(zlib_glue_deflate_state_size) + round_up_arena(w_size * 2) +
           round_up_arena(w_size * 2) + round_up_arena(hash_size * 2) + round_up_arena(lit_bufsize * 4);
}

size_t inflate_arena_size(bool with_window)
{
    return round_up_arena(zlib_glue_inflate_state_size) + (with_window ? round_up_arena(1u << MAX_WBITS) : 0);
}

zlib_work* work_of(z_streamp strm) { return static_cast<zlib_work*>(strm->state); }

// Hands the caller's fields to the library, runs op, and hands them back.
template <typename Op>
int run(z_streamp strm, Op op)
{
    if (!strm || !strm->state)
        return Z_STREAM_ERROR;
    zlib_lib::z_stream& zs = work_of(strm)->zs;
    zs.next_in = const_cast<zlib_lib::Bytef*>(strm->next_in);
    zs.avail_in = strm->avail_in;
    zs.next_out = strm->next_out;
    zs.avail_out = strm->avail_out;
    int ret = op(&zs);
    strm->next_in = zs.next_in;
    strm->avail_in = zs.avail_in;
    strm->total_in = zs.total_in;
    strm->next_out = zs.next_out;
    strm->avail_out = zs.avail_out;
    strm->total_out = zs.total_out;
    strm->msg = zs.msg;
    strm->data_type = zs.data_type;
    strm->adler = zs.adler;
    return ret;
}

// Lays out a new work area; the arena is whatever follows the head, up to
// the size the caller stated or the full size of the stream's kind.
zlib_work* start_work(z_streamp strm, size_t arena_size)
{
    if (!strm || !strm->workspace)
        return nullptr;
    if (strm->workspace_size) {
        if (strm->workspace_size < sizeof(zlib_work))
            return nullptr;
        arena_size = min(arena_size, strm->workspace_size - sizeof(zlib_work));
    }
    zlib_work* w = static_cast<zlib_work*>(strm->workspace);
    memset(&w->zs, 0, sizeof(w->zs));
    w->size = arena_size;
    w->used = 0;
    w->zs.zalloc = arena_alloc;
    w->zs.zfree = arena_free;
    w->zs.opaque = w;
    strm->state = w;
    strm->msg = nullptr;
    strm->total_in = strm->total_out = 0;
    return w;
}

}  // namespace

extern "C" {

int zlib_deflate_workspacesize(int windowBits, int memLevel)
{
    return sizeof(zlib_work) + deflate_arena_size(windowBits, memLevel);
}

int zlib_inflate_workspacesize(void) { return sizeof(zlib_work) + inflate_arena_size(true); }

int zlib_inflate_statesize(void) { return sizeof(zlib_work) + inflate_arena_size(false); }

int zlib_deflateInit2(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy)
{
    if (memLevel < 1 || memLevel > MAX_MEM_LEVEL)
        return Z_STREAM_ERROR;
    zlib_work* w = start_work(strm, deflate_arena_size(windowBits, memLevel));
    if (!w)
        return Z_STREAM_ERROR;
    int ret = zlib_lib::deflateInit2_(&w->zs, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                                      (int)sizeof(zlib_lib::z_stream));
    if (ret != Z_OK)
        strm->state = nullptr;
    return ret;
}

int zlib_deflate(z_streamp strm, int flush)
{
    return run(strm, [flush](zlib_lib::z_stream* zs) { return zlib_lib::deflate(zs, flush); });
}

int zlib_deflateReset(z_streamp strm)
{
    return run(strm, [](zlib_lib::z_stream* zs) { return zlib_lib::deflateReset(zs); });
}

int zlib_deflateEnd(z_streamp strm)
{
    int ret = run(strm, [](zlib_lib::z_stream* zs) { return zlib_lib::deflateEnd(zs); });
    if (strm)
        strm->state = nullptr;
    return ret;
}

// With a work area of only zlib_inflate_statesize(), a stream that needs
// a window of its own fails cleanly with Z_MEM_ERROR.
int zlib_inflateInit2(z_streamp strm, int windowBits)
{
    zlib_work* w = start_work(strm, inflate_arena_size(true));
    if (!w)
        return Z_STREAM_ERROR;
    int ret = zlib_lib::inflateInit2_(&w->zs, windowBits, ZLIB_VERSION, (int)sizeof(zlib_lib::z_stream));
    if (ret != Z_OK)
        strm->state = nullptr;
    return ret;
}

int zlib_inflate(z_streamp strm, int flush)
{
    return run(strm, [flush](zlib_lib::z_stream* zs) { return zlib_lib::inflate(zs, flush); });
}

int zlib_inflateReset(z_streamp strm)
{
    return run(strm, [](zlib_lib::z_stream* zs) { return zlib_lib::inflateReset(zs); });
}

int zlib_inflateEnd(z_streamp strm)
{
    int ret = run(strm, [](zlib_lib::z_stream* zs) { return zlib_lib::inflateEnd(zs); });
    if (strm)
        strm->state = nullptr;
    return ret;
}

}  // extern "C"
