// WebP transcoding of uploaded raster images, done by the outside ffmpeg program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quillon::media {

// The address space one ffmpeg child may map. A 48-megapixel photo converts within 700 MiB of it
// on 15 cores (ffmpeg's threads reserve much of that); a small PNG of 16,000 x 16,000 pixels,
// which would take 1.7 GiB, fails instead.
inline constexpr std::uint64_t kDefaultConvertMemory = std::uint64_t{1} << 30;

struct ConvertLimits {
  std::uint64_t Memory = kDefaultConvertMemory;  // bytes of address space; 0 leaves it unbounded
};

// The WebP encoding of the image in `buf`, never empty on success. `original_name` only gives the
// extension of the input file. Each call works in a private folder of its own under the temporary
// directory ($TMPDIR, else /tmp), removed with everything in it before the call returns. At most
// ConcurrentConversions() children run at once; further calls wait their turn in order. Blocks
// until ffmpeg exits; there is no time limit.
Result<std::string> ConvertToWebp(std::string_view buf, std::string_view original_name,
                                  const ConvertLimits& limits = {});

// How many ffmpeg children may run at once: the number of cores.
std::size_t ConcurrentConversions();

// Removes the conversion folders that processes killed outright left in the temporary
// directory: those no live process holds locked, whichever instance made them. Returns how many.
std::size_t RemoveStaleConversions();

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
