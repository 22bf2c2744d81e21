// Virtual terminals from user space: escape sequences written to a
// terminal and the screen read back through the screen-memory devices,
// the screen-memory devices' own edges, console switching with a process
// that controls it, the keyboard, map and palette requests, and the
// TIOCDRELM subcodes.  Run as /init; each case runs in a child.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_IOCTL = 4054, NR_SETSID = 4066, NR_LSEEK = 4019, NR_POLL = 4188;
constexpr int ENXIO = 6, ENOMEM = 12, EBUSY = 16, EINVAL = 22;
constexpr int O_NOCTTY = 0x800;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, TIOCGWINSZ = 0x40087468, TIOCDRELM = 0x5483;
constexpr unsigned ICANON = 0x2, ECHO = 0x8, ICRNL = 0x100;
constexpr unsigned KDGKBTYPE = 0x4b33, KDSETMODE = 0x4b3a, KDGETMODE = 0x4b3b, KDGKBMODE = 0x4b44,
                   KDSKBMODE = 0x4b45, KDGKBENT = 0x4b46, KDSKBENT = 0x4b47, KDGKBSENT = 0x4b48,
                   KDSKBSENT = 0x4b49, KDGKBDIACR = 0x4b4a, KDSKBDIACR = 0x4b4b, KDGKBLED = 0x4b64,
                   KDSKBLED = 0x4b65, KDGKBMETA = 0x4b62, KDSKBMETA = 0x4b63, GIO_SCRNMAP = 0x4b40,
                   PIO_SCRNMAP = 0x4b41, GIO_UNIMAP = 0x4b66, PIO_UNIMAP = 0x4b67,
                   GIO_CMAP = 0x4b70, PIO_CMAP = 0x4b71, KDFONTOP = 0x4b72, KDMAPDISP = 0x4b3c,
                   GIO_FONT = 0x4b60, KDGETKEYCODE = 0x4b4c;
constexpr unsigned VT_OPENQRY = 0x5600, VT_GETMODE = 0x5601, VT_SETMODE = 0x5602,
                   VT_GETSTATE = 0x5603, VT_RELDISP = 0x5605, VT_ACTIVATE = 0x5606,
                   VT_WAITACTIVE = 0x5607, VT_DISALLOCATE = 0x5608,
                   VT_WAITEVENT = 0x560e, VT_GETHIFONTMASK = 0x560d;

struct termios {
    unsigned c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[23];
};
struct vt_mode {
    signed char mode, waitv;
    short relsig, acqsig, frsig;
};
struct vt_stat {
    unsigned short v_active, v_signal, v_state;
};
struct vt_event {
    unsigned event, oldev, newev, pad[4];
};
struct kbentry {
    unsigned char kb_table, kb_index;
    unsigned short kb_value;
};
struct kbsentry {
    unsigned char kb_func;
    unsigned char kb_string[512];
};
struct kbdiacrs {
    unsigned kb_cnt;
    unsigned char d[256][3];
};
struct unipair {
    unsigned short unicode, fontpos;
};
struct unimapdesc {
    unsigned short entry_ct;
    unipair* entries;
};
struct font_op {
    unsigned op, flags, width, height, charcount;
    unsigned char* data;
};
struct pollfd {
    int fd;
    short events, revents;
};

int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int ioctl_int(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
long lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }
int put(int fd, const char* s) { return write(fd, s, strlen(s)); }

constexpr int COLS = 80, ROWS = 25;
struct screen {
    unsigned char rows, cols, x, y;
    unsigned short cell[ROWS][COLS];
};

int read_screen(int n, screen* s)
{
    char path[24];
    snprintf(path, sizeof path, "/dev/vcsa%d", n);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int got = read(fd, s, sizeof *s);
    close(fd);
    return got == (int)sizeof *s ? 0 : -1000 - got;
}

int open_tty(int n, int flags = O_RDWR | O_NOCTTY)
{
    char path[24];
    snprintf(path, sizeof path, "/dev/tty%d", n);
    return open(path, flags);
}

// Escape sequences and what they leave on the screen: the text expected
// from (row, col) on, its attribute when nonzero, and the cursor.
struct screen_case {
    const char* name;
    const char* input;
    int row, col;
    const char* text;
    unsigned char attr;
    int cx, cy;
};

