// Firmware-update task. The package must be signed by a key the device
// trusts and every item must fit the board; both are checked in the
// library's verification pass, with the item digests, so a refused package
// changes nothing. The extraction pass then only stages: files next to
// their targets under a staging name, synced; images and scripts in /tmp.
// Only when every item is staged are the files renamed over their targets
// (which replaces the installed archive and start script rather than first
// removing them), the partitions written and the scripts run. A journal on
// flash names the package and the step under way from the first staged
// file to the last action, so that a start-up after a power cut knows.
#include "services/mdu_update.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/appstate.h"
#include "board/board.h"
#include "updatepkg/libqvupdate.h"
#include "updatepkg/md5enc.h"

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
constexpr const char *UPDATE_DIR = BOARD_RAM_DIR;
const std::string REMOVE_ARCHIVE = std::string("rm -rf ") + BOARD_APP_ARCHIVE;
const std::string REMOVE_LAUNCHER = std::string("rm -rf ") + BOARD_APP_LAUNCHER;
const std::string REMOVE_APP = REMOVE_ARCHIVE + "; " + REMOVE_LAUNCHER;

const std::string REMOVE_SETTINGS = std::string("rm -rf ") + BOARD_SETTINGS_FILE;
constexpr int UPDATE_ERR_MODEL = static_cast<int>(0x9000000Du);
constexpr int UPDATE_ERR_NO_TRUST = -10;
constexpr unsigned REBOOT_DELAY_S = 3;
constexpr int MTD_CMD_LEN = 256;
constexpr int UPDATE_ERR_JOURNAL = -13;
constexpr int UPDATE_ERR_INSTALL = -14;

std::atomic<int32_t> s_nUpdateState{0};
pthread_t s_hUpdateHandle;

// The package library opens what the update hands it (board paths) where
// the board port has it.
void map_board_path(const char *path, char *out, size_t len)
{
    const int n = snprintf(out, len, "%s", board_path(path).c_str());
    if (n < 0 || static_cast<size_t>(n) >= len)
        out[0] = '\0';
}

// The reason of the last refusal, for the host's query: the console line
// without its "update: " and its ", refused". Written by the update thread
// before it publishes state 4, read by the dock thread once it has seen 4;
// cleared by the dock thread before it starts the next update thread.
char s_szRefusal[UPDATE_REASON_LEN];
int32_t s_nRefusalCode = 0;

