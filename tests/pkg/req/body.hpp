// A body reader that hands out at most `chunk` bytes per read and counts what was taken.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "platform/http/request.hpp"

namespace quillon::req::testing {

class CountingBody : public http::BodyReader {
 public:
  CountingBody(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - read_});
    std::memcpy(buf.data(), data_.data() + read_, n);
    read_ += n;
    return n;
  }

  std::size_t BytesRead() const { return read_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t read_ = 0;
};

}  // namespace quillon::req::testing
