/* rimora: frame effects around raster images.

   Each effect reads one image file, writes one image file and returns 1 on
   success or 0 on failure.  On failure rimora_last_error() holds a message
   such as "cannot decode 'in.png': can't fopen"; on success it holds "".

   Input   any file the built-in decoder reads (JPEG, PNG, BMP, GIF, PSD, PIC,
           PNM, HDR, TGA), found from its content, decoded to 8-bit RGBA;
           at most 32768 pixels on each side.
   Output  chosen by the output path's extension, ignoring case: "jpg" and
           "jpeg" write JPEG at quality 90, "bmp" a 24-bit BMP (both flattened
           onto white, since they have no alpha), anything else PNG (RGBA).
           The whole file is encoded in memory before the output path is
           opened, so a refused image never truncates an existing file; write
           and close errors (a full disk) are reported as failures.
   Limits  a result the format's encoder cannot take is refused before any
           work: PNG while (4w+1)*h <= 1431655756, JPEG up to 65535 a side
           and 3*w*h <= 2147483647, BMP while 54 + (3w+pad)*h <= 2147483647.
           Every refusal that an input's size decides (these, the canvas
           limits, the 32768 input limit) is made from the size its header
           declares, before it is decoded.  Within the limits a small file
           can still declare a large image and cost memory and time in
           proportion: run untrusted input in processes with limits.
   Colours red, green and blue are taken modulo 256 (their low 8 bits).
           Borders are opaque.
   Memory  every buffer belongs to the call and is freed before it returns.
           The caller owns nothing and frees nothing.
   Threads calls must not overlap: the message buffer is one per process.
           A caller that uses the library from several threads serialises its
           calls.  Every call runs wholly in the caller's thread.
*/
#ifndef RIMORA_H
#define RIMORA_H

/* The version of this header and of the library built from it; the library's
   SONAME is librimora.so.RIMORA_VERSION_MAJOR.  The build takes its version
   from these lines. */
#define RIMORA_VERSION_MAJOR 1
#define RIMORA_VERSION_MINOR 0
#define RIMORA_VERSION_PATCH 0
#define RIMORA_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RIMORA_API __attribute__((visibility("default")))
#else
#define RIMORA_API
#endif

/* Empties the message buffer.  Optional; always returns 1. */
RIMORA_API int rimora_init(void);

/* Empties the message buffer.  Optional; may be called any number of times. */
RIMORA_API void rimora_cleanup(void);

/* The last failure message, or "" when there is none.  Never NULL.  The
   pointer is the library's own buffer: do not free it; its text stays until
   the next effect, rimora_init or rimora_cleanup. */
RIMORA_API const char *rimora_last_error(void);

/* Surrounds the image with an opaque border `width` pixels wide on every
   side.  Fails on a NULL path, width < 0, an unreadable input, a canvas too
   large for the output format, memory, or a failed write. */
RIMORA_API int rimora_solid(const char *in_path, const char *out_path,
                            int width, int red, int green, int blue);

/* The same as rimora_solid (byte-identical output); its message for a
   negative value speaks of padding. */
RIMORA_API int rimora_padding(const char *in_path, const char *out_path,
                              int padding, int red, int green, int blue);

/* Opaque border with its own width on each side, in the order top, right,
   bottom, left.  Each side of the result must lie in 1..65536 pixels. */
RIMORA_API int rimora_sides(const char *in_path, const char *out_path,
                            int top, int right, int bottom, int left,
                            int red, int green, int blue);

/* Cuts anti-aliased transparent quarter-circle corners of `radius` pixels
   (at most half the shorter side) into the image; the size is unchanged.
   A JPEG or BMP output shows the cut corners white. */
RIMORA_API int rimora_rounded(const char *in_path, const char *out_path,
                              int radius);

/* Places the image over a silhouette of itself in the given colour, shifted
   by (dx, dy) and softened by a Gaussian blur of `blur` pixels (0: hard
   edge).  The canvas grows by |dx|, |dy| and 2*blur; each side of it must
   be at most 32768. */
RIMORA_API int rimora_shadow(const char *in_path, const char *out_path,
                             int dx, int dy, int blur,
                             int red, int green, int blue);

#ifdef __cplusplus
}
#endif

#endif /* RIMORA_H */
