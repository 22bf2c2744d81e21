// nandimg: makes, edits and inspects the emulator's NAND image files.
#include "nandimg.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

using namespace nandimg;

const char kUsage[] = R"(usage: nandimg COMMAND ARGS...

  create IMAGE [--chip KIND[,acc=X][,config=X]] [--bad B,B...]
        a blank (erased) image and its description IMAGE.chip; the chip is
        k9f1g08 (128 MiB, Hamming) unless given; --bad marks factory-bad blocks
  import IMAGE DATA [--offset N] [--chip KIND ...] [--bad B,B...]
        programs a data-only image (such as ubinize's output) from the
        block-aligned flash offset N (0): pages of DATA that are all 0xFF stay
        erased, the others get an OOB area of 0xFF with the ECC bytes of the
        chip's straps; bad blocks are skipped.  With --chip, IMAGE is made
        new: one that is there is replaced only once the new one is whole,
        and one that was not is removed again when the data cannot be
        written; otherwise it must exist and the target pages be erased.
  export IMAGE OUT [--offset N] [--length N]
        the data from offset N through the ECC, bad blocks skipped; erased
        pages read as 0xFF
  mark-bad IMAGE BLOCK...
        factory-bad blocks: markers in their OOB and listed in IMAGE.chip
  flip IMAGE PAGE [--sector S] [--bits K]
        flips K data bits (1) of sector S (0) of a page, at the places the
        emulator's flip fault uses
  bbt IMAGE
        the kernel's bad-block table: where the "Bbt0" and "1tbB" copies are,
        their versions, and every block the table does not call good
  info IMAGE
        the chip, its geometry and its straps
  dump IMAGE PAGE
        the raw bytes of a page and its OOB area in hexadecimal

Chips: )";

[[noreturn]] void usage_error(const std::string& what) {
    throw std::invalid_argument(what + "; run nandimg --help");
}

uint64_t number(const std::string& what, const std::string& v) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0) usage_error(what + " needs a number, not \"" + v + "\"");
    return n;
}

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    Args(int argc, char** argv, std::initializer_list<const char*> known) {
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("--", 0) != 0) {
                positional.push_back(a);
                continue;
            }
            if (std::find_if(known.begin(), known.end(), [&](const char* k) { return a == k; }) == known.end())
                usage_error("unknown option " + a);
            if (i + 1 >= argc) usage_error(a + " needs a value");
            options[a] = argv[++i];
        }
    }
    void need(size_t n, const char* what) const {
        if (positional.size() != n) usage_error(std::string("expected ") + what);
    }
    bool has(const char* o) const { return options.count(o) != 0; }
    uint64_t num(const char* o, uint64_t fallback) const { return has(o) ? number(o, options.at(o)) : fallback; }
};

std::vector<uint32_t> block_list(const std::string& list) {
    std::vector<uint32_t> out;
    std::stringstream s(list);
    for (std::string item; std::getline(s, item, ',');) out.push_back(static_cast<uint32_t>(number("--bad", item)));
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A refusal by the file system, a full one named as the image's own
// writes name it.
[[noreturn]] void refused(const std::string& what, const std::string& image) {
    const int err = errno;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG)
        throw qsim::ImageFailed("NAND image " + image + " could not grow: " + std::strerror(err));
    throw std::runtime_error(what + ": " + std::strerror(err));
}

// The files an image made beside BASE leaves when its nandimg is stopped
// (a kill, a power cut): ".BASE.nandimg-XXXXXX" and its description.
bool made_beside(const std::string& name, const std::string& base) {
    const std::string stem = "." + base + ".nandimg-";
    if (name.size() < stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) return false;
    const std::string rest = name.substr(stem.size() + 6);
    return (rest.empty() || rest == ".chip" || rest == ".chip.tmp") &&
           std::all_of(name.begin() + static_cast<ptrdiff_t>(stem.size()),
                       name.begin() + static_cast<ptrdiff_t>(stem.size() + 6),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Under the image's lock, which every nandimg making one beside it holds
// until it is done, whatever is there of that kind was left by one that
// was stopped.
void remove_leftovers(const std::string& dir, const std::string& base, const std::string& image) {
    std::vector<std::string> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (made_beside(e->d_name, base)) found.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::string gone;
    for (const std::string& name : found) {
        const std::string p = dir + "/" + name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::unlink(p.c_str()) == 0)
            gone += (gone.empty() ? "" : ", ") + p;
    }
    if (!gone.empty())
        std::cerr << "nandimg: removed " << gone << ", left by an earlier nandimg of " << image << " that was stopped\n";
}

// The description, from where the new image's was made to where the
// image's own one is: beside the name given (a link may keep the image in
// another directory), or where that name's description leads as a link.
void put_description(const std::string& from, const std::string& to, const std::string& image) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) refused("cannot replace " + to, image);
    std::ifstream in(from);
    std::stringstream text;
    text << in.rdbuf();
    const std::string tmp = to + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
    out.close();
    if (!in || !out || std::rename(tmp.c_str(), to.c_str()) != 0) {
        const int err = errno;
        std::remove(tmp.c_str());
        errno = err;
        refused("cannot write " + to, image);
    }
    std::remove(from.c_str());
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where the description of the image at `path` (whose file is `target`) is
// written: where its name leads.  Two links that lead to other places than
// one image and its description are refused: written through, they would
// leave the image their targets name with another chip's description.
std::string described_where(const std::string& path, const std::string& target) {
    const std::string name = FlashImage::description_path(path);
    const std::string own = qsim::link_target(FlashImage::description_path(target));
    if (!is_link(name)) {
        // The image reached through a link, its description beside the
        // link a file of its own: the image's own description, beside its
        // file, would go on naming the old chip.
        struct stat st {};
        if (is_link(path) && qsim::link_target(name) != own && ::lstat(own.c_str(), &st) == 0)
            throw std::runtime_error("NAND image " + path + " is a link to " + target + ", whose description " +
                                     own + " is not " + name + ": link " + name + " to it too, or name the image itself");
        return name;
    }
    const std::string described = qsim::link_target(name);
    if (is_link(path) && described != own)
        throw std::runtime_error("NAND image " + path + " and its description " + name +
                                 " are links that lead to different places (" + target + " and " + described +
                                 "): link them to one image and its .chip, or name the image itself");
    return described;
}

