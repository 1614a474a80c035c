#pragma once
// The page and its scripts, built into the program (see embed_assets.cmake), so that it serves
// them with nothing fetched at run time.

#include <cstddef>
#include <string>

namespace zentravo::web {

struct Asset {
    const char* path;  // as requested, e.g. "/console.js"
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};

// The assets; the last has a null path.
extern const Asset kAssets[];

}  // namespace zentravo::web
