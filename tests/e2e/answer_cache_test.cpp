// The read cache against the uncached path: the same answers, byte for byte, whoever writes and
// however the writes and reads interleave; and a database that cannot be asked is never hidden.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <pqxx/pqxx>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/pg_cluster.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

namespace json = boost::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A zone that is neither UTC nor whole hours, so local timestamps show up in every comparison.
const Process::Env kZone = {{"TZ", "XST-05:30"}};

// Everything of an answer but the Date field, which no two answers need share.
std::string wire(const std::optional<Response>& res) {
  // A missing answer turns into a fixed text, so two services that both fail to answer compare as
  // equal and one that fails alone shows up as a difference.
  if (!res) return "<no answer>";
  std::string out = std::to_string(res->Status) + "\n";
  // Headers go in as received, so a different order or an extra header counts as a difference too,
  // not just another value.
  for (const auto& [name, value] : res->Headers)
    if (name != "Date") out += name + ": " + value + "\n";
  return out + "\n" + res->Body;
}

// A cluster with the schema, of its own: a snapshot covers the whole cluster, so writes of tests
// running beside these would turn every hit into a miss.
void applySchema(const PgCluster& pg) {
  std::ifstream file(std::string(QUILLON_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream schema;
  // The whole file is read into one string and sent in a single exec, outside any transaction
  // block opened by libpqxx.
  schema << file.rdbuf();
  pqxx::connection conn(pg.Dsn());
  pqxx::nontransaction(conn).exec(schema.str());
}

// Three services share one database: two keep answers, and the third runs with ANSWER_CACHE_MB=0
// and serves as the reference the other two are compared with.
class AnswerCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables have to exist before adminToken registers its user below.
    applySchema(pg_);
    // The process id in the bucket name keeps test processes running at the same time on one host
    // apart, while the three services here share the name.
    const std::string bucket =
        "MINIO_BUCKET=quillon-test-cache-" + std::to_string(::getpid()) + "\n";
    cached_ = Service::Start(pg_.Dsn(), bucket, kZone);
    second_ = Service::Start(pg_.Dsn(), bucket, kZone);
    plain_ = Service::Start(pg_.Dsn(), bucket + "ANSWER_CACHE_MB=0\n", kZone);
    // This goes last because it signs in through cached_, which must already be running. The token
    // is then used for writes at second_ as well.
    token_ = adminToken();
  }

  // As AdminToken does it, on this cluster.
  std::string adminToken() {
    const std::string creds = R"({"email":"admin@example.test","password":"correct horse"})";
    const Fields type = {{"Content-Type", "application/json"}};
    if (Do(cached_->Port(), "POST", "/api/auth/register", type, creds)->Status != 201)
      throw std::runtime_error("register failed");
    // The role is granted between registration and sign-in, so the token is issued to a user who
    // is already an administrator. The UPDATE needs no WHERE, since this cluster holds just the
    // one user.
    pqxx::connection conn(pg_.Dsn());
    pqxx::nontransaction(conn).exec("UPDATE users SET roles = '{USER,ADMIN}'");
    auto login = Do(cached_->Port(), "POST", "/api/auth/login", type, creds);
    return std::string(json::parse(login->Body).at("accessToken").as_string());
  }

  // Sends an authorised request and hands back whatever status came. It throws only when there was
  // no answer at all, so a caller that needs success must check Status itself.
  Response write(const Service& at, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    auto res =
        Do(at.Port(), method, target,
           {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}}, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }

  // Returns the first column of each row as text, ready to be pasted into a URL or a JSON body.
  // Each call opens its own connection, outside the services and their caches.
  std::vector<std::string> column(const std::string& sql) {
    pqxx::connection conn(pg_.Dsn());
    pqxx::nontransaction tx(conn);
    std::vector<std::string> out;
    for (const auto& row : tx.exec(sql)) out.emplace_back(row[0].c_str());
    return out;
  }

  // Declared before the services so that it is destroyed after them: members go in reverse order,
  // and the services stop while their database is still up.
  PgCluster pg_;
  std::unique_ptr<Service> cached_, second_, plain_;
  std::string token_;
};

