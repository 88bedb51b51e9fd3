// BLAKE3's own sources with two additions that let a caller hash the subtrees of one update on
// several threads: an update that hands each large subtree to a callback, and the chaining
// values of a complete subtree and of a parent node. Built into tarnbeck_blake3 in place of
// blake3.c (see cmake/dependencies.cmake); declared in blake3_split.h.
#include "core/base/blake3_split.h"

#include "blake3.c"

void tarnbeck_blake3_subtree_cv(const blake3_hasher *self, const uint8_t *input, size_t input_len,
                                uint64_t chunk_counter, uint8_t cv[BLAKE3_OUT_LEN]) {
  uint8_t cv_pair[2 * BLAKE3_OUT_LEN];
  compress_subtree_to_parent_node(input, input_len, self->key, chunk_counter, self->chunk.flags,
                                  cv_pair);
  tarnbeck_blake3_parent_cv(self, cv_pair, cv);
}

void tarnbeck_blake3_parent_cv(const blake3_hasher *self, const uint8_t cv_pair[2 * BLAKE3_OUT_LEN],
                               uint8_t cv[BLAKE3_OUT_LEN]) {
  output_t output = parent_output(cv_pair, self->key, self->chunk.flags);
  output_chaining_value(&output, cv);
}

// blake3_hasher_update, with the pair of a subtree of at least |split_min| bytes computed by
// |split| instead of compress_subtree_to_parent_node.
void tarnbeck_blake3_update_split(blake3_hasher *self, const void *input, size_t input_len,
                                  size_t split_min, tarnbeck_blake3_split_fn split, void *ctx) {
  if (input_len == 0) {
    return;
  }
  const uint8_t *input_bytes = (const uint8_t *)input;
  if (chunk_state_len(&self->chunk) > 0) {
    size_t take = BLAKE3_CHUNK_LEN - chunk_state_len(&self->chunk);
    if (take > input_len) {
      take = input_len;
    }
    chunk_state_update(&self->chunk, input_bytes, take);
    input_bytes += take;
    input_len -= take;
    if (input_len > 0) {
      output_t output = chunk_state_output(&self->chunk);
      uint8_t chunk_cv[32];
      output_chaining_value(&output, chunk_cv);
      hasher_push_cv(self, chunk_cv, self->chunk.chunk_counter);
      chunk_state_reset(&self->chunk, self->key, self->chunk.chunk_counter + 1);
    } else {
      return;
    }
  }
  while (input_len > BLAKE3_CHUNK_LEN) {
    size_t subtree_len = round_down_to_power_of_2(input_len);
    uint64_t count_so_far = self->chunk.chunk_counter * BLAKE3_CHUNK_LEN;
    while ((((uint64_t)(subtree_len - 1)) & count_so_far) != 0) {
      subtree_len /= 2;
    }
    uint64_t subtree_chunks = subtree_len / BLAKE3_CHUNK_LEN;
    if (subtree_len <= BLAKE3_CHUNK_LEN) {
      blake3_chunk_state chunk_state;
      chunk_state_init(&chunk_state, self->key, self->chunk.flags);
      chunk_state.chunk_counter = self->chunk.chunk_counter;
      chunk_state_update(&chunk_state, input_bytes, subtree_len);
      output_t output = chunk_state_output(&chunk_state);
      uint8_t cv[BLAKE3_OUT_LEN];
      output_chaining_value(&output, cv);
      hasher_push_cv(self, cv, chunk_state.chunk_counter);
    } else {
      uint8_t cv_pair[2 * BLAKE3_OUT_LEN];
      if (split != NULL && subtree_len >= split_min) {
        split(ctx, self, input_bytes, subtree_len, self->chunk.chunk_counter, cv_pair);
      } else {
        compress_subtree_to_parent_node(input_bytes, subtree_len, self->key,
                                        self->chunk.chunk_counter, self->chunk.flags, cv_pair);
      }
      hasher_push_cv(self, cv_pair, self->chunk.chunk_counter);
      hasher_push_cv(self, &cv_pair[BLAKE3_OUT_LEN],
                     self->chunk.chunk_counter + (subtree_chunks / 2));
    }
    self->chunk.chunk_counter += subtree_chunks;
    input_bytes += subtree_len;
    input_len -= subtree_len;
  }
  if (input_len > 0) {
    chunk_state_update(&self->chunk, input_bytes, input_len);
    hasher_merge_cv_stack(self, self->chunk.chunk_counter);
  }
}

void tarnbeck_blake3_chunk_cv(const blake3_hasher *self, const uint8_t input[BLAKE3_CHUNK_LEN],
                              uint64_t chunk_counter, uint8_t cv[BLAKE3_OUT_LEN]) {
  blake3_chunk_state chunk_state;
  chunk_state_init(&chunk_state, self->key, self->chunk.flags);
  chunk_state.chunk_counter = chunk_counter;
  chunk_state_update(&chunk_state, input, BLAKE3_CHUNK_LEN);
  output_t output = chunk_state_output(&chunk_state);
  output_chaining_value(&output, cv);
}

// As blake3_hasher_update over the range would: the chunk held (complete, since the range starts
// at a whole chunk) is pushed, then each node, and the range's last chunk is held in its place.
void tarnbeck_blake3_absorb(blake3_hasher *self, const tarnbeck_blake3_node *nodes, size_t count,
                            const uint8_t *last, size_t last_len, uint64_t last_counter) {
  if (chunk_state_len(&self->chunk) > 0) {
    output_t output = chunk_state_output(&self->chunk);
    uint8_t chunk_cv[BLAKE3_OUT_LEN];
    output_chaining_value(&output, chunk_cv);
    hasher_push_cv(self, chunk_cv, self->chunk.chunk_counter);
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t cv[BLAKE3_OUT_LEN];
    memcpy(cv, nodes[i].cv, BLAKE3_OUT_LEN);
    hasher_push_cv(self, cv, nodes[i].chunk_counter);
  }
  chunk_state_reset(&self->chunk, self->key, last_counter);
  chunk_state_update(&self->chunk, last, last_len);
  hasher_merge_cv_stack(self, self->chunk.chunk_counter);
}
