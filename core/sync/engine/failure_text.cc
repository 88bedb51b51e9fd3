#include "core/sync/engine/failure_text.h"

#include <boost/asio/error.hpp>
#include <system_error>

#include "core/base/ascii.h"
#include "core/base/redact.h"

namespace tarnbeck::sync {
namespace {

template <class E>
std::error_code as_std(E e) {
  return std::error_code(boost::system::error_code(e));
}

bool has_phrase(std::string_view text, std::string_view phrase) {
  return ascii_lower(text).find(phrase) != std::string::npos;
}

// The phrase that names what |ec| means, or empty.
std::string_view phrase_of(const std::error_code& ec) {
  if (!ec) return {};
  if (ec == std::errc::connection_refused) return "connection refused";
  if (ec == std::errc::connection_reset || ec == std::errc::connection_aborted) {
    return "connection reset";
  }
  if (ec == std::errc::timed_out) return "operation timed out";
  if (ec == std::errc::broken_pipe) return "broken pipe";
  if (ec == std::errc::network_unreachable || ec == std::errc::network_down) {
    return "network unreachable";
  }
  if (ec == std::errc::host_unreachable) return "failed to connect";
  if (ec == std::errc::not_connected) return "not connected";
  if (ec == as_std(boost::asio::error::eof)) return "connection closed";
  if (ec == as_std(boost::asio::error::host_not_found) ||
      ec == as_std(boost::asio::error::host_not_found_try_again)) {
    return "dns error";
  }
  return {};
}

std::string with_phrase(std::string_view phrase, std::string text) {
  if (phrase.empty() || has_phrase(text, phrase)) return text;
  return std::string(phrase) + ": " + text;
}

// The error's text with its cause's description when the text does not already end with it.
std::string full_text(const Error& error) {
  std::string text = error.to_string();
  if (error.cause) {
    const std::string cause = error.cause.message();
    if (!cause.empty() && !has_phrase(text, ascii_lower(cause))) text += ": " + cause;
  }
  return text;
}

}  // namespace

bool is_local_cancellation(const Error& error) {
  if (error.code == Errc::kCancelled) return true;
  return error.cause == std::errc::operation_canceled ||
         error.cause == as_std(boost::asio::error::operation_aborted);
}

std::string sync_failure_text(const Error& error) {
  if (is_local_cancellation(error)) return std::string(kLocalCancelText);
  std::string_view phrase = phrase_of(error.cause);
  if (phrase.empty() && error.code == Errc::kTimeout) phrase = "request timed out";
  return redact_failure_text(with_phrase(phrase, full_text(error)));
}

std::string sync_failure_text(const cloud::HttpError& error) {
  using cloud::HttpErrorKind;
  if (error.kind == HttpErrorKind::kCancelled) return std::string(kLocalCancelText);
  std::string text = error.to_string();
  std::string_view phrase;
  switch (error.kind) {
    case HttpErrorKind::kConnect:
      if (std::error_code(error.os_error, std::generic_category()) ==
          std::errc::connection_refused) {
        phrase = "connection refused";
      } else if (has_phrase(text, "resolve")) {
        phrase = "dns error";
      } else if (has_phrase(text, "refused")) {
        phrase = "connection refused";
      } else {
        phrase = "failed to connect";
      }
      break;
    case HttpErrorKind::kTimeout:
      phrase = "request timed out";
      break;
    case HttpErrorKind::kRequest:
      phrase = "error sending request";
      break;
    case HttpErrorKind::kBody:
      phrase = "connection closed";
      break;
    default:
      break;
  }
  return redact_failure_text(with_phrase(phrase, std::move(text)));
}

std::string redact_failure_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool space = text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                       text[i] == '\f' || text[i] == '\v';
    if (space) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
           text[end] != '\r' && text[end] != '\f' && text[end] != '\v') {
      ++end;
    }
    std::string_view word = text.substr(i, end - i);
    const auto scheme = word.find("://");
    const auto query = word.find('?');
    if (scheme != std::string_view::npos && query != std::string_view::npos && query > scheme) {
      out += word.substr(0, query + 1);
      out += "<redacted>";
    } else {
      out += word;
    }
    i = end;
  }
  return redact_secrets(out);
}

std::string truncate_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;  // byte offset of character number max_chars - 1
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars - 1) cut = i;
    ++chars;
  }
  if (chars <= max_chars) return text;
  text.resize(cut);
  text += "…";
  return text;
}

std::string report_sync_failure(const Error& error) {
  const std::string& own = error.context.empty() ? error.message : error.context.back();
  const std::string_view kind = own.starts_with("apply ") ? "sync_apply_failed" : "sync_failed";
  std::string text = "[code:" + std::string(kind) + "] " + sync_failure_text(error);
  return truncate_chars(std::move(text), kReportedFailureMaxChars);
}

}  // namespace tarnbeck::sync
