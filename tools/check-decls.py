#!/usr/bin/env python3
"""Refuses function prototypes outside headers.

  check-decls.py --top SOURCE-TOP [--out STAMP] DIR...

A function that other files call is declared once, in its owner's header,
and that header is included both where the function is defined and where it
is called.  A prototype written into a .cpp file instead is a second,
unchecked copy of the declaration: with C linkage a changed signature then
links silently.  The compiler's -Wmissing-prototypes makes every non-static
definition follow a declaration; this check makes sure that declaration
comes from a header, by refusing

  - a prototype of a non-static function at namespace scope of a .cpp file,
    and an extern prototype inside a function body.  A function used only
    in its own file is defined before its first use; in an anonymous
    namespace a prototype is accepted only where the function and a later
    definition use each other (mutual recursion, or a function and the
    object that names it), so that neither could come first;
  - a C-linkage function declared in two different headers (the two copies
    could drift apart with nothing to notice).

Files are read with a small tokenizer rather than a compiler: comments,
strings and preprocessor lines are dropped, braces are matched, and only
statements at namespace scope are looked at, so macros that expand to
declarations are not seen (they are the header's business).
"""
import argparse
import collections
import hashlib
import json
import os
import re
import sys

SOURCE_EXT = (".cpp", ".cc")
HEADER_EXT = (".h", ".hpp", ".inc")

