#include "gateway/html_rewriter.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kolvi::gateway {
namespace {

// Tokenizer whitespace; CR counts because input preprocessing turns it into LF.
constexpr bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Bytes that end a tag name: whitespace, "/" and ">".
constexpr auto ends_name = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view(" \t\n\f\r/>")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Byte classes inside a tag: ordinary, whitespace, and the bytes that end an attribute name.
enum : uint8_t { co, cw, cend };
constexpr auto byte_class = [] {
  std::array<uint8_t, 256> table{};
  for (char c : std::string_view(" \t\n\f\r")) table[static_cast<unsigned char>(c)] = cw;
  for (char c : std::string_view("/>=")) table[static_cast<unsigned char>(c)] = cend;
  return table;
}();

// Names the scanner reacts to. Anything else is Tag::other.
enum class Name : uint8_t {
  other, body, template_, svg, math, script, plaintext,
  // RCDATA
  title, textarea,
  // RAWTEXT
  style, xmp, iframe, noembed, noframes, noscript,
  // integration points
  foreignobject, desc, mi, mo, mn, ms, mtext, annotation_xml,
  // end tags that leave foreign content
  br, p,
  font,
  breakout,  // any other start tag that leaves foreign content
};

// Up to eight lower-case letters packed into one integer, so that a name is classified by one
// switch instead of a row of string comparisons (tags are the hot path of the scan).
constexpr uint64_t pack(std::string_view lower_name) noexcept {
  uint64_t v = 0;
  for (char c : lower_name) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

Name classify(std::string_view name) noexcept {
  if (name.size() > 8) {
    if (ascii_iequals(name, "plaintext")) return Name::plaintext;
    if (ascii_iequals(name, "blockquote")) return Name::breakout;
    if (ascii_iequals(name, "foreignobject")) return Name::foreignobject;
    if (ascii_iequals(name, "annotation-xml")) return Name::annotation_xml;
    return Name::other;
  }
  uint64_t v = 0;
  for (char c : name) {
    if (c == '\0') return Name::other;  // keeps "\0b" from packing like "b"
    v = (v << 8) | static_cast<unsigned char>(ascii_lower(c));
  }
  switch (v) {
    case pack("body"): return Name::body;
    case pack("template"): return Name::template_;
    case pack("svg"): return Name::svg;
    case pack("math"): return Name::math;
    case pack("script"): return Name::script;
    case pack("title"): return Name::title;
    case pack("textarea"): return Name::textarea;
    case pack("style"): return Name::style;
    case pack("xmp"): return Name::xmp;
    case pack("iframe"): return Name::iframe;
    case pack("noembed"): return Name::noembed;
    case pack("noframes"): return Name::noframes;
    case pack("noscript"): return Name::noscript;
    case pack("desc"): return Name::desc;
    case pack("mi"): return Name::mi;
    case pack("mo"): return Name::mo;
    case pack("mn"): return Name::mn;
    case pack("ms"): return Name::ms;
    case pack("mtext"): return Name::mtext;
    case pack("br"): return Name::br;
    case pack("p"): return Name::p;
    case pack("font"): return Name::font;
    case pack("b"): case pack("big"): case pack("center"): case pack("code"): case pack("dd"):
    case pack("div"): case pack("dl"): case pack("dt"): case pack("em"): case pack("embed"):
    case pack("h1"): case pack("h2"): case pack("h3"): case pack("h4"): case pack("h5"): case pack("h6"):
    case pack("head"): case pack("hr"): case pack("i"): case pack("img"): case pack("li"):
    case pack("listing"): case pack("menu"): case pack("meta"): case pack("nobr"): case pack("ol"):
    case pack("pre"): case pack("ruby"): case pack("s"): case pack("small"): case pack("span"):
    case pack("strong"): case pack("strike"): case pack("sub"): case pack("sup"): case pack("table"):
    case pack("tt"): case pack("u"): case pack("ul"): case pack("var"):
      return Name::breakout;
    default:
      return Name::other;
  }
}

// Names packed little-endian and lower-cased, for the tags met outside SVG and MathML: there only
// a few names change anything, and telling them apart from the rest is one load and a compare.
consteval uint64_t pack_le(std::string_view lower_name) noexcept {
  uint64_t v = 0;
  for (std::size_t k = 0; k < lower_name.size(); ++k) v |= uint64_t(static_cast<unsigned char>(lower_name[k])) << (8 * k);
  return v;
}

constexpr uint64_t ones = 0x0101010101010101ull;

// ASCII lower case of eight bytes at once; other bytes are left as they are.
constexpr uint64_t lower8(uint64_t x) noexcept {
  const uint64_t heptets = x & (0x7f * ones);
  const uint64_t ge_a = heptets + (0x80 - 'A') * ones;  // top bit set where the byte is >= 'A'
  const uint64_t gt_z = heptets + (0x7f - 'Z') * ones;  // top bit set where the byte is > 'Z'
  const uint64_t upper = (ge_a ^ gt_z) & ~x & (0x80 * ones);
  return x | (upper >> 2);
}

// `name` (one to eight bytes inside a buffer that ends at `end`) lower-cased and packed.
uint64_t packed_name(std::string_view name, const char* end) noexcept {
  const std::size_t len = name.size();
  if constexpr (std::endian::native == std::endian::little) {
    if (end - name.data() >= 8) {
      uint64_t v;
      std::memcpy(&v, name.data(), 8);
      const uint64_t mask = len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
      return lower8(v) & mask;
    }
  }
  uint64_t v = 0;
  for (std::size_t k = 0; k < len; ++k) v |= uint64_t(static_cast<unsigned char>(ascii_lower(name[k]))) << (8 * k);
  return v;
}

// The start tags that matter in HTML content: text modes, SVG, MathML, templates and the body.
// Everything else is Name::other, since only foreign content tells breakouts apart.
Name classify_html(std::string_view name, const char* end) noexcept {
  const std::size_t len = name.size();
  if (len < 3 || len > 9) return Name::other;
  if (len == 9) return ascii_iequals(name, "plaintext") ? Name::plaintext : Name::other;
  const uint64_t v = packed_name(name, end);
  switch (len) {
    case 3:
      if (v == pack_le("svg")) return Name::svg;
      if (v == pack_le("xmp")) return Name::xmp;
      return Name::other;
    case 4:
      if (v == pack_le("body")) return Name::body;
      if (v == pack_le("math")) return Name::math;
      return Name::other;
    case 5:
      if (v == pack_le("title")) return Name::title;
      if (v == pack_le("style")) return Name::style;
      return Name::other;
    case 6:
      if (v == pack_le("script")) return Name::script;
      if (v == pack_le("iframe")) return Name::iframe;
      return Name::other;
    case 7:
      return v == pack_le("noembed") ? Name::noembed : Name::other;
    default:  // 8
      if (v == pack_le("template")) return Name::template_;
      if (v == pack_le("textarea")) return Name::textarea;
      if (v == pack_le("noframes")) return Name::noframes;
      if (v == pack_le("noscript")) return Name::noscript;
      return Name::other;
  }
}

// End tags only ever act as the body's or a template's end.
Name classify_end(std::string_view name, const char* end) noexcept {
  if (name.size() == 4) return packed_name(name, end) == pack_le("body") ? Name::body : Name::other;
  if (name.size() == 8) return packed_name(name, end) == pack_le("template") ? Name::template_ : Name::other;
  return Name::other;
}

// Which tags can be skipped without a closer look, by their first two name bytes: indexed by
// "is an end tag" and a byte, bit 15 of `first` marks a letter (a tag name starts with one) and
// bits 0-14 the two-letter prefixes of the names that matter that a byte can be part of. A tag
// whose two bytes share no prefix bit cannot be one of those names. Start tags: body, template,
// textarea, svg, math, script, plaintext, title, style, xmp, iframe, noembed, noframes, noscript.
// End tags: body, template.
struct SkipTables {
  std::array<std::array<uint16_t, 256>, 2> first{}, second{};
};

constexpr uint16_t letter_bit = 0x8000;

constexpr std::string_view start_prefixes[] = {"bo", "te", "sv", "ma", "sc", "pl", "ti", "st", "xm", "if", "no"};
constexpr std::string_view end_prefixes[] = {"bo", "te"};

constexpr SkipTables skip_tables() {
  SkipTables t;
  for (int end = 0; end < 2; ++end) {
    for (int c = 0; c < 256; ++c) {
      if (is_ascii_alpha(char(c))) t.first[end][c] = letter_bit;
    }
    uint16_t bit = 1;
    for (std::string_view p : end ? std::span<const std::string_view>(end_prefixes) : std::span<const std::string_view>(start_prefixes)) {
      for (char c : {p[0], char(p[0] - 32)}) t.first[end][static_cast<unsigned char>(c)] |= bit;
      for (char c : {p[1], char(p[1] - 32)}) t.second[end][static_cast<unsigned char>(c)] |= bit;
      bit = uint16_t(bit << 1);
    }
  }
  return t;
}

constexpr SkipTables skippable = skip_tables();

enum class Text : uint8_t { data, rcdata, rawtext, script, plaintext };

// The elements whose text is not markup (plaintext aside, whose text runs to the end), with
// their names packed as by pack_le.
struct TextElement {
  uint64_t key;
  uint64_t mask;
  std::size_t len;
  Text mode;
};

consteval TextElement text_element(std::string_view name, Text mode) {
  const uint64_t mask = name.size() >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * name.size())) - 1;
  return {pack_le(name), mask, name.size(), mode};
}

