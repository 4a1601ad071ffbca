/*
 * Reads JSON text into values and writes values back in one fixed layout. Parsing runs the
 * library's SAX parser into a builder that counts nesting and decides how long integers are kept.
 * Writing walks the value recursively, lays out containers and floating-point numbers itself and
 * leaves the other scalars to the library. The readings for truth and display work on the same
 * values, the latter falling back on the writer.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vyn {
namespace {

// Shortest round-trip digits, laid out as Python's repr does: positional for
// exponents -4..15 (with ".0" kept), else d.ddde+XX.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double. 1234.5 becomes "1.2345e+03", split below into digits "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (neg) out += '-';
  if (exp >= -4 && exp < 16) {
    // 0.05 has digits "5" and exp -2: one zero goes between "0." and the 5.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      // Whole numbers: 100.0 has digits "1" and exp 2, so two zeros and ".0" follow, which keeps
      // it a floating-point number when read back.
      out += digits;
      out.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "12345" with exp 3 is cut after four, giving 1234.5.
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    // The exponent has at least two digits, as in 1e-05.
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
}

void write(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // The key goes through the library's string writer to get the same quoting and escapes as
        // string values.
        out += json(k).dump(-1, ' ', true);
        out += ": ";
        write(out, item);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::number_float: write_double(out, v.get<double>()); break;
    default:
      // Strings with lower-case \u escapes and surrogate pairs, integers, literals.
      out += v.dump(-1, ' ', true);
  }
}

// The library's own tree builder, with a count of the open arrays and objects.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // sax_parse is a template over the handler's type, so the methods below are called directly
  // although they hide those of Base and override nothing.
  DepthLimitedBuilder(json& root, LongIntegers long_integers)
      : Base(root, /*allow_exceptions=*/true), long_integers_(long_integers) {}
  // enter() runs first, so the container that goes too deep throws before Base builds it.
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool end_array() { return --depth_, Base::end_array(); }
  // Integers that fit 64 bits never get here; longer ones come without a
  // fraction or an exponent.
  bool number_float(double value, const std::string& lexeme) {
    if (long_integers_ == LongIntegers::as_digits && lexeme.find_first_of(".eE") == std::string::npos) {
      // Base::string takes a modifiable string, hence the copy of the lexeme.
      std::string digits = lexeme;
      return Base::string(digits);
    }
    return Base::number_float(value, lexeme);
  }

 private:
  const LongIntegers long_integers_;
  bool enter() {
    // The 64th open level passes, the 65th throws.
    if (++depth_ > MAX_JSON_DEPTH)
      throw json::parse_error::create(101, 0, "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                                      nullptr);
    return true;
  }
  // Arrays and objects open at this moment, not the total seen: siblings do not add up.
  int depth_ = 0;
};

}  // namespace

json parse_json(std::string_view text) { return parse_json(text, LongIntegers::nearest_double); }

json parse_json(std::string_view text, LongIntegers long_integers) {
  json out;
  DepthLimitedBuilder builder(out, long_integers);
  json::sax_parse(text, &builder);  // the builder throws every error it meets
  return out;
}

std::string dump(const json& v) {
  std::string out;
  write(out, v);
  return out;
}

bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<long long>() != 0;
    case json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    // Length alone decides, so "0" and "false" are true.
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
  }
}

// Just the outermost value gets the special readings: true alone reads True, but inside an array
// it is written as true, and strings there keep their quotes.
std::string text_of(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case json::value_t::null: return "None";
    default: return dump(v);
  }
}

}  // namespace vyn
