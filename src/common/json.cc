#include "common/json.h"

namespace common {

namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, but counts depth and
// stops the parse as soon as it passes the limit.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  DepthLimitedSax(nlohmann::json& result, std::size_t max_depth) : Base(result, false), max_depth_(max_depth) {}

  bool start_object(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    error_ = JsonError{ex.what(), position, false};
    (void)token;
    return false;
  }

  std::optional<JsonError> error_;
  std::size_t position_hint_ = 0;

 private:
  bool too_deep() {
    error_ = JsonError{"nesting deeper than " + std::to_string(max_depth_) + " levels", 0, true};
    return false;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, std::size_t max_depth) {
  nlohmann::json result;
  DepthLimitedSax sax(result, max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{e.what(), 0, false});
  }
  if (!ok || sax.is_errored()) {
    if (sax.error_) return std::unexpected(*sax.error_);
    return std::unexpected(JsonError{"invalid JSON", 0, false});
  }
  return result;
}

}  // namespace common
