// Builds the kernel's compressed symbol table from a linked image.
//
//   kallsyms IMAGE.elf OUT.S     table of IMAGE's text symbols
//   kallsyms --empty OUT.S       table without symbols, for the first link
//
// The image is linked once with the empty table, the table is made from
// that link and the image linked again with it; since the table holds no
// text, the second link only moves what lies after it, so a table made from
// the second link describes the final one exactly.
//
// Names of C++ functions are demangled and their parameter lists dropped,
// so that an oops reads "worker_thread+0x24/0x1a0" rather than a mangled
// name; names are cut at 127 characters.  Several functions may share a
// name (file-local ones of different files).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kMaxName = 127;
constexpr size_t kMaxToken = 7;
constexpr int kTokens = 256;

struct Symbol {
    uint32_t addr;
    int rank;  // linker-script markers sort before code symbols at one address
    std::string text;  // type letter followed by the name
};

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "kallsyms: %s\n", why.c_str());
    std::exit(1);
}

template <typename T> T get(const std::vector<uint8_t>& f, size_t off)
{
    if (off + sizeof(T) > f.size())
        die("truncated image");
    T v;
    std::memcpy(&v, f.data() + off, sizeof(T));
    return v;
}

// Drops the parameter list (and qualifiers after it) of a demangled name.
std::string strip_params(const std::string& s)
{
    size_t end = s.rfind(')');
    if (end == std::string::npos)
        return s;
    int depth = 0;
    for (size_t i = end + 1; i-- > 0;) {
        if (s[i] == ')')
            depth++;
        else if (s[i] == '(' && --depth == 0)
            return i ? s.substr(0, i) : s;
    }
    return s;
}

std::string display_name(const char* raw)
{
    std::string name = raw;
    if (name.compare(0, 2, "_Z") == 0) {
        int status = 0;
        char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        if (status == 0 && d)
            name = strip_params(d);
        std::free(d);
        // File-local C++ names carry a qualifier that tells a reader nothing.
        static const std::string anon = "(anonymous namespace)::";
        for (size_t at; (at = name.find(anon)) != std::string::npos;)
            name.erase(at, anon.size());
    }
    if (name.size() > kMaxName)
        name.resize(kMaxName);
    return name;
}

std::vector<Symbol> read_symbols(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die(std::string("cannot open ") + path);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 52 || std::memcmp(f.data(), "\177ELF\1\1", 6) != 0)
        die(std::string(path) + " is not a 32-bit little-endian ELF file");

    const uint32_t shoff = get<uint32_t>(f, 32);
    const uint16_t shentsize = get<uint16_t>(f, 46), shnum = get<uint16_t>(f, 48);
    uint32_t symoff = 0, symsize = 0, stroff = 0, strsize = 0;
    for (unsigned i = 0; i < shnum; i++) {
        size_t sh = shoff + size_t(i) * shentsize;
        if (get<uint32_t>(f, sh + 4) != 2)  // SHT_SYMTAB
            continue;
        symoff = get<uint32_t>(f, sh + 16);
        symsize = get<uint32_t>(f, sh + 20);
        size_t strsh = shoff + size_t(get<uint32_t>(f, sh + 24)) * shentsize;
        stroff = get<uint32_t>(f, strsh + 16);
        strsize = get<uint32_t>(f, strsh + 20);
    }
    if (!symoff)
        die(std::string(path) + " has no symbol table");

    struct Raw {
        const char* name;
        uint32_t value;
        uint8_t info;
        uint16_t shndx;
    };
    std::vector<Raw> raw;
    std::map<std::string, uint32_t> marks;
    for (uint32_t off = symoff + 16; off + 16 <= symoff + symsize; off += 16) {
        uint32_t name = get<uint32_t>(f, off);
        if (name >= strsize)
            die("bad symbol name offset");
        Raw r{reinterpret_cast<const char*>(f.data() + stroff + name), get<uint32_t>(f, off + 4),
              get<uint8_t>(f, off + 12), get<uint16_t>(f, off + 14)};
        raw.push_back(r);
        for (const char* m : {"_text", "_stext", "_etext", "_sinittext", "_einittext"})
            if (std::strcmp(r.name, m) == 0)
                marks[m] = r.value;
    }
    if (marks.size() != 5)
        die("the image lacks the text bounds");

    auto in_text = [&](uint32_t a) {
        return (a >= marks["_text"] && a <= marks["_etext"]) ||
               (a >= marks["_sinittext"] && a <= marks["_einittext"]);
    };
    std::vector<Symbol> syms;
    for (const Raw& r : raw) {
        const unsigned type = r.info & 0xf, bind = r.info >> 4;
        if (!*r.name || r.shndx == 0 || (type != 0 && type != 2))  // NOTYPE or FUNC
            continue;
        if (r.name[0] == '$' || std::strncmp(r.name, ".L", 2) == 0 || !in_text(r.value))
            continue;
        const bool marker = marks.count(r.name) != 0;
        char letter = bind == 2 ? 'W' : bind == 1 || marker ? 'T' : 't';
        syms.push_back({r.value, marker ? 0 : 1, letter + display_name(r.name)});
    }
    std::stable_sort(syms.begin(), syms.end(), [](const Symbol& a, const Symbol& b) {
        return a.addr != b.addr ? a.addr < b.addr : a.rank < b.rank;
    });
    return syms;
}

