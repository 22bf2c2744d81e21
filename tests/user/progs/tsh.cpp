// tsh: a small job-control shell.  It reads command lines from standard
// input and runs pipelines with redirections ("<", ">", ">>", "<<"
// here-documents and ">&" or "<&" duplications, each with a descriptor
// number before it or not, as in "2>file" and "2>&1"), background jobs
// ("&"), ";" lists, "&&" and "||" lists (left to right, of equal
// precedence) and "$?".  On a terminal every job gets a process group of
// its own that owns the terminal while it runs in the foreground, so
// Ctrl-C and Ctrl-Z reach the job and not the shell (a job ended by
// Ctrl-C ends its command line too); "jobs", "fg", "bg",
// "wait" and "kill" manage the jobs, named by number ("%1"), as the current
// or previous job ("%%", "%+", "%-") or by their command ("%sl" begins it,
// "%?30" is in it); these, "cd" and "exit" run in the shell itself, their
// redirections made around them.  A command that cannot write its output
// says so and fails.  The commands (echo,
// cat, ls, wc, grep, sleep, ...) are built in and run in the forked
// children; any other name is executed from /bin or as a path.
#include "../rt/ulib.h"

namespace {

constexpr long NR_OPEN = 4005, NR_CLOSE = 4006, NR_UNLINK = 4010, NR_CHDIR = 4012, NR_MKDIR = 4039,
               NR_IOCTL = 4054, NR_FCNTL = 4055, NR_SETPGID = 4057, NR_DUP2 = 4063, NR_GETCWD = 4203, NR_LSTAT64 = 4214,
               NR_GETDENTS64 = 4219, NR_PIPE2 = 4328, NR_RT_SIGSUSPEND = 4199, NR_PPOLL = 4302;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_APPEND = 0x8, O_CREAT = 0x100, O_TRUNC = 0x200,
              O_DIRECTORY = 0x10000;
constexpr unsigned TCGETS = 0x540d, TCSBRK = 0x5405, TIOCSPGRP = 0x80047476;
constexpr int F_DUPFD_CLOEXEC = 1030;
constexpr int WUNTRACED = 2;
constexpr int NSIG = 128;
constexpr int ENOENT = 2, EINTR = 4, EIO = 5;
constexpr int job_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

int open(const char* path, int flags, int mode = 0) { return sys(NR_OPEN, (long)path, flags, mode); }
int close(int fd) { return sys(NR_CLOSE, fd); }
int dup2(int a, int b) { return sys(NR_DUP2, a, b); }
int setpgid(pid_t pid, pid_t pgid) { return sys(NR_SETPGID, pid, pgid); }
int tcsetpgrp(int fd, pid_t pgrp) { return sys(NR_IOCTL, fd, TIOCSPGRP, (long)&pgrp); }
bool isatty(int fd)
{
    unsigned termios[16];
    return sys(NR_IOCTL, fd, TCGETS, (long)termios) == 0;
}

void set_signal(int sig, void* handler)
{
    k_sigaction sa = {};
    sa.sa_handler = handler;
    sigaction(sig, &sa, nullptr);
}

void out(int fd, const char* s) { write(fd, s, strlen(s)); }

// The first error a command met writing its standard output (a closed
// descriptor, a full disk): the command reports it and fails once done.
int out_error;

bool put(const char* s, int n)
{
    for (int done = 0; done < n;) {
        int w = write(1, s + done, n - done);
        if (w == -EINTR)
            continue;
        if (w <= 0) {
            if (!out_error)
                out_error = w < 0 ? w : -EIO;
            return false;
        }
        done += w;
    }
    return true;
}

bool put(const char* s) { return put(s, strlen(s)); }

// printf with the write checked; like printf it waits until a terminal
// has sent the text, a job in the background too.
__attribute__((format(printf, 1, 2))) void print(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    put(buf, n < (int)sizeof buf ? n : sizeof buf - 1);
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    sys(NR_IOCTL, 1, TCSBRK, 1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool is_stopped(int st) { return (st & 0xff) == 0x7f; }

// The status "$?" shows for a wait status.
int exit_code(int st) { return wifsignaled(st) ? 128 + wtermsig(st) : wexitstatus(st); }

int to_int(const char* s, int* v)
{
    int n = 0;
    if (!*s)
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        n = n * 10 + (*s - '0');
    }
    *v = n;
    return 0;
}

bool has_char(const char* set, char c)
{
    for (; *set; set++)
        if (*set == c)
            return true;
    return false;
}

// Whether `needle` occurs in `hay`.
bool contains(const char* hay, const char* needle)
{
    int n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return !n;
}

// ---- Input ----

// While the shell reads a line from its terminal (at the prompt or in a
// here-document), a Ctrl-C gets a new line and a fresh prompt from the
// handler itself: the signal may come just before the read, which it then
// does not interrupt.  The terminal has already discarded what was typed
// since the last line end; the reader drops what it kept of the line.
volatile int prompting;
// Counts the Ctrl-Cs that reached the shell: one since a line began to be
// read cuts that line.
volatile int cuts;
// A Ctrl-C reached the shell itself since the line began to run: it ends
// a wait for background jobs.
volatile int interrupted;
// The user stopped the line with Ctrl-C (its foreground job died of
// SIGINT, or a wait was cut short): the rest of the line is not run.
bool line_stopped;

void on_interrupt(int)
{
    interrupted = 1;
    cuts = cuts + 1;
    if (prompting)
        out(2, "\ntsh$ ");
}

// Only there to wake a wait that a Ctrl-C may also end.
void on_child(int) {}

// What reading a line met: a whole line, the end of the input, a Ctrl-C
// (the line is dropped, and a fresh prompt is out), or a line longer than
// the room for it (read to its end and dropped).
enum class got { line, end, cut, too_long };

struct lexer;

// Buffered standard input: on a terminal each read brings one line, from a
// file or pipe many.
struct reader {
    char buf[1024];
    int len = 0, pos = 0;
    // A file or pipe ended: a last line without its newline is run, and
    // then the input is not read again.  On a terminal a read of 0 is one
    // Ctrl-D, which ends the input only at the start of a line; in the
    // middle of one it hands the line over, and the terminal is read again.
    bool ended = false;
    int tty = -1;  // whether it is a terminal: unknown until the first read
    // The last line came without its newline (ended by Ctrl-D, or by the
    // end of a file): on a terminal the cursor still stands after it.
    bool unended = false;

    // For a process whose standard input is about to become another.
    void reset() { len = pos = 0, ended = false, tty = -1; }

    // The next line, without its newline, in dst (of `size` bytes), and
    // every byte of it, however long, to `sink` (when there is one).  A
    // Ctrl-C after `since` (a count of `cuts`) cuts it.
    got line(char* dst, int size, int since, lexer* sink = nullptr);
} input;

bool interactive;

// An interactive shell that leads its session hangs its terminal up as it
// exits, which discards output still queued for a slow line: it lets the
// output drain first.
[[noreturn]] void leave(int code)
{
    if (interactive)
        sys(NR_IOCTL, 2, TCSBRK, 1);
    exit_(code);
    __builtin_unreachable();
}

pid_t shell_pgid;

// ---- Parsing ----

constexpr int MAX_TOKENS = 64, MAX_CMDS = 8, MAX_ARGS = 16, MAX_REDIRS = 8, LINE_MAX = 1024, DOC_MAX = 4096;

enum class tok { word, pipe, in, out, append, heredoc, dup_in, dup_out, amp, semi, and_if, or_if };

struct token {
    tok kind;
    char* text;
    int fd;  // of a redirection: the descriptor written before it, or -1
};

// A redirection of descriptor `fd`: to or from the file `word`, from a
// here-document `doc`, or a duplicate of the descriptor `word` ("-"
// closes `fd`).
struct redirection {
    tok kind;
    int fd;
    const char* word;
    const char* doc;
};

struct command {
    char* argv[MAX_ARGS + 1];
    int argc;
    redirection redirs[MAX_REDIRS];
    int nredirs;
};

struct pipeline {
    command cmds[MAX_CMDS];
    int n;
    bool background;
    tok next;  // what ended it: ";", "&", "&&" or "||"
    char text[64];
};

int last_status;
char status_text[12] = "0";
constexpr char STATUS_MARK = 1;

// Replaces the "$?" marks of a pipeline's words, in `store`.
void expand(pipeline* pl, char* store, int size)
{
    int used = 0;
    for (int k = 0; k < pl->n; k++) {
        for (int a = 0; a < pl->cmds[k].argc; a++) {
            char*& word = pl->cmds[k].argv[a];
            if (!has_char(word, STATUS_MARK))
                continue;
            char* o = store + used;
            int room = size - used - 1;
            for (const char* w = word; *w && room > 0; w++) {
                const char* piece = *w == STATUS_MARK ? status_text : nullptr;
                if (!piece) {
                    *o++ = *w, room--;
                    continue;
                }
                for (; *piece && room > 0; room--)
                    *o++ = *piece++;
            }
            *o++ = 0;
            word = store + used;
            used = o - store;
        }
    }
}

// Splits a line into tokens, a byte at a time, so that a line too long to
// keep is still read through for its here-documents.  Quotes keep blanks
// and operators inside a word; "$?" is the last status.  Each token is
// handed to `take` once whole, a word's text in `store`; a word that does
// not fit there is kept cut short, with `cut` set.  `take` may give the
// store back by setting `used` to 0.  A NUL ends the line.
struct lexer {
    char* store;
    int size;
    int max;  // tokens a line may hold; 0: no limit
    void (*take)(lexer*, const token*);
    void* owner;
    int used = 0, count = 0;
    const char* err = nullptr;
    bool cut = false;
    bool done = false;  // at the line's end or an error: no more bytes are looked at
    enum class at { gap, digits, word, quoted, dollar, op } state = at::gap;
    char open = 0;  // the quote of a quoted stretch, or an operator's first byte
    token t = {};

    lexer(char* store, int size, int max, void (*take)(lexer*, const token*), void* owner)
        : store(store), size(size), max(max), take(take), owner(owner) {}

    void put(char c)
    {
        if (used < size - 1)
            store[used++] = c;
        else
            cut = true;
    }

    void emit(tok kind)
    {
        t.kind = kind;
        if (kind == tok::word)
            store[used++] = 0, t.fd = -1;
        state = at::gap;
        take(this, &t);
    }

    // The operator that `open` and then `c` (0: none) begin; the length
    // it takes, 1 or 2, in *len.
    static tok op(char open, char c, int* len)
    {
        *len = 2;
        switch (open) {
        case '|': return c == '|' ? tok::or_if : (*len = 1, tok::pipe);
        case '&': return c == '&' ? tok::and_if : (*len = 1, tok::amp);
        case '<': return c == '<' ? tok::heredoc : c == '&' ? tok::dup_in : (*len = 1, tok::in);
        case '>': return c == '>' ? tok::append : c == '&' ? tok::dup_out : (*len = 1, tok::out);
        }
        *len = 1;
        return tok::semi;
    }

    void feed(char c)
    {
        if (done)
            return;
        if (!c)
            return end();
        // A byte that ends a token is looked at again, as the next one's.
        for (;;) {
            switch (state) {
            case at::gap:
                if (has_char(" \t\r", c))
                    return;
                if (max && count == max) {
                    err = "too many words";
                    done = true;
                    return;
                }
                count++;
                t = {tok::word, store + used, -1};
                cut = false;
                // A number just before "<" or ">" names the descriptor
                // redirected.
                state = c >= '0' && c <= '9' ? at::digits : has_char("|&;<>", c) ? at::op : at::word;
                if (state == at::op) {
                    open = c;
                    return;
                }
                continue;
            case at::digits:
                if (c >= '0' && c <= '9') {
                    put(c);
                    // One too large for any descriptor stays too large.
                    t.fd = t.fd < 0 ? c - '0' : t.fd < 100000 ? t.fd * 10 + (c - '0') : t.fd;
                    return;
                }
                if (c == '<' || c == '>') {
                    used = t.text - store;
                    open = c;
                    state = at::op;
                    return;
                }
                t.fd = -1;
                state = at::word;
                continue;
            case at::word:
                if (has_char(" \t\r|&;<>", c)) {
                    emit(tok::word);
                    continue;
                }
                if (c == '\'' || c == '"')
                    open = c, state = at::quoted;
                else if (c == '$')
                    state = at::dollar;
                else
                    put(c);
                return;
            case at::quoted:
                if (c == open)
                    state = at::word;
                else
                    put(c);
                return;
            case at::dollar:
                state = at::word;
                if (c == '?') {
                    // Expanded when its command runs, after those before it.
                    put(STATUS_MARK);
                    return;
                }
                put('$');
                continue;
            case at::op: {
                int len;
                emit(op(open, c, &len));
                if (len == 2)
                    return;
                continue;
            }
            }
        }
    }

    // The line's end.
    void end()
    {
        if (done)
            return;
        done = true;
        int len;
        switch (state) {
        case at::gap: break;
        case at::dollar: put('$'); [[fallthrough]];
        case at::digits:
        case at::word: emit(tok::word); break;
        case at::quoted: err = "unterminated quote"; break;
        case at::op: emit(op(open, 0, &len)); break;
        }
    }
};

struct token_list {
    token* toks;
    int n;
};

void append_token(lexer* lx, const token* t)
{
    auto* list = static_cast<token_list*>(lx->owner);
    list->toks[list->n++] = *t;
}

// Splits a line into tokens, its words copied into `store`; -1 with *err
// when it cannot.
int lex(const char* p, token* toks, char* store, const char** err)
{
    token_list list = {toks, 0};
    lexer lx(store, 2 * LINE_MAX, MAX_TOKENS, append_token, &list);
    for (; *p && !lx.done; p++)
        lx.feed(*p);
    lx.end();
    *err = lx.err;
    return lx.err ? -1 : list.n;
}

// A read of the terminal that a Ctrl-C after `since` cannot straddle
// unseen: SIGINT is let in only while the shell waits for input, so one
// that comes once the read has begun is handled after it, and the caller
// sees it.  0 at once after one; -EINTR when a signal cut the wait.
int read_tty(char* b, int size, int since)
{
    sigset_t intr, old;
    sigemptyset(&intr);
    sigaddset(&intr, SIGINT);
    sigprocmask(SIG_BLOCK, &intr, &old);
    struct {
        int fd;
        short events, revents;
    } in = {0, 1 /* POLLIN */, 0};
    int r = cuts != since ? 0 : sys(NR_PPOLL, (long)&in, 1, 0, (long)&old, sizeof old);
    if (cuts == since && r != -EINTR)
        r = read(0, b, size);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return r;
}

got reader::line(char* dst, int size, int since, lexer* sink)
{
    int n = 0, whole = 0;
    dst[0] = 0;
    unended = false;
    if (tty < 0)
        tty = isatty(0);
    for (;;) {
        if (pos == len) {
            int r = ended ? 0 : tty ? read_tty(buf, sizeof buf, since) : read(0, buf, sizeof buf);
            if (tty && cuts != since) {
                // What the read brought was typed before the Ctrl-C (or
                // after it, in the instant between the wait and the read:
                // dropped too, on the safe side).
                len = pos = 0;
                dst[0] = 0;
                return got::cut;
            }
            if (r == -EINTR)
                continue;
            if (r <= 0) {
                ended = !tty || r < 0;
                if (!whole)
                    return got::end;
                unended = true;
                break;
            }
            len = r, pos = 0;
        }
        char c = buf[pos++];
        if (c == '\n')
            break;
        if (sink)
            sink->feed(c);
        if (n < size - 1)
            dst[n++] = c;
        whole++;
    }
    dst[n] = 0;
    if (sink)
        sink->end();
    return whole > size - 1 ? got::too_long : got::line;
}

// Reads a line, on a terminal after `prompt` (none: the handler of a
// Ctrl-C has just printed one).  A Ctrl-C from the moment the prompt is out
// cuts the line.
got prompted_line(const char* prompt, char* line, int size, lexer* sink = nullptr)
{
    int since = cuts;
    if (interactive) {
        // A Ctrl-C once the prompt is out must find the flag set.
        sigset_t intr, old;
        sigemptyset(&intr);
        sigaddset(&intr, SIGINT);
        sigprocmask(SIG_BLOCK, &intr, &old);
        since = cuts;
        if (prompt)
            out(2, prompt);
        prompting = 1;
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    got g = input.line(line, size, since, sink);
    prompting = 0;
    // A line end written "\r\n" is one.
    int len = strlen(line);
    if (g == got::line && len && line[len - 1] == '\r')
        line[len - 1] = 0;
    // A line Ctrl-D handed over left the cursor after it.
    if (interactive && input.unended && g != got::cut)
        out(2, "\n");
    return g;
}

// Why a here-document was not taken: a Ctrl-C dropped it and its line.
const char doc_cut[] = "cut";

// Reads a here-document's lines up to the delimiter (none: no line ends
// it) into `doc` (none with `size` 0) and sets *used to the room it takes;
// the end of the input ends it too, with a warning when there is a
// delimiter.  Null when it is taken; otherwise why it is refused, once the
// delimiter has been read all the same, so that no line of the document is
// taken for a command, or doc_cut at once.
const char* read_doc(const char* delim, char* doc, int size, int* used)
{
    int n = 0;
    const char* why = nullptr;
    if (size > 0)
        doc[0] = 0;
    char line[LINE_MAX];
    for (;;) {
        got g = prompted_line("> ", line, sizeof line);
        if (g == got::cut)
            return doc_cut;
        if (g == got::end) {
            char msg[96];
            if (delim) {
                snprintf(msg, sizeof msg, "tsh: here-document ended by the end of input (wanted %s)\n", delim);
                out(2, msg);
            }
            break;
        }
        if (g == got::too_long) {
            why = why ? why : "here-document line too long";
            continue;
        }
        if (delim && !strcmp(line, delim))
            break;
        int len = strlen(line);
        if (why || n + len + 2 > size) {
            why = why ? why : "here-document too long";
            continue;
        }
        memcpy(doc + n, line, len);
        n += len;
        doc[n++] = '\n';
        doc[n] = 0;
    }
    *used = n + 1;
    return why;
}

// The documents of here-documents from toks[from] on, read and dropped: a
// line refused before its documents were read must not leave their lines
// to be run as commands.  False when a Ctrl-C cut them short.
bool drop_docs(const token* toks, int from, int ntoks)
{
    for (int k = from; k + 1 < ntoks; k++) {
        int used;
        if (toks[k].kind == tok::heredoc && toks[k + 1].kind == tok::word &&
            read_doc(toks[k + 1].text, nullptr, 0, &used) == doc_cut)
            return false;
    }
    return true;
}

// The here-documents of a line that is not run, found by lexing it as it
// is read, the word after each "<<" kept, so that their documents can be
// read and dropped; `why` they cannot be told, when a word is too long to
// keep or too many are.
struct doc_finder {
    char word[LINE_MAX];
    char delims[DOC_MAX];
    int used = 0;
    bool after_heredoc = false;
    const char* why = nullptr;
    lexer lx{word, sizeof word, 0, note, this};

    static void note(lexer* lx, const token* t)
    {
        auto* f = static_cast<doc_finder*>(lx->owner);
        int len = t->kind == tok::word ? strlen(t->text) + 1 : 0;
        if (f->after_heredoc && len) {
            if (lx->cut)
                f->why = "a delimiter over 1023 bytes";
            else if (f->used + len > (int)sizeof f->delims)
                f->why = "delimiters over 4096 bytes in all";
            else
                memcpy(f->delims + f->used, t->text, len), f->used += len;
        }
        f->after_heredoc = t->kind == tok::heredoc;
        lx->used = 0;
    }

    void reset()
    {
        used = 0, after_heredoc = false, why = nullptr;
        lx = lexer(word, sizeof word, 0, note, this);
    }
} found;

// Reads and drops the documents `found` names, of a line refused whole;
// false when a Ctrl-C cut them short.  When they cannot be told, no line
// after it is run: from a file or pipe the input is given up, with status
// 2; at a terminal lines are read and dropped until a Ctrl-C, or a Ctrl-D
// at the start of a line, ends them, as either ends a here-document there.
bool drop_found_docs()
{
    int used;
    if (found.why) {
        char msg[160];
        snprintf(msg, sizeof msg, "tsh: where its here-documents end cannot be told (%s): %s\n", found.why,
                 input.tty ? "lines are dropped up to Ctrl-C or Ctrl-D" : "the rest of the input is not run");
        out(2, msg);
        if (!input.tty)
            leave(2);
        return read_doc(nullptr, nullptr, 0, &used) != doc_cut;
    }
    for (int at = 0; at < found.used; at += strlen(found.delims + at) + 1) {
        if (read_doc(found.delims + at, nullptr, 0, &used) == doc_cut)
            return false;
    }
    return true;
}

// Parses one pipeline from toks[*pos]; false with *err on a syntax error,
// *pos then at the first token whose here-document is not read.  The
// pipeline's documents share the store `docs`, one after another.
bool parse(token* toks, int ntoks, int* pos, pipeline* pl, char* docs, const char** err)
{
    *pl = {};
    command* c = &pl->cmds[0];
    pl->n = 1;
    pl->next = tok::semi;
    int i = *pos;
    int doc_used = 0;
    auto fail_at = [&](int at, const char* why) {
        *pos = at;
        *err = why;
        return false;
    };
    for (; i < ntoks; i++) {
        token& t = toks[i];
        if (t.kind == tok::semi || t.kind == tok::amp || t.kind == tok::and_if || t.kind == tok::or_if) {
            pl->background = t.kind == tok::amp;
            pl->next = t.kind;
            i++;
            break;
        }
        if (t.kind == tok::word) {
            if (c->argc == MAX_ARGS)
                return fail_at(i, "too many arguments");
            c->argv[c->argc++] = t.text;
            continue;
        }
        if (t.kind == tok::pipe) {
            if (!c->argc || pl->n == MAX_CMDS)
                return fail_at(i, !c->argc ? "empty command in pipeline" : "pipeline too long");
            c = &pl->cmds[pl->n++];
            continue;
        }
        if (i + 1 >= ntoks || toks[i + 1].kind != tok::word)
            return fail_at(i, "redirection without a file");
        if (c->nredirs == MAX_REDIRS)
            return fail_at(i, "too many redirections");
        redirection& r = c->redirs[c->nredirs++];
        bool input = t.kind == tok::in || t.kind == tok::heredoc || t.kind == tok::dup_in;
        r = {t.kind, t.fd >= 0 ? t.fd : input ? 0 : 1, toks[++i].text, nullptr};
        int from;
        if ((t.kind == tok::dup_in || t.kind == tok::dup_out) && strcmp(r.word, "-") && to_int(r.word, &from))
            return fail_at(i + 1, "<& and >& take a descriptor number or -");
        if (t.kind == tok::heredoc) {
            int used;
            if (const char* why = read_doc(r.word, docs + doc_used, DOC_MAX - doc_used, &used))
                return fail_at(i + 1, why);
            r.doc = docs + doc_used;
            doc_used += used;
        }
    }
    *pos = i;
    if (!c->argc && (pl->n > 1 || c->nredirs))
        return fail_at(i, "empty command");
    if (!c->argc)
        pl->n = 0;
    // The job's name for the job list.
    int len = 0, room = sizeof pl->text;
    for (int k = 0; k < pl->n; k++) {
        for (int a = 0; a < pl->cmds[k].argc && len < room - 1; a++) {
            const char* sep = !len ? "" : a ? " " : " | ";
            len += snprintf(pl->text + len, room - len, "%s%s", sep, pl->cmds[k].argv[a]);
        }
    }
    return true;
}

// ---- Jobs ----

constexpr int MAX_JOBS = 8;
enum class pstate { running, stopped, done };

struct job {
    bool used;
    int id;
    pid_t pgid;
    pid_t pids[MAX_CMDS];
    pstate st[MAX_CMDS];
    int status[MAX_CMDS];
    int n;
    bool notified_stop;
    int touched;  // when it last started, stopped or went on: its rank as %+ and %-
    char text[64];
} jobs[MAX_JOBS];

int job_clock;

void touch(job* j) { j->touched = ++job_clock; }

job* new_job(const char* text)
{
    int id = 1;
    for (job& j : jobs)
        if (j.used && j.id >= id)
            id = j.id + 1;
    for (job& j : jobs) {
        if (!j.used) {
            j = {};
            j.used = true;
            j.id = id;
            touch(&j);
            snprintf(j.text, sizeof j.text, "%s", text);
            return &j;
        }
    }
    return nullptr;
}

// The jobs in use, by their numbers: the slot a job took says nothing.
int jobs_by_number(job** out)
{
    int n = 0;
    for (job& j : jobs) {
        if (!j.used)
            continue;
        int k = n++;
        for (; k > 0 && out[k - 1]->id > j.id; k--)
            out[k] = out[k - 1];
        out[k] = &j;
    }
    return n;
}

bool all(const job* j, pstate s)
{
    for (int k = 0; k < j->n; k++)
        if (j->st[k] != s)
            return false;
    return true;
}

bool any(const job* j, pstate s)
{
    for (int k = 0; k < j->n; k++)
        if (j->st[k] == s)
            return true;
    return false;
}

// The current job ("+", "%%") with nth 0, the previous one ("-") with 1:
// a stopped job before any that runs, then the one last started, stopped
// or continued.
job* ranked_job(int nth)
{
    job* rank[2] = {};
    auto before = [](const job* a, const job* b) {
        bool sa = any(a, pstate::stopped), sb = any(b, pstate::stopped);
        return sa != sb ? sa : a->touched > b->touched;
    };
    for (job& j : jobs) {
        if (!j.used)
            continue;
        if (!rank[0] || before(&j, rank[0])) {
            rank[1] = rank[0];
            rank[0] = &j;
        } else if (!rank[1] || before(&j, rank[1])) {
            rank[1] = &j;
        }
    }
    return rank[nth];
}

char job_mark(const job* j) { return j == ranked_job(0) ? '+' : j == ranked_job(1) ? '-' : ' '; }

// The job a job spec names: %N by number, %%, %+ or % the current job, %-
// the previous one, %?TEXT the one whose command contains TEXT, %TEXT the
// one whose command begins with it; no spec is the current job.  Null with
// *why when none or more than one is named.
job* find_job(const char* spec, const char** why)
{
    *why = "no such job";
    if (!spec || !strcmp(spec, "%") || !strcmp(spec, "%%") || !strcmp(spec, "%+")) {
        if (!spec)
            *why = "no current job";
        return ranked_job(0);
    }
    if (!strcmp(spec, "%-"))
        return ranked_job(1);
    if (spec[0] != '%')
        return nullptr;
    int id;
    if (!to_int(spec + 1, &id)) {
        for (job& j : jobs)
            if (j.used && j.id == id)
                return &j;
        return nullptr;
    }
    bool inside = spec[1] == '?';
    const char* text = spec + 1 + inside;
    job* found = nullptr;
    for (job& j : jobs) {
        int n = strlen(text);
        if (!j.used || !(inside ? contains(j.text, text) : (int)strlen(j.text) >= n && !memcmp(j.text, text, n)))
            continue;
        if (found) {
            *why = "ambiguous job spec";
            return nullptr;
        }
        found = &j;
    }
    return found;
}

// Records a wait status; false if the pid belongs to no job.
bool note_status(pid_t pid, int st)
{
    for (job& j : jobs) {
        if (!j.used)
            continue;
        for (int k = 0; k < j.n; k++) {
            if (j.pids[k] == pid) {
                if (is_stopped(st) && j.st[k] == pstate::running)
                    touch(&j);
                j.st[k] = is_stopped(st) ? pstate::stopped : pstate::done;
                j.status[k] = st;
                return true;
            }
        }
    }
    return false;
}

// A job's state as "jobs" and the notices name it once it has ended: by
// the status of its last process.
const char* end_text(const job* j, char* buf, int size)
{
    int st = j->status[j->n - 1];
    if (!wifsignaled(st)) {
        if (!wexitstatus(st))
            return "Done";
        snprintf(buf, size, "Exit %d", wexitstatus(st));
        return buf;
    }
    switch (wtermsig(st)) {
    case SIGHUP: return "Hangup";
    case SIGINT: return "Interrupt";
    case SIGQUIT: return "Quit";
    case SIGILL: return "Illegal instruction";
    case SIGABRT: return "Aborted";
    case SIGKILL: return "Killed";
    case SIGSEGV: return "Segmentation fault";
    case SIGPIPE: return "Broken pipe";
    case SIGTERM: return "Terminated";
    }
    snprintf(buf, size, "Signal %d", wtermsig(st));
    return buf;
}

// The blanks that follow `s` in a column `width` wide: one at least.
const char* pad(const char* s, int width)
{
    static const char blanks[] = "                        ";
    int n = width - (int)strlen(s);
    if (n < 1)
        n = 1;
    if (n > (int)sizeof blanks - 1)
        n = sizeof blanks - 1;
    return blanks + (sizeof blanks - 1 - n);
}

void set_status(int code)
{
    last_status = code;
    snprintf(status_text, sizeof status_text, "%d", code);
}

// Waits until every process of the job has ended or, under job control,
// stopped.
void wait_job(job* j)
{
    for (int k = 0; k < j->n; k++) {
        while (j->st[k] == pstate::running) {
            int st;
            pid_t pid = waitpid(j->pids[k], &st, interactive ? WUNTRACED : 0);
            if (pid == -EINTR)
                continue;
            if (pid < 0)
                j->st[k] = pstate::done;
            else
                note_status(pid, st);
        }
    }
}

// Runs a job in the foreground: it owns the terminal until it ends or stops.
void foreground(job* j)
{
    if (interactive)
        tcsetpgrp(0, j->pgid);
    wait_job(j);
    if (interactive)
        tcsetpgrp(0, shell_pgid);
    if (any(j, pstate::stopped)) {
        char line[96];
        snprintf(line, sizeof line, "\n[%d]%c  Stopped                 %s\n", j->id, job_mark(j), j->text);
        out(2, line);
        j->notified_stop = true;
        set_status(128 + SIGTSTP);
        return;
    }
    int st = j->status[j->n - 1];
    if (wifsignaled(st) && wtermsig(st) == SIGINT) {
        out(2, "\n");
        line_stopped = interactive;
    }
    set_status(exit_code(st));
    j->used = false;
}

// Collects the changes of background jobs without waiting.
void update_jobs()
{
    for (;;) {
        int st;
        pid_t pid = waitpid(-1, &st, WNOHANG | WUNTRACED);
        if (pid <= 0)
            break;
        note_status(pid, st);
    }
}

// Reports background jobs that ended or stopped since the last prompt.
void reap()
{
    update_jobs();
    job* listed[MAX_JOBS];
    int n = jobs_by_number(listed);
    for (int k = 0; k < n; k++) {
        job& j = *listed[k];
        char line[96];
        if (all(&j, pstate::done)) {
            char buf[16];
            const char* state = end_text(&j, buf, sizeof buf);
            snprintf(line, sizeof line, "[%d]%c  %s%s%s\n", j.id, job_mark(&j), state, pad(state, 24), j.text);
            out(2, line);
            j.used = false;
        } else if (!any(&j, pstate::running) && !j.notified_stop) {
            snprintf(line, sizeof line, "[%d]%c  Stopped                 %s\n", j.id, job_mark(&j), j.text);
            out(2, line);
            j.notified_stop = true;
        }
    }
}

void continue_job(job* j)
{
    for (int k = 0; k < j->n; k++)
        if (j->st[k] == pstate::stopped)
            j->st[k] = pstate::running;
    j->notified_stop = false;
    touch(j);
    kill(-j->pgid, SIGCONT);
}

// ---- Commands run in the children ----

struct error_text {
    int no;
    const char* text;
};

// The errors the shell and its commands meet, in words; others go by number.
constexpr error_text error_texts[] = {
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {3, "No such process"},
    {5, "Input/output error"},
    {6, "No such device or address"},
    {7, "Argument list too long"},
    {8, "Exec format error"},
    {9, "Bad file descriptor"},
    {11, "Resource temporarily unavailable"},
    {12, "Cannot allocate memory"},
    {13, "Permission denied"},
    {14, "Bad address"},
    {16, "Device or resource busy"},
    {17, "File exists"},
    {19, "No such device"},
    {20, "Not a directory"},
    {21, "Is a directory"},
    {22, "Invalid argument"},
    {23, "Too many open files in system"},
    {24, "Too many open files"},
    {26, "Text file busy"},
    {27, "File too large"},
    {28, "No space left on device"},
    {30, "Read-only file system"},
    {31, "Too many links"},
    {32, "Broken pipe"},
    {78, "File name too long"},
    {90, "Too many levels of symbolic links"},
    {93, "Directory not empty"},
};

// Reports "cmd: what" or "cmd: what: reason"; returns the failure status 1.
int fail(const char* cmd, const char* what, const char* reason = nullptr)
{
    char line[160];
    snprintf(line, sizeof line, "%s: %s%s%s\n", cmd, what, reason ? ": " : "", reason ? reason : "");
    out(2, line);
    return 1;
}

// Reports a failed call by its (negative) error number.
int err(const char* cmd, const char* what, int e)
{
    for (const error_text& t : error_texts)
        if (t.no == -e)
            return fail(cmd, what, t.text);
    char reason[16];
    snprintf(reason, sizeof reason, "error %d", -e);
    return fail(cmd, what, reason);
}

int copy_fd(int from)
{
    char buf[512];
    for (;;) {
        int n = read(from, buf, sizeof buf);
        if (n == -EINTR)
            continue;
        if (n <= 0)
            return n < 0;
        if (!put(buf, n))
            return 1;
    }
}

int cmd_cat(int argc, char** argv)
{
    if (argc == 1)
        return copy_fd(0);
    int rc = 0;
    for (int a = 1; a < argc; a++) {
        int fd = open(argv[a], O_RDONLY);
        if (fd < 0) {
            rc = err("cat", argv[a], fd);
            continue;
        }
        rc |= copy_fd(fd);
        close(fd);
    }
    return rc;
}

int cmd_echo(int argc, char** argv)
{
    bool newline = true;
    int a = 1;
    if (argc > 1 && !strcmp(argv[1], "-n"))
        newline = false, a++;
    for (int first = a; a < argc; a++) {
        if (a > first)
            put(" ");
        put(argv[a]);
    }
    if (newline)
        put("\n");
    return 0;
}

// Counts lines, words and bytes of the standard input or one file.
int cmd_wc(int argc, char** argv)
{
    int a = 1;
    char only = 0;
    if (argc > 1 && argv[1][0] == '-')
        only = argv[1][1], a++;
    int fd = a < argc ? open(argv[a], O_RDONLY) : 0;
    if (fd < 0)
        return err("wc", argv[a], fd);
    long lines = 0, words = 0, bytes = 0;
    bool in_word = false;
    char buf[512];
    for (int n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (int k = 0; k < n; k++) {
            bool blank = has_char(" \t\n", buf[k]);
            lines += buf[k] == '\n';
            words += !blank && !in_word;
            in_word = !blank;
        }
        bytes += n;
    }
    if (only == 'l')
        print("%ld\n", lines);
    else if (only == 'w')
        print("%ld\n", words);
    else if (only == 'c')
        print("%ld\n", bytes);
    else
        print("%ld %ld %ld\n", lines, words, bytes);
    return 0;
}

// Prints the lines that contain (with -v: lack) the pattern.
int cmd_grep(int argc, char** argv)
{
    int a = 1;
    bool invert = argc > 1 && !strcmp(argv[1], "-v");
    a += invert;
    if (a >= argc) {
        out(2, "usage: grep [-v] pattern [file]\n");
        return 2;
    }
    const char* pat = argv[a++];
    if (a < argc) {
        int fd = open(argv[a], O_RDONLY);
        if (fd < 0)
            return err("grep", argv[a], fd);
        dup2(fd, 0);
        close(fd);
        input.reset();
    }
    char line[LINE_MAX];
    bool found = false;
    for (got g; (g = input.line(line, sizeof line, cuts)) != got::end;) {
        if (g == got::too_long) {
            char msg[64];
            snprintf(msg, sizeof msg, "grep: a line longer than %d bytes\n", LINE_MAX - 1);
            out(2, msg);
            return 2;
        }
        if (contains(line, pat) != invert) {
            put(line);
            put("\n");
            found = true;
        }
    }
    return found ? 0 : 1;
}

struct stat64 {
    u32 st_dev, pad0[3];
    u64 st_ino;
    u32 st_mode, st_nlink, st_uid, st_gid, st_rdev, pad1[3];
    long long st_size;
    u32 times[6], st_blksize, pad2;
    u64 st_blocks;
};
static_assert(sizeof(stat64) == 104);

char type_char(u32 mode)
{
    switch (mode & 0170000) {
    case 0040000: return 'd';
    case 0120000: return 'l';
    case 0020000: return 'c';
    case 0060000: return 'b';
    case 0010000: return 'p';
    case 0140000: return 's';
    default: return '-';
    }
}

void print_entry(const char* dir, const char* name, bool longfmt)
{
    if (!longfmt) {
        print("%s\n", name);
        return;
    }
    char path[256];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    stat64 st;
    if (sys(NR_LSTAT64, (long)path, (long)&st)) {
        print("?????????? %s\n", name);
        return;
    }
    char perms[10];
    for (int k = 0; k < 9; k++)
        perms[k] = st.st_mode & (0400 >> k) ? "rwxrwxrwx"[k] : '-';
    perms[9] = 0;
    print("%c%s %4u %4u %8lld %s\n", type_char(st.st_mode), perms, st.st_uid, st.st_gid, st.st_size, name);
}

// Lists directories with getdents64, names sorted.
int list_dir(const char* path, bool all_names, bool longfmt)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    static char names[8192];
    static const char* sorted[256];
    int used = 0, count = 0;
    char buf[1024];
    for (int n; (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0;) {
        for (int off = 0; off < n;) {
            const char* name = buf + off + 19;
            off += *(unsigned short*)(buf + off + 16);
            if (!all_names && name[0] == '.')
                continue;
            int len = strlen(name) + 1;
            if (count == 256 || used + len > (int)sizeof names)
                continue;
            memcpy(names + used, name, len);
            sorted[count++] = names + used;
            used += len;
        }
    }
    close(fd);
    for (int a = 1; a < count; a++)
        for (int b = a; b > 0 && strcmp(sorted[b - 1], sorted[b]) > 0; b--) {
            const char* t = sorted[b];
            sorted[b] = sorted[b - 1];
            sorted[b - 1] = t;
        }
    for (int k = 0; k < count; k++)
        print_entry(path, sorted[k], longfmt);
    return 0;
}

int cmd_ls(int argc, char** argv)
{
    bool all_names = false, longfmt = false;
    int a = 1;
    for (; a < argc && argv[a][0] == '-'; a++)
        for (const char* f = argv[a] + 1; *f; f++)
            *f == 'a' ? all_names = true : *f == 'l' ? longfmt = true : false;
    int rc = 0;
    const char* here[] = {"."};
    char** paths = a < argc ? argv + a : (char**)here;
    int n = a < argc ? argc - a : 1;
    for (int k = 0; k < n; k++) {
        stat64 st;
        int e = sys(NR_LSTAT64, (long)paths[k], (long)&st);
        if (e) {
            rc = err("ls", paths[k], e);
            continue;
        }
        if ((st.st_mode & 0170000) != 0040000) {
            print_entry(".", paths[k], longfmt);
            continue;
        }
        if (n > 1)
            print("%s:\n", paths[k]);
        e = list_dir(paths[k], all_names, longfmt);
        if (e)
            rc = err("ls", paths[k], e);
    }
    return rc;
}

int cmd_sleep(int argc, char** argv)
{
    int secs;
    if (argc != 2 || to_int(argv[1], &secs))
        return fail("sleep", "bad time");
    long ts[2] = {secs, 0};
    while (sys(nr::nanosleep, (long)ts, (long)ts) == -EINTR) {
    }
    return 0;
}

int cmd_pwd(int, char**)
{
    char buf[256];
    int n = sys(NR_GETCWD, (long)buf, sizeof buf);
    if (n < 0)
        return err("pwd", "getcwd", n);
    print("%s\n", buf);
    return 0;
}

int cmd_mkdir(int argc, char** argv)
{
    int rc = 0;
    for (int a = 1; a < argc; a++)
        if (int e = sys(NR_MKDIR, (long)argv[a], 0755))
            rc = err("mkdir", argv[a], e);
    return rc;
}

int cmd_rm(int argc, char** argv)
{
    int rc = 0;
    for (int a = 1; a < argc; a++)
        if (int e = sys(NR_UNLINK, (long)argv[a]))
            rc = err("rm", argv[a], e);
    return rc;
}

int cmd_true(int, char**) { return 0; }
int cmd_false(int, char**) { return 1; }

struct applet {
    const char* name;
    int (*fn)(int, char**);
};

const applet applets[] = {
    {"cat", cmd_cat},     {"echo", cmd_echo}, {"wc", cmd_wc},       {"grep", cmd_grep},
    {"ls", cmd_ls},       {"sleep", cmd_sleep}, {"pwd", cmd_pwd},   {"mkdir", cmd_mkdir},
    {"rm", cmd_rm},       {"true", cmd_true}, {"false", cmd_false},
};

char** environment;

int run_command(command* c)
{
    for (const applet& a : applets)
        if (!strcmp(a.name, c->argv[0]))
            return a.fn(c->argc, c->argv);
    char path[128];
    bool slash = has_char(c->argv[0], '/');
    static const char* const dirs[] = {"", "/bin/", "/sbin/"};
    // A file found but not run says why, rather than the directories it is not in.
    int e = -ENOENT;
    for (const char* dir : dirs) {
        if (slash != !*dir)
            continue;
        snprintf(path, sizeof path, "%s%s", dir, c->argv[0]);
        int r = sys(nr::execve, (long)path, (long)c->argv, (long)environment);
        if (r != -ENOENT)
            e = r;
    }
    err("tsh", c->argv[0], e);
    return 127;
}

// A command's status, or 1 once it has said that it could not write its
// output.
int finish(const char* cmd, int status)
{
    if (!out_error)
        return status;
    err(cmd, "write error", out_error);
    out_error = 0;
    return 1;
}

// ---- Running pipelines ----

// Puts descriptor `fd` in `r.fd`'s place, as a redirection does.
bool move_fd(int fd, const redirection& r)
{
    if (fd != r.fd) {
        int e = dup2(fd, r.fd);
        close(fd);
        if (e < 0) {
            char name[12];
            snprintf(name, sizeof name, "%d", r.fd);
            err("tsh", name, e);
            return false;
        }
    }
    return true;
}

// Carries out one redirection, in the process that runs the command.
bool redirect(const redirection& r)
{
    if (r.kind == tok::dup_in || r.kind == tok::dup_out) {
        int from;
        if (!strcmp(r.word, "-") || to_int(r.word, &from)) {
            close(r.fd);
            return true;
        }
        int e = dup2(from, r.fd);  // of one descriptor onto itself: whether it is open
        if (e < 0)
            err("tsh", r.word, e);
        return e >= 0;
    }
    if (r.kind == tok::heredoc) {
        // A here-document is small enough to sit in the pipe whole.
        int d[2];
        int e = sys(NR_PIPE2, (long)d, 0);
        if (e < 0) {
            err("tsh", "pipe", e);
            return false;
        }
        write(d[1], r.doc, strlen(r.doc));
        close(d[1]);
        return move_fd(d[0], r);
    }
    int flags = r.kind == tok::in       ? O_RDONLY
                : r.kind == tok::append ? O_WRONLY | O_CREAT | O_APPEND
                                        : O_WRONLY | O_CREAT | O_TRUNC;
    int fd = open(r.word, flags, 0644);
    if (fd < 0) {
        err("tsh", r.word, fd);
        return false;
    }
    return move_fd(fd, r);
}

void child(command* c, pid_t pgid, bool background, int in, int outfd, int spare)
{
    if (interactive) {
        setpgid(0, pgid);
        if (!background)
            tcsetpgrp(0, pgid ? pgid : getpid());
        for (int sig : job_signals)
            set_signal(sig, SIG_DFL);
    }
    // The shell's unread input is not this command's.
    input.reset();
    if (spare >= 0)
        close(spare);
    if (in != 0) {
        dup2(in, 0);
        close(in);
    }
    if (outfd != 1) {
        dup2(outfd, 1);
        close(outfd);
    }
    // Left to right, as written: "2>&1 >f" leaves errors where output was.
    for (int k = 0; k < c->nredirs; k++)
        if (!redirect(c->redirs[k]))
            exit_(1);
    exit_(finish(c->argv[0], run_command(c)));
}

void run_pipeline(pipeline* pl)
{
    job* j = new_job(pl->text);
    if (!j) {
        out(2, "tsh: too many jobs\n");
        set_status(1);
        return;
    }
    int in = 0;
    for (int k = 0; k < pl->n; k++) {
        command* c = &pl->cmds[k];
        int p[2] = {-1, -1};
        if (k + 1 < pl->n && sys(NR_PIPE2, (long)p, 0)) {
            out(2, "tsh: pipe failed\n");
            break;
        }
        pid_t pid = fork();
        if (pid == 0)
            child(c, j->pgid, pl->background, in, k + 1 < pl->n ? p[1] : 1, p[0]);
        if (pid < 0) {
            err("tsh", "fork", pid);
        } else {
            if (!j->pgid)
                j->pgid = pid;
            if (interactive)
                setpgid(pid, j->pgid);
            j->pids[j->n] = pid;
            j->st[j->n++] = pstate::running;
        }
        if (in != 0)
            close(in);
        if (p[1] >= 0)
            close(p[1]);
        in = p[0] >= 0 ? p[0] : 0;
    }
    if (in != 0)
        close(in);
    if (!j->n) {
        j->used = false;
        set_status(1);
        return;
    }
    if (pl->background) {
        char line[32];
        snprintf(line, sizeof line, "[%d] %d\n", j->id, j->pgid);
        out(2, line);
        set_status(0);
        return;
    }
    foreground(j);
}

struct signal_name {
    int no;
    const char* name;
};

// This processor's numbering, in order.
constexpr signal_name signal_names[] = {
    {1, "HUP"},   {2, "INT"},   {3, "QUIT"},  {4, "ILL"},    {5, "TRAP"},    {6, "ABRT"},   {7, "EMT"},
    {8, "FPE"},   {9, "KILL"},  {10, "BUS"},  {11, "SEGV"},  {12, "SYS"},    {13, "PIPE"},  {14, "ALRM"},
    {15, "TERM"}, {16, "USR1"}, {17, "USR2"}, {18, "CHLD"},  {19, "PWR"},    {20, "WINCH"}, {21, "URG"},
    {22, "IO"},   {23, "STOP"}, {24, "TSTP"}, {25, "CONT"},  {26, "TTIN"},   {27, "TTOU"},  {28, "VTALRM"},
    {29, "PROF"}, {30, "XCPU"}, {31, "XFSZ"},
};

char upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Whether `s`, in any case, is the upper-case `name`.
bool same_name(const char* s, const char* name)
{
    for (; *s && *name; s++, name++)
        if (upper(*s) != *name)
            return false;
    return *s == *name;
}

// A signal as kill takes it: a number, or a name with or without "SIG" in
// any case; -1 for none.
int signal_number(const char* s)
{
    int n;
    if (!to_int(s, &n))
        return n < NSIG ? n : -1;
    if (upper(s[0]) == 'S' && upper(s[1]) == 'I' && upper(s[2]) == 'G')
        s += 3;
    for (const signal_name& sn : signal_names)
        if (same_name(s, sn.name))
            return sn.no;
    return -1;
}

// kill -l: every signal's name, or the name of each signal or status
// (128 + the signal) given.
int list_signals(int argc, char** argv)
{
    if (!argc) {
        for (const signal_name& sn : signal_names)
            print("%s%s", sn.no > 1 ? " " : "", sn.name);
        print("\n");
        return 0;
    }
    int rc = 0;
    for (int a = 0; a < argc; a++) {
        int n;
        const char* name = nullptr;
        if (!to_int(argv[a], &n))
            for (const signal_name& sn : signal_names)
                if (sn.no == (n > 128 ? n - 128 : n))
                    name = sn.name;
        if (name)
            print("%s\n", name);
        else
            rc = fail("kill", argv[a], "no such signal");
    }
    return rc;
}

// kill [-s NAME | -NAME | -NUMBER] [--] pid|%job ... and kill -l [N ...].
// The signal is sent only once it is known: an unknown one sends nothing.
int kill_builtin(int argc, char** argv)
{
    int sig = SIGTERM, a = 1;
    if (a < argc && !strcmp(argv[a], "-l"))
        return list_signals(argc - 2, argv + 2);
    if (a < argc && !strcmp(argv[a], "-s")) {
        if (a + 1 == argc)
            return fail("kill", "-s", "signal name missing");
        sig = signal_number(argv[a + 1]);
        if (sig < 0)
            return fail("kill", argv[a + 1], "no such signal");
        a += 2;
    } else if (a < argc && argv[a][0] == '-' && argv[a][1] && strcmp(argv[a], "--")) {
        sig = signal_number(argv[a] + 1);
        if (sig < 0)
            return fail("kill", argv[a] + 1, "no such signal");
        a++;
    }
    if (a < argc && !strcmp(argv[a], "--"))
        a++;
    if (a == argc) {
        out(2, "usage: kill [-s NAME | -NAME | -NUMBER] pid|%job ... | kill -l [N]\n");
        return 2;
    }
    int rc = 0;
    for (; a < argc; a++) {
        int pid;
        if (argv[a][0] == '%') {
            const char* why;
            job* j = find_job(argv[a], &why);
            if (!j) {
                rc = fail("kill", argv[a], why);
                continue;
            }
            if (int e = kill(-j->pgid, sig)) {
                rc = err("kill", argv[a], e);
                continue;
            }
            // A stopped job must run to act on the signal, unless the signal
            // kills it anyway, stops it, or is none.
            bool stops = sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
            if (sig && sig != SIGKILL && !stops && any(j, pstate::stopped))
                continue_job(j);
        } else if (to_int(argv[a], &pid)) {
            rc = fail("kill", argv[a], "not a process or job");
        } else if (int e = kill(pid, sig)) {
            rc = err("kill", argv[a], e);
        }
    }
    return rc;
}

// Waits, as the wait builtin does, until every process of a background
// job has ended or stopped; on a terminal a Ctrl-C ends the wait instead,
// leaving the job running, as in any shell.  False when it did.  The
// signals stay blocked but while the shell sleeps, so that a Ctrl-C or a
// child's end that comes just before it does still wakes it.
bool wait_background(job* j)
{
    if (!interactive) {
        wait_job(j);
        return true;
    }
    sigset_t wake, old;
    sigemptyset(&wake);
    sigaddset(&wake, SIGINT);
    sigaddset(&wake, SIGCHLD);
    set_signal(SIGCHLD, (void*)on_child);
    sigprocmask(SIG_BLOCK, &wake, &old);
    bool done = false;
    while (!interrupted) {
        done = true;
        for (int k = 0; k < j->n && done; k++) {
            while (j->st[k] == pstate::running) {
                int st;
                pid_t pid = waitpid(j->pids[k], &st, WNOHANG | WUNTRACED);
                if (pid == 0) {
                    done = false;
                    break;
                }
                if (pid == -EINTR)
                    continue;
                if (pid < 0)
                    j->st[k] = pstate::done;
                else
                    note_status(pid, st);
            }
        }
        if (done)
            break;
        sys(NR_RT_SIGSUSPEND, (long)&old, sizeof(sigset_t));
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    set_signal(SIGCHLD, SIG_DFL);
    return done;
}

// Waits for a job; its status, once it has ended, is the shell's.  False
// when a Ctrl-C ended the wait.
bool wait_for(job* j)
{
    if (!wait_background(j))
        return false;
    if (all(j, pstate::done)) {
        set_status(exit_code(j->status[j->n - 1]));
        j->used = false;
    }
    return true;
}

// The job with the process whose number is `arg`.
job* job_of_pid(const char* arg)
{
    int pid;
    if (to_int(arg, &pid))
        return nullptr;
    for (job& j : jobs)
        for (int k = 0; j.used && k < j.n; k++)
            if (j.pids[k] == pid)
                return &j;
    return nullptr;
}

// The end of a wait that a Ctrl-C cut short: the line after the "^C" the
// terminal echoed, the status of an interrupted job, and the rest of the
// line dropped.
bool interrupted_wait()
{
    out(2, "\n");
    set_status(128 + SIGINT);
    line_stopped = true;
    return true;
}

// Commands that act on the shell itself; false when the name is none.
bool builtin(command* c)
{
    const char* name = c->argv[0];
    if (!strcmp(name, "exit")) {
        int code = last_status;
        if (c->argc > 1)
            to_int(c->argv[1], &code);
        leave(code);
    }
    if (!strcmp(name, "cd")) {
        int e = sys(NR_CHDIR, (long)(c->argc > 1 ? c->argv[1] : "/"));
        set_status(e ? err("cd", c->argc > 1 ? c->argv[1] : "/", e) : 0);
        return true;
    }
    if (!strcmp(name, "jobs")) {
        update_jobs();
        set_status(0);
        job* listed[MAX_JOBS];
        int n = 0;
        for (int a = 1; a < c->argc; a++) {
            const char* why;
            if (job* j = find_job(c->argv[a], &why))
                listed[n++] = j;
            else
                set_status(fail(name, c->argv[a], why));
        }
        if (c->argc == 1)
            n = jobs_by_number(listed);
        char marks[MAX_JOBS];
        for (int k = 0; k < n; k++)
            marks[k] = job_mark(listed[k]);
        for (int k = 0; k < n; k++) {
            job& j = *listed[k];
            if (!j.used)
                continue;  // named twice
            char buf[16];
            bool ended = all(&j, pstate::done);
            const char* state = any(&j, pstate::running) ? "Running" : "Stopped";
            if (ended)
                state = end_text(&j, buf, sizeof buf);
            print("[%d]%c  %s%s%s\n", j.id, marks[k], state, pad(state, 24), j.text);
            // Reported here, so not again at the prompt.
            if (ended)
                j.used = false;
            else if (state[0] == 'S')
                j.notified_stop = true;
        }
        return true;
    }
    if (!strcmp(name, "fg") || !strcmp(name, "bg")) {
        const char* why;
        job* j = find_job(c->argc > 1 ? c->argv[1] : nullptr, &why);
        if (!j) {
            set_status(c->argc > 1 ? fail(name, c->argv[1], why) : fail(name, why));
            return true;
        }
        // A job brought to the foreground gets the terminal before it runs
        // again: input already typed must not find it in the background.
        if (name[0] == 'f' && interactive)
            tcsetpgrp(0, j->pgid);
        continue_job(j);
        if (name[0] == 'f') {
            print("%s\n", j->text);
            foreground(j);
        } else {
            print("[%d]%c %s &\n", j->id, job_mark(j), j->text);
            set_status(0);
        }
        return true;
    }
    if (!strcmp(name, "wait")) {
        // Every job, or those named by job spec or by a process of theirs;
        // the status is the last one's, 127 for one the shell does not know.
        // A Ctrl-C ends it with the status of an interrupted job.
        set_status(0);
        job* listed[MAX_JOBS];
        int n = c->argc == 1 ? jobs_by_number(listed) : 0;
        for (int k = 0; k < n; k++)
            if (!wait_for(listed[k]))
                return interrupted_wait();
        for (int a = 1; a < c->argc; a++) {
            const char* why = "not a child of this shell";
            job* j = c->argv[a][0] == '%' ? find_job(c->argv[a], &why) : job_of_pid(c->argv[a]);
            if (j) {
                if (!wait_for(j))
                    return interrupted_wait();
                continue;
            }
            fail(name, c->argv[a], why);
            set_status(127);
        }
        return true;
    }
    if (!strcmp(name, "kill")) {
        set_status(kill_builtin(c->argc, c->argv));
        return true;
    }
    return false;
}

constexpr const char* builtin_names[] = {"exit", "cd", "jobs", "fg", "bg", "wait", "kill"};

bool is_builtin(const command* c)
{
    for (const char* name : builtin_names)
        if (!strcmp(c->argv[0], name))
            return true;
    return false;
}

// A built-in runs in the shell itself: its redirections are made around it
// and undone after it, the shell's own descriptors kept aside meanwhile
// above any that the command names.
void run_builtin(command* c)
{
    int low = 10;
    for (int k = 0; k < c->nredirs; k++)
        if (c->redirs[k].fd >= low)
            low = c->redirs[k].fd + 1;
    int fds[MAX_REDIRS], saved[MAX_REDIRS], n = 0;
    bool ok = true;
    for (int k = 0; k < c->nredirs && ok; k++) {
        int fd = c->redirs[k].fd, s = 0;
        while (s < n && fds[s] != fd)
            s++;
        if (s == n) {
            fds[n] = fd;
            saved[n++] = sys(NR_FCNTL, fd, F_DUPFD_CLOEXEC, low);  // negative: fd was not open
        }
        ok = redirect(c->redirs[k]);
    }
    out_error = 0;
    if (ok)
        builtin(c);
    else
        set_status(1);
    if (out_error)
        set_status(finish(c->argv[0], 1));
    while (n--) {
        if (saved[n] >= 0) {
            dup2(saved[n], fds[n]);
            close(saved[n]);
        } else {
            close(fds[n]);
        }
    }
}

constexpr int MAX_LIST = 8;

// Runs an and-or list: each pipeline after "&&" only if the last status is
// 0, after "||" only if it is not; one skipped leaves the status as it is.
void run_list(pipeline* pls, int n)
{
    for (int k = 0; k < n && !line_stopped; k++) {
        if (k && (pls[k - 1].next == tok::and_if) != (last_status == 0))
            continue;
        pipeline* pl = &pls[k];
        // Each "$?" of two bytes becomes at most three.
        static char expanded[2 * LINE_MAX];
        expand(pl, expanded, sizeof expanded);
        if (pl->n == 1 && !pl->background && is_builtin(&pl->cmds[0])) {
            run_builtin(&pl->cmds[0]);
            continue;
        }
        run_pipeline(pl);
    }
}

// An and-or list in the background is one job: a copy of the shell that
// runs the list without job control, its pipelines in the job's group.
void run_list_background(pipeline* pls, int n)
{
    char text[64];
    int len = 0;
    for (int k = 0; k < n && len < (int)sizeof text - 1; k++) {
        const char* op = !k ? "" : pls[k - 1].next == tok::and_if ? " && " : " || ";
        len += snprintf(text + len, sizeof text - len, "%s%s", op, pls[k].text);
    }
    job* j = new_job(text);
    if (!j) {
        out(2, "tsh: too many jobs\n");
        set_status(1);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (interactive) {
            setpgid(0, 0);
            for (int sig : job_signals)
                set_signal(sig, SIG_DFL);
        }
        interactive = false;
        for (job& other : jobs)
            other.used = false;
        pls[n - 1].background = false;
        run_list(pls, n);
        exit_(last_status);
    }
    if (pid < 0) {
        err("tsh", "fork", pid);
        j->used = false;
        set_status(1);
        return;
    }
    if (interactive)
        setpgid(pid, pid);
    j->pgid = pid;
    j->pids[0] = pid;
    j->st[0] = pstate::running;
    j->n = 1;
    char line[32];
    snprintf(line, sizeof line, "[%d] %d\n", j->id, j->pgid);
    out(2, line);
    set_status(0);
}

// Runs a command line; false when a Ctrl-C dropped it in a here-document
// (the handler has printed a fresh prompt).
bool run_line(const char* line)
{
    static token toks[MAX_TOKENS];
    static char store[2 * LINE_MAX];
    static char docs[MAX_CMDS][DOC_MAX];
    static pipeline list[MAX_LIST];
    const char* error = nullptr;
    int n = lex(line, toks, store, &error);
    // Pipelines are gathered up to the ";" or "&" that ends their and-or
    // list, which then runs as a whole.
    int count = 0, pos = 0;
    line_stopped = false;
    for (int piece = 0; !error && !line_stopped && pos < n; piece++) {
        pipeline& pl = list[count];
        if (!parse(toks, n, &pos, &pl, docs[piece % MAX_CMDS], &error))
            break;
        bool joined = pl.next == tok::and_if || pl.next == tok::or_if;
        if (!pl.n) {
            if (joined || count)
                error = "&& or || without a command on each side";
            continue;
        }
        if (++count == MAX_LIST && joined) {
            error = "and-or list too long";
            break;
        }
        if (joined)
            continue;
        if (pl.background && count > 1)
            run_list_background(list, count);
        else
            run_list(list, count);
        count = 0;
    }
    if (!error && count)
        error = "&& or || without a command on each side";
    if (error && error != doc_cut && n > 0 && !drop_docs(toks, pos, n))
        error = doc_cut;
    if (n < 0) {
        // Not split into tokens, it is read through for its documents.
        found.reset();
        for (const char* p = line; *p; p++)
            found.lx.feed(*p);
        found.lx.end();
        if (!drop_found_docs())
            error = doc_cut;
    }
    if (error == doc_cut) {
        set_status(128 + SIGINT);
        return false;
    }
    if (error) {
        char msg[96];
        snprintf(msg, sizeof msg, "tsh: syntax error: %s\n", error);
        out(2, msg);
        set_status(2);
    }
    return true;
}

}  // namespace

int main(int, char**, char** envp)
{
    environment = envp;
    interactive = isatty(0) && isatty(2);
    if (interactive) {
        // The shell leads its own group, owns the terminal, and lets the
        // job-control keys pass it by.
        shell_pgid = getpid();
        setpgid(0, shell_pgid);
        tcsetpgrp(0, shell_pgid);
        for (int sig : job_signals)
            set_signal(sig, SIG_IGN);
        set_signal(SIGINT, (void*)on_interrupt);
    }
    char line[LINE_MAX];
    // After a Ctrl-C the handler has printed the prompt.
    bool prompted = false;
    for (;;) {
        if (!prompted)
            reap();
        found.reset();
        got g = prompted_line(prompted ? nullptr : "tsh$ ", line, sizeof line, &found.lx);
        prompted = g == got::cut;
        if (g == got::end)
            break;
        if (g == got::cut)
            continue;
        interrupted = 0;
        if (g == got::too_long) {
            // Cut to fit, it would be another command than the one typed.
            char msg[64];
            snprintf(msg, sizeof msg, "tsh: line too long (over %d bytes): not run\n", LINE_MAX - 1);
            out(2, msg);
            set_status(2);
            // Its documents' lines are not commands either.
            prompted = !drop_found_docs();
            if (prompted)
                set_status(128 + SIGINT);
            continue;
        }
        prompted = !run_line(line);
    }
    if (interactive)
        out(2, "exit\n");
    leave(last_status);
}
