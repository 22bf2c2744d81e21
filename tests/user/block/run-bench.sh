#!/bin/sh
# Boots a benchmark image: the boot log goes to a file, the lines of the
# figures (given prefix) to the terminal; the emulator's status is kept.
qsim=$1 image=$2 log=$3 prefix=$4
"$qsim" "$image" >"$log" 2>&1
status=$?
grep "^$prefix" "$log"
exit $status