constexpr screen_case screen_cases[] = {
    {"plain text", "abc", 0, 0, "abc", 0x07, 3, 0},
    {"cursor position", "\033[5;10Hx", 4, 9, "x", 0, 10, 4},
    {"cursor up", "\033[10;5H\033[2Ay", 7, 4, "y", 0, 5, 7},
    {"cursor right and left", "\033[3C\033[1Dz", 0, 2, "z", 0, 3, 0},
    {"column", "\033[3;1H\033[7Gq", 2, 6, "q", 0, 7, 2},
    {"delete chars", "abcdef\033[1;3H\033[2P", 0, 0, "abef  ", 0, 2, 0},
    {"insert blanks", "abcdef\033[1;3H\033[2@", 0, 0, "ab  cdef", 0, 2, 0},
    {"erase to line end", "abcdef\033[1;3H\033[K", 0, 0, "ab    ", 0, 2, 0},
    {"erase line start", "abcdef\033[1;3H\033[1K", 0, 0, "   def", 0, 2, 0},
    {"erase chars", "abcdef\033[1;2H\033[3X", 0, 0, "a   ef", 0, 1, 0},
    {"tab", "a\tb", 0, 8, "b", 0, 9, 0},
    {"tab without stops", "\033[3g\tz", 0, 79, "z", 0, 79, 0},
    {"tab stop set", "\033[3g\033[1;5H\033H\033[1;1H\tt", 0, 4, "t", 0, 5, 0},
    {"scroll region", "\033[2;4rtop\033[4;1H\n\nX", 0, 0, "top", 0, 1, 3},
    {"scroll region keeps row", "\033[2;4r\033[4;1HX\n\n", 1, 0, "X", 0, 0, 3},
    {"insert line", "a\r\nb\033[1;1H\033[Lc", 1, 0, "a", 0, 1, 0},
    {"delete line", "a\r\nb\033[1;1H\033[M", 0, 0, "b", 0, 0, 0},
    {"colours", "\033[31;44mR", 0, 0, "R", 0x14, 1, 0},
    {"bold", "\033[1mB", 0, 0, "B", 0x0f, 1, 0},
    {"half bright", "\033[2mH", 0, 0, "H", 0x08, 1, 0},
    {"underline", "\033[4mU", 0, 0, "U", 0x03, 1, 0},
    {"italic wins over underline", "\033[4;3mI", 0, 0, "I", 0x02, 1, 0},
    {"reverse", "\033[7mV", 0, 0, "V", 0x70, 1, 0},
    {"blink", "\033[5mK", 0, 0, "K", 0x87, 1, 0},
    {"38 underline and default foreground", "\033[32;38mx", 0, 0, "x", 0x03, 1, 0},
    {"reset rendition", "\033[1;31m\033[0mn", 0, 0, "n", 0x07, 1, 0},
    {"utf8 latin", "\xc3\xa9", 0, 0, "\x82", 0x07, 1, 0},
    {"utf8 broken sequence", "\xc3" "A", 0, 0, "?A", 0, 2, 0},
    {"utf8 overlong", "\xc0\x80z", 0, 0, "?z", 0, 2, 0},
    {"utf8 surrogate", "\xed\xa0\x80z", 0, 0, "?z", 0, 2, 0},
    {"zero width", "a\xef\xbb\xbf" "b", 0, 0, "ab", 0, 2, 0},
    {"zero width space", "a\xe2\x80\x8b" "b", 0, 0, "ab", 0, 2, 0},
    {"insert mode", "abc\033[1;1H\033[4hX", 0, 0, "Xabc", 0, 1, 0},
    {"autowrap", "\033[1;80Hab", 1, 0, "b", 0, 1, 1},
    {"no autowrap", "\033[?7l\033[1;79Habc", 0, 78, "ac", 0, 79, 0},
    {"save and restore", "\033[5;5H\0337\033[1;1H\0338Z", 4, 4, "Z", 0, 5, 4},
    {"alignment test", "\033#8", 24, 78, "EE", 0, 0, 0},
    {"erase display start", "\033#8\033[2;3H\033[1J", 1, 0, "   E", 0, 2, 1},
    {"sixteenth semicolon", "\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17Hq", 0, 0, "17Hq", 0, 4, 0},
    {"control inside sequence", "abc\033[1\bDZ", 0, 0, "aZc", 0, 2, 0},
    {"cancel", "\033[3\030J", 0, 0, "J", 0, 1, 0},
    {"graphics charset", "\033%@\033(0q\033(Bq\033%G", 0, 0, "\xc4q", 0, 2, 0},
    {"reverse line feed", "\033[2;1H\033M\033Mr", 0, 0, "r", 0, 1, 0},
    {"origin mode", "\033[5;10r\033[?6h\033[1;1Ho", 4, 0, "o", 0, 1, 4},
};

int check_screen_case(int fd, const screen_case& c)
{
    put(fd, "\033c");
    put(fd, c.input);
    screen s;
    int err = read_screen(2, &s);
    if (err)
        return err;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(c.text);
    for (int i = 0; t[i]; i++) {
        int row = c.row + (c.col + i) / COLS, col = (c.col + i) % COLS;
        unsigned short cell = s.cell[row][col];
        if ((cell & 0xff) != t[i])
            return 1;
        if (c.attr && (cell >> 8) != c.attr)
            return 2;
    }
    if (s.x != c.cx || s.y != c.cy)
        return 3;
    return 0;
}

int test_escape_sequences()
{
    int fd = open_tty(2);
    CHECK(fd >= 0);
    int failed = 0;
    for (const screen_case& c : screen_cases) {
        int r = check_screen_case(fd, c);
        if (r) {
            printf("    escape case \"%s\": failed (%d)\n", c.name, r);
            failed++;
        }
    }
    CHECK(failed == 0);
    // An inverted "?" stands for a character the font lacks.
    put(fd, "\033c\xc3" "A");
    screen s;
    CHECK(read_screen(2, &s) == 0);
    CHECK(s.cell[0][0] == 0x703f && s.cell[0][1] == 0x0741);
    close(fd);
    return 0;
}

// Answers to queries arrive as input.
int test_reports()
{
    int fd = open_tty(3);
    CHECK(fd >= 0);
    termios t;
    CHECK(ioctl(fd, TCGETS, &t) == 0);
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[6] = 0;   // VMIN
    t.c_cc[5] = 10;  // VTIME
    CHECK(ioctl(fd, TCSETS, &t) == 0);
    struct {
        const char* query;
        const char* answer;
    } const cases[] = {
        {"\033[5;10H\033[6n", "\033[5;10R"},
        {"\033[5n", "\033[0n"},
        {"\033[c", "\033[?6c"},
        {"\033Z", "\033[?6c"},
    };
    for (auto& c : cases) {
        put(fd, c.query);
        char buf[32] = {};
        int n = read(fd, buf, sizeof buf - 1);
        CHECK(n == (int)strlen(c.answer) && !memcmp(buf, c.answer, n));
    }
    // The window size of a fresh console is its screen size.
    unsigned short ws[4];
    CHECK(ioctl(fd, TIOCGWINSZ, ws) == 0 && ws[0] == 25 && ws[1] == 80);
    close(fd);
    return 0;
}

