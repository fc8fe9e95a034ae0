// Pure parts of the gateway: tokens, query parsing, ranges, object names.
#include "gateway.h"
#include "http.h"
#include "jwt.h"
#include "rest.h"
#include "storage_util.h"
#include "util.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <thread>

using namespace vrn::gw;
using nlohmann::json;

namespace {
// Shared by signing and verifying in the Jwt test; the wrong-key check only appends one character
// to it.
const std::string kSecret = "0123456789abcdef0123456789abcdef-test";

// The namespace-scope object runs this constructor during static initialisation, so libsodium is
// ready before a test body runs.
struct SodiumInit {
  SodiumInit() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
  }
} sodium_init_once;
}  // namespace

TEST(Jwt, RoundTripAndRefusals) {
  std::string t = jwt_sign({{"sub", "u1"}, {"role", "authenticated"}, {"exp", 2000}}, kSecret);
  // The third argument stands in for the current time, which keeps the test independent of the
  // real clock.
  auto ok = jwt_verify(t, kSecret, 1000);
  ASSERT_EQ(ok.status, JwtStatus::ok);
  EXPECT_EQ(ok.claims["sub"], "u1");

  // Expiry is exclusive: with exp 2000 the token is already refused at second 2000 itself.
  EXPECT_EQ(jwt_verify(t, kSecret, 2000).status, JwtStatus::expired);
  EXPECT_EQ(jwt_verify(t, kSecret, 2000).message(), "JWT expired");
  EXPECT_EQ(jwt_verify(t, kSecret + "x", 1000).status, JwtStatus::bad_signature);

  // A token that claims "alg": "none" with no signature is never accepted.
  std::string none = base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
                     base64url_encode(R"({"sub":"u1","role":"service_role"})") + ".";
  // Only acceptance is ruled out here; which refusal status comes back is left open.
  EXPECT_NE(jwt_verify(none, kSecret, 1000).status, JwtStatus::ok);
  // Tampered payload with the original signature.
  auto parts = split(t, '.');
  // The header, signature and exp are those of the valid token and only the role is raised, so at
  // time 1000 neither shape nor expiry can be the reason for the refusal.
  std::string forged = parts[0] + "." + base64url_encode(R"({"sub":"u1","role":"service_role","exp":2000})") + "." + parts[2];
  EXPECT_EQ(jwt_verify(forged, kSecret, 1000).status, JwtStatus::bad_signature);
  // In turn: empty text, two parts, four parts, and three parts made of characters outside the
  // base64url alphabet.
  for (const char* junk : {"", "a.b", "a.b.c.d", "!!!.???.***"}) EXPECT_EQ(jwt_verify(junk, kSecret, 0).status, JwtStatus::malformed) << junk;
}

TEST(RestQuery, ParsesTheLaunchersQueries) {
  // Arguments named select, order, limit and on_conflict fill fields of their own; other names
  // become filters, kept in the order given, which is why the checks can index them.
  auto q = parse_rest_query({{"select", "id,rating,title"},
                             {"product_id", "eq.zeze-rera"},
                             {"order", "created_at.desc"},
                             {"limit", "50"}});
  ASSERT_EQ(q.select.size(), 3u);
  EXPECT_EQ(q.select[1].column, "rating");
  ASSERT_EQ(q.filters.size(), 1u);
  EXPECT_EQ(q.filters[0].column, "product_id");
  EXPECT_EQ(q.filters[0].op, "eq");
  EXPECT_EQ(q.filters[0].values[0], "zeze-rera");
  ASSERT_EQ(q.order.size(), 1u);
  EXPECT_TRUE(q.order[0].desc);
  EXPECT_EQ(*q.limit, 50);

  auto q2 = parse_rest_query({{"avatar", "not.is.null"}, {"on_conflict", "user_id,product_id"},
                              {"id", "in.(1,\"a,b\",\" c \")"}, {"name", "ilike.*ze*"}});
  // The "not." prefix is taken off into negate, and op holds what follows it.
  EXPECT_TRUE(q2.filters[0].negate);
  EXPECT_EQ(q2.filters[0].op, "is");
  EXPECT_EQ(q2.on_conflict, (std::vector<std::string>{"user_id", "product_id"}));
  // Quotes inside in.(...) protect commas and outer spaces, so the list gives three values, not
  // four. This is filters[1] because on_conflict is not counted as a filter.
  EXPECT_EQ(q2.filters[1].values, (std::vector<std::string>{"1", "a,b", " c "}));
  // For ilike, each * of the URL form becomes the SQL wildcard %.
  EXPECT_EQ(q2.filters[2].values[0], "%ze%");
}

