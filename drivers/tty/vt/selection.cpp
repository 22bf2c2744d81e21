// The single text selection of the virtual terminals.  Only what the rest
// of the console code needs exists yet: the owner and range of the
// selection, clearing it, and the word-character table; making and
// pasting a selection are refused until they are built.
#include "vt_internal.h"
#include <drelm/errno.h>
#include <asm/uaccess.h>

extern "C" {
vc_data* sel_cons;
}

namespace {
constinit int sel_start = -1;
constinit int sel_end;
constinit u32 inwordLut[8] = {
    0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
    0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF,
};
}  // namespace

extern "C" bool vc_is_sel(const vc_data* vc)
{
    return vc == sel_cons && sel_start != -1;
}

extern "C" bool sel_busy_console(const vc_data* vc)
{
    return vc == sel_cons && sel_start != -1;
}

extern "C" void clear_selection(void)
{
    if (!sel_cons)
        return;
    complement_pos(sel_cons, -1);
    if (sel_start != -1) {
        invert_screen(sel_cons, sel_start, sel_end - sel_start + 2, 1);
        sel_start = -1;
    }
}

extern "C" int sel_loadlut(char* p)
{
    u32 tmp[8];
    if (copy_from_user(tmp, reinterpret_cast<u32*>(p + 4), sizeof(tmp)))
        return -EFAULT;
    for (int i = 0; i < 8; i++)
        inwordLut[i] = tmp[i];
    return 0;
}

extern "C" int set_selection(const void*, tty_struct*)
{
    return -ENOSYS;
}

extern "C" int paste_selection(tty_struct*)
{
    return -ENOSYS;
}