int test_vcs_edges()
{
    int tty = open_tty(2);
    CHECK(tty >= 0);
    put(tty, "\033c\033[3;7Hhello");
    // Header bytes at offset 1: columns, cursor column, cursor row.
    int fd = open("/dev/vcsa2", O_RDWR);
    CHECK(fd >= 0);
    CHECK(lseek(fd, 1, 0) == 1);
    unsigned char h[3];
    CHECK(read(fd, h, 3) == 3 && h[0] == 80 && h[1] == 11 && h[2] == 2);
    // Writing 4 bytes at offset 3: the cursor row, a whole cell and the
    // character of the next.
    CHECK(lseek(fd, 3, 0) == 3);
    unsigned char w[4] = {5, 'Q', 0x1e, 'R'};
    CHECK(write(fd, w, 4) == 4);
    screen s;
    CHECK(read_screen(2, &s) == 0);
    CHECK(s.y == 5 && s.cell[0][0] == 0x1e51 && s.cell[0][1] == 0x0752);
    CHECK(lseek(fd, 1, 2) == -EINVAL);
    CHECK(lseek(fd, -1, 0) == -EINVAL);
    CHECK(lseek(fd, 0, 3) == -EINVAL);
    CHECK(lseek(fd, 0, 2) == 4 + 2 * 80 * 25);
    close(fd);
    // The character form: offset n is cell n.
    fd = open("/dev/vcs2", O_RDWR);
    CHECK(fd >= 0);
    CHECK(lseek(fd, 2 * 80 + 6, 0) == 166);
    char text[6] = {};
    CHECK(read(fd, text, 5) == 5 && !memcmp(text, "hello", 5));
    CHECK(lseek(fd, 2 * 80 + 6, 0) == 166 && write(fd, "J", 1) == 1);
    CHECK(read_screen(2, &s) == 0 && s.cell[2][6] == 0x074a);
    // Poll: seen after a read, unseen again after a write to the screen.
    CHECK(lseek(fd, 0, 0) == 0);
    pollfd p = {fd, 0x47, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 0x4f);
    CHECK(read(fd, text, 1) == 1);
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 0x45);
    put(tty, "x");
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 0x4f);
    close(fd);
    // Writing header bytes to the foreground node does not move a cursor.
    fd = open("/dev/vcsa", O_RDWR);
    CHECK(fd >= 0);
    unsigned char before[4], after[4];
    CHECK(read(fd, before, 4) == 4);
    CHECK(lseek(fd, 2, 0) == 2 && write(fd, "\x01\x01", 2) == 2);
    CHECK(lseek(fd, 0, 0) == 0 && read(fd, after, 4) == 4 && !memcmp(before, after, 4));
    close(fd);
    // A console that was never allocated has no screen.
    CHECK(open("/dev/vcs9", O_RDONLY) == -ENXIO);
    close(tty);
    return 0;
}

// Switching to a console whose controlling process must agree.
bool wait_signal(int sig)
{
    for (int i = 0; i < 20000; i++) {
        sigset_t set;
        sigpending(&set);
        if (sigismember(&set, sig)) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            // Take it: unblocking with the default action ignored.
            k_sigaction sa = {};
            sa.sa_handler = SIG_IGN;
            sigaction(sig, &sa, nullptr);
            sa.sa_handler = SIG_DFL;
            sigaction(sig, &sa, nullptr);
            return true;
        }
        sched_yield();
    }
    return false;
}

int controller(int pipe_fd)
{
    (void)pipe_fd;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sys(NR_SETSID);
    int fd = open_tty(1, O_RDWR);
    if (fd < 0)
        return 10;
    vt_mode m = {1, 0, SIGUSR1, SIGUSR2, 0};
    if (ioctl(fd, VT_SETMODE, &m))
        return 11;
    // First request: refused.
    if (!wait_signal(SIGUSR1))
        return 12;
    if (ioctl_int(fd, VT_RELDISP, 0))
        return 13;
    // Second request: released.
    if (!wait_signal(SIGUSR1))
        return 14;
    if (ioctl_int(fd, VT_RELDISP, 1))
        return 15;
    // Back again: the acquire signal, acknowledged.
    if (!wait_signal(SIGUSR2))
        return 16;
    if (ioctl_int(fd, VT_RELDISP, 2))
        return 17;
    if (ioctl_int(fd, VT_RELDISP, 3) != -EINVAL)
        return 18;
    return 0;
}

int active(int fd)
{
    vt_stat st;
    return ioctl(fd, VT_GETSTATE, &st) ? -1 : st.v_active;
}

void spin(int n)
{
    for (int i = 0; i < n; i++)
        sched_yield();
}