TEST(RestQuery, RefusesMalformedText) {
  // Each entry is a whole query with a single argument, so a refusal can only come from that
  // argument.
  std::vector<std::vector<std::pair<std::string, std::string>>> bad = {
      {{"id", "equals.1"}},        {{"id", "1"}},           {{"id", "is.maybe"}},
      {{"id", "in.1,2"}},          {{"limit", "-1"}},       {{"limit", "ten"}},
      {{"order", "id.sideways"}},  {{"select", "id,,name"}}, {{"select", "id::text"}},
      {{"select", "author(*)"}},   {{"id", "in.(\"open)"}}};
  for (const auto& args : bad) {
    try {
      parse_rest_query(args);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted " << args[0].first << "=" << args[0].second;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 400);
      // PGRST100 is PostgREST's code for a query string it cannot parse.
      EXPECT_EQ(e.body["code"], "PGRST100");
    }
  }
}

TEST(RestQuery, ValuesBecomeParametersAndIdentifiersAreQuoted) {
  std::vector<std::string> checked;
  // Receives each column name raw, before quoting: a"b arrives with its single quote mark.
  auto check = [&](const std::string& c) { checked.push_back(c); };
  std::vector<Param> params;
  auto q = parse_rest_query({{"name", "eq.x'; DROP TABLE reviews; --"}, {"a\"b", "in.(1,2)"}, {"c", "is.null"}});
  std::string where = build_where(q.filters, "_t.", check, params);
  // Placeholders are numbered across filters: name takes $1, the two list values take $2 and $3,
  // and IS NULL takes none, hence three parameters. A quote mark inside an identifier is doubled.
  EXPECT_EQ(where, " WHERE _t.\"name\" = $1 AND _t.\"a\"\"b\" IN ($2, $3) AND _t.\"c\" IS NULL");
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(*params[0], "x'; DROP TABLE reviews; --");
  // Compared before the calls below, because they share the same callback and could add to the
  // list.
  EXPECT_EQ(checked, (std::vector<std::string>{"name", "a\"b", "c"}));
  // A column without a direction is written out as ASC, and the empty prefix leaves names
  // unqualified.
  EXPECT_EQ(build_order(parse_rest_query({{"order", "x.desc.nullslast,y"}}).order, "", check),
            " ORDER BY \"x\" DESC NULLS LAST, \"y\" ASC");
  EXPECT_EQ(build_select(parse_rest_query({{"select", "n:name,*"}}).select, "", check), "\"name\" AS \"n\", *");
}

TEST(RestQuery, Prefer) {
  auto p = parse_prefer("resolution=merge-duplicates,return=representation");
  EXPECT_EQ(p.ret, "representation");
  EXPECT_EQ(p.resolution, "merge-duplicates");
  // The space after the comma must not become part of the next preference's name.
  auto p2 = parse_prefer("return=minimal, count=exact");
  EXPECT_EQ(p2.ret, "minimal");
  EXPECT_TRUE(p2.count_exact);
}

// For 100 bytes, "-10" starts at 100 - 10 = 90, "-500" is clamped to 0, and an end of 5000 is
// clamped to 99. A start at or past the size is unsatisfiable, while reversed, multiple or
// non-byte ranges are ignored and give the whole object.
TEST(Storage, Ranges) {
  struct Case {
    std::string header;
    std::uint64_t size;
    ByteRange::Kind kind;
    // Both ends are inclusive, so 0 to 9 is ten bytes; they are compared only for partial ranges.
    std::uint64_t start, end;
  } cases[] = {
      {"", 100, ByteRange::whole, 0, 0},
      {"bytes=0-9", 100, ByteRange::partial, 0, 9},
      {"bytes=90-", 100, ByteRange::partial, 90, 99},
      {"bytes=-10", 100, ByteRange::partial, 90, 99},
      {"bytes=-500", 100, ByteRange::partial, 0, 99},
      {"bytes=50-5000", 100, ByteRange::partial, 50, 99},
      {"bytes=100-", 100, ByteRange::unsatisfiable, 0, 0},
      {"bytes=0-", 0, ByteRange::unsatisfiable, 0, 0},
      {"bytes=9-3", 100, ByteRange::whole, 0, 0},
      {"bytes=0-1,5-6", 100, ByteRange::whole, 0, 0},
      {"items=0-1", 100, ByteRange::whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == ByteRange::partial) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.end, c.end) << c.header;
    }
  }
}

TEST(Storage, ObjectNamesAndBuckets) {
  for (const char* ok : {"a", "0f8e/videos/clip.mp4", "u/models/x y.glb", "ção/ü.txt"})
    EXPECT_TRUE(valid_object_name(ok)) << ok;
  // Refused are empty, "." and ".." segments, backslashes, control characters such as newline, and
  // bytes that are not well-formed UTF-8, including an overlong encoding of a dot.
  for (const char* bad : {"", "/a", "a/", "a//b", "../x", "a/../b", "a/./b", "a\\b", "a\nb", "\xff",
                          "a\xc0\xae", "\xed\xa0\x80", "\xf4\x90\x80\x80", "x\xe2\x82", "\xc1\xbf"})
    EXPECT_FALSE(valid_object_name(bad)) << bad;
  EXPECT_TRUE(valid_bucket_id("orlumen"));
  EXPECT_FALSE(valid_bucket_id("Orlumen"));
  EXPECT_FALSE(valid_bucket_id("-x"));
  EXPECT_FALSE(valid_bucket_id("a/b"));
}

