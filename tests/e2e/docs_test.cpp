// The documentation pages against the built binary: the two routes over HTTP, the document as
// OpenAPI 3.1 (lint, routes, schemas against what the service writes), and the browser checks,
// which run node scripts from tests/browser under the same rig.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Used as the working directory of the tools, so script names and node_modules paths are given
// relative to it.
const std::string kBrowserDir = std::string(QUILLON_SOURCE_DIR) + "/tests/browser";

// The exit code is also -1 when the program could not be started; the output then says so.
struct ToolRun {
  int exit_code = -1;  // 128 + signal when killed, -1 when it ran out of time
  std::string output;  // standard output and error together
};

// Runs `argv` (found on PATH) in `cwd` with the base environment plus `env`, bounded by `limit`.
ToolRun RunTool(const std::vector<std::string>& argv, const Process::Env& env,
                const std::string& cwd, std::chrono::seconds limit) {
  // Output goes to a file and not a pipe, so a tool that prints a lot cannot block on a full pipe
  // while this function only waits. The directory is removed on return, so the file has to be read
  // before that.
  TempDir out_dir;
  const std::string out = (out_dir.Path() / "output.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a tool that asks a question gets end of file at once and does not
  // wait for an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they are added: descriptor 1 must already point at the file when
  // 2 is made a copy of it. Sharing one descriptor also keeps the two streams from overwriting
  // each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child changes directory before the program is executed, so an argv[0] with a slash in it,
  // such as node_modules/.bin/redocly, is found relative to cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  Process::Env full = BaseEnv();
  // Assignment lets the caller's entries replace base entries of the same name.
  for (const auto& [k, v] : env) full[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : full) env_strings.push_back(k + "=" + v);
  // The pointers refer into env_strings, so that vector must be complete before the first is
  // taken: growing it later could move the strings. The list ends with a null pointer, as the call
  // requires.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawnp takes pointers to non-const characters, so the arguments are copied into strings
  // this function owns.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  // The call returns the error number itself, and zero means the child was started.
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (rc != 0) {
    run.output = "cannot start " + argv[0];
    return run;
  }
  // The steady clock is not affected by changes to the system time, so the limit holds even if the
  // clock is set during a run.
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child is running and its pid once it has ended, so
  // the loop goes on until the pid comes back.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      // After the kill this blocking wait collects the child, so no zombie is left. The exit code
      // stays at -1, which tells a timeout from a death by some other signal.
      waitpid(pid, &status, 0);
      run.output = ReadFile(out) + "\n(killed after " + std::to_string(limit.count()) + " s)";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.output = ReadFile(out);
  // A normal exit with 3 gives 3; a child ended by signal 11 gives 128 + 11 = 139, as a shell
  // reports it.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The browser tools come from tests/browser/package-lock.json, which scripts/deps installs.
void RequireBrowserTools() {
  // npm writes this file into node_modules when it installs. A failed ASSERT leaves only this
  // function, so the fixtures test HasFatalFailure afterwards to stop their own SetUp.
  ASSERT_TRUE(std::filesystem::exists(kBrowserDir + "/node_modules/.package-lock.json"))
      << "tests/browser has no node_modules: run scripts/deps";
}

// For requests that are a means and not the thing under test: anything but a 200 throws and ends
// the test with the target named.
std::string Get(int port, const std::string& target) {
  auto res = Do(port, "GET", target);
  if (!res || res->Status != 200) throw std::runtime_error("GET " + target + " failed");
  return res->Body;
}

// The document as the service serves it, converted to JSON with its key order kept.
json::value ServedDocument(int port) {
  TempDir dir;
  dir.Write("openapi.yaml", Get(port, "/swagger/openapi.yaml"));
  // The script's standard error lands in the same output, so it must print nothing but the JSON
  // when it succeeds, or the parse below fails.
  ToolRun run = RunTool({"node", "openapi-json.mjs", (dir.Path() / "openapi.yaml").string()}, {},
                        kBrowserDir, std::chrono::seconds(60));
  if (run.exit_code != 0) throw std::runtime_error("the document does not parse:\n" + run.output);
  return json::parse(run.output);
}

TEST(DocsRoutes, AnswerThePageAndTheDocumentUncached) {
  auto svc = Service::Start(TestDsn());
  struct Case {
    std::string target, type;
  };
  // Both routes get the same checks, with GET first because its body size is needed to judge the
  // HEAD answer.
  for (const Case& c : {Case{"/swagger", "text/html; charset=utf-8"},
                        Case{"/swagger/openapi.yaml", "application/yaml"}}) {
    SCOPED_TRACE(c.target);
    auto get = Do(svc->Port(), "GET", c.target);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->Status, 200);
    EXPECT_EQ(get->Header("Content-Type"), c.type);
    EXPECT_EQ(get->Header("Cache-Control"), "no-cache");

    // HEAD is sent by hand on a raw connection, so the test can look at what follows the header
    // block.
    Connection conn(svc->Port());
    conn.Send("HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto head = conn.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(head->Header("Content-Type"), c.type);
    EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
    // HEAD has to announce the size of the body that GET sends, even though it sends none.
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(get->Body.size()));
    // The request asked for the connection to be closed, so after the headers the next event must
    // be the close. Any body bytes would arrive in its place.
    EXPECT_TRUE(conn.PeerClosed()) << "HEAD answer carried a body";
  }
  // The served document must equal the source file byte for byte, so it is neither rewritten nor
  // out of date in the binary.
  EXPECT_EQ(Get(svc->Port(), "/swagger/openapi.yaml"),
            ReadFile(std::string(QUILLON_SOURCE_DIR) + "/src/internal/docs/openapi.yaml"));
  EXPECT_THAT(Get(svc->Port(), "/swagger"), HasSubstr("<title>Quillon API — Swagger UI</title>"));

  // Neither a trailing slash nor the /api prefix is an alias for the page.
  for (const char* target : {"/swagger/", "/api/swagger"}) {
    auto res = Do(svc->Port(), "GET", target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 404) << target;
    EXPECT_EQ(res->Body, "404 page not found\n") << target;
  }
  auto post = Do(svc->Port(), "POST", "/swagger");
  ASSERT_TRUE(post);
  // The path exists but not for POST, so the answer is 405 with the permitted methods, not 404.
  EXPECT_EQ(post->Status, 405);
  EXPECT_EQ(post->Header("Allow"), "GET, HEAD");
}

TEST(DocsDocument, LintsAsValidOpenApi31WithoutWarnings) {
  RequireBrowserTools();
  auto svc = Service::Start(TestDsn());
  TempDir dir;
  // The linter gets the document as it is served, written to a temporary file that lasts as long
  // as the test.
  dir.Write("openapi.yaml", Get(svc->Port(), "/swagger/openapi.yaml"));
  ToolRun run =
      RunTool({"node_modules/.bin/redocly", "lint", (dir.Path() / "openapi.yaml").string(),
               "--config", "redocly.yaml", "--format", "stylish"},
              {{"REDOCLY_TELEMETRY", "off"}, {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"}},
              kBrowserDir, std::chrono::seconds(120));
  // The exit code alone is not enough, since a linter may exit with 0 and still list warnings. The
  // text is therefore searched for single warnings and for the summary count.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Your API description is valid"));
  // Problems are listed as "line:col  severity  rule  message"; the summary counts warnings.
  EXPECT_THAT(run.output, Not(HasSubstr("  warning  "))) << run.output;
  // Matches both "1 warning" and "3 warnings".
  EXPECT_THAT(run.output, Not(::testing::ContainsRegex("[0-9]+ warnings?"))) << run.output;

  json::value doc = ServedDocument(svc->Port());
  // The version is checked in the parsed document, so quoting in the YAML does not matter.
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  std::vector<std::string> tags;
  for (const auto& t : doc.at("tags").as_array()) tags.emplace_back(t.at("name").as_string());
  // ElementsAre also fixes the order of the tags, not just which ones there are.
  EXPECT_THAT(tags, ::testing::ElementsAre("Auth", "Users", "Projects", "Stack items", "Categories",
                                           "Documents", "Media", "Ops"));
  // Every operation states its security, an empty list for public routes.
  for (const auto& [path, item] : doc.at("paths").as_object())
    for (const auto& [method, op] : item.as_object())
      EXPECT_TRUE(op.as_object().contains("security")) << method << " " << path;
}

// "{name}" segments as "{}": the router tells routes apart by shape, not by names.
std::string Shape(std::string_view path) {
  // For "/uploads/{folder}/{name}" the result is "/uploads/{}/{}".
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      out += "{}";
      // Moves to the closing brace, and the loop's ++i then steps past it: in "/a/{id}/b" i goes
      // from 3 to 6 and continues at 7. A brace that is never closed ends the result after "{}".
      i = path.find('}', i);
      if (i == std::string_view::npos) break;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The registered routes from the start-up lines, with full paths, as "METHOD shape".
std::set<std::string> RegisteredRoutes(const std::string& out) {
  // Written in the document as the serving and deleting routes with their parts named.
  const std::map<std::string, std::string> rewritten = {
      {"GET /uploads/{path...}", "GET /uploads/{folder}/{name}"},
      {"DELETE /media/{path...}", "DELETE /media/{path}"}};
  // Compared with routes exactly as printed, before any prefix is added or names are removed. The
  // entries here are skipped and never reach the comparison.
  const std::set<std::string> undocumented = {"GET /swagger", "GET /swagger/openapi.yaml",
                                              "GET /uploads", "GET /uploads/index.html"};
  std::set<std::string> routes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // " GET     /path": a space, the method padded to six, a space, the path.
    if (line.size() < 10 || line[0] != ' ' || line[8] != ' ' || line[9] != '/') continue;
    // In " GET     /users/profile" the next space after index 1 is at index 4, so the method is
    // the three characters from index 1, and the path starts at index 9.
    std::string method = line.substr(1, line.find(' ', 1) - 1);
    std::string route = method + " " + line.substr(9);
    // The order matters: skipping and rewriting both look up the printed form, so they come before
    // the /api prefix and Shape change it.
    if (undocumented.contains(route)) continue;
    if (auto r = rewritten.find(route); r != rewritten.end()) route = r->second;
    std::string path = route.substr(route.find(' ') + 1);
    // Most routes are printed without their /api prefix; those named here live at the root and
    // stay as they are. "/media/{path}" thus becomes "/api/media/{}", and "/health" is unchanged.
    bool root = path.starts_with("/uploads") || path.starts_with("/swagger") || path == "/health";
    routes.insert(method + " " + Shape(root ? path : "/api" + path));
  }
  return routes;
}

TEST(DocsDocument, DescribesExactlyTheRoutesTheServiceRegisters) {
  RequireBrowserTools();
  auto svc = Service::Start(TestDsn());
  std::set<std::string> registered = RegisteredRoutes(svc->Stdout());
  // If the format of the start-up lines changed, no line would match and the set would be empty.
  // Stopping here shows the output, which is clearer than a list of unmatched routes.
  ASSERT_FALSE(registered.empty()) << svc->Stdout();

  std::set<std::string> documented;
  json::value doc = ServedDocument(svc->Port());
  // Each key of a path item is taken for a method, so the document must keep shared entries such
  // as parameters inside the operations for this test to pass.
  for (const auto& [path, item] : doc.at("paths").as_object())
    for (const auto& [method, op] : item.as_object()) {
      std::string m(method);
      // OpenAPI writes methods in lower case and the service prints them in capitals. The cast is
      // needed because toupper is undefined for a negative char.
      for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      documented.insert(m + " " + Shape(path));
    }

  std::vector<std::string> undocumented, unregistered;
  // set_difference needs sorted input, which std::set provides. It is run both ways, so a route
  // missing on either side is reported by name.
  std::set_difference(registered.begin(), registered.end(), documented.begin(), documented.end(),
                      std::back_inserter(undocumented));
  std::set_difference(documented.begin(), documented.end(), registered.begin(), registered.end(),
                      std::back_inserter(unregistered));
  EXPECT_THAT(undocumented, ::testing::IsEmpty()) << "registered but not in the document";
  EXPECT_THAT(unregistered, ::testing::IsEmpty()) << "in the document but not registered";
}

// Checks a written JSON value against a document schema, for the keywords the document uses
// for answers: $ref, anyOf, type, const, enum, properties (closed, in written order), required,
// items, additionalProperties. Problems are collected with their JSON path.
class SchemaCheck {
 public:
  // Holds a reference and no copy, so the document must outlive the checker.
  explicit SchemaCheck(const json::value& doc) : doc_(doc) {}

  std::vector<std::string> Check(const json::value& v, const std::string& ref) {
    // Cleared at the start, so one checker can be used for several values without carrying old
    // problems over.
    problems_.clear();
    visit(v, resolve(ref), "$");
    return problems_;
  }

 private:
  const json::value& resolve(std::string_view ref) const {
    // Only references within the document are followed. One to another file or address throws, so
    // it cannot pass unchecked.
    if (!ref.starts_with("#/")) throw std::runtime_error("unsupported $ref " + std::string(ref));
    const json::value* at = &doc_;
    std::string_view rest = ref.substr(2);
    // Walks one key at a time: "#/components/schemas/User" steps through components, schemas and
    // User.
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string key;
      // When no slash is left, slash is npos, the largest size_t, and min brings it down to the
      // length of the last key.
      for (std::size_t i = 0; i < std::min(slash, rest.size()); ++i) {
        // JSON Pointer writes a slash inside a key as ~1 and a tilde as ~0, so
        // "~1api~1users~1list" is the single key "/api/users/list".
        if (rest[i] == '~' && i + 1 < rest.size()) {
          key += rest[i + 1] == '1' ? '/' : '~';
          ++i;
        } else {
          key += rest[i];
        }
      }
      // at() throws for a key that is not there, so a mistyped reference ends the test with an
      // error.
      at = &at->at(key);
      rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    }
    return *at;
  }

  // A whole number is recognised by how the parser stored it: 1 is an integer, while 1.0 is a
  // double and passes only as "number". An unknown type name matches nothing.
  static bool hasType(const json::value& v, std::string_view type) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_bool();
    if (type == "integer") return v.is_int64() || v.is_uint64();
    if (type == "number") return v.is_number();
    if (type == "string") return v.is_string();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    return false;
  }

  void fail(const std::string& where, const std::string& what) {
    problems_.push_back(where + ": " + what);
  }

  void visit(const json::value& v, const json::value& schema_value, const std::string& where) {
    const json::object& schema = schema_value.as_object();
    // Does not return afterwards, because in OpenAPI 3.1 other keywords may stand beside $ref and
    // apply as well. The path stays the same, as the value is the same.
    if (auto* ref = schema.if_contains("$ref")) visit(v, resolve(ref->as_string()), where);
    if (auto* any = schema.if_contains("anyOf")) {
      bool ok = false;
      for (const auto& branch : any->as_array()) {
        // Each branch gets a checker of its own, so the problems of a branch that does not fit
        // stay out of the result when another branch does.
        SchemaCheck sub(doc_);
        sub.visit(v, branch, where);
        ok = ok || sub.problems_.empty();
      }
      if (!ok) fail(where, "matches no anyOf branch: " + json::serialize(v));
    }
    // The type may be one name or a list such as ["string","null"]; with a list, one match is
    // enough.
    if (auto* type = schema.if_contains("type")) {
      bool ok = false;
      if (type->is_string()) ok = hasType(v, type->as_string());
      if (type->is_array())
        for (const auto& t : type->as_array()) ok = ok || hasType(v, t.as_string());
      // A value of the wrong type is reported once and left, since the remaining keywords would
      // only repeat the same mistake in other words.
      if (!ok) return fail(where, "is " + json::serialize(v) + ", not " + json::serialize(*type));
    }
    if (auto* c = schema.if_contains("const"); c != nullptr && *c != v)
      fail(where, json::serialize(v) + " is not " + json::serialize(*c));
    if (auto* e = schema.if_contains("enum")) {
      bool ok = false;
      for (const auto& option : e->as_array()) ok = ok || option == v;
      if (!ok) fail(where, json::serialize(v) + " is not one of " + json::serialize(*e));
    }
    // Members are visited whenever the value is an object, even if the schema does not state a
    // type.
    if (v.is_object()) visitObject(v.as_object(), schema, where);
    if (auto* items = schema.if_contains("items"); items != nullptr && v.is_array())
      for (std::size_t i = 0; i < v.as_array().size(); ++i)
        visit(v.as_array()[i], *items, where + "[" + std::to_string(i) + "]");
  }

  void visitObject(const json::object& o, const json::object& schema, const std::string& where) {
    // Where additionalProperties is a schema, it is applied to the members of the value, as for a
    // map with free keys. A plain true or false has no schema to apply and is passed over.
    if (auto* extra = schema.if_contains("additionalProperties"); extra && extra->is_object())
      for (const auto& [k, val] : o) visit(val, *extra, where + "." + std::string(k));
    const json::value* props = schema.if_contains("properties");
    // A schema without properties says nothing about field names or order, so the checks below do
    // not apply.
    if (props == nullptr) return;
    std::vector<std::string> declared, written, required_written, required;
    for (const auto& [k, unused] : props->as_object()) declared.emplace_back(k);
    for (const auto& [k, val] : o) {
      // Recorded before the check for undeclared fields, so a stray field is reported twice: here
      // by name, and again below because the written list cannot equal the declared one.
      written.emplace_back(k);
      if (!props->as_object().contains(k)) {
        fail(where, "writes the undeclared field " + std::string(k));
        continue;
      }
      visit(val, props->as_object().at(k), where + "." + std::string(k));
    }
    if (auto* req = schema.if_contains("required"))
      for (const auto& r : req->as_array()) required.emplace_back(r.as_string());
    // Keeps the required fields in the order they were written, so the comparison below finds a
    // missing field and also one out of place.
    for (const auto& k : written)
      if (std::find(required.begin(), required.end(), k) != required.end())
        required_written.push_back(k);
    // The declared fields that were written, in declared order. With id, title, stack declared,
    // writing id, stack passes, while stack, id gives the list id, stack and fails. This relies on
    // Boost.JSON objects keeping the order in which keys were inserted.
    std::vector<std::string> declared_written;
    for (const auto& k : declared)
      if (std::find(written.begin(), written.end(), k) != written.end())
        declared_written.push_back(k);
    if (declared_written != written)
      fail(where, "fields written out of the declared order: " + join(written));
    if (required_written != required)
      fail(where, "required " + join(required) + " but written " + join(written));
  }

  static std::string join(const std::vector<std::string>& names) {
    std::string out;
    // The separator is left out before the first name, so an empty list prints as "[]".
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return "[" + out + "]";
  }

  const json::value& doc_;
  std::vector<std::string> problems_;
};

// Seeds objects of every kind through the API with an administrator's token and checks each
// answer against the schema the document gives it.
class DocsSchemas : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireBrowserTools();
    // The check above can fail only inside its own function; without this line SetUp would go on
    // and start a service for nothing.
    if (HasFatalFailure()) return;
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    svc_ = Service::Start(db_->Dsn());
    // Converted once per test and kept, because each conversion starts a node process.
    doc_ = ServedDocument(svc_->Port());
    token_ = AdminToken(svc_->Port(), *db_);
  }

  // The content type is a parameter because an upload sends multipart data; the token goes with
  // every request.
  Response call(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", content_type}, {"Authorization", "Bearer " + token_}};
    auto res = Do(svc_->Port(), method, target, headers, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }

  // The answer's body checked against `schema` (a JSON pointer into the document).
  void expectConforms(const Response& res, int status, const std::string& schema) {
    SCOPED_TRACE(schema);
    // Stops before parsing, since the body of an unexpected status may not be JSON. It returns
    // only from this helper, so a test that goes on to read the answer has to check the status
    // again.
    ASSERT_EQ(res.Status, status) << res.Body;
    json::value v = json::parse(res.Body);
    EXPECT_THAT(SchemaCheck(doc_).Check(v, schema), ::testing::IsEmpty()) << res.Body;
  }

  static std::string schema(const std::string& name) { return "#/components/schemas/" + name; }
  // Points at the schema given inline for one answer. For "/api/users/list", "get" and "200" it is
  // "#/paths/~1api~1users~1list/get/responses/200/content/application~1json/schema".
  static std::string answer(const std::string& path, const std::string& method,
                            const std::string& status) {
    // "/" inside a path is written "~1" in a JSON pointer.
    std::string escaped;
    for (char c : path) escaped += c == '/' ? std::string("~1") : std::string(1, c);
    return "#/paths/" + escaped + "/" + method + "/responses/" + status +
           "/content/application~1json/schema";
  }

  // A new category holding one stack item; returns the two ids.
  std::pair<std::string, std::string> seedStackItem() {
    Response cat = call("POST", "/api/categories", R"({"title":"Languages"})");
    // EXPECT and not ASSERT, because ASSERT's bare return is not allowed in a function that
    // returns a value.
    EXPECT_EQ(cat.Status, 201) << cat.Body;
    // Serializing the number gives its digits, whichever integer type the parser chose, and they
    // can be pasted into a path or a body.
    std::string category = json::serialize(json::parse(cat.Body).at("id"));
    EXPECT_EQ(call("POST", "/api/stackitems",
                   R"({"title":"C++","icon":"cpp.svg","category":)" + category + "}")
                  .Status,
              201);
    // Creating an item does not answer its id, so it is taken from the list. The first entry is
    // the right one because a test calls this once, on a new database.
    Response items = call("GET", "/api/stackitems");
    std::string item = json::serialize(json::parse(items.Body).at(0).at("id"));
    return {category, item};
  }

  // Whether each value matches the pattern of the schema at `pointer`, as a JSON Schema
  // validator reads it.
  std::vector<bool> patternMatches(const std::string& pointer,
                                   const std::vector<std::string>& values) {
    TempDir dir;
    dir.Write("openapi.yaml", Get(svc_->Port(), "/swagger/openapi.yaml"));
    // The values travel as one JSON argument. A command-line argument cannot hold a NUL, and the
    // serializer writes it as an escape.
    json::array list;
    for (const auto& v : values) list.emplace_back(v);
    ToolRun run = RunTool({"node", "pattern-match.mjs", (dir.Path() / "openapi.yaml").string(),
                           pointer, json::serialize(list)},
                          {}, kBrowserDir, std::chrono::seconds(60));
    if (run.exit_code != 0) throw std::runtime_error("pattern-match failed:\n" + run.output);
    const json::value answer = json::parse(run.output);
    std::vector<bool> out;
    // One answer for each value, in the same order, so the result can be compared directly with
    // what the service accepted.
    for (const auto& b : answer.as_array()) out.push_back(b.as_bool());
    return out;
  }

  // The service is declared after the database and so is destroyed before it.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  json::value doc_;
  std::string token_;
};

