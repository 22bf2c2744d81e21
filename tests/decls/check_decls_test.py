#!/usr/bin/env python3
"""Runs the prototype check on small trees that must pass or fail, then on
the source tree itself."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

# (name, {file: text}, expected exit status, texts the error output must carry)
CASES = [
    ("a prototype in a source file is refused",
     {"a.cpp": 'extern "C" {\nint helper(int x);\n}\nint use(void) { return helper(1); }\n'},
     1, ["a.cpp:2: prototype of 'helper' in a source file"]),
    ("one spread over lines, with attributes, is refused",
     {"a.cpp": "__attribute__((weak)) unsigned long\nlong_one(const char* name,\n         int n) __attribute__((cold));\n"},
     1, ["a.cpp:1: prototype of 'long_one'"]),
    ("an extern prototype inside a function body is refused",
     {"a.cpp": "static int f(void)\n{\n    extern int g(int);\n    return g(2);\n}\n"},
     1, ["a.cpp:3: prototype of 'g'"]),
    ("static, member and friend declarations pass",
     {"a.cpp": "static int s(int);\nstruct k {\n    int m(int);\n"
               "    friend int fr(k*);\n};\nint k::m(int) { return 0; }\n"},
     0, []),
    ("a forward declaration in an anonymous namespace is refused",
     {"a.cpp": "namespace {\nint later(int);\nint user(int x) { return later(x); }\n"
               "int later(int x) { return x; }\n}\n"},
     1, ["a.cpp:2: prototype of 'later'"]),
    ("one kept for functions that use each other passes, directly or through others",
     {"a.cpp": "namespace {\nint odd(int);\nint even(int n) { return n ? odd(n - 1) : 1; }\n"
               "int odd(int n) { return n ? even(n - 1) : 0; }\n"
               "void handler(work_struct*);\nDECLARE_WORK(the_work, handler);\n"
               "void rearm(void) { schedule_work(&the_work); }\nvoid handler(work_struct*) { rearm(); }\n"
               "int alloc(int);\nconst tmpl the_tmpl = {\n    .alloc = alloc,\n};\n"
               "int alloc(int) { return use(&the_tmpl); }\n}\n"},
     0, []),
    ("objects made by constinit macros and constexpr constructors pass",
     {"a.cpp": "namespace {\nconstinit LIST_HEAD(lst);\nconstexpr table t(rows);\n}\n"},
     0, []),
    ("variables, calls, macros and definitions pass",
     {"a.cpp": "int (*fp)(int);\nint v = f(3);\nEXPORT_SYMBOL(v);\nfoo bar(1, 2);\ntypedef int t(int);\n"
               "using u = int(int);\nint def(int x) { return x; }\n"
               "int alias_of(int) __attribute__((alias(\"def\")));\nstatic_assert(sizeof(int) == 4);\n"},
     0, []),
    ("comments, strings and preprocessor lines are not code",
     {"a.cpp": "// int c1(int);\n/* int c2(int);\n*/\n#define P int p(int);\nconst char* s = \"int q(int);\";\n"},
     0, []),
    ("a C function declared in two headers is refused",
     {"a.h": 'extern "C" {\nvoid twice(void);\n}\n', "b.h": 'extern "C" void twice(void);\n'},
     1, ["'twice' is declared in more than one header (a.h:2, b.h:1)"]),
    ("C++ overloads in two headers pass",
     {"a.h": "void over(int);\n", "b.h": "void over(long);\n"},
     0, []),
]


def run(checker, top, cache=None):
    cmd = [sys.executable, checker, "--top", top]
    if cache:
        cmd += ["--cache", cache]
    return subprocess.run(cmd + ["."], capture_output=True, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checker", required=True)
    ap.add_argument("--top", required=True, help="the source tree, which must pass")
    ap.add_argument("--cache-from", help="the build's findings, which the run on the source tree "
                    "starts from (a copy: the build's own file is left alone)")
    ap.add_argument("dirs", nargs="+")
    args = ap.parse_args()

    failed = 0
    for name, files, status, texts in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            for path, text in files.items():
                with open(os.path.join(tmp, path), "w") as f:
                    f.write(text)
            # Twice over one cache: a run that reuses earlier findings must
            # say the same.
            cache = os.path.join(tmp, "cache.json")
            for attempt in (1, 2):
                p = run(args.checker, tmp, cache)
                missing = [t for t in texts if t not in p.stderr]
                if p.returncode != status or missing:
                    print(f"FAIL: {name} (run {attempt}): status {p.returncode}, want {status}; "
                          f"missing {missing}\n{p.stderr}")
                    failed += 1
                    break
            else:
                print(f"ok: {name}")

    # Findings that another version of the checker left are not reused: the
    # cache below says a.cpp (unchanged since) holds no prototype.
    with tempfile.TemporaryDirectory() as tmp:
        src, cache = os.path.join(tmp, "a.cpp"), os.path.join(tmp, "cache.json")
        with open(src, "w") as f:
            f.write("int helper(int x);\n")
        run(args.checker, tmp, cache)
        with open(cache) as f:
            saved = json.load(f)
        saved["checker"] = "an older checker"
        for entry in saved["files"].values():
            entry[1] = []
        with open(cache, "w") as f:
            json.dump(saved, f)
        p = run(args.checker, tmp, cache)
        if p.returncode != 1 or "prototype of 'helper'" not in p.stderr:
            print(f"FAIL: another checker's findings were reused: status {p.returncode}\n{p.stderr}")
            failed += 1
        else:
            print("ok: another checker's findings are not reused")

    with tempfile.TemporaryDirectory() as tmp:
        # The build checked the same tree moments ago: files it found
        # unchanged since are not scanned again (the cases above show that a
        # run from earlier findings says the same).
        cache = []
        if args.cache_from and os.path.exists(args.cache_from):
            cache = ["--cache", os.path.join(tmp, "cache.json")]
            shutil.copyfile(args.cache_from, cache[1])
        p = subprocess.run([sys.executable, args.checker, "--top", args.top, "--exclude", "lib/deps-include"]
                           + cache + args.dirs, capture_output=True, text=True)
    if p.returncode:
        print(f"FAIL: the source tree\n{p.stderr}")
        failed += 1
    else:
        print("ok: the source tree")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
