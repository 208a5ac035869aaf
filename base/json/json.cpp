#include "base/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s` (s non-empty, s[0] >= 0x80), or 0
// when the first byte does not start one. Surrogates, overlong forms and code points above
// U+10FFFF are not valid.
std::size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Go's 'e' form writes a two-digit negative exponent without its leading zero ("1e-7").
void TrimExponent(std::string& out, std::size_t start) {
  std::size_t n = out.size() - start;
  if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
      out[out.size() - 2] == '0') {
    out.erase(out.size() - 2, 1);
  }
}

template <class F>
bool AppendFloating(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  F abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t start = out.size();
  out.append(buf, res.ptr);
  if (exponent) TrimExponent(out, start);
  return true;
}

std::string DescribeValue(const Value& j) {
  switch (j.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
      return "number " + std::to_string(j.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return "number " + std::to_string(j.get<std::uint64_t>());
    case Value::value_t::number_float: {
      std::string s = "number ";
      AppendDouble(s, j.get<double>());
      return s;
    }
    default:
      return "value";
  }
}

// The kind of a read value without the value itself ("number", not "number 42").
std::string DescribeKind(const Value& j) {
  return j.is_number() ? std::string("number") : DescribeValue(j);
}

// A decoding error. Its text names what was read, as a reader of the input expects; it also
// keeps the same text without any value taken from the input, for callers whose input may hold
// secrets (see WithoutReadValues).
class DecodeError final : public utils::ErrorBase {
 public:
  DecodeError(std::string text, std::string withoutValues, utils::Error cause = {})
      : text_(std::move(text)),
        withoutValues_(std::move(withoutValues)),
        cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  const utils::Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }
  const std::string& WithoutValues() const { return withoutValues_; }

 private:
  std::string text_;
  std::string withoutValues_;
  utils::Error cause_;
};

utils::Error MakeDecodeError(std::string text, std::string withoutValues, utils::Error cause = {}) {
  return utils::Error(
      std::make_shared<DecodeError>(std::move(text), std::move(withoutValues), std::move(cause)));
}

// The parser's message without the excerpt of the input it quotes ("; last read: '...'").
std::string WithoutExcerpt(std::string_view what) {
  std::string text(what);
  if (auto p = text.find("; last read: '"); p != std::string::npos) {
    auto q = text.rfind("'; expected ");
    if (q != std::string::npos && q > p) {
      text.erase(p, q + 1 - p);
    } else {
      text.resize(p);
    }
  }
  return text;
}

