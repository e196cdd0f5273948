// An SQLite VFS that reads a database through a descriptor already open:
// for a file that has no name (an archive's member copied into a private
// file), which SQLite's own unix VFS cannot open, as it follows the link
// /proc/self/fd/N to the name the file no longer has, and refuses to open
// a link at all.
#pragma once

namespace hashsift_server {

// The VFS's name, registered with SQLite on first use (never the default
// one). It opens a main database named "/proc/self/fd/N" as a copy of
// descriptor N, read-only and immutable (no locks, no journal, no
// write-ahead log); any other file it refuses. nullptr when SQLite takes no
// VFS.
const char* descriptor_vfs();

}  // namespace hashsift_server
