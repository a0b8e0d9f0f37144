// orva-patch keygen, sign and verify --pubkey.
#include "tools/orva-patch/patch_sign.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "patch/patch_list.h"

using patch::kSignatureName;

namespace patch_tool {
namespace {

namespace fs = std::filesystem;

// The digest width comes from Digest itself, so the hash length, the hex width of each file line
// and the parser's field offsets all follow Digest; the assertion keeps that width within what
// crypto_generichash accepts.
constexpr size_t kHashBytes = std::tuple_size_v<Digest>;
static_assert(kHashBytes >= crypto_generichash_BYTES_MIN &&
              kHashBytes <= crypto_generichash_BYTES_MAX);

// Memory for the secret key and its text: locked, guarded and wiped when freed.
class Guarded {
  public:
    // sodium_malloc can fail and leave p_ null, so callers must test the object through operator
    // bool before using get().
    explicit Guarded(size_t size)
        : p_(static_cast<unsigned char *>(sodium_malloc(size))), size_(size) {}
    ~Guarded() {
        if (p_ != nullptr) sodium_free(p_);
    }
    // Copying is deleted so that each guarded block has one owner and is passed to sodium_free
    // exactly once.
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    unsigned char *get() const { return p_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    unsigned char *p_;
    size_t size_;
};

// A descriptor closed on every path out.
struct Fd {
    // A default of -1 marks "no descriptor", so the destructor closes only a descriptor that open
    // actually returned.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

bool Init(std::ostream &err) {
    // Every public entry point calls this first, because the libsodium calls below may not be used
    // until sodium_init has succeeded.
    if (sodium_init() < 0) {
        err << "orva-patch: libsodium cannot be initialised\n";
        return false;
    }
    return true;
}

std::string Hex(const unsigned char *bin, size_t size) {
    // sodium_bin2hex writes a terminating NUL, so the buffer has one extra byte, which pop_back
    // then drops: 32 bytes give a 65-byte buffer and a 64-character result.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bin, size);
    hex.pop_back();
    return hex;
}

// Exactly size bytes from exactly 2 * size hex digits.
bool FromHex(std::string_view hex, unsigned char *bin, size_t size) {
    // The exact length test comes first, so extra or missing digits fail here; no characters are
    // ignored, so any non-hex character also fails, and got == size confirms that every output
    // byte was filled.
    if (hex.size() != 2 * size) return false;
    size_t got = 0;
    return sodium_hex2bin(bin, size, hex.data(), hex.size(), nullptr, &got, nullptr) == 0 &&
           got == size;
}

bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is treated as a failure, so the loop cannot spin forever without
        // making progress.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A whole file not through a symbolic link; nullopt with *why.
std::optional<std::string> ReadNoFollow(const std::string &path, std::string *why) {
    // O_NOFOLLOW makes open fail when the last component of the path is a symbolic link.
    Fd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) {
        *why = path + ": " + strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = path + ": " + strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The limit is checked after each append, so the text can briefly grow up to one 64 KiB
        // buffer past 64 MiB before it is rejected.
        if (text.size() > (64u << 20)) {
            *why = path + ": larger than 64 MiB";
            return std::nullopt;
        }
    }
    return text;
}

// The generic hash of a regular file, read through no symbolic link.
std::optional<Digest> FileDigest(const std::string &path, std::string *why) {
    // The file is streamed in 64 KiB chunks, so its size has no limit here, unlike ReadNoFollow.
    Fd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) {
        *why = strerror(errno);
        return std::nullopt;
    }
    crypto_generichash_state state;
    // The hash is unkeyed (no key, length 0), so anyone can recompute it; the authenticity comes
    // from the Ed25519 signature over the list of digests.
    crypto_generichash_init(&state, nullptr, 0, kHashBytes);
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        crypto_generichash_update(&state, buf, static_cast<unsigned long long>(n));
    }
    Digest d{};
    crypto_generichash_final(&state, d.data(), d.size());
    return d;
}

// Every file of the patch but the signature itself, by relative name in ascending order. Only
// regular files can be signed: anything else is named in *others.
std::map<std::string, std::string> PatchFiles(const std::string &dir,
                                              std::vector<std::string> *others) {
    // A std::map keeps the names in ascending byte order, and ParseSignature requires exactly that
    // order.
    std::map<std::string, std::string> files;  // name -> host path
    const fs::path base = patch::Base(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status does not follow links, so a symbolic link is reported as a non-regular
        // file instead of being hashed through.
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st)) continue;
        const std::string rel = it->path().lexically_relative(base).generic_string();
        // Only the top-level signature name is skipped, because signing cannot cover the file that
        // holds the signature.
        if (rel == kSignatureName) continue;
        // A name containing CR or LF could not fit on one "file" line of the signature, so it is
        // refused along with every other non-regular entry.
        if (!fs::is_regular_file(st) || rel.find_first_of("\n\r") != std::string::npos) {
            others->push_back(rel);
            continue;
        }
        files[rel] = it->path().string();
    }
    // An iteration error ends the loop early, so it is reported through others; callers then treat
    // the listing as incomplete.
    if (ec) others->push_back(base.string() + ": " + ec.message());
    return files;
}

