#pragma once
// Tolerant reading of request bodies: a member is found by its exact key first and
// otherwise by the key in any letter case; a member of another JSON type reads as empty.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvorant::devmaster {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The member named `key` of `obj`, or nullptr when `obj` is no object or lacks it.
const Json* Member(const Json& obj, std::string_view key);

std::string Text(const Json& obj, std::string_view key);
int64_t Integer(const Json& obj, std::string_view key);  // fractions are cut off
double Number(const Json& obj, std::string_view key);
bool Boolean(const Json& obj, std::string_view key);

// Surrounding blanks (space, tab, CR, LF) removed.
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);

}  // namespace zelvorant::devmaster