// Builds a Value from the parser's events as nlohmann's own tree builder does, except that a
// member is not inserted into its ordered object one by one (each insertion scans the object for
// its key, which made reading an object quadratic in its members). The members of each open
// object are collected in a buffer of their own and moved into the object when it closes;
// repeated keys are merged then, with the outcome that insertion gives: the member keeps the
// place of the key's first occurrence and the value of its last.
class TreeBuilder {
 public:
  using Object = Value::object_t;
  using Array = Value::array_t;

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(Value::number_integer_t v) { return Add(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return Add(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& /*text*/) { return Add(v); }
  // The parser clears its buffers before their next use, so their text may be taken.
  bool string(Value::string_t& v) { return Add(std::move(v)); }
  bool binary(Value::binary_t& v) { return Add(std::move(v)); }

  bool start_object(std::size_t /*size*/) {
    stack_.push_back(Place(Value::value_t::object));
    if (open_objects_ == members_.size()) members_.emplace_back();
    ++open_objects_;
    return true;
  }
  bool key(Value::string_t& k) {
    Members& members = members_[open_objects_ - 1];
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    Members& members = members_[--open_objects_];
    MergeRepeatedKeys(members);
    Object object;
    object.reserve(members.size());
    for (auto& [k, v] : members) object.emplace_back(std::move(k), std::move(v));
    members.clear();
    stack_.back()->get_ref<Object&>() = std::move(object);
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    stack_.push_back(Place(Value::value_t::array));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Value::exception& e) {
    failure_ = e.what();
    return false;
  }

  Value Take() { return std::move(root_); }
  const std::string& Failure() const { return failure_; }

 private:
  // Unlike the object's own pairs, whose keys are const, these move when the buffer grows.
  using Members = std::vector<std::pair<std::string, Value>>;

  template <class V>
  bool Add(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }

  // Stores a new value where the parser is: the root, the next element of the open array, or
  // the value of the member whose key came last. A container (or member buffer) grows only
  // while none of its descendants is open, so the pointers on the stack stay valid.
  template <class V>
  Value* Place(V&& v) {
    if (stack_.empty()) {
      root_ = Value(std::forward<V>(v));
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      Array& elements = top->get_ref<Array&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    *member_ = Value(std::forward<V>(v));
    return member_;
  }

  void MergeRepeatedKeys(Members& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
    // first_[i]: the index of the first member with member i's key (i itself when it is the
    // first).
    first_.resize(n);
    bool repeated = false;
    if (n <= 16) {
      for (std::size_t i = 0; i < n; ++i) {
        first_[i] = i;
        for (std::size_t k = 0; k < i; ++k) {
          if (members[k].first == members[i].first) {
            first_[i] = k;
            repeated = true;
            break;
          }
        }
      }
    } else {
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = i;
      std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
        int c = members[a].first.compare(members[b].first);
        return c != 0 ? c < 0 : a < b;
      });
      for (std::size_t i = 0; i < n; ++i) {
        bool same = i > 0 && members[order_[i]].first == members[order_[i - 1]].first;
        first_[order_[i]] = same ? first_[order_[i - 1]] : order_[i];
        repeated = repeated || same;
      }
    }
    if (!repeated) return;
    // Values replace each other in document order.
    for (std::size_t i = 0; i < n; ++i) {
      if (first_[i] != i) members[first_[i]].second = std::move(members[i].second);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (first_[i] != i) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }

  Value root_;
  std::vector<Value*> stack_;
  Value* member_ = nullptr;
  // One buffer per depth of open objects; kept for reuse by later objects at the same depth.
  std::vector<Members> members_;
  std::size_t open_objects_ = 0;
  std::string failure_;
  std::vector<std::size_t> first_;
  std::vector<std::size_t> order_;
};

}  // namespace

utils::Error WithoutReadValues(const utils::Error& err) {
  if (auto* decode = dynamic_cast<const DecodeError*>(err.Impl())) {
    return utils::Error(decode->WithoutValues());
  }
  return err;
}

// ---------------------------------------------------------------------------------------------
// Writer

void AppendQuoted(std::string& out, std::string_view v) {
  out.reserve(out.size() + v.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(v.data() + run, i - run); };
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(v.substr(i));
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(v[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
      flush();
      out += static_cast<unsigned char>(v[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) { return AppendFloating(out, v); }
bool AppendFloat(std::string& out, float v) { return AppendFloating(out, v); }

void Writer::NewLine(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  if (indent_ > 0) NewLine(first_.size());
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(long long v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(unsigned long long v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    Fail(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    out_ += "null";
  }
}

void Writer::Float(float v) {
  BeforeValue();
  if (!AppendFloat(out_, v)) {
    Fail(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    out_ += "null";
  }
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
}

void Writer::EndObject() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty && indent_ > 0) NewLine(first_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty && indent_ > 0) NewLine(first_.size());
  out_.push_back(']');
}

void Writer::Any(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      Null();
      return;
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      Int(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      Uint(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      Double(v.get<double>());
      return;
    case Value::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) Any(e);
      EndArray();
      return;
    case Value::value_t::object: {
      std::vector<std::pair<const std::string*, const Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      BeginObject();
      for (const auto& [k, e] : members) {
        Key(*k);
        Any(*e);
      }
      EndObject();
      return;
    }
    case Value::value_t::binary:
      Fail("binary data");
      Null();
      return;
    default:
      Fail("discarded value");
      Null();
      return;
  }
}

void Writer::Fail(std::string reason) {
  if (failure_.empty()) failure_ = reason.empty() ? std::string("no JSON form") : std::move(reason);
}

// ---------------------------------------------------------------------------------------------
// Reader

utils::Result<Value> Parse(std::string_view text) {
  // One pass: replace bytes that are not valid UTF-8 and bound the nesting depth before the
  // parser (and every later recursive walk of the tree) sees the text.
  std::string repaired;
  bool repairing = false;
  std::size_t copied = 0;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = Utf8SequenceLength(text.substr(i));
      if (len == 0) {
        if (!repairing) {
          repairing = true;
          repaired.reserve(text.size() + 16);
        }
        repaired.append(text.data() + copied, i - copied);
        repaired += "\xEF\xBF\xBD";
        copied = ++i;
      } else {
        i += len;
      }
      escaped = false;
      continue;
    }
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return utils::Fail("json: invalid JSON text: nesting deeper than " +
                           std::to_string(kMaxDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++i;
  }
  if (repairing) {
    repaired.append(text.data() + copied, text.size() - copied);
    text = repaired;
  }
  TreeBuilder builder;
  std::string failure;
  try {
    if (Value::sax_parse(text.begin(), text.end(), &builder)) return builder.Take();
    failure = builder.Failure();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::string_view what = failure;
  if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != what.npos) {
    what.remove_prefix(p + 2);
  }
  return utils::Fail(MakeDecodeError("json: invalid JSON text: " + utils::CutQuote(what),
                                     "json: invalid JSON text: " + WithoutExcerpt(what)));
}

namespace detail {


std::string ReadContext::Path() const {
  std::string out;
  for (const auto& s : steps_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

utils::Error ReadContext::TypeError(const Value& got, std::string_view want) const {
  std::string into = steps_.empty() ? std::string(" into value of type ")
                                    : " into field \"" + Path() + "\" of type ";
  into += want;
  return MakeDecodeError("json: cannot unmarshal " + DescribeValue(got) + into,
                         "json: cannot unmarshal " + DescribeKind(got) + into);
}

utils::Error ReadContext::RangeError(const Value& got, std::string_view want) const {
  return TypeError(got, want);
}

utils::Error ReadContext::CustomError(const utils::Error& cause) const {
  std::string text = "json: cannot unmarshal ";
  if (steps_.empty()) {
    text += "value: ";
  } else {
    text += "field \"" + Path() + "\": ";
  }
  return MakeDecodeError(text + cause.Text(), text + WithoutReadValues(cause).Text(), cause);
}

}  // namespace detail

utils::Error TypeError(const Value& got, std::string_view want) {
  return detail::ReadContext().TypeError(got, want);
}

}  // namespace json
