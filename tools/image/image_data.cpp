// Writes the object that makes a kernel image its own: the built-in
// command line, whether the slab allocator checks its objects, and the
// built-in archive with its size.
//
//   mkimgdata --cmdline=TEXT --slab-debug 0|1 --archive FILE.cpio.xz OUT.o
#include "object.h"

#include <cstdio>
#include <fstream>

namespace kimage {
namespace {

// A MIPS32 o32 object: the flags every kernel object has at least.
constexpr uint32_t kMips32O32 = 0x50001000;

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        die_os("cannot open " + path);
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    if (!in.seekg(0) || !in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
        die_os("cannot read " + path);
    return bytes;
}

int run(int argc, char** argv)
{
    std::string cmdline, archive, out;
    int slab_debug = -1;
    bool have_cmdline = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.starts_with("--cmdline=")) {
            cmdline = a.substr(10);
            have_cmdline = true;
        } else if (a == "--slab-debug" && i + 1 < argc) {
            const std::string v = argv[++i];
            slab_debug = v == "1" ? 1 : v == "0" ? 0 : -1;
        } else if (a == "--archive" && i + 1 < argc) {
            archive = argv[++i];
        } else if (out.empty() && !a.starts_with("--")) {
            out = a;
        } else {
            out.clear();
            break;
        }
    }
    if (!have_cmdline || slab_debug < 0 || archive.empty() || out.empty())
        die("usage: mkimgdata --cmdline=TEXT --slab-debug 0|1 --archive FILE OUT.o");

    std::vector<uint8_t> rodata(cmdline.begin(), cmdline.end());
    rodata.push_back(0);
    rodata.push_back(uint8_t(slab_debug));
    const std::vector<uint8_t> cpio = read_file(archive);
    const uint32_t n = uint32_t(cpio.size());
    const std::vector<uint8_t> size = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    write_object(out, kMips32O32,
                 {{".rodata", kShfAlloc, 1, rodata},
                  {".init.ramfs", kShfAlloc, 1, cpio},
                  {".init.ramfs.info", kShfAlloc, 1, size}},
                 {{"builtin_cmdline", 0, 0, uint32_t(cmdline.size() + 1), kSttObject},
                  {"slab_debug_image", 0, uint32_t(cmdline.size() + 1), 1, kSttObject},
                  {"__initramfs_size", 2, 0, 0, kSttObject}});
    return 0;
}

}  // namespace
}  // namespace kimage

int main(int argc, char** argv)
{
    try {
        return kimage::run(argc, argv);
    } catch (const kimage::Fatal& e) {
        std::fprintf(stderr, "mkimgdata: %s\n", e.what());
        return 1;
    }
}
