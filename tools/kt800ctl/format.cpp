/*
 * Turns device values into text and JSON. Strings go through utf8_seq, which tells well-formed
 * characters from stray bytes; is_utf8, printable and dump_string walk the text with it and differ
 * in what they do with each. Numbers go through shortest, and json_float chooses its double so
 * that the short text survives the widening until dump writes it. The functions that return a
 * json_t hand out a new reference, which the caller must release or pass on. No state is kept
 * between calls.
 */
#include "tools/kt800ctl/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kt800ctl {

namespace {

// to_chars without a precision gives the fewest digits that read back exactly in type T, whatever
// the locale. The longest double needs 24 characters, so the buffer cannot run out.
template <typename T>
std::string shortest_of(T v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF) with its code point, or 0.
size_t utf8_seq(const unsigned char *p, size_t n, uint32_t *cp)
{
    // The first byte is read at once, so n must be at least 1. *cp is set only when the result is
    // not 0.
    unsigned char b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        // The narrowed second-byte ranges enforce the standard's limits: after E0, a byte below A0
        // would be an overlong form of something under U+0800, and after ED, a byte above 9F would
        // make a surrogate. F0 and F4 below are bounded likewise, to U+10000 and U+10FFFF.
        if (b == 0xE0)
            lo = 0xA0;
        if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // The length comes first in this test so that p[1] is not read when the text ends after the
    // lead byte.
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    // The mask keeps the lead byte's data bits. For E2 82 AC, len is 3 and the mask 0F: c goes
    // from 2 to 0x82 to 0x20AC, the euro sign.
    uint32_t c = b & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    *cp = c;
    return len;
}

void hex_escape(std::string &out, const char *form, unsigned v)
{
    char buf[16];
    snprintf(buf, sizeof buf, form, v);
    out += buf;
}

void dump_string(std::string &out, const char *s, size_t n)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    out += '"';
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t len = utf8_seq(p + i, n - i, &cp);
        if (len == 0) {
            hex_escape(out, "\\u%04X", p[i]);
            ++i;
            continue;
        }
        // i moves on before the switch because the cases there continue the for loop directly, and
        // that loop has no step of its own.
        i += len;
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp < 0x20) {
            hex_escape(out, "\\u%04X", cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            hex_escape(out, "\\u%04X", cp);
        } else {
            cp -= 0x10000;
            hex_escape(out, "\\u%04X", 0xD800 | (cp >> 10));
            hex_escape(out, "\\u%04X", 0xDC00 | (cp & 0x3FF));
        }
    }
    out += '"';
}

void dump(std::string &out, const json_t *j)
{
    switch (json_typeof(j)) {
    case JSON_OBJECT: {
        out += '{';
        const char *key;
        json_t *v;
        bool first = true;
        // const_cast: the iteration only reads.
        json_object_foreach(const_cast<json_t *>(j), key, v) {
            if (!first)
                out += ',';
            first = false;
            // A key ends at its first NUL, unlike a string value, which brings its own length and
            // may contain NUL bytes.
            dump_string(out, key, strlen(key));
            out += ':';
            dump(out, v);
        }
        out += '}';
        break;
    }
    case JSON_ARRAY: {
        out += '[';
        for (size_t i = 0; i < json_array_size(j); ++i) {
            if (i)
                out += ',';
            dump(out, json_array_get(j, i));
        }
        out += ']';
        break;
    }
    case JSON_STRING: dump_string(out, json_string_value(j), json_string_length(j)); break;
    case JSON_INTEGER: out += std::to_string(json_integer_value(j)); break;
    case JSON_REAL: {
        std::string s = shortest(json_real_value(j));
        // A real stays a real for the reader: 32.0, not 32.
        if (s.find_first_of(".e") == std::string::npos)
            s += ".0";
        out += s;
        break;
    }
    case JSON_TRUE: out += "true"; break;
    case JSON_FALSE: out += "false"; break;
    case JSON_NULL: out += "null"; break;
    }
}

}  // namespace

std::string shortest(double v) { return shortest_of(v); }
std::string shortest(float v) { return shortest_of(v); }

json_t *json_float(float v)
{
    if (!std::isfinite(v))
        return json_null();
    // The double nearest to the float's shortest text: its own shortest text
    // is that same text.
    return json_real(strtod(shortest(v).c_str(), nullptr));
}

json_t *json_double(double v) { return std::isfinite(v) ? json_real(v) : json_null(); }

bool is_utf8(const std::string &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t len = utf8_seq(p + i, bytes.size() - i, &cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string printable(const std::string &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t len = utf8_seq(p + i, bytes.size() - i, &cp);
        // A control character can be two bytes long: U+0085 is C2 85 and comes out as \xc2\x85.
        // With len 0 just the one bad byte is escaped.
        if (len == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            for (size_t k = 0; k < (len ? len : 1); ++k)
                hex_escape(out, "\\x%02x", p[i + k]);
            i += len ? len : 1;
            continue;
        }
        if (cp == '\\')
            out += "\\\\";
        else
            out.append(bytes, i, len);
        i += len;
    }
    return out;
}

std::string dump_json(const json_t *j)
{
    std::string out;
    dump(out, j);
    return out;
}

json_t *record_json(Fields fields, const Bytes &rec)
{
    json_t *j = json_object();
    for (const Field &f : fields) {
        double v = field_value(f, rec);
        // field_value gives a double for both kinds of field. Narrowing back to float lets
        // json_float find the short text; the integer cast drops any fraction.
        json_object_set_new(j, f.name, f.is_float ? json_float(static_cast<float>(v))
                                                  : json_integer(static_cast<json_int_t>(v)));
    }
    return j;
}

json_t *direction_json(double t, const Direction &d)
{
    json_t *a = json_array(), *l = json_array();
    for (int k = 0; k < 4; ++k) {
        json_array_append_new(a, json_integer(d.angle[k]));
        json_array_append_new(l, json_double(d.level[k]));
    }
    json_t *j = json_object();
    // For example, 1.23456 becomes 1234.56, rounds to 1235 and is stored as 1.235.
    json_object_set_new(j, "t", json_double(std::round(t * 1000) / 1000));
    json_object_set_new(j, "angles", a);
    json_object_set_new(j, "levels", l);
    return j;
}

std::string check_seconds(const std::string &text, double lo, double hi)
{
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the terminating NUL as it does
    // after a full number. In "5x" it stops at the x. strtod also accepts "inf" and "nan", and a
    // NaN would pass both range comparisons, hence isfinite.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return "'" + text + "' is not a number of seconds from " + shortest(lo) + " to " +
               shortest(hi);
    return "";
}

}  // namespace kt800ctl
