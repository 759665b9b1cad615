// The line text of LOGF statements whose format and argument types allow it,
// written by code made for each statement while compiling: literal runs of
// known length, texts and integers put in place, no format parsing and no
// argument kinds to test at run time.
//
//   auto makeFormat = []() consteval { return Format("[%s] port %d"); };
//   using MakeFormat = decltype(makeFormat);
//   if constexpr (compiled::Eligible<MakeFormat, std::string, int>()) ...
//   compiled::Put<MakeFormat>(pos, end, std::tuple(compiled::Prepare(id), compiled::Prepare(port)));
//
// Only verbs %s, %v, %d and %q straight after '%' are compiled, with texts
// (%s, %v, %q) and integers (%d, %v); other statements use Arg and
// AppendVSprintf. Put gives the same bytes as Sprintf or declines (text that
// does not fit, %q of bytes that need escapes).
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "logger/format.h"

namespace logger::compiled {

template <class T>
concept Text = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
               std::same_as<T, const char*> || std::same_as<T, char*> ||
               (std::is_array_v<T> && std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
constexpr bool fits(char verb) {
  if constexpr (Text<T>) return verb == 's' || verb == 'v' || verb == 'q';
  if constexpr (Integer<T>) return verb == 'd' || verb == 'v';
  return false;
}

// True when LOGF can use Put for this format and these argument types.
template <class MakeFormat, class... A>
consteval bool Eligible() {
  constexpr Format f = MakeFormat{}();
  if (!f.plain() || f.pieces().size() != sizeof...(A) + 1) return false;
  size_t k = 0;
  return (fits<A>(f.pieces()[k++].verb) && ...);
}

inline std::string_view textOf(std::string_view s) { return s; }
template <size_t N>
std::string_view textOf(const char (&s)[N]) {
  return std::string_view(s);  // a literal's length is found while compiling
}
inline std::string_view textOf(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// What Put takes for an argument: texts as views (a literal's length is
// found while compiling, where the statement is), integers as they are.
template <class T>
auto Prepare(const T& v) {
  if constexpr (Text<T>) {
    return textOf(v);
  } else {
    return v;
  }
}

template <char Verb, class T>
inline bool putArg(char*& w, char* end, const T& v) {
  if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return PutPlainInteger(w, end, v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    } else {
      return PutPlainInteger(w, end, false, v);
    }
  } else if constexpr (Verb == 'q') {
    return PutPlainQuoted(w, end, v);
  } else {
    return PutPlainText(w, end, v);
  }
}

template <class MakeFormat, size_t K>
inline bool putRun(char*& w, char* end) {
  static constexpr Format f = MakeFormat{}();
  constexpr Format::Piece piece = f.pieces()[K];
  if (piece.size > static_cast<size_t>(end - w)) return false;
  w = PutBytes(w, f.text().data() + piece.begin, piece.size);  // size known: a few moves
  return true;
}

template <class MakeFormat, class Tuple, size_t... K>
inline bool putAll(char*& w, char* end, const Tuple& args, std::index_sequence<K...>) {
  static constexpr Format f = MakeFormat{}();
  return ((putRun<MakeFormat, K>(w, end) && putArg<f.pieces()[K].verb>(w, end, std::get<K>(args))) && ...) &&
         putRun<MakeFormat, sizeof...(K)>(w, end);
}

// Writes the text at `pos`, not beyond `end`; moves `pos` past it. False:
// nothing usable was written, use the general formatter.
template <class MakeFormat, class... P>
bool Put(char*& pos, char* end, const std::tuple<P...>& args) {
  char* w = pos;
  if (!putAll<MakeFormat>(w, end, args, std::index_sequence_for<P...>{})) return false;
  pos = w;
  return true;
}

}  // namespace logger::compiled
