// Throughput of AES-256-GCM sealing and opening of 1 MiB frames, and BLAKE3 hashing of a 1 GiB
// file compared with the b3sum program (single-threaded) on the same file in the same run.
//
// Target: our BLAKE3 hashing of the file within 10 % of `b3sum --num-threads 1`; the
// Blake3VsB3sum benchmark reports both times and their ratio (ratio <= 1.10 meets it).
// Run from a release build: build/release/bench/crypto/crypto_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base/blake3_hasher.h"
#include "core/crypto/sealing.h"

namespace tarnbeck::crypto {
namespace {

// 1 << 20 is 1048576 bytes; the big file is exactly 1024 such frames.
constexpr std::size_t kFrame = 1 << 20;
constexpr std::size_t kBigFile = std::size_t{1} << 30;

// The same size and seed give the same bytes on every run. Only whole groups of 8 bytes are
// filled: for n = 20, bytes 0 to 15 are random and the last 4 stay as constructed. kFrame is a
// multiple of 8, so frames are filled completely.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// One cipher with a random key is made on first use and shared by the whole process, so what a
// benchmark seals during its preparation can be opened in its loop.
const SealingCipher& bench_cipher() {
  static const SealingCipher cipher = [] {
    Key32 key;
    fill_random(key);
    return new_aes_gcm(key);
  }();
  return cipher;
}

void BM_Seal1MiB(benchmark::State& state) {
  const Bytes plain = random_bytes(kFrame, 1);
  for (auto _ : state) {
    auto sealed = seal(bench_cipher(), plain);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Seal1MiB);

void BM_Open1MiB(benchmark::State& state) {
  // Sealed once in advance, so the loop times opening alone.
  const Bytes sealed = *seal(bench_cipher(), random_bytes(kFrame, 2));
  for (auto _ : state) {
    auto plain = open_sealed_data(bench_cipher(), sealed);
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Open1MiB);

void BM_SealInPlace1MiB(benchmark::State& state) {
  const Bytes plain = random_bytes(kFrame, 3);
  Bytes buffer;
  // Leaves room for the overhead as well, so that growing from plaintext to sealed data need not
  // reallocate.
  buffer.reserve(kFrame + kSealOverhead);
  for (auto _ : state) {
    // The last pass left sealed bytes in the buffer, so the plaintext is copied in again; this 1
    // MiB copy is part of the measured time.
    buffer.assign(plain.begin(), plain.end());
    auto sealed = seal_in_place(bench_cipher(), std::move(buffer));
    // Takes the storage back for the next pass; without this the buffer would stay moved-from and
    // each pass would have to allocate.
    buffer = std::move(*sealed);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_SealInPlace1MiB);

void BM_OpenFrame1MiB(benchmark::State& state) {
  const Bytes frame = *seal_frame(bench_cipher(), random_bytes(kFrame, 4), 7);
  for (auto _ : state) {
    auto plain = open_frame(bench_cipher(), frame, 7);
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_OpenFrame1MiB);

// A 1 GiB file of pseudo-random bytes in the temporary directory, removed at exit.
class BigFile {
 public:
  BigFile() {
    std::random_device rd;
    // The random part of the name keeps runs at the same time from sharing a file.
    path_ = std::filesystem::temp_directory_path() /
            ("tarnbeck-crypto-bench-" + std::to_string(rd()) + ".bin");
    std::ofstream out(path_, std::ios::binary);
    Bytes block = random_bytes(kFrame, 5);
    for (std::size_t written = 0; written < kBigFile; written += kFrame) {
      // Stamps the block's index into its first two bytes, so that the 1024 blocks differ although
      // the rest repeats. Block 300 gets 44 in the first byte (300 - 256) and 1 in the second.
      block[0] = static_cast<std::uint8_t>(written >> 20);
      block[1] = static_cast<std::uint8_t>(written >> 28);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kFrame));
    }
  }
  ~BigFile() {
    // The overload with an error code doesn't throw on a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Written on first use, so a run filtered to the frame benchmarks doesn't create the gigabyte.
const BigFile& big_file() {
  static const BigFile file;
  return file;
}

// Hashes the file the way the system hashes files: sequential 1 MiB reads into one hasher.
double hash_file_seconds(const std::filesystem::path& path, std::string* hex) {
  // The clock starts before the file is opened, so opening, the buffer and the final hex text
  // count towards our time.
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(path, std::ios::binary);
  Bytes buf(kFrame);
  Blake3Hasher hasher;
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // A short last read puts the stream in a failed state but still delivers bytes, so the count
    // decides what is hashed. With 1024 full blocks, the next read gives 0 and ends the loop.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), n));
  }
  *hex = blake3_hex(hasher.finalize());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs b3sum single-threaded on the file; returns its wall time, or a negative value on failure.
double b3sum_seconds(const std::filesystem::path& path, std::string* hex) {
  const std::filesystem::path out = path.string() + ".b3sum";
  // --no-names leaves the digest alone on the line, so it can be compared with our hex text as it
  // is.
  const std::string cmd =
      "b3sum --num-threads 1 --no-names '" + path.string() + "' > '" + out.string() + "'";
  // The measured time includes starting the shell and the program; reading the digest back and
  // removing its file fall outside it.
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(out);
  std::getline(in, *hex);
  std::error_code ec;
  std::filesystem::remove(out, ec);
  // A program that is not installed makes the shell return a nonzero code, so callers see a
  // negative time and skip the benchmark.
  return rc == 0 ? secs : -1;
}

void BM_Blake3File1GiB(benchmark::State& state) {
  const auto& file = big_file();
  std::string hex;
  // With UseManualTime, the reported time is the one set here, not the loop's own.
  for (auto _ : state) state.SetIterationTime(hash_file_seconds(file.path(), &hex));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_Blake3File1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_B3sumFile1GiB(benchmark::State& state) {
  const auto& file = big_file();
  std::string hex;
  for (auto _ : state) {
    const double secs = b3sum_seconds(file.path(), &hex);
    if (secs < 0) {
      state.SkipWithError("b3sum did not run");
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_B3sumFile1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Both on the same warm file, alternating, best of three each; ratio = ours / b3sum.
void BM_Blake3VsB3sum(benchmark::State& state) {
  const auto& file = big_file();
  // Starting values far above any real time in seconds, so the first round replaces them.
  double ours = 1e9, theirs = 1e9;
  std::string our_hex, their_hex;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const double t = b3sum_seconds(file.path(), &their_hex);
      if (t < 0) {
        state.SkipWithError("b3sum did not run");
        return;
      }
      theirs = std::min(theirs, t);
      ours = std::min(ours, hash_file_seconds(file.path(), &our_hex));
    }
    // The benchmark's own time is our best round; b3sum's best appears only in the counters.
    state.SetIterationTime(ours);
  }
  // Times are comparable only if both hashed the same content to the same digest, so a difference
  // discards the result.
  if (our_hex != their_hex) {
    state.SkipWithError("digests differ from b3sum");
    return;
  }
  state.counters["ours_s"] = ours;
  state.counters["b3sum_s"] = theirs;
  state.counters["ratio"] = ours / theirs;
  // Ours at 1.05 s against 1.00 s gives 1; at 1.20 s it gives 0.
  state.counters["within_10pct"] = ours <= theirs * 1.10 ? 1 : 0;
}
// One iteration is enough, as the three rounds are inside the body.
BENCHMARK(BM_Blake3VsB3sum)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnbeck::crypto

BENCHMARK_MAIN();
