#pragma once

// Seeds of the backend fuzz targets: transcripts of whole operations, the
// operation byte first, then what the card or the module answered. A seed is
// kept only when it replays the very run it was recorded from, so the
// recording and the target's reading of its input cannot drift apart.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// replay runs the operation on the seed's bytes and gives its result.
inline void KeepSeed(const std::string& dir, const char* name, std::uint8_t operation,
                     const std::vector<std::uint8_t>& recorded, std::uint32_t result,
                     const std::function<std::uint32_t(const std::vector<std::uint8_t>&)>& replay) {
    std::vector<std::uint8_t> seed{operation};
    seed.insert(seed.end(), recorded.begin(), recorded.end());
    if (replay(seed) != result) {
        std::fprintf(stderr, "seed %s does not replay its run\n", name);
        std::exit(1);
    }
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()),
              static_cast<std::streamsize>(seed.size()));
    std::printf("%s: %zu bytes, result %u\n", name, seed.size(), result);
}
