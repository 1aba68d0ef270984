/*
 * Converts between JSON and single C++ values: booleans, strings, numbers, free-form objects and
 * names from a closed set. Text goes through a Reader, whose next byte is peeked at to settle the
 * type before anything is consumed; an in-memory Value is checked by its kind, and a refusal lands
 * in `err`. Both routes share their rules: integers meet in `integer_from`, names in `find_name`.
 * False means refused, and the output may already have been changed by then. The plain functions
 * in `detail` wrap the operations on a Value, so a caller needs only a reference to one. Box at
 * the end owns a Value on the heap.
 */
#include "core/base/json.hpp"

#include "core/base/json_digits.hpp"

#include <algorithm>
#include <memory>

namespace zorv_core::json {

using detail::is_digit;

// Codecs of the scalar kinds

bool Codec<bool>::read(Reader& r, bool& out)
{
    switch (r.peek()) {
    case -1: return r.fail_next("EOF while parsing a value");
    case 't':
        r.advance();
        // Set before the rest of the word is checked, so on "trux" `out` is already true when the
        // refusal comes back.
        out = true;
        return r.expect_literal("rue");
    case 'f':
        r.advance();
        out = false;
        return r.expect_literal("alse");
    default: return r.fail_invalid_type(expecting());
    }
}

bool Codec<bool>::from_value(Value const& v, bool& out, std::string& err)
{
    if (!v.is_boolean()) return err = invalid_type(describe(v), expecting()), false;
    out = v.get<bool>();
    return true;
}

bool Codec<std::string>::read(Reader& r, std::string& out)
{
    int const c = r.peek();
    if (c < 0) return r.fail_next("EOF while parsing a value");
    if (c != '"') return r.fail_invalid_type(expecting());
    out.clear();
    return r.read_string(out);
}

bool Codec<std::string>::from_value(Value const& v, std::string& out, std::string& err)
{
    if (!v.is_string()) return err = invalid_type(describe(v), expecting()), false;
    out = v.get_ref<std::string const&>();
    return true;
}

bool Codec<double>::read(Reader& r, double& out)
{
    int const c = r.peek();
    if (c < 0) return r.fail_next("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) return r.fail_invalid_type(expecting());
    Number n;
    if (!r.read_number(n)) return false;
    // Integers arrive exact and are rounded only here: a double holds whole numbers exactly up to
    // 2^53, so 9007199254740993 cannot survive unchanged.
    out = n.kind == Number::Kind::unsigned_int ? static_cast<double>(n.u)
          : n.kind == Number::Kind::signed_int ? static_cast<double>(n.i)
                                               : n.f;
    return true;
}

bool Codec<double>::from_value(Value const& v, double& out, std::string& err)
{
    if (!v.is_number()) return err = invalid_type(describe(v), expecting()), false;
    out = v.get<double>();
    return true;
}

bool AnyObject::read(Reader& r, Value& out)
{
    int const c = r.peek();
    if (c < 0) return r.fail_next("EOF while parsing a value");
    // The brace is only peeked at, since `read_value` has to see the whole object from its start.
    if (c != '{') return r.fail_invalid_type(expecting());
    return r.read_value(out);
}

bool AnyObject::from_value(Value const& v, Value& out, std::string& err)
{
    if (!v.is_object()) return err = invalid_type(describe(v), expecting()), false;
    out = v;
    return true;
}

// Anything but an object is put out as {}, because `from_value` and `read` would refuse any other
// kind when the result is read back.
void AnyObject::put_value(Value const& v, Value& out)
{
    if (v.is_object())
        out = v;
    else
        out = Value::object();
}

// Accepts every kind of value and never refuses, hence the unnamed error parameter. The member
// holds the value's JSON text, so a string "a" is kept with its quotes.
bool WrittenText::from_value(Value const& v, std::string& out, std::string&)
{
    out.clear();
    Writer w{out};
    w.value(v);
    return true;
}

void WrittenText::put_value(std::string const& v, Value& out)
{
    // The text was written by this program, so it parses; should it not, the member says null
    // rather than a value made up from part of it.
    auto parsed = parse(v);
    if (parsed)
        out = std::move(*parsed);
    else
        out = nullptr;
}

void AnyObject::write(Writer& w, Value const& v)
{
    if (v.is_object()) {
        w.value(v);
    } else {
        w.begin_object();
        w.end_object();
    }
}

namespace detail {

// The value as codecs see it

bool is_null(Value const& v) { return v.is_null(); }
bool is_array(Value const& v) { return v.is_array(); }
bool is_object(Value const& v) { return v.is_object(); }
// Check the kind before relying on this: null counts 0, but a lone string or number counts 1.
std::size_t size_of(Value const& v) { return v.size(); }
// The index is not checked against the size; the caller must stay below `size_of`.
Value const& element(Value const& v, std::size_t index) { return v[index]; }

// Stops at the first member the visitor refuses and passes that false on. The value must be an
// object, since members of an array have no key to hand over.
bool each_member(Value const& v, void* context,
                 bool (*visit)(void* context, std::string const& name, Value const& member))
{
    for (auto it = v.begin(); it != v.end(); ++it)
        if (!visit(context, it.key(), it.value())) return false;
    return true;
}

void set_null(Value& out) { out = nullptr; }
void set_bool(Value& out, bool v) { out = v; }
void set_unsigned(Value& out, std::uint64_t v) { out = v; }
void set_signed(Value& out, std::int64_t v) { out = v; }
void set_double(Value& out, double v) { out = v; }
void set_string(Value& out, std::string_view v) { out = std::string{v}; }
void assign(Value& out, Value const& v) { out = v; }
void set_array(Value& out) { out = Value::array(); }

// Adds a null slot and returns it for the caller to fill. Fill it before the next append: growing
// the array can move its elements and leave the earlier reference dangling.
Value& append(Value& array)
{
    array.push_back(nullptr);
    return array.back();
}

void set_object(Value& out) { out = Value::object(); }

std::string_view kind_name(Value const& v)
{
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    // Whatever the checks above did not catch ends up here, so a new kind needs its own line
    // before this one.
    return "object";
}
// A missing name is added with a null value, and a null `object` turns into an object first, so
// this is for building values and not for looking one up.
Value& member(Value& object, std::string_view name) { return object[std::string{name}]; }

// Each kind is tested against one bound, unsigned against `max` and signed against `min`, so
// non-negative numbers must come in as unsigned. For a u8 (0 to 255), 300 fails the first test and
// -1 the second. Success fills both `u` and `i` with the same bits, and the caller takes the one
// that matches its type: -5 gives i = -5 and u = 2^64 - 5.
bool integer_from(Number const& n, std::int64_t min, std::uint64_t max, std::string_view expected, std::uint64_t& u,
                  std::int64_t& i, std::string& err)
{
    switch (n.kind) {
    case Number::Kind::unsigned_int:
        if (n.u > max) return err = invalid_value(describe(n), expected), false;
        u = n.u;
        i = static_cast<std::int64_t>(n.u);
        return true;
    case Number::Kind::signed_int:
        if (n.i < min) return err = invalid_value(describe(n), expected), false;
        u = static_cast<std::uint64_t>(n.i);
        i = n.i;
        return true;
    case Number::Kind::floating: break;
    }
    // A floating number is the wrong type, not a value out of range, and its fraction is not
    // looked at: a whole one is refused too.
    err = invalid_type(describe(n), expected);
    return false;
}

bool read_integer(Reader& r, std::int64_t min, std::uint64_t max, std::string_view expected, std::uint64_t& u,
                  std::int64_t& i)
{
    int const c = r.peek();
    if (c < 0) return r.fail_next("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) return r.fail_invalid_type(expected);
    Number n;
    if (!r.read_number(n)) return false;
    std::string err;
    // The digits have been consumed by now, so this goes through `fail`; `fail_next` above serves
    // a byte that was only peeked at.
    if (!integer_from(n, min, max, expected, u, i, err)) return r.fail(std::move(err));
    return true;
}

bool integer_from_value(Value const& v, std::int64_t min, std::uint64_t max, std::string_view expected,
                        std::uint64_t& u, std::int64_t& i, std::string& err)
{
    auto const n = number_of(v);
    if (!n) return err = invalid_type(describe(v), expected), false;
    return integer_from(*n, min, max, expected, u, i, err);
}

namespace {
// Exact, case-sensitive comparison in table order; `index` keeps its old value when nothing
// matches.
bool find_name(std::span<std::string_view const> names, std::string_view name, std::size_t& index)
{
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == name) {
            index = k;
            return true;
        }
    }
    return false;
}
}  // namespace

// Accepts "a" or {"a": null}. `index` is set as soon as the name is known, before the null and the
// closing brace are checked, so it counts only when true is returned.
bool read_choice(Reader& r, std::span<std::string_view const> names, std::size_t& index)
{
    int const c = r.peek();
    if (c == '"') {
        std::string name;
        if (!r.read_string(name)) return false;
        if (!find_name(names, name, index)) return r.fail(unknown_variant(name, names));
        return true;
    }
    if (c < 0) return r.fail_next("EOF while parsing a value");
    if (c != '{') return r.fail_next("expected value");

    // An object with one member: the name, then null.
    if (!r.enter()) return false;
    int const k = r.peek();
    if (k < 0) return r.fail_next("EOF while parsing a value");
    if (k == '}') return r.fail_next("expected value");
    if (k != '"') return r.fail_next("key must be a string");
    std::string name;
    if (!r.read_string(name)) return false;
    if (!find_name(names, name, index)) return r.fail(unknown_variant(name, names));
    if (!r.member_colon()) return false;
    int const v = r.peek();
    if (v < 0) return r.fail_next("EOF while parsing a value");
    // The refusal calls null "unit", as `choice_from_value` does for the same mistake.
    if (v != 'n') return r.fail_invalid_type("unit");
    r.advance();
    if (!r.expect_literal("ull")) return false;
    // Pairs with `enter`, but does not consume the closing brace, which is still to be checked
    // below.
    r.leave();
    // Refusals here mark the last byte read, not the offending one.
    int const end = r.peek();
    if (end == '}') {
        r.advance();
        return true;
    }
    // A second member ends here too: in {"a":null,"b":null} the comma stands where the brace must
    // be.
    return r.fail(end < 0 ? "EOF while parsing an object" : "expected value");
}

bool choice_from_value(Value const& v, std::span<std::string_view const> names, std::size_t& index, std::string& err)
{
    if (v.is_string()) {
        auto const& name = v.get_ref<std::string const&>();
        if (!find_name(names, name, index)) return err = unknown_variant(name, names), false;
        return true;
    }
    if (v.is_object()) {
        // Tested first, because `begin` of an empty object has no member to look at.
        if (v.size() != 1) return err = invalid_value("map", "map with a single key"), false;
        auto const it = v.begin();
        if (!find_name(names, it.key(), index)) return err = unknown_variant(it.key(), names), false;
        if (!it.value().is_null()) return err = invalid_type(describe(it.value()), "unit"), false;
        return true;
    }
    err = invalid_type(describe(v), "string or map");
    return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Box

Box::Box() : value_{std::make_unique<Value>(Value::object())} {}
Box::Box(Value const& v) : value_{std::make_unique<Value>(v)} {}
Box::Box(Value&& v) : value_{std::make_unique<Value>(std::move(v))} {}
Box::Box(Box const& other) : value_{std::make_unique<Value>(*other.value_)} {}
// Moves the content into a new Value instead of taking the pointer, so `other` still owns a Value
// and can be read, compared or assigned. The allocation may throw.
Box::Box(Box&& other)  // NOLINT(performance-noexcept-move-constructor): see the header
    : value_{std::make_unique<Value>(std::move(*other.value_))}
{
}
// Defined here, where Value is a complete type, as `unique_ptr` needs that to delete it.
Box::~Box() = default;

Box& Box::operator=(Box const& other)
{
    *value_ = *other.value_;
    return *this;
}

// Moves between the two existing Values; both boxes keep their own allocation, so neither pointer
// becomes null.
Box& Box::operator=(Box&& other)  // NOLINT(performance-noexcept-move-constructor): see the header
{
    *value_ = std::move(*other.value_);
    return *this;
}

Box& Box::operator=(Value const& v)
{
    *value_ = v;
    return *this;
}

Box& Box::operator=(Value&& v)
{
    *value_ = std::move(v);
    return *this;
}

// Compares contents, not pointers. No null check is needed, since each constructor allocates and
// no assignment gives the pointer away.
bool operator==(Box const& a, Box const& b) { return *a.value_ == *b.value_; }
bool operator==(Box const& a, Value const& b) { return *a.value_ == b; }

}  // namespace zorv_core::json
