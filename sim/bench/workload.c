/* A mix of ordinary integer work for the emulator benchmark: copying,
 * checksums, sorting, list walking, string handling and calls through
 * pointers.  It loops for ever; the benchmark stops it by an instruction
 * budget. */
typedef unsigned int u32;
typedef unsigned char u8;

#define N 2048

static u32 table[256];
static u8 src[N], dst[N];
static int keys[512];
struct node { struct node *next; u32 value; };
static struct node nodes[1024];
static char text[256];
/* The store to a volatile must happen, which keeps the compiler from dropping the work that leads
   to it. */
volatile u32 sink;

/* Both pointers advance by 4 together, so their alignment never changes in the word loop: if
   either starts misaligned, the whole copy goes byte by byte. */
static void *copy(void *d, const void *s, u32 n) {
    u8 *dp = d;
    const u8 *sp = s;
    while (n >= 4 && !(((u32)dp | (u32)sp) & 3)) {
        *(u32 *)dp = *(const u32 *)sp;
        dp += 4; sp += 4; n -= 4;
    }
    while (n--) *dp++ = *sp++;
    return d;
}

/* Must run before crc32, which replaces these eight shifts per byte with one lookup. */
static void crc_init(void) {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
}

static u32 crc32(const u8 *p, u32 n) {
    u32 c = ~0u;
    while (n--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

static u32 rng = 12345;
/* The low bits of such a generator repeat after short periods, so the lowest eight are dropped;
   results are below 2^24. */
static u32 next_rand(void) {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
}

static void sort(int *a, int n) {
    for (int i = 1; i < n; i++) {
        int v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v) { a[j + 1] = a[j]; j--; }
        a[j + 1] = v;
    }
}

static u32 walk(struct node *n) {
    u32 s = 0;
    for (; n; n = n->next) s += n->value ^ (s << 1);
    return s;
}

/* Digits come out lowest first, so 305 is held as "503" and then reversed. The do loop makes 0
   print as "0". */
static int format_number(char *out, u32 v) {
    char tmp[12];
    int n = 0, len = 0;
    do { tmp[n++] = (char)('0' + v % 10); v /= 10; } while (v);
    while (n) out[len++] = tmp[--n];
    out[len] = 0;
    return len;
}

static u32 str_hash(const char *s) {
    u32 h = 5381;
    while (*s) h = h * 33 + (u8)*s++;
    return h;
}

typedef u32 (*step_fn)(u32);
static u32 step_a(u32 x) { return x * 3 + 1; }
static u32 step_b(u32 x) { return x >> 1; }
static u32 step_c(u32 x) { return x ^ 0x5A5A5A5Au; }
static step_fn steps[3] = {step_a, step_b, step_c};

int main(void) {
    crc_init();
    /* One list through all nodes in a scattered order (17 is odd, so
     * k * 17 mod 1024 visits every index once). */
    for (int k = 0; k < 1024; k++) {
        struct node *n = &nodes[(k * 17) % 1024];
        n->value = next_rand();
        n->next = k + 1 < 1024 ? &nodes[((k + 1) * 17) % 1024] : 0;
    }
    for (;;) {
        for (int i = 0; i < N; i++) src[i] = (u8)next_rand();
        copy(dst, src, N);
        u32 c = crc32(dst, N);
        for (int i = 0; i < 512; i++) keys[i] = (int)(next_rand() & 0xFFFF);
        sort(keys, 128);
        u32 w = 0;
        /* Start i is the list's node number i * 100, so the walks cover 1024, 924 and so on down
           to 324 nodes. */
        for (int i = 0; i < 8; i++) w += walk(&nodes[(i * 100 * 17) % 1024]) & 0xFFFF;
        int pos = 0;
        /* A number has at most 8 digits, so 16 of them with their spaces take at most 144
           characters of text. */
        for (int i = 0; i < 16 && pos < 200; i++) {
            pos += format_number(text + pos, next_rand());
            text[pos++] = ' ';
        }
        text[pos] = 0;
        u32 x = c ^ w ^ str_hash(text);
        /* Each result picks the next function, so the calls form one dependent chain. */
        for (int i = 0; i < 300; i++) x = steps[x % 3](x);
        sink = x;
    }
}
