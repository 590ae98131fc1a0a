#pragma once
// Minisign signatures (legacy Ed25519 mode only; the pre-hashed mode is
// refused). Pure apart from reading the archive; every failure is one text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_seam.hpp"
#include "common/result.hpp"

namespace corvenly::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key text: comment lines skipped, the first other line is the Base64
// payload "Ed" + key id + Ed25519 key.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view key_text);

// The four-line signature document, or that document as one line of Base64.
Result<MinisignSignature> parse_minisign_signature(std::string_view signature_text);

// Before any download: the document parses, names the key's id, and its
// trusted comment is signed by the key.
Result<void> verify_minisign_signature_envelope(std::string_view signature_text,
                                                std::string_view key_text);

// The largest update archive taken: the download stops at it, and nothing
// larger is read for its signature.
inline constexpr std::uint64_t kMaxUpdateArchiveBytes = 512ull * 1024 * 1024;

// After the download: the envelope plus the signature of the archive's
// bytes. The archive is opened once through the seam, beneath its folder,
// without following a link or blocking, and must be a regular file of at
// most `max_bytes`; it is verified in one
// pass over a read-only mapping of it, so no buffer of its size is
// allocated. A mapping the address space has no room for is an error.
Result<void> verify_update_archive_signature(const std::filesystem::path& archive,
                                             std::string_view signature_text,
                                             std::string_view key_text,
                                             std::uint64_t max_bytes = kMaxUpdateArchiveBytes,
                                             files::FileSeam& seam = files::SystemFileSeam::instance());
// The same over an archive already open: its bytes as long as it was when
// opened. What is unpacked afterwards must be read from this descriptor.
Result<void> verify_update_archive_signature(const files::File& archive, std::string_view signature_text,
                                             std::string_view key_text,
                                             std::uint64_t max_bytes = kMaxUpdateArchiveBytes);

// The "key:value" fields of a trusted comment, split at tabs (minisign's
// own "timestamp:<n>\tfile:<name>"); the value of `key`, nullopt when the
// comment has no such field.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view key);

}  // namespace corvenly::updater