TEST_F(AnswerCache, RandomWritesAndReadsAnswerAsTheUncachedPath) {
  // A fixed default makes the sequence of choices repeatable. QUILLON_CACHE_SEED selects another
  // one, and the trace prints the seed with any failure.
  unsigned seed = 17;
  if (const char* s = std::getenv("QUILLON_CACHE_SEED"))
    seed = static_cast<unsigned>(std::stoul(s));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  // The container must not be empty: size() - 1 would wrap round to the largest size_t and the
  // index would run past the end. The callers check for that, or start with one element.
  auto pick = [&](auto& from) -> auto& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rnd)];
  };
  // chance(20) holds for the remainders 0 to 19, so about one call in five.
  auto chance = [&](int percent) { return static_cast<int>(rnd() % 100) < percent; };
  pqxx::connection sql(pg_.Dsn());

  int counter = 0;
  // The counter makes each text differ from the ones before, so a stale answer cannot look like a
  // fresh one. The suffix has characters an encoder may escape, but no quote or backslash, because
  // the text is pasted into JSON unescaped.
  auto text = [&] { return "t" + std::to_string(++counter) + (chance(20) ? " <&>" : ""); };
  // Starts with a tag that no answer is expected to carry, which gives pick an element before the
  // first real ETag is collected.
  std::vector<std::string> etags = {"\"nothing\""};
  int compared = 0, not_modified = 0;

  // The lambda returns nothing because ASSERT_EQ leaves it with a bare return. A mismatch
  // therefore ends this read, not the test.
  auto read = [&](const std::string& target) {
    const std::string method = chance(15) ? "HEAD" : "GET";
    Fields fields;
    if (chance(40))
      fields.emplace_back("Origin", chance(70) ? "http://front.test" : "http://x.test");
    if (chance(35)) fields.emplace_back("If-None-Match", chance(15) ? "*" : pick(etags));
    // Both cached instances read right after the write, so one of them is the instance the
    // write did not go through; the second read at the same instance is a hit.
    const std::string want = wire(Do(plain_->Port(), method, target, fields));
    for (const Service* at : {second_.get(), cached_.get(), cached_.get()}) {
      ASSERT_EQ(wire(Do(at->Port(), method, target, fields)), want)
          << method << " " << target << " at step " << counter;
      ++compared;
    }
    // Asks the reference once more and keeps its ETag for later If-None-Match fields. Without this
    // pool, only "*" could match and 304 answers would be rare.
    auto res = Do(plain_->Port(), method, target, fields);
    if (res && !res->Header("ETag").empty()) etags.push_back(res->Header("ETag"));
    not_modified += res && res->Status == 304;
  };
  // Besides the rows that exist now, the list has ids and types that match nothing, so error
  // answers are compared as well.
  auto targets = [&] {
    std::vector<std::string> out = {"/api/projects",
                                    "/api/stackitems",
                                    "/api/categories",
                                    "/api/documents",
                                    "/api/documents/by-type/certificate",
                                    "/api/documents/by-type/DOCUMENT",
                                    "/api/documents/by-type/x",
                                    "/api/projects/none",
                                    "/api/stackitems/999999",
                                    "/api/categories/x",
                                    "/api/documents/999999"};
    for (auto& s : column("SELECT slug FROM projects")) out.push_back("/api/projects/" + s);
    for (auto& i : column("SELECT id FROM stack_items")) out.push_back("/api/stackitems/" + i);
    for (auto& i : column("SELECT id FROM categories")) out.push_back("/api/categories/" + i);
    for (auto& i : column("SELECT id FROM documents")) out.push_back("/api/documents/" + i);
    return out;
  };

  for (int step = 0; step < 120; ++step) {
    // Writes alternate at random between the two caching instances, so each has to notice changes
    // made through the other.
    const Service& via = chance(50) ? *cached_ : *second_;
    // The ids are read afresh at each step, since earlier steps may have added or deleted rows.
    auto cats = column("SELECT id FROM categories");
    auto items = column("SELECT id FROM stack_items");
    auto projects = column("SELECT id FROM projects");
    auto docs = column("SELECT id FROM documents");
    // Values 0 to 5 go through the service and 6 to 9 through SQL. Operations 3 and 5 also fall
    // through to SQL while there is no item or project to act on.
    const int op = static_cast<int>(rnd() % 10);
    // An empty table forces a category first, so the branches below may call pick(cats) without a
    // check.
    if (op == 0 || cats.empty()) {
      ASSERT_EQ(write(via, "POST", "/api/categories", R"({"title":")" + text() + R"("})").Status,
                201);
    } else if (op == 1) {
      write(via, "PUT", "/api/categories/" + pick(cats), R"({"title":")" + text() + R"("})");
    } else if (op == 2) {
      write(via, "POST", "/api/stackitems",
            R"({"title":")" + text() + R"(","icon":"i","category":)" + pick(cats) + "}");
    } else if (op == 3 && !items.empty()) {
      // The status is ignored here and in the other random writes: a refused write is as good a
      // step as an accepted one, since the reads must agree either way.
      write(via, chance(30) ? "DELETE" : "PUT", "/api/stackitems/" + pick(items),
            R"({"title":")" + text() + R"(","category":)" + pick(cats) + "}");
    } else if (op == 4) {
      std::string stack = items.empty() ? "[]" : "[" + pick(items) + "]";
      write(via, "POST", "/api/projects",
            R"({"title":")" + text() +
                R"(","date":"2026-03-01","isNDA":true,"role":"dev",)"
                R"("type":["BACKEND"],"stack":)" +
                stack + "}");
    } else if (op == 5 && !projects.empty()) {
      if (chance(25)) {
        write(via, "DELETE", "/api/projects/" + pick(projects));
      } else {
        std::string stack = items.empty() ? "[]" : "[" + pick(items) + "]";
        write(via, "PUT", "/api/projects/" + pick(projects),
              R"({"description":")" + text() + R"(","stack":)" + stack + "}");
      }
    } else {
      // Straight through SQL on a connection of its own, as psql would.
      pqxx::work tx(sql);
      // Each case runs at most one statement. With no documents, case 1 commits an empty
      // transaction, which is a step without a change.
      switch (rnd() % 4) {
        case 0:
          tx.exec_params(
              "INSERT INTO documents (created_at, updated_at, title, path, type) "
              "VALUES (now(), now(), $1, '/uploads/docs/a.pdf', $2)",
              text(), chance(50) ? "CERTIFICATE" : "DOCUMENT");
          break;
        case 1:
          if (!docs.empty()) tx.exec_params("DELETE FROM documents WHERE id = $1", pick(docs));
          break;
        case 2:
          tx.exec_params("UPDATE categories SET title = $1, updated_at = now() WHERE id = $2",
                         text(), pick(cats));
          break;
        default:
          // Setting updated_at a day back means the change cannot be noticed by looking for a
          // newer timestamp. With no projects the subquery is empty and no row changes.
          tx.exec_params(
              "UPDATE projects SET role = $1, updated_at = now() - interval '1 day' "
              "WHERE id IN (SELECT id FROM projects ORDER BY random() LIMIT 1)",
              text());
      }
      // The commit has to come before the reads, or the services would still see the old rows.
      tx.commit();
    }
    // Built after the write, so a row just created can be read at once.
    auto all = targets();
    for (int r = 0; r < 4; ++r) read(pick(all));
    // A few reads with nothing written between them: the cache's hits.
    const std::string again = pick(all);
    read(again);
    read(again);
  }
  // Each step makes six reads with three comparisons each, so 120 steps give 2160 when all agree.
  // The bound catches a run that compared far less.
  EXPECT_GT(compared, 1000);
  EXPECT_GT(not_modified, 10) << "the sequence should exercise 304s too";
}

