/*
 * Checks how an HTTP answer is framed and whether its connection is kept. PlanAnswer turns the
 * facts about a request and its answer into a plan; AnswerPiece then applies a plan to one write
 * and yields the buffers to send. The plan is tested twice: by a table of named cases with exact
 * results, and by a loop over combinations of facts that checks general rules. The pieces are
 * tested with plans built by hand, so those checks do not depend on PlanAnswer.
 */
#include "platform/http/answer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::http::detail {
namespace {

using Conn = AnswerPlan::ConnectionField;

// A whole 200 of five bytes to a keep-alive HTTP/1.1 GET; each case changes what it names.
AnswerFacts base() {
  AnswerFacts f;
  f.status = 200;
  f.minor = 1;
  f.whole = true;
  // For a whole answer body_size and written agree; cases that empty the body have to set both to
  // 0.
  f.body_size = 5;
  f.written = 5;
  f.client_keep = true;
  return f;
}

// The facts and the plan expected from them. An empty length means that the plan supplies none,
// which is also expected where the handler has declared its own.
struct PlanCase {
  const char* name;
  AnswerFacts facts;
  bool on_wire;
  bool chunked;
  std::optional<std::size_t> length;
  bool keep;
  Conn connection;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

// Applies one change to a fresh copy of base(), so no case sees the changes of another.
template <class F>
AnswerFacts with(F change) {
  AnswerFacts f = base();
  change(f);
  return f;
}

const PlanCase kPlans[] = {
    {"WholeGetsItsLength", base(), true, false, 5, true, Conn::kNone},
    {"EmptyWholeGetsLengthZero", with([](auto& f) { f.body_size = f.written = 0; }), true, false, 0,
     true, Conn::kNone},
    {"HeadWithNothingWrittenStatesNoLength", with([](auto& f) {
       // Stating 0 here would tell the client that a GET has an empty body, which a handler that
       // wrote nothing for a HEAD has not said. The next case, with 5 bytes written, can state 5.
       f.head_method = true;
       f.body_size = f.written = 0;
     }),
     false, false, std::nullopt, true, Conn::kNone},
    {"HeadStatesTheLengthItWouldSend", with([](auto& f) { f.head_method = true; }), false, false, 5,
     true, Conn::kNone},
    {"StreamedIsChunked", with([](auto& f) { f.whole = false; }), true, true, std::nullopt, true,
     Conn::kNone},
    {"StreamedHeadNeedsNoFraming", with([](auto& f) {
       f.whole = false;
       f.head_method = true;
     }),
     false, false, std::nullopt, true, Conn::kNone},
    {"Http10StreamedEndsWithTheClose", with([](auto& f) {
       // HTTP/1.0 has no chunked coding, so a body of unknown length ends with the connection.
       // Closing is the default there, and no Connection field is needed.
       f.minor = 0;
       f.whole = false;
     }),
     true, false, std::nullopt, false, Conn::kNone},
    {"Http10KeepAliveIsSaid", with([](auto& f) { f.minor = 0; }), true, false, 5, true,
     Conn::kKeepAlive},
    {"Http10WithoutKeepAliveCloses", with([](auto& f) {
       f.minor = 0;
       f.client_keep = false;
     }),
     true, false, 5, false, Conn::kNone},
    {"NoContentHasNoFraming", with([](auto& f) { f.status = 204; }), false, false, std::nullopt,
     true, Conn::kNone},
    {"NotModifiedStreamedHasNoFraming", with([](auto& f) {
       f.status = 304;
       f.whole = false;
     }),
     false, false, std::nullopt, true, Conn::kNone},
    {"DeclaredLengthIsTheHandlers", with([](auto& f) { f.declared = 5; }), true, false,
     std::nullopt, true, Conn::kNone},
    {"DeclaredLengthNotMetCloses", with([](auto& f) {
       // The client waits for 9 bytes and gets 5. On a kept connection it would take the first 4
       // bytes of the next answer as the rest of this body, so the connection must close.
       f.declared = 9;
       f.written = 5;
     }),
     true, false, std::nullopt, false, Conn::kClose},
    {"DeclaredLengthNeedNotBeMetByHead", with([](auto& f) {
       f.declared = 9;
       f.head_method = true;
     }),
     false, false, std::nullopt, true, Conn::kNone},
    {"DeclaredLengthStreamedIsNotChunked", with([](auto& f) {
       // Just 5 bytes are written so far, but a streamed answer may still send the rest, so the
       // shortfall does not close the connection.
       f.declared = 100000;
       f.whole = false;
     }),
     true, false, std::nullopt, true, Conn::kNone},
    {"ClientCloseCloses", with([](auto& f) { f.client_keep = false; }), true, false, 5, false,
     Conn::kClose},
    {"HandlerCloseCloses", with([](auto& f) { f.handler_close = true; }), true, false, 5, false,
     Conn::kClose},
    {"ShutdownCloses", with([](auto& f) { f.shutting_down = true; }), true, false, 5, false,
     Conn::kClose},
    {"PeerGoneCloses", with([](auto& f) { f.peer_gone = true; }), true, false, 5, false,
     Conn::kClose},
    {"UnreadBodyOfAWholeAnswerCloses", with([](auto& f) { f.body_unread = true; }), true, false, 5,
     false, Conn::kClose},
    {"UnreadBodyOfAStreamIsLeftToTheDrain", with([](auto& f) {
       f.body_unread = true;
       f.whole = false;
     }),
     true, true, std::nullopt, true, Conn::kNone},
    {"UnreadBodyAwaitingContinueCloses", with([](auto& f) {
       // A client still waiting for "100 Continue" may send its body or leave it out, so the bytes
       // that follow cannot be told apart from a new request. That is why this stream closes where
       // the one above stays open.
       f.body_unread = true;
       f.whole = false;
       f.continue_pending = true;
     }),
     true, true, std::nullopt, false, Conn::kClose},
    {"Http10ChunkedRequestSaysClose", with([](auto& f) {
       // The same facts as "Http10WithoutKeepAliveCloses" apart from faulty_framing, which alone
       // turns the expected field from none to close.
       f.minor = 0;
       f.client_keep = false;
       f.faulty_framing = true;
     }),
     true, false, 5, false, Conn::kClose},
};

class PlanAnswerTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanAnswerTest, FramesAndKeepsAsTheFactsAllow) {
  const PlanCase& c = GetParam();
  const AnswerPlan p = PlanAnswer(c.facts);
  EXPECT_EQ(p.body_on_wire, c.on_wire);
  EXPECT_EQ(p.chunked, c.chunked);
  EXPECT_EQ(p.length, c.length);
  EXPECT_EQ(p.keep, c.keep);
  EXPECT_EQ(p.connection, c.connection);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanAnswerTest, ::testing::ValuesIn(kPlans),
                         [](const auto& p) { return std::string(p.param.name); });

// Over every combination: a kept connection always knows where the body ends, and nothing that
// forbids a body or a reuse is overruled.
TEST(PlanAnswer, EveryCombinationFramesABodyItKeepsTheConnectionAfter) {
  // Counts the rounds, so that a value dropped from a loop shows up in the product checked at the
  // end: 2 * 2 * 3 * 3 * 2 * 2 * 2 * 2 = 576.
  int combinations = 0;
  for (int minor : {0, 1})
    for (bool head : {false, true})
      for (int status : {200, 204, 304})
        for (std::int64_t declared : {-1, 5, 9})
          for (bool whole : {false, true})
            for (bool client_keep : {false, true})
              for (bool unread : {false, true})
                for (bool shutdown : {false, true}) {
                  // Facts not set by the loops keep their values from base(); in particular
                  // written stays 5, which the check on a declared length of 9 relies on.
                  AnswerFacts f = base();
                  f.minor = minor;
                  f.head_method = head;
                  f.status = status;
                  f.declared = declared;
                  f.whole = whole;
                  f.client_keep = client_keep;
                  f.body_unread = unread;
                  f.shutting_down = shutdown;
                  const AnswerPlan p = PlanAnswer(f);
                  SCOPED_TRACE(testing::Message()
                               << "1." << minor << (head ? " HEAD " : " GET ") << status
                               << " declared " << declared << (whole ? " whole" : " streamed")
                               << (client_keep ? " keep" : " close") << (unread ? " unread" : "")
                               << (shutdown ? " shutdown" : ""));
                  ++combinations;
                  // Of the three statuses used, 204 and 304 have no body by the HTTP standard,
                  // whatever the handler wrote.
                  const bool body_allowed = status == 200;
                  EXPECT_EQ(p.body_allowed, body_allowed);
                  if (!body_allowed || head) {
                    EXPECT_FALSE(p.body_on_wire);
                    EXPECT_FALSE(p.chunked);
                  }
                  if (!body_allowed) {
                    EXPECT_EQ(p.length, std::nullopt);
                  }
                  if (p.chunked) {
                    // Chunking needs HTTP/1.1, a streamed answer and no declared length; here -1
                    // stands for "none declared".
                    EXPECT_TRUE(minor == 1 && !whole && declared < 0);
                  }
                  if (p.length) {
                    EXPECT_TRUE(whole && declared < 0);
                  }
                  // An unread request body forces a close just for a whole answer; for a streamed
                  // one this check demands nothing.
                  if (!client_keep || shutdown || (unread && whole)) {
                    EXPECT_FALSE(p.keep);
                  }
                  // With 5 bytes written, a declared 5 is met and a declared 9 is not. A HEAD is
                  // left out because it sends no body that could fall short.
                  if (whole && declared == 9 && body_allowed && !head) {
                    EXPECT_FALSE(p.keep);
                  }
                  // The client must find the end of the body without a close: by the plan's
                  // length, by the last chunk, or by the handler's declared length.
                  if (p.keep && p.body_on_wire) {
                    EXPECT_TRUE(p.length || p.chunked || declared >= 0);
                  }
                  // The field is sent when the outcome departs from the version's default:
                  // HTTP/1.0 closes unless told otherwise, HTTP/1.1 stays open.
                  const Conn want = p.keep && minor == 0    ? Conn::kKeepAlive
                                    : !p.keep && minor == 1 ? Conn::kClose
                                                            : Conn::kNone;
                  EXPECT_EQ(p.connection, want);
                }
  EXPECT_EQ(combinations, 2 * 2 * 3 * 3 * 2 * 2 * 2 * 2);
}

// Joins the buffers in the order they would be sent. Sizes are passed explicitly, as the data is
// not NUL-terminated.
std::string bytesOf(const AnswerPiece& piece) {
  std::string out;
  for (const auto& b : piece.Buffers()) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(AnswerPiece, FramesOneWriteAsThePlanSays) {
  AnswerPlan plain;
  plain.body_on_wire = true;
  AnswerPlan chunked = plain;
  chunked.chunked = true;
  const AnswerPlan none{};
  // Holds its plan by reference, so the plans above must outlive the table.
  struct Case {
    const char* name;
    const AnswerPlan& plan;
    std::string_view head, a, b;
    bool last;
    std::string_view want;
  };
  // Both parts of a write share one chunk: 10 and 6 bytes make 16, written as "10" in hex. An
  // empty write midway must add no chunk, because a chunk of size 0 ends the body and the client
  // would take what follows for the next answer.
  const Case cases[] = {
      {"PlainAfterTheHead", plain, "H\r\n\r\n", "abc", "de", false, "H\r\n\r\nabcde"},
      {"PlainLastAddsNothing", plain, "", "abc", "", true, "abc"},
      {"ChunkInHex", chunked, "H\r\n\r\n", std::string_view("0123456789"), "abcdef", false,
       "H\r\n\r\n10\r\n0123456789abcdef\r\n"},
      {"ChunkAndTheLastChunk", chunked, "", "xyz", "", true, "3\r\nxyz\r\n0\r\n\r\n"},
      {"OnlyTheLastChunk", chunked, "", "", "", true, "0\r\n\r\n"},
      {"NoEmptyChunkMidway", chunked, "H\r\n\r\n", "", "", false, "H\r\n\r\n"},
      {"NoBodyOnTheWire", none, "H\r\n\r\n", "abc", "de", true, "H\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary piece lives until the end of this full expression, long enough for bytesOf to
    // copy the bytes.
    EXPECT_EQ(bytesOf(AnswerPiece(c.plan, c.head, c.a, c.b, c.last)), c.want);
  }
}

}  // namespace
}  // namespace quillon::http::detail
