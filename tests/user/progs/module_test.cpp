// Loadable modules from user space: two modules linked against the export
// table and against each other, their parameters, /proc/modules,
// /sys/module and /proc/kallsyms, references holding a module, unloading,
// init functions that fail or never exit, and malformed images refused
// with the loader's messages.  Run as /init; the exit status is the number
// of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

// MIPS o32 numbers. The wrappers below hand back what sys() returns, so the cases compare results
// with negated error codes.
constexpr long NR_INIT_MODULE = 4128, NR_DELETE_MODULE = 4129, NR_FINIT_MODULE = 4348, NR_SYSLOG = 4103,
               NR_SETUID = 4023, NR_FTRUNCATE = 4093;
constexpr int EPERM = 1, ENOENT = 2, ENOEXEC = 8, EBADF = 9, EWOULDBLOCK = 11, ENOMEM = 12, EFAULT = 14, EBUSY = 16,
              EEXIST = 17, ENODEV = 19, EINVAL = 22;
// The MIPS value, which differs from that of most other Linux platforms.
constexpr int O_NONBLOCK = 0x80;

constexpr const char* BASE = "/lib/modules/modtest_base.ko";
constexpr const char* USER = "/lib/modules/modtest_user.ko";
constexpr const char* PERM = "/lib/modules/modtest_perm.ko";
constexpr const char* CLOCK = "/lib/modules/modtest_clock.ko";

int init_module(const void* image, unsigned long len, const char* args)
{
    return sys(NR_INIT_MODULE, (long)image, len, (long)args);
}
int finit_module(int fd, const char* args, int flags) { return sys(NR_FINIT_MODULE, fd, (long)args, flags); }
int delete_module(const char* name, int flags) { return sys(NR_DELETE_MODULE, (long)name, flags); }

// Shared by the loads and the corruption table, which edits it in place. It holds the file read
// last, so a load_file() call invalidates pointers and lengths taken from the one before.
char image[256 * 1024];

// Reads a module file into image; its length.
int load_file(const char* path)
{
    // Returns the negative error if the file does not open. A read error ends the loop like the
    // end of the file, and so does a full array, where the read is asked for zero bytes; the
    // length so far is then returned.
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int total = 0;
    for (;;) {
        int n = read(fd, image + total, sizeof image - total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    return total;
}

int load(const char* path, const char* args)
{
    int len = load_file(path);
    return len < 0 ? len : init_module(image, len, args);
}

char klog[256 * 1024];

// Whether the kernel's log holds the text.
bool logged(const char* text)
{
    // Action 3 reads the kernel's log without clearing it, so messages of earlier cases are still
    // found. A positive check therefore needs a text no earlier step has logged, and a negated one
    // covers whatever the log still holds since boot.
    int n = sys(NR_SYSLOG, 3, (long)klog, sizeof klog - 1);
    if (n < 0)
        return false;
    klog[n] = 0;
    size_t len = strlen(text);
    // The search is bounded by n and not by a terminator. If the log is shorter than the text, the
    // loop does not run and the answer is false.
    for (int i = 0; i + (int)len <= n; i++)
        if (!memcmp(klog + i, text, len))
            return true;
    return false;
}

// An empty hay never matches, so a check on the empty string modules_line() gives for an absent
// module fails as it should.
bool contains(const char* hay, const char* needle)
{
    size_t len = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, len))
            return true;
    return false;
}

// Scratch space that file_is(), modules_line() and several cases overwrite; nothing in it survives
// a call to one of them.
char text[16384];

bool file_is(const char* path, const char* want)
{
    if (slurp(path, text, sizeof text) < 0)
        return false;
    // The comparison is exact, so the expected string must include the newline that ends a sysfs
    // value.
    if (strcmp(text, want) != 0) {
        printf("    %s: \"%s\", want \"%s\"\n", path, text, want);
        return false;
    }
    return true;
}

