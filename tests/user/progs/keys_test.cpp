// The key service from user space, run as /init: add_key, request_key and
// keyctl with the keyring kinds, process, session and user keyrings,
// permissions, revocation, expiry and invalidation, quotas seen in
// /proc/key-users, the collector, and requests answered by the
// "/sbin/request-key" of this image.  Each case runs in a child of its
// own; the exit status counts the failed cases.
#include "keys_common.h"

namespace {

long add_user(const char* desc, const char* payload, int ring = KEY_SPEC_SESSION_KEYRING)
{
    return add_key("user", desc, payload, strlen(payload), ring);
}

long keyring_serials(long ring, int* out, int max)
{
    long n = keyctl(KEYCTL_READ, ring, (long)out, max * 4);
    return n < 0 ? n : n / 4;
}

bool keyring_has(long ring, long serial)
{
    int ids[64];
    long n = keyring_serials(ring, ids, 64);
    for (long i = 0; i < n; i++)
        if (ids[i] == serial)
            return true;
    return false;
}

// The numbers of one user's line of /proc/key-users: usage, keys,
// instantiated keys, quota keys, key limit, quota bytes, byte limit.
bool key_user_line(unsigned uid, long v[7])
{
    char buf[1024], prefix[16];
    if (slurp("/proc/key-users", buf, sizeof(buf)) <= 0)
        return false;
    snprintf(prefix, sizeof(prefix), "%5u:", uid);
    const char* p = find_text(buf, prefix);
    if (!p)
        return false;
    p += strlen(prefix);
    for (int i = 0; i < 7; i++) {
        while (*p == ' ' || *p == '/')
            p++;
        v[i] = parse_long(p);
        while (*p >= '0' && *p <= '9')
            p++;
    }
    return true;
}

int count_lines(const char* path)
{
    char buf[2048];
    int n = slurp(path, buf, sizeof(buf));
    int lines = 0;
    for (int i = 0; i < n; i++)
        lines += buf[i] == '\n';
    return lines;
}

int test_add_read_describe()
{
    long k = add_user("k1", "hello");
    CHECK(k > 2);
    char buf[64];
    CHECK(keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)) == 5);
    CHECK(memcmp(buf, "hello", 5) == 0);
    CHECK(keyctl(KEYCTL_READ, k, 0, 0) == 5);

    // kind;uid;gid;perm;description, the NUL counted.
    CHECK(keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf)) == 21);
    CHECK(strcmp(buf, "user;0;0;3f010000;k1") == 0);
    CHECK(keyctl(KEYCTL_DESCRIBE, k, (long)buf, 4) == 21);
    CHECK(memcmp(buf, "user", 4) == 0);

    // The user keyring has no group: shown as the overflow id.
    long ukr = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0);
    CHECK(ukr > 0);
    CHECK(keyctl(KEYCTL_DESCRIBE, ukr, (long)buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "keyring;0;65534;1f3f0000;_uid.0") == 0);

    // Adding the same description again updates the key in place.
    CHECK(add_user("k1", "world!") == k);
    CHECK(keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)) == 6);
    CHECK(keyctl(KEYCTL_UPDATE, k, (long)"x", 1) == 0);
    CHECK(keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)) == 1);
    CHECK(keyctl(KEYCTL_GET_SECURITY, k, (long)buf, sizeof(buf)) == 1 && buf[0] == 0);

    // The longest description: the text stops at 4095 characters.
    static char desc[4096], text[4200];
    memset(desc, 'd', 4095);
    long longest = add_user(desc, "v");
    CHECK(longest > 0);
    CHECK(keyctl(KEYCTL_DESCRIBE, longest, (long)text, sizeof(text)) == 4096);
    CHECK(strlen(text) == 4095 && text[4094] == 'd');
    CHECK(keyctl(KEYCTL_UNLINK, longest, KEY_SPEC_SESSION_KEYRING) == 0);
    return 0;
}

