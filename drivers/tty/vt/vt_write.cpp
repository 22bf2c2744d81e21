// The escape and control-sequence interpreter: every byte written to a
// virtual terminal is decoded (UTF-8 or an 8-bit translation table), mapped
// to a glyph and written into the screen buffer, or acted on as a control
// character or part of an ESC / CSI sequence.
#include "vt_internal.h"
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/tty_flip.h>

namespace {

// Both masks are indexed by byte value for bytes below 32. This one applies while vc_disp_ctrl is
// off: a set bit sends the byte to do_con_trol instead of showing it as a glyph. Bits 0, 7 to 15,
// 24, 26 and 27 are set.
constexpr u32 CTRL_ACTION = 0x0d00ff81;
// Used instead while vc_disp_ctrl is on. Bits 0, 8, 10, 12 to 15 and 27 remain set, so those bytes
// still act, while 7 or 9, for example, can be drawn from the font.
constexpr u32 CTRL_ALWAYS = 0x0800f501;

// Entry n is the largest code point that fits in a sequence with n continuation bytes.
// do_con_write compares each decoded value with two neighbouring entries to reject overlong forms.
constexpr u32 utf8_length_changes[] = {0x0000007f, 0x000007ff, 0x0000ffff,
                                       0x001fffff, 0x03ffffff, 0x7fffffff};

struct interval {
    u32 first, last;
};

// Must stay sorted and free of overlaps, because is_double_width does a binary search on it and
// takes its quick bounds from the first and last entries. Both ends of an interval are inclusive.
constexpr interval double_width[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E}, {0x3040, 0xA4CF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool is_double_width(u32 ucs)
{
    int min = 0, max = ARRAY_SIZE(double_width) - 1;
    // Quick exit for everything below 0x1100, which covers ASCII and keeps the search out of the
    // common path.
    if (ucs < double_width[0].first || ucs > double_width[max].last)
        return false;
    while (max >= min) {
        int mid = (min + max) / 2;
        if (ucs > double_width[mid].last)
            min = mid + 1;
        else if (ucs < double_width[mid].first)
            max = mid - 1;
        else
            return true;
    }
    return false;
}

// Replies go into the port's input queue, so the program reading the terminal receives them as if
// they had been typed. The flip is scheduled once, after the whole string is queued.
void respond_string(const char* p, tty_port* port)
{
    while (*p)
        tty_insert_flip_char(port, *p++, 0);
    tty_schedule_flip(port);
}

void cursor_report(vc_data* vc, tty_struct* tty)
{
    // Columns are held zero-based and reported one-based, so vc_x 0 is sent as 1.
    char buf[40];
    sprintf(buf, "\033[%d;%dR", vc->vc_y + (vc->vc_decom ? vc->vc_top + 1 : 1), vc->vc_x + 1);
    respond_string(buf, tty->port);
}

void status_report(tty_struct* tty) { respond_string("\033[0n", tty->port); }
void respond_ID(tty_struct* tty) { respond_string("\033[?6c", tty->port); }

// Opens nr blank cells at the cursor by moving the rest of the row right; cells pushed past the
// last column are lost. nr must not exceed vc_cols - vc_x, or the unsigned move length wraps
// round. The '@' handler clamps it, and insert mode passes 1.
void insert_char(vc_data* vc, unsigned int nr)
{
    u16* p = reinterpret_cast<u16*>(vc->vc_pos);
    memmove(p + nr, p, (vc->vc_cols - vc->vc_x - nr) * 2);
    for (unsigned int i = 0; i < nr; i++)
        p[i] = vc->vc_video_erase_char;
    // The row has changed under the cursor, so a wrap left pending by a character in the last
    // column is dropped.
    vc->vc_need_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, vc->vc_pos, vc->vc_cols - vc->vc_x);
}

// Mirror of insert_char with the same limit on nr: the tail moves left and the freed cells at the
// row's end are blanked. With 80 columns, vc_x 70 and nr 3, seven cells move and columns 77 to 79
// are cleared.
void delete_char(vc_data* vc, unsigned int nr)
{
    u16* p = reinterpret_cast<u16*>(vc->vc_pos);
    memmove(p, p + nr, (vc->vc_cols - vc->vc_x - nr) * 2);
    for (unsigned int i = 0; i < nr; i++)
        p[vc->vc_cols - vc->vc_x - nr + i] = vc->vc_video_erase_char;
    vc->vc_need_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, vc->vc_pos, vc->vc_cols - vc->vc_x);
}

// Blanks cells from the cursor onwards without shifting the rest of the row. Zero counts as one,
// and the count is cut at the row's end: at column 75 of 80, a parameter of 10 clears 5 cells.
void csi_X(vc_data* vc, int vpar)
{
    if (!vpar)
        vpar++;
    unsigned int count = (unsigned)vpar > vc->vc_cols - vc->vc_x ? vc->vc_cols - vc->vc_x : vpar;
    u16* p = reinterpret_cast<u16*>(vc->vc_pos);
    for (unsigned int i = 0; i < count; i++)
        p[i] = vc->vc_video_erase_char;
    if (con_should_update(vc))
        vc->vc_sw->con_clear(vc, vc->vc_y, vc->vc_x, 1, count);
    vc->vc_need_wrap = 0;
}

