// The lookups of a query in a set served from disk (disk_set.h), in
// batches: the home buckets' blocks of a batch of words are read at once,
// then the blocks of the few that moved out to guests elsewhere, each block
// read once and checked before it is used.
#pragma once

#include <cstddef>

#include "server/known_set/disk_set.h"
#include "server/lookup/query_words.h"

namespace hashsift_server {

// Writes '1' to answers[i] when words[i] is a hash the set holds, '0'
// otherwise, and adds the known ones to known. False when a block the
// lookups needed could not be read or failed its check (it is logged):
// then the answers are not to be given.
bool lookup_on_disk(const DiskSet& set, WordViews words, std::size_t count, char* answers, std::size_t& known);
bool lookup_on_disk(const DiskSet& set, WordStride words, std::size_t count, char* answers, std::size_t& known);

}  // namespace hashsift_server
