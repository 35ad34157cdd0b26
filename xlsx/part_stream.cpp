/*
 * Bridges expat and the package's part streams: the C callbacks forward parser events to an
 * XmlHandler and turn any exception into the handler's recorded failure, which stops the parser.
 * ExpatSession ties one parser to one handler, refuses DOCTYPE and entity declarations, takes
 * chunks through feed and ends with finish, which reports the handler's error first and expat's
 * own otherwise. parse_part caps the bytes a part may inflate to, and stream_ahead moves inflation
 * onto a producer thread that passes chunk views through a mutex-guarded queue to the calling
 * thread.
 */
#include "xlsx/part_stream.h"

#include <expat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/path_text.h"

namespace tarnwick::xlsx::detail {

namespace {

// Events that arrive after a stop are dropped. A handler's exception is stored through fail and
// never unwinds into expat.
void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* h = static_cast<XmlHandler*>(user);
  if (h->stopped) return;
  try {
    h->start(name, atts);
  } catch (...) {
    h->fail(std::current_exception());
  }
}

void XMLCALL on_end(void* user, const XML_Char* name) {
  auto* h = static_cast<XmlHandler*>(user);
  if (h->stopped) return;
  try {
    h->end(name);
  } catch (...) {
    h->fail(std::current_exception());
  }
}

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto* h = static_cast<XmlHandler*>(user);
  if (h->stopped) return;
  try {
    h->text(s, len);
  } catch (...) {
    h->fail(std::current_exception());
  }
}

// There is no stopped check here: fail keeps only the first error, so a second refusal after a
// stop changes nothing.
void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* h = static_cast<XmlHandler*>(user);
  h->fail(std::make_exception_ptr(DoctypeRefused{}));
}

void XMLCALL on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int,
                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* h = static_cast<XmlHandler*>(user);
  h->fail(std::make_exception_ptr(DoctypeRefused{}));
}

}  // namespace

// Safe to call more than once. Without a parser, as in the fast tokenizer, only the flag is set.
void XmlHandler::stop() {
  if (!stopped) {
    stopped = true;
    if (parser) XML_StopParser(parser, XML_FALSE);
  }
}

// Only the first failure and its offset are kept. The offset is clamped at zero because expat
// reports a negative index when it has no position.
void XmlHandler::fail(std::exception_ptr e) {
  if (!error) {
    error = e;
    if (parser) error_offset = static_cast<std::uint64_t>(std::max<XML_Index>(0, XML_GetCurrentByteIndex(parser)));
  }
  stop();
}

