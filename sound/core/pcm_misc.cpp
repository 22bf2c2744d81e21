// Sample formats (widths, byte order, sign, silence) and the standard rates.
#include <sound/pcm.h>
#include <drelm/errno.h>
#include <drelm/string.h>

namespace {

struct pcm_format_data {
    unsigned char width;
    unsigned char phys;
    signed char le;
    signed char signd;
    unsigned char silence[8];
};
static_assert(sizeof(pcm_format_data) == 12);

constexpr int NFORMATS = SNDRV_PCM_FORMAT_LAST + 1;

constexpr pcm_format_data pcm_formats[NFORMATS] = {
    {8, 8, -1, 1, {0}},                            // S8
    {8, 8, -1, 0, {0x80}},                         // U8
    {16, 16, 1, 1, {0}},                           // S16_LE
    {16, 16, 0, 1, {0}},                           // S16_BE
    {16, 16, 1, 0, {0x00, 0x80}},                  // U16_LE
    {16, 16, 0, 0, {0x80, 0x00}},                  // U16_BE
    {24, 32, 1, 1, {0}},                           // S24_LE
    {24, 32, 0, 1, {0}},                           // S24_BE
    {24, 32, 1, 0, {0x00, 0x00, 0x80}},            // U24_LE
    {24, 32, 0, 0, {0x00, 0x80, 0x00, 0x00}},      // U24_BE
    {32, 32, 1, 1, {0}},                           // S32_LE
    {32, 32, 0, 1, {0}},                           // S32_BE
    {32, 32, 1, 0, {0x00, 0x00, 0x00, 0x80}},      // U32_LE
    {32, 32, 0, 0, {0x80, 0x00, 0x00, 0x00}},      // U32_BE
    {32, 32, 1, -1, {0}},                          // FLOAT_LE
    {32, 32, 0, -1, {0}},                          // FLOAT_BE
    {64, 64, 1, -1, {0}},                          // FLOAT64_LE
    {64, 64, 0, -1, {0}},                          // FLOAT64_BE
    {32, 32, 1, -1, {0}},                          // IEC958_SUBFRAME_LE
    {32, 32, 0, -1, {0}},                          // IEC958_SUBFRAME_BE
    {8, 8, -1, -1, {0x7f}},                        // MU_LAW
    {8, 8, -1, -1, {0x55}},                        // A_LAW
    {4, 4, -1, -1, {0}},                           // IMA_ADPCM
    {0, 0, -1, -1, {0}},                           // MPEG
    {0, 0, -1, -1, {0}},                           // GSM
    {0, 0, 0, 0, {0}},                             // 25-30 reserved
    {0, 0, 0, 0, {0}},
    {0, 0, 0, 0, {0}},
    {0, 0, 0, 0, {0}},
    {0, 0, 0, 0, {0}},
    {0, 0, 0, 0, {0}},
    {0, 0, -1, -1, {0}},                           // SPECIAL
    {24, 24, 1, 1, {0}},                           // S24_3LE
    {24, 24, 0, 1, {0}},                           // S24_3BE
    {24, 24, 1, 0, {0x00, 0x00, 0x80}},            // U24_3LE
    {24, 24, 0, 0, {0x80, 0x00, 0x00}},            // U24_3BE
    {20, 24, 1, 1, {0}},                           // S20_3LE
    {20, 24, 0, 1, {0}},                           // S20_3BE
    {20, 24, 1, 0, {0x00, 0x00, 0x08}},            // U20_3LE
    {20, 24, 0, 0, {0x08, 0x00, 0x00}},            // U20_3BE
    {18, 24, 1, 1, {0}},                           // S18_3LE
    {18, 24, 0, 1, {0}},                           // S18_3BE
    {18, 24, 1, 0, {0x00, 0x00, 0x02}},            // U18_3LE
    {18, 24, 0, 0, {0x02, 0x00, 0x00}},            // U18_3BE
    {3, 3, -1, -1, {0}},                           // G723_24
    {3, 8, -1, -1, {0}},                           // G723_24_1B
    {5, 5, -1, -1, {0}},                           // G723_40
    {5, 8, -1, -1, {0}},                           // G723_40_1B
};

constexpr const char* pcm_format_names[NFORMATS] = {
    "S8", "U8", "S16_LE", "S16_BE", "U16_LE", "U16_BE", "S24_LE", "S24_BE", "U24_LE", "U24_BE",
    "S32_LE", "S32_BE", "U32_LE", "U32_BE", "FLOAT_LE", "FLOAT_BE", "FLOAT64_LE", "FLOAT64_BE",
    "IEC958_SUBFRAME_LE", "IEC958_SUBFRAME_BE", "MU_LAW", "A_LAW", "IMA_ADPCM", "MPEG", "GSM",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "SPECIAL", "S24_3LE", "S24_3BE", "U24_3LE",
    "U24_3BE", "S20_3LE", "S20_3BE", "U20_3LE", "U20_3BE", "S18_3LE", "S18_3BE", "U18_3LE", "U18_3BE",
    "G723_24", "G723_24_1B", "G723_40", "G723_40_1B",
};

constexpr unsigned int rates[] = {5512, 8000, 11025, 16000, 22050, 32000, 44100,
                                  48000, 64000, 88200, 96000, 176400, 192000};
static_assert(sizeof(rates) / sizeof(rates[0]) == 13);

bool valid(int format) { return format >= 0 && format < NFORMATS; }

}  // namespace

