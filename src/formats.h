// The output formats, in one table that the output routes and the tests
// read: each one's name in messages, the extensions that pick it (ignoring
// case), and whether it keeps alpha or flattens onto white.  PNG is also the
// format of every path no extension here picks.
#ifndef RIMORA_FORMATS_H
#define RIMORA_FORMATS_H

enum out_format_id { OUT_PNG, OUT_JPEG, OUT_BMP };
constexpr int kOutFormatCount = OUT_BMP + 1;

struct output_format {
  out_format_id id;
  const char *name;    // "image too large for <name>: WxH"
  const char *ext[2];  // the usual extension first; unused entries are null
  bool keeps_alpha;
};

constexpr output_format kOutputFormats[kOutFormatCount] = {
    {OUT_PNG, "PNG", {"png", nullptr}, true},
    {OUT_JPEG, "JPEG", {"jpg", "jpeg"}, false},
    {OUT_BMP, "BMP", {"bmp", nullptr}, false},
};

#endif
