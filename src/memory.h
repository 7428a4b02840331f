// Memory for every block the library allocates.  Large blocks (canvases,
// decoded images, the decoders' buffers, layers, the writers' output) are
// mapped on their own, aligned to 2 MiB and marked for transparent huge
// pages where the system offers them, so that the first touch of a
// 50 MB canvas costs a few dozen page faults instead of twelve thousand.
// Small blocks, and every block where the system offers no huge pages, come
// from malloc.  Every block, of either kind, is released with mem_free.
#ifndef RIMORA_MEMORY_H
#define RIMORA_MEMORY_H

#include <cstddef>

// Blocks of this size and more are mapped on their own (one huge page).
constexpr size_t kMemLarge = size_t(2) << 20;

// Uninitialised, or zero-filled; null when memory runs out.
void *mem_alloc(size_t n);
void *mem_calloc(size_t n);
// Zero-filled, for a block its user may write only here and there (a store
// sized by a header the data may not fill): small pages, so each place
// written costs a 4 KB page rather than a 2 MiB huge page.
void *mem_calloc_sparse(size_t n);
// Grows or shrinks a block of `used` meaningful bytes from mem_alloc or
// mem_calloc (or null) to n bytes, keeping its first min(used, n) bytes; the
// bytes past those are undefined.  Null when memory runs out, and the block
// is then kept.
void *mem_realloc(void *p, size_t used, size_t n);
void mem_free(void *p);

// Whether large blocks get huge pages here (for the tests and benchmarks).
bool mem_huge_pages();

#endif