// Resets only the separate attribute fields. vc_attr, which is what gets written into cells, is
// not touched here, so callers must follow with update_attr.
void default_attr(vc_data* vc)
{
    vc->vc_intensity = 1;
    vc->vc_italic = 0;
    vc->vc_underline = 0;
    vc->vc_reverse = 0;
    vc->vc_blink = 0;
    vc->vc_color = vc->vc_def_color;
}

void csi_m(vc_data* vc)
{
    // Parameters are applied left to right, so later ones override earlier ones. vc_npar is the
    // index of the last parameter, hence the <=. A bare "ESC [ m" has vc_npar 0 and a zeroed first
    // parameter, so it resets the attributes.
    for (unsigned int i = 0; i <= vc->vc_npar; i++) {
        switch (vc->vc_par[i]) {
        case 0:
            default_attr(vc);
            break;
        case 1:
            vc->vc_intensity = 2;
            break;
        case 2:
            vc->vc_intensity = 0;
            break;
        case 3:
            vc->vc_italic = 1;
            break;
        case 4:
            vc->vc_underline = 1;
            break;
        case 5:
            vc->vc_blink = 1;
            break;
        case 7:
            vc->vc_reverse = 1;
            break;
        case 10:
            // Leaves the direct font mapping of cases 11 and 12 by going back to whichever of G0
            // or G1 is currently selected.
            vc->vc_translate =
                set_translate(vc->vc_charset == 0 ? vc->vc_G0_charset : vc->vc_G1_charset, vc);
            vc->vc_disp_ctrl = 0;
            vc->vc_toggle_meta = 0;
            break;
        case 11:
            vc->vc_translate = set_translate(IBMPC_MAP, vc);
            vc->vc_disp_ctrl = 1;
            vc->vc_toggle_meta = 0;
            break;
        case 12:
            vc->vc_translate = set_translate(IBMPC_MAP, vc);
            vc->vc_disp_ctrl = 1;
            // Makes do_con_write set bit 7 of a byte before the table lookup, so 0x41 is looked up
            // as 0xc1.
            vc->vc_toggle_meta = 1;
            break;
        case 21:
        case 22:
            vc->vc_intensity = 1;
            break;
        case 23:
            vc->vc_italic = 0;
            break;
        case 24:
            vc->vc_underline = 0;
            break;
        case 25:
            vc->vc_blink = 0;
            break;
        case 27:
            vc->vc_reverse = 0;
            break;
        case 38:
            // The low four bits of vc_color hold the foreground and the high four the background,
            // so each colour change masks in one half and keeps the other.
            vc->vc_color = (vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0);
            vc->vc_underline = 1;
            break;
        case 39:
            vc->vc_color = (vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0);
            vc->vc_underline = 0;
            break;
        case 49:
            vc->vc_color = (vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f);
            break;
        default:
            // For example, 31 puts color_table[1] in the low half, and 44 puts color_table[4],
            // shifted left by four, in the high half. Unknown values change nothing.
            if (vc->vc_par[i] >= 30 && vc->vc_par[i] <= 37)
                vc->vc_color = color_table[vc->vc_par[i] - 30] | (vc->vc_color & 0xf0);
            else if (vc->vc_par[i] >= 40 && vc->vc_par[i] <= 47)
                vc->vc_color = (color_table[vc->vc_par[i] - 40] << 4) | (vc->vc_color & 0x0f);
            break;
        }
    }
    // One recomputation after the loop covers the whole parameter list.
    update_attr(vc);
}

