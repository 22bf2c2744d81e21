// Console allocation and release, binding to the screen driver, terminal
// reset, resizing, redrawing and colour palettes.
#include "vt_internal.h"
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/pid.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/tty.h>
#include <asm/uaccess.h>

// Binds console num to the driver in con_driver_map, or to conswitchp when that entry is empty,
// and lets con_vc_init fill in the geometry. The console holds one module reference on its driver:
// the previous one is dropped here and a new one taken. A rebinding caller must therefore update
// the map entry first. A console fresh from kzalloc has a null vc_sw and drops nothing.
extern "C" void visual_init(vc_data* vc, int num, int init)
{
    const consw* sw = con_driver_map[num] ? con_driver_map[num] : conswitchp;
    if (vc->vc_sw)
        module_put(vc->vc_sw->owner);
    vc->vc_sw = sw;
    __module_get(sw->owner);
    vc->vc_num = num;
    vc->vc_display_fg = &master_display_fg;
    vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
    vc->vc_uni_pagedir = nullptr;
    vc->vc_hi_font_mask = 0;
    vc->vc_complement_mask = 0;
    vc->vc_can_do_color = 0;
    vc->vc_panic_force_write = false;
    vc->vc_sw->con_vc_init(vc, init);
    // A driver that left the mask at zero gets a default chosen by its colour ability, so this has
    // to follow con_vc_init. The copy below is what reset_terminal restores.
    if (!vc->vc_complement_mask)
        vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    vc->vc_s_complement_mask = vc->vc_complement_mask;
    // Each cell takes two bytes, so 80 columns by 25 rows gives 160 bytes a row and 4000 for the
    // screen.
    vc->vc_size_row = vc->vc_cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

extern "C" void reset_terminal(vc_data* vc, int do_clear)
{
    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    vc->vc_state = ESnormal;
    vc->vc_ques = 0;
    vc->vc_translate = set_translate(LAT1_MAP, vc);
    vc->vc_G0_charset = LAT1_MAP;
    vc->vc_G1_charset = GRAF_MAP;
    vc->vc_charset = 0;
    vc->vc_need_wrap = 0;
    vc->vc_report_mouse = 0;
    vc->vc_utf = default_utf8 ? 1 : 0;
    vc->vc_utf_count = 0;
    vc->vc_disp_ctrl = 0;
    vc->vc_toggle_meta = 0;
    vc->vc_decscnm = 0;
    vc->vc_decom = 0;
    vc->vc_decawm = 1;
    // An unset default of -1 also gives 1 here, because -1 & 1 is 1, so the cursor shows unless
    // the default is 0.
    vc->vc_deccm = global_cursor_default & 1;
    vc->vc_decim = 0;
    vt_reset_keyboard(vc->vc_num);
    vc->vc_cursor_type = cur_default;
    vc->vc_complement_mask = vc->vc_s_complement_mask;
    vc->vc_intensity = 1;
    vc->vc_italic = 0;
    vc->vc_underline = 0;
    vc->vc_blink = 0;
    vc->vc_reverse = 0;
    vc->vc_color = vc->vc_def_color;
    update_attr(vc);
    // One bit stands for each column, 32 to a word. 0x01010100 puts stops at columns 8, 16 and 24
    // but not at 0; the other seven words continue with 32, 40 and so on up to 248.
    vc->vc_tab_stop[0] = 0x01010100;
    for (int i = 1; i < 8; i++)
        vc->vc_tab_stop[i] = 0x01010101;
    vc->vc_bell_pitch = 750;
    vc->vc_bell_duration = 125;
    gotoxy(vc, 0, 0);
    save_cur(vc);
    if (do_clear)
        csi_J(vc, 2);
}

// Needs vc_screenbuf in place already, since set_origin and the optional clear work on the screen
// memory.
extern "C" void vc_init(vc_data* vc, unsigned int rows, unsigned int cols, int do_clear)
{
    vc->vc_cols = cols;
    vc->vc_rows = rows;
    vc->vc_size_row = cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
    set_origin(vc);
    vc->vc_pos = vc->vc_origin;
    reset_vc(vc);
    for (int j = 0, k = 0; j < 16; j++) {
        vc->vc_palette[k++] = default_red[j];
        vc->vc_palette[k++] = default_grn[j];
        vc->vc_palette[k++] = default_blu[j];
    }
    // Must be set before reset_terminal, which copies it into vc_color.
    vc->vc_def_color = 0x07;
    vc->vc_ulcolor = default_underline_color;
    vc->vc_itcolor = default_italic_color;
    vc->vc_halfcolor = 0x08;
    init_waitqueue_head(&vc->paste_wait);
    reset_terminal(vc, do_clear);
}

// Returns 0 at once for a console that already exists, so callers can use it to make sure of one.
// The console lock must be held.
extern "C" int vc_allocate(unsigned int currcons)
{
    WARN_CONSOLE_UNLOCKED();
    if (currcons >= MAX_NR_CONSOLES)
        return -ENXIO;
    if (vc_cons[currcons].d)
        return 0;
    auto* vc = static_cast<vc_data*>(kzalloc(sizeof(vc_data), GFP_KERNEL));
    if (!vc)
        return -ENOMEM;
    vc_cons[currcons].d = vc;
    tty_port_init(&vc->port);
    INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK);
    // Supplies vc_screenbuf_size, which the buffer allocation below depends on.
    visual_init(vc, currcons, 1);
    if (!*vc->vc_uni_pagedir_loc)
        con_set_default_unimap(vc);
    vc->vc_screenbuf = static_cast<u16*>(kmalloc(vc->vc_screenbuf_size, GFP_KERNEL));
    if (!vc->vc_screenbuf) {
        con_free_unimap(vc);
        module_put(vc->vc_sw->owner);
        tty_port_destroy(&vc->port);
        kfree(vc);
        vc_cons[currcons].d = nullptr;
        return -ENOMEM;
    }
    if (global_cursor_default == -1)
        global_cursor_default = 1;
    // The buffer comes from kmalloc with undefined contents, so the clear flag is set.
    vc_init(vc, vc->vc_rows, vc->vc_cols, 1);
    vcs_make_sysfs(currcons);
    vt_notifier_param param = {vc, 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_ALLOCATE, &param);
    return 0;
}

