/*
 * Builds, signs, inspects and checks update packages, and makes and reads the Ed25519 keys that
 * sign them. A plan, read from a manifest or put together from parsed item strings, goes to
 * build_package, which scans every item file before it writes the output through a hashing Writer
 * into a part file. inspect_package has the package library walk a package and gathers its
 * callbacks into a Report; sign_package, verify_package and the two report writers work from that
 * Report. Unusable input, files and keys are thrown as Error, while defects of a package come back
 * as result codes. libsodium must be started before keys or signatures are handled.
 */
#include "tools/kt800pkg/pkgtool.h"

#include <fcntl.h>
#include <jansson.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "board/board_files.h"
#include "updatepkg/libqvupdate.h"
#include "updatepkg/md5enc.h"

namespace kt800pkg {

namespace {

// Chunk size for scanning, packing and signing, so memory use does not grow with the size of an
// item or package.
constexpr size_t COPY_LEN = 64 * 1024;

// Through the package library's path map, so that the tool's own files and
// the library's are found alike.
std::string host(const std::string &path)
{
    char out[PATH_MAX];
    libqvupk_host_path(path.c_str(), out, sizeof out);
    return out;
}

// sodium_init returns 1 when the library is already running, and only a negative value is a
// failure, so calling this again on a nested path does no harm.
void need_sodium()
{
    if (sodium_init() < 0)
        throw Error("libsodium cannot start");
}

std::string errno_text() { return strerror(errno); }

// Every byte written up to the end of the trailer also goes into the
// signature's hash, when there is one.
class Writer {
public:
    Writer(const std::string &path, crypto_sign_ed25519ph_state *sign)
        : path_(path), out_(host(path), std::ios::binary | std::ios::trunc), sign_(sign)
    {
        if (!out_)
            throw Error("cannot create " + path + ": " + errno_text());
    }
    // Writes first and hashes afterwards, so the hash covers just what the stream accepted.
    // `hashed` is false for the signature record, which cannot cover itself.
    void write(const void *data, size_t len, bool hashed = true)
    {
        out_.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
        if (!out_)
            throw Error("cannot write " + path_);
        if (hashed && sign_ != nullptr)
            crypto_sign_ed25519ph_update(sign_, static_cast<const unsigned char *>(data), len);
    }
    // The stream buffers, so a full disk may show up only here. Call it before PartFile::commit,
    // or a truncated file could be renamed into place.
    void close()
    {
        out_.close();
        if (!out_)
            throw Error("cannot write " + path_);
    }

private:
    std::string path_;
    std::ofstream out_;
    crypto_sign_ed25519ph_state *sign_;
};

// A file that takes the place of `out` only once it is complete.
class PartFile {
public:
    // Nothing is created yet; the Writer opened on path() does that. Declare the PartFile before
    // its Writer, so that on an exception the Writer closes the file before this object removes
    // it.
    explicit PartFile(const std::string &out) : out_(out), part_(out + ".part") {}
    ~PartFile()
    {
        // Runs on every exit without a successful commit, exceptions included, so a failed build
        // leaves an existing `out` as it was.
        if (!done_)
            ::remove(host(part_).c_str());
    }
    const std::string &path() const { return part_; }
    void commit()
    {
        // rename replaces an existing `out` in one step, so a reader sees either the old file or
        // the whole new one.
        if (::rename(host(part_).c_str(), host(out_).c_str()) != 0)
            throw Error("cannot write " + out_ + ": " + errno_text());
        done_ = true;
    }

private:
    std::string out_, part_;
    bool done_ = false;
};

// Ends the hash and writes the signature record after the trailer. The state is used up by the
// final call, so every byte to be covered must have gone through the Writer before this.
void append_signature(Writer &w, crypto_sign_ed25519ph_state *state, const SecretKey &key)
{
    PkgSign s{};
    s.nSize = sizeof s;
    s.nMagic = PKG_SIGN_MAGIC;
    // The public key is taken from the secret key itself, so the record names the key that really
    // signed.
    const PublicKey pk = key.public_key();
    memcpy(s.abyPublicKey, pk.data(), pk.size());
    if (crypto_sign_ed25519ph_final_create(state, s.abySignature, nullptr, key.data()) != 0)
        throw Error("signing failed");
    w.write(&s, sizeof s, false);
}

void put_text(char *field, const std::string &text, const std::string &what)
{
    // One byte is kept for the terminating zero: a text of PKG_TEXT_LEN - 1 bytes fits, one of
    // PKG_TEXT_LEN does not.
    if (text.size() >= static_cast<size_t>(PKG_TEXT_LEN))
        throw Error(what + " is longer than " + std::to_string(PKG_TEXT_LEN - 1) + " bytes");
    // The fields are read back as C strings, as in inspect_package, so a text with a zero inside
    // would come back cut short.
    if (text.find('\0') != std::string::npos)
        throw Error(what + " holds a zero byte");
    // The whole field is cleared before the copy and scrambled after it, padding included, so no
    // leftover bytes reach the package and equal texts start from equal fields.
    memset(field, 0, PKG_TEXT_LEN);
    memcpy(field, text.data(), text.size());
    libqvupk_scramble(field, PKG_TEXT_LEN);
}

// What the first pass learns about an item; copy_item holds the second pass to it.
struct ItemData {
    int32_t size;
    std::array<uint8_t, 16> md5;
};

// Size and digest of an item's file, read before its header is written.
ItemData scan_item(const std::string &file, int index)
{
    std::ifstream in(host(file), std::ios::binary);
    if (!in)
        throw Error("item " + std::to_string(index) + ": cannot read " + file);
    MD5Context ctx;
    libqvupk_MD5Init(&ctx);
    std::vector<char> buf(COPY_LEN);
    int64_t total = 0;
    // The last read is usually short and sets eof and fail, yet gcount still gives its bytes. A
    // file of 70000 bytes comes as 65536 and then 4464, after which the loop ends; an exact
    // multiple of COPY_LEN adds one harmless read of 0 bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        libqvupk_MD5Update(&ctx, buf.data(), static_cast<uint32_t>(n));
        total += n;
        // The item header holds the size as int32_t, so the limit is 2147483647 bytes. Checking
        // inside the loop stops a huge file early, and the 64-bit total cannot overflow first.
        if (total > INT32_MAX)
            throw Error("item " + std::to_string(index) + ": " + file + " is larger than 2 GiB");
    }
    if (in.bad())
        throw Error("item " + std::to_string(index) + ": cannot read " + file);
    if (total == 0)
        throw Error("item " + std::to_string(index) + ": " + file + " is empty");
    ItemData d{static_cast<int32_t>(total), {}};
    libqvupk_MD5Final(&ctx, d.md5.data());
    return d;
}

// Second pass over an item, after its header with size and digest has been written. The data is
// hashed again while it is copied, so the header cannot go out with data that it does not
// describe.
void copy_item(Writer &w, const std::string &file, const ItemData &d, int index)
{
    std::ifstream in(host(file), std::ios::binary);
    MD5Context ctx;
    libqvupk_MD5Init(&ctx);
    std::vector<char> buf(COPY_LEN);
    int64_t left = d.size;
    // A file that has vanished or become shorter ends the loop with `left` above 0, so a failed
    // open needs no check of its own: it ends in the same error as a changed file.
    while (left > 0 && in) {
        in.read(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(left, COPY_LEN)));
        const auto n = in.gcount();
        w.write(buf.data(), static_cast<size_t>(n));
        libqvupk_MD5Update(&ctx, buf.data(), static_cast<uint32_t>(n));
        left -= n;
    }
    std::array<uint8_t, 16> md5;
    libqvupk_MD5Final(&ctx, md5.data());
    if (left != 0 || md5 != d.md5)
        throw Error("item " + std::to_string(index) + ": " + file + " changed while it was packed");
}

