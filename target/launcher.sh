#!/bin/sh
# Start script of the resident audio application. It lives on flash as
# /jffs2/launcher.sh beside the application archive /jffs2/VoDodezIve.tar.gz;
# a firmware update replaces both (or removes what it does not replace).
ARCHIVE=/jffs2/VoDodezIve.tar.gz
APPDIR=/tmp/kt800

[ -f "$ARCHIVE" ] || { echo "launcher: no application archive"; exit 1; }
rm -rf "$APPDIR"
mkdir -p "$APPDIR"
tar -xzf "$ARCHIVE" -C "$APPDIR" || { echo "launcher: archive damaged"; exit 1; }

# The application finds its algorithm configuration in its working folder
# and its algorithm library beside itself.
cd "$APPDIR" || exit 1
export LD_LIBRARY_PATH="$APPDIR/lib"
# Any argument selects autorun mode: settings on flash, reboot at the end.
exec ./kt800 autorun
