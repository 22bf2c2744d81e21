// /init of an image made from a directory tree the way `make image ROOT=`
// makes it: the tree's files, modes, links and empty directories arrive as
// they stand, the console works although the tree brings an empty /dev of
// its own, and the command line's unknown words reach /init.
#include "../rt/utest.h"

using namespace utest;

namespace {

constexpr long NR_READLINK = 4085, NR_LSTAT64 = 4214;
constexpr unsigned S_IFLNK = 0120000;

int argc_;
char** argv_;
char** envp_;

bool has(char** list, const char* word)
{
    for (; *list; list++)
        if (!strcmp(*list, word))
            return true;
    return false;
}

int test_console()
{
    stat64 st;
    CHECK(stat("/dev/console", &st) == 0);
    CHECK((st.st_mode & S_IFMT) == S_IFCHR && st.st_rdev == ((5u << 8) | 1));
    CHECK(stat("/dev", &st) == 0 && (st.st_mode & 07777) == 0750);
    // The first program's descriptors are the console.
    CHECK(write(1, "", 0) == 0 && write(2, "", 0) == 0);
    return 0;
}

int test_files()
{
    struct {
        const char* path;
        unsigned mode;
    } const entries[] = {
        {"/init", S_IFREG | 0755},
        {"/etc", S_IFDIR | 0755},
        {"/etc/greeting", S_IFREG | 0640},
        {"/empty", S_IFDIR | 0700},
    };
    for (const auto& e : entries) {
        stat64 st;
        CHECK(stat(e.path, &st) == 0);
        CHECK(st.st_mode == e.mode && st.st_uid == 0 && st.st_gid == 0);
    }
    char text[64];
    CHECK(slurp("/etc/greeting", text, sizeof text) == 20);
    CHECK(!strcmp(text, "hello from the tree\n"));
    return 0;
}

int test_links()
{
    stat64 st;
    CHECK(sys(NR_LSTAT64, (long)"/bin/start", (long)&st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK);
    char target[32] = {};
    CHECK(sys(NR_READLINK, (long)"/bin/start", (long)target, sizeof target - 1) == 7);
    CHECK(!strcmp(target, "../init"));
    CHECK(stat("/bin/start", &st) == 0 && st.st_mode == (S_IFREG | 0755));
    return 0;
}

int test_command_line()
{
    CHECK(argc_ >= 2 && has(argv_ + 1, "plainword"));
    CHECK(has(envp_, "OWNVAR=tree"));
    return 0;
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    argc_ = argc;
    argv_ = argv;
    envp_ = envp;
    static const test_case cases[] = {
        {"console", test_console},
        {"files", test_files},
        {"links", test_links},
        {"command line", test_command_line},
    };
    return run_cases("own tree", cases);
}
