// printf-style formatting with the platform's verbs and texts.
//
//   Sprintf("%s has %d items", name, n)
//   Sprintf("%q", "a\tb")                     -> "\"a\\tb\""
//   Sprintf("%v %v", 1e6, std::vector{1, 2})  -> "1e+06 [1 2]"
//   Errorf("reading %s: %w", path, err)       -> an Error wrapping err
//
// Verbs: %v (default form), %+v (as %v), %s, %q, %d, %b, %o, %O, %x, %X,
// %c, %U, %t, %e, %E, %f, %F, %g, %G, %p, %T, %w (Errorf only) and %%;
// flags '+', '-', '#', '0' and ' '; width and precision as numbers, '*' or
// with argument indexes ("%[2]d").
//
// Arguments: bool, every integer and character type (printed as numbers by
// %v; %c prints the rune), float and double (%v is the shortest 'g' form,
// "1e+06", "100000"), std::string, std::string_view, const char* and string
// literals, Error (its text; a nil Error prints "<nil>"), Duration (its text;
// %d prints nanoseconds), pointers (%p and %v print 0x... ; nullptr
// "<nil>"), std::vector of any of these ("[a b c]"; byte vectors print as
// text with %s and %q and as hex with %x), maps ("map[a:1 b:2]", sorted by
// key; the verb applies to keys and values), pairs ("{a 1}"), enums (as
// numbers), and user
// types that opt in:
//   - a member `std::string String() const` (used for %v %s %q %x %X), or
//   - a free function `std::string ZbFormatValue(const T&)` found by
//     argument-dependent lookup, which takes precedence.
//
// Mistakes are printed into the result the way the platform prints them:
//   %!d(string=x)   wrong verb for the argument
//   %!v(MISSING)    no argument left
//   %!(EXTRA int=3, string=a)  arguments left over
//   %!(NOVERB), %!(BADWIDTH), %!(BADPREC), %!v(BADINDEX)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace zb::platform {

namespace fmt_internal {

class Printer;

// One argument, type-erased: a pointer to it and what knows how to print it.
struct Arg {
  const void* ptr = nullptr;
  void (*print)(Printer&, const void*, char32_t verb) = nullptr;
  std::string (*type_name)(const void*) = nullptr;
  // For '*' widths: the value when the argument is an integer.
  bool (*to_int)(const void*, int64_t*) = nullptr;
  bool is_nil = false;           // a nil Error or a null pointer
  bool is_pointer = false;       // has an address for %p
  const Error* error = nullptr;  // set for Error arguments (for %w)
};

// Formatting state of one verb.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  explicit Printer(bool wrapErrs) : wrap_errs_(wrapErrs) {}

  void DoPrintf(std::string_view format, const Arg* args, size_t n);

  std::string buf;
  Flags f;
  // Argument numbers of the %w verbs seen (Errorf).
  std::vector<size_t> wrapped;

  // Primitives used by the per-type printers.
  void WritePadding(int n);
  void Pad(std::string_view s);  // pads by rune count
  void FmtBool(bool v, char32_t verb);
  void FmtInteger(uint64_t v, bool isSigned, char32_t verb);
  void FmtFloat(double v, int size, char32_t verb);
  void FmtString(std::string_view s, char32_t verb);
  void FmtBytes(std::string_view b, char32_t verb);  // a byte vector
  void FmtPointer(uintptr_t p, char32_t verb);
  void BadVerb(char32_t verb);
  // Prints one argument; it becomes the current argument.
  void PrintArg(const Arg& a, char32_t verb);
  // The current argument, for BadVerb's "(type=value)".
  const Arg* arg = nullptr;

 private:
  void FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void FmtUnicode(uint64_t u);
  void FmtSx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtFloatImpl(double v, int size, char verb, int prec);

  bool wrap_errs_;
};

