// Byte order helpers and the file signatures more than one unit checks.
#ifndef RIMORA_BYTES_H
#define RIMORA_BYTES_H

#include <cstdint>

// Reads and writes 16- and 32-bit integers byte by byte, so neither the host's byte order nor the
// pointer's alignment matters; no length is checked, so the caller must supply all two or four
// bytes.
inline uint32_t be32(const unsigned char *p) {
  // Widening before the shift matters: a byte of 128 or more, promoted to int, would reach the
  // sign bit when shifted by 24.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t le32(const unsigned char *p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline void put_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
// Bits above the low 16 are dropped silently: 0x12345 is stored as 0x23, 0x45.
inline void put_be16(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
inline void put_le32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}
// Keeps the low 16 bits only, low byte first: 0x0118 is stored as 0x18, 0x01.
inline void put_le16(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

// The eight bytes every PNG file starts with.
constexpr unsigned char kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

#endif
