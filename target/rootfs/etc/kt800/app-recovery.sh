#!/bin/sh
# Keeps the board able to start an application across firmware updates and
# power cuts. The boot script calls it twice:
#   app-recovery.sh restore   before the start script runs: when the update
#                             journal shows an update that was cut off, or the
#                             archive does not unpack, the last good archive
#                             and start script are put back
#   app-recovery.sh keep      once the application runs: the archive and start
#                             script become the last good copy
# An update that removed the archive on purpose and completed left no
# journal, and is not undone. Board paths lie below $KT800_BOARD_ROOT, which
# is empty on the board itself (the simulated board sets it).
R="${KT800_BOARD_ROOT:-}"
ARCHIVE="$R/jffs2/VoDodezIve.tar.gz"
LAUNCHER="$R/jffs2/launcher.sh"
GOOD="$R/jffs2/last-good"
JOURNAL="$R/jffs2/kt800-update.journal"

unpacks() { [ -f "$1" ] && tar -tzf "$1" >/dev/null 2>&1; }

# $1 over $2 through a file beside $2 and a rename, so that a cut leaves the
# old file or the new one. The name of the file in between is one that the
# application removes at start-up after a cut.
put() {
    tmp="$(dirname "$2")/.kt800-stage.copy.$(basename "$2")"
    cp "$1" "$tmp" && sync "$tmp" && mv -f "$tmp" "$2" && sync "$(dirname "$2")"
}

# A journal whose update was done lacks only its cleaning up.
interrupted() { [ -e "$JOURNAL" ] && ! grep -qx 'step done' "$JOURNAL"; }

case "$1" in
restore)
    why=
    if interrupted; then
        why="the last update was interrupted"
    elif [ -e "$ARCHIVE" ] && ! unpacks "$ARCHIVE"; then
        why="the application archive does not unpack"
    fi
    [ -n "$why" ] || exit 0
    if unpacks "$GOOD/VoDodezIve.tar.gz" && [ -f "$GOOD/launcher.sh" ]; then
        put "$GOOD/VoDodezIve.tar.gz" "$ARCHIVE" && put "$GOOD/launcher.sh" "$LAUNCHER" &&
            chmod 755 "$LAUNCHER" && echo "kt800: $why; the last good application is back"
    else
        echo "kt800: $why; there is no last good application to go back to"
    fi
    ;;
keep)
    # Not while the journal is there: the application has not yet seen it.
    [ ! -e "$JOURNAL" ] && unpacks "$ARCHIVE" && [ -f "$LAUNCHER" ] || exit 0
    [ -d "$GOOD" ] || { mkdir "$GOOD" && sync "$(dirname "$GOOD")"; } || exit 1
    cmp -s "$ARCHIVE" "$GOOD/VoDodezIve.tar.gz" || put "$ARCHIVE" "$GOOD/VoDodezIve.tar.gz" || exit 1
    cmp -s "$LAUNCHER" "$GOOD/launcher.sh" || put "$LAUNCHER" "$GOOD/launcher.sh" || exit 1
    ;;
*)
    echo "usage: $0 restore|keep"
    exit 1
    ;;
esac