// A name as a signature file may hold it: relative, no empty, "." or ".." part.
bool GoodName(std::string_view name) {
    // A trailing slash would also yield an empty last part; it is tested up front together with a
    // leading slash.
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    // LF never reaches this function, because Lines has already split on it; NUL and CR are
    // refused here.
    if (name.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) return false;
    size_t start = 0;
    // Using <= lets the last part after the final slash be checked. For "a/./b" the parts are "a",
    // "." and "b", and the "." part fails.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The lines of a text that ends with a newline; nullopt otherwise.
std::optional<std::vector<std::string_view>> Lines(std::string_view text) {
    // Requiring a final newline means every line, the last one included, was written in full. For
    // "a\nb\n" the result is {"a", "b"}.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string Quoted(std::string_view name) {
    // No escaping is done; the quotes only set the name apart in error messages.
    std::string q(1, '"');
    q.append(name);
    q.push_back('"');
    return q;
}

}  // namespace

std::optional<SignatureFile> ParseSignature(std::string_view text, std::string *why) {
    auto lines = Lines(text);
    if (!lines) {
        *why = "empty, or the last line has no newline";
        return std::nullopt;
    }
    const auto &l = *lines;
    if (l[0] != kSignatureHeader) {
        *why = std::string("line 1 is not \"") + kSignatureHeader + "\"";
        return std::nullopt;
    }
    SignatureFile sig;
    // At least three lines are needed: the header, the key line and a signature line. Any line
    // between the key line and the last line is parsed as a file entry.
    if (l.size() < 3 || !l[1].starts_with("key ") ||
        !FromHex(l[1].substr(4), sig.key.data(), sig.key.size())) {
        *why = "line 2 is not \"key\" and a public key in hex";
        return std::nullopt;
    }
    // signed_bytes counts each line with its newline up to the signature line, so signed_text is
    // exactly the body that Sign passed to crypto_sign_detached.
    size_t signed_bytes = l[0].size() + 1 + l[1].size() + 1;
    for (size_t i = 2; i + 1 < l.size(); ++i) {
        const std::string_view line = l[i];
        const std::string at = "line " + std::to_string(i + 1);
        // For a digest of k bytes, the line is "file ", then 2k hex digits, then one space at
        // offset 5 + 2k, then a name of at least one character starting at 5 + 2k + 1.
        if (!line.starts_with("file ") || line.size() < 5 + 2 * kHashBytes + 2 ||
            line[5 + 2 * kHashBytes] != ' ') {
            *why = at + " is not \"file\", a digest in hex and a name";
            return std::nullopt;
        }
        SignedFile f;
        f.name = std::string(line.substr(5 + 2 * kHashBytes + 1));
        if (!FromHex(line.substr(5, 2 * kHashBytes), f.digest.data(), f.digest.size())) {
            *why = at + ": the digest is not " + std::to_string(2 * kHashBytes) + " hex digits";
            return std::nullopt;
        }
        if (!GoodName(f.name)) {
            *why = at + ": " + Quoted(f.name) + " is not a relative name inside the patch";
            return std::nullopt;
        }
        // Names must be strictly ascending, which rules out repeats as well as reordering; this is
        // the order that PatchFiles' map produces.
        if (!sig.files.empty() && !(sig.files.back().name < f.name)) {
            *why = at + ": " + Quoted(f.name) + " is out of order or repeated";
            return std::nullopt;
        }
        sig.files.push_back(std::move(f));
        signed_bytes += line.size() + 1;
    }
    const std::string_view last = l.back();
    // FromHex requires exactly twice the signature size in hex digits, so trailing text on this
    // line is rejected.
    if (!last.starts_with("signature ") ||
        !FromHex(last.substr(10), sig.signature.data(), sig.signature.size())) {
        *why = "the last line (" + std::to_string(l.size()) +
               ") is not \"signature\" and an Ed25519 signature in hex";
        return std::nullopt;
    }
    // Only the prefix before the signature line is kept, so the caller can verify the signature
    // over the same bytes that were signed.
    sig.signed_text = std::string(text.substr(0, signed_bytes));
    return sig;
}

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string *why) {
    auto lines = Lines(text);
    PublicKey key{};
    // A public key file has exactly two lines: the header, then the key in hex with nothing else
    // on the line.
    if (!lines || lines->size() != 2 || (*lines)[0] != kPublicKeyHeader ||
        !FromHex((*lines)[1], key.data(), key.size())) {
        *why = std::string("not a public key file (\"") + kPublicKeyHeader +
               "\", then the key in hex)";
        return std::nullopt;
    }
    return key;
}

