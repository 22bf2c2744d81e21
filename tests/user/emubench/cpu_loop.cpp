// A CPU-bound user program for the emulator benchmark: integer work over a
// few arrays (checksums, sorting, list walking, calls through pointers) in
// user mode, with no system call until it prints its result and exits.
#include "../rt/ulib.h"

namespace {

constexpr unsigned kRounds = 10000;
constexpr unsigned N = 2048;

u32 table[256];
unsigned char data[N];
int keys[256];
struct Node {
    Node* next;
    u32 value;
};
Node nodes[1024];

u32 rng = 12345;
u32 next_rand() {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
}

u32 crc32(const unsigned char* p, u32 n) {
    u32 c = ~0u;
    while (n--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

void sort(int* a, int n) {
    for (int i = 1; i < n; i++) {
        int v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            j--;
        }
        a[j + 1] = v;
    }
}

u32 walk(const Node* n) {
    u32 s = 0;
    for (; n; n = n->next) s += n->value ^ (s << 1);
    return s;
}

u32 step_a(u32 x) { return x * 3 + 1; }
u32 step_b(u32 x) { return x >> 1; }
u32 step_c(u32 x) { return x ^ 0x5A5A5A5Au; }
u32 (*volatile steps[3])(u32) = {step_a, step_b, step_c};

}  // namespace

int main(int, char**, char**) {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    for (unsigned k = 0; k < 1024; k++) {
        Node& n = nodes[(k * 17) % 1024];
        n.value = next_rand();
        n.next = k + 1 < 1024 ? &nodes[((k + 1) * 17) % 1024] : nullptr;
    }
    printf("cpu loop: start\n");
    u32 sum = 0;
    for (unsigned round = 0; round < kRounds; round++) {
        for (unsigned i = 0; i < N; i++) data[i] = static_cast<unsigned char>(next_rand());
        u32 x = crc32(data, N);
        for (unsigned i = 0; i < 256; i++) keys[i] = static_cast<int>(next_rand() & 0xFFFF);
        sort(keys, 96);
        x ^= walk(&nodes[(round * 17) % 1024]);
        for (int i = 0; i < 200; i++) x = steps[x % 3](x);
        sum += x;
    }
    printf("cpu loop: %u rounds, sum %08x\n", kRounds, sum);
    return 0;
}
