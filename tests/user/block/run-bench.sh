#!/bin/sh
# Boots a benchmark image: the boot log goes to a file, the lines of the
# figures (given prefix) to the terminal; the emulator's status is kept.
# The run writes a log of its own, which replaces the file at the end, so
# that runs at the same time keep apart; a run that has not finished within
# ten minutes of host time is stopped and fails, saying so.
qsim=$1 image=$2 log=$3 prefix=$4
own=$log.$$
timeout 600 "$qsim" "$image" >"$own" 2>&1
status=$?
mv -f "$own" "$log"
grep "^$prefix" "$log"
if [ $status -eq 124 ]; then
    echo "$prefix: $image did not finish within 600 s; see $log"
fi
exit $status