int Keygen(const std::string &name, std::ostream &out, std::ostream &err) {
    if (!Init(err)) return 1;
    const std::string key_path = name + ".key";
    const std::string pub_path = name + ".pub";
    PublicKey pk{};
    Guarded sk(crypto_sign_SECRETKEYBYTES);
    // The key's text is built in guarded memory, so the hex form of the secret never sits in
    // ordinary heap memory.
    Guarded text(sizeof kSecretKeyHeader + 2 * crypto_sign_SECRETKEYBYTES + 2);
    if (!sk || !text) {
        err << "orva-patch: no guarded memory for the secret key\n";
        return 1;
    }
    crypto_sign_keypair(pk.data(), sk.get());
    // The secret key's text, built in guarded memory: header, hex, newline.
    char *t = reinterpret_cast<char *>(text.get());
    const size_t header = strlen(kSecretKeyHeader);
    memcpy(t, kSecretKeyHeader, header);
    t[header] = '\n';
    // sodium_bin2hex ends the hex with a NUL at index header + 1 + 2 * SECRETKEYBYTES, which is
    // length - 1, and the next step overwrites that NUL with the final newline.
    sodium_bin2hex(t + header + 1, 2 * crypto_sign_SECRETKEYBYTES + 1, sk.get(), sk.size());
    const size_t length = header + 1 + 2 * crypto_sign_SECRETKEYBYTES + 1;
    t[length - 1] = '\n';

    // Neither file may exist: a secret key is never overwritten, and a public key beside it
    // must be its own.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The key file is created before the public file, so if this open fails, no file has been made
    // yet.
    Fd key{open(key_path.c_str(), flags, 0600)};
    if (key.fd < 0) {
        err << "orva-patch: " << key_path << ": " << strerror(errno)
            << (errno == EEXIST ? " (keygen never overwrites a key)" : "") << "\n";
        return 1;
    }
    const std::string pub_text =
        std::string(kPublicKeyHeader) + "\n" + Hex(pk.data(), pk.size()) + "\n";
    Fd pub{open(pub_path.c_str(), flags, 0644)};
    // errno is saved at once because later calls in the chain overwrite it.
    const int pub_errno = errno;
    // fchmod sets exactly 0600 whatever the umask did to the mode given to open, before any secret
    // bytes are written. Each file is synced before the command reports success.
    bool ok = pub.fd >= 0 && fchmod(key.fd, 0600) == 0 && WriteAll(key.fd, t, length) &&
              fsync(key.fd) == 0 && WriteAll(pub.fd, pub_text.data(), pub_text.size()) &&
              fsync(pub.fd) == 0;
    const int write_errno = errno;
    if (!ok) {
        // Nothing half made stays behind: both files are ours, just created.
        unlink(key_path.c_str());
        // The public file is removed only if this run created it; a file that already existed
        // under that name is left alone.
        if (pub.fd >= 0) unlink(pub_path.c_str());
        err << "orva-patch: " << (pub.fd < 0 ? pub_path : key_path) << ": "
            << strerror(pub.fd < 0 ? pub_errno : write_errno)
            << (pub.fd < 0 && pub_errno == EEXIST ? " (keygen never overwrites a key)" : "")
            << "\n";
        return 1;
    }
    out << "orva-patch: wrote " << key_path << " (secret, mode 0600) and " << pub_path << "\n";
    return 0;
}

