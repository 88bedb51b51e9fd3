/*
 * Streams a list of files into one stored ZIP through a single reused buffer. needs_large_form
 * first works out the archive's final geometry from the listed sizes, so a hopeless list fails
 * before the disk is touched. Each file then goes out as local header, data and descriptor, while
 * a ZipCentralRecord keeps what was really copied; the central directory and the end record are
 * built from those records. A TempArchive owns the new directory throughout, so an early return
 * cleans up through its destructor.
 */
#include "core/sharelink/package_zip_file.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <random>
#include <system_error>

#include "core/sharelink/source_check.h"
#include "core/sharelink/zip_layout.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 65536;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// The high byte 3 names Unix as the host, which makes readers take the upper half of the external
// attributes as a Unix mode; the low byte is format version 2.0.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr std::uint32_t kRegular0644 = 0100644u << 16;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Takes 30 bytes plus the name. The flags 0x0808 set bit 3, a data descriptor follows the data,
// and bit 11, the name is UTF-8.
std::string local_header(const std::string& name) {
  std::string out;
  put32(out, 0x04034B50);
  put16(out, 20);
  put16(out, 0x0808);
  put16(out, 0);
  put16(out, 0);
  put16(out, kDosDate);
  // CRC and both sizes stay zero because they are known only once the data has been copied; the
  // descriptor and the central header carry the real values.
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);
  out += name;
  return out;
}

// Takes 46 bytes plus the name. The size appears twice because stored data is as long as its
// source. Narrowing size and offset to 32 bits loses nothing in a returned archive, as
// write_package_zip fails when the data ends past kMax32.
std::string central_header(const ZipCentralRecord& r) {
  std::string out;
  put32(out, 0x02014B50);
  put16(out, kMadeByUnix);
  put16(out, 20);
  put16(out, 0x0808);
  put16(out, 0);
  put16(out, 0);
  put16(out, kDosDate);
  put32(out, r.crc);
  put32(out, static_cast<std::uint32_t>(r.size));
  put32(out, static_cast<std::uint32_t>(r.size));
  put16(out, static_cast<std::uint16_t>(r.name.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, kRegular0644);
  put32(out, static_cast<std::uint32_t>(r.local_offset));
  out += r.name;
  return out;
}

// The first entry that an archive without ZIP64 records cannot hold, with the reason.
std::optional<std::string> needs_large_form(const std::vector<PackageFile>& files) {
  std::uint64_t offset = 0;
  std::uint64_t directory = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, size] = files[i];
    const auto fail = [&](std::string_view why) {
      return fmt::format("Failed to write zip entry {}: {}", path, why);
    };
    // The index counts from zero, so 65535 entries pass and the 65536th is refused.
    if (i >= kClassicEntryLimit) return fail("more than 65535 entries need ZIP64");
    // Checked before the sum below: with offset and size both within 32 bits, the 64-bit addition
    // cannot wrap.
    if (size > kMax32) return fail("an entry of 4 GiB or more needs ZIP64");
    if (offset > kMax32) return fail("an archive past 4 GiB needs ZIP64");
    // Header, name, data and a 16-byte descriptor. "a.txt" with 5 bytes adds 30 + 5 + 5 + 16 = 56
    // here and 51 to the directory; with the 22-byte end record the archive has 129 bytes.
    offset += 30 + path.size() + size + 16;
    directory += 46 + path.size();
    if (offset > kMax32 || directory > kMax32 || offset + directory + 22 > kMax32) {
      return fail("an archive past 4 GiB needs ZIP64");
    }
  }
  return std::nullopt;
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

// A moved-from path has an unspecified value, so both are cleared; otherwise the source's
// destructor could delete the archive its new owner holds.
TempArchive::TempArchive(TempArchive&& other) noexcept
    : dir_(std::move(other.dir_)), file_(std::move(other.file_)) {
  other.dir_.clear();
  other.file_.clear();
}

TempArchive& TempArchive::operator=(TempArchive&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    other.dir_.clear();
    other.file_.clear();
  }
  return *this;
}

TempArchive::~TempArchive() { remove(); }

// Deletes the one known file and then the directory without recursion, so a directory holding
// anything else stays. Failures are ignored, and the cleared paths turn a second call into a
// no-op.
void TempArchive::remove() {
  if (dir_.empty()) return;
  auto dir = platform::ConfinedDir::open(dir_);
  if (dir && !file_.empty()) (void)dir->remove_file(file_.filename().native());
  std::error_code ec;
  fs::remove(dir_, ec);  // only when empty
  dir_.clear();
  file_.clear();
}