// Listeners are told while the console is still whole, and the driver's con_deinit runs before the
// module reference that keeps its code loaded is dropped.
extern "C" void vc_deallocate(unsigned int currcons)
{
    WARN_CONSOLE_UNLOCKED();
    if (!vc_cons_allocated(currcons))
        return;
    vc_data* vc = vc_cons[currcons].d;
    vt_notifier_param param = {vc, 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_DEALLOCATE, &param);
    vcs_remove_sysfs(currcons);
    sel_release_console(vc, true);
    vc->vc_sw->con_deinit(vc);
    put_pid(vc->vt_pid);
    vc->vt_pid = nullptr;
    module_put(vc->vc_sw->owner);
    kfree(vc->vc_screenbuf);
    vc->vc_screenbuf = nullptr;
    // Console 0 loses its buffer but keeps its structure and table entry.
    if (currcons) {
        con_free_unimap(vc);
        tty_port_destroy(&vc->port);
        kfree(vc);
        vc_cons[currcons].d = nullptr;
    }
}

// Keeps each cell's character and replaces its attributes with those of the erase character. With
// a mask of 0xff and an erase character of 0x0720, the cell 0x1f41 becomes 0x0741. A nonzero
// vc_hi_font_mask also preserves the bit that belongs to the glyph number.
extern "C" void clear_buffer_attributes(vc_data* vc)
{
    u16* p = reinterpret_cast<u16*>(vc->vc_origin);
    int count = vc->vc_screenbuf_size / 2;
    int mask = vc->vc_hi_font_mask | 0xff;
    for (; count > 0; count--, p++)
        scr_writew((scr_readw(p) & mask) | (vc->vc_video_erase_char & ~mask), p);
}

