// FUSE's copy of a reply out of the daemon's pipe: a full page the copy may
// take for the page cache, but which cannot go there, is copied instead and
// goes back to the pipe as it came.
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/pagemap.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/string.h>
#include "../../../fs/fuse/fuse_i.h"

namespace {

// The buffers write() puts in a pipe: taken when nobody else holds the page.
constexpr pipe_buf_operations written_buf_ops = {
    .can_merge = 1,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

}  // namespace

KTEST_STAGE(KTEST_LATE, fuse_copy, a_refused_page_is_copied_and_left_unmarked)
{
    // A page a daemon wrote into its pipe that may not enter the cache: it
    // carries a mark no page of the cache may come with (an error, here).
    page* piped = alloc_page(GFP_KERNEL);
    page* cached = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(piped && cached);
    memset(page_address(piped), 'd', PAGE_SIZE);
    memset(page_address(cached), 0, PAGE_SIZE);
    SetPageError(piped);
    pipe_buffer buf = {};
    buf.page = piped;
    buf.len = PAGE_SIZE;
    buf.ops = &written_buf_ops;

    fuse_copy_state cs = {};
    cs.pipebufs = &buf;
    cs.nr_segs = 1;
    cs.move_pages = 1;
    page* target = cached;
    KEXPECT_EQ(fuse_copy_page(&cs, &target, 0, PAGE_SIZE, 0), 0);
    fuse_copy_finish(&cs);

    // The data were copied into the page the reply was meant for ...
    KEXPECT_TRUE(target == cached);
    const char* got = static_cast<const char*>(page_address(cached));
    KEXPECT_TRUE(got[0] == 'd' && got[PAGE_SIZE - 1] == 'd');
    // ... and the pipe's page is as it was: not locked, and not marked up
    // to date as if it were a page of the cache filled by a read.
    KEXPECT_FALSE(PageLocked(piped));
    KEXPECT_FALSE(PageUptodate(piped));
    KEXPECT_EQ(page_count(piped), 1);

    ClearPageError(piped);
    buf.ops->release(nullptr, &buf);
    __free_page(cached);
}