int test_argument_limits()
{
    char type32[33];
    memset(type32, 't', 32);
    type32[32] = 0;
    CHECK(add_key(".request_key_auth", "x", "p", 1, KEY_SPEC_SESSION_KEYRING) == -EPERM);
    CHECK(add_key(type32, "x", "p", 1, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    CHECK(add_key("", "x", "p", 1, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    CHECK(add_key("nosuchkind", "x", "p", 1, KEY_SPEC_SESSION_KEYRING) == -19);

    // The payload limit is checked before the payload is touched.
    void* bad = (void*)0x10;
    CHECK(add_key("user", "x", bad, 1048576, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    CHECK(add_key("user", "x", bad, 1048575, KEY_SPEC_SESSION_KEYRING) == -EFAULT);

    // User payloads are 1 to 32767 bytes: the longest passes the length
    // check and meets the quota of 20000 bytes.
    static char big[32768];
    memset(big, 'b', sizeof(big));
    CHECK(add_key("user", "empty", big, 0, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    CHECK(add_key("user", "big", big, 32768, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    CHECK(add_key("user", "big", big, 32767, KEY_SPEC_SESSION_KEYRING) == -EDQUOT);
    long k = add_key("user", "big", big, 4096, KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0);
    CHECK(keyctl(KEYCTL_UPDATE, k, (long)big, 4097) == -EINVAL);
    CHECK(keyctl(KEYCTL_UPDATE, k, (long)big, 4096) == 0);
    CHECK(keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING) == 0);

    // "logon" descriptions need a prefix before a colon; they are not
    // readable.
    CHECK(add_key("logon", "nocolon", "p", 1, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    CHECK(add_key("logon", ":rest", "p", 1, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    long l = add_key("logon", "pre:", "p", 1, KEY_SPEC_SESSION_KEYRING);
    CHECK(l > 0);
    CHECK(add_key("logon", "pre:rest", "p", 1, KEY_SPEC_SESSION_KEYRING) > 0);
    char buf[8];
    CHECK(keyctl(KEYCTL_READ, l, (long)buf, sizeof(buf)) == -EOPNOTSUPP);
    CHECK(keyctl(KEYCTL_DESCRIBE, l, (long)buf, sizeof(buf)) > 0);

    // keyctl's own refusals.
    CHECK(keyctl(22) == -EOPNOTSUPP);
    CHECK(keyctl(KEYCTL_CHOWN, 12345678, -1, -1) == 0);
    CHECK(keyctl(KEYCTL_NEGATE, l, 10, 0) == -EPERM);
    CHECK(keyctl(KEYCTL_REJECT, l, 10, 512, 0) == -EINVAL);
    CHECK(keyctl(KEYCTL_REJECT, l, 10, 4095, 0) == -EINVAL);
    CHECK(keyctl(KEYCTL_SETPERM, l, 0x40000000) == -EINVAL);
    CHECK(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0) == -EINVAL);
    CHECK(keyctl(KEYCTL_GET_KEYRING_ID, -9, 0) == -EINVAL);
    CHECK(keyctl(KEYCTL_GET_KEYRING_ID, 0, 0) == -EINVAL);
    CHECK(keyctl(KEYCTL_READ, 0x7ffffff0, 0, 0) == -ENOKEY);
    return 0;
}

int test_process_keyrings()
{
    // None until asked for with create.
    CHECK(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0) == -ENOKEY);
    long t = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1);
    CHECK(t > 0);
    CHECK(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1) == t);
    long p = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1);
    CHECK(p > 0 && p != t);

    // Without a session keyring the user-session keyring serves, with the
    // user keyring linked in it; with create, a fresh "_ses" instead.
    long ses = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    long uses = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_SESSION_KEYRING, 0);
    long ukr = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0);
    CHECK(ses > 0 && ses == uses);
    CHECK(keyring_has(uses, ukr));
    char buf[64];
    keyctl(KEYCTL_DESCRIBE, uses, (long)buf, sizeof(buf));
    CHECK(find_text(buf, ";_uid_ses.0"));
    long fresh = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1);
    CHECK(fresh > 0 && fresh != uses);
    keyctl(KEYCTL_DESCRIBE, fresh, (long)buf, sizeof(buf));
    CHECK(find_text(buf, ";_ses"));

    // The thread keyring follows the filesystem ids.
    int st = in_child([] {
        if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1) <= 0)
            return 1;
        sys(knr::setfsgid, 1001);
        sys(knr::setfsuid, 1000);
        char d[64];
        if (keyctl(KEYCTL_DESCRIBE, KEY_SPEC_THREAD_KEYRING, (long)d, sizeof(d)) <= 0)
            return 2;
        return starts_with(d, "keyring;1000;1001;") ? 0 : 3;
    });
    CHECK(st == 0);

    // Named session keyrings: joining the one held already changes nothing.
    long named = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ktest-session");
    CHECK(named > 0);
    CHECK(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) == named);
    CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ktest-session") == 0);
    long anon = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    CHECK(anon > 0 && anon != named);

    // Possession: a key in the session keyring, found by serial, shows
    // the possessor bits; a child of another session does not reach it.
    long k = add_user("possessed", "data");
    CHECK(k > 0);
    CHECK(keyctl(KEYCTL_SETPERM, k, 0x3f000000) == 0);
    CHECK(keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)) == 4);
    st = in_child([k] {
        char b[8];
        keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
        return keyctl(KEYCTL_READ, k, (long)b, sizeof(b)) == -EACCES ? 0 : 1;
    });
    CHECK(st == 0);

    // The default destination of requests.
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, -1) == 0);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, 6) == -EINVAL);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, 8) == -EINVAL);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, 1) == 0);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, 1) == 1);
    CHECK(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0) == t);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, -1) == 1);
    return 0;
}

