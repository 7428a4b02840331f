// Comparing byte strings in the tests: where two outputs first differ, so a
// failure says which byte to look at rather than only that they differ.
#ifndef RIMORA_TEST_COMPARE_H
#define RIMORA_TEST_COMPARE_H

#include <cstddef>
#include <string>
#include <vector>

// The first difference between a and b, or "" when they are equal.
inline std::string first_difference(const unsigned char *a, size_t na, const unsigned char *b,
                                    size_t nb) {
  const size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return "first difference at byte " + std::to_string(i) + " of " + std::to_string(na) +
             " / " + std::to_string(nb);
  if (na != nb) return "lengths " + std::to_string(na) + " / " + std::to_string(nb);
  return "";
}
inline std::string first_difference(const std::vector<unsigned char> &a,
                                    const std::vector<unsigned char> &b) {
  return first_difference(a.data(), a.size(), b.data(), b.size());
}

#endif