// Takes a whole decimal number with an optional minus sign. from_chars skips no blanks and accepts
// no plus sign, so " 5" and "+5" are refused.
int32_t parse_int32(const std::string &text, const std::string &what)
{
    long long v = 0;
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    // Each test catches a different input: "abc" sets ec, "12x" stops before `end`, and 2147483648
    // fits a long long but not an int32_t.
    if (ec != std::errc() || p != end || text.empty() || v < INT32_MIN || v > INT32_MAX)
        throw Error(what + ": not a 32-bit number: \"" + text + "\"");
    return static_cast<int32_t>(v);
}

// Returns an empty vector for text that is not pure hex or has an odd length, so callers must
// check the size of the result.
std::vector<uint8_t> parse_hex(const std::string &text)
{
    std::vector<uint8_t> out(text.size() / 2);
    if (text.size() % 2 != 0 ||
        sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, nullptr,
                       nullptr) != 0)
        return {};
    return out;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(host(path), std::ios::binary);
    if (!in)
        throw Error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the first line of exactly two characters per byte, so a 64-byte key needs 128. Blank
// lines, # comments and lines of another length are passed over. Only the length is tested here;
// whether the characters are hex is left to the caller.
std::string key_line(const std::string &path, size_t bytes)
{
    std::istringstream lines(file_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        // Trailing blanks and the \r of CRLF files would otherwise spoil the length test below.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line.size() == 2 * bytes)
            return line;
    }
    throw Error(path + ": no key in it");
}

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

// Takes over a new reference, and a null one is fine, since unique_ptr then calls no deleter.
// Never wrap what json_object_get returns: that reference is borrowed and would be released twice.
JsonPtr json_own(json_t *j) { return JsonPtr(j, &json_decref); }

// A missing field gives an empty text, the same as a field set to "". Any other JSON type is an
// error, null included.
std::string json_text(json_t *obj, const char *key, const std::string &where)
{
    json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return {};
    if (!json_is_string(v))
        throw Error(where + ": \"" + key + "\" must be a string");
    return json_string_value(v);
}

// Refuses unknown fields, so that a misspelt optional one, say "parm" for "param", is reported
// instead of silently leaving the default in place.
void check_keys(json_t *obj, std::initializer_list<const char *> allowed, const std::string &where)
{
    const char *key;
    json_t *value;
    json_object_foreach(obj, key, value)
    {
        (void)value;
        bool known = false;
        for (const char *a : allowed)
            known = known || strcmp(a, key) == 0;
        if (!known)
            throw Error(where + ": unknown field \"" + key + "\"");
    }
}

