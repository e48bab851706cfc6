// Ed25519 keys: the known answer of RFC 8032, the key files' formats, modes and refusals.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "kestrix/contracts/errors.hpp"
#include "kestrix/crypto/ed25519.hpp"
#include "kestrix/crypto/sha256.hpp"
#include "kestrix/files/files.hpp"
#include "temp_dir.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;

using crypto::Ed25519PrivateKey;
using crypto::Ed25519PublicKey;

// RFC 8032, section 7.1, test 1: the secret key as PKCS#8 PEM, its public key and the signature
// of the empty message.
constexpr const char* kRfcPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kRfcPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kRfcSignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";
// SHA-256 of the raw public key above.
constexpr const char* kRfcKeyId =
    "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  return crypto::toHex(bytes, size);
}

// PEM text of a key of another algorithm, made with OpenSSL directly.
std::string otherKeyPem(const char* algorithm, bool private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm), EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make a test key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  const int ok = private_key ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                        nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(bio.get(), key.get());
  if (ok != 1) throw std::runtime_error("cannot write a test key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string writeWithMode(const TempDir& dir, const std::string& name, const std::string& text,
                          fs::perms mode) {
  const std::string path = dir.write(name, text);
  fs::permissions(path, mode);
  return path;
}

TEST(Ed25519, KnownAnswerOfRfc8032) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::fromPem(kRfcPrivatePem, "rfc");
  const Ed25519PublicKey pub = key.publicKey();
  EXPECT_EQ(hexOf(pub.raw().data(), pub.raw().size()), kRfcPublicHex);
  EXPECT_EQ(pub.keyId(), kRfcKeyId);
  EXPECT_EQ(pub.shortId(), std::string(kRfcKeyId).substr(0, 16));
  const crypto::Ed25519Signature signature = key.sign("");
  EXPECT_EQ(hexOf(signature.data(), signature.size()), kRfcSignatureHex);
}

TEST(Ed25519, VerifyAcceptsOnlyTheSignatureOfTheMessage) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  const Ed25519PublicKey pub = key.publicKey();
  const crypto::Ed25519Signature made = key.sign("message");
  const std::string signature(reinterpret_cast<const char*>(made.data()), made.size());
  EXPECT_TRUE(pub.verify("message", signature));
  std::string flipped = signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(pub.verify("message", flipped));
  EXPECT_FALSE(pub.verify("messagE", signature));
  EXPECT_FALSE(pub.verify("message", signature.substr(0, 63)));
  EXPECT_FALSE(pub.verify("message", signature + "x"));
  EXPECT_FALSE(Ed25519PrivateKey::generate().publicKey().verify("message", signature));
}

TEST(Ed25519, SavedKeysLoadBackWithTheirModes) {
  TempDir dir;
  const std::string path = dir.path("release.key");
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  key.save(path);

  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string private_pem = files::readWholeFile(path);
  const std::string public_pem = files::readWholeFile(path + ".pub");
  EXPECT_EQ(private_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

  const Ed25519PrivateKey loaded = Ed25519PrivateKey::load(path);
  const Ed25519PublicKey pub = Ed25519PublicKey::load(path + ".pub");
  EXPECT_EQ(loaded.publicKey(), key.publicKey());
  EXPECT_EQ(pub, key.publicKey());
  const crypto::Ed25519Signature signature = loaded.sign("image");
  EXPECT_TRUE(pub.verify(
      "image", std::string(reinterpret_cast<const char*>(signature.data()), signature.size())));
}

TEST(Ed25519, SaveRefusesAnExistingKeyOrPublicKeyAndLeavesNothingBehind) {
  for (const std::string existing : {"k", "k.pub"}) {
    TempDir dir;
    dir.write(existing, "keep me");
    try {
      Ed25519PrivateKey::generate().save(dir.path("k"));
      ADD_FAILURE() << existing << " was overwritten";
    } catch (const FileError& e) {
      EXPECT_EQ(e.error_number(), EEXIST) << existing;
      EXPECT_EQ(e.path(), dir.path(existing));
    }
    EXPECT_EQ(files::readWholeFile(dir.path(existing)), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.dir()), fs::directory_iterator()), 1)
        << "a half-made key pair was left behind next to " << existing;
  }
}

