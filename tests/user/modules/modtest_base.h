// What modtest_base exports to the modules that link against it.
#pragma once

extern "C" {
// (a + b) times the module's scale parameter; counts the calls.
int modtest_base_add(int a, int b);
extern int modtest_base_calls;
}