constexpr TextElement text_elements[] = {
    text_element("script", Text::script),    text_element("style", Text::rawtext),
    text_element("title", Text::rcdata),     text_element("textarea", Text::rcdata),
    text_element("xmp", Text::rawtext),      text_element("iframe", Text::rawtext),
    text_element("noembed", Text::rawtext),  text_element("noframes", Text::rawtext),
    text_element("noscript", Text::rawtext),
};

// For each of start_prefixes, the text element that has it (an index into text_elements), none
// (-1), or "look at the third byte" for noembed, noframes and noscript.
constexpr int no_prefix = -2;
constexpr int text_element_by_prefix[] = {-1, 3, -1, -1, 0, -1, 2, 1, 4, 5, no_prefix};
constexpr auto noxxx_by_third = [] {
  std::array<int, 256> t{};
  t.fill(-1);
  t['e'] = t['E'] = 6;
  t['f'] = t['F'] = 7;
  t['s'] = t['S'] = 8;
  return t;
}();

static_assert([]() consteval {
  for (std::size_t k = 0; k < std::size(start_prefixes); ++k) {
    const int e = text_element_by_prefix[k];
    if (e >= 0 && (text_elements[e].key & 0xffff) != pack_le(start_prefixes[k])) return false;
  }
  return (text_elements[6].key & 0xffffff) == pack_le("noe") && (text_elements[7].key & 0xffffff) == pack_le("nof") &&
         (text_elements[8].key & 0xffffff) == pack_le("nos") && start_prefixes[10] == "no";
}());

struct Tag {
  std::string_view name;  // as written
  Name kind = Name::other;
  bool end = false;
  bool self_closing = false;
  bool font_breakout_attr = false;  // color, face or size
  bool html_encoding = false;       // encoding="text/html" or "application/xhtml+xml"
};

enum class Ns : uint8_t { svg, math, template_ };

struct Open {
  std::string_view name;
  Ns ns;
  bool integration_point;
};

// Far beyond real pages; bounds the walk an end tag makes through the open elements.
constexpr std::size_t max_depth = 1024;

class Scanner {
 public:
  explicit Scanner(std::string_view html) : s_(html), n_(html.size()) {
    if (n_ > 0) {
      lt_cursor_.bits = block_bits<Bytes::lt>(0);
      stop_cursor_.bits = block_bits<Bytes::tag_stop>(0);
    }
  }