TEST_F(DocsSchemas, IdentityAnswersMatchTheirSchemas) {
  expectConforms(call("POST", "/api/auth/register",
                      R"({"email":"reader@example.test","password":"12345678"})"),
                 201, schema("AuthUser"));
  expectConforms(call("GET", "/api/users/profile"), 200, schema("User"));
  expectConforms(call("GET", "/api/users/list"), 200, answer("/api/users/list", "get", "200"));
  // The password is missing, which makes this a way to get a validation error without further
  // set-up.
  expectConforms(call("POST", "/api/auth/login", R"({"email":"x"})"), 422, schema("ErrorResponse"));
}

TEST_F(DocsSchemas, CatalogueAnswersMatchTheirSchemas) {
  // Creation answers one schema and reading a category another, so both are checked.
  expectConforms(call("POST", "/api/categories", R"({"title":"Tools"})"), 201, schema("Category"));
  auto [category, item] = seedStackItem();
  expectConforms(call("GET", "/api/categories/" + category), 200, schema("CategoryResponse"));
  expectConforms(call("GET", "/api/categories"), 200, answer("/api/categories", "get", "200"));
  expectConforms(call("GET", "/api/stackitems/" + item), 200, schema("StackItemResponse"));
  // The replacement answer leaves out `category`.
  expectConforms(
      call("PUT", "/api/stackitems/" + item, R"({"title":"C++23","category":)" + category + "}"),
      200, schema("StackItemResponse"));
}

