#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "pkg/middleware/middleware.hpp"
#include "platform/http/response.hpp"
#include "support/recorder.hpp"

namespace quillon::middleware {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class LoggingTest : public LogCapture {
 protected:
  // The request's one log line.
  std::string logged(const http::Handler& inner, std::string method, std::string_view target) {
    testing::Recorder w;
    auto r = testing::NewRequest(std::move(method), target);
    Logging(inner)(w, r);
    EXPECT_EQ(lines_.size(), 1u);
    return lines_.empty() ? "" : lines_.back();
  }
};

// A duration as the log writes it.
constexpr const char* kDuration = "[0-9]+(\\.[0-9]+)?(ns|µs|ms|s)\n";

TEST_F(LoggingTest, BodyWithoutStatusLogs200) {
  auto line = logged([](http::ResponseWriter& w, http::Request&) { (void)w.Write("[]"); }, "GET",
                     "/api/projects");
  EXPECT_THAT(line, MatchesRegex(std::string("200 GET /api/projects ") + kDuration));
}

TEST_F(LoggingTest, NothingWrittenLogs200) {
  auto line = logged([](http::ResponseWriter&, http::Request&) {}, "DELETE", "/api/x");
  EXPECT_THAT(line, MatchesRegex(std::string("200 DELETE /api/x ") + kDuration));
}

TEST_F(LoggingTest, ErrorWriterStatusLogged) {
  auto line = logged([](http::ResponseWriter& w,
                        http::Request&) { http::WriteError(w, "404 page not found", 404); },
                     "GET", "/api/nothing");
  EXPECT_THAT(line, MatchesRegex(std::string("404 GET /api/nothing ") + kDuration));
}

TEST_F(LoggingTest, PathIsDecodedWithoutQuery) {
  auto line = logged([](http::ResponseWriter&, http::Request&) {}, "GET",
                     "/api/projects/caf%C3%A9?page=2&q=x");
  EXPECT_THAT(line, MatchesRegex(std::string("200 GET /api/projects/café ") + kDuration));
}

TEST_F(LoggingTest, EncodedControlsInThePathStayOnOneLine) {
  auto line = logged([](http::ResponseWriter&, http::Request&) {}, "GET",
                     "/nothing%0A2026/12/21%2015:00:00%20forged%0D%1B[2J%00");
  EXPECT_THAT(line, MatchesRegex(std::string("200 GET /nothing\\\\n2026/12/21 15:00:00 "
                                             "forged\\\\r\\\\x1b\\[2J\\\\x00 ") +
                                 kDuration));
}

TEST_F(LoggingTest, ElapsedTimeCoversHandler) {
  auto line =
      logged([](http::ResponseWriter&,
                http::Request&) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); },
             "GET", "/slow");
  std::string duration = line.substr(std::string("200 GET /slow ").size());
  ASSERT_THAT(duration, MatchesRegex("[0-9.]+(ms|s)\n"));
  if (duration.ends_with("ms\n")) {
    EXPECT_GE(std::stod(duration), 30.0);
  }
}

TEST(WrapperWriter, PassesThroughAndKeepsLastStatus) {
  testing::Recorder inner;
  WrapperWriter w(inner);
  EXPECT_EQ(w.StatusCode, 200);
  w.Header().Set("X-A", "1");
  EXPECT_EQ(inner.Header().Get("X-A"), "1");

  ASSERT_TRUE(w.Write("body").has_value());
  EXPECT_EQ(w.StatusCode, 200) << "Write leaves the status alone";
  EXPECT_EQ(inner.Body(), "body");

  w.WriteHeader(201);
  w.WriteHeader(500);
  EXPECT_EQ(w.StatusCode, 500);
  EXPECT_EQ(inner.Status(), 200) << "the wrapped writer decides which status counts";
}

TEST(WrapperWriter, StatusReachesWrappedWriterBeforeItIsStored) {
  struct Probe : testing::Recorder {
    WrapperWriter* outer = nullptr;
    int seen = -1;
    void WriteHeader(int status) override {
      seen = outer->StatusCode;
      Recorder::WriteHeader(status);
    }
  } probe;
  WrapperWriter w(probe);
  probe.outer = &w;
  w.WriteHeader(404);
  EXPECT_EQ(probe.seen, 200);
  EXPECT_EQ(probe.Status(), 404);
  EXPECT_EQ(w.StatusCode, 404);
}

TEST(Chain, FirstListedIsOutermost) {
  std::vector<std::string> trace;
  auto layer = [&trace](std::string name) -> Middleware {
    return [&trace, name](http::Handler next) -> http::Handler {
      return [&trace, name, next](http::ResponseWriter& w, http::Request& r) {
        trace.push_back(name + " in");
        next(w, r);
        trace.push_back(name + " out");
      };
    };
  };
  const http::Handler handler = [&](http::ResponseWriter&, http::Request&) {
    trace.push_back("handler");
  };
  // A chain is a middleware itself, so a nested chain keeps the flat order.
  const Middleware flat = Chain({layer("a"), layer("b"), layer("c")});
  const Middleware nested = Chain({layer("a"), Chain({layer("b"), layer("c")})});
  for (const Middleware& chain : {flat, nested}) {
    trace.clear();
    http::Handler h = chain(handler);
    testing::Recorder w;
    auto r = testing::NewRequest("GET", "/");
    h(w, r);
    EXPECT_THAT(trace, ElementsAre("a in", "b in", "c in", "handler", "c out", "b out", "a out"));
  }
}

TEST(Chain, EmptyChainReturnsHandler) {
  bool called = false;
  http::Handler h = Chain({})([&](http::ResponseWriter&, http::Request&) { called = true; });
  testing::Recorder w;
  auto r = testing::NewRequest("GET", "/");
  h(w, r);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace quillon::middleware
