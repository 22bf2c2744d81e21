// The first program of the exec test image: exec's refusals first, then a
// chain of five interpreter scripts that ends in the argument checker,
// whose exit status ends the run.  A failed check here exits with its
// number.
#include "../rt/ulib.h"

namespace {
constexpr long E2BIG = 7, ENOEXEC = 8, ENOENT = 2, EIO = 5, EACCES = 13, ELOOP = 90;

long execve(const char* path, const char* const* argv, const char* const* envp)
{
    return sys(nr::execve, (long)path, (long)argv, (long)envp);
}

char huge[131072 + 8];
const char* const env[] = {"X=1", nullptr};
const char* const none[] = {"x", nullptr};

// The ELF loader's refusals, on copies of a good program with one field
// broken.  A copy whose segments turn out bad only after the old program
// is gone cannot return an error: the process is killed instead.
char image[200 * 1024];
int image_len;

constexpr long nr_creat = 4008, nr_unlink = 4010;

struct elf_header {
    unsigned char ident[16];
    unsigned short type, machine;
    unsigned version, entry, phoff, shoff, flags;
    unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct program_header {
    unsigned type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf_header) == 52 && sizeof(program_header) == 32);

int write_copy(const char* path, void (*patch)(char*), int len)
{
    static char copy[sizeof(image)];
    memcpy(copy, image, image_len);
    patch(copy);
    int fd = sys(nr_creat, (long)path, 0755);
    if (fd < 0)
        return fd;
    int n = write(fd, copy, len);
    sys(nr::close, fd);
    return n == len ? 0 : -1;
}

elf_header* hdr(char* f) { return reinterpret_cast<elf_header*>(f); }
program_header* phdr(char* f, int i) { return reinterpret_cast<program_header*>(f + hdr(f)->phoff) + i; }

// Runs the broken copy in a child; its wait status, or the exec's error
// as an exit code of 100 + the error number.
int run_copy(void (*patch)(char*), int len = -1)
{
    if (write_copy("/broken", patch, len < 0 ? image_len : len))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        const char* const argv[] = {"/broken", nullptr};
        long err = execve("/broken", argv, env);
        exit_(100 + (int)-err);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    sys(nr_unlink, (long)"/broken");
    return status;
}

int exec_error(int status) { return wifexited(status) && wexitstatus(status) >= 100 ? wexitstatus(status) - 100 : -1; }

int test_elf_refusals()
{
    int fd = sys(nr::open, (long)"/bin/argcheck", 0, 0);
    if (fd < 0)
        return 30;
    int n;
    while ((n = read(fd, image + image_len, sizeof(image) - image_len)) > 0)
        image_len += n;
    sys(nr::close, fd);
    if (image_len < 1024 || hdr(image)->phnum < 1)
        return 31;

    struct {
        void (*patch)(char*);
        int error;
    } const refused[] = {
        {[](char* f) { hdr(f)->ident[4] = 2; }, ENOEXEC},            // 64-bit class
        {[](char* f) { hdr(f)->machine = 3; }, ENOEXEC},             // another machine
        {[](char* f) { hdr(f)->type = 1; }, ENOEXEC},                // relocatable object
        {[](char* f) { hdr(f)->flags |= 0x20; }, ENOEXEC},           // n32 ABI
        {[](char* f) { hdr(f)->flags = (hdr(f)->flags & ~0xf000u) | 0x2000; }, ENOEXEC},  // o64 ABI
        {[](char* f) { hdr(f)->phentsize = 28; }, ENOEXEC},          // wrong header size
        {[](char* f) { hdr(f)->phnum = 0; }, ENOEXEC},               // no program headers
        {[](char* f) { hdr(f)->phnum = 2049; }, ENOEXEC},            // more than 64 KB of them
        {[](char* f) { hdr(f)->phoff = 0x7ffff000; }, EIO},          // headers past the end
        {[](char* f) {  // an interpreter name without its terminator ("ELF\1")
             program_header* p = phdr(f, 0);
             p->type = 3;
             p->offset = 1;
             p->filesz = 4;
         },
         ENOEXEC},
        {[](char* f) {  // an interpreter name of one byte
             program_header* p = phdr(f, 0);
             p->type = 3;
             p->filesz = 1;
         },
         ENOEXEC},
        {[](char* f) {  // an interpreter that is not there, named after the end
             program_header* p = phdr(f, 0);
             p->type = 3;
             p->offset = image_len;
             memcpy(f + image_len, "/nowhere", 9);
             p->filesz = 9;
         },
         ENOENT},
    };
    int i = 40;
    for (const auto& c : refused) {
        int status = run_copy(c.patch, image_len + 16);
        if (exec_error(status) != c.error) {
            printf("exec: refusal %d: status 0x%x, want error %d\n", i - 40, status, c.error);
            return i;
        }
        i++;
    }
    // A file cut short inside its first header.
    if (exec_error(run_copy([](char*) {}, 40)) != ENOEXEC)
        return 60;

    // Segments that cannot be mapped are found after the point of no
    // return: the process dies of SIGKILL.
    void (*fatal[])(char*) = {
        [](char* f) { phdr(f, 0)->vaddr = 0x7fff0000; phdr(f, 0)->memsz = 0x20000; },  // past user space
        [](char* f) { phdr(f, 0)->filesz = phdr(f, 0)->memsz + 4096; },              // more file than memory
    };
    i = 61;
    for (auto patch : fatal) {
        int status = run_copy(patch);
        if (!wifsignaled(status) || wtermsig(status) != SIGKILL) {
            printf("exec: bad segment %d: status 0x%x\n", i - 61, status);
            return i;
        }
        i++;
    }
    // The good copy runs (and complains of its arguments with exit code 1).
    if (run_copy([](char*) {}) != 0x100)
        return 70;
    return 0;
}
}  // namespace

int main(int, char**, char**)
{
    if (int failed = test_elf_refusals())
        return failed;

    // Six nested scripts are one too many.
    const char* const six[] = {"c0", nullptr};
    if (execve("/c0", six, env) != -ELOOP)
        return 20;
    // A file no format accepts, one without execute permission, and a
    // missing one.
    if (execve("/notes.txt", none, env) != -ENOEXEC)
        return 21;
    if (execve("/noexec", none, env) != -EACCES)
        return 22;
    if (execve("/missing", none, env) != -ENOENT)
        return 23;

    // An argument without a terminating zero in its first 128 KB.
    memset(huge, 'h', 131072);
    const char* const big[] = {"c1", huge, nullptr};
    if (execve("/c1", big, env) != -E2BIG)
        return 24;
    // One of 131,071 characters is accepted: the text file then fails only
    // for its format.
    huge[131071] = 0;
    if (execve("/notes.txt", big, env) != -ENOEXEC)
        return 25;

    const char* const args[] = {"c1", "a b", nullptr};
    execve("/c1", args, env);
    return 26;
}
