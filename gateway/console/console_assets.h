// The page's files, compiled in from gateway/console/page/ (embed_assets.cmake).
#pragma once

#include <cstddef>
#include <vector>

namespace tavoro::gateway::console {

struct Asset {
    const char* path;  // "/index.html", "/app.js", ...
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

const std::vector<Asset>& pageAssets();

}  // namespace tavoro::gateway::console
