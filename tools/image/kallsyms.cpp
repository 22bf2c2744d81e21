// Links a kernel image with its compressed symbol table, and checks images'
// tables.
//
//   kallsyms --link [--like IMAGE] LINKER ARG...   run as the images' link launcher
//   kallsyms --check IMAGE...                       each image's table matches its symbols
//
// The table lies in .rodata, before the start-up text whose addresses it
// holds, so its size moves that text.  The image is linked once with an
// empty table; the table made from that link has the final size, since
// the symbols and their order do not depend on where the start-up text
// lies.  A second link with it gives the final layout, and the table of
// that link differs from the one linked in only by the start-up text's
// addresses: those are written into the image in place of a third link,
// and the build identifier is recomputed as the linker computes it.  When
// an earlier build left the image, its table stands in for the empty one:
// if the symbols have not changed (most rebuilds), one link suffices.
// --like names an image linked from the same objects but for its command
// line and archive (which lie after the text), whose table then stands in
// when there is no earlier image: a fresh build links such twins once.
#include "build_id.h"
#include "object.h"
#include "table.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kimage {

namespace {

// The header flags of the first object file among the linker's arguments.
uint32_t first_object_flags(const std::vector<std::string>& args)
{
    for (const std::string& a : args) {
        if (!a.ends_with(".o") && !a.ends_with(".obj"))
            continue;
        std::ifstream in(a, std::ios::binary);
        uint8_t h[40];
        if (in.read(reinterpret_cast<char*>(h), sizeof h) && std::memcmp(h, "\177ELF\1\1", 6) == 0) {
            uint32_t flags;
            std::memcpy(&flags, h + 36, 4);
            return flags;
        }
    }
    die("the link has no ELF object to take the header flags from");
}

int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ))
        die("cannot run " + args[0] + ": " + std::strerror(err));
    int status;
    if (waitpid(pid, &status, 0) < 0)
        die("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether two tables differ at most in their addresses.
bool same_layout(const Table& a, const Table& b)
{
    const size_t addrs = a.offset[Table::kNumSyms];
    return a.offset == b.offset && a.bytes.size() == b.bytes.size() &&
           std::equal(a.bytes.begin() + long(addrs), a.bytes.end(), b.bytes.begin() + long(addrs));
}

// Where IMAGE carries its table, checked to be LEN bytes long.
size_t table_offset(const ElfFile& image, size_t len)
{
    const auto addr = image.global(Table::kLabelNames[Table::kAddresses]);
    if (!addr)
        die(image.path() + " has no symbol table section");
    const auto off = image.file_offset(*addr, len);
    if (!off)
        die(image.path() + ": the symbol table lies outside the image's contents");
    return *off;
}

// What a link that stops half-way leaves is removed, so that no image
// without its final table looks up to date.
class PartialFiles {
public:
    PartialFiles(std::string image, std::string object) : image_(std::move(image)), object_(std::move(object)) {}
    ~PartialFiles()
    {
        if (!done_)
            std::remove(image_.c_str());
        std::remove(object_.c_str());
    }
    void done() { done_ = true; }

private:
    std::string image_, object_;
    bool done_ = false;
};

// A table and the symbol texts it was made from.
struct Known {
    Table table;
    std::vector<std::string> texts;
    Compressed names;
};

// The table of the image an earlier build left at PATH, if there is one:
// when the symbols are still the same, a link with it has the final
// layout at once.
std::optional<Known> earlier_table(const std::string& path)
{
    if (path.empty() || access(path.c_str(), R_OK) != 0)
        return std::nullopt;
    try {
        const std::vector<Symbol> syms = text_symbols(ElfFile::load(path));
        Known k{{}, texts_of(syms), {}};
        k.names = compress(k.texts);
        k.table = encode_table(syms, k.names);
        return k;
    } catch (const Fatal&) {
        return std::nullopt;
    }
}

int link(const std::vector<std::string>& cmd, const std::string& like)
{
    std::string out;
    for (size_t i = 0; i + 1 < cmd.size(); i++)
        if (cmd[i] == "-o")
            out = cmd[i + 1];
    if (out.empty())
        die("the link command names no output (-o)");
    const std::string object = out + ".kallsyms.o";
    const uint32_t flags = first_object_flags(cmd);
    const bool wants_id = std::any_of(cmd.begin(), cmd.end(), [](const std::string& a) {
        return a.starts_with("--build-id") && a != "--build-id=none";
    });

    std::optional<Known> known = earlier_table(out);
    if (!known)
        known = earlier_table(like);
    // Without a table to stand in, the first link only finds the symbols:
    // it is linked with -O0, which leaves equal strings and constants
    // unmerged (the linker does some 4 % less work).  That only lengthens
    // .rodata, which lies outside the text: no text symbol moves in the
    // order, and the check after the next link still decides.
    const bool finding = !known;
    if (!known)
        known = Known{encode_table({}), {}, {}};
    Table linked = std::move(known->table);
    PartialFiles partial(out, object);
    // The passes after the first have the same symbols in the same order,
    // and so has an earlier image whose table fits.
    std::vector<std::string> texts = std::move(known->texts);
    Compressed names = std::move(known->names);
    // The digest is computed here once the table is in place: the linker
    // only reserves its 20 bytes (the same note, without hashing the image
    // at every pass).
    std::vector<std::string> args = cmd;
    for (std::string& a : args)
        if (a == "--build-id=sha1")
            a = "--build-id=0x" + std::string(40, '0');
    args.push_back(object);
    for (int pass = 1; pass <= 3; pass++) {
        write_table_object(object, linked, flags);
        std::vector<std::string> pass_args = args;
        if (pass == 1 && finding)
            pass_args.insert(pass_args.begin() + 1, "-O0");
        if (int status = run(pass_args))
            return status;
        ElfFile image = ElfFile::load(out);
        const std::vector<Symbol> syms = text_symbols(image);
        if (std::vector<std::string> now = texts_of(syms); now != texts) {
            names = compress(now);
            texts = std::move(now);
        }
        Table table = encode_table(syms, names);
        if (!same_layout(linked, table)) {
            linked = std::move(table);
            continue;
        }
        const size_t at = table_offset(image, linked.bytes.size());
        if (!std::equal(linked.bytes.begin(), linked.bytes.end(), image.bytes().begin() + long(at)))
            die(out + ": the image does not carry the table it was linked with");
        std::copy(table.bytes.begin(), table.bytes.end(), image.bytes().begin() + long(at));
        const auto id = build_id_offset(image);
        if (id) {
            const Digest d = linker_build_id(image, *id);
            std::copy(d.begin(), d.end(), image.bytes().begin() + long(*id));
        } else if (wants_id) {
            die(out + ": the build-id note is not between __start_notes and __stop_notes");
        }
        // The linker's output differs only there.
        image.save(at, table.bytes.size());
        if (id)
            image.save(*id, Digest().size());
        partial.done();
        return 0;
    }
    die(out + ": the symbol table's size does not settle");
}

int check(const std::vector<std::string>& images)
{
    int bad = 0;
    for (const std::string& path : images) {
        ElfFile image = ElfFile::load(path);
        const Table table = encode_table(text_symbols(image));
        const size_t at = table_offset(image, table.bytes.size());
        if (!std::equal(table.bytes.begin(), table.bytes.end(), image.bytes().begin() + long(at))) {
            std::fprintf(stderr, "%s: the symbol table does not match the image's symbols\n", path.c_str());
            bad++;
        }
        if (const auto id = build_id_offset(image)) {
            const Digest d = linker_build_id(image, *id);
            if (!std::equal(d.begin(), d.end(), image.bytes().begin() + long(*id))) {
                std::fprintf(stderr, "%s: the build id is not the digest of the image\n", path.c_str());
                bad++;
            }
        }
    }
    std::printf("%zu images checked, %d faults\n", images.size(), bad);
    return bad ? 1 : 0;
}

}  // namespace

}  // namespace kimage

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 4 && args[0] == "--link" && args[1] == "--like")
            return kimage::link({args.begin() + 3, args.end()}, args[2]);
        if (args.size() >= 2 && args[0] == "--link")
            return kimage::link({args.begin() + 1, args.end()}, "");
        if (args.size() >= 2 && args[0] == "--check")
            return kimage::check({args.begin() + 1, args.end()});
        kimage::die("usage: kallsyms --link [--like IMAGE] LINKER ARG... | kallsyms --check IMAGE...");
    } catch (const kimage::Fatal& e) {
        std::fprintf(stderr, "kallsyms: %s\n", e.what());
        return 1;
    }
}