int Sign(const std::string &dir, const std::string &key_file, std::ostream &out,
         std::ostream &err) {
    if (!Init(err)) return 1;
    std::error_code ec;
    // symlink_status means a patch directory that is itself a symbolic link is refused.
    if (!fs::is_directory(fs::symlink_status(patch::Base(dir), ec))) {
        err << "orva-patch: " << dir << ": not a directory\n";
        return 1;
    }
    Fd f{open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st;
    // fstat is done on the open descriptor, so the type and mode checks apply to the file that is
    // actually read.
    if (f.fd < 0 || fstat(f.fd, &st) != 0) {
        err << "orva-patch: " << key_file << ": " << strerror(errno) << "\n";
        return 1;
    }
    // Any group or other permission bit (mask 077) is rejected, as is anything that is not a
    // regular file.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        err << "orva-patch: " << key_file
            << ": a secret key must be a regular file that only its owner can read (chmod 600)\n";
        return 1;
    }
    const size_t length = strlen(kSecretKeyHeader) + 1 + 2 * crypto_sign_SECRETKEYBYTES + 1;
    // The buffer is one byte longer than a valid key text, so a longer file fills it and fails the
    // got != length test below.
    Guarded text(length + 1);
    Guarded sk(crypto_sign_SECRETKEYBYTES);
    if (!text || !sk) {
        err << "orva-patch: no guarded memory for the secret key\n";
        return 1;
    }
    ssize_t got = 0;
    for (;;) {
        ssize_t n = read(f.fd, text.get() + got, text.size() - static_cast<size_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
        if (static_cast<size_t>(got) == text.size()) break;
    }
    const char *t = reinterpret_cast<const char *>(text.get());
    const size_t header = strlen(kSecretKeyHeader);
    size_t hex_len = 0;
    if (static_cast<size_t>(got) != length || memcmp(t, kSecretKeyHeader, header) != 0 ||
        t[header] != '\n' || t[length - 1] != '\n' ||
        sodium_hex2bin(sk.get(), sk.size(), t + header + 1, 2 * crypto_sign_SECRETKEYBYTES, nullptr,
                       &hex_len, nullptr) != 0 ||
        hex_len != sk.size()) {
        err << "orva-patch: " << key_file << ": not a secret key file (\"" << kSecretKeyHeader
            << "\", then the key in hex)\n";
        return 1;
    }
    PublicKey pk{};
    // The public key is derived from the secret key rather than read from a .pub file, so the key
    // line always matches the signing key.
    crypto_sign_ed25519_sk_to_pk(pk.data(), sk.get());

    std::vector<std::string> others;
    const auto files = PatchFiles(dir, &others);
    // One non-regular entry aborts the whole signing run, so no signature ever covers only part of
    // a patch.
    if (!others.empty()) {
        for (const auto &o : others) err << "orva-patch: " << o << ": not a regular file\n";
        err << "orva-patch: only regular files can be signed\n";
        return 1;
    }
    std::string body = std::string(kSignatureHeader) + "\nkey " + Hex(pk.data(), pk.size()) + "\n";
    // The map is iterated in name order, so the file lines come out in the ascending order that
    // ParseSignature requires.
    for (const auto &[name, path] : files) {
        std::string why;
        auto d = FileDigest(path, &why);
        if (!d) {
            err << "orva-patch: " << path << ": " << why << "\n";
            return 1;
        }
        body += "file " + Hex(d->data(), d->size()) + " " + name + "\n";
    }
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    // The detached signature covers the body as it stands before the signature line is appended.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char *>(body.data()),
                         body.size(), sk.get());
    body += "signature " + Hex(sig.data(), sig.size()) + "\n";

    // Written beside, then renamed over an older signature: never a torn one.
    const std::string path = (patch::Base(dir) / kSignatureName).string();
    const std::string tmp = path + ".tmp";
    // A leftover temporary file from an earlier run is truncated and reused; on failure it is
    // unlinked so it is not later seen as an unsigned file.
    Fd w{open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (w.fd < 0 || !WriteAll(w.fd, body.data(), body.size()) || fsync(w.fd) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        err << "orva-patch: cannot write " << path << ": " << strerror(errno) << "\n";
        unlink(tmp.c_str());
        return 1;
    }
    out << "orva-patch: signed " << files.size() << " files in " << path << "\n";
    return 0;
}

int VerifySignature(const std::string &dir, const std::string &pubkey_file, std::ostream &out,
                    std::ostream &err) {
    if (!Init(err)) return 1;
    std::string why;
    auto pub_text = ReadNoFollow(pubkey_file, &why);
    std::optional<PublicKey> pk;
    if (pub_text) {
        pk = ParsePublicKey(*pub_text, &why);
        if (!pk) why = pubkey_file + ": " + why;
    }
    if (!pk) {
        err << "orva-patch: " << why << "\n";
        return 1;
    }
    const std::string path = (patch::Base(dir) / kSignatureName).string();
    struct stat st;
    // lstat tells an absent signature apart from one that exists but cannot be read, so an
    // unsigned patch gets its own message.
    const bool absent = lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    auto text = ReadNoFollow(path, &why);
    if (!text) {
        out << "BAD " << kSignatureName << ": "
            << (absent ? "absent: the patch is not signed" : why) << "\n"
            << dir << ": the signature does not verify\n";
        return 1;
    }
    auto sig = ParseSignature(*text, &why);
    if (!sig) {
        out << "BAD " << kSignatureName << ": " << why << "\n"
            << dir << ": the signature does not verify\n";
        return 1;
    }
    // The key embedded in the signature file must equal the trusted key; sodium_memcmp compares in
    // constant time. Only after the signature checks out is the file list trusted.
    if (sodium_memcmp(sig->key.data(), pk->data(), pk->size()) != 0 ||
        crypto_sign_verify_detached(
            sig->signature.data(), reinterpret_cast<const unsigned char *>(sig->signed_text.data()),
            sig->signed_text.size(), pk->data()) != 0) {
        out << "BAD " << kSignatureName
            << ": not signed by this key, or its list of files was changed\n"
            << dir << ": the signature does not verify\n";
        return 1;
    }
    // The list is the signer's: every file must match it, none missing and none added.
    std::vector<std::string> others;
    // Any failure from this point on is counted rather than returned, so every mismatch is
    // reported in one run.
    auto files = PatchFiles(dir, &others);
    int bad = 0;
    for (const auto &o : others) {
        out << "BAD " << o << ": not a regular file, and not signed\n";
        ++bad;
    }
    for (const SignedFile &f : sig->files) {
        auto it = files.find(f.name);
        if (it == files.end()) {
            out << "BAD " << f.name << ": signed but missing\n";
            ++bad;
            continue;
        }
        auto d = FileDigest(it->second, &why);
        if (!d || sodium_memcmp(d->data(), f.digest.data(), f.digest.size()) != 0) {
            out << "BAD " << f.name << ": " << (d ? "differs from what was signed" : why) << "\n";
            ++bad;
        }
        // Each signed name is erased whether or not it matched, so the entries left afterwards are
        // exactly the files that are not in the signature.
        files.erase(it);
    }
    for (const auto &[name, host] : files) {
        out << "BAD " << name << ": not signed (added after signing)\n";
        ++bad;
    }
    if (bad != 0) {
        // bad counts reported entries, including non-regular ones, so the number shown can exceed
        // the number of signed files.
        out << dir << ": the signature does not verify (" << bad << " files)\n";
        return 1;
    }
    out << dir << ": signature verifies: " << sig->files.size() << " files, as signed\n";
    return 0;
}

}  // namespace patch_tool
