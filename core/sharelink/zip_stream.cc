#include "core/sharelink/zip_stream.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>

#include "core/sharelink/source_check.h"

namespace tarnbeck::sharelink {

namespace {

constexpr std::size_t kReadBuffer = 65536;

class ProgressTicker {
 public:
  ProgressTicker(const ShareProgressFn& fn, std::uint64_t total_bytes, std::uint64_t total_files)
      : fn_(fn), total_bytes_(total_bytes), total_files_(total_files) {}

  void tick(std::uint64_t bytes, std::uint64_t files) {
    if (!fn_) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < std::chrono::seconds(1)) return;
    call(bytes, files, now);
  }
  void finish(std::uint64_t bytes, std::uint64_t files) {
    if (!fn_) return;
    if (bytes != last_bytes_ || files != last_files_) {
      call(bytes, files, std::chrono::steady_clock::now());
    }
  }

 private:
  void call(std::uint64_t bytes, std::uint64_t files, std::chrono::steady_clock::time_point now) {
    last_ = now;
    last_bytes_ = bytes;
    last_files_ = files;
    fn_(bytes, total_bytes_, files, total_files_);
  }

  const ShareProgressFn& fn_;
  std::uint64_t total_bytes_;
  std::uint64_t total_files_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t last_files_ = 0;
};

}  // namespace

std::expected<ZipStreamResult, UploadError> stream_zip_to_channel(
    const std::vector<PackageEntry>& entries, std::uint64_t total_bytes, std::uint64_t total_files,
    std::uint64_t part_size, bool large, PartSender sender, const ShareProgressFn& progress,
    const ShareReader& reader) {
  // Moved in here so that every way out of this call drops it.
  PartSender owned_sender = std::move(sender);
  auto expected_size = package_zip_size(entries, large);
  if (!expected_size) return std::unexpected(share_link_error(std::move(expected_size).error()));

  PartSink sink(part_size, std::move(owned_sender));
  std::array<std::uint8_t, kReadBuffer> buffer{};
  ProgressTicker ticker(progress, total_bytes, total_files);
  std::uint64_t offset = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
  ZipStreamResult result;
  result.index.reserve(entries.size());
  std::vector<ZipCentralRecord> central;
  central.reserve(entries.size());

  for (const PackageEntry& entry : entries) {
    const std::string name = entry.is_dir() ? entry.path + "/" : entry.path;
    const std::uint64_t local_offset = offset;
    const std::string header = zip_local_header(name, large);
    if (auto error = sink.write_part_bytes(header)) return std::unexpected(std::move(*error));
    offset += header.size();
    const std::uint64_t data_offset = offset;
    Crc32 crc;
    if (!entry.is_dir()) {
      auto file = open_source_file_safely(entry.root, entry.source_path, reader);
      if (!file) return std::unexpected(share_link_error(std::move(file).error()));
      std::uint64_t done = 0;
      while (done < entry.size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, entry.size - done));
        auto got = file->read(std::span(buffer.data(), want));
        if (!got) {
          return std::unexpected(retryable_error(
              fmt::format("Failed to read package source: {}", got.error().message)));
        }
        if (*got == 0) {
          return std::unexpected(share_link_error(
              fmt::format("File size changed during ZIP: {} shrank ({} of {} bytes missing)",
                          entry.path, entry.size - done, entry.size)));
        }
        const std::span<const std::uint8_t> data(buffer.data(), *got);
        crc.update(data);
        if (auto error = sink.write_part_bytes(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
          return std::unexpected(std::move(*error));
        }
        done += *got;
        bytes_done += *got;
        ticker.tick(bytes_done, files_done);
      }
      std::uint8_t probe = 0;
      auto extra = file->read(std::span(&probe, 1));
      if (!extra) {
        return std::unexpected(retryable_error(
            fmt::format("Failed to verify package source size: {}", extra.error().message)));
      }
      if (*extra != 0) {
        return std::unexpected(share_link_error(fmt::format(
            "File size changed during ZIP: {} grew beyond {} bytes", entry.path, entry.size)));
      }
      offset += entry.size;
    }
    const std::uint64_t size = entry.is_dir() ? 0 : entry.size;
    const std::uint32_t crc_value = entry.is_dir() ? 0 : crc.value();
    const std::string descriptor = zip_data_descriptor(crc_value, size, large);
    if (auto error = sink.write_part_bytes(descriptor)) return std::unexpected(std::move(*error));
    offset += descriptor.size();
    central.push_back(ZipCentralRecord{name, size, local_offset, crc_value});
    if (entry.is_dir()) {
      result.index.push_back(PackageIndexEntryV1{entry.path, true, 0, 0, 0});
    } else {
      result.index.push_back(
          PackageIndexEntryV1{entry.path, false, data_offset, entry.size, crc_value});
      ++files_done;
    }
    ticker.tick(bytes_done, files_done);
  }
  if (!entries.empty()) ticker.finish(bytes_done, files_done);

  const std::uint64_t directory_offset = offset;
  std::uint64_t directory_size = 0;
  for (const ZipCentralRecord& record : central) {
    const std::string header = zip_central_header(record, large);
    if (auto error = sink.write_part_bytes(header)) return std::unexpected(std::move(*error));
    directory_size += header.size();
  }
  const std::string end = zip_end_records(central.size(), directory_offset, directory_size, large);
  if (auto error = sink.write_part_bytes(end)) return std::unexpected(std::move(*error));
  if (auto error = sink.flush()) return std::unexpected(std::move(*error));

  if (sink.bytes_written() != *expected_size) {
    return std::unexpected(
        share_link_error(fmt::format("ZIP size changed: wrote {} bytes but layout expected {}",
                                     sink.bytes_written(), *expected_size)));
  }
  result.archive_size = sink.bytes_written();
  result.part_count = sink.parts_cut();
  return result;
}

}  // namespace tarnbeck::sharelink
