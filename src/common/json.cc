#include "common/json.h"

#include <optional>
#include <utility>
#include <vector>

namespace common {

namespace {

using nlohmann::json;

// Builds the document from the reader's events, counting depth so that the
// parse stops as soon as it passes the limit, before deeper levels exist.
class DepthLimitedBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit DepthLimitedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) override {
    // 406 is the reader's code for a number beyond the range of a double;
    // every other failure is a syntax error at `position`.
    error_ = JsonError{ex.id == 406 ? JsonFault::out_of_range : JsonFault::syntax, position};
    return false;
  }

  [[nodiscard]] const std::optional<JsonError>& error() const { return error_; }
  [[nodiscard]] json take() { return std::move(root_); }

 private:
  // Places `value` at the current position and returns where it now lives.
  // Containers on the stack stay put while their members are added: an
  // array's elements move only when it grows, and only its last element,
  // the one being filled, is on the stack above it.
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];  // a repeated key replaces the earlier value
    member = std::move(value);
    return &member;
  }
  bool add(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    if (stack_.size() >= max_depth_) {
      error_ = JsonError{JsonFault::too_deep, 0};
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::optional<JsonError> error_;
};

}  // namespace

std::expected<json, JsonError> parse_json(std::string_view text, std::size_t max_depth) {
  DepthLimitedBuilder builder(max_depth);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const json::exception&) {
    // The reader reports through parse_error; nothing else is expected to
    // throw, but a throw must not escape as anything but a failed parse.
    ok = false;
  }
  if (!ok) return std::unexpected(builder.error().value_or(JsonError{JsonFault::syntax, 0}));
  return builder.take();
}

}  // namespace common
