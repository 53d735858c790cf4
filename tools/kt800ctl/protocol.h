// The KT800 control protocol as the host sees it: command frames, the
// records that travel in them, and the direction report of the serial line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/env_fields.h"
#include "control/communicate.h"

namespace kt800ctl {

using Bytes = std::vector<uint8_t>;

// Exit codes, one per kind of failure.
enum Exit {
    EXIT_OK = 0,
    EXIT_USAGE = 2,      // refused argument
    EXIT_LINK = 3,       // the device cannot be reached
    EXIT_TIMEOUT = 4,    // no reply in time
    EXIT_BAD_REPLY = 5,  // a reply that is not what the query gets
    EXIT_REFUSED = 6,    // the device did not do what was asked
};

struct Error : std::runtime_error {
    Error(int code, const std::string &what) : std::runtime_error(what), code(code) {}
    int code;
};

constexpr uint8_t MAGIC = CMD_MAGIC;
constexpr size_t HEADER_LEN = CMD_HEADER_LEN;


constexpr uint32_t STATUS_UNKNOWN_QUERY = 10;

struct Frame {
    uint8_t cmd = 0;
    uint32_t status = 0;
    Bytes payload;
};

Bytes encode(uint8_t cmd, const Bytes &payload = {});
// A whole frame from its bytes; nullopt when they are not one.
std::optional<Frame> decode(const Bytes &bytes);

// Query 0x81.
struct Version {
    std::string firmware;    // "1.0.6"
    std::string build_date;  // "2021-03-02"
};
Version decode_version(const Frame &f);

// Queries 0x84, 0x85: the text up to its zero byte.
std::string decode_name(const Frame &f);

// A field of the AudioMic or AudioAEC record, by the name the settings file
// gives it; the device's own table. lo and hi are what the settings file
// keeps across a restart; a field that is not settable is carried by the
// command but not applied.
using Field = EnvField;
using Fields = EnvFields;
inline Fields mic_fields() { return ENV_MIC_FIELDS; }
inline Fields aec_fields() { return ENV_AEC_FIELDS; }
// A name as typed: with or without its type prefix, any case.
const Field *find_field(Fields fields, const std::string &name);
double field_value(const Field &f, const Bytes &record);
// Sets FIELD=VALUE in the record; throws Error(EXIT_USAGE) on a bad name or
// value.
void apply_assignment(Fields fields, Bytes &record, const std::string &text);

// Query 0x83.
struct SelfTest {
    int state = 0;  // 0 idle, 1 done, 2 running
    std::array<int, 8> level{};
};
SelfTest decode_selftest(const Frame &f);
const char *selftest_state_name(int state);

// The device reports levels only; the host judges the four microphones
// (channels 1 to 4) against one another. A level is 20 log10 of the mean
// sample magnitude: 0 silence, 60 a mean of 1000, 86 a full-scale sine.
constexpr int SELFTEST_QUIET_DB = 20;   // median below it: too quiet to judge
constexpr int SELFTEST_SPREAD_DB = 6;   // off the median by this: weak or strong
constexpr int SELFTEST_CLIP_DB = 84;    // at or above: clipping
struct MicVerdict {
    bool ok = true;
    std::string word;  // "ok", "weak", "strong", "silent", "clipping"
    int off_db = 0;    // level minus the median of the four
};
struct MicJudgement {
    bool judged = false;  // false: the room was too quiet to tell
    int median_db = 0;
    std::array<MicVerdict, 4> mic{};
};
MicJudgement judge_microphones(const SelfTest &t);
// What capture channel `channel` (1 to 8) carries: "microphone 1", ...
const char *selftest_channel_name(int channel);

const char *update_state_name(int state);

// The 22-byte direction report of the serial line.
constexpr size_t DIRECTION_LEN = 22;
struct Direction {
    std::array<int, 4> angle{};
    std::array<double, 4> level{};
};
bool is_direction(const Bytes &b);
Direction decode_direction(const Bytes &b);

// "aa 81 0 0", "AA:81", "0xaa,0x81", "aa810000": bytes; a token of one digit
// is one byte. Throws Error(EXIT_USAGE).
Bytes parse_hex(const std::string &text);
std::string to_hex(const Bytes &b);

// Takes reply frames and direction reports out of the serial byte stream,
// skipping what is neither.
class StreamParser {
public:
    void feed(const uint8_t *data, size_t n);
    // The next complete item, or empty.
    Bytes next();

private:
    Bytes buf_;
};

}  // namespace kt800ctl
