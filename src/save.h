// Saving a completely encoded file: the bytes replace the output in one
// rename where the file system allows it, so a failed write never cuts the
// previous file short.
#ifndef RIMORA_SAVE_H
#define RIMORA_SAVE_H

#include <cstddef>

// Writes `len` bytes to `path`.  They go to a hidden temporary beside the
// output's target (a symlink's, followed through every link), which is then
// renamed over it, with an existing file's mode, owner and group.  An output
// with several hard links, one that is not a regular file, and one in a
// folder that cannot be written while the file can, are written in place.
// On failure writes "failed to write '<path>': ..." and leaves the old file
// as it was (in place, as far as the write got) and no temporary behind.
int save_file(const char *path, const unsigned char *data, size_t len);

// For a caller whose every output path is a private temporary of its own,
// which it renames into place itself (the front end, the Python package's
// pool workers, the Dask example's tasks): while on, save_file writes in
// place on the calling thread, so no second temporary exists that a killed
// worker could leave behind.  Other threads keep the atomic save.  A
// process forked from the thread keeps the setting.
void save_in_place_on_this_thread(bool on);

#endif
