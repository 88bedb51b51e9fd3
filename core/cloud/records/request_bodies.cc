#include "core/cloud/records/request_bodies.h"

namespace tarnbeck::cloud {

std::string shorten_last_error(std::string_view text) {
  if (text.size() <= kLastErrorMaxBytes) return std::string(text);
  size_t cut = kLastErrorMaxBytes;
  // Back off continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace tarnbeck::cloud