// Shared by the 'h' (on_off 1) and 'l' (on_off 0) commands. The '?' prefix recorded in vc_ques
// selects a separate set of mode numbers, so 3 means something different with and without it.
// Unknown numbers are skipped and the rest of the list is still applied.
void set_mode(vc_data* vc, int on_off)
{
    for (unsigned int i = 0; i <= vc->vc_npar; i++) {
        if (vc->vc_ques) {
            switch (vc->vc_par[i]) {
            case 1:
                if (on_off)
                    vt_set_kbd_mode_bit(vc->vc_num, VC_CKMODE);
                else
                    vt_clr_kbd_mode_bit(vc->vc_num, VC_CKMODE);
                break;
            case 3:
                vc->vc_deccolm = on_off;
                break;
            case 5:
                // The screen is inverted only on a real change. Inverting is a toggle, so
                // repeating the same setting would otherwise flip the display back.
                if (vc->vc_decscnm != (unsigned)on_off) {
                    vc->vc_decscnm = on_off;
                    invert_screen(vc, 0, vc->vc_screenbuf_size, 0);
                    update_attr(vc);
                }
                break;
            case 6:
                vc->vc_decom = on_off;
                // The cursor goes home because the origin that row numbers are counted from has
                // just changed.
                gotoxay(vc, 0, 0);
                break;
            case 7:
                vc->vc_decawm = on_off;
                break;
            case 8:
                if (on_off)
                    vt_set_kbd_mode_bit(vc->vc_num, VC_REPEAT);
                else
                    vt_clr_kbd_mode_bit(vc->vc_num, VC_REPEAT);
                break;
            case 9:
                // Modes 9 and 1000 share one field, so the last one set wins and resetting either
                // turns reporting off. mouse_reporting returns this value.
                vc->vc_report_mouse = on_off ? 1 : 0;
                break;
            case 25:
                vc->vc_deccm = on_off;
                break;
            case 1000:
                vc->vc_report_mouse = on_off ? 2 : 0;
                break;
            }
        } else {
            switch (vc->vc_par[i]) {
            case 3:
                vc->vc_disp_ctrl = on_off;
                break;
            case 4:
                vc->vc_decim = on_off;
                break;
            case 20:
                if (on_off)
                    vt_set_kbd_mode_bit(vc->vc_num, VC_CRLF);
                else
                    vt_clr_kbd_mode_bit(vc->vc_num, VC_CRLF);
                break;
            }
        }
    }
}

// The first parameter selects the setting and the second is its argument. ESsquare zeroes the
// whole array beforehand, so an omitted argument reads as 0; where 0 must differ from "omitted",
// vc_npar is tested instead.
void setterm_command(vc_data* vc)
{
    switch (vc->vc_par[0]) {
    case 1:
        if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
            vc->vc_ulcolor = color_table[vc->vc_par[1]];
            // The new colour matters at once only if underline is active; otherwise the next
            // update_attr picks it up.
            if (vc->vc_underline)
                update_attr(vc);
        }
        break;
    case 2:
        if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
            vc->vc_halfcolor = color_table[vc->vc_par[1]];
            if (vc->vc_intensity == 0)
                update_attr(vc);
        }
        break;
    case 8:
        vc->vc_def_color = vc->vc_attr;
        // With a 512-glyph font, bit 8 of the cell selects the upper half of the font, and the
        // colour bits sit one place higher. Shifting back gives the layout vc_def_color uses.
        if (vc->vc_hi_font_mask == 0x100)
            vc->vc_def_color >>= 1;
        default_attr(vc);
        update_attr(vc);
        break;
    case 9:
        // The argument is in minutes, capped at 60, and passed on in seconds, so 10 becomes 600
        // and 90 becomes 3600.
        vt_set_blank_interval((vc->vc_par[1] < 60 ? vc->vc_par[1] : 60) * 60);
        poke_blanked_console();
        break;
    case 10:
        vc->vc_bell_pitch = vc->vc_npar >= 1 ? vc->vc_par[1] : 750;
        break;
    case 11:
        if (vc->vc_npar >= 1)
            vc->vc_bell_duration = vc->vc_par[1] < 2000 ? vc->vc_par[1] : 0;
        else
            vc->vc_bell_duration = 125;
        break;
    case 12:
        // Consoles are numbered from 1 in the sequence and from 0 internally. An omitted argument
        // is 0 and is ignored, as is a console that is not allocated.
        if (vc->vc_par[1] >= 1 && vc_cons_allocated(vc->vc_par[1] - 1))
            set_console(vc->vc_par[1] - 1);
        break;
    case 13:
        poke_blanked_console();
        break;
    case 14:
        // Same cap of 60 minutes as above, but kept in milliseconds: 5 becomes 300000.
        vesa_off_interval = (vc->vc_par[1] < 60 ? vc->vc_par[1] : 60) * 60 * 1000;
        break;
    case 15:
        set_console(last_console);
        break;
    }
}

// Writes *value only when it returns true.
bool is_hex_digit(int c, unsigned int* value)
{
    if (c >= '0' && c <= '9')
        *value = c - '0';
    else if (c >= 'A' && c <= 'F')
        *value = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
        *value = c - 'a' + 10;
    else
        return false;
    return true;
}

// Loads a character set into slot G0 or G1. An unrecognised letter leaves the slot as it was.
void set_G(vc_data* vc, int which, int c)
{
    unsigned char* g = which ? &vc->vc_G1_charset : &vc->vc_G0_charset;
    if (c == '0')
        *g = GRAF_MAP;
    else if (c == 'B')
        *g = LAT1_MAP;
    else if (c == 'U')
        *g = IBMPC_MAP;
    else if (c == 'K')
        *g = USER_MAP;
    // The live translation table changes only if the slot being loaded is the selected one;
    // otherwise the new set waits until byte 14 or 15 selects it.
    if ((int)vc->vc_charset == which)
        vc->vc_translate = set_translate(*g, vc);
}