// Package texts need not be UTF-8; such a text goes to JSON with its odd
// bytes as \xNN.
json_t *json_any_text(const std::string &text)
{
    // json_stringn returns null for bytes that are not valid UTF-8, and that selects the escaped
    // form below. Valid UTF-8 passes unchanged.
    if (json_t *j = json_stringn(text.data(), text.size()))
        return j;
    std::string esc;
    // Only bytes from 0x80 up are rewritten: the bytes 41 ff become the five characters A\xff. The
    // result is pure ASCII, so the second json_stringn does not fail on its encoding.
    for (unsigned char c : text) {
        char hex[8];
        if (c < 0x80) {
            esc += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            esc += hex;
        }
    }
    return json_stringn(esc.data(), esc.size());
}

// Makes a package text printable on one line. Quotes and backslashes are escaped too, so the
// closing quote is unmistakable and a literal \x in the text cannot pass for an escape: a"b prints
// as "a\x22b".
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string sign_state(const Report &r)
{
    if (!r.sign.present)
        return "none";
    // Unknown key and trailing bytes have their own wording, since neither means that the
    // signature itself failed; every other non-zero code is shown as a bad signature.
    switch (r.sign.result) {
    case 0:
        return r.trust_given ? "valid, trusted key" : "valid (key not checked against a trust list)";
    case PKG_ERR_UNTRUSTED:
        return "valid, but by an unknown key";
    case PKG_ERR_TRAILING:
        return "bytes after it";
    default:
        return "bad signature";
    }
}

}  // namespace

SecretKey::SecretKey() { bytes_.fill(0); }
// Each copy wipes its own bytes when it goes, so passing a SecretKey by value leaves no readable
// key behind in that object.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
SecretKey::SecretKey(const SecretKey &other) = default;
SecretKey &SecretKey::operator=(const SecretKey &other) = default;

PublicKey SecretKey::public_key() const
{
    // libsodium's 64-byte secret key is the 32-byte seed followed by the public key, so this only
    // copies the second half and does not check that the halves match. read_secret_key does that
    // check.
    PublicKey pk;
    crypto_sign_ed25519_sk_to_pk(pk.data(), bytes_.data());
    return pk;
}

std::string to_hex(const uint8_t *data, size_t len)
{
    // sodium_bin2hex also writes a terminating zero and needs room for it: 32 bytes take a buffer
    // of 65, and pop_back leaves 64 digits.
    std::string out(2 * len + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, len);
    out.pop_back();
    return out;
}

namespace {

// A new key file (an existing one only with `force`), written whole or
// removed again.
void write_key_file(const std::string &path, std::string *text, mode_t mode, bool force)
{
    // O_EXCL makes the existence test and the creation one step, so a file that appears after
    // keygen's own check is still not overwritten. With `force`, O_TRUNC empties the old file
    // instead.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
    const int fd = open(host(path).c_str(), flags, mode);
    if (fd < 0) {
        if (errno == EEXIST)
            throw Error(path + " exists (--force replaces it)");
        throw Error("cannot create " + path + ": " + errno_text());
    }
    // An existing file replaced with --force keeps its old mode otherwise.
    const bool ok = fchmod(fd, mode) == 0 &&
                    ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
    // The caller's string is wiped in place, which is why it comes as a pointer. This happens
    // before the result is looked at, so a failed write leaves no key text in it either.
    sodium_memzero(text->data(), text->size());
    if (::close(fd) != 0 || !ok) {
        ::remove(host(path).c_str());
        throw Error("cannot write " + path);
    }
}

}  // namespace

void keygen(const std::string &secret_path, const std::string &public_path, bool force)
{
    need_sodium();
    // Neither file is touched unless both can be made: a public key must
    // not be replaced under a secret key that stays, nor the other way.
    if (!force)
        for (const std::string &p : {secret_path, public_path})
            if (access(host(p).c_str(), F_OK) == 0)
                throw Error(p + " exists (--force replaces it)");
    // For the secret key a SecretKey is used rather than a plain buffer, so that it is wiped on
    // every way out.
    PublicKey pk;
    SecretKey sk;
    crypto_sign_ed25519_keypair(pk.data(), sk.data());

    std::string secret = "# kt800pkg Ed25519 secret key: keep it private\n" +
                         to_hex(sk.data(), 64) + "\n";
    write_key_file(secret_path, &secret, 0600, force);
    std::string pub = "# kt800pkg Ed25519 public key\n" + to_hex(pk.data(), pk.size()) + "\n";
    // The secret file is already in place here, so a failure on the public one has to undo it
    // before the error goes on.
    try {
        write_key_file(public_path, &pub, 0644, force);
    } catch (const Error &) {
        // A secret key without its public half is of no use to anyone.
        ::remove(host(secret_path).c_str());
        throw;
    }
}

