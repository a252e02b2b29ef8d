// The page's files (daemon/web/page/), built into the binary by
// embed.cmake, so that the page needs nothing from outside at run time.
#pragma once

#include <cstddef>
#include <string_view>

namespace karveld::web {

struct Asset {
    std::string_view path; // "/app.js"
    std::string_view type; // its Content-Type
    std::string_view body;
};

// The file served at path, or null.
const Asset *find_asset(std::string_view path);

} // namespace karveld::web
