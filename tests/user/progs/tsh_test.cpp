// Drives the tsh shell through a pseudo-terminal as a user at the keyboard
// would: pipelines, redirections to and from files, here-documents,
// directory listings, programs executed from /bin, background jobs, and job
// control with Ctrl-C and Ctrl-Z (the line discipline signals the
// foreground process group the shell handed the terminal to).
// Run as /init; the exit status is the line of the first failed step.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_IOCTL = 4054, NR_SETSID = 4066, NR_POLL = 4188, NR_DUP2 = 4063;
constexpr int O_NOCTTY = 0x800;
constexpr unsigned TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431, TIOCGPGRP = 0x40047477;
constexpr short POLLIN = 1;

struct pollfd {
    int fd;
    short events, revents;
};

int mount(const char* src, const char* dir, const char* type, unsigned long flags, const char* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

void sleep_ms(int ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)ts, 0);
}

int master = -1;
pid_t shell;
char seen[8192];
int seen_len;

void show(const char* what, const char* text)
{
    printf("    %s: \"", what);
    for (const char* p = text; *p; p++) {
        if (*p == '\r')
            printf("\\r");
        else if (*p == '\n')
            printf("\\n");
        else if ((unsigned char)*p < ' ')
            printf("^%c", *p + '@');
        else
            printf("%c", *p);
    }
    printf("\"\n");
}

// Waits for `want` in the terminal's output and consumes it and what came
// before it.
bool expect(const char* want)
{
    int wlen = strlen(want);
    for (int waited = 0;;) {
        for (int k = 0; k + wlen <= seen_len; k++) {
            if (!memcmp(seen + k, want, wlen)) {
                seen_len -= k + wlen;
                memcpy(seen, seen + k + wlen, seen_len);
                seen[seen_len] = 0;
                return true;
            }
        }
        pollfd p = {master, POLLIN, 0};
        if (waited >= 10000 || sys(NR_POLL, (long)&p, 1, 500) < 0) {
            show("expected", want);
            show("terminal", seen);
            return false;
        }
        if (!p.revents) {
            waited += 500;
            continue;
        }
        int n = read(master, seen + seen_len, sizeof seen - 1 - seen_len);
        if (n <= 0) {
            show("expected", want);
            show("terminal (closed)", seen);
            return false;
        }
        seen_len += n;
        seen[seen_len] = 0;
    }
}

void type(const char* keys) { write(master, keys, strlen(keys)); }

// Waits for the terminal's next output and checks that it is exactly
// `want`, which it consumes.
bool expect_next(const char* want)
{
    int wlen = strlen(want);
    for (int waited = 0; seen_len < wlen;) {
        pollfd p = {master, POLLIN, 0};
        if (waited >= 10000 || sys(NR_POLL, (long)&p, 1, 500) < 0)
            break;
        if (!p.revents) {
            waited += 500;
            continue;
        }
        int n = read(master, seen + seen_len, sizeof seen - 1 - seen_len);
        if (n <= 0)
            break;
        seen_len += n;
        seen[seen_len] = 0;
    }
    if (seen_len < wlen || memcmp(seen, want, wlen)) {
        show("expected", want);
        show("terminal", seen);
        return false;
    }
    seen_len -= wlen;
    memcpy(seen, seen + wlen, seen_len);
    seen[seen_len] = 0;
    return true;
}

// Types a line and checks everything the terminal shows after its echo, up
// to and with the next prompt.
bool line_gives(const char* line, const char* output)
{
    type(line);
    type("\n");
    char want[512];
    snprintf(want, sizeof want, "\r\n%stsh$ ", output);
    if (expect(line) && expect_next(want))
        return true;
    printf("    after: %s\n", line);
    return false;
}

// Waits until a job, not the shell, owns the terminal.
bool job_in_foreground()
{
    for (int k = 0; k < 500; k++) {
        pid_t pgrp = 0;
        if (sys(NR_IOCTL, master, TIOCGPGRP, (long)&pgrp) == 0 && pgrp != shell && pgrp > 0)
            return true;
        sleep_ms(10);
    }
    printf("    the shell kept the terminal\n");
    return false;
}

// The shell's prompt after a command: its output is complete.
bool prompt() { return expect("tsh$ "); }