std::expected<TempArchive, std::string> write_package_zip(
    const fs::path& root, const std::vector<PackageFile>& files, std::uint64_t total_bytes,
    std::uint64_t total_files, const ShareProgressFn& progress, const ShareReader& reader) {
  if (auto refusal = needs_large_form(files)) return std::unexpected(*refusal);

  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("Failed to create temp file: {}", ec.message()));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the names.
  const auto ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const std::string dir_name = fmt::format("tarnbeck-{}-{}", ms, random_suffix());
  const std::string file_name = fmt::format("tarnbeck-{}.zip", ms);

  auto base_dir = platform::ConfinedDir::open(base);
  if (!base_dir) {
    return std::unexpected(fmt::format("Failed to create temp file: {}", base_dir.error().message));
  }
  if (auto made = base_dir->make_dir(dir_name, 0700); !made) {
    return std::unexpected(fmt::format("Failed to create temp file: {}", made.error().message));
  }
  // From here on the directory (and the file, once made) goes away on every failure.
  TempArchive archive(base / dir_name, {});
  // The handles dir and out are declared after archive, so on an early return they are closed
  // before its destructor deletes what they refer to.
  auto dir = base_dir->open_dir(dir_name);
  if (!dir) {
    return std::unexpected(fmt::format("Failed to create temp file: {}", dir.error().message));
  }
  auto out = dir->create_file(file_name, 0600);
  if (!out) {
    return std::unexpected(fmt::format("Failed to create temp file: {}", out.error().message));
  }
  // Must follow create_file. The assignment first calls remove() on the old value, which names
  // this same directory but no file; the directory survives only because it is no longer empty.
  archive = TempArchive(base / dir_name, base / dir_name / file_name);

  auto write = [&out](std::string_view data) {
    return out->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  };
  std::array<std::uint8_t, kCopyBuffer> buffer{};
  std::vector<ZipCentralRecord> central;
  central.reserve(files.size());
  std::uint64_t offset = 0;
  std::uint64_t copied_total = 0;
  std::uint64_t files_done = 0;
  for (const auto& [path, size] : files) {
    auto source = open_source_file_safely(root, root / path, reader);
    if (!source) return std::unexpected(fmt::format("Failed to open {}: {}", path, source.error()));
    const std::string header = local_header(path);
    if (auto w = write(header); !w) {
      return std::unexpected(
          fmt::format("Failed to start zip entry {}: {}", path, w.error().message));
    }
    // Taken before the header is counted, since the central record must point at the start of the
    // local header.
    const std::uint64_t local_offset = offset;
    offset += header.size();
    Crc32 crc;
    std::uint64_t copied = 0;
    for (;;) {
      auto got = source->read(buffer);
      if (!got)
        return std::unexpected(fmt::format("Failed to read {}: {}", path, got.error().message));
      if (*got == 0) break;
      // Counts the bytes really read. The listed size is not used in this loop, so a file that
      // changed since the scan is recorded with its present length.
      copied += *got;
      // A file that grew past what an archive without ZIP64 can record.
      if (copied > kMax32 || offset + copied > kMax32) {
        return std::unexpected(fmt::format("Failed to write zip entry {}: {}", path,
                                           "an archive past 4 GiB needs ZIP64"));
      }
      const std::span<const std::uint8_t> data(buffer.data(), *got);
      crc.update(data);
      if (auto w = out->write_all(data); !w) {
        return std::unexpected(
            fmt::format("Failed to write zip entry {}: {}", path, w.error().message));
      }
    }
    offset += copied;
    const std::string descriptor = zip_data_descriptor(crc.value(), copied, false);
    if (auto w = write(descriptor); !w) {
      return std::unexpected(
          fmt::format("Failed to write zip entry {}: {}", path, w.error().message));
    }
    offset += descriptor.size();
    central.push_back(ZipCentralRecord{path, copied, local_offset, crc.value()});
    copied_total += copied;
    ++files_done;
    if (progress) progress(copied_total, total_bytes, files_done, total_files);
  }
  std::uint64_t directory_size = 0;
  for (const ZipCentralRecord& record : central) {
    const std::string header = central_header(record);
    if (auto w = write(header); !w) {
      return std::unexpected(fmt::format("Failed to finalize zip: {}", w.error().message));
    }
    directory_size += header.size();
  }
  // The last descriptor and the directory itself are added after the checks in the copy loop, so
  // both totals are tested again before the end record stores them in 32-bit fields.
  if (offset > kMax32 || directory_size > kMax32) {
    return std::unexpected(
        fmt::format("Failed to finalize zip: {}", "an archive past 4 GiB needs ZIP64"));
  }
  if (auto w = write(zip_end_records(central.size(), offset, directory_size, false)); !w) {
    return std::unexpected(fmt::format("Failed to finalize zip: {}", w.error().message));
  }
  return archive;
}

}  // namespace tarnbeck::sharelink