SecretKey read_secret_key(const std::string &path)
{
    need_sodium();
    std::string line = key_line(path, 64);
    std::vector<uint8_t> raw = parse_hex(line);
    // The hex text is as secret as the key, so it is wiped as soon as it is decoded, before
    // anything can throw.
    sodium_memzero(line.data(), line.size());
    // key_line has already ensured 128 characters, so another size here means that some of them
    // were not hex digits.
    if (raw.size() != 64)
        throw Error(path + ": not a secret key");
    SecretKey sk;
    memcpy(sk.data(), raw.data(), 64);
    sodium_memzero(raw.data(), raw.size());
    // The public half is stored beside the seed; a file whose halves
    // disagree would sign with one key and name another.
    PublicKey pk;
    SecretKey again;
    uint8_t seed[32];
    // Derives the public key afresh from the seed and compares it with the stored half. `again` is
    // only there because the call must write a secret key somewhere; its destructor wipes it.
    crypto_sign_ed25519_sk_to_seed(seed, sk.data());
    crypto_sign_ed25519_seed_keypair(pk.data(), again.data(), seed);
    sodium_memzero(seed, sizeof seed);
    if (pk != sk.public_key())
        throw Error(path + ": damaged secret key");
    return sk;
}

std::vector<PublicKey> read_public_keys(const std::string &path)
{
    PkgKey keys[64];
    const int n = libqvupk_read_keys(path.c_str(), keys, 64);
    // A negative count means that the file could not be read, while 0 means it was read but held
    // no key. Both are errors, so the returned list is never empty.
    if (n < 0)
        throw Error("cannot read " + path);
    if (n == 0)
        throw Error(path + ": no public key in it");
    std::vector<PublicKey> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        memcpy(out[static_cast<size_t>(i)].data(), keys[i].aby, 32);
    return out;
}

// Parses an item given as one string, such as type=5,file=a.bin,target=/x. Commas separate the
// fields, so a value cannot contain one. If a field is repeated, the last one wins.
ItemPlan parse_item(const std::string &text)
{
    ItemPlan item;
    bool has_type = false;
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) {
        // Only the first = splits, so file=a=b.bin names the file a=b.bin.
        const auto eq = part.find('=');
        if (eq == std::string::npos)
            throw Error("item \"" + text + "\": \"" + part + "\" is not NAME=VALUE");
        const std::string name = part.substr(0, eq), value = part.substr(eq + 1);
        if (name == "type") {
            item.type = parse_int32(value, "item type");
            has_type = true;
        } else if (name == "file") {
            item.file = value;
        } else if (name == "target") {
            item.target = value;
        } else if (name == "text1") {
            item.text1 = value;
        } else if (name == "text2") {
            item.text2 = value;
        } else if (name == "param") {
            item.param = parse_int32(value, "item param");
        } else {
            throw Error("item \"" + text + "\": unknown field \"" + name + "\"");
        }
    }
    // The type needs a flag of its own because any number, 0 included, parses as one; for the
    // file, an empty name already tells that it is missing.
    if (!has_type || item.file.empty())
        throw Error("item \"" + text + "\": needs type= and file=");
    return item;
}

PackagePlan read_manifest(const std::string &path)
{
    json_error_t err;
    // Without JSON_REJECT_DUPLICATES the last of two equal fields would win unnoticed.
    JsonPtr root = json_own(json_load_file(host(path).c_str(), JSON_REJECT_DUPLICATES, &err));
    // A file that cannot be opened has no line to point at.
    if (!root && err.line < 1)
        throw Error(std::string("manifest: ") + err.text);
    if (!root)
        throw Error(path + ":" + std::to_string(err.line) + ":" + std::to_string(err.column) + ": " + err.text);
    if (!json_is_object(root.get()))
        throw Error(path + ": the manifest must be a JSON object");
    // The fields are checked before any is read. All four are optional here: without "items" the
    // loop below does not run, and build_package refuses the empty plan.
    check_keys(root.get(), {"model", "version1", "version2", "items"}, path);
    PackagePlan plan;
    plan.model = json_text(root.get(), "model", path);
    plan.version1 = json_text(root.get(), "version1", path);
    plan.version2 = json_text(root.get(), "version2", path);
    json_t *items = json_object_get(root.get(), "items");
    if (items != nullptr && !json_is_array(items))
        throw Error(path + ": \"items\" must be an array");
    const auto slash = path.rfind('/');
    // Keeps the slash, so relative item files are found beside the manifest and not in the working
    // directory: for rel/m.json, "fw.bin" becomes rel/fw.bin. Without a slash in the path they
    // stay as written.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    size_t i;
    json_t *obj;
    json_array_foreach(items, i, obj)
    {
        const std::string where = path + ": item " + std::to_string(i);
        if (!json_is_object(obj))
            throw Error(where + " must be an object");
        check_keys(obj, {"type", "file", "target", "text1", "text2", "param"}, where);
        ItemPlan item;
        json_t *type = json_object_get(obj, "type");
        json_t *param = json_object_get(obj, "param");
        // json_is_integer is false for a null pointer, so this also catches a missing "type".
        if (!json_is_integer(type) || (param != nullptr && !json_is_integer(param)))
            throw Error(where + ": \"type\" (and \"param\") must be integers");
        // JSON integers are 64 bits wide; going through text reuses the range check of parse_int32
        // instead of cutting the value down silently.
        item.type = parse_int32(std::to_string(json_integer_value(type)), where + " type");
        if (param != nullptr)
            item.param = parse_int32(std::to_string(json_integer_value(param)), where + " param");
        item.file = json_text(obj, "file", where);
        if (item.file.empty())
            throw Error(where + ": needs \"file\"");
        if (item.file[0] != '/')
            item.file = dir + item.file;
        item.target = json_text(obj, "target", where);
        item.text1 = json_text(obj, "text1", where);
        item.text2 = json_text(obj, "text2", where);
        plan.items.push_back(item);
    }
    return plan;
}

