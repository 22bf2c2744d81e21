// Screen internals of the virtual terminals: resizing (which rows are
// kept), the kernel-message console (wrapping, redirection), scrolling and
// cursor-placement limits, the soft cursor seen through the screen-memory
// reads, attributes of a monochrome console, and handing consoles over to
// another screen driver.
#include <drelm/console.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include "../../../drivers/tty/vt/vt_internal.h"

namespace {

vc_data* get(int n)
{
    console_lock();
    int err = vc_allocate(n);
    console_unlock();
    return err ? nullptr : vc_cons[n].d;
}

u16 glyph_at(vc_data* vc, int row, int col)
{
    return vc->vc_screenbuf[row * vc->vc_cols + col] & 0xff;
}

KTEST_STAGE(KTEST_LATE, vt_screen, resize_keeps_rows_around_the_cursor)
{
    vc_data* vc = get(5);
    KASSERT_TRUE(vc != nullptr);
    KEXPECT_EQ(vc->vc_complement_mask, 0x7700);
    static const struct {
        unsigned int old_rows, new_rows, cursor_row, first_kept, new_cursor_row;
    } cases[] = {
        {50, 25, 40, 25, 15},
        {50, 25, 20, 0, 20},
        {100, 25, 30, 18, 12},
        {25, 50, 10, 0, 10},
    };
    for (const auto& c : cases) {
        console_lock();
        KEXPECT_EQ(vc_resize(vc, 80, c.old_rows), 0);
        for (unsigned int r = 0; r < c.old_rows; r++)
            vc->vc_screenbuf[r * 80] = 0x0700 | r;
        gotoxy(vc, 3, c.cursor_row);
        KEXPECT_EQ(vc_resize(vc, 80, c.new_rows), 0);
        KEXPECT_EQ(vc->vc_rows, c.new_rows);
        KEXPECT_EQ(glyph_at(vc, 0, 0), c.first_kept);
        KEXPECT_EQ(vc->vc_y, c.new_cursor_row);
        console_unlock();
    }
    console_lock();
    u16* buf = vc->vc_screenbuf;
    KEXPECT_EQ(vc_resize(vc, 80, 50), 0);
    KEXPECT_TRUE(vc->vc_screenbuf == buf);  // same size: untouched
    KEXPECT_EQ(vc_resize(vc, 0, 25), 0);
    KEXPECT_EQ(vc->vc_cols, 80u);
    KEXPECT_EQ(vc_resize(vc, 32768, 25), -EINVAL);
    KEXPECT_EQ(vc_resize(vc, 100, 30), 0);
    // Narrowing cuts rows; widening pads them with the erase cell.
    vc->vc_screenbuf[99] = 0x0741;
    KEXPECT_EQ(vc_resize(vc, 80, 25), 0);
    KEXPECT_EQ(vc_resize(vc, 90, 25), 0);
    KEXPECT_EQ(vc->vc_screenbuf[85], vc->vc_video_erase_char);
    KEXPECT_EQ(vc_resize(vc, 80, 25), 0);
    vc_deallocate(5);
    console_unlock();
}

KTEST_STAGE(KTEST_LATE, vt_screen, kernel_messages)
{
    // The serial line is the log's console here; the screen's console
    // record is called directly.
    console* con = &vt_console_driver;
    vc_data* vc = get(6);
    KASSERT_TRUE(vc != nullptr);
    console_lock();
    reset_terminal(vc, 1);
    console_unlock();
    // Messages go to console 7 once redirected there.
    int old = vt_kmsg_redirect(7);
    char line[100];
    for (int i = 0; i < 85; i++)
        line[i] = 'a' + i % 26;
    line[85] = '\n';
    con->write(con, line, 86);
    con->write(con, "next\n", 5);
    vt_kmsg_redirect(old);
    // A line longer than the screen wraps at the last column.
    KEXPECT_EQ(glyph_at(vc, 0, 0), 'a');
    KEXPECT_EQ(glyph_at(vc, 0, 79), 'a' + 79 % 26);
    KEXPECT_EQ(glyph_at(vc, 1, 0), 'a' + 80 % 26);
    KEXPECT_EQ(glyph_at(vc, 1, 4), 'a' + 84 % 26);
    KEXPECT_EQ(glyph_at(vc, 2, 0), 'n');
    KEXPECT_EQ(vc->vc_y, 3u);
    console_lock();
    vc_deallocate(6);
    console_unlock();
}

KTEST_STAGE(KTEST_LATE, vt_screen, scrolling_and_cursor_limits)
{
    vc_data* vc = get(7);
    KASSERT_TRUE(vc != nullptr);
    console_lock();
    reset_terminal(vc, 1);
    for (unsigned int r = 0; r < 25; r++)
        vc->vc_screenbuf[r * 80] = 0x0700 | ('A' + r);
    // A count beyond the region scrolls all but one row of it.
    scrup(vc, 2, 6, 10);
    KEXPECT_EQ(glyph_at(vc, 2, 0), 'F');
    KEXPECT_EQ(glyph_at(vc, 3, 0), ' ');
    KEXPECT_EQ(glyph_at(vc, 6, 0), 'G');
    scrdown(vc, 0, 3, 0);
    KEXPECT_EQ(glyph_at(vc, 0, 0), 'A');
    scrup(vc, 5, 30, 1);  // a region past the screen: nothing
    KEXPECT_EQ(glyph_at(vc, 6, 0), 'G');
    gotoxy(vc, -5, 3);
    KEXPECT_EQ(vc->vc_x, 0u);
    vc->vc_top = 4;
    vc->vc_bottom = 10;
    vc->vc_decom = 1;
    gotoxy(vc, 2, 1);
    KEXPECT_EQ(vc->vc_y, 4u);
    gotoxy(vc, 2, 40);
    KEXPECT_EQ(vc->vc_y, 9u);
    gotoxay(vc, 0, 2);
    KEXPECT_EQ(vc->vc_y, 6u);
    // Monochrome attributes.
    vc->vc_can_do_color = 0;
    KEXPECT_EQ(build_attr(vc, 7, 1, 1, 1, 1, 1), 0x8f);
    vc->vc_can_do_color = 1;
    KEXPECT_EQ(build_attr(vc, 0x07, 2, 0, 0, 1, 0), 0x78);
    vc_deallocate(7);
    console_unlock();
}

KTEST_STAGE(KTEST_LATE, vt_screen, soft_cursor_is_invisible_to_readers)
{
    vc_data* vc = vc_cons[fg_console].d;
    console_lock();
    gotoxy(vc, 10, 10);
    u16* pos = reinterpret_cast<u16*>(vc->vc_pos);
    *pos = 0x0741;
    vc->vc_cursor_type = 0x10 | (0x70 << 16);
    set_cursor(vc);
    KEXPECT_EQ(*pos, 0x7741);
    KEXPECT_EQ(vcs_scr_readw(vc, pos), 0x0741);
    hide_cursor(vc);
    KEXPECT_EQ(*pos, 0x0741);
    vc->vc_cursor_type = cur_default;
    console_unlock();
}

// The mouse-pointer mark is placed by byte offset and drawn at that cell's
// row and column; screen_glyph counts cells and sees the ninth glyph bit.
struct {
    int c, row, col;
} last_putc;
void recording_putc(vc_data*, int c, int row, int col) { last_putc = {c, row, col}; }

KTEST_STAGE(KTEST_LATE, vt_screen, pointer_mark_and_glyph_offsets)
{
    vc_data* vc = vc_cons[fg_console].d;
    console_lock();
    consw recording = *vc->vc_sw;
    recording.con_putc = recording_putc;
    const consw* old_sw = vc->vc_sw;
    vc->vc_sw = &recording;
    const int cell_nr = 2 * vc->vc_cols + 5;
    u16* cell = vc->vc_screenbuf + cell_nr;
    const u16 saved = *cell;
    *cell = 0x0741;

    last_putc = {-1, -1, -1};
    complement_pos(vc, 2 * cell_nr);
    KEXPECT_EQ(*cell, 0x0741 ^ vc->vc_complement_mask);
    KEXPECT_EQ(last_putc.row, 2);
    KEXPECT_EQ(last_putc.col, 5);
    last_putc = {-1, -1, -1};
    complement_pos(vc, -1);
    KEXPECT_EQ(*cell, 0x0741);
    KEXPECT_EQ(last_putc.c, 0x0741);
    KEXPECT_EQ(last_putc.row, 2);
    KEXPECT_EQ(last_putc.col, 5);

    KEXPECT_EQ(screen_glyph(vc, cell_nr), 0x41);
    KEXPECT_TRUE(screen_pos(vc, cell_nr, 0) == cell);
    vc->vc_hi_font_mask = 0x100;
    *cell = 0x0941;
    KEXPECT_EQ(screen_glyph(vc, cell_nr), 0x141);
    vc->vc_hi_font_mask = 0;

    *cell = saved;
    vc->vc_sw = old_sw;
    console_unlock();
}

// A screen driver of the test's own, drawing nothing.
const char* test_startup() { return "test device"; }
void test_init(vc_data* vc, int init)
{
    vc->vc_can_do_color = 1;
    if (init) {
        vc->vc_cols = 80;
        vc->vc_rows = 25;
    }
}
void nop_deinit(vc_data*) {}
void nop_clear(vc_data*, int, int, int, int) {}
void nop_putc(vc_data*, int, int, int) {}
void nop_putcs(vc_data*, const unsigned short*, int, int, int) {}
void nop_cursor(vc_data*, int) {}
int nop_scroll(vc_data*, int, int, int, int) { return 0; }
int nop_switch(vc_data*) { return 0; }
int nop_blank(vc_data*, int, int) { return 0; }

const consw test_con = {
    .con_startup = test_startup,
    .con_vc_init = test_init,
    .con_deinit = nop_deinit,
    .con_clear = nop_clear,
    .con_putc = nop_putc,
    .con_putcs = nop_putcs,
    .con_cursor = nop_cursor,
    .con_scroll = nop_scroll,
    .con_switch = nop_switch,
    .con_blank = nop_blank,
};

KTEST_STAGE(KTEST_LATE, vt_screen, screen_driver_binding)
{
    KEXPECT_EQ(register_con_driver(&test_con, 0, MAX_NR_CONSOLES - 1), 0);
    KEXPECT_EQ(register_con_driver(&test_con, 0, MAX_NR_CONSOLES - 1), -EBUSY);
    KEXPECT_EQ(take_over_console(&test_con, 0, 4, 0), 0);
    KEXPECT_EQ(con_is_bound(&test_con), 1);
    KEXPECT_TRUE(vc_cons[0].d->vc_sw == &test_con);
    vc_data* vc = get(5);
    KASSERT_TRUE(vc != nullptr);
    KEXPECT_TRUE(vc->vc_sw == &dummy_con);
    // A bound driver cannot go; once the consoles are back it can.
    KEXPECT_EQ(unregister_con_driver(&test_con), -ENODEV);
    KEXPECT_EQ(take_over_console(&dummy_con, 0, 4, 0), 0);
    KEXPECT_EQ(unregister_con_driver(&test_con), 0);
    KEXPECT_EQ(unregister_con_driver(&dummy_con), -ENODEV);
    console_lock();
    vc_deallocate(5);
    console_unlock();
}

}  // namespace
