/*
 * Decodes minisign keys and signature documents and verifies them with Ed25519. Two signatures are
 * involved: one over the archive's bytes, and a global one over that signature followed by the
 * trusted comment. verify_minisign_signature_envelope checks the global one and so needs no
 * archive; verify_update_archive_signature checks both. Each verification first goes through
 * decode_and_match, which parses both texts and compares their key IDs.
 */
#include "updater/minisign.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace corvenly::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The verifier's own description, placed in the fixed messages.
constexpr std::string_view kVerifierFailure = "signature does not verify (strict Ed25519)";

// Standard alphabet with canonical padding first, then URL-safe unpadded.
std::optional<std::vector<std::uint8_t>> decode_base64_field(std::string_view field) {
  using crypto::Base64Alphabet;
  using crypto::Base64Padding;
  if (auto bytes = crypto::base64_decode(field, Base64Alphabet::Standard, Base64Padding::With)) {
    return std::move(*bytes);
  }
  if (auto bytes = crypto::base64_decode(field, Base64Alphabet::UrlSafe, Base64Padding::Without)) {
    return std::move(*bytes);
  }
  return std::nullopt;
}

// Lines split at line feeds, a carriage return before one dropped, each
// trimmed; blank lines dropped.
std::vector<std::string_view> document_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The signed message is the 64 raw signature bytes followed directly by the comment's text,
// without the "trusted comment: " prefix. Changing either one breaks the global signature, which
// ties the comment to this archive's signature.
bool verify_global(const MinisignSignature& sig, const MinisignPublicKey& key) {
  std::vector<std::uint8_t> message(sig.signature.begin(), sig.signature.end());
  const auto comment = as_bytes(sig.trusted_comment);
  message.insert(message.end(), comment.begin(), comment.end());
  return crypto::ed25519_verify(sig.global_signature, message, key.public_key);
}

