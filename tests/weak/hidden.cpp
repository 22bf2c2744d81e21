// Definitions of the caller's weak references that the linker cannot see.
namespace {
__attribute__((noinline, used)) int weak_hidden(int x) { return x + 1; }
}
extern "C" {
__attribute__((noinline, used)) static int weak_static(int x) { return x + 2; }
}
