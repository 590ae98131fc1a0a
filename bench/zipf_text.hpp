#pragma once
// Text for search benchmarks: made-up words (3 to 10 letters a-z) drawn
// with Zipf frequencies, the word of rank r with weight 1 / (r + 1), as
// words fall in prose: a few very common, most rare.
#include <cmath>
#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace corvenly::bench {

class ZipfText {
 public:
  explicit ZipfText(unsigned seed, std::size_t vocabulary = 20000) : rng_(seed) {
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 10);
    std::set<std::string> seen;
    while (words_.size() < vocabulary) {
      std::string w;
      for (int n = length(rng_); n > 0; --n) w += static_cast<char>(letter(rng_));
      if (seen.insert(w).second) words_.push_back(std::move(w));
    }
    std::vector<double> weights;
    for (std::size_t r = 0; r < vocabulary; ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
    for (double w : weights) total_weight_ += w;
    rank_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // Words separated by spaces, `bytes` long or a word longer.
  std::string text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 12);
    while (out.size() < bytes) {
      out += words_[rank_(rng_)];
      out += ' ';
      ++drawn_;
    }
    return out;
  }

  // The word of that rank (0 is the most common).
  const std::string& word(std::size_t rank) const { return words_[rank]; }

  // The share of texts of `words_per_text` drawn words that hold the word
  // of `rank` at least once.
  double share_holding(std::size_t rank, double words_per_text) const {
    const double p = 1.0 / static_cast<double>(rank + 1) / total_weight_;
    return 1.0 - std::exp(-p * words_per_text);
  }

  // Words drawn so far.
  std::size_t drawn() const { return drawn_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> rank_;
  double total_weight_ = 0;
  std::size_t drawn_ = 0;
};

}  // namespace corvenly::bench
