// Stands in front of the installed <nlohmann/json.hpp> (this folder comes first in the include
// path of every target that uses nlohmann_json): includes it and declares the json type's own
// functions and its parser, lexer and serializer extern, so that they are compiled once, in
// cmake/json_source.cc, rather than in every file that reads or writes JSON.
#pragma once

#include_next <nlohmann/json.hpp>  // IWYU pragma: export
#include <string>

// The instances, given |X| as `extern` (declaration) or nothing (the one definition).
#define TARNBECK_JSON_INSTANCES(X)                                                                 \
  X template class nlohmann::basic_json<>;                                                         \
  X template class nlohmann::detail::serializer<nlohmann::json>;                                   \
  X template class nlohmann::detail::lexer<                                                        \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;      \
  X template class nlohmann::detail::parser<                                                       \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;      \
  X template class nlohmann::detail::lexer<nlohmann::json,                                         \
                                           nlohmann::detail::iterator_input_adapter<const char*>>; \
  X template class nlohmann::detail::parser<                                                       \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;                      \
  X template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                          \
  X template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;

#ifndef TARNBECK_JSON_SOURCE
TARNBECK_JSON_INSTANCES(extern)
#endif
