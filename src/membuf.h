// Owned memory: a block with one owner, and the one growing output buffer: the writers and the file reader append to
// it, or reserve room, write into it directly and commit what they wrote.
// Growth at least doubles (from 64 KiB), so appending costs O(n) overall.  Any
// allocation failure sets `failed` and makes every later call a no-op.
#ifndef RIMORA_MEMBUF_H
#define RIMORA_MEMBUF_H

#include <cstddef>

#include "memory.h"

// One owner for one block from memory.h (or malloc); freed when the owner goes.
struct owned {
  void *p = nullptr;
  owned() = default;
  explicit owned(void *q) : p(q) {}
  ~owned() { mem_free(p); }
  owned(const owned &) = delete;
  owned &operator=(const owned &) = delete;
};

struct membuf {
  unsigned char *data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool failed = false;  // an allocation ran out of memory

  membuf() = default;
  ~membuf() { mem_free(data); }
  membuf(const membuf &) = delete;
  membuf &operator=(const membuf &) = delete;

  // Room for n more bytes after `len`: a pointer to them, or null (failed).
  unsigned char *reserve(size_t n);
  // Marks n reserved bytes as written.
  void commit(size_t n) { len += n; }
  void append(const void *src, size_t n);
  // Hands the block to the caller (mem_free it); the buffer is empty after.
  unsigned char *release();
};

#endif
