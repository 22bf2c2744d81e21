#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avermedia[] = {
    {0x007c, 38}, {0x00a1, 50}, {0x00c6, 49}, {0x00eb, 24},
    {0x0010, 25}, {0x0035, 16}, {0x005a, 19}, {0x007f, 31},
    {0x00a4, 20}, {0x00c9, 22}, {0x00ee, 47}, {0x0013, 17},
    {0x0038, 45}, {0x005d, 21}, {0x0082, 44}, {0x00a7, 57},
    {0x00cc, 172}, {0x00f1, 150}, {0x0016, 155}, {0x003b, 157},
    {0x0060, 159}, {0x0085, 158}, {0x00aa, 140}, {0x00cf, 217},
    {0x00f4, 373}, {0x0019, 374}, {0x003e, 375}, {0x0063, 376},
    {0x0088, 378}, {0x00ad, 380}, {0x00d2, 381}, {0x00f7, 382},
    {0x001c, 383}, {0x0041, 384}, {0x0066, 387}, {0x008b, 388},
};

rc_map_list avermedia_map = RC_MAP_LIST(avermedia, RC_TYPE_UNKNOWN, "rc-avermedia");

int __init init_rc_map_avermedia(void) { return rc_map_register(&avermedia_map); }
void __exit exit_rc_map_avermedia(void) { rc_map_unregister(&avermedia_map); }

}  // namespace

module_init(init_rc_map_avermedia);
module_exit(exit_rc_map_avermedia);
