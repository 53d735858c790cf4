/*
 * Translates between the bytes of the control protocol and the host's types, and between those and
 * the text a user types or reads. A reply goes through decode() into a Frame, and the decoder for
 * its query then checks status and length before it picks out fields. On the serial line
 * StreamParser first cuts the byte stream into whole frames and direction reports. Input that does
 * not fit is thrown as Error, whose code tells a bad argument from a bad reply; decode() instead
 * returns nullopt.
 */
#include "tools/kt800ctl/protocol.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>

namespace kt800ctl {

namespace {

// Low byte first: 01 02 00 00 gives 0x0201, 513. The top byte is cast before the shift because a
// plain int would be shifted into its sign bit.
uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Status is tested before length, so a device that reports an error is not blamed for a short
// reply. The exact length is what lets the callers index the payload without further checks.
void need_payload(const Frame &f, size_t n, const char *what)
{
    if (f.status != 0)
        throw Error(EXIT_BAD_REPLY, std::string(what) + ": the device reports status " +
                                        std::to_string(f.status));
    if (f.payload.size() != n)
        throw Error(EXIT_BAD_REPLY, std::string(what) + ": reply of " +
                                        std::to_string(f.payload.size()) + " bytes, not " +
                                        std::to_string(n));
}

}  // namespace

// Header bytes after the length stay zero. The length has 16 bits, low byte first, so a payload of
// 300 bytes is written as 2C 01 and one above 65535 cannot be described.
Bytes encode(uint8_t cmd, const Bytes &payload)
{
    Bytes f(HEADER_LEN + payload.size(), 0);
    f[0] = MAGIC;
    f[1] = cmd;
    f[2] = static_cast<uint8_t>(payload.size());
    f[3] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + HEADER_LEN);
    return f;
}

std::optional<Frame> decode(const Bytes &b)
{
    if (b.size() < HEADER_LEN || b[0] != MAGIC)
        return std::nullopt;
    size_t len = b[2] | (b[3] << 8);
    // Extra bytes are refused just like missing ones: the input must be exactly one frame.
    if (b.size() != HEADER_LEN + len)
        return std::nullopt;
    Frame f;
    f.cmd = b[1];
    f.status = le32(&b[4]);
    f.payload.assign(b.begin() + HEADER_LEN, b.end());
    return f;
}