extern "C" {

const struct snd_pcm_hw_constraint_list snd_pcm_known_rates = {13, rates, 0};

int snd_pcm_format_signed(int format)
{
    if (!valid(format))
        return -EINVAL;
    int val = pcm_formats[format].signd;
    return val < 0 ? -EINVAL : val;
}

int snd_pcm_format_unsigned(int format)
{
    int val = snd_pcm_format_signed(format);
    return val < 0 ? val : !val;
}

int snd_pcm_format_linear(int format) { return snd_pcm_format_signed(format) >= 0; }

int snd_pcm_format_little_endian(int format)
{
    if (!valid(format))
        return -EINVAL;
    int val = pcm_formats[format].le;
    return val < 0 ? -EINVAL : val;
}

int snd_pcm_format_big_endian(int format)
{
    int val = snd_pcm_format_little_endian(format);
    return val < 0 ? val : !val;
}

int snd_pcm_format_width(int format)
{
    if (!valid(format))
        return -EINVAL;
    int val = pcm_formats[format].width;
    return val ? val : -EINVAL;
}

int snd_pcm_format_physical_width(int format)
{
    if (!valid(format))
        return -EINVAL;
    int val = pcm_formats[format].phys;
    return val ? val : -EINVAL;
}

ssize_t snd_pcm_format_size(int format, size_t samples)
{
    int phys_width = snd_pcm_format_physical_width(format);
    if (phys_width < 0)
        return -EINVAL;
    return samples * phys_width / 8;
}

const unsigned char* snd_pcm_format_silence_64(int format)
{
    if (!valid(format) || !pcm_formats[format].phys)
        return nullptr;
    return pcm_formats[format].silence;
}

int snd_pcm_format_set_silence(int format, void* data, unsigned int samples)
{
    if (!valid(format))
        return -EINVAL;
    if (samples == 0)
        return 0;
    int width = pcm_formats[format].phys;
    if (!width)
        return -EINVAL;
    const unsigned char* pat = pcm_formats[format].silence;
    if (pcm_formats[format].signd == 1 || width <= 8) {
        unsigned int bytes = samples * width / 8;
        memset(data, *pat, bytes);
        return 0;
    }
    width /= 8;
    unsigned char* dst = (unsigned char*)data;
    if (width != 2 && width != 3 && width != 4 && width != 8)
        return 0;
    while (samples--) {
        memcpy(dst, pat, width);
        dst += width;
    }
    return 0;
}

const char* snd_pcm_format_name(int format)
{
    if (!valid(format))
        return "Unknown";
    return pcm_format_names[format];
}

int snd_pcm_limit_hw_rates(snd_pcm_runtime* runtime)
{
    for (int i = 0; i < 13; i++) {
        if (runtime->hw.rates & (1u << i)) {
            runtime->hw.rate_min = rates[i];
            break;
        }
    }
    for (int i = 12; i >= 0; i--) {
        if (runtime->hw.rates & (1u << i)) {
            runtime->hw.rate_max = rates[i];
            break;
        }
    }
    return 0;
}

unsigned int snd_pcm_rate_to_rate_bit(unsigned int rate)
{
    for (unsigned int i = 0; i < 13; i++)
        if (rates[i] == rate)
            return 1u << i;
    return SNDRV_PCM_RATE_KNOT;
}

unsigned int snd_pcm_rate_bit_to_rate(unsigned int rate_bit)
{
    for (unsigned int i = 0; i < 13; i++)
        if ((1u << i) == rate_bit)
            return rates[i];
    return 0;
}

}  // extern "C"