void build_package(const PackagePlan &plan, const std::string &out, const SecretKey *key)
{
    // Works in two passes. The first checks all texts and scans all files, filling every header in
    // memory; only then is the output created. A text that is too long or a file that cannot be
    // read therefore fails before anything is written.
    need_sodium();
    if (plan.items.empty())
        throw Error("a package needs at least one item");
    PkgHead head{};
    head.nSize = sizeof head;
    head.nMagic = PKG_HEAD_MAGIC;
    put_text(head.szVerText1, plan.version1, "version1");
    put_text(head.szVerText2, plan.version2, "version2");
    put_text(head.szModel, plan.model, "model");
    if (plan.items.size() > INT32_MAX)
        throw Error("too many items");
    head.nItemCount = static_cast<int32_t>(plan.items.size());

    std::vector<PkgItemHead> heads(plan.items.size());
    std::vector<ItemData> data;
    // An item's header precedes its data and holds the data's size and MD5, so both must be known
    // before the first byte of the item is written.
    for (size_t i = 0; i < plan.items.size(); ++i) {
        const ItemPlan &s = plan.items[i];
        const std::string what = "item " + std::to_string(i);
        data.push_back(scan_item(s.file, static_cast<int>(i)));
        PkgItemHead &it = heads[i];
        it.nSize = sizeof it;
        it.nMagic = PKG_ITEM_MAGIC;
        it.nIndex = static_cast<int32_t>(i);
        it.nType = s.type;
        it.nParam = s.param;
        put_text(it.szText1, s.text1, what + " text1");
        put_text(it.szText2, s.text2, what + " text2");
        put_text(it.szTarget, s.target, what + " target");
        memcpy(it.abyMd5, data.back().md5.data(), 16);
        it.nDataSize = data.back().size;
    }

    crypto_sign_ed25519ph_state state;
    // The state is set up even without a key, but then the Writer gets a null pointer and hashes
    // nothing.
    crypto_sign_ed25519ph_init(&state);
    PartFile part(out);
    Writer w(part.path(), key != nullptr ? &state : nullptr);
    w.write(&head, sizeof head);
    for (size_t i = 0; i < plan.items.size(); ++i) {
        w.write(&heads[i], sizeof heads[i]);
        copy_item(w, plan.items[i].file, data[i], static_cast<int>(i));
    }
    // The trailer is still hashed, so a signature covers everything from the first header byte to
    // the last trailer byte.
    PkgTail tail{};
    tail.nSize = sizeof tail;
    tail.nMagic = PKG_TAIL_MAGIC;
    w.write(&tail, sizeof tail);
    if (key != nullptr)
        append_signature(w, &state, *key);
    w.close();
    part.commit();
}

void sign_package(const std::string &in, const std::string &out, const SecretKey &key,
                  bool require_valid)
{
    // Only the position of the trailer and the digest result matter here, so no trust list is
    // given. This call also starts libsodium for the signing below.
    const Report r = inspect_package(in, nullptr);
    if (!r.tail_found)
        throw Error(in + ": cannot sign: " + describe_result(r.result));
    // A digest mismatch stops signing only when the caller asks for that. Other defects do not
    // matter here as long as the trailer was found.
    if (require_valid && r.result == PKG_ERR_DIGEST)
        throw Error(in + ": cannot sign: " + describe_result(r.result));

    // Copies up to and including the trailer. An earlier signature and any bytes after it are
    // dropped, so signing again replaces the old signature and does not add a second.
    const int64_t signed_len = r.tail_offset + static_cast<int64_t>(sizeof(PkgTail));
    std::ifstream src(host(in), std::ios::binary);
    if (!src)
        throw Error("cannot read " + in);
    crypto_sign_ed25519ph_state state;
    crypto_sign_ed25519ph_init(&state);
    // The source is read while the part file is written, so `in` and `out` may be the same path:
    // it is replaced only at commit.
    PartFile part(out);
    Writer w(part.path(), &state);
    std::vector<char> buf(COPY_LEN);
    for (int64_t left = signed_len; left > 0;) {
        src.read(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(left, COPY_LEN)));
        const auto n = src.gcount();
        // `left` is above 0 here, so a read of 0 bytes means that the file became shorter after it
        // was inspected. Without this test the loop would never end.
        if (n <= 0)
            throw Error("cannot read " + in);
        w.write(buf.data(), static_cast<size_t>(n));
        left -= n;
    }
    append_signature(w, &state, key);
    w.close();
    part.commit();
}