TEST_F(DocsSchemas, ProjectAnswersMatchTheirSchemas) {
  auto [category, item] = seedStackItem();
  Response created = call("POST", "/api/projects",
                          R"({"title":"Weather Board","date":"2026-03-01","isNDA":true,)"
                          R"("role":"Developer","stack":[)" +
                              item + R"(],"type":["BACKEND"]})");
  expectConforms(created, 201, schema("Project"));
  // expectConforms has already recorded the failure; going on would read an id from an error body.
  if (created.Status != 201) return;
  std::string id = json::serialize(json::parse(created.Body).at("id"));
  expectConforms(call("GET", "/api/projects"), 200, schema("ProjectsResponse"));
  // The address uses the slug made from the title: "Weather Board" is read as "weather-board".
  expectConforms(call("GET", "/api/projects/weather-board"), 200, schema("ProjectResponse"));
  // Now with a project: its references inside the stack item.
  expectConforms(call("GET", "/api/stackitems/" + item), 200, schema("StackItemResponse"));
  expectConforms(call("PUT", "/api/projects/" + id, R"({"stack":[)" + item + "]}"), 200,
                 schema("Project"));
  // Last in order, as it removes the row the calls above need. The answer is the deleted project.
  expectConforms(call("DELETE", "/api/projects/" + id), 200, schema("Project"));
}