int test_keyrings_and_links()
{
    long ring = add_key("keyring", "ring", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    CHECK(ring > 0);
    CHECK(add_key("keyring", "bad", "x", 1, KEY_SPEC_SESSION_KEYRING) == -EINVAL);
    long a = add_user("a", "1", ring);
    long b = add_user("b", "2", ring);
    long c = add_user("c", "3", ring);
    CHECK(a > 0 && b > 0 && c > 0);

    // Serials in link order; a short buffer cuts the last one.
    int ids[8] = {};
    CHECK(keyring_serials(ring, ids, 8) == 3);
    CHECK(ids[0] == a && ids[1] == b && ids[2] == c);
    char six[6];
    CHECK(keyctl(KEYCTL_READ, ring, (long)six, 6) == 12);
    CHECK(memcmp(six, &a, 4) == 0 && memcmp(six + 4, &b, 2) == 0);

    // A key of the same kind and description replaces the link in place.
    long other = add_key("keyring", "other", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    long b2 = add_user("b", "two", other);
    CHECK(keyctl(KEYCTL_LINK, b2, ring) == 0);
    CHECK(keyring_serials(ring, ids, 8) == 3);
    CHECK(ids[1] == b2);

    // More than four links grow the list.
    long d = add_user("d", "4", ring), e = add_user("e", "5", ring);
    CHECK(d > 0 && e > 0 && keyring_serials(ring, ids, 8) == 5);

    CHECK(keyctl(KEYCTL_UNLINK, a, ring) == 0);
    CHECK(keyctl(KEYCTL_UNLINK, a, ring) == -ENOENT);
    CHECK(keyctl(KEYCTL_UNLINK, a, b2) == -ENOTDIR);
    CHECK(keyctl(KEYCTL_LINK, c, b2) == -ENOTDIR);

    // Cycles and depth: a keyring in itself, in its own child; a chain of
    // seven keyrings below one cannot be linked, a chain of six can.
    CHECK(keyctl(KEYCTL_LINK, ring, ring) == -EDEADLK);
    long child = add_key("keyring", "child", nullptr, 0, ring);
    CHECK(keyctl(KEYCTL_LINK, ring, child) == -EDEADLK);

    // The chain is made of keyrings of the session keyring, each linked
    // into the one above.
    long chain[8];
    for (int i = 0; i <= 7; i++) {
        char name[8];
        snprintf(name, sizeof(name), "n%d", i);
        chain[i] = add_key("keyring", name, nullptr, 0, KEY_SPEC_SESSION_KEYRING);
        CHECK(chain[i] > 0);
    }
    CHECK(add_user("deep6", "x", chain[6]) > 0);
    CHECK(add_user("deep7", "x", chain[7]) > 0);
    for (int i = 1; i <= 7; i++)
        CHECK(keyctl(KEYCTL_LINK, chain[i], chain[i - 1]) == 0);
    long holder = add_key("keyring", "holder", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    CHECK(keyctl(KEYCTL_LINK, chain[1], holder) == 0);
    CHECK(keyctl(KEYCTL_LINK, chain[0], holder) == -ELOOP);

    // A search reaches six keyrings down, not seven.
    long found = keyctl(KEYCTL_SEARCH, chain[0], (long)"user", (long)"deep6", 0);
    CHECK(found > 0);
    CHECK(keyctl(KEYCTL_SEARCH, chain[0], (long)"user", (long)"deep7", 0) == -ENOKEY);
    CHECK(keyctl(KEYCTL_SEARCH, chain[0], (long)"user", (long)"deep6", ring) == found);
    CHECK(keyring_has(ring, found));

    // A kind without update gets a new key in place of the old link.
    long twice = add_key("keyring", "twice", nullptr, 0, ring);
    long again = add_key("keyring", "twice", nullptr, 0, ring);
    CHECK(twice > 0 && again > 0 && again != twice);
    CHECK(keyring_has(ring, again) && !keyring_has(ring, twice));

    // Clearing empties a keyring.
    CHECK(keyctl(KEYCTL_CLEAR, ring) == 0);
    CHECK(keyring_serials(ring, ids, 8) == 0);
    CHECK(keyctl(KEYCTL_CLEAR, b2) == -ENOTDIR);
    return 0;
}

int test_revoke_expire_invalidate()
{
    char buf[16];

    // Readable by its owner, so that the read meets the revocation
    // rather than a missing possession.
    long r = add_user("revoked", "data");
    CHECK(keyctl(KEYCTL_SETPERM, r, 0x3f030000) == 0);
    CHECK(keyctl(KEYCTL_REVOKE, r) == 0);
    CHECK(keyctl(KEYCTL_READ, r, (long)buf, sizeof(buf)) == -EKEYREVOKED);
    CHECK(keyctl(KEYCTL_REVOKE, r) == -EKEYREVOKED);

    // Expired keys refuse reads; their links stay for the grace period.
    long x = add_user("expiring", "data");
    CHECK(keyctl(KEYCTL_SETPERM, x, 0x3f030000) == 0);
    CHECK(keyctl(KEYCTL_SET_TIMEOUT, x, 1) == 0);
    sleep_ms(2100);
    CHECK(keyctl(KEYCTL_READ, x, (long)buf, sizeof(buf)) == -EKEYEXPIRED);
    CHECK(keyring_has(KEY_SPEC_SESSION_KEYRING, x));

    // An update removes the timeout.
    long u = add_user("updated", "data");
    CHECK(keyctl(KEYCTL_SET_TIMEOUT, u, 1) == 0);
    CHECK(keyctl(KEYCTL_UPDATE, u, (long)"new", 3) == 0);
    sleep_ms(2100);
    CHECK(keyctl(KEYCTL_READ, u, (long)buf, sizeof(buf)) == 3);

    // Invalidated keys vanish at once and lose their links.
    long v = add_user("invalid", "data");
    CHECK(keyctl(KEYCTL_INVALIDATE, v) == 0);
    CHECK(keyctl(KEYCTL_DESCRIBE, v, (long)buf, sizeof(buf)) == -ENOKEY);
    sleep_ms(100);
    CHECK(!keyring_has(KEY_SPEC_SESSION_KEYRING, v));
    return 0;
}

int test_quotas_and_collection()
{
    long v[7];
    CHECK(key_user_line(0, v));
    CHECK(v[4] == 200 && v[6] == 20000);
    char buf[1024];
    CHECK(slurp("/proc/key-users", buf, sizeof(buf)) > 0);
    CHECK(starts_with(buf, "    0:"));

    // A non-root user: the charge stops one short of the key limit.
    int st = in_child([] {
        if (setgid(1000) || setuid(1000))
            return 1;
        long ses = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
        if (ses <= 0)
            return 2;
        long last = 0;
        for (int i = 0; i < 250; i++) {
            char d[8];
            snprintf(d, sizeof(d), "q%d", i);
            last = add_user(d, "v");
            if (last < 0)
                break;
        }
        if (last != -EDQUOT)
            return 3;
        long q[7];
        if (!key_user_line(1000, q) || q[3] != 199 || q[4] != 200 || q[6] != 20000)
            return 4;

        // Dropped keys are freed and their charge given back.
        keyctl(KEYCTL_CLEAR, ses);
        sleep_ms(50);
        if (!key_user_line(1000, q) || q[3] != 1 || q[1] != 1)
            return 5;

        // A payload that alone reaches the byte limit.
        static char big[20000];
        if (add_key("user", "big", big, sizeof(big), ses) != -EDQUOT)
            return 6;
        return 0;
    });
    CHECK(st == 0);

    // Keys of a user can be handed to another owner, within quota.
    long k = add_user("owned", "v");
    CHECK(keyctl(KEYCTL_CHOWN, k, 1001, -1) == 0);
    CHECK(key_user_line(1001, v) && v[3] == 1);
    CHECK(keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf)) > 0);
    CHECK(starts_with(buf, "user;1001;0;"));
    st = in_child([k] {
        if (setuid(1000))
            return 1;
        // Not the owner and without the capability: no changes.
        if (keyctl(KEYCTL_CHOWN, k, 1000, -1) != -EACCES)
            return 2;
        return 0;
    });
    CHECK(st == 0);
    return 0;
}

int test_session_to_parent()
{
    // init is not a parent that may be changed.
    CHECK(keyctl(KEYCTL_SESSION_TO_PARENT) == -EPERM);

    // A child's new session keyring becomes this process's one when it
    // returns to user space.
    long before = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    CHECK(before > 0);
    pid_t pid = fork();
    if (pid == 0) {
        long mine = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ktest-parent");
        if (mine <= 0)
            exit_(1);
        exit_(keyctl(KEYCTL_SESSION_TO_PARENT) == 0 ? 0 : 2);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    long after = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    CHECK(after > 0 && after != before);
    char buf[64];
    keyctl(KEYCTL_DESCRIBE, after, (long)buf, sizeof(buf));
    CHECK(find_text(buf, ";ktest-parent"));
    return 0;
}

int test_request_key_upcall()
{
    long ses = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    CHECK(ses > 0);
    int runs = count_lines("/tmp/rk-log");

    // Without callout data nothing is asked.
    CHECK(request_key("user", "good:none", nullptr, 0) == -ENOKEY);
    CHECK(count_lines("/tmp/rk-log") == runs);

    // The program instantiates the key with the callout data; its
    // arguments and environment are as documented.
    long k = request_key("user", "good:one", "hello", 0);
    CHECK(k > 0);
    CHECK(count_lines("/tmp/rk-log") == runs + 1);
    char buf[512];
    CHECK(keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)) == 13);
    CHECK(memcmp(buf, "callout=hello", 13) == 0);
    CHECK(keyring_has(ses, k));
    char expect[128];
    snprintf(expect, sizeof(expect), "/sbin/request-key create %ld 0 0 0 0 %ld [HOME=/] [PATH=/sbin:/bin:/usr/sbin:/usr/bin]",
             k, ses);
    CHECK(slurp("/tmp/rk-log", buf, sizeof(buf)) > 0);
    CHECK(find_text(buf, expect));

    // Found in the keyrings the second time: no program.
    CHECK(request_key("user", "good:one", "hello", 0) == k);
    CHECK(count_lines("/tmp/rk-log") == runs + 1);

    // A program that leaves the key alone makes the request fail, and a
    // repeat fails at once from the negative key.
    CHECK(request_key("user", "ignore:one", "x", 0) == -ENOKEY);
    CHECK(request_key("user", "ignore:one", "x", 0) == -ENOKEY);
    CHECK(count_lines("/tmp/rk-log") == runs + 2);

    // Instantiated, then a failing exit status: still a success.
    CHECK(request_key("user", "late-exit:one", "x", 0) > 0);

    // Rejected with an error of the program's choice, remembered.
    CHECK(request_key("user", "reject:one", "x", 0) == -EKEYREJECTED);
    CHECK(request_key("user", "reject:one", "x", 0) == -EKEYREJECTED);

    // Linked into the requester's destination keyring by the program.
    long dest = add_key("keyring", "dest", nullptr, 0, ses);
    long l = request_key("user", "link:one", "x", dest);
    CHECK(l > 0 && keyring_has(dest, l));
    l = request_key("user", "link3:one", "x", dest);
    CHECK(l > 0 && keyring_has(dest, l));
    static char log[4096];
    CHECK(slurp("/tmp/rk-log", log, sizeof(log)) > 0);
    CHECK(find_text(log, "link3: not in own session"));

    // The program is told the requester's thread and process keyrings.
    long t = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1);
    long p = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1);
    CHECK(t > 0 && p > 0);
    k = request_key("user", "good:two", "x", 0);
    CHECK(k > 0);
    snprintf(expect, sizeof(expect), "/sbin/request-key create %ld 0 0 %ld %ld %ld [", k, t, p, ses);
    CHECK(slurp("/tmp/rk-log", log, sizeof(log)) > 0);
    CHECK(find_text(log, expect));

    // Instantiated from a vector of pieces.
    long v = request_key("user", "iov:one", "vector", 0);
    CHECK(v > 0);
    CHECK(keyctl(KEYCTL_READ, v, (long)buf, sizeof(buf)) == 14);
    CHECK(memcmp(buf, "callout=vector", 14) == 0);
    return 0;
}

const test_case cases[] = {
    {"add, read and describe", test_add_read_describe},
    {"argument limits", test_argument_limits},
    {"process keyrings", test_process_keyrings},
    {"keyrings and links", test_keyrings_and_links},
    {"revoke, expire, invalidate", test_revoke_expire_invalidate},
    {"quotas and collection", test_quotas_and_collection},
    {"session to parent", test_session_to_parent},
    {"request-key upcall", test_request_key_upcall},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) < 0)
        printf("keys: cannot mount /proc\n");
    return run_cases("keys", cases);
}
