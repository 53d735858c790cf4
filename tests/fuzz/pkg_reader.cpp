// Fuzz target: the update package reader on any bytes. The header read, the
// inspection walk with and without trust, and the update itself, signed and
// unsigned, with a hook that refuses every item naming a target, so that
// only temporary files in a scratch folder are ever written.
//
// The seeds in corpus/pkg_reader/ were made with kt800pkg and the
// development key (DK), from small files a (4 bytes), b (700 random bytes)
// and c (a one-line script):
//   build -o signed-three.pkg --version1 1.0.7 --version2 2021 -i type=1,file=a,text1=boot
//         -i type=10,file=c -i type=4,file=b,param=3 -k DK
//   build -o unsigned-two.pkg --model KORVAN -i type=3,file=a -i type=11,file=c
//   build -o signed-target.pkg -i type=5,file=c,target=/jffs2/launcher.sh -k DK
//   build -o other-model.pkg --model KT300 -i type=1,file=a -k DK
//   truncated.pkg: the first 1500 bytes of signed-three.pkg
//   trailing-bytes.pkg: unsigned-two.pkg and "junk after the trailer"
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_scratch.h"
#include "updatepkg/libqvupdate.h"

namespace {

std::string g_dir, g_pkg;
PkgKey g_keys[4];
int g_nkeys = 0;

int no_targets(const PkgItemHead *item) { return item->szTarget[0] != '\0' ? -100 : 0; }

volatile size_t g_sink;

// Reads every text handed over, which must be terminated.
int take(const char *path, const char *target, int, const char *text1, const char *text2, int)
{
    g_sink = strlen(path) + strlen(target) + strlen(text1) + strlen(text2);
    return 0;
}

void see_head(void *, const PkgHead *h)
{
    if (strlen(h->szModel) + strlen(h->szVerText1) + strlen(h->szVerText2) > 3 * 127)
        abort();
}

void see_item(void *, const PkgItemHead *it, int64_t, const uint8_t *)
{
    if (strlen(it->szTarget) > 127 || it->nDataSize < 1)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_dir = kt800fuzz::scratch_dir("kt800-fuzz-pkg");
    g_pkg = g_dir + "/pkg.bin";
    g_nkeys = libqvupk_read_keys(KT800_DEV_TRUST_KEYS, g_keys, 4);
    if (g_nkeys < 1)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(g_pkg.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();

    char t1[PKG_TEXT_LEN], t2[PKG_TEXT_LEN], model[PKG_TEXT_LEN];
    if (libqvupk_pkgversion(g_pkg.c_str(), t1, t2, model) == 0 &&
        (memchr(t1, 0, sizeof t1) == nullptr || memchr(model, 0, sizeof model) == nullptr))
        abort();

    const PkgTrust trust{g_keys, g_nkeys};
    PkgObserver obs{};
    obs.head = see_head;
    obs.item = see_item;
    // Any result will do here: what counts is how the reader gets there and
    // what it leaves behind.
    (void)libqvupk_inspect(g_pkg.c_str(), nullptr, &obs);
    (void)libqvupk_inspect(g_pkg.c_str(), &trust, &obs);

    const PkgCheck unsigned_check{nullptr, no_targets, nullptr, nullptr};
    (void)libqvupk_update_checked(g_pkg.c_str(), "KT800", g_dir.c_str(), take, &unsigned_check);
    const PkgCheck signed_check{&trust, no_targets, nullptr, nullptr};
    (void)libqvupk_update_checked(g_pkg.c_str(), "KT800", g_dir.c_str(), take, &signed_check);

    // One temporary file at a time, and none left behind.
    if (access((g_dir + "/updatetmp.bin").c_str(), F_OK) == 0 ||
        access((g_dir + "/updatetmp.sh").c_str(), F_OK) == 0)
        abort();
    return 0;
}
