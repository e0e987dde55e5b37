// Member lookup in decoded JSON objects the way the platform's JSON decoder
// matches object keys to field names: an exact name first, else a name that
// differs only in letter case (Unicode simple folding, so "\u212A" matches
// "k" and "\u017F" matches "s"). Credential files written for that decoder
// rely on it.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace zb::platform {

// The member of object `j` for field `name`, or j.end(); `j` must be an
// object.
nlohmann::json::const_iterator FindMember(const nlohmann::json& j, std::string_view name);

// Whether `key` names field `name` up to case. `name` is ASCII.
bool MemberNameFolds(std::string_view key, std::string_view name);

}  // namespace zb::platform
