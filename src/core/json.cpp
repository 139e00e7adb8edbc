/*
 * Reads JSON text under limits and writes JSON values back in one fixed number form. On the way
 * in, read_json turns away a byte-order mark and NUL bytes, then lets the parser drive a handler
 * that checks depth and keys before passing each event to the DOM builder. On the way out, a
 * recursive writer appends to one string, sending doubles through append_f64_text and strings
 * through the library's escaping. The member readers share json_member for the lookup and add a
 * type test, so a missing key and a wrong type look the same to the caller.
 */
#include "core/json.hpp"

#include "core/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace teleop {
namespace {

// SAX handler: builds the DOM through nlohmann's own DOM builder while watching
// nesting depth and repeated keys.
class GuardedSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Options are held by reference and must outlive the handler; both live for the whole of
  // read_json.
  GuardedSax(Json& out, const JsonReadOptions& options) : dom_(out, false), options_(options) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  // The depth test comes first, so an object that is too deep reaches neither the key sets nor the
  // builder. Returning false stops the parser.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // One set per open object. Arrays push none, so back() belongs to the innermost object even
    // with arrays in between: {"a":[{"a":1}]} passes, since each "a" lands in its own set.
    if (options_.reject_duplicate_keys) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (options_.reject_duplicate_keys && !keys_.empty()) {
      if (!keys_.back().insert(k).second) {
        fail(JsonReadErrorKind::DuplicateKey, "duplicate key \"" + k + "\"");
        return false;
      }
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    if (options_.reject_duplicate_keys && !keys_.empty()) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The parser hands the exception over without throwing it, so its text can be kept as an
  // ordinary error value.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    fail(JsonReadErrorKind::Syntax, ex.what());
    return false;
  }

  // Set once the read has failed; read_json moves it out as its result.
  std::optional<JsonReadError> error;

 private:
  bool enter() {
    // Scalars don't count. With max_depth 128 the 128th open container passes and the 129th fails.
    if (++depth_ > options_.max_depth) {
      fail(JsonReadErrorKind::TooDeep, "nesting deeper than " + std::to_string(options_.max_depth));
      return false;
    }
    return true;
  }
  void fail(JsonReadErrorKind kind, std::string message) {
    // The first failure wins, so a later report can't hide the cause.
    if (!error) error = JsonReadError{kind, std::move(message)};
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const JsonReadOptions& options_;
  std::size_t depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;
};

}  // namespace

Result<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
  // nlohmann's lexer skips a UTF-8 byte-order mark silently, so it has to be caught before
  // parsing. The size test keeps the three index reads in range.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return err(JsonReadError{JsonReadErrorKind::Syntax, "byte-order mark before JSON text"});
  }
  // The parser takes a NUL byte for the end of the input, which would let anything after
  // it pass unread; a raw NUL is never part of JSON text.
  if (text.find('\0') != std::string_view::npos) {
    return err(JsonReadError{JsonReadErrorKind::Syntax, "NUL byte in JSON text"});
  }
  Json out;
  GuardedSax sax(out, options);
  bool ok = false;
  try {
    // The final true demands the end of input after the value, so "1 2" fails instead of reading
    // as 1.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // The DOM builder throws only on resource exhaustion or internal faults.
    return err(JsonReadError{JsonReadErrorKind::Syntax, ex.what()});
  }
  // The handler's own error is preferred because it names the kind; the generic text covers a
  // refusal that left none. A partly built value is dropped with the failure.
  if (!ok || sax.error) {
    if (sax.error) return err(std::move(*sax.error));
    return err(JsonReadError{JsonReadErrorKind::Syntax, "invalid JSON"});
  }
  return out;
}

