#include "core/json.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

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

  GuardedSax(Json& out, const JsonReadOptions& options) : dom_(out, false), options_(options) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    fail(JsonReadErrorKind::Syntax, ex.what());
    return false;
  }

  std::optional<JsonReadError> error;

 private:
  bool enter() {
    if (++depth_ > options_.max_depth) {
      fail(JsonReadErrorKind::TooDeep, "nesting deeper than " + std::to_string(options_.max_depth));
      return false;
    }
    return true;
  }
  void fail(JsonReadErrorKind kind, std::string message) {
    if (!error) error = JsonReadError{kind, std::move(message)};
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const JsonReadOptions& options_;
  std::size_t depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;
};

}  // namespace

Result<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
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
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // The DOM builder throws only on resource exhaustion or internal faults.
    return err(JsonReadError{JsonReadErrorKind::Syntax, ex.what()});
  }
  if (!ok || sax.error) {
    if (sax.error) return err(std::move(*sax.error));
    return err(JsonReadError{JsonReadErrorKind::Syntax, "invalid JSON"});
  }
  return out;
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string write_json_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

const Json* json_member(const Json& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<std::uint64_t> json_as_u64(const Json& value) noexcept {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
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
  return v->get<double>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) noexcept {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string format_f64(double value) { return write_json(json_f64(value)); }

Json json_f64(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

}  // namespace teleop
