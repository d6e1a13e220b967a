/*
 * Parses JSON through the nlohmann SAX interface into a value, refusing duplicate object keys and
 * nesting past a depth limit. To place a decoding fault in the text, it parses the text again with
 * Locator. Both parses feed the text through CountingIterator, whose shared furthest pointer is
 * the only position the callbacks can read. Faults from the typed field readers gather their path
 * through within as they pass outward, and describe turns that path into a line and column. Writer
 * keeps one level per open container to place commas and indentation, and keeps the first
 * unwritable input as a fault that finish reports.
 */
#include "util/json.h"

#include <iterator>
#include <limits>

#include "util/concat.h"
#include "util/utf8.h"

namespace morvu::json {

namespace {

// An iterator over the source that records the furthest byte the parser has
// read, so that the callbacks, which get no position, can still say where they are.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // Shared by every copy of the iterator the parser makes, so all copies advance one high-water
  // mark; it must start at the text's first byte.
  const char** furthest = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    // Only forward moves are recorded, so a copy left behind by post-increment cannot pull the
    // mark back.
    if (at > *furthest) *furthest = at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only positions are compared, which is how the parser meets the end iterator.
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

std::string line_and_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return concat("line ", line, " column ", offset - line_start);
}

// The parser's own messages start with "[json.exception.parse_error.101] ";
// users need only what follows.
std::string without_exception_tag(const std::string& message) {
  // Example: "[json.exception.parse_error.101] syntax error" becomes "syntax error"; a message
  // lacking the tag or the "] " is kept whole.
  const std::size_t end = message.find("] ");
  if (message.starts_with("[json.exception.") && end != std::string::npos) {
    return message.substr(end + 2);
  }
  return message;
}

// Builds the value like the library's own DOM parser, but refuses an object
// key that the object already holds.
class StrictBuilder {
 public:
  StrictBuilder(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool value) { return add(Value(value)); }
  bool number_integer(Value::number_integer_t value) { return add(Value(value)); }
  bool number_unsigned(Value::number_unsigned_t value) { return add(Value(value)); }
  bool number_float(Value::number_float_t value, const std::string&) { return add(Value(value)); }
  bool string(std::string& value) { return add(Value(std::move(value))); }
  // Refuses binary values, which plain JSON text has no syntax for; the callback exists only
  // because the SAX interface requires it.
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    // stack_.back() is the innermost open object when a key arrives, so only keys of the same
    // object clash; the same name in a sibling object is accepted. The position given is the
    // furthest byte read so far, at or after the key.
    if (stack_.back()->contains(name)) {
      return fail(concat("duplicate field `", name, "` at ",
                         line_and_column(text_, static_cast<std::size_t>(*furthest_ - text_.data()))));
    }
    key_ = std::move(name);
    return true;
  }

  // fail keeps only the first message, so a duplicate-key or depth message recorded earlier is the
  // one reported.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail(without_exception_tag(error.what()));
  }

  Value& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool fail(std::string message) {
    // Returning false stops the SAX parse, and parse then reports this first message.
    if (!error_) error_ = std::move(message);
    return false;
  }

  // Returns where the value now lives, so open can push it as the innermost container. With no
  // container open the value becomes the root; in an object it goes under the key last passed to
  // key.
  Value* place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    // operator[] creates the slot for the new key; key has already refused any name the object
    // holds, so no earlier member is overwritten.
    Value& slot = container[key_];
    slot = std::move(value);
    return &slot;
  }

  bool add(Value value) {
    place(std::move(value));
    return true;
  }

  // A container placed inside an array stays where it is until it is closed,
  // since nothing else is added to that array meanwhile, so the pointer holds.
  bool open(Value container) {
    // Copying, comparing and writing a value recurse once per level, so a
    // value nested deeper than this would overflow the stack later on.
    if (stack_.size() >= max_depth) {
      return fail(concat("recursion limit exceeded at ",
                         line_and_column(text_, static_cast<std::size_t>(*furthest_ - text_.data()))));
    }
    // The pointer is pushed before any child arrives, so every child goes into this container
    // until close pops it.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** furthest_;
  Value root_;
  // Pointers into root_, outermost container first; each is used only while its container is open.
  std::vector<Value*> stack_;
  // The most recent key; place uses it for the next value inside an object.
  std::string key_;
  std::optional<std::string> error_;
};

