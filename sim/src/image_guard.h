// What the refusal of an image file says: whether the build made it (runs
// boot copies of the build's images, never the images themselves), and who
// holds one that is busy.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qsim {

// The build marks each image it makes (tools/builtimage.py): an extended
// attribute, which every name of the file carries, or, on a file system
// that keeps none, the file's name in a list beside it.
inline bool built_image(int fd, const std::string& path) {
    if (::fgetxattr(fd, "user.drelm.built", nullptr, 0) >= 0) return true;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    const std::string r(real);
    std::free(real);
    const size_t slash = r.rfind('/');
    std::ifstream list(r.substr(0, slash + 1) + ".built-images");
    for (std::string line; std::getline(list, line);)
        if (line == r.substr(slash + 1)) return true;
    return false;
}

inline std::string built_image_refusal(const std::string& what, const std::string& path) {
    return what + " " + path + " is one of the build's own images, which only the build writes: boot or change a " +
           "copy of it (made with cp, not cp -a), or boot it with --snapshot";
}

// Another process that holds a flock(2) lock on the file open at fd, as
// the kernel's list of locks names it: "another emulator, pid N: COMMAND"
// (or "pid N: COMMAND" for another program), or "" when there is none that
// can be told (this process itself, or a file system whose locks the list
// names by other numbers).
inline std::string lock_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; "1: -> FLOCK ..." waits.
        std::istringstream words(line);
        std::string number, kind, how, mode, pid, id;
        if (!(words >> number >> kind >> how >> mode >> pid >> id) || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
        if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || ino != st.st_ino) continue;
        if (pid == std::to_string(::getpid())) continue;
        std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string argv, word;
        while (std::getline(cmdline, word, '\0')) argv += (argv.empty() ? "" : " ") + word;
        const std::string program = argv.substr(0, argv.find(' '));
        const bool emulator = program == "qsim" || program.ends_with("/qsim");
        return (emulator ? "another emulator, pid " : "pid ") + pid + (argv.empty() ? "" : ": " + argv);
    }
    return "";
}

}  // namespace qsim