TEST(AnswerCacheFaults, ADatabaseThatCannotBeAskedAnswersAsUncached) {
  PgCluster pg;
  applySchema(pg);
  pqxx::connection conn(pg.Dsn());
  pqxx::nontransaction(conn).exec(
      "INSERT INTO categories (created_at, updated_at, title) VALUES (now(), now(), 'c')");
  // Both services start after the row is inserted, one with its default settings and one with the
  // cache switched off.
  auto cached = Service::Start(pg.Dsn());
  auto plain = Service::Start(pg.Dsn(), "ANSWER_CACHE_MB=0\n");
  const std::vector<std::string> targets = {"/api/categories", "/api/categories/1", "/api/projects",
                                            "/api/documents/by-type/document"};
  std::vector<std::string> before;
  // The first read fills the cache, the second should come from it, and the third shows that the
  // uncached service agrees. The kept text is needed again after the restart.
  for (const auto& t : targets) {
    before.push_back(wire(Do(cached->Port(), "GET", t)));
    ASSERT_EQ(wire(Do(cached->Port(), "GET", t)), before.back());  // now kept
    ASSERT_EQ(wire(Do(plain->Port(), "GET", t)), before.back());
  }
  pg.Stop();
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    auto want = Do(plain->Port(), "GET", t);
    ASSERT_TRUE(want) << plain->Stdout() << plain->Stderr();
    auto res = Do(cached->Port(), "GET", t);
    ASSERT_TRUE(res) << cached->Stdout() << cached->Stderr();
    // The cached service held a good answer for this target a moment ago. Expecting 500 shows that
    // a kept answer is not given out while the database cannot be asked.
    EXPECT_EQ(res->Status, 500);
    EXPECT_EQ(wire(res), wire(want));
  }
  // The list of stack items answers the database's own text, which names the failure.
  auto items = Do(cached->Port(), "GET", "/api/stackitems");
  ASSERT_TRUE(items);
  // Only the status is compared for this route, because its body carries the database's own
  // message, which the two services need not share word for word.
  EXPECT_EQ(items->Status, 500);
  EXPECT_EQ(Do(plain->Port(), "GET", "/api/stackitems")->Status, 500);

  // Once the database is back, the answers must equal those from before the stop, so a 500 must
  // not have been kept in the cache.
  pg.Start();
  for (std::size_t i = 0; i < targets.size(); ++i)
    EXPECT_EQ(wire(Do(cached->Port(), "GET", targets[i])), before[i]);
}

}  // namespace
}  // namespace quillon::testing