TEST_F(DocsSchemas, DocumentAnswersMatchTheirSchemas) {
  Response created = call(
      "POST", "/api/documents",
      R"({"title":"Cloud","path":"/uploads/sertificates/a.pdf","typeOfDocument":"CERTIFICATE"})");
  // This route answers a creation with 200, where the other records answer 201.
  expectConforms(created, 200, schema("Document"));
  expectConforms(call("GET", "/api/documents"), 200, answer("/api/documents", "get", "200"));
  // An id without a row answers the empty record, whose type is empty.
  expectConforms(call("GET", "/api/documents/999999"), 200, schema("Document"));
}

TEST_F(DocsSchemas, MediaAnswersMatchTheirSchemas) {
  // A complete one-pixel image, small enough to be written in place.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";
  Response up = call("POST", "/api/media/upload?folder=icon",
                     FilePart("dot.svg", "image/svg+xml", svg) + MultipartEnd(), kMultipartType);
  expectConforms(up, 201, answer("/api/media/upload", "post", "201"));
  if (up.Status != 201) return;
  // The document says a slash of the path may also be sent as %2F, as the viewer encodes it.
  std::string name(json::parse(up.Body).at(0).at("name").as_string());
  // The name comes from the upload answer, because the service may store the file under another
  // name than dot.svg.
  Response removed = call("DELETE", "/api/media/icon%2F" + name);
  EXPECT_EQ(removed.Status, 204) << removed.Body;
}