int test_switching()
{
    int fd = open_tty(4);
    CHECK(fd >= 0);
    CHECK(active(fd) == 1);
    // VT_ACTIVATE to the shown console changes nothing; waiting for it
    // returns at once.
    CHECK(ioctl_int(fd, VT_ACTIVATE, 1) == 0 && ioctl_int(fd, VT_WAITACTIVE, 1) == 0);
    CHECK(ioctl_int(fd, VT_ACTIVATE, 0) == -ENXIO && ioctl_int(fd, VT_ACTIVATE, 64) == -ENXIO);
    CHECK(ioctl_int(fd, VT_WAITACTIVE, 0) == -ENXIO);
    vt_event ev = {0x10, 0, 0, {}};
    CHECK(ioctl(fd, VT_WAITEVENT, &ev) == -EINVAL);
    vt_mode bad = {2, 0, 0, 0, 0};
    CHECK(ioctl(fd, VT_SETMODE, &bad) == -EINVAL);
    CHECK(ioctl_int(fd, VT_RELDISP, 1) == -EINVAL);

    pid_t pid = fork();
    if (pid == 0)
        exit_(controller(-1));
    // Wait until the controller has taken console 1.
    int tty1 = open_tty(1);
    CHECK(tty1 >= 0);
    vt_mode m = {};
    for (int i = 0; i < 20000 && m.mode != 1; i++) {
        ioctl(tty1, VT_GETMODE, &m);
        sched_yield();
    }
    CHECK(m.mode == 1 && m.relsig == SIGUSR1 && m.acqsig == SIGUSR2 && m.frsig == 0);
    // Refused: the display stays.
    CHECK(ioctl_int(fd, VT_ACTIVATE, 4) == 0);
    spin(2000);
    CHECK(active(fd) == 1);
    // Released: the switch completes.
    CHECK(ioctl_int(fd, VT_ACTIVATE, 4) == 0);
    CHECK(ioctl_int(fd, VT_WAITACTIVE, 4) == 0);
    CHECK(active(fd) == 4);
    // Back to the controlled console.
    CHECK(ioctl_int(fd, VT_ACTIVATE, 1) == 0 && ioctl_int(fd, VT_WAITACTIVE, 1) == 0);
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(wifexited(status) && wexitstatus(status) == 0);
    // Its controller gone (and, a session leader, its terminal hung up
    // with it), the console lets go at once and is automatic.
    close(tty1);
    tty1 = open_tty(1);
    CHECK(tty1 >= 0);
    CHECK(ioctl_int(fd, VT_ACTIVATE, 4) == 0 && ioctl_int(fd, VT_WAITACTIVE, 4) == 0);
    CHECK(ioctl(tty1, VT_GETMODE, &m) == 0 && m.mode == 0);
    CHECK(ioctl_int(fd, VT_ACTIVATE, 1) == 0 && ioctl_int(fd, VT_WAITACTIVE, 1) == 0);
    // Graphics mode on the shown console blanks it; text unblanks.
    CHECK(ioctl_int(tty1, KDSETMODE, 1) == 0);
    int mode = -1;
    CHECK(ioctl(tty1, KDGETMODE, &mode) == 0 && mode == 1);
    char sub = 15;
    CHECK(ioctl(tty1, TIOCDRELM, &sub) == 1);
    CHECK(ioctl_int(tty1, KDSETMODE, 7) == -EINVAL);
    CHECK(ioctl_int(tty1, KDSETMODE, 0) == 0);
    sub = 15;
    CHECK(ioctl(tty1, TIOCDRELM, &sub) == 0);
    CHECK(ioctl_int(tty1, KDMAPDISP, 0) == -EINVAL);
    close(tty1);
    close(fd);
    return 0;
}

int test_console_lifecycle()
{
    int fd = open_tty(4);
    CHECK(fd >= 0);
    // The first console whose terminal is not open.
    int n = 0;
    CHECK(ioctl(fd, VT_OPENQRY, &n) == 0 && n == 1);
    int t5 = open_tty(5);
    CHECK(t5 >= 0);
    vt_stat st;
    CHECK(ioctl(fd, VT_GETSTATE, &st) == 0 && (st.v_state & (1 << 5)) && (st.v_state & 1));
    // A console in use cannot be freed; a closed one can, and its screen
    // goes with it.
    CHECK(ioctl_int(fd, VT_DISALLOCATE, 5) == -EBUSY);
    CHECK(ioctl_int(fd, VT_DISALLOCATE, 64) == -ENXIO);
    close(t5);
    int vcs = open("/dev/vcs5", O_RDONLY);
    CHECK(vcs >= 0);
    CHECK(ioctl_int(fd, VT_DISALLOCATE, 5) == 0);
    char c;
    CHECK(read(vcs, &c, 1) == -ENXIO);
    close(vcs);
    CHECK(open("/dev/vcs5", O_RDONLY) == -ENXIO);
    // Console 1 is never freed.
    CHECK(ioctl_int(fd, VT_DISALLOCATE, 0) == 0);
    unsigned short mask = 1;
    CHECK(ioctl(fd, VT_GETHIFONTMASK, &mask) == 0 && mask == 0);
    close(fd);
    return 0;
}

