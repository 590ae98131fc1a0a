#pragma once
// The file seam's fault-injecting twin: the real calls, numbered, and before
// each one a question to the test, which may change the folder meanwhile (a
// second program swapping an entry for a link or a pipe) and answers what
// befalls the step: nothing, a kill of the process, a full disk, an I/O
// error, the refusal a volume without the exchange gives, a denied write, a
// read-only volume, a quota or a process out of descriptors.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_seam.hpp"

namespace corvenly::testing {

enum class SeamOp {
  OpenFolder,
  OpenFolderIn,
  OpenFile,
  CreateFile,
  MakeFolder,
  Read,
  Write,
  Sync,
  Status,
  Entry,
  List,
  Rename,
  Remove,
  RemoveFolder,
  FreeBytes,
  SetMode,
};

inline const char* op_name(SeamOp op) {
  switch (op) {
    case SeamOp::OpenFolder: return "open_folder";
    case SeamOp::OpenFolderIn: return "open_folder_in";
    case SeamOp::OpenFile: return "open_file";
    case SeamOp::CreateFile: return "create_file";
    case SeamOp::MakeFolder: return "make_folder";
    case SeamOp::Read: return "read";
    case SeamOp::Write: return "write";
    case SeamOp::Sync: return "sync";
    case SeamOp::Status: return "status";
    case SeamOp::Entry: return "entry";
    case SeamOp::List: return "list";
    case SeamOp::Rename: return "rename";
    case SeamOp::Remove: return "remove";
    case SeamOp::RemoveFolder: return "remove_folder";
    case SeamOp::FreeBytes: return "free_bytes";
    case SeamOp::SetMode: return "set_mode";
  }
  return "?";
}

struct SeamStep {
  std::size_t index = 0;               // every step, from 0
  std::optional<std::size_t> change;   // its number among the steps that change the disk
  SeamOp op = SeamOp::Read;
  std::string name;  // the entry, folder path or relative path; "" for a step on a handle
  std::string to;    // a rename's new name
  files::RenameMode mode = files::RenameMode::Replace;  // a rename's
  // The folder the step works in (for a step on a handle, the handle's own
  // file), so a test can tell which folder a name is in.
  files::Identity folder;
};

enum class Fault {
  None,
  Kill,    // SIGKILL of the process; a write dies with half its bytes written
  NoRoom,  // ENOSPC; a write puts down half its bytes first
  Fail,    // EIO
  Refuse,  // EINVAL, as a volume that cannot exchange or refuse to replace
  Deny,      // EACCES, a folder the process may not write in (root never sees one)
  ReadOnly,  // EROFS, a volume mounted read-only
  Quota,     // EDQUOT, the account's quota reached
  TooMany,   // EMFILE, the process holds as many descriptors as it may
};

class FaultyFileSeam : public files::FileSeam {
 public:
  explicit FaultyFileSeam(files::FileSeam& real = files::SystemFileSeam::instance()) : real_(real) {}

  // Asked before each step, on the thread that takes it.
  std::function<Fault(const SeamStep&)> at;
  // Flushes are skipped (a kill is not a power cut, and flushes are slow).
  bool skip_flushes = false;

  std::size_t steps() const { return steps_.load(); }
  std::size_t changes() const { return changes_.load(); }

  // The process dies at its `n`-th change.
  static std::function<Fault(const SeamStep&)> kill_at_change(std::size_t n) {
    return [n](const SeamStep& s) { return s.change == n ? Fault::Kill : Fault::None; };
  }