  BodyScan run() {
    std::size_t i = 0;
    while (i < n_ && !done_) {
      switch (text_) {
        case Text::data: i = data(i); break;
        case Text::rcdata:
        case Text::rawtext: i = raw_text(i); break;
        case Text::script: i = script_data(i); break;
        case Text::plaintext: i = n_; break;
      }
    }
    if (too_deep_) return {BodyScan::Outcome::too_deep, 0};
    if (found_) return {BodyScan::Outcome::end_tag, found_at_};
    if (body_open_ && ended_in_text_ && stack_.empty()) return {BodyScan::Outcome::open_to_end, n_};
    return {body_open_ ? BodyScan::Outcome::no_end_tag : BodyScan::Outcome::no_body, 0};
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // Most searches end within a few bytes (the next tag, the closing quote): a short inline
  // probe before handing long runs to memchr saves the call on each of them.
  std::size_t find(char c, std::size_t from) const noexcept {
    if (from >= n_) return npos;
    const char* p = s_.data() + from;
    const char* end = s_.data() + n_;
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    for (int k = 0; k < 4 && end - p >= 16; ++k, p += 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle));
      if (mask) return static_cast<std::size_t>(p - s_.data()) + static_cast<unsigned>(__builtin_ctz(mask));
    }
#endif
    const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) : npos;
  }

  // Where the bytes that drive the scan are, as a bit per byte over 64-byte blocks: a search
  // walks the set bits, so that finding the next tag does not wait for the end of the last one
  // to be known (only a well-predicted comparison does), and short distances cost no loop.
  enum class Bytes : uint8_t { lt, tag_stop };  // "<"; ">" and quotes

  struct Cursor {
    std::size_t base = 0;  // the block whose bits are left in `bits`
    uint64_t bits = 0;     // the bytes in it not yet found or passed
    std::size_t last = 0;  // bits below this may be cleared
  };

  template <Bytes which>
  uint64_t block_bits(std::size_t base) const noexcept {
    const char* p = s_.data() + base;
    char tail[64];
    if (n_ - base < 64) {
      std::memset(tail, 0, sizeof tail);  // zero is none of the bytes looked for
      std::memcpy(tail, p, n_ - base);
      p = tail;
    }
#if defined(__SSE2__)
    const auto bits16 = [p](int k) -> uint64_t {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto eq = [&](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
      const __m128i hits = which == Bytes::lt ? eq('<') : _mm_or_si128(eq('>'), _mm_or_si128(eq('"'), eq('\'')));
      return uint32_t(_mm_movemask_epi8(hits));
    };
    return bits16(0) | bits16(1) << 16 | bits16(2) << 32 | bits16(3) << 48;
#else
    uint64_t bits = 0;
    for (int k = 0; k < 64; ++k) {
      const bool hit = which == Bytes::lt ? p[k] == '<' : (p[k] == '>' || p[k] == '"' || p[k] == '\'');
      bits |= uint64_t(hit) << k;
    }
    return bits;
#endif
  }

  // The first of the bytes at or after `from`, or npos. The scan moves forward, each search
  // starting past what the last one found, so a bit is cleared as its byte is found.
  template <Bytes which>
  std::size_t next(Cursor& c, std::size_t from) noexcept {
    if (from < c.last) {  // a search that went back would reload rather than miss a byte
      c.base = from & ~std::size_t{63};
      c.bits = block_bits<which>(c.base);
    }
    for (;;) {
      while (c.bits != 0) {
        const std::size_t at = c.base + static_cast<unsigned>(std::countr_zero(c.bits));
        c.bits &= c.bits - 1;
        if (at >= from) {
          c.last = at + 1;
          return at;
        }
      }
      std::size_t base = c.base + 64;
      if (from > base) base = from & ~std::size_t{63};
      if (base >= n_) {
        c.last = from;
        return npos;
      }
      c.base = base;
      c.bits = block_bits<which>(base);
    }
  }

  std::size_t find_lt(std::size_t from) noexcept { return next<Bytes::lt>(lt_cursor_, from); }
  // The first '>' or quote: where a tag ends unless a quoted value hides its '>'.
  std::size_t find_tag_stop(std::size_t from) noexcept { return next<Bytes::tag_stop>(stop_cursor_, from); }

  // The first byte at or after `i` that ends a tag name (whitespace, "/", ">"), an attribute
  // name (those and "="), or an unquoted attribute value (whitespace, ">"). Names and values are
  // short: a byte loop, whose exit the processor predicts, beats a vector search here, whose
  // latency every next step of the tag would wait for.
  enum class Stop : uint8_t { tag_name, attribute_name, unquoted_value };

  template <Stop stop>
  std::size_t find_stop(std::size_t i) const noexcept {
    for (; i < n_; ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (stop == Stop::tag_name && ends_name[c]) break;
      if (stop == Stop::attribute_name && byte_class[c] != co) break;
      if (stop == Stop::unquoted_value && (byte_class[c] == cw || c == '>')) break;
    }
    return i;
  }

  std::size_t skip_ws(std::size_t i) const noexcept {
    while (i < n_ && byte_class[static_cast<unsigned char>(s_[i])] == cw) ++i;
    return i;
  }

  // The first of two bytes at or after `from`.
  std::size_t find2(char a, char b, std::size_t from) const noexcept {
    const char* p = s_.data() + from;
    const char* end = s_.data() + n_;
#if defined(__SSE2__)
    const __m128i na = _mm_set1_epi8(a);
    const __m128i nb = _mm_set1_epi8(b);
    for (; end - p >= 16; p += 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, na), _mm_cmpeq_epi8(chunk, nb)));
      if (mask) return static_cast<std::size_t>(p - s_.data()) + static_cast<unsigned>(__builtin_ctz(mask));
    }