int test_keyboard_requests()
{
    int fd = open_tty(2);
    CHECK(fd >= 0);
    int mode = -1;
    CHECK(ioctl(fd, KDGKBMODE, &mode) == 0 && mode == 3);
    struct {
        long arg;
        int result;
    } const modes[] = {{0, 0}, {2, 0}, {4, 0}, {1, 0}, {5, -EINVAL}, {3, 0}};
    for (auto& m : modes) {
        CHECK(ioctl_int(fd, KDSKBMODE, m.arg) == m.result);
        if (!m.result)
            CHECK(ioctl(fd, KDGKBMODE, &mode) == 0 && mode == m.arg);
    }
    CHECK(ioctl(fd, KDGKBMETA, &mode) == 0 && mode == 4);
    CHECK(ioctl_int(fd, KDSKBMETA, 3) == 0 && ioctl(fd, KDGKBMETA, &mode) == 0 && mode == 3);
    CHECK(ioctl_int(fd, KDSKBMETA, 9) == -EINVAL);
    CHECK(ioctl_int(fd, KDSKBMETA, 4) == 0);
    unsigned char type = 0;
    CHECK(ioctl(fd, KDGKBTYPE, &type) == 0 && type == 2);

    // Keymap entries.
    struct {
        unsigned char table, index;
        unsigned short value;
    } const entries[] = {
        {0, 16, 0x0b71},  // "q" as a letter
        {0, 1, 0x001b},   // Escape
        {0, 28, 0x0201},  // Enter
        {8, 59, 0x0500},  // Alt-F1: console 1
        {3, 0, 0x027f},   // no keymap 3
        {3, 5, 0x0200},
    };
    for (auto& e : entries) {
        kbentry k = {e.table, e.index, 0};
        CHECK(ioctl(fd, KDGKBENT, &k) == 0 && k.kb_value == e.value);
    }
    kbentry k = {0, 0, 0x0031};
    CHECK(ioctl(fd, KDSKBENT, &k) == 0);
    k = {0, 0, 0};
    CHECK(ioctl(fd, KDGKBENT, &k) == 0);
    k = {0, 30, 0x0604};  // cursor value 4
    CHECK(ioctl(fd, KDSKBENT, &k) == -EINVAL);
    k = {3, 30, 0x0041};  // creates keymap 3
    CHECK(ioctl(fd, KDSKBENT, &k) == 0);
    k = {3, 30, 0};
    CHECK(ioctl(fd, KDGKBENT, &k) == 0 && k.kb_value == 0x0041);
    k = {3, 31, 0};
    CHECK(ioctl(fd, KDGKBENT, &k) == 0 && k.kb_value == 0x0200);
    k = {3, 0, 0x027f};  // and frees it
    CHECK(ioctl(fd, KDSKBENT, &k) == 0);
    k = {3, 0, 0};
    CHECK(ioctl(fd, KDGKBENT, &k) == 0 && k.kb_value == 0x027f);

    // Function strings: an absent one placed before the next.
    kbsentry s = {};
    s.kb_func = 5;
    CHECK(ioctl(fd, KDGKBSENT, &s) == 0 && !strcmp((char*)s.kb_string, "\033[17~"));
    s = {};
    s.kb_func = 27;
    CHECK(ioctl(fd, KDGKBSENT, &s) == 0 && s.kb_string[0] == 0);
    s.kb_func = 27;
    s.kb_string[0] = 'x';
    s.kb_string[1] = 0;
    CHECK(ioctl(fd, KDSKBSENT, &s) == 0);
    struct {
        unsigned char func;
        const char* text;
    } const strings[] = {{27, "x"}, {29, "\033[P"}, {26, "\033[M"}, {0, "\033[[A"}};
    for (auto& e : strings) {
        s = {};
        s.kb_func = e.func;
        CHECK(ioctl(fd, KDGKBSENT, &s) == 0 && !strcmp((char*)s.kb_string, e.text));
    }
    // A string filling the record keeps 511 bytes; the buffer grows.
    s.kb_func = 1;
    memset(s.kb_string, 'w', 512);
    CHECK(ioctl(fd, KDSKBSENT, &s) == 0);
    s = {};
    s.kb_func = 1;
    CHECK(ioctl(fd, KDGKBSENT, &s) == 0 && strlen((char*)s.kb_string) == 511);
    s = {};
    s.kb_func = 2;
    CHECK(ioctl(fd, KDGKBSENT, &s) == 0 && !strcmp((char*)s.kb_string, "\033[[C"));
    s.kb_func = 29;
    CHECK(ioctl(fd, KDGKBSENT, &s) == 0 && !strcmp((char*)s.kb_string, "\033[P"));

    // The accent table.
    static kbdiacrs d;
    CHECK(ioctl(fd, KDGKBDIACR, &d) == 0 && d.kb_cnt == 68);
    CHECK(d.d[0][0] == '`' && d.d[0][1] == 'A' && d.d[0][2] == 0xc0);
    CHECK(d.d[67][0] == 'i' && d.d[67][1] == 'j' && d.d[67][2] == 0xff);
    d.kb_cnt = 256;
    CHECK(ioctl(fd, KDSKBDIACR, &d) == -EINVAL);

    // LED flags.
    unsigned char led = 0xff;
    CHECK(ioctl_int(fd, KDSKBLED, 0x08) == -EINVAL);
    CHECK(ioctl_int(fd, KDSKBLED, 0x52) == 0);
    CHECK(ioctl(fd, KDGKBLED, &led) == 0 && led == 0x52);
    CHECK(ioctl_int(fd, KDSKBLED, 0) == 0);
    // No keyboard device: no key code to read.
    unsigned kc[2] = {30, 0};
    CHECK(ioctl(fd, KDGETKEYCODE, kc) == -19);
    close(fd);
    return 0;
}