// Handles one byte that do_con_write did not print. The first switch catches control characters;
// anything else goes to the state machine. State and parameters live in vc, so a sequence may be
// split across writes, and a backspace in the middle of one acts without disturbing the parameters
// gathered so far.
void do_con_trol(tty_struct* tty, vc_data* vc, int c)
{
    // Control characters act in every state.
    switch (c) {
    case 0:
        return;
    case 7:
        if (vc->vc_bell_duration)
            kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
        return;
    case 8:
        vt_bs(vc);
        return;
    case 9:
        // vc_pos must remain the row's start plus two bytes per column. The old column is taken
        // out here and the new one added back after the loop, which ends at a tab stop or the last
        // column.
        vc->vc_pos -= (vc->vc_x << 1);
        while (vc->vc_x < vc->vc_cols - 1) {
            vc->vc_x++;
            // Tab stops are one bit per column in 32-bit words: column 40 is word 1, bit 8. The
            // mask with 7 makes the map repeat every 256 columns.
            if (vc->vc_tab_stop[7 & (vc->vc_x >> 5)] & (1u << (vc->vc_x & 31)))
                break;
        }
        vc->vc_pos += (vc->vc_x << 1);
        notify_write(vc, '\t');
        return;
    case 10:
    case 11:
    case 12:
        vt_lf(vc);
        // In newline mode a line feed also returns the carriage, through the fall through.
        if (!vt_get_kbd_mode_bit(vc->vc_num, VC_CRLF))
            return;
        [[fallthrough]];
    case 13:
        vt_cr(vc);
        return;
    case 14:
        vc->vc_charset = 1;
        vc->vc_translate = set_translate(vc->vc_G1_charset, vc);
        vc->vc_disp_ctrl = 1;
        return;
    case 15:
        vc->vc_charset = 0;
        vc->vc_translate = set_translate(vc->vc_G0_charset, vc);
        vc->vc_disp_ctrl = 0;
        return;
    case 24:
    case 26:
        // Abandons a sequence in progress; its remaining bytes are then treated as ordinary text.
        vc->vc_state = ESnormal;
        return;
    case 27:
        vc->vc_state = ESesc;
        return;
    case 127:
        return;
    // The single byte 155 is equivalent to ESC followed by '['. do_con_write never prints that
    // code, so in UTF-8 mode the pair C2 9B also arrives here as its last byte.
    case 128 + 27:
        vc->vc_state = ESsquare;
        return;
    }
    switch (vc->vc_state) {
    case ESesc:
        // Set before looking at the byte, so an unknown letter simply ends the sequence. Cases
        // that expect more input override it.
        vc->vc_state = ESnormal;
        switch (c) {
        case '[':
            vc->vc_state = ESsquare;
            return;
        case ']':
            vc->vc_state = ESnonstd;
            return;
        case '%':
            vc->vc_state = ESpercent;
            return;
        case 'E':
            vt_cr(vc);
            vt_lf(vc);
            return;
        case 'M':
            vt_ri(vc);
            return;
        case 'D':
            vt_lf(vc);
            return;
        case 'H':
            vc->vc_tab_stop[7 & (vc->vc_x >> 5)] |= (1u << (vc->vc_x & 31));
            return;
        case 'Z':
            respond_ID(tty);
            return;
        case '7':
            save_cur(vc);
            return;
        case '8':
            restore_cur(vc);
            return;
        case '(':
            vc->vc_state = ESsetG0;
            return;
        case ')':
            vc->vc_state = ESsetG1;
            return;
        case '#':
            vc->vc_state = EShash;
            return;
        case 'c':
            reset_terminal(vc, 1);
            return;
        case '>':
            vt_clr_kbd_mode_bit(vc->vc_num, VC_APPLIC);
            return;
        case '=':
            vt_set_kbd_mode_bit(vc->vc_num, VC_APPLIC);
            return;
        }
        return;
    case ESnonstd:
        if (c == 'P') {
            // vc_npar serves as the loop counter here and must be set back to 0 before digits are
            // stored.
            for (vc->vc_npar = 0; vc->vc_npar < NPAR; vc->vc_npar++)
                vc->vc_par[vc->vc_npar] = 0;
            vc->vc_npar = 0;
            vc->vc_state = ESpalette;
            return;
        } else if (c == 'R') {
            reset_palette(vc);
            vc->vc_state = ESnormal;
        } else {
            vc->vc_state = ESnormal;
        }
        return;
    case ESpalette: {
        unsigned int v;
        if (is_hex_digit(c, &v)) {
            vc->vc_par[vc->vc_npar++] = v;
            // Seven hex digits are one colour index and two digits each for red, green and blue.
            // For "1ff8000", i starts at 3 and entries 3, 4 and 5 become 255, 128 and 0. Nothing
            // is written to the palette until the seventh digit arrives.
            if (vc->vc_npar == 7) {
                int i = vc->vc_par[0] * 3, j = 1;
                vc->vc_palette[i] = 16 * vc->vc_par[j++];
                vc->vc_palette[i++] += vc->vc_par[j++];
                vc->vc_palette[i] = 16 * vc->vc_par[j++];
                vc->vc_palette[i++] += vc->vc_par[j++];
                vc->vc_palette[i] = 16 * vc->vc_par[j++];
                vc->vc_palette[i] += vc->vc_par[j];
                set_palette(vc);
                vc->vc_state = ESnormal;
            }
        } else {
            vc->vc_state = ESnormal;
        }
        return;
    }
    case ESsquare:
        // Clearing every slot lets the commands below read an omitted parameter as 0.
        for (vc->vc_npar = 0; vc->vc_npar < NPAR; vc->vc_npar++)
            vc->vc_par[vc->vc_npar] = 0;
        vc->vc_npar = 0;
        vc->vc_state = ESgetpars;
        // "ESC [ [" is followed by one more byte, which ESfunckey swallows so that it is not
        // printed.
        if (c == '[') {
            vc->vc_state = ESfunckey;
            return;
        }
        // A '?' is consumed here. Any other byte is already the first digit, separator or command,
        // so it falls through to be parsed at once.
        vc->vc_ques = (c == '?');
        if (vc->vc_ques)
            return;
        [[fallthrough]];
    case ESgetpars:
        // In "12;5H" the first slot goes 1, then 12, the ';' moves to the second slot, which
        // becomes 5, and 'H' ends the list. The limit keeps vc_npar a valid index into vc_par.
        if (c == ';' && vc->vc_npar < NPAR - 1) {
            vc->vc_npar++;
            return;
        } else if (c >= '0' && c <= '9') {
            vc->vc_par[vc->vc_npar] *= 10;
            vc->vc_par[vc->vc_npar] += c - '0';
            return;
        }
        vc->vc_state = ESgotpars;
        [[fallthrough]];
    case ESgotpars:
        // Back to normal before the command runs, so every return below leaves the parser ready
        // for text.
        vc->vc_state = ESnormal;
        if (c == ';')
            return;  // the sixteenth ";" ends the sequence with no command
        switch (c) {
        case 'h':
            set_mode(vc, 1);
            return;
        case 'l':
            set_mode(vc, 0);
            return;
        case 'c':
            if (vc->vc_ques) {
                if (vc->vc_par[0])
                    vc->vc_cursor_type =
                        vc->vc_par[0] | (vc->vc_par[1] << 8) | (vc->vc_par[2] << 16);
                else
                    vc->vc_cursor_type = cur_default;
                return;
            }
            break;
        case 'm':
            if (vc->vc_ques) {
                clear_selection();
                if (vc->vc_par[0])
                    vc->vc_complement_mask = vc->vc_par[0] << 8 | vc->vc_par[1];
                else
                    vc->vc_complement_mask = vc->vc_s_complement_mask;
                return;
            }
            break;
        case 'n':
            if (!vc->vc_ques) {
                if (vc->vc_par[0] == 5)
                    status_report(tty);
                else if (vc->vc_par[0] == 6)
                    cursor_report(vc, tty);
            }
            return;
        }
        // Commands with a '?' that were not handled above are dropped here, so "ESC [ ? 5 A" does
        // not move the cursor.
        if (vc->vc_ques) {
            vc->vc_ques = 0;
            return;
        }
        switch (c) {
        case 'G':
        case '`':
            // Absolute positions are one-based in the sequence, so 0 and 1 both mean the first
            // column.
            if (vc->vc_par[0])
                vc->vc_par[0]--;
            gotoxy(vc, vc->vc_par[0], vc->vc_y);
            return;
        case 'A':
            // For relative moves an omitted or zero count means one step.
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, vc->vc_x, vc->vc_y - vc->vc_par[0]);
            return;
        case 'B':
        case 'e':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, vc->vc_x, vc->vc_y + vc->vc_par[0]);
            return;
        case 'C':
        case 'a':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, vc->vc_x + vc->vc_par[0], vc->vc_y);
            return;
        case 'D':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, vc->vc_x - vc->vc_par[0], vc->vc_y);
            return;
        case 'E':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, 0, vc->vc_y + vc->vc_par[0]);
            return;
        case 'F':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, 0, vc->vc_y - vc->vc_par[0]);
            return;
        case 'd':
            if (vc->vc_par[0])
                vc->vc_par[0]--;
            gotoxay(vc, vc->vc_x, vc->vc_par[0]);
            return;
        case 'H':
        case 'f':
            if (vc->vc_par[0])
                vc->vc_par[0]--;
            // "12;5H" arrives as row 12, column 5 and ends up as row 11, column 4. The sequence
            // gives the row first, while gotoxay takes the column first.
            if (vc->vc_par[1])
                vc->vc_par[1]--;
            gotoxay(vc, vc->vc_par[1], vc->vc_par[0]);
            return;
        case 'J':
            csi_J(vc, vc->vc_par[0]);
            return;
        case 'K':
            csi_K(vc, vc->vc_par[0]);
            return;
        case 'L': {
            unsigned int nr = vc->vc_par[0];
            // The count is limited to the rows from the cursor to the end of the screen, and 0
            // means 1.
            if (nr > vc->vc_rows - vc->vc_y)
                nr = vc->vc_rows - vc->vc_y;
            else if (!nr)
                nr = 1;
            scrdown(vc, vc->vc_y, vc->vc_bottom, nr);
            vc->vc_need_wrap = 0;
            return;
        }
        case 'M': {
            unsigned int nr = vc->vc_par[0];
            if (nr > vc->vc_rows - vc->vc_y)
                nr = vc->vc_rows - vc->vc_y;
            else if (!nr)
                nr = 1;
            scrup(vc, vc->vc_y, vc->vc_bottom, nr);
            vc->vc_need_wrap = 0;
            return;
        }
        case 'P': {
            unsigned int nr = vc->vc_par[0];
            // This clamp meets the limit delete_char relies on; the '@' case below does the same
            // for insert_char.
            if (nr > vc->vc_cols - vc->vc_x)
                nr = vc->vc_cols - vc->vc_x;
            else if (!nr)
                nr = 1;
            delete_char(vc, nr);
            return;
        }
        case '@': {
            unsigned int nr = vc->vc_par[0];
            if (nr > vc->vc_cols - vc->vc_x)
                nr = vc->vc_cols - vc->vc_x;
            else if (!nr)
                nr = 1;
            insert_char(vc, nr);
            return;
        }
        case 'X':
            csi_X(vc, vc->vc_par[0]);
            return;
        case 'c':
            if (!vc->vc_par[0])
                respond_ID(tty);
            return;
        case 'g':
            // 0 clears the stop at the cursor's column and 3 clears them all; other values do
            // nothing.
            if (!vc->vc_par[0])
                vc->vc_tab_stop[7 & (vc->vc_x >> 5)] &= ~(1u << (vc->vc_x & 31));
            else if (vc->vc_par[0] == 3)
                for (unsigned int& w : vc->vc_tab_stop)
                    w = 0;
            return;
        case 'm':
            csi_m(vc);
            return;
        case 'q':
            // 0, 1 and 2 are passed unchanged and 3 becomes 4, so each non-zero value is a single
            // bit.
            if (vc->vc_par[0] < 4)
                vt_set_led_state(vc->vc_num, vc->vc_par[0] < 3 ? vc->vc_par[0] : 4);
            return;
        case 'r': {
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            if (!vc->vc_par[1])
                vc->vc_par[1] = vc->vc_rows;
            // The region needs at least two rows and must fit the screen; otherwise both the old
            // region and the cursor stay as they were. vc_top is zero-based and vc_bottom is one
            // past the last row: "5;20r" gives 4 and 20.
            if (vc->vc_par[0] < vc->vc_par[1] && vc->vc_par[1] <= vc->vc_rows) {
                vc->vc_top = vc->vc_par[0] - 1;
                vc->vc_bottom = vc->vc_par[1];
                gotoxay(vc, 0, 0);
            }
            return;
        }
        case 's':
            save_cur(vc);
            return;
        case 'u':
            restore_cur(vc);
            return;
        case ']':
            setterm_command(vc);
            return;
        }
        return;
    case ESpercent:
        vc->vc_state = ESnormal;
        switch (c) {
        case '@':
            vc->vc_utf = 0;
            return;
        case 'G':
        case '8':
            vc->vc_utf = 1;
            return;
        }
        return;
    case ESfunckey:
        vc->vc_state = ESnormal;
        return;
    case EShash:
        vc->vc_state = ESnormal;
        if (c == '8') {
            // Fills the screen with 'E' by swapping the erase character for the duration of csi_J.
            // The high byte, which holds the attributes, is kept, and the blank must be put back
            // or later erasing would draw 'E' too.
            vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | 'E';
            csi_J(vc, 2);
            vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | ' ';
            // vc_screenbuf_size is in bytes and a cell takes two, hence the division.
            if (con_should_update(vc))
                do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
        }
        return;
    case ESsetG0:
        set_G(vc, 0, c);
        vc->vc_state = ESnormal;
        return;
    case ESsetG1:
        set_G(vc, 1, c);
        vc->vc_state = ESnormal;
        return;
    default:
        // Also reached in the normal state by control bytes with no action, which are thereby
        // ignored.
        vc->vc_state = ESnormal;
    }
}

}  // namespace

