// OVERVIEW: the cloud's API schema: resources with their methods and nested subresources, each
// method with its HTTP request shape and parameters. One command group is generated per
// resource, one command per method (command_tree.h), and a run of such a command becomes one
// request (api_command.h).
//
// Reading follows the strict record rules (core/codec): keys in any order, unknown keys
// skipped, a repeated key refused ("duplicate field `x`"), a missing required key refused
// ("missing field `x`"), the array form of a record accepted. Maps hold their entries in
// ascending byte order of name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::cli {

struct ParamDef {
  std::string type;  // "boolean" (a switch), "integer", "float", "json", anything else: text
  bool required = false;
  std::optional<std::string> description;
  std::optional<std::string> flag;  // the long option, leading "-" removed; none: the name
  std::optional<std::string> short_name;
  std::optional<std::string> default_value;
  bool sensitive = false;
  std::vector<std::string> enum_values;
  std::optional<std::string> location;  // "query", else the body; none: query for GET
  bool operator==(const ParamDef&) const = default;
};
EP_RECORD(ParamDef, EP_FIELD(type, "type"), EP_FIELD(required, "required").defaulted(),
          EP_FIELD(description, "description"), EP_FIELD(flag, "flag"),
          EP_FIELD(short_name, "short"), EP_FIELD(default_value, "default"),
          EP_FIELD(sensitive, "sensitive").defaulted(), EP_FIELD(enum_values, "enum").defaulted(),
          EP_FIELD(location, "location"));

struct MethodDef {
  std::string http_method;
  std::string path;  // may hold {name} placeholders
  std::string description;
  std::string auth;  // "bearer": needs a signed-in user
  std::vector<std::string> positional;
  std::map<std::string, ParamDef> params;
  std::vector<std::string> table_columns;
  bool confirm = false;  // destructive: asks before sending
  bool operator==(const MethodDef&) const = default;
};
EP_RECORD(MethodDef, EP_FIELD(http_method, "httpMethod"), EP_FIELD(path, "path"),
          EP_FIELD(description, "description"), EP_FIELD(auth, "auth"),
          EP_FIELD(positional, "positional").defaulted(), EP_FIELD(params, "params").defaulted(),
          EP_FIELD(table_columns, "tableColumns").defaulted(),
          EP_FIELD(confirm, "confirm").defaulted());

struct SubresourceDef {
  std::optional<std::string> description;
  std::string parent_param;  // "_none" when the group takes no parent value
  std::map<std::string, MethodDef> methods;
  bool operator==(const SubresourceDef&) const = default;
};
EP_RECORD(SubresourceDef, EP_FIELD(description, "description"),
          EP_FIELD(parent_param, "parentParam"), EP_FIELD(methods, "methods"));

struct ResourceDef {
  std::string description;
  std::map<std::string, MethodDef> methods;
  std::map<std::string, SubresourceDef> subresources;
  bool operator==(const ResourceDef&) const = default;
};
EP_RECORD(ResourceDef, EP_FIELD(description, "description"), EP_FIELD(methods, "methods"),
          EP_FIELD(subresources, "subresources").defaulted());

struct DiscoverySchema {
  std::string version;
  std::string generated_at;
  std::map<std::string, ResourceDef> resources;
  bool operator==(const DiscoverySchema&) const = default;
};
EP_RECORD(DiscoverySchema, EP_FIELD(version, "version"), EP_FIELD(generated_at, "generatedAt"),
          EP_FIELD(resources, "resources"));

}  // namespace tarnbeck::cli