// Byte-pair compression: start from the characters that occur and keep
// merging the most frequent neighbouring pair while token numbers remain.
struct Table {
    std::vector<std::string> tokens;
    std::vector<std::vector<uint8_t>> names;
};

Table compress(const std::vector<Symbol>& syms)
{
    Table t;
    std::vector<int> of_char(256, -1);
    for (const Symbol& s : syms)
        for (unsigned char c : s.text)
            if (of_char[c] < 0) {
                of_char[c] = int(t.tokens.size());
                t.tokens.push_back(std::string(1, char(c)));
            }
    if (t.tokens.size() > kTokens)
        die("too many distinct characters");

    std::vector<std::vector<int>> seqs;
    for (const Symbol& s : syms) {
        std::vector<int> q;
        for (unsigned char c : s.text)
            q.push_back(of_char[c]);
        seqs.push_back(q);
    }

    while (t.tokens.size() < kTokens) {
        std::unordered_map<uint32_t, long> count;
        for (const auto& q : seqs)
            for (size_t i = 1; i < q.size(); i++)
                if (t.tokens[q[i - 1]].size() + t.tokens[q[i]].size() <= kMaxToken)
                    count[uint32_t(q[i - 1]) << 16 | uint32_t(q[i])]++;
        uint32_t best = 0;
        long best_count = 1;
        for (const auto& [pair, n] : count)
            if (n > best_count || (n == best_count && best_count > 1 && pair < best)) {
                best = pair;
                best_count = n;
            }
        if (best_count < 2)
            break;
        const int a = int(best >> 16), b = int(best & 0xffff), merged = int(t.tokens.size());
        t.tokens.push_back(t.tokens[a] + t.tokens[b]);
        for (auto& q : seqs) {
            size_t o = 0;
            for (size_t i = 0; i < q.size(); i++) {
                if (i + 1 < q.size() && q[i] == a && q[i + 1] == b) {
                    q[o++] = merged;
                    i++;
                } else {
                    q[o++] = q[i];
                }
            }
            q.resize(o);
        }
    }
    while (t.tokens.size() < kTokens)
        t.tokens.push_back(std::string());
    for (const auto& q : seqs) {
        if (q.size() > 255)
            die("symbol name too long");
        t.names.push_back(std::vector<uint8_t>(q.begin(), q.end()));
    }
    return t;
}

void write_table(const char* path, const std::vector<Symbol>& syms)
{
    Table t = compress(syms);
    FILE* out = std::fopen(path, "w");
    if (!out)
        die(std::string("cannot write ") + path);
    std::fprintf(out, "# Generated by tools/kallsyms from the linked image.\n");
    std::fprintf(out, "\t.section .kallsyms, \"a\"\n");
    std::fprintf(out, "\t.balign 4\n\t.globl kallsyms_addresses\nkallsyms_addresses:\n");
    for (const Symbol& s : syms)
        std::fprintf(out, "\t.long 0x%08x\n", s.addr);
    std::fprintf(out, "\t.globl kallsyms_num_syms\nkallsyms_num_syms:\n\t.long %zu\n", syms.size());

    std::fprintf(out, "\t.globl kallsyms_markers\nkallsyms_markers:\n");
    uint32_t off = 0;
    for (size_t i = 0; i < t.names.size(); i++) {
        if (i % 256 == 0)
            std::fprintf(out, "\t.long %u\n", off);
        off += uint32_t(t.names[i].size()) + 1;
    }
    if (t.names.empty())
        std::fprintf(out, "\t.long 0\n");

    std::fprintf(out, "\t.globl kallsyms_token_index\nkallsyms_token_index:\n");
    uint32_t toff = 0;
    for (const std::string& tok : t.tokens) {
        std::fprintf(out, "\t.short %u\n", toff);
        toff += uint32_t(tok.size()) + 1;
    }
    if (toff > 0xffff)
        die("token table too large");

    std::fprintf(out, "\t.globl kallsyms_names\nkallsyms_names:\n");
    for (const auto& n : t.names) {
        std::fprintf(out, "\t.byte %zu", n.size());
        for (uint8_t b : n)
            std::fprintf(out, ",%u", b);
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\t.globl kallsyms_token_table\nkallsyms_token_table:\n");
    for (const std::string& tok : t.tokens) {
        std::fprintf(out, "\t.byte ");
        for (unsigned char c : tok)
            std::fprintf(out, "%u,", c);
        std::fprintf(out, "0\n");
    }
    if (std::fclose(out) != 0)
        die(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--empty") == 0) {
        write_table(argv[2], {});
        return 0;
    }
    if (argc != 3)
        die("usage: kallsyms IMAGE.elf OUT.S | kallsyms --empty OUT.S");
    write_table(argv[2], read_symbols(argv[1]));
    return 0;
}
