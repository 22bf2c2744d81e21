// The selection against changes of the console under it: a resize moves
// every cell, and a freed console takes its screen buffer with it, so the
// marked cells and the pointer mark are undone first.
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <asm/uaccess.h>
#include "../../../drivers/tty/vt/vt_internal.h"

namespace {

struct selection_request {
    u16 xs, ys, xe, ye, mode;
};

int select(vc_data* vc, selection_request req)
{
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    console_lock();
    int r = set_selection(&req, vc->port.tty);
    console_unlock();
    set_fs(fs);
    return r;
}

u16 attr_at(vc_data* vc, int row, int col)
{
    return vc->vc_screenbuf[row * vc->vc_cols + col] >> 8;
}

KTEST_STAGE(KTEST_LATE, vt_selection, resize_undoes_the_marked_cells)
{
    vc_data* vc = vc_cons[fg_console].d;
    unsigned int cols = vc->vc_cols, rows = vc->vc_rows;
    console_lock();
    for (int c = 0; c < 3; c++)
        vc->vc_screenbuf[cols + c] = 0x0741 + c;  // "ABC" on row 1
    console_unlock();
    KEXPECT_EQ(select(vc, {1, 2, 3, 2, 0}), 0);
    KEXPECT_EQ(attr_at(vc, 1, 0), 0x70);
    console_lock();
    KEXPECT_EQ(vc_resize(vc, cols + 20, rows), 0);
    // The text keeps its place and loses the mark; no stray cell of the
    // new buffer is inverted.
    KEXPECT_FALSE(vc_is_sel(vc));
    for (int c = 0; c < 3; c++) {
        KEXPECT_EQ(vc->vc_screenbuf[(cols + 20) + c] & 0xff, 0x41 + c);
        KEXPECT_EQ(attr_at(vc, 1, c), 0x07);
    }
    for (unsigned int c = cols; c < cols + 20; c++)
        KEXPECT_EQ(vc->vc_screenbuf[c], vc->vc_video_erase_char);
    KEXPECT_EQ(vc_resize(vc, cols, rows), 0);
    console_unlock();
}

KTEST_STAGE(KTEST_LATE, vt_selection, freed_console_leaves_no_pointer_mark)
{
    console_lock();
    KASSERT_EQ(vc_allocate(7), 0);
    vc_data* vc7 = vc_cons[7].d;
    vc_data* vc0 = vc_cons[fg_console].d;
    complete_change_console(vc7);
    console_unlock();
    // Mode 3 marks the pointer on the shown console.
    KEXPECT_EQ(select(vc7, {4, 4, 4, 4, 3}), 0);
    KEXPECT_TRUE(sel_cons == vc7);
    console_lock();
    complete_change_console(vc0);
    vc_deallocate(7);
    KEXPECT_TRUE(sel_cons != vc7);
    console_unlock();
    // A new selection on the shown console must not touch the freed one.
    KEXPECT_EQ(select(vc0, {1, 1, 1, 1, 4}), 0);
}

}  // namespace
