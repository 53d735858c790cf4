/*
 * Folds an append-only log of JSON lines into a picture of the running scenario, one poll at a
 * time. A poll reads the bytes added since the last one, hands each complete line to apply, which
 * updates truth_, and then lays the values of live.json over the result. The file's identity, the
 * read offset and the unfinished last line carry over between polls. Nothing is returned until a
 * "start" line has been seen. There is no lock, so calls on one follower must not overlap.
 */
#include "tools/kt800ctl/live_truth.h"

#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace kt800ctl::live {

namespace {

// Bytes of truth.jsonl read at one look: a board writes a few hundred a
// second, so a follower that starts late catches up in a few looks.
constexpr size_t kReadMax = 1 << 20;
// A live.json longer than this is cut, fails to parse and is ignored as a whole.
constexpr size_t kLiveMax = 1 << 16;

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

JsonPtr parse(const std::string &text) { return {json_loadb(text.data(), text.size(), 0, nullptr), json_decref}; }

// jansson returns null for a missing key or a null object, and null is not a number, so callers
// may pass on an unchecked lookup and get the fallback.
double number(const json_t *o, const char *key, double fallback)
{
    const json_t *v = json_object_get(o, key);
    return json_is_number(v) ? json_number_value(v) : fallback;
}

}  // namespace

TruthFollower::TruthFollower(std::string board_root) : root_(std::move(board_root)) {}

void TruthFollower::apply(const std::string &line)
{
    JsonPtr j = parse(line);
    if (!j || !json_is_object(j.get()))
        return;
    const char *kind = json_string_value(json_object_get(j.get(), "kind"));
    if (kind == nullptr)
        return;
    const std::string k = kind;
    if (k == "start") {
        // The index holds positions in the old talkers vector, so both are reset together. The
        // start line then goes on to the common part below, which takes its "t".
        truth_ = Truth{};
        index_.clear();
        started_ = true;
        const char *name = json_string_value(json_object_get(j.get(), "name"));
        truth_.name = name != nullptr ? name : "";
        truth_.duration = number(j.get(), "duration", 0);
        const char *who;
        json_t *t;
        json_object_foreach(json_object_get(j.get(), "talkers"), who, t)
        {
            Talker talker;
            talker.name = who;
            json_t *first = json_array_get(json_object_get(t, "places"), 0);
            talker.angle = number(first, "angle", 0);
            talker.distance = number(first, "distance", 0);
            // Stored before the push, the size is the place the talker is about to take: 0 for the
            // first.
            index_[who] = truth_.talkers.size();
            truth_.talkers.push_back(talker);
        }
    }
    if (!started_)
        return;
    // Time never runs backwards within a scenario: if live.json has already given 3.4, a line with
    // t 3.0 leaves 3.4.
    truth_.t = std::max(truth_.t, number(j.get(), "t", 0));
    Talker *who = nullptr;
    if (const char *name = json_string_value(json_object_get(j.get(), "who"))) {
        auto it = index_.find(name);
        if (it != index_.end())
            who = &truth_.talkers[it->second];
    }
    if (k == "talk" && who != nullptr) {
        who->talking = json_is_true(json_object_get(j.get(), "on"));
        // A talk line without a position leaves the talker where it was.
        who->angle = number(j.get(), "angle", who->angle);
        who->distance = number(j.get(), "distance", who->distance);
    } else if (k == "move" && who != nullptr) {
        who->angle = number(j.get(), "angle", who->angle);
        who->distance = number(j.get(), "distance", who->distance);
    } else if (k == "far_end") {
        truth_.far_end = json_is_true(json_object_get(j.get(), "on"));
    } else if (k == "end") {
        truth_.ended = true;
    }
}

// A file that cannot be read or parsed leaves the last values standing, while a parsed one without
// a level or mute clears that value.
void TruthFollower::read_live()
{
    int fd = open((root_ + "/live.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string text(kLiveMax, '\0');
    ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    if (n <= 0)
        return;
    text.resize(static_cast<size_t>(n));
    JsonPtr j = parse(text);
    if (!j || !json_is_object(j.get()))
        return;
    truth_.t = std::max(truth_.t, number(j.get(), "t", 0));
    const json_t *level = json_object_get(j.get(), "host_dbfs");
    truth_.host_dbfs = json_is_number(level) ? std::optional<double>(json_number_value(level)) : std::nullopt;
    const json_t *mute = json_object_get(json_object_get(j.get(), "speaker"), "mute");
    truth_.speaker_mute = json_is_integer(mute) && json_integer_value(mute) >= 0
                              ? std::optional<int>(static_cast<int>(json_integer_value(mute)))
                              : std::nullopt;
}

std::optional<Truth> TruthFollower::poll()
{
    const std::string path = root_ + "/truth.jsonl";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        started_ = false;
        inode_ = 0;
        return std::nullopt;
    }
    struct stat st {};
    fstat(fd, &st);
    // A new board on the root writes the file anew.
    if (st.st_ino != inode_ || st.st_dev != dev_ || st.st_size < offset_) {
        // A shrunken file counts as new even with the same inode. The leftover partial line must
        // go too, or it would be glued to the new file's first line.
        inode_ = st.st_ino;
        dev_ = st.st_dev;
        offset_ = 0;
        partial_.clear();
        started_ = false;
    }
    if (st.st_size > offset_) {
        std::string buf(std::min<size_t>(kReadMax, static_cast<size_t>(st.st_size - offset_)), '\0');
        ssize_t n = pread(fd, buf.data(), buf.size(), offset_);
        if (n > 0) {
            offset_ += n;
            // The read may end in the middle of a line. That tail stays in partial_ until a later
            // poll brings its newline.
            partial_.append(buf.data(), static_cast<size_t>(n));
            size_t from = 0;
            for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1)
                apply(partial_.substr(from, nl - from));
            partial_.erase(0, from);
        }
    }
    close(fd);
    if (!started_)
        return std::nullopt;
    read_live();
    return truth_;
}

}  // namespace kt800ctl::live
