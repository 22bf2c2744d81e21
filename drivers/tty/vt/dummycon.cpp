// The dummy screen driver: consoles keep their screens in memory only and
// nothing is drawn.  The platform makes it the default screen driver.
#include "vt_internal.h"
#include <drelm/export.h>

namespace {

constexpr unsigned int DUMMY_COLUMNS = 80;
constexpr unsigned int DUMMY_ROWS = 25;

const char* dummycon_startup(void) { return "dummy device"; }

void dummycon_init(vc_data* vc, int init)
{
    vc->vc_can_do_color = 1;
    if (init) {
        vc->vc_cols = DUMMY_COLUMNS;
        vc->vc_rows = DUMMY_ROWS;
    } else {
        vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
    }
}

// One do-nothing routine fills every slot the driver does not need; each
// slot's own signature is matched by a template instance.
template <typename R, typename... A>
R dummycon_dummy(A...)
{
    return R();
}

template <typename F>
struct dummy_slot;
template <typename R, typename... A>
struct dummy_slot<R (*)(A...)> {
    static constexpr R (*fn)(A...) = dummycon_dummy<R, A...>;
};
#define DUMMY(slot) dummy_slot<decltype(consw::slot)>::fn

}  // namespace

extern "C" const consw dummy_con = {
    .owner = nullptr,
    .con_startup = dummycon_startup,
    .con_vc_init = dummycon_init,
    .con_deinit = DUMMY(con_deinit),
    .con_clear = DUMMY(con_clear),
    .con_putc = DUMMY(con_putc),
    .con_putcs = DUMMY(con_putcs),
    .con_cursor = DUMMY(con_cursor),
    .con_scroll = DUMMY(con_scroll),
    .con_bmove = DUMMY(con_bmove),
    .con_switch = DUMMY(con_switch),
    .con_blank = DUMMY(con_blank),
    .con_font_set = DUMMY(con_font_set),
    .con_font_get = DUMMY(con_font_get),
    .con_font_default = DUMMY(con_font_default),
    .con_font_copy = DUMMY(con_font_copy),
    .con_resize = nullptr,
    .con_set_palette = DUMMY(con_set_palette),
    .con_scrolldelta = DUMMY(con_scrolldelta),
};
EXPORT_SYMBOL(dummy_con);