TEST(Storage, MultipartFilePart) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n60\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\nContent-Type: video/mp4\r\n\r\n";
  // The explicit length is needed because the content starts with a NUL. It also contains the
  // boundary text without a preceding line break, which must not end the part.
  body += std::string("\x00\x01--XyZ-ish", 11);
  body += "\r\n--XyZ--\r\n";
  auto f = parse_multipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->content_type, "video/mp4");
  EXPECT_EQ(f->cache_control, "60");
  // The result locates the file by offset and length within body, so it is only meaningful
  // alongside that same string.
  EXPECT_EQ(body.substr(f->offset, f->length), std::string("\x00\x01--XyZ-ish", 11));
  EXPECT_FALSE(parse_multipart("multipart/form-data", body));
}

TEST(Util, Utf8LengthCountsCharacters) {
  EXPECT_EQ(utf8_length("abcdef"), 6);
  // Five of these characters take two bytes each, so 11 bytes count as 6.
  EXPECT_EQ(utf8_length("ãéíõú!"), 6);
  // Only well-formed UTF-8: overlong forms, surrogates, code points past U+10FFFF and cut
  // sequences all count as not UTF-8.
  struct Case {
    const char* text;
    // -1 marks text that is not UTF-8. The accepted cases include U+D7FF, just below the
    // surrogates, and U+10FFFF, the last code point.
    long length;
  } cases[] = {{"\xc3", -1},           {"\xc0\xae", -1},          {"\xe0\x80\xaf", -1}, {"\xed\xa0\x80", -1},
               {"\xf4\x90\x80\x80", -1}, {"\xf5\x80\x80\x80", -1}, {"\xf0\x9f\x8e\xac", 1}, {"\xed\x9f\xbf", 1},
               {"\xf4\x8f\xbf\xbf", 1}};
  for (const auto& c : cases) EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
}

// Nesting of 512 is accepted and 513 refused, with objects and arrays both counting as levels.
// Brackets count only outside strings, so the scan has to follow escapes to know where a string
// ends.
TEST(Util, JsonBodiesAreRefusedWhenNestedTooDeepOrNotOneWholeText) {
  std::string brackets(2000, '[');
  struct Case {
    // A std::string built with an explicit length keeps the embedded NULs that a plain C string
    // would lose.
    std::string text;
    bool accepted;
  } cases[] = {
      {std::string(512, '[') + std::string(512, ']'), true},
      {std::string(513, '[') + std::string(513, ']'), false},
      {R"({"a":)" + std::string(600, '[') + std::string(600, ']') + "}", false},
      {R"({"m":")" + brackets + R"("})", true},                  // brackets inside text are text
      {R"({"m":"\")" + brackets + R"(\"","n":[1]})", true},      // so are they after an escaped quote
      {R"({"m":"\\"})", true},
      {"[1,2", false},
      // The parser stops at a NUL: what follows it must not be ignored.
      {std::string("{}\0{\"x\":1}", 10), false},
      {std::string("{}\0", 3), false},
      {std::string("{\"a\":\"x\0y\"}", 11), false},
      {R"({"a":"\u0000"})", true},
      {"{} {}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!parse_json_body(c.text).is_discarded(), c.accepted) << c.text.substr(0, 40);
}

TEST(Limits, ABucketOfSignInsIsUsedUpAtOnceAndFillsAgainOneAtATime) {
  // Three, given back one every twenty minutes: all three at once, then none for a while.
  TokenBucket slow(3, 3600);
  // Filled by take on a refusal with the whole seconds to wait.
  int retry = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(slow.take("127.0.0.2", retry)) << i;
  EXPECT_FALSE(slow.take("127.0.0.2", retry));
  // Three tokens over 3600 s is one per 1200 s; the lower bound leaves 100 s for time already
  // passed since the first take.
  EXPECT_GT(retry, 1100);
  EXPECT_LE(retry, 1200);
  EXPECT_TRUE(slow.take("127.0.0.3", retry)) << "another key has its own bucket";
  // One, given back every second: once used up, it comes back.
  TokenBucket fast(1, 1);
  // Looping until a refusal, instead of taking once, tolerates a slow machine on which a token
  // returns between two calls.
  while (fast.take("127.0.0.2", retry)) {
  }
  EXPECT_EQ(retry, 1);
  bool back = false;
  // The deadline turns a bucket that never refills into a failure instead of a hang; normally the
  // loop ends after about a second.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!back && std::chrono::steady_clock::now() < until) {
    back = fast.take("127.0.0.2", retry);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back) << "the bucket never filled again";
}
