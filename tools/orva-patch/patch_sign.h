// Signed patches for a release pipeline: a key pair (keygen), a signature file in the patch
// directory that holds a strong digest of every file of the patch and an Ed25519 signature over
// the list of names and digests (sign), and the check of a directory against it with a public
// key (verify --pubkey). The digests are libsodium's generic hash (BLAKE2b, 32 bytes).
//
// The program on the appliance never reads the signature: the pipeline checks it before the
// patch ships. Its name, kSignatureName (patch/patch_list.h), is none the update machinery
// reserves, and `orva-patch list` leaves it out of checksum.orva. orva-patch(5) documents the
// three file formats.
#pragma once

#include <sodium.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace patch_tool {

using PublicKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;
using Digest = std::array<unsigned char, 32>;

// The first line of each file, which names its format and version.
inline constexpr char kSignatureHeader[] = "orva-patch-signature 1";
inline constexpr char kPublicKeyHeader[] = "orva-patch-public-key 1";
inline constexpr char kSecretKeyHeader[] = "orva-patch-secret-key 1";

struct SignedFile {
    std::string name;  // relative to the patch directory, "/" between folders
    Digest digest{};
};

// A signature file as read: what was signed and the signature over it.
struct SignatureFile {
    PublicKey key{};                // the signer's public key
    std::vector<SignedFile> files;  // in strictly ascending name order
    std::string signed_text;        // the bytes the signature covers: every line before it
    std::array<unsigned char, crypto_sign_BYTES> signature{};
};

// Parses a signature file; nullopt with *why when it is not one (a bad line names its number).
std::optional<SignatureFile> ParseSignature(std::string_view text, std::string *why);
// Parses a public key file (kPublicKeyHeader, then the key in hex).
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string *why);

// keygen NAME: writes NAME.key (mode 0600, never over an existing file) and NAME.pub.
int Keygen(const std::string &name, std::ostream &out, std::ostream &err);
// sign DIR --key FILE: writes DIR/kSignatureName.
int Sign(const std::string &dir, const std::string &key_file, std::ostream &out, std::ostream &err);
// verify DIR --pubkey FILE: the signature is the key's and every file of DIR matches it, with
// none missing and none added. 0 or 1; every difference is named.
int VerifySignature(const std::string &dir, const std::string &pubkey_file, std::ostream &out,
                    std::ostream &err);

}  // namespace patch_tool
