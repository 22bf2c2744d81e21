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

usage() { echo "usage: retest.sh --check BUILD | --run BUILD JOBS" >&2; exit 2; }
[ $# -ge 2 ] || usage
mode=$1 build=$2
dir=$build/Testing/Temporary
list=$dir/LastTestsFailed.log
# Only a run of tests rewrites its cost data, whose lines after "---" name
# the tests that run failed; a listing (ctest -N) rewrites LastTest.log too,
# so that log's age says nothing.
costs=$dir/CTestCostData.txt

nothing() {
    echo "retest: $1: nothing to run again (make test runs every test)"
    exit 3
}

[ -f "$costs" ] || nothing "ctest has not run in $build yet"
grep -qx -e --- "$costs" || { echo "retest: $costs names no failures (---): not ctest's cost data" >&2; exit 2; }
names=$(sed '1,/^---$/d' "$costs")
if [ -z "$names" ]; then
    [ -f "$list" ] || nothing "no test failed in the last run of ctest in $build"
    rm -f "$list"
    nothing "no test failed in the last run of ctest in $build (the older list of failures is removed)"
fi
joined() { printf '%s\n' "$1" | sed ':a;N;$!ba;s/\n/, /g'; }

if [ "$mode" = --check ]; then
    echo "retest: the tests that failed in the last run of ctest in $build: $(joined "$names")"
    exit 0
fi
[ "$mode" = --run ] && [ $# -eq 3 ] || usage
cd "$build"
# A test renamed or removed since is said, not looked for.
known=$(ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
here= gone=
while IFS= read -r name; do
    if printf '%s\n' "$known" | grep -qxF -e "$name"; then
        here="$here${here:+
}$name"
    else
        gone="$gone${gone:+
}$name"
    fi
done <<EOF
$names
EOF
[ -z "$gone" ] || echo "retest: not a test any more (renamed or removed since that run): $(joined "$gone")"
[ -n "$here" ] || { echo "retest: nothing to run again"; exit 0; }
# Each name whole, its regular expression's special characters escaped.
pattern=$(printf '%s\n' "$here" | sed 's/[][\\.*+?^$(){}|]/\\&/g' | paste -sd '|' -)
QSIM_NO_SYNC=1 exec ctest --output-on-failure -j "$3" --no-tests=error -R "^($pattern)\$"