// Makes IMAGE's chip and has `fill` write it.  An image that is there is
// replaced only once the new one is whole: the new one is made beside it,
// under the old one's lock (no board runs on it, no other nandimg makes
// one there), and renamed into its place, so that one that cannot be made
// (a full disk) leaves the old as it was.  One that was not there is
// removed again when it cannot be made.
template <typename Fill>
void make(const std::string& path, const Args& a, Fill fill) {
    ChipInfo chip = qsim::nand::chip_by_key(a.has("--chip") ? a.options.at("--chip") : "k9f1g08");
    if (a.has("--bad")) chip.factory_bad = block_list(a.options.at("--bad"));
    for (uint32_t b : chip.factory_bad)
        if (b >= chip.geometry.blocks) usage_error("block " + std::to_string(b) + " is beyond the chip");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Names that are links leading nowhere yet are made where they
        // lead, as an image that is there is replaced: the links stay.
        const std::string target = is_link(path) ? qsim::link_target(path) : path;
        const std::string described = described_where(path, target);
        const std::string written = qsim::link_target(FlashImage::description_path(target));
        qsim::UnmadeFiles unmade;
        for (const std::string& p : {target, written, described}) unmade.add_missing(p);
        try {
            auto img = FlashImage::create(target, chip);
            fill(*img);
            img->sync();
            if (written != qsim::link_target(described)) put_description(written, described, path);
        } catch (const std::exception& e) {
            if (target == path) throw;
            throw std::runtime_error(replaced(e.what(), target, path + " (a link to " + target + ")"));
        }
        unmade.keep();
        return;
    }
    qsim::ImageFile old(path, O_RDWR);
    if (!old.is_open()) refused("cannot create " + path, path);
    old.lock("NAND image", path);
    // Written where the names lead, beside the file itself: links stay
    // links, and a pair of them stays the image and its description.
    const std::string target = qsim::link_target(path), described = described_where(path, target);
    const std::string dir = target.substr(0, target.rfind('/')), base = target.substr(target.rfind('/') + 1);
    remove_leftovers(dir.empty() ? "/" : dir, base, path);
    std::string tmp = dir + "/." + base + ".nandimg-XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) refused("cannot create " + path, path);
    qsim::UnmadeFiles unmade;
    unmade.add(tmp);
    unmade.add_missing(FlashImage::description_path(tmp));
    ::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    try {
        auto img = FlashImage::create(tmp, chip);
        fill(*img);
        img->sync();
        // The description first: once the new image has the name, nothing
        // of it is left beside it.
        put_description(FlashImage::description_path(tmp), described, path);
        if (std::rename(tmp.c_str(), target.c_str()) != 0) refused("cannot replace " + path, path);
    } catch (const std::exception& e) {
        // The user's image, not the name it was made under.
        throw std::runtime_error(replaced(e.what(), tmp, path));
    }
    unmade.keep();
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "--help" || cmd == "-h" || cmd.empty()) {
        std::cout << kUsage << qsim::nand::chip_keys_help() << "\n";
        return cmd.empty() ? 2 : 0;
    }
    if (cmd == "create") {
        const Args a(argc, argv, {"--chip", "--bad"});
        a.need(1, "IMAGE");
        make(a.positional[0], a, [](FlashImage&) {});
        return 0;
    }
    if (cmd == "import") {
        const Args a(argc, argv, {"--chip", "--bad", "--offset"});
        a.need(2, "IMAGE DATA");
        const std::vector<uint8_t> data = slurp(a.positional[1]);
        ImportResult r;
        auto fill = [&](FlashImage& img) { r = import_data(img, data, a.num("--offset", 0)); };
        if (a.has("--chip")) {
            make(a.positional[0], a, fill);
        } else {
            auto img = FlashImage::open(a.positional[0], FlashImage::Mode::ReadWrite);
            fill(*img);
            img->sync();
        }
        std::cout << a.positional[1] << ": " << r.pages_programmed << " pages programmed, " << r.pages_left_erased
                  << " left erased, up to offset 0x" << std::hex << r.end << std::dec;
        for (uint32_t b : r.bad_blocks_skipped) std::cout << ", bad block " << b << " skipped";
        std::cout << "\n";
        return 0;
    }
    if (cmd == "export") {
        const Args a(argc, argv, {"--offset", "--length"});
        a.need(2, "IMAGE OUT");
        auto img = FlashImage::open(a.positional[0], FlashImage::Mode::ReadOnly);
        ReadStats stats;
        const std::vector<uint8_t> out =
            export_data(*img, a.num("--offset", 0), a.num("--length", img->geometry().chip_size()), stats);
        qsim::refuse_held_image("OUT", a.positional[1]);  // not over an image in use, nor one the build made
        std::ofstream o(a.positional[1], std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // Closed before it is judged: a full disk refuses what is still in
        // the stream's buffer only then.
        o.close();
        if (!o) throw std::runtime_error("cannot write " + a.positional[1] + ": " + std::strerror(errno));
        if (stats.corrected || stats.uncorrectable)
            std::cerr << "nandimg: " << stats.corrected << " sectors corrected, " << stats.uncorrectable
                      << " uncorrectable (returned as read)\n";
        return stats.uncorrectable ? 1 : 0;
    }
    if (cmd == "mark-bad") {
        const Args a(argc, argv, {});
        if (a.positional.size() < 2) usage_error("expected IMAGE BLOCK...");
        auto img = FlashImage::open(a.positional[0], FlashImage::Mode::ReadWrite);
        for (size_t i = 1; i < a.positional.size(); ++i) {
            const uint64_t b = number("BLOCK", a.positional[i]);
            if (b >= img->geometry().blocks) usage_error("block " + a.positional[i] + " is beyond the chip");
            img->mark_factory_bad(b);
        }
        img->save_description();
        return 0;
    }
    if (cmd == "flip") {
        const Args a(argc, argv, {"--sector", "--bits"});
        a.need(2, "IMAGE PAGE");
        auto img = FlashImage::open(a.positional[0], FlashImage::Mode::ReadWrite);
        const uint64_t page = number("PAGE", a.positional[1]);
        const uint64_t sector = a.num("--sector", 0), bits = a.num("--bits", 1);
        if (page >= img->geometry().pages()) usage_error("page " + a.positional[1] + " is beyond the chip");
        if (sector >= img->geometry().page_size / qsim::nand::kSectorSize) usage_error("the page has fewer sectors");
        if (bits == 0 || bits > qsim::nand::kSectorSize) usage_error("--bits is 1 to 512");
        img->flip_sector_bits(page, static_cast<unsigned>(sector), static_cast<unsigned>(bits));
        return 0;
    }
    if (cmd == "bbt") {
        const Args a(argc, argv, {});
        a.need(1, "IMAGE");
        auto img = FlashImage::open(a.positional[0], FlashImage::Mode::ReadOnly);
        print_bbt(read_bbt(*img), std::cout);
        return 0;
    }
    if (cmd == "info") {
        const Args a(argc, argv, {});
        a.need(1, "IMAGE");
        auto img = FlashImage::open(a.positional[0], FlashImage::Mode::ReadOnly);
        std::cout << qsim::nand::describe(img->info());
        return 0;
    }
    if (cmd == "dump") {
        const Args a(argc, argv, {});
        a.need(2, "IMAGE PAGE");
        auto img = FlashImage::open(a.positional[0], FlashImage::Mode::ReadOnly);
        const uint64_t page = number("PAGE", a.positional[1]);
        if (page >= img->geometry().pages()) usage_error("page " + a.positional[1] + " is beyond the chip");
        std::vector<uint8_t> raw(img->geometry().page_stride());
        img->read(page, 0, raw);
        for (size_t i = 0; i < raw.size(); i += 16) {
            const bool oob = i >= img->geometry().page_size;
            std::printf("%s %04zx:", oob ? "oob " : "data", oob ? i - img->geometry().page_size : i);
            for (size_t j = i; j < i + 16 && j < raw.size(); ++j) std::printf(" %02x", raw[j]);
            std::printf("\n");
        }
        return 0;
    }
    usage_error("unknown command \"" + cmd + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nandimg: %s\n", e.what());
        return 2;
    }
}
