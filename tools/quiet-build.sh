#!/bin/sh
# make -s: runs a build command without ninja's own lines (its progress,
# "ninja: no work to do.", those of the kernel build inside it, cmake's
# notes), as make -s leaves out the recipes it runs; what the build's steps
# print, a warning or an error, is still shown.  The status is the
# command's.
#
#   quiet-build.sh COMMAND ARGS...
status=$(mktemp) || exit
trap 'rm -f "$status"' EXIT
{ "$@" 2>&1; echo $? > "$status"; } |
    grep --line-buffered -v -E '^(\[[0-9]+/[0-9]+\] |ninja: (Entering|Leaving) directory|ninja: no work to do\.$|-- )'
exit "$(cat "$status")"
