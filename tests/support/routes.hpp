// What the module handler tests share: a fresh database, a handle on it, the configuration and
// the API router the module registers on, and requests served through that router.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "pkg/db/db.hpp"
#include "platform/http/router.hpp"
#include "support/pg.hpp"
#include "support/recorder.hpp"
#include "support/rows.hpp"

namespace quillon::testing {

// One request through `router`; `auth` is the whole Authorization value, empty sends none.
inline Recorder Serve(const http::Router& router, std::string method, std::string_view target,
                      std::string body = {}, const std::string& auth = {}) {
  http::Request r = NewRequest(std::move(method), target, std::move(body));
  if (!auth.empty()) r.Header.Set("Authorization", auth);
  Recorder w;
  router.ServeHTTP(w, r);
  return w;
}

// A plain-text answer as the error writer sends it: the text, a newline, and no sniffing.
inline void ExpectPlainText(const Recorder& w, int status, std::string_view text) {
  EXPECT_EQ(w.Status(), status);
  EXPECT_EQ(w.Body(), std::string(text) + "\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
}

inline void ExpectJson(const Recorder& w, int status, std::string_view body) {
  EXPECT_EQ(w.Status(), status);
  EXPECT_EQ(w.Body(), std::string(body) + "\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

// The fixture builds the module itself, after OpenDatabase, so that a module type of its own
// stays in the test.
class RouteTest : public ::testing::Test {
 protected:
  // A fresh database with `seed` run past the service, a handle on it, and `secret` signing
  // tokens. Call from SetUp and return when it failed.
  void OpenDatabase(std::string_view secret, std::string_view seed = {}) {
    auto created = TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().Message();
    database_ = std::move(*created);
    if (!seed.empty()) database_->Apply(std::string(seed));
    auto opened = db::Db::Open(database_->Dsn());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
    conf_.Auth.Secret = std::string(secret);
  }

  Recorder Serve(std::string method, std::string_view target, std::string body = {},
                 const std::string& auth = {}) const {
    return testing::Serve(router_, std::move(method), target, std::move(body), auth);
  }

  std::vector<std::string> Column(std::string_view sql) { return testing::Column(*db_, sql); }

  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<db::Db> db_;
  config::Config conf_;
  http::Router router_;
};

}  // namespace quillon::testing