// The stored exception is rethrown so its type can pick the error to raise. ExpansionRefused must
// be caught before std::invalid_argument because it derives from it. Any type with no matching
// catch passes out of rethrow_exception unchanged.
void raise_parse_error(std::exception_ptr error, const Package& pkg, std::string_view part,
                       std::uint64_t offset) {
  std::string file = path_to_utf8(pkg.path());
  try {
    std::rethrow_exception(error);
  } catch (const DoctypeRefused&) {
    throw PackageError(file, std::string(part), offset,
                       "refused XML: DOCTYPE declarations are not allowed");
  } catch (const PackageError&) {
    throw;
  } catch (const ExpansionRefused& e) {
    throw ExpansionLimitError(file, std::string(part), offset, std::string("refused part: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw PackageError(file, std::string(part), offset, e.what());
  }
}

// Both calls to raise_parse_error never return, so only the remaining faults reach the generic
// malformed-XML error.
void raise_malformed(const MalformedXml& e, const Package& pkg, std::string_view part) {
  if (e.fault == XmlFault::Doctype) {
    raise_parse_error(std::make_exception_ptr(DoctypeRefused{}), pkg, part, e.offset);
  }
  if (e.fault == XmlFault::TokenTooLong) {
    raise_parse_error(std::make_exception_ptr(ExpansionRefused(describe(e.fault))), pkg, part, e.offset);
  }
  throw PackageError(path_to_utf8(pkg.path()), std::string(part), e.offset,
                     std::string("malformed XML: ") + describe(e.fault));
}

// The ' ' separator makes namespace-aware names read "uri local", the form local_name and
// name_space split.
ExpatSession::ExpatSession(XmlHandler& handler, bool namespaces)
    : handler_(handler),
      p_(namespaces ? XML_ParserCreateNS(nullptr, ' ') : XML_ParserCreate(nullptr)) {
  if (!p_) throw std::bad_alloc();
  handler.parser = p_;
  XML_SetUserData(p_, &handler);
  XML_SetElementHandler(p_, on_start, on_end);
  XML_SetCharacterDataHandler(p_, on_text);
  XML_SetStartDoctypeDeclHandler(p_, on_doctype);
  XML_SetEntityDeclHandler(p_, on_entity_decl);
  XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
}

// The handler's pointer is cleared so a later stop or fail never touches the freed parser.
ExpatSession::~ExpatSession() {
  handler_.parser = nullptr;
  XML_ParserFree(p_);
}

// Returns false on a parse error or once the handler has stopped, which ends the stream.
bool ExpatSession::feed(const char* data, std::size_t size) {
  if (XML_Parse(p_, data, static_cast<int>(size), XML_FALSE) == XML_STATUS_ERROR) {
    failed_ = true;
    return false;
  }
  return !handler_.stopped;
}

// An expat error after a stop is ignored, because stopping the parser makes XML_Parse report an
// error of its own. A handler's error outranks expat's.
void ExpatSession::finish(const Package& pkg, std::string_view part) {
  if (!failed_ && !handler_.stopped) {
    if (XML_Parse(p_, nullptr, 0, XML_TRUE) == XML_STATUS_ERROR) failed_ = true;
  }
  if (handler_.error) raise_parse_error(handler_.error, pkg, part, handler_.error_offset);
  if (failed_ && !handler_.stopped) {
    auto offset = static_cast<std::uint64_t>(std::max<XML_Index>(0, XML_GetCurrentByteIndex(p_)));
    throw PackageError(path_to_utf8(pkg.path()), std::string(part), offset,
                       std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(p_)));
  }
}

// Parses one package part with `handler` as it inflates. A handler that stops ends the
// inflation too. Throws PackageError naming the part for malformed XML or a DOCTYPE.
void parse_part(const Package& pkg, std::string_view part, XmlHandler& handler, bool namespaces) {
  // What such a part holds is kept in memory structures several times its size.
  const std::uint64_t cap = pkg.limits().max_structure_part_bytes;
  const auto refuse = [&] {
    raise_parse_error(std::make_exception_ptr(ExpansionRefused(
                          "a part read whole beyond the limit of " + std::to_string(cap) + " bytes")),
                      pkg, part, 0);
  };
  // The declared size is checked up front and the running total on every chunk, since the declared
  // size may understate the part. With a cap of 100, chunks of 60 and 60 are refused on the
  // second.
  if (pkg.declared_size(part) > cap) refuse();
  ExpatSession session(handler, namespaces);
  std::uint64_t seen = 0;
  pkg.stream(part, [&](const char* data, std::size_t size) {
    seen += size;
    if (seen > cap) refuse();
    return session.feed(data, size);
  });
  session.finish(pkg, part);
}

void stream_ahead(const Package& pkg, std::string_view part,
                  const std::function<bool(const char*, std::size_t)>& sink) {
  // Chunks are parsed in place: the inflater holds one, the queue up to kQueued and the
  // parser one, so kQueued + 2 buffers taken in turn never overwrite a chunk in use.
  constexpr std::size_t kQueued = 4;
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string_view> full;
    bool done = false;
    bool cancel = false;
    std::exception_ptr error;
  } sh;
  // Holds kQueued + 2 chunk buffers, which pkg.stream fills in turn.
  std::unique_ptr<char[]> storage(new char[Package::kStreamChunk * (kQueued + 2)]);
  std::thread producer([&] {
    try {
      pkg.stream(
          part,
          [&](const char* data, std::size_t size) {
            std::unique_lock lock(sh.m);
            // The producer waits while the queue is full. Cancel releases it, and returning false
            // ends inflation.
            sh.cv.wait(lock, [&] { return sh.cancel || sh.full.size() < kQueued; });
            if (sh.cancel) return false;
            sh.full.emplace_back(data, size);
            sh.cv.notify_all();
            return true;
          },
          storage.get(), kQueued + 2);
    } catch (...) {
      std::lock_guard lock(sh.m);
      sh.error = std::current_exception();
    }
    // done is set after any error is stored, so the consumer sees the error once the queue is
    // empty.
    std::lock_guard lock(sh.m);
    sh.done = true;
    sh.cv.notify_all();
  });
  // Runs on every exit, including a sink that stops or throws. It cancels and joins the producer,
  // so the thread never outlives sh or storage.
  struct Join {
    Shared& sh;
    std::thread& t;
    ~Join() {
      {
        std::lock_guard lock(sh.m);
        sh.cancel = true;
      }
      sh.cv.notify_all();
      t.join();
    }
  } join{sh, producer};

  for (;;) {
    std::string_view chunk;
    {
      std::unique_lock lock(sh.m);
      sh.cv.wait(lock, [&] { return !sh.full.empty() || sh.done; });
      // Breaks only when the producer is done and every queued chunk has been consumed.
      if (sh.full.empty()) break;
      chunk = sh.full.front();
      sh.full.pop_front();
    }
    // Wakes a producer that is waiting for room in the queue.
    sh.cv.notify_all();
    // Returning here skips the rethrow below, so an inflation failure after the sink stops is
    // dropped.
    if (!sink(chunk.data(), chunk.size())) return;
  }
  std::lock_guard lock(sh.m);
  if (sh.error) std::rethrow_exception(sh.error);
}

}  // namespace tarnwick::xlsx::detail
