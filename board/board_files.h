// The board's fixed files: where the device keeps what it keeps, as board
// paths (see board_path in board/board.h). The device code, kt800pkg's
// checks and the simulated board all name them from here.
#pragma once

// Flash (JFFS2): survives a reboot and a power cut. RAM (tmpfs): emptied at
// every boot.
constexpr const char *BOARD_FLASH_DIR = "/jffs2";
constexpr const char *BOARD_RAM_DIR = "/tmp";

// The settings file; an interactive run reads and writes the one in its
// working folder instead.
constexpr const char *BOARD_SETTINGS_FILE = "/jffs2/ConfAudio.json";
constexpr const char *BOARD_SETTINGS_FILE_INTERACTIVE = "./ConfAudio.json";

// The installed application: the archive the start script unpacks and the
// start script itself; an update replaces both. The start script keeps the
// last application that came up in the last-good folder.
constexpr const char *BOARD_APP_ARCHIVE = "/jffs2/VoDodezIve.tar.gz";
constexpr const char *BOARD_APP_LAUNCHER = "/jffs2/launcher.sh";
constexpr const char *BOARD_APP_LAST_GOOD = "/jffs2/last-good";

// "run" once the application is up; the start script waits for it.
constexpr const char *BOARD_BOOT_STATE = "/tmp/appboot";

// Where a host's upload of an update package lands.
constexpr const char *BOARD_UPLOAD_FILE = "/tmp/update.bin";

// The keys a package must be signed with, one per line (see
// libqvupk_read_keys). An update never replaces or removes this file, and
// without a key in it every package is refused.
constexpr const char *UPDATE_TRUST_KEYS = "/jffs2/kt800-trust.keys";

// The update journal: which package is being applied and the step under
// way, from the first change on the device to the last. Found at start-up,
// it tells of an update that was cut off.
constexpr const char *UPDATE_JOURNAL = "/jffs2/kt800-update.journal";
