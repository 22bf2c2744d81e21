/* Build configuration of the xz decoder inside the kernel: only the .xz
 * stream decoder with the LZMA2 filter and the CRC32 and CRC64 checks, no
 * threads, no encoder. */
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_DECODERS 1
#define HAVE_DECODER_LZMA1 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_CHECK_CRC32 1
#define HAVE_CHECK_CRC64 1
#define HAVE_VISIBILITY 0
#define HAVE_FUNC_ATTRIBUTE_CONSTRUCTOR 0
#define SIZEOF_SIZE_T 4
#define TUKLIB_FAST_UNALIGNED_ACCESS 0
#define PACKAGE "xz"
#define PACKAGE_NAME "XZ Utils"
#define PACKAGE_URL ""
#define ASSUME_RAM 64
