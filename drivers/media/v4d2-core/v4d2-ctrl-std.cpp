// The standard controls: ids, names, types, default flags and menu texts.
#include <drelm/export.h>
#include <drelm/media/v4d2-ctrls.h>

namespace {

struct std_ctrl {
    u32 id;
    const char* name;
    v4d2_ctrl_type type;
    u32 flags;
};

constexpr std_ctrl std_ctrls[] = {
    {0x980001, "User Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x980900, "Brightness", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980901, "Contrast", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980902, "Saturation", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980903, "Hue", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980905, "Volume", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980906, "Balance", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980907, "Bass", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980908, "Treble", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980909, "Mute", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x98090a, "Loudness", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x98090b, "Black Level", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x98090c, "White Balance, Automatic", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x98090d, "Do White Balance", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x98090e, "Red Balance", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x98090f, "Blue Balance", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980910, "Gamma", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980911, "Exposure", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x980912, "Gain, Automatic", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x980913, "Gain", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x980914, "Horizontal Flip", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x980915, "Vertical Flip", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x980918, "Power Line Frequency", V4D2_CTRL_TYPE_MENU, 0},
    {0x980919, "Hue, Automatic", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x98091a, "White Balance Temperature", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x98091b, "Sharpness", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x98091c, "Backlight Compensation", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x98091d, "Chroma AGC", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x98091e, "Color Killer", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x98091f, "Color Effects", V4D2_CTRL_TYPE_MENU, 0},
    {0x980920, "Brightness, Automatic", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x980921, "Band-Stop Filter", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x980922, "Rotate", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x980923, "Background Color", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x980924, "Chroma Gain", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x980925, "Illuminator 1", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x980926, "Illuminator 2", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x980927, "Min Number of Capture Buffers", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_READ_ONLY},
    {0x980928, "Min Number of Output Buffers", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_READ_ONLY},
    {0x980929, "Alpha Component", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x98092a, "Color Effects, CbCr", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990001, "MPEG Encoder Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x990900, "Stream Type", V4D2_CTRL_TYPE_MENU, V4D2_CTRL_FLAG_UPDATE},
    {0x990901, "Stream PMT Program ID", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990902, "Stream Audio Program ID", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990903, "Stream Video Program ID", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990904, "Stream PCR Program ID", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990905, "Stream PES Audio ID", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990906, "Stream PES Video ID", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990907, "Stream VBI Format", V4D2_CTRL_TYPE_MENU, 0},
    {0x990964, "Audio Sampling Frequency", V4D2_CTRL_TYPE_MENU, 0},
    {0x990965, "Audio Encoding", V4D2_CTRL_TYPE_MENU, V4D2_CTRL_FLAG_UPDATE},
    {0x990966, "Audio Layer I Bitrate", V4D2_CTRL_TYPE_MENU, 0},
    {0x990967, "Audio Layer II Bitrate", V4D2_CTRL_TYPE_MENU, 0},
    {0x990968, "Audio Layer III Bitrate", V4D2_CTRL_TYPE_MENU, 0},
    {0x990969, "Audio Stereo Mode", V4D2_CTRL_TYPE_MENU, V4D2_CTRL_FLAG_UPDATE},
    {0x99096a, "Audio Stereo Mode Extension", V4D2_CTRL_TYPE_MENU, 0},
    {0x99096b, "Audio Emphasis", V4D2_CTRL_TYPE_MENU, 0},
    {0x99096c, "Audio CRC", V4D2_CTRL_TYPE_MENU, 0},
    {0x99096d, "Audio Mute", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x99096e, "Audio AAC Bitrate", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x99096f, "Audio AC-3 Bitrate", V4D2_CTRL_TYPE_MENU, 0},
    {0x990970, "Audio Playback", V4D2_CTRL_TYPE_MENU, 0},
    {0x990971, "Audio Multilingual Playback", V4D2_CTRL_TYPE_MENU, 0},
    {0x9909c8, "Video Encoding", V4D2_CTRL_TYPE_MENU, 0},
    {0x9909c9, "Video Aspect", V4D2_CTRL_TYPE_MENU, 0},
    {0x9909ca, "Video B Frames", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_UPDATE},
    {0x9909cb, "Video GOP Size", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909cc, "Video GOP Closure", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9909cd, "Video Pulldown", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9909ce, "Video Bitrate Mode", V4D2_CTRL_TYPE_MENU, V4D2_CTRL_FLAG_UPDATE},
    {0x9909cf, "Video Bitrate", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909d0, "Video Peak Bitrate", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909d1, "Video Temporal Decimation", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909d2, "Video Mute", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9909d3, "Video Mute YUV", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909d4, "Decoder Slice Interface", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9909d5, "MPEG4 Loop Filter Enable", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9909d6, "Number of Intra Refresh MBs", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909d7, "Frame Level Rate Control Enable", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9909d8, "Sequence Header Mode", V4D2_CTRL_TYPE_MENU, 0},
    {0x9909d9, "Max Number of Reference Pics", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909da, "H264 MB Level Rate Control", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9909db, "Maximum Bytes in a Slice", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909dc, "Number of MBs in a Slice", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909dd, "Slice Partitioning Method", V4D2_CTRL_TYPE_MENU, 0},
    {0x9909de, "VBV Buffer Size", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9909df, "Video Decoder PTS", V4D2_CTRL_TYPE_INTEGER64, V4D2_CTRL_FLAG_READ_ONLY|V4D2_CTRL_FLAG_VOLATILE},
    {0x9909e0, "Video Decoder Frame Count", V4D2_CTRL_TYPE_INTEGER64, V4D2_CTRL_FLAG_READ_ONLY|V4D2_CTRL_FLAG_VOLATILE},
    {0x9909e1, "Initial Delay for VBV Control", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a2c, "H263 I-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a2d, "H263 P-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a2e, "H263 B-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a2f, "H263 Minimum QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a30, "H263 Maximum QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a5e, "H264 I-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a5f, "H264 P-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a60, "H264 B-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a61, "H264 Minimum QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a62, "H264 Maximum QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a63, "H264 8x8 Transform Enable", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x990a64, "H264 CPB Buffer Size", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a65, "H264 Entropy Mode", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a66, "H264 I-Frame Period", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a67, "H264 Level", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a68, "H264 Loop Filter Alpha Offset", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a69, "H264 Loop Filter Beta Offset", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a6a, "H264 Loop Filter Mode", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a6b, "H264 Profile", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a6c, "Vertical Size of SAR", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a6d, "Horizontal Size of SAR", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a6e, "Aspect Ratio VUI Enable", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x990a6f, "VUI Aspect Ratio IDC", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a70, "H264 Enable Frame Packing SEI", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a71, "H264 Set Curr. Frame as Frame0", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a72, "H264 FP Arrangement Type", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a73, "H264 Flexible MB Ordering", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a74, "H264 Map Type for FMO", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a75, "H264 FMO Number of Slice Groups", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a76, "H264 FMO Direction of Change", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a77, "H264 FMO Size of 1st Slice Grp", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a78, "H264 FMO No. of Consecutive MBs", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a79, "H264 Arbitrary Slice Ordering", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a7a, "H264 ASO Slice Order", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a7b, "Enable H264 Hierarchical Coding", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a7c, "H264 Hierarchical Coding Type", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a7d, "H264 Number of HC Layers", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a7e, "H264 Set QP Value for HC Layers", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a90, "MPEG4 I-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a91, "MPEG4 P-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a92, "MPEG4 B-Frame QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a93, "MPEG4 Minimum QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a94, "MPEG4 Maximum QP Value", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x990a95, "MPEG4 Level", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a96, "MPEG4 Profile", V4D2_CTRL_TYPE_MENU, 0},
    {0x990a97, "Quarter Pixel Search Enable", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9a0001, "Camera Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x9a0901, "Auto Exposure", V4D2_CTRL_TYPE_MENU, 0},
    {0x9a0902, "Exposure Time, Absolute", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9a0903, "Exposure, Dynamic Framerate", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9a0904, "Pan, Relative", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_WRITE_ONLY},
    {0x9a0905, "Tilt, Relative", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_WRITE_ONLY},
    {0x9a0906, "Pan, Reset", V4D2_CTRL_TYPE_BUTTON, 0},
    {0x9a0907, "Tilt, Reset", V4D2_CTRL_TYPE_BUTTON, 0},
    {0x9a0908, "Pan, Absolute", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9a0909, "Tilt, Absolute", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9a090a, "Focus, Absolute", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9a090b, "Focus, Relative", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_WRITE_ONLY},
    {0x9a090c, "Focus, Automatic Continuous", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9a090d, "Zoom, Absolute", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9a090e, "Zoom, Relative", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_WRITE_ONLY},
    {0x9a090f, "Zoom, Continuous", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9a0910, "Privacy", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9a0911, "Iris, Absolute", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9a0912, "Iris, Relative", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_WRITE_ONLY},
    {0x9a0913, "Auto Exposure, Bias", V4D2_CTRL_TYPE_INTEGER_MENU, 0},
    {0x9a0914, "White Balance, Auto & Preset", V4D2_CTRL_TYPE_MENU, 0},
    {0x9a0915, "Wide Dynamic Range", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9a0916, "Image Stabilization", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9a0917, "ISO Sensitivity", V4D2_CTRL_TYPE_INTEGER_MENU, 0},
    {0x9a0918, "ISO Sensitivity, Auto", V4D2_CTRL_TYPE_MENU, 0},
    {0x9a0919, "Exposure, Metering Mode", V4D2_CTRL_TYPE_MENU, 0},
    {0x9a091a, "Scene Mode", V4D2_CTRL_TYPE_MENU, 0},
    {0x9a091b, "3A Lock", V4D2_CTRL_TYPE_BITMASK, 0},
    {0x9a091c, "Auto Focus, Start", V4D2_CTRL_TYPE_BUTTON, 0},
    {0x9a091d, "Auto Focus, Stop", V4D2_CTRL_TYPE_BUTTON, 0},
    {0x9a091e, "Auto Focus, Status", V4D2_CTRL_TYPE_BITMASK, V4D2_CTRL_FLAG_READ_ONLY},
    {0x9a091f, "Auto Focus, Range", V4D2_CTRL_TYPE_MENU, 0},
    {0x9b0001, "FM Radio Modulator Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x9b0901, "RDS Signal Deviation", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0902, "RDS Program ID", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9b0903, "RDS Program Type", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9b0905, "RDS PS Name", V4D2_CTRL_TYPE_STRING, 0},
    {0x9b0906, "RDS Radio Text", V4D2_CTRL_TYPE_STRING, 0},
    {0x9b0940, "Audio Limiter Feature Enabled", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9b0941, "Audio Limiter Release Time", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0942, "Audio Limiter Deviation", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0950, "Audio Compression Enabled", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9b0951, "Audio Compression Gain", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0952, "Audio Compression Threshold", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0953, "Audio Compression Attack Time", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0954, "Audio Compression Release Time", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0960, "Pilot Tone Feature Enabled", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9b0961, "Pilot Tone Deviation", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0962, "Pilot Tone Frequency", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0970, "Pre-Emphasis", V4D2_CTRL_TYPE_MENU, 0},
    {0x9b0971, "Tune Power Level", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9b0972, "Tune Antenna Capacitor", V4D2_CTRL_TYPE_INTEGER, V4D2_CTRL_FLAG_SLIDER},
    {0x9c0001, "Flash Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x9c0901, "LED Mode", V4D2_CTRL_TYPE_MENU, 0},
    {0x9c0902, "Strobe Source", V4D2_CTRL_TYPE_MENU, 0},
    {0x9c0903, "Strobe", V4D2_CTRL_TYPE_BUTTON, 0},
    {0x9c0904, "Stop Strobe", V4D2_CTRL_TYPE_BUTTON, 0},
    {0x9c0905, "Strobe Status", V4D2_CTRL_TYPE_BOOLEAN, V4D2_CTRL_FLAG_READ_ONLY},
    {0x9c0906, "Strobe Timeout", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9c0907, "Intensity, Flash Mode", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9c0908, "Intensity, Torch Mode", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9c0909, "Intensity, Indicator", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9c090a, "Faults", V4D2_CTRL_TYPE_BITMASK, 0},
    {0x9c090b, "Charge", V4D2_CTRL_TYPE_BOOLEAN, 0},
    {0x9c090c, "Ready to Strobe", V4D2_CTRL_TYPE_BOOLEAN, V4D2_CTRL_FLAG_READ_ONLY},
    {0x9d0001, "JPEG Compression Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x9d0901, "Chroma Subsampling", V4D2_CTRL_TYPE_MENU, 0},
    {0x9d0902, "Restart Interval", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9d0903, "Compression Quality", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9d0904, "Active Markers", V4D2_CTRL_TYPE_BITMASK, 0},
    {0x9e0001, "Image Source Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x9e0901, "Vertical Blanking", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9e0902, "Horizontal Blanking", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9e0903, "Analogue Gain", V4D2_CTRL_TYPE_INTEGER, 0},
    {0x9f0001, "Image Processing Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0x9f0901, "Link Frequency", V4D2_CTRL_TYPE_INTEGER_MENU, 0},
    {0x9f0902, "Pixel Rate", V4D2_CTRL_TYPE_INTEGER64, V4D2_CTRL_FLAG_READ_ONLY},
    {0x9f0903, "Test Pattern", V4D2_CTRL_TYPE_MENU, 0},
    {0xa00001, "Digital Video Controls", V4D2_CTRL_TYPE_CTRL_CLASS, 0},
    {0xa00901, "Hotplug Present", V4D2_CTRL_TYPE_BITMASK, V4D2_CTRL_FLAG_READ_ONLY},
    {0xa00902, "RxSense Present", V4D2_CTRL_TYPE_BITMASK, V4D2_CTRL_FLAG_READ_ONLY},
    {0xa00903, "EDID Present", V4D2_CTRL_TYPE_BITMASK, V4D2_CTRL_FLAG_READ_ONLY},
    {0xa00904, "Transmit Mode", V4D2_CTRL_TYPE_MENU, 0},
    {0xa00905, "Tx RGB Quantization Range", V4D2_CTRL_TYPE_MENU, 0},
    {0xa00964, "Power Present", V4D2_CTRL_TYPE_BITMASK, V4D2_CTRL_FLAG_READ_ONLY},
    {0xa00965, "Rx RGB Quantization Range", V4D2_CTRL_TYPE_MENU, 0},
};

const char* const menu_980918[] = {"Disabled", "50 Hz", "60 Hz", "Auto", nullptr};
const char* const menu_98091f[] = {"None", "Black & White", "Sepia", "Negative", "Emboss", "Sketch", "Sky Blue", "Grass Green", "Skin Whiten", "Vivid", "Aqua", "Art Freeze", "Silhouette", "Solarization", "Antique", "Set Cb/Cr", nullptr};
const char* const menu_990900[] = {"MPEG-2 Program Stream", "MPEG-2 Transport Stream", "MPEG-1 System Stream", "MPEG-2 DVD-compatible Stream", "MPEG-1 VCD-compatible Stream", "MPEG-2 SVCD-compatible Stream", nullptr};
const char* const menu_990907[] = {"No VBI", "Private Packet, IVTV Format", nullptr};
const char* const menu_990964[] = {"44.1 kHz", "48 kHz", "32 kHz", nullptr};
const char* const menu_990965[] = {"MPEG-1/2 Layer I", "MPEG-1/2 Layer II", "MPEG-1/2 Layer III", "MPEG-2/4 AAC", "AC-3", nullptr};
const char* const menu_990966[] = {"32 kbps", "64 kbps", "96 kbps", "128 kbps", "160 kbps", "192 kbps", "224 kbps", "256 kbps", "288 kbps", "320 kbps", "352 kbps", "384 kbps", "416 kbps", "448 kbps", nullptr};
const char* const menu_990967[] = {"32 kbps", "48 kbps", "56 kbps", "64 kbps", "80 kbps", "96 kbps", "112 kbps", "128 kbps", "160 kbps", "192 kbps", "224 kbps", "256 kbps", "320 kbps", "384 kbps", nullptr};
const char* const menu_990968[] = {"32 kbps", "40 kbps", "48 kbps", "56 kbps", "64 kbps", "80 kbps", "96 kbps", "112 kbps", "128 kbps", "160 kbps", "192 kbps", "224 kbps", "256 kbps", "320 kbps", nullptr};
const char* const menu_990969[] = {"Stereo", "Joint Stereo", "Dual", "Mono", nullptr};
const char* const menu_99096a[] = {"Bound 4", "Bound 8", "Bound 12", "Bound 16", nullptr};
const char* const menu_99096b[] = {"No Emphasis", "50/15 us", "CCITT J17", nullptr};
const char* const menu_99096c[] = {"No CRC", "16-bit CRC", nullptr};
const char* const menu_99096f[] = {"32 kbps", "40 kbps", "48 kbps", "56 kbps", "64 kbps", "80 kbps", "96 kbps", "112 kbps", "128 kbps", "160 kbps", "192 kbps", "224 kbps", "256 kbps", "320 kbps", "384 kbps", "448 kbps", "512 kbps", "576 kbps", "640 kbps", nullptr};
const char* const menu_990970[] = {"Auto", "Stereo", "Left", "Right", "Mono", "Swapped Stereo", nullptr};
const char* const menu_9909c8[] = {"MPEG-1", "MPEG-2", "MPEG-4 AVC", nullptr};
const char* const menu_9909c9[] = {"1x1", "4x3", "16x9", "2.21x1", nullptr};
const char* const menu_9909ce[] = {"Variable Bitrate", "Constant Bitrate", nullptr};
const char* const menu_9909d8[] = {"Separate Buffer", "Joined With 1st Frame", nullptr};
const char* const menu_9909dd[] = {"Single", "Max Macroblocks", "Max Bytes", nullptr};
const char* const menu_990a65[] = {"CAVLC", "CABAC", nullptr};
const char* const menu_990a67[] = {"1", "1b", "1.1", "1.2", "1.3", "2", "2.1", "2.2", "3", "3.1", "3.2", "4", "4.1", "4.2", "5", "5.1", nullptr};
const char* const menu_990a6a[] = {"Enabled", "Disabled", "Disabled at Slice Boundary", nullptr};
const char* const menu_990a6b[] = {"Baseline", "Constrained Baseline", "Main", "Extended", "High", "High 10", "High 422", "High 444 Predictive", "High 10 Intra", "High 422 Intra", "High 444 Intra", "CAVLC 444 Intra", "Scalable Baseline", "Scalable High", "Scalable High Intra", "Multiview High", nullptr};
const char* const menu_990a6f[] = {"Unspecified", "1:1", "12:11", "10:11", "16:11", "40:33", "24:11", "20:11", "32:11", "80:33", "18:11", "15:11", "64:33", "160:99", "4:3", "3:2", "2:1", "Extended SAR", nullptr};
const char* const menu_990a72[] = {"Checkerboard", "Column", "Row", "Side by Side", "Top Bottom", "Temporal", nullptr};
const char* const menu_990a74[] = {"Interleaved Slices", "Scattered Slices", "Foreground with Leftover", "Box Out", "Raster Scan", "Wipe Scan", "Explicit", nullptr};
const char* const menu_990a95[] = {"0", "0b", "1", "2", "3", "3b", "4", "5", nullptr};
const char* const menu_990a96[] = {"Simple", "Advanced Simple", "Core", "Simple Scalable", "Advanced Coding Efficency", nullptr};
const char* const menu_9a0901[] = {"Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode", nullptr};
const char* const menu_9a0914[] = {"Manual", "Auto", "Incandescent", "Fluorescent", "Fluorescent H", "Horizon", "Daylight", "Flash", "Cloudy", "Shade", nullptr};
const char* const menu_9a0918[] = {"Manual", "Auto", nullptr};
const char* const menu_9a0919[] = {"Average", "Center Weighted", "Spot", nullptr};
const char* const menu_9a091a[] = {"None", "Backlight", "Beach/Snow", "Candle Light", "Dusk/Dawn", "Fall Colors", "Fireworks", "Landscape", "Night", "Party/Indoor", "Portrait", "Sports", "Sunset", "Text", nullptr};
const char* const menu_9a091f[] = {"Auto", "Normal", "Macro", "Infinity", nullptr};
const char* const menu_9b0970[] = {"No Preemphasis", "50 Microseconds", "75 Microseconds", nullptr};
const char* const menu_9c0901[] = {"Off", "Flash", "Torch", nullptr};
const char* const menu_9c0902[] = {"Software", "External", nullptr};
const char* const menu_9d0901[] = {"4:4:4", "4:2:2", "4:2:0", "4:1:1", "4:1:0", "Gray", nullptr};
const char* const menu_a00904[] = {"DVI-D", "HDMI", nullptr};
const char* const menu_a00905[] = {"Automatic", "RGB limited range (16-235)", "RGB full range (0-255)", nullptr};

struct std_menu {
    u32 id;
    const char* const* items;
};

constexpr std_menu std_menus[] = {
    {0x980918, menu_980918},
    {0x98091f, menu_98091f},
    {0x990900, menu_990900},
    {0x990907, menu_990907},
    {0x990964, menu_990964},
    {0x990965, menu_990965},
    {0x990966, menu_990966},
    {0x990967, menu_990967},
    {0x990968, menu_990968},
    {0x990969, menu_990969},
    {0x99096a, menu_99096a},
    {0x99096b, menu_99096b},
    {0x99096c, menu_99096c},
    {0x99096f, menu_99096f},
    {0x990970, menu_990970},
    {0x990971, menu_990970},
    {0x9909c8, menu_9909c8},
    {0x9909c9, menu_9909c9},
    {0x9909ce, menu_9909ce},
    {0x9909d8, menu_9909d8},
    {0x9909dd, menu_9909dd},
    {0x990a65, menu_990a65},
    {0x990a67, menu_990a67},
    {0x990a6a, menu_990a6a},
    {0x990a6b, menu_990a6b},
    {0x990a6f, menu_990a6f},
    {0x990a72, menu_990a72},
    {0x990a74, menu_990a74},
    {0x990a95, menu_990a95},
    {0x990a96, menu_990a96},
    {0x9a0901, menu_9a0901},
    {0x9a0914, menu_9a0914},
    {0x9a0918, menu_9a0918},
    {0x9a0919, menu_9a0919},
    {0x9a091a, menu_9a091a},
    {0x9a091f, menu_9a091f},
    {0x9b0970, menu_9b0970},
    {0x9c0901, menu_9c0901},
    {0x9c0902, menu_9c0902},
    {0x9d0901, menu_9d0901},
    {0xa00904, menu_a00904},
    {0xa00905, menu_a00905},
    {0xa00965, menu_a00905},
};

const std_ctrl* find_std(u32 id)
{
    for (const std_ctrl& c : std_ctrls)
        if (c.id == id)
            return &c;
    return nullptr;
}

}  // namespace

extern "C" {

const char* v4d2_ctrl_get_name(u32 id)
{
    const std_ctrl* c = find_std(id);
    return c ? c->name : nullptr;
}
EXPORT_SYMBOL(v4d2_ctrl_get_name);

const char* const* v4d2_ctrl_get_menu(u32 id)
{
    for (const std_menu& m : std_menus)
        if (m.id == id)
            return m.items;
    return nullptr;
}
EXPORT_SYMBOL(v4d2_ctrl_get_menu);

void v4d2_ctrl_fill(u32 id, const char** name, v4d2_ctrl_type* type, s32* min, s32* max, s32* step, s32* def,
                    u32* flags)
{
    const std_ctrl* c = find_std(id);
    *name = c ? c->name : nullptr;
    *type = c ? c->type : V4D2_CTRL_TYPE_INTEGER;
    *flags = c ? c->flags : 0;
    switch (*type) {
    case V4D2_CTRL_TYPE_BOOLEAN:
        *min = 0;
        *max = *step = 1;
        break;
    case V4D2_CTRL_TYPE_BUTTON:
        *min = *max = *step = *def = 0;
        *flags |= V4D2_CTRL_FLAG_WRITE_ONLY;
        break;
    case V4D2_CTRL_TYPE_CTRL_CLASS:
        *min = *max = *step = *def = 0;
        *flags |= V4D2_CTRL_FLAG_READ_ONLY | V4D2_CTRL_FLAG_WRITE_ONLY;
        break;
    case V4D2_CTRL_TYPE_INTEGER64:
        *min = *max = *step = *def = 0;
        *flags |= V4D2_CTRL_FLAG_READ_ONLY;
        break;
    default:
        if (id == V4D2_CID_BG_COLOR) {
            *min = 0;
            *max = 0xffffff;
            *step = 1;
        }
        break;
    }
}
EXPORT_SYMBOL(v4d2_ctrl_fill);

}  // extern "C"