Version decode_version(const Frame &f)
{
    need_payload(f, 16, "version");
    // Both words pack their parts as 16, 8 and 8 bits from the top: 0x00010006 prints as 1.0.6,
    // and 0x07E50302 as 2021-03-02.
    uint32_t v = le32(&f.payload[0]);
    uint32_t d = le32(&f.payload[4]);
    char fw[32], date[32];
    snprintf(fw, sizeof fw, "%u.%u.%u", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    snprintf(date, sizeof date, "%04u-%02u-%02u", d >> 16, (d >> 8) & 0xFF, d & 0xFF);
    return {fw, date};
}

std::string decode_name(const Frame &f)
{
    if (f.status != 0 || f.payload.empty() || f.payload.size() > 32 || f.payload.back() != 0)
        throw Error(EXIT_BAD_REPLY, "name: not a zero-terminated name of at most 31 bytes");
    return std::string(f.payload.begin(), f.payload.end() - 1);
}

const Field *find_field(Fields fields, const std::string &name)
{
    std::string want = lower(name);
    for (const Field &f : fields) {
        std::string full = lower(f.name);
        // Drops a "by" prefix, or else the first letter, whatever it is: "byFoo" is also found as
        // "foo", and "fBar" as "bar". The table's names must not be empty, since substr(1) would
        // throw on one.
        std::string bare = full.substr(full.rfind("by", 0) == 0 ? 2 : 1);
        if (want == full || want == bare)
            return &f;
    }
    return nullptr;
}

double field_value(const Field &f, const Bytes &record)
{
    if (!f.is_float)
        return record.at(f.offset);
    // A float travels as its four bytes, low byte first; memcpy reinterprets the bits without
    // breaking the aliasing rules. 0x3F800000 comes out as 1.0.
    uint32_t bits = le32(&record.at(f.offset));
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// The record is changed only after every check on name and value has passed, so a refused
// assignment leaves it as it was.
void apply_assignment(Fields fields, Bytes &record, const std::string &text)
{
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw Error(EXIT_USAGE, "'" + text + "' is not FIELD=VALUE");
    std::string name = text.substr(0, eq);
    std::string value = text.substr(eq + 1);
    const Field *f = find_field(fields, name);
    if (f == nullptr) {
        std::string names;
        for (const Field &g : fields)
            names += (names.empty() ? "" : ", ") + std::string(g.name);
        throw Error(EXIT_USAGE, "no field '" + name + "' (fields: " + names + ")");
    }
    if (!f->settable())
        throw Error(EXIT_USAGE, std::string(f->name) +
                                    " is not set by this command: use 'volume up|down'");
    char *end = nullptr;
    double v = strtod(value.c_str(), &end);
    // strtod also accepts "inf" and "nan" and turns "1e999" into infinity, hence the isfinite
    // test. The end pointer catches trailing text such as "5x"; an empty value would otherwise
    // read as 0.
    if (value.empty() || end == nullptr || *end != '\0' || !std::isfinite(v))
        throw Error(EXIT_USAGE, std::string(f->name) + ": '" + value + "' is not a number");
    // Judged by value, not by spelling: "3.0" and "2e1" pass for a byte field, "3.5" does not.
    if (!f->is_float && v != std::floor(v))
        throw Error(EXIT_USAGE, std::string(f->name) + ": '" + value + "' is not a whole number");
    // The device takes any byte, but the settings file drops what is out of
    // these ranges at the next start.
    if (!f->allowed(v)) {
        std::ostringstream msg;
        msg << f->name << ": " << value << " is outside " << int(f->lo)
            << ((f->flags & ENV_FIELD_ENDS_ONLY) != 0 ? " or " : " to ") << int(f->hi);
        throw Error(EXIT_USAGE, msg.str());
    }
    if (f->is_float) {
        float fv = static_cast<float>(v);
        uint32_t bits;
        memcpy(&bits, &fv, sizeof bits);
        // Shifting writes the low byte first whatever the host's byte order: 1.0 is stored as 00
        // 00 80 3F.
        for (int i = 0; i < 4; ++i)
            record.at(f->offset + i) = static_cast<uint8_t>(bits >> (8 * i));
    } else {
        record.at(f->offset) = static_cast<uint8_t>(v);
    }
}

SelfTest decode_selftest(const Frame &f)
{
    // One state byte, one count byte and eight 16-bit levels make 18 bytes; the last four of the
    // 22 are not read.
    need_payload(f, 22, "self-test");
    if (f.payload[1] != 8)
        throw Error(EXIT_BAD_REPLY, "self-test: " + std::to_string(f.payload[1]) +
                                        " levels instead of 8");
    SelfTest t;
    t.state = f.payload[0];
    for (int i = 0; i < 8; ++i)
        t.level[i] = static_cast<int16_t>(f.payload[2 + 2 * i] | (f.payload[3 + 2 * i] << 8));
    return t;
}

const char *selftest_state_name(int state)
{
    switch (state) {
    case 0: return "idle";
    case 1: return "done";
    case 2: return "running";
    default: return "unknown";
    }
}

// Compares each microphone with the median of the four. Levels 38, 40, 43 and 60 give a median of
// (40 + 43) / 2 = 41 in whole numbers, so the offsets are -3, -1, 2 and 19, and only the last is
// "strong".
MicJudgement judge_microphones(const SelfTest &t)
{
    MicJudgement j;
    std::array<int, 4> sorted{t.level[0], t.level[1], t.level[2], t.level[3]};
    std::sort(sorted.begin(), sorted.end());
    // The middle two's mean: one bad microphone does not move it far.
    j.median_db = (sorted[1] + sorted[2]) / 2;
    j.judged = j.median_db >= SELFTEST_QUIET_DB;
    for (int i = 0; i < 4; ++i) {
        MicVerdict &v = j.mic[static_cast<size_t>(i)];
        v.off_db = t.level[static_cast<size_t>(i)] - j.median_db;
        // The order of the tests matters: clipping and silence are absolute and come before the
        // spread, so a level of 10 beside a median of 41 is "silent", not "weak". In a quiet room
        // ok stays true, so callers must look at judged as well.
        if (!j.judged) {
            v.word = "not judged";
        } else if (t.level[static_cast<size_t>(i)] >= SELFTEST_CLIP_DB) {
            v.ok = false;
            v.word = "clipping";
        } else if (t.level[static_cast<size_t>(i)] < SELFTEST_QUIET_DB) {
            v.ok = false;
            v.word = "silent";
        } else if (v.off_db <= -SELFTEST_SPREAD_DB) {
            v.ok = false;
            v.word = "weak";
        } else if (v.off_db >= SELFTEST_SPREAD_DB) {
            v.ok = false;
            v.word = "strong";
        } else {
            v.word = "ok";
        }
    }
    return j;
}

const char *selftest_channel_name(int channel)
{
    static const char *const names[] = {"microphone 1", "microphone 2", "microphone 3", "microphone 4",
                                        "reference 1",  "reference 2",  "line-in",      "auxiliary"};
    return channel >= 1 && channel <= 8 ? names[channel - 1] : "?";
}

const char *update_state_name(int state)
{
    switch (state) {
    case 0: return "idle";
    case 1: return "running";
    case 3: return "applied, reboot follows";
    case 4: return "failed";
    case 5: return "interrupted";
    default: return "unknown";
    }
}

bool is_direction(const Bytes &b)
{
    // The length is compared first, which keeps the indexing within bounds. Bytes 5 to 20, the
    // measured values, are not checked.
    return b.size() == DIRECTION_LEN && b[0] == 0x90 && b[1] == 0x0D && b[2] == 0x01 &&
           b[3] == 0x10 && b[4] == 0x00 && b[21] == 0xFF;
}

Direction decode_direction(const Bytes &b)
{
    if (!is_direction(b))
        throw Error(EXIT_BAD_REPLY, "not a direction report: " + to_hex(b));
    Direction d;
    for (int k = 0; k < 4; ++k) {
        // Four angles start at byte 5 and four levels at byte 13, each signed and low byte first.
        // Levels are in hundredths: D2 04 is 1234, which gives 12.34.
        d.angle[k] = static_cast<int16_t>(b[5 + 2 * k] | (b[6 + 2 * k] << 8));
        d.level[k] = static_cast<int16_t>(b[13 + 2 * k] | (b[14 + 2 * k] << 8)) / 100.0;
    }
    return d;
}

Bytes parse_hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    bool prefixed = false;
    // A token is one byte of one or two digits ("0", "aa", "0x5"), or bytes
    // of two digits each run together ("aa810000").
    auto flush = [&] {
        // Two separators in a row, as in "aa, 81", end an empty token, which is no error unless
        // "0x" came before it.
        if (digits.empty()) {
            if (prefixed)
                throw Error(EXIT_USAGE, "'0x' without digits");
            return;
        }
        if (digits.size() == 1)
            digits.insert(digits.begin(), '0');
        if (digits.size() % 2 != 0)
            throw Error(EXIT_USAGE, "odd number of hex digits in '" + digits + "'");
        for (size_t i = 0; i < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        digits.clear();
        prefixed = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // "0x" counts as a prefix only at the start of a token; elsewhere the 0 is a digit and the
        // x is refused.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            digits.empty() && !prefixed) {
            ++i;
            prefixed = true;
            continue;
        }
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c == ' ' || c == ':' || c == ',' || c == '-' || c == '\t')
            flush();
        else
            throw Error(EXIT_USAGE, std::string("not a hex digit: '") + c + "'");
    }
    // The last token has no separator after it to end it.
    flush();
    if (out.empty())
        throw Error(EXIT_USAGE, "no bytes given");
    return out;
}

