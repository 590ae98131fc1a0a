#pragma once
// Whether a bundle's program and modules can run on this computer: their ELF
// header against the running program's. Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvenly::updater {

// The bytes of an ELF header read; a shorter file is no ELF file.
inline constexpr std::size_t kElfHeaderBytes = 64;

// What the loader matches: class (32 or 64 bits), byte order and processor.
struct ElfTarget {
  std::uint8_t elf_class = 0;
  std::uint8_t data = 0;
  std::uint16_t machine = 0;
  bool operator==(const ElfTarget&) const = default;
};

// The running program's, read from its own header; nullopt when it cannot
// be read.
std::optional<ElfTarget> running_elf_target();

enum class ElfFit {
  Fits,            // an ELF file of the wanted type for `target`
  NotElf,          // not an ELF file, or not of the wanted type
  OtherProcessor,  // an ELF file of the wanted type for another class, byte order or processor
};

// A program (an executable or a position-independent one) or, with
// `shared_object`, a module that can be loaded.
ElfFit elf_fit(std::span<const std::byte> header, bool shared_object, const ElfTarget& target);

// "x86-64, 64-bit", "AArch64, 64-bit", ... or "machine <n>, 32-bit": for
// messages.
std::string describe_machine(std::span<const std::byte> header);

}  // namespace corvenly::updater
