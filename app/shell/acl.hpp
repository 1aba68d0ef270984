// Which window may call which command. A page's call is checked here before anything of the
// command runs; the label and whether the page is local come from the web view, never from the
// page. The table is fixed when the program is built.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::acl {

// A label pattern: the whole label, case-sensitive, "*" for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// Every granted command with the label patterns that may call it, patterns in byte order.
std::map<std::string, std::vector<std::string>, std::less<>> const& grants();

// Whether a page in window `label` is permitted to invoke `name`. Application commands are
// given bare; shell ones as "plugin:<component>|<command>". Non-local pages are denied everything.
bool allowed(std::string_view name, std::string_view label, bool local);

// The refusal the calling page receives.
std::string refusal(std::string_view name);

// The addresses `plugin:opener|open_url` may open.
std::span<std::string_view const> opener_patterns();

}  // namespace zorv_lib::acl