extern "C" int vc_do_resize(tty_struct* tty, vc_data* vc, unsigned int cols, unsigned int lines)
{
    WARN_CONSOLE_UNLOCKED();
    if (!vc)
        return -ENXIO;
    // The flag serves one request. It is cleared before the checks so that a rejected resize does
    // not leave it for the next caller.
    unsigned int user = vc->vc_resize_user;
    vc->vc_resize_user = 0;
    // With both sides at 32767 the buffer needs 2147352578 bytes, which still fits an unsigned
    // int.
    if (cols > 32767 || lines > 32767)
        return -EINVAL;
    unsigned int new_cols = cols ? cols : vc->vc_cols;
    unsigned int new_rows = lines ? lines : vc->vc_rows;
    unsigned int new_row_size = new_cols << 1;
    unsigned int new_screen_size = new_row_size * new_rows;
    if (new_cols == vc->vc_cols && new_rows == vc->vc_rows)
        return 0;
    // Allocating before anything is changed lets a failure leave the old screen as it was.
    auto* newscreen = static_cast<u16*>(kmalloc(new_screen_size ? new_screen_size : 2, GFP_USER));
    if (!newscreen)
        return -ENOMEM;

    unsigned int old_rows = vc->vc_rows, old_row_size = vc->vc_size_row;
    sel_release_console(vc, false);
    // The driver may refuse the size. It is asked before the console's fields change, so an error
    // only has to free the new buffer.
    if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_resize) {
        int err = vc->vc_sw->con_resize(vc, new_cols, new_rows, user);
        if (err) {
            kfree(newscreen);
            return err;
        }
    }
    vc->vc_rows = new_rows;
    vc->vc_cols = new_cols;
    vc->vc_size_row = new_row_size;
    vc->vc_screenbuf_size = new_screen_size;

    // Rows are copied up to the shorter width. Going from 80 to 100 columns copies 160 bytes and
    // leaves rrem at 40, which is 20 blank cells.
    unsigned int rlth = min(old_row_size, new_row_size);
    unsigned int rrem = new_row_size - rlth;
    unsigned long old_origin = vc->vc_origin;
    unsigned long new_origin = reinterpret_cast<unsigned long>(newscreen);
    unsigned long new_scr_end = new_origin + new_screen_size;
    // When the cursor row is cut off, the rows kept are those around it,
    // and the cursor keeps its place in the text.
    if (vc->vc_y >= new_rows) {
        unsigned int first;
        // Going from 50 rows to 25 with the cursor on row 40, 10 rows remain from the cursor down,
        // so the last 25 are kept and it moves to row 15. Going to 20 rows with it on row 25, the
        // copy starts at row 15 and it moves to row 10.
        if (old_rows - vc->vc_y <= new_rows)
            first = old_rows - new_rows;
        else
            first = vc->vc_y - new_rows / 2;
        old_origin += first * old_row_size;
        vc->vc_y -= first;
    }
    unsigned long end = old_origin + old_row_size * min(old_rows, new_rows);
    while (old_origin < end) {
        memcpy(reinterpret_cast<void*>(new_origin), reinterpret_cast<void*>(old_origin), rlth);
        if (rrem) {
            u16* p = reinterpret_cast<u16*>(new_origin + rlth);
            for (unsigned int i = 0; i < rrem / 2; i++)
                p[i] = vc->vc_video_erase_char;
        }
        old_origin += old_row_size;
        new_origin += new_row_size;
    }
    // A taller screen has rows with no old text behind them; these are blanked.
    if (new_scr_end > new_origin) {
        u16* p = reinterpret_cast<u16*>(new_origin);
        for (unsigned int i = 0; i < (new_scr_end - new_origin) / 2; i++)
            p[i] = vc->vc_video_erase_char;
    }
    kfree(vc->vc_screenbuf);
    vc->vc_screenbuf = newscreen;
    vc->vc_screenbuf_size = new_screen_size;
    set_origin(vc);
    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    gotoxy(vc, vc->vc_x, vc->vc_y);
    save_cur(vc);
    // The terminal is told after the console's fields hold the new size, since ws is filled from
    // them.
    if (tty) {
        winsize ws = {};
        ws.ws_row = vc->vc_rows;
        ws.ws_col = vc->vc_cols;
        ws.ws_ypixel = vc->vc_scan_lines;
        tty_do_resize(tty, &ws);
    }
    if (con_is_visible(vc))
        redraw_screen(vc, 0);
    vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num);
    return 0;
}

// The caller must hold the console lock; vt_resize is the entry that takes it itself.
extern "C" int vc_resize(vc_data* vc, unsigned int cols, unsigned int rows)
{
    return vc_do_resize(vc->port.tty, vc, cols, rows);
}
EXPORT_SYMBOL(vc_resize);

extern "C" int vt_resize(tty_struct* tty, winsize* ws)
{
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    console_lock();
    int ret = vc_do_resize(tty, vc, ws->ws_col, ws->ws_row);
    console_unlock();
    return ret;
}

extern "C" void set_palette(vc_data* vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_set_palette)
        vc->vc_sw->con_set_palette(vc, color_table);
}

extern "C" void reset_palette(vc_data* vc)
{
    for (int j = 0, k = 0; j < 16; j++) {
        vc->vc_palette[k++] = default_red[j];
        vc->vc_palette[k++] = default_grn[j];
        vc->vc_palette[k++] = default_blu[j];
    }
    set_palette(vc);
}

