// The output formats, in one table that the output routes and the tests
// read: each one's name in messages, the extensions that pick it (ignoring
// case), and whether it keeps alpha or flattens onto white.  PNG is also the
// format of every path no extension here picks.
#ifndef RIMORA_FORMATS_H
#define RIMORA_FORMATS_H

enum format_id { FORMAT_PNG, FORMAT_JPEG, FORMAT_BMP };
constexpr int kFormatCount = FORMAT_BMP + 1;

struct output_format {
  format_id id;
  const char *name;    // "image too large for <name>: WxH"
  const char *ext[2];  // the usual extension first; unused entries are null
  bool keeps_alpha;
};

constexpr output_format kOutputFormats[kFormatCount] = {
    {FORMAT_PNG, "PNG", {"png", nullptr}, true},
    {FORMAT_JPEG, "JPEG", {"jpg", "jpeg"}, false},
    {FORMAT_BMP, "BMP", {"bmp", nullptr}, false},
};

#endif
