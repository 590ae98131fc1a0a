#pragma once
// Filler text for benchmark rows.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace corvenly::testing {

// Common words drawn from `rng`, cut to `bytes`.
inline std::string prose(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "library",  "reading", "margin",     "highlight", "chapter",  "argument", "evidence",
      "notebook", "podcast", "transcript", "summary",   "question", "answer",   "source",
      "citation", "idea",    "the",        "of",        "and",      "a",        "to",
      "in",       "is",      "that",       "for",       "with",     "as",       "on"};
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

// Text for searching: a vocabulary of 20,000 made-up words, drawn with a
// skewed distribution, so some words are common and most are rare: by
// default geometric (words past rank 3,000 almost never appear), or by
// Zipf's law (the word of rank r about 1/r as often as the first, as in
// prose, so every word turns up in a large enough text).
enum class WordFrequencies { geometric, zipf };

class TextMaker {
 public:
  explicit TextMaker(unsigned seed, WordFrequencies frequencies = WordFrequencies::geometric)
      : rng_(seed), frequencies_(frequencies) {
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 10);
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      const int n = length(rng_);
      for (int j = 0; j < n; ++j) w += static_cast<char>(letter(rng_));
      words_.push_back(w);
    }
    if (frequencies_ == WordFrequencies::zipf) {
      std::vector<double> weights;
      for (std::size_t r = 1; r <= words_.size(); ++r)
        weights.push_back(1.0 / static_cast<double>(r));
      zipf_ = std::discrete_distribution<int>(weights.begin(), weights.end());
    }
  }
  std::string text(std::size_t bytes) {
    std::string out;
    std::geometric_distribution<int> rank(0.002);
    while (out.size() < bytes) {
      const int r = frequencies_ == WordFrequencies::zipf
                        ? zipf_(rng_)
                        : std::min<int>(rank(rng_), static_cast<int>(words_.size()) - 1);
      out += words_[static_cast<std::size_t>(r)];
      out += ' ';
    }
    return out;
  }
  // The word of that rank (0 is the most common).
  const std::string& word(std::size_t rank) const { return words_[rank]; }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  WordFrequencies frequencies_;
  std::vector<std::string> words_;
  std::discrete_distribution<int> zipf_;
};

}  // namespace corvenly::testing
