// Readers and writers of the nested records shared by "config.toml" and "shares.toml"
// (internal to core/config).
#pragma once

#include <string>
#include <vector>

#include "core/config/endpoint_config.h"
#include "core/config/toml_editor.h"
#include "core/config/toml_support.h"

namespace tarnbeck::config::records {

Result<AuthorizedShare> read_authorized_share(const tomlx::Reader& r, const toml::node& node);
// An array whose elements are AuthorizedShare records.
Result<std::vector<AuthorizedShare>> read_authorized_shares(const tomlx::Reader& r,
                                                            const toml::node& node);
// The key lines of one share (id, name, local_path, authorized_at, last_synced_at when set).
std::string render_authorized_share(const AuthorizedShare& s);

Result<SharesConfig> read_shares_config(const tomlx::Reader& r, const toml::node& node);
Result<TransferConfig> read_transfer_config(const tomlx::Reader& r, const toml::node& node);

std::vector<TomlEditor::Entry> shares_entries(const SharesConfig& s);
std::vector<TomlEditor::Entry> transfer_entries(const TransferConfig& t);
// The plain (non-table) keys of the record, in declared order, none where not written.
std::vector<TomlEditor::Entry> plain_entries(const EndpointConfig& c);

}  // namespace tarnbeck::config::records