int test_maps_and_palette()
{
    int fd = open_tty(2);
    CHECK(fd >= 0);
    // The user screen map round-trips.
    unsigned char map[256], back[256];
    for (int i = 0; i < 256; i++)
        map[i] = 255 - i;
    CHECK(ioctl(fd, PIO_SCRNMAP, map) == 0);
    CHECK(ioctl(fd, GIO_SCRNMAP, back) == 0 && !memcmp(map, back, 256));
    // It is used after ESC ( K, outside UTF-8 mode.
    put(fd, "\033c\033%@\033(KA\033%G");
    screen s;
    CHECK(read_screen(2, &s) == 0 && (s.cell[0][0] & 0xff) == 255 - 'A');

    // A Unicode map loaded on two consoles is shared; GIO_UNIMAP with too
    // small a count reports the full size.
    int fd3 = open_tty(3);
    CHECK(fd3 >= 0);
    unipair pairs[3] = {{0x41, 0x41}, {0x2500, 0xc4}, {0x263a, 1}};
    unimapdesc ud = {3, pairs};
    CHECK(ioctl(fd, PIO_UNIMAP, &ud) == 0);
    CHECK(ioctl(fd3, PIO_UNIMAP, &ud) == 0);
    unipair got[2];
    ud = {2, got};
    int r = ioctl(fd, GIO_UNIMAP, &ud);
    CHECK(r == -ENOMEM && ud.entry_ct > 2);
    put(fd, "\033c\xe2\x94\x80");
    CHECK(read_screen(2, &s) == 0 && (s.cell[0][0] & 0xff) == 0xc4);
    // Changing one of the sharing consoles gives it a copy of its own.
    unipair mine = {0x2500, 0x41};
    ud = {1, &mine};
    CHECK(ioctl(fd3, PIO_UNIMAP, &ud) == 0);
    put(fd3, "\033c\xe2\x94\x80");
    CHECK(read_screen(3, &s) == 0 && (s.cell[0][0] & 0xff) == 0x41);
    put(fd, "\033c\xe2\x94\x80");
    CHECK(read_screen(2, &s) == 0 && (s.cell[0][0] & 0xff) == 0xc4);

    // The palette changes on every console at once.
    unsigned char cmap[48], cback[48];
    for (int i = 0; i < 48; i++)
        cmap[i] = i * 5;
    CHECK(ioctl(fd, PIO_CMAP, cmap) == 0);
    CHECK(ioctl(fd3, GIO_CMAP, cback) == 0 && !memcmp(cmap, cback, 48));
    put(fd, "\033]R");

    // Fonts on the dummy screen: too many glyphs refused, a get reports
    // an empty font.
    static unsigned char fontdata[64 * 1024];
    font_op op = {0, 0, 8, 16, 513, fontdata};
    CHECK(ioctl(fd, KDFONTOP, &op) == -EINVAL);
    op = {1, 0, 32, 32, 512, fontdata};
    CHECK(ioctl(fd, KDFONTOP, &op) == 0 && op.charcount == 0);
    op = {9, 0, 8, 16, 256, fontdata};
    CHECK(ioctl(fd, KDFONTOP, &op) == -89);
    CHECK(ioctl(fd, GIO_FONT, fontdata) == 0);
    close(fd3);
    close(fd);
    return 0;
}

int test_tiocdrelm()
{
    int fd = open_tty(1);
    CHECK(fd >= 0);
    struct {
        char sub;
        int result;
    } const returns[] = {{12, 0}, {15, 0}, {99, -EINVAL}};
    for (auto& c : returns) {
        char b[8] = {c.sub};
        CHECK(ioctl(fd, TIOCDRELM, b) == c.result);
    }
    char b[8] = {7};
    put(fd, "\033[?1000h");
    CHECK(ioctl(fd, TIOCDRELM, b) == 0 && b[0] == 2);
    put(fd, "\033[?1000l");
    b[0] = 7;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0 && b[0] == 0);
    b[0] = 6;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0 && b[0] == 0);
    // Blank, and activity does not unblank until an explicit unblank.
    b[0] = 14;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0);
    b[0] = 15;
    CHECK(ioctl(fd, TIOCDRELM, b) == 1);
    put(fd, "still blank");
    b[0] = 15;
    CHECK(ioctl(fd, TIOCDRELM, b) == 1);
    b[0] = 4;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0);
    b[0] = 15;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0);
    // Kernel messages to console 3, and back.
    b[0] = 11;
    b[1] = 3;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0);
    b[0] = 17;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0 && b[0] == 3);
    b[0] = 11;
    b[1] = 0;
    CHECK(ioctl(fd, TIOCDRELM, b) == 0);
    CHECK(ioctl(fd, TIOCDRELM, nullptr) == -14);
    close(fd);
    return 0;
}


// Text selection (TIOCDRELM 2) on the shown console: the marked cells are
// inverted, and a paste (TIOCDRELM 3) types their text into the terminal.
int select_cells(int fd, int xs, int ys, int xe, int ye, int mode)
{
    unsigned short v[5] = {(unsigned short)xs, (unsigned short)ys, (unsigned short)xe,
                           (unsigned short)ye, (unsigned short)mode};
    unsigned char b[11] = {2};
    memcpy(b + 1, v, sizeof v);
    return ioctl(fd, TIOCDRELM, b);
}

int paste(int fd, char* out, int size)
{
    char sub = 3;
    int r = ioctl(fd, TIOCDRELM, &sub);
    if (r)
        return r;
    int n = read(fd, out, size - 1);
    out[n > 0 ? n : 0] = 0;
    return n;
}