Report inspect_package(const std::string &path, const std::vector<PublicKey> *trust)
{
    need_sodium();
    Report r;
    // No trust list and an empty one are different: null asks for no key check at all, while an
    // empty list is passed on as a list that holds no keys.
    r.trust_given = trust != nullptr;
    struct stat st;
    if (stat(host(path).c_str(), &st) != 0)
        throw Error("cannot read " + path + ": " + errno_text());
    r.file_size = st.st_size;

    std::vector<PkgKey> keys;
    if (trust != nullptr)
        for (const PublicKey &k : *trust) {
            PkgKey pk;
            memcpy(pk.aby, k.data(), 32);
            keys.push_back(pk);
        }
    // Points into `keys` without copying, so that vector must stay alive and unchanged until
    // libqvupk_inspect returns.
    const PkgTrust pkg_trust{keys.data(), static_cast<int>(keys.size())};

    PkgObserver obs{};
    // The callbacks are plain function pointers and cannot capture, so the Report travels through
    // `user`. A package that fails part way still leaves in it whatever was reported up to then.
    obs.user = &r;
    obs.head = [](void *user, const PkgHead *h) {
        auto *rep = static_cast<Report *>(user);
        rep->version1 = h->szVerText1;
        rep->version2 = h->szVerText2;
        rep->model = h->szModel;
        rep->item_count = h->nItemCount;
    };
    obs.item = [](void *user, const PkgItemHead *it, int64_t offset, const uint8_t digest[16]) {
        ItemInfo info;
        info.index = it->nIndex;
        info.type = it->nType;
        info.param = it->nParam;
        info.text1 = it->szText1;
        info.text2 = it->szText2;
        info.target = it->szTarget;
        info.offset = offset;
        // Both digests are kept, the one stored in the header and the one computed from the data,
        // so that a report can show them side by side on a mismatch.
        info.size = it->nDataSize;
        memcpy(info.stored.data(), it->abyMd5, 16);
        memcpy(info.computed.data(), digest, 16);
        static_cast<Report *>(user)->items.push_back(info);
    };
    obs.tail = [](void *user, const PkgTail *, int64_t offset) {
        auto *rep = static_cast<Report *>(user);
        rep->tail_found = true;
        rep->tail_offset = offset;
    };
    obs.sign = [](void *user, const PkgSign *s, int64_t offset, int result) {
        SignInfo &si = static_cast<Report *>(user)->sign;
        si.present = true;
        memcpy(si.key.data(), s->abyPublicKey, 32);
        si.offset = offset;
        si.result = result;
    };
    r.result = libqvupk_inspect(path.c_str(), trust != nullptr ? &pkg_trust : nullptr, &obs);
    return r;
}

std::string describe_result(int code)
{
    static const std::map<int, std::string> texts = {
        {0, "ok"},
        {PKG_ERR_OPEN, "cannot open the package"},
        {PKG_ERR_STRUCT, "bad structure"},
        {PKG_ERR_MODEL, "package for another model"},
        {PKG_ERR_DIGEST, "item digest mismatch"},
        {PKG_ERR_WRITE, "item file cannot be written"},
        {PKG_ERR_UNSIGNED, "not signed"},
        {PKG_ERR_UNTRUSTED, "signed by an unknown key"},
        {PKG_ERR_SIGNATURE, "bad signature"},
        {PKG_ERR_BOARD, "an item does not fit the board"},
        {PKG_ERR_TRAILING, "bytes after the signature record"},
    };
    // An unlisted code is still given as a number, so code 99 would read "failure 99".
    auto it = texts.find(code);
    return it != texts.end() ? it->second : "failure " + std::to_string(code);
}

// Reads a board description of one statement per line: partition TYPE DEV SIZE, writable PATH or
// reserved PATH. Blank lines and lines whose first word starts with # are skipped; anything else
// throws with its line number.
PkgBoard read_board(const std::string &path)
{
    std::ifstream in(host(path));
    if (!in)
        throw Error("cannot read " + path);
    PkgBoard b{};
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::istringstream words(line);
        std::string kind, a, c, rest;
        if (!(words >> kind) || kind[0] == '#')
            continue;
        const std::string where = path + ":" + std::to_string(n) + ": ";
        auto fits = [&](const std::string &text) {
            if (text.size() >= PKG_BOARD_PATH_LEN)
                throw Error(where + "path too long");
        };
        if (kind == "partition") {
            std::string type, size;
            // The second test succeeds only if there is a further word, so surplus words are
            // refused instead of ignored.
            if (!(words >> type >> a >> size) || (words >> rest))
                throw Error(where + "partition TYPE DEV SIZE");
            if (b.part_count == PKG_BOARD_MAX)
                throw Error(where + "more than " + std::to_string(PKG_BOARD_MAX) + " partitions");
            fits(a);
            PkgBoardPart &p = b.parts[b.part_count++];
            p.type = parse_int32(type, "partition type");
            // A lone "-" stands for no device and is stored as an empty name, which item_type_text
            // describes as an image not written on this board.
            snprintf(p.dev, sizeof p.dev, "%s", a == "-" ? "" : a.c_str());
            char *end = nullptr;
            errno = 0;
            // Base 0 takes decimal, 0x hex and octal with a leading 0: 0x100000 is 1048576, but
            // 010 is 8. Overflow shows only in errno, hence the reset before the call, and `end`
            // reveals text that is not part of the number.
            p.size = strtoll(size.c_str(), &end, 0);
            if (errno != 0 || end == size.c_str() || *end != '\0' || p.size < 0)
                throw Error(where + "bad partition size \"" + size + "\"");
        } else if (kind == "writable" || kind == "reserved") {
            if (!(words >> a) || (words >> rest))
                throw Error(where + kind + " PATH");
            fits(a);
            const bool w = kind == "writable";
            // A reference, so the increment at the end reaches the counter of whichever list was
            // chosen.
            int &count = w ? b.writable_count : b.reserved_count;
            if (count == PKG_BOARD_MAX)
                throw Error(where + "more than " + std::to_string(PKG_BOARD_MAX) + " " + kind +
                            " paths");
            snprintf(w ? b.writable[count] : b.reserved[count], PKG_BOARD_PATH_LEN, "%s",
                     a.c_str());
            ++count;
        } else {
            throw Error(where + "unknown statement \"" + kind + "\"");
        }
    }
    return b;
}