std::string to_hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
        s += buf;
    }
    return s;
}

void StreamParser::feed(const uint8_t *data, size_t n) { buf_.insert(buf_.end(), data, data + n); }

// An empty result means more bytes are needed, and what has come so far stays in the buffer. After
// a feed(), call this until it returns empty, since one feed may complete several items.
Bytes StreamParser::next()
{
    for (;;) {
        while (!buf_.empty() && buf_[0] != MAGIC && buf_[0] != 0x90)
            buf_.erase(buf_.begin());
        if (buf_.empty())
            return {};
        size_t need;
        if (buf_[0] == MAGIC) {
            if (buf_.size() < HEADER_LEN)
                return {};
            need = HEADER_LEN + (buf_[2] | (buf_[3] << 8));
            // Without this limit a stray MAGIC byte could hold up the stream until as many as
            // 65535 payload bytes had come.
            if (need > 64) {  // no reply is that long: not a start byte
                buf_.erase(buf_.begin());
                continue;
            }
        } else {
            need = DIRECTION_LEN;
            // The fixed head of a report, as far as it has come.
            static const uint8_t head[] = {0x90, 0x0D, 0x01, 0x10, 0x00};
            // Comparing only what has arrived rejects a false start early: 90 0D waits for more,
            // while 90 55 loses its first byte at once.
            size_t k = std::min(buf_.size(), sizeof head);
            if (!std::equal(buf_.begin(), buf_.begin() + static_cast<long>(k), head)) {
                buf_.erase(buf_.begin());
                continue;
            }
        }
        if (buf_.size() < need)
            return {};
        Bytes item(buf_.begin(), buf_.begin() + static_cast<long>(need));
        // The closing 0xFF can be tested only now. Just one byte is dropped, because a real item
        // may begin inside these 22.
        if (item[0] == 0x90 && !is_direction(item)) {
            buf_.erase(buf_.begin());
            continue;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(need));
        return item;
    }
}

}  // namespace kt800ctl