// A pattern in the document says exactly what the service checks: each value matches the
// pattern if and only if the service takes it.
TEST_F(DocsSchemas, PatternsAcceptExactlyWhatTheServiceAccepts) {
  // A document's path: the file path rule (a folder on the service's disk aside).
  const std::vector<std::string> paths = {
      "/uploads/sertificates/a.pdf", "",   "   ", "\u00a0", "\u0085", "\t\n",   "a/",
      std::string("a\0b", 3),        "x ", " /x", "\ufeff", "a/.",    "\u3000/"};
  // Runs in step with paths: the entry at an index says whether the service took the path at the
  // same index.
  std::vector<bool> path_taken;
  for (const auto& p : paths) {
    Response res = call("POST", "/api/documents",
                        R"({"title":"T","typeOfDocument":"DOCUMENT","path":)" +
                            json::serialize(json::string(p)) + "}");
    // Any other status would be counted as a refusal below and could hide a failure, so it is
    // reported here.
    EXPECT_TRUE(res.Status == 200 || res.Status == 422) << res.Status << " " << res.Body;
    path_taken.push_back(res.Status == 200);
  }
  // The comparison is of the whole list, so the message prints the values in order and the index
  // of a difference leads to its value.
  EXPECT_EQ(patternMatches("#/components/schemas/DocumentRequest/properties/path", paths),
            path_taken)
      << "in order: " << json::serialize(json::value_from(paths));

  // The media delete path, as sent (percent-encoded) and as the route reads it. A well-formed
  // path of a file that is not stored is answered 404; a refused one 400.
  struct Sent {
    // The first is what goes into the request line and the second what the pattern is tried on:
    // "photos/a%5Cb.webp" is sent for "photos/a\b.webp".
    std::string target, value;
  };
  const std::vector<Sent> deletes = {
      {"photos/a.webp", "photos/a.webp"},
      {"uploads/photos/a.webp", "uploads/photos/a.webp"},
      {"icon/a.svg/", "icon/a.svg/"},
      {"%20photos/a.webp%20", " photos/a.webp "},
      {"Photos%20/a.webp", "Photos /a.webp"},
      {"%C2%A0icon/a.svg", "\u00a0icon/a.svg"},
      {"SOURCE-CODE/a.zip", "SOURCE-CODE/a.zip"},
      {"photos/.a", "photos/.a"},
      {"photos/a%20", "photos/a "},
      {"photos/", "photos/"},
      {"photos", "photos"},
      {"photos/a/b.webp", "photos/a/b.webp"},
      {"music/a.mp3", "music/a.mp3"},
      {"photos/a..webp", "photos/a..webp"},
      {"photos/a%5Cb.webp", "photos/a\\b.webp"},
      {"Uploads/photos/a.webp", "Uploads/photos/a.webp"},
      {"uploads/uploads/photos/a.webp", "uploads/uploads/photos/a.webp"},
  };
  std::vector<std::string> values;
  std::vector<bool> delete_taken;
  for (const auto& d : deletes) {
    // Nothing has been uploaded in this test, so no file can be found and 404 always means that
    // the path itself was accepted.
    Response res = call("DELETE", "/api/media/" + d.target);
    EXPECT_TRUE(res.Status == 404 || res.Status == 400) << d.target << ": " << res.Status;
    values.push_back(d.value);
    delete_taken.push_back(res.Status == 404);
  }
  // The pointer names the first parameter of the operation, so the path must stay first in its
  // list.
  EXPECT_EQ(patternMatches("#/paths/~1api~1media~1{path}/delete/parameters/0/schema", values),
            delete_taken)
      << "in order: " << json::serialize(json::value_from(values));
}

