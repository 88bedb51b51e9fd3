// OVERVIEW: the shape of the cloud's API schema that the command tree needs: resources with
// their methods and nested subresources, each method known by name and description. One command
// group is generated per resource.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnbeck::cli {

struct SchemaMethod {
  std::string name;
  std::string description;
};

struct SchemaSubresource {
  std::string name;
  std::optional<std::string> description;
  // The parameter that names the parent resource's item; "_none" when the group takes none.
  std::string parent_param;
  std::vector<SchemaMethod> methods;
};

struct SchemaResource {
  std::string name;
  std::string description;
  std::vector<SchemaMethod> methods;
  std::vector<SchemaSubresource> subresources;
};

struct DiscoverySchema {
  std::vector<SchemaResource> resources;
};

}  // namespace tarnbeck::cli
