/* Sizes of the library's internal stream states, which only its own
 * headers know. */
#include "deflate.h"
#include "inftrees.h"
#include "inflate.h"

const unsigned int zlib_glue_deflate_state_size = sizeof(deflate_state);
const unsigned int zlib_glue_inflate_state_size = sizeof(struct inflate_state);
