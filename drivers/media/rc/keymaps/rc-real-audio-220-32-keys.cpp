#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table real_audio_220_32_keys[] = {
    {0x0025, 433}, {0x004a, 434}, {0x006f, 435}, {0x0094, 436},
    {0x00b9, 437}, {0x00de, 438}, {0x0003, 439}, {0x0028, 440},
    {0x004d, 441}, {0x0072, 442}, {0x0097, 443}, {0x00bc, 444},
    {0x00e1, 445}, {0x0006, 446}, {0x002b, 447}, {0x0050, 448},
    {0x0075, 449}, {0x009a, 450}, {0x00bf, 451}, {0x00e4, 452},
    {0x0009, 453}, {0x002e, 454}, {0x0053, 455}, {0x0078, 456},
    {0x009d, 457}, {0x00c2, 458}, {0x00e7, 459}, {0x000c, 460},
};

rc_map_list real_audio_220_32_keys_map = RC_MAP_LIST(real_audio_220_32_keys, RC_TYPE_UNKNOWN, "rc-real-audio-220-32-keys");

int __init init_rc_map_real_audio_220_32_keys(void) { return rc_map_register(&real_audio_220_32_keys_map); }
void __exit exit_rc_map_real_audio_220_32_keys(void) { rc_map_unregister(&real_audio_220_32_keys_map); }

}  // namespace

module_init(init_rc_map_real_audio_220_32_keys);
module_exit(exit_rc_map_real_audio_220_32_keys);
