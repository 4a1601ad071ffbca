/*
 * Pins down the exact text the JSON writer gives and the rules by which values are read back. The
 * writer cases compare dump with literal strings, so spacing, key order, escapes and number forms
 * count. The reader cases measure parse_json against the library's own parse, then cover its
 * choices for overlong integers and its bound on nesting.
 */
#include "base/json.h"

#include <gtest/gtest.h>

using vyn::json;

struct Case {
  json value;
  const char* text;
};

TEST(JsonWriter, StandardForm) {
  // Non-ASCII characters are written as hex escapes, those above U+FFFF as a surrogate pair.
  // Doubles keep a sign that they are not integers: 1e15 is written in full with ".0", 1e16
  // switches to an exponent, and at the small end 0.0001 stays plain while 0.00001234 becomes
  // 1.234e-05.
  const Case cases[] = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"type", "tech"}, {"token", "a.b"}, {"n", 1}}, R"({"type": "tech", "token": "a.b", "n": 1})"},
      {json{{"z", 1}, {"a", json{{"y", true}, {"b", nullptr}}}}, R"({"z": 1, "a": {"y": true, "b": null}})"},
      {json::array({1, "x", false, json::array({2, 3})}), R"([1, "x", false, [2, 3]])"},
      {json("Jos\u00e9"), R"("Jos\u00e9")"},
      {json("\u2014\u2026"), R"("\u2014\u2026")"},
      {json("\U0001F600"), R"("\ud83d\ude00")"},
      {json("tab\tnl\nq\"b\\/"), R"("tab\tnl\nq\"b\\/")"},
      {json(std::string("nul\0x", 5)), R"("nul\u0000x")"},
      {json("\x7f"), R"("\u007f")"},
      {json(1e16), "1e+16"},
      {json(1e15), "1000000000000000.0"},
      {json(1.0), "1.0"},
      {json(0.0), "0.0"},
      {json(0.5), "0.5"},
      {json(1.0 / 3.0), "0.3333333333333333"},
      {json(0.1), "0.1"},
      {json(-2.5), "-2.5"},
      {json(1e-7), "1e-07"},
      {json(123456789012.0), "123456789012.0"},
      {json(1e22), "1e+22"},
      {json(-1.5e-10), "-1.5e-10"},
      {json(0.0001), "0.0001"},
      {json(0.00001234), "1.234e-05"},
      {json(5e-324), "5e-324"},
      {json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {json(-7), "-7"},
      {json(18446744073709551615ull), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(vyn::dump(c.value), c.text) << c.text;
}

TEST(JsonWriter, OverriddenKeyKeepsItsPlace) {
  json m{{"type", "tech"}, {"action", "list"}, {"grant", ""}};
  // Replacing action leaves it second, between type and grant, while code is a new key and goes
  // last.
  m["action"] = "join";
  m["code"] = "0123456789";
  EXPECT_EQ(vyn::dump(m), R"({"type": "tech", "action": "join", "grant": "", "code": "0123456789"})");
}

TEST(JsonReading, Truth) {
  for (const char* t : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(vyn::truthy(json::parse(t))) << t;
  // The text "0" is true because it is not empty, and [0] because it has an element, whatever that
  // element is.
  for (const char* t : {"true", "1", "-1", "0.5", "\"x\"", "\"0\"", "[0]", "{\"a\": 0}"})
    EXPECT_TRUE(vyn::truthy(json::parse(t))) << t;
}

TEST(JsonReading, TextForms) {
  EXPECT_EQ(vyn::text_of(json::parse("1920")), "1920");
  EXPECT_EQ(vyn::text_of(json::parse("\"iPad\"")), "iPad");
  EXPECT_EQ(vyn::text_of(json::parse("2.5")), "2.5");
  EXPECT_EQ(vyn::text_of(json::parse("true")), "True");
  EXPECT_EQ(vyn::text_of(json::parse("null")), "None");
}

TEST(JsonReading, ParsesAsTheLibraryDoes) {
  for (const char* t : {R"({"type": "computers", "computers": [{"cid": 7, "x": [1.5, null, true]}]})", "[]", "\"x\"",
                        "18446744073709551615", "-3", "1e300", "\"\\ud83d\\ude00\""}) {
    const json got = vyn::parse_json(t);
    EXPECT_EQ(got, json::parse(t)) << t;
    // Equality alone would let 1 pass for 1.0, since the library compares numbers by value; the
    // written text tells them apart.
    EXPECT_EQ(vyn::dump(got), vyn::dump(json::parse(t))) << t;
  }
  for (const char* t : {"", "{", "[1,]", "{\"a\" 1}", "\xEF\xBB\xBF[", "\"\xC3\x28\"", "nul", "[] x"})
    EXPECT_THROW(vyn::parse_json(t), json::parse_error) << t;
  // Well formed but too large for a double: a caller that catches parse_error alone would miss
  // this one.
  EXPECT_THROW(vyn::parse_json("[1e400]"), json::out_of_range);
}

TEST(JsonReading, LongIntegersCanKeepTheirDigits) {
  // The integers lie on the 64-bit limits and just past them: 18446744073709551617 is 2^64 + 1 and
  // becomes text, 18446744073709551615 still fits unsigned and stays a number. With its exponent,
  // 1e30 is a double in either mode.
  const char* text = R"({"a": 18446744073709551617, "b": [-9223372036854775809, 18446744073709551615,)"
                     R"( -9223372036854775808], "c": 1.5e3, "d": 1e30, "e": "18446744073709551617"})";
  EXPECT_EQ(vyn::dump(vyn::parse_json(text, vyn::LongIntegers::as_digits)),
            R"({"a": "18446744073709551617", "b": ["-9223372036854775809", 18446744073709551615,)"
            R"( -9223372036854775808], "c": 1500.0, "d": 1e+30, "e": "18446744073709551617"})");
  const json rounded = vyn::parse_json(text, vyn::LongIntegers::nearest_double);
  EXPECT_TRUE(rounded["a"].is_number_float());
  EXPECT_EQ(rounded, vyn::parse_json(text));
}

TEST(JsonReading, RefusesNestingBeyondTheBound) {
  auto nested = [](int depth, char open, char close, const char* inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\": " : "[";
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string deepest_ok = nested(vyn::MAX_JSON_DEPTH, '[', ']', "1");
  const json v = vyn::parse_json(deepest_ok);
  EXPECT_EQ(vyn::dump(v), deepest_ok);
  EXPECT_NO_THROW(vyn::parse_json(nested(vyn::MAX_JSON_DEPTH, '{', '}', "1")));
  // One level more, and the tens of thousands that overflowed the stack when copied or written.
  for (int depth : {vyn::MAX_JSON_DEPTH + 1, 100000}) {
    for (char open : {'[', '{'}) {
      const std::string text = nested(depth, open, open == '[' ? ']' : '}', "1");
      try {
        vyn::parse_json(text);
        ADD_FAILURE() << depth << open;
      } catch (const json::parse_error& e) {
        // The text is well formed, so the message must name the depth; another parse error here
        // would mean the bound was not what stopped it.
        EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
      }
    }
  }
  // Unclosed nesting is refused the same way, before the text runs out.
  EXPECT_THROW(vyn::parse_json(std::string(200000, '[')), json::parse_error);
}
