// How kt800ctl shows what a device sends: numbers in their shortest exact
// form, and device text that may hold any bytes, safely for a terminal and
// for JSON.
#pragma once

#include <jansson.h>

#include <string>

#include "tools/kt800ctl/protocol.h"

namespace kt800ctl {

// The shortest decimal text that reads back as exactly this value, in its
// own type: 0.99f gives "0.99", not the 17 digits of the double it widens to.
std::string shortest(double v);
std::string shortest(float v);

// A float as the JSON real whose shortest text is shortest(v); null when it
// is not finite (JSON has no NaN).
json_t *json_float(float v);
// A double as a JSON real; null when it is not finite.
json_t *json_double(double v);

bool is_utf8(const std::string &bytes);

// For a terminal: valid UTF-8 stays as it is; control characters (C0, DEL,
// C1) and bytes that are not part of a valid UTF-8 sequence become \xHH per
// byte, and a backslash becomes \\, so the text reads back unambiguously.
std::string printable(const std::string &bytes);

// One JSON document, compact and ASCII only, as json_dumps with
// JSON_COMPACT | JSON_ENSURE_ASCII writes it, except that a real is written
// in its shortest exact form and that a string may hold any bytes (made by
// json_stringn_nocheck): a byte that is not part of a valid UTF-8 sequence
// is written as \u00XX, the character of the same number.
std::string dump_json(const json_t *j);

// A settings record as JSON: each field by name, a float as the float the
// device holds.
json_t *record_json(Fields fields, const Bytes &rec);

// One direction report as `watch --json` prints it: {"t", "angles",
// "levels"}, t in seconds rounded to the millisecond.
json_t *direction_json(double t, const Direction &d);

// A command-line number of seconds: "" when `text` is a number within
// [lo, hi], else why not.
std::string check_seconds(const std::string &text, double lo, double hi);

}  // namespace kt800ctl