// Returns the reason for the first item that does not fit, or an empty text when all fit. No probe
// is passed to pkgboard_check, so it gets only the plan and the board description.
std::string plan_misfit(const PackagePlan &plan, const PkgBoard &board)
{
    for (size_t i = 0; i < plan.items.size(); ++i) {
        const ItemPlan &it = plan.items[i];
        struct stat st;
        // A file that cannot be read is told when it is packed.
        const int64_t size = stat(host(it.file).c_str(), &st) == 0 ? st.st_size : 0;
        char why[256];
        if (pkgboard_check(&board, it.type, it.target.c_str(), size, nullptr, why, sizeof why) != 0)
            return "item " + std::to_string(i) + " " + why;
    }
    return "";
}

std::string item_type_text(int32_t type, const std::string &target, const PkgBoard &board)
{
    if (type < 1)
        return "unknown type: a device refuses it";
    // Types 1 to 3 are partition images and are looked up in the board's table, where the first
    // partition of that type decides.
    if (type <= 3) {
        for (int i = 0; i < board.part_count; ++i) {
            const PkgBoardPart &p = board.parts[i];
            if (p.type == type)
                return p.dev[0] != '\0' ? std::string("image for ") + p.dev : "image, not written on this board";
        }
        return "image without a partition on this board";
    }
    const std::string at = target.empty() ? "" : ", installed at its target";
    if (type == 10)
        return "shell script, run once every file is in place" + at;
    if (type == 11)
        return std::string("settings reset: removes ") + BOARD_SETTINGS_FILE;
    return target.empty() ? "file without a target: nothing is done with it" : "file, installed at its target";
}

Verdict verify_package(const std::string &path, const VerifyOptions &opts)
{
    Verdict v;
    // The device reads no more keys than this from its trust file.
    std::vector<PublicKey> trust;
    // For example, with PKG_TRUST_MAX + 1 keys the last is dropped, so a package signed by it is
    // not accepted here on the strength of a key that the device would not have read.
    if (opts.trust != nullptr)
        trust.assign(opts.trust->begin(),
                     opts.trust->begin() + std::min<ptrdiff_t>(
                                               static_cast<ptrdiff_t>(opts.trust->size()),
                                               PKG_TRUST_MAX));
    v.report = inspect_package(path, opts.trust != nullptr ? &trust : nullptr);
    const Report &r = v.report;
    // Sets the verdict and returns a copy of it, so the report goes along with every refusal.
    auto refuse = [&](int code, const std::string &why) {
        v.result = code;
        v.why = why;
        return v;
    };
    // These four codes are held back until the model has been compared; any other failure ends
    // here. A package for another model that also has a bad digest is thus refused for its model.
    if (r.result != 0 && r.result != PKG_ERR_DIGEST && r.result != PKG_ERR_SIGNATURE &&
        r.result != PKG_ERR_UNTRUSTED && r.result != PKG_ERR_TRAILING)
        return refuse(r.result, describe_result(r.result));
    // As the device: the model before anything else of the items.
    if (!opts.model.empty() && r.model != "KORVAN" && r.model != opts.model)
        return refuse(PKG_ERR_MODEL, "package for model \"" + r.model + "\"");
    if (r.result != 0)
        return refuse(r.result, describe_result(r.result));
    // A missing signature is a refusal at this step only if a trust list was given.
    if (opts.trust != nullptr && !r.sign.present)
        return refuse(PKG_ERR_UNSIGNED, describe_result(PKG_ERR_UNSIGNED));
    // Lets the board check look at files below opts.root: with root /mnt and path /etc/x it
    // examines /mnt/etc/x. lstat reports a symbolic link itself and not what it points to.
    struct Probe {
        std::string root;
        static int lstat(void *user, const char *p, struct stat *st)
        {
            return ::lstat(host(static_cast<Probe *>(user)->root + p).c_str(), st);
        }
    } probe{opts.root.value_or("")};
    // Holds a pointer to `probe`, so both must outlive the loop. Without a root no probe is passed
    // at all.
    const PkgBoardProbe pb{&probe, Probe::lstat};
    for (const ItemInfo &it : r.items) {
        char why[256];
        if (pkgboard_check(&opts.board, it.type, it.target.c_str(), it.size,
                           opts.root ? &pb : nullptr, why, sizeof why) != 0)
            return refuse(PKG_ERR_BOARD, "item " + std::to_string(it.index) + " " + why);
    }
    return v;
}