__attribute__((format(printf, 1, 2))) void refusal_line(const char *fmt, ...)
{
    char line[2 * UPDATE_REASON_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    puts(line);
    const char *text = strncmp(line, "update: ", 8) == 0 ? line + 8 : line;
    size_t n = strlen(text);
    for (const char *tail : {", package refused", ", refused"}) {
        const size_t t = strlen(tail);
        if (n > t && strcmp(text + n - t, tail) == 0) {
            n -= t;
            break;
        }
    }
    snprintf(s_szRefusal, sizeof s_szRefusal, "%.*s", static_cast<int>(n), text);
}

int board_lstat(void *, const char *path, struct stat *st)
{
    return lstat(board_path_nofollow(path).c_str(), st);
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
        refusal_line("update: item %d %s, package refused", item->nIndex, why);
    return rc;
}


void report_refusal(int rc)
{
    switch (rc) {
    case PKG_ERR_UNSIGNED:
        refusal_line("update: package not signed, refused");
        break;
    case PKG_ERR_UNTRUSTED:
        refusal_line("update: package signed by an unknown key, refused");
        break;
    case PKG_ERR_SIGNATURE:
        refusal_line("update: bad package signature, refused");
        break;
    case PKG_ERR_TRAILING:
        refusal_line("update: bytes after the package signature, refused");
        break;
    case PKG_ERR_OPEN:
        refusal_line("update: package cannot be opened, refused");
        break;
    case PKG_ERR_STRUCT:
        refusal_line("update: bad package structure, refused");
        break;
    case PKG_ERR_DIGEST:
        refusal_line("update: item digest mismatch, package refused");
        break;
    default:
        break;
    }
}

// One item as the extraction pass left it, waiting for the commit.
struct Staged {
    int32_t type;
    std::string path;    // board path of the staged file
    std::string target;  // where a file item goes; empty for the others
};

// The update thread's own: one update runs at a time.
std::vector<Staged> s_staged;
const char *s_pszPackage = nullptr;
bool s_bCommitting = false;
// Once a partition was written or a script ran, an undo of the files does
// not make the board as it was: the journal stays for the next start-up.
bool s_bApplied = false;
char s_szDigest[2 * 16 + 1];

bool is_file_item(int32_t type, const char *target) { return type > 3 && target[0] != '\0'; }

// A file in its final place: its data and its name on the medium.
[[nodiscard]] int sync_dir_of(const std::string &path)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    const int fd = open(board_path(dir.empty() ? "/" : dir.c_str()).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    const int rc = fsync(fd);
    close(fd);
    return rc;
}

// Targets of the install under way that had no file before it: what an
// undo removes. They go into the journal with every step from the install
// on, in hex, so that no character of a path can break a line.
std::vector<std::string> s_newTargets;

// The journal replaces itself in one rename, so a cut leaves the old step
// or the new one, never a torn file.
[[nodiscard]] int journal_write(const char *step)
{
    const std::string tmp = std::string(BOARD_FLASH_DIR) + "/" + PKG_STAGE_PREFIX + "journal";
    FILE *f = fopen(board_path(tmp.c_str()).c_str(), "w");
    if (f == nullptr)
        return UPDATE_ERR_JOURNAL;
    fprintf(f, "package %s\nstep %s\n", s_szDigest, step);
    for (const std::string &t : s_newTargets) {
        fputs("new ", f);
        for (unsigned char c : t)
            fprintf(f, "%02x", c);
        fputc('\n', f);
    }
    const bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (fclose(f) != 0 || !ok ||
        rename(board_path_nofollow(tmp.c_str()).c_str(),
               board_path_nofollow(UPDATE_JOURNAL).c_str()) != 0 ||
        sync_dir_of(UPDATE_JOURNAL) != 0) {
        remove(board_path_nofollow(tmp.c_str()).c_str());
        return UPDATE_ERR_JOURNAL;
    }
    return 0;
}

void journal_remove()
{
    remove(board_path_nofollow(UPDATE_JOURNAL).c_str());
    // Best effort, as the remove: there is nothing to fall back on here.
    (void)sync_dir_of(UPDATE_JOURNAL);
}

// The package's MD5, which names it in the journal.
[[nodiscard]] int package_digest(const char *path)
{
    FILE *f = fopen(board_path(path).c_str(), "rb");
    if (f == nullptr)
        return PKG_ERR_OPEN;
    MD5Context ctx;
    libqvupk_MD5Init(&ctx);
    uint8_t buf[PKG_BUF_LEN];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        libqvupk_MD5Update(&ctx, buf, static_cast<uint32_t>(n));
    fclose(f);
    uint8_t digest[16];
    libqvupk_MD5Final(&ctx, digest);
    for (int i = 0; i < 16; ++i)
        snprintf(s_szDigest + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

// Once the package is verified and before the first staged file: from here
// on a cut leaves something for the start-up to find.
int update_verified()
{
    s_staged.clear();
    s_newTargets.clear();
    const int rc = package_digest(s_pszPackage);
    return rc != 0 ? rc : journal_write("stage");
}

int update_stagepath(const PkgItemHead *item, char *out, size_t len)
{
    int n;
    if (is_file_item(item->nType, item->szTarget)) {
        const char *slash = strrchr(item->szTarget, '/');
        n = snprintf(out, len, "%.*s/%s%d.%s", static_cast<int>(slash - item->szTarget),
                     item->szTarget, PKG_STAGE_PREFIX, item->nIndex, slash + 1);
    } else {
        n = snprintf(out, len, "%s/updatetmp.%d.%s", UPDATE_DIR, item->nIndex,
                     item->nType == 10 ? "sh" : "bin");
    }
    return n > 0 && static_cast<size_t>(n) < len ? 0 : PKG_ERR_WRITE;
}

int update_stage(const char *path, const char *target, int type, const char *, const char *, int)
{
    s_staged.push_back({type, path, is_file_item(type, target) ? target : ""});
    return 0;
}

// What is staged and not yet in place.
void remove_staged()
{
    for (const Staged &st : s_staged)
        if (st.path != st.target)
            remove(board_path_nofollow(st.path.c_str()).c_str());
    s_staged.clear();
}

// The second name an installed file keeps while the files of an update go
// in: beside it, so that putting it back is one rename.
std::string backup_of(const std::string &target)
{
    const size_t slash = target.rfind('/');
    return target.substr(0, slash + 1) + PKG_STAGE_PREFIX + "old." + target.substr(slash + 1);
}

// Every folder the update's files live in, once each: what is synced after
// a change of names in them.
[[nodiscard]] int sync_dirs(const std::vector<std::string> &paths)
{
    std::vector<std::string> done;
    int rc = 0;
    for (const std::string &p : paths) {
        const std::string dir = p.substr(0, p.rfind('/') + 1);
        bool seen = false;
        for (const std::string &d : done)
            seen |= d == dir;
        if (seen)
            continue;
        done.push_back(dir);
        if (sync_dir_of(p) != 0)
            rc = -1;
    }
    return rc;
}

// One target of the install: its old file (if it had one) stays under its
// backup name until the journal says the update is done.
struct InstallTarget {
    std::string target;
    bool had_old;
};

std::vector<InstallTarget> s_install;

// Puts the files as they were before the install: the old files back
// under their names, the targets that had none removed. What the install
// left staged goes too. 0 once that is on the medium.
[[nodiscard]] int undo_install()
{
    std::vector<std::string> names;
    int rc = 0;
    for (const InstallTarget &t : s_install) {
        names.push_back(t.target);
        if (t.had_old) {
            const BoardPath backup = board_path_nofollow(backup_of(t.target).c_str());
            if (rename(backup.c_str(), board_path_nofollow(t.target.c_str()).c_str()) != 0)
                rc = -1;
            // A target the install had not reached yet is the backup's own
            // file, and the rename leaves both names.
            remove(backup.c_str());
        } else if (remove(board_path_nofollow(t.target.c_str()).c_str()) != 0 && errno != ENOENT) {
            rc = -1;
        }
    }
    remove_staged();
    return sync_dirs(names) != 0 ? -1 : rc;
}

void drop_backups()
{
    std::vector<std::string> names;
    for (const InstallTarget &t : s_install) {
        if (t.had_old)
            remove(board_path_nofollow(backup_of(t.target).c_str()).c_str());
        names.push_back(t.target);
    }
    // Best effort: a backup a cut leaves is swept at the next start-up.
    (void)sync_dirs(names);
    s_install.clear();
}

// The file items and the installed application's files that go: each
// installed file keeps a second name, so that the set can go back whole.
[[nodiscard]] int keep_old_files(bool *archive, bool *launcher)
{
    s_install.clear();
    s_newTargets.clear();
    std::vector<std::string> targets;
    for (const Staged &st : s_staged) {
        if (st.target.empty())
            continue;
        *archive |= st.target == BOARD_APP_ARCHIVE;
        *launcher |= st.target == BOARD_APP_LAUNCHER;
        targets.push_back(st.target);
    }
    // The installed application goes even when the package brings none.
    if (!*archive)
        targets.emplace_back(BOARD_APP_ARCHIVE);
    if (!*launcher)
        targets.emplace_back(BOARD_APP_LAUNCHER);
    for (const std::string &t : targets) {
        bool seen = false;
        for (const InstallTarget &i : s_install)
            seen |= i.target == t;
        if (seen)
            continue;
        const std::string backup = backup_of(t);
        remove(board_path_nofollow(backup.c_str()).c_str());
        struct stat st;
        const bool had_old = lstat(board_path_nofollow(t.c_str()).c_str(), &st) == 0;
        if (!had_old && errno != ENOENT)
            return UPDATE_ERR_INSTALL;
        if (had_old && link(board_path_nofollow(t.c_str()).c_str(),
                            board_path_nofollow(backup.c_str()).c_str()) != 0) {
            printf("update: %s cannot be kept for an undo\n", t.c_str());
            return UPDATE_ERR_INSTALL;
        }
        s_install.push_back({t, had_old});
        if (!had_old)
            s_newTargets.push_back(t);
    }
    return sync_dirs(targets) != 0 ? UPDATE_ERR_INSTALL : 0;
}

// Every item is staged: put the files in place, all of them or none, then
// write the partitions and run the rest in package order.
[[nodiscard]] int update_commit()
{
    bool archive = false, launcher = false;
    int rc = keep_old_files(&archive, &launcher);
    if (rc != 0) {
        drop_backups();
        return rc;
    }
    if ((rc = journal_write("install")) != 0) {
        drop_backups();
        return rc;
    }
    s_bCommitting = true;
    std::vector<std::string> names;
    for (Staged &st : s_staged) {
        if (st.target.empty())
            continue;
        if (rename(board_path_nofollow(st.path.c_str()).c_str(),
                   board_path_nofollow(st.target.c_str()).c_str()) != 0) {
            printf("update: %s cannot be installed; the files before the update are back\n",
                   st.target.c_str());
            return UPDATE_ERR_INSTALL;
        }
        st.path = st.target;
        names.push_back(st.target);
    }
    const char *remove_app = !archive && !launcher ? REMOVE_APP.c_str()
                             : !archive            ? REMOVE_ARCHIVE.c_str()
                             : !launcher           ? REMOVE_LAUNCHER.c_str()
                                                   : nullptr;
    if (remove_app != nullptr && (rc = board_system(remove_app)) != 0)
        return rc;
    if (sync_dirs(names) != 0)
        return UPDATE_ERR_INSTALL;
    for (size_t i = 0; i < s_staged.size(); ++i) {
        const Staged &st = s_staged[i];
        char step[32];
        snprintf(step, sizeof step, "apply %zu", i);
        if ((rc = journal_write(step)) != 0)
            return rc;
        s_bApplied = true;
        if ((rc = update_copycb(st.path.c_str(), st.target.c_str(), st.type, "", "", 0)) != 0)
            return rc;
        if (st.target.empty())
            remove(board_path(st.path.c_str()).c_str());
    }
    // From here on the update stands, also when the power goes before the
    // old files are gone.
    if ((rc = journal_write("done")) != 0)
        return rc;
    s_staged.clear();
    drop_backups();
    journal_remove();
    return 0;
}

[[nodiscard]] int update_apply(const char *path)
{
    libqvupk_set_path_map(map_board_path);
    char text1[PKG_TEXT_LEN], text2[PKG_TEXT_LEN], model[PKG_TEXT_LEN];
    const int head = libqvupk_pkgversion(path, text1, text2, model);
    if (head != 0 || (strcmp(model, MODEL_ANY) != 0 && strcmp(model, mdu_update_arg.model) != 0)) {
        if (head == PKG_ERR_OPEN)
            refusal_line("update: package cannot be opened, refused");
        else if (head != 0)
            refusal_line("update: bad package header, refused");
        else
            refusal_line("update: package for model \"%s\", refused", model);
        return UPDATE_ERR_MODEL;
    }

    PkgKey keys[UPDATE_TRUST_MAX];
    const int count = libqvupk_read_keys(UPDATE_TRUST_KEYS, keys, UPDATE_TRUST_MAX);
    if (count <= 0) {
        refusal_line("update: no trust key in %s, package refused", UPDATE_TRUST_KEYS);
        return UPDATE_ERR_NO_TRUST;
    }
    const PkgTrust trust{keys, count};
    const PkgCheck check{&trust, update_itemcheck, update_verified, update_stagepath};
    s_pszPackage = path;
    s_staged.clear();
    s_bCommitting = false;
    s_bApplied = false;
    int rc = libqvupk_update_checked(path, mdu_update_arg.model, UPDATE_DIR, update_stage, &check);
    report_refusal(rc);
    if (rc == PKG_ERR_WRITE)
        refusal_line("update: an item cannot be staged; nothing is applied");
    if (rc == 0 && (rc = update_commit()) != 0)
        printf("update: failed while applying (%d)\n", rc);
    if (rc != 0) {
        // The files go back as they were before the state is reported. The
        // journal stays when that cannot be made whole (the undo failed, or
        // a partition or script was already applied): the next start-up
        // then undoes what is left and goes back to the last good
        // application.
        const bool whole = !s_bCommitting || undo_install() == 0;
        remove_staged();
        if (whole && !s_bApplied)
            journal_remove();
        s_install.clear();
    }
    return rc;
}

[[nodiscard]] int updatepkg(const char *path)
{
    update_state_notify(1);
    const int rc = update_apply(path);
    if (rc != 0) {
        if (s_szRefusal[0] == '\0')
            snprintf(s_szRefusal, sizeof s_szRefusal, "the update failed (%d)", rc);
        s_nRefusalCode = rc;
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

// Files of the update's own (staged, kept for an undo, the journal's next
// version) in `dir` and the folders below it: the backups put back over
// their targets when `undo`, everything else removed. The folders are
// synced, so that nothing of it comes back after another cut.
void sweep_stage_files(const std::string &dir, int depth, bool undo)
{
    DIR *d = opendir(board_path(dir.c_str()).c_str());
    if (d == nullptr)
        return;
    const std::string old_prefix = std::string(PKG_STAGE_PREFIX) + "old.";
    std::vector<std::string> gone, back, below;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(board_path_nofollow(path.c_str()).c_str(), &st) != 0)
            continue;
        const bool backup = name.rfind(old_prefix, 0) == 0 && name.size() > old_prefix.size();
        if (name.rfind(PKG_STAGE_PREFIX, 0) == 0 && !S_ISDIR(st.st_mode))
            (undo && backup ? back : gone).push_back(name);
        else if (S_ISDIR(st.st_mode) && depth > 0)
            below.push_back(path);
    }
    closedir(d);
    for (const std::string &name : back) {
        const std::string from = dir + "/" + name, to = dir + "/" + name.substr(old_prefix.size());
        if (rename(board_path_nofollow(from.c_str()).c_str(),
                   board_path_nofollow(to.c_str()).c_str()) == 0)
            printf("update: %s is back as it was before the update\n", to.c_str());
        remove(board_path_nofollow(from.c_str()).c_str());
    }
    for (const std::string &name : gone)
        remove(board_path_nofollow((dir + "/" + name).c_str()).c_str());
    if (!back.empty() || !gone.empty())
        (void)sync_dir_of(dir + "/.");
    for (const std::string &p : below)
        sweep_stage_files(p, depth - 1, undo);
}

std::string unhex(const char *s)
{
    std::string out;
    for (unsigned v; sscanf(s, "%2x", &v) == 1 && s[1] != '\0'; s += 2)
        out += static_cast<char>(v);
    return out;
}

}  // namespace

void update_recover()
{
    char line[PKG_BOARD_PATH_LEN * 2 + 16], digest[64] = "?", step[64] = "?";
    std::vector<std::string> added;
    FILE *f = fopen(board_path(UPDATE_JOURNAL).c_str(), "r");
    if (f != nullptr) {
        while (fgets(line, sizeof line, f) != nullptr) {
            line[strcspn(line, "\n")] = '\0';
            if (strncmp(line, "new ", 4) == 0)
                added.push_back(unhex(line + 4));
            else if (sscanf(line, "package %63s", digest) != 1)
                sscanf(line, "step %63[^\n]", step);
        }
        fclose(f);
    }
    // Once the install has begun and until the update is done, the files
    // go back as they were before it; a journal that says "done" only
    // lacks its cleaning up. With no journal at all, what a cut left of the
    // update's own files (the journal's next version among them) goes.
    const bool journal = f != nullptr;
    const bool done = strcmp(step, "done") == 0;
    const bool undo = journal && !done && strcmp(step, "stage") != 0;
    if (journal && done)
        printf("update: the update of package %s was done; what it kept for an undo is "
               "removed\n",
               digest);
    else if (journal)
        printf("update: the update of package %s was interrupted (step %s); %s, the package "
               "can be sent again\n",
               digest, step,
               undo ? "the files before it are back" : "the staged files are removed");
    if (undo) {
        std::vector<std::string> names;
        for (const std::string &t : added) {
            // Only a plain path in a writable folder is the update's own.
            if (pkgboard_check(&pkgboard_default(), 5, t.c_str(), 1, nullptr, nullptr, 0) == 0) {
                remove(board_path_nofollow(t.c_str()).c_str());
                names.push_back(t);
            }
        }
        (void)sync_dirs(names);
    }
    const PkgBoard &b = pkgboard_default();
    for (int i = 0; i < b.writable_count; ++i)
        sweep_stage_files(b.writable[i], 8, undo);
    if (!journal)
        return;
    journal_remove();
    if (!done)
        s_nUpdateState.store(UPDATE_STATE_INTERRUPTED, std::memory_order_release);
}

int updatearg_start(const char *path)
{
    if (appstate_get_updating() != 0)
        return -1;
    s_nUpdateState.store(0, std::memory_order_relaxed);
    s_szRefusal[0] = '\0';
    s_nRefusalCode = 0;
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

int updatearg_get_refusal(char *text, size_t len)
{
    if (updatearg_get_state() != 4) {
        if (len > 0)
            text[0] = '\0';
        return 0;
    }
    snprintf(text, len, "%s", s_szRefusal);
    return s_nRefusalCode;
}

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
        return board_system(REMOVE_SETTINGS.c_str());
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