// Finds where the value at a path starts, by walking the source again.
class Locator {
 public:
  // target is held by reference and must outlive the walk.
  Locator(const std::vector<PathStep>& target, const char* begin, const char** furthest)
      : target_(target), begin_(begin), furthest_(furthest) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Value::number_integer_t) { return scalar(); }
  bool number_unsigned(Value::number_unsigned_t) { return scalar(); }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    frames_.back().key = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::size_t> found() const { return found_; }

 private:
  struct Frame {
    bool is_array;
    std::size_t index = 0;
    std::string key;
  };

  bool here() const {
    // A value matches when the open containers, outermost first, line up one to one with the path
    // steps. An array frame needs an index step equal to its count of earlier elements, and an
    // object frame needs a key step equal to its current key. An empty path matches the root
    // before any container opens.
    if (frames_.size() != target_.size()) return false;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      const PathStep& step = target_[i];
      if (frame.is_array) {
        if (!std::holds_alternative<std::size_t>(step) || std::get<std::size_t>(step) != frame.index) return false;
      } else {
        if (!std::holds_alternative<std::string>(step) || std::get<std::string>(step) != frame.key) return false;
      }
    }
    return true;
  }

  // Called at the start of every value; stops the walk once the target is reached.
  bool at_value() {
    if (here()) {
      // The offset is the furthest byte read when the callback fires: just past the opening
      // bracket for a container, and after the parser has read the scalar itself for a scalar.
      // Returning false stops the walk.
      found_ = static_cast<std::size_t>(*furthest_ - begin_);
      return false;
    }
    return true;
  }

  void after_value() {
    // Only arrays count elements; an object frame is identified by its key, which key overwrites
    // for each member.
    if (!frames_.empty() && frames_.back().is_array) ++frames_.back().index;
  }

  bool scalar() {
    if (!at_value()) return false;
    after_value();
    return true;
  }

  bool open(bool is_array) {
    if (!at_value()) return false;
    frames_.push_back(Frame{is_array, 0, {}});
    return true;
  }

  bool close() {
    // A closed container counts as one element of its enclosing array.
    frames_.pop_back();
    after_value();
    return true;
  }

  const std::vector<PathStep>& target_;
  const char* begin_;
  const char** furthest_;
  std::vector<Frame> frames_;
  std::optional<std::size_t> found_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  const char* furthest = text.data();
  StrictBuilder builder(text, &furthest);
  CountingIterator first{text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), &furthest};
  const bool ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || builder.error()) {
    return std::unexpected(builder.error().value_or("invalid JSON"));
  }
  return std::move(builder.root());
}

Fault within(Fault fault, PathStep step) {
  // Each step goes in at the front as the fault passes out of a level, so the outermost key or
  // index ends up first, matching Locator's frame order.
  fault.path.insert(fault.path.begin(), std::move(step));
  return fault;
}

std::string describe(const Fault& fault, std::string_view text) {
  const char* furthest = text.data();
  Locator locator(fault.path, text.data(), &furthest);
  CountingIterator first{text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), &furthest};
  // The result of the walk is not used: Locator stops the parse early once it finds the target, so
  // a false return is expected.
  Value::sax_parse(first, last, &locator, nlohmann::json::input_format_t::json, true);
  // When the path is never reached, or the text fails to parse before it, the position reported is
  // the end of the text.
  const std::size_t offset = locator.found().value_or(text.size());
  return concat(fault.message, " at ", line_and_column(text, offset));
}

std::string type_description(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    // Example: true gives "boolean `true`" and 3.5 gives "floating point `3.5`". A string is shown
    // quoted by dump, with invalid UTF-8 replaced rather than thrown on.
    case Value::value_t::boolean: return concat("boolean `", value.get<bool>() ? "true" : "false", "`");
    case Value::value_t::number_integer: return concat("integer `", value.get<std::int64_t>(), "`");
    case Value::value_t::number_unsigned: return concat("integer `", value.get<std::uint64_t>(), "`");
    case Value::value_t::number_float: return concat("floating point `", value.dump(), "`");
    case Value::value_t::string: return concat("string ", value.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    // Reached for value types the cases above do not name, such as binary.
    default: return "unsupported value";
  }
}

Fault invalid_type(const Value& value, std::string_view expected) {
  return Fault{concat("invalid type: ", type_description(value), ", expected ", expected), {}};
}

Decoded<void> expect_object(const Value& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  return {};
}

Decoded<void> expect_array(const Value& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  return {};
}

// Gives null both for a value that is not an object and for a missing key, so callers need not
// check the type first.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

