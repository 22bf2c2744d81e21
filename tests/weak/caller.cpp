// A caller with two weak references: one nothing defines, one whose
// definitions (hidden.cpp) the linker cannot see.
extern "C" int weak_missing(int) __attribute__((weak));
extern "C" int weak_hidden(int) __attribute__((weak));
extern "C" int weak_static(int) __attribute__((weak));

extern "C" int fixture_start(int x)
{
    return (weak_missing ? weak_missing(x) : -1) + (weak_hidden ? weak_hidden(x) : -1) +
           (weak_static ? weak_static(x) : -1);
}