#endif
    for (; p < end; ++p) {
      if (*p == a || *p == b) return static_cast<std::size_t>(p - s_.data());
    }
    return npos;
  }

  std::size_t stop() noexcept {
    done_ = true;
    return n_;
  }

  // Data state: everything up to the next "<" is text.
  // Tags that cannot change anything (most of a page) are skipped without reading their names
  // or attributes: with no SVG, MathML or template open, a start tag matters only if its name
  // could be one of a few, an end tag only if it could be "body" or "template", and either ends
  // at the first ">" when no quote comes before it.
  std::size_t data(std::size_t i) {
    // The cursors live in registers while tags are skipped, and in the scanner otherwise.
    Cursor lts = lt_cursor_;
    Cursor stops = stop_cursor_;
    const auto leave = [&](std::size_t next) {
      lt_cursor_ = lts;
      stop_cursor_ = stops;
      return next;
    };
    for (;;) {
      std::size_t lt = this->next<Bytes::lt>(lts, i);
      if (lt == npos) {
        ended_in_text_ = true;
        return leave(stop());
      }
      if (stack_.empty() && n_ - lt > 3) {
        const std::size_t end = s_[lt + 1] == '/';
        const auto a = static_cast<unsigned char>(s_[lt + 1 + end]);
        const auto b = static_cast<unsigned char>(s_[lt + 2 + end]);
        const uint16_t first = skippable.first[end][a];
        if ((first & letter_bit) != 0 && (first & skippable.second[end][b]) == 0) {
          const std::size_t name_from = lt + 1 + end;
          std::size_t stop_at = this->next<Bytes::tag_stop>(stops, name_from + 1);
          if (stop_at == npos) return leave(stop());  // cut by the end of input
          if (s_[stop_at] == '>') {
            i = stop_at + 1;
            continue;
          }
          // A quote may hide the end: the attribute states know.
          Tag ignored;
          i = attributes(find_stop<Stop::tag_name>(name_from), ignored);
          if (i == npos) return leave(stop());
          continue;
        }
        if ((first & letter_bit) != 0 && !end && n_ - lt > 9) {
          // Text elements, the commonest tags that matter, go by a shorter way.
          // The two bytes name the one text element it can be ("no" and a third byte).
          const unsigned prefix = unsigned(std::countr_zero(unsigned(first & skippable.second[end][b])));
          int k = text_element_by_prefix[prefix];
          if (k == no_prefix) k = noxxx_by_third[static_cast<unsigned char>(s_[lt + 3])];
          if (k >= 0 && (load_lower8(lt + 1) & text_elements[k].mask) == text_elements[k].key &&
              ends_name[static_cast<unsigned char>(s_[lt + 1 + text_elements[k].len])]) {
            leave(0);
            i = text_element(lt + 1, text_elements[k]);
            lts = lt_cursor_;
            stops = stop_cursor_;
            if (done_ || text_ != Text::data) return i;
            continue;
          }
        }
      }
      leave(0);
      i = markup(lt);
      lts = lt_cursor_;
      stops = stop_cursor_;
      if (done_ || text_ != Text::data) return i;
    }
  }

  uint64_t load_lower8(std::size_t i) const noexcept {  // needs eight bytes at `i`
    uint64_t v;
    std::memcpy(&v, s_.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return lower8(v);
  }

  // A text element's start tag, from its name, with nothing but HTML around it: its end tag (not
  // being "body" or "template") changes nothing else, so this returns where the data state goes
  // on after it. The escaped states of script text are left to script_data(): this leaves the
  // scanner in script text at the "<!--".
  std::size_t text_element(std::size_t name_from, const TextElement& e) {
    text_name_ = s_.substr(name_from, e.len);
    std::size_t i = tag_end(name_from + e.len);
    if (i == npos) return stop();
    for (;;) {
      const std::size_t lt = find_lt(i);
      if (lt == npos || lt + 1 >= n_) return stop();
      const char c = s_[lt + 1];
      if (c == '/') {
        // The same name (any case), then whitespace, "/" or ">".
        const std::size_t at = lt + 2;
        bool same;
        if (n_ - at >= 8) {
          same = (load_lower8(at) & e.mask) == e.key;
        } else {
          same = n_ - at > e.len && ascii_iequals(s_.substr(at, e.len), text_name_);
        }
        if (same && n_ - at > e.len) {
          const char t = s_[at + e.len];
          if (is_ws(t) || t == '/' || t == '>') {
            const std::size_t next = tag_end(at + e.len);
            return next == npos ? stop() : next;
          }
        }
      } else if (e.mode == Text::script && c == '!' && s_.compare(lt + 2, 2, "--") == 0) {
        text_ = Text::script;
        return lt;
      }
      i = lt + 1;
    }
  }

  // Called with s_[lt] == '<' in the data state; returns where scanning goes on.
  std::size_t markup(std::size_t lt) {
    std::size_t i = lt + 1;
    if (i >= n_) return stop();
    char c = s_[i];
    if (c == '!') return declaration(lt);
    if (c == '/') {
      if (i + 1 >= n_) return stop();
      char d = s_[i + 1];
      if (is_ascii_alpha(d)) return tag(lt, i + 1, true);
      if (d == '>') return i + 2;  // "</>" is dropped
      return bogus_comment(i + 1);
    }
    if (is_ascii_alpha(c)) return tag(lt, i, false);
    if (c == '?') return bogus_comment(i);
    return i;  // a lone "<" is text
  }

  std::size_t bogus_comment(std::size_t from) {
    std::size_t gt = find('>', from);
    return gt == npos ? stop() : gt + 1;
  }

  std::size_t declaration(std::size_t lt) {
    std::string_view rest = s_.substr(lt + 2);
    if (rest.starts_with("--")) return comment(lt + 4);
    if (ascii_istarts_with(rest, "doctype")) return bogus_comment(lt + 9);  // a doctype ends at the first ">"
    if (rest.starts_with("[CDATA[") && !stack_.empty() && stack_.back().ns != Ns::template_) {
      std::size_t end = s_.find("]]>", lt + 9);
      return end == npos ? stop() : end + 3;
    }
    return bogus_comment(lt + 2);
  }

  // From just after "<!--". A comment ends at "-->" or "--!>", and abruptly at "<!-->" or "<!--->".
  std::size_t comment(std::size_t i) {
    enum { text, end_dash, end, end_bang } state = text;
    if (i < n_ && s_[i] == '>') return i + 1;
    if (i < n_ && s_[i] == '-') {
      ++i;
      if (i < n_ && s_[i] == '>') return i + 1;
      state = end_dash;
    }
    while (i < n_) {
      char c = s_[i];
      switch (state) {
        case text: {
          std::size_t dash = find('-', i);
          if (dash == npos) return stop();
          i = dash + 1;
          state = end_dash;
          continue;
        }
        case end_dash:
          if (c == '-') {
            state = end;
            ++i;
          } else {
            state = text;
          }
          continue;
        case end:
          if (c == '>') return i + 1;
          if (c == '!') {
            state = end_bang;
            ++i;
          } else if (c == '-') {
            ++i;
          } else {
            state = text;
          }
          continue;
        case end_bang:
          if (c == '>') return i + 1;
          if (c == '-') {
            state = end_dash;
            ++i;
          } else {
            state = text;
          }
          continue;
      }
    }
    return stop();
  }

  // Reads a tag whose name starts at `name_start` ('<' at `lt`), then its attributes up to ">".
  std::size_t tag(std::size_t lt, std::size_t name_start, bool end) {
    std::size_t i = find_stop<Stop::tag_name>(name_start);
    Tag t;
    t.name = s_.substr(name_start, i - name_start);
    t.end = end;
    std::size_t next;
    if (end) {
      t.kind = classify_end(t.name, s_.data() + n_);
      next = tag_end(i);
    } else if (in_foreign()) {
      t.kind = classify(t.name);
      next = attributes(i, t);
    } else {
      // In HTML content only SVG and MathML start tags care about their attributes ("/>").
      t.kind = classify_html(t.name, s_.data() + n_);
      next = (t.kind == Name::svg || t.kind == Name::math) ? attributes(i, t) : tag_end(i);
    }
    if (next == npos) return stop();  // a tag cut by the end of input is not emitted
    return emit(lt, next, t);
  }

  // Just past the ">" that ends a tag whose attributes do not matter, from the end of its name.
  // Unless a quote comes first, that is the first ">": no attribute state lets one through
  // except a quoted value.
  std::size_t tag_end(std::size_t i) {
    std::size_t stop_at = find_tag_stop(i);
    if (stop_at == npos) return npos;
    if (s_[stop_at] == '>') return stop_at + 1;
    Tag ignored;
    return attributes(i, ignored);
  }

  // Attribute states of the tokenizer, from the end of the tag name: fills in what `t` needs to
  // know and returns the index just past the ">" that ends the tag, or npos when the input ends
  // first. Written as tight loops over a byte-class table.
  std::size_t attributes(std::size_t i, Tag& t) {
    const bool want_attrs = t.kind == Name::font || t.kind == Name::annotation_xml;
    std::string_view attr_name;
    auto skip_ws = [&] { i = this->skip_ws(i); };
    auto note_name = [&](std::size_t from) {
      if (!want_attrs) return;
      attr_name = s_.substr(from, i - from);
      if (t.kind == Name::font &&
          (ascii_iequals(attr_name, "color") || ascii_iequals(attr_name, "face") || ascii_iequals(attr_name, "size"))) {
        t.font_breakout_attr = true;
      }
    };
    auto note_value = [&](std::string_view value) {
      if (want_attrs && t.kind == Name::annotation_xml && ascii_iequals(attr_name, "encoding") &&
          (ascii_iequals(value, "text/html") || ascii_iequals(value, "application/xhtml+xml"))) {
        t.html_encoding = true;
      }
    };
    // Self-closing start tag state, entered just after a "/": ">" ends the tag, anything else is
    // looked at again as the start of an attribute name.
    auto after_slash = [&]() -> bool {
      if (i < n_ && s_[i] == '>') {
        t.self_closing = true;
        return true;
      }
      return false;
    };

    for (;;) {
      // Before attribute name.
      skip_ws();
      if (i >= n_) break;
      char c = s_[i];
      if (c == '>') return i + 1;
      if (c == '/') {
        ++i;
        if (after_slash()) return i + 1;
        continue;
      }
      // Attribute name; its first byte may be anything, "=" included.
      std::size_t name_from = i++;
      i = find_stop<Stop::attribute_name>(i);
      note_name(name_from);
      // After attribute name.
      skip_ws();
      if (i >= n_) break;
      c = s_[i];
      if (c == '>') return i + 1;
      if (c == '/') {
        ++i;
        if (after_slash()) return i + 1;
        continue;
      }
      if (c != '=') continue;  // starts the next attribute name
      ++i;
      // Before attribute value.
      skip_ws();
      if (i >= n_) break;
      c = s_[i];
      if (c == '>') return i + 1;
      if (c == '"' || c == '\'') {
        std::size_t close = find(c, i + 1);
        if (close == npos) break;
        note_value(s_.substr(i + 1, close - i - 1));
        i = close + 1;
        // After a quoted value: whitespace or "/" or ">"; anything else starts a name at once.
        if (i >= n_) break;
        c = s_[i];
        if (c == '>') return i + 1;
        if (c == '/') {
          ++i;
          if (after_slash()) return i + 1;
        }
        continue;
      }
      // Unquoted value: up to whitespace or ">".
      std::size_t value_from = i;
      i = find_stop<Stop::unquoted_value>(i);
      note_value(s_.substr(value_from, i - value_from));
      if (i < n_ && s_[i] == '>') return i + 1;
    }
    return npos;
  }

  bool in_foreign() const noexcept {
    return !stack_.empty() && stack_.back().ns != Ns::template_ && !stack_.back().integration_point;
  }

  void push(std::string_view name, Ns ns, bool integration_point) {
    if (stack_.size() >= max_depth) {
      too_deep_ = true;
      done_ = true;
      return;
    }
    stack_.push_back({name, ns, integration_point});
    if (ns == Ns::template_) ++templates_;
  }

  // Leaves foreign content up to the nearest integration point or template.
  void pop_foreign() {
    while (in_foreign()) stack_.pop_back();
  }

  std::size_t emit(std::size_t lt, std::size_t next, const Tag& t) {
    if (t.end) {
      end_tag(lt, t);
    } else {
      start_tag(t);
    }
    return next;
  }

  static bool never_encloses_foreign(std::string_view name) noexcept {
    static constexpr std::string_view names[] = {
        "script", "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext",
        "area", "base", "basefont", "bgsound", "col", "embed", "frame", "hr", "img", "input", "keygen", "link",
        "meta", "param", "source", "track", "wbr", "html", "head", "frameset"};
    for (auto n : names)
      if (ascii_iequals(name, n)) return true;
    return false;
  }

  static bool is_breakout(const Tag& t) noexcept {
    switch (t.kind) {
      case Name::breakout: case Name::body: case Name::br: case Name::p: return true;
      case Name::font: return t.font_breakout_attr;
      default: return false;
    }
  }

  void start_tag(const Tag& t) {
    if (in_foreign()) {
      if (!is_breakout(t)) {
        if (t.self_closing) return;
        const Open& parent = stack_.back();
        Ns ns = parent.ns;
        if (ns == Ns::math && t.kind == Name::svg && ascii_iequals(parent.name, "annotation-xml")) ns = Ns::svg;
        bool ip = ns == Ns::svg ? (t.kind == Name::foreignobject || t.kind == Name::desc || t.kind == Name::title)
                                : (t.kind == Name::mi || t.kind == Name::mo || t.kind == Name::mn ||
                                   t.kind == Name::ms || t.kind == Name::mtext ||
                                   (t.kind == Name::annotation_xml && t.html_encoding));
        push(t.name, ns, ip);
        return;
      }
      pop_foreign();
    }
    if (t.kind == Name::other) return;
    switch (t.kind) {
      case Name::svg:
        if (!t.self_closing) push(t.name, Ns::svg, false);
        break;
      case Name::math:
        if (!t.self_closing) push(t.name, Ns::math, false);
        break;
      case Name::template_:
        push(t.name, Ns::template_, false);
        break;
      case Name::body:
        if (!in_template()) body_open_ = true;
        break;
      case Name::title: case Name::textarea:
        enter_text(Text::rcdata, t.name);
        break;
      case Name::style: case Name::xmp: case Name::iframe: case Name::noembed: case Name::noframes:
      case Name::noscript:
        enter_text(Text::rawtext, t.name);
        break;
      case Name::script:
        enter_text(Text::script, t.name);
        break;
      case Name::plaintext:
        text_ = Text::plaintext;
        break;
      default:
        break;
    }
  }

  void end_tag(std::size_t lt, const Tag& t) {
    if (!stack_.empty() && stack_.back().ns != Ns::template_) {
      // Foreign content: close the nearest open foreign element of that name.
      for (std::size_t k = stack_.size(); k-- > 0 && stack_[k].ns != Ns::template_;) {
        if (ascii_iequals(stack_[k].name, t.name)) {
          stack_.resize(k);
          return;
        }
      }
      if (t.kind == Name::body) return;  // never taken as the body's end inside SVG or MathML
      // Elements that hold only text, void elements, html and head never enclose a foreign
      // element: a browser ignores their end tag there. Any other most likely closes an HTML
      // element that encloses the foreign element.
      if (in_foreign() && !never_encloses_foreign(t.name)) pop_foreign();
    }
    if (t.kind == Name::template_) {
      for (std::size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k].ns == Ns::template_) {
          stack_.resize(k);  // only foreign elements stood above it
          --templates_;
          break;
        }
      }
      return;
    }
    if (t.kind == Name::body && body_open_ && stack_.empty()) {
      found_ = true;
      found_at_ = lt;
      done_ = true;
    }
  }

  bool in_template() const noexcept { return templates_ > 0; }

  void enter_text(Text mode, std::string_view name) {
    text_ = mode;
    text_name_ = name;
  }

  // At `i` (just after "</"), is the appropriate end tag name followed by whitespace, "/" or ">"?
  // Returns the index just after the name, or npos.
  std::size_t appropriate_end(std::size_t i) const noexcept {
    std::size_t len = text_name_.size();
    if (n_ - i <= len) return npos;  // needs a byte after the name
    for (std::size_t k = 0; k < len; ++k) {
      if (ascii_lower(s_[i + k]) != ascii_lower(text_name_[k])) return npos;
    }
    char c = s_[i + len];
    return (is_ws(c) || c == '/' || c == '>') ? i + len : npos;
  }

  std::size_t close_text(std::size_t lt, std::size_t after_name) {
    text_ = Text::data;
    Tag t;
    t.name = s_.substr(lt + 2, after_name - lt - 2);
    t.kind = classify_end(t.name, s_.data() + n_);
    t.end = true;
    std::size_t next = tag_end(after_name);
    if (next == npos) return stop();
    return emit(lt, next, t);
  }

  // RCDATA and RAWTEXT: only the end tag of the element that opened them counts.
  std::size_t raw_text(std::size_t i) {
    for (;;) {
      std::size_t lt = find_lt(i);
      if (lt == npos || lt + 1 >= n_) return stop();
      if (s_[lt + 1] == '/') {
        std::size_t after = appropriate_end(lt + 2);
        if (after != npos) return close_text(lt, after);
      }
      i = lt + 1;
    }
  }

  // The letters from `from` in escaped script text, where a double escape starts or ends:
  // whether they spell "script" (any case) and whitespace, "/" or ">" follows, and where the
  // scan goes on (past that byte, or at whatever else ended the letters). None when the input
  // ends inside the letters.
  struct ScriptName {
    bool script;
    std::size_t next;
  };
  std::optional<ScriptName> script_name(std::size_t from) const noexcept {
    std::size_t k = from;
    while (k < n_ && is_ascii_alpha(s_[k])) ++k;
    if (k >= n_) return std::nullopt;
    const char t = s_[k];
    const bool ends = is_ws(t) || t == '/' || t == '>';
    return ScriptName{ends && ascii_iequals(s_.substr(from, k - from), "script"), ends ? k + 1 : k};
  }

  // Script data with its escaped ("<!--") and double-escaped ("<!--<script>") states. Both
  // escaped states count the dashes just read (up to two) alike: "-->" returns to plain text.
  std::size_t script_data(std::size_t i) {
    enum { plain, escaped, double_escaped } state = plain;
    int dashes = 0;
    while (i < n_) {
      if (state == plain) {
        std::size_t lt = find_lt(i);
        if (lt == npos || lt + 1 >= n_) return stop();
        char c = s_[lt + 1];
        if (c == '/') {
          std::size_t after = appropriate_end(lt + 2);
          if (after != npos) return close_text(lt, after);
          i = lt + 2;
        } else if (c == '!' && s_.compare(lt + 2, 2, "--") == 0) {
          i = lt + 4;
          state = escaped;
          dashes = 2;
        } else {
          i = lt + 1;
        }
        continue;
      }
      if (dashes == 0) {
        // Only '-' and '<' change anything here.
        std::size_t next = find2('-', '<', i);
        if (next == npos) return stop();
        i = next;
      }
      const char c = s_[i];
      if (c == '<') {
        dashes = 0;
        if (state == escaped) {
          if (i + 1 < n_ && s_[i + 1] == '/') {
            std::size_t after = appropriate_end(i + 2);
            if (after != npos) return close_text(i, after);
            i += 2;
          } else if (i + 1 < n_ && is_ascii_alpha(s_[i + 1])) {
            // Double escape start: "<script" followed by whitespace, "/" or ">".
            const auto name = script_name(i + 1);
            if (!name) return stop();
            if (name->script) state = double_escaped;
            i = name->next;
          } else {
            ++i;
          }
        } else {
          if (i + 1 < n_ && s_[i + 1] == '/') {
            // Double escape end: "</script" followed by whitespace, "/" or ">".
            const auto name = script_name(i + 2);
            if (!name) return stop();
            if (name->script) state = escaped;
            i = name->next;
          } else {
            ++i;
          }
        }
        continue;
      }
      ++i;
      if (c == '-') {
        dashes = dashes < 2 ? dashes + 1 : 2;
      } else {
        if (c == '>' && dashes == 2) state = plain;
        dashes = 0;
      }
    }
    return stop();
  }

  std::string_view s_;
  std::size_t n_;
  Cursor lt_cursor_;
  Cursor stop_cursor_;
  Text text_ = Text::data;
  std::string_view text_name_;
  std::vector<Open> stack_;  // open SVG/MathML elements and templates
  std::size_t templates_ = 0;
  bool body_open_ = false;
  bool found_ = false;
  bool done_ = false;
  bool too_deep_ = false;
  bool ended_in_text_ = false;  // the input ran out in the data state, outside any tag
  std::size_t found_at_ = 0;
};

}  // namespace