TEST(Ed25519, PrivateKeyPermissionsFollowSsh) {
  struct Case {
    fs::perms mode;
    std::string refusal;  // empty: loads
  };
  const std::string key_pem = Ed25519PrivateKey::generate().pem();
  for (const Case& c :
       {Case{fs::perms::owner_read | fs::perms::owner_write, ""}, Case{fs::perms::owner_read, ""},
        Case{fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::others_read,
             "permissions 0644 for '$' are too open; it must not be readable by group or others"},
        Case{fs::perms::owner_read | fs::perms::group_read,
             "permissions 0440 for '$' are too open; it must not be readable by group or others"},
        Case{fs::perms::owner_read | fs::perms::others_read,
             "permissions 0404 for '$' are too open; it must not be readable by group or others"},
        Case{fs::perms::owner_read | fs::perms::group_write,
             "permissions 0420 for '$' are too open; it must not be accessible by group or "
             "others"}}) {
    TempDir dir;
    const std::string path = writeWithMode(dir, "k", key_pem, c.mode);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(Ed25519PrivateKey::load(path));
      continue;
    }
    std::string expected = c.refusal;
    expected.replace(expected.find('$'), 1, path);
    try {
      Ed25519PrivateKey::load(path);
      ADD_FAILURE() << expected;
    } catch (const InvalidKeyError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(Ed25519, KeysThatAreNotEd25519AreRefused) {
  struct Case {
    std::string pem;
    bool private_key;
    std::string message;  // after "'<path>' "
  };
  const std::string ed25519_private = Ed25519PrivateKey::generate().pem();
  for (const Case& c : {
           Case{otherKeyPem("ED448", true), true, "is not an Ed25519 private key (it is ED448)"},
           Case{otherKeyPem("ED448", false), false, "is not an Ed25519 public key (it is ED448)"},
           Case{otherKeyPem("X25519", false), false, "is not an Ed25519 public key (it is X25519)"},
           Case{ed25519_private, false, "holds a private key: give its public key"},
           Case{Ed25519PrivateKey::generate().publicKey().pem(), true,
                "holds a public key: give the private key"},
           Case{"not a key\n", false, "holds no PEM public key"},
           Case{"not a key\n", true, "holds no PEM private key"},
           Case{
               "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
               true, "is encrypted: give a key without a passphrase"},
       }) {
    TempDir dir;
    const std::string path =
        writeWithMode(dir, "k", c.pem, fs::perms::owner_read | fs::perms::owner_write);
    try {
      if (c.private_key) {
        Ed25519PrivateKey::load(path);
      } else {
        Ed25519PublicKey::load(path);
      }
      ADD_FAILURE() << c.message;
    } catch (const InvalidKeyError& e) {
      EXPECT_EQ(e.what(), "'" + path + "' " + c.message);
    }
  }
}

TEST(Ed25519, KeyFilesThatCannotBeReadAreFileErrors) {
  TempDir dir;
  const std::string large = dir.write("large.pub", std::string(crypto::kMaxKeyFileBytes + 1, 'A'));
  fs::create_directory(dir.path("folder.pub"));
  struct Case {
    std::string path;
    int error_number;
  };
  for (const Case& c : {Case{dir.path("missing.pub"), ENOENT}, Case{dir.path("folder.pub"), EISDIR},
                        Case{large, 0}}) {
    try {
      Ed25519PublicKey::load(c.path);
      ADD_FAILURE() << c.path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.error_number(), c.error_number) << e.what();
      EXPECT_EQ(e.path(), c.path);
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrix::testing
