/*
 * Manages the memory of chunks and opens the files a send reads. A ChunkBuffer gets its memory
 * from a process-wide cache or a fresh aligned allocation, and release() passes it on to its pool,
 * to the cache, or into the ChunkFill of a reader that is still writing. Drop and end() meet under
 * the fill's mutex, and whichever comes second lets the memory go back. The remaining functions
 * sum listed sizes, turn paths into valid UTF-8 and check a pinned file's size once it is open.
 */
#include "core/transfer/common/source_file.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "core/base/result.h"
#include "core/transfer/common/chunk_buffer_pool.h"

namespace tarnbeck::transfer {

namespace {

// Buffers freed recently, by capacity. Never destroyed: reader threads are detached and may
// free their last buffer while the process exits.
class BufferCache {
 public:
  static constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;

  platform::AlignedBytes take(std::size_t capacity) {
    std::lock_guard lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // Only an exact capacity matches, because the caller has already fixed its capacity_ and
      // give() later counts the block by that number.
      if (it->first == capacity) {
        platform::AlignedBytes b = std::move(it->second);
        free_.erase(it);
        held_ -= capacity;
        return b;
      }
    }
    return nullptr;
  }

  void give(std::size_t capacity, platform::AlignedBytes bytes) {
    std::lock_guard lock(mu_);
    if (held_ + capacity > kMaxHeldBytes) return;  // |bytes| is freed on return
    held_ += capacity;
    free_.emplace_back(capacity, std::move(bytes));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, platform::AlignedBytes>> free_;
  std::size_t held_ = 0;
};

BufferCache& buffer_cache() {
  static BufferCache* cache = new BufferCache;
  return *cache;
}

}  // namespace

ChunkBuffer::ChunkBuffer(std::size_t chunk_size) : capacity_(chunk_size + kChunkSpareCapacity) {
  bytes_ = buffer_cache().take(capacity_);
  if (bytes_) {
    // A cached block still holds an earlier chunk's bytes, while resize() promises zeros, so all
    // of it is cleared, spare room included.
    std::memset(bytes_.get(), 0, capacity_);
  } else {
    bytes_ = platform::allocate_aligned_zeroed(capacity_);
  }
}

ChunkBuffer::ChunkBuffer(platform::AlignedBytes bytes, std::size_t capacity,
                         std::shared_ptr<ChunkBufferPool> pool)
    : bytes_(std::move(bytes)), capacity_(capacity), pool_(std::move(pool)) {}

// Moving a plain integer would leave its value behind, so size and capacity are exchanged for 0:
// |other| ends as an empty buffer that matches its null memory.
ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pool_(std::move(other.pool_)),
      fill_(std::move(other.fill_)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
  if (this != &other) {
    // The old memory has to be handed back first; overwriting bytes_ would free it past the pool,
    // the cache and a reader still writing to it.
    release();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    pool_ = std::move(other.pool_);
    fill_ = std::move(other.fill_);
  }
  return *this;
}

ChunkBuffer::~ChunkBuffer() { release(); }

void ChunkBuffer::release() {
  // fill_ is taken out before keep_until_end() moves this buffer into the orphan. The orphan
  // therefore carries no fill, and when end() destroys it, its own release() goes on to the pool
  // or cache instead of parking it again.
  if (std::shared_ptr<ChunkFill> fill = std::move(fill_); fill && bytes_) {
    // Its reader may still be writing: the memory waits in the fill until the reader ends.
    if (fill->keep_until_end(*this)) return;
  }
  if (pool_) {
    if (bytes_) pool_->give_back(std::move(bytes_));
    pool_.reset();
  } else if (bytes_) {
    buffer_cache().give(capacity_, std::move(bytes_));
  }
}

// |filled| is a total from the start of the chunk, not an increment: after advance(4096) and
// advance(8192), wait(8000) returns true.
void ChunkFill::advance(std::size_t filled) {
  {
    std::lock_guard lock(mu_);
    filled_ = filled;
  }
  cv_.notify_all();
}

void ChunkFill::end() {
  std::unique_ptr<ChunkBuffer> orphan;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    orphan = std::move(orphan_);
  }
  cv_.notify_all();
  // |orphan| goes back to its pool (or the cache) here, outside the lock.
}

bool ChunkFill::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool ChunkFill::wait(std::size_t n) const {
  std::unique_lock lock(mu_);
  // ended_ wakes the waiters too, or a failed read would leave them blocked. The result still
  // depends on filled_ alone: a read that ended at 100 bytes gives true for n = 100 and false for
  // n = 101.
  cv_.wait(lock, [&] { return filled_ >= n || ended_; });
  return filled_ >= n;
}

bool ChunkFill::has(std::size_t n) const {
  std::lock_guard lock(mu_);
  return filled_ >= n;
}

bool ChunkFill::keep_until_end(ChunkBuffer& dropped) {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  // Checked under the lock that end() takes: either end() has run and the caller disposes of the
  // memory itself, or end() is still to come and will find the orphan.
  if (ended_) return false;
  orphan_ = std::make_unique<ChunkBuffer>(std::move(dropped));
  return true;
}

void ChunkBuffer::resize(std::size_t n) {
  EP_CHECK(n <= capacity_);
  size_ = n;
}

std::uint64_t total_source_size(const std::vector<SourceFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    // Testing against the room left avoids a wrapping sum. Once the total is UINT64_MAX the room
    // is 0, so it stays there.
    total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
  }
  return total;
}

namespace {

// Length of the valid UTF-8 sequence at |s|[i], or the length of its longest valid prefix
// negated minus one (so -1 means "one bad byte"), in the manner of the Unicode "maximal
// subpart" replacement rule.
int utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  // Bounds for the second byte. The narrower ones below shut out overlong forms (after E0 and F0),
  // surrogates (after ED) and code points above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // E2 82 at the end of the text returns -2, so the caller writes one U+FFFD for both bytes. E0
    // 80 returns -1 at E0 and again at 80, which gives two.
    if (i + k >= s.size()) return -k;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    int n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

namespace {

Result<platform::FileReader> open_listed(const std::filesystem::path& path,
                                         const std::optional<platform::FileIdentity>& pinned,
                                         std::uint64_t size) {
  // Without a pinned identity |size| is not compared; for a FileSegment it is 0 in that case.
  if (!pinned) return platform::FileReader::open(path);
  EP_ASSIGN_OR_RETURN(platform::FileReader reader,
                      platform::FileReader::open_pinned(path, *pinned));
  // The size is asked of the open reader, not of the path, so it belongs to the file that will be
  // read.
  EP_ASSIGN_OR_RETURN(platform::FileStatus status, reader.status());
  if (status.size != size) {
    return Error(Errc::kIo, fmt::format("Not the file that was listed: its size changed from {} "
                                        "to {} bytes",
                                        size, status.size));
  }
  return reader;
}

}  // namespace

Result<platform::FileReader> open_source_file(const SourceFile& file) {
  return open_listed(file.source_path, file.pinned, file.size);
}

Result<platform::FileReader> open_segment_file(const FileSegment& segment) {
  return open_listed(segment.source_path, segment.pinned, segment.file_size);
}

}  // namespace tarnbeck::transfer