// Button and position are sent as single printable characters. Coordinates are zero-based and '!'
// is one above a space, so button 0 at the top left gives a space and two '!'. The six characters
// and the terminator fit in the buffer.
extern "C" void mouse_report(tty_struct* tty, int butt, int mrx, int mry)
{
    char buf[8];
    sprintf(buf, "\033[M%c%c%c", (char)(' ' + butt), (char)('!' + mrx), (char)('!' + mry));
    respond_string(buf, tty->port);
}

// Returns 0 for off, 1 for mode 9 or 2 for mode 1000, as stored by set_mode for the foreground
// console.
extern "C" int mouse_reporting(void)
{
    return vc_cons[fg_console].d->vc_report_mouse;
}

// Returns the number of bytes consumed, which is less than count if the tty is stopped midway.
// Printable cells go into the screen buffer at once but are drawn in runs. An incomplete UTF-8
// sequence stays in vc and is continued by the next call.
extern "C" int do_con_write(tty_struct* tty, const unsigned char* buf, int count)
{
    int c, tc, ok, n = 0, draw_x = -1;
    unsigned int currcons;
    unsigned long draw_from = 0, draw_to = 0;
    bool rescan;
    u8 inverse;
    u8 width;
    u16 himask, charmask;
    static bool warned_unallocated;

    console_lock();
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    if (!vc) {
        printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
        console_unlock();
        return 0;
    }
    currcons = vc->vc_num;
    if (!vc_cons_allocated(currcons)) {
        if (!warned_unallocated) {
            warned_unallocated = true;
            printk(KERN_WARNING "con_write: tty %d not allocated\n", currcons + 1);
        }
        console_unlock();
        return 0;
    }

    himask = vc->vc_hi_font_mask;
    // A font has 512 glyphs when a high-font mask is set, otherwise 256; larger glyph numbers
    // cannot be stored in a cell.
    charmask = himask ? 0x1ff : 0xff;

    if (vc->vc_num == (unsigned)fg_console)
        hide_cursor(vc);

    vt_notifier_param param = {vc, 0};

    // Draws the pending cells in one call. draw_x is -1 when nothing is pending, and draw_from and
    // draw_to are byte addresses, so a difference of 6 means three cells. It uses the current
    // vc_y, so it must run before the cursor changes row.
    auto flush_run = [&]() {
        if (draw_x < 0)
            return;
        vc->vc_sw->con_putcs(vc, reinterpret_cast<u16*>(draw_from), (draw_to - draw_from) / 2,
                             vc->vc_y, draw_x);
        draw_x = -1;
    };

    while (!tty->stopped && count) {
        int orig = *buf;
        c = orig;
        buf++;
        n++;
        count--;
        rescan = false;
        inverse = 0;
        width = 1;

        tc = c;
        // Inside an escape sequence bytes are taken raw, without UTF-8 decoding or translation.
        if (vc->vc_state != ESnormal) {
            tc = c;
        } else if (vc->vc_utf && !vc->vc_disp_ctrl) {
        rescan_last_byte:
            // Continuation byte: each adds six bits. E2 82 AC starts as 2, becomes 0x82 and then
            // 0x20AC.
            if ((c & 0xc0) == 0x80) {
                if (vc->vc_utf_count) {
                    vc->vc_utf_char = (vc->vc_utf_char << 6) | (c & 0x3f);
                    // vc_npar is borrowed to count continuation bytes. This does not clash with
                    // sequence parameters, because decoding happens only in the normal state and
                    // ESsquare resets the counter.
                    vc->vc_npar++;
                    if (--vc->vc_utf_count) {
                        continue;
                    }
                    c = vc->vc_utf_char;
                    // Rejects values that a shorter sequence could hold: C0 80 decodes to 0 with
                    // one continuation byte, which is not above 0x7f, so U+FFFD is shown instead.
                    if (c <= (int)utf8_length_changes[vc->vc_npar - 1] ||
                        c > (int)utf8_length_changes[vc->vc_npar])
                        c = 0xfffd;
                } else {
                    vc->vc_utf_count = 0;
                    c = 0xfffd;
                }
            } else {
                if (vc->vc_utf_count) {
                    // A new character began before the last one was complete. U+FFFD is shown for
                    // the broken one, then the current byte is decoded again from the start: E2 41
                    // prints the replacement and then 'A'.
                    rescan = true;
                    vc->vc_utf_count = 0;
                    c = 0xfffd;
                } else if (c > 0x7f) {
                    vc->vc_npar = 0;
                    if ((c & 0xe0) == 0xc0) {
                        vc->vc_utf_count = 1;
                        vc->vc_utf_char = (c & 0x1f);
                    } else if ((c & 0xf0) == 0xe0) {
                        vc->vc_utf_count = 2;
                        vc->vc_utf_char = (c & 0x0f);
                    } else if ((c & 0xf8) == 0xf0) {
                        vc->vc_utf_count = 3;
                        vc->vc_utf_char = (c & 0x07);
                    } else if ((c & 0xfc) == 0xf8) {
                        vc->vc_utf_count = 4;
                        vc->vc_utf_char = (c & 0x03);
                    } else if ((c & 0xfe) == 0xfc) {
                        vc->vc_utf_count = 5;
                        vc->vc_utf_char = (c & 0x01);
                    } else {
                        // FE, FF cannot start a sequence. No continuation count is set, so the
                        // replacement is printed right away.
                        c = 0xfffd;
                    }
                    if (vc->vc_utf_count)
                        continue;
                }
            }
            // Surrogates and these two noncharacters are also replaced.
            if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
                c = 0xfffd;
            tc = c;
        } else {
            tc = vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c];
        }

        // Listeners see each character before it is shown or acted on, and this return value makes
        // the loop drop it.
        param.c = tc;
        if (atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) == 0x8001)
            continue;

        // A byte is shown when it is printable, or a control character the
        // console displays as a glyph.
        ok = tc && (c >= 32 ||
                    (!(vc->vc_disp_ctrl ? (CTRL_ALWAYS >> c) & 1
                                        : vc->vc_utf || ((CTRL_ACTION >> c) & 1)))) &&
             (c != 127 || vc->vc_disp_ctrl) && (c != 128 + 27);

        if (vc->vc_state == ESnormal && ok) {
            if (vc->vc_utf && !vc->vc_disp_ctrl) {
                if (is_double_width(c))
                    width = 2;
            }
            tc = conv_uni_to_pc(vc, tc);
            // True for negative results as well as for glyph numbers beyond the font.
            if (tc & ~charmask) {
                if (tc == -1 || tc == -2)
                    continue;
                // With no mapping, the code itself is used as the glyph if it fits the font and is
                // ASCII or did not come from UTF-8. Otherwise U+FFFD is tried, then an inverted
                // question mark, so the loss stays visible.
                if ((!(vc->vc_utf && !vc->vc_disp_ctrl) || c < 128) && !(c & ~charmask)) {
                    tc = c;
                } else {
                    tc = conv_uni_to_pc(vc, 0xfffd);
                    if (tc < 0) {
                        inverse = 1;
                        tc = conv_uni_to_pc(vc, '?');
                        if (tc < 0)
                            tc = '?';
                    }
                }
            }

            if (inverse) {
                // Cells already queued were written with the old attribute, so they are drawn
                // before it changes. The matching flush after the character keeps each run to one
                // attribute.
                flush_run();
                if (!vc->vc_can_do_color) {
                    vc->vc_attr ^= 0x08;
                } else if (vc->vc_hi_font_mask == 0x100) {
                    u8 a = vc->vc_attr;
                    // Swaps foreground and background when the colour fields sit one bit higher;
                    // bits 0 and 4 stay in place. 0x0e becomes 0xe0.
                    vc->vc_attr = (a & 0x11) | ((a & 0x0e) << 4) | ((a & 0xe0) >> 4);
                } else {
                    u8 a = vc->vc_attr;
                    // Same swap for the ordinary layout, keeping bits 3 and 7: 0x07 becomes 0x70.
                    vc->vc_attr = (a & 0x88) | ((a & 0x07) << 4) | ((a & 0x70) >> 4);
                }
            }

            // Runs once per cell. A double-width character writes its glyph first and a blank in
            // the second pass.
            for (;;) {
                // Wrapping changes the row and insert mode shifts it, so pending cells are drawn
                // first.
                if (vc->vc_need_wrap || vc->vc_decim)
                    flush_run();
                if (vc->vc_need_wrap) {
                    vt_cr(vc);
                    vt_lf(vc);
                }
                if (vc->vc_decim)
                    insert_char(vc, 1);
                // With a 512-glyph font, bit 8 of the glyph number is stored as the mask bit,
                // which is first cleared from the attribute. Glyph 0x141 gives low byte 0x41 plus
                // the mask.
                u16 cell = himask ? ((vc->vc_attr << 8) & ~himask) + ((tc & 0x100) ? himask : 0) +
                                        (tc & 0xff)
                                  : (vc->vc_attr << 8) + tc;
                scr_writew(cell, reinterpret_cast<u16*>(vc->vc_pos));
                if (con_should_update(vc) && draw_x < 0) {
                    draw_x = vc->vc_x;
                    draw_from = vc->vc_pos;
                }
                // After the last column the cursor stays put and only a flag is set, so the wrap
                // happens when another character arrives. Filling a row exactly therefore does not
                // scroll. With autowrap off, further characters overwrite this cell.
                if (vc->vc_x == vc->vc_cols - 1) {
                    vc->vc_need_wrap = vc->vc_decawm;
                    draw_to = vc->vc_pos + 2;
                } else {
                    vc->vc_x++;
                    draw_to = (vc->vc_pos += 2);
                }
                if (!--width)
                    break;
                tc = conv_uni_to_pc(vc, ' ');
                if (tc < 0)
                    tc = ' ';
            }
            notify_write(vc, c);

            if (inverse) {
                flush_run();
                update_attr(vc);
            }
            if (rescan) {
                rescan = false;
                inverse = 0;
                width = 1;
                c = orig;
                goto rescan_last_byte;
            }
            continue;
        }
        // The control code may move the cursor, scroll or change attributes, so the run is drawn
        // first. The original byte is passed, since the parser works on bytes and not on decoded
        // characters.
        flush_run();
        do_con_trol(tty, vc, orig);
    }
    flush_run();
    console_conditional_schedule();
    console_unlock();
    notify_update(vc);
    return n;
}