struct KeyAndSignature {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// The key is decoded first, so a bad key is reported before a bad signature. Matching IDs prove
// nothing about authenticity; they give a clearer message than a failed verification when another
// key was used.
Result<KeyAndSignature> decode_and_match(std::string_view signature_text,
                                         std::string_view key_text) {
  auto key = decode_minisign_public_key(key_text);
  if (!key) return fail(std::move(key).error());
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(std::move(sig).error());
  if (sig->key_id != key->key_id) {
    return fail("Minisign signature key ID does not match embedded updater public key");
  }
  return KeyAndSignature{*key, std::move(*sig)};
}

// A read-only mapping of a whole file, unmapped when it goes.
class MappedFile {
 public:
  MappedFile() = default;
  // Not copyable, as two owners would unmap the same range twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // The open regular file, of at most `max_bytes`, as long as it was when
  // it was opened.
  static Result<std::unique_ptr<MappedFile>> open(const files::File& file, std::uint64_t max_bytes) {
    const std::uint64_t size = file.status().size;
    if (size > max_bytes) {
      return fail("it is " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
                  " an update may be");
    }
    auto mapped = std::make_unique<MappedFile>();
    // mmap refuses a length of zero, so an empty file keeps the null pointer and bytes() gives an
    // empty span.
    if (size == 0) return mapped;
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (data == MAP_FAILED) return fail(std::string("cannot map it: ") + std::strerror(errno));
    // Set after the MAP_FAILED test, so the destructor never passes that value to munmap.
    mapped->data_ = data;
    mapped->size_ = size;
    return mapped;
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Takes the first line that is not an untrusted comment as the key; lines after it are ignored.
// The payload is 2 algorithm bytes, 8 of key ID and 32 of public key, 42 in all, which is where
// the offsets 2 and 10 below come from.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view key_text) {
  std::optional<std::string_view> key_line;
  for (const auto line : document_lines(key_text)) {
    if (line.starts_with(kUntrustedPrefix)) continue;
    key_line = line;
    break;
  }
  if (!key_line) return fail("Embedded updater public key is missing key payload");
  const auto payload = decode_base64_field(*key_line);
  if (!payload) return fail("Embedded updater public key is not valid base64");
  if (payload->size() != 42 || (*payload)[0] != 'E' || (*payload)[1] != 'd') {
    return fail("Embedded updater public key is not a 42-byte minisign Ed25519 key");
  }
  MinisignPublicKey key;
  std::copy_n(payload->begin() + 2, 8, key.key_id.begin());
  std::copy_n(payload->begin() + 10, 32, key.public_key.begin());
  if (!crypto::ed25519_public_key_valid(key.public_key)) {
    return fail("Invalid Ed25519 updater public key: not a point of prime order on the curve");
  }
  return key;
}

// Accepts the document as plain text or as one line of base64 around the whole of it. The result
// owns copies of its parts, because `lines` refers to the local `document`.
Result<MinisignSignature> parse_minisign_signature(std::string_view signature_text) {
  const std::string_view trimmed = text::trim(signature_text);
  if (trimmed.size() <= 15) {
    return fail("Release manifest platform entry is missing a cryptographic minisign signature");
  }
  std::string document(trimmed);
  // A single line without the comment prefix may be the encoded form. If it does not decode to
  // valid UTF-8, the text is kept as it is and then fails the four-line test below.
  if (trimmed.find('\n') == std::string_view::npos && !trimmed.starts_with(kUntrustedPrefix)) {
    if (auto decoded = decode_base64_field(trimmed)) {
      std::string text(decoded->begin(), decoded->end());
      if (text::is_valid_utf8(text)) document = std::move(text);
    }
  }
  const auto lines = document_lines(document);
  // Blank lines are already gone, so the positions are fixed: untrusted comment, signature,
  // trusted comment, global signature. Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("Invalid minisign signature document in release manifest");
  }
  const auto payload = decode_base64_field(lines[1]);
  if (!payload) return fail("Minisign signature line is not valid base64");
  // 2 algorithm bytes, 8 of key ID and 64 of signature make 74. "Ed" means the file's bytes are
  // signed directly; minisign's prehashed form, "ED", is refused, since the archive is verified
  // here without hashing it first.
  if (payload->size() != 74 || (*payload)[0] != 'E' || (*payload)[1] != 'd') {
    return fail("Minisign signature payload must be 74-byte Ed25519 signature");
  }
  MinisignSignature sig;
  std::copy_n(payload->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(payload->begin() + 10, 64, sig.signature.begin());
  // Lines were trimmed, so an empty comment leaves "trusted comment:", 16 characters, without the
  // space that ends the 17-character prefix. It is therefore refused as missing.
  if (lines[2].size() <= 16 || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("Minisign signature is missing 'trusted comment: ' line");
  }
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = decode_base64_field(lines[3]);
  if (!global) return fail("Minisign global signature line is not valid base64");
  if (global->size() != 64) return fail("Minisign global signature must be 64 bytes");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<void> verify_minisign_signature_envelope(std::string_view signature_text,
                                                std::string_view key_text) {
  auto matched = decode_and_match(signature_text, key_text);
  if (!matched) return fail(std::move(matched).error());
  if (!verify_global(matched->signature, matched->key)) {
    return fail("Minisign trusted-comment Ed25519 signature verification failed: " +
                std::string(kVerifierFailure));
  }
  return ok();
}

Result<void> verify_update_archive_signature(const std::filesystem::path& archive,
                                             std::string_view signature_text,
                                             std::string_view key_text, std::uint64_t max_bytes,
                                             files::FileSeam& seam) {
  // Done before the file is opened, so a bad key or signature is reported ahead of a read error.
  // The overload called at the end decodes the texts again for itself.
  auto matched = decode_and_match(signature_text, key_text);
  if (!matched) return fail(std::move(matched).error());
  const auto folder = seam.open_folder(archive.parent_path());
  // A folder that cannot be opened is carried on as the file's error, so the one test below
  // reports both cases.
  const auto file = folder ? seam.open_file(*folder, archive.filename().string())
                           : files::Io<files::File>(std::unexpected(folder.error()));
  if (!file) {
    return fail("Failed to read downloaded update archive for Ed25519 verification: " + file.error().text);
  }
  return verify_update_archive_signature(*file, signature_text, key_text, max_bytes);
}

Result<void> verify_update_archive_signature(const files::File& archive, std::string_view signature_text,
                                             std::string_view key_text, std::uint64_t max_bytes) {
  auto matched = decode_and_match(signature_text, key_text);
  if (!matched) return fail(std::move(matched).error());
  auto mapped = MappedFile::open(archive, max_bytes);
  if (!mapped) {
    return fail("Failed to read downloaded update archive for Ed25519 verification: " +
                mapped.error());
  }
  // Ed25519 needs the whole message at once, which is why the file is mapped and not read in
  // pieces.
  if (!crypto::ed25519_verify(matched->signature.signature, (*mapped)->bytes(), matched->key.public_key)) {
    return fail("Downloaded update archive failed Ed25519 signature verification: " +
                std::string(kVerifierFailure));
  }
  // The global check needs the signature and comment but not the archive, so the mapping is
  // released first.
  mapped->reset();
  if (!verify_global(matched->signature, matched->key)) {
    return fail("Minisign global Ed25519 signature verification failed: " +
                std::string(kVerifierFailure));
  }
  return ok();
}

// Fields are separated by tabs: in "build:42", a tab, then "version: 1.4.0", the key "version"
// gives "1.4.0". The first match wins. A field named with nothing after its colon gives an empty
// string, not nullopt.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view key) {
  while (true) {
    const auto end = comment.find('\t');
    const std::string_view field = text::trim(comment.substr(0, end));
    // The size test keeps field[key.size()] in range, and the colon must follow at once, so
    // "versions:2" does not match "version".
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return std::string(text::trim(field.substr(key.size() + 1)));
    }
    if (end == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(end + 1);
  }
}

}  // namespace corvenly::updater