int test_selection()
{
    int fd = open_tty(1);
    CHECK(fd >= 0);
    termios t, saved;
    CHECK(ioctl(fd, TCGETS, &t) == 0);
    saved = t;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_iflag &= ~ICRNL;  // the pasted rows end in CR as selected
    t.c_cc[6] = 0;   // VMIN
    t.c_cc[5] = 5;   // VTIME
    CHECK(ioctl(fd, TCSETS, &t) == 0);
    put(fd, "\033c\033[3;1Hfoo bar_baz  qux\033[5;1Habc\033[7;1H\xc3\xa9t\xc3\xa9");

    struct {
        const char* name;
        int xs, ys, xe, ye, mode;
        const char* text;
        int first, last;  // cells inverted on row ys, inclusive
    } const cases[] = {
        {"characters", 1, 3, 3, 3, 0, "foo", 0, 2},
        {"backwards", 3, 3, 1, 3, 0, "foo", 0, 2},
        {"word", 7, 3, 7, 3, 1, "bar_baz", 4, 10},
        {"run of spaces", 12, 3, 12, 3, 1, "  ", 11, 12},
        {"line", 2, 5, 2, 5, 2, "abc\r", 0, 79},
        {"blanks to the edge", 2, 5, 10, 5, 0, "bc\r", 1, 79},
        {"unicode text", 1, 7, 3, 7, 0, "\xc3\xa9t\xc3\xa9", 0, 2},
    };
    for (auto& c : cases) {
        CHECK(select_cells(fd, c.xs, c.ys, c.xe, c.ye, c.mode) == 0);
        screen s;
        CHECK(read_screen(1, &s) == 0);
        int row = c.ys - 1;
        int wrong = 0;
        for (int x = 0; x < COLS; x++) {
            bool inverted = x >= c.first && x <= c.last;
            if ((s.cell[row][x] >> 8) != (inverted ? 0x70 : 0x07))
                wrong++;
        }
        char got[64];
        int n = paste(fd, got, sizeof got);
        if (wrong || n != (int)strlen(c.text) || strcmp(got, c.text)) {
            printf("    selection case \"%s\": %d cells wrong, pasted %d \"%s\"\n", c.name, wrong, n, got);
            CHECK(false);
        }
    }

    // Clearing restores the cells and keeps the text for pasting.
    CHECK(select_cells(fd, 1, 3, 3, 3, 0) == 0);
    CHECK(select_cells(fd, 1, 1, 1, 1, 4) == 0);
    screen s;
    CHECK(read_screen(1, &s) == 0);
    CHECK(s.cell[2][0] == 0x0766);
    char got[64];
    CHECK(paste(fd, got, sizeof got) == 3 && !strcmp(got, "foo"));

    // The word-character table (TIOCDRELM 5) decides what a word is.
    put(fd, "\033[9;1Hx.y z");
    unsigned lut[9] = {5, 0, 0x03ff4000, 0x87fffffe, 0x07fffffe, 0, 0, 0xff7fffff, 0xff7fffff};
    CHECK(select_cells(fd, 1, 9, 1, 9, 1) == 0 && paste(fd, got, sizeof got) == 1);
    CHECK(ioctl(fd, TIOCDRELM, lut) == 0);
    CHECK(select_cells(fd, 1, 9, 1, 9, 1) == 0 && paste(fd, got, sizeof got) == 3);
    CHECK(!strcmp(got, "x.y"));
    lut[2] = 0x03ff0000;
    CHECK(ioctl(fd, TIOCDRELM, lut) == 0);

    // Mouse reports: refused as a mode while nobody asked for them, sent
    // as input once the program did.
    CHECK(select_cells(fd, 5, 3, 5, 3, 16 | 1) == -EINVAL);
    CHECK(select_cells(fd, 5, 3, 5, 3, 7) == -EINVAL);
    put(fd, "\033[?1000h");
    CHECK(select_cells(fd, 5, 3, 5, 3, 16 | 1) == 0);
    int n = read(fd, got, sizeof got);
    CHECK(n == 6 && !memcmp(got, "\033[M!%#", 6));
    put(fd, "\033[?1000l");

    // A paste larger than the terminal's input buffer waits while the
    // terminal is throttled and goes on once a reader drains it: nothing
    // is lost.
    put(fd, "\033c");
    static char row[COLS + 1];
    for (int i = 0; i < 20; i++) {
        memset(row, 'a' + i, COLS);
        CHECK(write(fd, row, COLS) == COLS);
    }
    CHECK(select_cells(fd, 1, 1, COLS, 20, 0) == 0);
    constexpr int one = 20 * COLS, pastes = 3;
    pid_t reader = fork();
    if (reader == 0) {
        struct { long sec, nsec; } const pause = {0, 200000000};
        sys(nr::nanosleep, (long)&pause, 0);
        static char buf[512];
        int total = 0, idle = 0, bad = 0;
        while (total < one * pastes && idle < 4) {
            int n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                idle++;
                continue;
            }
            for (int i = 0; i < n; i++)
                bad += buf[i] != 'a' + (total + i) % one / COLS;
            total += n;
        }
        exit_(total == one * pastes && !bad ? 0 : 1);
    }
    CHECK(reader > 0);
    for (int i = 0; i < pastes; i++) {
        char sub = 3;
        CHECK(ioctl(fd, TIOCDRELM, &sub) == 0);
    }
    int status;
    CHECK(waitpid(reader, &status, 0) == reader);
    CHECK(wifexited(status) && wexitstatus(status) == 0);
    CHECK(ioctl(fd, TCSETS, &saved) == 0);
    close(fd);
    return 0;
}


// A keyboard made through /dev/uinput types into the shown console; the
// LED flags set by request reach the keyboard as LED events.
struct input_event {
    int sec, usec;
    unsigned short type, code;
    int value;
};
struct uinput_user_dev {
    char name[80];
    unsigned short id[4];
    unsigned ff_effects_max;
    int abs[4][64];
};

int emit(int fd, int type, int code, int value)
{
    input_event ev = {0, 0, (unsigned short)type, (unsigned short)code, value};
    return write(fd, &ev, sizeof ev);
}

