// The virtual terminals' screen buffer and the operations on it: cursor
// placement, scrolling, erasing, region updates, cursor drawing and
// inversion.  Everything runs under the console lock.
#define MODULE_PARAM_PREFIX "vt."
#include "vt_internal.h"
#include <drelm/bug.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/string.h>

extern "C" {
vc vc_cons[MAX_NR_CONSOLES];
int fg_console;
int last_console;
int console_blanked;
vc_data* master_display_fg;
const consw* conswitchp;
const consw* con_driver_map[MAX_NR_CONSOLES];
int printable;
int global_cursor_default = -1;
int default_utf8 = 1;
int cur_default = CUR_UNDERLINE;
int default_underline_color = 3;
int default_italic_color = 2;
ATOMIC_NOTIFIER_HEAD(vt_notifier_list);

unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
int default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
                       0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
int default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
                       0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
int default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
                       0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};
}

EXPORT_SYMBOL(vc_cons);
EXPORT_SYMBOL(fg_console);
EXPORT_SYMBOL(console_blanked);
EXPORT_SYMBOL(global_cursor_default);
EXPORT_SYMBOL(color_table);
EXPORT_SYMBOL(default_red);
EXPORT_SYMBOL(default_grn);
EXPORT_SYMBOL(default_blu);

module_param_named(underline, default_underline_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
module_param_array(default_red, int, nullptr, 0644);
module_param_array(default_grn, int, nullptr, 0644);
module_param_array(default_blu, int, nullptr, 0644);
module_param_named(cur_default, cur_default, int, 0644);
module_param(global_cursor_default, int, 0644);
module_param(default_utf8, int, 0644);

namespace {
// The cell under the soft cursor, -1 when none is drawn.
constinit int softcursor_original = -1;
// The cell marked as the mouse pointer.
constinit int old_offset = -1;
constinit u16 old_pointer_value;
constinit u16* old_pointer_pos;
}  // namespace

extern "C" void vt_check_console_lock(int line)
{
    if (!is_console_locked() && !oops_in_progress)
        warn_slowpath_null("/usr/src/kernel/drivers/tty/vt/vt", line);
}

extern "C" int vc_cons_allocated(unsigned int i)
{
    return i < MAX_NR_CONSOLES && vc_cons[i].d;
}

extern "C" int register_vt_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&vt_notifier_list, nb);
}
EXPORT_SYMBOL(register_vt_notifier);

extern "C" int unregister_vt_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}
EXPORT_SYMBOL(unregister_vt_notifier);

