#!/bin/sh
# make retest: runs again, by their names, the tests that failed in the
# last run of ctest in the build tree.  ctest's own --rerun-failed runs
# every test when no run has failed yet, and reads its list of failures by
# test number, which a build that adds or removes a test changes; a run
# that passes leaves the old list behind.
#
#   retest.sh --check BUILD       status 0 when there are failures to run
#                                 again; 3, saying why, when there are none
#   retest.sh --run BUILD JOBS    runs them, JOBS at a time
set -eu

[ $# -ge 2 ] || { echo "usage: retest.sh --check BUILD | --run BUILD JOBS" >&2; exit 2; }
mode=$1 build=$2
dir=$build/Testing/Temporary
list=$dir/LastTestsFailed.log
log=$dir/LastTest.log

nothing() {
    echo "retest: $1: nothing to run again (make test runs every test)"
    exit 3
}

if [ ! -f "$list" ]; then
    [ -f "$log" ] || nothing "ctest has not run in $build yet"
    nothing "no test failed in the last run of ctest in $build"
fi
# A run writes its list only when a test failed, after its log.
if [ -f "$log" ] && [ "$log" -nt "$list" ]; then
    rm -f "$list"
    nothing "no test failed in the last run of ctest in $build (the older list of failures is removed)"
fi
names=$(sed -n 's/^[0-9]*://p' "$list")
[ -n "$names" ] || nothing "the list of failures of the last run of ctest in $build is empty"

if [ "$mode" = --check ]; then
    echo "retest: the tests that failed in the last run of ctest in $build:" $names
    exit 0
fi
[ "$mode" = --run ] && [ $# -eq 3 ] || { echo "usage: retest.sh --check BUILD | --run BUILD JOBS" >&2; exit 2; }
# Each name whole, its regular expression's special characters escaped.
pattern=$(printf '%s\n' "$names" | sed 's/[][\\.*+?^$(){}|]/\\&/g' | paste -sd '|' -)
cd "$build"
QSIM_NO_SYNC=1 exec ctest --output-on-failure -j "$3" --no-tests=error -R "^($pattern)\$"