TOKEN_RE = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>(?:u8|[uUL])?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"
              |(?:u8|[uUL])?"(?:\\.|[^"\\\n])*"
              |(?:u8|[uUL])?'(?:\\.|[^'\\\n])*')
  | (?P<number>\.?\d(?:[eEpP][+-]|[\w.']|)*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->|\.\.\.|<<=|>>=|[-+*/%&|^!=<>]=|&&|\|\||<<|>>|\+\+|--|[^\s\w])
    """,
    re.S | re.X,
)

# Tokens that start a statement which is never a function prototype.
NOT_PROTOTYPE = {
    "static", "typedef", "using", "static_assert", "_Static_assert", "template", "friend",
    "namespace", "asm", "__asm__", "return", "goto", "case", "default", "else", "do",
    "delete", "throw", "co_return", "if", "while", "for", "switch", "break", "continue",
    "constinit", "constexpr",
}
# A name before "(" that is an attribute, a type operator or a keyword, not
# the declared function.
NOT_A_NAME = {
    "__attribute__", "__attribute", "alignas", "decltype", "typeof", "__typeof__",
    "sizeof", "alignof", "noexcept", "throw", "operator", "__declspec",
}
# Attribute words and macros that take a parenthesised argument.
ATTRIBUTES = {
    "__attribute__", "__attribute", "alignas", "asm", "__asm__", "__asm", "__declspec",
    "__section", "__aligned", "__printf", "__scanf",
}
TRAILING_OK = {"const", "noexcept", "override", "final", "volatile", "&", "&&"}


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return self.text


def strip_preprocessor(text):
    """Blanks preprocessor lines (with their continuations) and joins
    continued lines, keeping the line count."""
    out = []
    lines = text.split("\n")
    i = 0
    in_comment = False
    while i < len(lines):
        line = lines[i]
        stripped = line.lstrip()
        directive = not in_comment and stripped.startswith("#")
        count = 1
        while line.endswith("\\") and i + count < len(lines):
            line = line[:-1] + lines[i + count]
            count += 1
        if directive:
            out.append("" + "\n" * (count - 1))
        else:
            out.append(line + "\n" * (count - 1))
        # A block comment left open on a line makes the next line's "#"
        # part of the comment.
        for m in re.finditer(r"/\*|\*/|//", line):
            if m.group() == "/*" and not in_comment:
                in_comment = True
            elif m.group() == "*/" and in_comment:
                in_comment = False
            elif m.group() == "//" and not in_comment:
                break
        i += count
    return "\n".join(out)


def tokenize(text):
    text = strip_preprocessor(text)
    tokens = []
    line = 1
    pos = 0
    n = len(text)
    while pos < n:
        m = TOKEN_RE.match(text, pos)
        if not m:
            pos += 1
            continue
        kind = m.lastgroup if m.lastgroup != "delim" else "string"
        if kind not in ("ws", "comment"):
            if kind == "delim":
                kind = "string"
            tokens.append(Token(kind, m.group(), line))
        line += m.group().count("\n")
        pos = m.end()
    return tokens


def skip_group(tokens, i, open_, close):
    """Index just past the group opened at tokens[i]."""
    depth = 0
    while i < len(tokens):
        t = tokens[i].text
        if t == open_:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def strip_attributes(stmt):
    """The statement without attribute groups and asm labels."""
    out = []
    i = 0
    while i < len(stmt):
        t = stmt[i]
        if t.text in ATTRIBUTES:
            i += 1
            if i < len(stmt) and stmt[i].text == "(":
                i = skip_group(stmt, i, "(", ")")
            continue
        if t.text == "[" and i + 1 < len(stmt) and stmt[i + 1].text == "[":
            i = skip_group(stmt, i, "[", "]")
            continue
        out.append(t)
        i += 1
    return out


def split_params(tokens):
    params, cur, depth = [], [], 0
    for t in tokens:
        if t.text in "([{<" and t.kind == "punct":
            depth += 1
        elif t.text in ")]}>" and t.kind == "punct":
            depth -= 1
        if t.text == "," and depth == 0:
            params.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        params.append(cur)
    return params


def prototype_name(stmt):
    """The declared function's name when the namespace-scope statement
    (without its ";") is a prototype of a function with external linkage."""
    if not stmt or stmt[0].text in NOT_PROTOTYPE:
        return None
    if any(t.text == "alias" for t in stmt):
        return None  # an alias is a definition under a second name
    toks = strip_attributes(stmt)
    # The linkage and storage words are not the return type.
    while toks and (toks[0].text == "extern" or (toks[0].kind == "string" and toks[0].text == '"C"')):
        toks = toks[1:]
    if not toks or toks[0].text in NOT_PROTOTYPE or toks[0].text == "inline":
        return None
    depth = 0
    for t in toks:
        if t.text == "=" and depth == 0:
            return None  # a variable with an initialiser
        if t.text in ("(", "[", "{"):
            depth += 1
        elif t.text in (")", "]", "}"):
            depth -= 1
    # The declarator: the first "(" at depth 0 that follows a plain name.
    for i, t in enumerate(toks):
        if t.text != "(":
            continue
        if i == 0:
            return None
        name = toks[i - 1]
        if name.kind != "ident" or name.text in NOT_A_NAME:
            return None
        if i >= 2 and toks[i - 2].text in ("::", "operator", "~"):
            return None  # a qualified name: a member, never a new prototype
        if i + 1 < len(toks) and toks[i + 1].text in ("*", "&", "^"):
            return None  # a pointer to a function
        type_part = toks[: i - 1]
        if not type_part or all(x.kind == "punct" for x in type_part):
            return None  # a macro invocation: NAME(args);
        end = skip_group(toks, i, "(", ")")
        for p in split_params(toks[i + 1 : end - 1]):
            if not p:
                continue
            first = p[0]
            if first.kind in ("number", "string") or first.text in ("&", "-", "!", "nullptr", "true", "false", "{"):
                return None  # arguments of a constructor call
            if len(p) == 1 and first.kind == "punct" and first.text != "...":
                return None
        rest = toks[end:]
        j = 0
        while j < len(rest):
            x = rest[j].text
            if x in TRAILING_OK:
                j += 1
                if x == "noexcept" and j < len(rest) and rest[j].text == "(":
                    j = skip_group(rest, j, "(", ")")
                continue
            if x == "->":
                return name.text  # trailing return type
            return None
        return name.text
    return None


class Scope:
    __slots__ = ("kind", "anonymous", "c_linkage")

    def __init__(self, kind, anonymous=False, c_linkage=False):
        self.kind, self.anonymous, self.c_linkage = kind, anonymous, c_linkage


def block_prototypes(tokens, start, end, path, report):
    """extern prototypes inside a function body [start, end)."""
    stmt = []
    for t in tokens[start:end]:
        if t.text in (";", "{", "}"):
            if t.text == ";" and stmt and stmt[0].text == "extern":
                name = prototype_name(stmt)
                if name:
                    report(path, stmt[0].line, name, False)
            stmt = []
        else:
            stmt.append(t)


def defined_name(stmt):
    """The name a namespace-scope statement defines: a function, an object
    (T name = ..., T name{...}, T name(args)) or a DEFINE_X(name, ...) macro."""
    toks = strip_attributes(stmt)
    depth = 0
    for i, t in enumerate(toks):
        if t.text in ("(", "[", "{"):
            if depth == 0 and t.text == "(":
                if i >= 1 and toks[i - 1].kind == "ident" and i >= 2:
                    return toks[i - 1].text
                if i == 1 and i + 1 < len(toks) and toks[i + 1].kind == "ident":
                    return toks[i + 1].text  # DEFINE_X(name, ...)
            depth += 1
        elif t.text in (")", "]", "}"):
            depth -= 1
        elif depth == 0 and t.text in ("=", "{}"):
            k = i - 1
            while k >= 0 and toks[k].text in ("]", "["):
                k = skip_back(toks, k)
            return toks[k].text if k >= 0 and toks[k].kind == "ident" else None
    return None


def skip_back(toks, k):
    """Index just before the [...] group that ends at toks[k]."""
    depth = 0
    while k >= 0:
        if toks[k].text == "]":
            depth += 1
        elif toks[k].text == "[":
            depth -= 1
            if depth == 0:
                return k - 1
        k -= 1
    return k


def mutually_recursive(name, decl, entities):
    """Whether the function declared at entity index decl cannot be defined
    before its first user: its definition reaches, through the file's own
    definitions, something defined between the declaration and the
    definition that uses the function."""
    body = next((k for k in range(decl + 1, len(entities)) if entities[k][0] == name and entities[k][2]), None)
    if body is None:
        return False
    uses = collections.defaultdict(set)
    for e in entities:
        if e[0]:
            uses[e[0]] |= e[1]
    reached, todo = set(), [x for x in entities[body][1] if x in uses and x != name]
    while todo:
        x = todo.pop()
        if x in reached:
            continue
        reached.add(x)
        todo.extend(y for y in uses[x] if y in uses and y != name and y not in reached)
    return any(e[0] in reached and name in e[1] for e in entities[decl + 1 : body] if e[0])


def scan(path, report):
    """Reports each function prototype at namespace scope of the file:
    report(path, line, name, c_linkage).  A prototype inside an anonymous
    namespace is accepted only where the function and a later definition
    use each other, so that neither can come first."""
    with open(path, encoding="utf-8", errors="replace") as f:
        tokens = tokenize(f.read())
    scopes = [Scope("ns")]
    stmt = []
    # Namespace-scope statements in order: (defined name, identifiers used,
    # is a function definition).
    entities = []
    internal = []  # (entity index, line, name) of prototypes in anonymous namespaces
    inner = set()  # identifiers inside the statement's brace groups
    i = 0
    n = len(tokens)
    while i < n:
        t = tokens[i]
        if t.text == ";":
            scope = scopes[-1]
            name = prototype_name(stmt)
            if name:
                c = scope.c_linkage or any(x.kind == "string" and x.text == '"C"' for x in stmt[:3])
                if scope.anonymous:
                    internal.append((len(entities), stmt[0].line, name))
                else:
                    report(path, stmt[0].line, name, c)
                entities.append((None, set(), False))
            elif stmt:
                entities.append((defined_name(stmt), inner | {x.text for x in stmt if x.kind == "ident"}, False))
            stmt = []
            inner = set()
            i += 1
            continue
        if t.text == "}":
            if len(scopes) > 1:
                scopes.pop()
            stmt = []
            i += 1
            continue
        if t.text == "(":
            # Parentheses may hold braces (lambdas, compound literals):
            # keep the group whole.
            j = skip_group(tokens, i, "(", ")")
            stmt.extend(tokens[i:j])
            i = j
            continue
        if t.text != "{":
            stmt.append(t)
            i += 1
            continue
        words = [x.text for x in stmt]
        outer = scopes[-1]
        if words == ["extern", '"C"']:
            scopes.append(Scope("ns", outer.anonymous, True))
            stmt = []
            i += 1
            continue
        if words and (words[0] == "namespace" or words[:2] == ["inline", "namespace"]):
            named = any(x.kind == "ident" and x.text not in ("namespace", "inline") for x in stmt)
            scopes.append(Scope("ns", outer.anonymous or not named, outer.c_linkage))
            stmt = []
            i += 1
            continue
        j = skip_group(tokens, i, "{", "}")
        bare = strip_attributes(stmt)
        last = bare[-1].text if bare else ""
        if "(" in words and "=" not in words and (last == ")" or last in TRAILING_OK):
            # A function body: a definition, not a prototype.
            block_prototypes(tokens, i + 1, j - 1, path, report)
            used = {x.text for x in tokens[i:j] if x.kind == "ident"}
            entities.append((defined_name(stmt), used | {x.text for x in stmt if x.kind == "ident"}, True))
            stmt = []
            inner = set()
        else:
            stmt.append(Token("punct", "{}", t.line))
            inner.update(x.text for x in tokens[i:j] if x.kind == "ident")
        i = j
    for index, line, name in internal:
        if not mutually_recursive(name, index, entities):
            report(path, line, name, False)


def walk(top, dirs, exts, exclude=()):
    skip = {os.path.normpath(os.path.join(top, e)) for e in exclude}
    for d in dirs:
        root = os.path.join(top, d)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(n for n in dirnames if os.path.normpath(os.path.join(dirpath, n)) not in skip)
            for name in sorted(filenames):
                if name.endswith(exts):
                    yield os.path.join(dirpath, name)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True, help="the source tree")
    ap.add_argument("--out", help="stamp file written when the check passes")
    ap.add_argument("--cache", help="file that keeps each file's findings between runs")
    ap.add_argument("--exclude", action="append", default=[],
                    help="a directory (relative to --top) of foreign code to leave out")
    ap.add_argument("dirs", nargs="+", help="directories of kernel code, relative to --top")
    args = ap.parse_args()

    problems = []
    header_decls = collections.defaultdict(set)

    # Findings of unchanged files come from the previous run, if this same
    # checker made them: a changed check must look at every file again.
    with open(__file__, "rb") as f:
        checker = hashlib.sha1(f.read()).hexdigest()
    cache, fresh = {}, {}
    if args.cache and os.path.exists(args.cache):
        try:
            with open(args.cache) as f:
                saved = json.load(f)
            if isinstance(saved, dict) and saved.get("checker") == checker:
                cache = saved["files"]
        except (OSError, ValueError, KeyError):
            cache = {}

    def findings(path):
        st = os.stat(path)
        key = [st.st_mtime_ns, st.st_size]
        hit = cache.get(path)
        if hit and hit[0] == key:
            found = hit[1]
        else:
            found = []
            scan(path, lambda p, line, name, c: found.append([line, name, c]))
        fresh[path] = [key, found]
        return found

    def source_report(path, line, name, c_linkage):
        rel = os.path.relpath(path, args.top)
        problems.append(
            f"{rel}:{line}: prototype of '{name}' in a source file: declare it in its owner's header "
            f"and include that header here (or make it static if only this file uses it)"
        )

    def header_report(path, line, name, c_linkage):
        if c_linkage:
            header_decls[name].add((os.path.relpath(path, args.top), line))

    for path in walk(args.top, args.dirs, SOURCE_EXT, args.exclude):
        for line, name, c in findings(path):
            source_report(path, line, name, c)
    for path in walk(args.top, args.dirs, HEADER_EXT, args.exclude):
        for line, name, c in findings(path):
            header_report(path, line, name, c)
    if args.cache:
        with open(args.cache + ".tmp", "w") as f:
            json.dump({"checker": checker, "files": fresh}, f)
        os.replace(args.cache + ".tmp", args.cache)
    for name, places in sorted(header_decls.items()):
        files = sorted({p for p, _ in places})
        if len(files) > 1:
            where = ", ".join(f"{p}:{min(l for q, l in places if q == p)}" for p in files)
            problems.append(f"'{name}' is declared in more than one header ({where}): keep the owner's only")

    if problems:
        for p in problems:
            print(p, file=sys.stderr)
        sys.exit(f"check-decls: {len(problems)} declaration(s) out of place")
    if args.out:
        with open(args.out, "w") as f:
            f.write("ok\n")


if __name__ == "__main__":
    main()