extern "C" void notify_write(vc_data* vc, unsigned int unicode)
{
    vt_notifier_param param = {vc, unicode};
    atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

extern "C" void notify_update(vc_data* vc)
{
    vt_notifier_param param = {vc, 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

extern "C" bool con_is_visible(const vc_data* vc)
{
    return *vc->vc_display_fg == vc;
}

extern "C" bool con_should_update(const vc_data* vc)
{
    return con_is_visible(vc) && !console_blanked;
}

// The cell at a byte offset into the screen, as stored or as shown.
static u16* screenpos(vc_data* vc, int offset, int viewed)
{
    if (!viewed)
        return reinterpret_cast<u16*>(vc->vc_origin + offset);
    if (vc->vc_sw->con_screen_pos)
        return vc->vc_sw->con_screen_pos(vc, offset);
    return reinterpret_cast<u16*>(vc->vc_visible_origin + offset);
}

extern "C" u16* screen_pos(vc_data* vc, int w_offset, int viewed)
{
    return screenpos(vc, 2 * w_offset, viewed);
}

static void update_pos(vc_data* vc)
{
    vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
}

// Region update: runs of cells with one attribute within one row go to the
// driver together.
extern "C" void do_update_region(vc_data* vc, unsigned long start, int count)
{
    u16* p = reinterpret_cast<u16*>(start);
    unsigned int xx, yy;
    unsigned long offset;
    if (!vc->vc_sw->con_getxy) {
        offset = (start - vc->vc_origin) / 2;
        xx = offset % vc->vc_cols;
        yy = offset / vc->vc_cols;
    } else {
        int nxx, nyy;
        start = vc->vc_sw->con_getxy(vc, start, &nxx, &nyy);
        xx = nxx;
        yy = nyy;
    }
    for (;;) {
        u16 attrib = scr_readw(p) & 0xff00;
        int startx = xx;
        u16* q = p;
        while (xx < vc->vc_cols && count) {
            if (attrib != (scr_readw(p) & 0xff00)) {
                if (p > q)
                    vc->vc_sw->con_putcs(vc, q, p - q, yy, startx);
                startx = xx;
                q = p;
                attrib = scr_readw(p) & 0xff00;
            }
            p++;
            xx++;
            count--;
        }
        if (p > q)
            vc->vc_sw->con_putcs(vc, q, p - q, yy, startx);
        if (!count)
            break;
        xx = 0;
        yy++;
        if (vc->vc_sw->con_getxy) {
            p = reinterpret_cast<u16*>(start);
            start = vc->vc_sw->con_getxy(vc, start, nullptr, nullptr);
        }
    }
}

extern "C" void update_region(vc_data* vc, unsigned long start, int count)
{
    WARN_CONSOLE_UNLOCKED();
    if (con_should_update(vc)) {
        hide_cursor(vc);
        do_update_region(vc, start, count);
        set_cursor(vc);
    }
}
EXPORT_SYMBOL(update_region);

extern "C" u8 build_attr(vc_data* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
                         u8 italic)
{
    if (vc->vc_sw->con_build_attr)
        return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);
    if (!vc->vc_can_do_color)
        return intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) |
               (blink ? 0x80 : 0);
    u8 a = color;
    if (italic)
        a = (a & 0xF0) | vc->vc_itcolor;
    else if (underline)
        a = (a & 0xf0) | vc->vc_ulcolor;
    else if (intensity == 0)
        a = (a & 0xf0) | vc->vc_halfcolor;
    if (reverse)
        a = (a & 0x88) | (((a >> 4) | (a << 4)) & 0x77);
    if (blink)
        a ^= 0x80;
    if (intensity == 2)
        a ^= 0x08;
    if (vc->vc_hi_font_mask == 0x100)
        a <<= 1;
    return a;
}

extern "C" void update_attr(vc_data* vc)
{
    vc->vc_attr = build_attr(vc, vc->vc_color, vc->vc_intensity, vc->vc_blink, vc->vc_underline,
                             vc->vc_reverse ^ vc->vc_decscnm, vc->vc_italic);
    vc->vc_video_erase_char =
        (build_attr(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm, 0) << 8) | ' ';
}

extern "C" void invert_screen(vc_data* vc, int offset, int count, int viewed)
{
    WARN_CONSOLE_UNLOCKED();
    count /= 2;
    u16* p = screenpos(vc, offset, viewed);
    if (vc->vc_sw->con_invert_region) {
        vc->vc_sw->con_invert_region(vc, p, count);
    } else {
        u16* q = p;
        int cnt = count;
        if (!vc->vc_can_do_color) {
            while (cnt--) {
                u16 a = scr_readw(q);
                scr_writew(a ^ 0x0800, q);
                q++;
            }
        } else if (vc->vc_hi_font_mask == 0x100) {
            while (cnt--) {
                u16 a = scr_readw(q);
                a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
                scr_writew(a, q);
                q++;
            }
        } else {
            while (cnt--) {
                u16 a = scr_readw(q);
                a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
                scr_writew(a, q);
                q++;
            }
        }
    }
    if (con_should_update(vc))
        do_update_region(vc, reinterpret_cast<unsigned long>(p), count);
    notify_update(vc);
}

extern "C" void complement_pos(vc_data* vc, int offset)
{
    WARN_CONSOLE_UNLOCKED();
    // The offsets count bytes; the driver is told the cell's row and column.
    if (old_offset != -1 && old_offset >= 0 && old_offset < (int)vc->vc_screenbuf_size) {
        scr_writew(old_pointer_value, old_pointer_pos);
        if (con_should_update(vc))
            vc->vc_sw->con_putc(vc, old_pointer_value, (old_offset >> 1) / vc->vc_cols,
                                (old_offset >> 1) % vc->vc_cols);
        notify_update(vc);
    }
    old_offset = offset;
    if (offset != -1 && offset >= 0 && offset < (int)vc->vc_screenbuf_size) {
        old_pointer_pos = screenpos(vc, offset, 1);
        old_pointer_value = scr_readw(old_pointer_pos);
        u16 nw = old_pointer_value ^ vc->vc_complement_mask;
        scr_writew(nw, old_pointer_pos);
        if (con_should_update(vc))
            vc->vc_sw->con_putc(vc, nw, (offset >> 1) / vc->vc_cols, (offset >> 1) % vc->vc_cols);
        notify_update(vc);
    } else {
        old_offset = -1;
    }
}

extern "C" u16 screen_glyph(vc_data* vc, int offset)
{
    u16 w = scr_readw(screen_pos(vc, offset, 1));
    u16 c = w & 0xff;
    if (w & vc->vc_hi_font_mask)
        c |= 0x100;
    return c;
}
EXPORT_SYMBOL(screen_glyph);

extern "C" void getconsxy(vc_data* vc, unsigned char* p)
{
    p[0] = vc->vc_x;
    p[1] = vc->vc_y;
}

extern "C" void putconsxy(vc_data* vc, unsigned char* p)
{
    hide_cursor(vc);
    gotoxy(vc, p[0], p[1]);
    set_cursor(vc);
}

extern "C" u16 vcs_scr_readw(vc_data* vc, const u16* org)
{
    if (reinterpret_cast<unsigned long>(org) == vc->vc_pos && softcursor_original != -1)
        return softcursor_original;
    return scr_readw(org);
}

static void add_softcursor(vc_data* vc);

extern "C" void vcs_scr_writew(vc_data* vc, u16 val, u16* org)
{
    scr_writew(val, org);
    if (reinterpret_cast<unsigned long>(org) == vc->vc_pos) {
        softcursor_original = -1;
        add_softcursor(vc);
    }
}

extern "C" void vcs_scr_updated(vc_data* vc)
{
    notify_update(vc);
}

static void add_softcursor(vc_data* vc)
{
    u16* pos = reinterpret_cast<u16*>(vc->vc_pos);
    int i = scr_readw(pos);
    u32 type = vc->vc_cursor_type;
    if (!(type & 0x10))
        return;
    if (softcursor_original != -1)
        return;
    softcursor_original = i;
    i |= (type >> 8) & 0xff00;
    i ^= type & 0xff00;
    if ((type & 0x20) && (softcursor_original & 0x7000) == (i & 0x7000))
        i ^= 0x7000;
    if ((type & 0x40) && (i & 0x700) == ((i & 0x7000) >> 4))
        i ^= 0x0700;
    scr_writew(i, pos);
    if (con_should_update(vc))
        vc->vc_sw->con_putc(vc, i, vc->vc_y, vc->vc_x);
}

extern "C" void hide_cursor(vc_data* vc)
{
    if (vc_is_sel(vc))
        clear_selection();
    vc->vc_sw->con_cursor(vc, CM_ERASE);
    if (softcursor_original != -1) {
        scr_writew(softcursor_original, reinterpret_cast<u16*>(vc->vc_pos));
        if (con_should_update(vc))
            vc->vc_sw->con_putc(vc, softcursor_original, vc->vc_y, vc->vc_x);
        softcursor_original = -1;
    }
}

extern "C" void set_cursor(vc_data* vc)
{
    if (!con_is_visible(vc) || console_blanked || vc->vc_mode == KD_GRAPHICS)
        return;
    if (vc->vc_deccm) {
        if (vc_is_sel(vc))
            clear_selection();
        add_softcursor(vc);
        if ((vc->vc_cursor_type & 0x0f) != 1)
            vc->vc_sw->con_cursor(vc, CM_DRAW);
    } else {
        hide_cursor(vc);
    }
}

extern "C" void set_origin(vc_data* vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (!con_is_visible(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
        vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
    vc->vc_visible_origin = vc->vc_origin;
    vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
    update_pos(vc);
}

extern "C" void save_screen(vc_data* vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (vc->vc_sw->con_save_screen)
        vc->vc_sw->con_save_screen(vc);
}

extern "C" void gotoxy(vc_data* vc, int new_x, int new_y)
{
    int min_y, max_y;
    if (new_x < 0)
        vc->vc_x = 0;
    else if (new_x >= (int)vc->vc_cols)
        vc->vc_x = vc->vc_cols - 1;
    else
        vc->vc_x = new_x;
    if (vc->vc_decom) {
        min_y = vc->vc_top;
        max_y = vc->vc_bottom;
    } else {
        min_y = 0;
        max_y = vc->vc_rows;
    }
    if (new_y < min_y)
        vc->vc_y = min_y;
    else if (new_y >= max_y)
        vc->vc_y = max_y - 1;
    else
        vc->vc_y = new_y;
    update_pos(vc);
    vc->vc_need_wrap = 0;
}

extern "C" void gotoxay(vc_data* vc, int new_x, int new_y)
{
    gotoxy(vc, new_x, vc->vc_decom ? (int)vc->vc_top + new_y : new_y);
}

static void fill_cells(u16* p, u16 c, unsigned int count)
{
    while (count--)
        *p++ = c;
}

extern "C" void scrup(vc_data* vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = b - t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (con_is_visible(vc) && vc->vc_sw->con_scroll && vc->vc_sw->con_scroll(vc, t, b, SM_UP, nr))
        return;
    u16* d = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * t);
    u16* s = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * (t + nr));
    memmove(d, s, (b - t - nr) * vc->vc_size_row);
    fill_cells(d + (b - t - nr) * vc->vc_cols, vc->vc_video_erase_char, vc->vc_cols * nr);
}

extern "C" void scrdown(vc_data* vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = b - t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (con_is_visible(vc) && vc->vc_sw->con_scroll &&
        vc->vc_sw->con_scroll(vc, t, b, SM_DOWN, nr))
        return;
    u16* s = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * t);
    unsigned int step = vc->vc_cols * nr;
    memmove(s + step, s, (b - t - nr) * vc->vc_size_row);
    fill_cells(s, vc->vc_video_erase_char, step);
}

