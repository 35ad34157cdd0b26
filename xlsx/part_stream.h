#pragma once
// Streaming the XML parts of a package into event handlers as they inflate: expat for any
// part, the fast tokenizer for the large UTF-8 ones, with inflation running ahead on a helper
// thread for big parts. Failures come out as PackageError naming the file and the part.
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "xlsx/package.h"
#include "xlsx/xml_tokenizer.h"

struct XML_ParserStruct;

namespace tarnwick::xlsx::detail {

// Local part of an element or attribute name, whether it came from a namespace-aware parser
// ("uri local") or a plain one ("x:local").
inline const char* local_name(const char* name) {
  const char* local = name;
  for (const char* p = name; *p; ++p) {
    if (*p == ' ' || *p == ':') local = p + 1;
  }
  return local;
}

// Namespace of a name from a namespace-aware parser ("uri local"); empty when unqualified.
inline std::string_view name_space(const char* name) {
  const char* sp = std::strchr(name, ' ');
  return sp ? std::string_view(name, static_cast<std::size_t>(sp - name)) : std::string_view();
}

// Receives the events of one part. Exceptions thrown by a handler stop the parse and are
// rethrown after it, so they never cross the C library's frames.
struct XmlHandler {
  virtual ~XmlHandler() = default;
  virtual void start(const char* name, const char** atts) = 0;
  virtual void end(const char* name) = 0;
  virtual void text(const char* s, int len) = 0;

  XML_ParserStruct* parser = nullptr;
  bool stopped = false;
  std::exception_ptr error;         // a parse failure raised inside a handler
  std::uint64_t error_offset = 0;   // where in the part it was raised (expat only)
  std::exception_ptr caller_error;  // a caller's callback failed; passed on unchanged

  void stop();
  void fail(std::exception_ptr e);
};

// A DOCTYPE or entity declaration met by expat.
struct DoctypeRefused {};

// Raised by a handler when what it keeps from a part would grow beyond a bound; it becomes the
// ExpansionLimitError that names the file and the part.
struct ExpansionRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline const char* attr(const char** atts, std::string_view local) {
  for (; *atts; atts += 2) {
    if (local_name(atts[0]) == local) return atts[1];
  }
  return nullptr;
}

inline bool truthy(const char* v) { return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0); }

// Turns a failure raised while parsing `part` at byte `offset` (a handler's
// std::invalid_argument or ExpansionRefused, a refused DOCTYPE) into the PackageError that
// names the file, the part and the position. Anything else (a caller's own exception) passes
// unchanged.
[[noreturn]] void raise_parse_error(std::exception_ptr error, const Package& pkg,
                                    std::string_view part, std::uint64_t offset);
[[noreturn]] void raise_malformed(const MalformedXml& e, const Package& pkg, std::string_view part);

// One expat parser fed chunk by chunk.
class ExpatSession {
 public:
  ExpatSession(XmlHandler& handler, bool namespaces);
  ~ExpatSession();
  ExpatSession(const ExpatSession&) = delete;
  ExpatSession& operator=(const ExpatSession&) = delete;

  // Returns false when parsing is over (stopped or failed).
  bool feed(const char* data, std::size_t size);
  // Ends the document and throws for any failure.
  void finish(const Package& pkg, std::string_view part);

 private:
  XmlHandler& handler_;
  XML_ParserStruct* p_;
  bool failed_ = false;
};

// Parses one package part with `handler` as it inflates (expat). A handler that stops ends
// the inflation too. Throws PackageError naming the part for malformed XML or a DOCTYPE, and
// ExpansionLimitError for a part beyond the limit of parts parsed whole.
void parse_part(const Package& pkg, std::string_view part, XmlHandler& handler, bool namespaces);

// Inflates `part` on a helper thread into a few recycled buffers while the calling thread
// consumes them, so that inflating and parsing overlap on two cores. Same contract as
// Package::stream: the sink runs on the calling thread and returns false to stop; a failure
// to inflate is rethrown here, unless the sink had already stopped.
void stream_ahead(const Package& pkg, std::string_view part,
                  const std::function<bool(const char*, std::size_t)>& sink);

// Streams a part through the handler: the fast tokenizer for UTF-8, expat otherwise.
template <class Handler>
void parse_fast(const Package& pkg, std::string_view part, Handler& handler) {
  std::optional<XmlTokenizer<Handler>> fast;
  std::optional<ExpatSession> expat;
  try {
    auto sink = [&](const char* data, std::size_t size) {
      if (!fast && !expat) {
        if (is_utf8_document(data, size)) fast.emplace(handler);
        else expat.emplace(handler, false);
      }
      return fast ? fast->feed(data, size) : expat->feed(data, size);
    };
    // A helper thread pays off only for parts of some size.
    if (pkg.declared_size(part) >= (1u << 20)) stream_ahead(pkg, part, sink);
    else pkg.stream(part, sink);
    if (fast) fast->finish();
    else if (expat) expat->finish(pkg, part);
    else throw MalformedXml{XmlFault::NoElement, 0};
  } catch (const MalformedXml& e) {
    if (handler.caller_error) std::rethrow_exception(handler.caller_error);
    raise_malformed(e, pkg, part);
  } catch (const PackageError&) {
    throw;
  } catch (const std::invalid_argument&) {
    if (handler.caller_error) std::rethrow_exception(handler.caller_error);
    raise_parse_error(std::current_exception(), pkg, part, fast ? fast->position() : 0);
  }
  if (handler.caller_error) std::rethrow_exception(handler.caller_error);
}

}  // namespace tarnwick::xlsx::detail
