// WebP transcoding of uploaded raster images, done by the outside ffmpeg program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quillon::media {

// The WebP encoding of the image in `buf`, never empty on success. `original_name` only gives the
// extension of the input file. Each call works in a private folder of its own under the temporary
// directory ($TMPDIR, else /tmp), removed with everything in it before the call returns. Blocks
// until ffmpeg exits; there is no time limit.
Result<std::string> ConvertToWebp(std::string_view buf, std::string_view original_name);

// Writes `buf` to a new file "quillon-media-<random decimal><ext>" in `dir`, mode 0600, and
// returns its path. Nothing is left behind on failure.
Result<std::string> writeTempFile(const std::string& dir, std::string_view buf,
                                  std::string_view ext);

namespace detail {
// writeTempFile with the random numbers drawn from `next`, so tests can force a name clash.
Result<std::string> writeTempFileFrom(const std::string& dir, std::string_view buf,
                                      std::string_view ext,
                                      const std::function<std::uint32_t()>& next);
}  // namespace detail

}  // namespace quillon::media
