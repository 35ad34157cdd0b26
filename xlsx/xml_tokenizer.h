#pragma once
// A fast XML tokenizer for UTF-8 parts, fed chunk by chunk as they inflate. It knows nothing
// of what the elements mean: it hands start tags, end tags and text to a handler. It checks
// what it must for its reader to stay sound: tags balance and match, entity and character
// references are the predefined or numeric ones, no DOCTYPE, nothing but white space outside
// the root element. Parts in other encodings go through expat (see part_stream.h).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace tarnwick::xlsx::detail {

// What is wrong with a malformed document.
enum class XmlFault {
  NoElement,
  UnclosedToken,
  UnclosedElement,
  MismatchedEndTag,
  JunkAfterRoot,
  TextOutsideRoot,
  CdataOutsideRoot,
  LessThanInTag,
  EmptyElementName,
  BadElementName,
  BadAttribute,
  UnquotedAttribute,
  UnterminatedAttribute,
  MissingSpace,
  LessThanInAttribute,
  MalformedReference,
  BadCharacterReference,
  UndefinedEntity,
  Doctype,
  TokenTooLong,
};

// The longest markup token (a tag, comment, CDATA section) read: one beyond it would have to be
// held whole in memory.
inline constexpr std::size_t kMaxTokenBytes = 4u << 20;

// Short English description ("mismatched end tag").
const char* describe(XmlFault fault);

struct MalformedXml {
  XmlFault fault;
  std::uint64_t offset;  // bytes from the start of the document
};

// Whether a document starting with these bytes is UTF-8 (declared, or undeclared).
bool is_utf8_document(const char* data, std::size_t size);

// Handler contract: a `stopped` flag; start(name, atts) with a null-terminated list of
// name/value pairs, end(name) and text(data, size); wants_text() (whether text matters now)
// and skip_content() (asked right after a start tag: whether everything inside the element
// can be passed over). Optionally shortcut(p, e, token), offered every '<' inside the root
// element: it may consume whole elements it recognises and return the end of the last, or
// return nullptr; it points `token` at each element it starts on, so that an error it raises
// is placed there.
template <class Handler>
class XmlTokenizer {
 public:
  explicit XmlTokenizer(Handler& handler) : h_(handler) {}

  // Document offset of the token being handled, for errors the handler raises.
  std::uint64_t position() const {
    return token_ && input_ ? base_ + static_cast<std::uint64_t>(token_ - input_) : base_;
  }

