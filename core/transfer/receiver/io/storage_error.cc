/*
 * Both wordings and the yes-or-no question rest on one mapping from error code to tag, so an error
 * counts as exhausted storage exactly when its text carries a tag.
 */
#include "core/transfer/receiver/io/storage_error.h"

#include <cerrno>

namespace tarnbeck::transfer {
namespace {

std::string_view tag_for(std::error_code error) {
  // Numbers mean errno values only in these two categories; the same number from another category
  // gets no tag.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return {};
  }
  switch (error.value()) {
    case ENOSPC:
    case EDQUOT:
      return "[disk_full] ";
    case EROFS:
      return "[read_only_fs] ";
    default:
      return {};
  }
}

}  // namespace

bool is_storage_exhausted(std::error_code error) { return !tag_for(error).empty(); }

std::string tag_storage_error(std::string_view message, std::error_code error) {
  std::string out(tag_for(error));
  out += message;
  out += ": ";
  out += error.message();
  return out;
}

std::string tag_storage_error(std::string_view message, const Error& error) {
  std::string out(tag_for(error.cause));
  out += message;
  out += ": ";
  // An Error without a message of its own falls back to the text of its cause.
  out += error.message.empty() && error.cause ? error.cause.message() : error.message;
  return out;
}

}  // namespace tarnbeck::transfer
