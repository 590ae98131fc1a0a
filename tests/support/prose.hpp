#pragma once
// Filler text for benchmark rows: common words drawn from `rng`, cut to `bytes`.
#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace corvenly::testing {

inline std::string prose(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "library", "reading", "margin", "highlight", "chapter", "argument", "evidence", "notebook",
      "podcast", "transcript", "summary", "question", "answer", "source", "citation", "idea",
      "the", "of", "and", "a", "to", "in", "is", "that", "for", "with", "as", "on"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += kWords[pick(rng)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

}  // namespace corvenly::testing
