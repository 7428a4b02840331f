// The untouched stb decoder (tests/untouched_stb.h, compiled in
// reference_stb.cpp alone) behind a plain interface, for the tests and the
// fuzzer: none of the library's screens, rewrites or block caps.
#ifndef RIMORA_REFERENCE_STB_H
#define RIMORA_REFERENCE_STB_H

#include <cstddef>
#include <string>
#include <vector>

struct reference_result {
  bool ok = false;
  std::string reason;  // stb's failure text; "" when it set none
  int w = 0, h = 0, channels = 0;
  std::vector<unsigned char> px;  // w * h RGBA pixels
};

// stbi_load_from_memory to 4 channels.
reference_result reference_load(const unsigned char *file, size_t len);
// Which pixels of that result stb takes from stack memory it never wrote
// (PNG and BMP palette entries, an HDR pixel buffer): the format's loader
// run twice, each time over a stack painted with other bytes, and the
// pixels compared.  Empty where no pixel differs.
std::vector<bool> reference_stack_dependent(const unsigned char *file, size_t len);
// Whether stb reads the file as 16 bits a sample.
bool reference_is_16_bit(const unsigned char *file, size_t len);
// stbi_load_16_from_memory in the file's own channels, each sample reduced
// to the first of its two bytes as stored, expanded to RGBA.
reference_result reference_load_16_first_byte(const unsigned char *file, size_t len);

#endif