int start_shell()
{
    mount("proc", "/proc", "proc", 0, nullptr);
    CHECK(mount("devpts", "/dev/pts", "devpts", 0, nullptr) == 0);
    master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(master >= 0);
    int zero = 0, index = -1;
    CHECK(sys(NR_IOCTL, master, TIOCSPTLCK, (long)&zero) == 0);
    CHECK(sys(NR_IOCTL, master, TIOCGPTN, (long)&index) == 0);
    char path[24];
    snprintf(path, sizeof path, "/dev/pts/%d", index);
    shell = fork();
    if (shell == 0) {
        // A new session whose first terminal becomes its controlling one.
        sys(NR_SETSID);
        int s = open(path, O_RDWR);
        if (s < 0)
            exit_(100);
        for (int fd = 0; fd < 3; fd++)
            sys(NR_DUP2, s, fd);
        close(s);
        close(master);
        const char* argv[] = {"tsh", nullptr};
        const char* envp[] = {"PATH=/bin", nullptr};
        sys(nr::execve, (long)"/bin/tsh", (long)argv, (long)envp);
        exit_(101);
    }
    CHECK(shell > 0);
    CHECK(prompt());
    return 0;
}

int session()
{
    // Pipelines of several processes.
    type("echo hello world | cat | wc\n");
    CHECK(expect("\r\n1 2 12\r\n") && prompt());
    type("echo a b c | cat | cat | grep b | wc -w\n");
    CHECK(expect("\r\n3\r\n") && prompt());

    // Redirections to and from files; status of the last command.
    type("echo one > /tmp/f; echo two >> /tmp/f; cat < /tmp/f | wc -l\n");
    CHECK(expect("\r\n2\r\n") && prompt());
    type("cat /tmp/f\n");
    CHECK(expect("\r\none\r\ntwo\r\n") && prompt());
    type("echo gone > /tmp/f; cat /tmp/f\n");
    CHECK(expect("\r\ngone\r\n") && prompt());
    type("cat /nonexistent; echo st=$?\n");
    CHECK(expect("st=1\r\n") && prompt());
    type("false | true; echo st=$?; true | false; echo st=$?\n");
    CHECK(expect("st=0\r\nst=1\r\n") && prompt());

    // Descriptors named before a redirection, as shells take them: errors
    // to a file, appended, or where output goes, left to right; a number
    // apart from the operator stays an argument.
    static const struct {
        const char* line;
        const char* output;
    } fds[] = {
        {"cat /nonexistent 2>/tmp/e; echo st=$?; cat /tmp/e", "st=1\r\ncat: /nonexistent: No such file or directory\r\n"},
        {"cat /nonexistent 2>>/tmp/e; wc -l < /tmp/e", "2\r\n"},
        {"cat /nonexistent 2>&1 | wc -l", "1\r\n"},
        {"cat /nonexistent >/tmp/o 2>&1; wc -l </tmp/o", "1\r\n"},
        {"cat /nonexistent 2>&1 >/tmp/o; wc -c </tmp/o", "cat: /nonexistent: No such file or directory\r\n0\r\n"},
        {"echo 2>/tmp/e one; wc -c </tmp/e", "one\r\n0\r\n"},
        {"echo 2 >/tmp/o; cat 0</tmp/o", "2\r\n"},
        {"echo out 1>/tmp/o; echo more 1>>/tmp/o; cat /tmp/o", "out\r\nmore\r\n"},
        {"echo three 3>/tmp/o >&3; cat /tmp/o", "three\r\n"},
        {"cat <&4 4</tmp/o; cat 4</tmp/o <&4", "tsh: 4: Bad file descriptor\r\nthree\r\n"},
        {"echo x >&7; echo st=$?", "tsh: 7: Bad file descriptor\r\nst=1\r\n"},
        {"echo x 2>&y", "tsh: syntax error: <& and >& take a descriptor number or -\r\n"},
        // A command whose output is closed says it could not write and
        // fails; one that writes nothing does not.
        {"echo x >&-; echo st=$?", "echo: write error: Bad file descriptor\r\nst=1\r\n"},
        {"ls / >&-; echo st=$?", "ls: write error: Bad file descriptor\r\nst=1\r\n"},
        {"cat /lsdir/alpha >&-; echo st=$?", "cat: write error: Bad file descriptor\r\nst=1\r\n"},
        {"kill -l 9 >&-; echo st=$?", "kill: write error: Bad file descriptor\r\nst=1\r\n"},
        {"echo -n >&-; echo st=$?", "st=0\r\n"},
        {"echo x 2>", "tsh: syntax error: redirection without a file\r\n"},
    };
    for (const auto& c : fds)
        CHECK(line_gives(c.line, c.output));

    // A here-document through a pipe.
    type("cat << EOF | grep b\n");
    CHECK(expect("> "));
    type("abc\nxyz\nbcd\nEOF\n");
    CHECK(expect("EOF\r\n") && expect("abc\r\nbcd\r\n") && prompt());

    // A document for each command of a pipeline, each read whole: the
    // first into a file, the second to the terminal.
    type("cat <<A >/tmp/h | cat <<B; cat /tmp/h\n");
    CHECK(expect("> "));
    type("one\nA\ntwo\nB\n");
    CHECK(expect("B\r\n") && expect("two\r\none\r\ntsh$ "));
    // A line refused still reads its documents: none of their lines runs.
    type("&& cat <<A\n");
    CHECK(expect("> "));
    type("echo leaked\nA\n");
    CHECK(expect("A\r\n") && expect("tsh: syntax error: && or || without a command on each side\r\ntsh$ "));
    CHECK(line_gives("echo st=$?", "st=2\r\n"));

    // Directory listings, sorted, from getdents64.
    type("ls /lsdir\n");
    CHECK(expect("\r\nalpha\r\nbeta\r\ngamma\r\nsub\r\n") && prompt());
    type("ls -l /lsdir/sub\n");
    CHECK(expect("\r\n-rw-r--r--    0    0        5 inner\r\n") && prompt());
    type("mkdir /tmp/d; echo x > /tmp/d/new; ls /tmp/d; rm /tmp/d/new; ls /tmp/d; echo end\n");
    CHECK(expect("\r\nnew\r\nend\r\n") && prompt());
    type("ls /proc/sys/kernel/pty\n");
    CHECK(expect("\r\nmax\r\nnr\r\nreserve\r\n") && prompt());

    // A program executed from /bin: the shell itself, reading a script
    // from a pipe without job control.
    type("echo 'echo nested; false' | tsh; echo st=$?\n");
    CHECK(expect("\r\nnested\r\nst=1\r\n") && prompt());
    // Scripts: with Windows line ends "\r\n" is one line end, so a
    // here-document's delimiter is found and no line keeps the "\r".  A
    // line refused whole, too long or not split into words, still has its
    // here-documents read and dropped, none of their lines run, wherever on
    // the line they are (past what the shell keeps of it and past its first
    // reads, a delimiter quoted); one whose documents cannot be told, for a
    // delimiter too long to keep or too many, gives up the rest of the
    // script.  Each
    // script: `head`, `fill` repeated `times`, and `tail`.
    static const struct {
        const char *head, *fill;
        int times;
        const char *tail, *output;
    } scripts[] = {
        {"cat <<EOF\r\ndoc\r\nEOF\r\necho end\r\n", "", 0, "", "doc\r\nend\r\nst=0\r\n"},
        {"cat", " y", 1100, " <<A <<'B B'\necho INJECTED\nA\necho INJECTED\nB B\necho end\n",
         "tsh: line too long (over 1023 bytes): not run\r\nend\r\nst=0\r\n"},
        {"cat <<", "y", 1100, "\necho INJECTED\n\necho INJECTED\n",
         "tsh: line too long (over 1023 bytes): not run\r\ntsh: where its here-documents end cannot be told "
         "(a delimiter over 1023 bytes): the rest of the input is not run\r\nst=2\r\n"},
        {"cat", " <<ab", 1400, "\necho INJECTED\n",
         "tsh: line too long (over 1023 bytes): not run\r\ntsh: where its here-documents end cannot be told "
         "(delimiters over 4096 bytes in all): the rest of the input is not run\r\nst=2\r\n"},
        {"cat <<EOF 'open\necho INJECTED\nEOF\necho end\n", "", 0, "",
         "tsh: syntax error: unterminated quote\r\nend\r\nst=0\r\n"},
        {"cat <<EOF", " w", 70, "\necho INJECTED\nEOF\necho end\n",
         "tsh: syntax error: too many words\r\nend\r\nst=0\r\n"},
    };
    for (const auto& sc : scripts) {
        static char text[8192];
        int len = snprintf(text, sizeof text, "%s", sc.head), fill = strlen(sc.fill);
        for (int k = 0; k < sc.times; k++, len += fill)
            memcpy(text + len, sc.fill, fill);
        len += snprintf(text + len, sizeof text - len, "%s", sc.tail);
        int fd = open("/tmp/script", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write(fd, text, len) == len && close(fd) == 0);
        CHECK(line_gives("tsh < /tmp/script; echo st=$?", sc.output));
    }
    type("nosuchcommand; echo st=$?\n");
    CHECK(expect("st=127\r\n") && prompt());

    // Ctrl-C ends the foreground job, every process of it, not the shell.
    type("sleep 30\n");
    CHECK(job_in_foreground());
    type("\x03");
    CHECK(prompt());
    type("echo st=$?\n");
    CHECK(expect("st=130\r\n") && prompt());
    type("cat | cat | wc\n");
    CHECK(job_in_foreground());
    type("\x03");
    CHECK(prompt());
    type("echo st=$?; jobs; echo end\n");
    CHECK(expect("st=130\r\nend\r\n") && prompt());

    // Ctrl-C stops the whole command line, as the user meant it to: what
    // follows the job it ended does not run, after ";" or "||", nor after a
    // job brought back by fg.
    CHECK(line_gives("echo keep > /tmp/kept", ""));
    static const char* const stopped[] = {"sleep 20; rm /tmp/kept", "sleep 20 || echo or-ran",
                                          "cat | cat; echo pipe-ran", "sleep 20 && echo and-ran; echo semi-ran"};
    for (const char* line : stopped) {
        type(line);
        type("\n");
        CHECK(expect(line) && expect("\r\n"));
        CHECK(job_in_foreground());
        type("\x03");
        CHECK(expect("^C") && expect_next("\r\ntsh$ "));
        CHECK(line_gives("echo st=$?", "st=130\r\n"));
    }
    CHECK(line_gives("cat /tmp/kept", "keep\r\n"));
    type("sleep 30\n");
    CHECK(job_in_foreground());
    type("\x1a");
    CHECK(expect("Stopped") && prompt());
    type("fg; echo after-fg\n");
    CHECK(expect("sleep 30\r\n"));
    CHECK(job_in_foreground());
    type("\x03");
    CHECK(expect("^C") && expect_next("\r\ntsh$ "));

    // Ctrl-Z stops it; fg resumes it in the foreground; bg in the back.
    type("sleep 30\n");
    CHECK(job_in_foreground());
    type("\x1a");
    CHECK(expect("[1]+  Stopped") && prompt());
    type("jobs\n");
    CHECK(expect("[1]+  Stopped                 sleep 30\r\n") && prompt());
    type("fg\n");
    CHECK(expect("sleep 30\r\n"));
    CHECK(job_in_foreground());
    type("\x1a");
    CHECK(expect("Stopped") && prompt());
    type("bg; jobs\n");
    CHECK(expect("[1]+ sleep 30 &\r\n[1]+  Running") && prompt());
    type("kill %1; wait; echo st=$?\n");
    CHECK(expect("st=143\r\n") && prompt());

    // Background jobs run while the shell reads on; wait collects them.
    type("sleep 1 & echo started\n");
    CHECK(expect("[1] ") && expect("started\r\n") && prompt());
    type("wait; echo st=$?\n");
    CHECK(expect("st=0\r\n") && prompt());

    // One that writes to it prints and goes on, as in any shell whose
    // terminal does not stop background output (ls prints with the tests'
    // runtime, which waits for the line to drain).
    type("ls -l /lsdir/sub &\n");
    CHECK(expect("5 inner\r\n"));
    type("sleep 1; jobs; echo end\n");
    CHECK(expect("Done") && expect("end\r\n") && prompt());

    // Redirections of the shell's own commands, made around them and
    // undone after: the listing of jobs to a file, kill's error to another,
    // a file that cannot be opened, which fails the command, and standard
    // output closed for jobs alone, which then cannot write its listing.
    static const struct {
        const char* line;
        const char* output;
    } builtin_redirs[] = {
        {"jobs >/tmp/j; echo after; cat /tmp/j", "after\r\n[1]+  Running                 sleep 30\r\n"},
        {"jobs 1>>/tmp/j; cat /tmp/j", "[1]+  Running                 sleep 30\r\n[1]+  Running                 sleep 30\r\n"},
        {"kill -9 99999 2>/tmp/k; echo st=$?; cat /tmp/k", "st=1\r\nkill: 99999: No such process\r\n"},
        {"cd / 5</nonexistent; echo st=$?", "tsh: /nonexistent: No such file or directory\r\nst=1\r\n"},
        {"jobs >&-; echo st=$?", "jobs: write error: Bad file descriptor\r\nst=1\r\n"},
    };
    type("sleep 30 &\n");
    CHECK(expect("[1] ") && prompt());
    for (const auto& c : builtin_redirs)
        CHECK(line_gives(c.line, c.output));
    type("kill -9 %1; wait\n");
    CHECK(prompt());

    // A background job that reads the terminal is stopped by it.
    type("cat &\n");
    CHECK(expect("[1] ") && prompt());
    type("sleep 1; jobs\n");
    CHECK(expect("Stopped                 cat") && prompt());
    type("kill %1; wait; echo st=$?\n");
    CHECK(expect("st=143\r\n") && prompt());

    // "&&" and "||": left to right, of equal precedence, each on the status
    // of the last command run; with pipelines, redirections, builtins and
    // ";", and quoted as words.  A list ended by "&" is one background job.
    static const struct {
        const char* line;
        const char* output;
    } and_or[] = {
        {"false && echo X; echo st=$?", "st=1\r\n"},
        {"true && echo X", "X\r\n"},
        {"false || echo Y", "Y\r\n"},
        {"true || echo Y; echo st=$?", "st=0\r\n"},
        {"false && echo X || echo Y", "Y\r\n"},
        {"true || echo X && echo Y", "Y\r\n"},
        {"false || false && echo X; echo st=$?", "st=1\r\n"},
        {"false&&echo X||echo Y", "Y\r\n"},
        {"echo a | grep a && echo piped", "a\r\npiped\r\n"},
        {"echo a | grep zzz || echo none", "none\r\n"},
        {"cat /nonexistent || echo st=$?", "cat: /nonexistent: No such file or directory\r\nst=1\r\n"},
        {"echo x > /tmp/ao && cat < /tmp/ao", "x\r\n"},
        {"cd /nonexistent || echo cd failed", "cd: /nonexistent: No such file or directory\r\ncd failed\r\n"},
        {"nosuchcommand || echo st=$?", "tsh: nosuchcommand: No such file or directory\r\nst=127\r\n"},
        {"echo 'a&&b' \"c||d\"", "a&&b c||d\r\n"},
        {"&& echo X", "tsh: syntax error: && or || without a command on each side\r\n"},
        {"echo X ||", "tsh: syntax error: && or || without a command on each side\r\n"},
        {"echo X && ; echo Y", "tsh: syntax error: && or || without a command on each side\r\n"},
        {"echo st=$?", "st=2\r\n"},
    };
    for (const auto& c : and_or)
        CHECK(line_gives(c.line, c.output));
    type("false && echo X & wait; echo st=$?\n");
    CHECK(expect("\r\n[1] ") && expect("\r\n") && expect_next("st=1\r\ntsh$ "));

    // How "jobs" and the notice at the prompt name a background job that
    // has ended or stopped, each once; a second line, when given, ends it.
    static const struct {
        const char* start;
        const char* then;
        const char* output;
        const char* then2 = nullptr;
        const char* output2 = nullptr;
    } ended[] = {
        {"sleep 30 &", "kill -9 %1; sleep 1; jobs", "[1]+  Killed                  sleep 30\r\n"},
        {"sleep 30 &", "kill %1; sleep 1; jobs", "[1]+  Terminated              sleep 30\r\n"},
        {"sleep 30 &", "kill %1; sleep 1", "[1]+  Terminated              sleep 30\r\n"},
        {"cat &", "sleep 1; kill -9 %1; sleep 1; jobs", "[1]+  Killed                  cat\r\n"},
        {"sleep 1 && false &", "sleep 2; jobs", "[1]+  Exit 1                  sleep 1 && false\r\n"},
        {"true && sleep 30 &", "jobs; kill %1; sleep 1",
         "[1]+  Running                 true && sleep 30\r\n[1]+  Terminated              true && sleep 30\r\n"},
        {"cat &", "sleep 1; jobs", "[1]+  Stopped                 cat\r\n", "kill -9 %1; sleep 1; jobs",
         "[1]+  Killed                  cat\r\n"},
        // kill sends the signal named, however it is named, and nothing
        // else: noterm ignores SIGTERM, sleep does not.
        {"noterm &", "kill %1; sleep 1; jobs", "[1]+  Running                 noterm\r\n",
         "kill -KILL %1; sleep 1; jobs", "[1]+  Killed                  noterm\r\n"},
        {"noterm &", "kill -s KILL %1; sleep 1; jobs", "[1]+  Killed                  noterm\r\n"},
        {"noterm &", "kill -SIGKILL %1; sleep 1; jobs", "[1]+  Killed                  noterm\r\n"},
        {"noterm &", "kill -s sigkill %1; sleep 1; jobs", "[1]+  Killed                  noterm\r\n"},
        {"noterm &", "kill -9 %1; sleep 1; jobs", "[1]+  Killed                  noterm\r\n"},
        {"noterm &", "kill -s 9 -- %1; sleep 1; jobs", "[1]+  Killed                  noterm\r\n"},
        {"sleep 30 &", "kill -INT %1; sleep 1; jobs", "[1]+  Interrupt               sleep 30\r\n"},
        {"sleep 30 &", "kill -NOSUCH %1; sleep 1; jobs",
         "kill: NOSUCH: no such signal\r\n[1]+  Running                 sleep 30\r\n", "kill -9 %1; sleep 1; jobs",
         "[1]+  Killed                  sleep 30\r\n"},
        {"sleep 30 &", "kill -s NOSUCH %1; sleep 1; jobs",
         "kill: NOSUCH: no such signal\r\n[1]+  Running                 sleep 30\r\n", "kill -9 %1; sleep 1; jobs",
         "[1]+  Killed                  sleep 30\r\n"},
        {"sleep 30 &", "kill -STOP %1; sleep 1; jobs", "[1]+  Stopped                 sleep 30\r\n",
         "kill -KILL %1; sleep 1; jobs", "[1]+  Killed                  sleep 30\r\n"},
    };
    for (const auto& c : ended) {
        type(c.start);
        type("\n");
        CHECK(expect("[1] "));
        // noterm says when it has set SIGTERM aside, before or after the
        // prompt: a kill before that would end it.
        CHECK(strcmp(c.start, "noterm &") ? prompt() : expect("noterm: ready\r\n"));
        CHECK(line_gives(c.then, c.output));
        if (c.then2)
            CHECK(line_gives(c.then2, c.output2));
        CHECK(line_gives("jobs", ""));
    }

    // Jobs named by number, as the current (+) or previous (-) job, by the
    // start of their command or by a part of it: the job last started is
    // current until one is stopped, which then is; "jobs" marks both.
    static const struct {
        const char* line;
        const char* output;
    } specs[] = {
        {"jobs", "[1]-  Running                 sleep 30\r\n[2]+  Running                 sleep 31\r\n"},
        {"jobs %% %+ %-", "[2]+  Running                 sleep 31\r\n[2]+  Running                 sleep 31\r\n"
                          "[1]-  Running                 sleep 30\r\n"},
        {"jobs %?31 %1", "[2]+  Running                 sleep 31\r\n[1]-  Running                 sleep 30\r\n"},
        {"jobs %sl; echo st=$?", "jobs: %sl: ambiguous job spec\r\nst=1\r\n"},
        {"jobs %?3", "jobs: %?3: ambiguous job spec\r\n"},
        {"jobs %x %3", "jobs: %x: no such job\r\njobs: %3: no such job\r\n"},
        {"kill -STOP %?30; sleep 1; jobs %+ %-",
         "[1]+  Stopped                 sleep 30\r\n[2]-  Running                 sleep 31\r\n"},
        {"bg; jobs %%", "[1]+ sleep 30 &\r\n[1]+  Running                 sleep 30\r\n"},
        {"kill %-; wait %?31; echo st=$?", "st=143\r\n"},
        {"wait %2 99999; echo st=$?", "wait: %2: no such job\r\nwait: 99999: not a child of this shell\r\nst=127\r\n"},
        {"fg %-", "fg: %-: no such job\r\n"},
    };
    type("sleep 30 &\n");
    CHECK(expect("[1] ") && prompt());
    type("sleep 31 &\n");
    CHECK(expect("[2] ") && prompt());
    for (const auto& c : specs)
        CHECK(line_gives(c.line, c.output));
    // The notice of a job that ends names it by its mark too.
    type("sleep 32 &\n");
    CHECK(expect("[2] ") && prompt());
    CHECK(line_gives("kill %-; sleep 1", "[1]-  Terminated              sleep 30\r\n"));
    CHECK(line_gives("kill %sleep; wait %sleep; echo st=$?", "st=143\r\n"));
    CHECK(line_gives("jobs", ""));

    // jobs and the notices list jobs by number, though a new job takes the
    // first free place, before a job started earlier.
    type("sleep 30 &\n");
    CHECK(expect("[1] ") && prompt());
    type("sleep 31 &\n");
    CHECK(expect("[2] ") && prompt());
    CHECK(line_gives("kill -9 %1; sleep 1", "[1]-  Killed                  sleep 30\r\n"));
    type("sleep 32 &\n");
    CHECK(expect("[3] ") && prompt());
    CHECK(line_gives("jobs", "[2]-  Running                 sleep 31\r\n[3]+  Running                 sleep 32\r\n"));
    CHECK(line_gives("kill %2 %3; sleep 1",
                     "[2]-  Terminated              sleep 31\r\n[3]+  Terminated              sleep 32\r\n"));

    // Ctrl-C ends a wait, which fails as an interrupted job does, and the
    // rest of its line; the job it waited for runs on.  Each way of naming
    // what to wait for.
    static const char* const waits[] = {"wait", "wait %1", "wait %%"};
    for (const char* waited : waits) {
        type("sleep 30 &\n");
        CHECK(expect("[1] ") && prompt());
        type(waited);
        type("; echo after-wait\n");
        CHECK(expect("; echo after-wait\r\n"));
        sleep_ms(300);
        type("\x03");
        CHECK(expect("^C") && expect_next("\r\ntsh$ "));
        CHECK(line_gives("echo st=$?", "st=130\r\n"));
        CHECK(line_gives("jobs", "[1]+  Running                 sleep 30\r\n"));
        CHECK(line_gives("kill -9 %1; wait; echo st=$?", "st=137\r\n"));
    }

    // What kill takes besides a signal and a job, and errors told in words.
    static const struct {
        const char* line;
        const char* output;
    } words[] = {
        {"kill -l", "HUP INT QUIT ILL TRAP ABRT EMT FPE KILL BUS SEGV SYS PIPE ALRM TERM USR1 USR2 CHLD PWR "
                    "WINCH URG IO STOP TSTP CONT TTIN TTOU VTALRM PROF XCPU XFSZ\r\n"},
        {"kill -l 9 143", "KILL\r\nTERM\r\n"},
        {"kill -s; echo st=$?", "kill: -s: signal name missing\r\nst=1\r\n"},
        {"kill %7; echo st=$?", "kill: %7: no such job\r\nst=1\r\n"},
        {"kill 99999", "kill: 99999: No such process\r\n"},
        {"fg %7", "fg: %7: no such job\r\n"},
        {"bg", "bg: no current job\r\n"},
        {"/lsdir/alpha; echo st=$?", "tsh: /lsdir/alpha: Permission denied\r\nst=127\r\n"},
        {"cd /lsdir/alpha", "cd: /lsdir/alpha: Not a directory\r\n"},
        {"mkdir /lsdir/sub", "mkdir: /lsdir/sub: File exists\r\n"},
    };
    for (const auto& c : words)
        CHECK(line_gives(c.line, c.output));

    // Ctrl-C at the prompt drops the line typed so far and gives a new
    // prompt, each time, also when it comes as the prompt is printed.
    type("echo dropped");
    CHECK(expect("echo dropped"));
    type("\x03");
    CHECK(expect_next("^C\r\ntsh$ "));
    type("\x03");
    CHECK(expect_next("^C\r\ntsh$ "));
    CHECK(line_gives("echo kept", "kept\r\n"));

    // End of the session: the exit status is the shell's.
    type("exit 3\n");
    int status = -1;
    CHECK(waitpid(shell, &status, 0) == shell);
    CHECK(wifexited(status) && wexitstatus(status) == 3);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    printf("tsh session: start\n");
    int rc = start_shell();
    if (!rc)
        rc = session();
    printf("tsh session: %s\n", rc ? "FAILED" : "passed");
    return rc;
}