// The /proc/modules line of a module, or an empty string.
const char* modules_line(const char* name)
{
    // The result is static: it stays valid while text is reused, but the next call overwrites it.
    static char line[256];
    line[0] = 0;
    if (slurp("/proc/modules", text, sizeof text) < 0)
        return line;
    size_t len = strlen(name);
    for (char* s = text; *s;) {
        char* end = s;
        while (*end && *end != '\n')
            end++;
        // The space after the name is required, so a module whose name merely begins with this one
        // is passed over.
        if (!memcmp(s, name, len) && s[len] == ' ') {
            // A line longer than 255 characters is cut to leave room for the terminator.
            size_t n = end - s < (int)sizeof line - 1 ? end - s : sizeof line - 1;
            memcpy(line, s, n);
            line[n] = 0;
            return line;
        }
        s = *end ? end + 1 : end;
    }
    return line;
}

bool exists(const char* path)
{
    stat64 st;
    return stat(path, &st) == 0;
}

int test_link()
{
    CHECK(load(BASE, "scale=3 tag=hello vals=1,2,3") == 0);
    CHECK(logged("modtest_base: scale 3 tag hello vals 3 sum 6"));
    CHECK(load(BASE, "") == -EEXIST);

    // Kept for the size check further down, which works because no other modules_line() call comes
    // between.
    const char* line = modules_line("modtest_base");
    CHECK(contains(line, " 0 - Live 0x"));
    CHECK(file_is("/sys/module/modtest_base/parameters/scale", "3\n"));
    CHECK(file_is("/sys/module/modtest_base/parameters/tag", "hello\n"));
    CHECK(file_is("/sys/module/modtest_base/parameters/vals", "1,2,3\n"));
    CHECK(file_is("/sys/module/modtest_base/version", "1.2\n"));
    CHECK(file_is("/sys/module/modtest_base/srcversion", "0123456789ABCDEF\n"));
    CHECK(file_is("/sys/module/modtest_base/initstate", "live\n"));
    CHECK(file_is("/sys/module/modtest_base/taint", "\n"));
    CHECK(file_is("/sys/module/modtest_base/refcnt", "0\n"));
    // The init region is gone after a load; the sizes add up in /proc.
    CHECK(file_is("/sys/module/modtest_base/initsize", "0\n"));
    CHECK(slurp("/sys/module/modtest_base/coresize", text, sizeof text) > 0);
    char want[80];
    // Builds the start of the /proc/modules line from the sysfs value. A coresize of "4096\n"
    // gives "modtest_base 4096\n", and dropping the newline leaves name and size as they stand in
    // the line.
    snprintf(want, sizeof want, "modtest_base %s", text);
    want[strlen(want) - 1] = 0;
    CHECK(contains(line, want));
    CHECK(exists("/sys/module/modtest_base/sections/.text"));
    CHECK(exists("/sys/module/modtest_base/holders"));
    CHECK(slurp("/proc/kallsyms", text, sizeof text) >= 0);

    // A writable parameter changes what the module computes.
    int fd = open("/sys/module/modtest_base/parameters/scale", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(write(fd, "5", 1) == 1);
    close(fd);

    // Loaded only after scale was written: a=4 and b=6 with scale 5 give (4 + 6) * 5 = 50, where
    // the old scale of 3 would have given 30.
    fd = open(USER, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(finit_module(fd, "a=4 b=6", 0) == 0);
    close(fd);
    CHECK(logged("modtest_user: weak null, first sum 50"));
    CHECK(contains(modules_line("modtest_base"), " 1 modtest_user, Live"));
    CHECK(contains(modules_line("modtest_user"), " 0 - Live"));
    CHECK(exists("/sys/module/modtest_base/holders/modtest_user"));
    CHECK(file_is("/sys/module/modtest_user/parameters/a", "4\n"));

    // Each read calls into both modules, the final empty one too.
    CHECK(file_is("/dev/modtest", "sum 50 calls 2\n"));

    // A user module pins the one it uses.
    CHECK(delete_module("modtest_base", O_NONBLOCK) == -EWOULDBLOCK);
    // A module that others depend on is refused at once, even without O_NONBLOCK.
    CHECK(delete_module("modtest_base", 0) == -EWOULDBLOCK);

    // An open file of the module holds a reference.
    fd = open("/dev/modtest", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(file_is("/sys/module/modtest_user/refcnt", "1\n"));
    // O_NONBLOCK matters here: this process holds the open file itself, so a delete that waited
    // for the count to drop would never return.
    CHECK(delete_module("modtest_user", O_NONBLOCK) == -EWOULDBLOCK);
    CHECK(file_is("/sys/module/modtest_user/initstate", "live\n"));
    close(fd);

    // The order is fixed: modtest_user must go first, since its use of modtest_base is what keeps
    // that one loaded.
    CHECK(delete_module("modtest_user", O_NONBLOCK) == 0);
    CHECK(!exists("/sys/module/modtest_user"));
    CHECK(!exists("/sys/module/modtest_base/holders/modtest_user"));
    CHECK(modules_line("modtest_user")[0] == 0);
    CHECK(contains(modules_line("modtest_base"), " 0 - Live"));
    CHECK(delete_module("modtest_base", O_NONBLOCK) == 0);
    // The three calls are one from the init of modtest_user and two from reading /dev/modtest
    // above, the read with the data and the empty one. The later open without a read adds none.
    CHECK(logged("modtest_base: exit after 3 calls"));
    CHECK(!exists("/sys/module/modtest_base"));
    CHECK(delete_module("modtest_base", 0) == -ENOENT);

    // Both load again once gone: nothing of the first load is left.
    CHECK(load(BASE, "") == 0);
    CHECK(load(USER, "") == 0);
    CHECK(delete_module("modtest_user", 0) == 0);
    CHECK(delete_module("modtest_base", 0) == 0);
    return 0;
}

int test_kallsyms()
{
    CHECK(load(BASE, "") == 0);
    int fd = open("/proc/kallsyms", O_RDONLY);
    CHECK(fd >= 0);
    // The module's symbols come last: keep the tail of the file.
    static char all[64 * 1024];
    int keep = 0;
    for (;;) {
        int n = read(fd, all + keep, sizeof all - 1 - keep);
        if (n <= 0)
            break;
        keep += n;
        // Once more than half the buffer is used, only the last 4096 bytes are kept. With keep at
        // 40000, bytes 35904 to 39999 move to the front. Source and target cannot overlap, and the
        // next read always has room, so a result of 0 means the end of the file.
        if (keep > (int)sizeof all / 2) {
            memcpy(all, all + keep - 4096, 4096);
            keep = 4096;
        }
    }
    all[keep] = 0;
    close(fd);
    // The exported function must be listed as a global. The init function must be absent, because
    // its region is freed once the load is done.
    bool ok = contains(all, " T modtest_base_add\t[modtest_base]") &&
              contains(all, " t modtest_base_init\t[modtest_base]") == false;
    if (!ok)
        printf("    kallsyms tail: %s\n", all + (keep > 400 ? keep - 400 : 0));
    // Unloads before the result is checked, so that a failure here does not leave the module
    // loaded for the cases that follow.
    CHECK(delete_module("modtest_base", 0) == 0);
    CHECK(ok);
    return 0;
}

int test_init_results()
{
    // A failing init leaves nothing behind and its error is the result.
    CHECK(load(PERM, "ret=-19") == -ENODEV);
    CHECK(modules_line("modtest_perm")[0] == 0);
    CHECK(!exists("/sys/module/modtest_perm"));

    CHECK(load(PERM, "ret=1") == 0);
    CHECK(logged("do_init_module: 'modtest_perm'->init suspiciously returned 1, it should follow 0/-E convention"));
    CHECK(logged("do_init_module: loading module anyway..."));
    // No exit function: the module stays for good.
    CHECK(contains(modules_line("modtest_perm"), " 0 [permanent], Live"));
    // Refused with -EBUSY whatever the flags, since waiting could not help. The module stays
    // loaded for the rest of the boot, so this case can pass only once per boot.
    CHECK(delete_module("modtest_perm", 0) == -EBUSY);
    CHECK(delete_module("modtest_perm", O_NONBLOCK) == -EBUSY);
    return 0;
}

int test_params()
{
    CHECK(load(BASE, "bogus=1") == -EINVAL);
    CHECK(load(BASE, "scale=abc") == -EINVAL);
    // This load also shows that the two refused ones left the name free; otherwise it would end in
    // -EEXIST.
    CHECK(load(BASE, "dyndbg=+p") == 0);
    CHECK(logged("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds"));
    CHECK(delete_module("modtest_base", 0) == 0);
    return 0;
}

// ELF records as the test reads them.
struct ehdr {
    unsigned char ident[16];
    unsigned short type, machine;
    u32 version, entry, phoff, shoff, flags;
    unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct shdr {
    u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
// 16 bytes, the divisor the corruptions use to turn a symbol table's size into a count of entries.
struct sym {
    u32 name, value, size;
    unsigned char info, other;
    unsigned short shndx;
};
// info holds the symbol index in the upper 24 bits and the relocation type in the low 8.
struct rel {
    u32 offset, info;
};

ehdr* hdr() { return (ehdr*)image; }
// Nothing is checked against the file's length, so these helpers need a complete, well-formed
// image: a corruption must finish its lookups before it damages what they rely on.
shdr* sec(unsigned i) { return (shdr*)(image + hdr()->shoff) + i; }
const char* secname(unsigned i) { return image + sec(hdr()->shstrndx)->offset + sec(i)->name; }

// Index 0 is the reserved null section, so the search starts at 1 and 0 can stand for not found.
unsigned find_type(u32 type)
{
    for (unsigned i = 1; i < hdr()->shnum; i++)
        if (sec(i)->type == type)
            return i;
    return 0;
}

unsigned find_name(const char* name)
{
    for (unsigned i = 1; i < hdr()->shnum; i++)
        if (!strcmp(secname(i), name))
            return i;
    return 0;
}

// A REL section that relocates a loaded section.
unsigned find_rel()
{
    // Type 9 is SHT_REL, its info field names the section it patches, and flag 2 is SHF_ALLOC.
    // Relocations of sections that are not loaded, such as debug data, would be no use here.
    for (unsigned i = 1; i < hdr()->shnum; i++)
        if (sec(i)->type == 9 && sec(sec(i)->info)->flags & 2)
            return i;
    return 0;
}

rel* first_rel() { return (rel*)(image + sec(find_rel())->offset); }

void* find_bytes(const char* what)
{
    size_t n = strlen(what);
    for (char* p = image; p + n < image + sizeof image; p++)
        if (!memcmp(p, what, n))
            return p;
    return nullptr;
}

// One way to damage a module file. error is positive and compared negated; a null message means
// that only the error code is checked.
struct corruption {
    const char* name;
    const char* file;
    // Changes the image; returns the length to load.
    int (*apply)(int len);
    int error;
    const char* message;
};

const corruption corruptions[] = {
    {"short header", BASE, [](int) { return 51; }, ENOEXEC, nullptr},
    {"bad magic", BASE, [](int len) { image[1] = 'X'; return len; }, ENOEXEC, nullptr},
    {"executable", BASE, [](int len) { hdr()->type = 2; return len; }, ENOEXEC, nullptr},
    {"other machine", BASE, [](int len) { hdr()->machine = 3; return len; }, ENOEXEC, nullptr},
    {"n32 flag", BASE, [](int len) { hdr()->flags |= 0x20; return len; }, ENOEXEC, nullptr},
    {"other ABI", BASE, [](int len) { hdr()->flags |= 0x2000; return len; }, ENOEXEC, nullptr},
    {"section table beyond", BASE, [](int len) { hdr()->shoff = len; return len; }, ENOEXEC, nullptr},
    {"section table too long", BASE, [](int len) { hdr()->shnum += 200; return len; }, ENOEXEC, nullptr},
    {"bad name table", BASE, [](int len) { hdr()->shstrndx = hdr()->shnum; return len; }, ENOEXEC, nullptr},
    {"cut in half", BASE, [](int len) { return len / 2; }, ENOEXEC, nullptr},
    {"section beyond the end", BASE,
     [](int len) {
         // Leaves four bytes before the end of the file, so a longer .text runs past it.
         sec(find_name(".text"))->offset = len - 4;
         return len;
     },
     ENOEXEC, "Module len "},
    {"section name beyond its table", BASE,
     [](int len) {
         sec(1)->name = 0x7fffffff;
         return len;
     },
     ENOEXEC, "has a bad name"},
    {"no module record", BASE,
     [](int len) {
         char* name = (char*)find_bytes(".gnu.linkonce.this_module");
         // With the section renamed in the string table, a lookup by the old name fails.
         name[1] = 'G';
         return len;
     },
     ENOEXEC, "No module found in object"},
    {"no symbol table", BASE,
     [](int len) {
         // Turns the symbol table (SHT_SYMTAB) into plain data (SHT_PROGBITS), as if the file had
         // been stripped.
         sec(find_type(2))->type = 1;
         return len;
     },
     ENOEXEC, "modtest_base: module has no symbols (stripped?)"},
    {"symbol in no section", BASE,
     [](int len) {
         shdr* st = sec(find_type(2));
         sym* s = (sym*)(image + st->offset);
         // Takes the first symbol defined in a real section. shnum + 3 lies past the section table
         // but below the reserved indices, so it cannot pass for a special one such as SHN_ABS.
         for (unsigned i = 1; i < st->size / 16; i++)
             if (s[i].shndx && s[i].shndx < hdr()->shnum) {
                 s[i].shndx = hdr()->shnum + 3;
                 break;
             }
         return len;
     },
     ENOEXEC, "has bad section index"},
    {"relocation out of range", BASE,
     [](int len) {
         first_rel()->offset = 0x7ffffff0;
         return len;
     },
     ENOEXEC, "relocation offset 0x7ffffff0 out of range"},
    {"relocation symbol out of range", BASE,
     [](int len) {
         // 0xffffff is 16777215, the highest index the field can hold. Type 2, R_MIPS_32, is an
         // ordinary one, so the symbol and not the type is what gets refused.
         first_rel()->info = (0xffffffu << 8) | 2;
         return len;
     },
     ENOEXEC, "relocation symbol 16777215 out of range"},
    {"relocation of unknown type", BASE,
     [](int len) {
         // Keeps the symbol and replaces only the type, so the symbol lookup still succeeds.
         first_rel()->info = (first_rel()->info & ~0xffu) | 3;
         return len;
     },
     ENOEXEC, "unsupported relocation type 3"},
    {"RELA relocations", BASE,
     [](int len) {
         // Type 4 is SHT_RELA; only the header changes, the entries keep their REL layout.
         sec(find_rel())->type = 4;
         return len;
     },
     ENOEXEC, "module modtest_base: REL relocation unsupported"},
    {"common symbol", BASE,
     [](int len) {
         shdr* st = sec(find_type(2));
         sym* s = (sym*)(image + st->offset);
         for (unsigned i = 1; i < st->size / 16; i++)
             if (s[i].shndx && s[i].shndx < hdr()->shnum && s[i].name) {
                 // 0xfff2 is SHN_COMMON, the index of a symbol with no storage assigned yet.
                 // Entries without a name are passed over.
                 s[i].shndx = 0xfff2;
                 break;
             }
         return len;
     },
     ENOEXEC, "modtest_base: please compile with -fno-common"},
    {"other version magic", BASE,
     [](int len) {
         char* magic = (char*)find_bytes("vermagic=3.9.6");
         // "vermagic=" is nine characters, so index 9 is the first digit of the version: 3.9.6
         // becomes 9.9.6 and the length stays the same.
         magic[9] = '9';
         return len;
     },
     ENOEXEC, "modtest_base: version magic '9.9.6 SMP mod_unload MIPS32_R1 32BIT ' should be"},
    {"unknown symbol", USER, [](int len) { return len; }, ENOENT,
     "modtest_user: Unknown symbol modtest_base_add (err 0)"},
};

int test_malformed()
{
    for (const corruption& c : corruptions) {
        // The file is read afresh for each entry, so the damage does not add up. apply() may
        // return a shorter length, which is then what gets loaded.
        int len = load_file(c.file);
        CHECK(len > 0);
        len = c.apply(len);
        int err = init_module(image, len, "");
        if (err != -c.error || (c.message && !logged(c.message))) {
            printf("    %s: %d, want %d%s%s\n", c.name, err, -c.error, c.message ? " and " : "",
                   c.message ? c.message : "");
            return 1;
        }
    }
    // Nothing of the refused loads is left, and the names are free.
    CHECK(modules_line("modtest_base")[0] == 0 && modules_line("modtest_user")[0] == 0);
    CHECK(load(BASE, "") == 0);
    CHECK(delete_module("modtest_base", 0) == 0);
    return 0;
}

int test_calls()
{
    // Errors of the calls themselves, before any image is looked at.
    int len = load_file(BASE);
    CHECK(len > 0);
    // 0x10 lies in the unmapped first page. Here it is the image, next the arguments and then the
    // module name.
    CHECK(init_module((const void*)0x10, len, "") == -EFAULT);
    CHECK(init_module(image, len, (const char*)0x10) == -EFAULT);
    CHECK(modules_line("modtest_base")[0] == 0);
    CHECK(delete_module((const char*)0x10, 0) == -EFAULT);
    CHECK(delete_module("no_such_module", 0) == -ENOENT);

    int fd = open(BASE, O_RDONLY);
    CHECK(fd >= 0);
    // 4 is outside the two defined flags, 1 and 2.
    CHECK(finit_module(fd, "", 4) == -EINVAL);
    // A descriptor that is not open gives -ENOEXEC here, not the -EBADF one might expect.
    CHECK(finit_module(99, "", 0) == -ENOEXEC);
    close(fd);
    fd = open("/empty", O_CREAT | O_RDWR, 0644);
    CHECK(fd >= 0);
    CHECK(finit_module(fd, "", 0) == -EINVAL);

    // An image no memory could hold is refused with -ENOMEM, and without a
    // memory report on the console: any length is the caller's to pick.
    const unsigned long huge[] = {0xffffffff, 0x80000000, 0x40000000, 0x20001000};
    // image is far shorter than these lengths, so -ENOMEM rather than -EFAULT shows that the size
    // is refused before the copy.
    for (unsigned long h : huge) {
        int err = init_module(image, h, "");
        if (err != -ENOMEM) {
            printf("    init_module of 0x%lx bytes: %d, want %d\n", h, err, -ENOMEM);
            return 1;
        }
    }
    // Growing the empty file only sets its size; it stays sparse and takes no gigabyte of storage.
    CHECK(sys(NR_FTRUNCATE, fd, 0x40000000) == 0);
    CHECK(finit_module(fd, "", 0) == -ENOMEM);
    CHECK(sys(NR_FTRUNCATE, fd, 0x7fffffff) == 0);
    CHECK(finit_module(fd, "", 0) == -ENOMEM);
    CHECK(!logged("allocation failure") && !logged("vmap allocation"));
    close(fd);

    // Nearly all of memory from an address where nothing is mapped: the
    // call fails without the out-of-memory killer taking anyone.
    static char info[2048];
    CHECK(utest::slurp("/proc/meminfo", info, sizeof(info)) > 0);
    unsigned long total_kb = 0;
    // "MemTotal:" is nine characters. From there spaces are skipped and digits gathered until the
    // k of kB, so "MemTotal:   131072 kB" gives 131072.
    for (const char* p = info + 9; *p == ' ' || (*p >= '0' && *p <= '9'); p++)
        if (*p != ' ')
            total_kb = total_kb * 10 + (*p - '0');
    // Keeps the subtraction below from wrapping and leaves a request of more than 4 MB.
    CHECK(total_kb > 8192);
    int err = init_module((const void*)0x70000000, (total_kb - 4096) * 1024, "");
    // Both are right: either the allocation is refused, or it succeeds and the copy faults on the
    // first page.
    CHECK(err == -EFAULT || err == -ENOMEM);
    CHECK(!logged("invoked oom-killer") && !logged("Killed process"));

    // Forcing past the version magic taints the kernel and the module.
    fd = open(BASE, O_RDONLY);
    // Flag 2 tells the loader to ignore the version magic. This file loads without it in other
    // cases, so its magic matches and the flag alone brings the taint.
    CHECK(finit_module(fd, "", 2) == 0);
    close(fd);
    CHECK(logged("modtest_base: bad vermagic: kernel tainted."));
    CHECK(file_is("/sys/module/modtest_base/taint", "F\n"));
    CHECK(contains(modules_line("modtest_base"), " (F)"));
    CHECK(delete_module("modtest_base", 0) == 0);

    // Without the capability neither call goes ahead.
    pid_t pid = fork();
    // Done in a child because the change of user cannot be undone. image and len still describe
    // the file read at the top of this case. modtest_perm would give root -EBUSY, so -EPERM shows
    // that the capability is checked first.
    if (pid == 0) {
        sys(NR_SETUID, 1000);
        int a = init_module(image, len, "");
        int b = delete_module("modtest_perm", 0);
        exit_(a == -EPERM && b == -EPERM ? 0 : 1);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    (void)EBADF;
    return 0;
}

struct ts32 {
    int sec, nsec;
};
constexpr long NR_TIMER_CREATE = 4257, NR_CLOCK_SETTIME = 4262, NR_CLOCK_GETTIME = 4263, NR_CLOCK_GETRES = 4264,
               NR_CLOCK_NANOSLEEP = 4265, NR_CLOCK_ADJTIME = 4341, NR_IOCTL = 4054;
// MIPS numbers EOPNOTSUPP 122, unlike most other Linux platforms.
constexpr int EACCES = 13, ENOTTY = 25, EOPNOTSUPP = 122;
// Packs a descriptor into a clock id: the inverted descriptor above three low bits, where 3 marks
// a descriptor clock. For fd 3, ~3 is -4, shifted it is -32, and the id is -29; shifting back and
// inverting gives 3 again.
int fd_clock(int fd) { return (~fd << 3) | 3; }

// A clock device of a loaded driver, used through descriptors with the
// ordinary clock calls.
int test_clock_device()
{
    CHECK(load(CLOCK, "") == 0);
    int ro = open("/dev/modclock", O_RDONLY);
    int rw = open("/dev/modclock", O_RDWR);
    CHECK(ro >= 0 && rw >= 0);

    ts32 t = {};
    CHECK(sys(NR_CLOCK_GETTIME, fd_clock(ro), (long)&t) == 0 && t.sec == 1234 && t.nsec == 5678);
    CHECK(sys(NR_CLOCK_GETRES, fd_clock(ro), (long)&t) == 0 && t.sec == 0 && t.nsec == 1);
    ts32 set = {42, 7};
    // Setting the clock needs a descriptor open for writing. The value set through rw is then read
    // through ro, since both reach the same clock.
    CHECK(sys(NR_CLOCK_SETTIME, fd_clock(ro), (long)&set) == -EACCES);
    CHECK(sys(NR_CLOCK_SETTIME, fd_clock(rw), (long)&set) == 0);
    CHECK(sys(NR_CLOCK_GETTIME, fd_clock(ro), (long)&t) == 0 && t.sec == 42 && t.nsec == 7);

    // What the driver does not offer, and ids that name no clock device.
    char timex[128] = {};
    unsigned char out[256];
    int id = 0;
    // One row is one raw system call with its four arguments and the error expected, written
    // positive.
    struct {
        const char* what;
        long nr, a0, a1, a2, a3;
        int error;
    } const refused[] = {
        {"adjtime", NR_CLOCK_ADJTIME, fd_clock(rw), (long)timex, 0, 0, EOPNOTSUPP},
        {"adjtime read-only", NR_CLOCK_ADJTIME, fd_clock(ro), (long)timex, 0, 0, EACCES},
        {"nanosleep", NR_CLOCK_NANOSLEEP, fd_clock(ro), 0, (long)&set, 0, EOPNOTSUPP},
        {"timer_create", NR_TIMER_CREATE, fd_clock(ro), 0, (long)&id, 0, EOPNOTSUPP},
        {"ioctl", NR_IOCTL, ro, 0x1234, 0, 0, ENOTTY},
        {"not a clock device", NR_CLOCK_GETTIME, fd_clock(0), (long)&t, 0, 0, EINVAL},
        {"closed descriptor", NR_CLOCK_GETTIME, fd_clock(99), (long)&t, 0, 0, EINVAL},
        {"with the thread bit", NR_CLOCK_GETTIME, fd_clock(ro) | 4, (long)&t, 0, 0, EINVAL},
    };
    for (const auto& r : refused) {
        long got = sys(r.nr, r.a0, r.a1, r.a2, r.a3);
        if (got != -r.error) {
            printf("    %s: %ld, want %d\n", r.what, got, -r.error);
            return 1;
        }
    }
    CHECK(read(ro, (char*)out, sizeof out) == -EINVAL);

    // Open files hold the driver; the last close lets it go, and unloading
    // frees the clock.
    CHECK(delete_module("modtest_clock", O_NONBLOCK) == -EWOULDBLOCK);
    close(ro);
    close(rw);
    CHECK(delete_module("modtest_clock", 0) == 0);
    CHECK(logged("modtest_clock: released"));
    return 0;
}

// The cases share one boot: the kernel log and the permanent modtest_perm carry over from one to
// the next, while the other modules are unloaded by the case that loads them.
const test_case cases[] = {
    {"link", test_link},       {"kallsyms", test_kallsyms}, {"init results", test_init_results},
    {"params", test_params},   {"malformed", test_malformed}, {"calls", test_calls},
    {"clock device", test_clock_device},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("modules", cases);
}
