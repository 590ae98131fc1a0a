/*
 * Reads the class, byte order and processor from ELF headers and tells whether a file fits the
 * running program. running_elf_target supplies the values to match, and elf_fit holds a
 * candidate's header against them. Both, like describe_machine, go through is_elf before they read
 * a field at a fixed offset.
 */
#include "updater/elf_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common/unique_fd.hpp"

namespace corvenly::updater {
namespace {

// Byte order comes from the header itself, not from the host: bytes 3E 00 give 0x003E (62, x86-64)
// when little-endian. A `data` other than ELFDATA2MSB is read as little-endian. The caller ensures
// that `at + 1` is inside the header.
std::uint16_t read_u16(std::span<const std::byte> header, std::size_t at, std::uint8_t data) {
  const auto lo = std::to_integer<std::uint16_t>(header[at]);
  const auto hi = std::to_integer<std::uint16_t>(header[at + 1]);
  return data == ELFDATA2MSB ? static_cast<std::uint16_t>(lo << 8 | hi) : static_cast<std::uint16_t>(hi << 8 | lo);
}

// The 32-bit header, 52 bytes, is the smaller of the two, and its size covers the offsets up to 19
// read here.
bool is_elf(std::span<const std::byte> header) {
  return header.size() >= sizeof(Elf32_Ehdr) && std::memcmp(header.data(), ELFMAG, SELFMAG) == 0;
}

}  // namespace

std::optional<ElfTarget> running_elf_target() {
  const UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  std::byte header[kElfHeaderBytes] = {};
  if (!self || ::pread(self.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  if (!is_elf(header)) return std::nullopt;
  const auto data = std::to_integer<std::uint8_t>(header[EI_DATA]);
  return ElfTarget{std::to_integer<std::uint8_t>(header[EI_CLASS]), data, read_u16(header, 18, data)};
}

ElfFit elf_fit(std::span<const std::byte> header, bool shared_object, const ElfTarget& target) {
  if (!is_elf(header)) return ElfFit::NotElf;
  const auto data = std::to_integer<std::uint8_t>(header[EI_DATA]);
  const std::uint16_t type = read_u16(header, 16, data);  // e_type, at the same place in both classes
  // Position-independent programs are ET_DYN, as shared objects are, so a program may have either
  // type but a module just ET_DYN.
  const bool right_type = type == ET_DYN || (!shared_object && type == ET_EXEC);
  if (!right_type) return ElfFit::NotElf;
  const ElfTarget found{std::to_integer<std::uint8_t>(header[EI_CLASS]), data, read_u16(header, 18, data)};
  return found == target ? ElfFit::Fits : ElfFit::OtherProcessor;
}

std::string describe_machine(std::span<const std::byte> header) {
  if (!is_elf(header)) return "not an ELF file";
  const std::uint16_t machine = read_u16(header, 18, std::to_integer<std::uint8_t>(header[EI_DATA]));
  const std::string bits = std::to_integer<std::uint8_t>(header[EI_CLASS]) == ELFCLASS64 ? "64-bit" : "32-bit";
  switch (machine) {
    case EM_X86_64: return "x86-64, " + bits;
    case EM_386: return "x86, " + bits;
    case EM_AARCH64: return "AArch64, " + bits;
    case EM_ARM: return "ARM, " + bits;
    case EM_RISCV: return "RISC-V, " + bits;
    case EM_PPC64: return "PowerPC, " + bits;
    case EM_S390: return "s390, " + bits;
    default: return "machine " + std::to_string(machine) + ", " + bits;
  }
}

}  // namespace corvenly::updater