// Works from a digit string and a decimal exponent. For 1234.5 the scientific text is
// "1.2345e+03", which gives digits "12345" and exponent 3; four digits then go before the point
// and "5" after it.
void append_f64_text(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to the same double, in scientific form
  // ("-d.ddde+XX"), then laid out in the fixed or exponent form.
  std::array<char, 40> sci{};
  const auto res =
      std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
  const std::string_view text(sci.data(), static_cast<std::size_t>(res.ptr - sci.data()));
  const std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a '+' is stepped over first.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  // The sign is written before the layout is chosen, so both forms share it and negative zero
  // comes out as "-0.0".
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // A shortest double has at most 17 significant digits, so 20 places are enough.
  std::array<char, 20> digits{};
  std::size_t n = 0;
  for (char c : mantissa) {
    // Without the dot, the point is implied after the first digit and can be placed anew below.
    if (c != '.') digits[n++] = c;
  }
  const std::string_view d(digits.data(), n);

  // Both bounds follow the exponent of the first digit: 0.0001 and 1e15 stay in fixed form, while
  // 0.00001 becomes "1e-05" and 1e16 becomes "1e+16".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // The first digit sits at decimal place -exponent, with zeros before it: 0.0015 has exponent
      // -3, so two zeros precede "15".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += d;
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      // The digits end at or before the point, so zeros fill the gap: 1200 has digits "12" and
      // needs four, giving "1200.0".
      if (n <= int_digits) {
        out += d;
        out.append(int_digits - n, '0');
        out += ".0";
      } else {
        out += d.substr(0, int_digits);
        out += '.';
        out += d.substr(int_digits);
      }
    }
    return;
  }
  out += d.front();
  // A single digit gets no point, hence "1e+16" but "1.5e-07".
  if (n > 1) {
    out += '.';
    out += d.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // Pads the exponent to two digits; three-digit exponents such as 300 go out as they are.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

namespace {

// Writes values in the layout nlohmann gives them (compact, or pretty with two
// spaces per level) with doubles in this system's number form. Strings go through
// nlohmann's own escaping, invalid UTF-8 replaced.
template <class J>
class Writer {
 public:
  // The serializer appends to the same string as out_, so escaped text and directly written text
  // join up in call order.
  Writer(std::string& out, bool pretty)
      : out_(out),
        strings_(nlohmann::detail::output_adapter<char>(out), ' ', J::error_handler_t::replace),
        pretty_(pretty) {}

  // Calls object and array, which call back here for each child, so call depth grows with the
  // nesting of the value. The level is used for indentation alone.
  void value(const J& v, std::size_t level) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        object(v, level);
        return;
      case nlohmann::json::value_t::array:
        array(v, level);
        return;
      case nlohmann::json::value_t::number_float:
        append_f64_text(out_, v.template get<double>());
        return;
      case nlohmann::json::value_t::number_integer:
        integer(v.template get<std::int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        // Read as unsigned because values above the signed 64-bit maximum would not survive the
        // signed branch.
        integer(v.template get<std::uint64_t>());
        return;
      case nlohmann::json::value_t::null:
        out_ += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      default:  // strings, and the kinds this system never builds
        strings_.dump(v, false, false, 0);
        return;
    }
  }

 private:
  template <class I>
  void integer(I v) {
    // Room for 20 digits, or a sign and 19, the longest 64-bit integers.
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out_.append(buf.data(), r.ptr);
  }

  void key(const std::string& k) {
    // Plain keys are copied straight in, which saves building a temporary JSON value just to
    // escape it.
    if (plain(k)) {
      out_ += '"';
      out_ += k;
      out_ += '"';
    } else {
      strings_.dump(J(k), false, false, 0);
    }
    out_ += pretty_ ? ": " : ":";
  }

  // Text that needs no escaping: printable ASCII other than '"' and '\'.
  static bool plain(std::string_view text) noexcept {
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up count as not plain although valid UTF-8 needs no escaping: the
      // serializer must see them to replace invalid sequences.
      if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
  }

  void newline(std::size_t level) {
    // Does nothing in compact mode, which lets object and array use the same steps for both
    // layouts.
    if (!pretty_) return;
    out_ += '\n';
    out_.append(level * 2, ' ');
  }

  void object(const J& v, std::size_t level) {
    // Handled apart so that pretty output keeps "{}" on one line.
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      key(it.key());
      value(it.value(), level + 1);
    }
    // Back at the container's own level, so the closing brace lines up with the line that opened
    // it.
    newline(level);
    out_ += '}';
  }

  void array(const J& v, std::size_t level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      value(element, level + 1);
    }
    newline(level);
    out_ += ']';
  }

  std::string& out_;
  nlohmann::detail::serializer<J> strings_;
  bool pretty_;
};

// Key order comes from iterating the given type: sorted for Json, insertion order for OrderedJson.
template <class J>
std::string write_with(const J& value, bool pretty) {
  std::string out;
  Writer<J>(out, pretty).value(value, 0);
  return out;
}

}  // namespace

std::string write_json(const Json& value) { return write_with(value, false); }

std::string write_json(const OrderedJson& value) { return write_with(value, false); }

std::string write_json_pretty(const OrderedJson& value) { return write_with(value, true); }

// The pointer refers into `object` and is good only while that member stays in place. A key whose
// value is JSON null gives a non-null pointer, unlike a missing key.
const Json* json_member(const Json& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // Copies the text, so the result doesn't depend on the lifetime of `object`.
  return v->get_ref<const std::string&>();
}

std::optional<std::uint64_t> json_as_u64(const Json& value) noexcept {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built from a signed C++ integer, such as Json(5), is stored as signed even when
  // positive, so it needs this second test; -1 falls through to none.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key) noexcept {
  const Json* v = json_member(object, key);
  return v == nullptr ? std::nullopt : json_as_u64(*v);
}

std::optional<double> json_number(const Json& object, std::string_view key) noexcept {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Integers are converted too, and those beyond 2^53 may be rounded.
  return v->get<double>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) noexcept {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string format_f64(double value) {
  std::string out;
  append_f64_text(out, value);
  return out;
}

Json json_f64(double value) {
  // Made null here, so the value in memory already matches what the writer would print.
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

}  // namespace teleop
