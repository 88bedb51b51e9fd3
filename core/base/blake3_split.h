// Additions to BLAKE3's C interface (blake3_split.c) for hashing one update's subtrees on
// several threads. The digest is the same as blake3_hasher_update's: the tree is cut where that
// function cuts it, and only who computes each subtree's chaining values changes.
#pragma once

#include <blake3.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Computes |cv_pair|, the chaining values of the two halves of the complete subtree |input|
// (|input_len| bytes, a power of two number of chunks, at least two) that starts at chunk
// |chunk_counter| of |self|'s stream.
typedef void (*tarnbeck_blake3_split_fn)(void *ctx, const blake3_hasher *self, const uint8_t *input,
                                         size_t input_len, uint64_t chunk_counter,
                                         uint8_t cv_pair[2 * BLAKE3_OUT_LEN]);

// blake3_hasher_update, except that each subtree of at least |split_min| bytes is handed to
// |split| (none: as blake3_hasher_update).
void tarnbeck_blake3_update_split(blake3_hasher *self, const void *input, size_t input_len,
                                  size_t split_min, tarnbeck_blake3_split_fn split, void *ctx);

// The chaining value of the complete subtree |input| (a power of two number of chunks, at least
// two) starting at chunk |chunk_counter|, as a node below the root.
void tarnbeck_blake3_subtree_cv(const blake3_hasher *self, const uint8_t *input, size_t input_len,
                                uint64_t chunk_counter, uint8_t cv[BLAKE3_OUT_LEN]);

// The chaining value of the parent node of two chaining values, as a node below the root.
void tarnbeck_blake3_parent_cv(const blake3_hasher *self, const uint8_t cv_pair[2 * BLAKE3_OUT_LEN],
                               uint8_t cv[BLAKE3_OUT_LEN]);

// The chaining value of the whole chunk |input| (BLAKE3_CHUNK_LEN bytes), chunk |chunk_counter|
// of |self|'s stream, as a node below the root.
void tarnbeck_blake3_chunk_cv(const blake3_hasher *self, const uint8_t input[BLAKE3_CHUNK_LEN],
                              uint64_t chunk_counter, uint8_t cv[BLAKE3_OUT_LEN]);

// A complete subtree of a stream: its first chunk and its chaining value.
typedef struct {
  uint64_t chunk_counter;
  uint8_t cv[BLAKE3_OUT_LEN];
} tarnbeck_blake3_node;

// Feeds |self| a range of its stream given as the complete subtrees |nodes| (in order, each
// starting where the one before ends, the first where |self|'s input ends) and the range's last
// chunk, |last_len| bytes (1 to BLAKE3_CHUNK_LEN) of chunk |last_counter|. REQUIRES: |self| has
// taken a whole number of chunks. Afterwards |self| stands as if blake3_hasher_update had been
// fed the range's bytes.
void tarnbeck_blake3_absorb(blake3_hasher *self, const tarnbeck_blake3_node *nodes, size_t count,
                            const uint8_t *last, size_t last_len, uint64_t last_counter);

#ifdef __cplusplus
}
#endif