std::string report_text(const Report &r)
{
    std::ostringstream o;
    o << "size      " << r.file_size << " bytes\n";
    o << "model     " << quoted(r.model) << "\n";
    o << "version1  " << quoted(r.version1) << "\n";
    o << "version2  " << quoted(r.version2) << "\n";
    // This is the count that the header states; the list below holds the items actually reached,
    // so it can be shorter for a broken package.
    o << "items     " << r.item_count << "\n";
    for (const ItemInfo &it : r.items) {
        o << "  item " << it.index << ": type " << it.type << " (" << item_type_text(it.type, it.target)
          << "), param " << it.param << ", "
          << it.size << " bytes at " << it.offset << ", target " << quoted(it.target)
          << ", text1 " << quoted(it.text1) << ", text2 " << quoted(it.text2) << "\n";
        o << "    md5 " << to_hex(it.stored.data(), 16)
          << (it.digest_ok() ? " ok" : " MISMATCH, data has " + to_hex(it.computed.data(), 16))
          << "\n";
    }
    if (r.tail_found)
        o << "trailer   at " << r.tail_offset << "\n";
    else
        o << "trailer   not found\n";
    if (r.sign.present)
        o << "signature at " << r.sign.offset << ", key " << to_hex(r.sign.key.data(), 32) << ": "
          << sign_state(r) << "\n";
    else
        o << "signature none\n";
    o << "result    " << describe_result(r.result) << "\n";
    return o.str();
}

std::string report_json(const Report &r)
{
    // `root` owns the whole tree. The _new calls take over the reference they are given, so
    // nothing attached below may be released separately.
    JsonPtr root = json_own(json_object());
    json_t *o = root.get();
    json_object_set_new(o, "size", json_integer(r.file_size));
    json_object_set_new(o, "model", json_any_text(r.model));
    json_object_set_new(o, "version1", json_any_text(r.version1));
    json_object_set_new(o, "version2", json_any_text(r.version2));
    json_object_set_new(o, "item_count", json_integer(r.item_count));
    json_t *items = json_array();
    for (const ItemInfo &it : r.items) {
        json_t *j = json_object();
        json_object_set_new(j, "index", json_integer(it.index));
        json_object_set_new(j, "type", json_integer(it.type));
        json_object_set_new(j, "type_text", json_string(item_type_text(it.type, it.target).c_str()));
        json_object_set_new(j, "param", json_integer(it.param));
        json_object_set_new(j, "offset", json_integer(it.offset));
        json_object_set_new(j, "size", json_integer(it.size));
        json_object_set_new(j, "target", json_any_text(it.target));
        json_object_set_new(j, "text1", json_any_text(it.text1));
        json_object_set_new(j, "text2", json_any_text(it.text2));
        json_object_set_new(j, "md5", json_string(to_hex(it.stored.data(), 16).c_str()));
        json_object_set_new(j, "md5_data", json_string(to_hex(it.computed.data(), 16).c_str()));
        json_object_set_new(j, "digest_ok", json_boolean(it.digest_ok()));
        json_array_append_new(items, j);
    }
    json_object_set_new(o, "items", items);
    json_object_set_new(o, "trailer",
                        r.tail_found ? json_pack("{sI}", "offset", static_cast<json_int_t>(r.tail_offset))
                                     : json_null());
    if (r.sign.present) {
        json_t *s = json_object();
        json_object_set_new(s, "offset", json_integer(r.sign.offset));
        json_object_set_new(s, "key", json_string(to_hex(r.sign.key.data(), 32).c_str()));
        // "valid" speaks of the signature alone and stays true for an unknown key or trailing
        // bytes. "trusted" is true only for result 0, and null when no trust list was given, so
        // that "not checked" differs from "no".
        json_object_set_new(s, "valid", json_boolean(r.sign.result != PKG_ERR_SIGNATURE));
        json_object_set_new(s, "trusted", r.trust_given ? json_boolean(r.sign.result == 0)
                                                        : json_null());
        json_object_set_new(s, "state", json_string(sign_state(r).c_str()));
        json_object_set_new(o, "signature", s);
    } else {
        json_object_set_new(o, "signature", json_null());
    }
    json_object_set_new(o, "result", json_integer(r.result));
    json_object_set_new(o, "result_text", json_string(describe_result(r.result).c_str()));
    // json_dumps returns a malloc'd string or null. The text is copied before it is freed, and
    // free accepts null.
    char *text = json_dumps(o, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    std::string out = text != nullptr ? text : "{}";
    free(text);
    return out + "\n";
}

}  // namespace kt800pkg
