// Firmware-update task. The package must be signed by a key the device
// trusts; the signature is checked in the library's verification pass,
// together with the item digests, so a refused package changes nothing.
// Only then are the installed application archive and its start script
// removed and the items extracted and applied one by one.
#include "services/mdu_update.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/appstate.h"
#include "board/board.h"
#include "updatepkg/libqvupdate.h"

extern "C" const MduUpdateArg mdu_update_arg = {
    "KT800",
    0,
    0x2000000,
    0x10000,
    {
        {"/dev/mtd0", 1, {0, 0}},
        {"/dev/mtd2", 1, {0, 0}},
        {nullptr, 0, {0, 0}},
    },
};

namespace {

constexpr const char *MODEL_ANY = "KORVAN";
constexpr const char *UPDATE_DIR = "/tmp";
constexpr const char *REMOVE_APP = "rm -rf /jffs2/VoDodezIve.tar.gz; rm -rf /jffs2/launcher.sh";
constexpr const char *REMOVE_SETTINGS = "rm -rf /jffs2/ConfAudio.json";
constexpr int UPDATE_ERR_MODEL = static_cast<int>(0x9000000Du);
constexpr int UPDATE_ERR_NO_TRUST = -10;
constexpr unsigned REBOOT_DELAY_S = 3;
constexpr int MTD_CMD_LEN = 256;

std::atomic<int32_t> s_nUpdateState{0};
pthread_t s_hUpdateHandle;

int board_lstat(void *, const char *path, struct stat *st)
{
    return lstat(board_path(path).c_str(), st);
}

// Every item must fit the board before anything changes: an image its
// partition, a file a plain path in a writable folder that is not the trust
// keys, the journal or the package (kt800pkg verify runs the same check).
int update_itemcheck(const PkgItemHead *item)
{
    const PkgBoardProbe probe{nullptr, board_lstat};
    char why[256];
    const int rc = pkgboard_check(&pkgboard_default(), item->nType, item->szTarget,
                                  item->nDataSize, &probe, why, sizeof why);
    if (rc != 0)
        printf("update: item %d %s, package refused\n", item->nIndex, why);
    return rc;
}

// Between the verification pass and the first extracted item.
int update_remove_app() { return board_system(REMOVE_APP); }

void report_refusal(int rc)
{
    switch (rc) {
    case PKG_ERR_UNSIGNED:
        puts("update: package not signed, refused");
        break;
    case PKG_ERR_UNTRUSTED:
        puts("update: package signed by an unknown key, refused");
        break;
    case PKG_ERR_SIGNATURE:
        puts("update: bad package signature, refused");
        break;
    case PKG_ERR_OPEN:
        puts("update: package cannot be opened, refused");
        break;
    case PKG_ERR_STRUCT:
        puts("update: bad package structure, refused");
        break;
    case PKG_ERR_DIGEST:
        puts("update: item digest mismatch, package refused");
        break;
    default:
        break;
    }
}

int update_apply(const char *path)
{
    char text1[PKG_TEXT_LEN], text2[PKG_TEXT_LEN], model[PKG_TEXT_LEN];
    if (libqvupk_pkgversion(path, text1, text2, model) != 0 ||
        (strcmp(model, MODEL_ANY) != 0 && strcmp(model, mdu_update_arg.model) != 0)) {
        puts("update: package for another model or with a bad header, refused");
        return UPDATE_ERR_MODEL;
    }

    PkgKey keys[UPDATE_TRUST_MAX];
    const int count = libqvupk_read_keys(UPDATE_TRUST_KEYS, keys, UPDATE_TRUST_MAX);
    if (count <= 0) {
        printf("update: no trust key in %s, package refused\n", UPDATE_TRUST_KEYS);
        return UPDATE_ERR_NO_TRUST;
    }
    const PkgTrust trust{keys, count};
    const PkgCheck check{&trust, update_itemcheck, update_remove_app};
    const int rc = libqvupk_update_checked(path, mdu_update_arg.model, UPDATE_DIR, update_copycb,
                                           &check);
    report_refusal(rc);
    return rc;
}

int updatepkg(const char *path)
{
    update_state_notify(1);
    const int rc = update_apply(path);
    if (rc != 0) {
        update_state_notify(4);
        return rc;
    }
    update_state_notify(3);
    for (unsigned left = REBOOT_DELAY_S; left > 0;)
        left = sleep(left);
    return 0;
}

void *thread_updating(void *arg)
{
    const int rc = updatepkg(static_cast<const char *>(arg));
    // The state store refuses a reboot request while the flag is set.
    appstate_set_updating(0);
    if (rc == 0)
        appstate_set_reboot(0);
    return nullptr;
}

}  // namespace

int updatearg_start(const char *path)
{
    if (appstate_get_updating() != 0)
        return -1;
    s_nUpdateState.store(0, std::memory_order_relaxed);
    appstate_set_updating(1);
    if (pthread_create(&s_hUpdateHandle, nullptr, thread_updating, const_cast<char *>(path)) != 0) {
        // Without the thread nobody would clear the flag, and the device
        // would refuse every reboot and upload from now on.
        appstate_set_updating(0);
        return -1;
    }
    // Nobody joins the thread; detached, it leaves nothing behind when it
    // ends, so failed updates do not pile up.
    pthread_detach(s_hUpdateHandle);
    return 0;
}

// The state publishes the update's work: whoever reads 3 or 4 sees every
// file the update wrote or removed, and may start the next update.
int updatearg_get_state() { return s_nUpdateState.load(std::memory_order_acquire); }

void update_state_notify(int state)
{
    printf("================  update_devState = %d =================\n", state);
    s_nUpdateState.store(state, std::memory_order_release);
}

int update_copycb(const char *path, const char *, int type, const char *, const char *, int)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
        UpdateMtd(type, path);
        return 0;
    case 10: {
        // The script's path is an argument of the shell, never part of a
        // command line, so no character in it can run anything else.
        const char *const argv[] = {"/bin/sh", path, nullptr};
        board_exec(argv);
        return 0;
    }
    case 11:
        return board_system(REMOVE_SETTINGS);
    default:
        return 0;
    }
}

int UpdateMtd(int type, const char *path)
{
    int entry;
    switch (type) {
    case 3:
        entry = 0;
        break;
    case 1:
        entry = 1;
        break;
    case 2:
        entry = 2;
        break;
    default:
        return -1;
    }
    const MduPartition *part = &mdu_update_arg.parts[entry];
    if (part->dev == nullptr)
        return 0;
    if (part->enabled != 0) {
        char erase[MTD_CMD_LEN], write[MTD_CMD_LEN];
        int ne = -1, nw = -1;
        if (mdu_update_arg.flash_kind == 0) {
            ne = snprintf(erase, sizeof erase, "flash_eraseall -j %s", part->dev);
            nw = snprintf(write, sizeof write, "flashcp %s %s", path, part->dev);
        } else if (mdu_update_arg.flash_kind == 1) {
            ne = snprintf(erase, sizeof erase, "flash_eraseall %s", part->dev);
            nw = snprintf(write, sizeof write, "nandwrite -p %s %s", part->dev, path);
        }
        // A cut command could name another file or device: run both or none.
        if (ne > 0 && ne < MTD_CMD_LEN && nw > 0 && nw < MTD_CMD_LEN) {
            board_system(erase);
            board_system(write);
        }
    }
    remove(board_path(path).c_str());
    return 0;
}