namespace {

Fault missing_field(std::string_view key) { return Fault{concat("missing field `", key, "`"), {}}; }

template <typename T, typename Read>
Decoded<T> required(const Value& object, std::string_view key, Read read) {
  const Value* found = member(object, key);
  // A missing key gives a fault with an empty path. A bad value gets the key put in front of its
  // own path, so a fault from a nested read reports its whole route.
  if (!found) return std::unexpected(missing_field(key));
  auto value = read(*found);
  if (!value) return std::unexpected(within(std::move(value.error()), std::string(key)));
  return std::move(*value);
}

template <typename T, typename Read>
Decoded<std::optional<T>> optional(const Value& object, std::string_view key, Read read) {
  const Value* found = member(object, key);
  // An explicit null counts the same as an absent key and gives an empty optional, not a type
  // fault.
  if (!found || found->is_null()) return std::optional<T>();
  auto value = read(*found);
  if (!value) return std::unexpected(within(std::move(value.error()), std::string(key)));
  return std::optional<T>(std::move(*value));
}

Decoded<double> as_f64(const Value& value) {
  // Any number kind is accepted, and integers are converted to double.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Decoded<bool> as_bool(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace

Decoded<std::string> as_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Decoded<std::uint32_t> as_u32(const Value& value) {
  // Unsigned values above 4294967295 are refused with their value shown. Any value held as a
  // signed integer is refused the same way, for example "invalid value: integer `-1`, expected
  // u32". Floats and other types get an invalid-type fault.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
    return std::unexpected(Fault{concat("invalid value: integer `", number, "`, expected u32"), {}});
  }
  if (value.is_number_integer()) {
    return std::unexpected(
        Fault{concat("invalid value: integer `", value.get<std::int64_t>(), "`, expected u32"), {}});
  }
  return std::unexpected(invalid_type(value, "u32"));
}

Decoded<std::string> required_string(const Value& object, std::string_view key) {
  return required<std::string>(object, key, as_string);
}
Decoded<std::optional<std::string>> optional_string(const Value& object, std::string_view key) {
  return optional<std::string>(object, key, as_string);
}
Decoded<std::uint32_t> required_u32(const Value& object, std::string_view key) {
  return required<std::uint32_t>(object, key, as_u32);
}
Decoded<std::optional<std::uint32_t>> optional_u32(const Value& object, std::string_view key) {
  return optional<std::uint32_t>(object, key, as_u32);
}
Decoded<double> required_f64(const Value& object, std::string_view key) {
  return required<double>(object, key, as_f64);
}
Decoded<std::optional<double>> optional_f64(const Value& object, std::string_view key) {
  return optional<double>(object, key, as_f64);
}
Decoded<bool> required_bool(const Value& object, std::string_view key) {
  return required<bool>(object, key, as_bool);
}
Decoded<std::optional<bool>> optional_bool(const Value& object, std::string_view key) {
  return optional<bool>(object, key, as_bool);
}

// --- Writing ----------------------------------------------------------------

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes at or above 0x20 other than the quote and backslash are copied through in runs,
    // including every byte of a multi-byte UTF-8 sequence; Writer checks UTF-8 validity, not this
    // function.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_start, i - plain_start));
    plain_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  // Appends the run after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.substr(plain_start));
  out.push_back('"');
}

void Writer::newline() {
  // Compact output has no line breaks or indentation; pretty output indents two spaces per open
  // container.
  if (style_ != Style::pretty) return;
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

void Writer::before_value() {
  // A value right after a key gets no comma or line break, because key has already placed them.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  // The first element of a container gets no comma and each later one does; the level's empty flag
  // decides which.
  if (!levels_.back().empty) out_.push_back(',');
  levels_.back().empty = false;
  newline();
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back({});
}

void Writer::close(char bracket) {
  // The level is popped before newline, so the closing bracket is indented at the parent's depth.
  // An empty container closes right after its opening bracket, as {} or []. In pretty style an
  // object holding a: 1 comes out as {, then the line "a": 1 indented two spaces, then }.
  const bool was_empty = levels_.back().empty;
  levels_.pop_back();
  if (!was_empty) newline();
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  // Only the first fault is kept, but writing goes on; finish then reports that fault and discards
  // the text.
  if (!fault_ && !is_valid_utf8(name)) fault_ = "key is not valid UTF-8";
  append_escaped(out_, name);
  out_.append(style_ == Style::pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  if (!fault_ && !is_valid_utf8(text)) fault_ = "string is not valid UTF-8";
  append_escaped(out_, text);
}

void Writer::number(std::uint64_t number) {
  before_value();
  out_.append(std::to_string(number));
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: null(); return;
    case Value::value_t::boolean: boolean(value.get<bool>()); return;
    // Unsigned and signed integers are both written in plain decimal; floats use the library's own
    // dump formatting.
    case Value::value_t::number_unsigned: number(value.get<std::uint64_t>()); return;
    case Value::value_t::number_integer:
      before_value();
      out_.append(std::to_string(value.get<std::int64_t>()));
      return;
    case Value::value_t::number_float:
      before_value();
      out_.append(value.dump());
      return;
    case Value::value_t::string: string(value.get_ref<const std::string&>()); return;
    case Value::value_t::array:
      begin_array();
      // this-> is needed because the parameter named value hides the member function.
      for (const Value& element : value) this->value(element);
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      // Members are written in the order the object iterates them; the writer adds no sorting of
      // its own.
      for (const auto& [name, element] : value.items()) {
        key(name);
        this->value(element);
      }
      end_object();
      return;
    default:
      // An unwritable type still emits null, so the text stays well formed, and records a fault
      // that finish turns into the error.
      before_value();
      out_.append("null");
      if (!fault_) fault_ = "value cannot be written as JSON";
  }
}

// Callable only on an rvalue writer, as write does with std::move, because it moves the buffered
// text out.
std::expected<std::string, std::string> Writer::finish() && {
  if (fault_) return std::unexpected(std::move(*fault_));
  return std::move(out_);
}

std::expected<std::string, std::string> write(const Value& value) {
  Writer writer;
  writer.value(value);
  return std::move(writer).finish();
}

}  // namespace morvu::json