// Demangled C++ name, for user types without a platform name.
std::string DemangledName(const std::type_info& t);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// Associative containers: std::map, std::unordered_map and their kin
// (anything with key and mapped types that iterates over pairs).
template <class T>
concept IsMap = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasFormatHook = requires(const T& v) {
  { ZbFormatValue(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
struct Formatter;

template <class T>
std::string TypeNameOf() {
  return Formatter<T>::Name();
}

template <class T>
bool IntOf(const void* p, int64_t* out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const T v = *static_cast<const T*>(p);
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
  } else {
    (void)p;
    (void)out;
    return false;
  }
}

template <class T>
Arg MakeArgOf(const T& v);

template <class T>
void PrintAs(Printer& p, const void* v, char32_t verb) {
  Formatter<T>::Print(p, *static_cast<const T*>(v), verb);
}

template <class T>
std::string NameAs(const void*) {
  return Formatter<T>::Name();
}

// Prints an element of a list: the element becomes the current argument so
// that a wrong verb names the element's type.
template <class T>
void PrintElement(Printer& p, const T& v, char32_t verb) {
  Arg a = MakeArgOf(v);
  const Arg* saved = p.arg;
  p.PrintArg(a, verb);
  p.arg = saved;
}

template <class T>
struct Formatter {
  static std::string Name() {
    if constexpr (std::is_same_v<T, bool>)
      return "bool";
    else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>)
      return "int32";
    else if constexpr (std::is_same_v<T, char16_t>)
      return "uint16";
    else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
                       std::is_same_v<T, char8_t>)
      return "uint8";
    else if constexpr (std::is_same_v<T, signed char>)
      return "int8";
    else if constexpr (std::is_same_v<T, short>)
      return "int16";
    else if constexpr (std::is_same_v<T, unsigned short>)
      return "uint16";
    else if constexpr (std::is_same_v<T, int>)
      return "int";
    else if constexpr (std::is_same_v<T, unsigned>)
      return "uint";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      return "int64";
    else if constexpr (std::is_integral_v<T>)
      return "uint64";
    else if constexpr (std::is_same_v<T, float>)
      return "float32";
    else if constexpr (std::is_floating_point_v<T>)
      return "float64";
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*> || std::is_same_v<T, char*>)
      return "string";
    else if constexpr (std::is_same_v<T, Error>)
      return "error";
    else if constexpr (IsChronoDuration<T>::value)
      return "time.Duration";
    else if constexpr (std::is_same_v<T, std::nullptr_t>)
      return "<nil>";
    else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, char>)
        return "[]uint8";
      else
        return "[]" + TypeNameOf<E>();
    } else if constexpr (IsMap<T>) {
      return "map[" + TypeNameOf<typename T::key_type>() + "]" +
             TypeNameOf<typename T::mapped_type>();
    } else if constexpr (IsPair<T>::value) {
      return "struct { " + TypeNameOf<typename T::first_type>() + "; " +
             TypeNameOf<typename T::second_type>() + " }";
    } else if constexpr (std::is_pointer_v<T>) {
      using E = std::remove_cv_t<std::remove_pointer_t<T>>;
      if constexpr (std::is_void_v<E>)
        return "unsafe.Pointer";
      else
        return "*" + TypeNameOf<E>();
    } else {
      return DemangledName(typeid(T));
    }
  }

  static void Print(Printer& p, const T& v, char32_t verb) {
    if constexpr (HasFormatHook<T> || HasStringMethod<T>) {
      std::string text;
      if constexpr (HasFormatHook<T>)
        text = ZbFormatValue(v);
      else
        text = v.String();
      if constexpr (std::is_enum_v<T>) {
        if (verb != 'v' && verb != 's' && verb != 'q' && verb != 'x' && verb != 'X') {
          PrintEnum(p, v, verb);
          return;
        }
      }
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        p.FmtString(text, verb);
      } else {
        p.BadVerb(verb);
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      p.FmtBool(v, verb);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T> && !std::is_same_v<T, char>) {
        p.FmtInteger(static_cast<uint64_t>(static_cast<int64_t>(v)), true, verb);
      } else {
        using U = std::make_unsigned_t<T>;
        p.FmtInteger(static_cast<uint64_t>(static_cast<U>(v)), false, verb);
      }
    } else if constexpr (std::is_enum_v<T>) {
      PrintEnum(p, v, verb);
    } else if constexpr (std::is_floating_point_v<T>) {
      p.FmtFloat(static_cast<double>(v), std::is_same_v<T, float> ? 32 : 64, verb);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      p.FmtString(v, verb);
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      if (verb == 'p') {
        p.FmtPointer(reinterpret_cast<uintptr_t>(v), verb);
      } else {
        p.FmtString(v != nullptr ? std::string_view(v) : std::string_view(), verb);
      }
    } else if constexpr (std::is_same_v<T, Error>) {
      // %w reaches here as %v when wrapping is allowed.
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        p.FmtString(v.message(), verb);
      } else {
        p.BadVerb(verb);
      }
    } else if constexpr (IsChronoDuration<T>::value) {
      const auto ns = std::chrono::duration_cast<Duration>(v);
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        p.FmtString(DurationString(ns), verb);
      } else {
        p.FmtInteger(static_cast<uint64_t>(static_cast<int64_t>(ns.count())), true, verb);
      }
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, char>) {
        p.FmtBytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), verb);
      } else {
        p.buf.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) p.buf.push_back(' ');
          first = false;
          PrintElement<E>(p, e, verb);
        }
        p.buf.push_back(']');
      }
    } else if constexpr (IsMap<T>) {
      // Sorted by key whatever the container's own order, so that the text
      // of one map is always the same.
      using K = typename T::key_type;
      using V = typename T::mapped_type;
      std::vector<std::pair<const K*, const V*>> entries;
      entries.reserve(v.size());
      for (const auto& e : v) entries.emplace_back(&e.first, &e.second);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      p.buf += "map[";
      bool first = true;
      for (const auto& [k, val] : entries) {
        if (!first) p.buf.push_back(' ');
        first = false;
        PrintElement<K>(p, *k, verb);
        p.buf.push_back(':');
        PrintElement<V>(p, *val, verb);
      }
      p.buf.push_back(']');
    } else if constexpr (IsPair<T>::value) {
      p.buf.push_back('{');
      PrintElement<typename T::first_type>(p, v.first, verb);
      p.buf.push_back(' ');
      PrintElement<typename T::second_type>(p, v.second, verb);
      p.buf.push_back('}');
    } else if constexpr (std::is_pointer_v<T> || std::is_same_v<T, std::nullptr_t>) {
      p.FmtPointer(reinterpret_cast<uintptr_t>(static_cast<const void*>(v)), verb);
    } else {
      static_assert(sizeof(T) == 0,
                    "no formatter for this type: give it String() or ZbFormatValue()");
    }
  }

  template <class E>
  static void PrintEnum(Printer& p, const E& v, char32_t verb) {
    using U = std::underlying_type_t<E>;
    if constexpr (std::is_signed_v<U>) {
      p.FmtInteger(static_cast<uint64_t>(static_cast<int64_t>(v)), true, verb);
    } else {
      p.FmtInteger(static_cast<uint64_t>(v), false, verb);
    }
  }
};

