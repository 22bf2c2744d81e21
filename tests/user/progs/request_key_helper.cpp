// The test image's "/sbin/request-key": records how it was started, takes
// the authority to construct the key, and then, by the key's description,
// instantiates it with the callout data, rejects it, or leaves it alone.
#include "keys_common.h"

namespace {

void record(int argc, char** argv, char** envp)
{
    char line[512];
    int n = 0;
    for (int i = 0; i < argc; i++)
        n += snprintf(line + n, sizeof(line) - n, "%s%s", i ? " " : "", argv[i]);
    for (int i = 0; envp[i]; i++)
        n += snprintf(line + n, sizeof(line) - n, " [%s]", envp[i]);
    snprintf(line + n, sizeof(line) - n, "\n");
    write_file("/tmp/rk-log", line, O_WRONLY | O_CREAT | O_APPEND);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    record(argc, argv, envp);
    if (argc != 8)
        return 10;

    long target = parse_long(argv[2]);
    long auth = keyctl(KEYCTL_ASSUME_AUTHORITY, target);
    if (auth <= 0)
        return 11;

    // The description says what to do; the callout data is the payload.
    char desc[128], callout[128], payload[160];
    long dlen = keyctl(KEYCTL_DESCRIBE, target, (long)desc, sizeof(desc));
    long clen = keyctl(KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, (long)callout, sizeof(callout) - 1);
    if (dlen <= 0 || clen < 0)
        return 12;
    callout[clen] = 0;
    const char* what = desc;
    for (int semis = 0; semis < 4; what++)
        if (*what == ';')
            semis++;

    int n = snprintf(payload, sizeof(payload), "callout=%s", callout);
    if (starts_with(what, "good:"))
        return keyctl(KEYCTL_INSTANTIATE, target, (long)payload, n, 0) ? 13 : 0;
    if (starts_with(what, "link:"))
        return keyctl(KEYCTL_INSTANTIATE, target, (long)payload, n, KEY_SPEC_REQUESTOR_KEYRING) ? 14 : 0;
    if (starts_with(what, "late-exit:"))
        return keyctl(KEYCTL_INSTANTIATE, target, (long)payload, n, 0) ? 15 : 3;
    if (starts_with(what, "iov:")) {
        // The payload in two pieces.
        struct {
            const void* base;
            unsigned long len;
        } iov[2] = {{payload, 5}, {payload + 5, (unsigned long)(n - 5)}};
        return keyctl(KEYCTL_INSTANTIATE_IOV, target, (long)iov, 2, 0) ? 17 : 0;
    }
    if (starts_with(what, "link3:")) {
        // -3 names the requester's destination here, not this program's
        // own session keyring: say where the key went.
        if (keyctl(KEYCTL_INSTANTIATE, target, (long)payload, n, KEY_SPEC_SESSION_KEYRING))
            return 18;
        int ids[16];
        long got = keyctl(KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, (long)ids, sizeof(ids));
        bool own = false;
        for (long i = 0; i < got / 4; i++)
            own |= ids[i] == target;
        write_file("/tmp/rk-log", own ? "link3: in own session\n" : "link3: not in own session\n",
                   O_WRONLY | O_APPEND);
        return 0;
    }
    if (starts_with(what, "reject:"))
        return keyctl(KEYCTL_REJECT, target, 30, EKEYREJECTED, 0) ? 16 : 0;
    return 0;
}
