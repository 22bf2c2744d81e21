// What C++ code needs of the runtime, in a program of one's own built as the
// README builds hello.cpp (own_program_test.py checks the lines it prints):
// static objects made before main and destroyed after it, the last made
// first; a function-local static made once; virtual calls through an
// abstract class and a virtual destructor; new and delete of objects,
// arrays and blocks large and small; and the copies the compiler makes
// with memcpy and memset.
#include "ulib.h"

namespace {

struct Noisy {
    const char* name;
    int value;
    Noisy(const char* n, int v) : name(n), value(v) { printf("cxx: %s made\n", name); }
    ~Noisy() { printf("cxx: %s destroyed\n", name); }
};

Noisy global{"global", 42};

int next_id()
{
    static Noisy counter("local", 100);
    return counter.value++;
}

struct Shape {
    virtual int area() const = 0;
    virtual ~Shape();
};

struct Square : Shape {
    int side;
    explicit Square(int s) : side(s) {}
    int area() const override { return side * side; }
    ~Square() override { printf("cxx: square destroyed\n"); }
};

int destroyed;

struct Counted {
    int v = 7;
    ~Counted() { destroyed++; }
};

struct Big {
    int a[40];
};

Big filled(int v)
{
    Big b;
    for (int& x : b.a)
        x = v;
    return b;
}

// Blocks of sizes up to well past the largest kept in lists, each filled
// with its number, freed in an order of their own and made again.
bool blocks()
{
    constexpr int N = 64;
    unsigned char* p[N];
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < N; i++) {
            size_t n = (i * 4099u) % 100000 + 1;
            p[i] = new unsigned char[n];
            if ((unsigned long)p[i] % 8)
                return false;
            memset(p[i], i, n);
        }
        for (int i = 0; i < N; i++) {
            size_t n = (i * 4099u) % 100000 + 1;
            for (size_t k = 0; k < n; k += 97)
                if (p[i][k] != i || p[i][n - 1] != i)
                    return false;
        }
        for (int i = 0; i < N; i++)
            delete[] p[(i * 37) % N];
    }
    return true;
}

}  // namespace

// Out of line, so Shape's own table, with its pure entry, is made here.
Shape::~Shape() { printf("cxx: shape destroyed\n"); }

int main(int, char**, char**)
{
    int first = next_id();
    printf("cxx: ids %d %d, global %d\n", first, next_id(), global.value);

    Shape* s = new Square(3);
    printf("cxx: area %d\n", s->area());
    delete s;

    Counted* c = new Counted[5];
    int sum = 0;
    for (int i = 0; i < 5; i++)
        sum += c[i].v;
    delete[] c;
    printf("cxx: counted %d, %d destroyed\n", sum, destroyed);

    printf("cxx: blocks %s\n", blocks() ? "ok" : "wrong");

    volatile int v = 9;
    Big b = filled(v), z{};
    Big copy = b;
    printf("cxx: copy %d %d, zero %d %d\n", copy.a[0], copy.a[39], z.a[0], z.a[39]);

    char text[] = "abcdefgh";
    volatile size_t n = 5;
    memmove(text + 2, text, n);
    memmove(text, text + 3, n);
    printf("cxx: moved %s\n", text);
    printf("cxx: main returns\n");
    return 0;
}