template <class T>
Arg MakeArgOf(const T& v) {
  Arg a;
  a.ptr = &v;
  a.print = &PrintAs<T>;
  a.type_name = &NameAs<T>;
  a.to_int = &IntOf<T>;
  if constexpr (std::is_same_v<T, Error>) {
    a.is_nil = !v;
    a.error = &v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.is_nil = true;
    a.is_pointer = true;
  } else if constexpr (std::is_pointer_v<T>) {
    a.is_nil = v == nullptr;
    // C strings print as text; their address still serves %p.
    a.is_pointer = true;
  }
  return a;
}

// Arguments are normalised so that string literals and char arrays become
// string_views and references to one type share one printer.
template <class T>
decltype(auto) Normalize(const T& v) {
  if constexpr (std::is_array_v<T> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return std::string_view(v, strnlen(v, std::extent_v<T>));
  } else if constexpr (std::is_array_v<T>) {
    return static_cast<const std::remove_extent_t<T>*>(v);
  } else {
    return (v);
  }
}

std::string SprintfArgs(std::string_view format, const Arg* args, size_t n);
Error ErrorfArgs(std::string_view format, const Arg* args, size_t n);

template <class... Args>
std::string SprintfImpl(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, nullptr, 0);
  } else {
    const Arg list[] = {MakeArgOf(args)...};
    return SprintfArgs(format, list, sizeof...(Args));
  }
}

template <class... Args>
Error ErrorfImpl(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ErrorfArgs(format, nullptr, 0);
  } else {
    const Arg list[] = {MakeArgOf(args)...};
    return ErrorfArgs(format, list, sizeof...(Args));
  }
}

}  // namespace fmt_internal

// The public doors into the formatting layer, for code that formats on its
// own terms: log records that keep their arguments until a sink prints them,
// and messages that name a value's type.
using FormatArg = fmt_internal::Arg;
// The argument for `v`; it refers to `v`, which must outlive it.
template <class T>
FormatArg MakeFormatArg(const T& v) {
  return fmt_internal::MakeArgOf(v);
}
// `v` as Sprintf passes it on (text-like values become one string type).
template <class T>
decltype(auto) NormalizeFormatArg(const T& v) {
  return fmt_internal::Normalize(v);
}
// Whether `a` was made from a value of type T.
template <class T>
bool FormatArgHolds(const FormatArg& a) {
  return a.print == &fmt_internal::PrintAs<T>;
}
// Formats `n` prepared arguments under `format`.
inline std::string SprintfFormatArgs(std::string_view format, const FormatArg* args, size_t n) {
  return fmt_internal::SprintfArgs(format, args, n);
}
// The platform's name of T, as %T prints it.
template <class T>
std::string TypeName() {
  return fmt_internal::TypeNameOf<T>();
}
// The demangled C++ name of a type.
inline std::string DemangledName(const std::type_info& t) { return fmt_internal::DemangledName(t); }

// Formats `args` under `format`.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmt_internal::SprintfImpl(format, fmt_internal::Normalize(args)...);
}

// An error whose text is Sprintf(format, args...). Each %w verb prints its
// Error argument like %v and makes the result wrap it, so Is and As see
// through to it (As follows the first one); without %w the error wraps
// nothing. %w with anything but an Error prints "%!w(...)".
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return fmt_internal::ErrorfImpl(format, fmt_internal::Normalize(args)...);
}

}  // namespace zb::platform
