#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table nec_terratec_cinergy_xs[] = {
    {0xb1fb, 18}, {0xb118, 33}, {0xb135, 34}, {0xb152, 35},
    {0xb16f, 23}, {0xb18c, 36}, {0xb1a9, 37}, {0xb1c6, 38},
    {0xb1e3, 50}, {0xb100, 49}, {0xb11d, 24}, {0xb13a, 25},
    {0xb157, 16}, {0xb174, 19}, {0xb191, 31}, {0xb1ae, 20},
    {0xb1cb, 22}, {0xb1e8, 47}, {0xb105, 17}, {0xb122, 45},
    {0xb13f, 21}, {0xb15c, 44}, {0xb179, 57}, {0xb196, 172},
    {0xb1b3, 150}, {0xb1d0, 155}, {0xb1ed, 157}, {0xb10a, 159},
    {0xb127, 158}, {0xb144, 140}, {0xb161, 217}, {0xb17e, 373},
    {0xb19b, 374}, {0xb1b8, 375}, {0xb1d5, 376}, {0xb1f2, 378},
    {0xb10f, 380}, {0xb12c, 381}, {0xb149, 382}, {0xb166, 383},
    {0xb183, 384}, {0xb1a0, 387}, {0xb1bd, 388}, {0xb1da, 389},
    {0xb1f7, 390}, {0xb114, 391}, {0xb131, 394}, {0xb14e, 396},
    {0xb16b, 397}, {0xb188, 404}, {0xb1a5, 405}, {0xb1c2, 406},
    {0xb1df, 407}, {0xb1fc, 408}, {0xb119, 409}, {0xb136, 410},
    {0xb153, 411}, {0xb170, 413}, {0xb18d, 414}, {0xb1aa, 415},
    {0xb1c7, 416}, {0xb1e4, 417}, {0xb101, 418}, {0xb11e, 419},
    {0xb13b, 420}, {0xb158, 421}, {0xb175, 422}, {0xb192, 423},
    {0xb1af, 424}, {0xb1cc, 425}, {0xb1e9, 426}, {0xb106, 427},
    {0xb123, 428}, {0xb140, 429}, {0xb15d, 430}, {0xb17a, 431},
    {0xb197, 432}, {0xb1b4, 433}, {0xb1d1, 434}, {0xb1ee, 435},
    {0xb10b, 436}, {0xb128, 437}, {0xb145, 438}, {0xb162, 439},
    {0xb17f, 440},
};

rc_map_list nec_terratec_cinergy_xs_map = RC_MAP_LIST(nec_terratec_cinergy_xs, RC_TYPE_NEC, "rc-nec-terratec-cinergy-xs");

int __init init_rc_map_nec_terratec_cinergy_xs(void) { return rc_map_register(&nec_terratec_cinergy_xs_map); }
void __exit exit_rc_map_nec_terratec_cinergy_xs(void) { rc_map_unregister(&nec_terratec_cinergy_xs_map); }

}  // namespace

module_init(init_rc_map_nec_terratec_cinergy_xs);
module_exit(exit_rc_map_nec_terratec_cinergy_xs);
