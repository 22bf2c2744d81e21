// Writes a newc cpio archive from a list of entries, without root rights.
//
// List format, one entry per line ('#' starts a comment):
//   dir   <path> <mode> <uid> <gid>
//   file  <path> <host-file> <mode> <uid> <gid>
//   slink <path> <target> <mode> <uid> <gid>
//   nod   <path> <mode> <uid> <gid> <c|b> <major> <minor>
//   hlink <path> <existing-path-in-archive>
//   mtime <seconds>           (time stamp of the entries that follow; default 0)
// Paths may be written with or without a leading '/'.
//
//   mkcpio [--depfile FILE [--depfile-target TARGET]] LIST OUTPUT
// --depfile also writes a make-style dependency file naming the list and
// every host file packed as what TARGET (by default OUTPUT) depends on, so
// that the build remakes the archive when a file named in the list changes,
// not only when the list itself does.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string name;
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0;
    uint32_t nlink = 1;
    uint32_t mtime = 0;
    uint32_t rdev_major = 0, rdev_minor = 0;
    uint32_t ino = 0;
    std::string data;
};

constexpr uint32_t S_IFDIR_ = 0040000, S_IFREG_ = 0100000, S_IFLNK_ = 0120000,
                   S_IFCHR_ = 0020000, S_IFBLK_ = 0060000;

class Writer {
public:
    explicit Writer(std::ostream& out) : out_(out) {}

    void put(const Entry& e)
    {
        char hdr[111];
        std::snprintf(hdr, sizeof(hdr),
                      "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                      e.ino, e.mode, e.uid, e.gid, e.nlink, e.mtime,
                      static_cast<uint32_t>(e.data.size()), 0u, 0u, e.rdev_major, e.rdev_minor,
                      static_cast<uint32_t>(e.name.size() + 1), 0u);
        write(hdr, 110);
        write(e.name.c_str(), e.name.size() + 1);
        pad();
        write(e.data.data(), e.data.size());
        pad();
    }

    void trailer()
    {
        Entry t;
        t.name = "TRAILER!!!";
        t.nlink = 1;
        put(t);
        while (written_ % 512)
            write("", 1);
    }

private:
    void write(const char* p, size_t n)
    {
        out_.write(p, static_cast<std::streamsize>(n));
        written_ += n;
    }
    void pad()
    {
        while (written_ % 4)
            write("", 1);
    }

    std::ostream& out_;
    size_t written_ = 0;
};

std::string clean(std::string p)
{
    while (!p.empty() && p[0] == '/')
        p.erase(0, 1);
    return p.empty() ? "." : p;
}

uint32_t octal(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 8)); }
uint32_t number(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 0)); }

// A path as a make-style dependency file spells it: absolute, so that it does
// not matter where the build runs the tool, with the characters the format
// gives a meaning escaped.
std::string dep_path(const std::string& p)
{
    std::string out;
    for (char c : std::filesystem::absolute(p).lexically_normal().string()) {
        if (c == '$')
            out += '$';
        else if (c == ' ' || c == '#')
            out += '\\';
        out += c;
    }
    return out;
}

bool write_depfile(const std::string& path, const std::string& target, const std::vector<std::string>& inputs)
{
    std::ofstream out(path);
    out << dep_path(target) << ":";
    for (const auto& in : inputs)
        out << " \\\n  " << dep_path(in);
    out << "\n";
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string depfile, dep_target;
    while (args.size() >= 2 && (args[0] == "--depfile" || args[0] == "--depfile-target")) {
        (args[0] == "--depfile" ? depfile : dep_target) = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) {
        std::cerr << "usage: mkcpio [--depfile FILE [--depfile-target TARGET]] LIST OUTPUT\n";
        return 2;
    }
    const std::string& list_path = args[0];
    const std::string& output = args[1];
    std::ifstream list(list_path);
    if (!list) {
        std::cerr << "mkcpio: cannot read " << list_path << "\n";
        return 1;
    }
    std::vector<std::string> inputs{list_path};
    std::vector<Entry> entries;
    std::map<std::string, size_t> by_path;
    uint32_t mtime = 0;
    uint32_t next_ino = 721;
    std::string line;
    int lineno = 0;
    try {
        while (std::getline(list, line)) {
            lineno++;
            if (auto hash = line.find('#'); hash != std::string::npos)
                line.erase(hash);
            std::istringstream in(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
            if (f.empty())
                continue;
            const std::string& kind = f[0];
            auto need = [&](size_t n) {
                if (f.size() != n)
                    throw std::runtime_error("wrong number of fields for '" + kind + "'");
            };
            Entry e;
            e.mtime = mtime;
            if (kind == "mtime") {
                need(2);
                mtime = number(f[1]);
                continue;
            } else if (kind == "dir") {
                need(5);
                e.name = clean(f[1]);
                e.mode = S_IFDIR_ | octal(f[2]);
                e.uid = number(f[3]);
                e.gid = number(f[4]);
                e.nlink = 2;
            } else if (kind == "file") {
                need(6);
                e.name = clean(f[1]);
                std::ifstream src(f[2], std::ios::binary);
                if (!src)
                    throw std::runtime_error("cannot read " + f[2]);
                e.data.assign(std::istreambuf_iterator<char>(src), {});
                inputs.push_back(f[2]);
                e.mode = S_IFREG_ | octal(f[3]);
                e.uid = number(f[4]);
                e.gid = number(f[5]);
            } else if (kind == "slink") {
                need(6);
                e.name = clean(f[1]);
                e.data = f[2];
                e.mode = S_IFLNK_ | octal(f[3]);
                e.uid = number(f[4]);
                e.gid = number(f[5]);
            } else if (kind == "nod") {
                need(8);
                e.name = clean(f[1]);
                e.mode = (f[5] == "b" ? S_IFBLK_ : S_IFCHR_) | octal(f[2]);
                e.uid = number(f[3]);
                e.gid = number(f[4]);
                e.rdev_major = number(f[6]);
                e.rdev_minor = number(f[7]);
            } else if (kind == "hlink") {
                need(3);
                auto it = by_path.find(clean(f[2]));
                if (it == by_path.end())
                    throw std::runtime_error("hard link to unknown " + f[2]);
                Entry& target = entries[it->second];
                e = target;
                e.name = clean(f[1]);
                // In newc the data travels with the last entry of the inode.
                target.data.clear();
                target.nlink++;
                e.nlink = target.nlink;
                for (auto& other : entries)
                    if (other.ino == target.ino)
                        other.nlink = target.nlink;
                entries.push_back(e);
                by_path[e.name] = entries.size() - 1;
                continue;
            } else {
                throw std::runtime_error("unknown entry kind '" + kind + "'");
            }
            e.ino = next_ino++;
            entries.push_back(e);
            by_path[e.name] = entries.size() - 1;
        }
    } catch (const std::exception& ex) {
        std::cerr << "mkcpio: " << list_path << ":" << lineno << ": " << ex.what() << "\n";
        return 1;
    }

    std::ofstream out(output, std::ios::binary);
    if (!out) {
        std::cerr << "mkcpio: cannot write " << output << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    Writer w(out);
    for (const auto& e : entries)
        w.put(e);
    w.trailer();
    // Closed before it is judged: a full disk refuses what is still in the
    // stream's buffer only then.
    out.close();
    if (!out) {
        std::cerr << "mkcpio: cannot write " << output << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (!depfile.empty() && !write_depfile(depfile, dep_target.empty() ? output : dep_target, inputs)) {
        std::cerr << "mkcpio: cannot write " << depfile << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}