extern "C" void vt_lf(vc_data* vc)
{
    if (vc->vc_y + 1 == vc->vc_bottom)
        scrup(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y < vc->vc_rows - 1) {
        vc->vc_y++;
        vc->vc_pos += vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
    notify_write(vc, '\n');
}

extern "C" void vt_ri(vc_data* vc)
{
    if (vc->vc_y == vc->vc_top)
        scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y > 0) {
        vc->vc_y--;
        vc->vc_pos -= vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
}

extern "C" void vt_cr(vc_data* vc)
{
    vc->vc_pos -= vc->vc_x << 1;
    vc->vc_need_wrap = vc->vc_x = 0;
    notify_write(vc, '\r');
}

extern "C" void vt_bs(vc_data* vc)
{
    if (vc->vc_x) {
        vc->vc_pos -= 2;
        vc->vc_x--;
        vc->vc_need_wrap = 0;
        notify_write(vc, '\b');
    }
}

extern "C" void csi_J(vc_data* vc, int vpar)
{
    unsigned int count;
    u16* start;
    switch (vpar) {
    case 0:
        count = (vc->vc_scr_end - vc->vc_pos) >> 1;
        start = reinterpret_cast<u16*>(vc->vc_pos);
        break;
    case 1:
        count = ((vc->vc_pos - vc->vc_origin) >> 1) + 1;
        start = reinterpret_cast<u16*>(vc->vc_origin);
        break;
    case 3:
        fill_cells(vc->vc_screenbuf, vc->vc_video_erase_char, vc->vc_screenbuf_size >> 1);
        set_origin(vc);
        [[fallthrough]];
    case 2:
        count = vc->vc_cols * vc->vc_rows;
        start = reinterpret_cast<u16*>(vc->vc_origin);
        break;
    default:
        return;
    }
    fill_cells(start, vc->vc_video_erase_char, count);
    if (con_should_update(vc))
        do_update_region(vc, reinterpret_cast<unsigned long>(start), count);
    vc->vc_need_wrap = 0;
}

extern "C" void csi_K(vc_data* vc, int vpar)
{
    unsigned int count;
    u16* start;
    switch (vpar) {
    case 0:
        start = reinterpret_cast<u16*>(vc->vc_pos);
        count = vc->vc_cols - vc->vc_x;
        break;
    case 1:
        start = reinterpret_cast<u16*>(vc->vc_pos - (vc->vc_x << 1));
        count = vc->vc_x + 1;
        break;
    case 2:
        start = reinterpret_cast<u16*>(vc->vc_pos - (vc->vc_x << 1));
        count = vc->vc_cols;
        break;
    default:
        return;
    }
    fill_cells(start, vc->vc_video_erase_char, count);
    vc->vc_need_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, reinterpret_cast<unsigned long>(start), count);
}