  // Feeds the next chunk; returns false once the handler has stopped.
  bool feed(const char* data, std::size_t size) {
    std::size_t off = 0;
    if (!started_) {
      // A UTF-8 byte-order mark may open the document (writers on .NET put one there).
      started_ = true;
      if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        off = 3;
        base_ = 3;
      }
    }
    // The token the previous chunk left unfinished is completed in carry_ from the next few
    // bytes (up to a '>', at least doubling carry_ each round so that a long token costs
    // linear time); the chunk's remainder is then read in place, not copied.
    while (!carry_.empty() && off < size && !h_.stopped) {
      std::size_t upto = std::min(size, off + std::max<std::size_t>(carry_.size(), 64));
      if (const void* gt = std::memchr(data + off, '>', size - off)) {
        upto = std::max(upto, static_cast<std::size_t>(static_cast<const char*>(gt) - data) + 1);
      }
      carry_.append(data + off, upto - off);
      off = upto;
      if (carry_.size() > kMaxTokenBytes) fail(XmlFault::TokenTooLong, 0);
      std::size_t used = process(carry_.data(), carry_.data() + carry_.size(), false);
      carry_.erase(0, used);
      base_ += used;
    }
    if (carry_.empty() && off < size && !h_.stopped) {
      std::size_t used = process(data + off, data + size, false);
      carry_.assign(data + off + used, size - off - used);
      base_ += used;
      if (carry_.size() > kMaxTokenBytes) fail(XmlFault::TokenTooLong, 0);
    }
    return !h_.stopped;
  }

  void finish() {
    if (h_.stopped) return;
    std::size_t used = process(carry_.data(), carry_.data() + carry_.size(), true);
    base_ += used;
    if (h_.stopped) return;
    if (used != carry_.size()) fail(XmlFault::UnclosedToken, 0);
    if (!stack_.empty()) fail(XmlFault::UnclosedElement, 0);
    if (!root_seen_) fail(XmlFault::NoElement, 0);
  }

 private:
  Handler& h_;
  std::string carry_;             // unprocessed bytes carried to the next chunk
  std::uint64_t base_ = 0;        // document offset of the first byte of the current input
  const char* input_ = nullptr;   // start of the current input, for offsets
  const char* token_ = nullptr;   // start of the token being handled, in the current input
  std::uint64_t cr_end_ = ~std::uint64_t{0};  // document offset just past a text's final CR
  bool started_ = false;
  // Names of the open elements, kept in one buffer so that opening one allocates nothing.
  class NameStack {
   public:
    bool empty() const { return starts_.empty(); }
    void push(const char* name, std::size_t size) {
      starts_.push_back(names_.size());
      names_.append(name, size);
      names_.push_back('\0');
    }
    void pop() {
      names_.resize(starts_.back());
      starts_.pop_back();
    }
    const char* top() const { return names_.data() + starts_.back(); }
    std::string_view back() const {
      return std::string_view(top(), names_.size() - starts_.back() - 1);
    }

   private:
    std::string names_;
    std::vector<std::size_t> starts_;
  };
  NameStack stack_;
  int skip_depth_ = 0;  // inside content the handler does not need: elements still open
  bool root_seen_ = false;
  std::string tag_;               // copy of the current tag, split in place
  std::vector<const char*> atts_;
  std::string text_;              // decoded text

  [[noreturn]] void fail(XmlFault fault, std::size_t at) {
    throw MalformedXml{fault, base_ + at};
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Decodes references in [b, e) and appends to out; throws for an unknown one.
  void decode(const char* b, const char* e, std::string& out) {
    while (b < e) {
      const char* amp = static_cast<const char*>(std::memchr(b, '&', static_cast<std::size_t>(e - b)));
      if (!amp) {
        append_eol(out, b, e);
        return;
      }
      append_eol(out, b, amp);
      const char* semi = static_cast<const char*>(std::memchr(amp, ';', static_cast<std::size_t>(e - amp)));
      if (!semi || semi - amp > 12) fail(XmlFault::MalformedReference, static_cast<std::size_t>(amp - input_));
      std::string_view ref(amp + 1, static_cast<std::size_t>(semi - amp - 1));
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (ref.size() >= 2 && ref[0] == '#') {
        std::uint32_t cp = 0;
        std::from_chars_result r;
        if (ref[1] == 'x') r = std::from_chars(ref.data() + 2, ref.data() + ref.size(), cp, 16);
        else r = std::from_chars(ref.data() + 1, ref.data() + ref.size(), cp, 10);
        bool whole = r.ec == std::errc() && r.ptr == ref.data() + ref.size() &&
                     ref.size() > (ref[1] == 'x' ? 2u : 1u);
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!whole || !allowed) fail(XmlFault::BadCharacterReference, static_cast<std::size_t>(amp - input_));
        utf8::append(out, static_cast<char32_t>(cp));
      } else {
        fail(XmlFault::UndefinedEntity, static_cast<std::size_t>(amp - input_));
      }
      b = semi + 1;
    }
  }

  // Appends literal text with its line ends normalised: CR LF and a lone CR become LF, also
  // when the CR and the LF arrive in separate pieces.
  void append_eol(std::string& out, const char* b, const char* e) {
    if (b < e && *b == '\n' && base_ + static_cast<std::uint64_t>(b - input_) == cr_end_) ++b;
    while (b < e) {
      const char* cr = static_cast<const char*>(std::memchr(b, '\r', static_cast<std::size_t>(e - b)));
      if (!cr) {
        out.append(b, e);
        return;
      }
      out.append(b, cr);
      out += '\n';
      b = cr + 1;
      if (b == e) cr_end_ = base_ + static_cast<std::uint64_t>(b - input_);
      else if (*b == '\n') ++b;
    }
  }

  // Hands text to the handler; text holding a CR goes through append_eol first.
  void emit(const char* b, const char* e) {
    if (b >= e) return;
    bool lf_after_cr = b < e && *b == '\n' && base_ + static_cast<std::uint64_t>(b - input_) == cr_end_;
    if (!lf_after_cr && !std::memchr(b, '\r', static_cast<std::size_t>(e - b))) {
      h_.text(b, static_cast<int>(e - b));
      return;
    }
    text_.clear();
    append_eol(text_, b, e);
    if (!text_.empty()) h_.text(text_.data(), static_cast<int>(text_.size()));
  }

  void deliver_text(const char* b, const char* e) {
    if (b == e) return;
    if (stack_.empty()) {
      for (const char* q = b; q < e; ++q) {
        if (!is_space(*q)) fail(XmlFault::TextOutsideRoot, static_cast<std::size_t>(q - input_));
      }
      return;
    }
    bool has_ref = std::memchr(b, '&', static_cast<std::size_t>(e - b)) != nullptr;
    if (!h_.wants_text() && !has_ref) return;
    if (!has_ref) {
      emit(b, e);
      return;
    }
    text_.clear();
    decode(b, e, text_);
    if (h_.wants_text()) h_.text(text_.data(), static_cast<int>(text_.size()));
  }

  static const char* find(const char* b, const char* e, std::string_view what) {
    if (static_cast<std::size_t>(e - b) < what.size()) return nullptr;
    auto it = std::search(b, e, what.begin(), what.end());
    return it == e ? nullptr : it;
  }

  // End of a tag starting at lt ('>' outside quotes), or nullptr when not in [lt, e).
  static const char* tag_end(const char* lt, const char* e) {
    for (const char* q = lt + 1; q < e; ++q) {
      char c = *q;
      if (c == '>') return q;
      if (c == '"' || c == '\'') {
        q = static_cast<const char*>(std::memchr(q + 1, c, static_cast<std::size_t>(e - q - 1)));
        if (!q) return nullptr;
      } else if (c == '<') {
        return q;  // reported as malformed by the caller
      }
    }
    return nullptr;
  }

  void start_tag(const char* lt, const char* gt) {
    if (*gt != '>') fail(XmlFault::LessThanInTag, static_cast<std::size_t>(gt - input_));
    if (stack_.empty() && root_seen_) fail(XmlFault::JunkAfterRoot, static_cast<std::size_t>(lt - input_));
    tag_.assign(lt + 1, gt);
    bool empty = !tag_.empty() && tag_.back() == '/';
    if (empty) tag_.pop_back();
    char* b = tag_.data();
    char* e = b + tag_.size();
    char* q = b;
    while (q < e && !is_space(*q)) ++q;
    if (q == b) fail(XmlFault::EmptyElementName, static_cast<std::size_t>(lt - input_));
    for (char* n = b; n < q; ++n) {
      if (*n == '=' || *n == '"' || *n == '\'' || *n == '/' || *n == '&') {
        fail(XmlFault::BadElementName, static_cast<std::size_t>(lt - input_));
      }
    }
    const std::size_t name_size = static_cast<std::size_t>(q - b);
    atts_.clear();
    // Attributes are split in place: NULs end names and values, references are decoded
    // into the same bytes (never longer than the text they replace).
    while (q < e) {
      while (q < e && is_space(*q)) ++q;
      if (q == e) break;
      char* an = q;
      while (q < e && *q != '=' && !is_space(*q)) ++q;
      char* an_end = q;
      while (q < e && is_space(*q)) ++q;
      if (an == an_end || q == e || *q != '=') fail(XmlFault::BadAttribute, static_cast<std::size_t>(lt - input_));
      ++q;
      while (q < e && is_space(*q)) ++q;
      if (q == e || (*q != '"' && *q != '\'')) fail(XmlFault::UnquotedAttribute, static_cast<std::size_t>(lt - input_));
      char quote = *q++;
      char* v = q;
      char* v_end = static_cast<char*>(std::memchr(q, quote, static_cast<std::size_t>(e - q)));
      if (!v_end) fail(XmlFault::UnterminatedAttribute, static_cast<std::size_t>(lt - input_));
      q = v_end + 1;
      if (q < e && !is_space(*q)) fail(XmlFault::MissingSpace, static_cast<std::size_t>(lt - input_));
      *an_end = 0;
      // One pass: white space becomes a space (attribute-value normalisation), and a
      // reference or a stray '<' is noticed.
      bool has_ref = false;
      for (char* c = v; c < v_end; ++c) {
        char ch = *c;
        if (static_cast<unsigned char>(ch) > '<') continue;
        if (ch == '&') has_ref = true;
        else if (ch == '<') fail(XmlFault::LessThanInAttribute, static_cast<std::size_t>(lt - input_));
        else if (ch == '\t' || ch == '\n' || ch == '\r') *c = ' ';
      }
      if (has_ref) {
        text_.clear();
        decode(v, v_end, text_);
        std::memcpy(v, text_.data(), text_.size());
        v[text_.size()] = 0;
      } else {
        *v_end = 0;
      }
      atts_.push_back(an);
      atts_.push_back(v);
    }
    atts_.push_back(nullptr);
    root_seen_ = true;
    stack_.push(b, name_size);
    h_.start(stack_.top(), atts_.data());
    if (empty) {
      if (!h_.stopped) end_element();
    } else if (h_.skip_content()) {
      skip_depth_ = 1;
    }
  }

  void end_element() {
    h_.end(stack_.top());
    stack_.pop();
  }

  // Consumes complete tokens of [b, e); returns the bytes used. With `last`, everything
  // must be complete.
  std::size_t process(const char* b, const char* e, bool last) {
    input_ = b;
    const char* p = b;
    while (p < e && !h_.stopped) {
      if (skip_depth_) {
        // Content the handler does not need: only the nesting is followed, up to the end
        // tag of the element that started it, which is then handled as usual.
        if (*p != '<') {
          const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(e - p)));
          if (!lt) return static_cast<std::size_t>(e - b);
          p = lt;
        }
        if (e - p < 2) break;
        if (p[1] == '/') {
          if (skip_depth_ > 1) {
            const char* gt = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(e - p)));
            if (!gt) break;
            --skip_depth_;
            p = gt + 1;
            continue;
          }
          skip_depth_ = 0;
        } else if (p[1] != '!' && p[1] != '?') {
          const char* gt = tag_end(p, e);
          if (!gt) break;
          if (*gt != '>') fail(XmlFault::LessThanInTag, static_cast<std::size_t>(gt - b));
          if (gt[-1] != '/') ++skip_depth_;
          p = gt + 1;
          continue;
        }
      }
      if (*p != '<') {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(e - p)));
        const char* upto = lt ? lt : e;
        if (!lt && !last) {
          // Keep an unfinished reference for the next chunk.
          const char* tail = e - std::min<std::ptrdiff_t>(e - p, 12);
          for (const char* q = e - 1; q >= tail; --q) {
            if (*q == ';') break;
            if (*q == '&') {
              upto = q;
              break;
            }
          }
          deliver_text(p, upto);
          return static_cast<std::size_t>(upto - b);
        }
        deliver_text(p, upto);
        p = upto;
        continue;
      }
      if (e - p < 2) break;
      char c = p[1];
      token_ = p;
      // A handler may take whole elements of a shape it knows in one pass.
      if constexpr (requires { h_.shortcut(p, e, token_); }) {
        if (!stack_.empty()) {
          if (const char* next = h_.shortcut(p, e, token_)) {
            p = next;
            continue;
          }
        }
      }
      if (c == '/') {
        const char* gt = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(e - p)));
        if (!gt) break;
        const char* ne = gt;
        while (ne > p + 2 && is_space(ne[-1])) --ne;
        std::string_view name(p + 2, static_cast<std::size_t>(ne - p - 2));
        if (stack_.empty() || name != stack_.back()) fail(XmlFault::MismatchedEndTag, static_cast<std::size_t>(p - b));
        end_element();
        p = gt + 1;
      } else if (c == '?') {
        const char* q = find(p + 2, e, "?>");
        if (!q) break;
        p = q + 2;
      } else if (c == '!') {
        if (e - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
          const char* q = find(p + 4, e, "-->");
          if (!q) break;
          p = q + 3;
        } else if (e - p >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
          const char* q = find(p + 9, e, "]]>");
          if (!q) break;
          if (stack_.empty()) fail(XmlFault::CdataOutsideRoot, static_cast<std::size_t>(p - b));
          if (h_.wants_text()) emit(p + 9, q);
          p = q + 3;
        } else if (e - p < 9 && !last) {
          break;
        } else {
          fail(XmlFault::Doctype, static_cast<std::size_t>(p - b));
        }
      } else {
        const char* gt = tag_end(p, e);
        if (!gt) break;
        start_tag(p, gt);
        p = gt + 1;
      }
    }
    return static_cast<std::size_t>(p - b);
  }
};

}  // namespace tarnwick::xlsx::detail