// The browser checks. Each starts the service with CLIENT_URL on a loopback origin of its own
// and runs one script of tests/browser.
class DocsBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireBrowserTools();
    if (HasFatalFailure()) return;
    // Checked up front, so a missing browser is named plainly and does not appear as a script that
    // failed.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "Chromium is missing: run scripts/deps";
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // The port is chosen before the service starts because CLIENT_URL must already name it. The
    // script listens there later.
    front_port_ = FreePort();
    svc_ = Service::Start(db_->Dsn(),
                          "CLIENT_URL=http://127.0.0.1:" + std::to_string(front_port_) + "\n");
    // Called for the account it creates, so the token it returns is dropped. The scripts sign in
    // with the address and password that runScript passes.
    AdminToken(svc_->Port(), *db_);
  }

  ToolRun runScript(const std::string& script) {
    // The scripts learn everything about this run from the environment: where the service is,
    // which port to use for a front end, and the administrator's credentials.
    return RunTool({"node", script},
                   {{"QUILLON_BASE", "http://127.0.0.1:" + std::to_string(svc_->Port())},
                    {"FRONT_PORT", std::to_string(front_port_)},
                    {"ADMIN_EMAIL", "admin@example.test"},
                    {"ADMIN_PASSWORD", "correct horse"}},
                   kBrowserDir, std::chrono::seconds(180));
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  int front_port_ = 0;
};

