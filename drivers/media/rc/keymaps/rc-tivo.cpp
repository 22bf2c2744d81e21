#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table tivo[] = {
    {0xe0f699, 16}, {0xe0f6b6, 19}, {0xe0f6d3, 31}, {0xe0f6f0, 20},
    {0xe0f60d, 22}, {0xe0f62a, 47}, {0xe0f647, 17}, {0xe0f664, 45},
    {0xe0f681, 21}, {0xe0f69e, 44}, {0xe0f6bb, 57}, {0xe0f6d8, 172},
    {0xe0f6f5, 150}, {0xe0f612, 155}, {0xe0f62f, 157}, {0xe0f64c, 159},
    {0xe0f669, 158}, {0xe0f686, 140}, {0xe0f6a3, 217}, {0xe0f6c0, 373},
    {0xe0f6dd, 374}, {0xe0f6fa, 375}, {0xe0f617, 376}, {0xe0f634, 378},
    {0xe0f651, 380}, {0xe0f66e, 381}, {0xe0f68b, 382}, {0xe0f6a8, 383},
    {0xe0f6c5, 384}, {0xe0f6e2, 387}, {0xe0f6ff, 388}, {0xe0f61c, 389},
    {0xe0f639, 390}, {0xe0f656, 391}, {0xe0f673, 394}, {0xe0f690, 396},
    {0xe0f6ad, 397}, {0xe0f6ca, 404}, {0xe0f6e7, 405}, {0xe0f604, 406},
    {0xe0f621, 407}, {0xe0f63e, 408}, {0xe0f65b, 409}, {0xe0f678, 410},
    {0xe0f695, 411},
};

rc_map_list tivo_map = RC_MAP_LIST(tivo, RC_TYPE_NEC, "rc-tivo");

int __init init_rc_map_tivo(void) { return rc_map_register(&tivo_map); }
void __exit exit_rc_map_tivo(void) { rc_map_unregister(&tivo_map); }

}  // namespace

module_init(init_rc_map_tivo);
module_exit(exit_rc_map_tivo);