BodyScan scan_body(std::string_view html) noexcept {
  try {
    return Scanner(html).run();
  } catch (...) {  // only allocation failure of the element stack
    return {BodyScan::Outcome::too_deep, 0};
  }
}

namespace {

bool insert_before_body_end(std::string& page, const BodyScan& scan, std::string_view fragment) {
  switch (scan.outcome) {
    case BodyScan::Outcome::end_tag:
    case BodyScan::Outcome::open_to_end:
      page.insert(scan.end_tag_offset, fragment);
      return true;
    case BodyScan::Outcome::no_end_tag:
      return true;
    case BodyScan::Outcome::no_body:
    case BodyScan::Outcome::too_deep:
      return false;
  }
  return false;
}

}  // namespace

bool append_to_body(std::string& page, std::string_view fragment) {
  return insert_before_body_end(page, scan_body(page), fragment);
}

std::string widget_script_tag(std::string_view review_url) {
  std::string tag = "<script defer src=\"/__kolvi/widget.js\" data-review=\"";
  // The address is an origin plus a fixed path; escaping keeps a stray quote or ampersand in a
  // host name from ending the attribute or being read as a character reference.
  for (char c : review_url) {
    if (c == '"') tag += "&quot;";
    else if (c == '&') tag += "&amp;";
    else tag += c;
  }
  tag += "\"></script>";
  return tag;
}

