#include "core/cloud/records/request_bodies.h"

namespace tarnbeck::cloud {

std::string truncate_report_text(std::string_view text, std::size_t maximum) {
  if (text.size() <= maximum) return std::string(text);
  size_t cut = maximum;
  // Back off continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace tarnbeck::cloud