  files::Io<files::Folder> open_folder(const std::filesystem::path& absolute, bool create) override {
    if (auto f = step(SeamOp::OpenFolder, absolute.string(), {}, create); !f) return std::unexpected(f.error());
    return real_.open_folder(absolute, create);
  }
  files::Io<files::Folder> open_folder_in(const files::Folder& base, std::string_view rel, bool create) override {
    if (auto f = step(SeamOp::OpenFolderIn, std::string(rel), base.status().identity, create); !f) {
      return std::unexpected(f.error());
    }
    return real_.open_folder_in(base, rel, create);
  }
  files::Io<files::File> open_file(const files::Folder& folder, std::string_view name) override {
    if (auto f = step(SeamOp::OpenFile, std::string(name), folder.status().identity); !f) return std::unexpected(f.error());
    return real_.open_file(folder, name);
  }
  files::Io<files::File> create_file(const files::Folder& folder, std::string_view name, mode_t mode) override {
    if (auto f = step(SeamOp::CreateFile, std::string(name), folder.status().identity, true); !f) {
      return std::unexpected(f.error());
    }
    return real_.create_file(folder, name, mode);
  }
  files::Io<files::Folder> make_folder(const files::Folder& folder, std::string_view name, mode_t mode) override {
    if (auto f = step(SeamOp::MakeFolder, std::string(name), folder.status().identity, true); !f) {
      return std::unexpected(f.error());
    }
    return real_.make_folder(folder, name, mode);
  }
  files::Io<std::size_t> read(const files::File& file, std::uint64_t offset, std::span<std::byte> into) override {
    if (auto f = step(SeamOp::Read, {}, file.status().identity); !f) return std::unexpected(f.error());
    return real_.read(file, offset, into);
  }
  files::Io<void> write(const files::File& file, std::string_view bytes) override {
    const SeamStep s = next(SeamOp::Write, {}, file.status().identity, true);
    const Fault fault = at ? at(s) : Fault::None;
    if (fault == Fault::Kill || fault == Fault::NoRoom) {
      (void)real_.write(file, bytes.substr(0, bytes.size() / 2));
      if (fault == Fault::Kill) ::raise(SIGKILL);
      return std::unexpected(files::io_error(ENOSPC));
    }
    if (fault != Fault::None) return std::unexpected(files::io_error(errno_of(fault)));
    return real_.write(file, bytes);
  }
  files::Io<void> sync(const files::Handle& handle) override {
    if (auto f = step(SeamOp::Sync, {}, handle.status().identity); !f) return std::unexpected(f.error());
    if (skip_flushes) return {};
    return real_.sync(handle);
  }
  files::Io<files::Status> status(const files::Handle& handle) override {
    if (auto f = step(SeamOp::Status, {}, handle.status().identity); !f) return std::unexpected(f.error());
    return real_.status(handle);
  }
  files::Io<std::optional<files::Status>> entry(const files::Folder& folder, std::string_view name) override {
    if (auto f = step(SeamOp::Entry, std::string(name), folder.status().identity); !f) return std::unexpected(f.error());
    return real_.entry(folder, name);
  }
  files::Io<std::vector<files::Entry>> list(const files::Folder& folder) override {
    if (auto f = step(SeamOp::List, {}, folder.status().identity); !f) return std::unexpected(f.error());
    return real_.list(folder);
  }
  files::Io<void> rename(const files::Folder& from, std::string_view from_name, const files::Folder& to,
                         std::string_view to_name, files::RenameMode mode) override {
    SeamStep s = next(SeamOp::Rename, std::string(from_name), from.status().identity, true);
    s.to = std::string(to_name);
    s.mode = mode;
    if (auto f = answer(s); !f) return std::unexpected(f.error());
    return real_.rename(from, from_name, to, to_name, mode);
  }
  files::Io<void> remove(const files::Folder& folder, std::string_view name) override {
    if (auto f = step(SeamOp::Remove, std::string(name), folder.status().identity, true); !f) {
      return std::unexpected(f.error());
    }
    return real_.remove(folder, name);
  }
  files::Io<void> remove_folder(const files::Folder& folder, std::string_view name) override {
    if (auto f = step(SeamOp::RemoveFolder, std::string(name), folder.status().identity, true); !f) {
      return std::unexpected(f.error());
    }
    return real_.remove_folder(folder, name);
  }
  files::Io<std::uint64_t> free_bytes(const files::Handle& handle) override {
    if (auto f = step(SeamOp::FreeBytes, {}, handle.status().identity); !f) return std::unexpected(f.error());
    return real_.free_bytes(handle);
  }
  files::Io<void> set_mode(const files::Handle& handle, mode_t mode) override {
    if (auto f = step(SeamOp::SetMode, {}, handle.status().identity, true); !f) return std::unexpected(f.error());
    return real_.set_mode(handle, mode);
  }
  files::Io<void> set_mode_of(const files::Folder& folder, std::string_view name, mode_t mode) override {
    if (auto f = step(SeamOp::SetMode, std::string(name), folder.status().identity, true); !f) {
      return std::unexpected(f.error());
    }
    return real_.set_mode_of(folder, name, mode);
  }

 private:
  static int errno_of(Fault fault) {
    switch (fault) {
      case Fault::NoRoom: return ENOSPC;
      case Fault::Refuse: return EINVAL;
      case Fault::Deny: return EACCES;
      case Fault::ReadOnly: return EROFS;
      case Fault::Quota: return EDQUOT;
      case Fault::TooMany: return EMFILE;
      default: return EIO;
    }
  }
  SeamStep next(SeamOp op, std::string name, files::Identity folder, bool changes = false) {
    SeamStep s;
    s.index = steps_++;
    if (changes) s.change = changes_++;
    s.op = op;
    s.name = std::move(name);
    s.folder = folder;
    return s;
  }
  files::Io<void> answer(const SeamStep& s) {
    const Fault fault = at ? at(s) : Fault::None;
    if (fault == Fault::None) return {};
    if (fault == Fault::Kill) ::raise(SIGKILL);
    return std::unexpected(files::io_error(errno_of(fault)));
  }
  files::Io<void> step(SeamOp op, std::string name, files::Identity folder, bool changes = false) {
    return answer(next(op, std::move(name), folder, changes));
  }

  files::FileSeam& real_;
  std::atomic<std::size_t> steps_{0};
  std::atomic<std::size_t> changes_{0};
};

}  // namespace corvenly::testing
