#pragma once
// The records of the upload library, the shared source and the export jobs as they are kept
// in the data directory and shown to clients. Each has one from_json/to_json pair that reads
// and writes the stored form: the keys, their order and their text forms. Fields that older or
// hand-made records may lack are optional and written as null (or left out) where they lack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace tarnwick {

// uploads/{fileId}/manifest.json.
struct LibraryManifest {
  std::string file_id;
  std::string kind;
  std::string original_name;
  std::string extension;
  std::int64_t size = 0;
  std::string content_sha256;
  std::string uploaded_at;
  std::string uploaded_by;
  std::string encrypted_path;  // relative to the entry's folder; "" means "file.enc"
  std::string storage = "encrypted-library";

  static LibraryManifest from_json(const Json& value);
  Json to_json() const;
};

// One entry of the library as clients see it.
struct LibraryItem {
  std::string file_id;
  std::string kind;
  std::optional<std::string> label;  // null for a kind that is not one of REQUIRED_FILES
  std::string original_name;
  std::string extension;
  std::int64_t size = 0;
  std::string uploaded_at;
  std::string uploaded_by;

  static LibraryItem of(const LibraryManifest& manifest);
  Json to_json() const;
};

// {"items": newest first, "byKind": {kind: [...]} for every kind of REQUIRED_FILES}.
struct LibraryListing {
  std::vector<LibraryItem> items;

  Json items_json() const;
  Json by_kind_json() const;
  Json to_json() const;
};

// One kind's entry of a source manifest. The library form names a library entry; the
// per-source form (read, never written) names its own container by "encryptedPath".
struct SourceFileEntry {
  std::optional<std::string> original_name;
  std::optional<std::string> extension;
  std::optional<std::int64_t> size;
  std::optional<std::string> library_file_id;
  std::optional<std::string> library_uploaded_at;
  std::optional<std::string> library_uploaded_by;
  std::optional<std::string> storage;
  std::optional<std::string> encrypted_path;

  static SourceFileEntry of(const LibraryManifest& manifest);
  static SourceFileEntry from_json(const Json& value);
  Json to_json() const;
};

// Kind -> entry in the order the record lists them.
using SourceFiles = std::vector<std::pair<std::string, SourceFileEntry>>;

// sources/{sourceId}/manifest.json.
struct SourceManifest {
  std::string source_id;
  std::string uploaded_at;
  std::string uploaded_by;
  SourceFiles files;

  // The entry of a kind, or nullptr.
  const SourceFileEntry* file(std::string_view kind) const;

  static SourceManifest from_json(const Json& value);
  Json to_json() const;
};

// sources/current.json.
struct CurrentSourcePointer {
  std::string source_id;
  std::string updated_at;
  std::string updated_by;

  static CurrentSourcePointer from_json(const Json& value);
  Json to_json() const;
};

// What clients see of a source record: only the kinds of REQUIRED_FILES, in the record's order.
struct PublicSource {
  struct File {
    std::optional<std::string> original_name;
    std::optional<std::int64_t> size;
    std::optional<std::string> extension;
    std::optional<std::string> library_file_id;
  };
  std::optional<std::string> source_id;
  std::optional<std::string> uploaded_at;
  std::optional<std::string> uploaded_by;
  std::vector<std::pair<std::string, File>> files;

  static PublicSource of(const SourceManifest& manifest);
  static PublicSource from_json(const Json& value);
  Json to_json() const;
};

// The template of a job as its records name it: {"id", "label"}.
struct TemplateBrief {
  std::optional<std::string> id;
  std::optional<std::string> label;

  static TemplateBrief from_json(const Json& value);
  Json to_json() const;
};

}  // namespace tarnwick
