/* An instruction counter for qemu-user's TCG plugin interface:
 *
 *   qemu-aarch64 -d plugin -D count.log -plugin build/default/lib/libkt800_insn_count.so ./program ...
 *
 * writes "insns: N" (the guest instructions the program executed) to qemu's
 * log when the program exits: -d plugin lets plugins write there, -D names the
 * file (standard error without it). Every
 * translated block adds its instruction count to one counter each time it
 * runs, inline in the generated code, so that counting costs little. A block
 * left early (a fault, a system call in the middle) still counts whole; one
 * counter serves every guest thread, without atomics: count single-threaded
 * programs (bench/board-cost runs board_cost_work).
 *
 * The few calls of the plugin interface it uses are declared here as QEMU's
 * documentation gives them (the header does not ship with Debian's
 * qemu-user); qemu resolves them in its own executable when it loads us. */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define KT800_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
/* What qemu tells a plugin at install; not looked at here. */
struct qemu_info_t;

enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
void qemu_plugin_outs(const char *string);

/* The interface version this plugin was written against: the first, which
 * qemu 7.2 speaks. */
KT800_EXPORT int qemu_plugin_version = 1;

static uint64_t s_insns;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &s_insns, qemu_plugin_tb_n_insns(tb));
}

static void on_exit(qemu_plugin_id_t id, void *userdata)
{
    char line[64];
    (void)id;
    (void)userdata;
    snprintf(line, sizeof line, "insns: %" PRIu64 "\n", s_insns);
    qemu_plugin_outs(line);
}

KT800_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    (void)argv;
    if (argc != 0) {
        qemu_plugin_outs("kt800_insn_count: takes no arguments\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit, NULL);
    return 0;
}
