// The kernel's symbol table, made from a linked image.
//
// Names of C++ functions are demangled and their parameter lists dropped,
// so that an oops reads "worker_thread+0x24/0x1a0" rather than a mangled
// name; names are cut at 127 characters.  Several functions may share a
// name (file-local ones of different files).
#include "table.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <map>

namespace kimage {

namespace {

constexpr size_t kMaxName = 127;
constexpr size_t kMaxToken = 7;
constexpr int kTokens = 256;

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

std::string display_name(std::string_view raw)
{
    std::string name(raw);
    if (name.compare(0, 2, "_Z") == 0) {
        int status = 0;
        char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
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

template <typename T> void put(std::vector<uint8_t>& out, T v)
{
    for (size_t i = 0; i < sizeof(T); i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::vector<Symbol> text_symbols(const ElfFile& image)
{
    static constexpr const char* kMarks[] = {"_text", "_stext", "_etext", "_sinittext", "_einittext"};
    std::map<std::string_view, uint32_t> marks;
    for (const ElfSymbol& s : image.symbols())
        for (const char* m : kMarks)
            if (s.name == m)
                marks[m] = s.value;
    if (marks.size() != std::size(kMarks))
        die(image.path() + " lacks the text bounds");

    auto in_text = [&](uint32_t a) {
        return (a >= marks["_text"] && a <= marks["_etext"]) ||
               (a >= marks["_sinittext"] && a <= marks["_einittext"]);
    };
    std::vector<Symbol> syms;
    for (const ElfSymbol& s : image.symbols()) {
        const unsigned type = s.info & 0xf, bind = s.info >> 4;
        if (s.name.empty() || s.shndx == 0 || (type != 0 && type != 2))  // NOTYPE or FUNC
            continue;
        if (s.name[0] == '$' || s.name.starts_with(".L") || !in_text(s.value))
            continue;
        const bool marker = marks.count(s.name) != 0;
        const char letter = bind == 2 ? 'W' : bind == 1 || marker ? 'T' : 't';
        syms.push_back({s.value, marker ? 0 : 1, letter + display_name(s.name)});
    }
    std::stable_sort(syms.begin(), syms.end(), [](const Symbol& a, const Symbol& b) {
        return a.addr != b.addr ? a.addr < b.addr : a.rank < b.rank;
    });
    return syms;
}

// Start from the characters that occur, numbered in order of appearance,
// and keep merging the most frequent neighbouring pair (the lowest pair of
// numbers among equals) while token numbers remain.  The pair counts are
// kept up to date by recounting only the pairs that a merge changes: those
// that held a token merged, and those that hold the new token.
Compressed compress(const std::vector<std::string>& texts)
{
    Compressed t;
    std::array<int, 256> of_char;
    of_char.fill(-1);
    // The names side by side, each shrinking in place as it is merged.
    std::vector<uint8_t> seqs;
    std::vector<uint32_t> start, size;
    for (const std::string& text : texts) {
        start.push_back(uint32_t(seqs.size()));
        size.push_back(uint32_t(text.size()));
        for (unsigned char c : text) {
            if (of_char[c] < 0) {
                of_char[c] = int(t.tokens.size());
                t.tokens.push_back(std::string(1, char(c)));
            }
            seqs.push_back(uint8_t(of_char[c]));
        }
    }

    std::array<size_t, kTokens> len{};
    for (size_t i = 0; i < t.tokens.size(); i++)
        len[i] = 1;
    std::vector<int32_t> count(kTokens * kTokens);
    // Each row's best pair, found without scanning the table at every
    // merge: the count recorded is never below any count of the row, and
    // no pair before the one recorded has that count.  Only a fall of the
    // recorded pair's own count (seen when the row is next read) calls
    // for a rescan of the row.
    std::array<int32_t, kTokens> row_count{};
    std::array<uint8_t, kTokens> row_best{};
    // Which names hold each pair (or once did).
    std::vector<std::vector<uint32_t>> holders(kTokens * kTokens);
    auto add = [&](uint32_t name, uint8_t a, uint8_t b) {
        if (len[a] + len[b] > kMaxToken)
            return;
        const size_t pair = a * kTokens + b;
        const int32_t c = ++count[pair];
        if (c > row_count[a] || (c == row_count[a] && b < row_best[a])) {
            row_count[a] = c;
            row_best[a] = b;
        }
        if (holders[pair].empty() || holders[pair].back() != name)
            holders[pair].push_back(name);
    };
    auto remove = [&](uint8_t a, uint8_t b) {
        if (len[a] + len[b] <= kMaxToken)
            count[a * kTokens + b]--;
    };
    for (uint32_t i = 0; i < start.size(); i++)
        for (uint32_t j = 1; j < size[i]; j++)
            add(i, seqs[start[i] + j - 1], seqs[start[i] + j]);

    while (t.tokens.size() < kTokens) {
        const size_t n = t.tokens.size();
        size_t best = 0;
        int32_t best_count = 1;
        for (size_t a = 0; a < n; a++) {
            const int32_t* row = &count[a * kTokens];
            if (row[row_best[a]] != row_count[a]) {
                row_count[a] = 0;
                row_best[a] = 0;
                for (size_t b = 0; b < n; b++)
                    if (row[b] > row_count[a]) {
                        row_count[a] = row[b];
                        row_best[a] = uint8_t(b);
                    }
            }
            if (row_count[a] > best_count) {
                best = a * kTokens + row_best[a];
                best_count = row_count[a];
            }
        }
        if (best_count < 2)
            break;
        const uint8_t a = uint8_t(best / kTokens), b = uint8_t(best % kTokens), merged = uint8_t(n);
        t.tokens.push_back(t.tokens[a] + t.tokens[b]);
        len[merged] = len[a] + len[b];
        for (uint32_t i : holders[best]) {
            uint8_t* q = seqs.data() + start[i];
            const uint32_t m = size[i];
            uint32_t o = 0;
            // The pairs before, in and after each merged place go; a pair
            // between two places is counted once (by its first position).
            int64_t gone_upto = -1;
            for (uint32_t j = 0; j < m; j++) {
                if (j + 1 < m && q[j] == a && q[j + 1] == b) {
                    for (int64_t p = std::max(int64_t(j) - 1, gone_upto + 1); p <= j + 1 && p + 1 < m; p++)
                        remove(q[p], q[p + 1]);
                    gone_upto = j + 1;
                    q[o++] = merged;
                    j++;
                } else {
                    q[o++] = q[j];
                }
                if (o >= 2 && (q[o - 2] == merged || q[o - 1] == merged))
                    add(i, q[o - 2], q[o - 1]);
            }
            size[i] = o;
        }
        // The pair is gone from every name and cannot form again.
        std::vector<uint32_t>().swap(holders[best]);
    }
    t.tokens.resize(kTokens);
    for (uint32_t i = 0; i < start.size(); i++) {
        if (size[i] > 255)
            die("symbol name too long");
        t.names.emplace_back(seqs.begin() + start[i], seqs.begin() + start[i] + size[i]);
    }
    return t;
}

std::vector<std::string> texts_of(const std::vector<Symbol>& syms)
{
    std::vector<std::string> texts;
    for (const Symbol& s : syms)
        texts.push_back(s.text);
    return texts;
}

Table encode_table(const std::vector<Symbol>& syms)
{
    return encode_table(syms, compress(texts_of(syms)));
}

Table encode_table(const std::vector<Symbol>& syms, const Compressed& c)
{
    if (c.names.size() != syms.size())
        die("the compressed names are not the symbols'");
    Table t;
    std::vector<uint8_t>& out = t.bytes;
    t.offset[Table::kAddresses] = uint32_t(out.size());
    for (const Symbol& s : syms)
        put<uint32_t>(out, s.addr);
    t.offset[Table::kNumSyms] = uint32_t(out.size());
    put<uint32_t>(out, uint32_t(syms.size()));

    // The offset of every 256th name, so that a lookup skips ahead.
    t.offset[Table::kMarkers] = uint32_t(out.size());
    uint32_t off = 0;
    for (size_t i = 0; i < c.names.size(); i++) {
        if (i % 256 == 0)
            put<uint32_t>(out, off);
        off += uint32_t(c.names[i].size()) + 1;
    }
    if (c.names.empty())
        put<uint32_t>(out, 0);

    t.offset[Table::kTokenIndex] = uint32_t(out.size());
    uint32_t toff = 0;
    for (const std::string& tok : c.tokens) {
        put<uint16_t>(out, uint16_t(toff));
        toff += uint32_t(tok.size()) + 1;
    }
    if (toff > 0xffff)
        die("token table too large");

    t.offset[Table::kNames] = uint32_t(out.size());
    for (const auto& n : c.names) {
        out.push_back(uint8_t(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    t.offset[Table::kTokenTable] = uint32_t(out.size());
    for (const std::string& tok : c.tokens) {
        out.insert(out.end(), tok.begin(), tok.end());
        out.push_back(0);
    }
    return t;
}

}  // namespace kimage
