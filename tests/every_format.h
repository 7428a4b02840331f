// One small decodable file of every format the decoder knows, for the tests
// that go over every format: the probe's record and the count of reads.
#ifndef RIMORA_TEST_EVERY_FORMAT_H
#define RIMORA_TEST_EVERY_FORMAT_H

#include <string>
#include <vector>

#include "codec/codec.h"
#include "craft_formats.h"
#include "support.h"

struct format_file {
  image_format format;
  std::string path;
  int w, h, channels;  // as the header declares them
};

// Writes the files into the scratch directory (once per process).
inline const std::vector<format_file> &every_format() {
  using namespace craft;
  static const std::vector<format_file> files = [] {
    std::vector<format_file> v;
    image img;
    f_image(&img, 5, 3);
    v.push_back({FORMAT_PNG, write_fixture("every.png", img), 5, 3, 4});
    v.push_back({FORMAT_JPEG, write_fixture("every.jpg", img), 5, 3, 3});
    v.push_back({FORMAT_BMP, write_fixture("every.bmp", img), 5, 3, 3});
    auto put = [&](image_format f, const char *name, const bytes &b, int w, int h, int c) {
      put_file(tmp_path(name), b);
      v.push_back({f, tmp_path(name), w, h, c});
    };
    const bytes gif_head = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x81, 0, 0,
                            10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0};
    put(FORMAT_GIF, "every.gif",
        gif_head + bytes{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0} + gif_lzw({1, 3}) + bytes{0x3B}, 2, 1, 4);
    // A 2x2 uncompressed RGB PSD, written out field by field.
    const bytes psd_file = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2,
                            0, 0, 0, 2, 0, 8, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    put(FORMAT_PSD, "every.psd", psd_file, 2, 2, 4);
    put(FORMAT_PIC, "every.pic", pic(2, 2, {{0, 0xE0}}, bytes(12, 9)), 2, 2, 3);
    put(FORMAT_PNM, "every.ppm", text("P6\n2 2\n255\n") + bytes(12, 5), 2, 2, 3);
    put(FORMAT_TGA, "every.tga", tga_grey(2, 2) + bytes(4, 3), 2, 2, 1);
    const std::string hdr = tmp_path("every.hdr");
    write_hdr_raw(hdr, 2, 2, std::vector<float>(12, 0.5f));
    v.push_back({FORMAT_HDR, hdr, 2, 2, 3});
    return v;
  }();
  return files;
}

#endif