TEST_F(DocsBrowser, ThePageRendersTheDocumentAndTriesACallLive) {
  ToolRun run = runScript("docs-page.mjs");
  // Both checks are needed: the exit code catches a script that fails, and the closing line
  // catches one that ends early with 0 before its checks are done.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("OK docs-page"));
}

// scripts/docs-offline's server, on the free front-end port, with nothing off the machine.
TEST_F(DocsBrowser, TheOfflineServerShowsThePageWithThePinnedViewer) {
  // This script may listen on the port from FRONT_PORT, which nothing else in the fixture
  // occupies.
  ToolRun run = runScript("docs-offline.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("OK docs-offline"));
}

TEST_F(DocsBrowser, ThePageRefusesAViewerFileAlteredByOneByte) {
  ToolRun run = runScript("docs-tampered.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("OK docs-tampered"));
}

TEST_F(DocsBrowser, AFrontEndOnTheClientOriginSignsInRenewsAndSignsOut) {
  // The front end is served from the origin given in CLIENT_URL, which differs from the service's
  // own by its port, so the browser treats its calls as cross-origin.
  ToolRun run = runScript("front-end.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("OK front-end"));
}

TEST_F(DocsBrowser, UploadedPagesRunNoScriptOnTheServiceOrigin) {
  ToolRun run = runScript("uploads.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("OK uploads"));
  // The request log: the pages were opened, and no token was renewed behind the test's back.
  EXPECT_THAT(svc_->Stderr(), HasSubstr(" GET /uploads/documents/"));
  EXPECT_THAT(svc_->Stderr(), HasSubstr(" GET /uploads/icon/"));
  EXPECT_THAT(svc_->Stderr(), Not(HasSubstr("/api/auth/access-token")));
  // The photo shown twice crossed the network once; the forced revalidation got no body.
  const std::size_t at = run.output.find("photo /uploads/photos/");
  // The script prints the address of the photo it used; without that line there is nothing to look
  // up in the log.
  ASSERT_NE(at, std::string::npos) << run.output;
  // Skips the six characters of "photo " and takes the rest of the line. With at = 0 and the
  // newline at 28, the length is 28 - 0 - 6 = 22, as for "/uploads/photos/x.webp".
  const std::string photo = run.output.substr(at + 6, run.output.find('\n', at) - at - 6);
  // Read once, so both counts below are taken from the same text.
  const std::string log = svc_->Stderr();
  auto served = [&](std::string_view status) {
    // The space at the end stops a longer address that begins with this one from being counted.
    const std::string line = std::string(status) + " GET " + photo + " ";
    std::size_t n = 0;
    for (std::size_t i = log.find(line); i != std::string::npos; i = log.find(line, i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(served("200"), 1u) << log;
  EXPECT_EQ(served("304"), 1u) << log;
}

}  // namespace
}  // namespace quillon::testing