extern "C" void save_cur(vc_data* vc)
{
    vc->vc_saved_x = vc->vc_x;
    vc->vc_saved_y = vc->vc_y;
    vc->vc_s_intensity = vc->vc_intensity;
    vc->vc_s_italic = vc->vc_italic;
    vc->vc_s_underline = vc->vc_underline;
    vc->vc_s_blink = vc->vc_blink;
    vc->vc_s_reverse = vc->vc_reverse;
    vc->vc_s_charset = vc->vc_charset;
    vc->vc_s_color = vc->vc_color;
    vc->vc_saved_G0 = vc->vc_G0_charset;
    vc->vc_saved_G1 = vc->vc_G1_charset;
}

extern "C" void restore_cur(vc_data* vc)
{
    gotoxy(vc, vc->vc_saved_x, vc->vc_saved_y);
    vc->vc_intensity = vc->vc_s_intensity;
    vc->vc_italic = vc->vc_s_italic;
    vc->vc_underline = vc->vc_s_underline;
    vc->vc_blink = vc->vc_s_blink;
    vc->vc_reverse = vc->vc_s_reverse;
    vc->vc_charset = vc->vc_s_charset;
    vc->vc_color = vc->vc_s_color;
    vc->vc_G0_charset = vc->vc_saved_G0;
    vc->vc_G1_charset = vc->vc_saved_G1;
    vc->vc_translate = set_translate(vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset, vc);
    update_attr(vc);
    vc->vc_need_wrap = 0;
}