namespace {

constexpr bool is_policy_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_policy(std::string_view s) noexcept {
  while (!s.empty() && is_policy_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_policy_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The base64 value of a source expression 'nonce-...', or none.
std::optional<std::string_view> nonce_of(std::string_view source) noexcept {
  constexpr std::string_view prefix = "'nonce-";
  if (source.size() < prefix.size() + 2 || !ascii_istarts_with(source, prefix) || source.back() != '\'') {
    return std::nullopt;
  }
  std::string_view value = source.substr(prefix.size(), source.size() - prefix.size() - 1);
  std::size_t k = 0;
  while (k < value.size() && (is_ascii_alpha(value[k]) || (value[k] >= '0' && value[k] <= '9') || value[k] == '+' ||
                              value[k] == '/' || value[k] == '-' || value[k] == '_')) {
    ++k;
  }
  const std::size_t body = k;
  while (k < value.size() && value[k] == '=' && k - body < 2) ++k;
  if (body == 0 || k != value.size()) return std::nullopt;
  return value;
}

// The nonce in one policy's directive for script elements.
std::optional<std::string_view> nonce_in_policy(std::string_view policy) noexcept {
  std::optional<std::string_view> by_rank[3];  // script-src-elem, script-src, default-src
  bool seen[3] = {false, false, false};
  while (!policy.empty()) {
    const std::size_t semi = policy.find(';');
    std::string_view directive = trim_policy(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    std::size_t name_end = 0;
    while (name_end < directive.size() && !is_policy_ws(directive[name_end])) ++name_end;
    const std::string_view name = directive.substr(0, name_end);
    const int rank = ascii_iequals(name, "script-src-elem") ? 0
                     : ascii_iequals(name, "script-src")    ? 1
                     : ascii_iequals(name, "default-src")   ? 2
                                                            : -1;
    if (rank < 0 || seen[rank]) continue;  // a repeated directive is ignored
    seen[rank] = true;
    std::string_view sources = directive.substr(name_end);
    while (!(sources = trim_policy(sources)).empty()) {
      std::size_t end = 0;
      while (end < sources.size() && !is_policy_ws(sources[end])) ++end;
      if (auto nonce = nonce_of(sources.substr(0, end))) {
        by_rank[rank] = nonce;
        break;
      }
      sources.remove_prefix(end);
    }
  }
  for (int rank = 0; rank < 3; ++rank) {
    if (seen[rank]) return by_rank[rank];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> policy_script_nonce(std::string_view policy) noexcept {
  // One header may carry several policies, separated by commas.
  while (!policy.empty()) {
    const std::size_t comma = policy.find(',');
    if (auto nonce = nonce_in_policy(policy.substr(0, comma))) return nonce;
    if (comma == std::string_view::npos) break;
    policy.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

namespace {

// One start tag's name and the attributes that the head walk looks at.
struct HeadTag {
  std::string_view name;
  std::string_view http_equiv;
  std::string_view content;
  bool has_http_equiv = false;
  bool has_content = false;
  std::size_t end = std::string_view::npos;  // just past its ">"
};

// Reads the start tag whose name begins at `i` (just after "<"), by the tokenizer's attribute
// states; the first of two same-named attributes counts.
HeadTag read_head_tag(std::string_view s, std::size_t i) noexcept {
  HeadTag t;
  std::size_t k = i;
  while (k < s.size() && !is_ws(s[k]) && s[k] != '/' && s[k] != '>') ++k;
  t.name = s.substr(i, k - i);
  while (k < s.size()) {
    while (k < s.size() && (is_ws(s[k]) || s[k] == '/')) ++k;
    if (k >= s.size()) break;
    if (s[k] == '>') {
      t.end = k + 1;
      return t;
    }
    const std::size_t name_start = k++;  // a leading "=" belongs to the name
    while (k < s.size() && !is_ws(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '=') ++k;
    const std::string_view name = s.substr(name_start, k - name_start);
    while (k < s.size() && is_ws(s[k])) ++k;
    std::string_view value;
    if (k < s.size() && s[k] == '=') {
      ++k;
      while (k < s.size() && is_ws(s[k])) ++k;
      if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
        const char quote = s[k++];
        const std::size_t close = s.find(quote, k);
        if (close == std::string_view::npos) return t;
        value = s.substr(k, close - k);
        k = close + 1;
      } else {
        const std::size_t v = k;
        while (k < s.size() && !is_ws(s[k]) && s[k] != '>') ++k;
        value = s.substr(v, k - v);
      }
    }
    if (ascii_iequals(name, "http-equiv") && !t.has_http_equiv) {
      t.has_http_equiv = true;
      t.http_equiv = value;
    } else if (ascii_iequals(name, "content") && !t.has_content) {
      t.has_content = true;
      t.content = value;
    }
  }
  return t;
}

// Elements that may stand in a head; any other start tag (or text) ends it.
bool belongs_to_head(std::string_view name) noexcept {
  for (std::string_view n : {"html", "head", "meta", "link", "title", "style", "script", "base", "noscript", "template"}) {
    if (ascii_iequals(name, n)) return true;
  }
  return false;
}

// Whether `text` holds "content-security-policy" in any ASCII case: a Horspool search whose
// skips fold case. A meta policy names itself so, and most pages have none, so the head walk
// below is then spared.
bool names_a_policy(std::string_view text) noexcept {
  static constexpr std::string_view needle = "content-security-policy";
  static constexpr auto skips = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(static_cast<std::uint8_t>(needle.size()));
    for (std::size_t k = 0; k + 1 < needle.size(); ++k) {
      const auto lower = static_cast<unsigned char>(needle[k]);
      const auto shift = static_cast<std::uint8_t>(needle.size() - 1 - k);
      t[lower] = shift;
      if (lower >= 'a' && lower <= 'z') t[lower - 32] = shift;
    }
    return t;
  }();
  const std::size_t last = needle.size() - 1;
  for (std::size_t at = 0; at + needle.size() <= text.size();) {
    if (ascii_iequals(text.substr(at, needle.size()), needle)) return true;
    at += skips[static_cast<unsigned char>(text[at + last])];
  }
  return false;
}

}  // namespace

std::optional<std::string_view> meta_policy_nonce(std::string_view s) noexcept {
  if (!names_a_policy(s)) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_ws(s[i]) || (i == 0 && s.substr(0, 3) == "\xEF\xBB\xBF")) {
      i += is_ws(s[i]) ? 1 : 3;
      continue;
    }
    if (s[i] != '<') return std::nullopt;  // text: the head is over
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      const std::size_t close = s.find("-->", i + 4);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?") || rest.starts_with("</")) {
      // A doctype, a bogus comment or an end tag: nothing in it matters here.
      const std::size_t close = s.find('>', i);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    if (rest.size() < 2 || !is_ascii_alpha(static_cast<unsigned char>(rest[1]))) return std::nullopt;
    const HeadTag t = read_head_tag(s, i + 1);
    if (t.end == std::string_view::npos || !belongs_to_head(t.name)) return std::nullopt;
    i = t.end;
    if (ascii_iequals(t.name, "meta")) {
      if (t.has_http_equiv && t.has_content && ascii_iequals(t.http_equiv, "content-security-policy")) {
        if (auto nonce = policy_script_nonce(t.content)) return nonce;
      }
      continue;
    }
    // Text elements: their text is not markup; it runs to their end tag.
    for (std::string_view text : {"title", "style", "script", "noscript"}) {
      if (!ascii_iequals(t.name, text)) continue;
      std::size_t at = i;
      for (;;) {
        at = s.find("</", at);
        if (at == std::string_view::npos) return std::nullopt;
        if (ascii_istarts_with(s.substr(at + 2), text)) break;
        at += 2;
      }
      i = at;
    }
  }
  return std::nullopt;
}

std::string tag_with_nonce(std::string_view tag, std::string_view nonce) {
  constexpr std::string_view close = "></script>";
  std::string out;
  out.reserve(tag.size() + nonce.size() + 9);
  out.append(tag.substr(0, tag.size() - close.size()));
  out.append(" nonce=\"").append(nonce).append("\"").append(close);
  return out;
}

namespace {

constexpr std::size_t kRecalledPageLimit = 32 * 1024;

PageReading read_page_anew(std::string_view page) {
  PageReading r;
  r.valid_utf8 = is_valid_utf8(page);
  if (r.valid_utf8) r.body = scan_body(page);
  if (const auto nonce = meta_policy_nonce(page))
    r.meta_nonce = {static_cast<std::size_t>(nonce->data() - page.data()), nonce->size()};
  return r;
}

struct LastPage {
  bool known = false;
  std::string bytes;
  PageReading reading;
};

}  // namespace

PageReading read_page(std::string_view page) {
  thread_local LastPage last;
  if (last.known && last.bytes.size() == page.size() && std::memcmp(last.bytes.data(), page.data(), page.size()) == 0)
    return last.reading;
  PageReading reading = read_page_anew(page);
  if (page.size() <= kRecalledPageLimit) {
    last.bytes.assign(page);
    last.reading = reading;
    last.known = true;
  }
  return reading;
}

bool inject_tag_in_place(std::string& page, std::string_view tag, const PageReading& reading) {
  return reading.valid_utf8 && insert_before_body_end(page, reading.body, tag);
}

}  // namespace kolvi::gateway