extern "C" int con_set_cmap(unsigned char* arg)
{
    unsigned char colormap[3 * 16];
    // Copying before the lock is taken keeps a page fault out of the locked region, and a failed
    // copy leaves the defaults untouched.
    if (copy_from_user(colormap, arg, sizeof(colormap)))
        return -EFAULT;
    console_lock_guard g;
    for (int i = 0, k = 0; i < 16; i++) {
        default_red[i] = colormap[k++];
        default_grn[i] = colormap[k++];
        default_blu[i] = colormap[k++];
    }
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        for (int j = 0, k = 0; j < 16; j++) {
            vc_cons[i].d->vc_palette[k++] = default_red[j];
            vc_cons[i].d->vc_palette[k++] = default_grn[j];
            vc_cons[i].d->vc_palette[k++] = default_blu[j];
        }
        set_palette(vc_cons[i].d);
    }
    return 0;
}

extern "C" int con_get_cmap(unsigned char* arg)
{
    unsigned char colormap[3 * 16];
    // The lock covers a consistent snapshot; the copy to user memory waits until it is released.
    console_lock();
    for (int i = 0, k = 0; i < 16; i++) {
        colormap[k++] = default_red[i];
        colormap[k++] = default_grn[i];
        colormap[k++] = default_blu[i];
    }
    console_unlock();
    return copy_to_user(arg, colormap, sizeof(colormap)) ? -EFAULT : 0;
}

// With is_switch set, makes vc the foreground console and then draws it; otherwise redraws vc in
// place. Switching to the console already in front does nothing.
extern "C" void redraw_screen(vc_data* vc, int is_switch)
{
    int redraw = 0;
    WARN_CONSOLE_UNLOCKED();
    if (!vc)
        return;
    if (is_switch) {
        vc_data* old_vc = vc_cons[fg_console].d;
        if (old_vc == vc)
            return;
        // Has to be asked before the display's foreground pointer is moved to vc just below.
        if (!con_is_visible(vc))
            redraw = 1;
        *vc->vc_display_fg = vc;
        fg_console = vc->vc_num;
        hide_cursor(old_vc);
        // The old console may still be showing on a different display. When it is not, its
        // contents are saved before its origin is moved.
        if (!con_is_visible(old_vc)) {
            save_screen(old_vc);
            set_origin(old_vc);
        }
        vt_sysfs_notify_active();
    } else {
        hide_cursor(vc);
        redraw = 1;
    }
    if (redraw) {
        int old_was_color = vc->vc_can_do_color;
        set_origin(vc);
        int update = vc->vc_sw->con_switch(vc);
        set_palette(vc);
        // con_switch can change the colour ability, which would leave the stored cells with
        // attributes of the wrong kind.
        if (old_was_color != vc->vc_can_do_color) {
            update_attr(vc);
            clear_buffer_attributes(vc);
        }
        if ((update && vc->vc_mode != KD_GRAPHICS) || vc->vc_panic_force_write)
            do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
    }
    set_cursor(vc);
    if (is_switch) {
        kbd_schedule_leds();
        compute_shiftstate();
        notify_update(vc);
    }
}
EXPORT_SYMBOL(redraw_screen);

namespace {
// Holds one saved state, so each con_debug_enter needs its con_debug_leave before the next.
struct {
    int fg_console, last_console, want_console, console_blanked;
    unsigned char mode;
    bool active;
} saved_state;
}  // namespace

extern "C" int con_debug_enter(vc_data* vc)
{
    saved_state.fg_console = fg_console;
    saved_state.last_console = last_console;
    saved_state.want_console = want_console;
    saved_state.console_blanked = console_blanked;
    saved_state.mode = vc->vc_mode;
    saved_state.active = true;
    vc->vc_mode = KD_TEXT;
    console_blanked = 0;
    if (vc->vc_sw->con_dbg_enter)
        return vc->vc_sw->con_dbg_enter(vc);
    return 0;
}
EXPORT_SYMBOL(con_debug_enter);

// Without a matching enter this does nothing. The saved mode goes to the console that fg_console
// names after it has been restored.
extern "C" int con_debug_leave(void)
{
    if (!saved_state.active)
        return 0;
    fg_console = saved_state.fg_console;
    last_console = saved_state.last_console;
    want_console = saved_state.want_console;
    console_blanked = saved_state.console_blanked;
    vc_data* vc = vc_cons[fg_console].d;
    saved_state.active = false;
    if (!vc)
        return 0;
    vc->vc_mode = saved_state.mode;
    if (vc->vc_sw->con_dbg_leave)
        return vc->vc_sw->con_dbg_leave(vc);
    return 0;
}
EXPORT_SYMBOL(con_debug_leave);
