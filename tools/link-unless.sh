#!/bin/sh
# The link of an image of one's own, unless the build left it out because
# its tree or list failed the check (tools/image-list.py --refused made the
# mark): the image then stays out, as its line says.
#
#   link-unless.sh MARK LINK-COMMAND...
mark=$1
shift
[ -e "$mark" ] && exit 0
exec "$@"