int test_input_keyboard()
{
    constexpr unsigned UI_DEV_CREATE = 0x20005501u, UI_SET_EVBIT = 0x80045564u,
                       UI_SET_KEYBIT = 0x80045565u, UI_SET_LEDBIT = 0x80045569u;
    constexpr int EV_SYN = 0, EV_KEY = 1, EV_LED = 0x11, KEY_A = 30, KEY_LEFTSHIFT = 42,
                  KEY_ENTER = 28;
    int ui = open("/dev/uinput", O_RDWR | 0x80);
    CHECK(ui >= 0);
    const unsigned bits[][2] = {{UI_SET_EVBIT, EV_KEY}, {UI_SET_KEYBIT, KEY_A},
                                {UI_SET_KEYBIT, KEY_LEFTSHIFT}, {UI_SET_KEYBIT, KEY_ENTER},
                                {UI_SET_EVBIT, EV_LED}, {UI_SET_LEDBIT, 0}, {UI_SET_LEDBIT, 1},
                                {UI_SET_LEDBIT, 2}};
    for (auto& b : bits)
        CHECK(ioctl_int(ui, b[0], b[1]) == 0);
    static uinput_user_dev desc = {};
    memcpy(desc.name, "VT Keyboard", 12);
    desc.id[0] = 0x06;
    CHECK(write(ui, &desc, sizeof desc) == (int)sizeof desc);
    CHECK(ioctl_int(ui, UI_DEV_CREATE, 0) == 0);

    int fd = open_tty(1);
    CHECK(fd >= 0);
    termios t;
    CHECK(ioctl(fd, TCGETS, &t) == 0);
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[6] = 0;
    t.c_cc[5] = 10;
    CHECK(ioctl(fd, TCSETS, &t) == 0);
    // Latin keys go through the user table (changed by an earlier case):
    // the identity again.
    unsigned char map[256];
    for (int i = 0; i < 256; i++)
        map[i] = i;
    CHECK(ioctl(fd, PIO_SCRNMAP, map) == 0);
    const int keys[][2] = {{KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTSHIFT, 1}, {KEY_A, 1},
                           {KEY_A, 0}, {KEY_LEFTSHIFT, 0}, {KEY_ENTER, 1}, {KEY_ENTER, 0}};
    for (auto& k : keys) {
        CHECK(emit(ui, EV_KEY, k[0], k[1]) == 16);
        CHECK(emit(ui, EV_SYN, 0, 0) == 16);
    }
    char buf[8] = {};
    int n = 0;
    for (int tries = 0; tries < 5 && n < 3; tries++) {
        int r = read(fd, buf + n, sizeof buf - 1 - n);
        CHECK(r >= 0);
        n += r;
    }
    CHECK(n == 3 && !memcmp(buf, "aA\n", 3));  // Enter sends CR, ICRNL makes it LF

    // Caps and num lock flags as LED events, num lock on LED 0 and caps
    // lock on LED 1.
    input_event ev[16];
    while (read(ui, ev, sizeof ev) > 0)
        ;
    CHECK(ioctl_int(fd, KDSKBLED, 0x06) == 0);
    int leds = 0;
    for (int tries = 0; tries < 2000 && leds != 3; tries++) {
        int r = read(ui, ev, sizeof ev);
        for (int i = 0; r > 0 && i < r / 16; i++)
            if (ev[i].type == EV_LED && ev[i].value)
                leds |= 1 << ev[i].code;
        sched_yield();
    }
    CHECK(leds == 3);
    CHECK(ioctl_int(fd, KDSKBLED, 0) == 0);
    close(fd);
    close(ui);
    return 0;
}

// Resizing every console at once, the sysfs view of the consoles, and the
// tone and spawn-signal requests.
int test_sizes_and_sysfs()
{
    constexpr unsigned VT_RESIZE = 0x5609, KIOCSOUND = 0x4b2f, KDMKTONE = 0x4b30,
                       KDSIGACCEPT = 0x4b4e;
    int fd = open_tty(2);
    CHECK(fd >= 0);
    unsigned short sizes[3] = {30, 100, 0};
    CHECK(ioctl(fd, VT_RESIZE, sizes) == 0);
    unsigned short ws[4];
    CHECK(ioctl(fd, TIOCGWINSZ, ws) == 0 && ws[0] == 30 && ws[1] == 100);
    int vcsa = open("/dev/vcsa2", O_RDONLY);
    unsigned char h[4];
    CHECK(vcsa >= 0 && read(vcsa, h, 4) == 4 && h[0] == 30 && h[1] == 100);
    CHECK(lseek(vcsa, 0, 2) == 4 + 2 * 30 * 100);
    sizes[0] = 25;
    sizes[1] = 80;
    CHECK(ioctl(fd, VT_RESIZE, sizes) == 0);
    CHECK(ioctl(fd, TIOCGWINSZ, ws) == 0 && ws[0] == 25 && ws[1] == 80);
    close(vcsa);
    // A size no console can take is refused, not reported as done.
    constexpr unsigned VT_RESIZEX = 0x560a;
    unsigned short huge[3] = {25, 40000, 0};
    CHECK(ioctl(fd, VT_RESIZE, huge) == -EINVAL);
    unsigned short hugex[6] = {40000, 80, 0, 0, 0, 0};
    CHECK(ioctl(fd, VT_RESIZEX, hugex) == -EINVAL);
    CHECK(ioctl(fd, TIOCGWINSZ, ws) == 0 && ws[0] == 25 && ws[1] == 80);

    CHECK(sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) == 0);
    static char text[256];
    CHECK(slurp("/sys/class/vtconsole/vtcon0/name", text, sizeof text) > 0 &&
          !strcmp(text, "(S) dummy device\n"));
    CHECK(slurp("/sys/class/vtconsole/vtcon0/bind", text, sizeof text) > 0 && !strcmp(text, "1\n"));
    CHECK(slurp("/sys/class/tty/tty0/active", text, sizeof text) > 0 && !strcmp(text, "tty1\n"));

    CHECK(ioctl_int(fd, KIOCSOUND, 1000) == 0 && ioctl_int(fd, KIOCSOUND, 0) == 0);
    CHECK(ioctl_int(fd, KDMKTONE, (100 << 16) | 1000) == 0);
    CHECK(ioctl_int(fd, KDSIGACCEPT, 9) == -EINVAL && ioctl_int(fd, KDSIGACCEPT, 129) == -EINVAL);
    CHECK(ioctl_int(fd, KDSIGACCEPT, SIGUSR1) == 0);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"escape sequences", test_escape_sequences},
    {"reports", test_reports},
    {"vcs edges", test_vcs_edges},
    {"switching", test_switching},
    {"console lifecycle", test_console_lifecycle},
    {"keyboard requests", test_keyboard_requests},
    {"maps and palette", test_maps_and_palette},
    {"tiocdrelm", test_tiocdrelm},
    {"selection", test_selection},
    {"input keyboard", test_input_keyboard},
    {"sizes and sysfs", test_sizes_and_sysfs},
};

}  // namespace

int main(int, char**, char**)
{
    return run_cases("vt", cases);
}
