#pragma once
// The JSON layer every module reads and writes through.
//
// Reading is strict: one value, nothing but white space after it, no repeated
// key in any object, valid UTF-8, at most `max_depth` levels of nesting. Faults
// are described with line and column.
// Records are decoded from the parsed value with the field helpers below, whose
// faults carry the path to the value at fault; `describe` turns such a fault
// into a text with the line and column of that value in the source.
//
// Writing goes through Writer, which keeps the key order the caller gives and
// escapes strings the one way the program's files and requests use: quotation
// mark, reverse solidus and control characters escaped (\b \f \n \r \t short,
// the others as \u00xx in lower case), everything else written as raw UTF-8.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvu::json {

// A free JSON value. Objects are ordered by key, so their members are written
// in ascending byte order of the key whatever order they were read in.
using Value = nlohmann::json;

// Arrays and objects may nest this deep, and no deeper.
constexpr std::size_t max_depth = 128;

// Parses one JSON value strictly. The error is a description with line and column.
std::expected<Value, std::string> parse(std::string_view text);

// One step of the way from a document's root to a value inside it.
using PathStep = std::variant<std::string, std::size_t>;

// A value that does not fit the record being decoded.
struct Fault {
  std::string message;
  std::vector<PathStep> path;  // from the root to the value at fault
};

template <typename T>
using Decoded = std::expected<T, Fault>;

// Puts a step in front of a fault's path, as a decoder hands a nested fault up.
Fault within(Fault fault, PathStep step);

// The fault's message followed by " at line L column C" of the value it names in `text`.
std::string describe(const Fault& fault, std::string_view text);

// Parses `text` and decodes it with `decode(const Value&) -> Decoded<T>`;
// every fault comes back as a described text.
template <typename T, typename Decode>
std::expected<T, std::string> read(std::string_view text, Decode&& decode) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Decoded<T> decoded = decode(*value);
  if (!decoded) return std::unexpected(describe(decoded.error(), text));
  return std::move(*decoded);
}

// --- Field helpers for decoders ---------------------------------------------

// The JSON type of a value as a fault message names it, with the value for
// scalars: "integer `5`", "string \"x\"", "map", "sequence", "null", "boolean `true`".
std::string type_description(const Value& value);
// "invalid type: {type_description}, expected {expected}".
Fault invalid_type(const Value& value, std::string_view expected);

Decoded<void> expect_object(const Value& value);
Decoded<void> expect_array(const Value& value);

// The member under `key`, or nullptr when the object has none.
const Value* member(const Value& object, std::string_view key);

// Typed reads of one member. `required_*` fail with "missing field `key`" when
// the key is absent; `optional_*` give nullopt when it is absent or null.
Decoded<std::string> required_string(const Value& object, std::string_view key);
Decoded<std::optional<std::string>> optional_string(const Value& object, std::string_view key);
Decoded<std::uint32_t> required_u32(const Value& object, std::string_view key);
Decoded<std::optional<std::uint32_t>> optional_u32(const Value& object, std::string_view key);
Decoded<double> required_f64(const Value& object, std::string_view key);
Decoded<std::optional<double>> optional_f64(const Value& object, std::string_view key);
Decoded<bool> required_bool(const Value& object, std::string_view key);
Decoded<std::optional<bool>> optional_bool(const Value& object, std::string_view key);

// Reads a value itself (not a member); the fault has an empty path.
Decoded<std::string> as_string(const Value& value);
Decoded<std::uint32_t> as_u32(const Value& value);

// --- Writing ----------------------------------------------------------------

enum class Style { compact, pretty };

// Writes JSON text in the order of the calls. Keys and strings must be valid
// UTF-8; otherwise `finish` reports the fault instead of producing text.
// Pretty style puts each member and element on its own line, indented by two
// spaces per level, with one space after each colon; empty arrays and objects
// stay "[]" and "{}".
class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t number);
  void boolean(bool value);
  void null();
  // A free value, objects in key order.
  void value(const Value& value);

  // The text written, or the description of the first fault.
  std::expected<std::string, std::string> finish() &&;

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline();

  struct Level {
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<std::string> fault_;
};

// Appends `text` as a quoted, escaped JSON string.
void append_escaped(std::string& out, std::string_view text);

// A free value as compact text; invalid UTF-8 inside strings is a fault.
std::expected<std::string, std::string> write(const Value& value);

}  // namespace morvu::json
